// Pulled pages and snapshots: the confirmed server state, the cursor, and
// the projection of records into the visible tables.

#include <charconv>
#include <set>

#include "base/json/decode.h"
#include "library/ledger_internal.h"
#include "library/records_json.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;
namespace as = contracts::accountsync;

namespace {

// Records in their order, every lastStation moved behind the rest: a last
// station may name a custom station that a record of the same page creates.
std::vector<const SyncRecord*> recordOrder(const std::vector<SyncRecord>& records) {
  // The pointers refer to the caller's vector, which must outlive the result and stay unchanged.
  // Two passes keep the order within each group: lastStation, customStation, savedTrack becomes
  // customStation, savedTrack, lastStation.
  std::vector<const SyncRecord*> out;
  for (const SyncRecord& r : records) {
    if (r.Kind != "lastStation") out.push_back(&r);
  }
  for (const SyncRecord& r : records) {
    if (r.Kind == "lastStation") out.push_back(&r);
  }
  return out;
}

// Whether the record is to be applied: unknown kinds are skipped, any other
// refusal ends the page.
base::Result<bool> acceptRecord(const SyncRecord& r) {
  // A skipped record gets no confirmed row and the cursor still moves past it. An error makes the
  // caller return before it stores the cursor, so the page does not count as read.
  auto c = CheckSyncRecord(kDesktop, r);
  if (c) return true;
  if (base::Is(c.error(), ErrUnknownRecordKind)) return false;
  return c.error();
}

// The table holds one row, singleton 1. Storing a cursor for one partition therefore replaces that
// of another, and cursorOf then gives the other partition an empty cursor.
base::Result<void> storeCursor(Tx& tx, const SyncSession& s, std::string_view cursor) {
  return TxExec(tx,
                "INSERT INTO sync_cursor(singleton, owner, partition_id, cursor) VALUES (1, ?, ?, "
                "?) ON CONFLICT(singleton) DO UPDATE SET owner = excluded.owner, "
                "partition_id = excluded.partition_id, cursor = excluded.cursor",
                s.AccountID, s.PartitionID, cursor);
}

// Reads the generation, sent as decimal text, and keeps the greatest one seen in the page or
// snapshot. Data that cannot be read is passed over without an error and leaves the value as it
// was.
void raiseGeneration(RemoteChanges& changes, const SyncRecord& r) {
  auto doc = parseLenient(r.Data);
  if (!doc || !doc->Root().IsObject()) return;
  std::string text;
  json::ObjectReader rd(doc->Root(), kLenient);
  rd.Optional("generation", text);
  int64_t g = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
  // The whole text must be one number that fits: "12" gives 12, while "12a" stops early, an empty
  // or absent text has no digits, and a number beyond 64 bits sets ec.
  if (!rd.Ok() || ec != std::errc() || end != text.data() + text.size()) return;
  changes.StatsGeneration = std::max(changes.StatsGeneration, g);
}

}  // namespace

// ---- Cursor ----

base::Result<std::string> cursorOf(Tx& tx, const SyncSession& s) {
  // Owner and partition are matched as well, so a cursor left by another session is not taken for
  // this one's.
  SONAVEL_ASSIGN_OR_RETURN(auto c, TxText(tx,
                                          "SELECT cursor FROM sync_cursor WHERE singleton = 1 AND "
                                          "owner = ? AND partition_id = ?",
                                          s.AccountID, s.PartitionID));
  // Without a row the cursor is empty; this is not an error.
  return c.value_or("");
}

// Runs in a write transaction although it only reads, so the session check and the read see the
// same state. A stale session gets an error and not an empty cursor.
base::Result<std::string> Store::SyncCursor(const SyncSession& s) {
  std::string cursor;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(cursor, cursorOf(tx, s));
    return base::Ok();
  });
  if (!r) return r.error();
  return cursor;
}

// ---- Projection ----

