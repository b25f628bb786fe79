#!/usr/bin/env python3
"""Processor time the tool uses at a pseudo-terminal while it waits for the
user, in each of the host's three ways of waiting: key polls at the opening
text, a line input at a prompt, and the polls of the report's "Hit any key".
The target is at most 1% of one core in each.

Usage: bench/host-wait-cpu.py [SECONDS]   (default 5, per wait)"""

import os
import pty
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("KESTRA_BIN", os.path.join(ROOT, "build", "bin"))
KESTRA = os.path.join(BIN, "kestra")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_until(master, seen, text, limit=20.0):
    until = time.monotonic() + limit
    while text not in seen:
        if time.monotonic() > until:
            sys.exit(f"bench: no {text!r} from kestra; got {seen[-300:]!r}")
        seen += os.read(master, 4096)
    return seen


def measure(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.perf_counter()
    time.sleep(seconds)
    return cpu_seconds(pid) - start_cpu, time.perf_counter() - start


def main():
    for program in ("kestra", "kestra-shell"):
        if not os.access(os.path.join(BIN, program), os.X_OK):
            sys.exit(f"bench: {program} not found in {BIN}; build first (./setup.sh)")
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    folder = tempfile.mkdtemp(prefix="kestra-host-wait-")
    # Discovery only lists names, so any file named .ZIP brings the questions.
    with open(os.path.join(folder, "ONE.ZIP"), "wb") as archive:
        archive.write(b"PK\x05\x06" + bytes(18))
    env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
    env["TERM"] = "xterm"
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execve(KESTRA, [KESTRA], env)
    results = []
    seen = read_until(master, b"", b"Press any key")
    results.append(("key polls at the opening text", *measure(pid, seconds)))
    os.write(master, b"x")
    seen = read_until(master, seen, b"<Y> or <N>?")
    os.write(master, b"Y")
    seen = read_until(master, seen, b"Erase from Zip files? ")
    results.append(("line input at a prompt", *measure(pid, seconds)))
    os.write(master, b"\x03")
    seen = read_until(master, seen, b"Hit any key to return to system")
    time.sleep(0.5)  # past the report's pause, into its polls
    results.append(("polls of the report's Hit any key", *measure(pid, seconds)))
    os.write(master, b"k")
    try:
        while os.read(master, 4096):
            pass
    except OSError:
        pass
    os.waitpid(pid, 0)
    shutil.rmtree(folder, ignore_errors=True)
    print(f"command: bench/host-wait-cpu.py {seconds:g}")
    for name, used, wall in results:
        print(f"{name}: {used:.3f} s of processor time in {wall:.1f} s: {used / wall * 100:.2f}% of one core")


main()
