#!/usr/bin/env python3
"""Builds the built-in station list (desktop/resources/stations.csv) from two
public station datasets: the curated myMPD WebradioDB (public domain) and the
International Public Radio Directory, IPRD (MIT). See NOTICE at the root.

    python3 tools/stations/gen_stations.py [--data DIR] [--out FILE]

DIR holds "webradiodb/webradiodb-combined.min.json" and "iprd/streams/<cc>/*.m3u";
by default it is $SONAVEL_STATION_DATA, else ../shared/data/stations beside the
checkout. The output is byte-for-byte the same for the same datasets, and a
station keeps its identifier as long as its dataset key stays the same.

What goes in, in this order:
  1. Every usable curated station (a real http(s) stream without an expiring
     token, a country and a genre the dictionary knows).
  2. Directory stations until the list holds 1000: first enough Russian- and
     Korean-language ones, then at least a few of every dictionary genre, then
     round-robin over countries, least-served country first. Within a country
     the tool prefers https streams, stations with a logo, and genres the list
     holds least of.

Facts are never invented: coordinates stay empty (neither dataset has any),
languages come from the curated data or, for directory stations, from the
country when CLDR lists exactly one language for it, and stream formats come
from the curated codec or, failing that, from the stream's file extension.

Popularity: neither dataset counts listeners, so popularity only says how
many sources vouch for a station: 0.9 for a curated station the directory
also lists (same stream, or same name in the same country), 0.7 for other
curated stations, 0.4 for directory stations.
"""

import argparse
import glob
import hashlib
import json
import os
import re
import sys
import unicodedata
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_OUT = os.path.join(REPO, "desktop", "resources", "stations.csv")
GENRES_JSON = os.path.join(REPO, "desktop", "resources", "genres.json")
ISO_CODES = "/usr/share/iso-codes/json"
CLDR = "/usr/share/unicode/cldr/common"
LOGO_BASE = "https://jcorporation.github.io/webradiodb/db/pics/"

ROWS = 1000
MAX_STREAMS = 12
MAX_TAGS = 8
MAX_TAGLINE = 240
MIN_PER_GENRE = 3
MIN_LANGUAGE = {"ru": 30, "ko": 8}
POPULARITY_BOTH, POPULARITY_CURATED, POPULARITY_DIRECTORY = "0.9", "0.7", "0.4"

COLUMNS = ["id", "name", "genre", "city", "taglines", "names", "tags", "streams",
           "homepage", "logo", "languages", "country", "geo", "popularity", "source"]

# The curated set's codec words, onto the formats the list uses.
CODECS = {"MP3": "MP3", "MPEG": "MP3", "AAC": "AAC", "ACC": "AAC", "ADTS": "AAC",
          "AAC+": "HE-AAC", "HE-AAC": "HE-AAC", "OGG": "VORBIS"}
EXTENSIONS = {".mp3": "MP3", ".aac": "AAC", ".aacp": "HE-AAC", ".ogg": "VORBIS",
              ".oga": "VORBIS"}

# Query parameters that carry a session or a signature: such an address stops
# working within hours.
TOKEN_PARAMS = {"token", "rj-token", "rj-tok", "customtoken", "hdnts", "hdnea", "expires",
                "exp", "md5", "sig", "signature", "sid", "playsessionid", "session",
                "sessionid", "jwt", "wmsauthsign", "hash", "key-pair-id", "policy", "acl",
                "listeningsessionid", "aw_0_req_lsid"}
UNSUPPORTED_EXT = {".mpd", ".asx", ".wmv", ".wma", ".ram", ".rm"}

# Spellings in the curated data that no standard table holds, written out here
# rather than guessed.
LANGUAGE_FIXES = {"american english": "en", "brazilian portuguese": "pt",
                  "bahasa indonesia": "id", "bulgarien": "bg", "gr": "el", "france": "fr",
                  "spain": "es", "québec": "fr", "québécois": "fr"}
