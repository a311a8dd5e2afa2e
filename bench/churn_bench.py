#!/usr/bin/env python3
"""churn_bench.py: search latency of `trawld serve` while its watcher applies real changes.

Generates a tree of 200,000 entries once (/tmp/trawld-bench/churn-tree, gen_tree.py,
seeded) and starts `trawld serve` on it from a fresh state directory, saving every few
seconds while changes flow (--save-debounce 2s --save-max-interval 5s). Once the scan
is done and the watcher is up, a changer process works inside the tree:

  steady  RATE changes a second spread over 400 directories: new files, appends and
          touches, renames (within and across directories), deletions, and now and
          then a small directory of 3-5 files made or removed; what it makes it also
          deletes, so the tree keeps its size
  bursts  every BURST_EVERY seconds BURST files created in one new directory as fast
          as possible; the next burst deletes that directory again

Meanwhile searches go out one after another, about 20 a second, drawn with a fixed seed
from the tree's own names: selective literals (5-9 characters, 1-50 matches), common
words, ext: of a frequent extension, and path:FRAG WORD; limit 50. The summary gives
round-trip and tookNs percentiles, the slow searches, a table per 10-second window with
the bursts and saves in it, the changes made, and whether the index's entry count agrees
with the tree on disk once the changer has stopped. Everything the changer made carries
the prefix "churnbench" and is removed at the end (and at the start, after a crash).

  TRAWLD       binary (default build/release/engine/cmd/trawld/trawld)
  DURATION     seconds of churn and searching (default 120)
  RATE         steady changes a second (default 200)
  BURST        files per burst (default 5000); BURST_EVERY seconds between bursts (default 30)
  SEED         seed for the queries and the changes (default 1)
"""
import collections
import multiprocessing
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import time
import traceback

from service import TRAWLD, WORK, Service, cut, pct, walk

TREE = f"{WORK}/churn-tree"
TREE_DONE = f"{WORK}/churn-tree.done"
ENTRIES, TREE_SEED = 200_000, 7
STATE = f"{WORK}/churn-state"
LOG = f"{WORK}/churn-serve.log"
GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_tree.py")
DURATION = float(os.environ.get("DURATION", 120))
RATE = float(os.environ.get("RATE", 200))
BURST = int(os.environ.get("BURST", 5000))
BURST_EVERY = float(os.environ.get("BURST_EVERY", 30))
SEED = int(os.environ.get("SEED", 1))
TAG = "churnbench"       # prefix of everything the changer makes
SEARCH_EVERY = 0.05      # one search every 50 ms, each awaited
STATUS_EVERY = 1.0       # status polls, for saves and compactions
WINDOW = 10.0
TARGET_DIRS = 400        # directories the steady churn works in
MAX_LIVE_FILES = 2000    # files of its own the changer keeps at most
MAX_LIVE_DIRS = 40
SETTLE = 60.0            # seconds allowed for the index to catch up at the end
SHAPES = (("selective", 40), ("common", 25), ("ext", 15), ("path", 20))  # query mix, by weight


def fail(msg):
    sys.exit(f"churn_bench: {msg}")


class ChurnService(Service):
    """Service that also keeps the warning and error events, which Service.call skips."""

    def __init__(self, *a, **kw):
        self.events = []
        super().__init__(*a, **kw)

    def readline(self, timeout=60.0, quiet=False):
        msg = super().readline(timeout, quiet)
        if msg and msg.get("event") in ("warning", "error"):
            self.events.append((time.monotonic(), msg["event"], msg.get("params")))
        return msg


# ---- the tree ----

def ensure_tree():
    if os.path.exists(TREE_DONE):
        return
    shutil.rmtree(TREE, ignore_errors=True)
    print(f"== generating {TREE} ({ENTRIES} entries, seed {TREE_SEED})")
    os.makedirs(WORK, exist_ok=True)
    subprocess.run([sys.executable, GEN, TREE, "--entries", str(ENTRIES), "--seed", str(TREE_SEED)],
                   check=True, stdout=subprocess.DEVNULL)
    open(TREE_DONE, "w").close()


def remove_churn(root):
    """Removes everything below root whose name carries TAG; returns how many top-level items went."""
    n = 0
    for d, subdirs, files in os.walk(root):
        for s in [s for s in subdirs if s.startswith(TAG)]:
            shutil.rmtree(os.path.join(d, s))
            subdirs.remove(s)
            n += 1
        for f in files:
            if f.startswith(TAG):
                os.unlink(os.path.join(d, f))
                n += 1
    return n


