// The built-in plugin "sonavel.search": the station search of the main
// panel. One query text is split into folded words; stations and genres are
// matched against them and returned in tiers of match quality, best first:
//
//   4  the folded name equals the query
//   3  the name begins with the query
//   2  every word begins a word of the name
//   1  every word occurs somewhere in the name
//   0  some word does not occur in the name (the index matched elsewhere)
//
// It also browses stations by genre, country codes or language codes,
// searches only the user's favourites, hands a "#nearby" query to the
// station index with the listener's position, records committed queries in
// the search history and matches picker options (Options).
//
//   search::Plugin s(index, source, history);
//   SONAVEL_ASSIGN_OR_RETURN(auto hits, s.Search(ctx, {.Text = "jazz", .Lang = "en"}));
//   for (const Hit& h : hits) h.Station ? row(*h.Station) : genre(*h.Genre);
//   SONAVEL_RETURN_IF_ERROR(s.Commit("Jazz "));      // recorded once per distinct query
//
// Texts are folded with the station search's Fold: compatibility-normalised,
// accents removed, letters and digits lower-cased, every other run one blank.
//
// The plugin reaches the catalog only through its ports: Source (stations,
// favourites, take-downs; optionally a database catalog), Index (the
// full-text and nearby station index) and History (the search history).
//
// Errors: Search returns the context's error for a context already ended,
// and the Index's and BrowseCatalog's errors unchanged; everything else is a
// list, possibly empty. Commit returns the History's error unchanged.
//
// Threads: Search, Commit, ResetHistory and Options may be called from any
// thread at once. One mutex guards the station-identifier index (rebuilt
// whenever the source hands out another station list), the genre counts of
// that list, the folded genre names (kept for the plugin's life) and the
// last committed query; it is held while Commit calls the History, so
// commits are serialised. The ports are otherwise called without it.
#pragma once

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
#include "catalog/genres.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::search {

namespace cat = ::sonavel::catalog;

// Station identifier to "taken down"; only entries holding true count.
using TakenDownMap = std::unordered_map<std::string, bool>;

// What a search covers; any other value behaves as ScopeStations.
enum Scope : int {
  ScopeAll = 0,          // stations from the index and matching genres
  ScopeStations = 1,     // stations from the index only
  ScopeGenres = 2,       // matching genres only
  ScopeFavorites = 3,    // the user's favourites only
  ScopeGenreBrowse = 4,  // stations whose genres match the query
  ScopeCountries = 5,    // country browse by Codes (database catalogs; elsewhere as 1)
  ScopeLanguages = 6,    // language browse by Codes (database catalogs; elsewhere as 1)
};

struct Point {
  double Lat = 0;
  double Lon = 0;
};

struct Request {
  std::string Text;  // as typed
  std::string Lang;  // of the interface: names of stations and genres
  int Scope = ScopeAll;
  std::optional<Point> Near;  // the listener's position
  int Limit = 0;
  int Offset = 0;                  // browses only
  std::vector<std::string> Codes;  // scopes 5 and 6
};

struct Genre {
  std::string ID;
  int64_t Count = 0;
  bool operator==(const Genre&) const = default;
};

// One result: a station or a genre.
struct Hit {
  std::shared_ptr<const cat::Station> Station;  // null for a genre
  std::optional<search::Genre> Genre;
  int Tier = 0;           // 0 to 4
  double DistanceKM = 0;  // from a nearby search
  bool Custom = false;    // one of the user's custom stations, as the index says
};

struct IndexQuery {
  std::string Text;
  std::optional<Point> Near;
  int Limit = 0;
};

struct IndexHit {
  std::string StationID;
  double Score = 0;
  double DistanceKM = 0;
  bool Custom = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // Favourite station identifiers in the user's order.
  virtual std::vector<std::string> Favorites() = 0;
  // The catalog's station list; null or empty when none. The same list
  // handed out again keeps the plugin's identifier index.
  virtual std::shared_ptr<const std::vector<cat::Station>> Stations() = 0;
  // Null: none.
  virtual std::shared_ptr<const TakenDownMap> TakenDown() = 0;
};

