# The package of the greeting library, as its users find it.
# [snippet using-parent-export-config]
include(CMakeFindDependencyMacro)
find_dependency(idioms 3.0)
include("${CMAKE_CURRENT_LIST_DIR}/greetingTargets.cmake")
# [end snippet]