# Directory stations whose programme language is known and is not their
# country's: broadcasters for foreign listeners.
LANGUAGE_OVERRIDES = {
    "iprd:streams/kr/kr.m3u#AFN The Eagle Daegu 88.5": ["en"],
    "iprd:streams/kr/kr.m3u#AFN The Eagle Humphreys": ["en"],
    "iprd:streams/kr/kr.m3u#AFN The Eagle Kunsan": ["en"],
    "iprd:streams/kr/kr.m3u#Arirang FM": ["en"],
    "iprd:streams/kr/kr.m3u#BeFM 90.5": ["en"],
    "iprd:streams/kr/kr.m3u#Listen.moe": ["ja"],
}
COUNTRY_FIXES = {"uk": "GB", "usa": "US", "wales": "GB", "palestine": "PS",
                 "macedonia": "MK", "the russian federation": "RU"}


def fail(msg):
    sys.exit("gen_stations: " + msg)


# ---------------------------------------------------------------- reference tables

def load_genre_keys():
    """Normalised key -> genre identifier, built the way the catalog builds it."""
    with open(GENRES_JSON, encoding="utf-8") as f:
        doc = json.load(f)
    keys = {}
    for g in doc["genres"]:
        for text in [g["id"].replace("-", " "), g["names"]["en"], g["names"]["ru"]] + g["aliases"]:
            k = genre_key(text)
            if k:
                keys.setdefault(k, g["id"])
    return keys, [g["id"] for g in doc["genres"]]


def genre_key(text):
    out, gap = [], False
    for ch in text.lower().replace("ё", "е"):
        cat = unicodedata.category(ch)
        if cat[0] in "LM" or cat == "Nd":
            if gap and out:
                out.append(" ")
            gap = False
            out.append(ch)
        else:
            gap = True
    return "".join(out)


def cldr_names(kind):
    """Lower-cased display name -> code, from CLDR's English names and every
    language's own names; a name that means two things is dropped."""
    found = {}
    pattern = re.compile(r'<%s type="([A-Za-z0-9]+)"(?: alt="[a-z-]+")?>([^<]+)</%s>'
                         % (kind, kind))
    for path in sorted(glob.glob(os.path.join(CLDR, "main", "*.xml"))):
        base = os.path.basename(path)[:-4]
        if "_" in base:
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for code, name in pattern.findall(text):
            if kind == "language" and code != base and base != "en":
                continue  # only English names and each language's own name
            found.setdefault(name.strip().lower(), set()).add(code)
    return {n: next(iter(c)) for n, c in found.items() if len(c) == 1}


def language_table():
    table = cldr_names("language")
    with open(os.path.join(ISO_CODES, "iso_639-2.json"), encoding="utf-8") as f:
        for e in json.load(f)["639-2"]:
            code = e.get("alpha_2")
            if code:
                table[code] = code
                for name in e["name"].split(";"):
                    table.setdefault(name.strip().lower(), code)
    table.update(LANGUAGE_FIXES)
    return {k: v for k, v in table.items() if re.fullmatch(r"[a-z]{2,3}", v)}


def country_table():
    table = {k: v for k, v in cldr_names("territory").items() if re.fullmatch(r"[A-Z]{2}", v)}
    with open(os.path.join(ISO_CODES, "iso_3166-1.json"), encoding="utf-8") as f:
        entries = json.load(f)["3166-1"]
    codes = {e["alpha_2"] for e in entries} | {"XK"}  # Kosovo: no ISO code yet, but stations
    for e in entries:
        for key in ("name", "common_name", "official_name"):
            if key in e:
                table[e[key].lower()] = e["alpha_2"]
    table.update(COUNTRY_FIXES)
    return table, codes


