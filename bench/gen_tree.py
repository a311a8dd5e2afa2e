#!/usr/bin/env python3
"""Generates a deterministic synthetic file tree for the scan and query benchmarks.

usage: gen_tree.py DIR [--entries N] [--seed S]

The same seed and entry count give the same tree (names, sizes, times) on
every run. Most directories hold 5-40 entries and sit 3-10 levels deep; a few
are very wide (thousands of files) and a few go deeper. About 3% of the names
carry accented Latin, Cyrillic or Han characters. Files hold 0 to a few
hundred bytes; some are extended with truncate to larger apparent sizes.
A handful of files carry QUERY_TERM in their names for selective queries.
"""
import argparse
import os
import random
import sys
import time

QUERY_TERM = "quarterly_report_zeta"
PLANTED = [  # no other generated name contains "zeta"
    "quarterly_report_zeta.pdf",
    "2023_quarterly_report_zeta_final.pdf",
    "quarterly_report_zeta_draft_v3.pdf",
    "Quarterly_Report_Zeta_notes.docx",
    "quarterly_report_zeta.xlsx.bak",
    "old_quarterly_report_zeta.txt",
]
END_TIME = 1767225600          # 2026-01-01 UTC: a fixed "now" keeps the tree stable
SPAN = 5 * 365 * 86400         # mtimes spread over the five years before it

WORDS = ("main util config parser server client render layout index app core model view test "
         "data cache buffer stream socket thread pool queue vector matrix image audio video photo "
         "invoice report budget summary notes meeting draft final backup export import schema user "
         "account order payment search filter widget theme style font icon logo banner header footer "
         "driver kernel module plugin loader handler session token auth crypto hash table tree graph "
         "holiday family beach wedding trip concert album track cover scan receipt contract letter").split()
DIR_WORDS = ("src lib include docs assets images photos music videos build tests test vendor modules "
             "components utils data reports archive backup projects downloads documents scripts tools "
             "bin share resources static public templates config logs tmp output results samples "
             "examples drafts invoices 2019 2020 2021 2022 2023 2024 2025 misc old new").split()
NON_ASCII = ("résumé café naïve Ångström señal façade Müller Größe crème_brûlée élève "
             "отчёт документ фотография проект заметки бюджет музыка "
             "报告 文档 照片 项目 会议记录 预算 音乐 北京").split()
BARE = ["README", "Makefile", "LICENSE", "Dockerfile", "CHANGELOG", "AUTHORS", "configure", "run"]
DOTFILES = [".gitignore", ".env", ".editorconfig", ".eslintrc", ".clang-format", ".bashrc", ".npmrc.bak"]

# Extension weights per kind of directory; "" means no extension.
KINDS = {
    "c":     {".c": 40, ".h": 35, ".o": 5, ".so": 5, ".md": 3, ".txt": 3, "": 6, ".log": 3},
    "py":    {".py": 60, ".pyc": 10, ".json": 8, ".txt": 8, ".md": 6, ".cfg": 3, "": 5},
    "web":   {".js": 45, ".json": 15, ".css": 10, ".html": 10, ".png": 8, ".svg": 5, ".md": 4, ".ts": 3},
    "media": {".jpg": 55, ".png": 20, ".mp3": 8, ".mp4": 5, ".heic": 6, ".txt": 3, ".json": 3},
    "docs":  {".pdf": 30, ".docx": 25, ".xlsx": 10, ".txt": 15, ".md": 10, ".odt": 5, ".pptx": 5},
    "logs":  {".log": 70, ".gz": 15, ".txt": 10, "": 5},
    "mixed": {".c": 6, ".h": 5, ".py": 8, ".js": 8, ".json": 8, ".txt": 10, ".md": 8, ".png": 8,
              ".jpg": 10, ".pdf": 7, ".docx": 5, ".log": 6, ".so": 3, "": 8},
}
KIND_NAMES = list(KINDS)
KIND_WEIGHTS = [14, 14, 14, 12, 14, 6, 26]


