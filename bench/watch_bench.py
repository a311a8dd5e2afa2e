#!/usr/bin/env python3
"""watch_bench.py: measures the directory watcher and the periodic refresh of `trawld serve`.

1. change-to-visible latency: files created in a small watched tree, polled with "search"
2. watcher start-up on a tree of 100,000 directories (generated once), from a fresh scan
   and from the stored index
3. incremental refresh of a limited root: the 1,000,000-entry tree of scan_bench.sh
   (/tmp/trawld-bench/tree), against one plain `trawld scan` of it

  TRAWLD  binary (default build/release/engine/cmd/trawld/trawld)
  PROBES  files created for the latency figure (default 200)
  ONLY    which of the three to run, e.g. ONLY=13 (default 123)
"""
import os
import random
import re
import shutil
import subprocess
import sys
import time

from service import TRAWLD, WORK, Service, pct

SMALL, DIRS, TREE, TINY = f"{WORK}/watch-small", f"{WORK}/dirs100k", f"{WORK}/tree", f"{WORK}/watch-tiny"
DIRS_DONE = f"{WORK}/dirs100k.done"
PROBES = int(os.environ.get("PROBES", 200))
ROUND_WAIT = 180
ONLY = os.environ.get("ONLY", "123")
MiB = 2**20
now = time.perf_counter
watching = lambda st: st.get("watching") is True  # noqa: E731
ok = lambda cond: "ok" if cond else "MISSED"  # noqa: E731


def mem(st):
    return f"rss {st['rssBytes'] / MiB:.1f} MiB, hwm {st['hwmBytes'] / MiB:.1f} MiB, heap {st.get('heapBytes', 0) / MiB:.1f} MiB"


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def bench_latency(summary):
    print(f"== 1. change-to-visible latency, {PROBES} files created in {SMALL}")
    shutil.rmtree(SMALL, ignore_errors=True)
    subs = [fresh(f"{SMALL}/d{i}") for i in range(4)]
    for d, j in ((d, j) for d in subs for j in range(25)):
        open(f"{d}/seed_{j:02d}.dat", "w").close()
    svc = Service(TRAWLD, fresh(f"{WORK}/watch-small-state"), [SMALL], log=f"{WORK}/watch-small.log")
    try:
        up, st = svc.wait_for(watching, 30, "watching")
        print(f"  watcher up {up * 1000:.1f} ms after ready ({st.get('watchDirs')} dirs)")
        lat, misses, polls, rng = [], 0, 0, random.Random()
        for i in range(PROBES):
            name = f"probe_{i}_{rng.getrandbits(40):010x}.txt"
            open(f"{subs[i % len(subs)]}/{name}", "w").close()
            t = now()
            while svc.call("search", {"query": name, "limit": 1}).get("total") != 1:
                polls += 1
                if now() - t > 10:
                    misses += 1
                    break
            lat.append((now() - t) * 1000)
        final = svc.call("status")
    finally:
        svc.close()
    p = {q: pct(lat, q) for q in (50, 90, 99)}
    print(f"  p50 {p[50]:.2f}  p90 {p[90]:.2f}  p99 {p[99]:.2f}  max {max(lat):.2f} ms  "
          f"(not seen within 10 s: {misses}; {polls} extra searches; entries now {final.get('entries')})")
    summary.append(f"  1. latency        p50 {p[50]:.2f} / p90 {p[90]:.2f} / p99 {p[99]:.2f} / max {max(lat):.2f} ms"
                   f"  [p50 <= 100 ms] {ok(p[50] <= 100 and not misses)}")


def gen_dirs():
    if os.path.exists(DIRS_DONE):
        return
    shutil.rmtree(DIRS, ignore_errors=True)
    print(f"  generating {DIRS} (100 x (1 + 999) directories, 100 files)")
    for t in range(100):
        top = fresh(f"{DIRS}/top{t:03d}")
        for s in range(999):
            os.mkdir(f"{top}/sub{s:03d}")
        open(f"{top}/notes_{t:03d}.txt", "w").close()
    open(DIRS_DONE, "w").close()


def bench_startup(summary):
    print(f"== 2. watcher start-up on 100,000 directories ({DIRS})")
    watches, note = int(open("/proc/sys/fs/inotify/max_user_watches").read()), ""
    if watches < 100_100:
        if os.geteuid() == 0:
            subprocess.run(["sysctl", "-w", "fs.inotify.max_user_watches=524288"], check=True)
            print(f"  raised fs.inotify.max_user_watches from {watches} to 524288")
        else:
            note = f"  (LIMITED by fs.inotify.max_user_watches={watches})"
    print(f"  fs.inotify.max_user_watches = {watches}")
    gen_dirs()
    state, runs = fresh(f"{WORK}/dirs100k-state"), []
    for run in ("fresh scan", "stored index"):
        svc = Service(TRAWLD, state, [DIRS], ["--watch-max-dirs", "200000"], log=f"{WORK}/dirs100k-{len(runs) + 1}.log")
        try:
            up, _ = svc.wait_for(watching, 300, "watching")
            st = svc.call("status")
            runs.append((svc.ready_t - svc.t0, up, st))
            first = (svc.stats[0][0] - svc.ready_t) * 1000 if svc.stats else float("nan")
            print(f"  {run:<12}: ready {(svc.ready_t - svc.t0) * 1000:6.1f} ms (scanning={svc.ready.get('scanning')}), "
                  f"first stats +{first:.1f} ms, watching +{up * 1000:.1f} ms; watchDirs {st.get('watchDirs')}, "
                  f"entries {st.get('entries')}, {mem(st)}")
            print("   ", "; ".join(svc.log_lines("locator: watching")) or "no 'watching' log line")
        finally:
            svc.close()
    ready, up, st = runs[-1]
    summary.append(f"  2. watcher start  {up:.3f} s after ready (ready {ready * 1000:.0f} ms), watchDirs {st.get('watchDirs')},"
                   f" {mem(st)}  [<= 2 s] {ok(up <= 2 and st.get('watchDirs', 0) >= 100_001)}{note}")


