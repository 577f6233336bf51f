#!/usr/bin/env python3
"""Checks the committed built-in station list the way the program will read
it: strict CSV, the required columns, 1000 complete rows, identifiers of the
catalog form that follow from each row's source key, fields that percent-decode
cleanly, stream addresses the seed catalog accepts (lower-case http or https
schemes), formats from the fixed set, genres of the dictionary, a real spread
of countries and languages, and (when the datasets are at hand) that
regenerating the list gives the same bytes."""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
CSV_PATH = os.path.join(REPO, "desktop", "resources", "stations.csv")
GENRES = os.path.join(REPO, "desktop", "resources", "genres.json")
COUNTRIES = os.path.join(REPO, "desktop", "internal", "geo", "tables", "countries.tsv")

REQUIRED = ["id", "name", "genre", "city", "taglines", "names", "tags", "streams",
            "homepage", "logo", "languages", "country", "geo", "popularity"]
ROWS = 1000
MIN_COUNTRIES = 30
MIN_LANGUAGE = {"ru": 10, "ko": 5}
FORMATS = {"MP3", "AAC", "HE-AAC", "VORBIS", "UNKNOWN"}
LANGUAGE_TAG = re.compile(r"^([a-z]{2,3})(-([A-Z]{2}|[0-9]{3}))?$")
STATION_ID = re.compile(r"^st_[1-9a-z][0-9a-z]{11}$")
failures = []


def fail(msg):
    failures.append(msg)


class CSVError(Exception):
    pass


def read_csv(text):
    """Records of the list's CSV dialect: quoted fields may hold commas,
    quotes (doubled) and line breaks; a quote inside an unquoted field is an
    error; CR before LF is accepted; blank lines are skipped."""
    records, i, n = [], 0, len(text)
    while i < n:
        if text[i] == "\n" or text.startswith("\r\n", i):
            i += 1 if text[i] == "\n" else 2
            continue
        fields = []
        while True:
            if i < n and text[i] == '"':
                i += 1
                buf = []
                while True:
                    j = text.find('"', i)
                    if j < 0:
                        raise CSVError("unterminated quoted field in record %d" % (len(records) + 1))
                    buf.append(text[i:j])
                    if text.startswith('""', j):
                        buf.append('"')
                        i = j + 2
                        continue
                    i = j + 1
                    break
                field = "".join(buf)
                if i < n and text[i] not in ",\r\n":
                    raise CSVError("text after a quoted field in record %d" % (len(records) + 1))
            else:
                j = i
                while j < n and text[j] not in ",\n" and not text.startswith("\r\n", j):
                    j += 1
                field = text[i:j]
                if '"' in field:
                    raise CSVError("bare quote in record %d" % (len(records) + 1))
                i = j
            fields.append(field)
            if i < n and text[i] == ",":
                i += 1
                continue
            if text.startswith("\r\n", i):
                i += 2
            elif i < n:
                i += 1
            break
        records.append(fields)
    return records


def decode(text, where):
    """Percent-decoding as the reader does it; every percent sign in the list
    must start a valid escape, so no text is left half-decoded."""
    if re.search(r"%(?![0-9A-Fa-f]{2})", text):
        fail("%s: stray percent sign in %r" % (where, text))
        return text
    try:
        return urllib.parse.unquote_to_bytes(text.replace("+", "%2B")).decode("utf-8")
    except UnicodeDecodeError:
        fail("%s: %r does not decode to UTF-8" % (where, text))
        return text


