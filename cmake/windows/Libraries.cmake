# The Windows build's libraries: static ones from the prefix that
# cmake/windows/deps.sh fills (BUMPNORM_WINDOWS_DEPS), zlib's from Debian's
# mingw package. Each becomes the imported target the rest of the build
# names on Linux too. A new library: build it in deps.sh (one function), then
# add one bumpnorm_windows_library() line here.
set(BUMPNORM_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries built by cmake/windows/deps.sh")
if(NOT BUMPNORM_WINDOWS_DEPS OR NOT EXISTS "${BUMPNORM_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "Windows libraries not found: run `make windows`, or cmake/windows/deps.sh and pass "
    "-DBUMPNORM_WINDOWS_DEPS=<its prefix>")
endif()

# bumpnorm_windows_library(TARGET FILE [DEFINITIONS...]): TARGET imports the
# static library FILE (a path, or a name under the prefix's lib/).
function(bumpnorm_windows_library target file)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${BUMPNORM_WINDOWS_DEPS}/lib/${file}")
  endif()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} not found: run cmake/windows/deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${BUMPNORM_WINDOWS_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

# zlib: the directory holds an import library too, which a plain -lz picks.
find_file(BUMPNORM_STATIC_ZLIB libz.a PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH)
if(NOT BUMPNORM_STATIC_ZLIB)
  message(FATAL_ERROR "static zlib not found: install libz-mingw-w64-dev")
endif()
bumpnorm_windows_library(ZLIB::ZLIB ${BUMPNORM_STATIC_ZLIB})
bumpnorm_windows_library(PkgConfig::SPNG libspng.a SPNG_STATIC)
target_link_libraries(PkgConfig::SPNG INTERFACE ZLIB::ZLIB)
bumpnorm_windows_library(PkgConfig::ISAL libisal.a)
# libdeflate deflates small PNG outputs.
bumpnorm_windows_library(PkgConfig::LIBDEFLATE libdeflate.a)
# Zstandard supercompresses KTX2 levels.
bumpnorm_windows_library(PkgConfig::ZSTD libzstd.a)
# JPEG, TIFF and OpenEXR heightmaps: linked in (the Linux build loads them).
bumpnorm_windows_library(PkgConfig::JPEG libjpeg.a)
bumpnorm_windows_library(PkgConfig::TIFF libtiff.a)
target_link_libraries(PkgConfig::TIFF INTERFACE PkgConfig::JPEG ZLIB::ZLIB)
# The reader calls OpenEXR's C core, and its C++ library over Imath for DWA
# files; the tests' fixtures are written with the C++ library too.
bumpnorm_windows_library(BumpnormWindows::OPENEXR_CORE libOpenEXRCore.a)
target_link_libraries(BumpnormWindows::OPENEXR_CORE INTERFACE ZLIB::ZLIB)
bumpnorm_windows_library(BumpnormWindows::IMATH libImath.a)
bumpnorm_windows_library(BumpnormWindows::ILMTHREAD libIlmThread.a)
bumpnorm_windows_library(BumpnormWindows::IEX libIex.a)
bumpnorm_windows_library(PkgConfig::OPENEXR libOpenEXR.a)
set_property(TARGET PkgConfig::OPENEXR APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "${BUMPNORM_WINDOWS_DEPS}/include/OpenEXR" "${BUMPNORM_WINDOWS_DEPS}/include/Imath")
target_link_libraries(PkgConfig::OPENEXR INTERFACE BumpnormWindows::ILMTHREAD BumpnormWindows::IEX
  BumpnormWindows::IMATH BumpnormWindows::OPENEXR_CORE ZLIB::ZLIB)
# CLI11 is header-only; deps.sh copies its headers into the prefix.
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${BUMPNORM_WINDOWS_DEPS}/include")

# GoogleTest, built by deps.sh with the same toolchain.
set(GTest_DIR "${BUMPNORM_WINDOWS_DEPS}/lib/cmake/GTest" CACHE PATH "")
