#include "search/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <thread>

#include "catalog/reader.h"
#include "catalog/seed.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::search {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;

catalog::Station Make(std::string id, std::string name, double pop = 0.5,
                      std::string genre = "pop") {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  s.StreamURL = "https://x.example/" + s.ID;
  s.Popularity = pop;
  return s;
}

class SearchTest : public ::testing::Test {
 protected:
  void Build(const std::vector<catalog::Station>& stations, const std::string& sql = "") {
    path_ = (dir_ / "c.db").string();
    ASSERT_THAT(catalog::buildSnapshot(path_, stations, {"2026-03-01.1"}), IsOk());
    if (!sql.empty()) Exec(sql);
    cat_ = catalog::Catalog::Open(path_).value();
    index_ = New(cat_->Handle(), DefaultConfig());
  }
  void Exec(const std::string& sql) {
    auto db = base::sqlite::Database::Open(path_);
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT(db->Exec(sql), IsOk());
  }
  std::vector<Result> Find(Query q) {
    auto r = index_->Search(base::Context::Background(), q);
    EXPECT_THAT(r, IsOk()) << q.Text;
    return r.value_or(std::vector<Result>{});
  }
  std::vector<std::string> IDs(Query q) {
    std::vector<std::string> out;
    for (const Result& r : Find(std::move(q))) out.push_back(r.StationID);
    return out;
  }
  double Bm25(const std::string& expr, const std::string& id) {
    auto db = base::sqlite::Database::Open(path_);
    auto st = db->Prepare(
        "SELECT bm25(station_fts, 0, 10, 2, 1, 3, 0.5, 1.5, 5) FROM station_fts "
        "WHERE station_fts MATCH ?1 AND station_id = ?2");
    EXPECT_THAT(st->BindText(1, expr), IsOk());
    EXPECT_THAT(st->BindText(2, id), IsOk());
    EXPECT_THAT(st->Step(), IsOkAndHolds(true));
    return st->ColumnDouble(0);
  }

  sonavel::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<catalog::Catalog> cat_;
  std::shared_ptr<Index> index_;
};

TEST(ParseTest, TermsAndFlag) {
  EXPECT_TRUE(parse("").terms.empty());
  EXPECT_TRUE(parse(" ... !!! ").terms.empty());
  Parsed p = parse("one two three four five six seven eight nine #Nearby");
  EXPECT_EQ(p.terms.size(), 8u);
  EXPECT_EQ(p.terms.back(), "eight");
  EXPECT_TRUE(p.nearby);
  EXPECT_EQ(parse("ja\xff\xfezz\u00ADfm \x01tail").terms,
            (std::vector<std::string>{"ja", "zzfm", "tail"}));
  EXPECT_EQ(parse("ＲＯＣＫ").terms, (std::vector<std::string>{"ROCK"}));  // NFKC
  // Number characters of every kind make a term: 〇 is a letter number (Nl),
  // ৴ another number (No).
  EXPECT_EQ(parse("〇 ৴ - ·").terms, (std::vector<std::string>{"〇", "৴"}));
  EXPECT_EQ(parse(std::string(70, 'x')).terms.at(0).size(), 64u);
  EXPECT_EQ(parse(std::string(300, 'y') + " z").terms.at(0).size(), 64u);
  EXPECT_EQ(parse(std::string(300, 'y') + " z").terms.size(), 1u);  // cut to 256 characters
  EXPECT_FALSE(parse("#").nearby);
}

TEST(ParseTest, MatchExpression) {
  EXPECT_EQ(matchExpr({"rock", "FM"}), R"("rock"* "FM"*)");
  EXPECT_EQ(matchExpr({"a"}), R"("a")");
  EXPECT_EQ(matchExpr({"ab\"c"}), R"("ab""c"*)");
  EXPECT_EQ(matchExpr({"ё"}), R"("ё")");
}

