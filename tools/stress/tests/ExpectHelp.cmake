# Runs PROGRAM --help and expects exit status 0, nothing on standard error
# and on standard output a text whose first line is USAGE.
#   cmake -DPROGRAM=path "-DUSAGE=usage: ..." -P ExpectHelp.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../../testing/CheckRun.cmake)

idioms_run(0 ${PROGRAM} --help)
if(NOT err STREQUAL "")
  fail("something on standard error")
endif()
string(FIND "${out}" "${USAGE}\n" at)
if(NOT at EQUAL 0)
  fail("standard output does not start with the line '${USAGE}'")
endif()
