// The guest claim: the guest library copied to an "init-" snapshot for the
// first account that signs in, the import of that snapshot into the account
// partition as ordinary intents, and the completion that deletes it.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/registry.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/names.h"
#include "library/store.h"

namespace sonavel::library {

namespace as = contracts::accountsync;
namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

namespace {

// Moves a guest library into an account partition in steps split over two stores. The guest
// store's claim ties the library to one account and copies it to a snapshot; the account store
// reads that snapshot over a separate connection and, in one transaction, writes local rows and
// queues an intent for each new item; the guest store then marks the claim complete and deletes
// the file. The per-kind import helpers look first at what the account has confirmed, then at what
// is already pending. A differing guest value may become a recovery entry, but it does not replace
// the account's value.
constexpr std::string_view kGuestOwner = "guest";
constexpr std::string_view kCollision = "init_collision";

// A name that stays inside the folder it is joined to. "." and ".." name
// folders, not snapshots.
bool plainFileName(std::string_view name) {
  // Comparing the name with its own last path component rejects separators: "../guest.db" has the
  // filename "guest.db" and fails, while "init-ab.db" equals its own. The empty name needs its own
  // test, because the filename of an empty path is empty too and would compare equal.
  return !name.empty() && name != "." && name != ".." && fs::path(name).filename().string() == name;
}

// Expects a count query with one bound argument; a missing value reads as zero, so as "not there".
base::Result<bool> localExists(Tx& tx, std::string_view countQuery, std::string_view arg) {
  SONAVEL_ASSIGN_OR_RETURN(auto n, TxInt(tx, countQuery, arg));
  return n.value_or(0) > 0;
}

// The one intent a collision's recovery entry holds.
std::vector<PendRow> intent(std::string kind, std::string payload) {
  return {PendRow{0, std::move(kind), std::move(payload), 0}};
}

base::Result<std::vector<GuestFav>> readGuestFavorites(sqlite::Database& db) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                          "SELECT station_id, custom_name, snapshot_json FROM "
                                          "favorite ORDER BY station_id"));
  std::vector<GuestFav> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    // A snapshot that does not decode keeps what could be read of it.
    out.push_back({st.ColumnText(0), st.ColumnText(1), DecodeSnapshot(st.ColumnText(2))});
  }
  // The order here is the order in which the import visits the favorites and so queues their
  // intents.
  std::ranges::sort(out, {}, &GuestFav::ID);
  return out;
}

// Imports custom stations and returns how many were queued. A station unknown to the account
// becomes a row plus a station.save intent, one that differs from the confirmed live record
// becomes a recovery entry, and one the account deleted is left out. Recovery entries do not add
// to the count.
base::Result<int64_t> guestStationsTx(Tx& tx, const SyncSession& s,
                                      const std::vector<CustomStation>& stations) {
  int64_t queued = 0;
  for (const CustomStation& st : stations) {
    TransferCheck t = StationTransfer(st);
    // A station that fails either check is skipped before anything is written. Its favorite then
    // depends on what stationSyncable says in guestFavoritesTx.
    if (t.Verdict != TransferVerdict::kAccepted || !as::CheckStationURL(st.InputURL)) continue;
    const StationTransferRecord& form = t.Record;
    const std::string rec = "cs:" + st.ID;
    SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "customStation", st.ID));
    // With no confirmed record, a pending intent or an existing row for the same ID still means
    // that this partition has its own version, and that version stays.
    if (!confirmed) {
      SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, s, rec));
      if (pending) continue;
      SONAVEL_ASSIGN_OR_RETURN(
          bool local, localExists(tx, "SELECT count(*) FROM custom_station WHERE id=?", st.ID));
      if (local) continue;
      const std::string now = tx.Stamp();
      // The row and its intent are written in the same transaction, so the station cannot become
      // visible here without also being queued. Both take the fields of the transfer form, not the
      // raw guest row.
      SONAVEL_RETURN_IF_ERROR(TxExec(tx,
                                     "INSERT INTO custom_station(id, name, input_url, "
                                     "description, created_at, modified_at, revision) VALUES (?, "
                                     "?, ?, ?, ?, ?, 1)",
                                     form.ID, form.Name, form.InputURL, form.Description, now,
                                     now));
      SONAVEL_RETURN_IF_ERROR(insertIntent(tx, s, rec, "station.save", transferJSON(form)));
      ++queued;
    } else if (!confirmed->Deleted) {
      // Confirmed data that does not decode counts as a station with empty fields, so a guest
      // station with a name differs from it and is kept as a recovery entry.
      StationData server = decodeStationData(confirmed->Data).value_or(StationData{});
      // The comparison uses the transfer form: a guest name stored as " Mine " equals a confirmed
      // "Mine" and causes no collision.
      if (server.Name != form.Name || server.InputURL != form.InputURL ||
          server.Description != form.Description) {
        SONAVEL_RETURN_IF_ERROR(
            recoveryEntryTx(tx, s, rec, kCollision, intent("station.save", transferJSON(form))));
      }
    }
  }
  return queued;
}

