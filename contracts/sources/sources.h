// Discovery categories and their sources: the category list, the radio
// mapping (catalog genres and stations of each category) and the podcast
// mapping (podcast-directory categories of each category). The three
// documents ship inside the program and are shared with the product's
// services; they are decoded on first use, and should one not decode the
// program stops with "sources: bad embedded file: " and the decoder's
// message.
//
//   for (const sources::Category& c : sources::CategoryList())
//     if (sources::Visible(c.ID, "all", counts[c.ID], podcastsOn)) show(c);
//   auto ids = sources::RadioMembers("news", pool, "DE");
//   station.Popularity = sources::PopularityRank(0.42);   // 420000
//
// All functions are pure over read-only documents and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::contracts::sources {

struct Category {
  std::string ID;                            // "id"
  int64_t Order = 0;                         // "order"
  std::string Icon;                          // "icon"
  std::map<std::string, std::string> Names;  // "names": language tag → display name
  bool Podcasts = false;                     // "podcasts": the services map podcasts to it
};

// Catalog genre identifiers of a category, stations always in it, stations
// never in it. An exclude wins over a genre match and over an include.
struct RadioRule {
  std::vector<std::string> Genres;   // "genres"
  std::vector<std::string> Include;  // "include"
  std::vector<std::string> Exclude;  // "exclude"
};

struct RadioMap {
  int64_t Revision = 0;                         // "revision"
  std::vector<std::string> Unmapped;            // "unmapped": genres of no category
  std::map<std::string, RadioRule> Categories;  // "categories"
};

// Podcast-directory category names (matched without regard to case by the
// services), shows always in it, shows never in it.
struct PodcastRule {
  std::vector<std::string> Symbols;  // "symbols"
  std::vector<std::string> Include;  // "include"
  std::vector<std::string> Exclude;  // "exclude"
};

struct PodcastMap {
  int64_t Revision = 0;                           // "revision"
  std::map<std::string, PodcastRule> Categories;  // "categories"
};

// A station as these rules see it (not the catalog's station record).
struct Station {
  std::string ID;                   // "id"
  std::vector<std::string> Genres;  // "genres": catalog genre identifiers
  std::string Country;              // "country", left out of JSON when empty
  int64_t Popularity = 0;           // "popularity" (a PopularityRank), left out when 0
};

// The category list sorted by Order (stable).
const std::vector<Category>& CategoryList();
const RadioMap& RadioMapping();
const PodcastMap& PodcastMapping();

// Decoders of the three documents (JSON objects with "schemaVersion",
// "revision", "note" and the members above; other members are ignored). The
// category list is returned sorted. Errors: "sources: bad embedded file: " +
// the JSON decoder's message.
base::Result<std::vector<Category>> DecodeCategoryList(std::string_view document);
base::Result<RadioMap> DecodeRadioMap(std::string_view document);
base::Result<PodcastMap> DecodePodcastMap(std::string_view document);

// The identifiers of the stations in the category, in this order: with a
// country, the stations of that country (compared ignoring case) first; then
// higher Popularity first; then identifiers in ascending byte order. Empty for
// an unknown category.
std::vector<std::string> RadioMembers(std::string_view categoryID,
                                      std::span<const Station> stations, std::string_view country);
// The same over another radio mapping.
std::vector<std::string> RadioMembers(const RadioMap& mapping, std::string_view categoryID,
                                      std::span<const Station> stations, std::string_view country);

// The music genres that the stations carry, most frequent first (a station
// listing a genre twice counts twice), ties in ascending byte order.
std::vector<std::string> GenreShelf(std::span<const Station> stations);

// Whether a category is shown. `mode` is "radio", "podcasts" or "all" (any
// other text shows nothing); `radioMembers` the category's RadioMembers count.
bool Visible(std::string_view categoryID, std::string_view mode, int64_t radioMembers,
             bool podcastsOffered);

// 0 for a popularity of 0 or below (or not a number); otherwise popularity ×
// 1,000,000 rounded half up (capped at the largest int64).
int64_t PopularityRank(double popularity);

}  // namespace sonavel::contracts::sources
