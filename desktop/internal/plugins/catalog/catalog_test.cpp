// The catalog plugin over the seed catalog, on both paths: in memory over
// the seed's station list, and through the catalog database's repository.
#include "plugins/catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/unicode/case.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::catalog {
namespace {

using contracts::stations::StationRef;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// The station state in memory.
class MemoryPort : public Port {
 public:
  // The maps and the list are handed out as these same shared objects, not as copies, so a test
  // may change them after building a Plugin and the next call sees the change.
  std::shared_ptr<AliasMap> aliases = std::make_shared<AliasMap>();
  std::shared_ptr<std::vector<cat::Station>> stations =
      std::make_shared<std::vector<cat::Station>>();
  std::shared_ptr<TakenDownMap> down = std::make_shared<TakenDownMap>();
  std::shared_ptr<const AliasMap> Aliases() override { return aliases; }
  std::shared_ptr<const std::vector<cat::Station>> Stations() override { return stations; }
  std::shared_ptr<const TakenDownMap> TakenDown() override { return down; }
};

// The same, with the catalog database's repository behind it.
class DatabaseBacked final : public MemoryPort, public DatabasePort, public StationReader {
 public:
  explicit DatabaseBacked(std::shared_ptr<cat::Repository> repo) : repo_(std::move(repo)) {}
  // What DatabaseCatalog() answers. False sends Browse to the in-memory path although the object
  // still offers DatabasePort.
  bool on = true;
  base::Result<std::vector<cat::Station>> BrowseCatalog(const base::Context& ctx,
                                                        const cat::StationQuery& q) override {
    return repo_->Browse(ctx, q);
  }
  std::shared_ptr<const cat::Facets> CatalogFacets() override {
    return std::make_shared<cat::Facets>(repo_->Facets());
  }
  bool DatabaseCatalog() override { return on; }
  // Answers from the repository alone: a station pushed onto the inherited list is not found here.
  std::optional<cat::Station> Station(std::string_view id) override { return repo_->Station(id); }

 private:
  std::shared_ptr<cat::Repository> repo_;
};

// A database that answers fixed rows, or fails.
class FixedDatabase final : public MemoryPort, public DatabasePort {
 public:
  // Returned whole whatever the query asks, with neither genre nor limit applied, so a test can
  // tell the row count from the total.
  std::vector<cat::Station> rows;
  bool fail = false;
  cat::Facets facets;
  base::Result<std::vector<cat::Station>> BrowseCatalog(const base::Context&,
                                                        const cat::StationQuery&) override {
    if (fail) return base::Error::New("catalog: database is locked");
    return rows;
  }
  std::shared_ptr<const cat::Facets> CatalogFacets() override {
    return std::make_shared<cat::Facets>(facets);
  }
  bool DatabaseCatalog() override { return true; }
};

// The seed catalog is loaded once for the suite and read in two ways: through repo_ for the
// database path and as the plain list seed_ for the memory path. Tests change only their own port,
// so they don't affect one another.
class CatalogPluginTest : public ::testing::Test {
 protected:
  // LoadOnDemand runs first, and the store is then opened on the same directory. A failed
  // assertion leaves this function at once, with the later pointers still null.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto loaded = cat::LoadOnDemand(*dir_ / "catalog");
    ASSERT_THAT(loaded, IsOk());
    repo_ = new std::shared_ptr<cat::Repository>(loaded->Repository);
    auto opened = cat::Store(*dir_ / "catalog").OpenActive();
    ASSERT_THAT(opened, IsOk());
    auto stations = (*opened)->Stations();
    ASSERT_THAT(stations, IsOk());
    seed_ = new std::vector<cat::Station>(*stations);
  }
  // Reverse order of creation: the directory goes last, after the repository loaded from it.
  // Deleting a null pointer does nothing, so this also works after a setup that stopped early.
  static void TearDownTestSuite() {
    delete seed_;
    delete repo_;
    delete dir_;
  }
  // The seed is copied into the port's own vector, so clearing or resizing it leaves seed_ whole
  // for the next test.
  std::shared_ptr<MemoryPort> Memory() {
    auto p = std::make_shared<MemoryPort>();
    *p->stations = *seed_;
    return p;
  }
  // The repository is shared with the other tests, while the station list, the aliases and the
  // take-down map belong to this port.
  std::shared_ptr<DatabaseBacked> Database() {
    auto p = std::make_shared<DatabaseBacked>(*repo_);
    *p->stations = *seed_;
    return p;
  }
  // Throws std::out_of_range when the seed has no station at i.
  static const cat::Station& SeedAt(size_t i) { return seed_->at(i); }