TEST(ParseTest, Fold) {
  EXPECT_EQ(Fold("  Café-del  MAR!  "), "cafe del mar");
  EXPECT_EQ(Fold("ﬁ"), "fi");
  EXPECT_EQ(Fold("!!!"), "");
  EXPECT_EQ(Fold("Ёлка 2"), "елка 2");
  // Plain ASCII takes a shorter road to the same rule; each text here folds
  // as its spelling with one non-ASCII character (a no-break space) does.
  for (std::string ascii : {"  Radio-One  FM!! ", "A_b\tC\x01 d", "99.5 The Wave", "", "--"}) {
    EXPECT_EQ(Fold(ascii), Fold(ascii + "\u00a0")) << ascii;
  }
  EXPECT_EQ(Fold("  Radio-One  FM!! "), "radio one fm");
  EXPECT_EQ(Fold("A_b\tC\x01 d"), "a b c d");
}

TEST(DistanceTest, Haversine) {
  constexpr double r = std::numbers::pi / 180;
  auto km = [&](double la1, double lo1, double la2, double lo2) {
    return static_cast<double>(distanceM(la1 * r, lo1 * r, std::cos(la1 * r), la2 * r, lo2 * r,
                                         std::cos(la2 * r))) /
           1000;
  };
  EXPECT_DOUBLE_EQ(km(0, 0, 1, 0), 111.195);
  EXPECT_DOUBLE_EQ(km(0, 0, 0, 180), std::llround(std::numbers::pi * 6371008.8) / 1000.0);
  EXPECT_DOUBLE_EQ(km(52.5, 13.4, 52.5, 13.4), 0);
}

TEST_F(SearchTest, SyntaxCharactersAreText) {
  Build({Make("st_1", "Rock OR Roll"), Make("st_2", "Rock Roll"), Make("st_3", "Jazz AND Blues")});
  EXPECT_EQ(IDs({.Text = "rock OR roll"}), (std::vector<std::string>{"st_1"}));
  EXPECT_EQ(IDs({.Text = "jazz NOT blues"}), (std::vector<std::string>{}));
  for (const char* text :
       {"\"rock", "rock\"", "rock*", "*", "name:rock", "NEAR(rock roll)", "-rock", "^rock", "(rock",
        "rock)", "{name}: rock", "rock + roll", "\"\""}) {
    auto r = index_->Search(base::Context::Background(), {.Text = text});
    EXPECT_THAT(r, IsOk()) << text;
  }
  EXPECT_EQ(IDs({.Text = "rock*"}).size(), 2u);
}

TEST_F(SearchTest, ExactAndPrefixBonuses) {
  Build({Make("st_1", "Radio One Classics"), Make("st_2", "radio one"), Make("st_3", "One Radio")});
  std::vector<Result> hits = Find({.Text = "Radio One"});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].StationID, "st_2");
  std::string expr = "name : (\"Radio\"* \"One\"*)";
  EXPECT_DOUBLE_EQ(hits[0].Score, 2 * 0.5 - Bm25(expr, "st_2") + 8);
  EXPECT_EQ(hits[1].StationID, "st_1");
  EXPECT_DOUBLE_EQ(hits[1].Score, 2 * 0.5 - Bm25(expr, "st_1") + 3);
  EXPECT_EQ(hits[2].StationID, "st_3");
  EXPECT_DOUBLE_EQ(hits[2].Score, 2 * 0.5 - Bm25(expr, "st_3"));
}

TEST_F(SearchTest, Limits) {
  std::vector<catalog::Station> many;
  for (int i = 0; i < 250; ++i)
    many.push_back(Make("st_" + std::to_string(100 + i), "Radio " + std::to_string(i)));
  Build(many);
  EXPECT_EQ(Find({.Text = "radio", .Limit = 0}).size(), 30u);
  EXPECT_EQ(Find({.Text = "radio", .Limit = 500}).size(), 200u);
  EXPECT_EQ(Find({.Text = "radio", .Limit = 5}).size(), 5u);
}

TEST_F(SearchTest, OtherColumnsOnlyWhenTheNamePassFallsShort) {
  catalog::Station city = Make("st_9", "Elsewhere FM");
  city.City = "Jazzhausen";
  Build({Make("st_1", "Jazz One"), Make("st_2", "Jazz Two"), city});
  EXPECT_EQ(IDs({.Text = "jazz", .Limit = 2}), (std::vector<std::string>{"st_1", "st_2"}));
  std::vector<std::string> three = IDs({.Text = "jazz", .Limit = 3});
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back(), "st_9");
}