# ---- the changer (a process of its own, so that it does not hold the GIL over the timed searches) ----

def changer(targets, words, exts, stop, out, seed, rate, burst, burst_every):
    try:
        churn(targets, words, exts, stop, out, seed, rate, burst, burst_every)
    except KeyboardInterrupt:
        pass
    except BaseException:
        out.put(("error", traceback.format_exc()))
        raise


def churn(targets, words, exts, stop, out, seed, rate, burst, burst_every):
    rng = random.Random(seed)
    counts = collections.Counter()
    files, dirs = [], []  # paths of live files and small directories of its own
    seq = 0

    def new_name():
        nonlocal seq
        seq += 1
        return f"{TAG}{seq}_{rng.choice(words)}{rng.choice(exts)}"

    def create():
        p = os.path.join(rng.choice(targets), new_name())
        with open(p, "w") as f:
            f.write("x" * rng.randrange(200))
        files.append(p)
        counts["create"] += 1
        return 1

    def delete():
        p = files.pop(rng.randrange(len(files)))
        os.unlink(p)
        counts["delete"] += 1
        return 1

    def modify():
        p = rng.choice(files)
        if rng.random() < 0.5:
            with open(p, "a") as f:
                f.write("more\n")
            counts["append"] += 1
        else:
            os.utime(p)
            counts["touch"] += 1
        return 1

    def rename():
        i = rng.randrange(len(files))
        d = os.path.dirname(files[i]) if rng.random() < 0.5 else rng.choice(targets)
        p = os.path.join(d, new_name())
        os.rename(files[i], p)
        files[i] = p
        counts["rename"] += 1
        return 1

    def small_dir():
        if dirs and (len(dirs) >= MAX_LIVE_DIRS or rng.random() < 0.5):
            d = dirs.pop(rng.randrange(len(dirs)))
            n = 1 + len(os.listdir(d))
            shutil.rmtree(d)
            counts["small dir removed"] += n
            return n
        d = os.path.join(rng.choice(targets), f"{TAG}d{seq}_{rng.choice(words)}")
        os.mkdir(d)
        k = rng.randint(3, 5)
        for _ in range(k):
            open(os.path.join(d, new_name()), "w").close()
        dirs.append(d)
        counts["small dir made"] += 1 + k
        return 1 + k

    ops = [create, delete, modify, rename, small_dir]
    weights = [30, 30, 20, 15, 5]
    bursts, burst_dir = 0, None
    start = time.monotonic()
    due, next_burst = start, start + burst_every
    while not stop.is_set():
        now = time.monotonic()
        if burst > 0 and now >= next_burst:
            bursts += 1
            t0 = time.monotonic()
            if burst_dir is None:
                burst_dir = os.path.join(rng.choice(targets), f"{TAG}burst{bursts}")
                os.mkdir(burst_dir)
                for i in range(burst):
                    open(os.path.join(burst_dir, f"{TAG}b{bursts}_{i:05d}_{rng.choice(words)}{rng.choice(exts)}"),
                         "w").close()
                kind = "create"
            else:
                shutil.rmtree(burst_dir)
                burst_dir, kind = None, "delete"
            counts[f"burst {kind}"] += burst + 1
            out.put(("burst", kind, t0, time.monotonic(), burst + 1))
            next_burst += burst_every
            due = time.monotonic()  # no catching up on the steady changes missed meanwhile
            continue
        op = rng.choices(ops, weights)[0]
        if op is create and len(files) >= MAX_LIVE_FILES:
            op = delete
        if op in (delete, modify, rename) and not files:
            op = create
        due += op() / rate
        wait = due - time.monotonic()
        if wait > 0:
            stop.wait(wait)
        elif wait < -1:
            due = time.monotonic()
    out.put(("done", dict(counts), time.monotonic() - start, len(files), len(dirs), burst_dir is not None))


# ---- queries ----

