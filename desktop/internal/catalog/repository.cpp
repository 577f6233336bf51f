/*
 * Answers station questions with SQL against one open catalog snapshot and completes each record
 * from the built-in list text. Construction scans the playable stations once for the facets and,
 * on the way, records which raw genre spellings stand behind each canonical identifier. Browse
 * needs that map to turn its genre filter into raw values; it selects identifiers only and hands
 * them to Stations, which builds the records through stationLocked and its cache. LoadOnDemand
 * runs the whole sequence from the folder on disk to a ready repository.
 */
#include "catalog/repository.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json/write.h"
#include "catalog/folder.h"
#include "catalog/seed.h"
#include "catalog/stationlist.h"

namespace sonavel::catalog {
namespace {

constexpr size_t kCacheSize = 256;
// Equal to the highest limit Browse binds, so a full page passes through Stations uncut. Raising
// that limit alone would silently shorten pages.
constexpr size_t kMaxIDs = 200;
constexpr size_t kMaxRememberedGenres = 1024;

// Expects the station table under the alias s. kBrowse spells out the same condition, so change
// both together or the facet counts stop agreeing with what Browse lists.
constexpr std::string_view kPlayable =
    "EXISTS (SELECT 1 FROM endpoint e WHERE e.station_id = s.id AND e.url IS NOT NULL "
    "AND e.url <> '') AND s.id NOT IN (SELECT station_id FROM takedown)";

// The filters of Browse: each list arrives as one JSON array parameter, so
// the statement's text never depends on the query.
constexpr std::string_view kBrowse = R"sql(
SELECT s.id FROM station s
WHERE EXISTS (SELECT 1 FROM endpoint e WHERE e.station_id = s.id AND e.url IS NOT NULL
              AND e.url <> '')
  AND s.id NOT IN (SELECT station_id FROM takedown)
  AND (?1 IS NULL OR EXISTS (
        SELECT 1 FROM json_each(CASE WHEN json_valid(s.genre_ids_json)
                                     THEN s.genre_ids_json ELSE '[]' END) g
        WHERE g.value IN (SELECT value FROM json_each(?1))))
  AND (?2 IS NULL OR s.country_code IN (SELECT value FROM json_each(?2)))
  AND (?3 IS NULL OR EXISTS (
        SELECT 1 FROM json_each(CASE WHEN json_valid(s.languages_json)
                                     THEN s.languages_json ELSE '[]' END) l, json_each(?3) t
        WHERE l.value = t.value OR substr(l.value, 1, length(t.value) + 1) = t.value || '-'))
  AND (?4 = '' OR s.id <> ?4)
  AND (?5 = '' OR s.id > ?5)
  AND (?6 = '' OR s.id < ?6)
)sql";

// The identifier breaks ties between equal names, which keeps successive offsets from repeating or
// skipping stations.
constexpr std::string_view kByName = "ORDER BY s.name COLLATE NOCASE, s.id LIMIT ?7 OFFSET ?8";
constexpr std::string_view kByID = "ORDER BY s.id LIMIT ?7 OFFSET ?8";
constexpr std::string_view kByIDDesc = "ORDER BY s.id DESC LIMIT ?7 OFFSET ?8";
// The order is drawn anew for each statement, so pages at different offsets may overlap.
constexpr std::string_view kRandom = "ORDER BY random() LIMIT ?7 OFFSET ?8";

// The subquery picks the endpoint with the lowest quality_rank, then the lowest id. stationLocked
// reads the columns by position, so a new column shifts its indexes.
constexpr std::string_view kOneStation = R"sql(
SELECT s.id, s.name, s.description, s.genre_ids_json, s.logo_url, s.homepage_url, s.source_url,
       s.external_id, s.country_code, s.languages_json,
       (SELECT e.url FROM endpoint e WHERE e.station_id = s.id AND e.url IS NOT NULL
        ORDER BY e.quality_rank, e.id LIMIT 1)
FROM station s WHERE s.id = ?1)sql";

std::string JSONArray(const std::vector<std::string>& items) {
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
  return w.Finish().value_or("[]");
}

