// Catalog rows in the database form: which rows are remembered, bounded and
// dropped, browsing, the circular neighbour order and the tray menu.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

// Makes n identifiers with consecutive numbers starting at from, so the tests can tell which rows
// a page holds.
std::vector<std::string> CatalogIDs(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(ID("st", from + i));
  return out;
}

std::vector<catalog::Station> Catalog(int from, int n) {
  std::vector<catalog::Station> out;
  for (const std::string& id : CatalogIDs(from, n)) out.push_back(St(id));
  return out;
}

// Keeps the order of the model's list, which the eviction tests rely on to see which rows went
// first.
std::vector<std::string> Listed(App& app) {
  std::vector<std::string> out;
  for (const auto& s : app.Model().Stations) out.push_back(s.ID);
  return out;
}

bool Has(App& app, const std::string& id) {
  auto l = Listed(app);
  return std::find(l.begin(), l.end(), id) != l.end();
}

TEST(CatalogRows, ReplacingTheReaderClosesOnlyAnotherOne) {
  // Row 2 is also in both readers, yet it must leave the list: rows held before the swap are
  // dropped even if the new catalog has them.
  auto app = App::New({St(ID("cs", 1)), St(ID("st", 2))}, std::make_shared<FullPlayer>());
  auto first = std::make_shared<FakeReader>(Catalog(2, 3));
  auto second = std::make_shared<FakeReader>(Catalog(2, 3));
  app->SetRepository(first, {}, {});
  EXPECT_THAT(Listed(*app), ElementsAre(ID("cs", 1)));  // catalog rows dropped, custom kept
  EXPECT_TRUE(app->DatabaseCatalog());
  // Passing the reader that is already installed must leave it open.
  app->SetRepository(first, {}, {});
  EXPECT_EQ(first->closes, 0);
  // The new reader is in place before the old one closes.
  first->onLookup = [&] { ADD_FAILURE() << "the closed reader was asked"; };
  app->SetRepository(second, {}, {});
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(second->closes, 0);
  // This lookup has to be served by the second reader, since the hook on the first one reports a
  // failure.
  EXPECT_TRUE(app->FullStation(ID("st", 3)));
}

// A browse that brings no new row returns before the favorites are read and before the list is
// rebuilt.
TEST(CatalogRows, RowsAlreadyListedChangeNothing) {
  auto lib = std::make_shared<FakeLibrary>();
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  app->SetRepository(std::make_shared<FakeReader>(Catalog(1, 5)), {}, {});
  ASSERT_THAT(app->BrowseCatalog(kBg, {.Limit = 3, .OrderByID = true}), IsOk());
  Model m = app->Model();
  // Counted after the first model is built, so only reads caused by the second browse and model
  // would show.
  int reads = lib->Reads();
  // These two rows are a subset of the three already listed.
  ASSERT_THAT(app->BrowseCatalog(kBg, {.Limit = 2, .OrderByID = true}), IsOk());
  Model again = app->Model();
  EXPECT_TRUE(again.Stations.SameAs(m.Stations));
  // An unchanged count shows that neither the pin set nor the favorites view was computed again.
  EXPECT_EQ(lib->Reads(), reads);
}

// Two pages bring 300 unpinned rows, 1000 to 1299. The limit of 256 drops the oldest 44, so 1044
// is the first left, behind the custom station.
TEST(CatalogRows, AtMost256UnprotectedRowsTheOldestGoFirst) {
  auto app = App::New({St(ID("cs", 1))}, std::make_shared<FullPlayer>());
  app->SetRepository(std::make_shared<FakeReader>(Catalog(1000, 300)), {}, {});
  auto rows = app->BrowseCatalog(kBg, {.Limit = 200, .OrderByID = true});
  ASSERT_THAT(rows, IsOk());
  // Starts after 1199, where the first page ended, so only 100 rows remain for a limit of 200.
  rows = app->BrowseCatalog(kBg, {.Limit = 200, .AfterID = ID("st", 1199), .OrderByID = true});
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->size(), 100u);  // the browse answers all its rows
  std::vector<std::string> listed = Listed(*app);
  ASSERT_EQ(listed.size(), 257u);
  EXPECT_EQ(listed[0], ID("cs", 1));  // custom stations are never dropped
  EXPECT_EQ(listed[1], ID("st", 1044));
  EXPECT_EQ(listed.back(), ID("st", 1299));
}

