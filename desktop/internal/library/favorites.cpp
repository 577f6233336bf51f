// Station favorites: add, toggle, rename, remove with undo, display names
// and moves among the station favorites.

#include <algorithm>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "library/internal.h"
#include "library/names.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Reads columns by position, so a SELECT used with it must list the same eight columns in the same
// order as readFavorite and readFavorites do. The statement must be standing on a row.
Favorite scanFavorite(const sqlite::Statement& st) {
  Favorite f;
  f.ID = st.ColumnText(0);
  f.StationID = st.ColumnText(1);
  f.PositionKey = st.ColumnText(2);
  f.CreatedAt = parseTime(st.ColumnText(3));
  f.ModifiedAt = parseTime(st.ColumnText(4));
  f.Revision = st.ColumnInt64(5);
  f.Snapshot = DecodeSnapshot(st.ColumnText(6));
  f.CustomName = st.ColumnText(7);  // NULL reads as ""
  return f;
}

// Keeps three outcomes apart: an error when the query fails, an empty optional when the station is
// no favorite, and otherwise the full record.
base::Result<std::optional<Favorite>> readFavorite(sqlite::Database& db, std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto st, Query(db,
                     "SELECT id, station_id, position_key, created_at, modified_at, revision, "
                     "snapshot_json, custom_name FROM favorite WHERE station_id = ?",
                     id));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<Favorite>();
  return std::optional<Favorite>(scanFavorite(st));
}

base::Result<bool> favoriteExists(sqlite::Database& db, std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(auto n, QueryInt(db, "SELECT 1 FROM favorite WHERE station_id = ?", id));
  return n.has_value();
}

// Refuses the control characters (up to U+001F and U+007F to U+009F), the line and paragraph
// separators U+2028 and U+2029, and the characters that embed, override or isolate text direction
// (U+202A to U+202E, U+2066 to U+2069). Such characters could break a one-line name or reorder the
// text around it.
bool refusedCharacter(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Surrounding white space goes first, so a trailing newline is dropped while one inside the name
// is refused. A name of nothing but white space succeeds as an empty string, and the caller
// decides what that means.
base::Result<std::string> normalizeName(std::string_view name, size_t limit) {
  std::string_view t = base::unicode::TrimWhiteSpace(name);
  if (t.empty()) return std::string();
  // Validity is settled before the text is walked and counted as code points below.
  if (!base::utf8::Valid(t)) return ErrNameCharacter;
  for (auto [r, w] : base::utf8::Runes(t)) {
    (void)w;
    if (refusedCharacter(r)) return ErrNameCharacter;
  }
  // The limit counts code points, not bytes, and is inclusive: 100 letters of two bytes each are
  // 200 bytes and still pass a limit of 100.
  if (base::utf8::RuneCount(t) > limit) return ErrNameTooLong;
  return std::string(t);
}

}  // namespace

// ---- Shared rules and readers ----

base::Result<std::string> NormalizeFavoriteName(std::string_view name) {
  return normalizeName(name, 100);
}

base::Result<std::string> NormalizeCustomStationName(std::string_view name) {
  SONAVEL_ASSIGN_OR_RETURN(std::string n, normalizeName(name, 200));
  // A custom station must have a name, so the empty result that a favorite may have is an error
  // here.
  if (n.empty()) return ErrStationNameEmpty;
  return n;
}

// Adds the row inside the caller's transaction and returns its position key. It does not look for
// an existing row: AddFavorite checks first, and ToggleFavorite has just tried to delete it.
base::Result<std::string> insertFavoriteTx(Tx& tx, std::string_view stationID,
                                           const FavoriteSnapshot& snapshot) {
  size_t n = base::utf8::RuneCount(stationID);
  // The identifier must have 1 to 160 code points; 160 passes, while 0 and 161 are refused before
  // a key is made.
  if (n < 1 || n > 160) return ErrBadStationID;
  SONAVEL_ASSIGN_OR_RETURN(std::string key, appendKeyTx(tx, stationID, false));
  const std::string now = tx.Stamp();
  // ?1 serves as both the station id and the tail of the row id, and ?3 fills both times, so a new
  // favorite has equal created and modified times and revision 1. Other queries rely on the "fav:"
  // form of the id: they cut it off with substr or rebuild it to compare positions.
  SONAVEL_RETURN_IF_ERROR(
      Exec(tx.db,
           "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, revision, "
           "snapshot_json) VALUES ('fav:' || ?1, ?1, ?2, ?3, ?3, 1, ?4)",
           stationID, key, now, SnapshotJSON(snapshot)));
  return key;
}

