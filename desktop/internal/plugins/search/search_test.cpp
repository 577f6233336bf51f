/*
 * Checks the search plugin by scripting its ports and comparing the hits it returns with the
 * expected tiers and order. A test fills the station list and the index's answer first, then
 * searches, then looks at the hits and at what the ports recorded. The fixture supplies an index,
 * a source and a history; the database test builds its own plugin around a source that also offers
 * a catalog. The last test replaces the script with the seed catalog and its real full-text index,
 * where it checks ordering rules instead of exact lists.
 */
#include "plugins/search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/folder.h"
#include "catalog/reader.h"
#include "search/search.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::search {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context kBg = base::Context::Background();

// The first genre also becomes the station's main Genre. Without genres both stay empty, which
// lets a test set Genre or Categories alone and see that field match by itself.
cat::Station St(std::string id, std::string name, std::vector<std::string> genres = {}) {
  cat::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.GenreIDs = std::move(genres);
  if (!s.GenreIDs.empty()) s.Genre = s.GenreIDs[0];
  return s;
}

// Returns the scripted hits whatever the query or limit, so tiers, order and cut-offs seen in the
// results are the plugin's work. The query is recorded before a scripted failure is returned.
class ScriptedIndex final : public Index {
 public:
  base::Result<std::vector<IndexHit>> Search(const base::Context&, const IndexQuery& q) override {
    queries.push_back(q);
    if (fail) return fail;
    return hits;
  }
  std::vector<IndexHit> hits;
  std::vector<IndexQuery> queries;
  // A default error means success; tests assign {} to end a failure.
  base::Error fail;
};

class ListSource : public Source {
 public:
  std::vector<std::string> Favorites() override { return favorites; }
  std::shared_ptr<const std::vector<cat::Station>> Stations() override { return stations; }
  std::shared_ptr<const TakenDownMap> TakenDown() override { return down; }
  // Allocates a new list each time, which is what tells the plugin to rebuild its identifier
  // index. Until the first call the list is null.
  void Set(std::vector<cat::Station> list) {
    stations = std::make_shared<const std::vector<cat::Station>>(std::move(list));
  }
  std::vector<std::string> favorites;
  std::shared_ptr<const std::vector<cat::Station>> stations;
  std::shared_ptr<const TakenDownMap> down = std::make_shared<const TakenDownMap>();
};

// A database catalog: browsing is scripted and recorded.
class DatabaseSource final : public ListSource, public databaseSource {
 public:
  // Applies neither filter, limit nor offset: what the plugin asked for has to be checked in
  // browsed, not in the result.
  base::Result<std::vector<cat::Station>> BrowseCatalog(const base::Context&,
                                                        const cat::StationQuery& q) override {
    browsed.push_back(q);
    return browse;
  }
  std::shared_ptr<const cat::Facets> CatalogFacets() override { return facets; }
  bool DatabaseCatalog() override { return on; }
  // Searches the list given to Set, which must therefore have been called.
  std::optional<cat::Station> Station(std::string_view id) override {
    for (const auto& s : *stations) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  // Switching this off while a plugin is in use turns the object back into a plain source, since
  // the plugin asks again on every call.
  bool on = true;
  std::vector<cat::Station> browse;
  std::vector<cat::StationQuery> browsed;
  std::shared_ptr<const cat::Facets> facets = std::make_shared<const cat::Facets>();
};

class RecordingHistory final : public History {
 public:
  // A failed call leaves added unchanged, so the list holds just the successful records.
  base::Result<void> AddSearch(std::string_view q) override {
    if (fail) return fail;
    added.emplace_back(q);
    return base::Ok();
  }
  std::vector<std::string> added;
  base::Error fail;
};

// Gives a line such as "Jazz FM 3" or "genre jazz 4", where the number is the tier, not a genre's
// station count. Stations sharing a name look alike here, so their order needs a check of the
// identifiers.
std::vector<std::string> Describe(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) {
    out.push_back((h.Station ? h.Station->Name : "genre " + h.Genre->ID) + " " +
                  std::to_string(h.Tier));
  }
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. After
  // an error the test goes on with an empty list, so check the size before indexing.
  std::vector<Hit> Run(Request r) {
    base::Result<std::vector<Hit>> got = plugin_.Search(kBg, r);
    EXPECT_THAT(got, IsOk());
    return got ? *got : std::vector<Hit>();
  }
  // Makes the index answer with the whole current list in list order. Call it after Set; a later
  // Set does not change the scripted hits.
  void IndexAll() {
    index_->hits.clear();
    for (const auto& s : *source_->stations) index_->hits.push_back({.StationID = s.ID});
  }
  std::shared_ptr<ScriptedIndex> index_ = std::make_shared<ScriptedIndex>();
  std::shared_ptr<ListSource> source_ = std::make_shared<ListSource>();
  std::shared_ptr<RecordingHistory> history_ = std::make_shared<RecordingHistory>();
  // Has to stay below the three ports, because members are initialised in declaration order and
  // the plugin takes its pointers from them. Each test gets a new fixture, so no committed query
  // carries over.
  Plugin plugin_{index_, source_, history_};
};

