#!/usr/bin/env python3
"""Peak memory (max RSS) and wall time of one pkzip edit on an archive of very
many members, against Info-ZIP zip making the same edit: delete one member,
delete a member that matches nothing, delete by a wildcard (one member in
200), add a file, replace the comment. The archive holds N small stored
members with names like src/module042/widget_017.txt, made by Python's
zipfile; each run edits a fresh copy of it. Each figure is the best of ROUNDS
rounds, the contenders alternating within each round, on the disk and on
tmpfs. The first round's archives are checked with Info-ZIP unzip -t. Not
part of CI.

Usage: bench/pkzip-memory.py [--members N] [--rounds R] [--places disk,tmpfs]
  N defaults to 200000, R to 3.
  PKZIP_BENCH_OTHER  another pkzip to measure side by side (an older build, say)
  KESTRA_BENCH_DIR   the folder (and so the file system) for the disk runs"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from benchlib import BIN, file_system, work_folder

TOPS = ("src", "docs", "assets", "tests", "lib")
WORDS = ("widget", "parser", "report", "index", "config", "module", "handler", "image")
EXTENSIONS = ("txt", "c", "h", "html", "png", "json")
TIME = "/usr/bin/time"
ADDED = "ADDFILE.TXT"
COMMENT = "KESTRA.CMT"


def member_name(rng, index):
    """A name as a source tree or a site has them: a top folder, a module of 1,000 members, a file."""
    return (f"{rng.choice(TOPS)}/module{index // 1000:03}/{rng.choice(WORDS)}_{index % 1000:03}."
            f"{rng.choice(EXTENSIONS)}")


def make_archive(path, members):
    """The archive, and the name of the member that the one-member deletion removes."""
    rng = random.Random(1)
    chosen = None
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for index in range(members):
            name = member_name(rng, index)
            if index == members // 2:
                chosen = name
            archive.writestr(name, f"member {index}\n".encode())
        archive.comment = b"old comment"
    return chosen


# The cases: a label, pkzip's arguments, zip's arguments, whether the comment
# goes to standard input, and the exit codes each may end with.
def cases(chosen):
    wildcard = "*/module007/*"
    return (
        ("-d one member", ["-d", "W.ZIP", chosen], ["-q", "-d", "W.ZIP", chosen], False, (0,), (0,)),
        ("-d matching nothing", ["-d", "W.ZIP", "nothing.txt"], ["-q", "-d", "W.ZIP", "nothing.txt"], False, (1,),
         (12,)),
        (f"-d {wildcard}", ["-d", "W.ZIP", wildcard], ["-q", "-d", "W.ZIP", wildcard], False, (0,), (0,)),
        ("-a one file", ["-a", "W.ZIP", ADDED], ["-q", "W.ZIP", ADDED], False, (0,), (0,)),
        ("-z comment", ["-z", "W.ZIP"], ["-q", "-z", "W.ZIP"], True, (0,), (0,)),
    )


def measured(command, folder, comment, codes):
    """Max RSS in MB and wall seconds of one run. GNU time reports the RSS: a
    child forked from this script would count the script's own memory,
    which it held until its exec, in its peak."""
    stdin = open(os.path.join(folder, COMMENT), "rb") if comment else subprocess.DEVNULL
    env = dict(os.environ)
    env.pop("KESTRA_DOS_CLOCK_OFFSET", None)
    env.pop("KESTRA_FOLDER_FLUSH", None)
    figures = os.path.join(folder, "time.out")
    start = time.perf_counter()
    done = subprocess.run([TIME, "-f", "%M", "-o", figures] + command, cwd=folder, stdin=stdin,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    elapsed = time.perf_counter() - start
    if comment:
        stdin.close()
    if done.returncode not in codes:
        sys.exit(f"bench: {' '.join(command)} ended with status {done.returncode}")
    with open(figures) as text:
        kilobytes = int(text.read().split()[-1])
    os.remove(figures)
    return kilobytes / 1024, elapsed


def unzip_accepts(folder):
    done = subprocess.run(["unzip", "-tqq", "W.ZIP"], cwd=folder, capture_output=True)
    return done.returncode == 0


def measure_place(base, master, contenders, chosen, rounds):
    """Best max RSS and wall time of each contender for each case."""
    best = {}
    for round_ in range(rounds):
        for label, pkzip_args, zip_args, comment, pkzip_codes, zip_codes in cases(chosen):
            for name, program in contenders:
                folder = os.path.join(base, "run")
                os.mkdir(folder)
                shutil.copyfile(master, os.path.join(folder, "W.ZIP"))
                for extra in (ADDED, COMMENT):
                    shutil.copyfile(os.path.join(os.path.dirname(master), extra), os.path.join(folder, extra))
                is_zip = name == "zip"
                command = [program] + (zip_args if is_zip else pkzip_args)
                rss, seconds = measured(command, folder, comment, zip_codes if is_zip else pkzip_codes)
                if round_ == 0 and not unzip_accepts(folder):
                    sys.exit(f"bench: unzip -t refuses the archive that {name} {label} left")
                old_rss, old_seconds = best.get((label, name), (rss, seconds))
                best[(label, name)] = (min(rss, old_rss), min(seconds, old_seconds))
                shutil.rmtree(folder)
    return best


def report(where, base, members, size, contenders, chosen, best):
    names = [name for name, _ in contenders]
    print(f"{where} ({file_system(base)}): {members} members, {size / 1e6:.1f} MB archive; "
          f"max RSS in MB and wall time in s, best of the rounds")
    header = f"  {'case':24}" + "".join(f"{name + ' MB':>15}" for name in names) + f"{'pkzip/zip':>11}"
    header += "".join(f"{name + ' s':>15}" for name in names)
    print(header)
    for label, *_ in cases(chosen):
        rss = [best[(label, name)][0] for name in names]
        seconds = [best[(label, name)][1] for name in names]
        line = f"  {label:24}" + "".join(f"{value:15.1f}" for value in rss)
        line += f"{rss[0] / rss[names.index('zip')]:11.2f}" + "".join(f"{value:15.3f}" for value in seconds)
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--places", default="disk,tmpfs")
    options = parser.parse_args()
    pkzip = os.path.join(BIN, "pkzip")
    if not os.access(pkzip, os.X_OK):
        sys.exit(f"bench: pkzip not found in {BIN}; build first (./setup.sh)")
    if shutil.which("zip") is None or shutil.which("unzip") is None or not os.access(TIME, os.X_OK):
        sys.exit("bench: needs Info-ZIP zip and unzip, and GNU time (Debian's time) as /usr/bin/time")
    contenders = [("pkzip", pkzip)]
    other = os.environ.get("PKZIP_BENCH_OTHER")
    if other:
        contenders.append(("other pkzip", other))
    contenders.append(("zip", "zip"))
    places = []
    for place in options.places.split(","):
        if place == "disk":
            places.append(("disk", work_folder()))
        elif place == "tmpfs":
            places.append(("tmpfs", tempfile.mkdtemp(prefix="kestra-bench-", dir="/dev/shm")))
        else:
            parser.error(f"unknown place {place!r}; disk or tmpfs")
    print(f"command: bench/pkzip-memory.py --members {options.members} --rounds {options.rounds} "
          f"--places {options.places}" + (f"; other pkzip: {other}" if other else ""))
    try:
        for where, base in places:
            master = os.path.join(base, "MASTER.ZIP")
            chosen = make_archive(master, options.members)
            with open(os.path.join(base, ADDED), "wb") as out:
                out.write(b"Added to the archive.\r\n" * 40)
            with open(os.path.join(base, COMMENT), "wb") as out:
                out.write(b"New comment\r\n")
            best = measure_place(base, master, contenders, chosen, options.rounds)
            report(where, base, options.members, os.path.getsize(master), contenders, chosen, best)
    finally:
        for _, base in places:
            shutil.rmtree(base, ignore_errors=True)


main()
