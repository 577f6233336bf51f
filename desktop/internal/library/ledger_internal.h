// Transaction-level routines of the account-sync ledger (component
// internal; tests include it for the routines they check alone).
//
// Every routine taking a `Tx` runs inside a write transaction that the
// caller opened through the store (its mutex and the connection lock are
// held) and that already checked the session; none takes a lock, calls a
// `Store` operation or tells an observer. Every ledger row they touch is
// selected by the session's account ID (column owner) and partition ID.
// Errors: database errors unchanged, and the sentinels of errors.h named
// per routine; any error rolls the caller's transaction back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/sqlite/sqlite.h"
#include "contracts/account-sync/continue.h"
#include "contracts/account-sync/registry.h"
#include "library/errors.h"
#include "library/internal.h"
#include "library/ledger.h"
#include "library/records.h"
#include "library/sqlutil.h"
#include "library/sync.h"

namespace sonavel::library {

// The ledger behind the store's seam; a new store installs it.
std::shared_ptr<SyncLedger> accountLedger();

// ---- Statements through the transaction's cache ----

// The cached statement of `sql` with `args` bound to its parameters 1, 2, …
// Read its rows to the end (or reset it) before asking for the same text
// again.
template <class... A>
base::Result<base::sqlite::Statement*> TxQuery(Tx& tx, std::string_view sql, const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement * st, tx.Cached(sql));
  if constexpr (sizeof...(A) > 0) {
    int i = 0;
    base::Error err;
    auto bind = [&](const auto& v) {
      if (err) return;
      auto r = sqlutil_internal::Bind(*st, ++i, v);
      if (!r) err = r.error();
    };
    (bind(args), ...);
    if (err) return err;
  }
  return st;
}

template <class... A>
base::Result<void> TxExec(Tx& tx, std::string_view sql, const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement * st, TxQuery(tx, sql, args...));
  return st->Run();
}

template <class... A>
base::Result<int64_t> TxChanges(Tx& tx, std::string_view sql, const A&... args) {
  SONAVEL_RETURN_IF_ERROR(TxExec(tx, sql, args...));
  return tx.db.Changes();
}

// The first column of the first row; nullopt when there is no row.
template <class... A>
base::Result<std::optional<int64_t>> TxInt(Tx& tx, std::string_view sql, const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement * st, TxQuery(tx, sql, args...));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<int64_t> out;
  if (row) out = st->ColumnInt64(0);
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

// The first column of the first row as text (NULL reads as ""); nullopt
// when there is no row.
template <class... A>
base::Result<std::optional<std::string>> TxText(Tx& tx, std::string_view sql, const A&... args) {
  SONAVEL_ASSIGN_OR_RETURN(base::sqlite::Statement * st, TxQuery(tx, sql, args...));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<std::string> out;
  if (row) out = st->ColumnText(0);
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

// ---- JSON ----

// The ledger's writer: compact, "<", ">" and "&" escaped.
base::json::Writer newWriter();
// `s` as a JSON string in the ledger's escaping.
std::string quoteJSON(std::string_view s);
// Finishes a writer that cannot fail (strings and fixed structure only).
std::string finished(base::json::Writer& w);
// A JSON value's comparable form: object keys sorted, numbers read as
// doubles and written in their shortest form, strings re-escaped. Equal
// values give equal texts whatever their spacing, member order or number
// spelling (1.0 and 1).
std::string canonicalJSON(base::json::Value v);
// A stored JSON text that may be copied into other JSON as it is: valid JSON
// stays, anything else becomes a JSON string of its bytes.
std::string rawOrString(std::string_view stored);

// ---- Sessions, intents, local-only marks and state ----

// ErrStaleSession unless `s` is the partition's active session.
base::Result<void> checkSyncSession(Tx& tx, const SyncSession& s);
// Appends an unbound intent; `payloadJSON` is its JSON text as written.
base::Result<void> insertIntent(Tx& tx, const SyncSession& s, std::string_view recordID,
                                std::string_view kind, std::string_view payloadJSON);
// Marks a record whose local state stays on this device while the server
// holds a live version of it; nothing without a live confirmed record.
base::Result<void> markLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                   std::string_view key);
base::Result<void> clearLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                    std::string_view key);
base::Result<bool> isLocalOnlyTx(Tx& tx, const SyncSession& s, std::string_view kind,
                                 std::string_view key);
