"""service.py: drives one `trawld serve` child over its pipes, as a host would.

Shared by the benchmark scripts beside it, with where they find the binary (TRAWLD)
and the generated tree, and what they use to draw queries from a tree (walk, cut).
Reads are line-oriented and time-limited; the "ready" event and every "stats" event
are noted with their arrival times.
"""
import json
import os
import select
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRAWLD = os.environ.get("TRAWLD", os.path.join(REPO, "build/release/engine/cmd/trawld/trawld"))
WORK = "/tmp/trawld-bench"  # the benchmarks' files, and the tree scan_bench.sh generates
TREE = f"{WORK}/tree"

TIMEOUT = 60.0
now = time.perf_counter


class Service:
    """One `trawld serve` child, started and read until its "ready" event."""

    def __init__(self, trawld, state, roots, extra=(), log="/dev/null", append=False):
        self.log = log
        self.err = open(log, "ab" if append else "wb")
        self.buf, self.next_id = b"", 1
        self.ready = self.ready_t = None
        self.stats = []  # (time, params) of every stats event
        self.t0 = now()
        self.proc = subprocess.Popen(
            [trawld, "serve", "--state", state, *extra] + [a for r in roots for a in ("--root", r)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        try:
            while self.ready is None:
                self.readline()
        except Exception:
            self.close()
            raise
        self.ready_s = self.ready_t - self.t0

    def readline(self, timeout=TIMEOUT, quiet=False):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                if quiet:
                    return None
                raise RuntimeError(f"no output from trawld serve within {timeout:.0f} s; see {self.log}")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise RuntimeError(f"trawld serve closed its stdout (exit {self.proc.poll()}); see {self.log}")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        msg, t = json.loads(line), now()
        ev, params = msg.get("event"), msg.get("params", {})
        if ev == "ready" and self.ready is None:
            self.ready, self.ready_t = params, t
        elif ev == "stats":
            self.stats.append((t, params))
        return msg

    def call(self, method, params=None):
        rid, self.next_id = self.next_id, self.next_id + 1
        req = {"id": rid, "method": method} | ({"params": params} if params is not None else {})
        self.proc.stdin.write(json.dumps(req).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            msg = self.readline()
            if "event" in msg:
                continue
            if msg.get("id") != rid or "result" not in msg:
                raise RuntimeError(f"{method} (id {rid}) got: {str(msg)[:300]}")
            return msg["result"]

    def wait_for(self, pred, limit, what):
        """Returns (seconds after ready, status) once a stats event or a status poll (every 50 ms) satisfies pred."""
        deadline, seen = time.monotonic() + limit, 0
        while True:
            for t, st in self.stats[seen:]:
                if pred(st):
                    return t - self.ready_t, st
            seen = len(self.stats)
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not reached within {limit:.0f} s; see {self.log}")
            if self.readline(0.05, quiet=True) is None:
                st = self.call("status")
                if pred(st):
                    return now() - self.ready_t, st

    def log_lines(self, prefix):
        self.err.flush()
        with open(self.log, errors="replace") as f:
            return [l.rstrip() for l in f if l.startswith(prefix)]

    def proc_status(self):
        """VmRSS and VmHWM of the child in bytes, from /proc."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}

    def close(self):
        try:
            if self.proc.poll() is None:
                self.call("shutdown")
                self.proc.wait(timeout=TIMEOUT)
        except Exception as e:
            print(f"{os.path.basename(sys.argv[0])}: shutdown failed ({e}); killing pid {self.proc.pid}",
                  file=sys.stderr)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.err.close()


def pct(xs, p):
    """The p-th percentile of xs, nearest rank."""
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


# ---- drawing queries from a tree, shared by the scripts ----

UNSAFE = set(' \t"*?:[\\')  # would split the term, quote, glob, start a filter or escape


def walk(root):
    """(file names, dir names, dir paths) below root, sorted so draws depend only on the tree's content."""
    files, dirs, paths, stack = [], [], [], [root]
    while stack:
        with os.scandir(stack.pop()) as it:
            for e in it:
                if e.is_dir(follow_symlinks=False):
                    dirs.append(e.name)
                    paths.append(e.path)
                    stack.append(e.path)
                else:
                    files.append(e.name)
    return sorted(files), sorted(dirs), sorted(paths)


def cut(rng, name, lo, hi):
    """A random substring of lo..hi characters that the query parser reads as one plain term, or None."""
    n = rng.randint(lo, hi)
    if len(name) < n:
        return None
    i = rng.randrange(len(name) - n + 1)
    s = name[i:i + n]
    return None if UNSAFE & set(s) or s[0] == "!" else s