def draw(svc, rng, files, dirs):
    """{shape: [search params]} drawn from the tree's names; also the common words and extensions."""
    names = files + dirs
    common_n = len(names) // 100
    lits, tries = [], 0
    while len(lits) < 20:
        tries += 1
        if tries > 4000:
            fail(f"found only {len(lits)} selective literals in {tries - 1} tries")
        s = cut(rng, rng.choice(names), 5, 9)
        if s and s.lower() not in {l.lower() for l in lits} and \
                1 <= svc.call("search", {"query": s, "limit": 1})["total"] <= 50:
            lits.append(s)
    words = collections.Counter()
    for n in names:
        words.update(set(re.findall("[a-z]{3,}", os.path.splitext(n)[0].lower())))
    common = sorted(w for w, c in words.items() if c >= common_n)
    exts = collections.Counter(os.path.splitext(n)[1].lower() for n in files)
    many = sorted(e for e, c in exts.items() if e and c >= common_n)
    if len(common) < 3 or len(many) < 2:
        fail(f"too few common words ({len(common)}) or extensions ({len(many)}) in >= {common_n} names")
    paths = set()
    while len(paths) < 4:
        frag = cut(rng, rng.choice(dirs), 3, 6)
        if frag:
            paths.add(f"path:{frag} {rng.choice(common)}")
    queries = {
        "selective": lits,
        "common": rng.sample(common, 4),
        "ext": [f"ext:{e[1:]}" for e in rng.sample(many, 2)],
        "path": sorted(paths),
    }
    return {k: [{"query": q, "limit": 50} for q in v] for k, v in queries.items()}, common, many


# ---- the run ----

def settle(svc, want, limit):
    """Seconds until the index holds want entries (polled every 200 ms), and the last count seen."""
    t, n = time.monotonic(), None
    while True:
        n = svc.call("status")["entries"]
        if n == want or time.monotonic() - t > limit:
            return time.monotonic() - t, n
        time.sleep(0.2)


def dump_paths(svc):
    paths, after = set(), 0
    while True:
        page = svc.call("dump", {"after": after, "limit": 10000})
        paths.update(e["path"] for e in page["entries"])
        if page["done"]:
            return paths
        after = page["next"]


def disk_paths(root):
    out = set()
    for d, subdirs, files in os.walk(root):
        out.update(os.path.join(d, n) for n in subdirs + files)
    return out


def stop_changer(proc, stop, out, msgs):
    """Stops the changer process and collects what it reported."""
    stop.set()
    deadline = time.monotonic() + 30
    while proc.is_alive() and time.monotonic() < deadline:
        drain(out, msgs, 0.2)
    if proc.is_alive():
        proc.terminate()
    proc.join(10)
    drain(out, msgs, 0)


def drain(out, msgs, timeout):
    try:
        msgs.append(out.get(timeout=timeout) if timeout else out.get_nowait())
        while True:
            msgs.append(out.get_nowait())
    except queue.Empty:
        pass


