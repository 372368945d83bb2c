# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX
# threads flavour, for std::thread), running the tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BUMPNORM_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BUMPNORM_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BUMPNORM_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${BUMPNORM_MINGW_HOST}-windres)
set(CMAKE_AR ${BUMPNORM_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${BUMPNORM_MINGW_HOST}-ranlib CACHE FILEPATH "")

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BUMPNORM_MINGW_HOST})
if(DEFINED ENV{BUMPNORM_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{BUMPNORM_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 lands outside PATH.
find_program(BUMPNORM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(BUMPNORM_WINE)
  # A prefix of its own in the build tree (created on first use) and no
  # debug chatter on standard error.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
    ${BUMPNORM_WINE})
endif()
