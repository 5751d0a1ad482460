# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and std::mutex need), against the static libraries scripts/windows.sh builds.
#
# The libraries' prefix is ORIQ_WINDOWS_PREFIX, else ${ORIQ_WINDOWS_CACHE}/prefix, else the
# script's default cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_oriq_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_oriq_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_oriq_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_oriq_host}-windres)
set(CMAKE_AR ${_oriq_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_oriq_host}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ORIQ_WINDOWS_PREFIX)
  if(DEFINED ENV{ORIQ_WINDOWS_CACHE})
    set(ORIQ_WINDOWS_PREFIX "$ENV{ORIQ_WINDOWS_CACHE}/prefix")
  else()
    set(ORIQ_WINDOWS_PREFIX /var/cache/oriqsteward-windows/prefix)
  endif()
endif()
set(ORIQ_WINDOWS_PREFIX "${ORIQ_WINDOWS_PREFIX}" CACHE PATH "The static Windows libraries")
# try_compile projects load this file again: they need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORIQ_WINDOWS_PREFIX)

# Libraries and headers come only from the prefix and the cross sysroot (zlib among them), never
# from the build machine; programs (pkg-config, code generators) only from the build machine.
set(CMAKE_FIND_ROOT_PATH "${ORIQ_WINDOWS_PREFIX}" /usr/${_oriq_host})
set(CMAKE_PREFIX_PATH "${ORIQ_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")

# Everything in the prefix is a static archive: pkg-config answers with what they need in turn
# (Libs.private), and FindOpenSSL takes libcrypto.a with the system libraries it calls.
set(ENV{PKG_CONFIG_LIBDIR} "${ORIQ_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_oriq_host}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${ORIQ_WINDOWS_PREFIX}")

# One .exe with no DLL beside it: the C and C++ runtimes and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
