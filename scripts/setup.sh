#!/usr/bin/env bash
# Installs every Debian package that building and testing trawld needs, when
# it is missing. Idempotent and quiet when everything is already there.
#   setup.sh [TARGET...]  also the packages of the named cross targets:
#                         windows-x64 (MinGW-w64, Wine, source-package tools),
#                         arm64-run (qemu-user, binfmt, debootstrap)
set -euo pipefail

packages=(
  # toolchain
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config make
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the system calls a save makes (a test reads them off)
  strace
  # libraries: Zstandard, RE2, utf8proc, zlib (CRC-32), xxHash (the
  # snapshot's checksum), JSON reading
  libzstd-dev libre2-dev libutf8proc-dev zlib1g-dev libxxhash-dev nlohmann-json3-dev
  # Unicode data for the generated tables, and bzip2 to read Unihan
  unicode-data libbz2-dev
)
for target in "$@"; do
  case $target in
    windows-x64) packages+=(
      # cross compiler and zlib for it, Wine to run the tests
      g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
      # apt-get source and RE2's table generators (scripts/windows/deps.sh)
      dpkg-dev xz-utils perl python3 python3-six) ;;
    arm64-run) packages+=(
      # the arm64 root the ARM64 tests run in (scripts/windows/arm64-root.sh)
      qemu-user-static binfmt-support debootstrap) ;;
    *) echo "setup.sh: unknown target $target" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
