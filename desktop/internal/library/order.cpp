// The common order of station favorites and local-file favorites.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "library/internal.h"
#include "library/orderkeys.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Where an unkeyed local-file favorite sorts.
constexpr std::string_view kUnkeyed = "zzzzzzzz";

base::Result<std::vector<OrderItem>> orderedFallback(sqlite::Database& db) {
  SONAVEL_ASSIGN_OR_RETURN(auto favs, orderedFavorites(db));
  std::vector<OrderItem> out;
  out.reserve(favs.size());
  for (auto& [id, key] : favs) out.push_back({std::move(id), std::move(key), false});
  auto st = db.Prepare("SELECT id FROM local_favorite ORDER BY added_at, id");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    out.push_back({st->ColumnText(0), "", true});
  }
  return out;
}

// Writes one item's new key; a station favorite also gets a new modified
// time and revision.
base::Result<void> setKey(Tx& tx, const OrderItem& item, std::string_view key) {
  if (item.local) {
    return Exec(tx.db, "UPDATE local_favorite SET position_key = ? WHERE id = ?", key, item.id);
  }
  return Exec(tx.db,
              "UPDATE favorite SET position_key = ?, modified_at = ?, revision = revision + 1 "
              "WHERE station_id = ?",
              key, tx.Stamp(), item.id);
}

// ---- Reading one neighbour through the order indexes ----
//
// An append or a move needs only the items next to one place of the order,
// which the indexes favorite_order and local_favorite_order give in
// O(log n) without reading the whole list. Three sources make up the common
// order: the station favorites, the keyed local-file favorites and the
// unkeyed ones (which sort as "zzzzzzzz"). Each is asked for the few items
// nearest to a place, and the nearest of all wins.

// The common order's comparison: key, then identifier, then station items
// before local ones (two kinds sharing key and identifier cannot both be
// ordered by the list query any other way).
bool sortsBefore(const OrderItem& a, const OrderItem& b) {
  if (a.key != b.key) return a.key < b.key;
  if (a.id != b.id) return a.id < b.id;
  return !a.local && b.local;
}

bool sameItem(const OrderItem& a, const OrderItem& b) { return a.id == b.id && a.local == b.local; }

struct orderSource {
  std::string_view select;   // identifier, key
  std::string_view key;      // the key expression
  std::string_view idParam;  // the bound identifier as the indexed id column holds it
  std::string_view filter;   // restricts the table to this source, or empty
  bool local;
};
constexpr orderSource kSources[] = {
    {"SELECT station_id, position_key FROM favorite", "position_key", "'fav:' || ?2", "", false},
    {"SELECT id, position_key FROM local_favorite", "position_key", "?2",
     "position_key IS NOT NULL", true},
    {"SELECT id, 'zzzzzzzz' FROM local_favorite", "'zzzzzzzz'", "?2", "position_key IS NULL", true},
};

enum class side { kBefore, kAfter };

// The item of one source nearest to `at` on one side (null `at`: the end of
// the list, with kBefore only), or none.
base::Result<std::optional<OrderItem>> nearestOf(sqlite::Database& db, const orderSource& src,
                                                 const OrderItem* at, side dir) {
  std::string where(src.filter);
  if (at) {
    // Items of the other kind that tie with `at` on key and identifier sort
    // after it when they are local, before it when they are station items.
    bool tieIncluded = dir == side::kBefore ? (!src.local && at->local) : (src.local && !at->local);
    std::string_view op =
        dir == side::kBefore ? (tieIncluded ? "<=" : "<") : (tieIncluded ? ">=" : ">");
    if (!where.empty()) where += " AND ";
    where += fmt::format("({}, id) {} (?1, {})", src.key, op, src.idParam);
  }
  std::string_view order = dir == side::kBefore ? "DESC" : "ASC";
  std::string sql = fmt::format("{}{}{} ORDER BY {} {}, id {} LIMIT 1", src.select,
                                where.empty() ? "" : " WHERE ", where, src.key, order, order);
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare(sql));
  if (at) {
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, at->key));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, at->id));
  }
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<OrderItem>();
  return std::optional<OrderItem>(OrderItem{st.ColumnText(0), st.ColumnText(1), src.local});
}

// The item next to `at` on one side (null `at`: the last item); none at the
// end of the list.
base::Result<std::optional<OrderItem>> neighbour(sqlite::Database& db, const OrderItem* at,
                                                 side dir) {
  std::optional<OrderItem> best;
  for (const orderSource& src : kSources) {
    SONAVEL_ASSIGN_OR_RETURN(std::optional<OrderItem> it, nearestOf(db, src, at, dir));
    if (!it) continue;
    if (!best || (dir == side::kBefore ? sortsBefore(*best, *it) : sortsBefore(*it, *best))) {
      best = std::move(it);
    }
  }
  return best;
}