// Imports favorites and returns how many were queued. It must run after guestStationsTx in the
// same transaction, because a favorite of a custom station is taken only if that station can be
// synced by then.
base::Result<int64_t> guestFavoritesTx(Tx& tx, const SyncSession& s,
                                       const std::vector<GuestFav>& favorites) {
  int64_t queued = 0;
  for (const GuestFav& f : favorites) {
    // An ID is either a custom station ("cs"), which needs a syncable station, or a
    // catalogue-style "st" ID, which passes as it is. Other forms, such as IDs of local items, are
    // skipped.
    if (contracts::flakeid::Valid("cs", f.ID)) {
      SONAVEL_ASSIGN_OR_RETURN(bool syncable, stationSyncable(tx, s, f.ID));
      if (!syncable) continue;
    } else if (!contracts::flakeid::Valid("st", f.ID)) {
      continue;
    }
    const std::string rec = "fav:" + f.ID;
    SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedOf(tx, s, f.ID));
    if (confirmed) {
      // A live favorite keeps the account's name; a tombstone stays removed.
      if (!confirmed->Deleted && !f.Name.empty() && f.Name != confirmed->CustomName) {
        SONAVEL_RETURN_IF_ERROR(recoveryEntryTx(tx, s, rec, kCollision,
                                                intent("favorite.rename", renamePayload(f.Name))));
      }
      continue;
    }
    SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> pending, pendingOf(tx, s, rec, true));
    // A pending change to this favorite was made in the account partition and takes precedence
    // over the guest's.
    if (!pending.empty()) continue;
    SONAVEL_ASSIGN_OR_RETURN(
        bool local, localExists(tx, "SELECT count(*) FROM favorite WHERE station_id=?", f.ID));
    if (local) continue;
    // The add comes before the rename, so that the rename refers to a favorite that already
    // exists.
    SONAVEL_RETURN_IF_ERROR(addIntentTx(tx, s, f.ID, f.Snap));
    // A name that cannot be normalized, or that normalizes to nothing, is dropped while the
    // favorite itself is still added.
    if (auto name = NormalizeFavoriteName(f.Name); name && !name->empty()) {
      SONAVEL_RETURN_IF_ERROR(renameIntentTx(tx, s, f.ID, *name));
    }
    // Counts favorites, not intents: an add followed by a rename adds one.
    ++queued;
  }
  return queued;
}

// Imports saved tracks and returns how many were queued. Unlike stations and settings, a track has
// no collision path: any confirmed record for its ID, live or deleted, ends the matter.
base::Result<int64_t> guestTracksTx(Tx& tx, const SyncSession& s,
                                    const std::vector<SavedTrack>& tracks) {
  int64_t queued = 0;
  for (const SavedTrack& t : tracks) {
    const std::string data = trackDataJSON(t);
    // The track is checked in the form of a shared savedTrack record before any write. The same
    // JSON then becomes the payload of the intent, so what was checked is what is queued.
    if (!CheckSyncRecord(kDesktop, {"shared", "savedTrack", t.ID, 1, false, data})) continue;
    SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "savedTrack", t.ID));
    if (confirmed) continue;
    const std::string rec = "trk:" + t.ID;
    SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, s, rec));
    if (pending) continue;
    SONAVEL_ASSIGN_OR_RETURN(bool local,
                             localExists(tx, "SELECT count(*) FROM saved_track WHERE id=?", t.ID));
    if (local) continue;
    SONAVEL_RETURN_IF_ERROR(upsertTrack(tx, tx.Stamp(), t));
    SONAVEL_RETURN_IF_ERROR(insertIntent(tx, s, rec, "track.add", data));
    ++queued;
  }
  return queued;
}

