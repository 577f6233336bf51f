// The ranked station search of the results scene: every candidate gets a
// match tier from 4 (the name is the query) down to 0 (matched only through
// another field), genre rows lead each tier, and the search filters narrow
// the hits. The same rules check the hits the station search plugin sends
// back (`filterByScope`, `filterPluginRows`).
//
//   auto hits = ui::rank(idx, itemsOf(m.Stations), "jazz", "en", ui::scopeAll);
//   auto [hits, stations] = ui::rankFiltered(idx, list, "", "en", 0, fs.with(filterGenre, "jazz"));
//
// `rank` and `rankFiltered` keep their memos in the index (UI thread only);
// the plugin row filters make their own matchers and may run on any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/station.h"
#include "ui/index.h"

namespace sonavel::ui {

using rankHit = stationIndex::hit;

// The match tier of a folded name against the folded query and its words:
// 4 equal, 3 begins with the query, 2 every word begins a name word, 1 every
// word occurs, 0 otherwise.
int tierOf(std::string_view name, std::string_view query, const std::vector<std::string>& words);

// A query prepared for matching a station's fields.
struct fieldMatcher {
  std::string folded;
  std::vector<std::string> words;
  std::string lang;
  std::map<std::string, std::vector<std::string>> genreNames;

  // The best tier of the display name and every per-language name.
  int nameTier(const catalog::Station& s) const;
  // The best tier of the names of the genre, categories and genre ids.
  int genreTier(const catalog::Station& s);
  const std::vector<std::string>& namesOf(const std::string& value);
};
fieldMatcher newFieldMatcher(std::string_view query, std::string_view lang);

// The code lower-cased and cut before its first "-".
std::string primaryLanguage(std::string_view code);
// The station passes the filters; `genre` is the matcher of the genre
// filter's name.
bool matchesFilters(const filterSet& fs, fieldMatcher& genre, const catalog::Station& s);

// The ranked hits of the query (memo: the index's rank fields).
const std::vector<rankHit>& rank(stationIndex& ix, std::span<const catalog::Station> stations,
                                 std::string_view query, std::string_view lang, searchScope scope);
// The ranked hits narrowed by the filters, and their stations.
std::pair<const std::vector<rankHit>*, const std::vector<const catalog::Station*>*> rankFiltered(
    stationIndex& ix, std::span<const catalog::Station> stations, std::string_view query,
    std::string_view lang, searchScope scope, const filterSet& fs);

// The key of one plugin search.
struct searchKey {
  std::string query, lang;
  searchScope scope = scopeAll;
  filterSet fs;
  listKey list;
  std::string revision;
  friend bool operator==(const searchKey&, const searchKey&) = default;
};
std::vector<rankHit> filterByScope(std::vector<rankHit> hits, const searchKey& key);
std::vector<rankHit> filterPluginRows(const std::vector<rankHit>& hits, const searchKey& key);

}  // namespace sonavel::ui
