# Builds SOURCE with the compiler and pkg-config alone, against the installed
# copy whose .pc file lies in PC_DIR, and runs it.
#   cmake -DPKG_CONFIG=... -DPC_DIR=... -DCXX=... -DCXX_FLAGS=...
#         -DSOURCE=... -DWORK_DIR=... -P PkgConfigBuild.cmake
set(ENV{PKG_CONFIG_PATH} "${PC_DIR}")
set(ENV{PKG_CONFIG_LIBDIR} "${PC_DIR}")

function(pkg_config out)
  execute_process(
    COMMAND "${PKG_CONFIG}" ${ARGN} idioms_retry
    OUTPUT_VARIABLE text
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} idioms_retry failed: ${status}")
  endif()
  separate_arguments(words UNIX_COMMAND "${text}")
  set(${out} ${words} PARENT_SCOPE)
endfunction()

pkg_config(flags --cflags --libs)
pkg_config(libdir --variable=libdir)
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(program "${WORK_DIR}/app")
# The run path lets a shared libidioms_retry be found where it was installed.
execute_process(
  COMMAND "${CXX}" -std=c++17 ${extra_flags} "${SOURCE}" ${flags}
          "-Wl,-rpath,${libdir}" -o "${program}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building with pkg-config's flags failed: ${status}")
endif()
execute_process(COMMAND "${program}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program built with pkg-config failed: ${status}")
endif()