def main():
    if not os.access(TRAWLD, os.X_OK):
        fail(f"{TRAWLD} is missing; build it with scripts/build.sh release")
    ensure_tree()
    left = remove_churn(TREE)
    if left:
        print(f"== removed {left} leftovers of an earlier run from {TREE}")
    t = time.perf_counter()
    files, dirs, dir_paths = walk(TREE)
    on_disk0 = len(files) + len(dirs)
    print(f"== walked {TREE}: {len(files)} files, {len(dirs)} dirs in {time.perf_counter() - t:.1f} s")
    print(f"seed {SEED}; DURATION={DURATION:g} RATE={RATE:g} BURST={BURST} BURST_EVERY={BURST_EVERY:g}")

    shutil.rmtree(STATE, ignore_errors=True)
    rng = random.Random(SEED)
    ctx = multiprocessing.get_context("spawn")
    stop, out, proc, msgs = ctx.Event(), ctx.Queue(), None, []
    svc = ChurnService(TRAWLD, STATE, [TREE], ["--save-debounce", "2s", "--save-max-interval", "5s"], LOG)
    try:
        up, st = svc.wait_for(lambda s: not s.get("scanning") and s.get("watching") and not s.get("watchInitializing"),
                              300, "end of the scan and watcher set-up")
        index0 = st["entries"]
        print(f"== ready in {svc.ready_s:.2f} s; scanned and watching {up:.2f} s later: entries {index0} "
              f"(tree {on_disk0}), watchDirs {st.get('watchDirs')}")
        shapes, common, many = draw(svc, rng, files, dirs)
        for k, qs in shapes.items():
            shown = ", ".join(repr(q["query"]) for q in qs)
            print(f"  {k:<9} {shown if len(shown) <= 100 else shown[:99] + '…'}")
        labels, weights = zip(*SHAPES)

        proc = ctx.Process(target=changer, daemon=True, args=(
            rng.sample(dir_paths, min(TARGET_DIRS, len(dir_paths))), common, many, stop, out,
            SEED, RATE, BURST, BURST_EVERY))
        proc.start()
        print(f"== {DURATION:g} s of churn and searches")
        wall_off = time.time() - time.monotonic()
        searches = []   # (start, rt ms, took ms, shape, indexing)
        saves = []      # (start, end, ms, full, how many) in seconds from the start of the run
        compactions = []
        t0 = time.monotonic()
        next_search = next_status = t0
        last = svc.call("status")
        while time.monotonic() - t0 < DURATION:
            now = time.monotonic()
            if now >= next_status:
                next_status += STATUS_EVERY
                s = svc.call("status")
                if s["saveCount"] > last["saveCount"]:
                    end = s["lastSaveAt"] / 1000 - wall_off - t0
                    saves.append((end - s["saveMs"] / 1000, end, s["saveMs"], s["saveLastFull"],
                                  s["saveCount"] - last["saveCount"]))
                if s["compactCount"] > last["compactCount"]:
                    compactions.append((s["compactAt"] / 1000 - wall_off - t0, s["compactMs"]))
                last = s
                drain(out, msgs, 0)
                if not proc.is_alive():
                    err = next((m[1] for m in msgs if m[0] == "error"), f"exit code {proc.exitcode}")
                    raise RuntimeError(f"the changer stopped: {err.strip().splitlines()[-1]}")
            shape = rng.choices(labels, weights)[0]
            params = rng.choice(shapes[shape])
            ts = time.monotonic()
            t = time.perf_counter()
            res = svc.call("search", params)
            rt = (time.perf_counter() - t) * 1000
            searches.append((ts - t0, rt, res.get("tookNs", 0) / 1e6, shape, bool(res.get("indexing"))))
            next_search += SEARCH_EVERY
            wait = next_search - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            elif wait < -SEARCH_EVERY:
                next_search = time.monotonic()  # a slow search does not bring on a volley of them

        stop_changer(proc, stop, out, msgs)
        err = next((m[1] for m in msgs if m[0] == "error"), None)
        if err:
            raise RuntimeError(f"the changer failed:\n{err}")
        done = next((m for m in msgs if m[0] == "done"), None)
        if done is None:
            raise RuntimeError(f"the changer did not report (exit code {proc.exitcode})")
        _, counts, churn_s, live_files, live_dirs, burst_left = done
        bursts = [(a - t0, b - t0, kind, n) for _, kind, a, b, n in (m for m in msgs if m[0] == "burst")]

        on_disk1 = sum(1 for _ in disk_paths(TREE))
        settle_s, index1 = settle(svc, on_disk1 - on_disk0 + index0, SETTLE)
        consistent = index1 - on_disk1 == index0 - on_disk0
        diff = None
        if not consistent:
            ix, disk = dump_paths(svc), disk_paths(TREE) | {TREE}
            diff = (sorted(disk - ix), sorted(ix - disk))
        st1 = svc.call("status")
        removed = remove_churn(TREE)
        back_s, index2 = settle(svc, index0, SETTLE)
        st2 = svc.call("status")
        notes = [l for l in svc.log_lines("locator:") if not re.match(r"locator: (scanned|watching) ", l)]
    except BaseException:
        if proc is not None and proc.is_alive():
            stop_changer(proc, stop, out, msgs)
        remove_churn(TREE)
        raise
    finally:
        svc.close()
        shutil.rmtree(STATE, ignore_errors=True)

    report(searches, bursts, saves, compactions, svc.events, notes, counts, churn_s, live_files, live_dirs, burst_left,
           (index0, on_disk0, index1, on_disk1, settle_s, consistent, diff), (removed, index2, back_s), st1, st2)


