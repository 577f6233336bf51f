/*
 * Checks the repository, and the related Details type, against a temporary snapshot whose station
 * counts are small enough to work out by hand. The fixture writes the database, alters it with SQL
 * and only then opens it, because the facets are computed once on opening. Some tests change the
 * file behind an open object to tell a cached record from one read again. The last test instead
 * loads the built-in seed into an empty folder.
 */
#include "catalog/repository.h"

#include <gtest/gtest.h>

#include "catalog/details.h"
#include "catalog/folder.h"
#include "catalog/stationlist.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;

// Holds one row, for st_1a. Its city and stream addresses differ from those in the database, so a
// test can tell which source a field came from.
const std::string kList =
    "id,name,genre,city,taglines,names,tags,streams,homepage,logo,languages,country,geo,"
    "popularity\n"
    "st_1a,Alpha Jazz,jazz,Hamburg,en=Smooth;ru=Гладко,ru=Альфа,Late night,"
    "Low|https://a.example/lo||AAC|64;High|https://a.example/hi||MP3|192,,,de,DE,,0.5\n";

// 300 stations st_1000..st_1299 in jazz or "Rock 'n' Roll" (a raw member that
// the dictionary maps to rock), a taken-down one and one without a url.
std::vector<Station> Many() {
  std::vector<Station> v = testfix::SmallCatalog();
  for (int i = 0; i < 300; ++i) {
    Station s =
        testfix::MakeStation("st_" + std::to_string(1000 + i), "Station " + std::to_string(i),
                             "https://m.example/" + std::to_string(i), i % 2 ? "jazz" : "rock");
    // The remainders give 150 jazz stations with "pl" and 150 rock ones with "pt-BR"; 200 have the
    // country PL and 100 have none.
    s.CountryCode = i % 3 ? "PL" : "";
    s.Languages = {i % 2 ? "pl" : "pt-BR"};
    v.push_back(s);
  }
  return v;
}

// Gives each test its own database file and a repository already open on it.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testfix::Snapshot(dir_ / "c.db", Many(), "2026-03-01.1");
    // Doubled quotes stand for one quote in SQL, so the stored member is "Rock 'n' Roll". The
    // other two statements make st_1b and st_1c unplayable in different ways: by takedown and by a
    // missing url.
    testfix::ExecOn(path_, R"sql(
      UPDATE station SET genre_ids_json = '["Rock ''n'' Roll"]' WHERE genre_ids_json = '["rock"]';
      INSERT INTO takedown VALUES('st_1b', 'legal', '2026-01-01');
      UPDATE endpoint SET url = NULL, resolver_key = 'r' WHERE station_id = 'st_1c';
    )sql");
    repo_ = Open();
  }
  std::shared_ptr<Repository> Open(std::string_view list = kList) {
    auto cat = Catalog::Open(path_);
    EXPECT_THAT(cat, IsOk());
    auto repo = Repository::newRepository(*cat, list);
    EXPECT_THAT(repo, IsOk());
    return *repo;
  }
  // Reduces a page to its identifiers. A failed call marks the test as failed and yields an empty
  // list.
  std::vector<std::string> Browse(const StationQuery& q) {
    auto r = repo_->Browse(base::Context::Background(), q);
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> ids;
    for (const Station& s : r.value_or(std::vector<Station>{})) ids.push_back(s.ID);
    return ids;
  }

  // Declared first and so destroyed last, after the repository that uses a file inside it.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, Facets) {
  const Facets& f = repo_->Facets();
  EXPECT_EQ(f.Revision, "2026-03-01.1");
  EXPECT_EQ(f.Total, 301);  // 300 and Alpha; Beta is taken down, Gamma has no url
  ASSERT_EQ(f.Genres.size(), 2u);
  // The 150 odd-numbered stations and Alpha.
  EXPECT_EQ(f.Genres[0], (GenreCount{"jazz", 151}));
  EXPECT_EQ(f.Genres[1], (GenreCount{"rock", 150}));
  // The 100 stations without a country count in Total but add no empty entry here.
  EXPECT_EQ(f.Countries, (std::vector<std::string>{"DE", "PL"}));
  EXPECT_EQ(f.Languages, (std::vector<std::string>{"de", "pl", "pt-BR"}));
}

