# Installs the build tree BUILD_DIR one component at a time, each into a fresh
# folder, and fails unless each holds exactly its own files; then installs
# everything into PREFIX for the tests that use an installed copy.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DDEVELOPMENT_FILES=a;b
#         -DRUNTIME_FILES=... -DPROGRAMS_FILES=... -DASIO_FILES=...
#         -P InstallTree.cmake

function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix
                          "${prefix}" ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${status}")
  endif()
endfunction()

# Fails unless the files (and links) below `prefix` are exactly `expected`.
function(expect_files prefix what expected)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${prefix}"
       "${prefix}/*")
  list(SORT found)
  set(wanted ${expected})
  list(SORT wanted)
  if(NOT "${found}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what} installed:\n  ${found}\nexpected:\n  ${wanted}")
  endif()
endfunction()

foreach(component development runtime programs asio)
  string(TOUPPER "${component}" upper)
  set(prefix "${PREFIX}-${component}")
  install_into("${prefix}" --component ${component})
  expect_files("${prefix}" "component ${component}" "${${upper}_FILES}")
  file(REMOVE_RECURSE "${prefix}")
endforeach()

install_into("${PREFIX}")
expect_files("${PREFIX}" "everything"
             "${DEVELOPMENT_FILES};${RUNTIME_FILES};${PROGRAMS_FILES};${ASIO_FILES}")
