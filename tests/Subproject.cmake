# Configures, builds and runs the parent project PARENT, which takes the
# idioms tree at IDIOMS_SOURCE_DIR as a subproject, and fails when the parent
# inherits any of our tests or install rules.
#   cmake -DPARENT=... -DWORK_DIR=... -DIDIOMS_SOURCE_DIR=... -DGENERATOR=...
#         -DOPTIONS=... -P Subproject.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(build "${WORK_DIR}/build")
set(prefix "${WORK_DIR}/install")
file(REMOVE_RECURSE "${WORK_DIR}")

run("configure" "${CMAKE_COMMAND}" -S "${PARENT}" -B "${build}" -G
    "${GENERATOR}" "-DIDIOMS_SOURCE_DIR=${IDIOMS_SOURCE_DIR}" ${OPTIONS})
run("build" "${CMAKE_COMMAND}" --build "${build}")

# The parent has one test of its own; any more would be ours.
run("ctest" "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure)
if(NOT output MATCHES "100% tests passed, 0 tests failed out of 1\n")
  message(FATAL_ERROR "the parent should run its one test only:\n${output}")
endif()

# The parent installs nothing, so neither may we.
run("install" "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")
file(GLOB_RECURSE installed "${prefix}/*")
if(installed)
  message(FATAL_ERROR "the parent installed files of ours:\n${installed}")
endif()
