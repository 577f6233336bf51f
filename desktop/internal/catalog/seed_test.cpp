/*
 * Checks the seed catalog by running it against temporary stores and reading the results back. The
 * installation tests look at the active pointer and the revision directories after EnsureSeed, the
 * build tests query the written database with SQL, and the rest call the pure helpers directly.
 * Expected values assume that the seed revision is "2026-01-01.9", so a change of that revision
 * means revisiting them.
 */
#include "catalog/seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/folder.h"
#include "catalog/reader.h"
#include "catalog/snapshot.h"
#include "catalog/stationlist.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;

// The error code makes a missing revisions directory yield an empty list. Sorting is needed
// because directory iteration has no defined order.
std::vector<std::string> Revisions(const Store& s) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(s.Dir() / "revisions", ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Identifies the file itself rather than its content. A reinstall builds the new database while
// the old one still exists, so the replacement would show another inode even with identical rows.
ino_t Inode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(EnsureSeedTest, FirstStartInstallsTheBuiltinList) {
  TempDir dir;
  Store store = NewStore(dir / "catalog");
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  EXPECT_EQ(store.Active(), (ActivePointer{"2026-01-01.9", ""}));
  EXPECT_EQ(Revisions(store), (std::vector<std::string>{"2026-01-01.9"}));
  // The staging directory is gone because EnsureSeed removes it when it returns.
  EXPECT_FALSE(std::filesystem::exists(store.stagingDir()));
  // An installed seed does not count as a highest installed revision.
  EXPECT_FALSE(store.HighestInstalled().has_value());
  EXPECT_THAT(ValidateSnapshot(store.DBPath("2026-01-01.9").string(), "2026-01-01.9"), IsOk());

  auto cat = store.OpenActive();
  ASSERT_THAT(cat, IsOk());
  auto ids = (*cat)->StationIDs();
  ASSERT_THAT(ids, IsOk());
  // Pins the size of the built-in list, so adding or removing a station there must change this
  // number too.
  EXPECT_EQ(ids->size(), 1000u);

  // A second call changes nothing.
  ino_t before = Inode(store.DBPath("2026-01-01.9"));
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  EXPECT_EQ(Inode(store.DBPath("2026-01-01.9")), before);
}

TEST(EnsureSeedTest, ReplacesOnlyOlderSeedsAndBrokenPointers) {
  struct Case {
    std::string active;
    bool replaced;
  };
  // The suffix is compared as a number: 3 is below 9 and is replaced, while 12 is above it and
  // stays, although "12" sorts before "9" as text. The last two lack the seed's date prefix, so
  // they stay even when their date is earlier.
  for (const Case& c : std::vector<Case>{{"2026-01-01.3", true},
                                         {"2026-01-01.12", false},
                                         {"2026-03-05.1", false},
                                         {"2025-12-31.1", false}}) {
    SCOPED_TRACE(c.active);
    TempDir dir;
    Store store = NewStore(dir.Path());
    testfix::Snapshot(store.DBPath(c.active), testfix::SmallCatalog(), c.active);
    ASSERT_THAT(store.setActive(c.active, ""), IsOk());
    ASSERT_THAT(store.EnsureSeed(), IsOk());
    EXPECT_EQ(store.Active()->Revision, c.replaced ? "2026-01-01.9" : c.active);
    // One directory remains in either case: a replaced revision is pruned, and a kept one is never
    // joined by the seed.
    EXPECT_EQ(Revisions(store), std::vector<std::string>{c.replaced ? "2026-01-01.9" : c.active});
  }
  // A pointer whose database is gone, with no previous that opens.
  TempDir dir;
  Store store = NewStore(dir.Path());
  // This snapshot is on disk but neither pointer names it, so it does not prevent the seed from
  // being installed, and it is pruned afterwards.
  testfix::Snapshot(store.DBPath("2026-02-01.1"), testfix::SmallCatalog(), "2026-02-01.1");
  ASSERT_THAT(store.setActive("2026-03-05.1", "2026-03-01.1"), IsOk());
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  EXPECT_EQ(store.Active(), (ActivePointer{"2026-01-01.9", ""}));
  EXPECT_EQ(Revisions(store), (std::vector<std::string>{"2026-01-01.9"}));
}

TEST(BuildSeedTest, RowRules) {
  TempDir dir;
  Station twice = testfix::MakeStation("st_2a", "Twice", "https://t.example/s");
  // The first stream repeats the station's main address and must not produce a second endpoint;
  // the playlist address then takes rank 2.
  twice.Streams = {{"", "https://t.example/s", "", "MP3", 128},
                   {"", "https://t.example/s.pls", "", "", 0}};
  twice.LogoURL = "http://t.example/logo.png";
  twice.Homepage = "https://t.example";
  // The English text is 500 characters over the limit and tests the cut; the Russian one must not
  // reach the description column.
  twice.Taglines = {{"en", std::string(2500, 'x')}, {"ru", "Привет"}};
  // A genre with no English name of its own, to exercise the capitalised fallback.
  twice.Genre = "jazz-blues-classics";
  twice.GenreIDs = {"jazz", "blues"};
  twice.Categories = {"Late night"};
  twice.Names = {{"ru", "Дважды"}};
  std::string path = (dir / "seed.db").string();
  ASSERT_THAT(buildSeed(path, {twice}, "2026-01-01.9"), IsOk());
  EXPECT_THAT(ValidateSnapshot(path, "2026-01-01.9"), IsOk());

  auto db = base::sqlite::Database::Open(path);
  ASSERT_THAT(db, IsOk());
  // Returns the first column of the first row as text, with SQL NULL shown as "NULL" so that it
  // can be told from an empty string.
  auto one = [&](const char* sql) {
    auto st = db->Prepare(sql);
    EXPECT_THAT(st, IsOk());
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->ColumnIsNull(0) ? std::string("NULL") : st->ColumnText(0);
  };
  EXPECT_EQ(
      one("SELECT group_concat(id || '=' || url || '=' || transport || '=' || quality_rank, ' ') "
          "FROM endpoint"),
      "ep_st_2a_1=https://t.example/s=direct=1 ep_st_2a_2=https://t.example/s.pls=playlist=2");
  EXPECT_EQ(one("SELECT logo_url FROM station"), "NULL");
  EXPECT_EQ(one("SELECT homepage_url FROM station"), "https://t.example");
  EXPECT_EQ(one("SELECT length(description) FROM station"), "2000");
  EXPECT_EQ(one("SELECT genre_ids_json FROM station"), R"(["jazz-blues-classics","jazz","blues"])");
  EXPECT_EQ(one("SELECT name FROM genre WHERE id = 'jazz-blues-classics'"), "Jazz-blues-classics");
  EXPECT_EQ(one("SELECT name FROM genre WHERE id = 'jazz'"), "Jazz");
  EXPECT_EQ(one("SELECT external_id FROM station"), "st_2a");
  // The search row joins the plain name with the translated one, and the main genre with the
  // category. The extra genre IDs "jazz" and "blues" do not appear in it.
  EXPECT_EQ(one("SELECT name || '|' || genres || '|' || network_name FROM station_fts"),
            "Twice Дважды|jazz-blues-classics Late night|Sonavel");
  EXPECT_EQ(one("SELECT value FROM catalog_meta WHERE key = 'created_at'"), "2026-01-01T00:00:00Z");
}

// The build itself succeeds, because an address that fails the case-sensitive scheme test is
// skipped silently. The missing endpoint comes to light in validation.
TEST(BuildSeedTest, CapitalisedSchemeGetsNoEndpoint) {
  TempDir dir;
  Station loud = testfix::MakeStation("st_2b", "Loud", "HTTPS://loud.example/s");
  std::string path = (dir / "seed.db").string();
  ASSERT_THAT(buildSeed(path, {loud}, "2026-01-01.9"), IsOk());
  auto r = ValidateSnapshot(path, "2026-01-01.9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "semantic V6: 1 stations without an endpoint");
}

TEST(SeedTest, TransportOf) {
  EXPECT_EQ(transportOf("https://x/live.m3u8?token=1"), "hls");
  // The extension is matched whatever its case.
  EXPECT_EQ(transportOf("https://x/radio.PLS"), "playlist");
  EXPECT_EQ(transportOf("https://x/a.xspf#top"), "playlist");
  EXPECT_EQ(transportOf("https://x/stream"), "direct");
  // The last dot belongs to the host, so the extension read is ".example", which matches no
  // playlist type.
  EXPECT_EQ(transportOf("https://x.example"), "direct");
  // A playlist extension on a directory does not count.
  EXPECT_EQ(transportOf("https://x.example/dir.m3u/stream"), "direct");
}

TEST(SeedTest, OlderSeeds) {
  EXPECT_TRUE(isOlderSeed("2026-01-01.3"));
  EXPECT_FALSE(isOlderSeed("2026-01-01.9"));
  EXPECT_FALSE(isOlderSeed("2026-01-01.10"));
  // The leading zero keeps this from counting as an older seed, although 3 is below 9.
  EXPECT_FALSE(isOlderSeed("2026-01-01.03"));
  EXPECT_FALSE(isOlderSeed("2025-12-31.1"));
}

// The first station has a built-in counterpart that differs in nearly every field, which shows
// what is taken and what is kept. The second has none and shows that classification happens
// without a match.
TEST(OverlayTest, FillsWhatTheDatabaseLacks) {
  Station db;
  db.ID = "st_1";
  db.Name = "From DB";
  db.Genre = "jazz";
  db.Names = {{"ru", "Из базы"}};
  db.City = "Oslo";
  Station builtin;
  builtin.ID = "st_1";
  builtin.Name = "Builtin";
  builtin.Genre = "rock";
  builtin.Names = {{"en", "Builtin EN"}, {"ru", "Встроенная"}};
  builtin.Categories = {"Late night", "Oldies"};
  builtin.Streams = {{"", "https://b/s", "", "MP3", 128}};
  builtin.City = "Bergen";
  builtin.CountryCode = "NO";
  Station other;
  other.ID = "st_2";
  other.Genre = "Hip Hop";
  std::vector<Station> base{db, other};
  Overlay(base, {builtin});
  EXPECT_EQ(base[0].Names,
            (std::map<std::string, std::string>{{"en", "Builtin EN"}, {"ru", "Из базы"}}));
  EXPECT_EQ(base[0].Categories, builtin.Categories);
  EXPECT_EQ(base[0].Streams, builtin.Streams);
  EXPECT_EQ(base[0].City, "Oslo");
  EXPECT_EQ(base[0].Name, "From DB");
  // The built-in country "NO" is not taken even though the base has none.
  EXPECT_EQ(base[0].CountryCode, "");
  // Classification uses the station's own genre "jazz" together with the category "Oldies" just
  // taken from the built-in station; the built-in genre "rock" plays no part.
  EXPECT_EQ(base[0].GenreIDs, (std::vector<std::string>{"jazz", "oldies"}));
  EXPECT_EQ(base[1].GenreIDs, (std::vector<std::string>{"hip-hop"}));
}

}  // namespace
}  // namespace sonavel::catalog
