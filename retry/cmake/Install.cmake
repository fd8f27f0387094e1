# Installs the retry library so that another CMake project can write
#   find_package(retry REQUIRED)
#   target_link_libraries(app PRIVATE retry::retry)
include(CMakePackageConfigHelpers)

set(RETRY_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/retry)

install(
  TARGETS retry
  EXPORT retryTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/retry DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS retrydemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(
  EXPORT retryTargets
  NAMESPACE retry::
  DESTINATION ${RETRY_CONFIG_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/retryConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/retryConfig.cmake
  INSTALL_DESTINATION ${RETRY_CONFIG_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/retryConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/retryConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/retryConfigVersion.cmake
        DESTINATION ${RETRY_CONFIG_DIR})
