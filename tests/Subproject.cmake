# Configures, builds and tests the parent project PARENT, which takes the
# idioms tree at IDIOMS_SOURCE_DIR as a subproject, then installs it, and
# fails when the parent inherits our programs, tests or install rules.
#   cmake -DPARENT=... -DWORK_DIR=... -DIDIOMS_SOURCE_DIR=... -DGENERATOR=...
#         -DOPTIONS=... [-DEXTRA_OPTIONS=...] [-DINSTALLS=library]
#         [-DCONSUMER=...]
#         [-DGIT=... -DGIT_DOCS=... -DGIT_SNIPPET=...] -P Subproject.cmake
#
# EXTRA_OPTIONS go to the parent's configure alone. INSTALLS says what the parent's install may hold of ours: nothing (the
# default), or the library, its headers and its packages (never a program).
# CONSUMER is a project built and tested against what the parent installed.
# With GIT (the git program), the parent fetches the tree with FetchContent
# as the snippet GIT_SNIPPET of the page GIT_DOCS does: its GIT_REPOSITORY
# and GIT_TAG are read from the page. The ref must be a branch or a tag of
# this checkout, as it is of every clone of it, or the case fails; the URL
# is then redirected to a bare repository made here, whose ref of that name
# is the checkout's HEAD commit, so that nothing is downloaded and the
# commit under test is the one built. Outside a git checkout, that case
# prints "SKIPPED: ..." and ends.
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

# Sets git_url and git_ref to the GIT_REPOSITORY and GIT_TAG of the snippet
# GIT_SNIPPET as the page GIT_DOCS shows it.
function(read_fetch_arguments)
  file(READ "${GIT_DOCS}" page)
  set(marker "<!-- snippet: ${GIT_SNIPPET} -->")
  string(FIND "${page}" "${marker}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${GIT_DOCS} has no ${marker}")
  endif()
  string(SUBSTRING "${page}" ${begin} -1 snippet)
  string(FIND "${snippet}" "<!-- end snippet -->" end)
  string(SUBSTRING "${snippet}" 0 ${end} snippet)
  foreach(argument GIT_REPOSITORY GIT_TAG)
    if(NOT snippet MATCHES "[ \n]${argument}[ \n]+([^ \n)]+)")
      message(FATAL_ERROR "the snippet ${GIT_SNIPPET} of ${GIT_DOCS} gives no "
                          "${argument}:\n${snippet}")
    endif()
    set(value_${argument} "${CMAKE_MATCH_1}")
  endforeach()
  set(git_url "${value_GIT_REPOSITORY}" PARENT_SCOPE)
  set(git_ref "${value_GIT_TAG}" PARENT_SCOPE)
endfunction()

if(GIT)
  execute_process(
    COMMAND "${GIT}" -C "${IDIOMS_SOURCE_DIR}" rev-parse HEAD
    RESULT_VARIABLE status
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    message("SKIPPED: ${IDIOMS_SOURCE_DIR} is not a git checkout")
    return()
  endif()
  read_fetch_arguments()
  # A clone has the branches of the repository it was cloned from, as local
  # branches (the one checked out) or remote-tracking ones, and its tags.
  set(git_ref_kind "")
  foreach(kind heads tags remotes/origin)
    execute_process(
      COMMAND "${GIT}" -C "${IDIOMS_SOURCE_DIR}" show-ref --verify --quiet
              "refs/${kind}/${git_ref}"
      RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(git_ref_kind "${kind}")
      break()
    endif()
  endforeach()
  if(git_ref_kind STREQUAL "")
    message(FATAL_ERROR
            "${GIT_DOCS} fetches GIT_TAG ${git_ref}, which is neither a branch "
            "nor a tag of ${IDIOMS_SOURCE_DIR}: FetchContent from a clone of "
            "it fails with 'fatal: invalid reference: ${git_ref}'")
  endif()
  if(git_ref_kind STREQUAL "tags")
    set(scratch_ref "refs/tags/${git_ref}")
  else()
    set(scratch_ref "refs/heads/${git_ref}")
  endif()
  # The committed state of the checkout under the name the page fetches;
  # changes not yet committed are not in it.
  set(repository "${WORK_DIR}/idioms.git")
  run("git init" "${GIT}" init --quiet --bare "${repository}")
  run("git fetch" "${GIT}" -C "${repository}" fetch --quiet
      "${IDIOMS_SOURCE_DIR}" "${commit}:${scratch_ref}")
  # git reads these as `git -c url.file://....insteadOf=URL`, in every git
  # that FetchContent starts.
  set(ENV{GIT_CONFIG_COUNT} 1)
  set(ENV{GIT_CONFIG_KEY_0} "url.file://${repository}.insteadOf")
  set(ENV{GIT_CONFIG_VALUE_0} "${git_url}")
endif()

run("configure" "${CMAKE_COMMAND}" -S "${PARENT}" -B "${build}" -G
    "${GENERATOR}" "-DIDIOMS_SOURCE_DIR=${IDIOMS_SOURCE_DIR}" ${OPTIONS}
    ${EXTRA_OPTIONS})
if(GIT)
  run("git rev-parse" "${GIT}" -C "${build}/_deps/idioms-src" rev-parse HEAD)
  string(STRIP "${output}" fetched)
  if(NOT fetched STREQUAL commit)
    message(FATAL_ERROR "fetched ${fetched} for ${git_ref}, not ${commit}")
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
