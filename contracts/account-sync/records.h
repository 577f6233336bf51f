// Account-sync record kinds, keys and data.
//
// Every record is named by its namespace, kind and key and carries a JSON
// object as its data. This header holds the vocabulary (kinds, operation
// types, namespaces, key rules), the check of one record-kind operation of a
// push, and NormalizeRecordData, the single check of a record's data that
// also gives its canonical JSON text, the one form in which data is stored,
// compared and sent.
//
//   if (!ValidRecordKey("savedTrack", "desktop", key)) ...
//   std::string ns = NamespaceOf("preference", "desktop");          // "platform/desktop"
//   SONAVEL_ASSIGN_OR_RETURN(std::string canon,
//       NormalizeRecordData("customStation", "desktop", "cs_1", data));  // ErrInvalidPush
//
// Canonical JSON: members sorted by name in byte order (objects inside arrays
// too), no white space, strings escaped as a standard JSON encoder writes them
// (quote, backslash, \n, \t, \r and other control bytes escaped, U+2028 and
// U+2029 as \u2028 and \u2029, "<", ">", "&" and all other characters raw).
//
// Thread safety: pure functions over constant tables; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/account-sync/checks.h"

namespace sonavel::contracts::accountsync {

// Platform families of an envelope.
bool IsPlatformFamily(std::string_view family);

// Whether `key` names a record of `kind` ("favorite" included) for the family.
bool ValidRecordKey(std::string_view kind, std::string_view family, std::string_view key);
// "platform/<family>" for preferences, "shared" for every other kind.
std::string NamespaceOf(std::string_view kind, std::string_view family);

// The record's canonical JSON text, or ErrInvalidPush.
base::Result<std::string> NormalizeRecordData(std::string_view kind, std::string_view family,
                                              std::string_view key, std::string_view data);

// The canonical JSON text of a member table.
std::string canonJSON(const std::map<std::string, Norm>& members);

// A parsed statistics component (not serialised; the wire form is the
// payload of a "statsComponent" operation).
struct StatsComponent {
  std::string SourceID;
  std::string Day;
  int64_t Segment = 0;
  int64_t Generation = 0;
  int64_t TotalNanos = 0;
  std::map<std::string, int64_t> Stations;  // station ID -> nanoseconds
  std::map<std::string, int64_t> Genres;    // genre ID -> nanoseconds
};

struct ComponentKey {
  std::string SourceID;
  std::string Day;
  int64_t Segment = 0;
};
// "src_<32 hex>:<YYYY-MM-DD>:<0..999999>".
std::optional<ComponentKey> componentKey(std::string_view key);
std::optional<StatsComponent> parseComponent(std::string_view key, std::string_view payload);

// The check of one operation of a kind other than "favorite" in a push.
bool parseKindOp(std::string_view family, std::string_view operation);
// A patch payload {"fieldMask","values"}: the mask when valid.
std::optional<std::vector<std::string>> parsePatch(std::string_view kind, std::string_view family,
                                                   std::string_view key, std::string_view payload);
// One data field's check and normalised value.
std::optional<Norm> fieldValue(std::string_view kind, std::string_view family, std::string_view key,
                               std::string_view field, bool inPatch, std::string_view raw);
// A JSON string holding a positive version, as its value.
std::optional<int64_t> generation(std::string_view raw);
// A JSON string of 0 to 2^62 nanoseconds, as its value.
std::optional<int64_t> nanos(std::string_view raw);

}  // namespace sonavel::contracts::accountsync
