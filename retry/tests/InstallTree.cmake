# Installs the build tree BUILD_DIR into a fresh PREFIX and fails unless the
# files a find_package(retry) user needs are there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P InstallTree.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix
                        "${PREFIX}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(
  file
  include/retry/retry.hpp
  lib/libretry.a
  lib/cmake/retry/retryConfig.cmake
  lib/cmake/retry/retryConfigVersion.cmake
  lib/cmake/retry/retryTargets.cmake)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
