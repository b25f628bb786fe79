#!/usr/bin/env python3
"""Makes a fresh demo folder: a few archives dated in the past, each with a
README member and a comment, plus a comment file and a file to add."""

import os
import shutil
import sys
import time
import zipfile

FOLDER = sys.argv[1]

ARCHIVES = [
    # host name, archive date, members, comment
    ("GAMES.ZIP", (1991, 12, 5, 22, 40), {
        "README": "Games collection, volume 3.\r\nSee each game's own text for its keys.\r\n",
        "TETRIS.DOC": "Falling blocks. Arrows move, space drops.\r\n",
        "DOCS/KEYS.TXT": "F1 help, Esc quits.\r\n",
    }, "Games collection - downloaded from the Marrowick BBS"),
    ("UTILS.ZIP", (1987, 3, 17, 13, 5), {
        "README": "Disk utilities.\r\n",
        "SWEEP.DOC": "Removes empty folders.\r\n",
    }, "Utilities - another BBS's advertisement"),
    ("modem.zip", (1993, 6, 1, 9, 15), {
        "README": "Modem init strings for the HST.\r\n",
        "INIT.TXT": "AT&F1&B1&H1&R2\r\n",
    }, "Modem strings"),
    ("Letters from 1994.zip", (1994, 2, 14, 0, 30), {
        "README": "Letters, kept for the record.\r\n",
        "letters/jan.txt": "January.\r\n",
        "letters/feb.txt": "February.\r\n",
    }, ""),
]

# Plain ASCII, so that unzip -z shows it as it stands on any terminal.
COMMENT = (
    b"+--------------------------------------+\r\n"
    b"| Changed in one pass by KESTRA        |\r\n"
    b"+--------------------------------------+\r\n"
)

ADDFILE = b"This file was added to every archive of the folder at once.\r\n"


def stamp(path, when):
    seconds = time.mktime((*when, 0, 0, 0, -1))
    os.utime(path, (seconds, seconds))


def main():
    # Emptied in place, not removed: a shell standing in the folder (the
    # README's demo command run again from there) sees the fresh demo.
    os.makedirs(FOLDER, exist_ok=True)
    for entry in os.scandir(FOLDER):
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path)
        else:
            os.unlink(entry.path)
    for name, when, members, comment in ARCHIVES:
        path = os.path.join(FOLDER, name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for member, text in members.items():
                info = zipfile.ZipInfo(member, date_time=(*when, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, text)
            archive.comment = comment.encode("cp437")
        stamp(path, when)
    with open(os.path.join(FOLDER, "KESTRA.CMT"), "wb") as out:
        out.write(COMMENT)
    with open(os.path.join(FOLDER, "ADDFILE.TXT"), "wb") as out:
        out.write(ADDFILE)
    with open(os.path.join(FOLDER, "NOTES.TXT"), "wb") as out:
        out.write(b"Not an archive: KESTRA leaves this file alone.\r\n")
    stamp(os.path.join(FOLDER, "NOTES.TXT"), (1995, 1, 1, 12, 0))


main()
