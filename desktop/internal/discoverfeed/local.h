// The pieces of the Discover feed's local composition (provider.cpp runs
// them in a build pass): the cleaning of language and country texts and of
// candidate stations, the genre dictionary as composer genres, the
// completion of listening signals from what is known of stations and shows,
// and the podcast candidates made from the directory's trending lists.
//
//   cleanLang(" pt-BR ")                         // "pt"
//   cleanCountry("de")                           // "DE"
//   auto kept = cleanStations(stations, genreIDs);
//   auto shows = mergeShows(lists, categories, meta);   // meta filled per show
//
// Pure functions over their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/discover/compose.h"
#include "contracts/discover/profile.h"
#include "discoverfeed/state.h"
#include "podcasts/api/api.h"

namespace sonavel::discoverfeed {

// The newest known episode of a show, as the candidate source gives it.
struct EpisodeRef {
  std::string Key;
  std::string ShowKey;
  std::string Name;
  std::string ShowName;
  std::string ArtworkURL;
  std::string FeedURL;
  int64_t DurationSeconds = 0;
  bool operator==(const EpisodeRef&) const = default;
};

// One trending list asked of the directory: a language ("" for any), a
// category (0 for all) and the shows it gave (empty when the call failed).
struct TrendList {
  std::string Lang;
  int Cat = 0;
  std::vector<podcasts::api::Show> Shows;
  bool operator==(const TrendList&) const = default;
};

// White space trimmed, lower case, cut before the first "-" or "_" unless
// that is the first character: "pt-BR" gives "pt".
std::string primaryLang(std::string_view s);
// primaryLang kept when it is 2 or 3 letters a-z, else "".
std::string cleanLang(std::string_view s);
// White space trimmed, upper case, kept when it is two letters A-Z, else "".
std::string cleanCountry(std::string_view s);

// The catalog's genre dictionary in its order, each with its group and the
// names {"en", "ru"}.
std::vector<dc::Genre> genreList();

// The usable candidate stations, in order: an identifier of the station
// pattern not seen before, a name, a popularity of 0 or more; genres reduced
// to `known` (order kept), the language reduced by primaryLang.
std::vector<dc::Station> cleanStations(const std::vector<dc::Station>& stations,
                                       const std::set<std::string>& known);

// The signals with missing genres, categories and languages filled: station
// listens, favorites and the last station from `stations`; episode listens,
// episode continue entries (categories only), follows and bookmarks from
// `meta`. Genre listens, played items and hints stay as they are.
dc::Signals enrich(const std::map<std::string, dc::Station>& stations,
                   const std::map<std::string, ShowMeta>& meta, const dc::Signals& signals);

// The trending lists a build asks for: the languages (the build's language;
// else the profile's language weights, at most three; else any), each with
// category 0 and then each of the profile's first four podcast categories
// whose identifier reads as a decimal number above 0.
std::vector<TrendList> trendPlan(std::string_view lang, const dc::Profile& profile);

// The candidate shows of the trending lists in order of first appearance:
// trend 100 minus the best position, categories the union of the lists'
// categories and of the show's category names found (in lower case) among
// the directory's categories, sorted by numeric value; the language the
// show's primary language, else the list's. `meta` gets each show's
// categories and language.
std::vector<dc::Show> mergeShows(const std::vector<TrendList>& lists,
                                 const std::vector<podcasts::api::Category>& categories,
                                 std::map<std::string, ShowMeta>& meta);

// The candidate episodes of the references: a show among `shows`, a key not
// seen before, a name and a feed address; show name and art fall back on
// the show's; categories, language and trend are the show's.
std::vector<dc::Episode> episodeCandidates(const std::vector<EpisodeRef>& refs,
                                           const std::vector<dc::Show>& shows);

}  // namespace sonavel::discoverfeed
