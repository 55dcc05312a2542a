# The installed package: the libraries, their public headers under include/service/, a CMake
# config with service::service (and the component postgres, where built), and pkg-config files.
include(CMakePackageConfigHelpers)

set(service_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/service)
set(service_source_dir ${PROJECT_SOURCE_DIR}/crates/service/src)

# One prefix holds the static and the shared library side by side, as a distribution's -dev
# package does: each kind installs targets of its own (service-static-targets.cmake,
# service-shared-targets.cmake, and the same for the postgres component), and the package
# config picks one when it is found (see serviceConfig.cmake.in). Debug and Release of each kind
# share the prefix too.
if(BUILD_SHARED_LIBS)
  set(service_library_kind shared)
else()
  set(service_library_kind static)
endif()
# What the package tells a consumer asking for the postgres component of a build without it.
if(TARGET service_postgres)
  set(service_postgres_absent "")
elseif(PostgreSQL_FOUND)
  set(service_postgres_absent "it was configured with SERVICE_POSTGRES=OFF")
else()
  string(CONCAT service_postgres_absent "libpq was not found when it was configured (Debian: "
                "apt-get install -y libpq-dev)")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/service-${service_library_kind}-info.cmake
     "set(service_postgres_absent \"${service_postgres_absent}\")\n")
install(FILES ${PROJECT_BINARY_DIR}/service-${service_library_kind}-info.cmake
        DESTINATION ${service_cmake_dir})

install(
  TARGETS service
  EXPORT serviceTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(
  DIRECTORY ${service_source_dir}/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service
  FILES_MATCHING
  PATTERN "*.hpp"
  PATTERN "*postgres*" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/crates/service/generated/service/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service)
install(
  EXPORT serviceTargets
  NAMESPACE service::
  FILE service-${service_library_kind}-targets.cmake
  DESTINATION ${service_cmake_dir})

if(TARGET service_postgres)
  install(
    TARGETS service_postgres
    EXPORT servicePostgresTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The module's public headers; its connection and wire-format headers stay private.
  install(FILES ${service_source_dir}/service_postgres.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service)
  install(FILES ${service_source_dir}/db/postgres/repository.hpp
                ${service_source_dir}/db/postgres/error.hpp
                ${service_source_dir}/db/postgres/pool.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service/db/postgres)
  install(FILES ${service_source_dir}/api/postgres_recipients.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service/api)
  install(TARGETS service-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(
    EXPORT servicePostgresTargets
    NAMESPACE service::
    FILE service-postgres-${service_library_kind}-targets.cmake
    DESTINATION ${service_cmake_dir})
endif()

configure_package_config_file(cmake/serviceConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/serviceConfig.cmake
                              INSTALL_DESTINATION ${service_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/serviceConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/serviceConfig.cmake
              ${PROJECT_BINARY_DIR}/serviceConfigVersion.cmake DESTINATION ${service_cmake_dir})

# The .pc files find the prefix from their own place, so that the installed tree can move. They
# name the library of the build type installed last. `service` and `service-postgres` link with
# -l, which takes the shared library where it is installed and the archive otherwise; the static
# kind also installs `service-static` and `service-postgres-static`, which name the archives
# themselves, for a consumer that wants them beside an installed shared library. libpq stands in
# Requires, not Requires.private: an archive needs it on every link, and Debian's libpq.pc
# cannot be used with --static (it names libraries that Debian does not ship).
file(RELATIVE_PATH service_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(service_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(service_pcs service)
if(TARGET service_postgres)
  list(APPEND service_pcs service-postgres)
endif()
if(NOT BUILD_SHARED_LIBS)
  list(TRANSFORM service_pcs APPEND -static OUTPUT_VARIABLE service_static_pcs)
  list(APPEND service_pcs ${service_static_pcs})
endif()
foreach(pc IN LISTS service_pcs)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  file(
    GENERATE
    OUTPUT ${PROJECT_BINARY_DIR}/$<CONFIG>/${pc}.pc
    INPUT ${PROJECT_BINARY_DIR}/${pc}.pc.in)
  install(FILES ${PROJECT_BINARY_DIR}/$<CONFIG>/${pc}.pc DESTINATION ${service_pc_dir})
endforeach()
