// Custom stations: stations the user adds by hand.

#include <algorithm>

#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/internal.h"
#include "library/names.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"
#include "library/streamurl.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

constexpr size_t kMaxDescription = 2000;

// An unset time becomes SQL NULL, and customOfRow then leaves VerifiedAt at its default when it
// reads the row back.
std::optional<std::string> timeOrNull(Time t) {
  if (IsZero(t)) return std::nullopt;
  return tstr(t);
}

}  // namespace

namespace {

// The column order is fixed by the indexes 0 to 8 in customOfRow. The text ends after the table
// name so that callers can append their own WHERE or ORDER BY.
constexpr std::string_view kCustomColumns =
    "SELECT id, name, input_url, description, created_at, modified_at, revision, verified_at, "
    "endpoint_json FROM custom_station";

// The custom station of the current row of a kCustomColumns query.
CustomStation customOfRow(sqlite::Statement& st) {
  CustomStation c;
  c.ID = st.ColumnText(0);
  c.Name = st.ColumnText(1);
  c.InputURL = st.ColumnText(2);
  c.Description = st.ColumnText(3);
  c.CreatedAt = parseTime(st.ColumnText(4));
  c.ModifiedAt = parseTime(st.ColumnText(5));
  c.Revision = st.ColumnInt64(6);
  if (!st.ColumnIsNull(7)) c.VerifiedAt = parseTime(st.ColumnText(7));
  if (!st.ColumnIsNull(8)) c.Endpoint = DecodeEndpoint(st.ColumnText(8));
  return c;
}

}  // namespace

// A missing row is reported as ErrNoRows, which CustomStationsOf and the export take as a reason
// to pass over the identifier.
base::Result<CustomStation> readCustom(sqlite::Database& db, std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db, std::string(kCustomColumns) + " WHERE id = ?", id));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNoRows;
  return customOfRow(st);
}

// Runs inside the caller's transaction. The input is checked before the first statement, and its
// CreatedAt, ModifiedAt and Revision are ignored, since the table's own values count.
base::Result<CustomStation> saveCustomTx(Tx& tx, const CustomStation& in) {
  SONAVEL_ASSIGN_OR_RETURN(std::string name, NormalizeCustomStationName(in.Name));
  // Counts code points, not bytes: 2000 two-byte letters pass, 2001 do not.
  if (base::utf8::RuneCount(in.Description) > kMaxDescription) return ErrDescriptionTooLong;
  SONAVEL_RETURN_IF_ERROR(checkStreamURL(in.InputURL));
  std::optional<std::string> endpoint;
  if (in.Endpoint) {
    SONAVEL_RETURN_IF_ERROR(checkStreamURL(in.Endpoint->URL));
    endpoint = EndpointJSON(*in.Endpoint);
  }
  const std::string now = tx.Stamp();
  const std::optional<std::string> verified = timeOrNull(in.VerifiedAt);
  std::string id = in.ID;
  if (id.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(id, tx.NewID("cs"));
    // ?5 fills both created_at and modified_at, so a new station starts with equal times and
    // revision 1.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "INSERT INTO custom_station(id, name, input_url, description, "
                                 "created_at, modified_at, revision, verified_at, endpoint_json) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1, ?6, ?7)",
                                 id, name, in.InputURL, in.Description, now, verified, endpoint));
  } else {
    if (!contracts::flakeid::Valid("cs", id)) return ErrBadCustomStationID;
    // The row is replaced except for id and created_at: an input without VerifiedAt or Endpoint
    // sets those columns to NULL. The revision is raised in SQL, so a stale number in the input
    // does no harm.
    SONAVEL_ASSIGN_OR_RETURN(
        int64_t n, ExecChanges(tx.db,
                               "UPDATE custom_station SET name = ?, input_url = ?, "
                               "description = ?, modified_at = ?, revision = revision + 1, "
                               "verified_at = ?, endpoint_json = ? WHERE id = ?",
                               name, in.InputURL, in.Description, now, verified, endpoint, id));
    if (n == 0) return ErrNoSuchCustomStation;
  }
  // Read back so that the caller gets the stored creation time and the new revision rather than
  // its own input.
  return readCustom(tx.db, id);
}

base::Result<CustomStation> Store::SaveCustomStation(const CustomStation& st) {
  if (auto session = routed()) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->SaveCustomStationWithIntent(*this, *session, st);
  }
  CustomStation stored;
  // The lambda fills stored before the write has ended, so it is handed out only after r reports
  // success.
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(stored, saveCustomTx(tx, st));
    return base::Ok();
  });
  if (!r) return r.error();
  return stored;
}

std::vector<CustomStation> Store::CustomStations() const {
  return readDB(std::vector<CustomStation>(), [](sqlite::Database& db) {
    // One query for all of them: a library of thousands reads them at start.
    std::vector<CustomStation> out;
    // Room for all of them at once: a long list is not copied as it grows.
    if (auto n = QueryInt(db, "SELECT count(*) FROM custom_station"); n && *n && **n > 0) {
      out.reserve(static_cast<size_t>(**n));
    }
    auto st = db.Prepare(std::string(kCustomColumns) + " ORDER BY id");
    if (!st) return out;
    for (;;) {
      // A failed step ends the loop just as the last row does, so the caller gets the stations
      // read so far and no error.
      auto row = st->Step();
      if (!row || !*row) break;
      out.push_back(customOfRow(*st));
    }
    return out;
  });
}

std::vector<CustomStation> Store::CustomStationsOf(const std::vector<std::string>& ids) const {
  // The result follows identifier order, not the caller's: asking for b, a, b gives a, then b.
  // Identifiers that cannot be read are left out, so the answer may be shorter than the request.
  std::vector<std::string> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return readDB(std::vector<CustomStation>(), [&sorted](sqlite::Database& db) {
    std::vector<CustomStation> out;
    for (const std::string& id : sorted) {
      if (auto c = readCustom(db, id)) out.push_back(std::move(*c));
    }
    return out;
  });
}

base::Result<void> Store::DeleteCustomStation(std::string_view id) {
  // With a session attached, only a well-formed custom station identifier goes to the ledger;
  // other text falls through to the local delete below.
  if (auto session = routed(); session && contracts::flakeid::Valid("cs", id)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->DeleteCustomStationWithIntents(*this, *session, id);
  }
  return write([&](Tx& tx) -> base::Result<void> {
    // The favorite and the override go in the same transaction as the station, so neither is left
    // naming a deleted one. Deleting an unknown identifier is no error, as the changed rows are
    // not counted.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM favorite WHERE station_id = ?", id));
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM station_override WHERE station_id = ?", id));
    return Exec(tx.db, "DELETE FROM custom_station WHERE id = ?", id);
  });
}

}  // namespace sonavel::library
