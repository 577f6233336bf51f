// Stars on items of LAN music servers, and the server identifier last seen
// behind an address key.

#include <algorithm>

#include "base/utf8.h"
#include "library/internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// The limit of 128 counts bytes, while `cut` counts code points.
bool validKey(std::string_view k) { return !k.empty() && k.size() <= 128; }

bool validKind(std::string_view k) { return k == "album" || k == "track" || k == "channel"; }

// Cuts between code points, so a shortened title stays valid UTF-8 if it was valid before.
std::string cut(std::string_view s, size_t n) { return std::string(base::utf8::CutRunes(s, n)); }

}  // namespace

// Keys and the kind identify the star, so bad ones are refused before a transaction is opened.
// Descriptive texts are shortened instead, and a negative duration is stored as 0.
base::Result<void> Store::AddLANStar(const LANStar& s) {
  if (!validKind(s.Kind) || !validKey(s.ServerKey) || !validKey(s.ID)) return ErrInvalidLANStar;
  return write([&](Tx& tx) {
    // With OR IGNORE, a row that would repeat a unique key is skipped without an error, so the
    // stored row keeps its texts and its first added time.
    return Exec(tx.db,
                "INSERT OR IGNORE INTO lan_star(server_key, kind, id, title, artist, album, "
                "album_id, mode, codec, duration_ms, has_cover, added_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                s.ServerKey, s.Kind, s.ID, cut(s.Title, 300), cut(s.Artist, 300), cut(s.Album, 300),
                cut(s.AlbumID, 128), cut(s.Mode, 16), cut(s.Codec, 16),
                std::max<int64_t>(s.DurationMs, 0), s.HasCover ? 1 : 0, tx.Stamp());
  });
}

base::Result<void> Store::RemoveLANStar(std::string_view serverKey, std::string_view kind,
                                        std::string_view id) {
  // No key checks are needed: a DELETE that matches no row is not an error in SQLite.
  return write([&](Tx& tx) {
    return Exec(tx.db, "DELETE FROM lan_star WHERE server_key = ? AND kind = ? AND id = ?",
                serverKey, kind, id);
  });
}

// Equal added times are ordered by server key, kind and identifier, which keeps the list stable
// between reads.
std::vector<LANStar> Store::LANStars() const {
  return readDB(std::vector<LANStar>(), [](sqlite::Database& db) {
    std::vector<LANStar> out;
    auto st = db.Prepare(
        "SELECT server_key, kind, id, title, artist, album, album_id, mode, codec, duration_ms, "
        "has_cover, added_at FROM lan_star ORDER BY added_at, server_key, kind, id");
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      // Stops both at the end and on a failed step. The caller gets the rows read so far and
      // cannot tell the two apart.
      if (!row || !*row) break;
      LANStar s;
      s.ServerKey = st->ColumnText(0);
      s.Kind = st->ColumnText(1);
      s.ID = st->ColumnText(2);
      s.Title = st->ColumnText(3);
      s.Artist = st->ColumnText(4);
      s.Album = st->ColumnText(5);
      s.AlbumID = st->ColumnText(6);
      s.Mode = st->ColumnText(7);
      s.Codec = st->ColumnText(8);
      s.DurationMs = st->ColumnInt64(9);
      s.HasCover = st->ColumnInt64(10) == 1;
      s.AddedAt = st->ColumnText(11);
      out.push_back(std::move(s));
    }
    return out;
  });
}

bool Store::IsLANStar(std::string_view serverKey, std::string_view kind,
                      std::string_view id) const {
  return readDB(false, [&](sqlite::Database& db) {
    auto n =
        QueryInt(db, "SELECT COUNT(*) FROM lan_star WHERE server_key = ? AND kind = ? AND id = ?",
                 serverKey, kind, id);
    // A failed query counts as not starred.
    return n && n->value_or(0) > 0;
  });
}

// Gives none both for an unknown address and for a failed query.
std::optional<std::string> Store::LANServerID(std::string_view addressKey) const {
  return readDB(std::optional<std::string>(), [&](sqlite::Database& db) {
    auto v =
        QueryText(db, "SELECT server_id FROM lan_server_key WHERE address_key = ?", addressKey);
    return v ? *v : std::nullopt;
  });
}

base::Result<void> Store::SetLANServerID(std::string_view addressKey, std::string_view serverID) {
  if (!validKey(addressKey) || !validKey(serverID)) return ErrInvalidLANStar;
  return write([&](Tx& tx) {
    // An address key holds one server identifier: storing another for the same address replaces
    // it.
    return Exec(tx.db,
                "INSERT INTO lan_server_key(address_key, server_id) VALUES (?, ?) "
                "ON CONFLICT(address_key) DO UPDATE SET server_id = excluded.server_id",
                addressKey, serverID);
  });
}

base::Result<void> Store::RekeyLANStars(std::string_view oldKey, std::string_view newKey) {
  if (!validKey(oldKey) || !validKey(newKey)) return ErrInvalidLANStar;
  // This return is required, not just a shortcut: with equal keys the DELETE below would remove
  // every star of the server.
  if (oldKey == newKey) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    // Stars that the new key already has cannot move and stay under the old key. If the old key
    // has tracks 1 and 2 and the new key has track 1, only track 2 moves.
    SONAVEL_RETURN_IF_ERROR(
        Exec(tx.db, "UPDATE OR IGNORE lan_star SET server_key = ? WHERE server_key = ?", newKey,
             oldKey));
    // Removes those left-over duplicates, so it must run after the update; run first, it would
    // delete the stars still to be moved.
    return Exec(tx.db, "DELETE FROM lan_star WHERE server_key = ?", oldKey);
  });
}

}  // namespace sonavel::library
