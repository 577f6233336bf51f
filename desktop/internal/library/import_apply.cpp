// Import preview and apply: a checked document merges into the library in
// one transaction. Records only in the library stay; a document record
// replaces the library's only when it is newer; nothing is deleted.

#include <algorithm>
#include <chrono>
#include <map>

#include "base/json/write.h"
#include "library/internal.h"
#include "library/orderkeys.h"
#include "library/records_json.h"
#include "library/settings.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Holds the two values classify needs from a library row to judge a document record against it.
// The time carries whole seconds, as the store writes it.
struct Meta {
  int64_t revision = 0;
  Time modified{};
};
using MetaMap = std::map<std::string, Meta, std::less<>>;

// The library's state before an import, read once so that the preview counts and the apply steps
// decide from the same data. favorites and overrides are keyed by station ID, customs, presets and
// tracks by record ID, so a classify call must pass the matching kind of key.
struct LocalState {
  MetaMap favorites, customs, overrides, presets, tracks;
  std::map<std::string, std::string> settings;
};

// The query must select key, revision and modification time in that order, since the columns are
// read by position.
MetaMap localMeta(sqlite::Database& db, std::string_view sql) {
  MetaMap m;
  auto st = db.Prepare(sql);
  if (!st) return m;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    m[st->ColumnText(0)] = {st->ColumnInt64(1), parseTime(st->ColumnText(2))};
  }
  return m;
}

// ApplyImport calls this inside its write transaction, before the first change, so later steps
// compare with the library as it was and not with rows the import has just written.
LocalState readLocal(sqlite::Database& db) {
  LocalState s;
  if (auto st = db.Prepare("SELECT key, value FROM settings")) {
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      s.settings[st->ColumnText(0)] = st->ColumnText(1);
    }
  }
  s.favorites = localMeta(db, "SELECT station_id, revision, modified_at FROM favorite");
  s.customs = localMeta(db, "SELECT id, revision, modified_at FROM custom_station");
  s.overrides = localMeta(db, "SELECT station_id, revision, modified_at FROM station_override");
  s.presets = localMeta(db, "SELECT id, revision, modified_at FROM eq_preset");
  s.tracks = localMeta(db, "SELECT id, revision, modified_at FROM saved_track");
  return s;
}

// The verdict for one document record: kAdd when the library lacks the key, kUpdate when the
// document's record wins, kKeep when the library's row stays untouched.
enum class Class { kAdd, kUpdate, kKeep };

// The library's record wins every tie. The document's time is compared at
// the whole seconds the library stores: a fraction alone would make a
// record applied once look newer than itself on every later import.
Class classify(Counts& c, const MetaMap& local, std::string_view key, int64_t revision,
               std::string_view modified) {
  // MetaMap uses std::less<>, which lets find take the string_view directly without building a
  // std::string.
  auto it = local.find(key);
  if (it == local.end()) {
    ++c.Add;
    return Class::kAdd;
  }
  const Meta& m = it->second;
  const Time docTime = std::chrono::floor<std::chrono::seconds>(parseTime(modified));
  // The revision decides first and the time counts only between equal revisions. With revision 3
  // at 10:00:05 in the library, a document revision 4 from 09:00 updates, a revision 2 from 11:00
  // is kept out, and a revision 3 at 10:00:05.7 is floored to 10:00:05 and also kept out.
  if (revision > m.revision || (revision == m.revision && docTime > m.modified)) {
    ++c.Update;
    return Class::kUpdate;
  }
  ++c.Keep;
  return Class::kKeep;
}

// Writes nothing: it runs classify over the lists for its counters alone and drops the verdicts.
// The apply steps call classify again with the same LocalState and so reach the same verdicts as
// these counts.
Preview preview(const ExportDoc& d, const LocalState& s) {
  Preview p;
  for (const auto& f : d.Favorites)
    classify(p.Favorites, s.favorites, f.StationID, f.Revision, f.ModifiedAt);
  for (const auto& c : d.CustomStations)
    classify(p.CustomStations, s.customs, c.ID, c.Revision, c.ModifiedAt);
  for (const auto& o : d.Overrides)
    classify(p.Overrides, s.overrides, o.StationID, o.Revision, o.ModifiedAt);
  for (const auto& q : d.EQPresets)
    classify(p.EQPresets, s.presets, q.ID, q.Revision, q.ModifiedAt);
  for (const auto& t : d.SavedTracks)
    classify(p.SavedTracks, s.tracks, t.ID, t.Revision, t.ModifiedAt);
  // Settings have no revision or time, so a differing document value counts as an update whatever
  // its age. For a document with a=1, b=2, c=3, all importable, and a library with a=1, b=5, this
  // gives Keep 1, Update 1, Add 1, and SettingChanges holds b and c.
  if (d.Settings) {
    for (const auto& [k, v] : *d.Settings) {
      // Local-only keys are passed over silently, while other keys that can't be imported are
      // listed in SettingsIgnored.
      if (localOnlySetting(k)) continue;
      if (!importableSetting(k)) {
        p.SettingsIgnored.push_back(k);
        continue;
      }
      auto it = s.settings.find(k);
      if (it == s.settings.end()) {
        ++p.Settings.Add;
        p.SettingChanges.push_back(k);
      } else if (it->second == v) {
        ++p.Settings.Keep;
      } else {
        ++p.Settings.Update;
        p.SettingChanges.push_back(k);
      }
    }
  }
  std::sort(p.SettingChanges.begin(), p.SettingChanges.end());
  std::sort(p.SettingsIgnored.begin(), p.SettingsIgnored.end());
  return p;
}