// The id breaks ties between equal position keys, so the order is fixed. A failure at any row
// gives an empty list instead of a partial one, and the caller cannot tell that from a library
// without favorites.
std::vector<Favorite> readFavorites(sqlite::Database& db) {
  auto st = db.Prepare(
      "SELECT id, station_id, position_key, created_at, modified_at, revision, snapshot_json, "
      "custom_name FROM favorite ORDER BY position_key, id");
  if (!st) return {};
  std::vector<Favorite> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return {};
    if (!*row) break;
    out.push_back(scanFavorite(*st));
  }
  return out;
}

// Gives pairs of station id and position key in the same order as readFavorites, but passes errors
// on instead of returning an empty list.
base::Result<std::vector<std::pair<std::string, std::string>>> orderedFavorites(
    sqlite::Database& db) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto st,
      db.Prepare("SELECT station_id, position_key FROM favorite ORDER BY position_key, id"));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.emplace_back(st.ColumnText(0), st.ColumnText(1));
  }
  return out;
}

// ---- Store operations ----

base::Result<void> Store::AddFavorite(std::string_view stationID,
                                      const FavoriteSnapshot& snapshot) {
  // A station with a sync session is handed to the ledger, which does the whole write. A missing
  // ledger is an error and does not fall back to a local write.
  if (auto session = routedFor(stationID)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->AddFavoriteWithIntent(*this, *session, stationID, snapshot);
  }
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(bool exists, favoriteExists(tx.db, stationID));
    // Adding twice succeeds and changes nothing: the stored snapshot, position and revision stay
    // as they were.
    if (exists) return base::Ok();
    SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, stationID, snapshot));
    return base::Ok();
  });
}

// Returns true when the station is a favorite afterwards and false when it was removed. The lambda
// reports this through `added`, which is returned only if the write succeeded.
base::Result<bool> Store::ToggleFavorite(std::string_view stationID) {
  auto session = routedFor(stationID);
  bool added = false;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    if (session) {
      auto l = ledger();
      if (!l) return ErrNoLedger;
      // The session is checked inside the transaction, before the favorite is looked up, so a
      // refusal ends the call with no change made here.
      SONAVEL_RETURN_IF_ERROR(l->CheckSyncSession(tx, *session));
      SONAVEL_ASSIGN_OR_RETURN(bool exists, favoriteExists(tx.db, stationID));
      added = !exists;
      if (exists) return l->RemoveIntentTx(tx, *session, stationID);
      return l->AddIntentTx(tx, *session, stationID, {});
    }
    // The delete doubles as the existence test. One row deleted means the station was a favorite
    // and the toggle is done; zero means it was not, so it is inserted with an empty snapshot.
    SONAVEL_ASSIGN_OR_RETURN(
        int64_t n, ExecChanges(tx.db, "DELETE FROM favorite WHERE station_id = ?", stationID));
    added = n == 0;
    if (!added) return base::Ok();
    SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, stationID, {}));
    return base::Ok();
  });
  if (!r) return r.error();
  return added;
}

// A failed lookup reads as false, the same as a station that is not a favorite.
bool Store::IsFavorite(std::string_view stationID) const {
  return readDB(false, [&](sqlite::Database& db) {
    auto r = favoriteExists(db, stationID);
    return r && *r;
  });
}

std::vector<std::string> Store::Favorites() const {
  return readDB(std::vector<std::string>(), [](sqlite::Database& db) {
    std::vector<std::string> ids;
    // The order index alone answers (its id is "fav:" and the station's),
    // without a read of each favorite's row: a long library reads it at start.
    auto st = db.Prepare("SELECT substr(id, 5) FROM favorite ORDER BY position_key, id");
    if (!st) return ids;
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      ids.push_back(st->ColumnText(0));
    }
    return ids;
  });
}

