// The fake's account-sync service: per account a change stream of records
// with versions and tombstones, pushed operations, pull pages, snapshots
// and the statistics generation.
//
//   Sync& sync = svc->Sync();
//   sync.SetPageSize(2);                               // pulls of two events
//   int64_t v = sync.PutFavorite(acc, "st_1a").value(); // as another device would
//   sync.PutRecord(acc, "preference", "compactList", R"({"value":true})", "desktop");
//   sync.BumpEpoch(acc);                               // the next pull with an old cursor: 409
//   std::vector<SyncRecord> all = sync.Records(acc);
//
// What the service accepts is exactly what `ValidatePush` accepts (400
// "invalid_operation" naming the first bad operation when it has a valid
// ID, "bad_request" for a bad envelope, 413 above 262,144 bytes). Record
// data it stores and hands out is `NormalizeRecordData`'s canonical text
// (favorites: {"customName"?,"positionKey","stationID"} sorted; statistics
// records their own sorted members).
//
// The stream: every change takes the account's next sequence number, which
// becomes the record's version; pulls hand out each changed record once, at
// its newest version, in version order. "statsSource" and "statsComponent"
// records take sequence numbers but never appear in pulls or snapshots;
// "statsGeneration" does. Records of another platform family's namespace
// ("platform/ios") are left out of a "desktop" pull or snapshot.
//
// Operations, in push order (each result as the service decides):
//   create    applied when the record does not exist; otherwise conflict with
//             the current record (a tombstone included: use restore).
//   restore   applied when the record is a tombstone of exactly baseVersion;
//             conflict with current otherwise, without current when missing.
//   patch     applied when live at exactly baseVersion (fields merged, then
//             normalised); conflict otherwise. Episode states and show speeds
//             carry no base: merged by time stamp (`MergeEpisodeState`,
//             `MergeShowSpeed`), conflict when missing.
//   delete    a tombstone when live at exactly baseVersion; conflict otherwise.
//   move      (favorites) placed between the named neighbours, which must be
//             live favorites in that order; conflict otherwise. Order keys
//             come from `library/orderkeys`; when none fits, every favorite
//             is respread (each a new version).
//   statsSource create        applied, also for a known source; conflict with
//                             the "statsGeneration" record when its generation
//                             is not the account's.
//   statsComponent            applied (the stored total only grows); conflict
//                             with "statsGeneration" for another generation;
//                             rejected "invalid_operation" for an unknown source.
//   statsReset                raises the generation when it names the current
//                             one (applied), else conflict; either way with the
//                             "statsGeneration" record.
//   podcast kinds             rejected "kind_disabled" while the account
//                             features say podcastSync is off.
//   an operation ID seen before: the same operation text gets its first
//   result again; another text is rejected "operation_id_reused".
// A push whose streamEpoch is not the account's gets 409
// "resync_required"; so does a pull whose cursor is of another epoch.
// Snapshots list every record but the statistics sources and components in
// pages of at most 200 entries and 262,144 bytes; a snapshot lives 10
// minutes (settable) and its pages then get 410 "snapshot_expired" (also
// after an epoch bump).
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

class Accounts;

// One record as the service holds it.
struct SyncRecord {
  std::string ns;    // "shared" or "platform/<family>"
  std::string kind;  // "favorite", "customStation", …
  std::string key;   // "fav:st_1a", "cs_…", "compactList", …
  int64_t version = 0;
  bool deleted = false;
  std::string data;  // canonical JSON; "" for a tombstone
  bool operator==(const SyncRecord&) const = default;
};

// A push answered as the HTTP endpoint would.
struct PushAnswer {
  int status = 0;
  std::string body;
};

class Sync {
 public:
  Sync(base::Clock& clock, Accounts& accounts);
  ~Sync();

  // ---- settings ----
  // Events per pull page, 1 to 200 (default 200).
  void SetPageSize(int n);
  void SetSnapshotLifetime(std::chrono::seconds d);  // default 600 s

  // ---- writing as another device ----
  // Pushes `body` for the account exactly as the endpoint would (epoch
  // check, validation, results), without HTTP.
  PushAnswer Push(std::string_view accountID, std::string_view body);
  // A live favorite of `stationID` ("st_…" or "cs_…") at the end of the list
  // (created, restored or renamed as needed); its new version. Errors:
  // "fakeservice: …" for a station ID or name the contract refuses.
  base::Result<int64_t> PutFavorite(std::string_view accountID, std::string_view stationID,
                                    std::string_view customName = "");
  // A live record of any other kind with this data (created or replaced),
  // normalised; its new version. Errors: "fakeservice: …" when
  // `NormalizeRecordData` refuses it.
  base::Result<int64_t> PutRecord(std::string_view accountID, std::string_view kind,
                                  std::string_view key, std::string_view dataJSON,
                                  std::string_view family = "desktop");
  // A tombstone for the record (namespace from its kind); its new version,
  // or an error when there is no live record.
  base::Result<int64_t> DeleteRecord(std::string_view accountID, std::string_view kind,
                                     std::string_view key, std::string_view family = "desktop");
  // A new stream epoch; returns it. Cursors, streamEpochs and snapshots of
  // the old one are refused from now on.
  int64_t BumpEpoch(std::string_view accountID);
  // Raises the statistics generation (as a reset by another device would)
  // and writes the "statsGeneration" record; returns the new generation.
  int64_t ResetStatistics(std::string_view accountID);

  // ---- reading ----
  // Every record of the account, statistics kinds included, by version.
  std::vector<SyncRecord> Records(std::string_view accountID) const;
  std::optional<SyncRecord> Find(std::string_view accountID, std::string_view kind,
                                 std::string_view key) const;
  int64_t Sequence(std::string_view accountID) const;
  int64_t Epoch(std::string_view accountID) const;
  int64_t StatsGeneration(std::string_view accountID) const;

  // Forgets everything of a deleted account.
  void DropAccount(const std::string& accountID);

  // Answers one request of a "sync.*" endpoint.
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);

  struct State;  // the model itself (sync.cpp)

 private:
  base::Clock& clock_;
  Accounts& accounts_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;  // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
