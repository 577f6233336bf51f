// Catalog rows in the database form: the App keeps in memory only the custom
// stations and the catalog rows something needs now (favorites, recent
// stations, popular rows, search hits, browse results, the station that
// plays), at most 256 of them unprotected. Every read that can race with a
// catalog replacement carries the catalog epoch and is dropped when the
// epoch has moved on.

#include <algorithm>
#include <unordered_set>

#include "app/app.h"

namespace sonavel::app {

namespace {

// Length of the prefix that KeepCatalogRows pins and loads; later identifiers in its list are
// ignored.
constexpr size_t kRecentPins = 5;
constexpr size_t kCatalogPins = 32;
// Custom stations and pinned rows don't count towards this limit, so the list itself can be longer
// than 256.
constexpr size_t kUnpinnedRows = 256;
constexpr size_t kBatch = 200;

// The favorites mapped through the aliases (an empty or missing alias keeps
// the identifier).
std::unordered_set<std::string> MappedFavorites(Library& lib, const AliasMap& aliases) {
  std::unordered_set<std::string> out;
  for (const std::string& id : lib.Favorites()) {
    auto a = aliases.find(id);
    out.insert(a != aliases.end() && !a->second.empty() ? a->second : id);
  }
  return out;
}

}  // namespace

// The swap happens under one lock, so a reader, its aliases and its epoch change together. Loading
// the favorites and closing the old reader follow once the mutex is released.
void App::SetRepository(std::shared_ptr<CatalogReader> reader, AliasMap aliases,
                        TakenDownMap takedown) {
  std::shared_ptr<CatalogReader> prev;
  {
    std::scoped_lock lock(mu_);
    prev = reader_;
    std::vector<catalog::Station> custom;
    // Catalog rows belong to the reader being replaced, so only the custom stations are carried
    // over.
    for (const catalog::Station& st : stations_) {
      if (IsCustomID(st.ID)) custom.push_back(st);
    }
    setStationsLocked(std::move(custom));
    reader_ = reader;
    aliases_ = std::make_shared<const AliasMap>(std::move(aliases));
    // A read that took the previous epoch from catalogNow now fails its comparison, so its rows
    // can't enter the new list.
    ++catalogEpoch_;
    menuRows_ = {};
    details_ = nullptr;
    resetCacheLocked();
    installTakedownLocked(std::move(takedown));
  }
  primeCatalogFavorites();
  // Setting the same reader again must not close it, because it is still in use. A reader that
  // doesn't implement CatalogCloser is just released.
  if (prev && prev != reader) {
    if (auto* closer = dynamic_cast<CatalogCloser*>(prev.get())) base::Ignore(closer->Close());
  }
}

std::shared_ptr<const catalog::Facets> App::CatalogFacets() const {
  // The shared pointer is copied under the lock so that Facets runs without the mutex and the
  // reader stays alive meanwhile.
  std::shared_ptr<CatalogReader> reader;
  {
    std::scoped_lock lock(mu_);
    reader = reader_;
  }
  return reader ? reader->Facets() : nullptr;
}

bool App::DatabaseCatalog() const {
  std::scoped_lock lock(mu_);
  return reader_ != nullptr;
}

// Loads the rows of the favorites in their own order, after alias mapping. Without a reader there
// is nothing to load, and a failed read is ignored.
void App::primeCatalogFavorites() {
  std::shared_ptr<Library> lib;
  std::shared_ptr<const AliasMap> aliases;
  {
    std::scoped_lock lock(mu_);
    if (!reader_) return;
    lib = libLocked();
    aliases = aliases_;
  }
  std::vector<std::string> ids;
  for (const std::string& id : lib->Favorites()) {
    auto a = aliases->find(id);
    ids.push_back(a != aliases->end() && !a->second.empty() ? a->second : id);
  }
  base::Ignore(PrepareCatalogRows(base::Context::Background(), ids));
}

void App::KeepCatalogRows(const std::vector<std::string>& ids) {
  std::vector<std::string> pins(
      ids.begin(), ids.begin() + static_cast<ptrdiff_t>(std::min(kRecentPins, ids.size())));
  {
    // The pins are stored before the rows are loaded, so the eviction in rememberCatalogRows
    // already protects them when they arrive.
    std::scoped_lock lock(mu_);
    recentPins_ = pins;
  }
  base::Ignore(PrepareCatalogRows(base::Context::Background(), pins));
}

// Loads the rows in slices of kBatch: 450 identifiers make reads of 200, 200 and 50. A failing
// slice ends the call with its error, but rows of the earlier slices stay remembered. Without a
// reader this succeeds and does nothing.
base::Result<void> App::PrepareCatalogRows(const base::Context& ctx,
                                           const std::vector<std::string>& ids) {
  auto [reader, epoch] = catalogNow();
  if (!reader) return base::Ok();
  if (auto* batch = dynamic_cast<CatalogBatchReader*>(reader.get())) {
    for (size_t i = 0; i < ids.size(); i += kBatch) {
      std::vector<std::string> part(
          ids.begin() + static_cast<ptrdiff_t>(i),
          ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), i + kBatch)));
      SONAVEL_ASSIGN_OR_RETURN(std::vector<catalog::Station> rows, batch->Stations(ctx, part));
      rememberCatalogRows(rows, epoch);
    }
    return base::Ok();
  }
  // A reader without batch support is asked one row at a time. An identifier that can't be found
  // doesn't stop the rest; only a finished context does.
  for (const std::string& id : ids) {
    if (ctx.Done()) return ctx.Err();
    base::Ignore(FullStation(id));
  }
  return base::Ok();
}

