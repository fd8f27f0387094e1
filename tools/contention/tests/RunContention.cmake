# Runs the contention program as a process and checks what it writes and its
# exit status.
#
#   cmake -DPROGRAM=path -DMODE=csv -DCLIENTS=1,4 -DTRIALS=3 -P RunContention.cmake
#     runs PROGRAM --clients CLIENTS --trials TRIALS and expects status 0,
#     nothing on standard error, and on standard output the CSV header and,
#     for each client count in order, one row per strategy in order, each
#     with at least as many calls as clients (exactly 1.00 for one client)
#     and a completion time above 0.
#
# A refused command line is checked by testing/ExpectExit.cmake.

set(strategies no-wait exponential equal-jitter full-jitter
               decorrelated-jitter)

function(fail)
  string(JOIN "" message ${ARGN})
  message(FATAL_ERROR "${message}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

if(MODE STREQUAL "csv")
  execute_process(
    COMMAND ${PROGRAM} --clients ${CLIENTS} --trials ${TRIALS}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    fail("exit status ${status}, expected 0")
  endif()
  if(NOT err STREQUAL "")
    fail("something on standard error")
  endif()
  if(NOT out MATCHES "\n$")
    fail("the output does not end with a line break")
  endif()

  string(REGEX REPLACE "\n$" "" body "${out}")
  string(REPLACE "\n" ";" lines "${body}")
  list(POP_FRONT lines header)
  if(NOT header STREQUAL "clients,strategy,calls,completion_ms")
    fail("header '${header}'")
  endif()

  string(REPLACE "," ";" client_counts "${CLIENTS}")
  set(expected_rows "")
  foreach(clients IN LISTS client_counts)
    foreach(strategy IN LISTS strategies)
      list(APPEND expected_rows "${clients},${strategy}")
    endforeach()
  endforeach()
  list(LENGTH lines row_count)
  list(LENGTH expected_rows expected_count)
  if(NOT row_count EQUAL expected_count)
    fail("${row_count} rows, expected ${expected_count}")
  endif()

  foreach(line expected IN ZIP_LISTS lines expected_rows)
    if(NOT line MATCHES "^([0-9]+),([a-z-]+),([0-9]+)\\.([0-9][0-9]),([0-9]+)\\.([0-9][0-9])$")
      fail("row '${line}' is not clients,strategy,calls,completion_ms")
    endif()
    set(clients ${CMAKE_MATCH_1})
    set(calls_whole ${CMAKE_MATCH_3})
    set(calls_fraction ${CMAKE_MATCH_4})
    set(completion "${CMAKE_MATCH_5}${CMAKE_MATCH_6}")
    if(NOT "${CMAKE_MATCH_1},${CMAKE_MATCH_2}" STREQUAL expected)
      fail("row '${line}', expected one for ${expected}")
    endif()
    if(calls_whole LESS clients)
      fail("row '${line}': fewer calls than clients")
    endif()
    if(clients EQUAL 1 AND NOT "${calls_whole}.${calls_fraction}" STREQUAL "1.00")
      fail("row '${line}': one client makes exactly one call")
    endif()
    if(completion EQUAL 0)
      fail("row '${line}': no time passed")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "MODE must be csv, not '${MODE}'")
endif()
