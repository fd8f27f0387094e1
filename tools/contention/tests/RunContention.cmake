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

include(${CMAKE_CURRENT_LIST_DIR}/../../../testing/CheckRun.cmake)

if(MODE STREQUAL "csv")
  idioms_run_cleanly(${PROGRAM} --clients ${CLIENTS} --trials ${TRIALS})

  string(REPLACE "," ";" client_counts "${CLIENTS}")
  set(expected_rows "")
  foreach(clients IN LISTS client_counts)
    foreach(strategy IN LISTS strategies)
      list(APPEND expected_rows "${clients},${strategy}")
    endforeach()
  endforeach()
  list(LENGTH expected_rows expected_count)
  idioms_csv_rows("clients,strategy,calls,completion_ms" ${expected_count}
                  lines)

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