// Reader and epoch are read under one lock; taken separately, an old reader could be paired with a
// new epoch and its stale rows accepted.
App::catalogView App::catalogNow() {
  std::scoped_lock lock(mu_);
  return {reader_, catalogEpoch_};
}

// The player's snapshot is taken before the App's mutex: the App never holds
// its mutex while the player takes its own lock.
void App::rememberCatalogRows(const std::vector<catalog::Station>& rows, uint64_t epoch) {
  if (rows.empty()) return;
  std::string playing = player_->Snapshot().StationID;
  std::scoped_lock lock(mu_);
  if (!reader_ || epoch != catalogEpoch_) return;
  const IDIndex& ids = idsLocked();
  // Drops duplicates within the incoming rows as well as those already listed. The pointers in
  // fresh refer to the caller's vector, which outlives this call.
  std::unordered_set<std::string> have;
  std::vector<const catalog::Station*> fresh;
  for (const catalog::Station& st : rows) {
    if (!ids.contains(st.ID) && have.insert(st.ID).second) fresh.push_back(&st);
  }
  if (fresh.empty()) return;

  std::unordered_set<std::string> favorites = MappedFavorites(*libLocked(), *aliases_);
  std::unordered_set<std::string> pinned(favorites);
  pinned.insert(recentPins_.begin(), recentPins_.end());
  pinned.insert(catalogPins_.begin(), catalogPins_.end());
  pinned.insert(playing);

  // Older rows come first and fresh ones last, so the loop that drops from the front removes those
  // that arrived earliest.
  std::vector<const catalog::Station*> all;
  all.reserve(stations_.size() + fresh.size());
  for (const catalog::Station& st : stations_) all.push_back(&st);
  all.insert(all.end(), fresh.begin(), fresh.end());
  auto evictable = [&pinned](const catalog::Station* st) {
    return !IsCustomID(st->ID) && !pinned.contains(st->ID);
  };
  // With 300 unpinned rows, drop is 44: the first 44 evictable rows are skipped, and pinned or
  // custom rows between them are kept.
  size_t count = static_cast<size_t>(std::count_if(all.begin(), all.end(), evictable));
  size_t drop = count > kUnpinnedRows ? count - kUnpinnedRows : 0;
  std::vector<catalog::Station> next;
  next.reserve(all.size() - drop);
  for (const catalog::Station* st : all) {
    if (drop > 0 && evictable(st)) {
      --drop;
      continue;
    }
    next.push_back(*st);
  }
  // The list is walked and copied once per change, when rows arrive.
  setStationsLocked(std::move(next));
  // New rows can change the popular view, so it is invalidated each time. The other cache flag is
  // cleared only when a favorite arrives; favorites are pinned, so eviction can't remove one.
  cache_.popValid = false;
  for (const catalog::Station* st : fresh) {
    if (favorites.contains(st->ID)) cache_.valid = false;
  }
}

