# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix thread model: GCC 12's win32
# model has no std::thread). Libraries come from /usr/x86_64-w64-mingw32 and from the prefix that
# scripts/windows-deps.sh fills; programs (moc, nasm, pkg-config) always come from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VELMORA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMORA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{VELMORA_WINDOWS_CACHE})
  set(velmora_windows_cache "$ENV{VELMORA_WINDOWS_CACHE}")
else()
  set(velmora_windows_cache "$ENV{HOME}/.cache/velmora-windows")
endif()
set(VELMORA_WINDOWS_PREFIX "${velmora_windows_cache}/prefix" CACHE PATH
    "Cross-built Windows libraries (scripts/windows-deps.sh)")
# try_compile projects get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDOWS_PREFIX)

# The prefix comes first: its static zlib wins over the DLL import library in the MinGW root.
set(CMAKE_FIND_ROOT_PATH ${VELMORA_WINDOWS_PREFIX} /usr/${VELMORA_MINGW_TRIPLET})
list(APPEND CMAKE_PREFIX_PATH ${VELMORA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMORA_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
