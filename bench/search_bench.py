#!/usr/bin/env python3
"""search_bench.py: search latency of `trawld serve` for queries drawn from the tree itself.

Uses the tree that scan_bench.sh generates (/tmp/trawld-bench/tree) and a state
directory of its own (/tmp/trawld-bench/search-state), filled by one `trawld scan`
unless it is already there and newer than the binary. Queries are drawn at random
from the tree's own names with a fixed seed, so a run can be repeated:

  selective  substrings of 5-9 characters cut from random names, kept when they match 1-50 entries
  common     3 words found in >= 10,000 names each, under every sort key, ascending and descending
  ext:X      a random extension with >= 10,000 files; *.X another one, as a wildcard
  pinyin     2-3 initials of the Han names (readings from the Unihan file the engine is built from)
  path:      path:FRAG WORD, FRAG cut from a directory name, WORD a common word
  regex      ^PREFIX.*\\.EXT$ from a real name's start and extension

Each shape gets SEARCHES timed searches round-robin over its queries, after a warm-up,
through one `trawld serve --no-watch`. Then `trawld query` is timed against plocate with
hyperfine for 3 of the selective literals (plocate's database is built once and reused).

  TRAWLD    binary (default build/release/engine/cmd/trawld/trawld)
  SEED      seed for drawing queries (default 1)
  LITERALS  selective literals to draw (default 20)
  SEARCHES  timed searches per shape (default 100); QRUNS hyperfine runs per command (default 20)
  FRESH=1   rescan the state directory even when it is newer than the binary
  BASELINE  a second trawld binary (say, a build of an older commit): it serves a copy of the
            same state beside the first, each search goes to both in turn, and the summary
            adds its p50 and the ratio, so that a change is judged within one run on a noisy
            machine; differing match counts are reported as errors. Side by side, each index
            evicts the other's caches; search_ab.py compares builds one service at a time
"""
import bz2
import collections
import json
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time
import unicodedata

from service import TRAWLD, WORK, TREE, Service, cut, pct, walk

STATE = f"{WORK}/search-state"
DB = f"{WORK}/plocate.db"
STDERR_LOG = f"{WORK}/search-stderr.log"
UNIHAN = "/usr/share/unicode/Unihan_Readings.txt.bz2"
SEED = int(os.environ.get("SEED", 1))
LITERALS = int(os.environ.get("LITERALS", 20))
SEARCHES = int(os.environ.get("SEARCHES", 100))
QRUNS = int(os.environ.get("QRUNS", 20))
FRESH = os.environ.get("FRESH") == "1"
BASELINE = os.environ.get("BASELINE")
SORTS = ("name", "path", "size", "mtime", "ext")  # the keys Query::SetSort accepts
COMMON = 10_000   # names a word (or files an extension) needs to count as common
PER_SHAPE = 3     # queries drawn for the shapes other than selective
WARMUP = 10
HAN = re.compile("[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0003134f]")


def fail(msg):
    sys.exit(f"search_bench: {msg}")


