# Runs the overload program as a process and checks what it writes and its
# exit status.
#
#   cmake -DPROGRAM=path -DMODE=csv -DDURATION=20 -P RunOverload.cmake
#     runs PROGRAM --duration DURATION --trigger-start 5 --trigger-end 8
#     twice and expects status 0, nothing on standard error, and on standard
#     output the same bytes both times: the CSV header and, for each second
#     from 1 to DURATION in order, one row per strategy in order, each with
#     whole numbers and a goodput near the 700 requests a second from 2 s to
#     5 s, before the trigger.
#
#   cmake -DPROGRAM=path -DMODE=shards -DDURATION=20 -P RunOverload.cmake
#     runs PROGRAM --scenario shards --duration DURATION --trigger-start 5
#     --trigger-end 8 and expects status 0, nothing on standard error, the
#     shard CSV's header and, for each second in order, one row per
#     arrangement in order, with no more calls succeeded than made and, from
#     1 s to 5 s, before shard 0 goes down, every call succeeded.
#
# Refused command lines are checked by idioms_add_refusal_tests instead.

set(strategies no-retry immediate full-jitter full-jitter-budget ratio-budget
               breaker full-jitter-breaker full-jitter-breaker-fail-fast)
set(arrangements none client-wide per-shard)

include(${CMAKE_CURRENT_LIST_DIR}/../../../testing/CheckRun.cmake)

if(MODE STREQUAL "csv")
  set(command ${PROGRAM} --duration ${DURATION} --trigger-start 5
              --trigger-end 8)
  idioms_run_cleanly(${command})
  execute_process(COMMAND ${command} OUTPUT_VARIABLE again)
  if(NOT again STREQUAL out)
    fail("a second run with the same seed wrote another CSV")
  endif()

  set(expected_rows "")
  foreach(second RANGE 1 ${DURATION})
    foreach(strategy IN LISTS strategies)
      list(APPEND expected_rows "${second},${strategy}")
    endforeach()
  endforeach()
  list(LENGTH expected_rows expected_count)
  idioms_csv_rows("time_s,strategy,offered_rps,goodput_rps,queue"
                  ${expected_count} lines)

  foreach(line expected IN ZIP_LISTS lines expected_rows)
    if(NOT line MATCHES "^([0-9]+),([a-z-]+),([0-9]+),([0-9]+),([0-9]+)$")
      fail("row '${line}' is not time_s,strategy,offered_rps,goodput_rps,queue")
    endif()
    set(second ${CMAKE_MATCH_1})
    set(goodput ${CMAKE_MATCH_4})
    if(NOT "${CMAKE_MATCH_1},${CMAKE_MATCH_2}" STREQUAL expected)
      fail("row '${line}', expected one for ${expected}")
    endif()
    # From 2 s to 5 s every request is answered: 700 a second, give or take
    # the Poisson stream's spread.
    if(second GREATER_EQUAL 2 AND second LESS_EQUAL 5
       AND (goodput LESS 550 OR goodput GREATER 850))
      fail("row '${line}': goodput far from 700 before the trigger")
    endif()
  endforeach()

elseif(MODE STREQUAL "shards")
  idioms_run_cleanly(${PROGRAM} --scenario shards --duration ${DURATION}
                     --trigger-start 5 --trigger-end 8)
  set(expected_rows "")
  foreach(second RANGE 1 ${DURATION})
    foreach(arrangement IN LISTS arrangements)
      list(APPEND expected_rows "${second},${arrangement}")
    endforeach()
  endforeach()
  list(LENGTH expected_rows expected_count)
  set(header "time_s,breaker,healthy_calls,healthy_succeeded,down_calls,")
  string(APPEND header "down_succeeded,down_attempts,rejected")
  idioms_csv_rows("${header}" ${expected_count} lines)
  foreach(line expected IN ZIP_LISTS lines expected_rows)
    if(NOT line MATCHES
       "^([0-9]+),([a-z-]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+)$")
      fail("row '${line}' is not ${header}")
    endif()
    if(NOT "${CMAKE_MATCH_1},${CMAKE_MATCH_2}" STREQUAL expected)
      fail("row '${line}', expected one for ${expected}")
    endif()
    if(CMAKE_MATCH_4 GREATER CMAKE_MATCH_3 OR CMAKE_MATCH_6 GREATER CMAKE_MATCH_5)
      fail("row '${line}': more calls succeeded than made")
    endif()
    if(CMAKE_MATCH_1 LESS_EQUAL 5 AND (NOT CMAKE_MATCH_4 EQUAL CMAKE_MATCH_3
                                       OR NOT CMAKE_MATCH_6 EQUAL CMAKE_MATCH_5))
      fail("row '${line}': a call failed before shard 0 went down")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "MODE must be csv or shards, not '${MODE}'")
endif()
