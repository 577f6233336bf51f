// Schema step 13: custom stations, presets and saved tracks get Flake
// identifiers, every reference inside the file follows, and the map from old
// to new custom-station identifiers is kept for the shell's login move.

#include <map>

#include "base/json/scan.h"
#include "base/json/write.h"
#include "contracts/flakeid/flakeid.h"
#include "library/internal.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;
namespace json = base::json;

namespace {

using IDMap = std::map<std::string, std::string>;

// Every statement of one table, written out: the table names are the
// program's own, never text from a file.
struct Table {
  // Used both to judge old IDs and to make new ones, and has to agree with the GLOB check in
  // create: cs goes with cs_*.
  std::string_view prefix;
  std::string_view selectIDs;
  // Builds the new table under a _v13 name, so that old and new exist side by side while the rows
  // are copied.
  std::string_view create;
  std::string_view selectRows;
  // Must list the same columns in the same order as selectRows, since copyRows binds by position:
  // result column 0 goes to parameter 1.
  std::string_view insertRow;
  std::string_view drop;
  std::string_view rename;
  // The number of columns in both lists. Too small a value would leave the last parameters
  // unbound, and SQLite treats those as NULL.
  int columns;
};

// The CHECK rules apply to copied rows too: a stored row that breaks one makes its insert fail,
// and with it the whole step.
const Table kCustom{
    "cs",
    "SELECT id FROM custom_station ORDER BY id",
    R"sql(CREATE TABLE custom_station_v13 (
  id TEXT PRIMARY KEY CHECK (id GLOB 'cs_*'),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  input_url TEXT NOT NULL CHECK (input_url LIKE 'http://%' OR input_url LIKE 'https://%'),
  description TEXT NOT NULL DEFAULT '' CHECK (length(description) <= 2000),
  created_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  verified_at TEXT,
  endpoint_json TEXT CHECK (endpoint_json IS NULL OR json_valid(endpoint_json))
))sql",
    "SELECT id, name, input_url, description, created_at, modified_at, revision, verified_at, "
    "endpoint_json FROM custom_station ORDER BY id",
    "INSERT INTO custom_station_v13(id, name, input_url, description, created_at, modified_at, "
    "revision, verified_at, endpoint_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "DROP TABLE custom_station",
    "ALTER TABLE custom_station_v13 RENAME TO custom_station",
    9};

// The CASE makes sure that json_type and json_array_length see only valid JSON, because both raise
// an error on malformed text.
const Table kPreset{
    "eq",
    "SELECT id FROM eq_preset ORDER BY id",
    R"sql(CREATE TABLE eq_preset_v13 (
  id TEXT PRIMARY KEY CHECK (id GLOB 'eq_*'),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  preamp_db REAL NOT NULL CHECK (preamp_db BETWEEN -12 AND 12),
  gains_json TEXT NOT NULL CHECK (CASE WHEN json_valid(gains_json)
    THEN json_type(gains_json) = 'array' AND json_array_length(gains_json) = 8 ELSE 0 END),
  created_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1)
))sql",
    "SELECT id, name, preamp_db, gains_json, created_at, modified_at, revision FROM eq_preset "
    "ORDER BY id",
    "INSERT INTO eq_preset_v13(id, name, preamp_db, gains_json, created_at, modified_at, "
    "revision) VALUES (?, ?, ?, ?, ?, ?, ?)",
    "DROP TABLE eq_preset",
    "ALTER TABLE eq_preset_v13 RENAME TO eq_preset",
    7};

// station_id is result column 4 here, the position that copyRows treats as a station reference
// when it is given the station map.
const Table kTrack{
    "trk",
    "SELECT id FROM saved_track ORDER BY id",
    R"sql(CREATE TABLE saved_track_v13 (
  id TEXT PRIMARY KEY CHECK (id GLOB 'trk_*'),
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 300),
  album TEXT NOT NULL DEFAULT '',
  station_id TEXT,
  station_name TEXT,
  observed_at TEXT,
  added_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  links_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(links_json))
))sql",
    "SELECT id, artist, title, album, station_id, station_name, observed_at, added_at, "
    "modified_at, revision, links_json FROM saved_track ORDER BY id",
    "INSERT INTO saved_track_v13(id, artist, title, album, station_id, station_name, "
    "observed_at, added_at, modified_at, revision, links_json) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "DROP TABLE saved_track",
    "ALTER TABLE saved_track_v13 RENAME TO saved_track",
    11};