// Gives one row each kind of protection, then loads enough unpinned rows to push out whatever
// lacks it.
TEST(CatalogRows, ProtectedRowsStay) {
  std::string fav = ID("st", 1000), recent = ID("st", 1001), playing = ID("st", 1002);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {fav};
  auto player = std::make_shared<FullPlayer>();
  player->Set(playback::State::kPlaying, playing);
  auto app = App::New({}, player);
  // The library is set before the repository, because SetRepository loads the favorites at once.
  app->SetLibrary(lib);
  app->SetRepository(std::make_shared<FakeReader>(Catalog(1000, 600)), {}, {});
  app->KeepCatalogRows({recent});
  // The lookup only brings the row into the list; what protects it later is the player's snapshot
  // naming it as the current station.
  ASSERT_TRUE(app->FullStation(playing));
  // Pins of the popular view: the 32 newest stay pinned.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(app->PopularStations().Has(ID("st", 1100 + i)));
  ASSERT_TRUE(app->PopularStations().Has(ID("st", 1101)));  // present: keeps its place

  // Rows 1200 to 1599 arrive in two pages. With the unpinned 1100 that makes 401 evictable rows,
  // so 145 go, starting from the oldest; the protected rows are older still and would go first
  // without their pins.
  for (int from : {1200, 1400}) {
    ASSERT_THAT(
        app->BrowseCatalog(kBg, {.Limit = 200, .AfterID = ID("st", from - 1), .OrderByID = true}),
        IsOk());
  }
  for (const std::string& id : {fav, recent, playing}) EXPECT_TRUE(Has(*app, id)) << id;
  EXPECT_FALSE(Has(*app, ID("st", 1100)));  // the oldest pin was dropped from the pins
  // Rows 1101 to 1132 are the 32 pins left after the 33rd pushed out the first.
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(Has(*app, ID("st", 1100 + i))) << i;
}

TEST(CatalogRows, KeepCatalogRowsPinsAndLoadsTheFirstFive) {
  auto reader = std::make_shared<FakeReader>(Catalog(1, 10));
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetRepository(reader, {}, {});
  // Eight identifiers are passed, so the last three show that the list is cut at five.
  std::vector<std::string> ids = CatalogIDs(1, 8);
  app->KeepCatalogRows(ids);
  EXPECT_THAT(Listed(*app), ElementsAre(ids[0], ids[1], ids[2], ids[3], ids[4]));
}

TEST(CatalogRows, BatchesOf200) {
  auto reader = std::make_shared<FakeReader>(Catalog(1, 450));
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetRepository(reader, {}, {});
  std::vector<std::string> ids = CatalogIDs(1, 450);
  // The count is taken as a difference, so batch reads made during setup don't matter.
  int before = reader->batches;
  ASSERT_THAT(app->PrepareCatalogRows(kBg, ids), IsOk());
  // 450 identifiers split into 200, 200 and 50.
  EXPECT_EQ(reader->batches - before, 3);
}

TEST(CatalogRows, LookupsThatOverlapACatalogReplacementAreDropped) {
  std::string id = ID("st", 5);
  auto first = std::make_shared<FakeReader>(Catalog(1, 10));
  auto second = std::make_shared<FakeReader>(Catalog(1, 10));
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetRepository(first, {}, {});
  bool replaced = false;
  // Runs in the middle of a lookup and swaps the reader there. The exchange lets it happen once,
  // so later lookups on this reader run undisturbed.
  first->onLookup = [&] {
    if (!std::exchange(replaced, true)) app->SetRepository(second, {}, {});
  };
  // The row exists in both catalogs, but this answer came from the replaced reader, so it is
  // neither returned nor listed.
  EXPECT_FALSE(app->FullStation(id));
  EXPECT_FALSE(Has(*app, id));
  // The same lookup now goes to the second reader with no swap under way, so it succeeds and the
  // row is remembered.
  EXPECT_TRUE(app->FullStation(id));
  EXPECT_TRUE(Has(*app, id));

  // The tray menu read across a replacement is not stored either.
  bool back = false;
  second->onBrowse = [&] {
    if (!std::exchange(back, true)) app->SetRepository(first, {}, {});
  };
  // The browse on the second reader puts the first one back before it returns, so the epoch check
  // discards its rows.
  app->PrimeCatalogMenu(kBg, 10);
  EXPECT_TRUE(app->Model().CatalogMenu.empty());
  app->PrimeCatalogMenu(kBg, 3);
  EXPECT_EQ(app->Model().CatalogMenu.size(), 3u);
  EXPECT_TRUE(app->Model().Stations.empty());  // menu rows are not remembered
}

