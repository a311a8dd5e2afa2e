#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# optimised build and under AddressSanitizer + UndefinedBehaviorSanitizer.
# Exits non-zero when any build or test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for config in release asan; do
  echo "== $config: build" >&2
  if ! scripts/build.sh "$config"; then
    echo "== $config: build failed" >&2
    status=1
    continue
  fi
  echo "== $config: test" >&2
  if ! ctest --test-dir "build/$config" -j "${JOBS:-2}" --output-on-failure --timeout 600; then
    status=1
  fi
done
exit $status
