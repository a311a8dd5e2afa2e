#!/usr/bin/env bash
# scan_bench.sh: times `trawld scan` and `trawld query` against plocate's
# updatedb/plocate, fd-find and a bare two-thread walk on a synthetic tree,
# all with warm caches, and prints medians, ratios, peak memory and index sizes.
#
#   TREE     tree to scan (default /tmp/trawld-bench/tree; generated when missing)
#   ENTRIES  entries for a generated tree (default 1000000)
#   RUNS     timed runs per scan command (default 5); QRUNS per query (default 20)
# Everything it writes lives under /tmp/trawld-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=/tmp/trawld-bench
tree=${TREE:-$work/tree}
entries=${ENTRIES:-1000000}
runs=${RUNS:-5}
qruns=${QRUNS:-20}
state=$work/state
db=$work/plocate.db
out=$work/results
term=quarterly_report_zeta            # planted by gen_tree.py in a few file names only
regex='quarterly_report_zeta.*\.pdf$' # no directory name holds the term, so name and path matching agree
mkdir -p "$work" "$out"

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v plocate >/dev/null || missing+=(plocate)
command -v fdfind >/dev/null || missing+=(fd-find)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

bash scripts/build.sh release
trawld=$repo/build/release/engine/cmd/trawld/trawld
cc -O2 -pthread -o "$work/bare_walk" bench/bare_walk.c

if [ ! -d "$tree" ]; then
  rm -rf "$tree.partial"  # left by an interrupted generation
  python3 bench/gen_tree.py "$tree.partial" --entries "$entries"
  mv "$tree.partial" "$tree"
fi

q() { printf '%q' "$1"; }
T=$(q "$tree") S=$(q "$state") D=$(q "$db") TR=$(q "$trawld") BW=$(q "$work/bare_walk")
scan_cmd="$TR scan --state $S --root $T > /dev/null 2>&1"
updatedb_cmd="updatedb -l 0 --prunepaths '' --prunenames '' --prunefs '' -U $T -o $D"
fd_cmd="fdfind -HI --no-ignore . $T > /dev/null"
bare_cmd="$BW $T"
query_cmd="$TR query --state $S $term > /dev/null"
plocate_cmd="plocate -d $D -b -i $term > /dev/null"
regex_cmd="$TR query --state $S --regex $(q "$regex") > /dev/null"
plocate_regex_cmd="plocate -d $D --regex $(q "$regex") > /dev/null"

echo "== entry counts (each tool once; this also warms the caches)"
"$trawld" scan --state "$state" --root "$tree" 2>/dev/null | sed -n 1p
echo "bare_walk: $("$work/bare_walk" "$tree")"
echo "fdfind:    $(fdfind -HI --no-ignore . "$tree" | wc -l)"
eval "$updatedb_cmd"
echo "plocate:   $(plocate -d "$db" -c "$tree/")"
echo "== matches"
echo "trawld query:  $("$trawld" query --state "$state" "$term" | tail -1)"
echo "plocate -b -i: $(plocate -d "$db" -b -i -c "$term")"
echo "trawld regex:  $("$trawld" query --state "$state" --regex "$regex" | tail -1)"
echo "plocate regex: $(plocate -d "$db" --regex -c "$regex")"

hf() {  # hf NAME RUNS CMD... : one hyperfine comparison, exported as NAME.{md,json}
  local name=$1 n=$2
  shift 2
  hyperfine --warmup 1 --runs "$n" --export-markdown "$out/$name.md" --export-json "$out/$name.json" "$@"
}
hf scan "$runs" -n "trawld scan" "$scan_cmd" -n updatedb "$updatedb_cmd" -n fdfind "$fd_cmd" -n bare_walk "$bare_cmd"
hf query "$qruns" -n "trawld query" "$query_cmd" -n plocate "$plocate_cmd"
hf regex "$qruns" -n "trawld regex" "$regex_cmd" -n "plocate regex" "$plocate_regex_cmd"

echo "== peak memory"
/usr/bin/time -v -o "$out/trawld.time" "$trawld" scan --state "$state" --root "$tree" >/dev/null 2>&1
/usr/bin/time -v -o "$out/updatedb.time" sh -c "$updatedb_cmd"
maxrss() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

python3 - "$out" "$(maxrss "$out/trawld.time")" "$(maxrss "$out/updatedb.time")" \
  "$(stat -c %s "$state/index.snapshot")" "$(stat -c %s "$db")" <<'EOF'
import json, sys
out, rss_t, rss_u, snap, dbsize = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
med = {}
for name in ("scan", "query", "regex"):
    for r in json.load(open(f"{out}/{name}.json"))["results"]:
        med[r["command"]] = r["median"]
print("\n== summary (medians, warm caches)")
for cmd, t in med.items():
    print(f"  {cmd:<14} {t * 1000:10.1f} ms")
def ratio(a, b): print(f"  {a} / {b}: {med[a] / med[b]:.2f}x")
ratio("trawld scan", "updatedb")
ratio("trawld scan", "bare_walk")
ratio("trawld query", "plocate")
ratio("trawld regex", "plocate regex")
print(f"  peak RSS: trawld scan {rss_t / 1024:.0f} MiB, updatedb {rss_u / 1024:.0f} MiB ({rss_t / rss_u:.2f}x)")
print(f"  index size: trawld snapshot {snap / 2**20:.1f} MiB, plocate db {dbsize / 2**20:.1f} MiB ({snap / dbsize:.2f}x)")
print(f"  tables: {out}/{{scan,query,regex}}.md")
EOF