def derived_id(source):
    n = 36 ** 11 + int.from_bytes(hashlib.sha256(source.encode()).digest(), "big") % (35 * 36 ** 11)
    digits = ""
    while n:
        n, d = divmod(n, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
    return "st_" + digits


def check_address(where, text, stream):
    url = decode(text, where)
    if not re.match(r"^https?://", url):
        fail("%s: address %r does not begin with a lower-case http or https scheme" % (where, url))
        return
    parts = urllib.parse.urlsplit(url)
    if not parts.hostname:
        fail("%s: address %r has no host" % (where, url))
    if stream and re.search(r"(?i)[?&](token|hdnts|expires|sig|signature|playsessionid)=", url):
        fail("%s: address %r carries an expiring token" % (where, url))


def check_row(n, row, genre_ids, countries):
    where = "row %d (%s)" % (n, row.get("id"))
    sid = row["id"]
    if not STATION_ID.match(sid):
        fail("%s: identifier not of the form st_ and twelve base-36 digits, no leading 0" % where)
    elif int(sid[3:], 36) >= 2 ** 63:
        fail("%s: identifier does not fit 64 bits" % where)
    if not row["source"] or derived_id(row["source"]) != sid:
        fail("%s: identifier does not follow from the source key %r" % (where, row["source"]))
    if not decode(row["name"], where).strip():
        fail("%s: empty name" % where)
    genre = decode(row["genre"], where)
    if genre not in genre_ids:
        fail("%s: genre %r is not a dictionary genre" % (where, genre))
    decode(row["city"], where)
    for tag in row["tags"].split(";") if row["tags"] else []:
        if not decode(tag, where):
            fail("%s: empty tag" % where)
    if row["names"]:
        fail("%s: the names column is left empty" % where)
    for entry in row["taglines"].split(";") if row["taglines"] else []:
        lang, eq, text = entry.partition("=")
        if not eq or lang not in ("en", "ru") or not decode(text, where):
            fail("%s: bad tagline entry %r" % (where, entry))

    entries = row["streams"].split(";")
    if not 1 <= len(entries) <= 12:
        fail("%s: %d streams" % (where, len(entries)))
    for entry in entries:
        parts = entry.split("|")
        if len(parts) != 5:
            fail("%s: stream entry %r does not have five parts" % (where, entry))
            continue
        title, address, ident, fmt, bitrate = parts
        if title or ident:
            fail("%s: stream title and identifier stay empty" % where)
        check_address(where, address, True)
        if decode(fmt, where) not in FORMATS:
            fail("%s: format %r" % (where, fmt))
        if not re.fullmatch(r"0|[1-9][0-9]{0,3}", bitrate):
            fail("%s: bitrate %r" % (where, bitrate))
    for col in ("homepage", "logo"):
        if row[col]:
            check_address(where + " " + col, row[col], False)
    for lang in row["languages"].split(";") if row["languages"] else []:
        if not LANGUAGE_TAG.match(decode(lang, where)):
            fail("%s: language %r" % (where, lang))
    if row["country"] not in countries:
        fail("%s: country %r" % (where, row["country"]))
    if row["geo"]:
        fail("%s: geo must stay empty (no source has coordinates)" % where)
    try:
        pop = float(row["popularity"])
        if not 0 <= pop <= 1:
            raise ValueError
    except ValueError:
        fail("%s: popularity %r" % (where, row["popularity"]))


def check_list(text, genre_ids, countries):
    try:
        records = read_csv(text)
    except CSVError as e:
        fail("CSV: %s" % e)
        return
    header = records[0]
    for col in REQUIRED:
        if header.count(col) != 1:
            fail("header: column %r appears %d times" % (col, header.count(col)))
    if header[-1] != "source":
        fail("header: the last column is %r, want source" % header[-1])
    rows = []
    for n, rec in enumerate(records[1:], 1):
        if len(rec) != len(header):
            fail("row %d: %d fields, header has %d" % (n, len(rec), len(header)))
            continue
        rows.append(dict(zip(header, rec)))
    if len(rows) != ROWS:
        fail("%d rows, want %d" % (len(rows), ROWS))
    seen = set()
    for n, row in enumerate(rows, 1):
        if row["id"] in seen:
            fail("row %d: identifier %s repeated" % (n, row["id"]))
        seen.add(row["id"])
        check_row(n, row, genre_ids, countries)

    used = {row["country"] for row in rows}
    if len(used) < MIN_COUNTRIES:
        fail("%d countries, want at least %d" % (len(used), MIN_COUNTRIES))
    for lang, want in MIN_LANGUAGE.items():
        got = sum(1 for r in rows if lang in r["languages"].split(";"))
        if got < want:
            fail("%d stations in language %s, want at least %d" % (got, lang, want))
    curated = [float(r["popularity"]) for r in rows if r["source"].startswith("webradiodb:")]
    directory = [float(r["popularity"]) for r in rows if r["source"].startswith("iprd:")]
    if len(curated) + len(directory) != len(rows):
        fail("every source names the curated set or the directory")
    if curated and directory and min(curated) <= max(directory):
        fail("curated stations must rank above directory stations")


def data_dir():
    env = os.environ.get("SONAVEL_STATION_DATA")
    return env or os.path.normpath(os.path.join(REPO, "..", "shared", "data", "stations"))


def check_regeneration(text):
    data = data_dir()
    if not os.path.isdir(os.path.join(data, "iprd")):
        print("regeneration check skipped: no station datasets at %s "
              "(set SONAVEL_STATION_DATA)" % data)
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stations.csv")
        r = subprocess.run([sys.executable, os.path.join(HERE, "gen_stations.py"),
                            "--data", data, "--out", out], capture_output=True, text=True)
        if r.returncode != 0:
            fail("generator failed: " + r.stderr.strip())
            return
        with open(out, encoding="utf-8", newline="") as f:
            if f.read() != text:
                fail("regenerating from %s gives a different list" % data)


def main():
    with open(CSV_PATH, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        sys.exit("FAIL: stations.csv is not UTF-8: %s" % e)
    with open(GENRES, encoding="utf-8") as f:
        genre_ids = {g["id"] for g in json.load(f)["genres"]}
    with open(COUNTRIES, encoding="utf-8") as f:
        countries = {l.split("\t")[0] for l in f if l.strip() and not l.startswith("#")}
    check_list(text, genre_ids, countries)
    check_regeneration(text)
    for f in failures[:50]:
        print("FAIL: " + f)
    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)
    print("station list OK")


if __name__ == "__main__":
    main()
