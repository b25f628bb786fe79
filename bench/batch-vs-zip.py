#!/usr/bin/env python3
"""The batch of all three operations against a shell loop of Info-ZIP zip
doing the same three edits per archive, as a user would run them:

- the plain zip loop, which never flushes;
- the flushing zip loop, which runs `sync FILE .` once per archive, after its
  last edit, so that it makes the promise the tool makes: each archive, as
  the three edits leave it, is on the disk, and so is its folder, before the
  next archive is touched (the two archives in between are never flushed);
- the same two loops run side by side, one archive per process, as many at
  once as there are processors (`xargs -P`);

and the tool as it runs by default (the folder's choice: one archive per
processor side by side, or one at a time where the disk says it is
rotational), with `--jobs 1` (one archive at a time) and with one archive per
processor side by side whatever the disk,

on the project's disk and on tmpfs (/dev/shm), for archives of about 50 KB,
0.7 MB and 20 MB with 40 members each. Each figure is the best of several
rounds that alternate the three contenders, each round on a fresh copy of
the same folder, since this machine is shared and one run can be off by 2x.
Every timed run is checked afterwards by Python's zipfile: each archive with
the members and comment the three edits give, no file left over or missing.
Then where the time of one edit goes, for an archive of 0.7 MB and of 20 MB:
each piece the median of many runs that a small C program (spawn-timer.c,
compiled into a scratch folder and removed) starts by posix_spawn and waits
for, the spawn itself timed on a static program that does nothing.

Usage: bench/batch-vs-zip.py [ROUNDS] [SIZES...]
  KESTRA_BENCH_OTHER  the folder of another build's programs (an older one, say), measured side by
                      side as "other kestra", run as it runs by default
  ROUNDS  rounds per figure (default 5)
  SIZES   any of 50k 700k 20m (default all three)"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (ALL_THREE, BIN, KESTRA, SpawnTimer, check_all_three, contents, expected_after_all_three,
                      file_system, make_archives, need_programs, timed, work_folder)


def three_edits(archive):
    """The three edits of one archive by Info-ZIP zip, stopping at the first that fails."""
    return (f'zip -q -d {archive} README && zip -q -j {archive} ADDFILE.TXT && '
            f'zip -q -z {archive} < KESTRA.CMT')


# A loop ends with a failing status at the first archive whose edits fail.
EACH = three_edits('"$f"')
ZIP_LOOP = f'for f in *.ZIP; do {EACH} || exit 1; done'
FLUSHING_ZIP_LOOP = f'for f in *.ZIP; do {EACH} && sync "$f" . || exit 1; done'
# The same edits of one archive, for the loops side by side.
ONE_ARCHIVE = three_edits('"$1"')
ONE_ARCHIVE_FLUSHED = f'{ONE_ARCHIVE} && sync "$1" .'
PROCESSORS = len(os.sched_getaffinity(0))


def side_by_side(one_archive):
    return f"printf '%s\\0' *.ZIP | xargs -0 -n1 -P{PROCESSORS} sh -c '{one_archive}' _"


OTHER = os.environ.get("KESTRA_BENCH_OTHER")
NAMES = (("kestra", "kestra --jobs 1", f"kestra --jobs {PROCESSORS}") +
         (("other kestra",) if OTHER else ()) +
         ("zip loop", "flushing zip loop", "zip loop -P", "flushing zip loop -P"))

# Archive size: (archives, bytes per member). Half of each member is noise
# that does not compress, so an archive holds about 40 * size / 2 bytes.
SIZES = {"50k": (120, 2_500), "700k": (120, 30_000), "20m": (12, 1_000_000)}


def contenders():
    """(name, run, writer): run times one run in a folder, writer says whose rules its result follows."""
    other = os.path.join(OTHER, "kestra") if OTHER else None
    # As it runs by default: an older build may have no --jobs.
    others = (("other kestra", lambda d: timed([other], d, ALL_THREE), "kestra"),) if other else ()
    return others + (("kestra", lambda d: timed([KESTRA], d, ALL_THREE), "kestra"),
            ("kestra --jobs 1", lambda d: timed([KESTRA, "--jobs", "1"], d, ALL_THREE), "kestra"),
            (f"kestra --jobs {PROCESSORS}", lambda d: timed([KESTRA, "--jobs", str(PROCESSORS)], d, ALL_THREE),
             "kestra"),
            ("zip loop", lambda d: timed(["bash", "-c", ZIP_LOOP], d), "zip"),
            ("flushing zip loop", lambda d: timed(["bash", "-c", FLUSHING_ZIP_LOOP], d), "zip"),
            ("zip loop -P", lambda d: timed(["bash", "-c", side_by_side(ONE_ARCHIVE)], d), "zip"),
            ("flushing zip loop -P",
             lambda d: timed(["bash", "-c", side_by_side(ONE_ARCHIVE_FLUSHED)], d), "zip"))


def race(base, count, member_size, rounds):
    """Best time of each contender over alternating rounds, and the archive size."""
    master = os.path.join(base, "master")
    os.mkdir(master)
    make_archives(master, count, members=40, member_size=member_size)
    size = os.path.getsize(os.path.join(master, "A0000.ZIP"))
    expected = expected_after_all_three(master)
    best = {}
    for round_ in range(rounds):
        for name, run, writer in contenders():
            copy = os.path.join(base, f"{name.replace(' ', '-')}-{round_}")
            shutil.copytree(master, copy, copy_function=shutil.copy2)
            subprocess.run(["sync"])
            seconds = run(copy)
            check_all_three(copy, master, expected[writer], name)
            best[name] = min(best.get(name, seconds), seconds)
            shutil.rmtree(copy)
    shutil.rmtree(master)
    return best, size


def report(where, base, count, size, best):
    edits = 3 * count
    kestra = best["kestra"]
    print(f"{where} ({file_system(base)}), {count} archives of {size / 1e6:.2f} MB, "
          f"loops -P with {PROCESSORS} at once:")
    for name in NAMES:
        print(f"  {name:22} {best[name]:8.3f} s  {best[name] / edits * 1e3:7.2f} ms per edit  "
              f"kestra / this {kestra / best[name]:.2f}  kestra --jobs 1 / this {best['kestra --jobs 1'] / best[name]:.2f}")


def where_an_edit_goes(timer, base, label, member_size, runs, starts=None):
    """Each piece timed on its own, as the batch pays it per edit: medians of many runs, each started by
    posix_spawn from C and waited for, the starts the best of five alternating rounds. The spawn is that of
    a static program that does nothing; an interpreter's start is what its run of that program takes over
    it (the interpreter runs a program in its own place, so an edit pays one spawn), the archiver's what
    printing its version takes over it. The archiver is told, as the batch tells it, that the caller
    flushes the folder; the flush of the new archive is timed as a write and fsync of a file of its size,
    without a tracer in the way; the last close of the replaced archive, which pkzip leaves to a process of
    its own from 2 MiB on, as the close of a file of that size, flushed, whose name is gone."""
    sample = os.path.join(base, "sample")
    os.mkdir(sample)
    make_archives(sample, 1, members=40, member_size=member_size)
    shell = os.path.join(BIN, "kestra-shell")
    pkzip = os.path.join(BIN, "pkzip")
    env = dict(os.environ, KESTRA_FOLDER_FLUSH="caller")

    def repeat(command, count=runs, inputs=()):
        return timer.median(command, sample, count, inputs, env)

    # The starts do not depend on the archive: a large one takes them from a small one's many runs, where
    # its own few would give a difference of two medians that the noise can turn negative. Each is the
    # best median of rounds that alternate the three, so that the other work on the machine weighs on
    # all three alike.
    if starts is None:
        commands = ([timer.minimal], [shell, "/C", timer.minimal], [pkzip, "--version"])
        best = [min(rounds) for rounds in zip(*([repeat(command) for command in commands] for _ in range(5)))]
        spawn = best[0]
        starts = (spawn, best[1] - spawn, best[2] - spawn)
    spawn, interpreter, archiver = starts
    # Two comments in turn, so that every run has a new one to write.
    comments = [os.path.join(sample, "KESTRA.CMT"), os.path.join(sample, "OTHER.CMT")]
    with open(comments[1], "wb") as other:
        other.write(b"other comment")
    archive = os.path.join(sample, "A0000.ZIP")
    members, _ = contents(archive)
    rewrites = max(runs // 4, 10)
    rewrite = repeat([pkzip, "-z", "A0000"], rewrites, comments) - spawn - archiver
    with open(comments[(rewrites - 1) % 2], "rb") as last:
        expected = (members, last.read())
    if contents(archive, whole=True) != expected:
        sys.exit(f"bench: pkzip -z left {archive} holding {contents(archive)}")
    size = os.path.getsize(archive)
    flush = file_flush(sample, size)
    close = replaced_close(sample, size)
    shutil.rmtree(sample)
    print(f"one edit of a {label} archive on {file_system(base)}: spawn {spawn * 1e3:.2f} ms, "
          f"interpreter start {interpreter * 1e3:.2f} ms, archiver start {archiver * 1e3:.2f} ms, "
          f"rewrite and flush {rewrite * 1e3:.2f} ms, of which a flush of that many new bytes {flush * 1e3:.2f} ms; "
          f"the last close of a replaced file of that size {close * 1e3:.2f} ms")
    return starts


def replaced_close(folder, size):
    """The median time of the last close of a flushed file of size bytes that no name leads to: where
    the system frees its pages and blocks (and, on a disk mounted with discard, discards them)."""
    data = os.urandom(size)
    times = []
    for i in range(10):
        path = os.path.join(folder, f"replaced-{i}.tmp")
        with open(path, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        fd = os.open(path, os.O_RDONLY)
        os.unlink(path)
        start = time.perf_counter()
        os.close(fd)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def file_flush(folder, size):
    """The median time of an fsync of a newly written file of size bytes."""
    data = os.urandom(size)
    times = []
    for i in range(30):
        path = os.path.join(folder, f"flush-{i}.tmp")
        with open(path, "wb") as out:
            out.write(data)
            out.flush()
            start = time.perf_counter()
            os.fsync(out.fileno())
            times.append(time.perf_counter() - start)
        os.unlink(path)
    return statistics.median(times)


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
    timer = None
    try:
        timer = SpawnTimer()
        for size in sizes:
            count, member_size = SIZES[size]
            for where, base in places:
                best, archive_size = race(base, count, member_size, rounds)
                report(where, base, count, archive_size, best)
        for where, base in places:
            starts = where_an_edit_goes(timer, base, "0.7 MB", 30_000, 200)
            where_an_edit_goes(timer, base, "20 MB", 1_000_000, 40, starts)
    finally:
        if timer:
            timer.close()
        for _, base in places:
            shutil.rmtree(base, ignore_errors=True)


main()
