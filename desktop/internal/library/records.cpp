/*
 * Turns the library's small records into the text stored in database rows and back. The writers
 * emit JSON through an HTML-safe writer, and the snapshot and endpoint writers leave out empty
 * optional members. The snapshot, endpoint and link readers go through parseLenient and return
 * whatever was decoded before the first problem, while DecodeStringList is strict and answers
 * nullopt, so its caller can tell bad text from an empty list. The remaining code derives the
 * identifier and the shown titles of local-file favorites. Nothing is kept between calls.
 */
#include "library/records.h"

#include <chrono>

#include "base/crypto/hash.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/unicode/props.h"
#include "library/records_json.h"

namespace sonavel::library {

namespace json = base::json;

// Text that does not parse and a real 1970-01-01T00:00:00Z give the same result, so a caller
// cannot tell them apart.
Time parseTime(std::string_view text) {
  auto t = base::timeutil::ParseRFC3339(text);
  return t ? *t : Time{};
}

std::string tstr(Time t) { return base::timeutil::FormatRFC3339(t); }

// ---- JSON forms kept inside rows ----

std::optional<json::Document> parseLenient(std::string_view text) {
  auto doc = json::Parse(
      text, {.duplicates = json::Duplicates::kAllow, .strings = json::StringMode::kReplace});
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

void WriteSnapshot(json::Writer& w, const FavoriteSnapshot& s) {
  w.BeginObject();
  if (!s.Name.empty()) w.Member("name", s.Name);
  if (!s.NetworkName.empty()) w.Member("networkName", s.NetworkName);
  if (!s.Country.empty()) w.Member("country", s.Country);
  if (!s.Genres.empty()) {
    w.Key("genres").BeginArray();
    for (const std::string& g : s.Genres) w.Value(g);
    w.EndArray();
  }
  w.EndObject();
}

std::string SnapshotJSON(const FavoriteSnapshot& s) {
  json::Writer w(json::Escaping::kHtmlSafe);
  WriteSnapshot(w, s);
  return w.Finish().value_or("{}");
}

// Reading stops at the first member that fails to decode, and the members read before it are kept.
// With a number as "networkName", Name survives while Country and Genres stay empty even if their
// text is good.
FavoriteSnapshot DecodeSnapshot(std::string_view text) {
  FavoriteSnapshot s;
  auto doc = parseLenient(text);
  if (!doc || !doc->Root().IsObject()) return s;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("name", s.Name);
  if (!r.Ok()) return s;
  r.Optional("networkName", s.NetworkName);
  if (!r.Ok()) return s;
  r.Optional("country", s.Country);
  if (!r.Ok()) return s;
  r.Optional("genres", s.Genres);
  return s;
}

std::string EndpointJSON(const CustomEndpoint& e) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("url", e.URL);
  if (!e.CodecHint.empty()) w.Member("codecHint", e.CodecHint);
  if (e.BitrateHint != 0) w.Member("bitrateHint", e.BitrateHint);
  w.EndObject();
  return w.Finish().value_or("{}");
}

CustomEndpoint DecodeEndpoint(std::string_view text) {
  CustomEndpoint e;
  auto doc = parseLenient(text);
  if (!doc || !doc->Root().IsObject()) return e;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("url", e.URL);
  if (!r.Ok()) return e;
  r.Optional("codecHint", e.CodecHint);
  if (!r.Ok()) return e;
  r.Optional("bitrateHint", e.BitrateHint);
  return e;
}

std::string LinksJSON(const std::vector<StoreLink>& links) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (const StoreLink& l : links) {
    w.BeginObject().Member("provider", l.Provider).Member("url", l.URL).EndObject();
  }
  w.EndArray();
  return w.Finish().value_or("[]");
}

// Keeps the links before the first bad element and drops the rest: an array of a link, 7 and
// another link gives one link. An object without either member still counts and gives a link with
// empty fields.
std::vector<StoreLink> DecodeLinks(std::string_view text) {
  std::vector<StoreLink> out;
  auto doc = parseLenient(text);
  if (!doc || !doc->Root().IsArray()) return out;
  for (json::Value v : doc->Root().Elements()) {
    if (!v.IsObject()) return out;
    StoreLink l;
    json::ObjectReader r(v, kLenient);
    r.Optional("provider", l.Provider).Optional("url", l.URL);
    if (!r.Ok()) return out;
    out.push_back(std::move(l));
  }
  return out;
}

std::string StringListJSON(const std::vector<std::string>& items) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (const std::string& s : items) w.Value(s);
  w.EndArray();
  return w.Finish().value_or("[]");
}

// One element that is not a string rejects the whole list: ["a",1] gives nullopt, not {"a"}.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::nullopt;
  json::Value root = doc->Root();
  if (root.IsNull()) return std::vector<std::string>();
  if (!root.IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (json::Value v : root.Elements()) {
    if (!v.IsString()) return std::nullopt;
    out.emplace_back(v.String());
  }
  return out;
}

// ---- Local-file favorites ----

std::string LocalFavoriteID(std::string_view dir, std::string_view name) {
  base::crypto::Sha256Hasher h;
  h.Update(dir);
  // The zero byte marks where dir ends; without it ("ab", "c") and ("a", "bc") would hash alike.
  // The length must be given, since a view of the bare literal would end at the zero byte and be
  // empty.
  h.Update(std::string_view("\0", 1));
  h.Update(name);
  auto digest = h.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "local:";
  for (size_t i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

namespace {

// Cuts at the last dot but stops at a slash, so a dot in a folder name does not count: "x.tar.gz"
// gives "x.tar", "a.b/song" stays whole, and ".flac" gives an empty string.
std::string withoutExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(0, i - 1));
  }
  return std::string(name);
}

}  // namespace

std::string LocalFavorite::SortTitle() const {
  std::string_view t = base::unicode::TrimWhiteSpace(Title);
  if (!t.empty()) return std::string(t);
  return withoutExtension(Name);
}

std::string LocalFavorite::Display() const {
  std::string_view t = base::unicode::TrimWhiteSpace(Title);
  std::string_view a = base::unicode::TrimWhiteSpace(Artist);
  // The title is tested first, so an artist without a title is never shown.
  if (t.empty()) return withoutExtension(Name);
  if (a.empty()) return std::string(t);
  return std::string(a) + " \u2014 " + std::string(t);
}

}  // namespace sonavel::library
