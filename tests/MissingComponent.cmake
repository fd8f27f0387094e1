# Installs the components COMPONENTS (separated by "|") of the build tree
# BUILD_DIR into a fresh PREFIX, then configures the project in PROJECT, which
# requires the package component COMPONENT, with OPTIONS (separated by "|"),
# and fails unless the configure fails with REASON in what CMake prints.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DCOMPONENTS=a|b -DPROJECT=...
#         -DCOMPONENT=... -DOPTIONS=... -DGENERATOR=... -DREASON=...
#         -P MissingComponent.cmake
include(${CMAKE_CURRENT_LIST_DIR}/InstallComponents.cmake)
string(REPLACE "|" ";" components "${COMPONENTS}")
install_components("${BUILD_DIR}" "${PREFIX}" "${components}")

string(REPLACE "|" ";" options "${OPTIONS}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${PROJECT}" -B "${PREFIX}-build" -G
          "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
          "-DCOMPONENT=${COMPONENT}" ${options}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
file(REMOVE_RECURSE "${PREFIX}" "${PREFIX}-build")
if(status EQUAL 0)
  message(FATAL_ERROR "find_package(idioms COMPONENTS ${COMPONENT}) "
                      "succeeded:\n${out}")
endif()
# CMake wraps the reason it prints at spaces.
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
if(NOT flat MATCHES "Reason given by package: ")
  message(FATAL_ERROR "CMake gave no reason:\n${out}")
endif()
string(FIND "${flat}" "${REASON}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the reason lacks '${REASON}':\n${out}")
endif()