TEST_F(SearchTest, CustomStationsAndTies) {
  Build({Make("st_1", "Unrelated", 0)});
  std::vector<CustomEntry> custom = {
      {"cs_2", "My Jazz Mix"}, {"cs_1", "My Jazz Mix"}, {"cs_3", "A Jazz Mix"}};
  EXPECT_EQ(IDs({.Text = "jazz mi", .Custom = custom}),
            (std::vector<std::string>{"cs_3", "cs_1", "cs_2"}));
  EXPECT_TRUE(IDs({.Text = "jazz m", .Custom = custom}).empty());
  std::vector<Result> exact = Find({.Text = "my jazz mix", .Custom = custom});
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0], (Result{"cs_1", 8, 0, true}));
  std::vector<Result> prefix = Find({.Text = "my jazz", .Custom = custom});
  EXPECT_EQ(prefix[0], (Result{"cs_1", 3, 0, true}));
}

TEST_F(SearchTest, NearbyFlagNeedsAPoint) {
  Build({Make("st_1", "Radio")});
  const std::vector<std::pair<std::optional<Point>, bool>> cases = {
      {std::nullopt, false},   {Point{52.5, 13.4}, true},       {Point{90, -180}, true},
      {Point{90.5, 0}, false}, {Point{std::nan(""), 0}, false}, {Point{0, 180.1}, false},
  };
  for (const auto& [near, ok] : cases) {
    auto r = index_->Search(base::Context::Background(), {.Text = "#NEARBY", .Near = near});
    if (ok) {
      EXPECT_THAT(r, IsOkAndHolds(std::vector<Result>{}));  // the seed form has no places
    } else {
      EXPECT_THAT(r, ErrorIs(ErrNearbyLocation));
    }
  }
}

TEST_F(SearchTest, Nearby) {
  std::vector<catalog::Station> v;
  for (int i = 0; i < 10; ++i)
    v.push_back(Make("st_" + std::to_string(10 + i), "Station " + std::to_string(i)));
  v[0].Name = "Jazz Near";
  // Places along the equator east of (0, 0): st_10 at 0.05° and 0.5°, st_11
  // and st_12 both at 0.1°, then 0.2°, 0.3°…
  Build(v, R"sql(
    INSERT INTO station_location VALUES ('st_10', 0, 0, 0.5), ('st_10', 1, 0, 0.045),
      ('st_11', 0, 0, 0.1), ('st_12', 0, 0, 0.1), ('st_13', 0, 0, 0.2), ('st_14', 0, 0, 0.3),
      ('st_15', 0, 0, 0.4), ('st_16', 0, 0, 0.6), ('st_17', 0, 0, 0.7), ('st_18', 0, 0, 0.8),
      ('st_19', 0, 0, 0.9);
  )sql");
  std::vector<Result> near = Find({.Text = "#nearby", .Near = Point{0, 0}, .Limit = 3});
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0], (Result{"st_10", 0, 5.004, false}));
  EXPECT_EQ(near[1].StationID, "st_11");
  EXPECT_EQ(near[2].StationID, "st_12");
  // The same question is answered from the cache; another limit asks again.
  Exec("UPDATE station_location SET longitude = 0.95 WHERE station_id = 'st_10'");
  EXPECT_EQ(Find({.Text = "#nearby", .Near = Point{0, 0}, .Limit = 3}), near);
  EXPECT_EQ(IDs({.Text = "#nearby", .Near = Point{0, 0}, .Limit = 2}),
            (std::vector<std::string>{"st_11", "st_12"}));

  EXPECT_EQ(IDs({.Text = "jazz #nearby", .Near = Point{0, 0}}),
            (std::vector<std::string>{"st_10"}));
  EXPECT_TRUE(IDs({.Text = "nothing #nearby", .Near = Point{0, 0}}).empty());

  // Limits below 1 in a configuration still leave room for one station.
  Config zero = DefaultConfig();
  zero.DefaultLimit = zero.MaxLimit = zero.CandidateLimit = 0;
  auto one = New(cat_->Handle(), zero)
                 ->Search(base::Context::Background(), {.Text = "#nearby", .Near = Point{0, 0}});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(index_->Search(ctx, {.Text = "#nearby", .Near = Point{0, 0}, .Limit = 5}),
              ErrorIs(base::ErrCanceled));
  EXPECT_THAT(index_->Search(ctx, {.Text = "jazz"}), ErrorIs(base::ErrCanceled));
}