def dir_fraction(depth):
    """Share of a directory's entries that are subdirectories, by depth."""
    if depth < 3:
        return 0.35
    if depth < 7:
        return 0.075
    if depth < 10:
        return 0.035
    return 0.01


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--entries", type=int, default=1_000_000, help="files plus directories to create")
    ap.add_argument("--seed", type=int, default=20240611)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    root = os.path.abspath(a.dir)
    os.makedirs(root, exist_ok=False)
    blob = bytes(rng.randrange(32, 127) for _ in range(1024))

    def unique(name, taken):
        if name in taken:
            stem, dot, ext = name.partition(".") if not name.startswith(".") else (name, "", "")
            n = 2
            while f"{stem}_{n}{dot}{ext}" in taken:
                n += 1
            name = f"{stem}_{n}{dot}{ext}"
        taken.add(name)
        return name

    def file_name(kind):
        r = rng.random()
        if r < 0.02:
            return rng.choice(DOTFILES)
        if r < 0.04:
            return rng.choice(BARE)
        ext = rng.choices(list(KINDS[kind]), weights=list(KINDS[kind].values()))[0]
        if kind == "media" and rng.random() < 0.6:
            stem = f"{rng.choice(['IMG', 'DSC', 'PXL', 'VID'])}_{rng.randrange(10000):04d}"
        else:
            w = rng.sample(WORDS, rng.choice((1, 2, 2, 3)))
            stem = rng.choice(("_", "-", "")).join(w)
            if rng.random() < 0.3:
                stem += str(rng.randrange(1, 2025))
        if rng.random() < 0.03:
            stem = rng.choice(NON_ASCII) + rng.choice(("_", " ", "-")) + stem
        return stem + ext

    def dir_name():
        name = rng.choice(DIR_WORDS)
        if rng.random() < 0.4:
            name += rng.choice(("_", "-", "")) + rng.choice(WORDS)
        if rng.random() < 0.03:
            name = rng.choice(NON_ASCII) + "_" + name
        return name

    def touch(path, size_hint):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        if size_hint:
            os.write(fd, blob[:size_hint])
        if rng.random() < 0.05:  # larger apparent size, no data written
            os.ftruncate(fd, int(10 ** rng.uniform(4, 9.3)))
        os.utime(fd, (END_TIME, END_TIME - rng.randrange(SPAN)))
        os.close(fd)

    # Directories waiting to be filled: (path, depth). Each step fills one
    # picked at random, so the budget is spread over the whole tree. The
    # root holds top-level projects; a new one starts whenever the others
    # have run out of directories to fill.
    pending, all_dirs, root_taken = [], [], set()
    files = dirs = 0
    budget = a.entries - len(PLANTED)
    next_report, t0 = 100_000, time.monotonic()

    def new_project():
        nonlocal dirs
        sub = os.path.join(root, unique(dir_name(), root_taken))
        os.mkdir(sub)
        pending.append((sub, 1))
        all_dirs.append((sub, 1))
        dirs += 1

    for _ in range(max(2, a.entries // 25_000)):
        new_project()
    while files + dirs < budget:
        if not pending:
            new_project()
            continue
        path, depth = pending.pop(rng.randrange(len(pending)))
        r = rng.random()
        if depth >= 2 and r < 0.001:
            width, nsub = rng.randrange(2000, 6000), 0  # a photo dump, log archive, ...
        elif r < 0.03:
            width, nsub = rng.randrange(41, 400), 0
        else:
            width = int(rng.triangular(5, 40, 12))
            nsub = sum(rng.random() < dir_fraction(depth) for _ in range(width))
        width = min(width, budget - files - dirs)
        nsub = min(nsub, width)
        kind = rng.choices(KIND_NAMES, weights=KIND_WEIGHTS)[0]
        taken = set()
        for i in range(width):
            if i < nsub:
                sub = os.path.join(path, unique(dir_name(), taken))
                os.mkdir(sub)
                pending.append((sub, depth + 1))
                all_dirs.append((sub, depth + 1))
                dirs += 1
            else:
                size = 0 if rng.random() < 0.3 else rng.randrange(1, 400)
                touch(os.path.join(path, unique(file_name(kind), taken)), size)
                files += 1
        if files + dirs >= next_report:
            print(f"  {files + dirs} entries, {time.monotonic() - t0:.0f}s", file=sys.stderr)
            next_report += 100_000

    # Planted names for selective queries, at assorted depths.
    for name in PLANTED:
        path, _ = rng.choice(all_dirs)
        touch(os.path.join(path, name), rng.randrange(1, 400))
        files += 1
    for path, _ in reversed(all_dirs):
        t = END_TIME - rng.randrange(SPAN)
        os.utime(path, (t, t))
    os.utime(root, (END_TIME, END_TIME))

    depths = {}
    for _, d in all_dirs:
        depths[d] = depths.get(d, 0) + 1
    print(f"created {files} files and {dirs} dirs ({files + dirs} entries) under {root} "
          f"in {time.monotonic() - t0:.0f}s")
    print("dirs per depth: " + " ".join(f"{d}:{n}" for d, n in sorted(depths.items())))
    print(f"query term: {QUERY_TERM} ({len(PLANTED)} files; "
          f"{sum(n.lower().endswith('.pdf') for n in PLANTED)} match {QUERY_TERM}.*\\.pdf$)")


if __name__ == "__main__":
    main()
