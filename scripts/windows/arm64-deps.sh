#!/usr/bin/env bash
# arm64-deps.sh: prepares what the ARM64 Windows build needs before CMake
# runs, and prints two paths on one line: the runtime prefix
# (scripts/windows/arm64-toolchain.sh) and the dependency prefix
# (scripts/windows/deps.sh for aarch64-w64-mingw32). Both are cached, so a
# second run only checks them.
set -euo pipefail
cd "$(dirname "$0")/../.."

# What deps.sh needs to fetch and prepare source packages.
packages=(dpkg-dev xz-utils perl python3 python3-six)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "arm64-deps: installing ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

toolchain=$(scripts/windows/arm64-toolchain.sh)
# The toolchain file reads the runtime prefix from the environment, so the
# dependencies are built against exactly this one; deps.sh keys its prefix
# by it too, so a new runtime gets newly built dependencies.
export TRAWLD_ARM64_TOOLCHAIN=$toolchain TRAWLD_CROSS_RUNTIME=$toolchain
deps=$(scripts/windows/deps.sh aarch64-w64-mingw32 cmake/windows-arm64.cmake)
echo "$toolchain $deps"
