"""Shared pieces of the benchmark scripts: where the programs are, folders
of sample archives, timing of whole commands."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("KESTRA_BIN", os.path.join(ROOT, "build", "bin"))
KESTRA = os.path.join(BIN, "kestra")
ALL_THREE = b"xYREADME\nyADDFILE.TXT\nYKESTRA.CMT\n"
COMMENT_ONLY = b"xnnYKESTRA.CMT\n"


def need_programs():
    for program in ("kestra", "kestra-shell", "pkzip"):
        if not os.access(os.path.join(BIN, program), os.X_OK):
            sys.exit(f"bench: {program} not found in {BIN}; build first (./setup.sh)")


def work_folder():
    """A scratch folder on the file system the project lives on."""
    base = os.environ.get("KESTRA_BENCH_DIR", os.path.join(ROOT, "build"))
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix="bench-", dir=base)


def file_system(path):
    """The file system type and device the path lives on, as the mount table says."""
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "--target", path], capture_output=True, text=True)
    first = out.stdout.splitlines()[:1]
    return " on ".join(first[0].split()) if first else "unknown"


def member_bytes(rng, size):
    """Half text that compresses, half noise that does not."""
    words = [b"archive", b"member", b"modem", b"baud", b"bulletin", b"board", b"zip", b"file"]
    text = b" ".join(rng.choice(words) for _ in range(size // 12))[: size // 2]
    return text + rng.randbytes(size - len(text))


def make_archives(folder, count, members, member_size, seed=1):
    rng = random.Random(seed)
    first = os.path.join(folder, "A0000.ZIP")
    with zipfile.ZipFile(first, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("README", b"Read me.\r\n")
        for index in range(members - 1):
            archive.writestr(f"DATA/FILE{index:03}.BIN", member_bytes(rng, member_size))
        archive.comment = b"old comment"
    for index in range(1, count):
        shutil.copyfile(first, os.path.join(folder, f"A{index:04}.ZIP"))
    when = time.mktime((1994, 6, 15, 10, 30, 0, 0, 0, -1))
    for name in os.listdir(folder):
        os.utime(os.path.join(folder, name), (when, when))
    with open(os.path.join(folder, "ADDFILE.TXT"), "wb") as out:
        out.write(b"Added to every archive.\r\n" * 40)
    with open(os.path.join(folder, "KESTRA.CMT"), "wb") as out:
        out.write(b"\xda\xc4\xbf New comment\r\n")


def timed(command, cwd, stdin=b"", shell=False, env=None):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          shell=shell, env=env)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"bench: {command} failed with status {done.returncode}")
    return elapsed


def kestra_env():
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    env.pop("KESTRA_DOS_CLOCK_OFFSET", None)
    return env
