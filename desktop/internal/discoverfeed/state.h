// The Discover state file "discover.json": the installation's random
// identifier behind the composer's daily seed, what the Discover page showed
// and what was played from it on each of the last 30 days, what local builds
// learned about podcast shows, the last feed with the key of the inputs it
// was built for, and the marks that pace the service's feed.
//
//   State st = loadState(dir);                        // never fails: a fresh state at worst
//   st.Shown = recordShown(st.Shown, "2025-03-01", shelves, items, {});
//   SONAVEL_RETURN_IF_ERROR(saveState(dir, st));     // 0700 folder, 0600 file, atomic
//
// The file is read leniently (unknown keys ignored, names in any case, a
// repeated key takes its last value); anything unreadable, or an install
// identifier of another length than 32, gives a fresh state with a new
// identifier.
//
// These functions hold no lock: the provider calls them under its own
// locking (provider.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files/files.h"
#include "discoverfeed/wire.h"

namespace sonavel::discoverfeed {

// What local builds learned of one podcast show.
struct ShowMeta {
  std::vector<std::string> Cats;  // decimal category identifiers, by numeric value
  std::string Lang;               // primary language code
  bool operator==(const ShowMeta&) const = default;
};

// The last feed built, with the key of the inputs it was built for.
struct StoredFeed {
  std::string Key;
  WireFeed Feed;
  bool operator==(const StoredFeed&) const = default;
};

struct State {
  // This installation's identifier: 32 lower-case hexadecimal digits.
  std::string InstallID;
  // The shown history, oldest day first, at most 30 days.
  std::vector<dc::ShownDay> Shown;
  // Show key -> what local builds learned; at most 500 entries are written.
  std::map<std::string, ShowMeta> Meta;
  std::optional<StoredFeed> Feed;
  // Unix seconds before which the service's feed is not asked for; 0: none.
  int64_t RetryAt = 0;
  // The account tag (16 lower-case hexadecimal digits) the retry time
  // belongs to; empty when signed out. Never the account identifier.
  std::string Account;
  // The day the service said it has no feed for.
  std::string NoRemoteDay;
};

// The most show metadata entries written.
inline constexpr size_t kMaxShowMeta = 500;
// The most days of shown history kept.
inline constexpr size_t kMaxShownDays = 30;

// The state in "discover.json" of `dir` ("" reads nothing); see the file
// comment for what counts as unreadable. A fresh state has only a new
// install identifier (16 bytes of the system's secure random source).
State loadState(const std::filesystem::path& dir);

// Leaves out the entries of the smallest keys, so that at most 500 remain.
void trimMeta(std::map<std::string, ShowMeta>& meta);

// Writes `st` to "discover.json" in `dir` (nothing for ""): the show
// metadata trimmed to the 500 greatest keys, the folder and its missing
// parents made 0700, the file written as "discover.json.<random>", made
// 0600 and renamed into place. A failure leaves the old file and no
// temporary file. `ops` replaces the system calls of the write (tests).
// Errors: the JSON writer's, the file system's (base/files PathError).
base::Result<void> saveState(const std::filesystem::path& dir, const State& st,
                             const base::files::Ops* ops = nullptr);

// The state as the file holds it: "installID" always, then "shown",
// "showMeta", "feed", "retryAt", "account", "noRemoteDay" when not empty.
base::Result<std::string> encodeState(const State& st);
// Reads the file's text. Errors: the JSON reader's.
base::Result<State> decodeState(std::string_view text);

// The history with the day's entry replaced: entries of other days in
// order, then the day's with the given shelves and items and the played list
// of the day's last earlier entry (else `played`), sorted by day, the latest
// 30 kept.
std::vector<dc::ShownDay> recordShown(const std::vector<dc::ShownDay>& history,
                                      std::string_view day, std::vector<std::string> shelves,
                                      std::vector<std::string> items,
                                      std::vector<std::string> played);

// A new identifier of 32 lower-case hexadecimal digits from 16 bytes of the
// system's secure random source.
std::string newInstallID();

}  // namespace sonavel::discoverfeed
