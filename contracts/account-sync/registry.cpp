/*
 * Turns the embedded preference document into checked entries and answers which entry covers a key
 * and whether a value suits it. ParseRegistry decodes each entry with ReadEntry and, once the
 * whole document is read, runs CheckEntry over them in order, stopping at the first fault. The
 * lookups rely on what these checks establish, such as unique keys per family. PreferenceRegistry
 * does this once and keeps the result for the life of the program.
 */
#include "contracts/account-sync/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/json/decode.h"
#include "base/regex/regex.h"
#include "contracts/account-sync/checks.h"
#include "embedded/contracts_account_sync_docs.h"

namespace sonavel::contracts::accountsync {

namespace {

// Used for synced keys: a letter and up to 63 more characters, 64 in all. The pattern is compiled
// on the first call and then shared.
const base::regex::Regex& KeyPattern() {
  static const base::regex::Regex re(R"(^[A-Za-z][A-Za-z0-9_.:-]{0,63}$)");
  return re;
}

// Checks the form alone, not whether the country exists: "DE" and "ZZ" pass, "de" and "DEU" do
// not.
bool IsUpperPair(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

// Two or three lower-case ASCII letters, so "en" and "fil" pass and "zh-Hans" does not.
bool IsLanguage(std::string_view s) {
  if (s.size() < 2 || s.size() > 3) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Members that are not listed are refused; a missing or null member is left
// empty, so that the checks below name the entry that lacks it.
const base::json::ReadOptions kRead{.nulls = base::json::Nulls::kAsAbsent};

// A new member of Entry has to be read here as well, or documents that use it are refused by
// Finish. The path, such as "entries[3]", goes to the reader to mark the place.
base::Result<Entry> ReadEntry(base::json::Value v, const std::string& path) {
  Entry e;
  base::json::ObjectReader r(v, kRead, path);
  r.Optional("family", e.Family).Optional("key", e.Key).Optional("match", e.Match);
  r.Optional("class", e.Class).Optional("namespace", e.Namespace).Optional("type", e.Type);
  // Fetched as a raw value because its JSON type depends on the entry's own type.
  std::optional<base::json::Value> def = r.Find("default");
  r.Optional("allowed", e.Allowed).Optional("delete", e.Delete);
  r.Optional("reset", e.Reset).Optional("minReaderVersion", e.MinReaderVersion);
  r.Optional("minWriterVersion", e.MinWriterVersion).Optional("note", e.Note);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  // An absent default becomes the text "null", which later passes for the "-or-null" types and
  // fails for a synced boolean.
  e.Default = def ? std::string(def->Raw()) : "null";
  return e;
}

base::Error Bad(std::string_view what, const Entry& e) {
  return base::Errorf("{}: {} {}/{}", ErrInvalidRegistry, what, e.Family, e.Key);
}

// The set must be the same one for the whole document, since it is what finds duplicates. The
// order of the checks decides which message a document with several faults gets.
base::Result<void> CheckEntry(const Entry& e, std::set<std::pair<std::string, std::string>>& seen) {
  const bool family = e.Family == "desktop" || e.Family == "ios" || e.Family == "android";
  // The versions start at 0, so an entry that omits one fails here.
  if (!seen.emplace(e.Family, e.Key).second || !family || e.Key.empty() || e.Type.empty() ||
      e.Delete.empty() || e.Reset.empty() || e.MinReaderVersion < 1 || e.MinWriterVersion < 1) {
    return Bad("entry", e);
  }
  if (e.Class == "device-only" || e.Class == "plugin-owned") {
    if (e.Namespace != "local" || e.Reset != "preserve-on-account-reset") {
      return Bad("local entry", e);
    }
  } else if (e.Class == "synced") {
    // A synced entry must be exact, never a prefix, so each synced preference has its own type and
    // default.
    if (e.Namespace != "platform/" + e.Family || !e.Match.empty() || e.Type == "opaque-local" ||
        e.Reset != "reset-to-default" || e.Delete != "reset-to-default") {
      return Bad("synced entry", e);
    }
  } else {
    return Bad("class of", e);
  }
  if (!e.Match.empty() && (e.Match != "prefix" || e.Key.size() < 2 || !e.Key.ends_with(".*"))) {
    return Bad("match of", e);
  }
  // Lookup compares exact keys literally, so a '*' here would look like a pattern without working
  // as one.
  if (e.Match.empty() && e.Key.find('*') != std::string::npos) return Bad("wildcard in", e);
  if (e.Class == "synced") {
    if (!KeyPattern().FullMatch(e.Key)) return Bad("key of", e);
    // Also limits synced entries to the types ValidateValue knows, as any other type fails.
    if (!e.ValidateValue(e.Default)) return Bad("default of", e);
  }
  return base::Ok();
}

}  // namespace

base::Result<void> Entry::ValidateValue(std::string_view raw) const {
  // Measured before trimming, so 4093 blanks and "true", 4097 bytes, are refused.
  if (raw.size() > 4096) return ErrInvalidPush;
  raw = trimJSONSpace(raw);
  // Stays false for a type without a branch below, such as "opaque-local", whatever the value.
  bool ok = false;
  if (Type == "boolean") {
    ok = raw == "true" || raw == "false";
  } else if (Type == "enum") {
    auto s = str(raw);
    ok = s && std::find(Allowed.begin(), Allowed.end(), *s) != Allowed.end();
  } else if (Type == "country-or-auto" || Type == "language-or-auto") {
    auto s = str(raw);
    ok = s && (*s == "auto" || (Type == "country-or-auto" ? IsUpperPair(*s) : IsLanguage(*s)));
  } else if (Type == "country-or-null" || Type == "language-or-null") {
    auto s = str(raw);
    ok = raw == "null" || (s && (Type == "country-or-null" ? IsUpperPair(*s) : IsLanguage(*s)));
  }
  if (!ok) return ErrInvalidPush;
  return base::Ok();
}

// An exact entry wins at once, even when a prefix entry stands before it.
std::optional<Entry> Registry::Lookup(std::string_view family, std::string_view key) const {
  const Entry* best = nullptr;
  for (const Entry& e : Entries) {
    if (e.Family != family) continue;
    if (e.Match.empty()) {
      if (e.Key == key) return e;
      continue;
    }
    if (e.Match != "prefix") continue;
    // Drops the '*' but keeps the dot: "shortcut.*" covers "shortcut.playPause" and not
    // "shortcut".
    const std::string_view stem = std::string_view(e.Key).substr(0, e.Key.size() - 1);
    if (key.starts_with(stem) && (!best || e.Key.size() > best->Key.size())) best = &e;
  }
  if (best) return *best;
  return std::nullopt;
}

std::optional<Entry> Registry::Syncable(std::string_view family, std::string_view key) const {
  auto e = Lookup(family, key);
  // An entry that needs a newer writer is still found by Lookup, but is not offered for syncing.
  if (!e || e->Class != "synced" || e->MinWriterVersion > kProtocolVersion) return std::nullopt;
  return e;
}

base::Result<Registry> ParseRegistry(std::string_view document) {
  auto doc = base::json::Parse(document);
  if (!doc) return base::Errorf("{}: {}", ErrInvalidRegistry, doc.error());
  Registry reg;
  base::json::ObjectReader r(doc->Root(), kRead);
  base::json::Value classes, entries;  // null when absent
  r.Optional("version", reg.Version).Optional("status", reg.Status);
  r.Optional("classes", classes).Optional("entries", entries);
  // Holds the first failure from here on; the later steps run only while it is a success.
  base::Result<void> done = r.Finish();
  if (done && !entries.IsNull() && !entries.IsArray()) {
    done = base::Error::New("json: member \"entries\": want array");
  }
  if (done && !classes.IsNull() && !classes.IsObject()) {
    done = base::Error::New("json: member \"classes\": want object");
  }
  if (done) {
    for (base::json::Member c : classes.Members()) {
      // The class descriptions are checked to be strings and then dropped.
      if (!c.Val.IsString()) done = base::Error::New("json: member \"classes\": want strings");
    }
    for (size_t i = 0; done && i < entries.Size(); ++i) {
      auto e = ReadEntry(entries.At(i), fmt::format("entries[{}]", i));
      if (!e) {
        done = e.error();
      } else {
        reg.Entries.push_back(std::move(*e));
      }
    }
  }
  if (!done) return base::Errorf("{}: {}", ErrInvalidRegistry, done.error());
  if (reg.Version != 1 || reg.Status != "final" || reg.Entries.empty()) return ErrInvalidRegistry;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Entry& e : reg.Entries) SONAVEL_RETURN_IF_ERROR(CheckEntry(e, seen));
  return reg;
}

const Registry& PreferenceRegistry() {
  static const Registry reg = [] {
    auto doc = docs::Find("preferences.json");
    auto r = doc ? ParseRegistry(*doc) : base::Result<Registry>(ErrInvalidRegistry);
    // The caller gets a reference and no error, so a bad document can only end the program.
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return reg;
}

}  // namespace sonavel::contracts::accountsync