def single_languages():
    """Country -> its one language, where CLDR's territory data leaves no doubt:
    one official language spoken by at least three quarters of the people, and
    no other language (English as a second language aside) spoken by a quarter
    or holding regional official status for a tenth."""
    tree = ET.parse(os.path.join(CLDR, "supplemental", "supplementalData.xml"))
    result = {}
    for t in tree.iter("territory"):
        langs = t.findall("languagePopulation")
        if not langs:
            continue
        official = [l for l in langs
                    if l.get("officialStatus") in ("official", "de_facto_official")]
        if len(official) != 1 or float(official[0].get("populationPercent", 0)) < 75:
            continue
        main = official[0].get("type")
        doubt = False
        for l in langs:
            if l is official[0]:
                continue
            pct = float(l.get("populationPercent", 0))
            if l.get("officialStatus") == "official_regional" and pct >= 10:
                doubt = True
            if pct >= 25 and not (l.get("type") == "en" and not l.get("officialStatus")):
                doubt = True
        if not doubt and re.fullmatch(r"[a-z]{2,3}", main):
            result[t.get("type")] = main
    return result


# ---------------------------------------------------------------- cleaning

def language_names(languages):
    """English names of languages with a two-letter code, as they would stand
    in a station name ("KBS World Arabic Radio"), mapped to the code."""
    names = {}
    with open(os.path.join(ISO_CODES, "iso_639-2.json"), encoding="utf-8") as f:
        for e in json.load(f)["639-2"]:
            if "alpha_2" in e:
                for name in e["name"].split(";"):
                    name = name.strip()
                    if re.fullmatch(r"[A-Z][a-z]{3,}", name):
                        names[name] = e["alpha_2"]
    return names


def directory_languages(source, name, country, single, named):
    """Languages of a directory station: a known exception, else a language
    its name announces, else its country's one language."""
    if source in LANGUAGE_OVERRIDES:
        return LANGUAGE_OVERRIDES[source]
    said = sorted({named[w] for w in re.findall(r"[A-Za-z]+", name) if w in named})
    if len(said) == 1:
        return said
    if said:
        return []
    return [single[country]] if country in single else []


def clean_text(text):
    text = "".join(" " if unicodedata.category(c)[0] in "CZ" else c for c in text or "")
    return " ".join(text.split())


def clean_url(url):
    """The address with a lower-case scheme, or None when it is not a usable
    stream address."""
    url = (url or "").strip()
    if not url or any(c.isspace() or ord(c) < 0x20 or c == '"' for c in url):
        return None
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname or "@" in parts.netloc:
        return None
    try:
        parts.port
    except ValueError:
        return None
    return scheme + url[len(parts.scheme):]


def has_expiring_token(url):
    parts = urllib.parse.urlsplit(url)
    path = parts.path.lower()
    if re.search(r"chunklist_w\d+", path):
        return True
    for name, _ in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
        n = name.lower()
        if n in TOKEN_PARAMS or n.startswith("auth") or "token" in n or "session" in n:
            return True
    return False


def stream_ok(url):
    if not url or has_expiring_token(url):
        return False
    ext = os.path.splitext(urllib.parse.urlsplit(url).path.lower())[1]
    return ext not in UNSUPPORTED_EXT


def format_of_extension(url):
    ext = os.path.splitext(urllib.parse.urlsplit(url).path.lower())[1]
    return EXTENSIONS.get(ext, "UNKNOWN")


def url_identity(url):
    parts = urllib.parse.urlsplit(url)
    host = (parts.hostname or "").lower()
    port = parts.port or (443 if parts.scheme == "https" else 80)
    return "%s:%d%s?%s" % (host, port, parts.path.rstrip("/"), parts.query)


