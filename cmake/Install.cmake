# What `cmake --install` puts in place, and the Debian package made of it.

include(CMakePackageConfigHelpers)

set(BUMPNORM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bumpnorm)
set(BUMPNORM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS bumpnorm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/bumpnorm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES include/bumpnorm/bumpnorm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bumpnorm)
install(TARGETS bumpnorm_shared bumpnorm_static EXPORT bumpnormTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT bumpnormTargets NAMESPACE bumpnorm:: DESTINATION ${BUMPNORM_CMAKE_DIR})

configure_package_config_file(cmake/bumpnormConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/bumpnormConfig.cmake
  INSTALL_DESTINATION ${BUMPNORM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/bumpnormConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/bumpnormConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/bumpnormConfigVersion.cmake
  DESTINATION ${BUMPNORM_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that the installed
# tree works wherever it is put.
file(RELATIVE_PATH BUMPNORM_PC_TO_PREFIX /prefix/${BUMPNORM_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" BUMPNORM_PC_TO_PREFIX "${BUMPNORM_PC_TO_PREFIX}")
configure_file(cmake/bumpnorm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/bumpnorm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bumpnorm.pc DESTINATION ${BUMPNORM_PKGCONFIG_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bumpnorm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "heightmap to tangent-space normal map converter and library")
set(CPACK_PACKAGE_DESCRIPTION
  "bumpnorm turns a BMP or PNG heightmap into a tangent-space normal map.\n\
The package holds the command-line tool, its manual page, the shared and\n\
static libraries, the C++ header, and CMake and pkg-config files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "bumpnorm developers <bumpnorm@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Runtime dependencies from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time by the EXR reader, so the linker does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libopenexr-3-1-30")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