// An empty list must become NULL, because "?n IS NULL" is what switches a filter off; an empty
// array would match no station at all.
base::Result<void> BindList(base::sqlite::Statement& st, int i, const std::vector<std::string>& v) {
  return v.empty() ? st.BindNull(i) : st.BindText(i, JSONArray(v));
}

// Maps raw genre members to canonical identifiers, remembering at most
// 1024 of them for one facet computation.
class GenreMapper {
 public:
  // Returns an empty string for a member the dictionary does not know, and remembers that outcome
  // too. Once the memo is full, further spellings are worked out each time with the same result.
  std::string Map(const std::string& raw) {
    if (IsGenreID(raw)) return raw;
    if (auto it = memo_.find(raw); it != memo_.end()) return it->second;
    std::string id = GenreID(raw);
    if (!IsGenreID(id)) id.clear();
    if (memo_.size() < kMaxRememberedGenres) memo_.emplace(raw, id);
    return id;
  }

 private:
  std::unordered_map<std::string, std::string> memo_;
};

}  // namespace

base::Result<std::shared_ptr<Repository>> Repository::newRepository(std::shared_ptr<Catalog> cat,
                                                                    std::string_view list) {
  std::shared_ptr<Repository> r(new Repository(std::move(cat)));
  auto offsets = rowOffsets(list);
  if (!offsets) return offsets.error();
  // The offsets are positions in this very text, so offsets_ and list_ must always come from the
  // same list.
  r->offsets_ = std::move(*offsets);
  r->list_.assign(list);
  SONAVEL_RETURN_IF_ERROR(r->computeFacets());
  return r;
}

// Reads one row per distinct combination of genre text, country and language text, each standing
// for n stations. The two JSON texts are decoded once per distinct value, since many rows share
// them.
base::Result<void> Repository::computeFacets() {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, cat_->Handle()->Acquire(base::Context::Background()));
  SONAVEL_ASSIGN_OR_RETURN(
      auto st,
      conn->Prepare(
          "SELECT s.genre_ids_json, COALESCE(s.country_code, ''), s.languages_json, count(*) "
          "FROM station s WHERE " +
          std::string(kPlayable) + " GROUP BY 1, 2, 3"));
  std::unordered_map<std::string, int64_t> counts;
  std::unordered_map<std::string, std::vector<std::string>> decoded;  // genre text → canonical
  std::unordered_map<std::string, std::vector<std::string>> langsOf;
  std::set<std::string> countries, languages;
  std::set<std::pair<std::string, std::string>> pairs;
  GenreMapper mapper;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    std::string genres = st.ColumnText(0), country = st.ColumnText(1), langs = st.ColumnText(2);
    int64_t n = st.ColumnInt64(3);
    // Added once per row whatever its genres, so the genre counts may sum to more than Total when
    // stations carry several.
    facets_.Total += n;
    auto it = decoded.find(genres);
    if (it == decoded.end()) {
      std::vector<std::string> canonical;
      for (const std::string& raw : decodeStringList(genres)) {
        std::string id = mapper.Map(raw);
        if (id.empty()) continue;
        // Recorded before the duplicate check below, so every raw spelling is kept for Browse even
        // when two of them map to one identifier.
        if (pairs.insert({id, raw}).second) genreValues_[id].push_back(raw);
        // A station listing both "rock" and "Rock 'n' Roll" must count once for rock, not twice.
        if (std::find(canonical.begin(), canonical.end(), id) == canonical.end()) {
          canonical.push_back(id);
        }
      }
      it = decoded.emplace(genres, std::move(canonical)).first;
    }
    for (const std::string& id : it->second) counts[id] += n;
    if (!country.empty()) countries.insert(country);
    auto l = langsOf.find(langs);
    if (l == langsOf.end()) l = langsOf.emplace(langs, decodeStringList(langs)).first;
    for (const std::string& lang : l->second) {
      if (!lang.empty()) languages.insert(lang);
    }
  }
  for (auto& [id, n] : counts) facets_.Genres.push_back({id, n});
  std::sort(facets_.Genres.begin(), facets_.Genres.end(),
            [](const GenreCount& a, const GenreCount& b) {
              if (a.Count != b.Count) return a.Count > b.Count;
              return GenreOrder(a.ID) < GenreOrder(b.ID);
            });
  facets_.Countries.assign(countries.begin(), countries.end());
  facets_.Languages.assign(languages.begin(), languages.end());
  facets_.Revision = cat_->Revision();
  return base::Ok();
}

