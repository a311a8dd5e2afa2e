#!/usr/bin/env bash
# Installs what is missing, builds trawld, indexes a real tree into the
# default state directory and asks it a few questions.
#   DEMO_ROOT  the tree to index (default /usr/share)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
bin=build/release/engine/cmd/trawld/trawld
root=${DEMO_ROOT:-/usr/share}
set -x
"$bin" version
"$bin" scan --root "$root"
"$bin" query --limit 5 copyright
"$bin" query --limit 5 --files --sort size --desc ext:gz,xz
"$bin" query --limit 5 --folders doc path:share
"$bin" query --limit 3 --regex '^README(\.md)?$'
"$bin" query --json --limit 1 --sort mtime --desc --files .
"$bin" status
