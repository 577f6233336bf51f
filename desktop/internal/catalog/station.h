// The catalog's record of one station, with its display-name rules.
//
// The catalog reader and the station repository build it from the snapshot
// database, the built-in station list from its rows, and the seed overlay
// merges the two. Every builder runs `applyDisplayName` once on a fresh
// record; records handed out are plain values and are not changed in place
// afterwards (`Slim` and `WithDetail` return copies).
//
//   Station s = ...;
//   ui.Title(s.NameFor(lang));              // "en" name, else Name
//   Station playable = s.WithDetail(detail);
//
// Pure values; any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::catalog {

struct Link {
  std::string Label;  // "label"
  std::string URL;    // "url"
  bool operator==(const Link&) const = default;
};

struct Stream {
  std::string Title;    // "title"
  std::string URL;      // "url"
  std::string ID;       // "id", omitted when empty
  std::string Format;   // "format", omitted when empty: "audio/mpeg", "aac"…
  int64_t Bitrate = 0;  // "bitrate" in kbit/s, omitted when zero
  bool operator==(const Stream&) const = default;
};

// The five detail fields of a station; no serialised form.
struct Detail {
  std::string StreamURL;
  std::vector<Stream> Streams;
  std::string LogoURL;
  std::string Homepage;
  std::string SourceURL;
  bool operator==(const Detail&) const = default;
};

struct Station {
  std::string ID;                               // "id": "st_…"
  std::string Name;                             // "name", after the display-name rules
  std::string Quality;                          // "quality": "MP3 128k"; omitted when empty
  std::map<std::string, std::string> Names;     // "names" by language code
  std::string Genre;                            // "genre": first tag as stored, "other" when none
  std::vector<std::string> GenreIDs;            // "genre_ids": canonical genre identifiers
  std::string City;                             // "city"
  std::map<std::string, std::string> Taglines;  // "taglines" (always written)
  std::string Description;                      // "description"
  std::vector<std::string> Categories;          // "categories"
  std::vector<Link> Links;                      // "links"
  std::vector<std::string> Languages;           // "languages": "en", "pt-BR"…
  std::string CountryCode;                      // "country_code": ISO 3166-1 alpha-2
  double Latitude = 0;                          // "latitude", omitted when zero
  double Longitude = 0;                         // "longitude", omitted when zero
  std::string StreamURL;                        // "stream_url" (always written)
  std::vector<Stream> Streams;                  // "streams"
  std::string Homepage;                         // "homepage"
  std::string SourceURL;                        // "source_url"
  std::string LogoURL;                          // "logo_url"
  std::string ExternalID;                       // "external_id"
  double Popularity = 0;                        // "popularity", 0 to 1

  // The name for a language: Names[lang] when not empty, else Names["en"]
  // when not empty, else Name.
  std::string NameFor(std::string_view lang) const;
  // Taglines[lang] when not empty, else Taglines["en"] (possibly empty).
  std::string Tagline(std::string_view lang) const;
  // A copy with the five detail fields empty.
  Station Slim() const;
  // A copy whose detail fields are exactly those of `d` (empty ones empty).
  Station WithDetail(const Detail& d) const;
  // The record's detail fields.
  Detail DetailOf() const;

  // Splits the name's quality suffix (or takes the first stream's format and
  // bitrate) into Quality, sets Name to the base name, and tidies the case
  // of Name and of every Names value. Run once by the builder.
  void applyDisplayName();

  bool operator==(const Station&) const = default;
};

// The serialised form: snake_case keys, empty members left out as listed
// above. Errors: only a non-finite coordinate or popularity (json writer).
base::Result<std::string> ToJSON(const Station& s);

// The label of a stream format: the fixed MIME table ("audio/mpeg" → "MP3"),
// else a short codec word (letters, digits, "+", "-", at most 8 bytes) in
// upper case ("he-aac" → "HE-AAC"), else "".
std::string codecLabel(std::string_view format);

// The text with word-initial letters in title case, unless it already holds
// an upper- or title-case letter, holds no letter, or holds "://" or ".".
std::string tidyNameCase(std::string_view text);

}  // namespace sonavel::catalog