// A catalog large enough that a search reads its rows in ranges side by
// side gives what one statement over all rows gives: the best 300 by rank
// for the text search, and the nearest stations by their nearest places,
// measured here by brute force.
TEST_F(SearchTest, LargeCatalogReadInRangesGivesTheSameAnswers) {
  std::vector<catalog::Station> v;
  std::string places = "BEGIN;";
  for (int i = 0; i < 12000; ++i) {
    std::string id = "st_" + std::to_string(100000 + i);
    // The best ranks are rare and spread over all ranges of rows.
    std::string name = i % 97 == 0 ? "Radio Radio Radio " : i % 3 == 0 ? "Radio Radio " : "Radio ";
    v.push_back(Make(id, name + std::to_string(i % 997), (i * 7919 % 1000) / 1000.0,
                     i % 5 == 0 ? "jazz" : "pop"));
    // Two places for most stations, so a station's places fall in
    // different ranges of the places table.
    for (int k = 0; k < (i % 4 == 0 ? 1 : 2); ++k) {
      places += "INSERT INTO station_location VALUES ('" + id + "', " + std::to_string(k) + ", " +
                std::to_string((i * 37 + k * 5003) % 170 - 85) + ".25, " +
                std::to_string((i * 53 + k * 7001) % 350 - 175) + ".5);";
    }
  }
  Build(v, places + "COMMIT;");

  // Text: the name pass ranks every station; one statement's best 300.
  std::vector<Result> hits = Find({.Text = "radio", .Limit = 200});
  ASSERT_EQ(hits.size(), 200u);
  auto db = base::sqlite::Database::Open(path_);
  ASSERT_THAT(db, IsOk());
  auto st = db->Prepare(
      "SELECT s.id, COALESCE(s.popularity, 0) - 0.5 * r.r, s.name FROM (SELECT rowid, "
      "station_id, bm25(station_fts, 0, 10, 2, 1, 3, 0.5, 1.5, 5) AS r FROM station_fts WHERE "
      "station_fts MATCH 'name : (\"radio\"*)' ORDER BY r, rowid LIMIT 300) r "
      "JOIN station s ON s.id = r.station_id");
  ASSERT_THAT(st, IsOk());
  struct Want {
    std::string id, name;
    double score;
  };
  std::vector<Want> want;
  while (*st->Step()) {
    Want w{st->ColumnText(0), st->ColumnText(2), 2 * st->ColumnDouble(1)};
    if (Fold(w.name) == "radio")
      w.score += 8;
    else if (Fold(w.name).starts_with("radio"))
      w.score += 3;
    want.push_back(w);
  }
  ASSERT_EQ(want.size(), 300u);
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  for (size_t i = 0; i < hits.size(); ++i) {
    ASSERT_EQ(hits[i].StationID, want[i].id) << i;
    EXPECT_NEAR(hits[i].Score, want[i].score, 1e-9) << i;
  }

  // Nearby, without and with terms: every place measured.
  for (const char* text : {"#nearby", "#nearby jazz"}) {
    const Point p{12.5, -40.25};
    constexpr double r = std::numbers::pi / 180;
    auto all = db->Prepare(
        "SELECT l.station_id, l.latitude, l.longitude, s.genre_ids_json FROM station_location l "
        "JOIN station s ON s.id = l.station_id");
    ASSERT_THAT(all, IsOk());
    std::map<std::string, int64_t> best;
    while (*all->Step()) {
      if (std::string(text) != "#nearby" && all->ColumnText(3).find("jazz") == std::string::npos)
        continue;
      double la = all->ColumnDouble(1) * r, lo = all->ColumnDouble(2) * r;
      int64_t m = distanceM(p.Lat * r, p.Lon * r, std::cos(p.Lat * r), la, lo, std::cos(la));
      auto [it, fresh] = best.emplace(all->ColumnText(0), m);
      if (!fresh) it->second = std::min(it->second, m);
    }
    std::vector<std::pair<int64_t, std::string>> nearest;
    for (const auto& [id, m] : best) nearest.emplace_back(m, id);
    std::sort(nearest.begin(), nearest.end());
    std::vector<Result> got = Find({.Text = text, .Near = p, .Limit = 50});
    ASSERT_EQ(got.size(), 50u) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].StationID, nearest[i].second) << text << " " << i;
      EXPECT_EQ(got[i].DistanceKM, static_cast<double>(nearest[i].first) / 1000)
          << text << " " << i;
    }
  }
}