def report(searches, bursts, saves, compactions, events, notes, counts, churn_s, live_files, live_dirs, burst_left,
           check, cleanup, st1, st2):
    rt = [s[1] for s in searches]
    took = [s[2] for s in searches]
    after_burst = 2.0  # the watcher works through a burst's events after it ends

    def in_burst(ts, ms):
        return any(a <= ts + ms / 1000 and ts <= b + after_burst for a, b, _, _ in bursts)

    def in_save(ts, ms):
        return any(a - 0.01 <= ts + ms / 1000 and ts <= b + 0.01 for a, b, *_ in saves)

    slow = [s for s in searches if s[1] > 50]
    print(f"\n== summary (seed {SEED}; DURATION={DURATION:g} RATE={RATE:g} BURST={BURST} BURST_EVERY={BURST_EVERY:g})")
    print(f"  searches         {len(searches)} in {DURATION:g} s ({len(searches) / DURATION:.1f}/s), "
          f"{sum(s[4] for s in searches)} answered with indexing=true")
    print(f"  round trip       p50 {pct(rt, 50):.2f}  p90 {pct(rt, 90):.2f}  p99 {pct(rt, 99):.2f}  max {max(rt):.2f} ms")
    print(f"  tookNs           p50 {pct(took, 50):.2f}  p99 {pct(took, 99):.2f}  max {max(took):.2f} ms")
    print(f"  over 50 ms       {len(slow)} (in or within {after_burst:g} s after a burst: "
          f"{sum(in_burst(s[0], s[1]) for s in slow)}; overlapping a save: {sum(in_save(s[0], s[1]) for s in slow)})")
    print(f"  over 100 ms      {sum(r > 100 for r in rt)}")
    for label, _ in SHAPES:
        ms = [s[1] for s in searches if s[3] == label]
        if ms:
            print(f"    {label:<10} {len(ms):5d}  p50 {pct(ms, 50):6.2f}  p99 {pct(ms, 99):7.2f}  max {max(ms):7.2f} ms")

    print(f"  per {WINDOW:g} s window (B burst, S saves ending in it, max save ms, C compaction)")
    print(f"    {'window':>9} {'n':>5} {'p50':>7} {'p99':>8} {'max':>8} {'>50ms':>6}  events")
    for w in range(int(-(-DURATION // WINDOW))):
        a, b = w * WINDOW, (w + 1) * WINDOW
        ms = [s[1] for s in searches if a <= s[0] < b]
        if not ms:
            continue
        ev = [f"B {kind} {n} ({y - x:.2f} s)" for x, y, kind, n in bursts if x < b and y >= a]
        sv = [s for s in saves if a <= s[1] < b]
        if sv:
            ev.append(f"S{sum(s[4] for s in sv)} {max(s[2] for s in sv)} ms" + (" full" if any(s[3] for s in sv) else ""))
        ev += [f"C {m} ms" for at, m in compactions if a <= at < b]
        print(f"    {f'{a:.0f}-{b:.0f} s':>9} {len(ms):5d} {pct(ms, 50):7.2f} {pct(ms, 99):8.2f} {max(ms):8.2f} "
              f"{sum(m > 50 for m in ms):6d}  {'; '.join(ev)}")

    total = sum(counts.values())
    steady = total - sum(v for k, v in counts.items() if k.startswith("burst"))
    print(f"  changes made     {total} in {churn_s:.0f} s: steady {steady} ({steady / churn_s:.0f}/s; "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items()) if not k.startswith("burst"))
          + f"), bursts {len(bursts)} ({', '.join(f'{k} {v}' for k, v in sorted(counts.items()) if k.startswith('burst'))})")
    print(f"  left at the end  {live_files} files, {live_dirs} small dirs"
          + (", 1 burst directory" if burst_left else ""))
    index0, disk0, index1, disk1, settle_s, consistent, diff = check
    print(f"  saves            {st1['saveCount']} ({len(saves)} seen by the 1 s polls; last {st1['saveMs']} ms, "
          f"{'full' if st1['saveLastFull'] else 'journal'}), compactions {st1['compactCount']}, "
          f"journal {st1['journalEntries']} entries / {st1['journalBytes']} bytes, "
          f"snapshot {st1['snapshotBytes']} bytes, rss {st1['rssBytes'] / 2**20:.1f} MiB")
    print(f"  index vs tree    start: index {index0}, os.walk {disk0}; end: index {index1}, os.walk {disk1} "
          f"({'consistent' if consistent else 'INCONSISTENT'}, {settle_s:.2f} s after the changer stopped)")
    if diff:
        missing, extra = diff
        print(f"    on disk, not in the index: {len(missing)} {missing[:5]}")
        print(f"    in the index, not on disk: {len(extra)} {extra[:5]}")
    removed, index2, back_s = cleanup
    print(f"  after cleanup    {removed} items removed; index {index2} "
          f"({'back to' if index2 == index0 else 'NOT back to'} {index0} after {back_s:.2f} s); "
          f"watchDegraded {st2.get('watchDegraded')} {st2.get('watchReason') or ''}".rstrip())
    print(f"  service          {len(events)} warning/error events; {len(notes)} further log lines ({LOG})")
    for _, kind, params in events[:5]:
        print(f"    {kind}: {str(params)[:200]}")
    for l in notes[:10]:
        print(f"    {l[:200]}")


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.SubprocessError, OSError, ValueError, KeyError) as e:
        fail(str(e))
    except KeyboardInterrupt:
        fail("interrupted")
