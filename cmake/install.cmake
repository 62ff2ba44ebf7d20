# What `cmake --install` puts beside the command: the documentation, the pkg-config file and the
# CMake package through which a host server finds the driver's headers, libraries and module.
include(CMakePackageConfigHelpers)

install(FILES README.md LICENSE sim/SCRIPT.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The pkg-config file names absolute paths, so it is written at install time, when the prefix
# given to `cmake --install --prefix` is known.
set(SPCBALL_PC_FILE ${PROJECT_BINARY_DIR}/spcball.pc)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(SPCBALL_INSTALL_MODULEDIR \"${SPCBALL_INSTALL_MODULEDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/spcball.pc.in\" \"${SPCBALL_PC_FILE}\" @ONLY)
")
install(FILES ${SPCBALL_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(SPCBALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/spcball)
install(EXPORT spcballTargets NAMESPACE spcball:: DESTINATION ${SPCBALL_CMAKE_DIR})
configure_package_config_file(cmake/spcballConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/spcballConfig.cmake
                              INSTALL_DESTINATION ${SPCBALL_CMAKE_DIR}
                              PATH_VARS SPCBALL_INSTALL_MODULEDIR)
# Before 1.0 a minor release may change the device and event records.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/spcballConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/spcballConfig.cmake
              ${PROJECT_BINARY_DIR}/spcballConfigVersion.cmake
        DESTINATION ${SPCBALL_CMAKE_DIR})