base::Result<void> projectRecord(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                 const SyncRecord& r) {
  // Carries one record from the confirmed state to what the user sees. The callers store the
  // confirmed row first, so a record held back here is still known to the ledger.
  const std::string_view k = r.Kind;
  if (k == "continueList") {
    // No table is written for this kind. The flag makes the caller fire the continue event once
    // the transaction is over.
    if (!r.Deleted) changes.Continue = true;
    return base::Ok();
  }
  if (k == "statsGeneration") {
    if (!r.Deleted) raiseGeneration(changes, r);
    return base::Ok();
  }
  const bool projected = k == "customStation" || k == "savedTrack" || k == "preference" ||
                         k == "lastStation" || k == "podcastSubscription" ||
                         k == "podcastEpisodeState" || k == "podcastShowSpeed";
  // Other accepted kinds live in the confirmed tables only and need no visible row.
  if (!projected) return base::Ok();
  // A local change still waiting for its push wins until it is answered.
  SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, s, recordID(r.Kind, r.Key)));
  if (pending) return base::Ok();
  // A record marked as local only is left alone in both directions: the server's copy neither
  // overwrites nor deletes it.
  SONAVEL_ASSIGN_OR_RETURN(bool localOnly, isLocalOnlyTx(tx, s, r.Kind, r.Key));
  if (localOnly) return base::Ok();
  if (k == "customStation") return projectStation(tx, changes, r);
  if (k == "savedTrack") return projectTrack(tx, changes, r);
  if (k == "preference") return projectPreference(tx, changes, r);
  if (k == "lastStation") return projectLastStation(tx, s, changes, r);
  return projectPodcast(tx, s, changes, r);
}

base::Result<void> projectStation(Tx& tx, RemoteChanges& changes, const SyncRecord& r) {
  std::optional<CustomStation> local;
  // A missing row means that the station is new here. Any other read error ends the projection,
  // since taking it for a missing row would lead to an insert over an existing station.
  if (auto c = readCustom(tx.db, r.Key); c) {
    local = std::move(*c);
  } else if (!base::Is(c.error(), ErrNoRows)) {
    return c.error();
  }
  if (r.Deleted) {
    if (!local) return base::Ok();
    // The override is keyed by the same station ID and goes with the station, or it would stay
    // behind for a station that no longer exists.
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM station_override WHERE station_id = ?", r.Key));
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM custom_station WHERE id = ?", r.Key));
    // The entry carries the ID, the old address, the new address, and the flags for removed and
    // added. A removal has no new address, an insert no old one, and an update has both addresses
    // and neither flag.
    changes.Stations.push_back({r.Key, local->InputURL, "", true, false});
    return base::Ok();
  }
  auto data = decodeStationData(r.Data);
  if (!data) return ErrInvalidRecord;
  SONAVEL_ASSIGN_OR_RETURN(CustomStation st, stationFromData(r.Key, *data));
  const std::string now = tx.Stamp();
  if (!local) {
    SONAVEL_RETURN_IF_ERROR(
        TxExec(tx,
               "INSERT INTO custom_station(id, name, input_url, description, "
               "created_at, modified_at, revision) VALUES (?, ?, ?, ?, ?, ?, 1)",
               st.ID, st.Name, st.InputURL, st.Description, now, now));
    changes.Stations.push_back({st.ID, "", st.InputURL, false, true});
    return base::Ok();
  }
  // An identical station is left untouched: no new revision, no new modified time and no reported
  // change. A snapshot projects its records again even when nothing differs, so this is a common
  // case.
  if (local->Name == st.Name && local->InputURL == st.InputURL &&
      local->Description == st.Description) {
    return base::Ok();
  }
  // The address is the same, so verified_at and endpoint_json still hold and are kept; only name
  // and description change.
  if (local->InputURL == st.InputURL) {
    SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                   "UPDATE custom_station SET name = ?, description = ?, "
                                   "modified_at = ?, revision = revision + 1 WHERE id = ?",
                                   st.Name, st.Description, now, st.ID));
  } else {
    // Another address: what was resolved or verified for the old one is gone.
    SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                   "UPDATE custom_station SET name = ?, input_url = ?, "
                                   "description = ?, modified_at = ?, revision = revision + 1, "
                                   "verified_at = NULL, endpoint_json = NULL WHERE id = ?",
                                   st.Name, st.InputURL, st.Description, now, st.ID));
  }
  changes.Stations.push_back({st.ID, local->InputURL, st.InputURL, false, false});
  return base::Ok();
}

base::Result<void> projectTrack(Tx& tx, RemoteChanges& changes, const SyncRecord& r) {
  if (r.Deleted) {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n,
                             TxChanges(tx, "DELETE FROM saved_track WHERE id = ?", r.Key));
    // Deleting a track that is not here reports no change, so a repeated deletion has no effect on
    // listeners.
    if (n > 0) changes.Tracks = true;
    return base::Ok();
  }
  auto data = decodeTrackData(r.Data);
  if (!data) return ErrInvalidRecord;
  SONAVEL_ASSIGN_OR_RETURN(SavedTrack t, trackFromData(r.Key, *data));
  SONAVEL_RETURN_IF_ERROR(upsertTrack(tx, tx.Stamp(), t));
  changes.Tracks = true;
  return base::Ok();
}

