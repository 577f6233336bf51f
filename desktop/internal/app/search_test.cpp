// Station search: the query the index gets, the rows that come back, and
// the real full-text index over a catalog database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/adapters.h"
#include "app/app.h"
#include "app/fakes_test.h"
#include "catalog/seed.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

// Records each query before it answers, so a test can check what reached the index even when the
// answer is an error. A set err wins over hits, and the limit in the query is ignored.
class FakeIndex final : public SearchIndex {
 public:
  std::vector<SearchHit> hits;
  base::Error err;
  std::vector<SearchQuery> queries;
  base::Result<std::vector<SearchHit>> Search(const base::Context&, const SearchQuery& q) override {
    queries.push_back(q);
    if (err) return err;
    return hits;
  }
};

std::vector<std::string> RowIDs(const std::vector<SearchRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Station.ID);
  return out;
}

TEST(Search, LimitIsClampedTo50) {
  struct Case {
    int in, sent;
  } cases[] = {{0, 50}, {-4, 50}, {51, 50}, {50, 50}, {1, 1}, {7, 7}};
  for (const Case& c : cases) {
    auto app = App::New({St(ID("st", 1)), St(ID("st", 2))}, std::make_shared<FullPlayer>());
    auto index = std::make_shared<FakeIndex>();
    // Two hits come back whatever the limit, so the single row expected for limit 1 can only come
    // from the cut in SearchStations.
    index->hits = {{ID("st", 1), 2}, {ID("st", 2), 1}};
    app->SetSearchIndex(index);
    auto rows = app->SearchStations(kBg, {.Text = "x", .Limit = c.in});
    ASSERT_THAT(rows, IsOk());
    EXPECT_EQ(index->queries.at(0).Limit, c.sent) << c.in;
    EXPECT_EQ(rows->size(), c.in == 1 ? 1u : 2u) << c.in;
  }
}

TEST(Search, CustomStationsAreOfferedAfterTheCallersOwn) {
  std::string c1 = ID("cs", 1), c2 = ID("cs", 2);
  // The list mixes a malformed custom ID, a catalog ID and a repeated custom one. Only the first
  // two are left out: the repeat is offered again under its second name, and the caller's own
  // entry stays in front without being checked.
  auto app = App::New({St(c1, "One"), St("cs_not!valid", "Bad"), St(ID("st", 5)), St(c2, "Two"),
                       St(c1, "One again")},
                      std::make_shared<FullPlayer>());
  auto index = std::make_shared<FakeIndex>();
  app->SetSearchIndex(index);
  ASSERT_THAT(app->SearchStations(kBg, {.Text = "o", .Custom = {{"cs_mine", "Mine"}}}), IsOk());
  std::vector<std::string> offered;
  for (const SearchCustom& c : index->queries.at(0).Custom) offered.push_back(c.ID + " " + c.Name);
  EXPECT_THAT(offered, ElementsAre("cs_mine Mine", c1 + " One", c2 + " Two", c1 + " One again"));
}

TEST(Search, TakenDownAndVanishedHitsAreDropped) {
  std::string down = ID("st", 1), ok = ID("st", 2), gone = ID("st", 3), custom = ID("cs", 4);
  auto app = App::New({St(down), St(ok), St(custom)}, std::make_shared<FullPlayer>());
  // The custom station is marked as taken down too, yet its row is expected below: the takedown
  // list holds back catalog stations only.
  app->SetTakedown({{down, true}, {custom, true}});
  auto index = std::make_shared<FakeIndex>();
  // The hit for gone has no station in the list and there is no repository to load it from. With a
  // limit of 2, the first two hits are dropped and the last two still fill both rows, because
  // dropped hits are not counted.
  index->hits = {{down, 9}, {gone, 8}, {ok, 7, 0, false}, {custom, 6, 0, true}};
  app->SetSearchIndex(index);
  auto rows = app->SearchStations(kBg, {.Text = "x", .Limit = 2});
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(RowIDs(*rows), ElementsAre(ok, custom));
  EXPECT_EQ((*rows)[0].Score, 7);
  EXPECT_TRUE((*rows)[1].Custom);
}

