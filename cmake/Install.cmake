# The installed package: the libraries, their public headers under include/service/, a CMake
# config with service::service (and the component postgres, where built), and pkg-config files.
include(CMakePackageConfigHelpers)

set(service_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/service)
set(service_source_dir ${PROJECT_SOURCE_DIR}/crates/service/src)

# A prefix holds the static or the shared library, never both: the CMake package and the .pc
# files would name whichever came last. Installing the other kind over one is refused, before
# anything is copied. (Debug and Release of one kind share a prefix.)
if(BUILD_SHARED_LIBS)
  set(service_library_kind shared)
else()
  set(service_library_kind static)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/service-library-kind.txt ${service_library_kind})
install(
  CODE "
  set(kind_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${service_cmake_dir}/service-library-kind.txt\")
  if(EXISTS \"\${kind_file}\")
    file(READ \"\${kind_file}\" installed_kind)
    if(NOT installed_kind STREQUAL \"${service_library_kind}\")
      message(FATAL_ERROR \"\${CMAKE_INSTALL_PREFIX} holds the \${installed_kind} service library \"
                          \"already: install the ${service_library_kind} one into a prefix of its own\")
    endif()
  endif()")
install(FILES ${PROJECT_BINARY_DIR}/service-library-kind.txt DESTINATION ${service_cmake_dir})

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
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service/db/postgres)
  install(FILES ${service_source_dir}/api/postgres_recipients.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service/api)
  install(
    EXPORT servicePostgresTargets
    NAMESPACE service::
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
# name the library of the build type installed last.
file(RELATIVE_PATH service_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
# A static libservice_postgres needs libpq on every link; a shared one has it recorded.
if(BUILD_SHARED_LIBS)
  set(service_pc_libpq_public "")
  set(service_pc_libpq_private " libpq")
else()
  set(service_pc_libpq_public ", libpq")
  set(service_pc_libpq_private "")
endif()
set(service_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(pc service service-postgres)
  if(pc STREQUAL "service-postgres" AND NOT TARGET service_postgres)
    continue()
  endif()
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  file(
    GENERATE
    OUTPUT ${PROJECT_BINARY_DIR}/$<CONFIG>/${pc}.pc
    INPUT ${PROJECT_BINARY_DIR}/${pc}.pc.in)
  install(FILES ${PROJECT_BINARY_DIR}/$<CONFIG>/${pc}.pc DESTINATION ${service_pc_dir})
endforeach()
