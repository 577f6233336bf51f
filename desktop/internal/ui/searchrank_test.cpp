// The ranked station search: match tiers, folding, genre rows leading their
// tier, the scopes, the filters and the memo, on small station lists.
#include "ui/searchrank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/list.h"
#include "ui/fold.h"

namespace sonavel::ui {
namespace {

using ::testing::ElementsAre;

// Sets only the name and genre fields, so a test that needs a city, a country or languages assigns
// them on the returned station.
catalog::Station St(std::string id, std::string name, std::string genre = "",
                    std::vector<std::string> ids = {}) {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  s.GenreIDs = std::move(ids);
  return s;
}

// The list must stay declared before the index, because the constructor builds the index key from
// it and members are built in declaration order.
struct Ranked {
  explicit Ranked(std::vector<catalog::Station> st)
      : list(app::SharedList<catalog::Station>(std::move(st))), ix(listKey{list}) {}
  std::vector<std::string> Rank(std::string_view q, searchScope scope = scopeAll, filterSet fs = {},
                                std::string_view lang = "en") {
    // Both results are pointers to vectors memoized in the index, so the ids are copied out before
    // another call can replace them.
    auto [hits, stations] = rankFiltered(ix, itemsOf(list), q, lang, scope, fs);
    std::vector<std::string> out;
    for (const rankHit& h : *hits) {
      // A genre row has no station and is named through its tag; the prefix keeps it apart from a
      // station whose id is the same word.
      out.push_back(h.station ? h.station->ID : "genre:" + h.tagRef->Name);
    }
    return out;
  }
  app::SharedList<catalog::Station> list;
  stationIndex ix;
};

TEST(SearchRankTest, Tiers) {
  struct Case {
    std::string name, query;
    int want;
  } cases[] = {
      {"Jazz", "jazz", 4},        {"Jazz FM", "jazz", 3}, {"Jazzy Beats", "jazz", 3},
      {"Smooth Jazz", "jazz", 2}, {"Acid jazz", "az", 1}, {"Smooth Jazz FM", "smooth fm", 2},
      {"Jazz", "jazz ", 2},       {"Rock", "jazz", 0},    {"Кофе", "КОФЕ", 4},
      {"Ёлка", "елка", 4},        {"Йога FM", "иога", 3},
  };
  for (const Case& c : cases) {
    // The words come from the folded query. "jazz " keeps its trailing space, so it neither equals
    // nor begins "jazz" and gets tier 2 through its word.
    std::string q = fold(c.query);
    EXPECT_EQ(tierOf(fold(c.name), q, tokensOf(q)), c.want) << c.name << " / " << c.query;
  }
}

// For "jazz" the tiers are d 4, b 3, a 2 and c 0, since c matches only through its city; the list
// order a, c, b, d shows that the tier decides.
TEST(SearchRankTest, OrderByTierThenListOrderCityLast) {
  catalog::Station city = St("c", "Radio Nord");
  city.City = "Jazzhausen";
  Ranked r({St("a", "Smooth Jazz"), city, St("b", "Jazz FM"), St("d", "jazz"), St("e", "Rock")});
  EXPECT_THAT(r.Rank("jazz", scopeStations), ElementsAre("d", "b", "a"))
      << "radio scope drops the city-only match";
  EXPECT_THAT(r.Rank("jazz", scopeAll), ElementsAre("d", "b", "a", "c"));
}

// The genre row and station "a" both equal the query, so both are tier 4 and the genre row goes
// first. The stations follow with tiers 4, 3 and 2.
TEST(SearchRankTest, GenreRowsLeadTheirTierByCount) {
  Ranked r({St("a", "Rock", "rock", {"rock"}), St("b", "Rock One", "rock", {"rock"}),
            St("c", "Hard Rock Cafe", "rock", {"rock"})});
  std::vector<std::string> got = r.Rank("rock");
  // The check stops the test here on an empty result, which the index and the begin() + 1 below
  // could not take.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "genre:rock");
  EXPECT_THAT(std::vector<std::string>(got.begin() + 1, got.end()), ElementsAre("a", "b", "c"));
  EXPECT_THAT(r.Rank("rock", scopeStations), ElementsAre("a", "b", "c"));
}

TEST(SearchRankTest, FiltersAndBlankQueries) {
  catalog::Station a = St("a", "One", "jazz", {"jazz"}), b = St("b", "Two", "jazz", {"jazz"}),
                   c = St("c", "Three", "rock", {"rock"});
  a.CountryCode = "de";
  b.CountryCode = "FR";
  a.Languages = {"pt"};
  b.Languages = {"PT"};
  c.Languages = {"pt-PT"};
  Ranked r({a, b, c});
  filterSet g = filterSet{}.with(filterGenre, "jazz");
  EXPECT_THAT(r.Rank("", scopeAll, g), ElementsAre("a", "b"));
  EXPECT_THAT(r.Rank("", scopeAll, g.with(filterCountry, "DE")), ElementsAre("a"));
  // Only the part before the "-" counts, in any case: "pt-BR" becomes "pt" and meets "pt", "PT"
  // and "pt-PT".
  EXPECT_THAT(r.Rank("", scopeAll, filterSet{}.with(filterLanguage, "pt-BR")),
              ElementsAre("a", "b", "c"));
  EXPECT_TRUE(r.Rank("", scopeAll, filterSet{}.with(filterPodcat, "12")).empty());
  EXPECT_TRUE(r.Rank("  ").empty()) << "no words: no hits";
  EXPECT_TRUE(r.Rank("\u0301").empty()) << "folds to nothing";
}

TEST(SearchRankTest, MemoAnswersTheLastQueryOnly) {
  Ranked r({St("a", "Jazz"), St("b", "Rock")});
  r.Rank("jazz");
  int runs = r.ix.filterRuns();
  r.Rank("jazz");
  EXPECT_EQ(r.ix.filterRuns(), runs);
  r.Rank("rock");
  r.Rank("jazz");
  // The memo holds one query, so "rock" replaces "jazz" and the return to "jazz" runs again: two
  // more runs.
  EXPECT_EQ(r.ix.filterRuns(), runs + 2);
}

TEST(SearchRankTest, PluginRowsCheckedAgainstScopeAndFilters) {
  catalog::Station a = St("a", "Jazz FM", "jazz", {"jazz"}), b = St("b", "City", "rock", {"rock"});
  // Station b matches "jazz" through its city alone, so the stations scope drops it and the full
  // scope keeps it.
  b.City = "jazzville";
  std::vector<rankHit> hits = {{.station = &a, .score = 3},
                               {.station = &b, .score = 1, .custom = true}};
  searchKey k{.query = "jazz", .lang = "en", .scope = scopeStations};
  std::vector<rankHit> got = filterByScope(hits, k);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].station, &a);
  k.scope = scopeAll;
  EXPECT_EQ(filterByScope(hits, k).size(), 2u);
  k.fs = filterSet{}.with(filterGenre, "rock");
  got = filterByScope(hits, k);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].custom) << "kept hits keep their flag";
}

}  // namespace
}  // namespace sonavel::ui