base::Result<void> projectPreference(Tx& tx, RemoteChanges& changes, const SyncRecord& r) {
  // The key must be registered as syncable for the desktop. Otherwise the record is refused, which
  // ends the whole page or snapshot, unlike an unknown kind, which is skipped.
  auto entry = as::PreferenceRegistry().Syncable(kDesktop, r.Key);
  if (!entry) return ErrInvalidRecord;
  auto remove = [&]() -> base::Result<int64_t> {
    return TxChanges(tx, "DELETE FROM settings WHERE key = ?", r.Key);
  };
  if (r.Deleted) {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, remove());
    if (n > 0) changes.Preferences = true;
    return base::Ok();
  }
  auto value = valueMember(r.Data);
  if (!value || !entry->ValidateValue(*value)) return ErrInvalidRecord;
  PrefLocal local = prefLocal(*value, *entry);
  // A null value is stored as the absence of a row, so the setting is removed instead of being
  // written as text.
  if (local.IsNull) {
    SONAVEL_RETURN_IF_ERROR(remove());
  } else {
    SONAVEL_RETURN_IF_ERROR(upsertSettingTx(tx, r.Key, local.Text));
  }
  changes.Preferences = true;
  return base::Ok();
}

// On a conflict added_at is the one data column left as it was, so a track keeps the time it was
// first saved here, whatever the record says. The revision starts at 1 and grows by one with each
// update, even when the values are equal.
base::Result<void> upsertTrack(Tx& tx, std::string_view modified, const SavedTrack& t) {
  // Artist and album are NOT NULL in the table: an empty one is stored as
  // empty text.
  std::optional<std::string> observed;
  // A zero time is stored as NULL and not as the text of a zero date.
  if (!IsZero(t.ObservedAt)) observed = tstr(t.ObservedAt);
  return TxExec(tx,
                "INSERT INTO saved_track(id, artist, title, album, station_id, station_name, "
                "observed_at, added_at, modified_at, revision, links_json) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?) ON CONFLICT(id) DO UPDATE SET "
                "artist = excluded.artist, title = excluded.title, album = excluded.album, "
                "station_id = excluded.station_id, station_name = excluded.station_name, "
                "observed_at = excluded.observed_at, modified_at = excluded.modified_at, "
                "revision = saved_track.revision + 1, links_json = excluded.links_json",
                t.ID, t.Artist, t.Title, t.Album, NullIfEmpty(t.StationID),
                NullIfEmpty(t.StationName), observed, tstr(t.AddedAt), modified,
                LinksJSON(t.StoreLinks));
}

// Moves the session's queued changes to recovery, one record at a time, under the given reason.
// ApplySnapshot uses it when the server's stream has been replaced, so changes queued against the
// old stream are not pushed to the new one.
base::Result<void> outboxToRecoveryTx(Tx& tx, const SyncSession& s, std::string_view reason) {
  // The IDs are collected up front because the loop below works on the same rows, and the
  // favorites need the list once more at the end. min(id) orders the records by their oldest
  // queued change.
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> records,
                           stringsOf(tx,
                                     "SELECT record_id FROM sync_pending WHERE owner = ? AND "
                                     "partition_id = ? GROUP BY record_id ORDER BY min(id)",
                                     s));
  for (const std::string& rec : records) {
    SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> rows, pendingOf(tx, s, rec, true));
    if (!rows.empty()) SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, rec, reason, rows));
  }
  SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM sync_op WHERE owner = ? AND partition_id = ?",
                                 s.AccountID, s.PartitionID));
  // Favorites come after the operations are deleted, so their visible state is worked out without
  // them. The prefix has four characters: "fav:x" gives station x.
  for (const std::string& rec : records) {
    if (rec.starts_with("fav:")) {
      SONAVEL_RETURN_IF_ERROR(reprojectFavorite(tx, s, std::string_view(rec).substr(4)));
    }
  }
  return base::Ok();
}

// ---- Pages and snapshots ----