// The sync_state value of a key; empty when none.
base::Result<std::string> getState(Tx& tx, const SyncSession& s, std::string_view key);
base::Result<void> setState(Tx& tx, const SyncSession& s, std::string_view key,
                            std::string_view value);

// ---- Record kinds ----

inline constexpr std::string_view kDesktop = "desktop";

struct RecordName {
  std::string Kind;
  std::string Key;
  bool operator==(const RecordName&) const = default;
};
// The kind and key behind a record identifier of one of the eight kinds with
// a prefix ("cs:" gives customStation and an empty key); nullopt otherwise
// ("fav:" included).
std::optional<RecordName> splitRecord(std::string_view recordID);
// Prefix + key for the eight kinds with a prefix; empty for any other kind.
std::string recordID(std::string_view kind, std::string_view key);

// The confirmed row of (kind, key); nullopt when there is none.
base::Result<std::optional<SyncRecord>> confirmedRecord(Tx& tx, const SyncSession& s,
                                                        std::string_view kind,
                                                        std::string_view key);
// Stores a server record when its version is at least 1 and greater than the
// stored one; whether a row was written.
base::Result<bool> upsertRecord(Tx& tx, const SyncSession& s, const SyncRecord& r);
// The one column of a query whose two parameters are the session's account
// ID and partition ID, in row order.
base::Result<std::vector<std::string>> stringsOf(Tx& tx, std::string_view sql,
                                                 const SyncSession& s);
// Whether any intent of the record is queued, bound or not.
base::Result<bool> hasPending(Tx& tx, const SyncSession& s, std::string_view recordID);

// Not empty, at most `maxRunes` code points, no surrounding white space, no
// line feed or tab, plain text.
bool validLine(std::string_view text, size_t maxRunes);
// RFC 3339 with any fraction and offset.
std::optional<Time> parseStamp(std::string_view text);
// Valid UTF-8 without control characters other than tab and line feed,
// U+007F-U+009F, U+2028-U+202E or U+2066-U+2069.
bool plainText(std::string_view text);

// The data of a customStation record.
struct StationData {
  std::string Name;
  std::string InputURL;
  std::string Description;  // empty: none (null or absent)
};
// The data of a savedTrack record.
struct TrackData {
  std::string Title;
  std::string AddedAt;
  std::string Artist, Album, StationID, StationName, ObservedAt;
  std::vector<StoreLink> StoreLinks;
};
// nullopt when the data is not an object of the right member types.
std::optional<StationData> decodeStationData(std::string_view data);
std::optional<TrackData> decodeTrackData(std::string_view data);
// The custom station a record describes; ErrInvalidRecord when the transfer
// check or the contract's address check refuses it.
base::Result<CustomStation> stationFromData(std::string_view key, const StationData& d);
// The saved track a record describes; ErrInvalidRecord for a bad field.
base::Result<SavedTrack> trackFromData(std::string_view key, const TrackData& d);
// The trackData JSON of a local track, times with milliseconds.
std::string trackDataJSON(const SavedTrack& t);

// A preference's wire value (JSON text) for its local text.
std::string prefWire(std::string_view local, const contracts::accountsync::Entry& entry);
struct PrefLocal {
  std::string Text;
  bool IsNull = false;  // the setting is to be removed
};
// The local text for a wire value (JSON text).
PrefLocal prefLocal(std::string_view value, const contracts::accountsync::Entry& entry);