size_t Repository::Cached() const {
  std::scoped_lock lock(mu_);
  return order_.size();
}

// Takes mu_ through Stations, so it must not be called with the lock held.
std::optional<Station> Repository::Station(std::string_view id) {
  auto got = Stations(base::Context::Background(), {std::string(id)});
  if (!got || got->empty()) return std::nullopt;
  return std::move(got->front());
}

// The caller holds mu_. The place is used only when the record has to be built; a cached record
// keeps the one it was built with.
std::optional<Station> Repository::stationLocked(DB::Conn& conn, const base::Context& ctx,
                                                 const std::string& id, const std::string& place) {
  if (auto it = cache_.find(id); it != cache_.end()) {
    // Moving the node to the front leaves its iterator valid, so cache_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  auto st = conn->Prepare(kOneStation);
  if (!st || !st->BindText(1, id)) return std::nullopt;
  auto row = CheckStep(ctx, st->Step());
  // Nothing is cached on this path, so a later call asks the database again.
  if (!row || !*row || st->ColumnText(10).empty()) return std::nullopt;
  catalog::Station s;
  s.ID = st->ColumnText(0);
  s.Name = st->ColumnText(1);
  if (std::string d = st->ColumnText(2); !d.empty()) s.Taglines["en"] = d;
  std::vector<std::string> genres = decodeStringList(st->ColumnText(3));
  s.Genre = genres.empty() ? "other" : genres.front();
  s.GenreIDs = Classify("", genres);
  s.LogoURL = st->ColumnText(4);
  s.Homepage = st->ColumnText(5);
  s.SourceURL = st->ColumnText(6);
  s.ExternalID = st->ColumnText(7);
  s.CountryCode = st->ColumnText(8);
  s.Languages = decodeStringList(st->ColumnText(9));
  s.StreamURL = st->ColumnText(10);
  // Set before Overlay runs, so that a place from the database takes precedence over the list's
  // city.
  s.City = place;
  s.applyDisplayName();
  if (auto off = offsets_.find(id); off != offsets_.end()) {
    if (auto builtin = stationAt(list_, off->second); builtin) {
      std::vector<catalog::Station> one{std::move(s)};
      Overlay(one, {*builtin});
      s = std::move(one.front());
    }
  }
  // Stored only after the overlay, so a hit returns the finished record.
  order_.emplace_front(id, s);
  cache_[id] = order_.begin();
  if (order_.size() > kCacheSize) {
    // The map entry goes first because its key is read from the node that pop_back destroys. Each
    // call adds one entry at most, so dropping one restores the bound.
    cache_.erase(order_.back().first);
    order_.pop_back();
  }
  return s;
}

base::Result<std::vector<Station>> Repository::Stations(const base::Context& ctx,
                                                        const std::vector<std::string>& ids) {
  if (ctx.Done()) return ctx.Err();
  // Taken before a connection is acquired and held to the end, so Close waits for a running call.
  std::scoped_lock lock(mu_);
  // Identifiers past the cap are dropped without an error. Duplicates count towards it and each
  // yields its own record.
  std::vector<std::string> wanted(ids.begin(), ids.begin() + std::min(ids.size(), kMaxIDs));
  SONAVEL_ASSIGN_OR_RETURN(auto conn, cat_->Handle()->Acquire(ctx));
  std::vector<std::string> missing;
  for (const std::string& id : wanted) {
    if (!cache_.contains(id)) missing.push_back(id);
  }
  std::unordered_map<std::string, std::string> places;
  if (!missing.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, conn->Prepare("SELECT station_id, locations FROM station_fts "
                               "WHERE station_id IN (SELECT value FROM json_each(?1))"));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, JSONArray(missing)));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, CheckStep(ctx, st.Step()));
      if (!row) break;
      places[st.ColumnText(0)] = st.ColumnText(1);
    }
  }
  std::vector<catalog::Station> out;
  for (const std::string& id : wanted) {
    if (ctx.Done()) return ctx.Err();
    if (auto s = stationLocked(conn, ctx, id, places[id])) out.push_back(std::move(*s));
  }
  // stationLocked reports a failed read as nothing, so without this check a cancellation during
  // the last record would look like a shorter list.
  if (ctx.Done()) return ctx.Err();
  return out;
}

