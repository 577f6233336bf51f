// One open catalog snapshot, read-only, with the revision it holds: the
// bulk reads (identifiers, stations, aliases, takedowns, Discover
// candidates) and the popular-station queries.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Catalog> cat, Catalog::Open(path));
//   SONAVEL_ASSIGN_OR_RETURN(auto aliases, cat->Aliases());
//   SONAVEL_ASSIGN_OR_RETURN(auto top, cat->PopularOnDemand("DE", "de", 10));
//   SONAVEL_RETURN_IF_ERROR(cat->Close());
//
// A station's primary stream address is the `url` of its endpoint with the
// lowest quality_rank, then the lowest id, among those with a url; its place
// text is the `locations` column of its station_fts row.
//
// Ownership and threads: a Catalog is shared (std::shared_ptr) by whoever
// reads it and may be used by several tasks at once; each read leases a
// connection of its own (db.h). After Close every read fails with
// ErrDBClosed; reads already running finish on their leased connection.
// The bulk reads take no caller deadline and run their statements to the
// end. Only the popular-entry cache has a guard (a once-flag).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "catalog/db.h"
#include "catalog/station.h"

namespace sonavel::catalog {

struct DiscoverStation {
  std::string ID;
  std::string Name;
  std::vector<std::string> GenreIDs;  // genre_ids_json as stored, not classified
  std::string Language;               // primary subtag of the first language, lower case
  std::string Country;
  int64_t Popularity = 0;  // millionths
  bool Healthy = false;    // an endpoint with a url and no authentication
  bool operator==(const DiscoverStation&) const = default;
};

struct PopularStation {
  std::string ID;
  int Tier = 4;  // 1 country and language, 2 country, 3 language, 4 neither
  bool operator==(const PopularStation&) const = default;
};

class Catalog {
 public:
  // Opens the snapshot read-only and reads its revision. Errors:
  // "catalog: <path>: %w" around the open error or ErrNoRows.
  static base::Result<std::shared_ptr<Catalog>> Open(const std::string& path);

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Closes the database: later reads fail with ErrDBClosed.
  base::Result<void> Close();
  const std::string& Revision() const noexcept { return revision_; }
  const std::string& Path() const noexcept { return path_; }
  // The connection pool itself, for the search index (shared).
  std::shared_ptr<DB> Handle() const noexcept { return db_; }

  // Every station id, ascending. Errors: the SQL layer's.
  base::Result<std::vector<std::string>> StationIDs() const;
  // Every station with a primary stream address, ascending by id, display
  // rules applied, the description as the "en" tagline.
  base::Result<std::vector<Station>> Stations() const;
  // alias id → station id.
  base::Result<std::unordered_map<std::string, std::string>> Aliases() const;
  base::Result<std::unordered_set<std::string>> TakenDown() const;
  // One candidate per station, ascending by id.
  base::Result<std::vector<DiscoverStation>> DiscoverStations() const;

  // The popular ranking (see popular.cpp) for a country ("" or "DE") and a
  // language ("" or "de"/"deu"), at most `limit` (1 to 20) stations.
  // PopularOnDemand runs one statement per call; Popular ranks a candidate
  // list read once per Catalog. Errors: Failure "semantic" "P1" for bad
  // arguments; the SQL layer's. Any thread.
  base::Result<std::vector<PopularStation>> PopularOnDemand(std::string_view country,
                                                            std::string_view language,
                                                            int limit) const;
  base::Result<std::vector<PopularStation>> Popular(std::string_view country,
                                                    std::string_view language, int limit) const;

 private:
  struct PopEntry {
    std::string id;
    std::string country;
    std::vector<std::string> langs;
    bool englishOnly = false;
  };
  Catalog(std::shared_ptr<DB> db, std::string path, std::string revision)
      : db_(std::move(db)), path_(std::move(path)), revision_(std::move(revision)) {}
  const std::vector<PopEntry>& popularEntries(base::Error& err) const;

  const std::shared_ptr<DB> db_;
  const std::string path_;
  const std::string revision_;
  mutable std::once_flag popOnce_;
  mutable std::vector<PopEntry> pop_;  // written once under popOnce_
  mutable base::Error popErr_;         // written once under popOnce_
};

// The first non-empty text member of a JSON array, else "".
std::string firstString(std::string_view json);
// A JSON array of texts decoded; anything else (a non-text member
// included) gives an empty list.
std::vector<std::string> decodeStringList(std::string_view json);

}  // namespace sonavel::catalog
