#!/usr/bin/env python3
"""Processor time the tool uses while it waits at its opening text, at a
pseudo-terminal, over a number of seconds.

Usage: bench/idle_cpu.py [SECONDS]   (default 10)"""

import os
import pty
import sys
import tempfile
import time

from benchlib import KESTRA, kestra_env, need_programs


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    need_programs()
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    folder = tempfile.mkdtemp(prefix="kestra-idle-")
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execve(KESTRA, [KESTRA], kestra_env())
    seen = b""
    while b"Press any key" not in seen:
        seen += os.read(master, 4096)
    start_cpu, start = cpu_seconds(pid), time.perf_counter()
    time.sleep(seconds)
    used, wall = cpu_seconds(pid) - start_cpu, time.perf_counter() - start
    os.write(master, b"x")
    # The folder is empty: the tool ends with its banner.
    try:
        while os.read(master, 4096):
            pass
    except OSError:
        pass
    os.waitpid(pid, 0)
    os.rmdir(folder)
    print(f"command: bench/idle_cpu.py {seconds:g}")
    print(f"waiting at the opening text: {used:.3f} s of processor time in {wall:.1f} s: "
          f"{used / wall * 100:.2f}% of one core")


main()