// Optional on the same Source object, tested on every call; counts only
// while DatabaseCatalog answers true.
class databaseSource {
 public:
  virtual ~databaseSource() = default;
  virtual base::Result<std::vector<cat::Station>> BrowseCatalog(const base::Context& ctx,
                                                                const cat::StationQuery& q) = 0;
  // Null: none.
  virtual std::shared_ptr<const cat::Facets> CatalogFacets() = 0;
  virtual bool DatabaseCatalog() = 0;
  virtual std::optional<cat::Station> Station(std::string_view id) = 0;
};

class Index {
 public:
  virtual ~Index() = default;
  virtual base::Result<std::vector<IndexHit>> Search(const base::Context& ctx,
                                                     const IndexQuery& q) = 0;
};

class History {
 public:
  virtual ~History() = default;
  virtual base::Result<void> AddSearch(std::string_view query) = 0;
};

// An entry of a picker: the caller's code and its keys, already folded.
struct Option {
  std::string Code;
  std::vector<std::string> Keys;
  bool operator==(const Option&) const = default;
};

// The options matching the query, best first: a key beginning with the
// folded query (rank 0) before a word of a key beginning with it (1) before
// a key containing it (2), input order kept within a rank; options without a
// matching key dropped. An empty folded query returns the options unchanged.
std::vector<Option> Options(std::vector<Option> options, std::string_view query);

// "sonavel.search" 1.0.0, active: the group widgets "sonavel.search.field",
// ".scope" and ".results"; nothing else.
pluginhost::Plugin Descriptor();

class Plugin {
 public:
  // The history may be null: Commit then records nothing and succeeds.
  Plugin(std::shared_ptr<Index> index, std::shared_ptr<Source> source,
         std::shared_ptr<History> history);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // At most 50 hits (limit 1 to 50, else 50) for the ordinary scopes, pages
  // of at most 100 (limit 1 to 100, else 100) from Offset for the browses.
  base::Result<std::vector<Hit>> Search(const base::Context& ctx, const Request& req);
  // Records the trimmed query unless it folds to nothing or to the last
  // recorded one.
  base::Result<void> Commit(std::string_view query);
  // Forgets the last committed query.
  void ResetHistory();

 private:
  struct words {
    std::vector<std::string> list;
    std::string text;  // the words joined by single blanks
    bool nearby = false;
  };

  databaseSource* database() const;
  std::shared_ptr<const cat::Station> station(
      databaseSource* db, const std::shared_ptr<const std::vector<cat::Station>>& list,
      std::string_view id);
  std::vector<std::string> genreNames(std::string_view id);
  std::vector<cat::GenreCount> genreCounts(
      databaseSource* db, const std::shared_ptr<const std::vector<cat::Station>>& list);
  int genreTier(const std::string& text, const Request& req, const words& w,
                std::unordered_map<std::string, int>& memo);
  base::Result<std::vector<Hit>> genreStations(const Request& req, const words& w);
  base::Result<std::vector<Hit>> databaseBrowse(const base::Context& ctx, databaseSource* db,
                                                const Request& req, const words& w);
  // Rebuilds the identifier index for another list; mu_ held.
  void indexLocked(const std::shared_ptr<const std::vector<cat::Station>>& list);

  const std::shared_ptr<Index> ix_;      // immutable
  const std::shared_ptr<Source> src_;    // immutable
  const std::shared_ptr<History> hist_;  // immutable; may be null

  std::mutex mu_;
  std::unordered_map<std::string, size_t> byID_;               // guarded by mu_
  std::shared_ptr<const std::vector<cat::Station>> byIDList_;  // guarded by mu_
  const cat::Station* byIDFirst_ = nullptr;                    // guarded by mu_
  size_t byIDSize_ = 0;                                        // guarded by mu_
  bool byIDBuilt_ = false;                                     // guarded by mu_
  std::optional<std::vector<cat::GenreCount>> cloud_;          // guarded by mu_; of byIDList_
  std::string last_;                                           // guarded by mu_
  bool haveLast_ = false;                                      // guarded by mu_
  std::unordered_map<std::string, std::vector<std::string>> genreFor_;  // guarded by mu_
};

}  // namespace sonavel::plugins::search
