#!/usr/bin/env python3
"""Cost per archive of a comment-only batch at several folder sizes, for each
style of archive name: a larger folder should cost no more per archive than
the smallest one.

Usage: bench/per-archive-cost.py [--styles STYLE,...] [--runs N] [SIZE ...]
  sizes default to 100 1500 5000 10000; styles to lower,mixed,long:
    upper  A00001.ZIP                 (the listing's own spelling)
    lower  a00001.zip
    mixed  Arc00001.Zip
    long   project-release-00001.zip  (listed under an alias, PROJEC~1.ZIP)
  KESTRA_BENCH_DIR picks the folder (and so the file system) to run in."""

import argparse
import os
import shutil
import statistics

from benchlib import COMMENT_ONLY, KESTRA, file_system, make_archives, need_programs, timed, work_folder

STYLES = {
    "upper": "A{:05}.ZIP",
    "lower": "a{:05}.zip",
    "mixed": "Arc{:05}.Zip",
    "long": "project-release-{:05}.zip",
}


def rename_archives(folder, count, pattern):
    """make_archives names them A0000.ZIP on; give each the style's name."""
    for index in range(count):
        os.rename(os.path.join(folder, f"A{index:04}.ZIP"), os.path.join(folder, pattern.format(index + 1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--styles", default="lower,mixed,long")
    parser.add_argument("--runs", type=int, default=3, help="runs at each size; the median counts")
    parser.add_argument("sizes", type=int, nargs="*", default=[100, 1500, 5000, 10000])
    options = parser.parse_args()
    styles = options.styles.split(",")
    for style in styles:
        if style not in STYLES:
            parser.error(f"unknown style {style!r}; one of {', '.join(STYLES)}")
    need_programs()
    base = work_folder()
    try:
        summary = []
        for style in styles:
            costs = []
            for count in options.sizes:
                folder = os.path.join(base, f"{style}-{count}")
                os.mkdir(folder)
                make_archives(folder, count, members=3, member_size=200)
                rename_archives(folder, count, STYLES[style])
                # The same number of runs at each size, the median of them.
                seconds = statistics.median(timed([KESTRA], folder, COMMENT_ONLY) for _ in range(options.runs))
                costs.append(seconds / count)
                print(f"{style:5} {count:6} archives: {seconds:8.3f} s, {seconds / count * 1e3:6.3f} ms per archive",
                      flush=True)
                shutil.rmtree(folder)
            ratios = ", ".join(f"{size}: {cost / costs[0]:.2f}" for size, cost in zip(options.sizes[1:], costs[1:]))
            summary.append(f"{style:5} ratio per archive against {options.sizes[0]}: {ratios}")
        print(f"command: bench/per-archive-cost.py --styles {','.join(styles)} --runs {options.runs} "
              f"{' '.join(map(str, options.sizes))}; file system: {file_system(base)}")
        for line in summary:
            print(line)
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
