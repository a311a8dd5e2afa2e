#!/usr/bin/env python3
"""search_ab.py: two or more trawld builds on the same searches, one service at a time.

search_bench.py's BASELINE runs two services side by side, so each search follows
one by the other index, which has evicted the caches: every memory-bound search
pays misses that a lone service does not. Here each round starts one service on a
fresh copy of the state directory, warms and times every query, and stops it;
the builds take turns, in reverse order every other round, so that drift in a
noisy machine falls on all of them alike.

  usage: search_ab.py BIN1,BIN2[,...] QUERY_JSON...
  e.g.   search_ab.py old/trawld,new/trawld '{"query": "*.json", "limit": 50}'

The state directory is search_bench.py's (/tmp/trawld-bench/search-state); run
that first. Prints, per query, the median over rounds of each round's p50 round
trip in ms, the ratio of the last build to the first, and the match count.

  ROUNDS   rounds (default 4)
  N        timed searches per query and round, after 3 to warm up (default 20)
  V=1      also print every round's p50
"""
import json
import os
import shutil
import statistics
import sys
import time

from service import WORK, TREE, Service

STATE = f"{WORK}/search-state"
COPY = f"{WORK}/search-ab-state"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bins = sys.argv[1].split(",")
    queries = [json.loads(q) for q in sys.argv[2:]]
    if not os.path.exists(f"{STATE}/index.snapshot"):
        sys.exit(f"search_ab: no {STATE}/index.snapshot; run search_bench.py first")
    rounds = int(os.environ.get("ROUNDS", "4"))
    n = int(os.environ.get("N", "20"))
    p50s = {(b, i): [] for b in bins for i in range(len(queries))}
    totals = {}
    for r in range(rounds):
        for b in bins if r % 2 == 0 else bins[::-1]:
            shutil.rmtree(COPY, ignore_errors=True)
            shutil.copytree(STATE, COPY)
            svc = Service(b, COPY, [TREE], extra=["--no-watch"])
            try:
                for i, q in enumerate(queries):
                    for _ in range(3):
                        svc.call("search", q)
                    times = []
                    for _ in range(n):
                        t0 = time.perf_counter()
                        out = svc.call("search", q)
                        times.append((time.perf_counter() - t0) * 1000)
                    p50s[(b, i)].append(statistics.median(times))
                    if totals.setdefault(i, out.get("total")) != out.get("total"):
                        print(f"search_ab: {b} found {out.get('total')} for {json.dumps(q)}, "
                              f"another build {totals[i]}", file=sys.stderr)
            finally:
                svc.close()
    shutil.rmtree(COPY, ignore_errors=True)
    names = [os.path.basename(b) for b in bins]
    if len(set(names)) < len(names):
        names = bins
    for i, q in enumerate(queries):
        meds = [statistics.median(p50s[(b, i)]) for b in bins]
        cols = " ".join(f"{name}={m:6.2f}" for name, m in zip(names, meds))
        print(f"{json.dumps(q):<58} {cols}  ratio {meds[-1] / meds[0]:.2f} total {totals[i]}")
        if os.environ.get("V") == "1":
            for b, name in zip(bins, names):
                print("   ", name, " ".join(f"{x:.2f}" for x in p50s[(b, i)]))


if __name__ == "__main__":
    main()
