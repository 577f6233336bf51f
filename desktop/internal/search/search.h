// Station search: free-text queries over the full-text table of the open
// catalog database, the user's custom stations, and "#nearby" queries that
// ask for the stations nearest to a point.
//
//   std::shared_ptr<search::Index> index = search::New(catalog->Handle(), search::DefaultConfig());
//   SONAVEL_ASSIGN_OR_RETURN(auto hits, index->Search(ctx, {.Text = "jazz fm", .Limit = 30,
//                                                          .Custom = customs}));
//
// The user's text is never a query language: it is cut to 256 characters,
// normalised, split into at most 8 terms of at most 64 characters, and each
// term goes to the full-text engine as a quoted string ("a OR b" looks for
// the three words a, OR and b; quotes and "*" are plain characters).
//
// Ranking: each full-text candidate scores PopularityWeight × popularity −
// its bm25 rank (column weights from the Config), plus ExactNameBonus when
// its folded name equals the folded query, else NamePrefixBonus when it
// begins with it. A name-only pass runs first; the all-columns pass only
// when the name pass found fewer than the limit. Custom stations match when
// every folded query word begins a word of their name (a one-character word
// must equal one). Hits are ordered by score, then name, then identifier.
//
// Ownership and threads: an Index shares the catalog's connection pool and
// never closes it. Search may run on several threads at once. Shared, each
// under its own mutex that is never held while the database is queried: the
// one-entry cache of the nearby search, the station of every full-text row
// (read at the first nearby search with terms), the size in tokens of every
// full-text row (read at the first text search: the ranks are bm25's, with
// those sizes instead of a lookup per row) and the first and last
// full-text row numbers. On a large catalog one search reads its rows in up
// to four ranges side by side, on connections of the pool and on threads of
// its own that end before it returns; the answer is the one a single
// statement gives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/fts5.h"
#include "catalog/db.h"
#include "search/internal.h"

