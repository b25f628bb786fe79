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
import zlib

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


def contents(path, whole=False):
    """An archive as Python's zipfile reads it: (name, CRC-32, size) of each member in order, and the
    comment; with whole, None unless every member's data matches its CRC. Exits when it cannot be read."""
    try:
        with zipfile.ZipFile(path) as archive:
            if whole and archive.testzip() is not None:
                return None
            return [(info.filename, info.CRC, info.file_size) for info in archive.infolist()], archive.comment
    except zipfile.BadZipFile as error:
        sys.exit(f"bench: {path} cannot be read: {error}")


def info_zip_comment(text):
    """The comment Info-ZIP zip -z makes of text on its standard input: its lines joined by CR LF, the
    line end of the last one dropped."""
    return (text[:-1] if text.endswith(b"\n") else text).replace(b"\n", b"\r\n")


def expected_after_all_three(master):
    """What every archive of a copy of the master folder holds once ALL_THREE has run, as contents() gives
    it, by writer: "kestra" (the comment file's text as it is) or "zip" (the same three edits by Info-ZIP
    zip, whose comment follows its own rule)."""
    members, _ = contents(os.path.join(master, "A0000.ZIP"))
    with open(os.path.join(master, "ADDFILE.TXT"), "rb") as added:
        body = added.read()
    members = [member for member in members if member[0] != "README"] + [("ADDFILE.TXT", zlib.crc32(body), len(body))]
    with open(os.path.join(master, "KESTRA.CMT"), "rb") as comment:
        text = comment.read()
    return {"kestra": (members, text), "zip": (members, info_zip_comment(text))}


def check_all_three(folder, master, expected, who):
    """Exits naming who unless the folder holds the master's files and no other, every archive of it with
    the expected contents, and the last one's data whole."""
    names, ours = sorted(os.listdir(master)), sorted(os.listdir(folder))
    if ours != names:
        sys.exit(f"bench: {who} left {sorted(set(ours) ^ set(names))} changed in {folder}")
    archives = [name for name in names if name.endswith(".ZIP")]
    for name in archives:
        found = contents(os.path.join(folder, name), whole=name == archives[-1])
        if found != expected:
            sys.exit(f"bench: {who} left {name} holding {found}")


class SpawnTimer:
    """spawn-timer.c and a program that does nothing, compiled into a scratch folder of their own, which
    close() removes: medians of whole program runs started by posix_spawn from C."""

    def __init__(self):
        self.folder = work_folder()
        self.timer = os.path.join(self.folder, "spawn-timer")
        self.minimal = os.path.join(self.folder, "minimal")
        try:
            self._compile([os.path.join(ROOT, "bench", "spawn-timer.c")], self.timer)
            # Static, so that its start is the system's alone: no dynamic loader, no library.
            self._compile(["-static", "-x", "c", "-"], self.minimal, b"int main(void) { return 0; }\n")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _compile(sources, output, text=None):
        done = subprocess.run(["cc", "-O2", "-o", output] + sources, input=text, capture_output=True)
        if done.returncode != 0:
            sys.exit(f"bench: cannot compile {output}: {done.stderr.decode(errors='replace').strip()}")

    def median(self, command, cwd, runs, inputs=(), env=None):
        """The median seconds of one run of command over runs runs, each with its standard input from the
        next of inputs (paths, in turn) or /dev/null; exits when a run fails."""
        argv = [self.timer, str(runs)]
        for path in inputs:
            argv += ["-i", path]
        done = subprocess.run(argv + list(command), cwd=cwd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"bench: {command} failed: {done.stderr.strip()}")
        return int(done.stdout) / 1e9

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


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