// In "Jazzy Cafeteria" both query words begin a word, giving tier 2. "Bigjazz Cafe" has "jazz"
// only inside a word, giving 1. "News Talk" contains neither but stays with tier 0, because the
// index returned it.
TEST_F(SearchTest, WordsBeginningWordsAreTierTwo) {
  source_->Set({St("st_1", "Bigjazz Cafe"), St("st_2", "Cafe Jazz Lounge"),
                St("st_3", "Jazzy Cafeteria"), St("st_4", "News Talk")});
  IndexAll();
  EXPECT_THAT(
      Describe(Run({.Text = "jazz  cafe", .Scope = ScopeStations})),
      ElementsAre("Cafe Jazz Lounge 2", "Jazzy Cafeteria 2", "Bigjazz Cafe 1", "News Talk 0"));
  // The index gets the text as typed, without a point.
  ASSERT_EQ(index_->queries.size(), 1u);
  EXPECT_EQ(index_->queries[0].Text, "jazz  cafe");
  EXPECT_FALSE(index_->queries[0].Near);
  // The request left its limit at 0, which reaches the index as 50.
  EXPECT_EQ(index_->queries[0].Limit, 50);
}

TEST_F(SearchTest, GenresLeadTheirTierByCount) {
  source_->Set({St("st_1", "Jazz FM", {"jazz"}), St("st_2", "JAZZ", {"jazz"}),
                St("st_3", "Smooth", {"jazz", "blues"}), St("st_4", "Rocky", {"rock"}),
                St("st_5", "Rock Two", {"rock"})});
  IndexAll();
  // A query equal to a genre's English name: the genre before the station
  // whose name equals the query; a name beginning with it is tier 3.
  std::vector<Hit> hits = Run({.Text = "Jazz", .Lang = "en"});
  // Tiers come from names alone: "Smooth" carries the jazz genre and still gets 0. The rock genre
  // is absent because its name does not match the query.
  EXPECT_THAT(Describe(hits), ElementsAre("genre jazz 4", "JAZZ 4", "Jazz FM 3", "Smooth 0",
                                          "Rocky 0", "Rock Two 0"));
  ASSERT_TRUE(hits[0].Genre);
  // st_1, st_2 and st_3 list jazz among their genres, so blues coming second on st_3 does not hide
  // it from the count.
  EXPECT_EQ(hits[0].Genre->Count, 3);
  EXPECT_FALSE(hits[0].Station);
  // Scope 2: genres only. "ro" begins "rock" (count 2) and "rock and roll"…:
  // equal tiers are ordered by station count.
  source_->Set({St("st_1", "A", {"rock"}), St("st_2", "B", {"rock"}), St("st_3", "C", {"rnb"}),
                St("st_4", "D", {"romance"})});
  hits = Run({.Text = "ro", .Lang = "en", .Scope = ScopeGenres});
  ASSERT_FALSE(hits.empty());
  // Checks the ordering rule between neighbours instead of an exact list: tiers may not rise, and
  // within one tier counts may not rise.
  for (size_t i = 1; i < hits.size(); ++i) {
    ASSERT_TRUE(hits[i].Genre);
    if (hits[i].Tier == hits[i - 1].Tier) {
      EXPECT_GE(hits[i - 1].Genre->Count, hits[i].Genre->Count);
    }
    EXPECT_LE(hits[i].Tier, hits[i - 1].Tier);
  }
  EXPECT_EQ(hits[0].Genre->ID, "rock");
  // The one query recorded is from the first search of this test.
  EXPECT_EQ(index_->queries.size(), 1u) << "scope 2 never asks the index";
}