def ensure_state():
    snap = f"{STATE}/index.snapshot"
    if not FRESH and os.path.exists(snap) and os.path.getmtime(snap) > os.path.getmtime(TRAWLD):
        print(f"== reusing {STATE} (FRESH=1 rescans)")
        return
    print(f"== trawld scan -> {STATE}")
    t = time.perf_counter()
    r = subprocess.run([TRAWLD, "scan", "--state", STATE, "--root", TREE], capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        fail(f"trawld scan failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    print(f"  {r.stdout.splitlines()[0] if r.stdout else '?'} (wall {time.perf_counter() - t:.2f} s)")


def rx_escape(s):
    return "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in s)


def pinyin_initials(rng, names):
    """PER_SHAPE initials queries from Han names, or a reason for skipping the shape."""
    han = sorted(n for n in names if HAN.search(n))
    if not han:
        return "no Han names in the tree"
    if not os.path.exists(UNIHAN):
        return f"{UNIHAN} is missing (package unicode-data)"
    wanted = {f"U+{ord(c):04X}" for n in han for c in HAN.findall(n)}
    fields = {}  # code point -> {field: first reading}, the engine's preference order below
    with bz2.open(UNIHAN, "rt", encoding="utf-8") as f:
        for line in f:
            cp, _, rest = line.partition("\t")
            if cp in wanted:
                field, _, value = rest.rstrip("\n").partition("\t")
                reading = value.split()[0].split(":")[-1].split(",")[0]
                fields.setdefault(cp, {})[field] = reading
    initial = {}
    for cp, fs in fields.items():
        reading = fs.get("kMandarin") or fs.get("kHanyuPinyin") or fs.get("kXHC1983")
        letters = [c for c in unicodedata.normalize("NFD", reading or "").lower() if "a" <= c <= "z"]
        if letters:
            initial[chr(int(cp[2:], 16))] = letters[0]
    keys = sorted({"".join(initial.get(c, "") for c in HAN.findall(n)) for n in han} - {""})
    if not keys:
        return "no Han character in the tree has a reading"
    queries = set()
    for _ in range(200):
        k = rng.choice(keys)
        if len(k) >= 2:
            n = rng.randint(2, min(3, len(k)))
            i = rng.randrange(len(k) - n + 1)
            queries.add(k[i:i + n])
        if len(queries) == PER_SHAPE:
            break
    return sorted(queries) or "no Han name has two initials"


def draw(svc, rng, files, dirs):
    """(label, [search params]) for every shape; a str in place of the list says why it was skipped."""
    names = files + dirs
    shapes = []

    lits, tries = [], 0
    while len(lits) < LITERALS:
        tries += 1
        if tries > 200 * LITERALS:
            fail(f"found only {len(lits)} selective literals in {tries - 1} tries")
        s = cut(rng, rng.choice(names), 5, 9)
        if s and s.lower() not in {l.lower() for l in lits} and \
                1 <= svc.call("search", {"query": s, "limit": 1})["total"] <= 50:
            lits.append(s)
    print(f"  selective: {len(lits)} literals in {tries} tries")
    shapes.append(("selective", [{"query": s, "limit": 50} for s in lits]))

    words = collections.Counter()
    for n in names:
        words.update(set(re.findall("[a-z]{3,}", os.path.splitext(n)[0].lower())))
    common = sorted(w for w, c in words.items() if c >= COMMON)
    if len(common) < PER_SHAPE:
        fail(f"only {len(common)} words occur in >= {COMMON} names")
    picked = rng.sample(common, PER_SHAPE)
    print(f"  common: {len(common)} words in >= {COMMON} names; picked {', '.join(picked)}")
    for key in SORTS:
        for desc in (False, True):
            shapes.append((f"common {key} {'desc' if desc else 'asc'}",
                           [{"query": w, "limit": 50, "sort": key, "desc": desc} for w in picked]))

    exts = collections.Counter(os.path.splitext(n)[1][1:].lower() for n in files)
    many = sorted(e for e, c in exts.items() if e and c >= COMMON)
    if len(many) < 2:
        fail(f"fewer than 2 extensions have >= {COMMON} files")
    ext, glob = rng.sample(many, 2)
    shapes.append((f"ext:{ext}", [{"query": f"ext:{ext}", "limit": 50}]))
    shapes.append((f"*.{glob}", [{"query": f"*.{glob}", "limit": 50}]))

    py = pinyin_initials(rng, names)
    shapes.append(("pinyin", py if isinstance(py, str) else [{"query": q, "limit": 50} for q in py]))

    paths = set()
    while len(paths) < PER_SHAPE:
        frag = cut(rng, rng.choice(dirs), 3, 6)
        if frag and "/" not in frag:
            paths.add(f"path:{frag} {rng.choice(common)}")
    shapes.append(("path:FRAG WORD", [{"query": q, "limit": 50} for q in sorted(paths)]))

    rxs = set()
    while len(rxs) < PER_SHAPE:
        stem, ext = os.path.splitext(rng.choice(files))
        if len(stem) >= 5 and ext:
            rxs.add(f"^{rx_escape(stem[:rng.randint(3, 5)])}.*\\.{rx_escape(ext[1:])}$")
    shapes.append(("regex", [{"query": q, "regex": True, "limit": 50} for q in sorted(rxs)]))
    return lits, shapes


def measure(svcs, queries):
    """Per service: round-trip ms and tookNs ms of SEARCHES searches spread over queries,
    each search sent to every service in turn; and the match counts (of the first)."""
    totals = {}
    for i in range(max(WARMUP, len(queries))):
        q = queries[i % len(queries)]
        got = [s.call("search", q)["total"] for s in svcs]
        if len(set(got)) != 1:
            raise RuntimeError(f"{q['query']!r}: the binaries disagree on the matches: {got}")
        totals[q["query"]] = got[0]
    ms, took = [[] for _ in svcs], [[] for _ in svcs]
    for i in range(SEARCHES):
        for k, svc in enumerate(svcs):
            t = time.perf_counter()
            res = svc.call("search", queries[i % len(queries)])
            ms[k].append((time.perf_counter() - t) * 1000)
            if "tookNs" in res:
                took[k].append(res["tookNs"] / 1e6)
    return ms, took, totals


def need_tools():
    missing = [p for p, cmd in (("hyperfine", "hyperfine"), ("plocate", "plocate")) if not shutil.which(cmd)]
    if missing:
        print(f"== installing {' '.join(missing)}")
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True, stdout=subprocess.DEVNULL,
                       env=os.environ | {"DEBIAN_FRONTEND": "noninteractive"})
    if not os.path.exists(DB):
        print(f"== updatedb -> {DB}")
        subprocess.run(["updatedb", "-l", "0", "--prunepaths", "", "--prunenames", "", "--prunefs", "",
                        "-U", TREE, "-o", DB], check=True)


def one_shot(lit):
    """Median seconds of `trawld query` and `plocate -b -i` for lit, and their match counts."""
    q = shlex.quote(lit)
    tq = f"{shlex.quote(TRAWLD)} query --state {shlex.quote(STATE)}"
    pq = f"plocate -d {shlex.quote(DB)} -b -i"
    out = f"{WORK}/search-hyperfine.json"
    subprocess.run(["hyperfine", "-i", "--style", "none", "--warmup", "2", "--runs", str(QRUNS), "--export-json", out,
                    "-n", "trawld", f"{tq} -- {q} > /dev/null", "-n", "plocate", f"{pq} -- {q} > /dev/null"],
                   check=True)
    with open(out) as f:
        med = {r["command"]: r["median"] for r in json.load(f)["results"]}
    n_t = subprocess.run(f"{tq} --json -- {q}", shell=True, capture_output=True, text=True).stdout
    n_p = subprocess.run(f"{pq} -c -- {q}", shell=True, capture_output=True, text=True).stdout.strip()
    return med["trawld"], med["plocate"], json.loads(n_t)["total"] if n_t else "?", n_p or "?"


def main():
    if not os.access(TRAWLD, os.X_OK):
        fail(f"{TRAWLD} is missing; build it with scripts/build.sh release")
    if not os.path.isdir(TREE):
        fail(f"{TREE} is missing; run bash bench/scan_bench.sh first to generate it")
    print(f"seed {SEED}")
    ensure_state()
    t = time.perf_counter()
    files, dirs, _ = walk(TREE)
    print(f"== walked {TREE}: {len(files)} files, {len(dirs)} dirs in {time.perf_counter() - t:.1f} s")

    rng = random.Random(SEED)
    rows = []
    svc = Service(TRAWLD, STATE, [TREE], ["--no-watch"], STDERR_LOG)
    svcs = [svc]
    try:
        if BASELINE:
            base_state = STATE + "-baseline"
            shutil.rmtree(base_state, ignore_errors=True)
            shutil.copytree(STATE, base_state)
            svcs.append(Service(BASELINE, base_state, [TREE], ["--no-watch"], STDERR_LOG, append=True))
            print(f"== baseline {BASELINE} serves a copy of the state ({base_state})")
        if svc.ready.get("scanning") is not False:
            print("  !!! WARNING: ready reported scanning != false: the stored index was NOT reused !!!")
        print(f"== drawing queries (ready in {svc.ready_s:.2f} s, entries={svc.ready.get('entries')})")
        lits, shapes = draw(svc, rng, files, dirs)
        print(f"== {SEARCHES} searches per shape after a warm-up of {WARMUP} (ms)")
        for label, queries in shapes:
            if isinstance(queries, str):
                print(f"  {label:<18} skipped: {queries}")
                rows.append((label, "skipped: " + queries))
                continue
            all_ms, all_took, totals = measure(svcs, queries)
            ms, took = all_ms[0], all_took[0]
            base = pct(all_ms[1], 50) if BASELINE else None
            rows.append((label, len(queries), min(totals.values()), max(totals.values()), pct(ms, 50), pct(ms, 99),
                         statistics.median(took) if took else None, base))
            shown = ", ".join(repr(q["query"]) for q in queries)
            shown = shown if len(shown) <= 100 else shown[:99] + "…"
            print(f"  {label:<18} p50 {pct(ms, 50):7.2f}  p99 {pct(ms, 99):7.2f}  [{shown}]")
    finally:
        for s in svcs:
            s.close()

    need_tools()
    picks = random.Random(SEED).sample(lits, min(3, len(lits)))
    print(f"== one-shot, hyperfine {QRUNS} runs: trawld query vs plocate -b -i")
    shots = [(lit, *one_shot(lit)) for lit in picks]

    print(f"\n== summary (seed {SEED}; SEED={SEED} LITERALS={LITERALS} SEARCHES={SEARCHES} repeats this draw)")
    extra = f" {'base p50':>8} {'ratio':>6}" if BASELINE else ""
    print(f"  {'shape':<18} {'queries':>7} {'matches':>15} {'rt p50':>8} {'rt p99':>8} {'tookNs p50':>10}{extra}  (ms)")
    for r in rows:
        if len(r) == 2:
            print(f"  {r[0]:<18} {r[1]}")
            continue
        label, n, lo, hi, p50, p99, took, base = r
        took_s = f"{took:10.2f}" if took is not None else f"{'-':>10}"
        base_s = f" {base:8.2f} {p50 / base:5.2f}x" if base is not None else ""
        print(f"  {label:<18} {n:>7} {f'{lo}-{hi}':>15} {p50:8.2f} {p99:8.2f} {took_s}{base_s}")
    print(f"  {'one-shot literal':<18} {'matches t/p':>12} {'trawld':>9} {'plocate':>9} {'ratio':>7}  (ms, medians)")
    for lit, t_s, p_s, n_t, n_p in shots:
        print(f"  {lit!r:<18} {f'{n_t}/{n_p}':>12} {t_s * 1000:9.2f} {p_s * 1000:9.2f} {t_s / p_s:6.2f}x")
    print(f"  stderr of the service: {STDERR_LOG}")


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, ValueError) as e:
        fail(str(e))
