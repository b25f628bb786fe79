#!/usr/bin/env python3
"""All three operations over a tree of small folders (200 folders of 3 archives by default), unattended
with `kestra -r`, against the same three edits per archive by Info-ZIP zip, one archive per process, as
many at once as there are processors (`xargs -P` over the tree), and against the same archives in one
folder with `kestra`.

The contenders: `kestra -r` as it runs by default (the folder's choice of jobs), `kestra -r --jobs 1`,
`kestra -r --jobs P` (P the processors), `kestra` over one folder holding every archive of the tree, and
the zip loop `-P` over the tree. Each figure is the best of several rounds that alternate the contenders,
each round on a fresh copy of the same tree, on the project's disk and on tmpfs (/dev/shm). Every timed
run is checked afterwards by Python's zipfile: each archive of each folder with the members and comment
the three edits give, no file left over or missing.

Usage: bench/tree-vs-zip.py [ROUNDS] [FOLDERS] [ARCHIVES] [MEMBER_BYTES]
  ROUNDS        rounds per figure (default 5)
  FOLDERS       folders of the tree (default 200)
  ARCHIVES      archives per folder (default 3)
  MEMBER_BYTES  bytes per member of 40 (default 60000: about 1.35 MB an archive)
  KESTRA_BENCH_DIR  the folder the disk's rounds run in (default build/)"""

import os
import shutil
import subprocess
import sys
import tempfile

from benchlib import (KESTRA, check_all_three, expected_after_all_three, file_system, kestra_env, make_archives,
                      need_programs, timed)

PROCESSORS = len(os.sched_getaffinity(0))
# The edits of one archive, named by its path, with the added file and the comment from the tree's top.
ONE_ARCHIVE = ('zip -q -d "$1" README && zip -q -j "$1" "$0/ADDFILE.TXT" && '
               'zip -q -z "$1" < "$0/KESTRA.CMT"')
TREE_ZIP_LOOP = (f"find . -mindepth 2 -name '*.ZIP' -print0 | "
                 f"xargs -0 -n1 -P{PROCESSORS} sh -c '{ONE_ARCHIVE}' \"$PWD\"")
KESTRA_OPTIONS = ["--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"]


def make_tree(master, folders, archives, member_size):
    """The tree: the added file and the comment at the top, FOLDERS folders of ARCHIVES archives below it
    (the same archives in each, named as one folder of them all would name them)."""
    sample = os.path.join(master, "sample")
    os.mkdir(sample)
    make_archives(sample, 1, members=40, member_size=member_size)
    for name in ("ADDFILE.TXT", "KESTRA.CMT"):
        shutil.copy2(os.path.join(sample, name), os.path.join(master, name))
    for folder in range(folders):
        below = os.path.join(master, f"D{folder:03}")
        os.mkdir(below)
        for archive in range(archives):
            shutil.copy2(os.path.join(sample, "A0000.ZIP"),
                         os.path.join(below, f"A{folder * archives + archive:04}.ZIP"))
        shutil.copystat(sample, below)
    expected = expected_after_all_three(sample)
    shutil.rmtree(sample)
    return expected


def flat_copy(master, copy):
    """Every archive of the tree in one folder, with the added file and the comment."""
    os.mkdir(copy)
    for name in ("ADDFILE.TXT", "KESTRA.CMT"):
        shutil.copy2(os.path.join(master, name), os.path.join(copy, name))
    for below in sorted(os.listdir(master)):
        path = os.path.join(master, below)
        if os.path.isdir(path):
            for name in os.listdir(path):
                shutil.copy2(os.path.join(path, name), os.path.join(copy, name))


def check_tree(copy, master, expected, who):
    if sorted(os.listdir(copy)) != sorted(os.listdir(master)):
        sys.exit(f"bench: {who} left {sorted(set(os.listdir(copy)) ^ set(os.listdir(master)))} in {copy}")
    for below in sorted(os.listdir(master)):
        if os.path.isdir(os.path.join(master, below)):
            check_all_three(os.path.join(copy, below), os.path.join(master, below), expected, who)


def contenders():
    """(name, run, writer, flat): run times one run in a copy; writer says whose rules its result follows;
    flat runs it on every archive in one folder."""
    env = kestra_env()
    return (("kestra -r", lambda d: timed([KESTRA, "-r"] + KESTRA_OPTIONS, d, env=env), "kestra", False),
            ("kestra -r --jobs 1", lambda d: timed([KESTRA, "-r", "--jobs", "1"] + KESTRA_OPTIONS, d, env=env),
             "kestra", False),
            (f"kestra -r --jobs {PROCESSORS}",
             lambda d: timed([KESTRA, "-r", "--jobs", str(PROCESSORS)] + KESTRA_OPTIONS, d, env=env), "kestra",
             False),
            ("kestra, one folder", lambda d: timed([KESTRA] + KESTRA_OPTIONS, d, env=env), "kestra", True),
            ("zip loop -P over the tree", lambda d: timed(["bash", "-c", TREE_ZIP_LOOP], d), "zip", False))


def race(base, folders, archives, member_size, rounds):
    master = os.path.join(base, "master")
    os.mkdir(master)
    expected = make_tree(master, folders, archives, member_size)
    size = os.path.getsize(os.path.join(master, "D000", "A0000.ZIP"))
    best = {}
    for round_ in range(rounds):
        for name, run, writer, flat in contenders():
            copy = os.path.join(base, f"{name.replace(' ', '-').replace(',', '')}-{round_}")
            if flat:
                flat_copy(master, copy)
            else:
                shutil.copytree(master, copy, copy_function=shutil.copy2)
            subprocess.run(["sync"])
            seconds = run(copy)
            if flat:
                flat_master = copy + "-master"
                flat_copy(master, flat_master)
                check_all_three(copy, flat_master, expected[writer], name)
                shutil.rmtree(flat_master)
            else:
                check_tree(copy, master, expected[writer], name)
            best[name] = min(best.get(name, seconds), seconds)
            shutil.rmtree(copy)
    shutil.rmtree(master)
    return best, size


def report(where, base, folders, archives, size, best):
    count = folders * archives
    zip_loop = best["zip loop -P over the tree"]
    print(f"{where} ({file_system(base)}), {folders} folders of {archives} archives of {size / 1e6:.2f} MB, "
          f"zip loop -P with {PROCESSORS} at once:")
    for name, seconds in best.items():
        print(f"  {name:26} {seconds:8.3f} s  {seconds / count * 1e3:7.2f} ms per archive  "
              f"this / zip loop -P {seconds / zip_loop:.2f}")


def main():
    need_programs()
    if shutil.which("zip") is None:
        sys.exit("bench: Info-ZIP zip not found")
    args = [int(a) for a in sys.argv[1:]]
    rounds, folders, archives, member_size = (args + [5, 200, 3, 60_000][len(args):])[:4]
    disk = os.environ.get("KESTRA_BENCH_DIR", os.path.join(os.path.dirname(KESTRA), ".."))
    for where, parent in (("tmpfs", "/dev/shm"), ("disk", disk)):
        base = tempfile.mkdtemp(prefix="kestra-tree-bench-", dir=parent)
        try:
            best, size = race(base, folders, archives, member_size, rounds)
            report(where, base, folders, archives, size, best)
        finally:
            shutil.rmtree(base, ignore_errors=True)
    print(f"made by: bench/tree-vs-zip.py {rounds} {folders} {archives} {member_size}")


if __name__ == "__main__":
    main()
