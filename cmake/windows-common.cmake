# Shared part of the Windows cross toolchain files. The including file sets
# TRAWLD_CROSS_TRIPLE first.
#
# Libraries come only from the cross prefix that scripts/windows/deps.sh
# fills (and the compiler's own sysroot), never from the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)

# A prefix the toolchain reads: from the cache, else from the environment
# variable of the same name, else `default`. try_compile projects read the
# toolchain file again and are handed the same value.
macro(trawld_cross_path var default doc)
  if(NOT ${var})
    if(DEFINED ENV{${var}})
      set(${var} "$ENV{${var}}")
    else()
      set(${var} "${default}")
    endif()
  endif()
  set(${var} "${${var}}" CACHE PATH "${doc}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${var})
endmacro()

trawld_cross_path(TRAWLD_CROSS_PREFIX "/var/cache/trawld-cross/${TRAWLD_CROSS_TRIPLE}"
                  "Cross-built dependencies for ${TRAWLD_CROSS_TRIPLE}")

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