// The station a lastStation record's data names; ErrInvalidRecord unless
// "stationID" is present and a catalog or custom station ID.
base::Result<std::string> lastStationOf(std::string_view data);
// The list a continueList record's data holds; ErrInvalidRecord unless the
// contract's normalisation accepts it.
base::Result<contracts::accountsync::ContinueList> continueListOf(std::string_view data);

// ---- Favorites ----

base::Result<void> addIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                               const FavoriteSnapshot& snapshot);
// false when the station may not be synchronised (nothing queued).
base::Result<bool> favoriteAddIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                       const FavoriteSnapshot& snapshot);
// ErrNotFavorite when there is no row.
base::Result<void> removeIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID);
base::Result<void> moveIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID);
// `name` already normalised; ErrNotFavorite when there is no row.
base::Result<void> renameIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                  std::string_view name);
base::Result<void> reapplyAddTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                const FavoriteSnapshot& snapshot);
// Recomputes the visible favorite from the confirmed favorite and the queued
// intents of the station.
base::Result<void> reprojectFavorite(Tx& tx, const SyncSession& s, std::string_view stationID);

// The confirmed favorite; nullopt when the server never confirmed it.
base::Result<std::optional<SyncFavorite>> confirmedOf(Tx& tx, const SyncSession& s,
                                                      std::string_view stationID);
// Stores a confirmed favorite of version 1 or more that is newer than the
// stored one.
base::Result<void> upsertConfirmed(Tx& tx, const SyncSession& s, const SyncFavorite& f);
// The stored pull cursor; empty when none.
base::Result<std::string> cursorOf(Tx& tx, const SyncSession& s);
// Applies pulled favorites; sets changes.Favorites when one was newer.
base::Result<void> applyFavoritesTx(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                    const std::vector<SyncFavorite>& favorites);

// The payloads of the favorite intents, and their readers (nullopt: the
// payload does not decode).
struct AddPayload {
  std::string CustomName;
  FavoriteSnapshot Snapshot;
  bool AfterDelete = false;
  std::string LocalKey;
};
struct MovePayload {
  std::string After, Before, LocalKey;
};
std::string addPayload(const AddPayload& p);
std::string movePayload(const MovePayload& p);
// {"customName": name, or null when empty}
std::string renamePayload(std::string_view name);
std::optional<AddPayload> decodeAdd(std::string_view payload);
std::optional<MovePayload> decodeMove(std::string_view payload);
// The new name (empty for null or absent).
std::optional<std::string> decodeRename(std::string_view payload);

// ---- Push preparation ----

// An intent row as push preparation reads it.
struct PendRow {
  int64_t ID = 0;
  std::string Kind;
  std::string Payload;
  int64_t Retries = 0;
};
// The record's intents in queue order; only the unbound ones unless `all`.
base::Result<std::vector<PendRow>> pendingOf(Tx& tx, const SyncSession& s,
                                             std::string_view recordID, bool all);
base::Result<void> deleteIntents(Tx& tx, const std::vector<PendRow>& rows);
// The first row and the rows directly after it of the same kind (a run);
// `rows` is not empty.
std::vector<PendRow> runOf(const std::vector<PendRow>& rows);

// A stored operation as a result needs it.
struct OpRow {
  std::string RecordID;
  std::string Type;
  std::string BaseName;  // empty when NULL
};
base::Result<std::optional<OpRow>> loadOp(Tx& tx, const SyncSession& s, std::string_view opID);
base::Result<void> deleteOp(Tx& tx, const SyncSession& s, std::string_view opID);

// An operation being built.
struct OpFrame {
  std::string Type;
  std::string Namespace;
  std::string Kind;
  std::string Key;
  int64_t BaseVersion = 0;  // 0: no "baseVersion"
  std::string Payload;      // the payload object's JSON
  std::optional<std::string> BaseName;
};
// The operation object as it is sent.
std::string opWire(std::string_view opID, const OpFrame& op);
// Writes the operation with a new ID and binds `rows` to it.
base::Result<void> insertOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                            const OperationIDFunc& ids, const OpFrame& op,
                            const std::vector<PendRow>& rows);
