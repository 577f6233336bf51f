// Local-file favorites: music files kept as favorites, placed in the common
// order with station favorites, never synchronised.

#include "base/utf8.h"
#include "library/internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// The limit that tag() hands to CutRunes. The limits on the directory and name in validLocal count
// bytes instead.
constexpr size_t kMaxTag = 300;

// The name must be a single path component: "b.mp3" passes, while "a/b.mp3", "a\b.mp3", "." and
// ".." do not. Sizes are in bytes, so a name in a non-Latin script reaches 255 with fewer
// characters.
bool validLocal(const LocalFavorite& f) {
  if (f.Dir.empty() || f.Dir.size() > 1024) return false;
  if (f.Name.empty() || f.Name.size() > 255) return false;
  if (f.Name.find_first_of("/\\") != std::string::npos) return false;
  return f.Name != "." && f.Name != "..";
}

std::string tag(std::string_view s) { return std::string(base::utf8::CutRunes(s, kMaxTag)); }

}  // namespace

// Adding the same file twice succeeds and returns the same ID, because the ID is made from the
// directory and name alone. The second call leaves the row as it is, so the first title, artist,
// album and time stay.
base::Result<std::string> Store::AddLocalFavorite(const LocalFavorite& f) {
  if (!validLocal(f)) return ErrInvalidLocalFavorite;
  const std::string id = LocalFavoriteID(f.Dir, f.Name);
  auto r = write([&](Tx& tx) -> base::Result<void> {
    // The lookup runs in the same write as the insert, so the answer still holds when the row goes
    // in.
    SONAVEL_ASSIGN_OR_RETURN(auto there,
                             QueryInt(tx.db, "SELECT 1 FROM local_favorite WHERE id = ?", id));
    if (there) return base::Ok();
    SONAVEL_ASSIGN_OR_RETURN(std::string key, appendKeyTx(tx, id, true));
    return Exec(tx.db,
                "INSERT INTO local_favorite(id, dir, name, title, artist, album, added_at, "
                "position_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                id, f.Dir, f.Name, tag(f.Title), tag(f.Artist), tag(f.Album), tx.Stamp(), key);
  });
  if (!r) return r.error();
  return id;
}

// An unknown ID deletes no row and still counts as success.
base::Result<void> Store::RemoveLocalFavorite(std::string_view id) {
  return write([&](Tx& tx) { return Exec(tx.db, "DELETE FROM local_favorite WHERE id = ?", id); });
}

std::vector<LocalFavorite> Store::LocalFavorites() const {
  return readDB(std::vector<LocalFavorite>(), [](sqlite::Database& db) {
    std::vector<LocalFavorite> out;
    // Lists by time added and not by position_key, so this is not the order the user arranged. The
    // ID settles rows with equal times.
    auto st = db.Prepare(
        "SELECT id, dir, name, title, artist, album, added_at FROM local_favorite "
        "ORDER BY added_at, id");
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      // An error ends the loop just as the last row does, so the caller gets the rows read so far
      // and no sign of the failure.
      if (!row || !*row) break;
      out.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3),
                     st->ColumnText(4), st->ColumnText(5), st->ColumnText(6)});
    }
    return out;
  });
}

bool Store::IsLocalFavorite(std::string_view dir, std::string_view name) const {
  const std::string id = LocalFavoriteID(dir, name);
  return readDB(false, [&](sqlite::Database& db) {
    auto r = QueryInt(db, "SELECT 1 FROM local_favorite WHERE id = ?", id);
    // The first test is whether the query ran, the second whether it found a row. A failed query
    // therefore reads as "not a favorite".
    return r && r->has_value();
  });
}

}  // namespace sonavel::library
