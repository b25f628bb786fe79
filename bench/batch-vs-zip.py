#!/usr/bin/env python3
"""The batch of all three operations against a shell loop of Info-ZIP zip
doing the same three edits per archive, as a user would run them:

- the plain zip loop, which never flushes;
- the flushing zip loop, which runs `sync FILE .` after each zip, so that it
  makes the promise the tool makes: each new archive is on the disk before
  the next step;

on the project's disk and on tmpfs (/dev/shm), for archives of about 50 KB,
0.7 MB and 20 MB with 40 members each. Each figure is the best of several
rounds that alternate the three contenders, each round on a fresh copy of
the same folder, since this machine is shared and one run can be off by 2x.
Then where the time of one edit goes.

Usage: bench/batch-vs-zip.py [ROUNDS] [SIZES...]
  ROUNDS  rounds per figure (default 5)
  SIZES   any of 50k 700k 20m (default all three)"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import (ALL_THREE, BIN, KESTRA, file_system, make_archives, need_programs, timed, work_folder)

ZIP_LOOP = ('for f in *.ZIP; do zip -q -d "$f" README; zip -q -j "$f" ADDFILE.TXT; '
            'zip -q -z "$f" < KESTRA.CMT; done')
FLUSHING_ZIP_LOOP = ('for f in *.ZIP; do zip -q -d "$f" README; sync "$f" .; zip -q -j "$f" ADDFILE.TXT; '
                     'sync "$f" .; zip -q -z "$f" < KESTRA.CMT; sync "$f" .; done')

# Archive size: (archives, bytes per member). Half of each member is noise
# that does not compress, so an archive holds about 40 * size / 2 bytes.
SIZES = {"50k": (120, 2_500), "700k": (120, 30_000), "20m": (12, 1_000_000)}


def contenders():
    return (("kestra", lambda d: timed([KESTRA], d, ALL_THREE)),
            ("zip loop", lambda d: timed(["bash", "-c", ZIP_LOOP], d)),
            ("flushing zip loop", lambda d: timed(["bash", "-c", FLUSHING_ZIP_LOOP], d)))


def race(base, count, member_size, rounds):
    """Best time of each contender over alternating rounds, and the archive size."""
    master = os.path.join(base, "master")
    os.mkdir(master)
    make_archives(master, count, members=40, member_size=member_size)
    size = os.path.getsize(os.path.join(master, "A0000.ZIP"))
    best = {}
    for round_ in range(rounds):
        for name, run in contenders():
            copy = os.path.join(base, f"{name.replace(' ', '-')}-{round_}")
            shutil.copytree(master, copy, copy_function=shutil.copy2)
            subprocess.run(["sync"])
            seconds = run(copy)
            best[name] = min(best.get(name, seconds), seconds)
            shutil.rmtree(copy)
    shutil.rmtree(master)
    return best, size


def report(where, base, count, size, best):
    edits = 3 * count
    kestra = best["kestra"]
    print(f"{where} ({file_system(base)}), {count} archives of {size / 1e6:.2f} MB:")
    for name in ("kestra", "zip loop", "flushing zip loop"):
        print(f"  {name:18} {best[name]:8.3f} s  {best[name] / edits * 1e3:7.2f} ms per edit")
    print(f"  ratio kestra / zip loop:          {kestra / best['zip loop']:.2f}")
    print(f"  ratio kestra / flushing zip loop: {kestra / best['flushing zip loop']:.2f}")


def where_an_edit_goes(base):
    """Each piece timed on its own: medians of many runs."""
    sample = os.path.join(base, "sample")
    os.mkdir(sample)
    make_archives(sample, 1, members=40, member_size=30_000)
    shell = os.path.join(BIN, "kestra-shell")
    pkzip = os.path.join(BIN, "pkzip")
    runs = 200

    def repeat(command):
        return statistics.median(timed(command, sample) for _ in range(runs))

    spawn = repeat(["/bin/true"])
    interpreter = repeat([shell, "/C", "/bin/true"]) - spawn
    archiver = repeat([pkzip, "--help"]) - spawn
    with open(os.path.join(sample, "KESTRA.CMT"), "rb") as text:
        body = text.read()
    rewrite = statistics.median(
        timed([pkzip, "-z", "A0000"], sample, body if i % 2 == 0 else b"other comment") for i in range(50)
    ) - spawn - archiver
    flush = archiver_flush(pkzip, sample)
    print(f"one edit of a 0.7 MB archive on {file_system(base)}: spawn {spawn * 1e3:.2f} ms, "
          f"interpreter start {interpreter * 1e3:.2f} ms, archiver start {max(archiver, 0) * 1e3:.2f} ms, "
          f"rewrite and flush {rewrite * 1e3:.2f} ms, "
          + (f"of which the flushes {flush * 1e3:.2f} ms" if flush is not None
             else "(install strace to see the flush on its own)"))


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


def main():
    need_programs()
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 5
    sizes = args or list(SIZES)
    for size in sizes:
        if size not in SIZES:
            sys.exit(f"bench: unknown size {size}; use any of {' '.join(SIZES)}")
    print(f"command: bench/batch-vs-zip.py {rounds} {' '.join(sizes)}; best of {rounds} alternating rounds")
    places = [("disk", work_folder())]
    if os.path.isdir("/dev/shm"):
        places.append(("tmpfs", tempfile.mkdtemp(prefix="kestra-bench-", dir="/dev/shm")))
    try:
        for size in sizes:
            count, member_size = SIZES[size]
            for where, base in places:
                best, archive_size = race(base, count, member_size, rounds)
                report(where, base, count, archive_size, best)
        for where, base in places:
            where_an_edit_goes(base)
            shutil.rmtree(os.path.join(base, "sample"), ignore_errors=True)
    finally:
        for _, base in places:
            shutil.rmtree(base, ignore_errors=True)


main()