// Old identifiers that are not Flake identifiers of the table's prefix get
// new ones, increasing in the order of the old identifiers.
base::Result<IDMap> remapIDs(Tx& tx, const Table& t) {
  std::vector<std::string> old;
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, tx.db.Prepare(t.selectIDs));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      std::string id = st.ColumnText(0);
      // An ID that is already valid stays out of the map, and copyRows then keeps it as it is.
      if (!contracts::flakeid::Valid(t.prefix, id)) old.push_back(std::move(id));
    }
  }
  IDMap m;
  for (const std::string& id : old) {
    auto fresh = tx.NewID(t.prefix);
    if (!fresh) return base::Errorf("new {} ID: {}", t.prefix, fresh.error());
    m[id] = *fresh;
  }
  return m;
}

// index counts from 1, as SQLite parameters do, and col from 0. Numbers keep their storage type,
// so a preamp_db of -3.5 is copied as a double and does not pass through text.
base::Result<void> bindColumn(sqlite::Statement& to, int index, const sqlite::Statement& from,
                              int col) {
  switch (from.ColumnType(col)) {
    case sqlite::Type::kInteger:
      return to.BindInt64(index, from.ColumnInt64(col));
    case sqlite::Type::kFloat:
      return to.BindDouble(index, from.ColumnDouble(col));
    case sqlite::Type::kNull:
      return to.BindNull(index);
    case sqlite::Type::kText:
    case sqlite::Type::kBlob:
      return to.BindText(index, from.ColumnText(col));  // byte lists become text
  }
  return to.BindNull(index);
}

// Copies a table row by row, replacing the ID where the map has a new one. stations is given only
// for saved tracks; the other two tables have created_at in column 4, which must not be taken for
// a station reference.
base::Result<void> copyRows(Tx& tx, const Table& t, const IDMap& ids, const IDMap* stations) {
  SONAVEL_ASSIGN_OR_RETURN(auto read, tx.db.Prepare(t.selectRows));
  SONAVEL_ASSIGN_OR_RETURN(auto ins, tx.db.Prepare(t.insertRow));
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, read.Step());
    if (!row) break;
    // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing
    // afterwards makes sure that no value of the previous row is left over.
    SONAVEL_RETURN_IF_ERROR(ins.Reset());
    SONAVEL_RETURN_IF_ERROR(ins.ClearBindings());
    for (int c = 0; c < t.columns; ++c) {
      if (c == 0) {
        std::string id = read.ColumnText(0);
        auto it = ids.find(id);
        SONAVEL_RETURN_IF_ERROR(ins.BindText(1, it != ids.end() ? it->second : id));
        continue;
      }
      if (stations != nullptr && c == 4 && !read.ColumnIsNull(4)) {
        std::string sid = read.ColumnText(4);
        // There are three outcomes: a station in the map gets its new ID, a non-empty text that is
        // no valid reference becomes NULL, and an empty or valid one stays. A NULL does not get
        // here and is copied below.
        if (auto it = stations->find(sid); it != stations->end()) {
          SONAVEL_RETURN_IF_ERROR(ins.BindText(5, it->second));
        } else if (!sid.empty() && !validStationRefID(sid)) {
          SONAVEL_RETURN_IF_ERROR(ins.BindNull(5));
        } else {
          SONAVEL_RETURN_IF_ERROR(ins.BindText(5, sid));
        }
        continue;
      }
      SONAVEL_RETURN_IF_ERROR(bindColumn(ins, c + 1, read, c));
    }
    SONAVEL_RETURN_IF_ERROR(ins.Run());
  }
  return base::Ok();
}

// A temporary table of text pairs that the rewrites join once, so that a
// rewrite is one pass over its table however many identifiers change (a
// statement per identifier scanned usage_station once per custom station).
class PairTable {
 public:
  // The temporary table has one fixed name, so only one PairTable can be in use at a time; a
  // second Make would drop the pairs of the first.
  static base::Result<PairTable> Make(Tx& tx, const IDMap& pairs) {
    SONAVEL_RETURN_IF_ERROR(tx.db.Exec("DROP TABLE IF EXISTS temp.step13_pairs"));
    SONAVEL_RETURN_IF_ERROR(
        tx.db.Exec("CREATE TEMP TABLE step13_pairs(old TEXT PRIMARY KEY, fresh TEXT NOT NULL) "
                   "WITHOUT ROWID"));
    SONAVEL_ASSIGN_OR_RETURN(
        auto ins, tx.db.Prepare("INSERT INTO temp.step13_pairs(old, fresh) VALUES (?, ?)"));
    for (const auto& [old, fresh] : pairs) {
      SONAVEL_RETURN_IF_ERROR(ins.Reset());
      SONAVEL_RETURN_IF_ERROR(ins.BindText(1, old));
      SONAVEL_RETURN_IF_ERROR(ins.BindText(2, fresh));
      SONAVEL_RETURN_IF_ERROR(ins.Run());
    }
    return PairTable(tx);
  }
  base::Result<void> Drop() { return tx_->db.Exec("DROP TABLE temp.step13_pairs"); }