// Uses the order of Favorites, so the result is the start of that list. The "fav:" prefix has four
// characters and SQL counts from 1, hence substr from 5.
std::vector<std::string> Store::FavoritesHead(size_t n) const {
  return readDB(std::vector<std::string>(), [n](sqlite::Database& db) {
    std::vector<std::string> ids;
    auto st = db.Prepare("SELECT substr(id, 5) FROM favorite ORDER BY position_key, id LIMIT ?");
    if (!st || !st->BindInt64(1, static_cast<int64_t>(n))) return ids;
    ids.reserve(n);
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      ids.push_back(st->ColumnText(0));
    }
    return ids;
  });
}

std::vector<Favorite> Store::FavoriteRecords() const {
  return readDB(std::vector<Favorite>(), [](sqlite::Database& db) { return readFavorites(db); });
}

// On the routed path the name goes to the ledger as typed; only the local path normalizes it here.
base::Result<void> Store::RenameFavorite(std::string_view stationID, std::string_view name) {
  if (auto session = routedFor(stationID)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->RenameFavoriteWithIntent(*this, *session, stationID, name);
  }
  SONAVEL_ASSIGN_OR_RETURN(std::string normalized, NormalizeFavoriteName(name));
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        auto stored,
        QueryText(tx.db, "SELECT custom_name FROM favorite WHERE station_id = ?", stationID));
    if (!stored) return ErrNotFavorite;
    // An unchanged name returns before the update, so modified_at and revision move only on a real
    // change.
    if (*stored == normalized) return base::Ok();
    return Exec(tx.db,
                "UPDATE favorite SET custom_name = ?, modified_at = ?, revision = revision + 1 "
                "WHERE station_id = ?",
                NullIfEmpty(normalized), tx.Stamp(), stationID);
  });
}

// Returns the record as it was before the removal, so that a caller can pass it to RestoreFavorite
// to undo it.
base::Result<Favorite> Store::RemoveFavorite(std::string_view stationID) {
  auto session = routedFor(stationID);
  Favorite removed;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    // Stays null on the local path, and that is what later chooses between the ledger's removal
    // and the plain delete.
    std::shared_ptr<SyncLedger> l;
    if (session) {
      l = ledger();
      if (!l) return ErrNoLedger;
      SONAVEL_RETURN_IF_ERROR(l->CheckSyncSession(tx, *session));
    }
    // The row must be read before it is deleted, or there would be nothing to return. It is read
    // in the same transaction, so the record matches what is removed.
    SONAVEL_ASSIGN_OR_RETURN(auto f, readFavorite(tx.db, stationID));
    if (!f) return ErrNotFavorite;
    removed = std::move(*f);
    if (l) return l->RemoveIntentTx(tx, *session, stationID);
    return Exec(tx.db, "DELETE FROM favorite WHERE station_id = ?", stationID);
  });
  if (!r) return r.error();
  return removed;
}

base::Result<void> Store::RestoreFavorite(const Favorite& f) {
  // The name is checked before either path starts, so a bad one fails without adding the favorite.
  SONAVEL_ASSIGN_OR_RETURN(std::string name, NormalizeFavoriteName(f.CustomName));
  if (auto session = routedFor(f.StationID)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    // The favorite has to be added before it can be renamed. Only the station, snapshot and name
    // reach the ledger here; the old position key and creation time are not passed on.
    SONAVEL_RETURN_IF_ERROR(l->AddFavoriteWithIntent(*this, *session, f.StationID, f.Snapshot));
    if (name.empty()) return base::Ok();
    return l->RenameFavoriteWithIntent(*this, *session, f.StationID, name);
  }
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(bool exists, favoriteExists(tx.db, f.StationID));
    // If the station has become a favorite again in the meantime, that row wins and the old record
    // is not written over it.
    if (exists) return base::Ok();
    // The old position key puts the favorite back in its place, and the creation time is kept. The
    // modified time is new and the revision goes on from the removed one: a favorite removed at
    // revision 4 returns at 5.
    return Exec(tx.db,
                "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, "
                "revision, snapshot_json, custom_name) VALUES ('fav:' || ?1, ?1, ?2, ?3, ?4, ?5, "
                "?6, ?7)",
                f.StationID, f.PositionKey, tstr(f.CreatedAt), tx.Stamp(), f.Revision + 1,
                SnapshotJSON(f.Snapshot), NullIfEmpty(name));
  });
}

