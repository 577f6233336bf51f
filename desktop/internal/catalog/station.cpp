/*
 * Turns raw station fields into what is shown and sent: display name, quality label, detail-field
 * copies and JSON. applyDisplayName drives the naming rules: it splits the name, builds a label
 * with codecLabel and passes the names through tidyNameCase, and NameFor later picks among the
 * results. Slim and WithDetail work on copies, while applyDisplayName changes the record in place.
 * ToJSON writes the members in a fixed order and leaves error reporting to the writer's Finish.
 */
#include "catalog/station.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "base/json/write.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "metadata/stationname/stationname.h"

namespace sonavel::catalog {
namespace {

namespace unicode = base::unicode;
namespace utf8 = base::utf8;

// A missing key and an empty value both come back as "", so callers need one test to fall through
// to the next choice.
std::string LookupNonEmpty(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? "" : it->second;
}

// Title-case letters such as "ǅ" are a category of their own (Lt), so a test for Lu alone would
// miss them.
bool IsUpperOrTitle(char32_t r) {
  std::string_view cat = unicode::GeneralCategory(r);
  return cat == "Lu" || cat == "Lt";
}

void WriteStrings(base::json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

// Writes {} for an empty map, unlike WriteStrings, which drops the key. ToJSON therefore guards
// "names" itself and lets "taglines" through empty.
void WriteMap(base::json::Writer& w, std::string_view key,
              const std::map<std::string, std::string>& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

void WriteNonEmpty(base::json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}

}  // namespace

std::string Station::NameFor(std::string_view lang) const {
  if (std::string n = LookupNonEmpty(Names, lang); !n.empty()) return n;
  if (std::string n = LookupNonEmpty(Names, "en"); !n.empty()) return n;
  return Name;
}

std::string Station::Tagline(std::string_view lang) const {
  if (std::string t = LookupNonEmpty(Taglines, lang); !t.empty()) return t;
  return LookupNonEmpty(Taglines, "en");
}

Station Station::Slim() const { return WithDetail(Detail{}); }

// Overwrites the five fields even with empty values, which is what Slim relies on. A field added
// to Detail must be added here and in DetailOf, or Slim would keep it and the round trip would
// lose it.
Station Station::WithDetail(const Detail& d) const {
  Station s = *this;
  s.StreamURL = d.StreamURL;
  s.Streams = d.Streams;
  s.LogoURL = d.LogoURL;
  s.Homepage = d.Homepage;
  s.SourceURL = d.SourceURL;
  return s;
}

Detail Station::DetailOf() const {
  return Detail{StreamURL, Streams, LogoURL, Homepage, SourceURL};
}

// The label from the name is only a fallback for the one from the first stream. A second run would
// find the suffix already gone and, without streams, would clear Quality.
void Station::applyDisplayName() {
  metadata::SplitName split = metadata::SplitStationName(Name);
  std::string label = split.Label;
  if (!Streams.empty()) {
    const Stream& first = Streams.front();
    std::string derived = codecLabel(first.Format);
    if (first.Bitrate > 0) derived += fmt::format(" {}k", first.Bitrate);
    // With a bitrate but no known format the text is " 96k", and trimming gives "96k". With
    // neither it is empty, and the name's label stays.
    derived = std::string(unicode::TrimWhiteSpace(derived));
    if (!derived.empty()) label = derived;
  }
  // A name without a base part keeps its full text, so Name does not become empty here.
  if (!split.Base.empty()) Name = split.Base;
  Name = tidyNameCase(Name);
  Quality = label;
  for (auto& [lang, name] : Names) name = tidyNameCase(name);
}

std::string codecLabel(std::string_view format) {
  static const std::array<std::pair<std::string_view, std::string_view>, 7> kTable = {{
      {"audio/mpeg", "MP3"},
      {"audio/mp3", "MP3"},
      {"audio/aac", "AAC"},
      {"audio/aacp", "AAC"},
      {"audio/ogg", "OGG"},
      {"audio/opus", "OPUS"},
      {"audio/flac", "FLAC"},
  }};
  std::string f(unicode::TrimWhiteSpace(format));
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (f.empty()) return "";
  for (const auto& [mime, label] : kTable) {
    if (f == mime) return std::string(label);
  }
  // The limit counts bytes of the trimmed text. Shorter MIME types outside the table fail below on
  // their "/".
  if (f.size() > 8) return "";
  std::string out;
  for (char c : f) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    if (!ok) return "";
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string tidyNameCase(std::string_view text) {
  if (text.find("://") != std::string_view::npos || text.find('.') != std::string_view::npos) {
    return std::string(text);
  }
  bool anyLetter = false;
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    // One upper-case letter anywhere leaves the whole text alone: "XY radio" keeps its small "r".
    if (IsUpperOrTitle(d.rune)) return std::string(text);
    if (unicode::IsLetter(d.rune)) anyLetter = true;
    i += d.width;
  }
  if (!anyLetter) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool wordStart = true;
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    std::string_view raw = text.substr(i, d.width);
    // Only white space starts a new word, so "hip-hop radio" becomes "Hip-hop Radio". Everything
    // but a word's first letter is copied as its raw bytes.
    if (wordStart && unicode::IsLetter(d.rune)) {
      utf8::AppendRune(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(d.rune))));
    } else {
      out.append(raw);
    }
    wordStart = unicode::IsWhiteSpace(d.rune);
    i += d.width;
  }
  return out;
}

base::Result<std::string> ToJSON(const Station& s) {
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject();
  w.Member("id", s.ID).Member("name", s.Name);
  WriteNonEmpty(w, "quality", s.Quality);
  if (!s.Names.empty()) WriteMap(w, "names", s.Names);
  w.Member("genre", s.Genre);
  WriteStrings(w, "genre_ids", s.GenreIDs);
  w.Member("city", s.City);
  WriteMap(w, "taglines", s.Taglines);
  WriteNonEmpty(w, "description", s.Description);
  WriteStrings(w, "categories", s.Categories);
  if (!s.Links.empty()) {
    w.Key("links").BeginArray();
    for (const Link& l : s.Links)
      w.BeginObject().Member("label", l.Label).Member("url", l.URL).EndObject();
    w.EndArray();
  }
  WriteStrings(w, "languages", s.Languages);
  WriteNonEmpty(w, "country_code", s.CountryCode);
  // NaN differs from 0, so it reaches the writer and surfaces as the error from Finish.
  if (s.Latitude != 0) w.Member("latitude", s.Latitude);
  if (s.Longitude != 0) w.Member("longitude", s.Longitude);
  // Written even when empty, as it is for a Slim record.
  w.Member("stream_url", s.StreamURL);
  if (!s.Streams.empty()) {
    w.Key("streams").BeginArray();
    for (const Stream& st : s.Streams) {
      w.BeginObject().Member("title", st.Title).Member("url", st.URL);
      WriteNonEmpty(w, "id", st.ID);
      WriteNonEmpty(w, "format", st.Format);
      if (st.Bitrate != 0) w.Member("bitrate", st.Bitrate);
      w.EndObject();
    }
    w.EndArray();
  }
  WriteNonEmpty(w, "homepage", s.Homepage);
  WriteNonEmpty(w, "source_url", s.SourceURL);
  WriteNonEmpty(w, "logo_url", s.LogoURL);
  WriteNonEmpty(w, "external_id", s.ExternalID);
  if (s.Popularity != 0) w.Member("popularity", s.Popularity);
  w.EndObject();
  return w.Finish();
}

}  // namespace sonavel::catalog
