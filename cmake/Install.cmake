# The installed package: a CMake config with an imported service::service, and service.pc.
include(CMakePackageConfigHelpers)

set(service_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/service)
install(
  EXPORT serviceTargets
  NAMESPACE service::
  DESTINATION ${service_cmake_dir})
configure_package_config_file(cmake/serviceConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/serviceConfig.cmake
                              INSTALL_DESTINATION ${service_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/serviceConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/serviceConfig.cmake
              ${PROJECT_BINARY_DIR}/serviceConfigVersion.cmake DESTINATION ${service_cmake_dir})

# service.pc finds the prefix from its own place, so that the installed tree can move.
file(RELATIVE_PATH service_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/service.pc.in ${PROJECT_BINARY_DIR}/service.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/service.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
