#!/usr/bin/env bash
# build.sh CONFIG [TARGET...]: configures and builds one build tree under
# build/CONFIG (all of it, or the named targets).
#   release      optimised build (the binary used by the demo)
#   asan         AddressSanitizer + UndefinedBehaviorSanitizer, built with clang
#                (so every run also proves the code compiles with clang)
#   tsan         ThreadSanitizer, built with clang
#   windows-x64  x86-64 Windows, cross-compiled with MinGW-w64; installs the
#                cross packages and builds the dependencies first (cached,
#                see scripts/windows/deps.sh); tests run under Wine
#   windows-arm64  ARM64 Windows, linked with clang-14/lld against a runtime
#                built from Debian sources (scripts/windows/arm64-*.sh);
#                tests run under emulated arm64 Wine (arm64-run.sh)
# Builds with two parallel jobs unless JOBS says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
shift || true
fresh=()
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTRAWLD_SANITIZE=ON -DTRAWLD_BENCHMARKS=OFF) ;;
  tsan) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTRAWLD_TSAN=ON -DTRAWLD_BENCHMARKS=OFF) ;;
  windows-x64)
    scripts/setup.sh windows-x64
    prefix=$(scripts/windows/deps.sh x86_64-w64-mingw32 cmake/windows-x64.cmake)
    # A new dependency prefix invalidates what the last configure found.
    if [[ -f build/$config/CMakeCache.txt ]] &&
       ! grep -qx "TRAWLD_CROSS_PREFIX:PATH=$prefix" "build/$config/CMakeCache.txt"; then
      fresh=(--fresh)
    fi
    flags=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows-x64.cmake" -DTRAWLD_CROSS_PREFIX="$prefix"
           -DCMAKE_BUILD_TYPE=Release -DTRAWLD_BENCHMARKS=OFF) ;;
  windows-arm64)
    scripts/setup.sh
    paths=$(scripts/windows/arm64-deps.sh)
    read -r toolchain prefix <<<"$paths"
    if [[ -f build/$config/CMakeCache.txt ]] &&
       ! { grep -qx "TRAWLD_CROSS_PREFIX:PATH=$prefix" "build/$config/CMakeCache.txt" &&
           grep -qx "TRAWLD_ARM64_TOOLCHAIN:PATH=$toolchain" "build/$config/CMakeCache.txt"; }; then
      fresh=(--fresh)
    fi
    flags=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows-arm64.cmake" -DTRAWLD_CROSS_PREFIX="$prefix"
           -DTRAWLD_ARM64_TOOLCHAIN="$toolchain" -DCMAKE_BUILD_TYPE=Release -DTRAWLD_BENCHMARKS=OFF) ;;
  *) echo "build.sh: unknown config $config (release, asan, tsan, windows-x64, windows-arm64)" >&2; exit 2 ;;
esac
cmake "${fresh[@]}" -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
targets=()
if [[ $# -gt 0 ]]; then targets=(--target "$@"); fi
cmake --build "build/$config" -j "${JOBS:-2}" "${targets[@]}"
