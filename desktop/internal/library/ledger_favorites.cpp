// Favorite intents, the confirmed favorites and the reprojection of the
// visible favorite row from both.

#include "base/json/decode.h"
#include "library/ledger_internal.h"
#include "library/names.h"
#include "library/orderkeys.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;

namespace {

// The record ID of a favorite, used for its pending intents and as the id of its visible row:
// station "abc" gives "fav:abc".
std::string favID(std::string_view stationID) { return "fav:" + std::string(stationID); }

// The columns of a favorite row that reprojection compares or carries over.
struct VisibleRow {
  std::string name;  // NULL reads as ""
  std::string key;
  std::string snapshot;
};

base::Result<std::optional<VisibleRow>> readVisible(Tx& tx, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                            "SELECT custom_name, position_key, snapshot_json "
                                            "FROM favorite WHERE station_id = ?",
                                            stationID));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<VisibleRow> out;
  if (row) out = VisibleRow{st->ColumnText(0), st->ColumnText(1), st->ColumnText(2)};
  // The values are already in out, so the statement can be reset before the caller writes to the
  // same table.
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

base::Result<bool> favoriteRowExists(Tx& tx, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(auto n,
                           TxInt(tx, "SELECT 1 FROM favorite WHERE station_id = ?", stationID));
  return n.has_value();
}

// A queued "favorite.remove" of the station, bound or not.
base::Result<bool> removeQueued(Tx& tx, const SyncSession& s, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(auto n, TxInt(tx,
                                         "SELECT 1 FROM sync_pending WHERE owner = ? AND "
                                         "partition_id = ? AND record_id = ? AND "
                                         "kind = 'favorite.remove' LIMIT 1",
                                         s.AccountID, s.PartitionID, favID(stationID)));
  return n.has_value();
}

// Queues an add that carries the order key of the visible row, so the row must have been inserted
// earlier in the transaction. Without it the call ends in ErrNoRows and queues nothing.
base::Result<void> queueAdd(Tx& tx, const SyncSession& s, std::string_view stationID,
                            const FavoriteSnapshot& snapshot, bool afterDelete) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto key, TxText(tx, "SELECT position_key FROM favorite WHERE station_id = ?", stationID));
  if (!key) return ErrNoRows;
  // The custom name is left empty: a rename travels as an intent of its own.
  return insertIntent(tx, s, favID(stationID), "favorite.add",
                      addPayload({"", snapshot, afterDelete, *key}));
}

}  // namespace

// ---- Payloads ----

std::string addPayload(const AddPayload& p) {
  // An empty name and a false afterDelete are left out; decodeAdd reads both as optional members,
  // so they come back as the defaults.
  json::Writer w = newWriter();
  w.BeginObject();
  if (!p.CustomName.empty()) w.Member("customName", p.CustomName);
  w.Key("snapshot");
  WriteSnapshot(w, p.Snapshot);
  if (p.AfterDelete) w.Member("afterDelete", true);
  w.Member("localKey", p.LocalKey).EndObject();
  return finished(w);
}

std::string movePayload(const MovePayload& p) {
  json::Writer w = newWriter();
  // Both neighbours are written even when empty. An empty "after" means the favorite is first, an
  // empty "before" that it is last.
  w.BeginObject()
      .Member("after", p.After)
      .Member("before", p.Before)
      .Member("localKey", p.LocalKey)
      .EndObject();
  return finished(w);
}

std::string renamePayload(std::string_view name) {
  json::Writer w = newWriter();
  w.BeginObject().Key("customName");
  // A cleared name is sent as an explicit null, which keeps the member present in the payload.
  if (name.empty()) {
    w.Null();
  } else {
    w.Value(name);
  }
  w.EndObject();
  return finished(w);
}

