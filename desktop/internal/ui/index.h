// The station index: the per-station-list search cache of the main panel,
// and the one text-matching rule every view of the panel shares (`fold`,
// fold.h). Typing in the search field must stay cheap on 50,000 stations:
// each station's folded search text ("hay") is built once per list and
// language, and a keystroke costs one substring test per token and station.
//
//   stationIndex& idx = panel.frameIndex(f);          // the index of f.m.Stations
//   for (const catalog::Station* s : idx.filter(itemsOf(f.m.Stations), "jazz fm", "en")) ...
//   int at = ui::matchAt("Radio Ёлка", "ЕЛКА");        // 6: code points, not bytes
//   ui::filterSet fs = panel.filters.with(ui::filterGenre, "Jazz");   // genre "jazz"
//
// An index belongs to one station list: it holds that list (a shared,
// immutable `app::SharedList`) and answers for it only; the panel replaces
// the whole index when the model hands out another list (`listKey`), so every
// memo dropped with it belongs to the old list. Holding the list keeps its
// storage alive, so a new list can never reuse a freed list's address and
// pass for it.
//
// Thread safety: an index and its memos belong to the UI thread (the panel's
// frame). `fold` and its per-code-point cache may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/list.h"
#include "catalog/repository.h"
#include "catalog/station.h"
#include "ui/genre_chips.h"
#include "ui/palette.h"

namespace sonavel::ui {

// The elements of a shared list, as a span.
template <class T>
std::span<const T> itemsOf(const app::SharedList<T>& list) {
  return std::span<const T>(list.begin(), list.end());
}

// The identity of a station list: the list itself, compared by storage
// (`SameAs`), never by content. Two empty lists are the same list.
struct listKey {
  app::SharedList<catalog::Station> list;
  // The number of stations and the first and last of them (null when
  // empty), as the list was when the key was taken.
  size_t n() const { return list.size(); }
  const catalog::Station* first() const { return list.empty() ? nullptr : &list[0]; }
  const catalog::Station* last() const { return list.empty() ? nullptr : &list[list.size() - 1]; }
  bool operator==(const listKey& o) const { return list.SameAs(o.list); }
};

// The search scope: 0 all, 1 radio stations, 2 podcasts, 100 the LAN library.
using searchScope = int;
inline constexpr searchScope scopeAll = 0, scopeStations = 1, scopePodcasts = 2, scopeLibrary = 100;

// Filter kinds of `filterSet::with` and of the pickers: 0 none.
enum filterKind : int {
  filterNone = 0,
  filterGenre = 1,
  filterCountry = 2,
  filterLanguage = 3,
  filterPodcat = 4,
};

// The active search filters, each empty when not set.
struct filterSet {
  std::string genre;     // a catalog genre identifier (or a text the dictionary does not know)
  std::string country;   // upper-case country code
  std::string language;  // lower-case language code
  std::string podcat;    // a podcast category identifier, decimal
  bool any() const {
    return !genre.empty() || !country.empty() || !language.empty() || !podcat.empty();
  }
  // A copy with the one filter of the kind replaced (an empty value clears
  // it): genre by its catalog identifier (`catalog::GenreID`; unknown texts
  // as given), country in upper case, language in lower case, podcast
  // category as given; any other kind leaves the set unchanged.
  filterSet with(int kind, std::string_view value) const;
  friend bool operator==(const filterSet&, const filterSet&) = default;
};

// The genre-table style of each folded genre identifier, for the genre
// tiles and rows.
struct tagStyles {
  std::unordered_map<std::string, genre> byKey;  // folded identifier → style
  // The style of a tag: the genre table's entry of the folded tag (not
  // "custom"), else the memo's, else a stable fallback among eight genres
  // chosen by a 16-bit hash of the folded tag's code points.
  genre of(std::string_view tag) const;
};

// The genres of the stations' GenreIDs with their station counts, most
// stations first, ties in the genre dictionary's order.
std::vector<tag> tagCloud(std::span<const catalog::Station> stations);
// For every folded genre identifier, the genre-table style of the free
// genre text most of its stations carry (ties: the smaller text in byte
// order), counting only stations whose genre is in the table and not
// "custom".
tagStyles buildTagStyles(std::span<const catalog::Station> stations);

// A memo of the folded genre names of genre keys, for one rebuild of the hay.
struct genreFolds {
  std::unordered_map<std::string, std::string> byKey;
  // The English and Russian genre names of the key (or the key itself when
  // the dictionary does not know it), joined by a space and folded.
  const std::string& of(const std::string& key);
};

// The folded search text of one station: name, genre, city, the tagline of
// the language (else the English one), every per-language name, then the
// genre names of each category and each genre identifier, one space before
// each part once anything was written (also before an empty part).
std::string hayOfWith(std::string_view lang, genreFolds& folds, const catalog::Station& s);
// Every token occurs in the text (substring); true for no tokens.
bool containsAll(std::string_view text, const std::vector<std::string>& tokens);
// The position, in code points of the folded name, where the folded,
// trimmed query begins; −1 when it does not occur or the query is blank.
int matchAt(std::string_view name, std::string_view query);

class stationIndex {
 public:
  // One ranked search hit (the ranked search of the search screens).
  struct hit {
    const catalog::Station* station = nullptr;
    const tag* tagRef = nullptr;
    int score = 0;
    bool custom = false;
  };
  // The memo key of a filtered ranking.
  struct filterKey {
    std::string query, lang;
    searchScope scope = scopeAll;
    filterSet fs;
    friend bool operator==(const filterKey&, const filterKey&) = default;
  };

