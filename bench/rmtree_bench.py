#!/usr/bin/env python3
"""rmtree_bench.py: a tree deleted under a watched root of the benchmark tree.

Starts `trawld serve` with its watcher on a copy of the state that search_bench.py
keeps (/tmp/trawld-bench/search-state, about 1,000,000 entries of the tree that
scan_bench.sh generates), makes DIRS x SUBDIRS directories with one file each below
the root, waits until the index holds them, deletes them with one rmtree, and
searches every 10 ms until the index no longer holds them. Reports how long that
took and the search latency meanwhile: an `rm -rf` reports one deletion per
directory, and each deletion the index handles alone holds searches off.

  TRAWLD   binary (default build/release/engine/cmd/trawld/trawld)
  DIRS, SUBDIRS  the shape of the deleted tree (default 30 x 20)
"""
import os
import shutil
import statistics
import sys
import time

from service import TRAWLD, WORK, TREE, Service

STATE = f"{WORK}/search-state"
COPY = f"{WORK}/rmtree-state"
DIRS = int(os.environ.get("DIRS", 30))
SUBDIRS = int(os.environ.get("SUBDIRS", 20))
MARK = "rmtreebenchfile"


def main():
    if not os.path.exists(f"{STATE}/index.snapshot"):
        sys.exit(f"rmtree_bench: {STATE} is missing; run python3 bench/search_bench.py first")
    shutil.rmtree(COPY, ignore_errors=True)
    shutil.copytree(STATE, COPY)
    victim = os.path.join(TREE, "zz_rmtree_bench")
    shutil.rmtree(victim, ignore_errors=True)
    svc = Service(TRAWLD, COPY, [TREE])
    try:
        deadline = time.monotonic() + 300
        while not svc.call("status").get("watching"):
            if time.monotonic() > deadline:
                sys.exit("rmtree_bench: the watcher did not start within 300 s")
            time.sleep(0.5)
        for i in range(DIRS):
            for j in range(SUBDIRS):
                d = os.path.join(victim, f"d{i}", f"e{j}")
                os.makedirs(d, exist_ok=True)
                open(os.path.join(d, f"{MARK}.txt"), "w").close()
        want = DIRS * SUBDIRS

        def held():
            return svc.call("search", {"query": MARK, "limit": 1})["total"]

        deadline = time.monotonic() + 60
        while held() < want:
            if time.monotonic() > deadline:
                sys.exit("rmtree_bench: the new tree did not reach the index within 60 s")
            time.sleep(0.05)
        lat = []
        t0 = time.perf_counter()
        shutil.rmtree(victim)
        while True:
            t = time.perf_counter()
            n = held()
            lat.append((time.perf_counter() - t) * 1000)
            if n == 0 or time.perf_counter() - t0 > 120:
                break
            time.sleep(0.01)
        gone = time.perf_counter() - t0
        dirs = DIRS * (SUBDIRS + 1) + 1
        print(f"{dirs} directories and {want} files deleted under {svc.ready.get('entries')} entries: "
              f"out of the index after {gone:.2f} s; {len(lat)} searches meanwhile, "
              f"p50 {statistics.median(lat):.1f} ms, max {max(lat):.1f} ms")
    finally:
        svc.close()
        shutil.rmtree(victim, ignore_errors=True)
        shutil.rmtree(COPY, ignore_errors=True)


if __name__ == "__main__":
    main()