TEST_F(SearchTest, NearbyGoesToTheIndexInItsOrder) {
  std::vector<cat::Station> list;
  for (int i = 0; i < 60; ++i)
    list.push_back(St("st_" + std::to_string(100 + i), "Jazz " + std::to_string(i), {"jazz"}));
  source_->Set(list);
  // Scripts the hits nearest first, against list order: i = 59 gives st_159 at 41 km and i = 0
  // gives st_100 at 100 km. A plugin that re-sorted by name or list position would be caught.
  for (int i = 59; i >= 0; --i) {
    index_->hits.push_back({.StationID = "st_" + std::to_string(100 + i), .DistanceKM = 100.0 - i});
  }
  // The keyword is recognised in capitals, and the limit of 200 falls back to 50, which cuts the
  // 60 scripted hits.
  std::vector<Hit> hits = Run({.Text = "#NEARBY jazz", .Near = Point{52.5, 13.4}, .Limit = 200});
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_EQ(hits[0].Station->ID, "st_159");
  EXPECT_EQ(hits[0].DistanceKM, 41.0);
  for (const Hit& h : hits) {
    EXPECT_TRUE(h.Station) << "no genres in a nearby search";
    // Each name begins with "Jazz", yet nearby hits are not ranked by name and keep tier 0.
    EXPECT_EQ(h.Tier, 0);
  }
  ASSERT_EQ(index_->queries.size(), 1u);
  EXPECT_EQ(index_->queries[0].Text, "#NEARBY jazz");
  ASSERT_TRUE(index_->queries[0].Near);
  EXPECT_EQ(index_->queries[0].Near->Lat, 52.5);
  EXPECT_EQ(index_->queries[0].Limit, 50);
  // Only the nearby word, or only punctuation: nothing, and no index call.
  EXPECT_THAT(Run({.Text = "#nearby", .Near = Point{1, 2}}), IsEmpty());
  EXPECT_THAT(Run({.Text = " !?-- "}), IsEmpty());
  // Still the single query from the first search, so neither empty case reached the index.
  EXPECT_EQ(index_->queries.size(), 1u);
}

