# Turns on the project's warnings for one of its own targets, with the flags
# of the compiler in use. They stay PRIVATE so that a consumer of an installed
# target never inherits them; CMAKE_COMPILE_WARNING_AS_ERROR (set by the CI
# presets) makes them fatal, /WX on MSVC included.
function(idioms_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(
      ${target}
      PRIVATE -Wall
              -Wextra
              -Wpedantic
              -Wshadow
              -Wconversion
              -Wsign-conversion
              -Wold-style-cast
              -Wnon-virtual-dtor
              -Woverloaded-virtual
              -Wcast-align
              -Wnull-dereference
              -Wdouble-promotion
              -Wformat=2
              -Wimplicit-fallthrough)
  endif()
endfunction()
