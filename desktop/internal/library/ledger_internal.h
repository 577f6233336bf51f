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
// Their own files decide these; ledger_hooks.cpp holds what stands until
// they are synchronised.

// What a kind's own decision did with a run of its intents: an operation
// was written into `op` (the caller stores it and binds the run), the run is
// to be dropped (the caller deletes it and looks at the record again), or
// everything stays queued for a later preparation.
enum class Assign { kBuilt, kDropped, kWait };
// The continue list's operation from a run of "continue.set" intents.
base::Result<Assign> assignContinue(Tx& tx, const SyncSession& s,
                                    const std::optional<SyncRecord>& confirmed, OpFrame& op,
                                    const std::vector<PendRow>& run);
// Keeps the entries of an applied continue operation for the shell.
void noteContinueSent(const Store& store, const std::vector<PendRow>& rows);
// The operations of runs of "pod.state" and "pod.speed" intents.
base::Result<Assign> assignPodcastState(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op);
base::Result<Assign> assignPodcastSpeed(const std::vector<PendRow>& run,
                                        const std::optional<SyncRecord>& confirmed, OpFrame& op);
base::Result<void> projectLastStation(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                      const SyncRecord& r);
base::Result<void> projectPodcast(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                  const SyncRecord& r);

}  // namespace sonavel::library
