// The library store: everything the user owns, in one SQLite file per
// partition (the guest partition and one per signed-in account).
//
//   auto opened = library::Open(configDir / "partitions" / "guest.db");
//   if (opened.err) report(opened.err);           // the store may still be usable read-only
//   library::Store& store = *opened.store;
//   SONAVEL_RETURN_IF_ERROR(store.AddFavorite("st_1a2b", {.Name = "Radio"}));
//   for (const std::string& id : store.FavoriteOrder()) ...
//
// Rules every operation follows:
//   * One mutex serialises every operation of a store for its whole run;
//     every write is one transaction that commits when it succeeds and rolls
//     back otherwise, so nothing is ever half-written.
//   * Readers never fail: a closed store, a missing row or a failed query
//     gives an empty result (the plugin records are the exception: their
//     reads return errors, ErrReadOnly on a closed store).
//   * Writers of a read-only or closed store fail with ErrReadOnly, wrapped
//     with the reason ("...: closed" for a closed store).
//   * Times written into the file come from the store's clock, UTC, whole
//     seconds ("2025-03-01T10:34:56Z").
//   * Writes of synchronised records go through the account-sync ledger
//     while a session is attached (ledger.h); the rest of the time, and for
//     records that never synchronise, they go straight to the tables.
//
// Thread safety: any thread may call any operation. Lock order: the store
// mutex, then the connection lock (conn.h); when two stores are locked
// together (a partition switch) the live store's mutex comes first. No
// callback given to the store may call back into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "library/conn.h"
#include "library/errors.h"
#include "library/ledger.h"
#include "library/plugins.h"
#include "library/records.h"
#include "library/skin.h"
#include "library/sync.h"
#include "library/transfer.h"