// Reads back what addPayload wrote. The result is nullopt for text that does not parse, a wrong
// type or a refused order key, and reprojection then skips the intent.
std::optional<AddPayload> decodeAdd(std::string_view payload) {
  auto doc = parseLenient(payload);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  AddPayload p;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("customName", p.CustomName)
      .Optional("afterDelete", p.AfterDelete)
      .Optional("localKey", p.LocalKey);
  std::optional<json::Value> snap = r.Find("snapshot");
  if (!r.Ok()) return std::nullopt;
  // A missing snapshot is accepted and leaves the default one; a snapshot that is not an object is
  // refused.
  if (snap) {
    if (!snap->IsObject()) return std::nullopt;
    p.Snapshot = DecodeSnapshot(snap->Raw());
  }
  // The key becomes the visible row's order key: one the schema refuses
  // would fail every later transaction that projects this favorite.
  if (!ValidOrderKey(p.LocalKey)) return std::nullopt;
  return p;
}

std::optional<MovePayload> decodeMove(std::string_view payload) {
  auto doc = parseLenient(payload);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  MovePayload p;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("after", p.After).Optional("before", p.Before).Optional("localKey", p.LocalKey);
  if (!r.Ok()) return std::nullopt;
  // An empty key passes, since a move may carry none; reprojection then leaves the order key
  // alone.
  if (!p.LocalKey.empty() && !ValidOrderKey(p.LocalKey)) return std::nullopt;
  return p;
}

// An empty string and nullopt differ here: the first is a rename that clears the name, the second
// a payload that cannot be used.
std::optional<std::string> decodeRename(std::string_view payload) {
  auto doc = parseLenient(payload);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  std::string name;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("customName", name);
  if (!r.Ok()) return std::nullopt;
  return name;
}

// ---- Transaction level ----

base::Result<void> addIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                               const FavoriteSnapshot& snapshot) {
  SONAVEL_ASSIGN_OR_RETURN(bool exists, favoriteRowExists(tx, stationID));
  // Adding a station twice succeeds without a second row or a second intent.
  if (exists) return base::Ok();
  // The row comes first because queueAdd reads its position key.
  SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, stationID, snapshot));
  // The returned bool is dropped: a station that may not be synchronised keeps its local row and
  // simply gets no intent.
  SONAVEL_RETURN_IF_ERROR(favoriteAddIntentTx(tx, s, stationID, snapshot));
  return base::Ok();
}

// Queues the add for a row that already exists and tells whether it did so; false means the
// station stays on this device.
base::Result<bool> favoriteAddIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                       const FavoriteSnapshot& snapshot) {
  if (stationID.starts_with("cs_")) {
    SONAVEL_ASSIGN_OR_RETURN(bool syncable, stationSyncable(tx, s, stationID));
    if (!syncable) return false;
  }
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedOf(tx, s, stationID));
  // The add must say that it follows a deletion, whether the server has confirmed one or a removal
  // still waits in the queue. A confirmed live favorite with a queued "favorite.remove" thus gives
  // true, and a station with neither gives false.
  bool afterDelete = confirmed && confirmed->Deleted;
  if (!afterDelete) {
    SONAVEL_ASSIGN_OR_RETURN(afterDelete, removeQueued(tx, s, stationID));
  }
  SONAVEL_RETURN_IF_ERROR(queueAdd(tx, s, stationID, snapshot, afterDelete));
  return true;
}

// Deletes the visible row and queues the removal in one transaction. The confirmed record is left
// alone; it changes when the server's version arrives.
base::Result<void> removeIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t n,
                           TxChanges(tx, "DELETE FROM favorite WHERE station_id = ?", stationID));
  // No row deleted means there was no favorite, so nothing is queued either.
  if (n == 0) return ErrNotFavorite;
  return insertIntent(tx, s, favID(stationID), "favorite.remove", "{}");
}