TEST(Search, ErrorsAndTheAppAsAnIndex) {
  auto app = App::New({St(ID("st", 1))}, std::make_shared<FullPlayer>());
  EXPECT_THAT(app->Search(kBg, {.Text = "x"}), ErrorIs(ErrNoSearchIndex));
  auto index = std::make_shared<FakeIndex>();
  // The App lists no station with this ID, so SearchStations would drop the hit; Search has to
  // return it all the same.
  index->hits = {{"st_whatever", 1}};
  app->SetSearchIndex(index);
  // Handed through untouched: no clamp, no custom stations, no filter.
  EXPECT_THAT(app->Search(kBg, {.Text = "x", .Limit = 500}),
              testing::IsOkAndHolds(ElementsAre(SearchHit{"st_whatever", 1})));
  EXPECT_EQ(index->queries.back().Limit, 500);
  EXPECT_THAT(index->queries.back().Custom, IsEmpty());

  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  // The count is taken after the cancel, so an equal count afterwards shows that SearchStations
  // gave up before it asked the index.
  size_t asked = index->queries.size();
  EXPECT_THAT(app->SearchStations(ctx, {.Text = "x"}), ErrorIs(base::ErrCanceled));
  EXPECT_EQ(index->queries.size(), asked);

  // An error from the index has to reach the caller with its text unchanged.
  index->err = base::Error::New("search: #nearby needs a valid location");
  EXPECT_THAT(app->SearchStations(kBg, {.Text = "#nearby"}),
              testing::ErrorHasText("search: #nearby needs a valid location"));
}

// The real index over a catalog database: catalog rows of the hits are
// loaded into the station list, custom stations are matched by name.
TEST(Search, RealIndexOverACatalogDatabase) {
  testing::TempDir dir;
  std::string path = (dir / "catalog.db").string();
  std::vector<catalog::Station> stations;
  // Two of the three stations match the query "jazz"; the rock one shows that the index does
  // filter.
  for (auto [n, name, genre] : {std::tuple{1, "Jazz Cafe", "jazz"},
                                {2, "Rock Antenna", "rock"},
                                {3, "Smooth Jazz Nights", "jazz"}}) {
    catalog::Station s = St(ID("st", n), name, "https://radio.example/" + std::to_string(n));
    s.Genre = genre;
    s.GenreIDs = {genre};
    s.CountryCode = "DE";
    s.Languages = {"de"};
    stations.push_back(s);
  }
  ASSERT_THAT(catalog::buildSeed(path, stations, "2026-01-01.1"), IsOk());
  auto cat = catalog::Catalog::Open(path);
  ASSERT_THAT(cat, IsOk());

  // The App starts with the custom station alone, so a catalog row in the result must have been
  // loaded through the reader during the search.
  auto app = App::New({St(ID("cs", 9), "My Jazz Stream")}, std::make_shared<FullPlayer>());
  app->SetRepository(std::make_shared<FakeReader>(stations), {}, {{ID("st", 3), true}});
  app->SetSearchIndex(NewSearchIndex((*cat)->Handle()));
  auto rows = app->SearchStations(kBg, {.Text = "jazz"});
  ASSERT_THAT(rows, IsOk());
  std::vector<std::string> ids = RowIDs(*rows);
  // Station 3 matches as well but is taken down, so only station 1 and the custom station are
  // left. The order is not part of the check.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(ID("st", 1), ID("cs", 9)));
  for (const SearchRow& r : *rows) EXPECT_EQ(r.Custom, r.Station.ID == ID("cs", 9));
  Model m = app->Model();
  std::vector<std::string> listed;
  for (const auto& s : m.Stations) listed.push_back(s.ID);
  // Station 3 is listed although its row was dropped, because rows are loaded for all hits before
  // the takedown filter runs. Station 2 was no hit and is never loaded.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(ID("cs", 9), ID("st", 1), ID("st", 3)));

  EXPECT_THAT(app->SearchStations(kBg, {.Text = "#nearby jazz"}),
              testing::ErrorIs(search::ErrNearbyLocation));
  EXPECT_THAT(app->SearchStations(kBg, {.Text = ""}), testing::IsOkAndHolds(IsEmpty()));
  // The index was built on this catalog's handle, so the catalog is closed only after the last
  // search.
  base::Ignore((*cat)->Close());
}

}  // namespace
}  // namespace sonavel::app