// The store's own time form: UTC, whole seconds, "Z".
std::string normTime(const std::string& t) { return tstr(parseTime(t)); }
// An absent time stays absent instead of being turned into a parsed default.
std::optional<std::string> normTime(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return tstr(parseTime(*t));
}

// A missing name is written as an explicit JSON null, so a rename that clears the name still
// carries the customName member.
std::string renamePayload(const std::optional<std::string>& name) {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginObject().Key("customName");
  if (name) {
    w.Value(*name);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Finish().value_or("{}");
}

// Everything the apply steps share.
struct Apply {
  // The references point at objects owned by ApplyImport's callback and its plan, so an Apply must
  // not outlive that call.
  Tx& tx;
  const ExportDoc& doc;
  const LocalState& local;
  std::shared_ptr<const SyncSession> session;  // null: not attached
  // Set exactly when session is set, because ApplyImport stops if it has a session but no ledger.
  // The steps therefore test session alone before they use the ledger.
  std::shared_ptr<SyncLedger> ledger;
};

// Requires an attached session, since it dereferences a.session without a test; updateFavorite
// checks that first.
base::Result<void> importRenameIntentTx(Apply& a, std::string_view stationID,
                                        const std::optional<std::string>& name) {
  // A station with the cs_ prefix needs the ledger's consent. If the ledger says it can't be
  // synced, the rename stays local and the import goes on without an error.
  if (stationID.starts_with("cs_")) {
    SONAVEL_ASSIGN_OR_RETURN(bool known, a.ledger->StationSyncable(a.tx, *a.session, stationID));
    if (!known) return base::Ok();
  }
  return a.ledger->InsertIntent(a.tx, *a.session, "fav:" + std::string(stationID),
                                "favorite.rename", renamePayload(name));
}

// Both added and updated stations queue a save intent when a session is attached, unlike
// applyTracks, which queues intents for additions alone.
base::Result<void> applyCustoms(Apply& a) {
  // The totals the user sees were already counted by preview; this counter exists because classify
  // needs one to increment.
  Counts scratch;
  for (const ExportCustom& c : a.doc.CustomStations) {
    if (classify(scratch, a.local.customs, c.ID, c.Revision, c.ModifiedAt) == Class::kKeep)
      continue;
    std::optional<std::string> endpoint;
    if (c.Endpoint) endpoint = EndpointJSON(*c.Endpoint);
    // The update branch leaves created_at out, so an existing row keeps its own creation time. The
    // other columns are replaced as a whole: a description missing from the document overwrites
    // the stored one with an empty text.
    SONAVEL_RETURN_IF_ERROR(Exec(
        a.tx.db,
        "INSERT INTO custom_station(id, name, input_url, description, created_at, modified_at, "
        "revision, verified_at, endpoint_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, input_url = excluded.input_url, "
        "description = excluded.description, modified_at = excluded.modified_at, "
        "revision = excluded.revision, verified_at = excluded.verified_at, "
        "endpoint_json = excluded.endpoint_json",
        c.ID, c.Name, c.InputURL, c.Description.value_or(""), normTime(c.CreatedAt),
        normTime(c.ModifiedAt), c.Revision, normTime(c.VerifiedAt), endpoint));
    if (a.session) {
      // The row is read back after the upsert, so the intent is built from what the library now
      // holds, with normalized times, and not from the document's raw record.
      SONAVEL_ASSIGN_OR_RETURN(CustomStation stored, readCustom(a.tx.db, c.ID));
      SONAVEL_RETURN_IF_ERROR(a.ledger->StationSaveIntentTx(a.tx, *a.session, stored));
    }
  }
  return base::Ok();
}

base::Result<void> applyPresets(Apply& a) {
  Counts scratch;
  for (const ExportEQ& p : a.doc.EQPresets) {
    if (classify(scratch, a.local.presets, p.ID, p.Revision, p.ModifiedAt) == Class::kKeep)
      continue;
    // The array starts zeroed and at most eight values are copied. Three gains would leave five
    // zeros at the end, and a ninth gain would be dropped.
    std::array<double, 8> gains{};
    std::copy_n(p.GainsDB.begin(), std::min<size_t>(8, p.GainsDB.size()), gains.begin());
    // As with custom stations, a conflict on the ID keeps the row's created_at and replaces the
    // rest.
    SONAVEL_RETURN_IF_ERROR(Exec(
        a.tx.db,
        "INSERT INTO eq_preset(id, name, preamp_db, gains_json, created_at, modified_at, "
        "revision) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "name = excluded.name, preamp_db = excluded.preamp_db, gains_json = excluded.gains_json, "
        "modified_at = excluded.modified_at, revision = excluded.revision",
        p.ID, p.Name, p.PreampDB, GainsJSON(gains), normTime(p.CreatedAt), normTime(p.ModifiedAt),
        p.Revision));
  }
  return base::Ok();
}

base::Result<void> applyOverrides(Apply& a) {
  Counts scratch;
  for (const ExportOver& o : a.doc.Overrides) {
    if (classify(scratch, a.local.overrides, o.StationID, o.Revision, o.ModifiedAt) ==
        Class::kKeep) {
      continue;
    }
    // ?1 is used twice, for the ID and the station ID, so seven arguments fill eight columns. The
    // conflict target is station_id, since a station has one override. The record is replaced as a
    // whole, not merged field by field: a genre set locally does not survive a newer override that
    // has none.
    SONAVEL_RETURN_IF_ERROR(Exec(
        a.tx.db,
        "INSERT INTO station_override(id, station_id, custom_name, genre_id, eq_preset_id, "
        "quality_preference, modified_at, revision) VALUES ('ovr:' || ?1, ?1, ?2, ?3, ?4, ?5, "
        "?6, ?7) ON CONFLICT(station_id) DO UPDATE SET custom_name = excluded.custom_name, "
        "genre_id = excluded.genre_id, eq_preset_id = excluded.eq_preset_id, "
        "quality_preference = excluded.quality_preference, modified_at = excluded.modified_at, "
        "revision = excluded.revision",
        o.StationID, o.CustomName, o.GenreID, o.EQPresetID, o.QualityPreference,
        normTime(o.ModifiedAt), o.Revision));
  }
  return base::Ok();
}

base::Result<void> applyTracks(Apply& a) {
  Counts scratch;
  // Remembers which tracks were new, because their intents are queued after the loop from the rows
  // as stored.
  std::vector<std::string> added;
  for (const ExportTrack& t : a.doc.SavedTracks) {
    Class c = classify(scratch, a.local.tracks, t.ID, t.Revision, t.ModifiedAt);
    if (c == Class::kKeep) continue;
    if (c == Class::kAdd) added.push_back(t.ID);
    // added_at is missing from the update list on purpose of the merge: an existing track keeps
    // the time it was added, while its other columns follow the document.
    SONAVEL_RETURN_IF_ERROR(
        Exec(a.tx.db,
             "INSERT INTO saved_track(id, artist, title, album, station_id, station_name, "
             "observed_at, added_at, modified_at, revision, links_json) VALUES "
             "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
             "artist = excluded.artist, title = excluded.title, album = excluded.album, "
             "station_id = excluded.station_id, station_name = excluded.station_name, "
             "observed_at = excluded.observed_at, modified_at = excluded.modified_at, "
             "revision = excluded.revision, links_json = excluded.links_json",
             t.ID, t.Artist.value_or(""), t.Title, t.Album.value_or(""), t.StationID, t.StationName,
             normTime(t.ObservedAt), normTime(t.AddedAt), normTime(t.ModifiedAt), t.Revision,
             LinksJSON(t.StoreLinks)));
  }
  // Without a session or without new tracks there is nothing to queue, so the read of the whole
  // track table is skipped.
  if (!a.session || added.empty()) return base::Ok();
  std::map<std::string, SavedTrack> stored;
  // One read serves all the new IDs instead of a query for each. The move is harmless to the key:
  // stored[t.ID] copies it before the assignment takes t's contents.
  for (SavedTrack& t : readTracks(a.tx.db)) stored[t.ID] = std::move(t);
  for (const std::string& id : added) {
    if (auto it = stored.find(id); it != stored.end()) {
      SONAVEL_RETURN_IF_ERROR(a.ledger->TrackAddIntentTx(a.tx, *a.session, it->second));
    }
  }
  return base::Ok();
}

// Takes a document without settings as nothing to do, which leaves the library's settings as they
// are.
base::Result<void> applySettings(Apply& a) {
  if (!a.doc.Settings) return base::Ok();
  for (const auto& [k, v] : *a.doc.Settings) {
    if (!importableSetting(k)) continue;
    // An equal value is skipped before the write, so importing the same document again queues no
    // preference intents for settings already in place.
    if (auto it = a.local.settings.find(k); it != a.local.settings.end() && it->second == v) {
      continue;
    }
    SONAVEL_RETURN_IF_ERROR(upsertSettingTx(a.tx, k, v));
    if (a.session) SONAVEL_RETURN_IF_ERROR(a.ledger->PrefSetIntentTx(a.tx, *a.session, k, v));
  }
  return base::Ok();
}

// Keys for favorites added to an empty library: the document's own, unless
// one of them would break later moves (a key ending in "0" sorts before
// every key made below it) or appends (a key past the list operations'
// bound); then every added favorite gets an evenly spread key in the
// document's key order.
std::map<std::string, std::string> emptyLibraryKeys(const std::vector<const ExportFav*>& adds) {
  std::map<std::string, std::string> keys;
  bool spread = false;
  for (const ExportFav* f : adds) {
    // back() needs a non-empty key. One unsuitable key is enough to replace the whole set, because
    // fresh keys mixed with the document's own could change the relative order.
    keys[f->StationID] = f->PositionKey;
    spread = spread || f->PositionKey.back() == '0' || f->PositionKey.size() > kMaxPlacedKeyLength;
  }
  if (!spread) return keys;
  std::vector<const ExportFav*> order = adds;
  // Sorting by key and then station ID keeps the document's order under the new keys. For keys
  // "b", "a0", "c" the final "0" triggers the spread; the order becomes "a0", "b", "c", and these
  // take fresh[0], fresh[1] and fresh[2].
  std::sort(order.begin(), order.end(), [](const ExportFav* x, const ExportFav* y) {
    return std::tie(x->PositionKey, x->StationID) < std::tie(y->PositionKey, y->StationID);
  });
  std::vector<std::string> fresh = spreadKeys(order.size());
  for (size_t i = 0; i < order.size(); ++i) keys[order[i]->StationID] = fresh[i];
  return keys;
}

// Inserts one favorite and appends it to order, which must mirror the table's list order so that
// the next call can place its key after the last one. Its sync intents follow the insert.
base::Result<void> addFavorite(Apply& a, const ExportFav& f, std::vector<OrderItem>& order,
                               bool wasEmpty, const std::map<std::string, std::string>& fixed) {
  std::string key;
  // wasEmpty describes the library before the import, not order, which grows with each addition.
  // Testing order here would send the second favorite down the append path and lose its key from
  // the document.
  if (wasEmpty) {
    key = fixed.at(f.StationID);
  } else {
    // back() is valid here because order was non-empty at the start and only grows. A document
    // favorite joining an existing list goes to the end, and its own position key is not used.
    Placement p = PlanAppend(order.back().key);
    if (p.respread) {
      std::vector<OrderItem> items = order;
      // The new favorite takes part in the respread with an empty key as a placeholder at the end,
      // so the last returned key is its own.
      items.push_back({f.StationID, "", false});
      SONAVEL_ASSIGN_OR_RETURN(auto keys, respreadAll(a.tx, items));
      // The new keys are copied back into order; otherwise the next append would be planned from a
      // key that was just replaced.
      for (size_t i = 0; i < order.size(); ++i) order[i].key = keys[i];
      p.key = keys.back();
    }
    key = std::move(p.key);
  }
  SONAVEL_RETURN_IF_ERROR(
      Exec(a.tx.db,
           "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, revision, "
           "snapshot_json, custom_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           f.ID, f.StationID, key, normTime(f.CreatedAt), normTime(f.ModifiedAt), f.Revision,
           SnapshotJSON(f.Snapshot), f.CustomName));
  order.push_back({f.StationID, key, false});
  if (!a.session || !validStationRefID(f.StationID)) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(
      bool queued, a.ledger->FavoriteAddIntentTx(a.tx, *a.session, f.StationID, f.Snapshot));
  // The add intent is given the snapshot but not the custom name, so a non-empty name needs its
  // own rename intent. It is queued only if the add itself was.
  if (queued && f.CustomName && !f.CustomName->empty()) {
    return a.ledger->InsertIntent(a.tx, *a.session, "fav:" + f.StationID, "favorite.rename",
                                  renamePayload(f.CustomName));
  }
  return base::Ok();
}

// position_key and created_at are not touched: a newer document record changes the favorite's data
// but not its place in the user's list.
base::Result<void> updateFavorite(Apply& a, const ExportFav& f) {
  std::string stored;
  if (a.session) {
    // The old name must be read before the UPDATE below overwrites it, and it is needed only to
    // decide on a rename intent.
    SONAVEL_ASSIGN_OR_RETURN(auto name, QueryText(a.tx.db,
                                                  "SELECT custom_name FROM favorite WHERE "
                                                  "station_id = ?",
                                                  f.StationID));
    stored = name.value_or("");
  }
  SONAVEL_RETURN_IF_ERROR(Exec(a.tx.db,
                               "UPDATE favorite SET modified_at = ?, revision = ?, "
                               "snapshot_json = ?, custom_name = ? WHERE station_id = ?",
                               normTime(f.ModifiedAt), f.Revision, SnapshotJSON(f.Snapshot),
                               f.CustomName, f.StationID));
  // A missing name and an empty one count as equal. A stored "Jazz" with no name in the document
  // queues a rename to null; no name on both sides queues nothing.
  if (a.session && validStationRefID(f.StationID) && f.CustomName.value_or("") != stored) {
    return importRenameIntentTx(a, f.StationID, f.CustomName);
  }
  return base::Ok();
}

// Works in two passes: the first classifies the favorites, the second writes them in document
// order. emptyLibraryKeys must see the full set of additions before the first insert, since one
// bad key changes the keys of the others.
base::Result<void> applyFavorites(Apply& a) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(a.tx.db));
  const bool wasEmpty = order.empty();
  Counts scratch;
  // The pointers refer to elements of the plan's document, which is const and stays alive for the
  // whole import.
  std::vector<std::pair<const ExportFav*, Class>> plan;
  std::vector<const ExportFav*> adds;
  for (const ExportFav& f : a.doc.Favorites) {
    Class c = classify(scratch, a.local.favorites, f.StationID, f.Revision, f.ModifiedAt);
    plan.emplace_back(&f, c);
    if (c == Class::kAdd) adds.push_back(&f);
  }
  const auto fixed = wasEmpty ? emptyLibraryKeys(adds) : std::map<std::string, std::string>();
  for (const auto& [f, c] : plan) {
    if (c == Class::kAdd) SONAVEL_RETURN_IF_ERROR(addFavorite(a, *f, order, wasEmpty, fixed));
    if (c == Class::kUpdate) SONAVEL_RETURN_IF_ERROR(updateFavorite(a, *f));
  }
  return base::Ok();
}

}  // namespace