// Describes where the favorite stands now, so it must run after the row has its new order key.
base::Result<void> moveIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
  // Neighbours are synchronised favorites only: local files and stations
  // that never leave the device mean nothing to the server.
  std::vector<const OrderItem*> synced;
  for (const OrderItem& it : order) {
    if (!it.local && validStationRefID(it.id)) synced.push_back(&it);
  }
  MovePayload p;
  // With the order A, a local file, B, C and B as the moved station, After is "fav:A" and Before
  // is "fav:C": the local file between them is passed over.
  for (size_t i = 0; i < synced.size(); ++i) {
    if (synced[i]->id != stationID) continue;
    if (i > 0) p.After = favID(synced[i - 1]->id);
    if (i + 1 < synced.size()) p.Before = favID(synced[i + 1]->id);
    p.LocalKey = synced[i]->key;
    break;
  }
  return insertIntent(tx, s, favID(stationID), "favorite.move", movePayload(p));
}

base::Result<void> renameIntentTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                  std::string_view name) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto stored, TxText(tx, "SELECT custom_name FROM favorite WHERE station_id = ?", stationID));
  if (!stored) return ErrNotFavorite;
  // An unchanged name neither raises the revision nor queues an intent.
  if (*stored == name) return base::Ok();
  SONAVEL_RETURN_IF_ERROR(
      TxExec(tx,
             "UPDATE favorite SET custom_name = ?, modified_at = ?, revision = revision + 1 "
             "WHERE station_id = ?",
             NullIfEmpty(name), tx.Stamp(), stationID));
  // Queued in the same transaction as the update, so the row and the intent are stored together or
  // not at all.
  return insertIntent(tx, s, favID(stationID), "favorite.rename", renamePayload(name));
}

// Queues an add again from the recovery list. A missing row takes the normal path through
// addIntentTx; an existing one is kept, and just the intent is added.
base::Result<void> reapplyAddTx(Tx& tx, const SyncSession& s, std::string_view stationID,
                                const FavoriteSnapshot& snapshot) {
  SONAVEL_ASSIGN_OR_RETURN(bool exists, favoriteRowExists(tx, stationID));
  if (!exists) return addIntentTx(tx, s, stationID, snapshot);
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedOf(tx, s, stationID));
  // Here afterDelete follows from the confirmed record alone; the queue is not searched for a
  // removal.
  return queueAdd(tx, s, stationID, snapshot, confirmed && confirmed->Deleted);
}

