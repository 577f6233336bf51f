#!/usr/bin/env python3
"""Checks the embedded genre icon folder and the application icon: exactly
the 32 genre icon names, each a well-formed 32 x 32 PNG with an alpha channel,
and a 256 x 256 RGBA application icon; nothing else in the folders but a
build file (the program lists the embedded folder to learn the names)."""

import os
import struct
import sys
import zlib

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ICONS = os.path.join(REPO, "assets", "genre-icons")
APP = os.path.join(REPO, "assets", "app-icon")
NAMES = """accordion ambient bluegrass blues celtic christian classical country disco
drum-and-bass dubstep edm-pop-dance flamenco folk funk grunge hard-rock heavy-metal house
indie-rock industrial jazz opera progressive-rock psychedelic-rock punk-rock rnb rock soul
synthwave techno trance""".split()
failures = []


def png_header(data):
    """(width, height, colour type) of a PNG, or an error text."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "no PNG signature"
    length, kind = struct.unpack(">I4s", data[8:16])
    if kind != b"IHDR" or length != 13:
        return "IHDR missing"
    body = data[16:29]
    if zlib.crc32(data[12:29]) & 0xFFFFFFFF != struct.unpack(">I", data[29:33])[0]:
        return "IHDR checksum wrong"
    w, h, depth, colour = struct.unpack(">IIBB", body[:10])
    if data[-12:-8] != b"\x00\x00\x00\x00" or data[-8:-4] != b"IEND":
        return "IEND missing"
    return (w, h, colour)


def check(path, size):
    with open(path, "rb") as f:
        data = f.read()
    got = png_header(data)
    if isinstance(got, str):
        failures.append("%s: %s" % (os.path.basename(path), got))
    elif got[:2] != size or got[2] != 6:
        failures.append("%s: %dx%d colour type %d, want %dx%d RGBA" % (
            (os.path.basename(path),) + got + size))
    return len(data)


def main():
    if len(NAMES) != 32 or NAMES != sorted(NAMES):
        sys.exit("FAIL: the name list itself is wrong")
    present = sorted(n for n in os.listdir(ICONS) if n != "CMakeLists.txt")
    want = [n + ".png" for n in NAMES]
    if present != want:
        failures.append("folder holds %s, missing %s" % (
            sorted(set(present) - set(want)), sorted(set(want) - set(present))))
    total = sum(check(os.path.join(ICONS, n), (32, 32)) for n in sorted(set(present) & set(want)))
    # hicolor: the same icon at the icon theme's sizes, made from it for the install.
    app = sorted(n for n in os.listdir(APP) if n not in ("CMakeLists.txt", "hicolor"))
    if app != ["app-icon.png"]:
        failures.append("app-icon folder holds %s" % app)
    else:
        total += check(os.path.join(APP, "app-icon.png"), (256, 256))
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("genre icons and application icon OK: %d KiB" % (total // 1024))


if __name__ == "__main__":
    main()
