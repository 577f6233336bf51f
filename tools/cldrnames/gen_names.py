#!/usr/bin/env python3
"""Writes the country and language name tables of the interface
(desktop/resources/ui/names/regions.tsv and languages.tsv) from Debian's
unicode-cldr-core and iso-codes.

    python3 tools/cldrnames/gen_names.py [--cldr DIR] [--iso FILE] [--out DIR]

One key list per kind, one row per key: the key, then its name in English,
Russian, Korean and Simplified Chinese, then its name in its own language
(empty where that equals the English name). A name a locale lacks stays
empty; the program treats an empty name as none.

Region keys: the current ISO 3166-1 alpha-2 codes (iso-codes), the
exceptionally reserved codes AC CP CQ DG EA EZ IC TA UK UN, the user-assigned
XK and the transitional and withdrawn codes below. A code CLDR does not name
takes the name of its one replacement (supplementalMetadata's territory
aliases: DD is Germany, UK the United Kingdom); several replacements, or
none, leave it empty.

Language keys: every two- and three-letter language code that the English
locale names, plus the individual languages that CLDR maps to a
macrolanguage (cmn, khk, ekk, lvs, ...), which take the macrolanguage's name.
"""

import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_CLDR = "/usr/share/unicode/cldr/common"
DEFAULT_ISO = "/usr/share/iso-codes/json/iso_3166-1.json"
DEFAULT_OUT = os.path.join(REPO, "desktop", "resources", "ui", "names")

LOCALES = ("en", "ru", "ko", "zh")  # zh is Simplified Chinese in CLDR
RESERVED = ["AC", "CP", "CQ", "DG", "EA", "EZ", "IC", "TA", "UK", "UN"]
USER_ASSIGNED = ["XK"]
WITHDRAWN = ["AN", "BU", "CS", "DD", "DY", "FQ", "FX", "HV", "JT", "MI", "NH", "NQ", "NT",
             "PC", "PU", "PZ", "RH", "SU", "TP", "VD", "WK", "YD", "YU", "ZR"]


class Cldr:
    def __init__(self, root):
        self.root = root
        self._files = {}
        meta = ET.parse(os.path.join(root, "supplemental", "supplementalMetadata.xml"))
        self.territory_alias = {}
        for a in meta.iter("territoryAlias"):
            self.territory_alias[a.get("type")] = a.get("replacement", "").split()
        self.language_alias = {}
        for a in meta.iter("languageAlias"):
            if a.get("reason") == "macrolanguage":
                self.language_alias[a.get("type")] = a.get("replacement", "")
        likely = ET.parse(os.path.join(root, "supplemental", "likelySubtags.xml"))
        self.likely = {s.get("from"): s.get("to") for s in likely.iter("likelySubtag")}

    def names(self, locale, kind):
        """The display names of one kind ("territories" or "languages") that a
        locale file defines itself (no alternative forms)."""
        # Both kinds from one read that stops after the display names:
        # parsing the (large) locale files is most of the work.
        if locale not in self._files:
            path = os.path.join(self.root, "main", locale + ".xml")
            both = {"territories": {}, "languages": {}}
            if os.path.exists(path):
                tags = {"territory": "territories", "language": "languages"}
                inside = []
                for event, e in ET.iterparse(path, events=("start", "end")):
                    if e.tag in both:
                        if event == "start":
                            inside.append(e.tag)
                        else:
                            inside.pop()
                    elif event == "end" and inside and tags.get(e.tag) == inside[-1]:
                        if e.get("alt") is None and e.text:
                            both[inside[-1]][e.get("type")] = e.text
                    elif event == "end" and e.tag == "localeDisplayNames":
                        break
            self._files[locale] = both
        return self._files[locale][kind]

    def chain(self, locale_id):
        """Locale files to read for a full locale id (de_Latn_AT), most
        specific first, as CLDR inherits them."""
        parts = locale_id.split("_")
        lang = parts[0]
        script = next((p for p in parts[1:] if len(p) == 4), None)
        region = next((p for p in parts[1:] if len(p) in (2, 3) and p.isupper()), None)
        out = []
        for cand in ([lang, script, region], [lang, region], [lang, script], [lang]):
            name = "_".join(p for p in cand if p)
            if name not in out and os.path.exists(os.path.join(self.root, "main", name + ".xml")):
                out.append(name)
        return out


