/*
 * Tests the catalog reads against real snapshot files in a temporary folder. ReaderTest starts
 * from a small fixture catalog and adds odd rows by SQL, then checks the bulk reads, closing,
 * cancelling and how much of the file stays mapped. PopularTest builds its own stations row by row
 * and runs each ranking through both PopularOnDemand and Popular, so that the two cannot drift
 * apart. Expected values follow from the rows set up in the fixtures, so a change there moves many
 * numbers below.
 */
#include "catalog/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "catalog/failure.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::TempDir;

// Gives each test a fresh file and an open Catalog, so a test may change the file without
// affecting the others.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Station> v = testfix::SmallCatalog();
    v.push_back(testfix::MakeStation("st_1d", "Delta", "https://d.example/1", "pop"));
    path_ = testfix::Snapshot(dir_ / "c.db", v, "2026-03-01.1");
    // Leaves five stations, st_1a to st_1e. In st_1d the rank 1 endpoints beat the fixture's own,
    // now rank 2, and ep_a beats ep_z by id although it is inserted second. st_1e has no url, and
    // st_1c has languages that are not texts and no popularity.
    testfix::ExecOn(path_, R"sql(
      -- st_1d: two endpoints of rank 2 and 1, and two of equal rank.
      INSERT INTO endpoint(id, station_id, url, transport, quality_rank) VALUES
        ('ep_z', 'st_1d', 'https://d.example/rank1', 'direct', 1),
        ('ep_a', 'st_1d', 'https://d.example/rank1-first', 'direct', 1);
      UPDATE endpoint SET quality_rank = 2 WHERE id = 'ep_st_1d_1';
      -- st_1e: only a recipe endpoint, no url.
      INSERT INTO station(id, network_id, external_id, name, source, revision, genre_ids_json,
                          languages_json)
        VALUES('st_1e', 'sonavel-builtin', 'e', 'Echo', 'curated', 1, '[]', '["", "zh_Hant"]');
      INSERT INTO endpoint(id, station_id, url, transport, quality_rank, resolver_key)
        VALUES('ep_e', 'st_1e', NULL, 'recipe', 1, 'r:e');
      INSERT INTO station_fts(station_id, name) VALUES('st_1e', 'Echo');
      UPDATE station SET languages_json = '[1, 2]', popularity = NULL WHERE id = 'st_1c';
      INSERT INTO station_alias VALUES('st_9z', 'st_1a');
      INSERT INTO takedown VALUES('st_8z', 'legal', '2026-01-01');
    )sql");
    auto cat = Catalog::Open(path_);
    // A fatal failure in SetUp skips the test body, so no test runs with a null cat_.
    ASSERT_THAT(cat, IsOk());
    cat_ = *cat;
  }

  // Members are destroyed in reverse order: the Catalog is let go before the folder that holds its
  // file.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Catalog> cat_;
};

// Covers both ways Open can fail: no database at the path, and a database without a revision. Both
// errors carry the path.
TEST_F(ReaderTest, OpenErrors) {
  auto missing = Catalog::Open((dir_ / "nothing.db").string());
  EXPECT_THAT(
      missing,
      ErrorHasText(::testing::StartsWith("catalog: " + (dir_ / "nothing.db").string() + ": ")));
  testfix::ExecOn(path_, "DELETE FROM catalog_meta WHERE key = 'revision'");
  auto norev = Catalog::Open(path_);
  // Open wraps the cause, and ErrorIs must still find it under the added text.
  EXPECT_THAT(norev, ErrorIs(ErrNoRows));
  EXPECT_THAT(norev, ErrorHasText("catalog: " + path_ + ": sqlite: no rows in result set"));
}