// The text search's order, written out by hand from the ranking rule: a
// hit scores twice its popularity less its bm25 rank, plus 8 when its
// folded name is the folded query or else 3 when the name begins with it;
// ties go by name (bytes), then identifier. Every station of the first
// catalog holds "jazz", so bm25's document frequency leaves that word
// (almost) no weight and the scores are the popularity and bonus alone.
TEST_F(SearchTest, TextRanksByTheRuleWrittenOut) {
  catalog::Station hausen = Make("st_7", "Nordic Waves", 0.9);
  hausen.City = "Jazzhausen";
  // Listed so that neither the row order nor the identifiers give the
  // expected order by themselves.
  Build({Make("st_6", "Smooth Jazz", 0.5), Make("st_5", "Jazz Zulu", 0.5),
         Make("st_3", "Jazz beta", 0.5), Make("st_2", "Jazz Lounge", 1.0), hausen,
         Make("st_4", "Jazz Zulu", 0.5), Make("st_1", "Jazz", 0.0)});
  struct Case {
    const char* text;
    int limit;
    std::vector<std::string> want;
    std::vector<double> scores;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"jazz",
       30,
       {"st_1", "st_2", "st_4", "st_5", "st_3", "st_7", "st_6"},
       {8, 5, 4, 4, 4, 1.8, 1},
       "exact 0+8; prefix 2+3; three prefixes 1+3, Z (0x5A) before b (0x62), the two Jazz Zulu "
       "by identifier; the city match of the all-columns pass (1.8) sorted in above Smooth Jazz, "
       "a name match with no bonus (1)"},
      {"JAZZ",
       30,
       {"st_1", "st_2", "st_4", "st_5", "st_3", "st_7", "st_6"},
       {8, 5, 4, 4, 4, 1.8, 1},
       "the query is folded before it meets the names"},
      {"jazz",
       6,
       {"st_1", "st_2", "st_4", "st_5", "st_3", "st_6"},
       {8, 5, 4, 4, 4, 1},
       "six name matches fill the limit: the city match is never looked for"},
      {"jazz", 3, {"st_1", "st_2", "st_4"}, {8, 5, 4}, "cut to the limit after the sort"},
      {"jaz",
       30,
       {"st_2", "st_4", "st_5", "st_3", "st_1", "st_7", "st_6"},
       {5, 4, 4, 4, 3, 1.8, 1},
       "\"jazz\" begins with \"jaz\": Jazz only gets the prefix bonus and its popularity 0 puts "
       "it below every other prefix"},
      {"jazz z", 30, {}, {}, "a one-letter word matches only itself, and no station has \"z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit) + ": " + c.why);
    std::vector<Result> got = Find({.Text = c.text, .Limit = c.limit});
    std::vector<std::string> ids;
    for (const Result& r : got) ids.push_back(r.StationID);
    EXPECT_EQ(ids, c.want);
    for (size_t i = 0; i < got.size() && i < c.scores.size(); ++i) {
      EXPECT_NEAR(got[i].Score, c.scores[i], 1e-3) << got[i].StationID;
    }
  }
  // "zulu" is rare, so bm25 weighs it; the same two words in either order
  // rank alike, and only "jazz zulu" is the name itself: exactly the exact
  // bonus apart, and equal scores go by identifier.
  std::vector<Result> exact = Find({.Text = "jazz zulu"}), other = Find({.Text = "zulu jazz"});
  ASSERT_EQ(exact.size(), 2u);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(exact[0].StationID, "st_4");
  EXPECT_EQ(other[0].StationID, "st_4");
  EXPECT_DOUBLE_EQ(exact[0].Score, exact[1].Score);
  EXPECT_NEAR(exact[0].Score - other[0].Score, 8, 1e-9);
}