// Recomputes the visible row from scratch: the confirmed favorite is the base, and the pending
// intents are replayed over it in the order pendingOf returns them. With the confirmed name "Old"
// and a pending rename to "New", the row keeps the confirmed key and shows "New". Running it again
// without new input changes nothing unless an add is pending.
base::Result<void> reprojectFavorite(Tx& tx, const SyncSession& s, std::string_view stationID) {
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedOf(tx, s, stationID));
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> intents,
                           pendingOf(tx, s, favID(stationID), /*all=*/true));
  if (!confirmed && intents.empty()) return base::Ok();  // never heard of by the server
  SONAVEL_ASSIGN_OR_RETURN(std::optional<VisibleRow> row, readVisible(tx, stationID));

  bool present = false, added = false;
  std::string key, name, snapshot;
  if (confirmed && !confirmed->Deleted) {
    present = true;
    key = confirmed->PositionKey;
    name = confirmed->CustomName;
    // The confirmed record holds no snapshot, so the one in the local row is kept; a favorite
    // first heard of from the server starts with an empty object.
    snapshot = row ? row->snapshot : "{}";
  } else if (confirmed && row && !intents.empty() &&
             (intents[0].Kind == "favorite.rename" || intents[0].Kind == "favorite.move")) {
    // The server deleted it, but a local change still waits: keep the local
    // favorite until that change is resolved.
    present = true;
    // With no live confirmed record, the values come from the row itself. The replay below then
    // puts the waiting changes on top.
    key = row->key;
    name = row->name;
    snapshot = row->snapshot;
  }
  for (const PendRow& in : intents) {
    if (in.Kind == "favorite.add") {
      // An add replaces whatever the base gave, including a deletion. An add that cannot be
      // decoded is passed over.
      if (auto p = decodeAdd(in.Payload)) {
        present = added = true;
        name = p->CustomName;
        key = p->LocalKey;
        snapshot = SnapshotJSON(p->Snapshot);
      }
    } else if (in.Kind == "favorite.move") {
      // A move or rename counts only while the favorite is present, so one that follows a removal
      // does not bring it back.
      if (auto p = decodeMove(in.Payload); p && present && !p->LocalKey.empty()) key = p->LocalKey;
    } else if (in.Kind == "favorite.remove") {
      present = false;
      name.clear();
    } else if (in.Kind == "favorite.rename") {
      if (auto n = decodeRename(in.Payload); n && present) name = *n;
    }
  }

  // Also right when no row exists: the statement then deletes nothing.
  if (!present) return TxExec(tx, "DELETE FROM favorite WHERE station_id = ?", stationID);
  const std::string now = tx.Stamp();
  if (row) {
    // Skipping an unchanged row keeps its revision and modified_at still. The snapshot needs no
    // comparison: without a pending add it was taken from this very row, and with one, added
    // forces the update.
    if (name == row->name && key == row->key && !added) return base::Ok();
    return TxExec(tx,
                  "UPDATE favorite SET position_key = ?, custom_name = ?, snapshot_json = ?, "
                  "modified_at = ?, revision = revision + 1 WHERE station_id = ?",
                  key, NullIfEmpty(name), snapshot, now, stationID);
  }
  // A new row starts at revision 1 with equal creation and modification stamps.
  return TxExec(tx,
                "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, "
                "revision, snapshot_json, custom_name) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
                favID(stationID), stationID, key, now, now, snapshot, NullIfEmpty(name));
}

// ---- Confirmed favorites ----

base::Result<std::optional<SyncFavorite>> confirmedOf(Tx& tx, const SyncSession& s,
                                                      std::string_view stationID) {
  // Deleted favorites are returned too, so a caller must look at Deleted before it treats the
  // result as live; nullopt means the partition has no record of the station.
  SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                            "SELECT version, position_key, custom_name, deleted "
                                            "FROM sync_confirmed_favorite WHERE owner = ? AND "
                                            "partition_id = ? AND station_id = ?",
                                            s.AccountID, s.PartitionID, stationID));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<SyncFavorite> out;
  if (row) {
    out = SyncFavorite{std::string(stationID), st->ColumnInt64(0), st->ColumnText(1),
                       st->ColumnText(2), st->ColumnInt64(3) != 0};
  }
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

// Stores the server's state of a favorite unless a newer or equal one is there. With version 5
// stored, versions 4 and 5 change nothing, while 6 replaces key, name and deleted flag together.
base::Result<void> upsertConfirmed(Tx& tx, const SyncSession& s, const SyncFavorite& f) {
  if (f.Version < 1) return base::Ok();
  return TxExec(tx,
                "INSERT INTO sync_confirmed_favorite(owner, partition_id, station_id, version, "
                "position_key, custom_name, deleted) VALUES (?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(owner, partition_id, station_id) DO UPDATE SET "
                "version = excluded.version, position_key = excluded.position_key, "
                "custom_name = excluded.custom_name, deleted = excluded.deleted "
                "WHERE excluded.version > sync_confirmed_favorite.version",
                s.AccountID, s.PartitionID, f.StationID, f.Version, f.PositionKey,
                NullIfEmpty(f.CustomName), f.Deleted ? 1 : 0);
}

