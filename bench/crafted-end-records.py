#!/usr/bin/env python3
"""The reader's work on a crafted file: a directory of HEADERS central headers
followed by RECORDS end records, each claiming a directory that ends at
itself, against the same directory with its one end record. pkzip reads each
with -z and an unchanged (empty) comment, so nothing is written; the figure is
the processor time of the best of RUNS, and the ratio of the two (at most 2
wanted: the directory is parsed at most twice).
  bench/crafted-end-records.py [HEADERS] [RECORDS] [RUNS]   (defaults: 100000 5960 3)"""

import os
import resource
import struct
import subprocess
import sys

from benchlib import BIN, need_programs, work_folder


def crafted(headers, records):
    local, central = bytearray(), bytearray()
    for i in range(headers):
        name = b"m%d" % i
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0,
                               0, len(local)) + name
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name

    def end(size):
        count = headers & 0xFFFF
        return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, len(local), 0)

    plain = bytes(local + central) + end(len(central))
    return plain, plain + b"".join(end(len(central) + 22 * k) for k in range(1, records + 1))


def cpu_seconds(pkzip, folder, archive):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run([pkzip, "-z", archive], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, result.returncode


def main():
    headers = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 5960
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    need_programs()
    pkzip = os.path.join(BIN, "pkzip")
    folder = work_folder()
    plain, hostile = crafted(headers, records)
    for name, data in (("PLAIN.ZIP", plain), ("CRAFTED.ZIP", hostile)):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    print(f"command: bench/crafted-end-records.py {headers} {records} {runs}")
    figures = {}
    for name, size in (("PLAIN.ZIP", len(plain)), ("CRAFTED.ZIP", len(hostile))):
        best, status = min(cpu_seconds(pkzip, folder, name) for _ in range(runs))
        figures[name] = best
        print(f"{name}: {size / 1e6:.1f} MB, exit {status}, {best * 1000:.1f} ms of processor time (best of {runs})")
    print(f"crafted over plain: {figures['CRAFTED.ZIP'] / max(figures['PLAIN.ZIP'], 1e-6):.2f} (at most 2 wanted)")
    for name in ("PLAIN.ZIP", "CRAFTED.ZIP"):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