def homepage_of(text):
    text = clean_text(text)
    if not text:
        return ""
    if not re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://", text):
        if not re.match(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+(/|$)", text):
            return ""
        text = "http://" + text  # the same address, written without its scheme
    return clean_url(text) or ""


def split_tags(raw):
    tags, seen = [], set()
    for t in raw:
        t = clean_text(t)
        if t and t.lower() not in seen:
            seen.add(t.lower())
            tags.append(t)
    return tags


def classify(tags, keys):
    ids = []
    for t in tags:
        g = keys.get(genre_key(t))
        if g and g not in ids:
            ids.append(g)
    return ids


def station_id(source):
    """"st_" and twelve base-36 digits, the first not 0, from the source key."""
    span = 35 * 36 ** 11
    n = 36 ** 11 + int.from_bytes(hashlib.sha256(source.encode()).digest(), "big") % span
    digits = ""
    while n:
        n, d = divmod(n, 36)
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"[d] + digits
    return "st_" + digits


# ---------------------------------------------------------------- datasets

def read_curated(path, genre_keys, languages, countries, single):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    failed = set(doc.get("webradioStatus", {}))
    stations = []
    for key in sorted(doc["webradios"]):
        if key in failed:
            continue
        e = doc["webradios"][key]
        country = countries.get(clean_text(e.get("Country")).lower())
        tags = split_tags(e.get("Genre") or [])
        genre_ids = classify(tags, genre_keys)
        streams = []
        candidates = [(e.get("StreamUri"), e.get("Codec"), e.get("Bitrate"))]
        for alt_key in sorted(e.get("alternativeStreams") or {}):
            a = e["alternativeStreams"][alt_key]
            candidates.append((a.get("StreamUri"), a.get("Codec"), a.get("Bitrate")))
        for uri, codec, bitrate in candidates:
            url = clean_url(uri)
            if not stream_ok(url):
                continue
            fmt = CODECS.get(clean_text(codec).upper()) or format_of_extension(url)
            rate = bitrate if isinstance(bitrate, int) and 0 < bitrate <= 1000 else 0
            streams.append((url, fmt, rate))
        name = clean_text(e.get("Name"))
        if not (country and genre_ids and streams and name):
            continue
        langs = []
        for word in e.get("Languages") or []:
            code = languages.get(clean_text(word).lower())
            if code and code not in langs:
                langs.append(code)
        if not langs and country in single:
            langs = [single[country]]
        image = clean_text(e.get("Image"))
        description = clean_text(e.get("Description"))
        stations.append({
            "source": "webradiodb:" + key,
            "name": name,
            "genre": genre_ids[0],
            "genre_ids": genre_ids,
            "tags": tags,
            "city": clean_text(e.get("Region")),
            "streams": streams,
            "homepage": homepage_of(e.get("Homepage")),
            "logo": clean_url(LOGO_BASE + urllib.parse.quote(image)) if image else "",
            "languages": langs,
            "country": country,
            "taglines": tagline_of(description, name, langs),
            "curated": True,
        })
    return stations


def tagline_of(description, name, langs):
    """A tagline only where its language is plain: Cyrillic text on a
    Russian-language station, or English text (ASCII with several common
    English words)."""
    if not description or description.lower() == name.lower() or len(description) > MAX_TAGLINE:
        return {}
    if re.search(r"[А-Яа-яЁё]", description) and "ru" in langs \
            and not re.search(r"[A-Za-z]{3,}", description):
        return {"ru": description}
    if description.isascii():
        words = set(re.findall(r"[a-z]+", description.lower()))
        english = {"the", "and", "of", "with", "from", "for", "is", "in", "to"}
        other = {"und", "der", "die", "das", "mit", "mehr", "de", "la", "le", "les", "et",
                 "el", "y", "het", "een", "och", "og", "il", "di", "da", "em", "com"}
        if len(words & english) >= 2 and not words & other:
            return {"en": description}
    return {}


ATTRIBUTE = re.compile(r'([A-Za-z-]+)="([^"]*)"')


def parse_extinf(line):
    """(attributes, name) of an "#EXTINF:-1 key="value" ...,Name" line."""
    attrs, end = {}, len("#EXTINF:")
    for m in ATTRIBUTE.finditer(line):
        attrs[m.group(1).lower()] = m.group(2)
        end = m.end()
    comma = line.find(",", end)
    return attrs, (line[comma + 1:] if comma >= 0 else "")


def read_directory(root, genre_keys, country_codes, single, named):
    entries = {}
    for path in sorted(glob.glob(os.path.join(root, "*", "*.m3u"))):
        rel = os.path.relpath(path, os.path.dirname(root)).replace(os.sep, "/")
        country = os.path.basename(os.path.dirname(path)).upper()
        if country not in country_codes:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [l.strip() for l in f]
        info = None
        for line in lines:
            if line.startswith("#EXTINF"):
                info = parse_extinf(line)
                continue
            if not line or line.startswith("#") or info is None:
                continue
            attrs, name = info
            logo, groups, name = attrs.get("tvg-logo", ""), attrs.get("group-title", ""), clean_text(name)
            info = None
            url = clean_url(line)
            if not name or not stream_ok(url):
                continue
            key = rel + "#" + name
            e = entries.get(key)
            if e is None:
                tags = split_tags(re.split(r"[;,]", groups))[:MAX_TAGS]
                genre_ids = classify(tags, genre_keys)
                if not genre_ids:
                    continue
                e = entries[key] = {
                    "source": "iprd:" + key,
                    "name": name,
                    "genre": genre_ids[0],
                    "genre_ids": genre_ids,
                    "tags": tags,
                    "city": "",
                    "streams": [],
                    "homepage": "",
                    "logo": clean_url(logo) or "",
                    "languages": directory_languages("iprd:" + key, name, country, single, named),
                    "country": country,
                    "taglines": {},
                    "curated": False,
                }
            if len(e["streams"]) < MAX_STREAMS:
                e["streams"].append((url, format_of_extension(url), 0))
    return list(entries.values())


# ---------------------------------------------------------------- selection

def https_first(streams, taken):
    seen, out = set(), []
    for s in sorted(streams, key=lambda s: not s[0].startswith("https://")):
        ident = url_identity(s[0])
        if ident in seen or ident in taken:
            continue
        seen.add(ident)
        out.append(s)
    return out[:MAX_STREAMS]


def select(curated, directory, genre_order):
    chosen, taken = [], set()
    dir_by_url = {}
    dir_by_name = {}
    for d in directory:
        for s in d["streams"]:
            dir_by_url.setdefault(url_identity(s[0]), d)
        dir_by_name.setdefault((d["country"], genre_key(d["name"])), d)

    used_dir = set()
    for c in curated:
        matches = {id(dir_by_url[url_identity(s[0])]) for s in c["streams"]
                   if url_identity(s[0]) in dir_by_url}
        twin = dir_by_name.get((c["country"], genre_key(c["name"])))
        if twin is not None:
            matches.add(id(twin))
        streams = https_first(c["streams"], taken)
        if not streams:
            continue
        c["streams"] = streams
        c["popularity"] = POPULARITY_BOTH if matches else POPULARITY_CURATED
        used_dir |= matches
        taken |= {url_identity(s[0]) for s in streams}
        chosen.append(c)
    if len(chosen) > ROWS:
        fail("%d curated stations, more than %d" % (len(chosen), ROWS))

    pool = []
    for d in directory:
        if id(d) in used_dir:
            continue
        d["streams"] = https_first(d["streams"], taken)
        if d["streams"]:
            d["popularity"] = POPULARITY_DIRECTORY
            pool.append(d)
    pool.sort(key=lambda d: d["source"])

    genre_count = {g: 0 for g in genre_order}
    country_count = {}
    lang_count = {}
    for s in chosen:
        genre_count[s["genre"]] += 1
        country_count[s["country"]] = country_count.get(s["country"], 0) + 1
        for l in s["languages"]:
            lang_count[l] = lang_count.get(l, 0) + 1

    def quality(d):
        return (not d["streams"][0][0].startswith("https://"), not d["logo"],
                genre_count[d["genre"]], d["source"])

    def take(d):
        pool.remove(d)
        d["streams"] = https_first(d["streams"], taken)
        if not d["streams"]:
            return
        taken.update(url_identity(s[0]) for s in d["streams"])
        chosen.append(d)
        genre_count[d["genre"]] += 1
        country_count[d["country"]] = country_count.get(d["country"], 0) + 1
        for l in d["languages"]:
            lang_count[l] = lang_count.get(l, 0) + 1

    for lang, want in sorted(MIN_LANGUAGE.items()):
        while lang_count.get(lang, 0) < want and len(chosen) < ROWS:
            cands = [d for d in pool if lang in d["languages"]]
            if not cands:
                break
            take(min(cands, key=lambda d: (country_count.get(d["country"], 0),) + quality(d)))
    for g in genre_order:
        while genre_count[g] < MIN_PER_GENRE and len(chosen) < ROWS:
            cands = [d for d in pool if d["genre"] == g]
            if not cands:
                break
            take(min(cands, key=lambda d: (country_count.get(d["country"], 0),) + quality(d)))
    by_country = {}
    for d in pool:
        by_country.setdefault(d["country"], []).append(d)
    while len(chosen) < ROWS and by_country:
        country = min(by_country, key=lambda c: (country_count.get(c, 0), c))
        best = min(by_country[country], key=quality)
        by_country[country].remove(best)
        if not by_country[country]:
            del by_country[country]
        take(best)
    if len(chosen) != ROWS:
        fail("only %d usable stations, want %d" % (len(chosen), ROWS))
    return chosen


# ---------------------------------------------------------------- writing

def escape(text):
    """Every text of the list is percent-decoded when read: write the percent
    sign and the three separators so that they come back as themselves."""
    return (text.replace("%", "%25").replace(";", "%3B").replace("|", "%7C")
            .replace("=", "%3D"))


def csv_field(text):
    if any(c in text for c in ',"\n\r'):
        return '"' + text.replace('"', '""') + '"'
    return text


def row_of(s):
    streams = ";".join("|".join(["", escape(url), "", escape(fmt), str(rate)])
                       for url, fmt, rate in s["streams"])
    taglines = ";".join(lang + "=" + escape(t) for lang, t in sorted(s["taglines"].items()))
    values = {
        "id": station_id(s["source"]),
        "name": escape(s["name"]),
        "genre": escape(s["genre"]),
        "city": escape(s["city"]),
        "taglines": taglines,
        "names": "",
        "tags": ";".join(escape(t) for t in s["tags"][:MAX_TAGS]),
        "streams": streams,
        "homepage": escape(s["homepage"]) if s["homepage"] not in
                    {x[0] for x in s["streams"]} else "",
        "logo": escape(s["logo"]),
        "languages": ";".join(s["languages"]),
        "country": s["country"],
        "geo": "",
        "popularity": s["popularity"],
        "source": s["source"],
    }
    return ",".join(csv_field(values[c]) for c in COLUMNS)


def default_data_dir():
    env = os.environ.get("SONAVEL_STATION_DATA")
    if env:
        return env
    return os.path.normpath(os.path.join(REPO, "..", "shared", "data", "stations"))


def main():
    ap = argparse.ArgumentParser(description="Build the built-in station list.")
    ap.add_argument("--data", default=default_data_dir())
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    curated_path = os.path.join(args.data, "webradiodb", "webradiodb-combined.min.json")
    directory_root = os.path.join(args.data, "iprd", "streams")
    if not os.path.exists(curated_path) or not os.path.isdir(directory_root):
        fail("no station datasets under " + args.data)

    genre_keys, genre_order = load_genre_keys()
    languages = language_table()
    countries, country_codes = country_table()
    single = single_languages()
    curated = read_curated(curated_path, genre_keys, languages, countries, single)
    directory = read_directory(directory_root, genre_keys, country_codes, single,
                               language_names(languages))
    stations = select(curated, directory, genre_order)

    ids = [station_id(s["source"]) for s in stations]
    if len(set(ids)) != len(ids):
        fail("two sources give the same identifier")
    text = ",".join(COLUMNS) + "\n" + "".join(row_of(s) + "\n" for s in stations)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(tmp, args.out)
    print("%d stations (%d curated), %d countries, %d genres -> %s" % (
        len(stations), sum(1 for s in stations if s["curated"]),
        len({s["country"] for s in stations}), len({s["genre"] for s in stations}),
        os.path.relpath(args.out, os.getcwd())))


if __name__ == "__main__":
    main()
