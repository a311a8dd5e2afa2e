#!/usr/bin/env bash
# ctest.sh BUILD_DIR [CTEST_ARGS...]: runs the tests of a Windows build tree
# under Wine: the x86-64 tree with the host's Wine (wine.sh), the ARM64 tree
# with the arm64 Wine under emulation (arm64-run.sh). Starts a persistent
# Wine server and boots the prefix first (see wine.sh for why), runs CTest
# with the given arguments, and stops the server again whatever CTest's
# outcome; exits with CTest's status.
set -uo pipefail
here=$(dirname "$0")
dir=${1:?usage: ctest.sh BUILD_DIR [CTEST_ARGS...]}
shift
cache=$dir/CMakeCache.txt
# The runner, and what its start and stop take after the command word.
args=()
if grep -q '^TRAWLD_ARM64_TOOLCHAIN:PATH=' "$cache" 2>/dev/null; then
  runner=$here/arm64-run.sh
  what="arm64 Wine"
else
  prefix=$(sed -n 's/^TRAWLD_WINEPREFIX:PATH=//p' "$cache" 2>/dev/null)
  if [[ -z $prefix ]]; then
    echo "ctest.sh: $dir is not a configured Windows build tree" >&2
    exit 2
  fi
  runner=$here/wine.sh
  args=("$prefix")
  what="prefix $prefix"
fi
t0=$(date +%s%N)
"$runner" start "${args[@]}" || { echo "ctest.sh: cannot start Wine" >&2; exit 1; }
trap '"$runner" stop "${args[@]}"' EXIT
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
printf 'wine: %s ready in %d.%03d s\n' "$what" $((ms / 1000)) $((ms % 1000)) >&2
# No test reads standard input; /dev/null lets arm64-run.sh repeat a run.
ctest --test-dir "$dir" "$@" </dev/null
