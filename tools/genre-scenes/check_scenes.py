#!/usr/bin/env python3
"""Checks the embedded genre scene folders: exactly the 56 scene names, each a
well-formed WebP of the painted size, small enough to embed, and nothing else
in the folder but a build file (the program lists the embedded folder to
learn the scene names, so only the pictures may be embedded). The UI's set is
assets/genre-scenes; the statistics share collage's two sets are
assets/share-scenes/small and assets/share-scenes/large."""

import os
import struct
import sys

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCENES = os.path.join(REPO, "assets", "genre-scenes")
NAMES = """ambient audiobooks bluegrass blues bossa-nova celtic-irish-folk chanson christmas
classical country culture dancehall disco drum-and-bass dub dubstep edm flamenco folk funk
gospel grunge hard-rock heavy-metal hip-hop house humor indie-rock industrial jazz k-pop kids
lo-fi news oldies opera pop progressive-rock psychedelic-rock punk-rock rap reggae reggaeton
religion rnb rock salsa ska soul sports synthwave talk techno trance trap variety""".split()
# folder, accepted sizes, largest file
FOLDERS = [
    (SCENES, [(480, 320)], 48 * 1024),
    (os.path.join(REPO, "assets", "share-scenes", "small"), [(640, 360), (640, 361)], 64 * 1024),
    (os.path.join(REPO, "assets", "share-scenes", "large"), [(1672, 940), (1672, 941)],
     256 * 1024),
]
failures = []


def webp_size(data):
    """(width, height) of a WebP file, or an error text."""
    if len(data) < 30 or data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return "not a RIFF WEBP file"
    if struct.unpack("<I", data[4:8])[0] != len(data) - 8:
        return "RIFF size does not match the file"
    chunk, body = data[12:16], data[20:]
    if chunk == b"VP8 ":
        if body[3:6] != b"\x9d\x01\x2a":
            return "VP8 start code missing"
        w, h = struct.unpack("<HH", body[6:10])
        return (w & 0x3FFF, h & 0x3FFF)
    if chunk == b"VP8L":
        if body[0] != 0x2F:
            return "VP8L signature missing"
        bits = int.from_bytes(body[1:5], "little")
        return ((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1)
    if chunk == b"VP8X":
        return (int.from_bytes(body[4:7], "little") + 1, int.from_bytes(body[7:10], "little") + 1)
    return "unknown first chunk %r" % chunk


def check(folder, sizes, max_bytes):
    # A build file may sit beside the pictures; the embedding lists only *.webp.
    present = sorted(n for n in os.listdir(folder) if n != "CMakeLists.txt")
    want = [n + ".webp" for n in NAMES]
    if present != want:
        failures.append("%s holds %s, missing %s" % (
            folder, sorted(set(present) - set(want)), sorted(set(want) - set(present))))
    total = 0
    for name in sorted(set(present) & set(want)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        total += len(data)
        size = webp_size(data)
        if size not in sizes:
            failures.append("%s/%s: %s" % (folder, name, size if isinstance(size, str) else
                                           "%dx%d, want %dx%d" % (size + sizes[0])))
        if len(data) > max_bytes:
            failures.append("%s/%s: %d bytes, more than %d" % (folder, name, len(data), max_bytes))
    return len(present), total


def main():
    if len(NAMES) != 56 or NAMES != sorted(NAMES):
        sys.exit("FAIL: the name list itself is wrong")
    report = []
    for folder, sizes, max_bytes in FOLDERS:
        n, total = check(folder, sizes, max_bytes)
        report.append("%s: %d pictures, %d KiB" % (os.path.relpath(folder, REPO), n, total // 1024))
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("genre scenes OK: " + "; ".join(report))


if __name__ == "__main__":
    main()
