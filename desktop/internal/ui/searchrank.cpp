/*
 * Scores how well a query fits the folded names of stations and genres on a scale from 0 to 4, and
 * turns the scores into ordered result rows. One path ranks the local station list: candidates
 * from the station index are bucketed by tier, merged with genre tags, then narrowed by the active
 * filters, with both results cached in the index. The other path takes rows that already exist and
 * drops those outside the scope or filters, keeping their order. Rows hold plain pointers to
 * stations and tags, so the lists they point into must outlive them.
 */
#include "ui/searchrank.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "catalog/genres.h"
#include "ui/fold.h"

namespace sonavel::ui {

namespace {

std::vector<std::string> wordsOf(std::string_view folded) { return tokensOf(folded); }

// The size test comes first because the three-iterator std::equal would otherwise read past the
// end of a shorter b. The casts keep bytes above 127 from reaching tolower as negative values,
// which is undefined.
bool equalFoldCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty translation counts as missing, so the choice falls from lang to "en" and then to the
// plain Name.
std::string displayName(const catalog::Station& s, std::string_view lang) {
  if (auto it = s.Names.find(std::string(lang)); it != s.Names.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = s.Names.find("en"); it != s.Names.end() && !it->second.empty()) return it->second;
  return s.Name;
}

}  // namespace

// Expects folded name and query, with words split from that query. For the name "smooth jazz
// radio", the query "smooth jazz" gives 3, "jazz rad" gives 2 because both words begin a word of
// the name, and "azz" gives 1. An empty query is a prefix of everything and scores at least 3, so
// callers that need a real match must check for words first.
int tierOf(std::string_view name, std::string_view query, const std::vector<std::string>& words) {
  if (name == query) return 4;
  if (name.starts_with(query)) return 3;
  if (!containsAll(name, words)) return 0;
  std::vector<std::string> nameWords = wordsOf(name);
  for (const std::string& w : words) {
    bool begins = std::any_of(nameWords.begin(), nameWords.end(),
                              [&](const std::string& n) { return n.starts_with(w); });
    if (!begins) return 1;
  }
  return 2;
}

fieldMatcher newFieldMatcher(std::string_view query, std::string_view lang) {
  fieldMatcher m;
  m.folded = fold(query);
  m.words = wordsOf(m.folded);
  m.lang = std::string(lang);
  return m;
}

int fieldMatcher::nameTier(const catalog::Station& s) const {
  int best = tierOf(fold(displayName(s, lang)), folded, words);
  for (const auto& [l, n] : s.Names) best = std::max(best, tierOf(fold(n), folded, words));
  return best;
}

// Folded names are cached under the raw value alone, although the last one depends on lang; a
// matcher must therefore keep one language for its whole life.
const std::vector<std::string>& fieldMatcher::namesOf(const std::string& value) {
  auto it = genreNames.find(value);
  if (it != genreNames.end()) return it->second;
  std::vector<std::string> names;
  for (const std::string& n : catalog::GenreNames(value)) names.push_back(fold(n));
  names.push_back(fold(catalog::GenreName(value, lang)));
  return genreNames.emplace(value, std::move(names)).first->second;
}

// Takes the best tier over the main genre, categories and genre ids. It cannot be const, since
// namesOf fills the cache as it goes.
int fieldMatcher::genreTier(const catalog::Station& s) {
  int best = 0;
  auto take = [&](const std::string& v) {
    if (v.empty()) return;
    for (const std::string& n : namesOf(v)) best = std::max(best, tierOf(n, folded, words));
  };
  take(s.Genre);
  for (const std::string& c : s.Categories) take(c);
  for (const std::string& g : s.GenreIDs) take(g);
  return best;
}

// "pt-BR" becomes "pt"; a code without a hyphen is kept whole, because substr accepts npos as its
// length.
std::string primaryLanguage(std::string_view code) {
  std::string out(code.substr(0, code.find('-')));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool matchesFilters(const filterSet& fs, fieldMatcher& genre, const catalog::Station& s) {
  // A podcast category filter rules out every station.
  if (!fs.podcat.empty()) return false;
  if (!fs.country.empty() && !equalFoldCase(s.CountryCode, fs.country)) return false;
  if (!fs.language.empty()) {
    std::string want = primaryLanguage(fs.language);
    bool any = std::any_of(s.Languages.begin(), s.Languages.end(),
                           [&](const std::string& l) { return primaryLanguage(l) == want; });
    if (!any) return false;
  }
  if (fs.genre.empty()) return true;
  if (std::find(s.GenreIDs.begin(), s.GenreIDs.end(), fs.genre) != s.GenreIDs.end()) return true;
  // Only an exact folded name passes: a genre whose name merely starts with the filter's name
  // scores 3 and is rejected.
  return genre.genreTier(s) >= 4;
}

const std::vector<rankHit>& rank(stationIndex& ix, std::span<const catalog::Station> stations,
                                 std::string_view query, std::string_view lang, searchScope scope) {
  static const std::vector<rankHit> none;
  std::string folded = fold(query);
  std::vector<std::string> words = wordsOf(folded);
  // Returns before touching the index, so ix.ranked may still hold the rows of an earlier query.
  if (words.empty()) return none;
  if (ix.rankHave && ix.rankQuery == query && ix.rankLang == lang && ix.rankScope == scope) {
    return ix.ranked;
  }
  const std::vector<const catalog::Station*>& cand = ix.filter(stations, query, lang);
  std::vector<int> at = ix.foundAt;
  fieldMatcher m = newFieldMatcher(query, lang);
  std::array<std::vector<rankHit>, 5> byTier, tagTier;
  for (size_t i = 0; i < cand.size(); i++) {
    const catalog::Station* s = cand[i];
    int tier = i < at.size() && at[i] < int(ix.names.size())
                   ? tierOf(ix.names[at[i]], folded, words)
                   : tierOf(fold(displayName(*s, lang)), folded, words);
    // A zero tier here means the query missed the display name. The station scope then tries the
    // translated names and drops the station if they miss too; other scopes keep it in the lowest
    // bucket.
    if (scope == scopeStations) {
      if (tier == 0) tier = m.nameTier(*s);
      if (tier == 0) continue;
    }
    byTier[tier].push_back({.station = s, .score = tier});
  }
  if (scope == scopeAll) {
    const std::vector<tag>& tags = ix.tagList(stations);
    if (ix.tagNames.size() != tags.size()) {
      ix.tagNames.clear();
      for (const tag& t : tags) {
        std::vector<std::string> names;
        for (const std::string& n : catalog::GenreNames(t.Name)) names.push_back(fold(n));
        ix.tagNames.push_back(std::move(names));
      }
    }
    for (size_t i = 0; i < tags.size(); i++) {
      int best = 0;
      for (const std::string& n : ix.tagNames[i]) best = std::max(best, tierOf(n, folded, words));
      if (best > 0) tagTier[best].push_back({.tagRef = &tags[i], .score = best});
    }
  }
  ix.ranked.clear();
  // Best tier first, and within a tier tags go before stations, larger tags first. For "jazz", a
  // tag of that name precedes a station called "Jazz", and "Jazz FM" follows at tier 3. Stations
  // keep their candidate order.
  for (int t = 4; t >= 0; t--) {
    std::stable_sort(tagTier[t].begin(), tagTier[t].end(), [](const rankHit& a, const rankHit& b) {
      return a.tagRef->Count > b.tagRef->Count;
    });
    ix.ranked.insert(ix.ranked.end(), tagTier[t].begin(), tagTier[t].end());
    ix.ranked.insert(ix.ranked.end(), byTier[t].begin(), byTier[t].end());
  }
  ix.rankStations.clear();
  for (const rankHit& h : ix.ranked) {
    if (h.station) ix.rankStations.push_back(h.station);
  }
  ix.rankQuery = std::string(query);
  ix.rankLang = std::string(lang);
  ix.rankScope = scope;
  ix.rankHave = true;
  return ix.ranked;
}

std::pair<const std::vector<rankHit>*, const std::vector<const catalog::Station*>*> rankFiltered(
    stationIndex& ix, std::span<const catalog::Station> stations, std::string_view query,
    std::string_view lang, searchScope scope, const filterSet& fs) {
  if (!fs.any()) {
    const std::vector<rankHit>& r = rank(ix, stations, query, lang, scope);
    // An empty result is served from the filtered lists, as ix.ranked can be stale after a query
    // without words. Clearing them also invalidates fKey, hence fHave is reset.
    if (r.empty()) {
      ix.fHits.clear();
      ix.fStations.clear();
      ix.fHave = false;
      return {&ix.fHits, &ix.fStations};
    }
    return {&ix.ranked, &ix.rankStations};
  }
  stationIndex::filterKey key{std::string(query), std::string(lang), scope, fs};
  if (ix.fHave && ix.fKey == key) return {&ix.fHits, &ix.fStations};
  // The empty genre text is never matched against, since matchesFilters returns before using the
  // matcher when no genre is set.
  fieldMatcher gm =
      newFieldMatcher(fs.genre.empty() ? "" : catalog::GenreName(fs.genre, lang), lang);
  std::vector<rankHit> kept;
  if (!wordsOf(fold(query)).empty()) {
    for (const rankHit& h : rank(ix, stations, query, lang, scope)) {
      // Tag rows are dropped here, so each kept row has a station and fStations gets no null
      // pointers.
      if (h.station && matchesFilters(fs, gm, *h.station)) kept.push_back(h);
    }
  } else {
    // Filters without a query browse the whole list in its own order, with score 0.
    for (const catalog::Station& s : stations) {
      if (matchesFilters(fs, gm, s)) kept.push_back({.station = &s, .score = 0});
    }
  }
  ix.fStations.clear();
  for (const rankHit& h : kept) ix.fStations.push_back(h.station);
  ix.fHits = std::move(kept);
  ix.fKey = std::move(key);
  ix.fHave = true;
  return {&ix.fHits, &ix.fStations};
}

// With filters set, filterPluginRows applies the scope as well. Without them, only the station
// scope removes anything: tag rows, and stations whose names do not match the query.
std::vector<rankHit> filterByScope(std::vector<rankHit> hits, const searchKey& key) {
  if (key.fs.any()) return filterPluginRows(hits, key);
  if (key.scope != scopeStations) return hits;
  fieldMatcher m = newFieldMatcher(key.query, key.lang);
  std::vector<rankHit> out;
  for (const rankHit& h : hits) {
    if (h.station && m.nameTier(*h.station) > 0) out.push_back(h);
  }
  return out;
}

// Two matchers are needed because gm compares genres with the filter's genre name, while qm
// compares station names with the typed query. When the query has no words, the filters alone
// decide.
std::vector<rankHit> filterPluginRows(const std::vector<rankHit>& hits, const searchKey& key) {
  std::vector<std::string> words = wordsOf(fold(key.query));
  fieldMatcher gm = newFieldMatcher(
      key.fs.genre.empty() ? "" : catalog::GenreName(key.fs.genre, key.lang), key.lang);
  fieldMatcher qm = newFieldMatcher(key.query, key.lang);
  genreFolds folds;
  std::vector<rankHit> out;
  for (const rankHit& h : hits) {
    if (!h.station || !matchesFilters(key.fs, gm, *h.station)) continue;
    if (!words.empty()) {
      if (key.scope == scopeStations && qm.nameTier(*h.station) == 0) continue;
      if (!containsAll(hayOfWith(key.lang, folds, *h.station), words)) continue;
    }
    out.push_back(h);
  }
  return out;
}

}  // namespace sonavel::ui