TEST_F(SearchTest, LimitsAndGenreBrowsePages) {
  std::vector<cat::Station> list;
  // Starting at 1000 gives every name four digits, so sorting names as text matches numeric order.
  for (int i = 0; i < 250; ++i) {
    list.push_back(
        St("st_" + std::to_string(1000 + i), "Station " + std::to_string(1000 + i), {"jazz"}));
  }
  source_->Set(list);
  IndexAll();
  // Zero, too large and negative limits are each replaced by 50, not clamped to the nearest bound.
  for (int limit : {0, 200, -3}) {
    EXPECT_EQ(Run({.Text = "station", .Scope = ScopeStations, .Limit = limit}).size(), 50u)
        << limit;
  }
  EXPECT_EQ(Run({.Text = "station", .Scope = ScopeStations, .Limit = 7}).size(), 7u);
  // Genre browse: pages of 100 for limit 0, sorted by name, then empty.
  std::vector<Hit> page = Run({.Text = "Jazz", .Scope = ScopeGenreBrowse, .Limit = 0, .Offset = 0});
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page[0].Station->ID, "st_1000");
  EXPECT_EQ(page[0].Tier, 4);
  // Offset 200 of 250 matches leaves a last page of 50; offset 250 below is just past the end and
  // gives an empty page, not an error.
  page = Run({.Text = "Jazz", .Scope = ScopeGenreBrowse, .Limit = 0, .Offset = 200});
  EXPECT_EQ(page.size(), 50u);
  EXPECT_THAT(Run({.Text = "Jazz", .Scope = ScopeGenreBrowse, .Offset = 250}), IsEmpty());
  // A negative offset still yields a full first page.
  EXPECT_EQ(Run({.Text = "Jazz", .Scope = ScopeGenreBrowse, .Offset = -5}).size(), 100u);
  EXPECT_THAT(Run({.Text = "polka", .Scope = ScopeGenreBrowse}), IsEmpty());
}

TEST_F(SearchTest, GenreBrowseRanksByTierNameAndID) {
  // Has no genre identifiers, so its tier 4 can come only from the category "Jazz", which folds to
  // the query. The next station matches through its Genre text alone: "jazzy vibes" begins with
  // the query, hence tier 3.
  cat::Station cats = St("st_4", "Alpha", {});
  cats.Categories = {"Jazz"};
  cat::Station byGenreText = St("st_5", "Beta", {});
  byGenreText.Genre = "jazzy vibes";
  // st_3 stands before st_2 and both are called "Zulu", so the identifier has to decide between
  // them.
  source_->Set({St("st_3", "Zulu", {"jazz"}), St("st_2", "Zulu", {"jazz"}), cats, byGenreText,
                St("st_1", "Rock", {"rock"})});
  // An entry holding false does not take the station down; the same entry set to true below
  // removes it.
  source_->down = std::make_shared<const TakenDownMap>(TakenDownMap{{"st_4", false}});
  EXPECT_THAT(Describe(Run({.Text = "jazz", .Lang = "en", .Scope = ScopeGenreBrowse})),
              ElementsAre("Alpha 4", "Zulu 4", "Zulu 4", "Beta 3"));
  std::vector<Hit> hits = Run({.Text = "jazz", .Lang = "en", .Scope = ScopeGenreBrowse});
  EXPECT_EQ(hits[1].Station->ID, "st_2");
  source_->down = std::make_shared<const TakenDownMap>(TakenDownMap{{"st_4", true}});
  EXPECT_EQ(Run({.Text = "jazz", .Lang = "en", .Scope = ScopeGenreBrowse}).size(), 3u);
}

TEST_F(SearchTest, FavouritesOnly) {
  // Matches through its tagline and not its name, so it is kept as a favourite but with tier 0.
  cat::Station tagged = St("st_3", "Morning Show");
  tagged.Taglines = {{"en", "The best jazz"}};
  source_->Set({St("st_1", "Jazz One"), St("st_2", "Jazz Two"), tagged, St("st_4", "Rock")});
  // Of the five, st_4 does not match, st_gone is not in the list and st_1 is taken down, which
  // leaves st_2 and st_3.
  source_->favorites = {"st_4", "st_2", "st_gone", "st_3", "st_1"};
  source_->down = std::make_shared<const TakenDownMap>(TakenDownMap{{"st_1", true}});
  EXPECT_THAT(Describe(Run({.Text = "jazz", .Lang = "en", .Scope = ScopeFavorites})),
              ElementsAre("Jazz Two 3", "Morning Show 0"));
  EXPECT_TRUE(index_->queries.empty());
}