// Where the word is rare, bm25 ranks it by the column it is in: name 10,
// genres 3, description 1 (each station once, though two passes find the
// name match).
TEST_F(SearchTest, TextRanksARareWordByItsColumn) {
  std::vector<catalog::Station> v;
  for (int i = 0; i < 12; ++i) v.push_back(Make("st_f" + std::to_string(10 + i), "Filler", 0));
  catalog::Station inDescription = Make("st_d", "Evening Air", 0),
                   inGenre = Make("st_g", "Echo", 0);
  inDescription.Taglines["en"] = "blues";  // the description column
  inGenre.Genre = "blues";
  v.insert(v.begin(), {inDescription, inGenre, Make("st_n", "Delta Blues", 0)});
  Build(v);
  EXPECT_EQ(IDs({.Text = "blues"}), (std::vector<std::string>{"st_n", "st_g", "st_d"}));
}

// Each pass ranks at most its best 300 matches, equal ranks taken in row
// order, before the sort by score: of 350 equal matches the first 300 rows
// compete, and the 200 hits asked for are the first of those by name.
TEST_F(SearchTest, TextRanksOnlyTheBestCandidates) {
  std::vector<catalog::Station> v;
  for (int i = 349; i >= 0; --i) {
    std::string digits = std::to_string(i);
    std::string name = "Radio " + std::string(3 - digits.size(), '0') + digits;
    v.push_back(Make("st_" + std::to_string(1000 - i), name, 0.5));
  }
  Build(v);
  std::vector<Result> got = Find({.Text = "radio", .Limit = 200});
  ASSERT_EQ(got.size(), 200u);
  // Rows 1..300 hold Radio 349 down to Radio 050.
  EXPECT_EQ(got.front().StationID, "st_950");  // Radio 050
  EXPECT_EQ(got.back().StationID, "st_751");   // Radio 249
  EXPECT_NEAR(got.front().Score, 4, 1e-3);
}

// The nearby search answers what one statement over the places gives
// (every place of the matching stations read and measured, each station at
// its nearest place), for a table of questions asked side by side on
// several connections, and again after the places were changed by another
// connection: the places it keeps between searches never outlive the
// database's own.
// Hits as "identifier distance" lines, which a failure shows readably.
std::vector<std::string> Shown(const std::vector<Result>& hits) {
  std::vector<std::string> out;
  for (const Result& r : hits) out.push_back(r.StationID + " " + std::to_string(r.DistanceKM));
  return out;
}

