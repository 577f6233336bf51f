// The common order of station favorites and local-file favorites.

#include <algorithm>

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

base::Result<std::string> appendKeyTx(Tx& tx, std::string_view id, bool local) {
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
    SONAVEL_ASSIGN_OR_RETURN(std::vector<OrderItem> order, orderedAll(tx.db));
    auto it =
        std::find_if(order.rbegin(), order.rend(), [&](const OrderItem& o) { return o.id == id; });
    if (it == order.rend()) return base::Ok();
    size_t index = static_cast<size_t>(order.rend() - it) - 1;
    SONAVEL_RETURN_IF_ERROR(moveBeforeTx(tx, order, index, beforeID));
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
