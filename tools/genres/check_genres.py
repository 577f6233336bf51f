#!/usr/bin/env python3
"""Checks the shipped genre dictionary strictly. The program reads it
leniently (an error there would silently shrink the vocabulary), so every
rule the catalog relies on is held here: the structure, the groups and
genres with their English and Russian names in order, the alias counts, a
name in every language, and keys that no two genres claim."""

import json
import os
import re
import sys
import unicodedata

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PATH = os.path.join(REPO, "desktop", "resources", "genres.json")
LANGS = ["en", "ru", "de", "es", "fr", "pt-BR", "ko", "zh-Hans"]
TOTAL_ALIASES = 1177
DISTINCT_KEYS = 1268

GROUPS = [
    ("acoustic-folk-academic", "Acoustic, Folk and Academic",
     "Акустические, фольклорные и академические жанры"),
    ("afro-american-soul", "African-American and Soul Roots", "Афроамериканские и соул-истоки"),
    ("rock-alternative", "Rock and Alternative", "Рок и альтернативные направления"),
    ("electronic", "Electronic Music", "Электронная музыка (EDM и Underground)"),
    ("hip-hop-urban-pop", "Hip-hop, Urban and Pop Culture", "Хип-хоп, урбан и поп-культура"),
    ("afro-caribbean-latin", "Afro-Caribbean and Latin American Rhythms",
     "Афро-карибские и латиноамериканские ритмы"),
    ("other", "Other", "Разное"),
]

GENRES = [  # id, group, English, Russian, alias count
    ("pop", "hip-hop-urban-pop", "Pop", "Поп", 38),
    ("rock", "rock-alternative", "Rock", "Рок", 15),
    ("classic-rock", "rock-alternative", "Classic Rock", "Классик-рок", 4),
    ("hard-rock", "rock-alternative", "Hard Rock", "Хард-рок", 2),
    ("alternative", "rock-alternative", "Alternative", "Альтернатива", 15),
    ("indie", "rock-alternative", "Indie", "Инди", 7),
    ("punk", "rock-alternative", "Punk", "Панк", 7),
    ("metal", "rock-alternative", "Metal", "Метал", 11),
    ("electronic", "electronic", "Electronic", "Электронная", 22),
    ("dance", "electronic", "Dance", "Танцевальная", 25),
    ("house", "electronic", "House", "Хаус", 13),
    ("techno", "electronic", "Techno", "Техно", 10),
    ("trance", "electronic", "Trance", "Транс", 9),
    ("drum-and-bass", "electronic", "Drum and Bass", "Драм-н-бейс", 9),
    ("ambient", "electronic", "Ambient", "Эмбиент", 15),
    ("chillout", "electronic", "Chillout", "Чилаут", 21),
    ("easy-listening", "acoustic-folk-academic", "Easy Listening", "Легкая музыка", 17),
    ("adult-contemporary", "hip-hop-urban-pop", "Adult Contemporary", "Взрослая современная", 15),
    ("jazz", "afro-american-soul", "Jazz", "Джаз", 21),
    ("blues", "afro-american-soul", "Blues", "Блюз", 8),
    ("rnb", "afro-american-soul", "R&B and Soul", "R&B и соул", 18),
    ("hip-hop", "hip-hop-urban-pop", "Hip-hop", "Хип-хоп", 20),
    ("reggae", "afro-caribbean-latin", "Reggae", "Регги", 11),
    ("country", "acoustic-folk-academic", "Country", "Кантри", 17),
    ("folk", "acoustic-folk-academic", "Folk", "Фолк", 17),
    ("world", "acoustic-folk-academic", "World", "Мировая", 66),
    ("latin", "afro-caribbean-latin", "Latin", "Латино", 76),
    ("regional-mexican", "afro-caribbean-latin", "Regional Mexican", "Региональная мексиканская", 40),
    ("schlager", "hip-hop-urban-pop", "Schlager", "Шлягер", 23),
    ("classical", "acoustic-folk-academic", "Classical", "Классика", 35),
    ("soundtracks", "acoustic-folk-academic", "Soundtracks", "Саундтреки", 22),
    ("oldies", "other", "Oldies", "Ретро", 82),
    ("disco", "afro-american-soul", "Disco", "Диско", 15),
    ("christian", "acoustic-folk-academic", "Christian", "Христианская", 51),
    ("religion", "other", "Religion", "Религия", 44),
    ("christmas", "other", "Christmas", "Рождество", 33),
    ("news", "other", "News", "Новости", 46),
    ("talk", "other", "Talk", "Разговорное", 43),
    ("culture", "other", "Culture", "Культура", 27),
    ("sports", "other", "Sports", "Спорт", 45),
    ("humor", "other", "Humor", "Юмор", 22),
    ("kids", "other", "Kids", "Детское", 26),
    ("audiobooks", "other", "Audiobooks", "Аудиокниги", 38),
    ("chanson", "acoustic-folk-academic", "Chanson", "Шансон", 30),
    ("variety", "other", "Variety", "Разная", 46),
]