// The caller gets the full result even when the epoch has moved or some rows are evicted at once;
// only remembering them is conditional.
base::Result<std::vector<catalog::Station>> App::BrowseCatalog(const base::Context& ctx,
                                                               const catalog::StationQuery& q) {
  auto [reader, epoch] = catalogNow();
  if (!reader) return ErrNoSearchIndex;
  SONAVEL_ASSIGN_OR_RETURN(std::vector<catalog::Station> rows, reader->Browse(ctx, q));
  rememberCatalogRows(rows, epoch);
  return rows;
}

void App::pinPopularRow(const std::string& id) {
  std::scoped_lock lock(mu_);
  if (!reader_) return;
  // A repeated pin keeps its old position, so pins age by first use and not by latest use.
  if (std::find(catalogPins_.begin(), catalogPins_.end(), id) != catalogPins_.end()) return;
  catalogPins_.push_back(id);
  if (catalogPins_.size() > kCatalogPins) {
    catalogPins_.erase(catalogPins_.begin(),
                       catalogPins_.end() - static_cast<ptrdiff_t>(kCatalogPins));
  }
}

// Walks a ring made of the catalog by identifier, then the custom stations in list order. An empty
// string means there is no station at all.
base::Result<std::string> App::NeighborStation(const base::Context& ctx, const std::string& current,
                                               int delta) {
  std::vector<std::string> custom;
  {
    std::scoped_lock lock(mu_);
    for (const catalog::Station& st : stations_) {
      if (IsCustomID(st.ID)) custom.push_back(st.ID);
    }
  }
  std::string cur = current;
  // An unknown station counts as no station, and the direction is then forced forward, so even a
  // step back starts at the first catalog row.
  if (!cur.empty() && !FullStation(cur)) cur.clear();
  if (cur.empty()) delta = 1;
  const catalog::StationQuery base{.Limit = 1, .OrderByID = true, .Reverse = delta < 0};

  auto at = std::find(custom.begin(), custom.end(), cur);
  if (cur.empty() || at == custom.end()) {
    catalog::StationQuery q = base;
    (delta < 0 ? q.BeforeID : q.AfterID) = cur;
    SONAVEL_ASSIGN_OR_RETURN(std::vector<catalog::Station> rows, BrowseCatalog(ctx, q));
    if (!rows.empty()) return rows.front().ID;
    // The catalog ends here, so the walk enters the custom stations from the near side: the last
    // going back, the first going forward.
    if (!custom.empty()) return delta < 0 ? custom.back() : custom.front();
  } else {
    // The index is signed so that stepping back from the first custom station gives -1 and fails
    // the range check.
    int64_t i = (at - custom.begin()) + delta;
    if (i >= 0 && i < static_cast<int64_t>(custom.size())) return custom[static_cast<size_t>(i)];
  }
  // Reached when the walk leaves the custom list or the catalog wraps onto itself. Without a
  // bound, the query gives the first row going forward and the last going back.
  SONAVEL_ASSIGN_OR_RETURN(std::vector<catalog::Station> rows, BrowseCatalog(ctx, base));
  return rows.empty() ? std::string() : rows.front().ID;
}

// Menu rows are kept apart from the station list, so they neither use its limit nor cause
// evictions. On a read error the previous menu stays.
void App::PrimeCatalogMenu(const base::Context& ctx, int limit) {
  auto [reader, epoch] = catalogNow();
  if (!reader) return;
  base::Result<std::vector<catalog::Station>> rows =
      reader->Browse(ctx, {.Limit = limit, .OrderByID = true});
  if (!rows) return;
  std::scoped_lock lock(mu_);
  if (catalogEpoch_ == epoch) menuRows_ = SharedList<catalog::Station>(std::move(*rows));
}

}  // namespace sonavel::app
