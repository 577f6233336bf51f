#include "base/sqlite/fts5.h"

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"

namespace sonavel::base::sqlite {
namespace {

const char* const kWords[] = {"radio", "jazz", "rock", "classic", "hits", "news", "talk",
                              "café",  "Cafe", "sun",  "star",    "blue", "gold", "soul"};

// A full-text table of rows of every length, words repeated in some.
Database Filled(int rows) {
  auto db = Database::Open(":memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(
      db->Exec("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, name, body, "
               "tokenize = 'unicode61 remove_diacritics 2')"));
  std::mt19937 rng(3);
  auto text = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += std::string(i ? " " : "") + kWords[rng() % 14];
    return s;
  };
  auto ins = db->Prepare("INSERT INTO t(id, name, body) VALUES(?1, ?2, ?3)");
  EXPECT_TRUE(ins.has_value());
  for (int i = 0; i < rows; ++i) {
    EXPECT_TRUE(ins->BindText(1, "r" + std::to_string(i)));
    EXPECT_TRUE(ins->BindText(2, text(1 + int(rng() % 4))));
    EXPECT_TRUE(ins->BindText(3, text(int(rng() % 30))));
    EXPECT_TRUE(ins->Run());
    EXPECT_TRUE(ins->Reset());
  }
  return std::move(*db);
}

// Row numbers and ranks of a ranking query, the ranks as their bits; or
// the error's text.
std::pair<std::vector<std::pair<int64_t, uint64_t>>, std::string> Ranked(Database& db,
                                                                         const std::string& fn,
                                                                         const std::string& args,
                                                                         const std::string& q) {
  auto st = db.Prepare("SELECT rowid, " + fn + "(t" + args +
                       ") AS r FROM t WHERE t MATCH ?1 ORDER BY r, rowid");
  if (!st) return {{}, st.error().Text()};
  EXPECT_TRUE(st->BindText(1, q));
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return {out, row.error().Text()};
    if (!*row) break;
    const double r = st->ColumnDouble(1);
    uint64_t bits = 0;
    std::memcpy(&bits, &r, sizeof bits);
    out.emplace_back(st->ColumnInt64(0), bits);
  }
  return {out, ""};
}

// BestBM25's rows and ranks in the form of Ranked, or its error's text.
std::pair<std::vector<std::pair<int64_t, uint64_t>>, std::string> Best(
    Database& db, const std::string& q, const std::vector<double>& w, int64_t limit,
    const RowTokens* kept) {
  auto got = BestBM25(db, "t", q, w, limit, kept);
  std::pair<std::vector<std::pair<int64_t, uint64_t>>, std::string> out;
  if (!got) {
    out.second = got.error().Text();
    return out;
  }
  for (const auto& [rowid, r] : *got) {
    uint64_t bits = 0;
    std::memcpy(&bits, &r, sizeof bits);
    out.first.emplace_back(rowid, bits);
  }
  return out;
}

const char* const kQueries[] = {"jazz",           "\"jazz\"*",          "ro*",
                                "name : (ja*)",   "name : (\"c\")",     "cafe",
                                "jazz rock",      "jazz OR soul",       "\"classic hits\"",
                                "NEAR(sun star)", "{name body} : gold", "radio* news* talk*",
                                "nothingatall"};
// Rows the sizes do not know, and a size record that does not hold one
// size per column, are read as bm25 reads them: the same ranks, the same
// corruption error.
TEST(FTS5Rank, RowsWithoutAKnownSizeRankAsBM25) {
  Database db = Filled(500);
  auto sizes = ReadRowTokens(db, "t", 3);
  ASSERT_TRUE(sizes.has_value());
  ASSERT_TRUE(db.Exec("INSERT INTO t(id, name, body) VALUES('late', 'jazz jazz', 'rock')"));
  auto want = Ranked(db, "bm25", ", 0, 10", "jazz");
  ASSERT_EQ(want.second, "");
  EXPECT_EQ(Best(db, "jazz", {0, 10}, 1000, sizes->get()), want);

  ASSERT_TRUE(db.Exec("UPDATE t_docsize SET sz = x'0102' WHERE id = 7"));
  auto broken = ReadRowTokens(db, "t", 3);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)->Of(7), -1);
  EXPECT_GE((*broken)->Of(8), 0);
  EXPECT_FALSE(Ranked(db, "bm25", "", "r*").second.empty());  // bm25 reports the damaged record
  EXPECT_FALSE(Best(db, "r*", {}, 1000, broken->get()).second.empty());
}

// The best rows are the first rows of bm25's own statement, ranks to the
// last bit, for every kind of query, weights fewer or more than the
// columns, limits below and above the matches, with and without kept
// sizes; and where bm25 fails (a damaged size record) they fail too.
TEST(FTS5Rank, BestRowsAreBM25sFirst) {
  Database db = Filled(3000);
  auto sizes = ReadRowTokens(db, "t", 3);
  ASSERT_TRUE(sizes.has_value()) << sizes.error().Text();
  const std::vector<std::pair<std::string, std::vector<double>>> weights = {
      {"", {}}, {", 0, 10", {0, 10}}, {", 0, 10, 2", {0, 10, 2}}, {", 1, 1, 1, 5", {1, 1, 1, 5}}};
  auto best = [&](const std::string& q, const std::vector<double>& w, int64_t limit,
                  const RowTokens* kept) { return Best(db, q, w, limit, kept); };
  for (const char* q : kQueries) {
    for (const auto& [args, w] : weights) {
      auto want = Ranked(db, "bm25", args, q);
      ASSERT_EQ(want.second, "") << q;
      for (int64_t limit : {1, 7, 300, 5000}) {
        SCOPED_TRACE(std::string(q) + " args" + args + " limit " + std::to_string(limit));
        auto first = want;
        if (first.first.size() > static_cast<size_t>(limit)) first.first.resize(limit);
        EXPECT_EQ(best(q, w, limit, sizes->get()), first);
        EXPECT_EQ(best(q, w, limit, nullptr), first);
      }
    }
  }
  // Equal ranks are ordered by row number also where the limit cuts them.
  auto ties = Ranked(db, "bm25", ", 0, 0, 0", "jazz");
  ASSERT_GT(ties.first.size(), 10u);
  ties.first.resize(10);
  EXPECT_EQ(best("jazz", {0, 0, 0}, 10, sizes->get()), ties);

  ASSERT_TRUE(db.Exec("UPDATE t_docsize SET sz = x'0102' WHERE id = 7"));
  for (const char* q : {"r*", "r* OR jazz"}) {
    EXPECT_FALSE(Ranked(db, "bm25", "", q).second.empty()) << q;
    EXPECT_FALSE(best(q, {}, 10, nullptr).second.empty()) << q;
  }
}

// Row numbers far apart keep no table of sizes, and every row ranks as
// bm25 ranks it.
TEST(FTS5Rank, SparseRowNumbersKeepNoSizes) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(
      db->Exec("CREATE VIRTUAL TABLE t USING fts5(name);"
               "INSERT INTO t(rowid, name) VALUES(1, 'jazz'), (1000000, 'jazz fm')"));
  auto sizes = ReadRowTokens(*db, "t", 1);
  ASSERT_TRUE(sizes.has_value());
  EXPECT_TRUE((*sizes)->total.empty());
  EXPECT_EQ(Best(*db, "jazz", {}, 10, sizes->get()), Ranked(*db, "bm25", "", "jazz"));
}

}  // namespace
}  // namespace sonavel::base::sqlite
