#!/usr/bin/env python3
"""The batch of all three operations over archives of about 1 MB with 40
members each, against a shell loop of Info-ZIP zip doing the same three
edits per archive, each on a fresh copy of the same folder; then where the
time of one edit goes.

Usage: bench/batch-vs-zip.py [ARCHIVES]   (default 100)"""

import os
import shutil
import statistics
import subprocess
import sys

from benchlib import (ALL_THREE, BIN, KESTRA, file_system, make_archives, need_programs, timed, work_folder)

ZIP_LOOP = ('for f in *.ZIP; do zip -q -d "$f" README; zip -q -j "$f" ADDFILE.TXT; '
            'zip -q -z "$f" < KESTRA.CMT; done')


def repeat(command, runs, cwd, stdin=b""):
    return statistics.median(timed(command, cwd, stdin) for _ in range(runs))


def main():
    need_programs()
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    base = work_folder()
    try:
        master = os.path.join(base, "master")
        os.mkdir(master)
        make_archives(master, count, members=40, member_size=45_000)
        size = os.path.getsize(os.path.join(master, "A0000.ZIP"))
        results = {"kestra": [], "zip loop": []}
        for round_ in range(3):
            for name, run in (("kestra", lambda d: timed([KESTRA], d, ALL_THREE)),
                              ("zip loop", lambda d: timed(["bash", "-c", ZIP_LOOP], d))):
                copy = os.path.join(base, f"{name.replace(' ', '-')}-{round_}")
                shutil.copytree(master, copy, copy_function=shutil.copy2)
                subprocess.run(["sync"])
                results[name].append(run(copy))
                shutil.rmtree(copy)
        edits = 3 * count
        kestra, loop = (statistics.median(results[n]) for n in ("kestra", "zip loop"))
        print(f"command: bench/batch-vs-zip.py {count}")
        print(f"file system: {file_system(base)}; archives: {count} of {size / 1e6:.2f} MB, 40 members")
        print(f"kestra batch:  {kestra:7.3f} s  {kestra / edits * 1e3:6.2f} ms per edit")
        print(f"zip loop:      {loop:7.3f} s  {loop / edits * 1e3:6.2f} ms per edit")
        print(f"ratio kestra / zip loop: {kestra / loop:.2f}")

        # Where one edit goes: each piece timed on its own, medians of many runs.
        sample = os.path.join(base, "sample")
        os.mkdir(sample)
        make_archives(sample, 1, members=40, member_size=45_000)
        shell = os.path.join(BIN, "kestra-shell")
        pkzip = os.path.join(BIN, "pkzip")
        runs = 200
        spawn = repeat(["/bin/true"], runs, sample)
        interpreter = repeat([shell, "/C", "/bin/true"], runs, sample) - spawn
        archiver = repeat([pkzip, "--help"], runs, sample) - spawn
        comment = os.path.join(sample, "KESTRA.CMT")
        with open(comment, "rb") as text:
            body = text.read()
        rewrite = statistics.median(
            timed([pkzip, "-z", "A0000"], sample, body if i % 2 == 0 else b"other comment") for i in range(50)
        ) - spawn - archiver
        flush = archiver_flush(pkzip, sample)
        print(f"one edit: spawn {spawn * 1e3:.2f} ms, interpreter start {interpreter * 1e3:.2f} ms, "
              f"archiver start {max(archiver, 0) * 1e3:.2f} ms, rewrite and flush {rewrite * 1e3:.2f} ms, "
              + (f"of which the flushes (archive, then folder) {flush * 1e3:.2f} ms" if flush is not None
                 else "(install strace to see the flush on its own)"))
    finally:
        shutil.rmtree(base, ignore_errors=True)


def archiver_flush(pkzip, folder):
    """The time pkzip spends in its flushes, as strace sees it: the median
    over runs of the sum of its fsync calls."""
    if shutil.which("strace") is None:
        return None
    sums = []
    for i in range(20):
        done = subprocess.run(["strace", "-T", "-e", "trace=fsync,fdatasync", pkzip, "-z", "A0000"], cwd=folder,
                              input=f"comment {i}\r\n".encode(), capture_output=True)
        total = 0.0
        for line in done.stderr.decode().splitlines():
            if "sync(" in line and line.endswith(">"):
                total += float(line.rsplit("<", 1)[1][:-1])
        sums.append(total)
    return statistics.median(sums)

main()
