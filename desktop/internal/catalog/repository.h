// The station repository: station questions answered on demand from the
// active catalog snapshot instead of a whole catalog held in memory: one
// station by identifier, a list by identifiers, a filtered and paged list
// (`Browse`) and the facet counts. Finished records (completed from the
// built-in list, Overlay) are kept in a 256-entry least-recently-used cache.
//
//   SONAVEL_ASSIGN_OR_RETURN(Loaded l, LoadOnDemand(catalogDir));
//   auto page = l.Repository->Browse(ctx, {.Genres = {"jazz"}, .Limit = 50});
//   std::optional<Station> s = l.Repository->Station("st_abc");
//
// A playable station has an endpoint whose url is neither NULL nor empty
// and is not on the takedown list; Browse and the facets see only those.
//
// Threads: several tasks may call at once. One lock per repository
// serialises Stations (and so Station and the second half of Browse),
// Cached and Close, and is held across the statements of the call. Browse
// runs its identifier statement without it. Facets and the genre values are
// written during construction only and read without the lock. After Close,
// Stations and Browse fail with ErrDBClosed and Station gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog/genres.h"
#include "catalog/reader.h"
#include "catalog/station.h"

namespace sonavel::catalog {

class Details;

struct Facets {
  std::string Revision;
  int64_t Total = 0;
  std::vector<GenreCount> Genres;      // highest count first, ties in dictionary order
  std::vector<std::string> Countries;  // ascending
  std::vector<std::string> Languages;  // ascending
};

struct StationQuery {
  std::vector<std::string> Genres;     // canonical genre identifiers; one must match
  std::vector<std::string> Countries;  // country codes
  std::vector<std::string> Languages;  // a station language equals one, or begins with it and "-"
  int Limit = 0;                       // below 1: 50; above 200: 200
  int Offset = 0;                      // below 1: 0
  bool Random = false;
  std::string ExcludeID;
  std::string AfterID;     // only identifiers greater than this
  std::string BeforeID;    // only identifiers smaller than this
  bool OrderByID = false;  // by identifier instead of by name
  bool Reverse = false;    // with OrderByID: descending
};

class Repository {
 public:
  // Builds a repository over an open catalog and the built-in list text
  // (row offsets, then the facets). Errors: the list's header errors, the
  // SQL layer's. The catalog is not closed on error (the caller's).
  static base::Result<std::shared_ptr<Repository>> newRepository(std::shared_ptr<Catalog> cat,
                                                                 std::string_view list);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const catalog::Facets& Facets() const noexcept { return facets_; }
  size_t Cached() const;
  // The record of one station; nothing when the snapshot lacks it or any
  // read fails.
  std::optional<catalog::Station> Station(std::string_view id);
  // The records of the first 200 identifiers, in the given order; missing
  // ones skipped. Errors: the context's, statement errors, ErrDBClosed.
  base::Result<std::vector<catalog::Station>> Stations(const base::Context& ctx,
                                                       const std::vector<std::string>& ids);
  // A filtered, ordered page. Errors: as Stations.
  base::Result<std::vector<catalog::Station>> Browse(const base::Context& ctx,
                                                     const StationQuery& q);
  // Empties the cache and closes the catalog database.
  base::Result<void> Close();

 private:
  using Entry = std::pair<std::string, catalog::Station>;
  explicit Repository(std::shared_ptr<Catalog> cat) : cat_(std::move(cat)) {}
  base::Result<void> computeFacets();
  std::optional<catalog::Station> stationLocked(DB::Conn& conn, const base::Context& ctx,
                                                const std::string& id, const std::string& place);

  const std::shared_ptr<Catalog> cat_;
  mutable std::mutex mu_;
  std::string list_;                                  // guarded by mu_; the built-in list text
  std::unordered_map<std::string, int64_t> offsets_;  // guarded by mu_
  catalog::Facets facets_;                            // written by construction only
  std::unordered_map<std::string, std::vector<std::string>> genreValues_;  // construction only
  std::list<Entry> order_;  // guarded by mu_; most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> cache_;  // guarded by mu_
};

// The result of loading the catalog.
struct Loaded {
  std::vector<Station> Stations;  // empty after LoadOnDemand
  std::unordered_map<std::string, std::string> Aliases;
  std::unordered_set<std::string> TakenDown;
  std::string Revision;
  std::shared_ptr<catalog::Details> Details;  // absent after LoadOnDemand
  std::shared_ptr<catalog::Repository> Repository;
};

// Ensures the seed, opens the active revision and builds a repository over
// it with the built-in list; reads the aliases and takedowns. Errors: the
// first of those steps' errors; nothing is left open behind an error.
base::Result<Loaded> LoadOnDemand(const std::filesystem::path& folder);

}  // namespace sonavel::catalog
