// Transaction-level operations of the library store, shared by the store's
// own files and by the account-sync ledger. Every function here runs inside
// a write transaction the caller opened through the store (the store mutex
// and the connection lock are held), or reads over the given database
// handle; none takes a lock or calls a `Store` operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "library/records.h"

namespace sonavel::library {

class Store;
class PodcastPort;

// The connection settings of a read-only library connection (the probe,
// guest snapshots): read-only mode, foreign keys, the busy timeout.
base::sqlite::OpenOptions ReadOnlyOptions();

// An open write transaction of a store.
struct Tx {
  Tx(base::sqlite::Database& d, const Store& s) : db(d), store(s) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  base::sqlite::Database& db;
  const Store& store;
  // The store clock's time as stored text.
  std::string Stamp() const;
  // A new identifier from the store's identifier maker.
  base::Result<std::string> NewID(std::string_view prefix) const;
  // The statement of `sql` prepared once in this transaction, reset and with
  // its bindings cleared. Operations that run one statement thousands of
  // times in a transaction (push preparation) use it instead of preparing
  // again. The caller finishes with the statement (reads its rows or resets
  // it) before the same text is asked for again.
  base::Result<base::sqlite::Statement*> Cached(std::string_view sql);
  // The store's podcast port, or null.
  std::shared_ptr<PodcastPort> Podcasts() const;

  // Set by insertIntent: the transaction queued a local change for the
  // account, so its commit tells the store's local-change observer.
  bool queuedIntent = false;

 private:
  std::unordered_map<std::string, base::sqlite::Statement> cache_;
};

// Inserts one library_meta row in its own write transaction.
base::Result<void> insertMeta(Store& s, std::string_view key, std::string_view value);

// ---- Identifiers ----

// A catalog ("st") or custom ("cs") station Flake identifier.
bool validStationRefID(std::string_view id);

// ---- Favorites ----

// Inserts a favorite at the end of the common order; gives its key.
// ErrBadStationID for an empty identifier or one over 160 code points.
base::Result<std::string> insertFavoriteTx(Tx& tx, std::string_view stationID,
                                           const FavoriteSnapshot& snapshot);
// Every favorite in order; an empty list when the query or a row fails.
std::vector<Favorite> readFavorites(base::sqlite::Database& db);
// (station identifier, key) of every favorite in order.
base::Result<std::vector<std::pair<std::string, std::string>>> orderedFavorites(
    base::sqlite::Database& db);

// ---- The common order ----

struct OrderItem {
  std::string id;
  std::string key;
  bool local = false;
  bool operator==(const OrderItem&) const = default;
};
// Station and local-file favorites by key, then identifier; an unkeyed
// local favorite sorts as "zzzzzzzz".
base::Result<std::vector<OrderItem>> orderedAll(base::sqlite::Database& db);
// Whether the order indexes can answer neighbour queries (a library from
// before local-file favorites had keys cannot; the list operations then
// read the whole order).
bool orderIndexed(base::sqlite::Database& db);
// The item right after `at` in the common order; none at the end. Needs
// orderIndexed.
base::Result<std::optional<OrderItem>> orderItemAfter(base::sqlite::Database& db,
                                                      const OrderItem& at);
// The key for an item about to be inserted at the end (respreading all keys
// when the next key would be too long).
base::Result<std::string> appendKeyTx(Tx& tx, std::string_view id, bool local);
// Moves order[index] before the item `beforeID` (empty or unknown: to the
// end).
base::Result<void> moveBeforeTx(Tx& tx, const std::vector<OrderItem>& order, size_t index,
                                std::string_view beforeID);
// The same for `moved`, an item of the order, reading only the items next
// to its old and new places through the order indexes (a respread reads the
// whole list).
base::Result<void> moveItemBeforeTx(Tx& tx, const OrderItem& moved, std::string_view beforeID);
// Rewrites every key of the items, in this order, evenly spaced; gives the
// new keys. Station favorites whose key changes get a new modified time and
// revision.
base::Result<std::vector<std::string>> respreadAll(Tx& tx, const std::vector<OrderItem>& items);

// ---- Custom stations and tracks ----

base::Result<CustomStation> saveCustomTx(Tx& tx, const CustomStation& st);
// The SQL layer's no-row error for a missing station.
base::Result<CustomStation> readCustom(base::sqlite::Database& db, std::string_view id);
// Every saved track by identifier; stops at a row that cannot be read.
std::vector<SavedTrack> readTracks(base::sqlite::Database& db);

// ---- Search history ----

base::Result<void> addSearchTx(Tx& tx, std::string_view trimmedQuery);
base::Result<void> trimHistoryTx(Tx& tx);

// ---- Settings ----

// Inserts the row or updates its value and time.
base::Result<void> upsertSettingTx(Tx& tx, std::string_view key, std::string_view value);

// ---- Schema steps with functions ----

base::Result<void> localOrderBackfillV8(Tx& tx);
base::Result<void> flakeIDMigrationV13(Tx& tx);

}  // namespace sonavel::library
