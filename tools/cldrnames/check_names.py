#!/usr/bin/env python3
"""Checks the committed country and language name tables of the interface:
their form (one key list per kind, six columns), the listed keys and the
rows callers depend on, and (when this machine has CLDR 41, the release they
were made from) that regenerating them gives the same bytes."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
NAMES = os.path.join(REPO, "desktop", "resources", "ui", "names")
CLDR = "/usr/share/unicode/cldr/common"
failures = []


def read(name):
    rows = {}
    order = []
    with open(os.path.join(NAMES, name), encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if len(cells) != 6 or not cells[0]:
                failures.append("%s:%d: want 6 cells, key first" % (name, n))
                continue
            if cells[0] in rows:
                failures.append("%s:%d: key %s twice" % (name, n, cells[0]))
            rows[cells[0]] = cells[1:]
            order.append(cells[0])
    return rows, order


def want(rows, key, col, value):
    got = rows.get(key, [None] * 5)[col]
    if got != value:
        failures.append("%s column %d: %r, want %r" % (key, col, got, value))


def main():
    regions, rorder = read("regions.tsv")
    languages, lorder = read("languages.tsv")
    for code in ("AC CP CQ DG EA EZ IC TA UK UN XK AN BU CS DD DY FQ FX HV JT MI NH NQ NT PC PU PZ "
                 "RH SU TP VD WK YD YU ZR DE US GB FR JP KR CN RU").split():
        if code not in regions:
            failures.append("region %s missing" % code)
    for code in regions:
        if len(code) != 2 or not code.isupper():
            failures.append("region key %r" % code)
    for code in languages:
        if not (2 <= len(code) <= 3) or not code.islower():
            failures.append("language key %r" % code)
    if sum(1 for c in languages if len(c) == 2) < 150:
        failures.append("too few two-letter language codes")
    want(regions, "GB", 0, "United Kingdom")
    want(regions, "UK", 0, "United Kingdom")
    want(regions, "XK", 0, "Kosovo")
    want(regions, "DD", 0, "Germany")
    want(regions, "BU", 0, "Myanmar (Burma)")
    want(regions, "ZR", 0, "Congo - Kinshasa")
    for gone in "AN CS FQ NT PC SU YU CQ".split():
        for col in range(4):
            want(regions, gone, col, "")
    want(regions, "AT", 4, "Österreich")
    want(regions, "AX", 4, "Åland")
    want(regions, "US", 4, "")
    want(languages, "ko", 2, "한국어")
    want(languages, "zh", 3, "中文")
    want(languages, "ru", 1, "русский")
    want(languages, "en", 4, "")
    want(languages, "de", 4, "Deutsch")
    want(languages, "cmn", 4, "中文")
    if rorder != sorted(rorder):
        failures.append("regions are not sorted")
    version = ""
    dtd = os.path.join(CLDR, "dtd", "ldml.dtd")
    if os.path.exists(dtd):
        for line in open(dtd, encoding="utf-8"):
            if "cldrVersion" in line and "#FIXED" in line:
                version = line.split('"')[1]
    if version == "41":
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, os.path.join(HERE, "gen_names.py"), "--out", tmp],
                           check=True, stdout=subprocess.DEVNULL)
            for name in ("regions.tsv", "languages.tsv"):
                with open(os.path.join(tmp, name), "rb") as a, \
                        open(os.path.join(NAMES, name), "rb") as b:
                    if a.read() != b.read():
                        failures.append("%s differs from a fresh generation" % name)
    else:
        print("note: CLDR 41 is not installed; the tables were not regenerated")
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("name tables OK: %d regions, %d languages" % (len(regions), len(languages)))


if __name__ == "__main__":
    main()