// Stations keeps the order of the identifiers it is given, so the order chosen by the statement
// survives into the records.
base::Result<std::vector<Station>> Repository::Browse(const base::Context& ctx,
                                                      const StationQuery& q) {
  std::vector<std::string> rawGenres;
  for (const std::string& g : q.Genres) {
    if (auto it = genreValues_.find(g); it != genreValues_.end()) {
      rawGenres.insert(rawGenres.end(), it->second.begin(), it->second.end());
    }
  }
  // Without this return, an unknown genre would leave the list empty, bind NULL and so return
  // stations of every genre.
  if (!q.Genres.empty() && rawGenres.empty()) return std::vector<catalog::Station>{};
  // Random wins over OrderByID, and Reverse has no effect unless OrderByID is set.
  std::string_view order = q.Random       ? kRandom
                           : !q.OrderByID ? kByName
                           : q.Reverse    ? kByIDDesc
                                          : kByID;
  std::vector<std::string> ids;
  {
    // The block gives the connection back before Stations locks mu_ and acquires its own. Keeping
    // it could leave this call waiting for the lock while its holder waits for a connection.
    SONAVEL_ASSIGN_OR_RETURN(auto conn, cat_->Handle()->Acquire(ctx));
    SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(std::string(kBrowse) + std::string(order)));
    SONAVEL_RETURN_IF_ERROR(BindList(st, 1, rawGenres));
    SONAVEL_RETURN_IF_ERROR(BindList(st, 2, q.Countries));
    // For "pt" the statement compares the first three characters of "pt-BR" with "pt-", so the
    // region is ignored but a longer code such as "ptx" does not match.
    SONAVEL_RETURN_IF_ERROR(BindList(st, 3, q.Languages));
    // These three are bound as text even when empty: the statement tests for '', and a NULL would
    // make the condition reject every row.
    SONAVEL_RETURN_IF_ERROR(st.BindText(4, q.ExcludeID));
    SONAVEL_RETURN_IF_ERROR(st.BindText(5, q.AfterID));
    SONAVEL_RETURN_IF_ERROR(st.BindText(6, q.BeforeID));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(7, q.Limit < 1 ? 50 : std::min(q.Limit, 200)));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(8, std::max(q.Offset, 0)));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, CheckStep(ctx, st.Step()));
      if (!row) break;
      ids.push_back(st.ColumnText(0));
    }
  }
  return Stations(ctx, ids);
}

// Leaves facets_ and genreValues_ alone, because other threads read them without the lock.
base::Result<void> Repository::Close() {
  std::scoped_lock lock(mu_);
  cache_.clear();
  order_.clear();
  offsets_.clear();
  list_.clear();
  return cat_->Close();
}

base::Result<Loaded> LoadOnDemand(const std::filesystem::path& folder) {
  Store store = NewStore(folder);
  // Must precede OpenActive, so that a first start has a revision to open.
  SONAVEL_RETURN_IF_ERROR(store.EnsureSeed());
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Catalog> cat, store.OpenActive());
  auto repo = Repository::newRepository(cat, BuiltinStationList());
  if (!repo) {
    // newRepository leaves the catalog open when it fails. From here on the repository's Close
    // takes over that duty.
    base::Ignore(cat->Close());
    return repo.error();
  }
  Loaded out;
  auto aliases = cat->Aliases();
  // A failure to read the aliases is carried into this result, so the single check below covers
  // both reads and makes the later use of *aliases valid.
  auto takedowns =
      aliases ? cat->TakenDown() : base::Result<std::unordered_set<std::string>>(aliases.error());
  if (!takedowns) {
    base::Ignore((*repo)->Close());
    return takedowns.error();
  }
  out.Aliases = std::move(*aliases);
  out.TakenDown = std::move(*takedowns);
  out.Revision = cat->Revision();
  out.Repository = std::move(*repo);
  return out;
}

}  // namespace sonavel::catalog