// Imports settings and returns how many were queued. The map is walked in key order, which also
// fixes the order of the intents.
base::Result<int64_t> guestSettingsTx(Tx& tx, const SyncSession& s,
                                      const std::map<std::string, std::string>& settings) {
  int64_t queued = 0;
  for (const auto& [key, value] : settings) {
    // Keys that the registry does not list as syncable for the desktop stay behind in the guest
    // library.
    auto entry = as::PreferenceRegistry().Syncable(kDesktop, key);
    if (!entry) continue;
    const std::string wire = prefWire(value, *entry);
    // The stored text is turned into its JSON form first, since that is the form the registry
    // validates and the account compares. A refused value is skipped without an error.
    if (!entry->ValidateValue(wire)) continue;
    const std::string rec = "pref:" + key;
    SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "preference", key));
    if (!confirmed) {
      SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, s, rec));
      if (pending) continue;
      SONAVEL_ASSIGN_OR_RETURN(bool local,
                               localExists(tx, "SELECT count(*) FROM settings WHERE key=?", key));
      if (local) continue;
      // The settings table receives the guest's stored text, not the JSON form used for
      // validation.
      SONAVEL_RETURN_IF_ERROR(
          TxExec(tx, "INSERT INTO settings(key, value, modified_at) VALUES (?, ?, ?)", key, value,
                 tx.Stamp()));
      SONAVEL_RETURN_IF_ERROR(prefSetIntentTx(tx, s, key, value));
      ++queued;
    } else if (!confirmed->Deleted) {
      auto current = valueMember(confirmed->Data);
      // Values are compared as JSON, not as text. Confirmed data without a readable value counts
      // as different, so the guest's value is still kept for recovery.
      if (!current || !sameJSON(*current, wire)) {
        base::json::Writer w = newWriter();
        // The value is already JSON text, so it goes in raw: true gives {"value":true}, not a
        // quoted string.
        w.BeginObject().Key("value").Raw(wire).EndObject();
        SONAVEL_RETURN_IF_ERROR(
            recoveryEntryTx(tx, s, rec, kCollision, intent("pref.set", finished(w))));
      }
    }
  }
  return queued;
}

// Returns 1 if the guest's last station was queued, otherwise 0. A reference that is not valid for
// sync, such as "local:abc", ends here. No check is made for an existing local row, so an
// account's device-only last station is replaced when nothing is confirmed or pending.
base::Result<int64_t> guestLastStationTx(Tx& tx, const SyncSession& s, std::string_view station) {
  if (!validStationRefID(station)) return int64_t{0};
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "lastStation", "current"));
  if (confirmed) return int64_t{0};
  SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, s, "last:current"));
  if (pending) return int64_t{0};
  SONAVEL_RETURN_IF_ERROR(setLastStationTx(tx, station, tx.Stamp()));
  base::json::Writer w = newWriter();
  w.BeginObject().Member("stationID", station).EndObject();
  SONAVEL_RETURN_IF_ERROR(insertIntent(tx, s, "last:current", "last.set", finished(w)));
  return int64_t{1};
}

// Guards the import: before the first pull has finished, records the account holds would look
// absent, and guest values would be queued as new on top of them.
base::Result<void> initialPullDone(Tx& tx, const SyncSession& s) {
  SONAVEL_ASSIGN_OR_RETURN(std::string done, getState(tx, s, "initial_pull_complete"));
  if (done != "1") return ErrInitialPullIncomplete;
  return base::Ok();
}

// A read-only connection to a snapshot that passed the probe.
base::Result<sqlite::Database> openSnapshot(const std::string& path) {
  SONAVEL_RETURN_IF_ERROR(probe(path));
  return sqlite::Database::Open(path, ReadOnlyOptions());
}

}  // namespace

