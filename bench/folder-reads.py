#!/usr/bin/env python3
"""How often the folder is read during a comment-only batch: the listing
command reads it once, and no archiver run should read it again, however
many archives there are and however they are named (every name is found
through the run's listing). Counts the getdents64 calls of each program
under strace; times nothing.

Usage: bench/folder-reads.py [SIZE ...]   (archives; default 100 2000)
  KESTRA_BENCH_DIR picks the folder (and so the file system) to run in."""

import collections
import os
import re
import shutil
import subprocess
import sys

from benchlib import COMMENT_ONLY, KESTRA, make_archives, need_programs, work_folder

LINE = re.compile(r'^(\d+)\s+(execve\("([^"]+)"|execveat\(|getdents64\()')


def count_reads(folder):
    trace = os.path.join(folder, "..", os.path.basename(folder) + ".trace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve,execveat,getdents64", "-o", trace, KESTRA], cwd=folder,
                   input=COMMENT_ONLY, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    program = {}
    runs = collections.Counter()
    reads = collections.Counter()
    with open(trace) as lines:
        for line in lines:
            found = LINE.match(line)
            if not found:
                continue
            pid = found.group(1)
            if found.group(3):
                program[pid] = os.path.basename(found.group(3))
                runs[program[pid]] += 1
            elif found.group(2).startswith("execveat"):
                # The interpreter hands over to the archiver by its descriptor.
                program[pid] = "pkzip"
                runs["pkzip"] += 1
            else:
                reads[program.get(pid, "?")] += 1
    os.remove(trace)
    return runs, reads


def main():
    sizes = [int(size) for size in sys.argv[1:]] or [100, 2000]
    if shutil.which("strace") is None:
        sys.exit("bench: strace not found (apt-get install strace)")
    need_programs()
    base = work_folder()
    try:
        for count in sizes:
            folder = os.path.join(base, f"long-{count}")
            os.mkdir(folder)
            make_archives(folder, count, members=3, member_size=200)
            for index in range(count):
                os.rename(os.path.join(folder, f"A{index:04}.ZIP"),
                          os.path.join(folder, f"project-release-{index + 1:05}.zip"))
            runs, reads = count_reads(folder)
            # A read of the folder is one or more getdents64 calls until the
            # end is seen; what matters is how many happen outside the listing.
            print(f"{count:6} archives: {runs['pkzip']} pkzip runs with {reads['pkzip']} getdents64 calls; "
                  f"{runs['kestra-shell'] - runs['pkzip']} listing with {reads['kestra-shell']}; "
                  f"kestra itself {reads['kestra']}", flush=True)
            shutil.rmtree(folder)
        print(f"command: bench/folder-reads.py {' '.join(map(str, sizes))}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