TEST_F(ReaderTest, BulkReads) {
  EXPECT_EQ(cat_->Revision(), "2026-03-01.1");
  EXPECT_THAT(cat_->StationIDs(),
              IsOkAndHolds(std::vector<std::string>{"st_1a", "st_1b", "st_1c", "st_1d", "st_1e"}));
  auto stations = cat_->Stations();
  ASSERT_THAT(stations, IsOk());
  // Five stations less st_1e, whose only endpoint has a NULL url.
  ASSERT_EQ(stations->size(), 4u);  // the recipe-only station has no address
  const Station& a = stations->at(0);
  EXPECT_EQ(a.ID, "st_1a");
  EXPECT_EQ(a.City, "Berlin");
  EXPECT_EQ(a.Genre, "jazz");
  EXPECT_EQ(a.GenreIDs, (std::vector<std::string>{"jazz"}));
  EXPECT_EQ(a.Languages, (std::vector<std::string>{"de"}));
  const Station& c = stations->at(2);
  // The description moves into the "en" tagline, and the Description field itself stays empty.
  EXPECT_EQ(c.Taglines, (std::map<std::string, std::string>{{"en", "All the news"}}));
  EXPECT_EQ(c.Description, "");
  EXPECT_TRUE(c.Languages.empty());  // [1, 2] is not a list of texts
  // Needs both sort keys: rank alone would leave ep_a and ep_z tied.
  EXPECT_EQ(stations->at(3).StreamURL, "https://d.example/rank1-first");

  EXPECT_THAT(cat_->Aliases(),
              IsOkAndHolds(std::unordered_map<std::string, std::string>{{"st_9z", "st_1a"}}));
  EXPECT_THAT(cat_->TakenDown(), IsOkAndHolds(std::unordered_set<std::string>{"st_8z"}));
  auto discover = cat_->DiscoverStations();
  ASSERT_THAT(discover, IsOk());
  // Five here against four above, since this read also keeps st_1e.
  ASSERT_EQ(discover->size(), 5u);
  // The fields are positional, with Language ahead of Country. A stored popularity of 0.5 gives
  // 500000 millionths.
  EXPECT_EQ(discover->at(0),
            (DiscoverStation{"st_1a", "Alpha Jazz", {"jazz"}, "de", "DE", 500000, true}));
  // A NULL popularity reads as 0, and [1, 2] holds no text from which to take a language.
  EXPECT_EQ(discover->at(2).Popularity, 0);
  EXPECT_EQ(discover->at(2).Language, "");
  // The list is ["", "zh_Hant"]: the empty member is skipped, then the text is lowered and cut at
  // the underscore.
  EXPECT_EQ(discover->at(4).Language, "zh");
  EXPECT_FALSE(discover->at(4).Healthy);
}

TEST_F(ReaderTest, GenreOfAnEmptyList) {
  testfix::ExecOn(path_, "UPDATE station SET genre_ids_json = '[]' WHERE id = 'st_1a'");
  auto stations = Catalog::Open(path_).value()->Stations();
  ASSERT_THAT(stations, IsOk());
  EXPECT_EQ(stations->at(0).Genre, "other");
  EXPECT_TRUE(stations->at(0).GenreIDs.empty());
}