// Reads stations, last station, tracks and settings from a snapshot. Favorites and history have
// their own readers.
base::Result<GuestKinds> readGuestKinds(sqlite::Database& db) {
  GuestKinds k;
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, "SELECT id FROM custom_station ORDER BY id"));
    // The IDs are collected first and the station details read afterwards, so no readCustom call
    // runs while this query is still being stepped.
    std::vector<std::string> ids;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ids.push_back(st.ColumnText(0));
    }
    for (const std::string& id : ids) {
      SONAVEL_ASSIGN_OR_RETURN(CustomStation c, readCustom(db, id));
      k.Stations.push_back(std::move(c));
    }
  }
  auto last = QueryText(db, "SELECT station_id FROM last_station WHERE singleton = 1");
  if (last) {
    k.LastStation = last->value_or("");
  } else if (last.error().Text().find("no such table") == std::string::npos) {
    return last.error();  // a file older than the last station keeps it empty
  }
  k.Tracks = readTracks(db);
  std::ranges::sort(k.Tracks, {}, &SavedTrack::ID);
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, "SELECT key, value FROM settings"));
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    k.Settings[st.ColumnText(0)] = st.ColumnText(1);
  }
  return k;
}

// ---- Store operations ----

base::Result<GuestClaim> Store::ClaimGuest(std::string_view accountID) {
  // Claims the guest library for one account. Repeating the call for the same account returns the
  // pending claim with the same snapshot; another account gets ErrGuestClaimed even after
  // completion.
  if (!contracts::flakeid::Valid("acc", accountID)) return ErrPartitionMismatch;
  GuestClaim claim;
  SONAVEL_RETURN_IF_ERROR(direct([&](sqlite::Database& db) -> base::Result<void> {
    // A store without a file has no folder to put a snapshot in.
    if (path_.empty()) return ErrPartitionMismatch;
    auto owner = QueryText(db, "SELECT value FROM library_meta WHERE key = 'sync.owner'");
    if (!owner || !*owner || **owner != kGuestOwner) return ErrPartitionMismatch;
    const fs::path dir = fs::path(path_).parent_path();

    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT account_id,snapshot_name,state FROM "
                                            "sync_guest_claim WHERE singleton=1"));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) {
      const std::string account = st.ColumnText(0), name = st.ColumnText(1);
      const std::string state = st.ColumnText(2);
      if (account != accountID) return ErrGuestClaimed;
      claim.AccountID = account;
      // A complete claim comes back with an empty snapshot path, which InitializeFromGuest takes
      // as nothing to import.
      if (state == "complete") return base::Ok();
      if (!plainFileName(name)) return ErrPartitionMismatch;
      const std::string path = (dir / name).string();
      // A pending claim is handed out again only while its snapshot passes the probe; no
      // replacement copy is made.
      SONAVEL_RETURN_IF_ERROR(probe(path));
      claim.SnapshotPath = path;
      return base::Ok();
    }

    SONAVEL_ASSIGN_OR_RETURN(std::string hex, randomHex16());
    // The snapshot carries the origin, so its history is claimed with it.
    SONAVEL_RETURN_IF_ERROR(ensureGuestOrigin(db));
    const std::string name = "init-" + hex + ".db";
    const std::string path = (dir / name).string();
    // The copy is finished before the claim row is written, so a committed claim refers to a file
    // that was already there. An interruption in between leaves a file that no claim names.
    SONAVEL_RETURN_IF_ERROR(copySnapshot(db, path));
    auto committed = [&]() -> base::Result<void> {
      SONAVEL_ASSIGN_OR_RETURN(auto txn,
                               sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate));
      SONAVEL_RETURN_IF_ERROR(Exec(db,
                                   "INSERT INTO sync_guest_claim(singleton,account_id,"
                                   "snapshot_name,state) VALUES(1,?,?,'pending')",
                                   accountID, name));
      if (auto c = txn.Commit(); !c) return base::Errorf("library: claim guest: {}", c.error());
      return base::Ok();
    }();
    if (!committed) {
      // Without a committed claim nothing refers to the copy. The result of the removal is ignored
      // so that the caller sees why the claim failed.
      base::Ignore(removeSnapshot(path));
      return committed.error();
    }
    claim = {std::string(accountID), path, false, ""};
    return base::Ok();
  }));
  return claim;
}