TEST_F(SearchTest, DatabaseBrowses) {
  auto db = std::make_shared<DatabaseSource>();
  db->Set({St("st_1", "Jazz", {"jazz"})});
  // The facets say 4 stations for jazz while the list holds one, and they name two genres the list
  // lacks, so results drawn from the facets can be told apart.
  db->facets = std::make_shared<const cat::Facets>(
      cat::Facets{.Genres = {{"rock", 9}, {"jazz", 4}, {"jazzy-vibes", 2}}});
  db->browse = {St("st_7", "Seven"), St("st_8", "Eight")};
  // Take-downs apply to database pages too: st_8 is missing from the browses below.
  db->down = std::make_shared<const TakenDownMap>(TakenDownMap{{"st_8", true}});
  Plugin p(index_, db, history_);
  auto run = [&](Request r) {
    auto got = p.Search(kBg, r);
    EXPECT_THAT(got, IsOk());
    return got ? Describe(*got) : std::vector<std::string>();
  };
  // Countries and languages: the codes filter, the words do not.
  EXPECT_THAT(run({.Text = "anything",
                   .Scope = ScopeCountries,
                   .Limit = 500,
                   .Offset = 3,
                   .Codes = {"DE", "AT"}}),
              ElementsAre("Seven 0"));
  ASSERT_EQ(db->browsed.size(), 1u);
  EXPECT_THAT(db->browsed[0].Countries, ElementsAre("DE", "AT"));
  // The limit of 500 becomes the page size of 100, while the offset goes through unchanged.
  EXPECT_EQ(db->browsed[0].Limit, 100);
  EXPECT_EQ(db->browsed[0].Offset, 3);
  EXPECT_THAT(run({.Text = "x", .Scope = ScopeLanguages, .Codes = {"de"}}), ElementsAre("Seven 0"));
  EXPECT_THAT(db->browsed[1].Languages, ElementsAre("de"));
  // No codes, or no words: nothing asked.
  EXPECT_THAT(run({.Text = "x", .Scope = ScopeLanguages}), IsEmpty());
  EXPECT_THAT(run({.Text = "", .Scope = ScopeCountries, .Codes = {"DE"}}), IsEmpty());
  EXPECT_EQ(db->browsed.size(), 2u);
  // Genre browse asks for the genres whose names match.
  EXPECT_THAT(run({.Text = "jazz", .Lang = "en", .Scope = ScopeGenreBrowse}),
              ElementsAre("Seven 0"));
  // "rock" is left out although its count is the highest, because the name has to match.
  // "jazzy-vibes" matches by its beginning.
  EXPECT_THAT(db->browsed[2].Genres, ElementsAre("jazz", "jazzy-vibes"));
  EXPECT_THAT(run({.Text = "polka", .Scope = ScopeGenreBrowse}), IsEmpty());
  // Genre counts come from the facets; stations are looked up in the database.
  index_->hits = {{.StationID = "st_1"}, {.StationID = "st_unknown"}};
  // The identifier st_unknown is found nowhere and is dropped without an error. The 4 after "genre
  // jazz" is its tier.
  EXPECT_THAT(run({.Text = "jazz", .Lang = "en"}),
              ElementsAre("genre jazz 4", "Jazz 4", "genre jazzy-vibes 3"));
  // Off: scope 5 is an ordinary index search.
  db->on = false;
  // The codes are ignored here and the scripted index answers; no genre appears, as in a search
  // for stations only.
  EXPECT_THAT(run({.Text = "jazz", .Scope = ScopeCountries, .Codes = {"DE"}}),
              ElementsAre("Jazz 4"));
  // Two code browses and one genre browse: the "polka" search, which matched no genre, asked the
  // database nothing.
  EXPECT_EQ(db->browsed.size(), 3u);
}

