# Installs the retry library so that another project can take it with
#   find_package(idioms 3.0 REQUIRED)
#   target_link_libraries(app PRIVATE idioms::retry)
# or with pkg-config --cflags --libs idioms_retry, and retrydemo beside it
# when the programs are built.
#
# Components:
#   development  the header, the library, the CMake package, the .pc file
#   runtime      the shared library (in a BUILD_SHARED_LIBS build only)
#   programs     fanout and retrydemo (with IDIOMS_BUILD_PROGRAMS)
#   asio         idioms::retry_asio (when IDIOMS_WITH_ASIO): its header, its
#                part of the CMake package (find_package(idioms COMPONENTS
#                retry_asio)) and its .pc file (idioms_retry_asio)
include(CMakePackageConfigHelpers)

set(IDIOMS_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/idioms)

install(
  TARGETS idioms_retry
  EXPORT idiomsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The headers that need Asio's belong to the asio component alone: the two
# public ones, the classifier of network errors, and their detail headers.
set(IDIOMS_ASIO_HEADER_PATTERNS asio.hpp asio_hedge.hpp network_errors.hpp
                                async_*.hpp)
set(exclude_asio_headers)
foreach(pattern IN LISTS IDIOMS_ASIO_HEADER_PATTERNS)
  list(APPEND exclude_asio_headers PATTERN ${pattern} EXCLUDE)
endforeach()
install(
  DIRECTORY include/idioms ${CMAKE_CURRENT_BINARY_DIR}/include/idioms
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  ${exclude_asio_headers})
if(IDIOMS_BUILD_PROGRAMS)
  install(TARGETS retrydemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                                    COMPONENT programs)
endif()

install(
  EXPORT idiomsTargets
  NAMESPACE idioms::
  DESTINATION ${IDIOMS_CONFIG_DIR}
  COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/idiomsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/idiomsConfig.cmake
  INSTALL_DESTINATION ${IDIOMS_CONFIG_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/idiomsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(
  FILES ${CMAKE_CURRENT_BINARY_DIR}/idiomsConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/idiomsConfigVersion.cmake
  DESTINATION ${IDIOMS_CONFIG_DIR}
  COMPONENT development)

# The .pc file finds its prefix from where it lies, so that an installed tree
# can be moved (or unpacked from a .deb into a scratch folder) and still be
# used.
file(RELATIVE_PATH IDIOMS_PC_TO_PREFIX
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
if(BUILD_SHARED_LIBS)
  set(IDIOMS_PC_CFLAGS "")
else()
  set(IDIOMS_PC_CFLAGS " -DIDIOMS_RETRY_STATIC_DEFINE")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/idioms_retry.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/idioms_retry.pc @ONLY)
install(
  FILES ${CMAKE_CURRENT_BINARY_DIR}/idioms_retry.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

if(IDIOMS_WITH_ASIO)
  install(TARGETS idioms_retry_asio EXPORT idiomsAsioTargets)
  set(match_asio_headers)
  foreach(pattern IN LISTS IDIOMS_ASIO_HEADER_PATTERNS)
    list(APPEND match_asio_headers PATTERN ${pattern})
  endforeach()
  install(
    DIRECTORY include/idioms
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT asio
    FILES_MATCHING ${match_asio_headers})
  # An export set of its own, so that idiomsTargets.cmake (development)
  # never names a target whose files another component holds.
  install(
    EXPORT idiomsAsioTargets
    NAMESPACE idioms::
    DESTINATION ${IDIOMS_CONFIG_DIR}
    COMPONENT asio)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/idioms_retry_asio.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/idioms_retry_asio.pc @ONLY)
  install(
    FILES ${CMAKE_CURRENT_BINARY_DIR}/idioms_retry_asio.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT asio)
endif()
