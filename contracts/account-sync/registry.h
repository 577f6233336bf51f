// The preference registry: every user preference the apps of the product
// know, per app family ("desktop", "ios", "android"), with its sync class,
// namespace, value type, default and behaviour on deletion and reset.
//
//   const Registry& reg = PreferenceRegistry();            // parsed once
//   if (auto e = reg.Syncable("desktop", "compactList")) {
//     SONAVEL_RETURN_IF_ERROR(e->ValidateValue("true"));   // ErrInvalidPush when not
//   }
//
// The registry is a JSON document carried inside the program
// ("preferences.json"); a document that does not parse is a build fault and
// ends the program on first use.
//
// Thread safety: PreferenceRegistry may be called from any thread (one-time
// initialisation); the registry is read-only afterwards. ParseRegistry and
// the lookups are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::contracts::accountsync {

inline const base::ErrorId ErrInvalidRegistry{"account sync: invalid preference registry"};

// The protocol version this program writes.
inline constexpr int64_t kProtocolVersion = 1;

struct Entry {
  std::string Family;     // desktop, ios, android
  std::string Key;        // a prefix entry's key ends in ".*"
  std::string Match;      // "" or "prefix"
  std::string Class;      // synced, device-only, plugin-owned
  std::string Namespace;  // "platform/<family>" or "local"
  std::string Type;       // boolean, enum, country-or-auto, ...
  std::string Default;    // the default as raw JSON text
  std::vector<std::string> Allowed;
  std::string Delete;
  std::string Reset;
  int64_t MinReaderVersion = 0;
  int64_t MinWriterVersion = 0;
  std::string Note;

  // Whether a raw JSON value (at most 4096 bytes, white space around it
  // allowed) suits the entry's type. Errors: ErrInvalidPush.
  base::Result<void> ValidateValue(std::string_view raw) const;
};

struct Registry {
  int64_t Version = 0;
  std::string Status;
  std::vector<Entry> Entries;  // document order

  // The entry for an exact key, else the longest prefix entry that covers it.
  std::optional<Entry> Lookup(std::string_view family, std::string_view key) const;
  // Lookup, when the entry is synced and writable at kProtocolVersion.
  std::optional<Entry> Syncable(std::string_view family, std::string_view key) const;
};

// Parses and checks a registry document. Errors wrap ErrInvalidRegistry:
// "...: <decoder message>", "...: entry desktop/x", "...: local entry ...",
// "...: synced entry ...", "...: class of ...", "...: match of ...",
// "...: wildcard in ...", "...: key of ...", "...: default of ...".
base::Result<Registry> ParseRegistry(std::string_view document);

// The registry the program carries.
const Registry& PreferenceRegistry();

}  // namespace sonavel::contracts::accountsync