base::Result<void> applyFavoritesTx(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                    const std::vector<SyncFavorite>& favorites) {
  for (const SyncFavorite& f : favorites) {
    SONAVEL_ASSIGN_OR_RETURN(auto stored, confirmedOf(tx, s, f.StationID));
    // The same test as in upsertConfirmed, made earlier so that a stale or repeated entry causes
    // no reprojection and no change notice. A favorite listed twice with one version is applied
    // once.
    if (f.Version < 1 || (stored && stored->Version >= f.Version)) continue;
    // The confirmed record must be written first, because the reprojection reads it back.
    SONAVEL_RETURN_IF_ERROR(upsertConfirmed(tx, s, f));
    SONAVEL_RETURN_IF_ERROR(reprojectFavorite(tx, s, f.StationID));
    // Set for each accepted version, even when pending local changes leave the visible row as it
    // was.
    changes.Favorites = true;
  }
  return base::Ok();
}

// ---- Store operations ----

base::Result<void> Store::AddFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                                const FavoriteSnapshot& snapshot) {
  // Refused before a transaction is opened, so an invalid ID costs no write.
  if (!validStationRefID(stationID)) return ErrInvalidStationID;
  return write([&](Tx& tx) -> base::Result<void> {
    // Checked inside the transaction that makes the change, so that the check and the write see
    // the same state of the store.
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return addIntentTx(tx, s, stationID, snapshot);
  });
}

base::Result<void> Store::RemoveFavoriteWithIntent(const SyncSession& s,
                                                   std::string_view stationID) {
  if (!validStationRefID(stationID)) return ErrInvalidStationID;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return removeIntentTx(tx, s, stationID);
  });
}

base::Result<void> Store::MoveFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                                 std::string_view beforeID) {
  // Moving a favorite before itself is refused here as well.
  if (!validStationRefID(stationID) || stationID == beforeID) return ErrInvalidMove;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
    std::optional<size_t> index;
    for (size_t i = 0; i < order.size(); ++i) {
      // The full order, local files included, goes to moveBeforeTx, but a local entry can never be
      // the one that is moved here.
      if (!order[i].local && order[i].id == stationID) index = i;
    }
    if (!index) return ErrNotFavorite;
    // The keys are changed first; moveIntentTx then reads the order again and takes the new
    // neighbours and key from it.
    SONAVEL_RETURN_IF_ERROR(moveBeforeTx(tx, order, *index, beforeID));
    return moveIntentTx(tx, s, stationID);
  });
}

base::Result<void> Store::RenameFavoriteWithIntent(const SyncSession& s, std::string_view stationID,
                                                   std::string_view name) {
  if (!validStationRefID(stationID)) return ErrInvalidStationID;
  // Normalised before the transaction, so a refused name leaves the store untouched and
  // renameIntentTx compares the form that is stored.
  SONAVEL_ASSIGN_OR_RETURN(std::string normalized, NormalizeFavoriteName(name));
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    return renameIntentTx(tx, s, stationID, normalized);
  });
}

base::Result<void> Store::ApplyFavoritePage(const SyncSession& s,
                                            const std::vector<SyncFavorite>& favorites,
                                            std::string_view cursor) {
  // A page of favorites alone: the list of other records is empty, and the value ApplyPage returns
  // is dropped.
  SONAVEL_RETURN_IF_ERROR(ApplyPage(s, {favorites, {}, std::string(cursor)}));
  return base::Ok();
}

base::Result<ConfirmedFavorite> Store::ConfirmedSyncFavorite(const SyncSession& s,
                                                             std::string_view stationID) {
  ConfirmedFavorite out;
  // Record and cursor are read in one transaction, so they belong to the same state of the
  // partition.
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto f, confirmedOf(tx, s, stationID));
    if (!f) return ErrNoRows;
    out.Favorite = std::move(*f);
    SONAVEL_ASSIGN_OR_RETURN(out.Cursor, cursorOf(tx, s));
    return base::Ok();
  });
  // An error is passed on before out is returned, so a partly filled result does not reach the
  // caller.
  if (!r) return r.error();
  return out;
}

}  // namespace sonavel::library
