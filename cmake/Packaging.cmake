# Debian packages, made with `cpack -G DEB` in a configured build folder (the
# `package` preset configures one for /usr):
#   libidioms-dev  the development component: header, library, CMake package
#                  and pkg-config file
#   idioms-demos   the programs component: fanout and retrydemo
#   libidioms-asio-dev  the asio component (when IDIOMS_WITH_ASIO): the
#                  header of idioms::retry_asio; it depends on libidioms-dev
#                  and on libasio-dev
# In a BUILD_SHARED_LIBS build the shared library goes into a third package,
# libidioms-retry3, which the other two depend on.
set(CPACK_PACKAGE_NAME idioms)
set(CPACK_PACKAGE_VENDOR "The idioms developers")
set(CPACK_PACKAGE_CONTACT "The idioms developers <idioms@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each component's description below starts with its own summary line. CPack
# puts a package-wide summary in front of it unless that summary is CPack's
# own default, so the default is set on purpose.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libidioms-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Retry library for C++17: development files
idioms::retry calls an operation until it succeeds, with fixed or growing
waits, jitter, time budgets, cancellation, transient errors, values,
reports and simulated time for tests. This package holds the header, the
library, the CMake package (find_package(idioms)) and the pkg-config file
(idioms_retry).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME idioms-demos)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "Two console programs that each demonstrate one concurrency idiom
fanout hands five fixed messages to one worker thread, then to one
asynchronous task per message. retrydemo retries an operation that never
succeeds and one that succeeds on its third call.")

set(CPACK_DEBIAN_ASIO_PACKAGE_NAME libidioms-asio-dev)
set(CPACK_DEBIAN_ASIO_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_ASIO_PACKAGE_DEPENDS libasio-dev)
# Headers and CMake files only, the same on every architecture.
set(CPACK_DEBIAN_ASIO_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_ASIO_DEPENDS development)
set(CPACK_COMPONENT_ASIO_DESCRIPTION
    "Retry library for C++17: asynchronous retries on Asio
idioms::retry_asio retries an asynchronous operation on an Asio executor,
with the same policies, cancellation and reports as the blocking form,
completing through any completion token: a callback, a future, a C++20
coroutine. This package holds its header, its part of the CMake package
(find_package(idioms COMPONENTS retry_asio)) and its pkg-config file
(idioms_retry_asio).")

set(CPACK_COMPONENTS_ALL development)
if(IDIOMS_BUILD_PROGRAMS)
  list(APPEND CPACK_COMPONENTS_ALL programs)
endif()
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME
      libidioms-retry${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
      "Retry library for C++17: shared library
The shared library that programs built against libidioms-dev load.")
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)
  # The runtime package says which library it provides, and dpkg-shlibdeps
  # finds that library for retrydemo in the build tree instead of on the
  # system; the dependency itself comes from the component's DEPENDS.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  get_target_property(library_dir idioms_retry BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dir})
endif()

if(IDIOMS_WITH_ASIO)
  list(APPEND CPACK_COMPONENTS_ALL asio)
endif()

include(CPack)