TEST_F(SearchTest, NearbyAnswersWhatTheTableHolds) {
  std::vector<catalog::Station> v;
  std::string places = "BEGIN;";
  for (int i = 0; i < 3000; ++i) {
    std::string id = "st_" + std::to_string(100000 + i);
    v.push_back(Make(id, (i % 3 ? "Radio " : "Jazz Radio ") + std::to_string(i), 0.5,
                     i % 4 == 0 ? "rock" : "pop"));
    // Places spread over a box, on a coarse grid for some stations (many
    // equal distances, where identifiers decide) and a fine one for the
    // others; some stations have none.
    for (int k = 0; k < i % 3; ++k) {
      const bool coarse = i % 5 == 0;
      const int la = coarse ? (i * 7 + k * 31) % 30 * 100 : (i * 7919 + k * 104729) % 3000;
      const int lo = coarse ? (i * 11 + k * 17) % 40 * 100 : (i * 6271 + k * 7907) % 4000;
      places += "INSERT INTO station_location VALUES ('" + id + "', " + std::to_string(k) + ", " +
                std::to_string(la / 100.0 - 15) + ", " + std::to_string(lo / 100.0 - 20) + ");";
    }
  }
  // Far from the others, one degree south and one north of (60, 100): the
  // same distance, the southern one read first, the northern one first by
  // identifier.
  places +=
      "INSERT INTO station_location VALUES ('st_102997', 0, 59, 100), ('st_100999', 0, 61, 100);";
  Build(v, places + "COMMIT;");
  auto db = base::sqlite::Database::Open(path_);
  ASSERT_THAT(db, IsOk());
  struct Ask {
    std::string text;
    Point p;
    int limit;
  };
  const std::vector<Ask> asks = {
      {"#nearby", {0, 0}, 30},          {"#nearby", {-14.5, 19.5}, 200},
      {"#nearby rock", {3, -7}, 50},    {"jazz #nearby", {89, 179}, 10},
      {"#nearby jazz rock", {5, 5}, 1}, {"#nearby radio", {-90, -180}, 120},
      {"#nearby nothing", {0, 0}, 30},  {"#nearby", {45, 100}, 7},
      {"#nearby", {60, 100}, 1},        {"#nearby radio", {60, 100}, 2},
  };
  auto want = [&](const Ask& a) {
    constexpr double r = std::numbers::pi / 180;
    const std::vector<std::string> terms = parse(a.text).terms;
    auto st =
        db->Prepare(terms.empty() ? "SELECT station_id, latitude, longitude FROM station_location"
                                  : "SELECT station_id, latitude, longitude FROM station_location "
                                    "WHERE station_id IN (SELECT station_id FROM station_fts WHERE "
                                    "station_fts MATCH ?1)");
    EXPECT_THAT(st, IsOk());
    if (!terms.empty()) {
      EXPECT_THAT(st->BindText(1, matchExpr(terms)), IsOk());
    }
    std::map<std::string, int64_t> best;
    while (*st->Step()) {
      const double la = st->ColumnDouble(1) * r, lo = st->ColumnDouble(2) * r;
      const int64_t m =
          distanceM(a.p.Lat * r, a.p.Lon * r, std::cos(a.p.Lat * r), la, lo, std::cos(la));
      auto [it, fresh] = best.emplace(st->ColumnText(0), m);
      if (!fresh) it->second = std::min(it->second, m);
    }
    std::vector<std::pair<int64_t, std::string>> nearest;
    for (const auto& [id, m] : best) nearest.emplace_back(m, id);
    std::sort(nearest.begin(), nearest.end());
    std::vector<Result> out;
    for (size_t i = 0; i < nearest.size() && i < static_cast<size_t>(a.limit); ++i) {
      out.push_back(
          Result{nearest[i].second, 0, static_cast<double>(nearest[i].first) / 1000, false});
    }
    return out;
  };
  auto check = [&](const std::string& when) {
    std::vector<std::vector<Result>> want0;
    for (const Ask& a : asks) want0.push_back(want(a));
    // Every thread asks every question, each in its own order, so that the
    // pool's connections take turns.
    std::vector<std::vector<base::Result<std::vector<Result>>>> got(4);
    {
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
          for (size_t q = 0; q < asks.size(); ++q) {
            const Ask& a = asks[(q + t) % asks.size()];
            got[t].push_back(index_->Search(base::Context::Background(),
                                            {.Text = a.text, .Near = a.p, .Limit = a.limit}));
          }
        });
      }
    }
    for (size_t t = 0; t < got.size(); ++t) {
      for (size_t q = 0; q < asks.size(); ++q) {
        const size_t i = (q + t) % asks.size();
        ASSERT_THAT(got[t][q], IsOk()) << when << " " << asks[i].text;
        EXPECT_EQ(Shown(*got[t][q]), Shown(want0[i])) << when << " " << asks[i].text;
      }
    }
  };
  check("first");
  EXPECT_FALSE(want(asks[0]).empty());
  EXPECT_TRUE(want(asks[6]).empty());
  // Places move, go and come; the same questions then see the new ones
  // (after another question took the one-entry cache of answers).
  Find({.Text = "#nearby", .Near = Point{1, 1}, .Limit = 3});
  Exec(
      "UPDATE station_location SET latitude = -latitude, longitude = longitude / 2 "
      "WHERE (rowid % 5) = 0; DELETE FROM station_location WHERE (rowid % 7) = 0; "
      "INSERT INTO station_location VALUES ('st_100003', 0, 0.5, 0.5), ('st_100000', 0, 5, 5);");
  check("changed");
}

