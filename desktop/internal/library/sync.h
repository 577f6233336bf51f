// The account-sync ledger's vocabulary: what the library store's ledger
// operations (store.h, "Account-sync ledger") take and give.
//
// The ledger is the local half of account sync. It lives in each account
// partition's library file and shares the store's mutex and connection:
// while a session is attached, the store's writes of synchronised records
// queue intents in the same transaction (ledger.h); push preparation turns
// the queued intents into operations whose bodies are stored ready to send;
// push answers, pulled pages and snapshots update the confirmed server state
// and project it into the visible tables.
//
// A sign-in as the account-sync host drives it:
//
//   SONAVEL_ASSIGN_OR_RETURN(auto account, library::OpenAccountPartition(dir, accountID));
//   SONAVEL_ASSIGN_OR_RETURN(library::SyncSession s, account->BeginAccountSession(accountID));
//   SONAVEL_ASSIGN_OR_RETURN(auto closeGuest, live.SwitchPartition(*account));
//   live.AttachSyncSession(s);
//   SONAVEL_RETURN_IF_ERROR(closeGuest());
//
// and the engine, one round of a push pass:
//
//   SONAVEL_ASSIGN_OR_RETURN(library::PushBatch b, live.PreparePush(s, newOperationID, 100));
//   if (b.Body.empty()) return done;
//   SONAVEL_RETURN_IF_ERROR(live.RecordSendAttempt(s, b.OperationIDs));
//   for (const library::PushResult& r : send(b.Body))
//     SONAVEL_RETURN_IF_ERROR(live.ApplyPushResult(s, r));
//
// Record identifiers name what an intent, operation, recovery entry or
// local-only mark changes: "fav:" + station ID (favorites), "cs:" + custom
// station ID, "trk:" + saved track ID, "pref:" + preference key,
// "last:current", "cont:current", "pfol:" and "pspd:" + show key, "pst:" +
// episode key.
//
// JSON the ledger writes (intent payloads, operation bodies, recovery
// entries): members in a fixed order, keys of maps sorted, no white space,
// "<", ">" and "&" escaped as \u003c, \u003e, \u0026. Stored JSON is read
// leniently (member names in any letter case, unknown members ignored).
//
// All types here are plain values; the free functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/account-sync/continue.h"
#include "contracts/account-sync/podcast.h"
#include "library/errors.h"
#include "library/ledger.h"
#include "library/records.h"