# Keys that must lead to these genres, and words that must stay no one's key.
TELLING = {
    "top 40": "pop", "chr": "pop", "hits": "pop", "k pop": "pop", "pop music": "pop",
    "80s": "oldies", "90s": "oldies", "classic hits": "oldies", "ретро": "oldies",
    "african music": "world", "bollywood": "world", "greek": "world", "arabic": "world",
    "anime": "soundtracks", "r b": "rnb", "soul": "rnb", "dnb": "drum-and-bass",
    "drum n bass": "drum-and-bass", "drum and bass": "drum-and-bass", "lofi": "chillout",
    "various": "variety", "information": "news", "hip hop": "hip-hop", "jazz": "jazz",
}
NO_KEY = ["music", "public radio", "entertainment", "misc", "other", "jazz blues classics"]
ID = re.compile(r"^[a-z0-9-]+$")
failures = []


def fail(msg):
    failures.append(msg)


def normalize_key(text):
    """Lower case, ё as е, letters, digits and marks kept, other runs one space."""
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


def no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError("repeated member %r" % k)
        seen[k] = v
    return seen


def check_members(where, obj, want):
    if not isinstance(obj, dict) or sorted(obj) != sorted(want):
        fail("%s: members %r, want %r" % (where, sorted(obj) if isinstance(obj, dict) else obj,
                                           sorted(want)))
        return False
    return True


def check_names(where, names, en, ru):
    if not check_members(where + " names", names, LANGS):
        return
    for lang in LANGS:
        v = names[lang]
        if not isinstance(v, str) or not v.strip() or v != v.strip():
            fail("%s: bad %s name %r" % (where, lang, v))
    if names["en"] != en or names["ru"] != ru:
        fail("%s: names %r / %r, want %r / %r" % (where, names["en"], names["ru"], en, ru))


def main():
    with open(PATH, encoding="utf-8") as f:
        try:
            doc = json.load(f, object_pairs_hook=no_duplicates)
        except ValueError as e:
            sys.exit("FAIL: genres.json does not decode strictly: %s" % e)
    if not check_members("document", doc, ["version", "groups", "genres"]) or doc["version"] != 1:
        sys.exit("FAIL: " + "; ".join(failures or ["version must be 1"]))

    groups, genres = doc["groups"], doc["genres"]
    if [g.get("id") for g in groups] != [g[0] for g in GROUPS]:
        fail("groups are %r" % [g.get("id") for g in groups])
    for g, (gid, en, ru) in zip(groups, GROUPS):
        if check_members("group " + gid, g, ["id", "names"]):
            check_names("group " + gid, g["names"], en, ru)

    if [g.get("id") for g in genres] != [g[0] for g in GENRES]:
        fail("genres are %r" % [g.get("id") for g in genres])
    keys, total = {}, 0
    for g, (gid, group, en, ru, count) in zip(genres, GENRES):
        if not check_members("genre " + gid, g, ["id", "group", "names", "aliases"]):
            continue
        if not ID.match(gid):
            fail("genre %r: identifier form" % gid)
        if g["group"] != group:
            fail("genre %s: group %r, want %r" % (gid, g["group"], group))
        check_names("genre " + gid, g["names"], en, ru)
        aliases = g["aliases"]
        total += len(aliases)
        if len(aliases) != count:
            fail("genre %s: %d aliases, want %d" % (gid, len(aliases), count))
        texts = [gid.replace("-", " "), g["names"]["en"], g["names"]["ru"]] + aliases
        # A text repeating a key of its own genre is caught by the key count.
        for text in texts:
            if not isinstance(text, str) or text != text.strip() or not normalize_key(text):
                fail("genre %s: bad key text %r" % (gid, text))
                continue
            key = normalize_key(text)
            owner = keys.setdefault(key, gid)
            if owner != gid:
                fail("key %r of %s is already %s's" % (key, gid, owner))
    if total != TOTAL_ALIASES:
        fail("%d aliases, want %d" % (total, TOTAL_ALIASES))
    if len(keys) != DISTINCT_KEYS:
        fail("%d distinct keys, want %d" % (len(keys), DISTINCT_KEYS))
    for key, want in TELLING.items():
        if keys.get(key) != want:
            fail("key %r leads to %r, want %r" % (key, keys.get(key), want))
    for word in NO_KEY:
        if normalize_key(word) in keys:
            fail("%r must be no genre's key" % word)

    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("genre dictionary OK: %d genres, %d groups, %d aliases, %d keys"
          % (len(genres), len(groups), total, len(keys)))


if __name__ == "__main__":
    main()