namespace sonavel::search {

// The nearby flag without a usable point; one fixed value.
inline const base::ErrorId ErrNearbyLocation{"search: #nearby needs a valid location"};
// A catalog database that changed under its index (catalogs are written
// once and then only read): a search row appeared that the index did not
// see before.
inline const base::ErrorId ErrCatalogChanged{"search: the catalog changed under its index"};

struct Config {
  // bm25 weights of name, network_name, description, genres, languages,
  // locations, aliases.
  std::array<double, 7> Weights{};
  double PopularityWeight = 0;
  double ExactNameBonus = 0;
  double NamePrefixBonus = 0;
  int CandidateLimit = 1;
  int DefaultLimit = 1;
  int MaxLimit = 1;
};

// Weights 10, 2, 1, 3, 0.5, 1.5, 5; popularity 2; bonuses 8 and 3;
// candidates 300; limits 30 and 200.
Config DefaultConfig();

struct Point {
  double Lat = 0;
  double Lon = 0;
  bool operator==(const Point&) const = default;
};

struct CustomEntry {
  std::string ID;
  std::string Name;
};

struct Query {
  std::string Text;
  std::optional<Point> Near;
  int Limit = 0;  // 0 or less: the default
  std::vector<CustomEntry> Custom;
};

struct Result {
  std::string StationID;
  double Score = 0;
  double DistanceKM = 0;  // nearby hits only
  bool Custom = false;
  bool operator==(const Result&) const = default;
};

class Index {
 public:
  // The three limits of `cfg` count as at least 1 (the nearby search needs
  // room for one station).
  Index(std::shared_ptr<catalog::DB> db, Config cfg);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Errors: ErrNearbyLocation; ErrCatalogChanged (a nearby search with
  // terms found a full-text row it had not seen: the catalog database was
  // written, which it never is); the database's and the context's errors
  // (catalog::ErrDBClosed once the catalog is closed), with no hits.
  base::Result<std::vector<Result>> Search(const base::Context& ctx, const Query& q);

  // The nearest stations to a checked point (degrees), at most `limit`
  // (>= 1), nearest first, ties by identifier; the last answer is cached.
  base::Result<std::vector<Result>> nearby(const base::Context& ctx,
                                           const std::vector<std::string>& terms, int limit,
                                           double lat, double lon);
  // The same without the cache.
  base::Result<std::vector<Result>> queryNearby(const base::Context& ctx,
                                                const std::vector<std::string>& terms, int limit,
                                                double lat, double lon) const;

 private:
  struct Candidate {
    Result result;
    std::string name;
  };
  base::Result<std::vector<Result>> text(const base::Context& ctx,
                                         const std::vector<std::string>& terms, int limit,
                                         const std::vector<CustomEntry>& custom) const;
  base::Result<std::vector<Candidate>> candidates(const base::Context& ctx, const std::string& expr,
                                                  const std::string& foldedQuery) const;
  // The places of station_location as they stand on `conn`'s view of the
  // database. They are kept between searches: every search measures every
  // place, and reading them through SQLite cost several times what
  // measuring them does. A connection's data version (which changes
  // whenever another connection commits) tells whether the kept places
  // still hold for it; one that has not confirmed them yet, or whose
  // version moved, reads them again.
  base::Result<std::shared_ptr<const internal::Places>> places(const base::Context& ctx,
                                                               base::sqlite::Database& conn) const;
  // The station of every full-text row, read at the first nearby search
  // with terms and kept: the catalog database is never written, and a
  // common word matches thousands of rows, whose identifiers would
  // otherwise be read from the table each time.
  base::Result<std::shared_ptr<const internal::RowStations>> rowStations(
      const base::Context& ctx) const;
  // The size in tokens of every full-text row, read at the first text
  // search and kept (the catalog database is never written); null when
  // they cannot be read, and the ranks then come from bm25's own lookups.
  std::shared_ptr<const base::sqlite::RowTokens> rowTokens(const base::Context& ctx) const;

  const std::shared_ptr<catalog::DB> db_;
  const Config cfg_;

  struct NearbyKey {
    std::string expr;
    Point point;
    int limit = 0;
    bool operator==(const NearbyKey&) const = default;
  };
  mutable std::mutex placesMu_;
  mutable std::shared_ptr<const internal::Places> places_;  // guarded by placesMu_
  // The data version each connection had when it last found the kept
  // places equal to its own; guarded by placesMu_. Connections of the pool
  // live as long as the pool, so a handle stands for one connection.
  mutable std::unordered_map<const void*, int64_t> placesSeen_;
  // For each full-text row of rowStations_, its station's index among
  // places_ (-1 for a station without places), made for the places and
  // rows named beside it; guarded by placesMu_. A common word matches
  // thousands of rows, and looking each one's station up by its
  // identifier was most of a nearby search with terms.
  struct RowPlaces {
    std::shared_ptr<const internal::Places> places;
    std::shared_ptr<const internal::RowStations> rows;
    std::vector<int32_t> station;
  };
  mutable std::shared_ptr<const RowPlaces> rowPlaces_;
  mutable std::mutex rowsMu_;
  mutable std::shared_ptr<const internal::RowStations> rowStations_;  // guarded by rowsMu_
  mutable std::mutex sizesMu_;
  mutable std::shared_ptr<const base::sqlite::RowTokens> sizes_;  // guarded by sizesMu_

  std::mutex cacheMu_;
  NearbyKey cacheKey_;          // guarded by cacheMu_
  std::vector<Result> cached_;  // guarded by cacheMu_
  bool cacheFilled_ = false;    // guarded by cacheMu_
};

// A new index over a catalog's connection pool.
inline std::shared_ptr<Index> New(std::shared_ptr<catalog::DB> db, Config cfg) {
  return std::make_shared<Index>(std::move(db), cfg);
}

// NFKC then NFD, nonspacing marks dropped, letters and digits lower-cased,
// every run of anything else one blank, none at the ends: "Café-del  MAR!"
// folds to "cafe del mar".
std::string Fold(std::string_view text);

// The query text as terms and the nearby flag (see the top of this file).
struct Parsed {
  std::vector<std::string> terms;
  bool nearby = false;
};
Parsed parse(std::string_view text);

// Each term as a quoted full-text string (inner quotes doubled), "*" after
// terms of more than one character, joined by blanks (all must match).
std::string matchExpr(const std::vector<std::string>& terms);

// Great-circle distance in whole meters between two points in radians,
// with the cosines of their latitudes (haversine, radius 6371.0088 km).
int64_t distanceM(double lat1, double lon1, double cosLat1, double lat2, double lon2,
                  double cosLat2);

}  // namespace sonavel::search
