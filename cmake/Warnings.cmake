# Turns on the project's warnings for one of its own targets. They stay
# PRIVATE so that a consumer of an installed target never inherits them;
# CMAKE_COMPILE_WARNING_AS_ERROR (set by the CI presets) makes them fatal.
function(idioms_set_warnings target)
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
endfunction()
