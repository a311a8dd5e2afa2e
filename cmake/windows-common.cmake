# Shared part of the Windows cross toolchain files. The including file sets
# TRAWLD_CROSS_TRIPLE and the compilers first.
#
# Libraries come only from the cross prefix that scripts/windows/deps.sh
# fills (and the compiler's own sysroot), never from the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)

if(NOT TRAWLD_CROSS_PREFIX)
  if(DEFINED ENV{TRAWLD_CROSS_PREFIX})
    set(TRAWLD_CROSS_PREFIX "$ENV{TRAWLD_CROSS_PREFIX}")
  else()
    set(TRAWLD_CROSS_PREFIX "/var/cache/trawld-cross/${TRAWLD_CROSS_TRIPLE}")
  endif()
endif()
set(TRAWLD_CROSS_PREFIX "${TRAWLD_CROSS_PREFIX}" CACHE PATH "Cross-built dependencies for ${TRAWLD_CROSS_TRIPLE}")
# try_compile projects read this file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRAWLD_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${TRAWLD_CROSS_PREFIX}" "/usr/${TRAWLD_CROSS_TRIPLE}")
set(CMAKE_PREFIX_PATH "${TRAWLD_CROSS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TRAWLD_CROSS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