  static testing::TempDir* dir_;
  static std::shared_ptr<cat::Repository>* repo_;
  static std::vector<cat::Station>* seed_;
};
testing::TempDir* CatalogPluginTest::dir_ = nullptr;
std::shared_ptr<cat::Repository>* CatalogPluginTest::repo_ = nullptr;
std::vector<cat::Station>* CatalogPluginTest::seed_ = nullptr;

// The station IDs in row order, so one comparison checks both membership and sorting.
std::vector<std::string> IDs(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.Ref.ID);
  return out;
}

TEST_F(CatalogPluginTest, Descriptor) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.catalog");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.catalog.genreCloud");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.catalog.status");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.catalog.stationRows");
  EXPECT_TRUE(d.Data.empty() && d.Commands.empty() && !d.Lifecycle.Start);
  EXPECT_EQ(NotAvailable("ru"), "Недоступно");
  // The language is compared as a whole: a regional tag such as "ru-RU" gets the English label.
  EXPECT_EQ(NotAvailable("ru-RU"), "Not available");
  EXPECT_EQ(NotAvailable(""), "Not available");
}

TEST_F(CatalogPluginTest, InMemoryBrowseWindowAndOrder) {
  auto port = Memory();
  const int64_t n = static_cast<int64_t>(seed_->size());
  // The window cases need a long list: with more than 500 stations a limit of 500 could be filled,
  // so getting 200 rows shows the cap and not the end of the list.
  ASSERT_GT(n, 500);
  Plugin p(port);

  struct Case {
    int offset, limit;
    size_t rows;
  };
  // Limits 0 and -3 become 50, and 500 becomes 200. An offset of n - 3 with limit 10 leaves 3
  // rows, and n + 10 leaves none, yet the total stays n in each case.
  const Case cases[] = {{0, 0, 50},
                        {0, -3, 50},
                        {0, 500, 200},
                        {0, 7, 7},
                        {-5, 10, 10},
                        {static_cast<int>(n) + 10, 10, 0},
                        {static_cast<int>(n) - 3, 10, 3}};
  // The reference for the offset of -5: it must give these same ten rows, not the five that a
  // window from -5 to 5 would cover.
  const std::vector<Row> first = p.Browse({.Lang = "en", .Limit = 10}).Rows;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    Page page = p.Browse({.Lang = "en", .Offset = c.offset, .Limit = c.limit});
    EXPECT_EQ(page.Rows.size(), c.rows);
    EXPECT_EQ(page.Total, n);
    if (c.offset < 0) {
      EXPECT_EQ(IDs(page.Rows), IDs(first));
    }
  }

  // Sorted by lower-cased localised name, then ID.
  Page all = p.Browse({.Lang = "en", .Limit = 200});
  // Compares each row with the one before it, hence the start at 1. Equal lower-cased names are
  // allowed only with rising IDs.
  for (size_t i = 1; i < all.Rows.size(); ++i) {
    std::string a = base::unicode::SimpleLower(all.Rows[i - 1].Name);
    std::string b = base::unicode::SimpleLower(all.Rows[i].Name);
    EXPECT_TRUE(a < b || (a == b && all.Rows[i - 1].Ref.ID < all.Rows[i].Ref.ID)) << a << " " << b;
    EXPECT_TRUE(all.Rows[i].Available);
  }

  // Names that differ only in case go by ID; a station without its language
  // or English names sorts under its Name.
  port->stations->clear();
  // The list is changed in place under the existing plugin, which works because Browse asks the
  // port for it again.
  port->stations->push_back(
      {.ID = "st_zz1", .Name = "alpha", .Genre = "jazz", .GenreIDs = {"jazz"}});
  port->stations->push_back({.ID = "st_zz0", .Name = "Alpha", .GenreIDs = {"rock"}});
  port->stations->push_back(
      {.ID = "st_aa", .Name = "Beta", .Names = {{"de", "Zulu"}}, .CountryCode = "DE"});
  port->stations->push_back({.ID = "st_ab", .Name = "Zeta", .Names = {{"en", "Aaron"}}});
  port->stations->push_back({.ID = "st_ac", .Name = "Omega", .GenreIDs = {"jazz"}});
  (*port->down)["st_ac"] = true;
  Page small = p.Browse({.Lang = "fr"});
  // No station has a French name, so the sort keys are "aaron" (the English name), "alpha" twice
  // and "beta". The tie goes to st_zz0 before st_zz1, although st_zz1 was added first.
  EXPECT_THAT(IDs(small.Rows), ElementsAre("st_ab", "st_zz0", "st_zz1", "st_aa"));
  EXPECT_EQ(small.Total, 4);  // the taken-down one is left out
  EXPECT_EQ(small.Rows[0].Name, "Aaron");
  EXPECT_EQ(small.Rows[3].Country, "DE");
  // Two stations carry the genre ID "jazz", but st_ac is taken down, so it is missing from the
  // total as well as from the rows.
  Page jazz = p.Browse({.GenreID = "jazz", .Lang = "en"});
  EXPECT_THAT(IDs(jazz.Rows), ElementsAre("st_zz1"));
  EXPECT_EQ(jazz.Rows[0].Genre, "jazz");
  EXPECT_EQ(jazz.Total, 1);
}