// Reads the library on its own, apart from ApplyImport. The counts shown here can differ from
// those ApplyImport returns if the library changes in between.
Preview Store::PreviewImport(const ImportPlan& plan) const {
  LocalState local = readDB(LocalState(), readLocal);
  return preview(plan.Doc(), local);
}

// Returns the preview computed inside the transaction, so its counts describe the state the import
// was really applied to. On failure the caller gets the error and no counts.
base::Result<Preview> Store::ApplyImport(const ImportPlan& plan) {
  Preview result;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    LocalState local = readLocal(tx.db);
    // Must run before the steps below, as it describes the changes they are about to make.
    result = preview(plan.Doc(), local);
    Apply a{tx, plan.Doc(), local, routed(), nullptr};
    // The ledger and session are checked before the first row is written. With no session the
    // import is purely local and no step queues an intent.
    if (a.session) {
      a.ledger = ledger();
      if (!a.ledger) return ErrNoLedger;
      SONAVEL_RETURN_IF_ERROR(a.ledger->CheckSyncSession(tx, *a.session));
    }
    // Custom stations come first and favorites last, so a favorite on a custom station from the
    // same document is handled once that station's row and save intent are in place. An error in
    // one step ends the callback before the next begins.
    SONAVEL_RETURN_IF_ERROR(applyCustoms(a));
    SONAVEL_RETURN_IF_ERROR(applyPresets(a));
    SONAVEL_RETURN_IF_ERROR(applyOverrides(a));
    SONAVEL_RETURN_IF_ERROR(applyTracks(a));
    SONAVEL_RETURN_IF_ERROR(applySettings(a));
    return applyFavorites(a);
  });
  if (!r) return r.error();
  return result;
}

}  // namespace sonavel::library