// The favorite's own name comes first, then the override's, then the catalog name. The flag is
// true only for the first two. The catalog name is also the answer when the database cannot be
// read.
DisplayName Store::FavoriteDisplay(std::string_view stationID, std::string_view catalogName) const {
  DisplayName d{std::string(catalogName), std::string(catalogName), false};
  return readDB(d, [&](sqlite::Database& db) {
    auto fav = QueryText(db, "SELECT custom_name FROM favorite WHERE station_id = ?", stationID);
    // Three tests in turn: the query worked, a row was found, and its name is not empty. Failing
    // any of them moves on to the override.
    if (fav && *fav && !(*fav)->empty()) return DisplayName{**fav, d.CatalogName, true};
    auto ovr =
        QueryText(db, "SELECT custom_name FROM station_override WHERE station_id = ?", stationID);
    if (ovr && *ovr && !(*ovr)->empty()) return DisplayName{**ovr, d.CatalogName, true};
    return d;
  });
}

// Maps station ids to given names, with the same precedence as FavoriteDisplay. The condition
// custom_name <> '' also drops NULL names, since comparing NULL is not true in SQL.
std::unordered_map<std::string, std::string> Store::GivenNames() const {
  return readDB(std::unordered_map<std::string, std::string>(), [](sqlite::Database& db) {
    std::unordered_map<std::string, std::string> out;
    // The favorites' names first: an override's only where none was given.
    for (const char* sql : {"SELECT station_id, custom_name FROM favorite WHERE custom_name <> ''",
                            "SELECT station_id, custom_name FROM station_override "
                            "WHERE custom_name <> ''"}) {
      auto st = db.Prepare(sql);
      // If one statement cannot be prepared, the names from the other are still returned.
      if (!st) continue;
      for (;;) {
        auto row = st->Step();
        if (!row || !*row) break;
        // try_emplace keeps an entry that is already there, so an override cannot replace the
        // favorite's name found by the first query.
        out.try_emplace(st->ColumnText(0), st->ColumnText(1));
      }
    }
    return out;
  });
}

namespace {

// MoveFavorite over the whole common order, for a library whose local
// favorites have no key column yet.
base::Result<void> moveFavoriteByListTx(Tx& tx, std::string_view stationID, int64_t target) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
  std::vector<size_t> others;  // indexes in `order` of the other station items
  std::optional<size_t> movedIndex;
  int64_t current = -1;
  // `current` becomes the number of other station items ahead of the moved one; local items are
  // not counted. With station A, a local file, then stations B and C, moving C gives others = {0,
  // 2} and current = 2.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].local) continue;
    if (!movedIndex && order[i].id == stationID) {
      movedIndex = i;
      current = static_cast<int64_t>(others.size());
    } else {
      others.push_back(i);
    }
  }
  if (!movedIndex) return base::Ok();
  target = std::clamp<int64_t>(target, 0, static_cast<int64_t>(others.size()));
  // This also protects others.back() below: with no other station item the target is clamped to 0,
  // which equals `current`, so the function has already returned.
  if (target == current) return base::Ok();
  std::string before;
  if (target < static_cast<int64_t>(others.size())) {
    before = order[others[static_cast<size_t>(target)]].id;
  } else {
    // To the end of the station favorites: before whatever follows the
    // last of them in the common order (a local-file favorite), if any.
    for (size_t i = others.back() + 1; i < order.size(); ++i) {
      if (i == *movedIndex) continue;
      before = order[i].id;
      break;
    }
  }
  return moveBeforeTx(tx, order, *movedIndex, before);
}

