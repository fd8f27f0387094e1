# Declares an option for a part of the build that needs a package the
# programs and the library do not: the tests (GoogleTest) or the benchmarks
# (Google Benchmark).
#
#   idioms_feature_option(OPTION "doc" PACKAGE DEBIAN_PACKAGE [LINUX_ONLY])
#
# Asked for (on the command line or by a preset), the part needs its package,
# and a missing one stops the configure with one line naming it. Not asked
# for, the part is on for the top-level project when the package is there
# (and, with LINUX_ONLY, the system is Linux), and off otherwise, with one
# line that says how to turn it on; in a parent project's build it is off.
function(idioms_feature_option option doc package debian_package)
  cmake_parse_arguments(PARSE_ARGV 4 arg "LINUX_ONLY" "" "")
  if(DEFINED ${option})
    option(${option} "${doc}" OFF)
    if(${option})
      find_package(${package} QUIET)
      if(NOT ${package}_FOUND)
        message(
          FATAL_ERROR
            "${option} is ON but ${package} was not found: install the "
            "Debian package ${debian_package}, or configure with "
            "-D${option}=OFF")
      endif()
    endif()
  elseif(NOT PROJECT_IS_TOP_LEVEL)
    set(${option} OFF PARENT_SCOPE)
  elseif(arg_LINUX_ONLY AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(${option} OFF PARENT_SCOPE)
    message(STATUS "${option} is off: it needs Linux")
  else()
    find_package(${package} QUIET)
    if(${package}_FOUND)
      option(${option} "${doc}" ON)
    else()
      # Left out of the cache, so that a later configure looks again once
      # the package is installed.
      set(${option} OFF PARENT_SCOPE)
      message(STATUS "${option} is off: ${package} was not found (install "
                     "the Debian package ${debian_package} to turn it on)")
    endif()
  endif()
endfunction()