base::Result<RemoteChanges> Store::ApplyPage(const SyncSession& s, const PageData& page) {
  // Everything from the session check to the cursor happens in one write. The cursor comes last,
  // so an error in any record leaves it where it was and the page can be pulled again.
  RemoteChanges changes;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_RETURN_IF_ERROR(applyFavoritesTx(tx, s, changes, page.Favorites));
    for (const SyncRecord* rec : recordOrder(page.Records)) {
      SONAVEL_ASSIGN_OR_RETURN(bool accepted, acceptRecord(*rec));
      if (!accepted) continue;
      SONAVEL_ASSIGN_OR_RETURN(bool changed, upsertRecord(tx, s, *rec));
      // Only a record that changed the confirmed state is projected, so one that upsertRecord
      // reports as unchanged does not touch the visible tables.
      if (changed) SONAVEL_RETURN_IF_ERROR(projectRecord(tx, s, changes, *rec));
    }
    return storeCursor(tx, s, page.Cursor);
  });
  if (!r) return r.error();
  // Fired after the write has returned and only if it succeeded, so listeners are not told of
  // changes that were not stored.
  if (changes.Continue) fireContinue(ContinueRemoteChanged);
  return changes;
}

base::Result<RemoteChanges> Store::ApplySnapshot(const SyncSession& s, const Snapshot& snap) {
  // Checked before the transaction opens, so a snapshot with an invalid epoch changes nothing.
  if (!validEpoch(snap.StreamEpoch)) return ErrInvalidRecord;
  RemoteChanges changes;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::string stored, getState(tx, s, "stream_epoch"));
    // An empty stored epoch means a first snapshot: the queue is kept, as it is when the epoch is
    // the same. Only a change, such as "a" to "b", sends the queue to recovery.
    if (!stored.empty() && stored != snap.StreamEpoch) {
      SONAVEL_RETURN_IF_ERROR(outboxToRecoveryTx(tx, s, "restore"));
    }
    SONAVEL_RETURN_IF_ERROR(setState(tx, s, "stream_epoch", snap.StreamEpoch));

    // Read before the rows are deleted, because a favorite missing from the snapshot must be
    // reprojected too. With A and B confirmed and B and C in the snapshot, the list is A, B, B, C;
    // without this step A would stay visible.
    SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> stations,
                             stringsOf(tx,
                                       "SELECT station_id FROM sync_confirmed_favorite WHERE "
                                       "owner = ? AND partition_id = ? ORDER BY station_id",
                                       s));
    SONAVEL_RETURN_IF_ERROR(
        TxExec(tx, "DELETE FROM sync_confirmed_favorite WHERE owner = ? AND partition_id = ?",
               s.AccountID, s.PartitionID));
    SONAVEL_RETURN_IF_ERROR(
        TxExec(tx, "DELETE FROM sync_confirmed_record WHERE owner = ? AND partition_id = ?",
               s.AccountID, s.PartitionID));
    // The old cursor belongs to the state just removed. If the snapshot brings none, the session
    // is left without a cursor instead of with an outdated one.
    SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                   "DELETE FROM sync_cursor WHERE singleton = 1 AND owner = ? AND "
                                   "partition_id = ?",
                                   s.AccountID, s.PartitionID));
    for (const SyncFavorite& f : snap.Favorites) {
      SONAVEL_RETURN_IF_ERROR(upsertConfirmed(tx, s, f));
      stations.push_back(f.StationID);
    }
    std::set<std::string> seen;
    for (const std::string& id : stations) {
      // A station that was confirmed and is in the snapshot again stands in the list twice; it is
      // reprojected once.
      if (!seen.insert(id).second) continue;
      SONAVEL_RETURN_IF_ERROR(reprojectFavorite(tx, s, id));
    }
    changes.Favorites = true;

    for (const SyncRecord* rec : recordOrder(snap.Records)) {
      SONAVEL_ASSIGN_OR_RETURN(bool accepted, acceptRecord(*rec));
      if (!accepted) continue;
      SONAVEL_RETURN_IF_ERROR(upsertRecord(tx, s, *rec));
      // Projected whatever upsertRecord found, unlike in ApplyPage: a snapshot is meant to bring
      // the visible rows in line even where the record itself is not new.
      SONAVEL_RETURN_IF_ERROR(projectRecord(tx, s, changes, *rec));
    }
    if (!snap.Cursor.empty()) SONAVEL_RETURN_IF_ERROR(storeCursor(tx, s, snap.Cursor));
    return base::Ok();
  });
  if (!r) return r.error();
  // Set whether or not the snapshot held a continueList record, since the confirmed records were
  // replaced and the list may have changed by being absent.
  changes.Continue = true;
  fireContinue(ContinueRemoteChanged);
  return changes;
}

}  // namespace sonavel::library