// The items with this identifier, of either kind, in order.
base::Result<std::vector<OrderItem>> itemsWithID(sqlite::Database& db, std::string_view id) {
  std::vector<OrderItem> out;
  SONAVEL_ASSIGN_OR_RETURN(
      auto fav, QueryText(db, "SELECT position_key FROM favorite WHERE station_id = ?", id));
  if (fav) out.push_back({std::string(id), *fav, false});
  SONAVEL_ASSIGN_OR_RETURN(
      auto local,
      Query(db, "SELECT COALESCE(position_key, 'zzzzzzzz') FROM local_favorite WHERE id = ?", id));
  SONAVEL_ASSIGN_OR_RETURN(bool row, local.Step());
  if (row) out.push_back({std::string(id), local.ColumnText(0), true});
  std::sort(out.begin(), out.end(), sortsBefore);
  return out;
}

// moveBeforeTx over the whole list, for the rare move that respreads.
base::Result<void> moveBeforeByListTx(Tx& tx, const OrderItem& moved, std::string_view beforeID) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
  for (size_t i = 0; i < order.size(); ++i) {
    if (sameItem(order[i], moved)) return moveBeforeTx(tx, order, i, beforeID);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<OrderItem>> orderedAll(sqlite::Database& db) {
  auto st = db.Prepare(
      "SELECT id, k, local FROM ("
      " SELECT station_id AS id, position_key AS k, 0 AS local FROM favorite"
      " UNION ALL"
      " SELECT id, COALESCE(position_key, 'zzzzzzzz'), 1 FROM local_favorite"
      ") ORDER BY k, id");
  if (!st) return orderedFallback(db);
  std::vector<OrderItem> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    out.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnInt64(2) != 0});
  }
  return out;
}

base::Result<std::vector<std::string>> respreadAll(Tx& tx, const std::vector<OrderItem>& items) {
  std::vector<std::string> keys = spreadKeys(items.size());
  const std::string now = tx.Stamp();
  SONAVEL_ASSIGN_OR_RETURN(
      auto local, tx.db.Prepare("UPDATE local_favorite SET position_key = ?1 WHERE id = ?2 AND "
                                "(position_key IS NULL OR position_key <> ?1)"));
  SONAVEL_ASSIGN_OR_RETURN(
      auto station,
      tx.db.Prepare("UPDATE favorite SET position_key = ?1, modified_at = ?3, "
                    "revision = revision + 1 WHERE station_id = ?2 AND position_key <> ?1"));
  for (size_t i = 0; i < items.size(); ++i) {
    sqlite::Statement& st = items[i].local ? local : station;
    SONAVEL_RETURN_IF_ERROR(st.Reset());
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, keys[i]));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, items[i].id));
    if (!items[i].local) SONAVEL_RETURN_IF_ERROR(st.BindText(3, now));
    SONAVEL_RETURN_IF_ERROR(st.Run());
  }
  return keys;
}

bool orderIndexed(sqlite::Database& db) {
  return db.Prepare("SELECT position_key FROM local_favorite LIMIT 0").has_value();
}

base::Result<std::optional<OrderItem>> orderItemAfter(sqlite::Database& db, const OrderItem& at) {
  return neighbour(db, &at, side::kAfter);
}

base::Result<std::string> appendKeyTx(Tx& tx, std::string_view id, bool local) {
  // Only the last key matters, unless the next one grows too long.
  if (orderIndexed(tx.db)) {
    SONAVEL_ASSIGN_OR_RETURN(auto last, neighbour(tx.db, nullptr, side::kBefore));
    Placement p = PlanAppend(last ? std::string_view(last->key) : std::string_view());
    if (!p.respread) return p.key;
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
  Placement p = PlanAppend(order.empty() ? std::string_view() : order.back().key);
  if (!p.respread) return p.key;
  // The new row does not exist yet: its update in the respread matches
  // nothing, and the caller inserts it with the last key.
  order.push_back({std::string(id), "", local});
  SONAVEL_ASSIGN_OR_RETURN(auto keys, respreadAll(tx, order));
  return keys.back();
}

base::Result<void> moveBeforeTx(Tx& tx, const std::vector<OrderItem>& order, size_t index,
                                std::string_view beforeID) {
  const OrderItem& moved = order[index];
  std::vector<OrderItem> rest;
  rest.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i != index) rest.push_back(order[i]);
  }
  size_t target = rest.size();
  if (!beforeID.empty()) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i].id == beforeID) {
        target = i;
        break;
      }
    }
  }
  if (target == index) return base::Ok();
  std::string_view prev = target > 0 ? std::string_view(rest[target - 1].key) : "";
  std::string_view next = target < rest.size() ? std::string_view(rest[target].key) : "";
  Placement p = PlanBetween(prev, next);
  if (!p.respread) return setKey(tx, moved, p.key);
  std::vector<OrderItem> wanted(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(target));
  wanted.push_back(moved);
  wanted.insert(wanted.end(), rest.begin() + static_cast<ptrdiff_t>(target), rest.end());
  SONAVEL_RETURN_IF_ERROR(respreadAll(tx, wanted));
  return base::Ok();
}

