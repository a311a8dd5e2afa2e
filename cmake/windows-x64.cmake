# Cross-compiles for x86-64 Windows with Debian's MinGW-w64 GCC (POSIX thread
# model, for std::thread). Executables carry their runtime statically, so they
# need only the system DLLs; tests run under Wine.
set(TRAWLD_CROSS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
include(${CMAKE_CURRENT_LIST_DIR}/windows-common.cmake)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# -O2 as in the Linux release build; at -O3 GCC 12 warns falsely
# (-Wrestrict) about inlined std::string concatenations.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# Test programs run under Wine, each build tree with a Wine prefix of its own.
if(NOT TRAWLD_WINEPREFIX)
  set(TRAWLD_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(TRAWLD_WINEPREFIX "${TRAWLD_WINEPREFIX}" CACHE PATH "Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine.sh;run;${TRAWLD_WINEPREFIX}")
