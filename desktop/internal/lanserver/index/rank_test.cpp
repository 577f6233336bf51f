/*
 * Checks the ranking of full-text hits against FTS5 itself on a generated library. The fixture
 * builds one index through a real Store before each test; the tests lease that revision, take a
 * connection from its pool and call RankedRows with a MATCH expression. Plain SQL on the same
 * connection gives the wanted rows and scores. Both are compared exactly, so a ranking that is
 * merely close fails.
 */
#include "lanserver/index/rank.h"

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/index/index.h"
#include "lanserver/index/sortkey.h"
#include "lanserver/index/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::index {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::IsOk;
using namespace testlib;

// A generated library whose rows rank differently: titles of 1 to 7 words
// from a small vocabulary (words repeat within a title), "song" in every
// title, 40 artists, 120 albums, 8 genres.
class RankTest : public ::testing::Test {
 protected:
  // More than the limits of 20 and 100 rows, so those cut the list off, and far less than 100000,
  // which lets every match through.
  static constexpr int kSongs = 1500;

  void SetUp() override {
    music_.Add("src.mp3");
    const char* vocab[] = {"love", "lovely", "blue",  "night",  "of",   "the",  "rock",
                           "roll", "lo",     "blues", "nights", "élan", "Song", "x"};
    // The fixed seed gives the same library on each run. Numbers are taken with % because the
    // standard fixes the engine's output but not that of its distributions.
    std::mt19937 rng(7);
    std::vector<mpddb::Song> songs;
    for (int i = 0; i < kSongs; ++i) {
      std::string rel = fmt::format("d{}/s{}.mp3", i % 30, i);
      fs::create_directories(music_.Root() / fmt::format("d{}", i % 30));
      // The build skips songs whose file is missing, so each path must exist; hard links give one
      // file 1500 more names.
      fs::create_hard_link(music_.Root() / "src.mp3", music_.Root() / rel);
      std::string title = "song";
      for (int w = 0, n = static_cast<int>(rng() % 7); w < n; ++w) {
        title += " ";
        title += vocab[rng() % std::size(vocab)];
      }
      // The number also picks the leading word: 17 gives vocab[3], so "night Artist 17". Below, i
      // / 13 keeps 13 songs in a row on one album number: song 27 is on "blue 2 Album", and the
      // last, 1499, has number 115.
      const int artist = static_cast<int>(rng() % 40);
      songs.push_back(Song(
          rel, {"Title", title, "Artist", fmt::format("{} Artist {}", vocab[artist % 14], artist),
                "Album", fmt::format("{} {} Album", vocab[(i / 13) % 14], i / 13 % 120), "Genre",
                vocab[rng() % 8]}));
    }
    files_.emplace(*music_.guard);
    auto s = Store::Open(dir_ / "index", base::SystemClock());
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
    ASSERT_THAT(store_->Rebuild(base::Context::Background(), SongsSource(songs), *files_).Err,
                IsOk());
  }

  // The rows and their scores of one statement.
  static std::vector<std::pair<int64_t, double>> Rows(base::sqlite::Database& db,
                                                      const std::string& sql,
                                                      const std::string& match, int64_t limit) {
    // ASSERT macros need a void function, so failures are recorded with EXPECT and followed by a
    // return or break of their own.
    auto st = db.Prepare(sql);
    EXPECT_THAT(st, IsOk());
    if (!st) return {};
    EXPECT_THAT(st->BindText(1, match), IsOk());
    EXPECT_THAT(st->BindInt64(2, limit), IsOk());
    std::vector<std::pair<int64_t, double>> out;
    while (true) {
      auto more = st->Step();
      EXPECT_THAT(more, IsOk());
      if (!more || !*more) break;
      out.emplace_back(st->ColumnInt64(0), st->ColumnDouble(1));
    }
    return out;
  }

  Music music_;
  std::optional<GuardFiles> files_;
  testing::TempDir dir_;
  // Declared last so that it is destroyed first, while the folder with its index files still
  // exists.
  std::unique_ptr<Store> store_;
};

