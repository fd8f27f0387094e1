# Decides IDIOMS_BUILD_TESTS.
#
# Asked for (on the command line or by a preset), the tests need GoogleTest
# and a missing one stops the configure. Not asked for, they are on for the
# top-level project when GoogleTest is there, and off otherwise, with one line
# that says how to turn them on; the programs and the library build either
# way.
if(DEFINED IDIOMS_BUILD_TESTS)
  option(IDIOMS_BUILD_TESTS "Build the tests (needs GoogleTest)" OFF)
  if(IDIOMS_BUILD_TESTS)
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
      message(
        FATAL_ERROR
          "IDIOMS_BUILD_TESTS is ON but GoogleTest was not found: install "
          "the Debian package libgtest-dev, or configure with "
          "-DIDIOMS_BUILD_TESTS=OFF")
    endif()
  endif()
elseif(PROJECT_IS_TOP_LEVEL)
  find_package(GTest QUIET)
  if(GTest_FOUND)
    option(IDIOMS_BUILD_TESTS "Build the tests (needs GoogleTest)" ON)
  else()
    # Left out of the cache, so that a later configure looks again once
    # GoogleTest is installed.
    set(IDIOMS_BUILD_TESTS OFF)
    message(STATUS "Tests are off: GoogleTest was not found (install the "
                   "Debian package libgtest-dev to turn them on)")
  endif()
else()
  set(IDIOMS_BUILD_TESTS OFF)
endif()
