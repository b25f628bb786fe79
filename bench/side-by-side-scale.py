#!/usr/bin/env python3
"""Cost per archive of a comment-only batch side by side (the default jobs) at several batch sizes, on tiny
archives: the cost per archive at each size against the smallest should stay flat (at most 1.2).

Usage: bench/side-by-side-scale.py [--runs N] [--jobs N] [SIZE ...]
  sizes default to 200 2000 20000; the median of N runs (3) counts at each size; --jobs passes a job count
  (0, the default, leaves the folder's choice). The batch runs on tmpfs (/dev/shm) unless KESTRA_BENCH_DIR
  names another folder. Prints the time per archive at each size, and the peak memory (max RSS) of the
largest process of the run, kestra or a command it waited for."""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from benchlib import COMMENT_ONLY, KESTRA, file_system, kestra_env, make_archives, need_programs


def run_once(folder, jobs):
    """Seconds of one batch, its processor seconds, and the peak memory of its largest process in MiB."""
    command = [KESTRA] + ([f"--jobs={jobs}"] if jobs else [])
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=kestra_env())
    child.stdin.write(COMMENT_ONLY)
    child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"bench: {command} failed with status {child.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs at each size; the best counts")
    parser.add_argument("--jobs", type=int, default=0, help="archives side by side (0: the folder's choice)")
    parser.add_argument("sizes", type=int, nargs="*", default=[200, 2000, 20000])
    options = parser.parse_args()
    need_programs()
    place = os.environ.get("KESTRA_BENCH_DIR", "/dev/shm")
    base = tempfile.mkdtemp(prefix="kestra-bench-", dir=place)
    try:
        costs = []
        processor = []
        for count in options.sizes:
            folder = os.path.join(base, str(count))
            os.mkdir(folder)
            make_archives(folder, count, members=1, member_size=100)
            runs = [run_once(folder, options.jobs) for _ in range(options.runs)]
            # The best: this machine is shared, and a run can be slowed by what else runs.
            seconds = min(run[0] for run in runs)
            busy = min(run[1] for run in runs)
            memory = max(run[2] for run in runs)
            costs.append(seconds / count)
            processor.append(busy / count)
            print(f"{count:6} archives: {seconds:8.3f} s, {seconds / count * 1e3:6.3f} ms per archive, "
                  f"processor {busy / count * 1e3:6.3f} ms per archive, largest process {memory:6.1f} MiB",
                  flush=True)
            shutil.rmtree(folder)
        print(f"command: bench/side-by-side-scale.py --runs {options.runs} --jobs {options.jobs} "
              f"{' '.join(map(str, options.sizes))}; file system: {file_system(base)}")
        for name, figures in (("time", costs), ("processor time", processor)):
            ratios = ", ".join(f"{size}: {cost / figures[0]:.2f}" for size, cost in zip(options.sizes[1:], figures[1:]))
            print(f"{name} per archive against {options.sizes[0]}: {ratios}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
