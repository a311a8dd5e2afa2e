#!/usr/bin/env bash
# Installs what is missing, builds trawld and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
bin=build/release/engine/cmd/trawld/trawld
set -x
"$bin" version
"$bin" help
