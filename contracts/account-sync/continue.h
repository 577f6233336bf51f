// The continue-listening list: the account-synced record (kind
// "continueList", key "current") holding the few stations and episodes the
// user played last, its entry checks, the merge of two lists and the normal
// form (entries after the clearing stamp, one per item, newest first, at
// most five).
//
//   ContinueList local = MergeContinue(std::nullopt, "", change1);
//   local = MergeContinue(local, change2ClearedAt, change2Entries);
//   ContinueList merged = MergeContinue(serverList, local.ClearedAt, local.Entries);
//   std::string data = ContinueListJSON(merged);   // then NormalizeRecordData
//
// Stamps are UTC whole-second texts ("2024-02-29T12:00:00Z"), so byte order is
// time order; numbers travel as decimal texts.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::base::json {
class Writer;
}

namespace sonavel::contracts::accountsync {

struct ContinueEntry {
  std::string Kind;  // "station" or "episode"
  std::string ID;    // st_/cs_ Flake ID, or the 64-hex episode key
  std::string PlayedAt;
  std::string ShowKey;  // episodes only, from here on
  std::string FeedURL;
  std::string Title;
  std::string ShowTitle;
  std::string ArtworkURL;
  std::string DurationMs;
  std::string PositionMs;
  std::string PositionAt;
  bool operator==(const ContinueEntry&) const = default;
};

struct ContinueList {
  std::string ClearedAt;  // may be empty
  std::vector<ContinueEntry> Entries;
  bool operator==(const ContinueList&) const = default;
};

inline constexpr size_t kMaxContinueEntries = 5;

// The check of one entry's raw JSON.
std::optional<ContinueEntry> continueEntry(std::string_view raw);
// The check of a whole `entries` array (at most 5, strictly in normal
// order); the value lists each entry's non-empty members.
std::optional<std::vector<std::map<std::string, std::string>>> continueEntries(
    std::string_view raw);

// Merges `entries` into `base` (none: an empty list) under the later of the
// two clearing stamps; the result is in normal form and never fails.
ContinueList MergeContinue(const std::optional<ContinueList>& base, std::string_view clearedAt,
                           const std::vector<ContinueEntry>& entries);
// Entries played after `clearedAt` only, newest first, at most five.
ContinueList NormalizeContinue(std::string_view clearedAt, std::vector<ContinueEntry> entries);

// One entry as an object, its empty fields left out.
void WriteContinueEntry(base::json::Writer& w, const ContinueEntry& e);

// {"clearedAt"?, "entries":[...]} with each entry's empty fields left out.
std::string ContinueListJSON(const ContinueList& list);

}  // namespace sonavel::contracts::accountsync