def bench_refresh(summary):
    print(f"== 3. incremental refresh of a limited root ({TREE})")
    if not os.path.isdir(TREE):
        print(f"  skipped: {TREE} is missing (bash bench/scan_bench.sh generates it)")
        summary.append("  3. refresh        skipped (no 1,000,000-entry tree)")
        return
    open(f"{fresh(TINY)}/tiny.txt", "w").close()
    quiet_for_rounds()
    svc = Service(TRAWLD, fresh(f"{WORK}/refresh-state"), [TINY, TREE],
                  ["--watch-max-dirs", "2", "--refresh", "2s", "--unwatched-refresh", "2s"], log=f"{WORK}/refresh.log")
    done_prefix, rounds = "locator: periodic refresh: rescanned", []
    try:
        svc.wait_for(lambda st: not st.get("scanning") and not st.get("watchInitializing") and st.get("roots"),
                     300, "end of the initial scan and watcher set-up")
        time.sleep(1.1)  # the service samples its memory figures at most once a second
        st0 = svc.call("status")
        print(f"  after initial scan: entries {st0.get('entries')}, watchLimited {st0.get('watchLimited')}, "
              f"unwatched {st0.get('watchUnwatchedRoots')}, {mem(st0)}")
        deadline = time.monotonic() + ROUND_WAIT
        # refreshRounds counts rounds when they start; a round is complete when its log line appears
        while len(rounds) < 3 and time.monotonic() < deadline:
            svc.readline(0.1, quiet=True)
            if len(svc.log_lines(done_prefix)) > len(rounds):
                st = svc.call("status")
                rounds.append(st)
                print(f"  round {len(rounds)} done (refreshRounds {st.get('refreshRounds')}): {st.get('refreshMode')} "
                      f"took {st.get('refreshTookMs')} ms, entries {st.get('refreshEntries')}, {mem(st)}")
        st1 = svc.call("status")
        lines = svc.log_lines("locator: periodic refresh")
    finally:
        svc.close()
    print(f"  refreshRounds {st0.get('refreshRounds')} -> {st1.get('refreshRounds')}, "
          f"skipped by pressure {st1.get('refreshSkippedByPressure')} ({st1.get('refreshReason') or 'no reason given'})")
    for l in lines[-6:]:
        print(f"  {l}")
    scan_state = fresh(f"{WORK}/refresh-scan-state")
    t = now()
    r = subprocess.run([TRAWLD, "scan", "--state", scan_state, "--root", TREE], capture_output=True, text=True, timeout=600)
    wall_ms = (now() - t) * 1000
    if r.returncode != 0:
        raise RuntimeError(f"trawld scan failed ({r.returncode}): {r.stderr.strip()[-300:]}")
    first = (r.stdout.splitlines() or [""])[0]
    m = re.search(r" in ([\d.]+)(ms|s)\b", first)
    scan_ms = float(m.group(1)) * (1 if m.group(2) == "ms" else 1000) if m else wall_ms
    print(f"  plain scan: {first or '?'} (wall {wall_ms:.0f} ms)")
    if not rounds:
        raise RuntimeError(f"no refresh round completed within {ROUND_WAIT} s ({st1.get('refreshSkippedByPressure')} "
                           f"skipped by the pressure gate: {st1.get('refreshReason')}); see {svc.log}")
    took = [s.get("refreshTookMs", 0) for s in rounds]
    ratio = took[-1] / scan_ms
    heap = rounds[-1]["heapBytes"] - st0["heapBytes"]
    summary.append(f"  3. refresh round  last {took[-1]} ms (completed {took}{'' if len(rounds) >= 3 else ', FEWER THAN 3'};"
                   f" {st1.get('refreshSkippedByPressure')} skipped by pressure), plain scan {scan_ms:.0f} ms"
                   f" ({wall_ms:.0f} ms wall), ratio {ratio:.2f}  [<= 1.5x] {ok(ratio <= 1.5)}")
    summary.append(f"     memory         before rounds {mem(st0)}; after {mem(rounds[-1])};"
                   f" heap {heap / MiB:+.1f} MiB, rss {(rounds[-1]['rssBytes'] - st0['rssBytes']) / MiB:+.1f} MiB"
                   f"  [no growth of the index] {ok(heap <= MiB)}")


def quiet_for_rounds(limit=300):
    """The service skips refresh rounds while the 1-minute load is over 0.8 x CPUs; waits for a quieter machine."""
    cap, t = 0.8 * os.cpu_count() - 0.2, time.monotonic()
    while os.getloadavg()[0] > cap and time.monotonic() - t < limit:
        time.sleep(5)
    print(f"  load {os.getloadavg()[0]:.2f} (waited {time.monotonic() - t:.0f} s for <= {cap:.1f})")


def main():
    if not os.access(TRAWLD, os.X_OK):
        sys.exit(f"watch_bench: {TRAWLD} is missing; build it with scripts/build.sh release")
    os.makedirs(WORK, exist_ok=True)
    summary = []
    for bench in [(bench_latency, bench_startup, bench_refresh)[int(c) - 1] for c in ONLY]:
        try:
            bench(summary)
        except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
            print(f"  FAILED: {e}")
            summary.append(f"  {bench.__name__}: FAILED ({e})")
    print("\n== summary (aim in brackets)")
    print("\n".join(summary))
    print(f"  service logs: {WORK}/{{watch-small,dirs100k-1,dirs100k-2,refresh}}.log")


if __name__ == "__main__":
    main()
