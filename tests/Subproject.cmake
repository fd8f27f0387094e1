# Configures, builds and tests the parent project PARENT, which takes the
# idioms tree at IDIOMS_SOURCE_DIR as a subproject, then installs it, and
# fails when the parent inherits our programs, tests or install rules.
#   cmake -DPARENT=... -DWORK_DIR=... -DIDIOMS_SOURCE_DIR=... -DGENERATOR=...
#         -DOPTIONS=... [-DEXTRA_OPTIONS=...] [-DINSTALLS=library]
#         [-DCONSUMER=...]
#         [-DGIT_URL=... -DGIT_TAG=...] -P Subproject.cmake
#
# EXTRA_OPTIONS go to the parent's configure alone. INSTALLS says what the parent's install may hold of ours: nothing (the
# default), or the library, its headers and its packages (never a program).
# CONSUMER is a project built and tested against what the parent installed.
# With GIT_URL, the parent fetches GIT_URL at GIT_TAG; the URL is redirected
# to a bare repository made here whose tag GIT_TAG is the checkout's HEAD
# commit, so that nothing is downloaded. Without git, or outside a git
# checkout, that case prints "SKIPPED: ..." and ends.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Fails unless the project built in `build` ran its one test, and passed.
function(test_once what build)
  run("ctest of ${what}" "${CMAKE_CTEST_COMMAND}" --test-dir "${build}"
      --output-on-failure)
  if(NOT output MATCHES "100% tests passed, 0 tests failed out of 1\n")
    message(FATAL_ERROR "${what} should run its one test only:\n${output}")
  endif()
endfunction()

set(build "${WORK_DIR}/build")
set(prefix "${WORK_DIR}/install")
file(REMOVE_RECURSE "${WORK_DIR}")

if(GIT_URL)
  find_program(git git)
  if(NOT git)
    message("SKIPPED: git was not found")
    return()
  endif()
  execute_process(
    COMMAND "${git}" -C "${IDIOMS_SOURCE_DIR}" rev-parse HEAD
    RESULT_VARIABLE status
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    message("SKIPPED: ${IDIOMS_SOURCE_DIR} is not a git checkout")
    return()
  endif()
  # The committed state of the checkout, as a release would tag it; changes
  # not yet committed are not in it.
  set(repository "${WORK_DIR}/idioms.git")
  run("git init" "${git}" init --quiet --bare "${repository}")
  run("git fetch" "${git}" -C "${repository}" fetch --quiet
      "${IDIOMS_SOURCE_DIR}" "${commit}:refs/tags/${GIT_TAG}")
  # git reads these as `git -c url.file://....insteadOf=GIT_URL`, in every
  # git that FetchContent starts.
  set(ENV{GIT_CONFIG_COUNT} 1)
  set(ENV{GIT_CONFIG_KEY_0} "url.file://${repository}.insteadOf")
  set(ENV{GIT_CONFIG_VALUE_0} "${GIT_URL}")
endif()

run("configure" "${CMAKE_COMMAND}" -S "${PARENT}" -B "${build}" -G
    "${GENERATOR}" "-DIDIOMS_SOURCE_DIR=${IDIOMS_SOURCE_DIR}" ${OPTIONS}
    ${EXTRA_OPTIONS})
if(GIT_URL)
  run("git rev-parse" "${git}" -C "${build}/_deps/idioms-src" rev-parse HEAD)
  string(STRIP "${output}" fetched)
  if(NOT fetched STREQUAL commit)
    message(FATAL_ERROR "fetched ${fetched} for ${GIT_TAG}, not ${commit}")
  endif()
endif()
run("build" "${CMAKE_COMMAND}" --build "${build}")

# The parent has one test of its own; any more would be ours. Our programs
# are not built for it.
test_once("the parent" "${build}")
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${build}/*/fanout"
     "${build}/*/retrydemo")
if(programs)
  message(FATAL_ERROR "the parent built our programs:\n${programs}")
endif()

run("install" "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}"
     "${prefix}/*")
if(INSTALLS STREQUAL "library")
  foreach(wanted "include/idioms/retry.hpp" "/cmake/idioms/idiomsConfig.cmake"
                 "/pkgconfig/idioms_retry.pc")
    if(NOT installed MATCHES "(^|;)[^;]*${wanted}(;|$)")
      message(FATAL_ERROR "the install lacks ${wanted}:\n${installed}")
    endif()
  endforeach()
  if(installed MATCHES "(^|;)[^;]*/(fanout|retrydemo)(;|$)")
    message(FATAL_ERROR "the parent installed our programs:\n${installed}")
  endif()
elseif(installed)
  message(FATAL_ERROR "the parent installed files of ours:\n${installed}")
endif()

if(CONSUMER)
  set(consumer_build "${WORK_DIR}/consumer")
  run("configure the consumer" "${CMAKE_COMMAND}" -S "${CONSUMER}" -B
      "${consumer_build}" -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
      ${OPTIONS})
  run("build the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}")
  test_once("the consumer" "${consumer_build}")
endif()