// The identifier of the item MoveFavorite moves before, found through the
// order indexes: the station favorite at `target` among the others, or, past
// them, whatever follows the last of them in the common order. Positions
// among station favorites are counted on the index, without reading rows.
base::Result<std::string> moveTargetTx(Tx& tx, const OrderItem& moved, int64_t current,
                                       int64_t target, int64_t others) {
  if (target < others) {
    // Counted from the moved item, in the direction of the target, on the
    // index alone ("fav:" and the station identifier).
    std::optional<std::string> id;
    // Going down, the offset counts from the first favorite after the moved one. In A B C D,
    // moving B (current 1) to 2 gives offset 1 among C, D, so the answer is D and the result is A
    // C B D.
    if (target > current) {
      SONAVEL_ASSIGN_OR_RETURN(
          id, QueryText(tx.db,
                        "SELECT substr(id, 5) FROM favorite WHERE (position_key, id) > "
                        "(?1, 'fav:' || ?2) ORDER BY position_key, id LIMIT 1 OFFSET ?3",
                        moved.key, moved.id, target - current));
    } else {
      // Going up, the scan runs backwards from the moved favorite. In A B C D, moving D (current
      // 3) to 1 gives offset 3 - 1 - 1 = 1 among C, B, A, so the answer is B and the result is A D
      // B C.
      SONAVEL_ASSIGN_OR_RETURN(
          id, QueryText(tx.db,
                        "SELECT substr(id, 5) FROM favorite WHERE (position_key, id) < "
                        "(?1, 'fav:' || ?2) ORDER BY position_key DESC, id DESC LIMIT 1 OFFSET ?3",
                        moved.key, moved.id, current - target - 1));
    }
    return id.value_or("");
  }
  // The target lies past all the others, so the last station favorite except the moved one is
  // found first, then the item that follows it.
  SONAVEL_ASSIGN_OR_RETURN(
      auto last, Query(tx.db,
                       "SELECT station_id, position_key FROM favorite WHERE station_id <> ? "
                       "ORDER BY position_key DESC, id DESC LIMIT 1",
                       moved.id));
  SONAVEL_ASSIGN_OR_RETURN(bool row, last.Step());
  if (!row) return std::string();
  // The moved item cannot follow it directly: it would then be the last
  // station favorite, already at the target.
  OrderItem lastOther{last.ColumnText(0), last.ColumnText(1), false};
  SONAVEL_ASSIGN_OR_RETURN(std::optional<OrderItem> next, orderItemAfter(tx.db, lastOther));
  // Empty text means that nothing follows the last station favorite in the common order.
  return next ? next->id : std::string();
}

}  // namespace

// `target` is the wanted index among the station favorites once the moved one is taken out;
// local-file favorites do not count. Values out of range are clamped, and a station that is not a
// favorite is left alone without an error.
base::Result<void> Store::MoveFavorite(std::string_view stationID, int64_t target) {
  return write([&](Tx& tx) -> base::Result<void> {
    if (!orderIndexed(tx.db)) {
      SONAVEL_RETURN_IF_ERROR(moveFavoriteByListTx(tx, stationID, target));
      return routedMoveTx(tx, stationID);
    }
    SONAVEL_ASSIGN_OR_RETURN(
        auto key,
        QueryText(tx.db, "SELECT position_key FROM favorite WHERE station_id = ?", stationID));
    if (!key) return base::Ok();
    OrderItem moved{std::string(stationID), *key, false};
    // The number of rows that sort before this one is its index. Comparing the pair (position_key,
    // id) follows the same order as the sorted reads, so equal keys are still counted correctly.
    SONAVEL_ASSIGN_OR_RETURN(
        auto current,
        QueryInt(tx.db,
                 "SELECT COUNT(*) FROM favorite WHERE (position_key, id) < (?1, 'fav:' || ?2)",
                 *key, stationID));
    SONAVEL_ASSIGN_OR_RETURN(auto total, QueryInt(tx.db, "SELECT COUNT(*) FROM favorite"));
    // With 4 favorites there are 3 others, so a target of 9 becomes 3, the end of the list, and -1
    // becomes 0.
    const int64_t others = total.value_or(1) - 1;
    target = std::clamp<int64_t>(target, 0, others);
    // Already in place: nothing is written and routedMoveTx is not called.
    if (target == current.value_or(0)) return base::Ok();
    SONAVEL_ASSIGN_OR_RETURN(std::string before,
                             moveTargetTx(tx, moved, current.value_or(0), target, others));
    // The row is moved first and routedMoveTx follows in the same transaction; if the move fails,
    // that second step is not reached.
    SONAVEL_RETURN_IF_ERROR(moveItemBeforeTx(tx, moved, before));
    return routedMoveTx(tx, stationID);
  });
}

}  // namespace sonavel::library
