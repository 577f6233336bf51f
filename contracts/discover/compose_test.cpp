/*
 * Tests the page composer from its small scoring rules up to whole pages. The rules are checked as
 * tables of worked values; ComposeFeed is checked through refusals, golden files and properties of
 * the pages it returns. BaseInput() gives a valid input without listening, hence a cold-start
 * page, and PersonalInput() adds a profile built from generated signals; most page tests start
 * from one of them and change what they study.
 */
#include "contracts/discover/compose.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/discover/fixture_internal.h"
#include "contracts/discover/shelf_rules.h"
#include "testing/matchers.h"

namespace sonavel::contracts::discover {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Histories below are dated against this day: 2024-04-30 has age 1, and 2024-04-24 has age 7, the
// oldest that counts.
constexpr const char* kDay = "2024-05-01";

// For 10 of 100, log2(11) / log2(101) is about 0.5196; times 65535 that is 34050, and 1 is added.
// The rows with h = 0 take the early return, and the INT64_MAX row covers v + 1, which would
// overflow in signed arithmetic.
TEST(ScalePop, Table) {
  struct Case {
    int64_t v, h, want;
  } cases[] = {
      {0, 100, 1},      {1, 100, 9843},    {10, 100, 34051},
      {50, 100, 55833}, {100, 100, 65536}, {1, 1, 65536},
      {0, 0, 1},        {5, 0, 1},         {INT64_MAX, INT64_MAX, 65536},
  };
  for (const Case& c : cases) EXPECT_EQ(scalePop(c.v, c.h), c.want) << c.v << "/" << c.h;
}

// Page sizes 7 and 8 lie on either side of the step from one exploration slot to two.
TEST(ShelfRules, ExplorationSlotsBudgetAndNoveltyTarget) {
  struct Slots {
    int page, want;
  } slots[] = {{4, 1}, {7, 1}, {8, 2}, {12, 2}};
  for (const Slots& c : slots) EXPECT_EQ(explorationSlots(c.page), c.want) << c.page;

  // The rows agree with a quarter of the items, rounded down, but at least 4: 35 / 4 gives 8,
  // while 15 / 4 = 3 is raised to 4.
  struct Budget {
    int64_t items, want;
  } budgets[] = {{0, 4}, {15, 4}, {16, 4}, {24, 6}, {35, 8}, {60, 15}};
  for (const Budget& c : budgets) EXPECT_EQ(explorationBudget(c.items), c.want) << c.items;

  // The rows agree with a fifth of t + x, rounded to nearest, less x. For 60 and 8, 68 / 5 = 13.6
  // becomes 14, and 14 - 8 = 6. The last row is negative because x alone exceeds that share: 12 /
  // 5 rounds to 2, less 4.
  struct Target {
    int64_t t, x, want;
  } targets[] = {{30, 6, 1}, {24, 6, 0}, {0, 0, 0}, {60, 8, 6}, {60, 0, 12}, {8, 4, -2}};
  for (const Target& c : targets) EXPECT_EQ(noveltyTarget(c.t, c.x), c.want) << c.t << "," << c.x;
}

// forcedUp() returns old indices in their new order, so order[i] is where the shelf now at i came
// from.
TEST(ShelfRules, ForcedUp) {
  // The table counts positions from 1. This helper subtracts 1 to set the flags, and positions()
  // adds it back when reading the result.
  auto flags = [](size_t n, std::initializer_list<size_t> forced1Based) {
    std::vector<bool> f(n, false);
    for (size_t p : forced1Based) f[p - 1] = true;
    return f;
  };
  auto positions = [](const std::vector<bool>& f, const std::vector<size_t>& order) {
    std::vector<size_t> out;
    for (size_t i = 0; i < order.size(); ++i) {
      if (f[order[i]]) out.push_back(i + 1);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<bool> forced;
    std::vector<size_t> wantForcedAt;  // 1-based
  } cases[] = {
      {"7 and 9 move to 4 and 5", flags(9, {7, 9}), {4, 5}},
      {"already in the first five stay", flags(8, {2, 5}), {2, 5}},
      {"one forced at 8 moves to 5", flags(8, {8}), {5}},
      {"one forced at 3 stays", flags(8, {3}), {3}},
      {"forced first stay first", flags(6, {1, 2}), {1, 2}},
      {"only forced", flags(2, {1, 2}), {1, 2}},
      {"short list", flags(3, {3}), {3}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> order = forcedUp(c.forced);
    ASSERT_EQ(order.size(), c.forced.size()) << c.name;
    EXPECT_EQ(positions(c.forced, order), c.wantForcedAt) << c.name;
    // Shelves that are not forced must keep their relative order, so their old indices have to
    // come out ascending.
    std::vector<size_t> plain;
    for (size_t i : order) {
      if (!c.forced[i]) plain.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end())) << c.name;
  }
}

// A play outweighs any showing and gives the full 8. Otherwise the value falls with the count and
// halves for yesterday: 4 to 2 at one showing, 2 to 1 at three.
TEST(ShelfRules, HistoryEighths) {
  struct Case {
    bool played;
    int64_t count;
    bool yesterday;
    int64_t want;
  } cases[] = {
      {false, 0, false, 8}, {true, 5, true, 8},   {false, 1, false, 4}, {false, 1, true, 2},
      {false, 2, true, 2},  {false, 3, false, 2}, {false, 3, true, 1},  {false, 7, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(historyEighths(c.played, c.count, c.yesterday), c.want)
        << c.played << c.count << c.yesterday;
  }
}

// The second position counts the shelf already inserted: with 10 at index 2, index 6 falls just
// before the last element. On a page too short for the position the shelf goes to the end.
TEST(ShelfRules, ExplorationShelvesLandThirdAndSeventh) {
  std::vector<int> page = {1, 2, 3, 4, 5, 6};
  insertExploration(page, {10, 20});
  EXPECT_THAT(page, ElementsAre(1, 2, 10, 3, 4, 5, 20, 6));
  std::vector<int> shortPage = {1, 2};
  insertExploration(shortPage, {10, 20});
  EXPECT_THAT(shortPage, ElementsAre(1, 2, 10, 20));
}

// The profile carries a day and no weights, so ComposeFeed takes the cold-start path.
ComposeInput BaseInput() {
  ComposeInput in;
  in.Profile.Day = kDay;
  in.Candidates = fixture::Make(300, 60, 90);
  in.DaySeed = Seed("install-1", kDay, 1);
  in.PageSize = 8;
  in.Locale = "en";
  in.Country = "DE";
  in.CountryName = "Germany";
  in.Lang = "de";
  return in;
}

ComposeInput PersonalInput() {
  ComposeInput in = BaseInput();
  // The last two arguments repeat the station and show counts of BaseInput(); keep them in step so
  // the listening refers to candidates that exist.
  auto p = BuildProfile(kDay, "device", fixture::MakeSignals(kDay, 20, 300, 60));
  EXPECT_THAT(p, IsOk());
  in.Profile = *p;
  return in;
}

// Each case spoils a fresh valid input. The two cases that spoil it in two places pin which error
// is reported first.
TEST(ComposeFeed, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ComposeInput&)> change;
    const char* text;
  } cases[] = {
      {"bad day before page size",
       [](ComposeInput& in) {
         // The day is parsed before the page size is checked, so only the day is reported.
         in.Profile.Day = "2024-13-01";
         in.PageSize = 3;
       },
       "day \"2024-13-01\""},
      {"algorithm version", [](ComposeInput& in) { in.Profile.AlgorithmVersion = 2; },
       "profile algorithm version 2"},
      {"page size 3", [](ComposeInput& in) { in.PageSize = 3; }, "page size 3"},
      {"page size 13", [](ComposeInput& in) { in.PageSize = 13; }, "page size 13"},
      {"locale de", [](ComposeInput& in) { in.Locale = "de"; }, "locale \"de\""},
      {"locale EN", [](ComposeInput& in) { in.Locale = "EN"; }, "locale \"EN\""},
      {"custom station", [](ComposeInput& in) { in.Candidates.Stations[4].ID = "cs_1"; },
       "station \"cs_1\""},
      {"negative popularity", [](ComposeInput& in) { in.Candidates.Stations[0].Popularity = -1; },
       "station \"st_0\""},
      {"nameless station", [](ComposeInput& in) { in.Candidates.Stations[0].Name = ""; },
       "station \"st_0\""},
      {"show trend", [](ComposeInput& in) { in.Candidates.Shows[1].Trend = -1; }, "show \"show1\""},
      {"episode without show", [](ComposeInput& in) { in.Candidates.Episodes[2].ShowKey = ""; },
       "episode \"ep2\""},
      {"station twice", [](ComposeInput& in) { in.Candidates.Stations[5].ID = "st_1"; },
       "station \"st_1\" twice"},
      {"show twice", [](ComposeInput& in) { in.Candidates.Shows[5].Key = "show1"; },
       "show \"show1\" twice"},
      {"episode twice", [](ComposeInput& in) { in.Candidates.Episodes[5].Key = "ep1"; },
       "episode \"ep1\" twice"},
      {"malformed episode before a duplicate station",
       [](ComposeInput& in) {
         // load() checks the fields of all candidates before it looks for duplicates, so the
         // nameless episode wins over the repeated station.
         in.Candidates.Stations[5].ID = "st_1";
         in.Candidates.Episodes[7].Name = "";
       },
       "episode \"ep7\""},
  };
  for (const Case& c : cases) {
    ComposeInput in = BaseInput();
    c.change(in);
    auto f = ComposeFeed({}, in);
    EXPECT_THAT(f, ErrorIs(ErrInvalidInput)) << c.name;
    EXPECT_THAT(f, ErrorHasText(std::string("discover: invalid input: ") + c.text)) << c.name;
  }
  ComposeInput in = BaseInput();
  // Both ends of the accepted range.
  for (int size : {4, 12}) {
    in.PageSize = size;
    EXPECT_THAT(ComposeFeed({}, in), IsOk()) << size;
  }
}

// The same history fails and then passes: ReadHistory() runs only with Personalize set, so the
// second call never parses the day.
TEST(ComposeFeed, HistoryDayIsCheckedOnlyWhenPersonalising) {
  ComposeInput in = PersonalInput();
  std::vector<ShownDay> history = {{.Day = "yesterday"}};
  EXPECT_THAT(ComposeFeed(history, in), ErrorHasText("discover: invalid input: day \"yesterday\""));
  in.Personalize = false;
  EXPECT_THAT(ComposeFeed(history, in), IsOk());
}

// Returns the expected text without its final newline. With SONAVEL_UPDATE_GOLDEN set, got is
// written first and then read back, so the comparison passes and the file holds the new page. A
// missing file reads as empty text and fails the comparison.
std::string Golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(SONAVEL_SOURCE_DIR) + "/contracts/discover/testdata/" + name;
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // it is opened for reading.
  if (std::getenv("SONAVEL_UPDATE_GOLDEN")) std::ofstream(path) << got << "\n";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string want = ss.str();
  if (!want.empty() && want.back() == '\n') want.pop_back();
  return want;
}

