// Station overrides: the user's own name, genre, preset and quality for a
// station; never synchronised.

#include "base/regex/regex.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/internal.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

// Takes 1 to 64 characters: "a-b" passes, "-a" and an empty text do not, so callers test for empty
// first. The expression is built on the first call and never destroyed, which keeps it usable
// while other statics are torn down at exit.
bool validGenreID(std::string_view id) {
  static const base::regex::Regex& kGenre = *new base::regex::Regex("^[a-z0-9][a-z0-9-]{0,63}$");
  return kGenre.FullMatch(id);
}

// Accepts either an identifier that flakeid validates for "eq" or "eqf:" followed by a name in the
// same form as a genre identifier, such as "eqf:a-1".
bool validEQRef(std::string_view ref) {
  static const base::regex::Regex& kBuiltin =
      *new base::regex::Regex("^eqf:[a-z0-9][a-z0-9-]{0,63}$");
  return contracts::flakeid::Valid("eq", ref) || kBuiltin.FullMatch(ref);
}

namespace {

// Reads columns by position, so the SELECT lists in Override and Overrides must both keep this
// order; a new column has to be added in all three places.
library::Override scanOverride(const sqlite::Statement& st) {
  library::Override o;
  o.StationID = st.ColumnText(0);
  o.CustomName = st.ColumnText(1);
  o.GenreID = st.ColumnText(2);
  o.EQPresetID = st.ColumnText(3);
  o.QualityPreference = st.ColumnText(4);
  o.ModifiedAt = parseTime(st.ColumnText(5));
  o.Revision = st.ColumnInt64(6);
  return o;
}

// Only the station is required. An empty optional field means "not set" and passes. The first
// failing test decides which error the caller gets.
base::Result<void> checkOverride(const library::Override& o) {
  if (o.StationID.empty()) return ErrOverrideNoStation;
  // Counts code points, not bytes: 200 two-byte letters fill 400 bytes and still pass, while a
  // 201st is refused.
  if (base::utf8::RuneCount(o.CustomName) > 200) return ErrOverrideNameTooLong;
  if (!o.GenreID.empty() && !validGenreID(o.GenreID)) return ErrBadGenreID;
  if (!o.EQPresetID.empty() && !validEQRef(o.EQPresetID)) return ErrBadEQPresetID;
  const std::string& q = o.QualityPreference;
  if (!q.empty() && q != "low" && q != "standard" && q != "high") return ErrBadQuality;
  return base::Ok();
}

}  // namespace

// Replaces the whole override: a field left empty clears the stored one, so a caller changing one
// field must pass the others too. ModifiedAt and Revision of the argument are ignored; the time
// comes from the transaction and the revision is counted in the table. Bad input is refused before
// the write begins.
base::Result<void> Store::SetOverride(const library::Override& o) {
  SONAVEL_RETURN_IF_ERROR(checkOverride(o));
  const bool empty = o.CustomName.empty() && o.GenreID.empty() && o.EQPresetID.empty() &&
                     o.QualityPreference.empty();
  return write([&](Tx& tx) -> base::Result<void> {
    // An override with nothing set is not kept as a row. Setting one again later starts from
    // revision 1.
    if (empty) return Exec(tx.db, "DELETE FROM station_override WHERE station_id = ?", o.StationID);
    // In the update part a bare revision is the stored row's value and excluded is the row that
    // failed to insert, so a second call turns 1 into 2. The conflict clause depends on station_id
    // being unique in the table.
    return Exec(tx.db,
                "INSERT INTO station_override(id, station_id, custom_name, genre_id, "
                "eq_preset_id, quality_preference, modified_at, revision) "
                "VALUES ('ovr:' || ?1, ?1, ?2, ?3, ?4, ?5, ?6, 1) "
                "ON CONFLICT(station_id) DO UPDATE SET custom_name = excluded.custom_name, "
                "genre_id = excluded.genre_id, eq_preset_id = excluded.eq_preset_id, "
                "quality_preference = excluded.quality_preference, "
                "modified_at = excluded.modified_at, revision = revision + 1",
                o.StationID, NullIfEmpty(o.CustomName), NullIfEmpty(o.GenreID),
                NullIfEmpty(o.EQPresetID), NullIfEmpty(o.QualityPreference), tx.Stamp());
  });
}

// Gives none both for a station without a row and for a failed read. Inside Store this method
// hides the type of the same name, which is why the type is written library::Override.
std::optional<library::Override> Store::Override(std::string_view stationID) const {
  return readDB(std::optional<library::Override>(), [&](sqlite::Database& db) {
    auto st = Query(db,
                    "SELECT station_id, custom_name, genre_id, eq_preset_id, quality_preference, "
                    "modified_at, revision FROM station_override WHERE station_id = ?",
                    stationID);
    if (!st) return std::optional<library::Override>();
    auto row = st->Step();
    if (!row || !*row) return std::optional<library::Override>();
    return std::optional<library::Override>(scanOverride(*st));
  });
}

// A step that fails ends the loop like the end of the table, so the rows read up to then are
// returned.
std::vector<library::Override> Store::Overrides() const {
  return readDB(std::vector<library::Override>(), [](sqlite::Database& db) {
    std::vector<library::Override> out;
    auto st = db.Prepare(
        "SELECT station_id, custom_name, genre_id, eq_preset_id, quality_preference, "
        "modified_at, revision FROM station_override ORDER BY station_id");
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      out.push_back(scanOverride(*st));
    }
    return out;
  });
}

std::string Store::StationPreset(std::string_view stationID) const {
  auto o = Override(stationID);
  return o ? o->EQPresetID : std::string();
}

// Changes the preset alone; the update names no other setting, so a stored name, genre or quality
// survives, unlike with SetOverride. An empty ref clears the preset.
base::Result<void> Store::SetStationPreset(std::string_view stationID, std::string_view ref) {
  if (stationID.empty()) return ErrOverrideNoStation;
  if (!ref.empty() && !validEQRef(ref)) return ErrBadEQPresetID;
  return write([&](Tx& tx) -> base::Result<void> {
    if (!ref.empty()) {
      return Exec(tx.db,
                  "INSERT INTO station_override(id, station_id, eq_preset_id, modified_at, "
                  "revision) VALUES ('ovr:' || ?1, ?1, ?2, ?3, 1) "
                  "ON CONFLICT(station_id) DO UPDATE SET eq_preset_id = excluded.eq_preset_id, "
                  "modified_at = excluded.modified_at, revision = revision + 1",
                  stationID, ref, tx.Stamp());
    }
    // Clearing must come before the delete, whose condition needs the preset to be NULL already. A
    // row that also has a name stays, with its revision raised by one; a row with only a preset
    // goes. Without a row both statements match nothing and the call succeeds.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "UPDATE station_override SET eq_preset_id = NULL, "
                                 "modified_at = ?, revision = revision + 1 WHERE station_id = ?",
                                 tx.Stamp(), stationID));
    // The IS NULL tests work because SetOverride stores empty fields through NullIfEmpty; an empty
    // text in a column would keep the row.
    return Exec(tx.db,
                "DELETE FROM station_override WHERE station_id = ? AND custom_name IS NULL AND "
                "genre_id IS NULL AND eq_preset_id IS NULL AND quality_preference IS NULL",
                stationID);
  });
}

}  // namespace sonavel::library