// The push body of stored operation bodies.
std::string envelope(const std::vector<std::string_view>& bodies, std::string_view epoch);
// Turns the unbound intents of one record into at most one operation.
base::Result<void> assignOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                            const OperationIDFunc& ids);
// Pushed as podcast records: "pfol:", "pst:" and "pspd:".
bool isPodcastRecord(std::string_view recordID);

// ---- Results and recovery ----

// One recovery entry for `rows` (none for "last:current"), which it deletes.
base::Result<void> recoverTx(Tx& tx, const SyncSession& s, std::string_view recordID,
                             std::string_view reason, const std::vector<PendRow>& rows);
// recoverTx, then re-projects the favorite the "fav:" identifier names.
base::Result<void> recoverAndProject(Tx& tx, const SyncSession& s, std::string_view recordID,
                                     std::string_view reason, const std::vector<PendRow>& rows);
base::Result<void> quarantineTx(Tx& tx, const SyncSession& s, std::string_view opID,
                                std::string_view reason);
// The intents bound to the operation, in queue order.
base::Result<std::vector<PendRow>> consumedBy(Tx& tx, const SyncSession& s, std::string_view opID);

// ---- Kinds other than favorites ----

base::Result<TransferVerdict> stationSaveIntentTx(Tx& tx, const SyncSession& s,
                                                  const CustomStation& st);
base::Result<void> stationDeleteIntentTx(Tx& tx, const SyncSession& s, std::string_view id);
base::Result<void> trackAddIntentTx(Tx& tx, const SyncSession& s, const SavedTrack& t);
base::Result<void> prefSetIntentTx(Tx& tx, const SyncSession& s, std::string_view key,
                                   std::string_view value);
base::Result<bool> stationSyncable(Tx& tx, const SyncSession& s, std::string_view id);
base::Result<bool> customStationPending(Tx& tx, const SyncSession& s, std::string_view id);
base::Result<void> assignKindOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                                const OperationIDFunc& ids);

// Member name -> JSON value text (the ledger's encoding).
using FieldMap = std::map<std::string, std::string>;
struct FieldDiff {
  std::vector<std::string> Fields;  // ascending
  FieldMap Values;                  // new values of the changed members
  std::string Base;                 // their base values as a JSON object, keys sorted
};
FieldDiff diffFields(const FieldMap& base, const FieldMap& next);
bool sameValue(std::string_view a, std::string_view b);
bool sameJSON(std::string_view a, std::string_view b);
bool fieldsUnchanged(std::string_view baseName, std::string_view confirmedData);

base::Result<Outcome> applyKindResult(Tx& tx, const SyncSession& s, const OpRow& op,
                                      const PushResult& r);
// ErrRecoveryNotReapplicable for a kind that cannot be queued again.
base::Result<void> reapplyKindIntent(Tx& tx, const SyncSession& s, std::string_view recordID,
                                     std::string_view kind, std::string_view payload);

// ---- Pulls ----

base::Result<void> projectRecord(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                 const SyncRecord& r);
base::Result<void> projectStation(Tx& tx, RemoteChanges& changes, const SyncRecord& r);
base::Result<void> projectTrack(Tx& tx, RemoteChanges& changes, const SyncRecord& r);
base::Result<void> projectPreference(Tx& tx, RemoteChanges& changes, const SyncRecord& r);
// Inserts the saved track, or replaces all but its added time and raises its
// revision.
base::Result<void> upsertTrack(Tx& tx, std::string_view modified, const SavedTrack& t);
// Every queued intent to recovery with `reason`; every operation deleted.
base::Result<void> outboxToRecoveryTx(Tx& tx, const SyncSession& s, std::string_view reason);

// ---- The continue list, the last station and podcast records ----