base::Result<void> moveItemBeforeTx(Tx& tx, const OrderItem& moved, std::string_view beforeID) {
  std::optional<OrderItem> target;
  if (!beforeID.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(auto named, itemsWithID(tx.db, beforeID));
    for (OrderItem& it : named) {
      if (sameItem(it, moved)) continue;
      target = std::move(it);
      break;
    }
  }
  // Moving before its own successor, or the last item to the end, keeps
  // the order.
  SONAVEL_ASSIGN_OR_RETURN(auto next, neighbour(tx.db, &moved, side::kAfter));
  if (target ? (next && sameItem(*next, *target)) : !next) return base::Ok();
  // The moved item is not next to the target (that was the case above), so
  // the target's predecessor is the new one's.
  SONAVEL_ASSIGN_OR_RETURN(auto prev, neighbour(tx.db, target ? &*target : nullptr, side::kBefore));
  Placement p = PlanBetween(prev ? std::string_view(prev->key) : std::string_view(),
                            target ? std::string_view(target->key) : std::string_view());
  if (!p.respread) return setKey(tx, moved, p.key);
  return moveBeforeByListTx(tx, moved, beforeID);
}

base::Result<void> Store::routedMoveTx(Tx& tx, std::string_view id) {
  auto session = routedFor(id);
  if (!session) return base::Ok();
  auto l = ledger();
  if (!l) return ErrNoLedger;
  SONAVEL_RETURN_IF_ERROR(l->CheckSyncSession(tx, *session));
  return l->MoveIntentTx(tx, *session, id);
}

std::vector<std::string> Store::FavoriteOrder() const {
  return readDB(std::vector<std::string>(), [](sqlite::Database& db) {
    std::vector<std::string> ids;
    auto order = orderedAll(db);
    if (!order) return ids;
    for (OrderItem& it : *order) ids.push_back(std::move(it.id));
    return ids;
  });
}

base::Result<void> Store::MoveFavoriteBefore(std::string_view id, std::string_view beforeID) {
  if (id == beforeID) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    if (!orderIndexed(tx.db)) {
      SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
      auto it = std::find_if(order.rbegin(), order.rend(),
                             [&](const OrderItem& o) { return o.id == id; });
      if (it == order.rend()) return base::Ok();
      size_t index = static_cast<size_t>(order.rend() - it) - 1;
      SONAVEL_RETURN_IF_ERROR(moveBeforeTx(tx, order, index, beforeID));
      return routedMoveTx(tx, id);
    }
    SONAVEL_ASSIGN_OR_RETURN(auto named, itemsWithID(tx.db, id));
    if (named.empty()) return base::Ok();
    SONAVEL_RETURN_IF_ERROR(moveItemBeforeTx(tx, named.back(), beforeID));
    return routedMoveTx(tx, id);
  });
}

// Schema step 8: local-file favorites get keys after every station
// favorite, in the order they were added. A run of keys that would grow
// past the list operations' bound spreads every key of the list instead,
// as the list operations do, so a long favorite key or many local favorites
// cannot push a key past the schema's limit and fail the migration.
base::Result<void> localOrderBackfillV8(Tx& tx) {
  SONAVEL_ASSIGN_OR_RETURN(auto maxKey, QueryText(tx.db, "SELECT MAX(position_key) FROM favorite"));
  std::string prev = maxKey.value_or("");
  std::vector<std::string> locals;
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st,
                             tx.db.Prepare("SELECT id FROM local_favorite ORDER BY added_at, id"));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      locals.push_back(st.ColumnText(0));
    }
  }
  for (const std::string& id : locals) {
    Placement p = PlanAppend(prev);
    if (p.respread) {
      SONAVEL_ASSIGN_OR_RETURN(auto favs, orderedFavorites(tx.db));
      std::vector<OrderItem> items;
      for (auto& [sid, key] : favs) items.push_back({sid, key, false});
      for (const std::string& lid : locals) items.push_back({lid, "", true});
      SONAVEL_RETURN_IF_ERROR(respreadAll(tx, items));
      return base::Ok();
    }
    if (p.key.size() > kMaxStoredKeyLength || p.key.back() == '0') return ErrBadBackfillKey;
    SONAVEL_RETURN_IF_ERROR(
        Exec(tx.db, "UPDATE local_favorite SET position_key = ? WHERE id = ?", p.key, id));
    prev = std::move(p.key);
  }
  return base::Ok();
}

}  // namespace sonavel::library
