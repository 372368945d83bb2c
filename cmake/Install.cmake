# What `cmake --install` puts in place. The Debian packages are made of it
# by debian/rules (`make package`).

include(CMakePackageConfigHelpers)

set(BUMPNORM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bumpnorm)
set(BUMPNORM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS bumpnorm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The EXR reader's DWA decoder, which the tool and the shared library load.
install(TARGETS bumpnorm_exr_module LIBRARY DESTINATION ${BUMPNORM_EXR_MODULE_INSTALL_DIR})
install(FILES docs/bumpnorm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES include/bumpnorm/bumpnorm.h include/bumpnorm/bumpnorm_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bumpnorm)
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

# The .pc file names the prefix the tree is installed under, as given at
# install time (`cmake --install --prefix` may change it), so that installed
# under /usr it prints the plain -I/usr/include and -L/usr/lib/... that
# pkg-config leaves out as the system's own directories.
# Each destination gets a file of its own in the build tree, so that
# installs into several prefixes at once (as the tests make) never share one.
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(BUMPNORM_PC_LIBS_PRIVATE \"${BUMPNORM_PC_LIBS_PRIVATE}\")
  set(BUMPNORM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 bumpnorm_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(bumpnorm_pc \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${bumpnorm_pc_key}/bumpnorm.pc\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/bumpnorm.pc.in\" \"\${bumpnorm_pc}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${BUMPNORM_PKGCONFIG_DIR}\" TYPE FILE FILES \"\${bumpnorm_pc}\")
")
