# Helpers for the scripts (cmake -P) that run a program as a process and
# check what it wrote; include() it.
#
#   fail(TEXT...)
#     stops the script with TEXT, followed by what the run wrote to standard
#     output and standard error (the variables out and err where it is
#     called).
#
#   idioms_run(STATUS COMMAND...)
#     runs COMMAND and sets out and err in the caller to what it wrote; fails
#     unless it exits with status STATUS.
#
#   idioms_run_cleanly(COMMAND...)
#     runs COMMAND and sets out and err in the caller to what it wrote; fails
#     unless it exits with status 0, writes nothing on standard error and
#     ends its output with a line break.
#
#   idioms_csv_rows(HEADER COUNT VARIABLE)
#     splits out into lines, fails unless the first is HEADER and COUNT
#     follow it, and sets VARIABLE in the caller to the list of those rows.

function(fail)
  string(JOIN "" message ${ARGN})
  message(FATAL_ERROR "${message}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

function(idioms_run expected)
  execute_process(
    COMMAND ${ARGN}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status STREQUAL "${expected}")
    fail("exit status ${status}, expected ${expected}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(idioms_run_cleanly)
  idioms_run(0 ${ARGN})
  if(NOT err STREQUAL "")
    fail("something on standard error")
  endif()
  if(NOT out MATCHES "\n$")
    fail("the output does not end with a line break")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(idioms_csv_rows header count variable)
  string(REGEX REPLACE "\n$" "" body "${out}")
  string(REPLACE "\n" ";" lines "${body}")
  list(POP_FRONT lines first)
  if(NOT first STREQUAL header)
    fail("header '${first}'")
  endif()
  list(LENGTH lines row_count)
  if(NOT row_count EQUAL count)
    fail("${row_count} rows, expected ${count}")
  endif()
  set(${variable} "${lines}" PARENT_SCOPE)
endfunction()