TEST_F(SearchTest, ErrorsAndTheIdentifierIndex) {
  source_->Set({St("st_1", "One")});
  // st_2 is not in the first list, so it is skipped until the second list brings it in.
  index_->hits = {{.StationID = "st_2"}, {.StationID = "st_1"}};
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  // The context is already cancelled when Search is entered, and its own error comes back.
  EXPECT_THAT(plugin_.Search(ctx, {.Text = "one"}), ErrorIs(base::ErrCanceled));
  index_->fail = base::Error::New("search: database closed");
  EXPECT_THAT(plugin_.Search(kBg, {.Text = "one"}), ErrorHasText("search: database closed"));
  index_->fail = {};
  EXPECT_THAT(Describe(Run({.Text = "one", .Scope = ScopeStations})), ElementsAre("One 4"));
  // Another station list: the index is built anew.
  source_->Set({St("st_2", "Two"), St("st_1", "One again")});
  EXPECT_THAT(Describe(Run({.Text = "one", .Scope = ScopeStations})),
              ElementsAre("One again 3", "Two 0"));
}

TEST_F(SearchTest, CommitRecordsDistinctQueries) {
  // The blanks around the query are trimmed but its capitals are kept. The next commit folds to
  // the same words and is not recorded, and the one after folds to nothing.
  EXPECT_THAT(plugin_.Commit("  Jazz FM "), IsOk());
  EXPECT_THAT(plugin_.Commit("jazz fm"), IsOk());
  EXPECT_THAT(plugin_.Commit(" \t "), IsOk());
  EXPECT_THAT(history_->added, ElementsAre("Jazz FM"));
  plugin_.ResetHistory();
  EXPECT_THAT(plugin_.Commit("jazz fm"), IsOk());
  EXPECT_THAT(history_->added, ElementsAre("Jazz FM", "jazz fm"));
  // A failing history: the error, and the query is tried again next time.
  history_->fail = base::Error::New("library: disk full");
  // A query counts as the last one only after the history accepted it. Were it remembered on
  // failure, the repeat below would be taken for a duplicate and lost.
  EXPECT_THAT(plugin_.Commit("rock"), ErrorHasText("library: disk full"));
  history_->fail = {};
  EXPECT_THAT(plugin_.Commit("rock"), IsOk());
  EXPECT_THAT(history_->added, ElementsAre("Jazz FM", "jazz fm", "rock"));
  // A panel-only plugin without history records nothing and fails nothing.
  Plugin panel(index_, source_, nullptr);
  EXPECT_THAT(panel.Commit("rock"), IsOk());
}

TEST(OptionsTest, RanksAndDrops) {
  std::vector<Option> opts = {{"rd", {"radio deutsch"}},
                              {"en", {"english", "englisch"}},
                              {"de", {"deutsch", "german"}},
                              {"xx", {"index de"}},
                              {"nd", {"node"}}};
  // "de" begins the key "deutsch" (rank 0). It begins a word in "radio deutsch" and "index de"
  // (rank 1, kept in input order) and lies inside "node" (rank 2). "index" also contains "de", but
  // the better rank counts. Neither key of "en" contains it, so that option is dropped.
  EXPECT_THAT(Options(opts, "De"),
              ElementsAre(Option{"de", {"deutsch", "german"}}, Option{"rd", {"radio deutsch"}},
                          Option{"xx", {"index de"}}, Option{"nd", {"node"}}));
  // This query folds to nothing, so the whole list comes back in its original order.
  EXPECT_EQ(Options(opts, " - "), opts);
  EXPECT_THAT(Options(opts, "zz"), IsEmpty());
}

TEST(SearchDescriptorTest, Fixed) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.search");
  EXPECT_TRUE(d.Active);
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.search.field");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.search.scope");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.search.results");
}

// ---- over the seed catalog and its full-text index ----