TEST(CatalogRows, ReaderErrorsAndNoReader) {
  auto reader = std::make_shared<FakeReader>(Catalog(1, 3));
  auto app = App::New({St(ID("cs", 1)), St(ID("cs", 2))}, std::make_shared<FullPlayer>());
  EXPECT_THAT(app->BrowseCatalog(kBg, {}), ErrorIs(ErrNoSearchIndex));
  // A step that stays inside the custom list needs no catalog, so it works without a reader; the
  // next one leaves the list and has to browse.
  EXPECT_THAT(app->NeighborStation(kBg, ID("cs", 1), 1), IsOkAndHolds(ID("cs", 2)));
  EXPECT_THAT(app->NeighborStation(kBg, ID("cs", 2), 1), ErrorIs(ErrNoSearchIndex));
  // Having no reader is not an error here, unlike in BrowseCatalog.
  EXPECT_THAT(app->PrepareCatalogRows(kBg, {ID("st", 1)}), IsOk());
  EXPECT_FALSE(app->CatalogFacets());
  EXPECT_FALSE(app->Model().Catalog);

  app->SetRepository(reader, {}, {});
  app->PrimeCatalogMenu(kBg, 2);
  ASSERT_EQ(app->Model().CatalogMenu.size(), 2u);
  EXPECT_EQ(app->Model().Catalog->Revision, "r1");
  // From here on the reader's reads fail, and its error text must reach the caller unchanged.
  reader->fail = true;
  EXPECT_THAT(app->BrowseCatalog(kBg, {}), ErrorHasText("catalog: database is locked"));
  EXPECT_THAT(app->NeighborStation(kBg, "", 1), ErrorHasText("catalog: database is locked"));
  app->PrimeCatalogMenu(kBg, 3);
  EXPECT_EQ(app->Model().CatalogMenu.size(), 2u);  // the old rows stay
}

// The ring is s1, s2, s3, c1, c2 and back to s1. Each case takes one step from current and names
// the station expected.
TEST(NeighborStation, CircularOrderCatalogThenCustom) {
  std::string c1 = ID("cs", 1), c2 = ID("cs", 2);
  std::string s1 = ID("st", 1), s2 = ID("st", 2), s3 = ID("st", 3);
  struct Case {
    const char* name;
    bool custom, catalog;
    // Empty or unknown values restart at the first catalog row, which is why both expect s1
    // although delta is -1.
    std::string current;
    int delta;
    // Empty when neither catalog nor custom stations exist; that is a successful result and not an
    // error.
    std::string want;
  } cases[] = {
      {"empty current", true, true, "", -1, s1},
      {"unknown current", true, true, ID("st", 99), -1, s1},
      {"catalog forward", true, true, s1, 1, s2},
      {"catalog backward", true, true, s3, -1, s2},
      {"last catalog forward", true, true, s3, 1, c1},
      {"custom forward", true, true, c1, 1, c2},
      {"custom by two", true, true, c1, 2, s1},
      {"last custom forward wraps", true, true, c2, 1, s1},
      {"first custom backward", true, true, c1, -1, s3},
      {"first catalog backward", true, true, s1, -1, c2},
      {"no custom: forward wraps", false, true, s3, 1, s1},
      {"no custom: backward wraps", false, true, s1, -1, s3},
      {"nothing at all", false, false, "", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<catalog::Station> custom;
    if (c.custom) custom = {St(c1), St(c2)};
    // A new App for each case keeps rows remembered by an earlier step out of the next one.
    auto app = App::New(custom, std::make_shared<FullPlayer>());
    std::vector<catalog::Station> cat;
    // Stored out of order on purpose, so the expected neighbours depend on ordering by identifier
    // and not on storage order.
    if (c.catalog) cat = {St(s3), St(s1), St(s2)};
    app->SetRepository(std::make_shared<FakeReader>(cat), {}, {});
    EXPECT_THAT(app->NeighborStation(kBg, c.current, c.delta), IsOkAndHolds(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::app
