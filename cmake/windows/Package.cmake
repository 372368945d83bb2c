# The Windows zip: the tool, the README and the licence at the top, the
# static library and the header beside them in lib/ and include/. lib/ also
# holds the static libraries that libbumpnorm.a needs (libspng, ISA-L,
# libdeflate, libtiff, libjpeg-turbo, OpenEXR's C++ library over Imath and
# its C core, Zstandard, zlib), and licenses/ the licences of everything linked into the tool, as
# Debian ships them, beside THIRD-PARTY-NOTICES.md.
set(BUMPNORM_WINDOWS_ZIP_NAME bumpnorm-${PROJECT_VERSION}-windows-x86_64)
set(BUMPNORM_WINDOWS_STAGE ${CMAKE_CURRENT_BINARY_DIR}/package/${BUMPNORM_WINDOWS_ZIP_NAME})
add_custom_target(windows-package
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BUMPNORM_WINDOWS_STAGE}/lib ${BUMPNORM_WINDOWS_STAGE}/include/bumpnorm
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bumpnorm> ${BUMPNORM_WINDOWS_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md ${BUMPNORM_WINDOWS_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bumpnorm_static> ${BUMPNORM_WINDOWS_DEPS}/lib/libspng.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libisal.a ${BUMPNORM_WINDOWS_DEPS}/lib/libdeflate.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libtiff.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libjpeg.a ${BUMPNORM_WINDOWS_DEPS}/lib/libOpenEXR.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libIlmThread.a ${BUMPNORM_WINDOWS_DEPS}/lib/libIex.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libImath.a ${BUMPNORM_WINDOWS_DEPS}/lib/libOpenEXRCore.a
    ${BUMPNORM_WINDOWS_DEPS}/lib/libzstd.a ${BUMPNORM_STATIC_ZLIB}
    ${BUMPNORM_WINDOWS_STAGE}/lib/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${BUMPNORM_WINDOWS_DEPS}/share/licenses ${BUMPNORM_WINDOWS_STAGE}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/bumpnorm/bumpnorm.h
    ${PROJECT_SOURCE_DIR}/include/bumpnorm/bumpnorm_c.h ${BUMPNORM_WINDOWS_STAGE}/include/bumpnorm/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_CURRENT_BINARY_DIR}/package
    ${CMAKE_COMMAND} -E tar cf ${CMAKE_CURRENT_BINARY_DIR}/${BUMPNORM_WINDOWS_ZIP_NAME}.zip --format=zip ${BUMPNORM_WINDOWS_ZIP_NAME}
  DEPENDS bumpnorm bumpnorm_static
  COMMENT "Packing ${BUMPNORM_WINDOWS_ZIP_NAME}.zip"
  VERBATIM)