TEST_F(RepositoryTest, BrowseFilters) {
  EXPECT_TRUE(Browse({.Genres = {"news"}}).empty());     // no playable station carries it
  EXPECT_TRUE(Browse({.Genres = {"ambient"}}).empty());  // nobody carries it
  // A genre nobody carries adds nothing and does not empty the result. The 150 matches also show
  // that "rock" reaches the raw spelling in the database.
  std::vector<std::string> rock = Browse({.Genres = {"ambient", "rock"}, .Limit = 200});
  EXPECT_EQ(rock.size(), 150u);
  EXPECT_EQ(rock.front(), "st_1000");  // "Station 0", by name
  EXPECT_EQ(Browse({.Countries = {"DE"}}), (std::vector<std::string>{"st_1a"}));
  EXPECT_EQ(Browse({.Languages = {"pt"}, .Limit = 1000}).size(), 150u);  // pt-BR matches pt
  EXPECT_EQ(Browse({.Limit = 0}).size(), 50u);
  EXPECT_EQ(Browse({.Limit = 500}).size(), 200u);
  EXPECT_EQ(Browse({.Limit = 3, .Offset = -5}), Browse({.Limit = 3}));
  // Descending order with an upper bound returns the nearest smaller identifiers, closest first.
  EXPECT_EQ(Browse({.Limit = 3, .BeforeID = "st_1005", .OrderByID = true, .Reverse = true}),
            (std::vector<std::string>{"st_1004", "st_1003", "st_1002"}));
  // "st_1" is a prefix of "st_1000" and so sorts before it, which leaves st_1000 to be removed by
  // ExcludeID alone. Digits sort before letters, so st_1a comes after the whole numbered range.
  EXPECT_EQ(Browse({.Limit = 2, .ExcludeID = "st_1000", .AfterID = "st_1", .OrderByID = true}),
            (std::vector<std::string>{"st_1001", "st_1002"}));
  std::vector<std::string> first = Browse({.Limit = 50, .Random = true});
  bool differs = false;
  // Two random pages could in principle agree, so up to five more are drawn before the test gives
  // up.
  for (int i = 0; i < 5 && !differs; ++i) differs = Browse({.Limit = 50, .Random = true}) != first;
  EXPECT_TRUE(differs);
}

TEST_F(RepositoryTest, StationsAndOverlay) {
  std::optional<Station> a = repo_->Station("st_1a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->City, "Berlin");  // the database's place wins
  EXPECT_EQ(a->Names, (std::map<std::string, std::string>{{"ru", "Альфа"}}));
  EXPECT_EQ(a->Taglines.at("ru"), "Гладко");
  EXPECT_EQ(a->Categories, (std::vector<std::string>{"Late night"}));
  ASSERT_EQ(a->Streams.size(), 2u);
  // The two list streams are added, yet the main address remains the one from the database.
  EXPECT_EQ(a->StreamURL, "https://a.example/live");
  EXPECT_FALSE(repo_->Station("st_nope").has_value());
  EXPECT_FALSE(repo_->Station("st_1c").has_value());  // no address
  // Only st_1a is held; the two failed lookups left no entry.
  EXPECT_EQ(repo_->Cached(), 1u);

  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("st_" + std::to_string(1000 + i));
  // The 250 identifiers are cut to the first 200, ending at st_1199. One of those is now unknown,
  // so 199 records come back and st_1002 moves up to the second place.
  ids[1] = "st_missing";
  auto got = repo_->Stations(base::Context::Background(), ids);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 199u);
  EXPECT_EQ(got->at(0).ID, "st_1000");
  EXPECT_EQ(got->at(1).ID, "st_1002");
  EXPECT_EQ(got->back().ID, "st_1199");
  auto twice = repo_->Stations(base::Context::Background(), {"st_1a", "st_1a"});
  EXPECT_EQ(twice->size(), 2u);
}

