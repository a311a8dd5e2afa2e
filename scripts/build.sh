#!/usr/bin/env bash
# build.sh CONFIG: configures and builds one build tree under build/CONFIG.
#   release  optimised build (the binary used by the demo)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, built with clang
#            (so every run also proves the code compiles with clang)
#   tsan     ThreadSanitizer, built with clang
# Builds with two parallel jobs unless JOBS says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTRAWLD_SANITIZE=ON -DTRAWLD_BENCHMARKS=OFF) ;;
  tsan) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTRAWLD_TSAN=ON -DTRAWLD_BENCHMARKS=OFF) ;;
  *) echo "build.sh: unknown config $config (release, asan, tsan)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" -j "${JOBS:-2}"