// Structural promises every page keeps.
void CheckPage(const Feed& f, bool personal) {
  // Declared outside the shelf loop, so an item may appear once on the page, not once per shelf.
  std::set<std::string> seen;
  for (size_t i = 0; i < f.Shelves.size(); ++i) {
    const Shelf& s = f.Shelves[i];
    EXPECT_GE(s.Items.size(), 4u) << s.ID;
    EXPECT_LE(s.Items.size(), 15u) << s.ID;
    EXPECT_EQ(s.Novelty, s.Template == "T6" || s.Template == "T9") << s.ID;
    for (const Item& it : s.Items) {
      EXPECT_TRUE(seen.insert(it.Kind + ":" + it.Key).second) << "twice on the page: " << it.Key;
      if (!personal) {
        EXPECT_FALSE(it.Novelty);
      }
    }
  }
}

TEST(ComposeFeed, PersonalPageGolden) {
  ComposeInput in = PersonalInput();
  ASSERT_FALSE(in.Profile.Empty());
  // st_12 is listed twice at age 1, which counts once, and again at age 3. Its count is 2 with
  // yesterday set, so its history factor is 2 of 8. show9 was shown but also played, which keeps
  // it at 8. The entry of 2024-04-20 has age 11 and is ignored.
  std::vector<ShownDay> history = {
      {.Day = "2024-04-30",
       .Shelves = {"T1:genre:rock"},
       .Items = {"station:st_12", "station:st_12"}},
      {.Day = "2024-04-28", .Items = {"station:st_12", "show:show9"}, .Played = {"show:show9"}},
      {.Day = "2024-04-20", .Items = {"station:st_40"}},
  };
  auto f = ComposeFeed(history, in);
  ASSERT_THAT(f, IsOk());
  CheckPage(*f, true);
  const std::string got = FeedJSON(*f);
  EXPECT_EQ(got, Golden("personal.golden.json", got));

  // Forced shelves sit within the first five kept shelves, pushed down at
  // most by the two exploration shelves inserted at 2 and 6.
  int explore = 0;
  for (size_t i = 0; i < f->Shelves.size(); ++i) {
    const std::string& t = f->Shelves[i].Template;
    if (t == "T7" || t == "T8") {
      // The highest kept index, 4, plus two inserted shelves makes 6.
      EXPECT_LT(i, 7u) << t;
    }
    if (t == "T6" || t == "T9") {
      // The last place is accepted too, since a short page gets its exploration shelf at the end.
      EXPECT_TRUE(i == 2 || i == 6 || i + 1 == f->Shelves.size()) << i;
      ++explore;
    }
  }
  EXPECT_GE(explore, 1);
  EXPECT_LE(f->Shelves.size(), 8u);
  // Identical on rerun.
  auto again = ComposeFeed(history, in);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(FeedJSON(*again), got);
}