  explicit stationIndex(listKey key) : key(std::move(key)) {}

  // The stations whose hay holds every token of the folded query, in list
  // order; the whole list for a blank query (the memo untouched). The last
  // query and language are remembered: asking again costs nothing. `stations`
  // must be the index's own list.
  const std::vector<const catalog::Station*>& filter(std::span<const catalog::Station> stations,
                                                     std::string_view query, std::string_view lang);
  // The genre tags of the list, filling tags, styles and groupRows on first
  // use (catalog facets, when the panel saw them, filled them already).
  const std::vector<tag>& tagList(std::span<const catalog::Station> stations);
  // Takes the tags from catalog facets (a new revision refills them).
  void takeFacets(const catalog::Facets& facets);

  // How many times the hay was built (tests: typing must not rebuild it).
  int hayBuilds() const { return hayBuilds_; }
  // How many times a filter ran over the hay (a memo hit does not count).
  int filterRuns() const { return filterRuns_; }

  std::string facetRevision;
  listKey key;
  std::vector<tag> tags;
  bool haveTags = false;
  tagStyles styles;
  std::vector<genreGridRow> groupRows;
  std::vector<std::vector<std::string>> tagNames;  // the ranked search's
  std::string lang;
  std::vector<std::string> hay;    // per station, in list order
  std::vector<std::string> names;  // per station, the folded display name
  std::string query;
  std::vector<const catalog::Station*> found;
  std::vector<int> foundAt;
  bool have = false;
  // Memos of the ranked searches (the search screens own them).
  std::string rankQuery, rankLang;
  searchScope rankScope = scopeAll;
  std::vector<hit> ranked;
  std::vector<const catalog::Station*> rankStations;
  bool rankHave = false;
  filterKey fKey;
  std::vector<hit> fHits;
  std::vector<const catalog::Station*> fStations;
  bool fHave = false;

 private:
  void buildHay(std::span<const catalog::Station> stations, std::string_view lang);
  std::vector<const catalog::Station*> all_;  // the whole list, for a blank query
  const void* allOf_ = nullptr;               // the list all_ was made of
  int hayBuilds_ = 0, filterRuns_ = 0;
};

// Splits a folded text at white space.
std::vector<std::string> tokensOf(std::string_view folded);

}  // namespace sonavel::ui
