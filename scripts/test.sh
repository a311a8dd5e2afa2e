#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in each leg:
#   release      the optimised build
#   asan         AddressSanitizer + UndefinedBehaviorSanitizer (clang)
#   windows-x64  the x86-64 Windows cross build, its tests run under Wine
#   windows-arm64  the ARM64 Windows cross build: scripts/windows/arm64-check.sh
#                checks the executables, then its tests run under the arm64
#                Wine, emulated (scripts/windows/arm64-run.sh)
# Exits non-zero when any build or test fails. All four legs run by default;
# TRAWLD_LEGS="..." names the legs to run instead.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

legs=(${TRAWLD_LEGS:-release asan windows-x64 windows-arm64})

# run_tests CONFIG: the leg's whole CTest suite.
run_tests() {
  local args=(-j "${JOBS:-2}" --output-on-failure --timeout 600)
  case $1 in
    windows-*) scripts/windows/ctest.sh "build/$1" "${args[@]}" ;;
    *) ctest --test-dir "build/$1" "${args[@]}" ;;
  esac
}

status=0
summary=()
for config in "${legs[@]}"; do
  start=$SECONDS
  result=passed
  echo "== $config: build" >&2
  if ! scripts/build.sh "$config"; then
    echo "== $config: build failed" >&2
    result="build failed"
  elif [[ $config == windows-arm64 ]] && ! scripts/windows/arm64-check.sh "build/$config"; then
    result="check failed"
  else
    echo "== $config: test" >&2
    run_tests "$config" || result="tests failed"
  fi
  [[ $result == passed ]] || status=1
  summary+=("$(printf '%-14s %-22s %4d s' "$config" "$result" $((SECONDS - start)))")
  echo "== $config: $result in $((SECONDS - start)) s" >&2
done
echo "== summary" >&2
printf '   %s\n' "${summary[@]}" >&2
exit $status