TEST(ComposeFeed, ColdStartGolden) {
  ComposeInput in = BaseInput();
  in.DaySeed = Seed("install-2", kDay, 1);
  in.Locale = "ru";
  auto f = ComposeFeed({}, in);
  ASSERT_THAT(f, IsOk());
  CheckPage(*f, false);
  EXPECT_LE(f->Shelves.size(), 6u);
  const std::string got = FeedJSON(*f);
  EXPECT_EQ(got, Golden("cold.golden.json", got));
  ASSERT_FALSE(f->Shelves.empty());
  EXPECT_EQ(f->Shelves[0].ID, "T7:country:DE");
  // The argument is in.CountryName as supplied; the "ru" locale does not translate it.
  EXPECT_EQ(f->Shelves[0].Title.Args.at("country"), "Germany");

  // Personalize false gives the same cold-start page from a full profile.
  ComposeInput full = PersonalInput();
  // Seed and locale must equal those of the first input, because both can change the page being
  // compared.
  full.DaySeed = in.DaySeed;
  full.Locale = "ru";
  full.Personalize = false;
  // This day cannot be parsed, so success also shows that the history was not read.
  auto g = ComposeFeed({{.Day = "not a day"}}, full);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(FeedJSON(*g), got);
}

TEST(ComposeFeed, HistoryOutsideTheWeekChangesNothing) {
  ComposeInput in = PersonalInput();
  auto base = ComposeFeed({}, in);
  ASSERT_THAT(base, IsOk());
  std::vector<std::string> all;
  for (const Shelf& s : base->Shelves) {
    for (const Item& it : s.Items) all.push_back(it.Kind + ":" + it.Key);
  }
  // These are ages 0, -2 and 8: today, a later day, and one day beyond the week. The whole base
  // page is fed back as shown, so any influence would alter the scores. The closing check uses age
  // 7, the oldest that counts.
  for (const char* day : {"2024-05-01", "2024-05-03", "2024-04-23"}) {
    std::vector<ShownDay> h = {{.Day = day, .Shelves = {base->Shelves[0].ID}, .Items = all}};
    auto f = ComposeFeed(h, in);
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(*f, *base) << day;
  }
  // A day within the week does change the page.
  std::vector<ShownDay> h = {{.Day = "2024-04-24", .Items = all}};
  auto f = ComposeFeed(h, in);
  ASSERT_THAT(f, IsOk());
  EXPECT_NE(*f, *base);
}

