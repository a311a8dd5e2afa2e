#!/usr/bin/env python3
"""Smoke test of a trawld executable started the way a host starts it.

    exe_smoke.py --expect-version TEXT --work DIR [--windows] -- COMMAND...

COMMAND runs trawld (for a cross build, its emulator followed by the
executable). The test prints the version, scans a small tree in DIR, asks it
a query and the status, and runs a service session in which a file made
after start-up must become searchable. With --windows, paths are handed to
the program as Windows sees DIR under Wine (drive Z:). Prints what each step
took; exits non-zero with the reason on the first failure.
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time


def fail(msg):
    print(f"exe_smoke: FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expect-version", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--windows", action="store_true")
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()
    cmd = args.command

    def native(path):
        return "Z:" + path.replace("/", "\\") if args.windows else path

    def run(*argv, check=True):
        t0 = time.monotonic()
        p = subprocess.run(cmd + list(argv), capture_output=True, text=True, timeout=300)
        took = time.monotonic() - t0
        print(f"  {' '.join(argv)}: exit {p.returncode} in {took:.2f} s")
        if check and p.returncode != 0:
            fail(f"{' '.join(argv)} exited {p.returncode}: {p.stderr.strip()}")
        return p

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "tree")
    state = os.path.join(work, "state")
    os.makedirs(os.path.join(root, "docs", "deep"))
    for i in range(20):
        with open(os.path.join(root, "docs", f"note{i}.txt"), "w") as f:
            f.write("x" * i)
    with open(os.path.join(root, "docs", "deep", "Quarterly Report.pdf"), "w") as f:
        f.write("pdf")
    with open(os.path.join(root, "北京地图.png"), "w") as f:
        f.write("png")

    out = run("version").stdout.strip()
    if out != args.expect_version:
        fail(f"version printed {out!r}, want {args.expect_version!r}")

    p = run("scan", "--state", native(state), "--root", native(root))
    if "indexed 25 entries (22 files, 3 dirs)" not in p.stdout:
        fail(f"scan printed {p.stdout!r}")

    p = run("query", "--state", native(state), "--json", "quarterly ext:pdf")
    hits = json.loads(p.stdout)["hits"]
    want = native(os.path.join(root, "docs", "deep", "Quarterly Report.pdf"))
    if [h["path"] for h in hits] != [want]:
        fail(f"query found {hits}, want {want}")
    p = run("query", "--state", native(state), "--json", "bjdt")
    if [h["name"] for h in json.loads(p.stdout)["hits"]] != ["北京地图.png"]:
        fail(f"pinyin query printed {p.stdout!r}")

    st = json.loads(run("status", "--state", native(state), "--json").stdout)
    if st.get("stats", {}).get("entries") != 25:
        fail(f"status printed {st}")

    serve(cmd, native, state, root)
    shutil.rmtree(work, ignore_errors=True)
    print("exe_smoke: ok")


def serve(cmd, native, state, root):
    t0 = time.monotonic()
    svc = subprocess.Popen(cmd + ["serve", "--state", native(state), "--root", native(root)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, encoding="utf-8")
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in svc.stdout] + [lines.put(None)],
                     daemon=True).start()

    def next_line(timeout=60):
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            svc.kill()
            fail("the service went silent")
        if line is None:
            fail(f"the service ended early (exit {svc.wait()})")
        return json.loads(line)

    ids = iter(range(1, 1 << 30))

    def call(method, **params):
        i = next(ids)
        svc.stdin.write(json.dumps({"id": i, "method": method, "params": params}) + "\n")
        svc.stdin.flush()
        while True:
            msg = next_line()
            if msg.get("id") == i:
                if "error" in msg:
                    fail(f"{method} answered {msg}")
                return msg["result"]

    # Events of the service's own tasks (the watcher's start, say) may come
    # before "ready"; "ready" comes before every response.
    while (msg := next_line()).get("event") != "ready":
        if "event" not in msg:
            fail(f"the service answered {msg} before it was ready")
    print(f"  serve: ready in {time.monotonic() - t0:.2f} s")

    def until(what, pred, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if pred():
                return
            time.sleep(0.05)
        fail(f"timed out waiting until {what}")

    until("the watcher runs", lambda: call("status")["watching"] is True)
    # The watcher reports what changes after its first read of the root,
    # which starts once it says it watches: a probe grows until a search
    # shows its size.
    probe = os.path.join(root, "watch-probe.txt")

    def probe_seen():
        with open(probe, "a") as f:
            f.write("p")
        r = call("search", query="watch-probe")
        return r["total"] == 1 and r["hits"][0]["size"] == os.path.getsize(probe)
    until("the watcher reports changes", probe_seen)

    t1 = time.monotonic()
    with open(os.path.join(root, "docs", "..", "live-change.txt"), "w") as f:
        f.write("new")
    until("a new file is found", lambda: call("search", query="live-change")["total"] == 1)
    print(f"  serve: a new file found after {time.monotonic() - t1:.2f} s")

    svc.stdin.write(json.dumps({"id": 0, "method": "shutdown"}) + "\n")
    svc.stdin.flush()
    svc.stdin.close()
    try:
        code = svc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        svc.kill()
        fail("the service did not end after shutdown")
    if code != 0:
        fail(f"the service exited {code}")


if __name__ == "__main__":
    main()
