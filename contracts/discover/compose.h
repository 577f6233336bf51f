// The Discover shelf composer: a listening profile, the day's candidates and
// the history of earlier pages become the day's Discover page.
//
//   ComposeInput in{.Profile = profile, .Candidates = cands,
//                   .DaySeed = Seed(installID, day, 1), .PageSize = 8, .Locale = "en"};
//   SONAVEL_ASSIGN_OR_RETURN(Feed feed, ComposeFeed(history, in));
//   history.push_back(ShownFromFeed(feed));   // kept for the next days
//
// The same inputs always give the same page, byte for byte the page the
// product's service composes: every ordering has a complete tie-break and the
// only variation is the seeded jitter. A profile with weights gives the
// personal page, an empty one (or Personalize false) the cold-start page.
// Every shelf holds 4 to 15 items; running short of candidates only makes the
// page shorter.
//
// Thread safety: pure; any number of compositions may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/write.h"
#include "contracts/discover/primitives.h"
#include "contracts/discover/profile.h"

namespace sonavel::contracts::discover {

// A candidate station (not the catalog's station record).
struct Station {
  std::string ID;  // must begin "st_"
  std::string Name;
  std::vector<std::string> Genres;
  std::string Language;
  std::string Country;
  int64_t Popularity = 0;  // >= 0
  bool Healthy = false;
};

struct Show {
  std::string Key;
  std::string Name;
  std::string Author;
  std::string ArtworkURL;
  std::string FeedURL;
  std::vector<std::string> Categories;
  std::string Language;
  int64_t Trend = 0;  // >= 0
};

struct Episode {
  std::string Key;
  std::string ShowKey;
  std::string Name;
  std::string ShowName;
  std::string ArtworkURL;
  std::string FeedURL;
  std::vector<std::string> Categories;
  std::string Language;
  int64_t Trend = 0;  // >= 0
  int64_t DurationSeconds = 0;
};

// A genre or a podcast category of the catalogue; members of one group count
// as related.
struct Genre {
  std::string ID;
  std::string Group;
  std::map<std::string, std::string> Names;  // language code -> display name
};
using Category = Genre;

struct Title {
  std::string Key;                          // "discover.shelf.t3"
  std::map<std::string, std::string> Args;  // argument name -> value
  std::map<std::string, std::string> Text;  // language -> finished title (service only)
  bool operator==(const Title&) const = default;
};

struct Param {
  std::string Kind;  // genre, station, category, show, country, language
  std::string Key;
  bool operator==(const Param&) const = default;
};

struct Item {
  std::string Kind;  // station, show, episode, genre, category
  std::string Key;
  bool Novelty = false;
  std::string Name;
  std::string Subtitle;
  std::string ArtworkURL;
  std::string FeedURL;
  std::string ShowKey;
  int64_t DurationSeconds = 0;
  std::string Lang;
  bool operator==(const Item&) const = default;
};

struct Shelf {
  std::string ID;        // "T1:genre:rock", "T6"
  std::string Template;  // T1..T9
  std::string Chip;      // radio, podcasts, all
  discover::Title Title;
  std::optional<discover::Param> Param;
  bool Novelty = false;  // T6 and T9
  std::vector<Item> Items;
  bool operator==(const Shelf&) const = default;
};

struct Feed {
  std::string Day;
  int AlgorithmVersion = 1;
  std::vector<Shelf> Shelves;
  bool operator==(const Feed&) const = default;
};

// What one day's page showed.
struct ShownDay {
  std::string Day;
  std::vector<std::string> Shelves;  // shelf IDs
  std::vector<std::string> Items;    // "kind:key"
  std::vector<std::string> Played;   // "kind:key" played from Discover that day
};

struct Candidates {
  std::vector<Station> Stations;
  std::vector<Show> Shows;
  std::vector<Episode> Episodes;
  std::vector<Genre> Genres;
  std::vector<Category> Categories;
};

struct ComposeInput {
  discover::Profile Profile;
  discover::Candidates Candidates;
  SeedBytes DaySeed{};
  int PageSize = 8;     // 4..12
  std::string Locale;   // "en" or "ru"
  std::string Country;  // may be empty
  std::string CountryName;
  std::string Lang;  // may be empty
  bool Personalize = true;
  std::vector<std::string> ColdGenres;  // empty: the default list
};

// The cold-start genres ComposeFeed uses when ComposeInput::ColdGenres is
// empty: news, talk, sports, humor, culture, pop, rock, electronic.
const std::vector<std::string>& DefaultColdGenres();

// Composes the page. Errors (ErrInvalidInput): "day %q", "profile algorithm
// version %d", "page size %d", "locale %q", "station %q", "show %q",
// "episode %q", "station %q twice", "show %q twice", "episode %q twice", and
// "day %q" of a history day (only when personalising).
base::Result<Feed> ComposeFeed(const std::vector<ShownDay>& shown, const ComposeInput& in);

// The history record of a page: shelf IDs in order, items once each in byte
// order, nothing played.
ShownDay ShownFromFeed(const Feed& feed);

// The page as the JSON document the service sends and the desktop stores:
// {"day","algorithmVersion","shelves"}, compact, strings as Go writes them.
std::string FeedJSON(const Feed& feed);

// One shelf as FeedJSON writes it: {"id","template","chip","title":{"key",
// "args","text"},"param","novelty","items"}, the title maps, "param" and
// each item's optional members left out when empty. For documents that
// carry shelves beside members of their own.
void WriteShelf(base::json::Writer& w, const Shelf& s);

// scalePop: popularity v against the highest h, in Q16.16 from 1 to 65536.
int64_t scalePop(int64_t v, int64_t h) noexcept;

}  // namespace sonavel::contracts::discover