namespace sonavel::library {

class Store;
struct Tx;
struct PendRow;

// Makes a new Flake identifier for a prefix ("cs", "eq", "trk").
using IDFunc = std::function<base::Result<std::string>(std::string_view prefix)>;

struct StoreOptions {
  base::Clock* clock = nullptr;  // base::SystemClock() when null; must outlive the store
  IDFunc newID;                  // ids::New when empty
  // The caller has just found the file healthy (a partition's opening
  // probes it before it reads the owner), so the open does not run the
  // probe's full check of a long library a second time.
  bool probed = false;
};

// One step of the schema: SQL run as a script, then an optional function,
// both in the migration transaction.
struct MigrationStep {
  int version = 0;
  std::string_view sql;
  std::function<base::Result<void>(Tx&)> fn;
};

// The library's 28 schema steps, in ascending version order.
const std::vector<MigrationStep>& Steps();
// The newest schema version (28).
int CurrentSchemaVersion();

// What opening gives: a store, an error, or both (the store is then
// read-only and keeps answering reads where the file could be read).
struct Opened {
  std::unique_ptr<Store> store;
  base::Error err;
};

// Opens (creating when missing) and migrates a library file; an empty path
// makes an in-memory store. Errors: ErrNotHealthy, ErrNewerSchema,
// ErrMigrationFailed (with a read-only store), a folder error (with a
// read-only store without handle), an open error of the in-memory database
// (no store). Any thread.
Opened Open(const std::filesystem::path& path, StoreOptions opts = {});
// Open with another step table (tests).
Opened OpenWith(const std::filesystem::path& path, const std::vector<MigrationStep>& steps,
                StoreOptions opts = {});
// No error for a healthy file (readable version, quick_check "ok"); else
// ErrNotHealthy wrapped with the cause. Opens the file read-only.
base::Result<void> probe(const std::filesystem::path& path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Lifecycle ----

  // Closes the database; later writes fail with ErrReadOnly ("closed").
  base::Result<void> Close();
  // The read-only reason, or no error while writable.
  base::Error ReadOnly() const;
  // The shared connection for the statistics collector; null when closed.
  ConnPtr StatsDB() const;
  // The database file; empty for an in-memory store.
  std::string Path() const;

  // ---- Account-sync routing (ledger.h) ----

  // Installs the ledger that takes routed writes; null removes it. A new
  // store has the account-sync ledger of this component (sync.h) installed.
  void SetSyncLedger(std::shared_ptr<SyncLedger> ledger);
  // From now on the synchronised writes queue intents for `s`. Tells the
  // ledger RouteChanged (the continue observer hears ContinueRouteChanged).
  void AttachSyncSession(const SyncSession& s);
  void DetachSyncSession();
  // The attached session, if any (read without the mutex).
  std::optional<SyncSession> Route() const;
  // Called after every partition switch, without any store mutex held;
  // empty clears it.
  void OnPartitionSwitch(std::function<void()> observer);
  // Moves `other`'s database, path and read-only reason into this store,
  // leaving `other` closed, and clears the route; then tells the ledger
  // RouteChanged and calls the partition-switch observer, both after the two
  // mutexes were released. Returns the function that closes this store's
  // previous database. ErrPartitionMismatch for the same store or one
  // without database. Locks this store, then `other`. The continue
  // observer, the podcast port and the podcast gate stay with this store.
  base::Result<std::function<base::Result<void>()>> SwitchPartition(Store& other);

  // ---- Account-sync ledger (sync.h) ----
  //
  // Every operation below that takes a session runs as one write
  // transaction (reading ones too) that first checks the session:
  // ErrStaleSession when it is not the partition's active one, ErrReadOnly
  // on a read-only or closed store. Database errors come back unchanged and
  // any error rolls the whole call back. Observers are told after the
  // commit, with no mutex held, and never for a failed call. Any thread.

  // Begins a session on this account partition (a begin after a session
  // that was never ended just advances the generation). ErrPartitionMismatch
  // for an ID that is not an "acc" identifier or a partition another owner
  // (or the guest) holds; ErrStaleSession at the largest generation.
  base::Result<SyncSession> BeginAccountSession(std::string_view accountID);
  // Ends the session; every session value of the partition is stale after.
  base::Result<void> EndAccountSession(const SyncSession& s);
  // Every queued intent, bound to an operation or not, in queue order.
  base::Result<std::vector<PendingSyncIntent>> PendingSyncIntents(const SyncSession& s);
  // Sets (empty: clears) the continue observer; see ContinueEvent.
  void SetContinueObserver(ContinueObserver observer);
  // Sets (empty: clears) the local-change observer: called once after each
  // committed write that queued at least one pending intent (a favourite
  // added, moved, renamed or removed, a synced setting, a custom station,
  // an import, a reapplied recovery), on the writing thread with no store
  // mutex held. A write that queues nothing (no session attached, a setting
  // that is not synchronised, a favourite that was already there) and a
  // failed one never call it. The account-sync host wakes its engine with
  // it, so a local change is pushed after the engine's short gathering
  // delay, not at its next poll. Stays with this store across partition
  // switches.
  void OnLocalChange(std::function<void()> observer);

  // Favorite intents: the visible change and its intent in one transaction.
  // ErrInvalidStationID for an ID that is not a catalog or custom station
  // (ErrInvalidMove for a move, also before itself), ErrNotFavorite for a
  // remove, rename or move without favorite, the name errors of
  // NormalizeFavoriteName for a rename. Adding a favorite that exists
  // changes nothing; a custom station's favorite is queued only while the
  // station itself is synchronised.
  base::Result<void> AddFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                           const FavoriteSnapshot& snapshot);
  base::Result<void> RemoveFavoriteWithIntent(const SyncSession& s, std::string_view stationID);
  // Places the favorite before `beforeID` (empty or unknown: at the end).
  base::Result<void> MoveFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                            std::string_view beforeID);
  base::Result<void> RenameFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                              std::string_view name);

  // Custom stations, saved tracks and preferences. A save the library
  // refuses gives its error with verdict kSecret (ErrURLSecret) or kBadURL;
  // a saved station that may not leave the device is marked local-only and
  // its verdict says why.
  CustomSave SaveCustomStationWithIntent(const SyncSession& s, const CustomStation& st);
  // Deletes the station, its favorite (queuing the favorite's removal first)
  // and override, and queues "station.delete". ErrInvalidCustomStationID.
  base::Result<void> DeleteCustomStationWithIntents(const SyncSession& s, std::string_view id);
  // Stores the track under a new "trk" ID (added time the store clock when
  // zero) and queues it when the server would take it. ErrTrackNeedsTitle.
  base::Result<SavedTrack> AddSavedTrackWithIntent(const SyncSession& s, const SavedTrack& t);
  // ErrInvalidSavedTrackID; ErrNoRows when no such track is stored.
  base::Result<void> RemoveSavedTrackWithIntent(const SyncSession& s, std::string_view id);
  // ErrSettingKey for a key that is not synchronised; ErrSettingValue for
  // any value the registry refuses.
  base::Result<void> SetPreferenceWithIntent(const SyncSession& s, std::string_view key,
                                             std::string_view value);
  base::Result<void> ResetPreferenceWithIntent(const SyncSession& s, std::string_view key);

  // The next push: assigns operations to queued intents (at most one per
  // record; the OperationIDFunc runs under the mutex), then gathers the
  // stored operations in order, at most `limit` (below 1 or above 100: 100)
  // and 262,144 bytes. An operation the contract refuses on its own is
  // quarantined; ErrInvalidPushEnvelope when the batch is refused as a
  // whole. Podcast records wait while the podcast gate is closed.
  base::Result<PushBatch> PreparePush(const SyncSession& s, const OperationIDFunc& ids, int limit);
  // Applies one answer of the service. ErrUnknownPushStatus,
  // ErrResultMismatch, ErrUnknownOperationRecord, the CheckSyncRecord errors
  // of a returned record. An answer for the continue list tells the
  // continue observer ContinuePushAnswered.
  base::Result<Outcome> ApplyPushResult(const SyncSession& s, const PushResult& r);
  // Sets an operation's intents aside under `reason`; an unknown ID is no
  // error.
  base::Result<void> QuarantineOperation(const SyncSession& s, std::string_view opID,
                                         std::string_view reason);
  // Counts one send of each operation; unknown IDs are skipped.
  base::Result<void> RecordSendAttempt(const SyncSession& s, const std::vector<std::string>& ids);
  base::Result<std::vector<RecoveryEntry>> SyncRecoveries(const SyncSession& s);
  // An unknown ID is no error.
  base::Result<void> DismissRecovery(const SyncSession& s, int64_t id);
  // Queues the entry's change again and deletes the entry. ErrNoRows for an
  // unknown entry, ErrInvalidRecoveryEntry, ErrRecoveryNotReapplicable (a
  // move or a continue list), ErrNotFavorite for a remove of a favorite
  // that is gone; the entry stays on any error.
  base::Result<void> ReapplyRecovery(const SyncSession& s, int64_t id);

  // Pulls. A page stores the server state it carries, projects what is
  // newer (except records with queued intents or local-only marks) and
  // stores its cursor; the continue observer hears ContinueRemoteChanged
  // when a live continue list was projected. A snapshot replaces the whole
  // confirmed state (moving every queued intent to recovery "restore" when
  // its stream epoch differs from the stored one) and always tells the
  // observer. ErrInvalidRecord (nothing written) for a refused record or an
  // invalid stream epoch; records of unknown kinds are skipped.
  base::Result<RemoteChanges> ApplyPage(const SyncSession& s, const PageData& page);
  base::Result<RemoteChanges> ApplySnapshot(const SyncSession& s, const Snapshot& snap);
  // ApplyPage with favorites only; its changes are dropped.
  base::Result<void> ApplyFavoritePage(const SyncSession& s,
                                       const std::vector<SyncFavorite>& favorites,
                                       std::string_view cursor);
  // ErrNoRows when the server never confirmed the station.
  base::Result<ConfirmedFavorite> ConfirmedSyncFavorite(const SyncSession& s,
                                                        std::string_view stationID);
  // Empty when the partition never pulled.
  base::Result<std::string> SyncCursor(const SyncSession& s);

  // Lifecycle state of the partition.
  base::Result<void> MarkInitialPullComplete(const SyncSession& s);
  base::Result<library::SyncStatus> SyncStatus(const SyncSession& s);
  // Empty when none is stored.
  base::Result<std::string> SyncEpoch(const SyncSession& s);
  // "library: invalid stream epoch" (no identity) unless validEpoch, before
  // the session is looked at.
  base::Result<void> SetSyncEpoch(const SyncSession& s, std::string_view epoch);

  // Podcast records: the port (null clears it) and the gate, closed when the
  // store is made. No lock; any thread. The gate opens when the service
  // offers account and podcast sync; DeferPodcastOperation closes it.
  void SetPodcastPort(std::shared_ptr<PodcastPort> port);
  // Whether the gate changed.
  bool SetPodcastSync(bool open);
  bool PodcastSyncOpen() const;

  // Local podcast changes, queued for the attached session once the
  // partition's backfill ran (before that the backfill carries them). No
  // session, or a change the contract refuses (a bad key, a title of white
  // space only): nothing is queued and no error. ErrStaleSession.
  base::Result<void> QueuePodcastFollow(const PodcastFollow& f);
  base::Result<void> QueuePodcastUnfollow(std::string_view showKey);
  base::Result<void> QueuePodcastSpeed(std::string_view showKey,
                                       const contracts::accountsync::ShowSpeed& speed);
  base::Result<void> QueuePodcastState(std::string_view episodeKey,
                                       const contracts::accountsync::EpisodeState& state);
  // Queues the podcast library's state once per account partition: at most
  // 2000 follows, 20000 episode states and 2000 speeds, in key order, in one
  // transaction. Nothing (0) without a port or while the gate is closed; a
  // library that another account owns queues nothing and marks the
  // backfill done. The port's SyncOwner, ClaimSyncOwner, Follows, States
  // and Speeds run without the mutex; their errors come back unchanged and
  // leave the backfill to the next call. The number of intents queued.
  base::Result<int64_t> PodcastBackfill(const SyncSession& s);
  // The service answered "kind_disabled" for the operation: a podcast
  // record's closes the gate (the operation stays). Unknown IDs: no error.
  base::Result<void> DeferPodcastOperation(const SyncSession& s, std::string_view opID);
  // Projects every confirmed podcast record through the port again (records
  // with queued intents or local-only marks are passed over), under the
  // mutex: the port must not call back into the store. Nothing without a
  // port. The port's errors other than ErrPodcastRecordSkipped and
  // ErrInvalidRecord roll it back.
  base::Result<void> ReprojectPodcasts(const SyncSession& s);

  // ---- Last station (the device's value; a synchronised record) ----

  // The device value; nullopt without one or on a closed store.
  std::optional<std::string> LastStation() const;
  // Stores the device value only. ErrInvalidRecord unless it is 1 to 256
  // bytes of UTF-8 without control characters.
  base::Result<void> SetLastStation(std::string_view station);
  // Stores the device value and, with a session attached and a catalog or
  // custom station ID, queues "last.set" unless the confirmed record already
  // names the station and nothing is queued. ErrInvalidRecord,
  // ErrStaleSession (nothing written).
  base::Result<void> QueueLastStation(std::string_view station);
  // The station of the attached session's confirmed record; nullopt without
  // session, record or usable data. Reads the session without checking it.
  std::optional<std::string> ConfirmedLastStation() const;

  // ---- Continue list (the shell's continue bridge) ----

  // Queues the syncable part of the list for the attached session: entries
  // the record cannot carry are left out, stations keep only kind, id and
  // playedAt, an episode's artwork survives only as an https address.
  // Without session, or with no entry left and no clearedAt, nothing.
  // ErrStaleSession.
  base::Result<void> QueueContinue(const contracts::accountsync::ContinueList& list);
  // The attached session's confirmed list; nullopt without session or
  // record, or when the data is not a valid list.
  std::optional<contracts::accountsync::ContinueList> ConfirmedContinue() const;
  // Whether a session is attached.
  bool ContinueSyncing() const;
  // The entries of applied continue operations since the last call, which
  // empties the list. Takes only its own lock, never the store mutex.
  std::vector<contracts::accountsync::ContinueEntry> TakeContinueSent();

  // ---- Statistics sources and components ----
  //
  // A source is one stretch of counting of this device (or one guest
  // history); its day segments only ever grow. Sources are registered with
  // the service before their components are sent.

  // Freezes every source of the partition and begins a new one.
  base::Result<std::string> BeginStatsSource(const SyncSession& s, int64_t generation);
  // Stores one day segment (c.Day, Segment, TotalNanos, StationNanos,
  // GenreNanos; its SourceID and Generation are not read). Before the
  // transaction: ErrInvalidStatsComponent, ErrStatsSegmentFull. Then
  // ErrNoRows for an unknown source, ErrStatsComponentOlder,
  // ErrStatsSourceFrozen; an identical store succeeds, also when frozen.
  base::Result<void> StoreStatsComponent(const SyncSession& s, std::string_view sourceID,
                                         const StatsComponent& c);
  // Every component whose total is above its acknowledged one, by source
  // ID, day and segment (Generation not filled in).
  base::Result<std::vector<StatsComponent>> PendingStatsComponents(const SyncSession& s);
  // Raises the acknowledged total; a smaller value or an unknown component
  // changes nothing.
  base::Result<void> AckStatsComponent(const SyncSession& s, std::string_view sourceID,
                                       std::string_view day, int64_t segment, int64_t nanos);
  // A reset to `generation`: components of older sources deleted, those
  // sources retired; a new source of that generation begins. Its ID.
  base::Result<std::string> ObserveStatsReset(const SyncSession& s, int64_t generation);
  // Sources waiting for registration; else nothing is listed before
  // components of registered (frozen too) sources. ErrInvalidStatsComponent
  // for a stored body that does not decode.
  base::Result<StatsWork> PendingStatsWork(const SyncSession& s);
  base::Result<void> MarkStatsSourceRegistered(const SyncSession& s, std::string_view sourceID);
  // Also freezes it.
  base::Result<void> MarkStatsSourceRejected(const SyncSession& s, std::string_view sourceID);
  base::Result<void> ResetStatsSourceRegistration(const SyncSession& s, std::string_view sourceID);
  // The account's statistics generation: 1 without a live record;
  // ErrInvalidRecord for one that is not a positive decimal number.
  base::Result<int64_t> StatsGeneration(const SyncSession& s);
  // The newest source that is not frozen; nullopt when there is none.
  base::Result<std::optional<ActiveSource>> ActiveStatsSource(const SyncSession& s);
  // Stores a "statsGeneration" record the service returned outside a pull.
  // ErrInvalidRecord for another kind; the CheckSyncRecord errors.
  base::Result<void> StoreStatsGenerationRecord(const SyncSession& s, const SyncRecord& r);

  // ---- Guest claim and account initialisation ----
  //
  // The guest library goes to the first account that signs in on the
  // device, once: ClaimGuest (on the guest partition's store) copies the
  // guest file to an "init-" snapshot beside it, InitializeFromGuest (on the
  // account partition's store, after the first complete pull) queues the
  // snapshot's stations, favorites, tracks, synced settings and last station
  // as intents and imports its listening, and CompleteGuestClaim marks the
  // claim complete and deletes the snapshot. What the account already holds
  // wins; a differing guest item becomes an "init_collision" recovery entry.

  // Guest store. The claim to import: the same snapshot again while the
  // claim is pending (the probe's error when it is gone); an empty path once
  // complete. ErrPartitionMismatch (an ID that is not an "acc" ID, a store
  // that is not the guest partition or has no file), ErrGuestClaimed,
  // ErrReadOnly, "library: claim guest: ..." when the claim's commit fails;
  // database, random-source and probe errors. Holds the mutex for the whole
  // copy.
  base::Result<GuestClaim> ClaimGuest(std::string_view accountID);
  // Guest store: records the snapshot's statistics origin as claimed, marks
  // the claim complete and deletes the snapshot with its "-wal" and "-shm"
  // files. ErrNoRows without a claim of this account, ErrPartitionMismatch.
  // Each step commits on its own; a repeated call redoes them.
  base::Result<void> CompleteGuestClaim(std::string_view accountID);
  // Account store: imports the claim's snapshot (read without the mutex,
  // over a connection of its own), committed at most once per snapshot file;
  // the number of intents queued (0 when nothing is to be imported or it
  // was imported before). ErrPartitionMismatch for a claim of another
  // account, ErrInitialPullIncomplete, ErrStaleSession, the probe's errors.
  base::Result<int64_t> InitializeFromGuest(const SyncSession& s, const GuestClaim& claim);

  // ---- Guest statistics origin and history claim (guest store) ----
  //
  // Guest listening is handed to an account in stretches, each named by an
  // origin; a baseline taken when an origin begins keeps earlier listening
  // out of it. Each origin goes to one account partition at most once.

  // The current origin, made when there is none. ErrPartitionMismatch on
  // any partition but the guest's.
  base::Result<std::string> GuestStatsOrigin();
  // Starts a new origin whose baseline is the guest usage now (sign-out).
  base::Result<std::string> RotateGuestStatsOrigin();
  // A "hist-" snapshot for the account when the current origin holds
  // listening beyond its baseline that no account claimed and no library
  // claim is pending; otherwise an empty claim and no file. Older "hist-"
  // files are deleted. ErrPartitionMismatch, ErrReadOnly, copy and probe
  // errors (the file is then deleted).
  base::Result<GuestClaim> ClaimGuestHistory(std::string_view accountID);
  // Records the claim's origin as claimed, then deletes its snapshot.
  // ErrPartitionMismatch for a claim that is not a history claim or whose
  // snapshot is not a "hist-" file of this folder (the mark stays).
  base::Result<void> CompleteGuestHistory(const GuestClaim& claim);

  // ---- Settings ----

  // What a write cut short by the quit left unsaved (below) counts over the
  // file's rows.
  std::optional<std::string> Setting(std::string_view key) const;
  std::map<std::string, std::string> Settings() const;
  // ErrSettingKey, ErrSettingValue, ErrReadOnly, ErrStaleSession (routed).
  //
  // A write that the quit cut short while another connection held the
  // file's write lock (library/leaving.h) is not lost: it is kept in a
  // side file beside the library (unsavedSettingsPath, written atomically)
  // and succeeds. The kept values are written with the next write of the
  // store that lands, at the latest the first one after the next open,
  // which tries them once without waiting. Not for a synchronised key while
  // a session is attached: its intent cannot be kept, so it fails as busy.
  base::Result<void> SetSetting(std::string_view key, std::string_view value);
  base::Result<void> DeleteSetting(std::string_view key);

  // ---- Search history ----

  // Most recent first, at most 15.
  std::vector<std::string> History() const;
  base::Result<void> AddSearch(std::string_view query);
  base::Result<void> RemoveSearch(std::string_view query);
  // Puts back a list as History gave it (most recent first).
  base::Result<void> RestoreSearches(const std::vector<std::string>& queries);
  // Deletes every entry; gives what was there, for RestoreSearches.
  base::Result<std::vector<std::string>> ClearSearches();
  // Deletes the history and the settings "geo.auto" and "recentStations".
  base::Result<void> ClearHistory();

  // ---- Custom-station identifiers replaced by the schema migration ----

  // Old identifier to new; empty without error when none is kept.
  base::Result<std::map<std::string, std::string>> StationIDMap() const;
  base::Result<void> ClearStationIDMap();

  // ---- Favorites (station favorites and the common order) ----

  // Nothing changes when the station is already a favorite. ErrBadStationID.
  base::Result<void> AddFavorite(std::string_view stationID, const FavoriteSnapshot& snapshot);
  // Whether the station is a favorite afterwards.
  base::Result<bool> ToggleFavorite(std::string_view stationID);
  bool IsFavorite(std::string_view stationID) const;
  // Station identifiers in order (local-file favorites not included).
  std::vector<std::string> Favorites() const;
  // The first `n` of Favorites, read without the rest (a long library's
  // first page at start).
  std::vector<std::string> FavoritesHead(size_t n) const;
  std::vector<Favorite> FavoriteRecords() const;
  // ErrNameCharacter, ErrNameTooLong, ErrNotFavorite. An empty name clears it.
  base::Result<void> RenameFavorite(std::string_view stationID, std::string_view name);
  // The removed record, to hand back to RestoreFavorite. ErrNotFavorite.
  base::Result<Favorite> RemoveFavorite(std::string_view stationID);
  base::Result<void> RestoreFavorite(const Favorite& f);
  DisplayName FavoriteDisplay(std::string_view stationID, std::string_view catalogName) const;
  // Every name the user gave a station, by station identifier, as
  // FavoriteDisplay picks it (the favorite's name over the override's), in
  // two queries: what a list of thousands of favorites reads its names from.
  std::unordered_map<std::string, std::string> GivenNames() const;
  // Moves a station favorite to a position among the station favorites.
  base::Result<void> MoveFavorite(std::string_view stationID, int64_t target);
  // Identifiers of station and local-file favorites in their common order.
  std::vector<std::string> FavoriteOrder() const;
  // Moves any item before another (empty: to the end).
  base::Result<void> MoveFavoriteBefore(std::string_view id, std::string_view beforeID);

  // ---- Local-file favorites (never synchronised) ----

  // The identifier. ErrInvalidLocalFavorite. Adding twice changes nothing.
  base::Result<std::string> AddLocalFavorite(const LocalFavorite& f);
  base::Result<void> RemoveLocalFavorite(std::string_view id);
  // Oldest first.
  std::vector<LocalFavorite> LocalFavorites() const;
  bool IsLocalFavorite(std::string_view dir, std::string_view name) const;

  // ---- Custom stations ----

  // Creates (empty ID) or updates; the station as stored. Errors:
  // ErrStationNameEmpty, ErrNameCharacter, ErrNameTooLong,
  // ErrDescriptionTooLong, the address errors (ErrURLSecret...),
  // ErrBadCustomStationID, ErrNoSuchCustomStation, the ID maker's error.
  base::Result<CustomStation> SaveCustomStation(const CustomStation& st);
  std::vector<CustomStation> CustomStations() const;
  // Those of CustomStations whose identifiers `ids` names, in the same
  // order (by identifier); an identifier of none is passed over.
  std::vector<CustomStation> CustomStationsOf(const std::vector<std::string>& ids) const;
  // Also deletes the station's favorite and override.
  base::Result<void> DeleteCustomStation(std::string_view id);

  // ---- Station overrides and presets (never synchronised) ----

  // Errors: ErrOverrideNoStation, ErrOverrideNameTooLong, ErrBadGenreID,
  // ErrBadEQPresetID, ErrBadQuality. All settings empty deletes the row.
  base::Result<void> SetOverride(const library::Override& o);
  std::optional<library::Override> Override(std::string_view stationID) const;
  std::vector<library::Override> Overrides() const;
  std::string StationPreset(std::string_view stationID) const;
  base::Result<void> SetStationPreset(std::string_view stationID, std::string_view ref);

  // ---- Equalizer presets and saved tracks ----

  // Errors: ErrPresetName, ErrPreampRange, ErrGainRange, ErrNoSuchPreset.
  base::Result<EQPreset> SaveEQPreset(const EQPreset& p);
  std::vector<EQPreset> EQPresets() const;
  // Also clears the stations' references to it.
  base::Result<void> DeleteEQPreset(std::string_view id);
  std::vector<SavedTrack> SavedTracks() const;

  // ---- Export and import (transfer.h) ----

  // The export document's bytes; writes no file. Errors: ErrExportSelfCheck
  // wrapping the Failure of the document's own check (a bad AppVersion or
  // CatalogRevision from the caller).
  base::Result<std::string> Export(const ExportOptions& opts) const;
  // What ApplyImport would do now. Reads only.
  Preview PreviewImport(const ImportPlan& plan) const;
  // Merges the plan in one transaction: everything or nothing. Errors:
  // ErrReadOnly, ErrStaleSession, database errors.
  base::Result<Preview> ApplyImport(const ImportPlan& plan);

  // ---- Plugin activations, epochs, state, snapshots and grants ----
  // Reads return ErrReadOnly on a closed store; writes the write errors.

  base::Result<std::optional<PluginActivationRecord>> PluginActivation(
      const PluginPrincipal& p) const;
  base::Result<std::vector<PluginActivationRecord>> PluginActivations() const;
  // ErrPluginRecordConflict, the grant errors, constraint errors.
  base::Result<void> PluginCommit(const library::PluginCommit& c);
  base::Result<void> PluginSetStatus(const PluginPrincipal& p, std::string_view codeDigest,
                                     std::string_view status, std::string_view reason);
  base::Result<void> PluginMarkEffectsStarted(const PluginPrincipal& p, std::string_view codeDigest,
                                              int64_t epoch);
  base::Result<int64_t> PluginNextEpoch(const PluginPrincipal& p) const;
  base::Result<std::vector<int64_t>> PluginEpochs(const PluginPrincipal& p) const;
  base::Result<void> PluginDropEpochs(const PluginPrincipal& p, const std::vector<int64_t>& e);
  base::Result<void> PluginDelete(const PluginPrincipal& p);

  base::Result<std::optional<PluginStateValue>> PluginStateGet(const PluginPrincipal& p,
                                                               int64_t epoch,
                                                               std::string_view key) const;
  base::Result<std::vector<PluginStateValue>> PluginStateList(const PluginPrincipal& p,
                                                              int64_t epoch) const;
  // The new revision. ErrPluginRecordNotFound, ErrPluginStateRevision,
  // ErrPluginStateLimit. expectedRevision < 0 puts unconditionally.
  base::Result<int64_t> PluginStatePut(const PluginPrincipal& p, int64_t epoch,
                                       std::string_view key, std::string_view value,
                                       int64_t expectedRevision, const PluginStateLimits& limits);
  base::Result<void> PluginStateDelete(const PluginPrincipal& p, int64_t epoch,
                                       std::string_view key);
  base::Result<void> PluginStateCopy(const PluginPrincipal& p, int64_t from, int64_t to);
  base::Result<std::vector<PluginPrincipal>> PluginStatePrincipals() const;
  // Newest epoch first.
  base::Result<std::vector<PluginSnapshot>> PluginSnapshots(const PluginPrincipal& p) const;

  base::Result<std::optional<PluginGrantRecord>> PluginGrant(const PluginPrincipal& p) const;
  base::Result<int64_t> PluginGrantRevision(const PluginPrincipal& p) const;
  // The new revision. ErrInvalidPluginGrant, ErrPluginStateRevision.
  base::Result<int64_t> PluginGrantPut(const PluginGrantRecord& r, int64_t expectedRevision);
  // The new revision. ErrPluginStateRevision, ErrPluginRecordNotFound.
  base::Result<int64_t> PluginGrantRevoke(const PluginPrincipal& p, int64_t expectedRevision);

  // The code digests that the activation records and snapshots of the other
  // partition files beside this store's file name ("guest.db" and
  // "account-<hex>.db", locked partitions included), each opened read-only.
  // The partitions share one plugin folder but not their records, so the
  // plugin manager of one partition keeps the code folders these name.
  // Empty for an in-memory store. An error when the folder or any such file
  // cannot be read. Does not take the store's mutex beyond reading the path.
  base::Result<std::set<std::string>> PluginOtherPartitionDigests() const;

  // ---- Skin activation and UI package settings (skin.h) ----

  void SetOverrideValidator(std::shared_ptr<const OverrideValidator> v);
  // Errors: ErrNoOverrideValidator, the no-identifier and budget messages,
  // the validator's refusal, database errors. A refusal changes nothing.
  base::Result<void> SaveUIActivation(const UIActivation& a);
  base::Result<UIActivation> LoadUIActivation() const;
  // ErrPackageSettingKey; an encoder error for a value JSON cannot hold.
  base::Result<void> SetUIPackageSetting(std::string_view packageID, std::string_view key,
                                         int64_t schemaVersion, const nlohmann::json& value);
  // Key to decoded value (numbers as doubles); values that do not decode are
  // skipped. An empty map on a closed store.
  base::Result<std::map<std::string, nlohmann::json>> UIPackageSettings(
      std::string_view packageID) const;

  // ---- LAN stars and server keys ----

  // ErrInvalidLANStar. A star that exists keeps its first details.
  base::Result<void> AddLANStar(const LANStar& s);
  base::Result<void> RemoveLANStar(std::string_view serverKey, std::string_view kind,
                                   std::string_view id);
  // Oldest first.
  std::vector<LANStar> LANStars() const;
  bool IsLANStar(std::string_view serverKey, std::string_view kind, std::string_view id) const;
  std::optional<std::string> LANServerID(std::string_view addressKey) const;
  base::Result<void> SetLANServerID(std::string_view addressKey, std::string_view serverID);
  base::Result<void> RekeyLANStars(std::string_view oldKey, std::string_view newKey);

 private:
  friend Opened OpenWith(const std::filesystem::path&, const std::vector<MigrationStep>&,
                         StoreOptions);
  friend struct Tx;
  friend base::Result<void> insertMeta(Store& s, std::string_view key, std::string_view value);
  friend class SyncLedger;
  using TxFn = std::function<base::Result<void>(Tx&)>;

  explicit Store(StoreOptions opts);

  // One write transaction under the mutex; refused when not writable. While
  // another connection holds the file's write lock it waits for it, with the
  // mutex let go between tries, and gives up with the busy error after the
  // busy timeout.
  base::Result<void> write(const TxFn& fn);
  // Runs fn on the open, writable database under both locks without a
  // transaction (the guest claims commit statement by statement). While
  // another connection holds the file's lock, fn's statements fail busy at
  // once and fn runs again, with the locks let go between tries, until the
  // busy timeout; so fn must be safe to run again after a busy failure.
  base::Result<void> direct(const std::function<base::Result<void>(base::sqlite::Database&)>& fn);
  // One try of the same with the mutex already held and without the
  // writable check, not waiting for another connection's lock: nothing when
  // another connection held the file's write lock (its busy error in
  // `busy`), so nothing ran.
  // `queued`, when given, tells whether the committed transaction queued a
  // pending intent.
  std::optional<base::Result<void>> writeLocked(const TxFn& fn, base::Error& busy,
                                                bool* queued = nullptr);
  // Runs `once` under the mutex (after the writable check) until it gives
  // an answer, with the mutex let go between tries; `once` gives nothing
  // and sets `busy` while another connection holds the file's lock. The
  // busy error after the busy timeout, or soon after the quit began.
  base::Result<void> untilFree(
      const std::function<std::optional<base::Result<void>>(base::Error& busy)>& once);
  // ErrReadOnly wrapped with the reason or "closed"; mu_ held.
  base::Result<void> writableLocked() const;
  // The setting writes a quit cut short (a value, or none for a deletion).
  using Unsaved = std::map<std::string, std::optional<std::string>, std::less<>>;
  // Keeps a setting write that the quit cut short, in unsaved_ and in the
  // side file; the write's busy error when it cannot be kept.
  base::Result<void> keepUnsaved(std::string_view key, std::optional<std::string> value,
                                 base::Error busy);
  // Reads the side file of path_ into unsaved_; mu_ held.
  void loadUnsavedLocked();
  // Writes unsaved_ to the side file, or removes it when empty; mu_ held.
  base::Result<void> saveUnsavedLocked() const;
  // Writes unsaved_ into the open transaction; mu_ held.
  base::Result<void> applyUnsavedTx(Tx& tx) const;
  // Runs fn on the open database under both locks; `empty` when closed.
  template <class R, class F>
  R readDB(R empty, F&& fn) const;
  // The route when a ledger can take it.
  std::shared_ptr<const SyncSession> routed() const;
  // The route, when the station's writes are routed (st or cs identifiers).
  std::shared_ptr<const SyncSession> routedFor(std::string_view stationID) const;
  std::shared_ptr<SyncLedger> ledger() const { return ledger_.load(); }
  // In a transaction: the routed move intent of a moved station favorite.
  base::Result<void> routedMoveTx(Tx& tx, std::string_view id);
  std::string stamp() const;
  // One podcast intent for `s`, once the partition's backfill ran.
  base::Result<void> queuePodcastIntent(const SyncSession& s, std::string_view recordID,
                                        std::string_view kind, std::string_view payload);
  // Tells the continue observer, when one is set. Never under mu_.
  void fireContinue(ContinueEvent e) const;
  // The installed podcast port, or null.
  std::shared_ptr<PodcastPort> podcastPort() const { return podPort_.load(); }
  friend class StoreLedger;
  friend void noteContinueSent(const Store& store, const std::vector<PendRow>& rows);

  mutable std::mutex mu_;  // serialises every operation; see the top of this file
  std::string path_;       // guarded by mu_; empty for an in-memory store
  ConnPtr conn_;           // guarded by mu_; null when closed or never opened
  base::Error ro_;         // guarded by mu_; the read-only reason
  // Guarded by mu_; the side file of path_ holds the same.
  Unsaved unsaved_;
  std::shared_ptr<const OverrideValidator> validator_;  // guarded by mu_
  base::Clock& clock_;                                  // immutable
  const IDFunc newID_;                                  // immutable
  // Read and replaced without mu_: a write reads the route before taking the
  // mutex and checks its session again inside the transaction; observers
  // are read after the mutex is released.
  std::atomic<std::shared_ptr<const SyncSession>> route_;
  std::atomic<std::shared_ptr<SyncLedger>> ledger_;
  std::atomic<std::shared_ptr<const std::function<void()>>> switchObs_;
  std::atomic<std::shared_ptr<const ContinueObserver>> continueObs_;
  std::atomic<std::shared_ptr<const std::function<void()>>> localObs_;
  std::atomic<std::shared_ptr<PodcastPort>> podPort_;
  std::atomic<bool> podGate_{false};  // podcast pushes allowed; closed when made
  // Entries of applied continue operations not yet taken by the shell.
  // Noted inside a result's transaction (mu_ held, hence the const view of
  // the store there); taken without mu_. Lock order: mu_, then contMu_.
  mutable std::mutex contMu_;
  mutable std::vector<contracts::accountsync::ContinueEntry> sent_;  // guarded by contMu_
};

// ---- Reads over the store's two locks ----

template <class R, class F>
R Store::readDB(R empty, F&& fn) const {
  std::scoped_lock lock(mu_);
  if (!conn_) return empty;
  auto guard = conn_->Lock();
  if (guard.DB() == nullptr) return empty;
  return fn(*guard.DB());
}

}  // namespace sonavel::library
