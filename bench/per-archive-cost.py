#!/usr/bin/env python3
"""Cost per archive of a comment-only batch at 100 and at 1,500 small
archives: the second should cost no more per archive than the first.

Usage: bench/per-archive-cost.py [SMALL LARGE]   (default 100 1500)"""

import os
import shutil
import statistics
import sys

from benchlib import COMMENT_ONLY, KESTRA, file_system, make_archives, need_programs, timed, work_folder


def main():
    need_programs()
    sizes = [int(a) for a in sys.argv[1:3]] or [100, 1500]
    base = work_folder()
    try:
        costs = []
        for count in sizes:
            folder = os.path.join(base, str(count))
            os.mkdir(folder)
            make_archives(folder, count, members=3, member_size=200)
            # The same number of runs at each size, the median of them.
            seconds = statistics.median(timed([KESTRA], folder, COMMENT_ONLY) for _ in range(3))
            costs.append(seconds / count)
            print(f"{count:5} archives: {seconds:7.3f} s, {seconds / count * 1e3:6.3f} ms per archive")
            shutil.rmtree(folder)
        print(f"command: bench/per-archive-cost.py {' '.join(map(str, sizes))}; file system: {file_system(base)}")
        print(f"ratio per archive {sizes[1]} / {sizes[0]}: {costs[1] / costs[0]:.2f}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
