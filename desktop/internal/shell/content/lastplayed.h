// The last played list: what the user last listened to (stations, podcast
// episodes, local music files), newest first, at most five entries, with
// the saved positions of episodes. It feeds the panel's Continue shelf and
// is mirrored after every change into "lastplayed.json" in the shell's
// state folder.
//
//   auto lp = newLastPlayedAt(stateDir, [] { return unixNow(); });
//   lp->note({.Kind = "station", .Key = "st_…"});   // from the refresh
//   for (const lastPlayedRecord& r : lp->list()) ...
//   lp->clearAt(0);                                   // the device history reset
//
// File: {"clearedAt":T,"items":[records]} (compact; "clearedAt" left out
// when 0). An older bare array of records is still read and is replaced by
// the object form at the next save. The file is replaced through a
// temporary file (0600) renamed over it, so a process ending mid-write
// leaves the previous list whole; an empty list that was never cleared
// deletes the file. Write and delete failures are ignored (the next change
// writes again).
//
// Times are whole Unix seconds, lengths and positions milliseconds.
// Invariants: at most 5 records; kind and key unique; every record has a
// non-empty key and the kind "station", "episode" or "file"; a record noted
// after a clear played after it.
//
// Threads: every operation takes the list's one mutex for its whole run,
// including the file write; no other lock is taken under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "contracts/account-sync/continue.h"

namespace sonavel::shell {

inline constexpr std::string_view kLastPlayedFile = "lastplayed.json";
inline constexpr size_t kLastPlayedMax = 5;

struct lastPlayedRecord {
  std::string Kind;  // "station", "episode" or "file"
  std::string Key;   // station ID, episode key, or LocalFavoriteID of a file
  std::string Title;
  std::string Sub;  // show title of an episode; artist of a file
  std::string ShowKey;
  std::string Art;
  int64_t LenMS = 0;
  std::string Dir;   // folder of a file
  std::string Name;  // file name in that folder
  int64_t PlayedAt = 0;
  std::string FeedURL;
  int64_t PosMS = 0;
  int64_t PosAt = 0;
  bool operator==(const lastPlayedRecord&) const = default;
};

// The JSON forms of one record and of the whole file.
std::string encodeLastPlayed(int64_t clearedAt, const std::vector<lastPlayedRecord>& recs);

class lastPlayed {
 public:
  // Loads "lastplayed.json" from `folder` (empty: memory only). Records
  // without a time get now, now−1, … in file order, and the file is then
  // saved at once. `ops` is a test seam for the writes.
  lastPlayed(std::filesystem::path folder, std::function<int64_t()> nowSec,
             const base::files::Ops* ops = nullptr);

  // Whether the list changed. Renewing the first record keeps its time and
  // position; a new first record gets now (at least clearedAt+1) and keeps
  // the position an older record of the same item had.
  bool note(lastPlayedRecord r);
  std::vector<lastPlayedRecord> list() const;
  // Empties the list; clearedAt becomes the larger of its old value and t.
  void clearAt(int64_t t);
  int64_t clearedAtSec() const;
  int64_t newestSec() const;
  // The first episode record's (PosMS, PosAt); (0, 0) without one.
  std::pair<int64_t, int64_t> positionOf(std::string_view key) const;
  // Refuses a negative position or a time of 0 or less; false without an
  // episode record for the key.
  bool setPosition(std::string_view key, int64_t posMS, int64_t at);
  // Aligns local times with those the account confirmed for the entries
  // that were sent.
  void adoptTimes(const std::vector<contracts::accountsync::ContinueEntry>& sent,
                  const contracts::accountsync::ContinueList& confirmed);
  // The list as the account's continue list (built under the mutex): no
  // files, no records without a time.
  contracts::accountsync::ContinueList continueList() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void saveLocked();

  const std::filesystem::path path_;
  const std::function<int64_t()> now_;
  const base::files::Ops* ops_;
  mutable std::mutex mu_;
  std::vector<lastPlayedRecord> recs_;  // guarded by mu_
  int64_t clearedAt_ = 0;               // guarded by mu_
};

std::unique_ptr<lastPlayed> newLastPlayedAt(std::filesystem::path folder,
                                            std::function<int64_t()> nowSec,
                                            const base::files::Ops* ops = nullptr);

// RFC 3339 in UTC with whole seconds and "Z" from Unix seconds, and back
// (any offset; nullopt for text that does not parse).
std::string stampOf(int64_t sec);
std::optional<int64_t> secOf(std::string_view text);

}  // namespace sonavel::shell
