#!/usr/bin/env python3
"""What the companions' linking costs per start: kestra-shell and pkzip
built three ways (KESTRA_COMPANION_LINK=fastest, runtime, shared), each in
build-link-MODE/, then `kestra-shell /C dir` in a folder of ten archives and
`pkzip --version` started RUNS times per round, the modes alternating, the
best round's mean per start kept.

    bench/static-runtime.py [ROUNDS] [RUNS]

fastest: kestra-shell fully static, pkzip with libstdc++ and libgcc static
(zlib and the C library shared); runtime: both with libstdc++ and libgcc
static; shared: both fully dynamic.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODES = ("fastest", "runtime", "shared")


def build(mode):
    folder = os.path.join(ROOT, f"build-link-{mode}")
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DKESTRA_BUILD_TESTS=OFF", f"-DKESTRA_COMPANION_LINK={mode}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", str(os.cpu_count() or 4), "--target", "kestra-shell", "pkzip"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "bin")


def mean_start(argv, folder, runs):
    """Mean wall time of one start in milliseconds, over runs starts."""
    start = time.perf_counter()
    for _ in range(runs):
        pid = os.posix_spawn(argv[0], argv, {"PATH": "/usr/bin:/bin", "TZ": "UTC"},
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        os.waitpid(pid, 0)
        os.chdir(folder)
    return (time.perf_counter() - start) / runs * 1000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    bins = {mode: build(mode) for mode in MODES}
    folder = tempfile.mkdtemp(prefix="kestra-link-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        for i in range(10):
            with open(os.path.join(folder, f"ARCHIVE{i}.ZIP"), "wb") as f:
                f.write(b"PK\x05\x06" + bytes(18))
        os.chdir(folder)
        best = {(mode, program): float("inf") for mode in MODES for program in ("kestra-shell", "pkzip")}
        for _ in range(rounds):
            for mode in MODES:
                shell = os.path.join(bins[mode], "kestra-shell")
                pkzip = os.path.join(bins[mode], "pkzip")
                best[mode, "kestra-shell"] = min(best[mode, "kestra-shell"],
                                                 mean_start([shell, "/C", "dir"], folder, runs))
                best[mode, "pkzip"] = min(best[mode, "pkzip"], mean_start([pkzip, "--version"], folder, runs))
    finally:
        os.chdir(ROOT)
        shutil.rmtree(folder)
    print(f"bench/static-runtime.py {rounds} {runs}: ms per start, best of {rounds} rounds of {runs} starts")
    print(f"{'mode':8}  {'kestra-shell /C dir':>20}  {'pkzip --version':>16}  {'both':>8}")
    for mode in MODES:
        shell, pkzip = best[mode, "kestra-shell"], best[mode, "pkzip"]
        print(f"{mode:8}  {shell:20.3f}  {pkzip:16.3f}  {shell + pkzip:8.3f}")


if __name__ == "__main__":
    main()