// The language rules of ranking, seen through the T7 and T8 shelves of a
// cold-start page whose only language is "ru".
TEST(ComposeFeed, LanguageRules) {
  // Composes a page from the given number of Russian candidates plus six German and six English
  // ones of each kind, and returns the kind:language pairs found on it. The profile has no
  // languages, so in.Lang alone fills both language sets.
  auto page = [](int ruStations, int ruShows, std::string country) {
    ComposeInput in;
    in.Profile.Day = kDay;
    in.Locale = "en";
    in.Lang = "ru";
    in.Country = country;
    in.DaySeed = Seed("x", kDay, 1);
    // Popularity and trend stay 0 here, so scalePop() gives 1 for all and ranking rests on
    // language and jitter.
    for (int i = 0; i < ruStations; ++i) {
      in.Candidates.Stations.push_back({.ID = "st_ru" + std::to_string(i),
                                        .Name = "r",
                                        .Language = "ru",
                                        .Country = "DE",
                                        .Healthy = true});
    }
    // Six is above the minimum of four items per shelf, so a language that is let in can fill a
    // shelf by itself.
    for (int i = 0; i < 6; ++i) {
      in.Candidates.Stations.push_back({.ID = "st_de" + std::to_string(i),
                                        .Name = "d",
                                        .Language = "de",
                                        .Country = "DE",
                                        .Healthy = true});
      in.Candidates.Stations.push_back({.ID = "st_en" + std::to_string(i),
                                        .Name = "e",
                                        .Language = "en",
                                        .Country = "DE",
                                        .Healthy = true});
      in.Candidates.Shows.push_back(
          {.Key = "de" + std::to_string(i), .Name = "d", .FeedURL = "u", .Language = "de"});
      in.Candidates.Shows.push_back(
          {.Key = "en" + std::to_string(i), .Name = "e", .FeedURL = "u", .Language = "en"});
    }
    for (int i = 0; i < ruShows; ++i) {
      in.Candidates.Shows.push_back(
          {.Key = "ru" + std::to_string(i), .Name = "r", .FeedURL = "u", .Language = "ru"});
    }
    auto f = ComposeFeed({}, in);
    EXPECT_THAT(f, IsOk());
    std::set<std::string> langs;
    for (const Shelf& s : f->Shelves) {
      for (const Item& it : s.Items) langs.insert(it.Kind + ":" + it.Lang);
    }
    return langs;
  };
  // English appears in no expected set, because allowed() refuses it as filler. With country FR
  // the T7 pool is empty, as all the stations are in DE. The counts 60 and 15 are the exact limits
  // at which Russian stops being thin; 10 stations fall below, so German ones join.
  struct Case {
    const char* name;
    int ruStations, ruShows;
    const char* country;
    std::set<std::string> want;
  } cases[] = {
      {"thin everywhere, own country", 0, 0, "DE", {"station:de", "show:de"}},
      {"thin stations, no country", 0, 20, "", {"show:ru"}},
      {"thin stations, other country", 0, 20, "FR", {"show:ru"}},
      {"enough in Russian", 60, 15, "DE", {"station:ru", "show:ru"}},
      {"stations thin, shows not", 10, 15, "DE", {"station:ru", "station:de", "show:ru"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page(c.ruStations, c.ruShows, c.country), c.want) << c.name;
  }
}

TEST(ComposeFeed, ExplorationAndNoveltyOnAPersonalPage) {
  ComposeInput in = PersonalInput();
  auto f = ComposeFeed({}, in);
  ASSERT_THAT(f, IsOk());
  // plainless counts items on shelves that are neither exploration nor T7 or T8. Both limits at
  // the end are computed from it.
  int64_t plainless = 0, exploration = 0, picks = 0;
  for (const Shelf& s : f->Shelves) {
    const bool explore = s.Template == "T6" || s.Template == "T9";
    const bool plain = s.Template == "T7" || s.Template == "T8";
    if (explore) {
      exploration += static_cast<int64_t>(s.Items.size());
      for (const Item& it : s.Items) EXPECT_TRUE(it.Novelty) << s.ID;
      continue;
    }
    if (!plain) {
      plainless += static_cast<int64_t>(s.Items.size());
      for (size_t i = 0; i < s.Items.size(); ++i) {
        if (s.Items[i].Novelty) {
          // Picks may stand only in the third, eighth and thirteenth places, five apart.
          EXPECT_TRUE(i == 2 || i == 7 || i == 12) << s.ID << " " << i;
          ++picks;
        }
      }
    }
  }
  // Exploration items never exceed the budget, and the picks never exceed
  // the target.
  EXPECT_LE(exploration, explorationBudget(plainless));
  // noveltyTarget() can be negative when exploration already exceeds its share, so the limit is
  // floored at 0.
  EXPECT_LE(picks, std::max<int64_t>(0, noveltyTarget(plainless, exploration)));
}

// st_1 is on two shelves and is recorded once, and show:k sorts first because h precedes t. The
// repeated shelf ID stays twice, and a shelf without items is still recorded.
TEST(ShownFromFeed, ItemsOnceSorted) {
  Feed f{.Day = kDay,
         .Shelves = {
             {.ID = "T7:country:DE",
              .Items = {{.Kind = "station", .Key = "st_2"}, {.Kind = "station", .Key = "st_1"}}},
             {.ID = "T1:genre:rock",
              .Items = {{.Kind = "station", .Key = "st_1"}, {.Kind = "show", .Key = "k"}}},
             {.ID = "T7:country:DE"}}};
  ShownDay d = ShownFromFeed(f);
  EXPECT_EQ(d.Day, kDay);
  EXPECT_THAT(d.Shelves, ElementsAre("T7:country:DE", "T1:genre:rock", "T7:country:DE"));
  EXPECT_THAT(d.Items, ElementsAre("show:k", "station:st_1", "station:st_2"));
  EXPECT_TRUE(d.Played.empty());
}

}  // namespace
}  // namespace sonavel::contracts::discover
