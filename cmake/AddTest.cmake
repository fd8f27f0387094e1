# Adds one GoogleTest program as the project's tests are built:
#
#   idioms_add_test(NAME
#                   SOURCES source...
#                   [LIBRARIES library...]
#                   [TARGET_PATHS target...]
#                   [FILE_PATHS KEY=path...])
#
# NAME (by convention <folder>_<what>_test, after its first source) becomes
# an executable of SOURCES, linked to LIBRARIES and GTest::gtest_main, with
# C++17 and the project's warnings, whose tests CTest discovers one by one.
# Each target of TARGET_PATHS (a program or a preloaded library the test
# starts) is built first, and its file is given to the test as the string
# macro IDIOMS_<TARGET>_PATH, the target's name in capitals; each
# KEY=path of FILE_PATHS as IDIOMS_<KEY>_PATH. Anything else (a newer
# language level, more definitions) goes on target NAME as usual.
function(idioms_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
                        "SOURCES;LIBRARIES;TARGET_PATHS;FILE_PATHS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "idioms_add_test(${name}): no SOURCES")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "idioms_add_test(${name}): unknown arguments "
                        "${arg_UNPARSED_ARGUMENTS}")
  endif()

  add_executable(${name} ${arg_SOURCES})
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  foreach(target IN LISTS arg_TARGET_PATHS)
    string(TOUPPER "${target}" key)
    target_compile_definitions(
      ${name} PRIVATE "IDIOMS_${key}_PATH=\"$<TARGET_FILE:${target}>\"")
    add_dependencies(${name} ${target})
  endforeach()
  foreach(entry IN LISTS arg_FILE_PATHS)
    if(NOT entry MATCHES "^([A-Z0-9_]+)=(.+)$")
      message(FATAL_ERROR "idioms_add_test(${name}): FILE_PATHS entry "
                          "'${entry}' is not KEY=path")
    endif()
    target_compile_definitions(
      ${name} PRIVATE "IDIOMS_${CMAKE_MATCH_1}_PATH=\"${CMAKE_MATCH_2}\"")
  endforeach()
  idioms_set_warnings(${name})
  gtest_discover_tests(${name} NO_PRETTY_VALUES)
endfunction()

# Adds one CTest test per command line that a program must refuse:
#
#   idioms_add_refusal_tests(PREFIX COMMAND NAME [LABELS LABEL]
#                            CASE ARGUMENTS REASON [CASE ARGUMENTS REASON...])
#
# Test PREFIX.CASE runs COMMAND (a program's path) with ARGUMENTS
# (separated by "|") through testing/ExpectExit.cmake and expects exit
# status 2, nothing on standard output and one line on standard error,
# "NAME: REASON...; usage: NAME ...", whose reason holds REASON. With
# LABELS, every one of the tests carries LABEL.
function(idioms_add_refusal_tests prefix command name)
  set(cases ${ARGN})
  set(label "")
  list(LENGTH cases length)
  if(length GREATER 1)
    list(GET cases 0 first)
    if(first STREQUAL "LABELS")
      list(GET cases 1 label)
      list(REMOVE_AT cases 0 1)
    endif()
  endif()
  list(LENGTH cases length)
  math(EXPR remainder "${length} % 3")
  if(length EQUAL 0 OR NOT remainder EQUAL 0)
    message(FATAL_ERROR "idioms_add_refusal_tests(${prefix}): the cases "
                        "must come as CASE ARGUMENTS REASON")
  endif()
  math(EXPR last "${length} - 1")
  foreach(index RANGE 0 ${last} 3)
    math(EXPR arguments_index "${index} + 1")
    math(EXPR reason_index "${index} + 2")
    list(GET cases ${index} case)
    list(GET cases ${arguments_index} arguments)
    list(GET cases ${reason_index} reason)
    add_test(
      NAME ${prefix}.${case}
      COMMAND
        ${CMAKE_COMMAND} -DPROGRAM=${command} -DARGUMENTS=${arguments}
        -DSTATUS=2 -DNAME=${name} "-DREASON=${reason}" -P
        ${PROJECT_SOURCE_DIR}/testing/ExpectExit.cmake)
    if(label)
      set_property(TEST ${prefix}.${case} PROPERTY LABELS ${label})
    endif()
  endforeach()
endfunction()