TEST_F(CatalogPluginTest, DatabaseBrowse) {
  auto port = Database();
  Plugin p(port);
  const cat::Facets facets = (*repo_)->Facets();
  ASSERT_FALSE(facets.Genres.empty());
  Page page = p.Browse({.Lang = "en", .Limit = 20});
  EXPECT_EQ(page.Rows.size(), 20u);
  // The total comes from the facets, not from counting the 20 rows of the page.
  EXPECT_EQ(page.Total, facets.Total);

  const cat::GenreCount& g = facets.Genres.front();
  // A taken-down station never comes out of the database: rows stay available.
  Page genre = p.Browse({.GenreID = g.ID, .Lang = "en", .Limit = 200});
  EXPECT_EQ(genre.Total, g.Count);
  // The page is capped while the total is not: a genre of 350 stations would give a total of 350
  // and 200 rows.
  EXPECT_EQ(static_cast<int64_t>(genre.Rows.size()), std::min<int64_t>(g.Count, 200));
  for (const Row& r : genre.Rows) EXPECT_TRUE(r.Available);

  // The database path is taken only while it answers.
  port->on = false;
  // Cutting the list to three makes the source visible: a total of 3 can only come from the
  // in-memory list, since the repository still holds the whole catalog.
  port->stations->resize(3);
  EXPECT_EQ(p.Browse({.Lang = "en"}).Total, 3);

  FixedDatabase fixed;
  fixed.rows = {SeedAt(0), SeedAt(1)};
  // 99 and 4 both differ from the two fixed rows, so a matching total must have been taken from
  // the facets.
  fixed.facets.Total = 99;
  fixed.facets.Genres = {{"jazz", 4}};
  // The copy has its own rows, facets and fail flag but shares the alias map, the station list and
  // the take-down map, as those are shared pointers. The plugin sees this copy, so later changes
  // go through shared.
  auto shared = std::make_shared<FixedDatabase>(fixed);
  (*shared->down)[SeedAt(0).ID] = true;
  Plugin fp(shared);
  Page unknown = fp.Browse({.GenreID = "no-such-genre", .Lang = "en"});
  EXPECT_EQ(unknown.Rows.size(), 2u);
  // No facet carries this genre, so the total is 0 even though the query itself returned two rows.
  EXPECT_EQ(unknown.Total, 0);
  // This station is in the take-down map, but the database path doesn't look there: what the query
  // returns counts as available.
  EXPECT_TRUE(unknown.Rows[0].Available);
  EXPECT_EQ(fp.Browse({.GenreID = "jazz"}).Total, 4);
  EXPECT_EQ(fp.Browse({}).Total, 99);
  shared->fail = true;
  Page failed = fp.Browse({});
  EXPECT_TRUE(failed.Rows.empty());
  // The facets still say 99; a failed query drops that total along with the rows.
  EXPECT_EQ(failed.Total, 0);
}

