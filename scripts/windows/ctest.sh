#!/usr/bin/env bash
# ctest.sh BUILD_DIR [CTEST_ARGS...]: runs the tests of a Windows build tree
# under Wine. Starts a persistent wineserver for the tree's Wine prefix and
# boots the prefix first (see wine.sh for why), runs CTest with the given
# arguments, and stops the server again whatever CTest's outcome; exits with
# CTest's status.
set -uo pipefail
here=$(dirname "$0")
dir=${1:?usage: ctest.sh BUILD_DIR [CTEST_ARGS...]}
shift
prefix=$(sed -n 's/^TRAWLD_WINEPREFIX:PATH=//p' "$dir/CMakeCache.txt" 2>/dev/null)
if [[ -z $prefix ]]; then
  echo "ctest.sh: $dir is not a configured Windows build tree" >&2
  exit 2
fi
t0=$(date +%s%N)
"$here/wine.sh" start "$prefix" || { echo "ctest.sh: cannot start Wine" >&2; exit 1; }
trap '"$here/wine.sh" stop "$prefix"' EXIT
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
printf 'wine: prefix %s ready in %d.%03d s\n' "$prefix" $((ms / 1000)) $((ms % 1000)) >&2
ctest --test-dir "$dir" "$@"