def region_name(cldr, locale, code):
    own = cldr.names(locale, "territories")
    if code in own:
        return own[code]
    repl = cldr.territory_alias.get(code, [])
    if len(repl) == 1 and repl[0] in own:
        return own[repl[0]]
    return ""


def language_name(cldr, locale, code):
    own = cldr.names(locale, "languages")
    if code in own:
        return own[code]
    macro = cldr.language_alias.get(code)
    if macro and macro in own:
        return own[macro]
    return ""


def native_region(cldr, code, english):
    target = code
    if code not in cldr.names("en", "territories"):
        repl = cldr.territory_alias.get(code, [])
        if len(repl) != 1:
            return ""
        target = repl[0]
    full = cldr.likely.get("und_" + target)
    if not full:
        return ""
    for loc in cldr.chain(full):
        name = cldr.names(loc, "territories").get(target)
        if name:
            return "" if name == english else name
    return ""


def native_language(cldr, code, english):
    target = cldr.language_alias.get(code, code)
    full = cldr.likely.get(target)
    locs = cldr.chain(full) if full else []
    if target not in locs and os.path.exists(os.path.join(cldr.root, "main", target + ".xml")):
        locs.append(target)
    for loc in locs:
        name = cldr.names(loc, "languages").get(target)
        if name:
            return "" if name == english else name
    return ""


def clean(s):
    if "\t" in s or "\n" in s:
        raise SystemExit("a CLDR name holds a tab or a line break: %r" % s)
    return s


def write(path, header, rows):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        for line in header:
            f.write("# " + line + "\n")
        for row in rows:
            f.write("\t".join(clean(c) for c in row) + "\n")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cldr", default=DEFAULT_CLDR)
    ap.add_argument("--iso", default=DEFAULT_ISO)
    ap.add_argument("--out", default=DEFAULT_OUT)
    a = ap.parse_args()

    cldr = Cldr(a.cldr)
    version = "?"
    dtd = os.path.join(a.cldr, "dtd", "ldml.dtd")
    if os.path.exists(dtd):
        for line in open(dtd, encoding="utf-8"):
            if "cldrVersion" in line and "#FIXED" in line:
                version = line.split('"')[1]
                break
    with open(a.iso, encoding="utf-8") as f:
        current = [e["alpha_2"] for e in json.load(f)["3166-1"]]

    regions = sorted(set(current) | set(RESERVED) | set(USER_ASSIGNED) | set(WITHDRAWN))
    region_rows = []
    for code in regions:
        names = [region_name(cldr, loc, code) for loc in LOCALES]
        region_rows.append([code] + names + [native_region(cldr, code, names[0])])

    english = cldr.names("en", "languages")
    codes = {c for c in english if c.isalpha() and c.islower() and len(c) in (2, 3)}
    codes |= {c for c in cldr.language_alias
              if len(c) == 3 and c.isalpha() and cldr.language_alias[c] in english}
    language_rows = []
    for code in sorted(codes, key=lambda c: (len(c), c)):
        names = [language_name(cldr, loc, code) for loc in LOCALES]
        language_rows.append([code] + names + [native_language(cldr, code, names[0])])

    src = "Unicode CLDR %s (unicode-cldr-core) and iso-codes" % version
    cols = "key, English, Russian, Korean, Simplified Chinese, own name (empty when it is the English one)"
    write(os.path.join(a.out, "regions.tsv"),
          ["Generated by tools/cldrnames/gen_names.py; do not edit.", "Source: " + src + ".",
           "Columns: " + cols + "."], region_rows)
    write(os.path.join(a.out, "languages.tsv"),
          ["Generated by tools/cldrnames/gen_names.py; do not edit.", "Source: " + src + ".",
           "Columns: " + cols + "."], language_rows)
    print("regions: %d, languages: %d (%d two-letter)" % (
        len(region_rows), len(language_rows), sum(1 for r in language_rows if len(r[0]) == 2)))


if __name__ == "__main__":
    sys.exit(main())