TEST_F(CatalogPluginTest, FavoritesWithAliasesAndTakeDowns) {
  // Both ports run the same checks, because DatabaseBacked inherits the alias and take-down maps
  // of MemoryPort. They differ only in where a station is read from.
  for (bool database : {false, true}) {
    SCOPED_TRACE(database ? "database" : "memory");
    std::shared_ptr<MemoryPort> port =
        database ? std::shared_ptr<MemoryPort>(Database()) : Memory();
    const std::string a = SeedAt(0).ID, b = SeedAt(1).ID, c = SeedAt(2).ID;
    (*port->aliases)["st_retired"] = a;
    (*port->down)[b] = true;
    // Placed in both the list and the take-down map, to show that the "cs_" identifier wins over a
    // take-down entry.
    cat::Station custom{.ID = "cs_1abc", .Name = "My Stream"};
    port->stations->push_back(custom);
    (*port->down)["cs_1abc"] = true;
    Plugin p(port);

    // Traced: a is kept, st_unknown is skipped, st_retired becomes a and is dropped as a repeat,
    // then b, c and cs_1abc follow, and the second c is dropped.
    std::vector<Row> rows = p.Favorites({a, "st_unknown", "st_retired", b, c, "cs_1abc", c}, "ru");
    if (database) {
      // The database reader does not know custom stations.
      ASSERT_THAT(IDs(rows), ElementsAre(a, b, c));
    } else {
      ASSERT_THAT(IDs(rows), ElementsAre(a, b, c, "cs_1abc"));
      EXPECT_EQ(rows[3].Ref.Origin, "sonavel.custom");
      EXPECT_TRUE(rows[3].Available);  // never unavailable
      EXPECT_EQ(rows[3].Label, "");
    }
    EXPECT_EQ(rows[0].Ref.Origin, "sonavel.catalog");
    EXPECT_TRUE(rows[0].Available);
    EXPECT_FALSE(rows[1].Available);
    EXPECT_EQ(rows[1].Label, "Недоступно");
    EXPECT_EQ(p.Favorites({b}, "ru-RU")[0].Label, "Not available");
    EXPECT_EQ(p.Favorites({b}, "en")[0].Label, "Not available");
    // The alias first: one row, at the alias's place.
    EXPECT_THAT(IDs(p.Favorites({"st_retired", c, a}, "en")), ElementsAre(a, c));

    // The unavailable ones alone are the unavailable rows of the whole list.
    (*port->aliases)["st_gone"] = b;
    (*port->down)["st_unknown"] = true;
    // st_gone leads to the taken-down b, so the second list names b twice, first by its alias.
    // st_unknown is marked as taken down but has no station, so it must not produce a row in
    // either method.
    const std::vector<std::vector<std::string>> lists = {
        {a, "st_unknown", "st_retired", b, c, "cs_1abc", c},
        {"st_gone", b, a},
        {a, c},
        {},
    };
    for (const auto& ids : lists) {
      for (const char* lang : {"ru", "en"}) {
        // The expected result is built the slow way, by filtering the full Favorites rows, so the
        // two methods are held to the same order, aliases and duplicates.
        std::vector<Row> want;
        for (Row& r : p.Favorites(ids, lang)) {
          if (!r.Available) want.push_back(std::move(r));
        }
        std::vector<Row> got = p.UnavailableFavorites(ids, lang);
        // Must stop the test on a mismatch, since the loop below indexes want by the size of got.
        ASSERT_EQ(IDs(got), IDs(want)) << ids.size() << " " << lang;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].Label, want[i].Label);
          EXPECT_EQ(got[i].Name, want[i].Name);
          EXPECT_FALSE(got[i].Available);
        }
      }
    }
    EXPECT_THAT(IDs(p.UnavailableFavorites({"st_gone", b, a}, "en")), ElementsAre(b));
    EXPECT_TRUE(p.AnyTakenDown());
    // The entries stay in the map with the value false, which must count the same as having no
    // entry.
    for (auto& [id, down] : *port->down) down = false;
    EXPECT_FALSE(p.AnyTakenDown());
    EXPECT_THAT(p.UnavailableFavorites({"st_gone", b, a}, "en"), ::testing::IsEmpty());
  }
}