namespace sonavel::library {

// ---- Sessions and intents ----

// One queued intent as callers see it.
struct PendingSyncIntent {
  int64_t ID = 0;        // queue order
  std::string RecordID;  // "fav:st_…", "cs:cs_…", …
  std::string Kind;      // "favorite.add", "pref.set", …
  std::string Payload;   // the stored JSON
  bool operator==(const PendingSyncIntent&) const = default;
};

// What the continue observer is told. It runs on the caller's thread after
// the store's mutex was released and only for a call that succeeded, so it
// may call back into the store.
enum ContinueEvent : int {
  // A pulled page stored a newer live continue list, or a snapshot was
  // applied: the confirmed list may have changed.
  ContinueRemoteChanged = 1,
  // The answer to the continue list's operation was applied, whatever it was.
  ContinuePushAnswered = 2,
  // A session was attached or detached, or the partition was switched.
  ContinueRouteChanged = 3,
};
using ContinueObserver = std::function<void(ContinueEvent)>;

// ---- Server records ----

// One favorite as the server has it.
struct SyncFavorite {
  std::string StationID;
  int64_t Version = 0;  // at least 1 for stored favorites; 0: none
  std::string PositionKey;
  std::string CustomName;  // empty: none
  bool Deleted = false;    // a tombstone
  bool operator==(const SyncFavorite&) const = default;
};

// One server record of a kind other than favorites.
struct SyncRecord {
  std::string Namespace;  // "shared" or "platform/desktop"
  std::string Kind;       // "customStation", "savedTrack", "preference", …
  std::string Key;
  int64_t Version = 0;  // 0 or less is never stored
  bool Deleted = false;
  std::string Data;  // the data object's JSON; empty for a tombstone or JSON null
  bool operator==(const SyncRecord&) const = default;
};

// ---- Pushes ----

// Makes a new push operation ID (a "sop" Flake identifier). Called inside
// PreparePush's transaction, with the store mutex held: it must not call
// into the store.
using OperationIDFunc = std::function<base::Result<std::string>()>;

// The next push request. Body is empty when there is nothing to send.
struct PushBatch {
  std::string Body;
  std::vector<std::string> OperationIDs;  // in body order
  bool operator==(const PushBatch&) const = default;
};

// One answer of the service as the engine decoded it.
struct PushResult {
  std::string OperationID;
  std::string Status;               // "applied" or "conflict"
  SyncFavorite Record;              // favorites: the server's favorite; Version 0 when none came
  std::optional<SyncRecord> Other;  // other kinds: the server's record, if one came
};

// What ApplyPushResult did with an answer. The engine does not act on it.
enum class Outcome {
  kIgnored,   // the operation is unknown (already resolved or quarantined)
  kApplied,   // the intents were deleted
  kDropped,   // the intents became moot and were deleted
  kRetry,     // the intents were put back in the queue
  kRecovery,  // the intents went to a recovery entry
};
// "ignored", "applied", "dropped", "retry", "recovery".
std::string_view OutcomeName(Outcome o);

// A local change that could not be synchronised, kept until it is
// dismissed or applied again. Reasons: "invalid_intent", "stale_add",
// "deleted", "conflict", "server_changed", "missing", "invalid_operation",
// "restore", "init_collision".
struct RecoveryEntry {
  int64_t ID = 0;
  std::string RecordID;
  std::string Kind;  // the kind of the entry's first intent
  std::string Reason;
  // {"stationID" (favorites only), "recordID", "intents": [{"kind","payload"}]}
  std::string Payload;
  std::string CreatedAt;
  bool operator==(const RecoveryEntry&) const = default;
};

// ---- Pulls ----

// One pulled page.
struct PageData {
  std::vector<SyncFavorite> Favorites;
  std::vector<SyncRecord> Records;
  std::string Cursor;  // where the next pull continues; stored as received
};

// A whole server state.
struct Snapshot {
  std::string StreamEpoch;  // a positive decimal number (validEpoch)
  std::string Upper;        // carried for the engine; not read here
  std::string Cursor;       // empty: no cursor is stored
  std::vector<SyncFavorite> Favorites;
  std::vector<SyncRecord> Records;
};

// A custom station that a projection created, changed or removed.
struct StationChange {
  std::string ID;
  std::string OldURL;  // empty for a created station
  std::string NewURL;  // empty for a removed station
  bool Removed = false;
  bool Created = false;
  bool operator==(const StationChange&) const = default;
};

// What applying a page or a snapshot changed.
struct RemoteChanges {
  bool Favorites = false;  // always true after a snapshot
  bool Tracks = false;
  bool Preferences = false;
  bool LastStation = false;
  bool Continue = false;  // always true after a snapshot
  bool Podcasts = false;
  std::vector<StationChange> Stations;
  int64_t StatsGeneration = 0;  // the largest of the live statsGeneration records; 0: none
  bool operator==(const RemoteChanges&) const = default;
};

// The confirmed favorite of a station and the stored pull cursor.
struct ConfirmedFavorite {
  SyncFavorite Favorite;
  std::string Cursor;
};

// ---- Lifecycle ----

struct SyncStatus {
  int64_t Pending = 0;   // queued intents, bound or not
  int64_t InFlight = 0;  // operations prepared and not yet answered
  int64_t Recovery = 0;  // recovery entries
  bool InitialPullDone = false;
  bool operator==(const SyncStatus&) const = default;
};

// Whether a stream epoch has the server's form: 1 to 19 ASCII digits, no
// leading zero, a positive signed 64-bit number.
bool validEpoch(std::string_view text);

// ---- Custom stations leaving the device ----

// Whether a custom station may be synchronised.
enum class TransferVerdict : int {
  kAccepted = 0,
  kSecret = 1,          // the stream address holds a secret
  kBadURL = 2,          // the address is not accepted for another reason
  kBadName = 3,         // the name is not accepted
  kBadDescription = 4,  // the description is not accepted
  kNotCustom = 5,       // the ID is not a custom station ID
};

// A custom station in transfer form ("station.save" payload): JSON "id",
// "name", "inputURL", "description" (left out when empty).
struct StationTransferRecord {
  std::string ID;
  std::string Name;  // normalised
  std::string InputURL;
  std::string Description;
  bool operator==(const StationTransferRecord&) const = default;
};

struct TransferCheck {
  StationTransferRecord Record;  // empty unless the verdict is kAccepted
  TransferVerdict Verdict = TransferVerdict::kAccepted;
};

// The check that decides whether a custom station may leave the device, in
// this order: a "cs" ID (else kNotCustom); a name that normalises
// (kBadName); a description of at most 2000 characters of plain text
// (kBadDescription); a stream address the library accepts (kSecret for its
// secret-address error, kBadURL otherwise), without "=" after its first "#"
// (kSecret). Never fails.
TransferCheck StationTransfer(const CustomStation& station);

// What SaveCustomStationWithIntent gives: the stored station, or an error
// with the verdict that explains a refused save (kSecret for ErrURLSecret,
// kBadURL for any other refusal of the save).
struct CustomSave {
  CustomStation Station;
  TransferVerdict Verdict = TransferVerdict::kAccepted;
  base::Error Err;
};

// ---- Server record checks ----

// Whether a server record may be stored and applied (the engine checks
// every pulled record with it). ErrUnknownRecordKind for a kind outside the
// thirteen the program knows; ErrInvalidRecord for every other refusal (a
// key, namespace, tombstone or data that the kind does not allow).
base::Result<void> CheckSyncRecord(std::string_view platform, const SyncRecord& record);

// ---- Guest claims ----

// A claim on the guest partition, as the account-sync host hands it to the
// engine. A full claim (ClaimGuest) names an "init-" snapshot of the whole
// guest library; a history claim (ClaimGuestHistory) names a "hist-"
// snapshot of which only the listening history is imported. Both snapshot
// kinds lie beside "guest.db" in the partitions folder.
struct GuestClaim {
  std::string AccountID;     // the account the claim was made for
  std::string SnapshotPath;  // full path; empty: nothing to import
  bool HistoryOnly = false;
  std::string Origin;  // history claims: the guest statistics origin ("org_" + 32 hex)
  bool operator==(const GuestClaim&) const = default;
};

// ---- Statistics ----

// One day segment of a statistics source (not the contract's wire type).
// Station IDs are "st"/"cs" Flake IDs, genre IDs "^[a-z0-9][a-z0-9-]{0,63}$".
struct StatsComponent {
  std::string SourceID;
  int64_t Generation = 0;
  std::string Day;  // UTC, "YYYY-MM-DD"
  int64_t Segment = 0;
  int64_t TotalNanos = 0;
  std::map<std::string, int64_t> StationNanos;
  std::map<std::string, int64_t> GenreNanos;
  bool operator==(const StatsComponent&) const = default;
};

// A source waiting for its registration ("statsSource" create).
struct StatsSourceReg {
  std::string SourceID;
  int64_t Generation = 0;
  std::string Origin;  // empty for sources counted on this device
  bool operator==(const StatsSourceReg&) const = default;
};

// What the statistics push has to send: registrations first; components
// only of registered sources.
struct StatsWork {
  std::vector<StatsSourceReg> Sources;     // in creation order
  std::vector<StatsComponent> Components;  // by source creation, day, segment
  bool operator==(const StatsWork&) const = default;
};

// The source being counted into.
struct ActiveSource {
  std::string SourceID;
  int64_t Generation = 0;
  bool operator==(const ActiveSource&) const = default;
};

// ---- Podcasts ----

// A subscription in the ledger's form.
struct PodcastFollow {
  std::string ShowKey;
  std::string FeedURL;
  std::string Title;
  std::string ArtworkURL;
  Time SubscribedAt{};
  bool operator==(const PodcastFollow&) const = default;
};
struct PodcastState {
  std::string EpisodeKey;
  contracts::accountsync::EpisodeState State;
  bool operator==(const PodcastState&) const = default;
};
struct PodcastSpeed {
  std::string ShowKey;
  contracts::accountsync::ShowSpeed Speed;
  bool operator==(const PodcastSpeed&) const = default;
};
// An episode state to apply locally; an absent value is left as it is.
struct PodcastWrite {
  std::string ShowKey;
  std::optional<int64_t> PositionMs;
  Time PositionAt{};
  std::optional<bool> Played;
  Time PlayedAt{};
  bool operator==(const PodcastWrite&) const = default;
};

// How the ledger reaches the podcast library (the shell implements it over
// the podcast service and installs it with Store::SetPodcastPort). Some
// methods are called while the store's mutex and transaction are held: an
// implementation never calls back into the library store. A method that
// cannot take a record returns ErrPodcastRecordSkipped.
class PodcastPort {
 public:
  virtual ~PodcastPort() = default;
  // Makes the account the owner of the podcast library's synchronised state.
  virtual base::Result<void> ClaimSyncOwner(std::string_view accountID) = 0;
  virtual base::Result<void> Follow(const PodcastFollow& f) = 0;
  virtual base::Result<std::vector<PodcastFollow>> Follows() = 0;
  // nullopt: the show has no speed.
  virtual base::Result<std::optional<contracts::accountsync::ShowSpeed>> Speed(
      std::string_view showKey) = 0;
  virtual base::Result<std::vector<PodcastSpeed>> Speeds() = 0;
  // nullopt: the episode has no state.
  virtual base::Result<std::optional<contracts::accountsync::EpisodeState>> State(
      std::string_view episodeKey) = 0;
  virtual base::Result<std::vector<PodcastState>> States() = 0;
  // Empty: no account owns the podcast library.
  virtual base::Result<std::string> SyncOwner() = 0;
  virtual base::Result<void> Unfollow(std::string_view showKey) = 0;
  virtual base::Result<void> WriteSpeed(std::string_view showKey,
                                        const contracts::accountsync::ShowSpeed& s) = 0;
  virtual base::Result<void> WriteState(std::string_view episodeKey, const PodcastWrite& w) = 0;
};

}  // namespace sonavel::library