// Ends the claim of this account. The origin must be read before the snapshot is deleted, and it
// is recorded as claimed in the guest library. Calling it again is allowed: an empty origin leaves
// the recorded one as it is.
base::Result<void> Store::CompleteGuestClaim(std::string_view accountID) {
  return direct([&](sqlite::Database& db) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        auto name, QueryText(db,
                             "SELECT snapshot_name FROM sync_guest_claim WHERE singleton=1 AND "
                             "account_id=?",
                             accountID));
    if (!name) return ErrNoRows;
    // The name is checked again because the resulting path is about to be deleted.
    if (!plainFileName(*name) || path_.empty()) return ErrPartitionMismatch;
    const std::string path = (fs::path(path_).parent_path() / *name).string();
    if (std::string origin = snapshotOrigin(path); !origin.empty()) {
      SONAVEL_RETURN_IF_ERROR(Exec(db,
                                   "INSERT INTO library_meta(key,value) VALUES(?,?) ON "
                                   "CONFLICT(key) DO UPDATE SET value=excluded.value",
                                   "stats.claimed", origin));
    }
    // The state changes before the file goes. In the reverse order, a failed update would leave a
    // pending claim without its snapshot, and ClaimGuest would refuse it from then on.
    SONAVEL_RETURN_IF_ERROR(Exec(db,
                                 "UPDATE sync_guest_claim SET state='complete' WHERE singleton=1 "
                                 "AND account_id=?",
                                 accountID));
    return removeSnapshot(path);
  });
}

// Imports a claimed snapshot into this account partition and returns the number of items queued.
// History is imported too but does not count, so a history-only claim returns 0.
base::Result<int64_t> Store::InitializeFromGuest(const SyncSession& s, const GuestClaim& claim) {
  if (claim.AccountID != s.AccountID) return ErrPartitionMismatch;
  if (claim.SnapshotPath.empty()) return int64_t{0};
  // The snapshot is read over its own connection, before the store's mutex
  // is taken for the one import transaction.
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Database snap, openSnapshot(claim.SnapshotPath));

  if (claim.HistoryOnly) {
    SONAVEL_ASSIGN_OR_RETURN(GuestHistory h, readGuestHistory(snap));
    SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
      SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
      SONAVEL_RETURN_IF_ERROR(initialPullDone(tx, s));
      return guestHistoryTx(tx, s, h.Origin, h.Days);
    }));
    return int64_t{0};
  }

  SONAVEL_ASSIGN_OR_RETURN(std::vector<GuestFav> favorites, readGuestFavorites(snap));
  SONAVEL_ASSIGN_OR_RETURN(GuestKinds kinds, readGuestKinds(snap));
  SONAVEL_ASSIGN_OR_RETURN(GuestHistory history, readGuestHistory(snap));
  // The snapshot's file name identifies the import. It is stored at the end as guest_init_done.
  const std::string name = fs::path(claim.SnapshotPath).filename().string();

  int64_t queued = 0;
  SONAVEL_RETURN_IF_ERROR(write([&](Tx& tx) -> base::Result<void> {
    // Session and pull state are checked inside the write transaction, so they hold for the very
    // writes that follow.
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_RETURN_IF_ERROR(initialPullDone(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(std::string done, getState(tx, s, "guest_init_done"));
    if (done == name) return base::Ok();  // imported before
    int64_t n = 0;
    // Stations must come first: a custom station imported here makes its favorite eligible in the
    // next step.
    SONAVEL_ASSIGN_OR_RETURN(n, guestStationsTx(tx, s, kinds.Stations));
    queued += n;
    SONAVEL_ASSIGN_OR_RETURN(n, guestFavoritesTx(tx, s, favorites));
    queued += n;
    SONAVEL_ASSIGN_OR_RETURN(n, guestTracksTx(tx, s, kinds.Tracks));
    queued += n;
    SONAVEL_ASSIGN_OR_RETURN(n, guestSettingsTx(tx, s, kinds.Settings));
    queued += n;
    SONAVEL_ASSIGN_OR_RETURN(n, guestLastStationTx(tx, s, kinds.LastStation));
    queued += n;
    SONAVEL_RETURN_IF_ERROR(guestHistoryTx(tx, s, history.Origin, history.Days));
    // The marker commits together with the imported rows. A failure at any step leaves neither,
    // and the import can be run again from the same snapshot.
    return setState(tx, s, "guest_init_done", name);
  }));
  return queued;
}

}  // namespace sonavel::library
