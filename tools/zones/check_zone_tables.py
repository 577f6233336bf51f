#!/usr/bin/env python3
"""Checks the committed country tables of the geo component: their form,
their sizes, the rows the resolver's behaviour depends on, and (when this
machine has the same tzdata and CLDR releases) that regenerating them gives
the same bytes."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
TABLES = os.path.join(REPO, "desktop", "internal", "geo", "tables")
NAMES = ("countries.tsv", "zone_countries.tsv", "windows_zones.tsv")

# CLDR 41 (Debian 12) lists 139 Windows zone ids, 96 of them with at most one
# country; later CLDR releases add a few ids. Raise these with the data.
EXPECTED = {"countries.tsv": 248, "zone_countries.tsv": 549, "windows_zones.tsv": 139}
WINDOWS_AT_MOST_ONE = 96

TELLING = [
    ("zone_countries.tsv", "Africa/Abidjan", "BF CI GH GM GN IS ML MR SH SL SN TG"),
    ("zone_countries.tsv", "Africa/Accra", "GH"),
    ("zone_countries.tsv", "Europe/Berlin", "DE DK NO SE SJ"),
    ("zone_countries.tsv", "Asia/Tokyo", "AU JP"),
    ("zone_countries.tsv", "Europe/Kiev", "UA"),
    ("zone_countries.tsv", "Europe/Kyiv", "UA"),
    ("zone_countries.tsv", "CET", "BE LU NL"),
    ("zone_countries.tsv", "EST", "CA KY PA"),
    ("zone_countries.tsv", "US/Pacific", "US"),
    ("zone_countries.tsv", "America/Sao_Paulo", "BR"),
    ("zone_countries.tsv", "America/New_York", "US"),
    ("windows_zones.tsv", "W. Europe Standard Time",
     "AD AT CH DE GI IT LI LU MC MT NL NO SE SJ SM VA"),
    ("windows_zones.tsv", "Greenwich Standard Time",
     "BF CI GH GL GM GN GW IS LR ML MR SH SL SN TG"),
    ("windows_zones.tsv", "Russian Standard Time", "RU UA"),
    ("windows_zones.tsv", "UTC", ""),
    ("windows_zones.tsv", "Dateline Standard Time", ""),
    ("countries.tsv", "XK", "Kosovo"),
]
ABSENT = [("countries.tsv", "BV"), ("countries.tsv", "HM"),
          ("zone_countries.tsv", "UTC"), ("zone_countries.tsv", "Etc/UTC"),
          ("zone_countries.tsv", "GMT"), ("zone_countries.tsv", "EST5EDT"),
          ("zone_countries.tsv", "Factory")]

ZONE_PART = re.compile(r"^[A-Za-z0-9_+.\-]+$")
failures = []


def fail(msg):
    failures.append(msg)


def read(name):
    rows, header = {}, []
    prev = None
    with open(os.path.join(TABLES, name), encoding="utf-8", newline="") as f:
        text = f.read()
    if "\r" in text or not text.endswith("\n"):
        fail(name + ": lines must end with a bare line feed")
    for n, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith("#"):
            header.append(line)
            continue
        fields = line.split("\t")
        if len(fields) != 2 or not fields[0]:
            fail("%s:%d: want two tab-separated fields" % (name, n))
            continue
        key, value = fields
        if prev is not None and key <= prev:
            fail("%s:%d: %r is out of order or repeated" % (name, n, key))
        prev = key
        rows[key] = value
    return header, rows


def valid_zone_name(name):
    if not 1 <= len(name.encode()) <= 64:
        return False
    return all(p and p not in (".", "..") and ZONE_PART.match(p) for p in name.split("/"))


def check_form(tables):
    known = tables["countries.tsv"][1]
    for code, country in known.items():
        if not re.match(r"^[A-Z]{2}$", code) or not country:
            fail("countries.tsv: bad row %r" % code)
    for name in ("zone_countries.tsv", "windows_zones.tsv"):
        for key, value in tables[name][1].items():
            codes = value.split(" ") if value else []
            if codes != sorted(set(codes)):
                fail("%s: %s: codes not sorted or repeated: %r" % (name, key, value))
            for c in codes:
                if c not in known:
                    fail("%s: %s: unknown country %r" % (name, key, c))
            if name == "zone_countries.tsv":
                if not codes:
                    fail("zone_countries.tsv: %s has no country" % key)
                if not valid_zone_name(key):
                    fail("zone_countries.tsv: %r is not a valid zone name" % key)


def check_content(tables):
    for name, want in EXPECTED.items():
        got = len(tables[name][1])
        if got != want:
            fail("%s: %d rows, want %d" % (name, got, want))
    small = sum(1 for v in tables["windows_zones.tsv"][1].values() if len(v.split()) <= 1)
    if small != WINDOWS_AT_MOST_ONE:
        fail("windows_zones.tsv: %d rows with at most one country, want %d"
             % (small, WINDOWS_AT_MOST_ONE))
    for name, key, want in TELLING:
        got = tables[name][1].get(key)
        if got != want:
            fail("%s: %s is %r, want %r" % (name, key, got, want))
    for name, key in ABSENT:
        if key in tables[name][1]:
            fail("%s: %s must have no row" % (name, key))
    for key in tables["zone_countries.tsv"][1]:
        if key.startswith("Etc/"):
            fail("zone_countries.tsv: %s must have no row" % key)


def check_regeneration(tables):
    try:
        with open("/usr/share/zoneinfo/tzdata.zi", encoding="utf-8") as f:
            tz = f.readline().split()[2]
        with open("/usr/share/unicode/cldr/common/dtd/ldmlSupplemental.dtd",
                  encoding="utf-8") as f:
            cldr = re.search(r'cldrVersion CDATA #FIXED "([^"]+)"', f.read()).group(1)
    except (OSError, IndexError, AttributeError):
        print("regeneration check skipped: tzdata or unicode-cldr-core is not installed")
        return
    headers = " ".join(" ".join(tables[n][0]) for n in NAMES)
    if "tzdata %s " % tz not in headers or "CLDR %s " % cldr not in headers:
        print("regeneration check skipped: this machine has tzdata %s and CLDR %s, "
              "the tables were made from other releases" % (tz, cldr))
        return
    with tempfile.TemporaryDirectory() as out:
        gen = os.path.join(HERE, "gen_zone_tables.py")
        r = subprocess.run([sys.executable, gen, "--out", out], capture_output=True, text=True)
        if r.returncode != 0:
            fail("generator failed: " + r.stderr.strip())
            return
        for name in NAMES:
            with open(os.path.join(out, name), "rb") as a, \
                    open(os.path.join(TABLES, name), "rb") as b:
                if a.read() != b.read():
                    fail("%s: regenerating gives a different table" % name)


def main():
    tables = {name: read(name) for name in NAMES}
    check_form(tables)
    check_content(tables)
    check_regeneration(tables)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("zone tables OK")


if __name__ == "__main__":
    main()
