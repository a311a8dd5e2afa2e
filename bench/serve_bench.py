#!/usr/bin/env python3
"""serve_bench.py: measures `trawld serve` driven over its pipes, as a host would.

Uses the tree that scan_bench.sh generates (/tmp/trawld-bench/tree) and a state
directory of its own (/tmp/trawld-bench/serve-state), filled by one `trawld scan`.
Reports start-up time to "ready" from the stored index, client-side search latency
for three query shapes, and resident memory from the status object and /proc.

  TRAWLD  binary (default build/release/engine/cmd/trawld/trawld)
  STARTS  timed start-ups (default 5); SEARCHES per shape (default 200)
"""
import os
import statistics
import subprocess
import sys
import time

from service import TRAWLD, WORK, TREE, Service, pct

STATE = f"{WORK}/serve-state"
STDERR_LOG = f"{WORK}/serve-stderr.log"
STARTS = int(os.environ.get("STARTS", 5))
SEARCHES = int(os.environ.get("SEARCHES", 200))
WARMUP = 10
SHAPES = [  # label, params
    ("selective", {"query": "quarterly_report_zeta", "limit": 50}),
    ("common 'log'", {"query": "log", "limit": 50}),
    ("ext:pdf", {"query": "ext:pdf", "limit": 50}),
]
MiB = 2**20


def fail(msg):
    sys.exit(f"serve_bench: {msg}")


def mem_line(label, st, vm):
    return (f"  {label:<18} status rss {st['rssBytes'] / MiB:7.1f}  hwm {st['hwmBytes'] / MiB:7.1f} MiB | "
            f"/proc VmRSS {vm['VmRSS'] / MiB:7.1f}  VmHWM {vm['VmHWM'] / MiB:7.1f} MiB")


def main():
    if not os.access(TRAWLD, os.X_OK):
        fail(f"{TRAWLD} is missing; build it with scripts/build.sh release")
    if not os.path.isdir(TREE):
        fail(f"{TREE} is missing; run bash bench/scan_bench.sh first to generate it")
    os.makedirs(WORK, exist_ok=True)
    open(STDERR_LOG, "wb").close()
    print(f"== trawld scan -> {STATE}")
    t = time.perf_counter()
    r = subprocess.run([TRAWLD, "scan", "--state", STATE, "--root", TREE],
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        fail(f"trawld scan failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    print(f"  {r.stdout.splitlines()[0] if r.stdout else '?'} (wall {time.perf_counter() - t:.2f} s)")

    print(f"== start to ready, {STARTS} runs")
    starts, reused = [], True
    for i in range(STARTS):
        svc = Service(TRAWLD, STATE, [TREE], ["--no-watch"], STDERR_LOG, append=True)
        try:
            starts.append(svc.ready_s)
            scanning = svc.ready.get("scanning")
            reused &= scanning is False
            print(f"  run {i + 1}: {svc.ready_s * 1000:7.1f} ms  entries={svc.ready.get('entries')} scanning={scanning}")
        finally:
            svc.close()
    if not reused:
        print("  !!! WARNING: ready reported scanning != false: the stored index was NOT reused !!!")

    print(f"== long-lived service: {SEARCHES} sequential searches per shape after {WARMUP} warm-up")
    svc = Service(TRAWLD, STATE, [TREE], ["--no-watch"], STDERR_LOG, append=True)
    try:
        mem0 = (svc.call("status"), svc.proc_status())
        lat = {}
        for label, params in SHAPES:
            for _ in range(WARMUP):
                svc.call("search", params)
            ms, took, total = [], [], None
            for _ in range(SEARCHES):
                t = time.perf_counter()
                res = svc.call("search", params)
                ms.append((time.perf_counter() - t) * 1000)
                took.append(res.get("tookNs", 0) / 1e6)
                total = res.get("total")
            lat[label] = ms
            print(f"  {label:<13} total={total:<7} returned={res.get('returned')}  p50 {pct(ms, 50):6.2f}  "
                  f"p90 {pct(ms, 90):6.2f}  p99 {pct(ms, 99):6.2f}  max {max(ms):6.2f} ms  "
                  f"(service tookNs p50 {statistics.median(took):6.2f} ms)")
        mem1 = (svc.call("status"), svc.proc_status())
        entries = mem1[0].get("entries")
    finally:
        svc.close()

    print(f"== memory (entries={entries})")
    print(mem_line("after ready", *mem0))
    print(mem_line("after searches", *mem1))

    print("\n== summary (aim in brackets)")
    ok = lambda c: "ok" if c else "MISSED"
    med_start, sel50, rss = statistics.median(starts), pct(lat["selective"], 50), mem0[1]["VmRSS"] / MiB
    print(f"  start to ready   median {med_start:.3f} s, min {min(starts):.3f} s  [<= 0.3 s] {ok(med_start <= 0.3)}"
          f"{'' if reused else '  (index NOT reused!)'}")
    for label, ms in lat.items():
        print(f"  {label:<13}    p50 {pct(ms, 50):.2f} ms, p99 {pct(ms, 99):.2f} ms"
              + (f"  [p50 <= 5 ms] {ok(sel50 <= 5)}" if label == "selective" else ""))
    print(f"  RSS after ready  {rss:.1f} MiB (/proc VmRSS), status rssBytes {mem0[0]['rssBytes'] / MiB:.1f} MiB"
          f"  [<= 100 MiB at 1,000,000 entries] {ok(rss <= 100)}")
    print(f"  stderr of the services: {STDERR_LOG}")


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as e:
        fail(str(e))
