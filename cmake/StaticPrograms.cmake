# Chooses how the programs (and the benchmark's floors and harness) link
# their runtime.
#
# With IDIOMS_STATIC_PROGRAMS a program is linked fully statically: it then
# starts without loading any shared library, which is most of what a short
# run of a small program costs. Where that cannot work, it falls back and
# says so once at configure time:
# - under a sanitizer (its runtime is a shared library) or when the program
#   uses a shared library of ours, it keeps the default linking: two copies
#   of the C++ runtime in one process would each keep their own state;
# - where the toolchain has no static C library (or the system is not
#   Linux), it links only the C++ runtime and libgcc statically.
include(CheckCXXSourceCompiles)

# Whether the build is instrumented by a sanitizer, however it was turned
# on: by a sanitizer preset (IDIOMS_SANITIZED) or by plain flags such as
# -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined. The tests that preload a
# library of their own follow it too.
if(IDIOMS_SANITIZED OR "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES
                       "-fsanitize=")
  set(IDIOMS_UNDER_SANITIZER ON)
else()
  set(IDIOMS_UNDER_SANITIZER OFF)
endif()

set(IDIOMS_PROGRAM_LINKING "default")
if(IDIOMS_STATIC_PROGRAMS)
  if(IDIOMS_UNDER_SANITIZER)
    message(STATUS "Programs: default linking (a sanitizer runtime cannot "
                   "be linked statically)")
  elseif(BUILD_SHARED_LIBS)
    message(STATUS "Programs: default linking (BUILD_SHARED_LIBS is on)")
  elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR APPLE)
    message(STATUS "Programs: default linking (static linking is set up "
                   "only for GCC and Clang, and not on Apple systems)")
  else()
    set(CMAKE_REQUIRED_LINK_OPTIONS -static -pthread)
    check_cxx_source_compiles(
      "#include <thread>
       int main() { std::thread t([] {}); t.join(); }"
      IDIOMS_CAN_LINK_FULLY_STATIC)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(IDIOMS_CAN_LINK_FULLY_STATIC AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
      set(IDIOMS_PROGRAM_LINKING "static")
      message(STATUS "Programs: linked fully statically")
    else()
      set(IDIOMS_PROGRAM_LINKING "static-runtime")
      message(STATUS "Programs: no static C library here (or not Linux), "
                     "linking only the C++ runtime and libgcc statically")
    endif()
  endif()
endif()

# Links `target`, one of the programs, as chosen above.
function(idioms_link_program target)
  if(IDIOMS_PROGRAM_LINKING STREQUAL "static")
    # glibc warns at link time about calls that need its shared parts at
    # run time (name service lookups, dlopen); fatal here, so that a static
    # program can never fail that way on a machine without them.
    # --gc-sections drops the parts of the static libraries that nothing
    # calls: about 90 KiB less to map at every start.
    target_link_options(${target} PRIVATE -static LINKER:--fatal-warnings
                        LINKER:--gc-sections)
  elseif(IDIOMS_PROGRAM_LINKING STREQUAL "static-runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Links `target`, a program the benchmark measures against or the harness
# itself, fully statically, so that it costs what the system charges and
# nothing of the dynamic loader; under a sanitizer, whose runtime cannot be
# linked statically, it keeps the default linking.
function(idioms_link_static_tool target)
  if(NOT IDIOMS_UNDER_SANITIZER)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