// Brute force: every matching row scored by FTS5's bm25 and sorted by score,
// then row number, gives the same rows in the same order; and FTS5's own
// sorted scan by rank gives the same scores place by place.
TEST_F(RankTest, GivesTheRankOrderOfEveryRowToTheBit) {
  // The lease keeps the revision's file and pool in place while conn is in use; being declared
  // first, it is released only after conn has gone back.
  std::optional<Lease> lease = store_->Acquire();
  ASSERT_TRUE(lease);
  auto conn = lease->Pool().Get(base::Context::Background());
  ASSERT_THAT(conn, IsOk());
  const char* queries[] = {"song",
                           "love",
                           "lo",
                           "lov",
                           "blue night",
                           "the rock",
                           "Elan",
                           "song love of",
                           "nights",
                           "artist",
                           "album lo",
                           "x",
                           "song the song",
                           "roll blues lovely",
                           "zzz"};
  int compared = 0;
  for (std::string_view table : {"track_fts", "album_fts", "artist_fts"}) {
    for (const char* q : queries) {
      const std::string match = MatchQuery(q, false);
      // "x" ends here: a word of one letter yields no phrase.
      if (match.empty()) continue;
      for (int64_t limit : {1, 20, 100, 100000}) {
        SCOPED_TRACE(fmt::format("{} {:?} limit {}", table, q, limit));
        base::Result<std::vector<int64_t>> got =
            RankedRows(lease->Pool(), **conn, table, match, limit);
        ASSERT_THAT(got, IsOk());
        // bm25 gives better matches smaller numbers, so ascending order puts the best first. The
        // row number breaks ties, which decides what is kept when equal scores straddle the limit.
        auto want = Rows(**conn,
                         fmt::format("SELECT rowid, bm25({0}) b FROM {0} WHERE {0} MATCH ?1 "
                                     "ORDER BY b, rowid LIMIT ?2",
                                     table),
                         match, limit);
        std::vector<int64_t> wantRows;
        for (const auto& [row, score] : want) wantRows.push_back(row);
        EXPECT_EQ(*got, wantRows);
        // ORDER BY rank leaves the order of ties open, so only the scores of this scan are
        // compared, not its rows.
        auto byRank = Rows(**conn,
                           fmt::format("SELECT rowid, rank FROM {0} WHERE {0} MATCH ?1 "
                                       "ORDER BY rank LIMIT ?2",
                                       table),
                           match, limit);
        ASSERT_EQ(byRank.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(byRank[i].second, want[i].second) << i;
        compared += static_cast<int>(want.size());
      }
    }
  }
  // The library really ranks: a word of every title, and many rows in all.
  auto all = (*conn)->Prepare("SELECT count(*) FROM track_fts WHERE track_fts MATCH 'song*'");
  ASSERT_THAT(all, IsOk());
  ASSERT_THAT(all->Step(), ::sonavel::testing::IsOkAndHolds(true));
  EXPECT_EQ(all->ColumnInt64(0), kSongs);
  // Guards against a run that passes because hardly anything matched; "song" on track_fts alone
  // adds 1 + 20 + 100 + 1500 = 1621.
  EXPECT_GT(compared, 10000);
}

// The scores differ: the order is not the row order.
TEST_F(RankTest, OrderIsNotRowOrder) {
  std::optional<Lease> lease = store_->Acquire();
  auto conn = lease->Pool().Get(base::Context::Background());
  auto got = RankedRows(lease->Pool(), **conn, "track_fts", MatchQuery("love", false), 50);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 50u);
  EXPECT_FALSE(std::is_sorted(got->begin(), got->end()));
}

TEST_F(RankTest, RefusesOtherTablesAndBadExpressions) {
  std::optional<Lease> lease = store_->Acquire();
  auto conn = lease->Pool().Get(base::Context::Background());
  EXPECT_FALSE(RankedRows(lease->Pool(), **conn, "track", "\"x\"*", 5));
  EXPECT_FALSE(RankedRows(lease->Pool(), **conn, "track_fts", "\"unclosed", 5));
  // A stopped query context stops the ranking.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Taken before cancel(), since Get itself fails on an ended context. The expression is valid, so
  // only the stopped context can make the call fail.
  auto c2 = lease->Pool().Get(ctx);
  ASSERT_THAT(c2, IsOk());
  cancel();
  EXPECT_FALSE(RankedRows(lease->Pool(), **c2, "track_fts", "\"song\"*", 5));
}

}  // namespace
}  // namespace sonavel::lanserver::index
