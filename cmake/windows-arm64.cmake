# Cross-compiles for Windows on ARM64 (aarch64-w64-mingw32) with clang-14 and
# lld-14 against the runtime that scripts/windows/arm64-toolchain.sh builds:
# MinGW-w64 with UCRT, libc++ (with libc++abi), libunwind and the compiler-rt
# builtins, all linked statically, so executables need only system DLLs.
# Tests run under scripts/windows/arm64-run.sh: Debian's arm64 Wine in an
# arm64 root, emulated by qemu-user.
set(TRAWLD_CROSS_TRIPLE aarch64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
include(${CMAKE_CURRENT_LIST_DIR}/windows-common.cmake)

# The toolchain prefix: the stable path that arm64-toolchain.sh maintains,
# unless the cache or the environment names another.
trawld_cross_path(TRAWLD_ARM64_TOOLCHAIN "/var/cache/trawld-cross/aarch64-w64-mingw32-toolchain"
                  "Runtime prefix for aarch64-w64-mingw32 (scripts/windows/arm64-toolchain.sh)")
if(NOT EXISTS "${TRAWLD_ARM64_TOOLCHAIN}/aarch64-w64-mingw32/lib/libc++.a")
  message(FATAL_ERROR "No ARM64 runtime in ${TRAWLD_ARM64_TOOLCHAIN}; "
                      "run scripts/windows/arm64-toolchain.sh first")
endif()

# clang from LLVM 14's own directory, where -fuse-ld=lld finds lld-14.
set(llvm_bin /usr/lib/llvm-14/bin)
set(CMAKE_C_COMPILER ${llvm_bin}/clang)
set(CMAKE_CXX_COMPILER ${llvm_bin}/clang++)
set(CMAKE_ASM_COMPILER ${llvm_bin}/clang)
set(CMAKE_C_COMPILER_TARGET ${TRAWLD_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TRAWLD_CROSS_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${TRAWLD_CROSS_TRIPLE})
set(CMAKE_AR ${llvm_bin}/llvm-ar)
set(CMAKE_RANLIB ${llvm_bin}/llvm-ranlib)
set(CMAKE_RC_COMPILER ${TRAWLD_ARM64_TOOLCHAIN}/bin/aarch64-w64-mingw32-windres)
set(CMAKE_SYSROOT ${TRAWLD_ARM64_TOOLCHAIN})

set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
# The resource directory holds the compiler-rt builtins archive.
set(trawld_arm64_link
    "-fuse-ld=lld -rtlib=compiler-rt --unwindlib=libunwind -resource-dir=${TRAWLD_ARM64_TOOLCHAIN}/lib/clang/14.0.6 -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${trawld_arm64_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${trawld_arm64_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${trawld_arm64_link}")

# The runtime's own headers and libraries are found too.
list(APPEND CMAKE_FIND_ROOT_PATH "${TRAWLD_ARM64_TOOLCHAIN}/aarch64-w64-mingw32")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/arm64-run.sh")