// The ranks of the kept row sizes are bm25's to the last bit, on whichever
// connection of the pool a search runs and while the first searches read
// the sizes side by side.
TEST_F(SearchTest, RanksAreBM25sOnEveryConnection) {
  std::vector<catalog::Station> v;
  const char* words[] = {"Jazz", "Rock", "Soul", "Radio", "Blue", "Gold"};
  for (int i = 0; i < 900; ++i) {
    std::string name;
    for (int w = 0; w <= i % 5; ++w) name += std::string(words[(i * 7 + w * 3) % 6]) + " ";
    v.push_back(Make("st_" + std::to_string(100000 + i), name + std::to_string(i),
                     (i * 31 % 100) / 100.0, i % 2 ? "jazz" : "rock"));
  }
  Build(v);
  const std::vector<std::string> queries = {"jazz", "ro", "gold", "radio", "blue"};
  auto score = [&](const Result& r, const std::string& q) {
    const catalog::Station& st = v[std::stoul(r.StationID.substr(3)) - 100000];
    const std::string name = Fold(st.Name), folded = Fold(q);
    const double bonus = name == folded ? 8 : name.starts_with(folded) ? 3 : 0;
    // In the search's order of operations, so that equal ranks give equal bits.
    return (2 * st.Popularity + bonus) - Bm25("name : (" + matchExpr(parse(q).terms) + ")", st.ID);
  };
  std::vector<std::vector<Result>> got(8 * queries.size());
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (size_t q = 0; q < queries.size(); ++q) {
          auto r = index_->Search(base::Context::Background(), {.Text = queries[(q + t) % 5]});
          if (r) got[t * queries.size() + (q + t) % 5] = std::move(*r);
        }
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& q = queries[i % queries.size()];
    ASSERT_FALSE(got[i].empty()) << q;
    for (const Result& r : got[i]) EXPECT_EQ(r.Score, score(r, q)) << q << " " << r.StationID;
  }
}

// The ranks keep bm25's document frequencies however the phrase's rows
// are counted: a word that the name pass finds in a few names and the
// all-columns pass in many more rows, and two words, whose rows together
// are fewer than either word's.
TEST_F(SearchTest, RanksKeepEachPassesDocumentFrequency) {
  std::vector<catalog::Station> v;
  for (int i = 0; i < 300; ++i) {
    std::string name = i % 60 == 0 ? "Jazz FM " : i % 7 == 0 ? "City FM " : "City ";
    v.push_back(Make("st_" + std::to_string(100000 + i), name + std::to_string(i),
                     (i * 13 % 100) / 100.0, i % 3 ? "pop" : "jazz"));
  }
  Build(v);
  for (const std::string q : {"jazz", "jazz fm", "fm"}) {
    SCOPED_TRACE(q);
    const std::string expr = matchExpr(parse(q).terms);
    std::vector<Result> got = Find({.Text = q, .Limit = 60});
    ASSERT_FALSE(got.empty());
    for (const Result& r : got) {
      const catalog::Station& st = v[std::stoul(r.StationID.substr(3)) - 100000];
      const std::string name = Fold(st.Name), folded = Fold(q);
      const double bonus = name == folded ? 8 : name.starts_with(folded) ? 3 : 0;
      // A name that holds every word came from the name pass.
      bool inName = true;
      for (const std::string& t : parse(q).terms) {
        const std::string w = Fold(t);
        inName = inName && (name.starts_with(w) || name.find(" " + w) != std::string::npos);
      }
      const std::string pass = inName ? "name : (" + expr + ")" : expr;
      EXPECT_EQ(r.Score, (2 * st.Popularity + bonus) - Bm25(pass, st.ID)) << r.StationID;
    }
  }
}

TEST_F(SearchTest, ClosedCatalog) {
  Build({Make("st_1", "Radio")});
  ASSERT_THAT(cat_->Close(), IsOk());
  EXPECT_THAT(index_->Search(base::Context::Background(), {.Text = "radio"}),
              ErrorIs(catalog::ErrDBClosed));
}

}  // namespace
}  // namespace sonavel::search
