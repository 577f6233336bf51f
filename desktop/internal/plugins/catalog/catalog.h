// The built-in plugin "sonavel.catalog": the station list and the station
// catalog as display records in the interface language. The genre sections
// of the genre cloud, one page of station rows for a genre, the rows of the
// user's favourites, and the details of one catalog station.
//
//   plugins::catalog::Plugin cat(std::make_shared<StationsPort>(app));
//   Page page = cat.Browse({.GenreID = "jazz", .Lang = "ru", .Limit = 50});
//   for (const GenreSection& s : cat.Genres("en")) ...
//   SONAVEL_ASSIGN_OR_RETURN(Details d, cat.Details(ref, "en"));
//
// Two paths: a port that also offers DatabasePort and answers
// DatabaseCatalog() true is browsed through the catalog database (whose own
// queries leave taken-down stations out, so its rows are all available);
// any other port is browsed in memory from Stations(). A catalog station
// that is taken down shows unavailable with the label "Недоступно" for the
// language "ru" exactly and "Not available" otherwise; custom stations ("cs_"
// identifiers) are never unavailable.
//
// The plugin keeps nothing but its port: every call reads the station list
// afresh, and concurrent calls are safe as far as the port's are. Results
// are new values owned by the caller.
#pragma once

#include <memory>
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
#include "contracts/stations/station_ref.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::catalog {

namespace cat = ::sonavel::catalog;

using AliasMap = std::unordered_map<std::string, std::string>;
using TakenDownMap = std::unordered_map<std::string, bool>;  // only true entries count

// The application's station state.
class Port {
 public:
  virtual ~Port() = default;
  // Retired station ID → the ID that replaces it; null: none.
  virtual std::shared_ptr<const AliasMap> Aliases() = 0;
  // The current station list; null: none.
  virtual std::shared_ptr<const std::vector<cat::Station>> Stations() = 0;
  // The stations the catalog took down; null: none.
  virtual std::shared_ptr<const TakenDownMap> TakenDown() = 0;
};

// Optional on the same port object: the catalog database.
class DatabasePort {
 public:
  virtual ~DatabasePort() = default;
  virtual base::Result<std::vector<cat::Station>> BrowseCatalog(const base::Context& ctx,
                                                                const cat::StationQuery& q) = 0;
  // The database's counts; null when there are none.
  virtual std::shared_ptr<const cat::Facets> CatalogFacets() = 0;
  // True when a catalog database reader answers queries.
  virtual bool DatabaseCatalog() = 0;
};

// Optional on the same port object: one station by ID.
class StationReader {
 public:
  virtual ~StationReader() = default;
  virtual std::optional<cat::Station> Station(std::string_view id) = 0;
};

struct Row {
  contracts::stations::StationRef Ref;
  std::string Name;  // localised
  std::string Genre;
  std::string City;
  std::string Country;  // the country code as stored
  bool Available = true;
  std::string Label;  // empty unless unavailable
  bool operator==(const Row&) const = default;
};

struct Details {
  contracts::stations::StationRef Ref;
  std::string Name;
  std::string Tagline;
  std::string Description;
  std::vector<std::string> Genres;  // localised genre names
  std::string City;
  std::string Country;
  std::vector<std::string> Languages;
  std::string Homepage;
  bool Available = true;
  std::string Label;
};

struct GenreItem {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
  bool operator==(const GenreItem&) const = default;
};

struct GenreSection {
  std::string ID;
  std::string Name;
  std::vector<GenreItem> Genres;
  bool operator==(const GenreSection&) const = default;
};

struct Query {
  std::string GenreID;  // empty: every genre
  std::string Lang;
  int Offset = 0;  // below 0: 0; past the end: the end
  int Limit = 0;   // 0 or less: 50; above 200: 200
};

struct Page {
  std::vector<Row> Rows;
  int64_t Total = 0;  // stations matching, before the window
};

// "sonavel.catalog" with the group widgets "sonavel.catalog.genreCloud",
// "sonavel.catalog.status" and "sonavel.catalog.stationRows"; nothing else.
pluginhost::Plugin Descriptor();

// "Недоступно" for the language "ru" exactly, else "Not available".
std::string NotAvailable(std::string_view lang);

class Plugin {
 public:
  explicit Plugin(std::shared_ptr<Port> port);

  // One page of stations of a genre. On the database path a failing query
  // gives an empty page, and the total is the facets' (a genre's count, 0
  // for a genre no facet carries); in memory, taken-down stations are left
  // out and the rest sorted by lower-cased localised name, then by ID.
  Page Browse(const Query& q) const;
  // The genre dictionary's groups in order, each with its genres that have
  // stations; groups without any are left out.
  std::vector<GenreSection> Genres(std::string_view lang) const;
  // The rows of the favourites in the given order: aliases followed one
  // step, unknown IDs skipped, each station once (at its first position).
  std::vector<Row> Favorites(const std::vector<std::string>& ids, std::string_view lang) const;
  // The rows of Favorites(ids, lang) that are not available (taken-down
  // catalog stations), without a row made or a station read for the others:
  // a long list costs a look in the take-down map per favourite.
  std::vector<Row> UnavailableFavorites(const std::vector<std::string>& ids,
                                        std::string_view lang) const;
  // Whether any station is taken down now: without one, no favourite is
  // unavailable and the list need not be read.
  bool AnyTakenDown() const;
  // One catalog station. Errors: the reference's validation error;
  // "catalog plugin: reference is not a catalog station"; "catalog plugin:
  // station not found".
  base::Result<catalog::Details> Details(const contracts::stations::StationRef& ref,
                                         std::string_view lang) const;

 private:
  std::optional<cat::Station> find(std::string_view id) const;
  DatabasePort* database() const;

  const std::shared_ptr<Port> port_;  // immutable
};

}  // namespace sonavel::plugins::catalog