// What a kind's own decision did with a run of its intents: an operation
// was written into `op` (the caller stores it and binds the run), the run is
// to be dropped (the caller deletes it and looks at the record again), or
// everything stays queued for a later preparation.
enum class Assign { kBuilt, kDropped, kWait };

// A catalog or custom station ID; 1 to 256 bytes of UTF-8 without control
// characters (U+0000-U+001F, U+007F-U+009F) for the device's last station.
bool validDeviceStation(std::string_view station);
// Sets the device's last station.
base::Result<void> setLastStationTx(Tx& tx, std::string_view station, std::string_view stamp);
base::Result<void> projectLastStation(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                      const SyncRecord& r);

// A continue list or "continue.set" payload read leniently; `Entries` says
// whether the entries member was there (and not null). nullopt when the
// text is not an object of the right member types.
struct DecodedContinue {
  contracts::accountsync::ContinueList List;
  bool Entries = false;
};
std::optional<DecodedContinue> decodeContinue(std::string_view data);
// {"clearedAt"? , "entries": [...]} in the ledger's encoding, each entry's
// empty members left out; an absent entry list is written as [].
std::string continueJSON(const contracts::accountsync::ContinueList& list);
// Whether the list {entries: [e]} passes the record's normalisation.
bool continueEntryOK(const contracts::accountsync::ContinueEntry& e);
// The entries that may be sent, in the form they are sent.
std::vector<contracts::accountsync::ContinueEntry> syncableContinue(
    const std::vector<contracts::accountsync::ContinueEntry>& entries);
bool sameContinue(const contracts::accountsync::ContinueList& a,
                  const contracts::accountsync::ContinueList& b);
// The continue list's operation from a run of "continue.set" intents.
base::Result<Assign> assignContinue(Tx& tx, const SyncSession& s,
                                    const std::optional<SyncRecord>& confirmed, OpFrame& op,
                                    const std::vector<PendRow>& run);
// Keeps the entries of an applied continue operation for the shell.
void noteContinueSent(const Store& store, const std::vector<PendRow>& rows);

// Podcast wire forms. UTC, whole seconds: "2024-05-01T12:30:00Z".
std::string wireStamp(Time t);
// White space runs become one blank, the ends trimmed; longer than `limit`
// code points: the first `limit`, trimmed again.
std::string cleanTitle(std::string_view text, size_t limit);
// The subscription data (members in key order) when the contract takes it;
// an artwork address that is not https, too long or refused is left out.
std::optional<std::string> followWire(std::string_view showKey, std::string_view feedURL,
                                      std::string_view title, std::string_view artworkURL,
                                      Time subscribedAt);
bool stateWireOK(std::string_view episodeKey, const contracts::accountsync::EpisodeState& st);
bool speedWireOK(std::string_view showKey, const contracts::accountsync::ShowSpeed& sp);
// The ledger's encodings: members in declaration order, empty ones left out.
std::string episodeStateJSON(const contracts::accountsync::EpisodeState& st);
std::string showSpeedJSON(const contracts::accountsync::ShowSpeed& sp);
// A payload or record data read leniently; nullopt when it does not decode.
std::optional<contracts::accountsync::EpisodeState> podcastState(std::string_view data);
std::optional<contracts::accountsync::ShowSpeed> podcastSpeed(std::string_view data);
// The operations of runs of "pod.state" and "pod.speed" intents.
base::Result<Assign> assignPodcastState(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op);
base::Result<Assign> assignPodcastSpeed(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op);
// One confirmed podcast record through the store's port (nothing without
// one); the port's skip error counts as done.
base::Result<void> projectPodcast(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                  const SyncRecord& r);

// ---- Shared helpers of the later kinds ----

