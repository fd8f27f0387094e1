# Runs a program as a process and checks its exit status; for a refused
# command line, also what it says.
#
#   cmake -DPROGRAM=path "-DARGUMENTS=a|b" -DSTATUS=N [-DNAME=name]
#         [-DREASON=text] -P ExpectExit.cmake
#
# runs PROGRAM with the arguments (separated by "|") and expects exit status
# STATUS. With NAME, the command line must have been refused: nothing on
# standard output and one line on standard error, "NAME: REASON; usage:
# ...", whose reason holds REASON when it is given.

include(${CMAKE_CURRENT_LIST_DIR}/CheckRun.cmake)

string(REPLACE "|" ";" arguments "${ARGUMENTS}")
idioms_run(${STATUS} ${PROGRAM} ${arguments})
if(DEFINED NAME)
  if(NOT out STREQUAL "")
    fail("something on standard output")
  endif()
  if(NOT err MATCHES "^${NAME}: ([^\n]+); usage: ${NAME} [^\n]+\n$")
    fail("standard error is not one line with the reason and the usage")
  endif()
  if(DEFINED REASON)
    string(FIND "${CMAKE_MATCH_1}" "${REASON}" found)
    if(found EQUAL -1)
      fail("the reason does not say '${REASON}'")
    endif()
  endif()
endif()
