#!/usr/bin/env python3
"""Builds the country tables the geo component embeds, from the system's
tzdata and CLDR files. Run it once when those packages move to a new
release, then commit the result; the program never reads the system copies.

    python3 tools/zones/gen_zone_tables.py            # writes the tables
    python3 tools/zones/gen_zone_tables.py --out DIR  # writes them elsewhere

Inputs (Debian packages tzdata and unicode-cldr-core):
    /usr/share/zoneinfo/{tzdata.zi,zone1970.tab,zone.tab,iso3166.tab}
    /usr/share/unicode/cldr/common/supplemental/windowsZones.xml

Outputs, one record per line, fields separated by a tab, lines beginning
with "#" are comments:
    countries.tsv       code, English name   (ISO 3166-1 alpha-2 plus XK)
    zone_countries.tsv  zone or link name, country codes separated by spaces
    windows_zones.tsv   Windows zone id, country codes separated by spaces
                        (the second field may be empty)
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

ZONEINFO = "/usr/share/zoneinfo"
CLDR_SUPPLEMENTAL = "/usr/share/unicode/cldr/common/supplemental"
CLDR_DTD = "/usr/share/unicode/cldr/common/dtd/ldmlSupplemental.dtd"
REPO = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "desktop", "internal", "geo", "tables")

# Bouvet Island and Heard Island are uninhabited: no listener is there.
DROPPED_COUNTRIES = {"BV", "HM"}
# Kosovo has no ISO code yet, but its stations and listeners exist.
EXTRA_COUNTRIES = {"XK": "Kosovo"}

# Since tz 2024b the System V names are links to a real zone. Debian keeps
# them as stand-alone zones for compatibility, so the link a listener's
# setting really means is restored here.
SYSV_LINKS = {
    "CET": "Europe/Brussels",
    "EET": "Europe/Athens",
    "EST": "America/Panama",
    "HST": "Pacific/Honolulu",
    "MET": "Europe/Brussels",
    "MST": "America/Phoenix",
    "WET": "Europe/Lisbon",
}

# Names that say nothing about a country.
UNIVERSAL = {"UTC", "UCT", "GMT", "GMT0", "GMT+0", "GMT-0", "Greenwich",
             "Universal", "Zulu", "Factory"}
RULE_STYLE = re.compile(r"^[A-Z]{3}[0-9][A-Z]{3}$")  # EST5EDT and the like


def read_tab(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            rows.append(line.rstrip("\n").split("\t"))
    return rows


def tzdata_version():
    with open(os.path.join(ZONEINFO, "tzdata.zi"), encoding="utf-8") as f:
        first = f.readline().split()
    if first[:2] != ["#", "version"]:
        sys.exit("gen_zone_tables: tzdata.zi has no version line")
    return first[2]


def cldr_version():
    with open(CLDR_DTD, encoding="utf-8") as f:
        m = re.search(r'cldrVersion CDATA #FIXED "([^"]+)"', f.read())
    if not m:
        sys.exit("gen_zone_tables: no CLDR version in " + CLDR_DTD)
    return m.group(1)


def countries():
    names = {code: name for code, name in read_tab(os.path.join(ZONEINFO, "iso3166.tab"))}
    for code in DROPPED_COUNTRIES:
        names.pop(code)
    names.update(EXTRA_COUNTRIES)
    return dict(sorted(names.items()))


def zone_countries():
    z1970 = {r[2]: r[0].split(",") for r in read_tab(os.path.join(ZONEINFO, "zone1970.tab"))}
    ztab = {r[2]: r[0] for r in read_tab(os.path.join(ZONEINFO, "zone.tab"))}
    zones, links = set(), {}
    with open(os.path.join(ZONEINFO, "tzdata.zi"), encoding="utf-8") as f:
        for line in f:
            p = line.split()
            if p and p[0] == "Z":
                zones.add(p[1])
            elif p and p[0] == "L":
                links[p[2]] = p[1]
    for name, target in SYSV_LINKS.items():
        zones.discard(name)
        links[name] = target

    rows = {}
    for name in sorted(zones | set(links)):
        if name.startswith("Etc/") or name in UNIVERSAL or RULE_STYLE.match(name):
            continue
        if name in z1970:
            codes = z1970[name]
        elif name in ztab:
            codes = [ztab[name]]
        elif name in links:
            target = name
            while target in links:
                target = links[target]
            codes = z1970.get(target, [])
        else:
            codes = []
        if not codes:
            sys.exit("gen_zone_tables: no country for zone " + name)
        rows[name] = sorted(set(codes))
    return rows


def windows_zones():
    tree = ET.parse(os.path.join(CLDR_SUPPLEMENTAL, "windowsZones.xml"))
    rows = {}
    for z in tree.iter("mapZone"):
        codes = rows.setdefault(z.get("other"), set())
        if z.get("territory") not in ("001", "ZZ"):
            codes.add(z.get("territory"))
    return {k: sorted(v) for k, v in sorted(rows.items())}


def write(path, header, rows):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        for line in header:
            f.write("# " + line + "\n")
        for key, value in rows:
            f.write(key + "\t" + value + "\n")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    tz, cldr = tzdata_version(), cldr_version()
    gen = "Generated by tools/zones/gen_zone_tables.py; do not edit."
    known = countries()
    write(os.path.join(args.out, "countries.tsv"),
          [gen, "Source: tzdata %s iso3166.tab, without BV and HM, with XK." % tz],
          known.items())
    zc = zone_countries()
    write(os.path.join(args.out, "zone_countries.tsv"),
          [gen, "Source: tzdata %s zone1970.tab, zone.tab and the links of tzdata.zi." % tz],
          ((k, " ".join(v)) for k, v in zc.items()))
    wz = windows_zones()
    write(os.path.join(args.out, "windows_zones.tsv"),
          [gen, "Source: CLDR %s windowsZones.xml, without the regions 001 and ZZ." % cldr],
          ((k, " ".join(v)) for k, v in wz.items()))
    for table in (zc, wz):
        for codes in table.values():
            unknown = [c for c in codes if c not in known]
            if unknown:
                sys.exit("gen_zone_tables: unknown country codes %s" % unknown)
    print("countries %d, zone countries %d, windows zones %d (tzdata %s, CLDR %s)"
          % (len(known), len(zc), len(wz), tz, cldr))


if __name__ == "__main__":
    main()
