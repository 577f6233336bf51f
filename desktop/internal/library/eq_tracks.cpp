// Equalizer presets made by the user, and saved tracks (written by the
// account-sync ledger and by import; read here).

#include <cmath>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "library/internal.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;
namespace json = base::json;

namespace {

// Both ends are allowed: -12 and 12 pass, 12.1 and NaN do not.
bool withinTwelve(double v) { return !std::isnan(v) && v >= -12 && v <= 12; }

}  // namespace

// Should the writer fail, the text is an empty array, which DecodeGains reads back as eight zeros.
std::string GainsJSON(const std::array<double, 8>& gains) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (double g : gains) w.Double(g);
  w.EndArray();
  return w.Finish().value_or("[]");
}

// Never reports an error: the gains start at zero, and reading stops at the first element that is
// not a number. For example, [3, -2, "x", 5] gives 3, -2 and six zeros; the 5 is not reached.
// Elements after the eighth are ignored.
std::array<double, 8> DecodeGains(std::string_view text) {
  std::array<double, 8> gains{};
  auto doc = json::Parse(text);
  if (!doc || !doc->Root().IsArray()) return gains;
  size_t i = 0;
  for (json::Value v : doc->Root().Elements()) {
    if (i == gains.size()) break;
    if (!v.IsNumber()) break;
    auto d = json::ReadDouble(v);
    if (!d) break;
    gains[i++] = *d;
  }
  return gains;
}

namespace {
// Reads by position, so the SELECT lists in SaveEQPreset and EQPresets must keep the same column
// order.
EQPreset scanEQ(const sqlite::Statement& st) {
  EQPreset p;
  p.ID = st.ColumnText(0);
  p.Name = st.ColumnText(1);
  p.PreampDB = st.ColumnDouble(2);
  p.GainsDB = DecodeGains(st.ColumnText(3));
  p.CreatedAt = parseTime(st.ColumnText(4));
  p.ModifiedAt = parseTime(st.ColumnText(5));
  p.Revision = st.ColumnInt64(6);
  return p;
}

}  // namespace

// Name, preamp and gains are checked before the transaction begins, so a refused preset touches no
// row. As with custom stations, an empty ID inserts and another one updates.
base::Result<EQPreset> Store::SaveEQPreset(const EQPreset& p) {
  // The length is in code points, with 1 and 200 both allowed.
  size_t n = base::utf8::RuneCount(p.Name);
  if (n < 1 || n > 200) return ErrPresetName;
  if (!withinTwelve(p.PreampDB)) return ErrPreampRange;
  for (double g : p.GainsDB) {
    if (!withinTwelve(g)) return ErrGainRange;
  }
  const std::string gains = GainsJSON(p.GainsDB);
  EQPreset stored;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    const std::string now = tx.Stamp();
    std::string id = p.ID;
    if (!id.empty()) {
      SONAVEL_ASSIGN_OR_RETURN(int64_t changed,
                               ExecChanges(tx.db,
                                           "UPDATE eq_preset SET name = ?, preamp_db = ?, "
                                           "gains_json = ?, modified_at = ?, "
                                           "revision = revision + 1 WHERE id = ?",
                                           p.Name, p.PreampDB, gains, now, id));
      // An update never creates a row: an identifier that matches nothing fails here instead of
      // being inserted under the caller's ID.
      if (changed == 0) return ErrNoSuchPreset;
    } else {
      SONAVEL_ASSIGN_OR_RETURN(id, tx.NewID("eq"));
      SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                   "INSERT INTO eq_preset(id, name, preamp_db, gains_json, "
                                   "created_at, modified_at, revision) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
                                   id, p.Name, p.PreampDB, gains, now));
    }
    // Read back within the same transaction, because the revision and the creation time are known
    // only to the table. The gains returned have therefore been through GainsJSON and DecodeGains.
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, Query(tx.db,
                       "SELECT id, name, preamp_db, gains_json, created_at, modified_at, revision "
                       "FROM eq_preset WHERE id = ?",
                       id));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNoRows;
    stored = scanEQ(st);
    return base::Ok();
  });
  if (!r) return r.error();
  return stored;
}

std::vector<EQPreset> Store::EQPresets() const {
  return readDB(std::vector<EQPreset>(), [](sqlite::Database& db) {
    std::vector<EQPreset> out;
    auto st = db.Prepare(
        "SELECT id, name, preamp_db, gains_json, created_at, modified_at, revision FROM eq_preset "
        "ORDER BY id");
    if (!st) return out;
    for (;;) {
      // An error while stepping looks like the end of the list; the presets read until then are
      // returned.
      auto row = st->Step();
      if (!row || !*row) break;
      out.push_back(scanEQ(*st));
    }
    return out;
  });
}

base::Result<void> Store::DeleteEQPreset(std::string_view id) {
  // References are cleared before the preset is deleted, in one transaction, so no override is
  // left pointing at a missing preset. Overrides that named it get a new time and a higher
  // revision; the others are untouched.
  return write([&](Tx& tx) -> base::Result<void> {
    // The overrides stay even when nothing is left in them.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "UPDATE station_override SET eq_preset_id = NULL, "
                                 "modified_at = ?, revision = revision + 1 "
                                 "WHERE eq_preset_id = ?",
                                 tx.Stamp(), id));
    return Exec(tx.db, "DELETE FROM eq_preset WHERE id = ?", id);
  });
}

// Takes the open handle instead of fetching one, so the export can call it inside the same readDB
// call that reads its other records.
std::vector<SavedTrack> readTracks(sqlite::Database& db) {
  std::vector<SavedTrack> out;
  auto st = db.Prepare(
      "SELECT id, artist, title, album, station_id, station_name, observed_at, added_at, "
      "modified_at, revision, links_json FROM saved_track ORDER BY id");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    // A fresh object for each row: with NULL in observed_at the field is not assigned below, and a
    // reused object could carry over an earlier track's time.
    SavedTrack t;
    t.ID = st->ColumnText(0);
    t.Artist = st->ColumnText(1);
    t.Title = st->ColumnText(2);
    t.Album = st->ColumnText(3);
    t.StationID = st->ColumnText(4);
    t.StationName = st->ColumnText(5);
    if (!st->ColumnIsNull(6)) t.ObservedAt = parseTime(st->ColumnText(6));
    t.AddedAt = parseTime(st->ColumnText(7));
    t.ModifiedAt = parseTime(st->ColumnText(8));
    t.Revision = st->ColumnInt64(9);
    t.StoreLinks = DecodeLinks(st->ColumnText(10));
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<SavedTrack> Store::SavedTracks() const {
  return readDB(std::vector<SavedTrack>(), [](sqlite::Database& db) { return readTracks(db); });
}

}  // namespace sonavel::library