class IndexOver final : public Index {
 public:
  explicit IndexOver(std::shared_ptr<::sonavel::search::Index> ix) : ix_(std::move(ix)) {}
  base::Result<std::vector<IndexHit>> Search(const base::Context& ctx,
                                             const IndexQuery& q) override {
    ::sonavel::search::Query sq{.Text = q.Text, .Limit = q.Limit};
    // The point is copied into the index's own type when there is one; otherwise the query stays
    // without a position.
    if (q.Near) sq.Near = ::sonavel::search::Point{q.Near->Lat, q.Near->Lon};
    SONAVEL_ASSIGN_OR_RETURN(auto hits, ix_->Search(ctx, sq));
    std::vector<IndexHit> out;
    for (const auto& h : hits) out.push_back({h.StationID, h.Score, h.DistanceKM, h.Custom});
    return out;
  }

 private:
  std::shared_ptr<::sonavel::search::Index> ix_;
};

TEST(SeedSearchTest, JazzOverTheSeedCatalog) {
  // Declared first and so destroyed last, after the store and catalog that use files in the
  // directory.
  testing::TempDir dir;
  cat::Store store(dir / "catalog");
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  auto catalog = store.OpenActive();
  ASSERT_THAT(catalog, IsOk());
  auto stations = (*catalog)->Stations();
  ASSERT_THAT(stations, IsOk());
  auto source = std::make_shared<ListSource>();
  source->Set(*stations);
  auto index = std::make_shared<IndexOver>(
      ::sonavel::search::New((*catalog)->Handle(), ::sonavel::search::DefaultConfig()));
  Plugin p(index, source, nullptr);

  // The language must agree with the NameFor("en") calls below, which recompute the folded names
  // that the tiers were based on.
  auto hits = p.Search(kBg, {.Text = "Jazz", .Lang = "en", .Limit = 50});
  ASSERT_THAT(hits, IsOk());
  ASSERT_FALSE(hits->empty());
  ASSERT_TRUE((*hits)[0].Genre);
  EXPECT_EQ((*hits)[0].Genre->ID, "jazz");
  EXPECT_EQ((*hits)[0].Tier, 4);
  int stationsSeen = 0;
  for (size_t i = 0; i < hits->size(); ++i) {
    const Hit& h = (*hits)[i];
    if (i > 0) {
      EXPECT_LE(h.Tier, (*hits)[i - 1].Tier);
    }
    if (h.Station) {
      ++stationsSeen;
      std::string name = ::sonavel::search::Fold(h.Station->NameFor("en"));
      if (h.Tier == 3) {
        EXPECT_TRUE(name.starts_with("jazz")) << name;
      }
      // The query is a single word, so any tier from 1 upwards means that the folded name contains
      // it.
      if (h.Tier >= 1) {
        EXPECT_NE(name.find("jazz"), std::string::npos) << name;
      }
    } else if (i > 0 && (*hits)[i - 1].Station) {
      // Reached for a genre directly after a station: it must open a lower tier, since genres come
      // first within their own.
      EXPECT_LT(h.Tier, (*hits)[i - 1].Tier) << "genres lead their tier";
    }
  }
  // Without this the name checks in the loop would pass unnoticed on a result made up of genres
  // alone.
  EXPECT_GT(stationsSeen, 0);

  // Genre browse over the seed list: every row matches, in tier then name order.
  auto page = p.Search(kBg, {.Text = "rock", .Lang = "en", .Scope = ScopeGenreBrowse});
  ASSERT_THAT(page, IsOk());
  ASSERT_FALSE(page->empty());
  for (size_t i = 1; i < page->size(); ++i) {
    const Hit& a = (*page)[i - 1];
    const Hit& b = (*page)[i];
    ASSERT_GE(a.Tier, b.Tier);
    if (a.Tier == b.Tier) {
      // Compares folded names, as the plugin sorts; equal names are allowed because the identifier
      // then decides.
      EXPECT_LE(::sonavel::search::Fold(a.Station->NameFor("en")),
                ::sonavel::search::Fold(b.Station->NameFor("en")));
    }
  }
}

}  // namespace
}  // namespace sonavel::plugins::search
