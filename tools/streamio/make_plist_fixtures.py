#!/usr/bin/env python3
"""Writes the web-location property lists the playlist tests read.

Usage: make_plist_fixtures.py OUTDIR

Each file is made by plistlib, the reference writer of the format, so the
tests read property lists as a real writer lays them out (offset and
reference sizes, object order, ASCII and UTF-16 strings).
"""
import os
import plistlib
import sys


def write(out, name, value, fmt):
    with open(os.path.join(out, name), "wb") as f:
        plistlib.dump(value, f, fmt=fmt)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    binary, xml = plistlib.FMT_BINARY, plistlib.FMT_XML
    write(out, "ascii.webloc", {"URL": "http://radio.example/live.pls"}, binary)
    write(out, "xml.webloc", {"URL": "http://radio.example/live.pls"}, xml)
    # A non-ASCII address is stored as a UTF-16 string.
    write(out, "utf16.webloc", {"URL": "http://radio.example/\u044d\u0444\u0438\u0440"}, binary)
    write(out, "relative.webloc", {"URL": "../streams/a.m3u"}, binary)
    write(out, "nourl.webloc", {"Name": "no address here"}, binary)
    # Sixteen keys: the dictionary's count no longer fits its marker byte.
    many = {"k%02d" % i: "v%02d" % i for i in range(15)}
    many["URL"] = "https://radio.example/many"
    write(out, "many.webloc", many, binary)
    # Enough objects that references and offsets take two bytes.
    big = {"k%03d" % i: "value number %03d" % i for i in range(300)}
    big["URL"] = "https://radio.example/big"
    write(out, "big.webloc", big, binary)
    # The value is not a string.
    write(out, "number.webloc", {"URL": 42}, binary)


if __name__ == "__main__":
    main()