TEST_F(RepositoryTest, CacheKeepsTheMostRecent) {
  auto fetch = [&](int i) { return repo_->Station("st_" + std::to_string(1000 + i)).has_value(); };
  // Fills the cache exactly, with st_1000 to st_1255, and evicts nothing yet.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(fetch(i));
  EXPECT_EQ(repo_->Cached(), 256u);
  ASSERT_TRUE(fetch(0));    // now the most recent
  ASSERT_TRUE(fetch(256));  // drops st_1001, the least recent
  EXPECT_EQ(repo_->Cached(), 256u);
  // With the rows gone from the file, a lookup can succeed only from the cache.
  testfix::ExecOn(path_, "DELETE FROM station_fts; DELETE FROM endpoint; DELETE FROM station;");
  EXPECT_TRUE(fetch(0));   // from the cache
  EXPECT_FALSE(fetch(1));  // gone from the cache, and from the file
}

TEST_F(RepositoryTest, CancelledAndClosed) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The cancelled calls come before Close, so the error can only stem from the context.
  EXPECT_THAT(repo_->Stations(ctx, {"st_1a"}), ErrorIs(base::ErrCanceled));
  EXPECT_THAT(repo_->Browse(ctx, {}), ErrorIs(base::ErrCanceled));
  ASSERT_THAT(repo_->Close(), IsOk());
  EXPECT_THAT(repo_->Stations(base::Context::Background(), {"st_1a"}), ErrorIs(ErrDBClosed));
  EXPECT_THAT(repo_->Browse(base::Context::Background(), {}), ErrorIs(ErrDBClosed));
  // Station has no error to return, so a closed database looks like an unknown station.
  EXPECT_FALSE(repo_->Station("st_1a").has_value());
}

TEST_F(RepositoryTest, Details) {
  auto cat = Catalog::Open(path_);
  ASSERT_THAT(cat, IsOk());
  // Runs on a second catalog opened on the same file, so closing it leaves repo_ untouched.
  auto details = Details::New(*cat, kList);
  ASSERT_THAT(details, IsOk());
  Details& d = **details;
  std::optional<Detail> a = d.Lookup("st_1a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->StreamURL, "https://a.example/live");
  EXPECT_EQ(a->Streams.size(), 2u);
  std::optional<Detail> m = d.Lookup("st_1000");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Streams.empty());  // not in the built-in list
  std::optional<Detail> c = d.Lookup("st_1c");
  // Unlike Station, Lookup returns a record for a station without a url.
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->StreamURL, "");
  EXPECT_FALSE(d.Lookup("st_nope").has_value());
  // The unknown identifier is not cached.
  EXPECT_EQ(d.Cached(), 3u);
  // Adds 255 entries to the three present, 258 in all, so two have to go; st_1c was looked up
  // third and stays.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(d.Lookup("st_" + std::to_string(1000 + i)).has_value());
  EXPECT_EQ(d.Cached(), 256u);  // st_1a and st_1000, the oldest, went
  testfix::ExecOn(
      path_, "UPDATE station SET homepage_url = 'https://changed' WHERE id IN ('st_1a', 'st_1c')");
  EXPECT_EQ(d.Lookup("st_1c")->Homepage, "");                 // still cached
  EXPECT_EQ(d.Lookup("st_1a")->Homepage, "https://changed");  // read again
  ASSERT_THAT(d.Close(), IsOk());
  // st_1c was cached until now, so this shows that Close drops cached records too.
  EXPECT_FALSE(d.Lookup("st_1c").has_value());
  EXPECT_EQ(d.Cached(), 0u);
}

TEST(LoadOnDemandTest, LoadsTheSeedOnFirstStart) {
  TempDir dir;
  auto loaded = LoadOnDemand(dir / "catalog");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Revision, kSeedRevision);
  EXPECT_TRUE(loaded->Aliases.empty());
  EXPECT_TRUE(loaded->Stations.empty());
  EXPECT_EQ(loaded->Details, nullptr);
  EXPECT_EQ(loaded->Repository->Facets().Total, 1000);
  auto all = Parse(BuiltinStationList());
  ASSERT_THAT(all, IsOk());
  // The streams compared below come from the list, so a match shows that the stored offset leads
  // to the right row and not to a neighbour.
  std::optional<Station> s = loaded->Repository->Station(all->at(10).ID);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Streams, all->at(10).Streams);
  EXPECT_EQ(s->Name, all->at(10).Name);
  ASSERT_THAT(loaded->Repository->Close(), IsOk());
}

}  // namespace
}  // namespace sonavel::catalog
