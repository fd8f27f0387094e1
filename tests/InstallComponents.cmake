# install_components(BUILD_DIR PREFIX COMPONENTS): installs each component
# of the list COMPONENTS from the build tree BUILD_DIR into PREFIX, emptied
# first, for the scripts that test what an installed copy holds.
function(install_components build_dir prefix components)
  file(REMOVE_RECURSE "${prefix}")
  foreach(component IN LISTS components)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${prefix}"
              --component ${component}
      RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cmake --install --component ${component}: ${status}")
    endif()
  endforeach()
endfunction()