 private:
  explicit PairTable(Tx& tx) : tx_(&tx) {}
  Tx* tx_;
};

// Deletes the rows whose station_id is no valid station reference: the
// distinct identifiers are judged here, the deletion is one statement.
base::Result<void> dropInvalidRefs(Tx& tx, std::string_view select, std::string_view del) {
  // Only the keys matter here; the empty values just fill the second column of the pair table.
  IDMap bad;
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st, tx.db.Prepare(select));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      std::string id = st.ColumnText(0);
      if (!validStationRefID(id)) bad.emplace(std::move(id), std::string());
    }
  }
  if (bad.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(PairTable t, PairTable::Make(tx, bad));
  // del has to pick its rows through temp.step13_pairs, which holds the bad IDs only between Make
  // and Drop.
  SONAVEL_RETURN_IF_ERROR(tx.db.Exec(del));
  return t.Drop();
}

// The rewrite has to come before the check. Judged first, an old custom-station ID that fails
// validStationRefID would lose its favorite, override and usage rows instead of having them moved
// to the new ID.
base::Result<void> rewriteStationRefs(Tx& tx, const IDMap& stations) {
  if (!stations.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(PairTable t, PairTable::Make(tx, stations));
    // The row ID is derived from the station ID, as in fav:st_1, so both change in one statement
    // and keep matching.
    SONAVEL_RETURN_IF_ERROR(
        tx.db.Exec("UPDATE favorite SET id = 'fav:' || p.fresh, station_id = p.fresh "
                   "FROM temp.step13_pairs AS p WHERE favorite.station_id = p.old"));
    SONAVEL_RETURN_IF_ERROR(
        tx.db.Exec("UPDATE station_override SET id = 'ovr:' || p.fresh, station_id = p.fresh "
                   "FROM temp.step13_pairs AS p WHERE station_override.station_id = p.old"));
    SONAVEL_RETURN_IF_ERROR(
        tx.db.Exec("UPDATE usage_station SET station_id = p.fresh "
                   "FROM temp.step13_pairs AS p WHERE usage_station.station_id = p.old"));
    SONAVEL_RETURN_IF_ERROR(t.Drop());
  }
  SONAVEL_RETURN_IF_ERROR(dropInvalidRefs(
      tx, "SELECT DISTINCT station_id FROM favorite",
      "DELETE FROM favorite WHERE station_id IN (SELECT old FROM temp.step13_pairs)"));
  SONAVEL_RETURN_IF_ERROR(dropInvalidRefs(
      tx, "SELECT DISTINCT station_id FROM station_override",
      "DELETE FROM station_override WHERE station_id IN (SELECT old FROM temp.step13_pairs)"));
  return dropInvalidRefs(
      tx, "SELECT DISTINCT station_id FROM usage_station",
      "DELETE FROM usage_station WHERE station_id IN (SELECT old FROM temp.step13_pairs)");
}

