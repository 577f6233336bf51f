/*
 * Checks the profile builder, its JSON writer and the normalising step against hand-computed
 * results. Most tests assemble signals with Listen, which dates a day relative to the fixed
 * kToday, pass them through Build and compare the resulting Profile. Build reports an unexpected
 * refusal as a failure and carries on with an empty profile, so tests of refusals call
 * BuildProfile directly. Expected weights are exact integers, because the arithmetic truncates and
 * has no rounding tolerance. The tests share no mutable state and can run in any order.
 */
#include "contracts/discover/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/discover/primitives.h"
#include "testing/matchers.h"

namespace sonavel::contracts::discover {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kToday = "2024-05-01";

// The day `age` days before kToday.
std::string Ago(int64_t age) { return dayString(*dayNumber(kToday) - age); }

// Makes a day with a single station listen. A negative age gives a day after kToday, which the
// window test uses for its future case.
DaySignals Listen(int64_t age, std::string station, int64_t seconds,
                  std::vector<std::string> genres = {}, std::string lang = {}) {
  return DaySignals{
      .Day = Ago(age),
      .Stations = {{std::move(station), seconds, std::move(genres), std::move(lang)}}};
}

Profile Build(const Signals& s, std::string_view scope = "device") {
  auto p = BuildProfile(kToday, scope, s);
  // A non-fatal check: the test continues with the default profile, so later expectations may fail
  // as a consequence of this one.
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p.value_or(Profile{});
}

std::vector<std::string> Ids(const std::vector<Weight>& ws) {
  std::vector<std::string> out;
  for (const Weight& w : ws) out.push_back(w.ID);
  return out;
}

// Two limits are probed separately: the 1 to 90 day window with its listening threshold decides
// `used`, and a 30 day window decides `known`. A day of 299 seconds therefore leaves Days empty
// while its station still enters Known, and a day 31 days back does the reverse.
TEST(BuildProfile, DayWindowAndQualification) {
  struct Case {
    const char* name;
    DaySignals day;
    bool used;
    bool known;
  } cases[] = {
      {"90 days back is used", Listen(90, "st_a", 600), true, false},
      {"91 days back is not", Listen(91, "st_a", 600), false, false},
      {"the day itself is not", Listen(0, "st_a", 600), false, false},
      {"a later day is not", Listen(-1, "st_a", 600), false, false},
      {"299 seconds do not qualify", Listen(2, "st_a", 299), false, true},
      {"300 seconds qualify", Listen(2, "st_a", 300), true, true},
      {"31 days back weighs without Known", Listen(31, "st_a", 600), true, false},
      {"30 days back enters Known", Listen(30, "st_a", 600), true, true},
      {"one 60 s episode qualifies",
       DaySignals{.Day = Ago(3), .Episodes = {{.ShowKey = "show1", .Seconds = 60}}}, true, true},
      {"one 59 s episode does not",
       DaySignals{.Day = Ago(3), .Episodes = {{.ShowKey = "show1", .Seconds = 59}}}, false, true},
  };
  for (const Case& c : cases) {
    Profile p = Build(Signals{.Days = {c.day}});
    EXPECT_EQ(p.Days.size(), c.used ? 1u : 0u) << c.name;
    EXPECT_EQ(!p.Known.empty(), c.known) << c.name;
    EXPECT_EQ(p.Empty(), !c.used) << c.name;
  }
}

// Eight qualifying days are offered and the oldest falls away, so st_8 gets no weight. Truncation
// shows in st_2: 65536 × 9 / 10 is 58982.4 and becomes 58982.
TEST(BuildProfile, SevenNewestDaysWithRecencyFactors) {
  Signals s;
  for (int age = 1; age <= 8; ++age)
    s.Days.push_back(Listen(age, "st_" + std::to_string(age), 420));
  Profile p = Build(s);
  ASSERT_EQ(p.Days.size(), 7u);
  EXPECT_EQ(p.Days.front(), Ago(1));
  EXPECT_EQ(p.Days.back(), Ago(7));
  // 420 s weigh 3.0; factors 10..4 scale it, then the strongest becomes 1.0.
  EXPECT_THAT(p.Stations,
              ElementsAre(Weight{"st_1", 65536}, Weight{"st_2", 58982}, Weight{"st_3", 52428},
                          Weight{"st_4", 45875}, Weight{"st_5", 39321}, Weight{"st_6", 32768},
                          Weight{"st_7", 26214}));
}

TEST(BuildProfile, SameDayRecordsMerge) {
  // Two records of one day, 200 s each: 400 s together qualify, and the
  // station's seconds are summed.
  Signals s{.Days = {Listen(2, "st_a", 200, {"rock"}), Listen(2, "st_a", 200, {"jazz"})}};
  Profile p = Build(s);
  // One entry for the day shows the merge; judged separately, 200 seconds would miss the 300
  // second threshold.
  EXPECT_THAT(p.Days, ElementsAre(Ago(2)));
  // Genres come from the station's first listen of the day.
  EXPECT_THAT(Ids(p.Genres), ElementsAre("rock"));
}

// Sixty seconds of jazz displace the 600 seconds of rock taken from the station, so the day's
// genre listens replace the station's genres instead of adding to them. As the sole genre left,
// jazz scales to 65536.
TEST(BuildProfile, GenreListensOverrideStationGenres) {
  DaySignals d = Listen(2, "st_a", 600, {"rock"});
  d.Genres = {{"jazz", 60}};
  Profile p = Build(Signals{.Days = {d}});
  EXPECT_THAT(p.Genres, ElementsAre(Weight{"jazz", 65536}));
}

// A station with the cs_ prefix passes its time on to its genres but gives no station weight, no
// language and no Known entry.
TEST(BuildProfile, CustomStationsWeighGenresOnly) {
  Profile p = Build(Signals{.Days = {Listen(2, "cs_abc", 3600, {"rock"}, "de")}});
  EXPECT_THAT(p.Genres, ElementsAre(Weight{"rock", 65536}));
  EXPECT_THAT(p.Stations, IsEmpty());
  EXPECT_THAT(p.Languages, IsEmpty());
  EXPECT_THAT(p.Known, IsEmpty());
}

// Favorites, follows and bookmarks carry no weight without a listening day, yet they enter Known,
// so Empty() does not imply an empty Known.
TEST(BuildProfile, LibraryWithoutListeningIsEmptyButKnown) {
  Signals s{.Favorites = {{"st_fav", {"rock"}, "en"}},
            .Follows = {{.Key = "showF", .Categories = {"news"}}},
            .Bookmarks = {{.Key = "showB"}}};
  Profile p = Build(s);
  EXPECT_TRUE(p.Empty());
  EXPECT_THAT(p.Known, ElementsAre("show:showB", "show:showF", "station:st_fav"));
}

// The follow marked private disappears in server scope. The hinted follow is also marked private
// but counts in both scopes, since that flag is not applied to hints.
TEST(BuildProfile, PrivateItemsCountOnlyOnTheDevice) {
  Signals s{.Days = {Listen(2, "st_a", 600)},
            .Follows = {{.Key = "secret", .Private = true}},
            .Hints = Hints{.Follows = {{.Key = "hinted", .Private = true}}}};
  Profile device = Build(s, "device");
  Profile server = Build(s, "server");
  EXPECT_THAT(Ids(device.Shows), ElementsAre("hinted", "secret"));
  EXPECT_THAT(Ids(server.Shows), ElementsAre("hinted"));
  EXPECT_THAT(device.Known, ElementsAre("show:hinted", "show:secret", "station:st_a"));
  EXPECT_THAT(server.Known, ElementsAre("show:hinted", "station:st_a"));
}

// The repeated st_a entry must not boost twice: 3.0 × 3/2 × 3/2 = 6.75 would push st_b down to
// 29127. Entries that match no weighted item have no effect.
TEST(BuildProfile, DiscoverBoostOncePerItem) {
  Signals s{.Days = {Listen(1, "st_a", 420)},
            .Favorites = {{"st_b", {}, ""}},
            .DiscoverPlayed = {"station:st_a", "station:st_a", "show:none", "other"}};
  Profile p = Build(s);
  // st_a: 3.0 × 3 / 2 = 4.5; st_b: 3.0 -> 3.0 / 4.5 of the top.
  EXPECT_THAT(p.Stations, ElementsAre(Weight{"st_a", 65536}, Weight{"st_b", 43690}));
}

TEST(BuildProfile, WeakLanguagesAreDropped) {
  DaySignals d{.Day = Ago(1), .Stations = {{"st_a", 3600, {}, "ru"}, {"st_b", 60, {}, "de"}}};
  Profile p = Build(Signals{.Days = {d}});
  // de weighs 65536 / 388677 of ru: 11050, below one fifth (13108).
  EXPECT_THAT(p.Languages, ElementsAre(Weight{"ru", 65536}));
  // The one-fifth floor applies to languages; st_b keeps its small station weight.
  EXPECT_THAT(Ids(p.Stations), ElementsAre("st_a", "st_b"));
}

// Besides the messages, the table fixes precedence: with both a bad station and a bad genre in one
// day, the station is reported. The continue case includes a qualifying day because the kind is
// not checked without one, as the next test shows.
TEST(BuildProfile, Refusals) {
  struct Case {
    const char* name;
    std::string day;
    std::string scope;
    Signals s;
    const char* text;
  } cases[] = {
      {"bad day", "2024-13-01", "device", {}, "day \"2024-13-01\""},
      {"scope letter case", kToday, "Device", {}, "scope \"Device\""},
      {"bad listening day", kToday, "device", Signals{.Days = {{.Day = "2024-5-1"}}},
       "day \"2024-5-1\""},
      {"negative station seconds", kToday, "device", Signals{.Days = {Listen(1, "st_a", -1)}},
       "station listen \"st_a\""},
      {"empty genre", kToday, "device", Signals{.Days = {{.Day = Ago(1), .Genres = {{"", 5}}}}},
       "genre listen \"\""},
      {"stations before genres", kToday, "device",
       Signals{.Days = {{.Day = Ago(1), .Stations = {{"", 1}}, .Genres = {{"", 5}}}}},
       "station listen \"\""},
      {"episode without show", kToday, "device",
       Signals{.Days = {{.Day = Ago(1), .Episodes = {{.ShowKey = "", .Seconds = 5}}}}},
       "episode listen \"\""},
      {"negative hint", kToday, "device",
       Signals{.Hints = Hints{.Played = {{.Key = "k", .Minutes = -1}}}}, "played hint \"k\""},
      {"continue kind", kToday, "device",
       Signals{.Days = {Listen(1, "st_a", 600)}, .Continue = {{.Kind = "album", .Key = "x"}}},
       "continue kind \"album\""},
  };
  for (const Case& c : cases) {
    auto p = BuildProfile(c.day, c.scope, c.s);
    EXPECT_THAT(p, ErrorIs(ErrInvalidInput)) << c.name;
    EXPECT_THAT(p, ErrorHasText(std::string("discover: invalid input: ") + c.text)) << c.name;
  }
}

TEST(BuildProfile, UnknownContinueKindIgnoredWithoutPersonalWeights) {
  Signals s{.Continue = {{.Kind = "album", .Key = "x"}}};
  EXPECT_TRUE(Build(s).Empty());
}

// Listening totals near the int64 range: sums saturate and weights stay
// defined (run under the sanitizer build to see no overflow).
TEST(BuildProfile, HugeListeningTimesSaturate) {
  // Two listens of 2^62 seconds add up to 2^63, one more than int64 can hold, so st_a reaches the
  // limit through summing and st_b through its input.
  const int64_t huge = int64_t{1} << 62;
  DaySignals d{.Day = Ago(1),
               .Stations = {{"st_a", huge, {"rock"}, "en"},
                            {"st_a", huge, {}, ""},
                            {"st_b", INT64_MAX, {}, "en"}},
               .Genres = {{"rock", INT64_MAX}, {"rock", INT64_MAX}},
               .Episodes = {{.ShowKey = "s", .Seconds = INT64_MAX}}};
  Signals s{.Days = {d, Listen(2, "st_b", INT64_MAX)},
            .Hints = Hints{.Played = {{.Key = "h", .Minutes = huge}}}};
  Profile p = Build(s);
  ASSERT_EQ(p.Days.size(), 2u);
  // st_a (2^63 seconds, saturated) and st_b (max) weigh the same on day 1.
  ASSERT_EQ(p.Stations.size(), 2u);
  // st_b leads because of its second day. With recency factors 10 and 9, st_a gets about 10/19 of
  // the top, near 34492; a wrapped sum would be negative and miss the bound.
  EXPECT_EQ(p.Stations[0], (Weight{"st_b", 65536}));
  EXPECT_GT(p.Stations[1].Weight, 30000);
  // 2^62 minutes: minutes × 60 saturates, the hint still weighs.
  EXPECT_THAT(Ids(p.Shows), ElementsAre("h", "s"));
  EXPECT_THAT(p.Genres, ElementsAre(Weight{"rock", 65536}));
}

// Zero seconds and zero minutes are still written; omission applies to empty lists, an empty
// language, a false `private` and absent optionals.
TEST(SignalsJSON, OmitsEmptyMembers) {
  Signals s{.Days = {{.Day = "2024-05-01",
                      .Stations = {{"st_1", 60, {}, ""}},
                      .Episodes = {{.ShowKey = "k", .Seconds = 0, .Private = true}}}},
            .LastStation = StationRef{"st_2", {"rock"}, "de"},
            .Continue = {{.Kind = "station", .Key = "st_3"}},
            .Hints = Hints{.Played = {{.Key = "h", .Minutes = 0}}}};
  EXPECT_EQ(SignalsJSON(s),
            R"({"days":[{"day":"2024-05-01","stations":[{"id":"st_1","seconds":60}],)"
            R"("episodes":[{"showKey":"k","seconds":0,"private":true}]}],)"
            R"("lastStation":{"id":"st_2","genres":["rock"],"language":"de"},)"
            R"("continue":[{"kind":"station","key":"st_3"}],)"
            R"("hints":{"played":[{"key":"h","minutes":0}]}})");
  EXPECT_EQ(SignalsJSON(Signals{}), "{}");
}

TEST(Normalize, ScalesSortsAndCuts) {
  std::vector<Weight> acc = {{"b", 10}, {"a", 10}, {"c", 5}, {"z", 0}, {"d", 1}};
  // Equal weights are ordered by ID, z is dropped for being zero, and the limit of 3 cuts d.
  EXPECT_THAT(normalize(acc, 3, 0),
              ElementsAre(Weight{"a", 65536}, Weight{"b", 65536}, Weight{"c", 32768}));
  // Here the minimum does the cutting: d scales to 65536 / 10 = 6553, below 13108.
  EXPECT_THAT(normalize(acc, 10, 13108),
              ElementsAre(Weight{"a", 65536}, Weight{"b", 65536}, Weight{"c", 32768}));
  // An accumulator whose strongest entry is 0 gives an empty list, so no division by zero may
  // happen.
  EXPECT_THAT(normalize({{"x", 0}}, 3, 0), IsEmpty());
  // INT64_MAX × 65536 does not fit in 64 bits, so the scaling must survive that product. INT64_MAX
  // / 2 is already truncated, which puts y just under one half: 32767, not 32768.
  EXPECT_THAT(normalize({{"x", INT64_MAX}, {"y", INT64_MAX / 2}}, 3, 0),
              ElementsAre(Weight{"x", 65536}, Weight{"y", 32767}));
}

}  // namespace
}  // namespace sonavel::contracts::discover
