#!/usr/bin/env python3
"""catchup_bench.py: the cost of the catch-up round of `trawld serve` on an unchanged tree.

A service started from a stored index with watching on starts its watcher, then rescans
every root once and merges what changed while it was away. On the unchanged
1,000,000-entry tree of scan_bench.sh (/tmp/trawld-bench/tree, generated when missing)
this prints, against one plain `trawld scan` of the same tree, timed in the same run:

  - the plain scan's wall time and peak memory (/usr/bin/time);
  - the service's time to "ready", to a running watcher, and to the end of the catch-up,
    the catch-up round's own duration (catchUpTookMs) and its ratio to the plain scan;
  - the service's resident and peak memory after the round, and a search's round trip
    during and after it.

  TRAWLD  binary (default build/release/engine/cmd/trawld/trawld)
  RUNS    plain scans and service starts, medians reported (default 3)
"""
import os
import re
import shutil
import subprocess
import sys
import time

from service import REPO, TRAWLD, WORK, TREE, Service

STATE = f"{WORK}/catchup-state"
RUNS = int(os.environ.get("RUNS", 3))
MiB = 2**20
now = time.perf_counter


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def ensure_tree():
    if os.path.isdir(TREE):
        return
    shutil.rmtree(TREE + ".partial", ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(REPO, "bench/gen_tree.py"), TREE + ".partial",
                    "--entries", "1000000"], check=True)
    os.rename(TREE + ".partial", TREE)


def plain_scan():
    """Wall seconds and peak RSS (bytes) of one `trawld scan` into a scratch state directory."""
    scratch = f"{WORK}/catchup-scan-state"
    shutil.rmtree(scratch, ignore_errors=True)
    t = now()
    r = subprocess.run(["/usr/bin/time", "-v", TRAWLD, "scan", "--state", scratch, "--root", TREE],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    wall = now() - t
    hwm = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1)) * 1024
    return wall, hwm


def catch_up_once():
    log = f"{WORK}/catchup-serve.log"
    s = Service(TRAWLD, STATE, [TREE], log=log)
    try:
        watch_s, _ = s.wait_for(lambda st: st.get("watching") is True, 600, "watching")
        t = now()
        during = None
        st = s.call("status")
        if st.get("catchUp") == "running":
            s.call("search", {"query": "report", "limit": 50})
            during = now() - t
        done_s, st = s.wait_for(lambda st: st.get("catchUp") in ("done", "failed"), 1200, "catch-up")
        t = now()
        s.call("search", {"query": "report", "limit": 50})
        after = now() - t
        return {
            "ready": s.ready_s, "watch": watch_s, "done": done_s, "took": st["catchUpTookMs"] / 1000,
            "added": st["catchUpAdded"], "removed": st["catchUpRemoved"], "state": st["catchUp"],
            "rss": st["rssBytes"], "hwm": st["hwmBytes"], "search_during": during, "search_after": after,
        }
    finally:
        s.close()


def main():
    ensure_tree()
    shutil.rmtree(STATE, ignore_errors=True)
    subprocess.run([TRAWLD, "scan", "--state", STATE, "--root", TREE], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    subprocess.run([TRAWLD, "scan", "--state", f"{WORK}/catchup-scan-state", "--root", TREE],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)  # warm the caches
    scans, services = [], []
    for _ in range(RUNS):  # interleaved, so that both see the same machine
        scans.append(plain_scan())
        services.append(catch_up_once())
    scan_s = median([w for w, _ in scans])
    scan_hwm = median([h for _, h in scans])
    pick = lambda k: median([r[k] for r in services])  # noqa: E731
    print(f"tree: {TREE}, {RUNS} run(s), medians")
    print(f"plain scan:            {scan_s:8.2f} s   peak rss {scan_hwm / MiB:7.1f} MiB")
    print(f"serve: ready after     {pick('ready'):8.2f} s")
    print(f"       watching after  {pick('watch'):8.2f} s (after ready)")
    print(f"       catch-up done   {pick('done'):8.2f} s (after ready)")
    print(f"       catch-up round  {pick('took'):8.2f} s   = {pick('took') / scan_s:.2f} x the plain scan")
    print(f"       changes found   added {pick('added')}, removed {pick('removed')} "
          f"(state {services[-1]['state']})")
    print(f"       memory after    rss {pick('rss') / MiB:7.1f} MiB, peak {pick('hwm') / MiB:7.1f} MiB "
          f"= {pick('hwm') / scan_hwm:.2f} x the plain scan's peak")
    during = [r["search_during"] for r in services if r["search_during"] is not None]
    if during:
        print(f"       search during   {median(during) * 1000:8.1f} ms round trip")
    print(f"       search after    {pick('search_after') * 1000:8.1f} ms round trip")


if __name__ == "__main__":
    main()