base::Result<void> rewriteEQRefs(Tx& tx, const IDMap& presets) {
  if (presets.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(PairTable t, PairTable::Make(tx, presets));
  SONAVEL_RETURN_IF_ERROR(
      tx.db.Exec("UPDATE station_override SET eq_preset_id = p.fresh "
                 "FROM temp.step13_pairs AS p WHERE station_override.eq_preset_id = p.old"));
  return t.Drop();
}

base::Result<void> rewriteSettings(Tx& tx, const IDMap& stations, const IDMap& presets) {
  if (!presets.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(
        auto current, QueryText(tx.db, "SELECT value FROM settings WHERE key = 'eq.current'"));
    if (current) {
      // eq.current changes only if it names a preset that got a new ID; another value stays as it
      // is.
      if (auto it = presets.find(*current); it != presets.end()) {
        SONAVEL_RETURN_IF_ERROR(
            Exec(tx.db, "UPDATE settings SET value = ? WHERE key = 'eq.current'", it->second));
      }
    }
  }
  SONAVEL_ASSIGN_OR_RETURN(
      auto recent, QueryText(tx.db, "SELECT value FROM settings WHERE key = 'recentStations'"));
  if (!recent) return base::Ok();
  auto list = DecodeStringList(*recent);
  if (!list) return base::Ok();  // not a list of texts: left as it is
  // The order of the list is kept. Each ID is first replaced and then checked, for the same reason
  // as in rewriteStationRefs, and the list is written back even if nothing is left in it.
  std::vector<std::string> kept;
  for (std::string id : *list) {
    if (auto it = stations.find(id); it != stations.end()) id = it->second;
    if (validStationRefID(id)) kept.push_back(std::move(id));
  }
  return Exec(tx.db, "UPDATE settings SET value = ? WHERE key = 'recentStations'",
              StringListJSON(kept));
}

// The kept map as stored. A member that is not a text ends the decoding:
// the readers get the members before it, the migration's own update
// (`partial` false) starts from an empty map.
IDMap decodeIDMap(std::string_view text, bool partial) {
  // Text that is not a JSON object gives an empty map, not an error.
  IDMap m;
  auto doc = json::Parse(text);
  if (!doc || !doc->Root().IsObject()) return m;
  for (json::Member mem : doc->Root().Members()) {
    if (!mem.Val.IsString()) return partial ? m : IDMap();
    m[std::string(mem.Name())] = std::string(mem.Val.String());
  }
  return m;
}

base::Result<void> saveStationIDMap(Tx& tx, const IDMap& stations) {
  // With no new station IDs, a map stored earlier is left untouched.
  if (stations.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(
      auto stored, QueryText(tx.db, "SELECT value FROM library_meta WHERE key = 'stationIDMap'"));
  IDMap m = stored ? decodeIDMap(*stored, false) : IDMap();
  // New pairs are added to those stored earlier, and for the same old ID the new value wins.
  for (const auto& [old, fresh] : stations) m[old] = fresh;
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject();
  for (const auto& [old, fresh] : m) w.Member(old, fresh);
  w.EndObject();
  SONAVEL_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return Exec(tx.db,
              "INSERT INTO library_meta(key, value) VALUES ('stationIDMap', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              text);
}

}  // namespace

// The order matters. All three maps are made while the old tables are still in place, and station
// references are rewritten from the same map as the station rows, so both get the same new IDs.
// The tracks map serves only to copy the tracks themselves. An error at one step returns at once,
// so the later steps do not run on half-changed tables.
base::Result<void> flakeIDMigrationV13(Tx& tx) {
  SONAVEL_ASSIGN_OR_RETURN(IDMap stations, remapIDs(tx, kCustom));
  SONAVEL_ASSIGN_OR_RETURN(IDMap presets, remapIDs(tx, kPreset));
  SONAVEL_ASSIGN_OR_RETURN(IDMap tracks, remapIDs(tx, kTrack));
  for (const Table* t : {&kCustom, &kPreset, &kTrack}) {
    SONAVEL_RETURN_IF_ERROR(tx.db.Exec(t->create));
  }
  SONAVEL_RETURN_IF_ERROR(copyRows(tx, kCustom, stations, nullptr));
  SONAVEL_RETURN_IF_ERROR(copyRows(tx, kPreset, presets, nullptr));
  SONAVEL_RETURN_IF_ERROR(copyRows(tx, kTrack, tracks, &stations));
  // The old table has to go before the rename, because its name must be free for the new one.
  for (const Table* t : {&kCustom, &kPreset, &kTrack}) {
    SONAVEL_RETURN_IF_ERROR(tx.db.Exec(t->drop));
    SONAVEL_RETURN_IF_ERROR(tx.db.Exec(t->rename));
  }
  SONAVEL_RETURN_IF_ERROR(rewriteStationRefs(tx, stations));
  SONAVEL_RETURN_IF_ERROR(rewriteEQRefs(tx, presets));
  SONAVEL_RETURN_IF_ERROR(rewriteSettings(tx, stations, presets));
  return saveStationIDMap(tx, stations);
}

base::Result<std::map<std::string, std::string>> Store::StationIDMap() const {
  using R = base::Result<std::map<std::string, std::string>>;
  return readDB(R(IDMap()), [](sqlite::Database& db) -> R {
    auto v = QueryText(db, "SELECT value FROM library_meta WHERE key = 'stationIDMap'");
    if (!v) return v.error();
    // A missing entry, as after ClearStationIDMap, gives an empty map and not an error.
    if (!*v) return IDMap();
    return decodeIDMap(**v, true);
  });
}

base::Result<void> Store::ClearStationIDMap() {
  return write(
      [](Tx& tx) { return Exec(tx.db, "DELETE FROM library_meta WHERE key = 'stationIDMap'"); });
}

}  // namespace sonavel::library