TEST_F(CatalogPluginTest, GenreSections) {
  for (bool database : {false, true}) {
    SCOPED_TRACE(database ? "database" : "memory");
    std::shared_ptr<MemoryPort> port =
        database ? std::shared_ptr<MemoryPort>(Database()) : Memory();
    Plugin p(port);
    std::vector<GenreSection> sections = p.Genres("ru");
    ASSERT_FALSE(sections.empty());
    // Dictionary order, no empty group, no genre without stations.
    std::vector<std::string> groupOrder;
    // The dictionary's group IDs in order, used to turn each section's ID into a position.
    for (const cat::GenreGroup& g : cat::GenreGroups()) groupOrder.push_back(g.ID);
    size_t last = 0;
    int64_t total = 0;
    for (const GenreSection& s : sections) {
      auto pos = std::find(groupOrder.begin(), groupOrder.end(), s.ID) - groupOrder.begin();
      // Positions may not fall: sections at 0, 2 and 5 pass, while a 2 after the 5 fails.
      EXPECT_GE(static_cast<size_t>(pos), last);
      last = static_cast<size_t>(pos);
      EXPECT_FALSE(s.Genres.empty());
      for (const GenreItem& g : s.Genres) {
        EXPECT_GT(g.Count, 0);
        EXPECT_EQ(g.Name, cat::GenreName(g.ID, "ru"));
        // Adds up genre counts, not stations: a station with two genres is counted twice here, and
        // likewise in the cloud below.
        total += g.Count;
      }
    }
    std::vector<cat::GenreCount> cloud = cat::GenreCloud(*seed_);
    int64_t want = 0;
    // The cloud may count IDs that the dictionary lacks. No section can show them, so they are
    // left out of the expected sum.
    for (const auto& g : cloud) want += cat::IsGenreID(g.ID) ? g.Count : 0;
    // Both paths are held to the same sum, so the database's facets must agree with counting the
    // seed list.
    EXPECT_EQ(total, want);
  }

  // A group none of whose genres has a station is left out; so is a genre
  // whose only station is taken down.
  auto port = std::make_shared<MemoryPort>();
  port->stations->push_back({.ID = "st_1a", .GenreIDs = {"jazz"}});
  port->stations->push_back({.ID = "st_1b", .GenreIDs = {"jazz", "rock"}});
  port->stations->push_back({.ID = "st_1c", .GenreIDs = {"news"}});
  (*port->down)["st_1c"] = true;
  Plugin p(port);
  std::vector<GenreSection> sections = p.Genres("en");
  std::vector<std::string> genres;
  for (const GenreSection& s : sections) {
    for (const GenreItem& g : s.Genres) genres.push_back(g.ID + "=" + std::to_string(g.Count));
  }
  // st_1a and st_1b give jazz 2, st_1b alone gives rock 1, and news falls to 0 with st_1c taken
  // down. The order is left open because it depends on the dictionary's groups.
  EXPECT_THAT(genres, ::testing::UnorderedElementsAre("jazz=2", "rock=1"));
  // Two genres fill at most two sections, or one if they share a group.
  EXPECT_LE(sections.size(), 2u);
}

TEST_F(CatalogPluginTest, Details) {
  auto port = Memory();
  // A seed station with known texts put in. It goes back to the same index and keeps its ID, so
  // the alias and the lookups below find the changed one.
  cat::Station st = SeedAt(5);
  st.Taglines = {{"en", "English line"}, {"ru", "Строка"}};
  st.Description = "About";
  st.GenreIDs = {"jazz", "rock"};
  st.Languages = {"de", "en"};
  (*port->stations)[5] = st;
  (*port->aliases)["st_old1"] = st.ID;
  port->stations->push_back({.ID = "cs_1abc", .Name = "Mine"});
  Plugin p(port);

  auto d = p.Details({"sonavel.catalog", "st_old1"}, "ru");
  ASSERT_THAT(d, IsOk());
  // The result names the current ID, not the retired one that was asked for.
  EXPECT_EQ(d->Ref, (StationRef{"sonavel.catalog", st.ID}));
  EXPECT_EQ(d->Name, st.NameFor("ru"));
  EXPECT_EQ(d->Tagline, "Строка");
  EXPECT_EQ(d->Description, "About");
  EXPECT_THAT(d->Genres, ElementsAre(cat::GenreName("jazz", "ru"), cat::GenreName("rock", "ru")));
  EXPECT_THAT(d->Languages, ElementsAre("de", "en"));
  EXPECT_EQ(d->Country, st.CountryCode);
  EXPECT_TRUE(d->Available);
  // There is no French tagline, so the English one is used.
  EXPECT_EQ(p.Details({"sonavel.catalog", st.ID}, "fr")->Tagline, "English line");

  (*port->down)[st.ID] = true;
  // A taken-down station is still found: the call succeeds and reports it through Available and
  // Label, not as an error.
  d = p.Details({"sonavel.catalog", st.ID}, "ru");
  ASSERT_THAT(d, IsOk());
  EXPECT_FALSE(d->Available);
  EXPECT_EQ(d->Label, "Недоступно");

  // This reference is well formed and its station is in the list, yet it is refused because its
  // origin is not the catalog.
  EXPECT_THAT(p.Details({"sonavel.custom", "cs_1abc"}, "en"),
              ErrorHasText("catalog plugin: reference is not a catalog station"));
  // Here the origin and the ID disagree, so the reference's own validation fails before any
  // station is looked up. Only the start of that message is checked.
  EXPECT_THAT(
      p.Details({"sonavel.catalog", "cs_1abc"}, "en"),
      ErrorHasText(::testing::StartsWith("station ref: schema: id \"cs_1abc\" is not a st")));
  EXPECT_THAT(p.Details({"sonavel.catalog", "st_nothere"}, "en"),
              ErrorHasText("catalog plugin: station not found"));
}

}  // namespace
}  // namespace sonavel::plugins::catalog
