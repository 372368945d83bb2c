# The WebAssembly build's libraries: static ones from the directory that
# cmake/web/deps.sh fills (BUMPNORM_WEB_DEPS: its st or mt set, as the build
# is single-thread or threaded). Each becomes the imported target the rest of
# the build names on Linux too; the format libraries are linked in, as on
# Windows.
set(BUMPNORM_WEB_DEPS "" CACHE PATH "A set of the libraries built by cmake/web/deps.sh (its st or mt folder)")
if(NOT BUMPNORM_WEB_DEPS OR NOT EXISTS "${BUMPNORM_WEB_DEPS}/include")
  message(FATAL_ERROR "WebAssembly libraries not found: run `make web`, or cmake/web/deps.sh and pass "
    "-DBUMPNORM_WEB_DEPS=<its st or mt folder>")
endif()

function(bumpnorm_web_library target file)
  set(file "${BUMPNORM_WEB_DEPS}/lib/${file}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} not found: run cmake/web/deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${BUMPNORM_WEB_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

bumpnorm_web_library(ZLIB::ZLIB libz.a)
bumpnorm_web_library(PkgConfig::SPNG libspng.a SPNG_STATIC)
target_link_libraries(PkgConfig::SPNG INTERFACE ZLIB::ZLIB)
bumpnorm_web_library(PkgConfig::ISAL libisal.a)
# libdeflate deflates small PNG outputs.
bumpnorm_web_library(PkgConfig::LIBDEFLATE libdeflate.a)
bumpnorm_web_library(PkgConfig::ZSTD libzstd.a)
bumpnorm_web_library(PkgConfig::JPEG libjpeg.a)
bumpnorm_web_library(PkgConfig::TIFF libtiff.a)
target_link_libraries(PkgConfig::TIFF INTERFACE PkgConfig::JPEG ZLIB::ZLIB)
# The reader calls OpenEXR's C core, and its C++ library over Imath for DWA
# files.
bumpnorm_web_library(BumpnormWindows::OPENEXR_CORE libOpenEXRCore.a)
target_link_libraries(BumpnormWindows::OPENEXR_CORE INTERFACE ZLIB::ZLIB)
bumpnorm_web_library(BumpnormWindows::IMATH libImath.a)
bumpnorm_web_library(BumpnormWindows::ILMTHREAD libIlmThread.a)
bumpnorm_web_library(BumpnormWindows::IEX libIex.a)
bumpnorm_web_library(PkgConfig::OPENEXR libOpenEXR.a)
set_property(TARGET PkgConfig::OPENEXR APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "${BUMPNORM_WEB_DEPS}/include/OpenEXR" "${BUMPNORM_WEB_DEPS}/include/Imath")
target_link_libraries(PkgConfig::OPENEXR INTERFACE BumpnormWindows::ILMTHREAD BumpnormWindows::IEX
  BumpnormWindows::IMATH BumpnormWindows::OPENEXR_CORE ZLIB::ZLIB)
# CLI11 is header-only; deps.sh copies its headers into the set.
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${BUMPNORM_WEB_DEPS}/include")

# The library catches std::bad_alloc and its own throws: emscripten's
# default build aborts on any throw.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)
option(BUMPNORM_WEB_THREADS "WebAssembly build with worker threads (SharedArrayBuffer)" OFF)
if(BUMPNORM_WEB_THREADS)
  add_compile_options(-pthread)
  add_link_options(-pthread)
endif()