// Sets the two helpers side by side: each gives an empty result for the wrong kind of JSON, and
// one number spoils a whole list for decodeStringList.
TEST_F(ReaderTest, JSONHelpers) {
  EXPECT_EQ(firstString(R"(["", "zh_Hant"])"), "zh_Hant");
  EXPECT_EQ(firstString("[1, 2]"), "");
  EXPECT_EQ(firstString("{}"), "");
  EXPECT_EQ(decodeStringList(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(decodeStringList(R"(["a",1])").empty());
  EXPECT_TRUE(decodeStringList("nope").empty());
}

// Reads after Close fail with an error, also from a reader that shares the
// handle (the search index), and an in-flight read finishes.
TEST_F(ReaderTest, ReadsAfterCloseFail) {
  std::shared_ptr<DB> shared = cat_->Handle();
  // Taken before Close, so it stands for a read that is already under way.
  auto lease = shared->Acquire(base::Context::Background());
  ASSERT_THAT(lease, IsOk());
  ASSERT_THAT(cat_->Close(), IsOk());
  EXPECT_THAT(cat_->StationIDs(), ErrorIs(ErrDBClosed));
  EXPECT_THAT(cat_->Stations(), ErrorIs(ErrDBClosed));
  EXPECT_THAT(cat_->PopularOnDemand("", "", 5), ErrorIs(ErrDBClosed));
  // The pool is closed for all holders of the handle, not just for the Catalog.
  EXPECT_THAT(shared->Acquire(base::Context::Background()), ErrorIs(ErrDBClosed));
  // The lease can still prepare and step a new statement after Close.
  auto st = (*lease)->Prepare("SELECT count(*) FROM station");
  ASSERT_THAT(st, IsOk());
  EXPECT_THAT(st->Step(), IsOkAndHolds(true));
}

// Two leases from one pool, of which one is bound to a context that gets cancelled. The other has
// to go on working.
TEST_F(ReaderTest, CancellingOneReaderLeavesTheOthers) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto slow = cat_->Handle()->Acquire(ctx);
  auto other = cat_->Handle()->Acquire(base::Context::Background());
  ASSERT_THAT(slow, IsOk());
  ASSERT_THAT(other, IsOk());
  // The recursion has no end, so the step can return only by being interrupted; if cancelling
  // stopped working, the test would hang here.
  auto forever = (*slow)->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_THAT(forever, IsOk());
  // Cancels from a second thread because this one is busy inside Step.
  std::thread stopper([cancel = cancel] { cancel(); });
  EXPECT_THAT(CheckStep(ctx, forever->Step()), ErrorIs(base::ErrCanceled));
  stopper.join();
  auto st = (*other)->Prepare("SELECT count(*) FROM station");
  EXPECT_THAT(st->Step(), IsOkAndHolds(true));
}

// Readers on several threads at once each lease a connection of their own;
// all of them read the snapshot through one map of it.
TEST_F(ReaderTest, ConnectionsLeasedAtOnceReadThroughOneMap) {
  // Keeps the leases alive through the loop. A lease given back could be handed out again, and the
  // test would then see one connection three times.
  std::vector<DB::Conn> leases;
  for (int i = 0; i < 3; ++i) {
    auto lease = cat_->Handle()->Acquire(base::Context::Background());
    ASSERT_THAT(lease, IsOk());
    auto st = (*lease)->Prepare("SELECT count(*), max(name) FROM station");
    ASSERT_THAT(st, IsOk());
    ASSERT_THAT(st->Step(), IsOkAndHolds(true));
    EXPECT_EQ(st->ColumnInt64(0), 5);
    EXPECT_EQ(st->ColumnText(1), "Gamma News");
    leases.push_back(std::move(*lease));
  }
  // Counted while all three leases are still held.
  EXPECT_EQ(::sonavel::testing::Mappings(path_), 1);
}

// Alternates a read that leaves pages mapped with one that must give them back, so a zero cannot
// come merely from nothing having been mapped.
TEST_F(ReaderTest, ReadsOfEveryStationLeaveNoPageOfTheSnapshotMapped) {
  ASSERT_THAT(cat_->StationIDs(), IsOk());
  // Shows that the measure works: StationIDs does not release its pages.
  EXPECT_GT(::sonavel::testing::ResidentKiB(path_), 0);
  struct Case {
    const char* name;
    std::function<size_t()> read;  // how many stations it gave
    size_t want;
  };
  // Stations gives 4 because st_1e has no address. The other two count it, as the popular ranking
  // looks at authentication and not at the url.
  const Case cases[] = {
      {"Stations", [&] { return cat_->Stations().value().size(); }, 4},
      {"DiscoverStations", [&] { return cat_->DiscoverStations().value().size(); }, 5},
      {"PopularOnDemand", [&] { return cat_->PopularOnDemand("DE", "de", 10).value().size(); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.want);
    // The call has to drop the pages that the StationIDs call before it left behind, as well as
    // its own.
    EXPECT_EQ(::sonavel::testing::ResidentKiB(path_), 0);
    // The next read maps what it needs again.
    EXPECT_THAT(cat_->StationIDs(), IsOkAndHolds(::testing::SizeIs(5)));
    EXPECT_GT(::sonavel::testing::ResidentKiB(path_), 0);
  }
}

// ---- popular stations ----

class PopularTest : public ::testing::Test {
 protected:
  // id, country, languages, popularity (<0: NULL), endpoint needs authentication.
  struct Row {
    std::string id, country, langs;
    double pop;
    bool auth = false;
    // Such a station still ranks, as only auth_required decides whether it is a candidate.
    bool nullURL = false;
  };
  // Starts from a snapshot without stations and inserts rows directly, which allows NULL countries
  // and popularities. Call it before Rank, which needs cat_.
  void Build(const std::vector<Row>& rows) {
    path_ = testfix::Snapshot(dir_ / "p.db", {}, "2026-03-01.1");
    auto db = base::sqlite::Database::Open(path_);
    ASSERT_THAT(db, IsOk());
    for (const Row& r : rows) {
      // ?1 serves as id, external id and name. An empty country and a negative popularity are
      // stored as NULL.
      auto st = db->Prepare(
          "INSERT INTO station(id, network_id, external_id, name, source, revision, country_code, "
          "languages_json, popularity) VALUES(?1, 'sonavel-builtin', ?1, ?1, 'curated', 1, "
          "NULLIF(?2, ''), ?3, CASE WHEN ?4 < 0 THEN NULL ELSE ?4 END)");
      ASSERT_THAT(st, IsOk());
      ASSERT_THAT(st->BindText(1, r.id), IsOk());
      ASSERT_THAT(st->BindText(2, r.country), IsOk());
      ASSERT_THAT(st->BindText(3, r.langs), IsOk());
      ASSERT_THAT(st->BindDouble(4, r.pop), IsOk());
      ASSERT_THAT(st->Run(), IsOk());
      // Each station gets one endpoint, so r.auth alone decides whether it can be ranked.
      auto ep = db->Prepare(
          "INSERT INTO endpoint(id, station_id, url, transport, quality_rank, auth_required, "
          "resolver_key) VALUES('e' || ?1, ?1, CASE WHEN ?3 THEN NULL ELSE 'https://x/' || ?1 END, "
          "'direct', 1, ?2, 'r')");
      ASSERT_THAT(ep->BindText(1, r.id), IsOk());
      ASSERT_THAT(ep->BindInt64(2, r.auth), IsOk());
      ASSERT_THAT(ep->BindInt64(3, r.nullURL), IsOk());
      ASSERT_THAT(ep->Run(), IsOk());
    }
    // Opened after all rows are in, since Popular reads its candidates once and would not see
    // later ones.
    cat_ = Catalog::Open(path_).value();
  }
  // Both ways of ranking give the same answer; this returns it.
  std::vector<PopularStation> Rank(std::string_view country, std::string_view lang, int limit) {
    auto a = cat_->PopularOnDemand(country, lang, limit);
    auto b = cat_->Popular(country, lang, limit);
    EXPECT_THAT(a, IsOk());
    EXPECT_THAT(b, IsOk());
    // The function returns a value, so it cannot use ASSERT; the guard keeps a failed result from
    // being dereferenced.
    if (!a || !b) return {};
    EXPECT_EQ(*a, *b) << country << "/" << lang << "/" << limit;
    return *a;
  }
  static std::vector<std::string> IDs(const std::vector<PopularStation>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.ID);
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Catalog> cat_;
};

// Each case has a single bad argument, so the order of the checks does not matter. The limits 0
// and 21 lie just outside the range. The two functions word their errors differently, hence two
// expected texts.
TEST_F(PopularTest, ArgumentChecks) {
  Build({{"st_1", "DE", "[\"de\"]", 0.5}});
  struct Case {
    std::string country, lang;
    int limit;
    std::string onDemand, cached;
  };
  const std::vector<Case> cases = {
      {"", "", 0, "invalid limit", "limit 0 is not in 1-20"},
      {"", "", 21, "invalid limit", "limit 21 is not in 1-20"},
      {"de", "", 5, "invalid country", "country is not ISO 3166-1 alpha-2"},
      {"DE", "en-US", 5, "invalid language", "language is not a lower-case primary subtag"},
      {"DE", "EN", 5, "invalid language", "language is not a lower-case primary subtag"},
  };
  for (const Case& c : cases) {
    auto a = cat_->PopularOnDemand(c.country, c.lang, c.limit);
    auto b = cat_->Popular(c.country, c.lang, c.limit);
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(a.error().Text(), "semantic P1: " + c.onDemand);
    EXPECT_EQ(b.error().Text(), "semantic P1: " + c.cached);
  }
  // Three letters are valid too. "eng" does not match "de", yet the station still ranks through
  // its country.
  EXPECT_EQ(Rank("DE", "eng", 20).size(), 1u);
}

// The rows cover ties, a missing popularity, a region subtag, a three-letter code, a closed
// endpoint and a missing url.
TEST_F(PopularTest, Ranking) {
  Build({
      {"st_1", "DE", R"(["de"])", 0.2},
      {"st_2", "DE", R"(["en","en-GB"])", 0.9},  // English only
      {"st_3", "AT", R"(["en","de"])", 0.8},
      {"st_4", "FR", R"([])", 0.7},
      {"st_5", "DE", R"(["de-AT"])", -1},
      {"st_6", "FR", R"(["deu"])", 0.6},
      {"st_7", "DE", R"(["de"])", 0.99, /*auth=*/true},
      {"st_8", "US", R"(["en"])", 0.3, false, /*nullURL=*/true},
      {"st_9", "DE", R"(["de"])", 0.2},
  });
  // st_2 and st_8 drop out as English-only and st_7 for its authentication. st_1 and st_9 tie at
  // 0.2 and go by id, and st_5 has no popularity, so it comes last in tier 1. st_6 lands in tier 4
  // because "deu" is not "de".
  std::vector<PopularStation> de = Rank("DE", "de", 20);
  EXPECT_EQ(de, (std::vector<PopularStation>{
                    {"st_1", 1}, {"st_9", 1}, {"st_5", 1}, {"st_3", 3}, {"st_4", 4}, {"st_6", 4}}));
  // Asking for "en" keeps the English-only stations: st_2, st_3 and st_8 form tier 3, and the rest
  // follow in tier 4 by popularity.
  EXPECT_EQ(IDs(Rank("", "en", 20)), (std::vector<std::string>{"st_2", "st_3", "st_8", "st_4",
                                                               "st_6", "st_1", "st_9", "st_5"}));
  // With neither argument all stations share tier 4, so popularity alone decides: 0.9, 0.8, 0.7.
  std::vector<PopularStation> none = Rank("", "", 3);
  EXPECT_EQ(none, (std::vector<PopularStation>{{"st_2", 4}, {"st_3", 4}, {"st_4", 4}}));
  // Without a language nothing is dropped, so English-only st_2 leads the country's tier with 0.9.
  EXPECT_EQ(Rank("DE", "", 20).front(), (PopularStation{"st_2", 2}));
}

// Ten more popular stations match the country alone and must not push out the two that also match
// the language.
TEST_F(PopularTest, LimitTakesTheBestOfEachTier) {
  std::vector<Row> rows = {{"st_a1", "DE", R"(["de"])", 0.1}, {"st_a2", "DE", R"(["de"])", 0.2}};
  for (int i = 0; i < 10; ++i) {
    rows.push_back({"st_b" + std::to_string(i), "DE", R"(["fr"])", 0.1 * i});
  }
  Build(rows);
  // Tier 1 gives 0.2 and 0.1, and tier 2 fills the three places left with 0.9, 0.8 and 0.7.
  EXPECT_EQ(IDs(Rank("DE", "de", 5)),
            (std::vector<std::string>{"st_a2", "st_a1", "st_b9", "st_b8", "st_b7"}));
}

}  // namespace
}  // namespace sonavel::catalog