// 16 bytes of the secure random source as 32 lower-case hexadecimal digits.
base::Result<std::string> randomHex16();
// "org_" + 32 lower-case hexadecimal digits.
bool validOrigin(std::string_view text);
// The "station.save" payload of a custom station in transfer form.
std::string transferJSON(const StationTransferRecord& t);
// The raw "value" member of preference data (null included); nullopt when
// the text is not an object holding one.
std::optional<std::string> valueMember(std::string_view data);
// Writes one recovery entry for `rows` without touching the queue (the
// guest import's collisions were never queued).
base::Result<void> recoveryEntryTx(Tx& tx, const SyncSession& s, std::string_view recordID,
                                   std::string_view reason, const std::vector<PendRow>& rows);

// ---- Statistics ----

// 2^62: the bound of a component's station sum and genre sum.
inline constexpr int64_t kMaxStatsSum = int64_t{1} << 62;
inline constexpr size_t kMaxSegmentEntries = 1000;
inline constexpr size_t kMaxSegmentBody = 65536;

// The sum of the values; nullopt when one is negative or the sum would
// pass 2^62.
std::optional<int64_t> boundedStatsSum(const std::map<std::string, int64_t>& values);
// {"stations": {...}, "genres": {...}}, keys sorted, integer values.
std::string statsBodyJSON(const std::map<std::string, int64_t>& stations,
                          const std::map<std::string, int64_t>& genres);
// Freezes the partition's sources and inserts a new one; its ID.
base::Result<std::string> beginSourceTx(Tx& tx, const SyncSession& s, int64_t generation);
// The account's statistics generation (1 without a live record).
base::Result<int64_t> statsGenerationTx(Tx& tx, const SyncSession& s);

// ---- Guest history ----

struct GuestDay {
  std::string Day;
  int64_t Total = 0;
  std::map<std::string, int64_t> Stations;
  std::map<std::string, int64_t> Genres;
  bool operator==(const GuestDay&) const = default;
};
struct GuestHistory {
  std::string Origin;  // empty: nothing to import
  std::vector<GuestDay> Days;
};
// The partition's origin, made (and stored unless one appeared meanwhile)
// when there is none. On a handle the caller holds.
base::Result<std::string> ensureGuestOrigin(base::sqlite::Database& db);
// The history of a claim snapshot, days of bad form skipped, the baseline
// of its origin subtracted.
base::Result<GuestHistory> readGuestHistory(base::sqlite::Database& db);
// Whether the guest usage holds listening beyond the origin's baseline.
base::Result<bool> guestDeltaExists(base::sqlite::Database& db, std::string_view origin);
// One day cut into segments of at most 1000 entries and an estimated
// 61440 bytes, stations before genres, each by ID.
std::vector<StatsComponent> historyComponents(const std::string& day, int64_t total,
                                              const std::map<std::string, int64_t>& stations,
                                              const std::map<std::string, int64_t>& genres);
// Imports a history as one frozen source of the origin, unless the
// partition has one already.
base::Result<void> guestHistoryTx(Tx& tx, const SyncSession& s, std::string_view origin,
                                  const std::vector<GuestDay>& days);
// The "stats.origin" of a snapshot file; empty on any failure.
std::string snapshotOrigin(const std::string& path);
// Copies the database into a new file (VACUUM INTO) of mode 0600 that
// passes the probe; a file that fails the mode change or the probe is
// deleted.
base::Result<void> copySnapshot(base::sqlite::Database& db, const std::string& path);
// Deletes a snapshot, then its "-wal" and "-shm" files; missing ones are
// skipped, the first other failure is returned.
base::Result<void> removeSnapshot(const std::string& path);

// ---- Guest import ----

struct GuestFav {
  std::string ID;
  std::string Name;  // custom name; empty: none
  FavoriteSnapshot Snap;
};
struct GuestKinds {
  std::vector<CustomStation> Stations;  // by ID
  std::vector<SavedTrack> Tracks;       // by ID
  std::map<std::string, std::string> Settings;
  std::string LastStation;  // empty: none
};
base::Result<GuestKinds> readGuestKinds(base::sqlite::Database& db);

}  // namespace sonavel::library
