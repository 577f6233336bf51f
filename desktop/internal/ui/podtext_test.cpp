// The podcast screens' pure rules as tables: durations and time left, counts
// and sizes, dates, monograms, tones, the download ring, the downloads
// summary, the show page's episode filter and hero episode, the page slide.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/podtext.h"
#include "ui/podui.h"
#include "ui/podview.h"

namespace sonavel::ui {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

// 2026-03-15 12:00 UTC, shown at UTC+2.
zonedTime At(int64_t unixSeconds, int offsetHours = 2) {
  // The offset changes only the zone the time is read in, not the instant, so the same seconds
  // with another offsetHours can fall on another date.
  return {std::chrono::system_clock::time_point(seconds(unixSeconds)), hours(offsetHours)};
}
constexpr int64_t kNoon = 1773576000;  // 2026-03-15 12:00:00 UTC

// Durations round to the nearest minute before they are split into hours: 59 min 30 s becomes 60
// minutes and so "1 h 0 min", never "60 min". A negative duration reads as zero.
TEST(PodDurationTest, MinutesAndHours) {
  const strs& en = stringsFor("en");
  const strs& ru = stringsFor("ru");
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {seconds(29), "0 min"},
      {seconds(30), "1 min"},
      {minutes(59) + seconds(30), "1 h 0 min"},
      {minutes(95), "1 h 35 min"},
      {hours(1) + seconds(29), "1 h 0 min"},
      {-minutes(5), "0 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(PodDuration(en, c.d), c.want);
  EXPECT_EQ(PodDuration(ru, minutes(95)), "1 ч 35 мин");
  EXPECT_EQ(PodLeftText(ru, minutes(12)), "осталось 12 мин");
  EXPECT_EQ(PodLeftText(en, minutes(12)), "12 min left");
  // Korean keeps the English word order.
  EXPECT_THAT(PodLeftText(stringsFor("ko"), minutes(12)), ::testing::StartsWith("12 "));
}

// Left is the length minus the position, held at zero. A zero length means the length is not
// known, so five minutes listened must not turn into minus five minutes left.
TEST(PodEpisodeTest, LeftNeverNegativeAndZeroWhenUnknown) {
  PodEpisode e;
  e.Position = minutes(5);
  EXPECT_EQ(e.Left(), base::Duration::zero()) << "unknown length";
  e.Length = minutes(3);
  EXPECT_EQ(e.Left(), base::Duration::zero()) << "position past the length";
  e.Length = minutes(30);
  EXPECT_EQ(e.Left(), minutes(25));
}

TEST(CountTextTest, EpisodesAndSizes) {
  // The numbers cover each plural form and the teens that break the last-digit rule: 11, 12 and
  // 111 take the "many" form although they end in 1 or 2.
  std::pair<int, std::string> ru[] = {{1, "1 выпуск"},      {2, "2 выпуска"},    {5, "5 выпусков"},
                                      {11, "11 выпусков"},  {12, "12 выпусков"}, {22, "22 выпуска"},
                                      {111, "111 выпусков"}};
  for (auto& [n, want] : ru) EXPECT_EQ(episodesCount("ru", n), want);
  // Korean has no count text of its own and gets the English one.
  EXPECT_EQ(episodesCount("ko", 3), "3 episodes");
  EXPECT_EQ(episodesCount("en", 0), "0 episodes");
  EXPECT_EQ(episodesCount("en", 1), "1 episode");

  // The sizes sit on the edges of the branches: one byte under 1 MiB, exactly 1.5 MiB (which
  // rounds up to 2), one byte under 1 GiB, and 1 GiB itself.
  std::tuple<std::string, int64_t, std::string> sizes[] = {
      {"en", 0, "0 MB"},
      {"en", 1'048'575, "0 MB"},
      {"en", -5, "0 MB"},
      {"en", 1'572'864, "2 MB"},
      {"en", 1'073'741'823, "1024 MB"},
      {"en", 1'073'741'824, "1 GB"},
      {"ru", 1'610'612'736, "1,5 ГБ"},
      {"en", 11'274'289'152, "10.5 GB"},
      {"en", 2'147'483'648, "2 GB"},
      {"en", 1'342'177'280, "1.2 GB"},  // 1.25 GiB: the half goes to even
  };
  for (auto& [lang, b, want] : sizes) EXPECT_EQ(fmtSize(lang, b), want) << b;
  EXPECT_EQ(trimFloat(2.0), "2");
  EXPECT_EQ(trimFloat(10.5), "10.5");
}

TEST(RelDateTest, TodayYesterdayDatesAndTheFuture) {
  const strs& en = stringsFor("en");
  zonedTime now = At(kNoon);  // 14:00 local on 15 March
  struct Case {
    int64_t ago;  // seconds before now; negative: ahead of now
    std::string want;
  } cases[] = {
      {0, "Today"},
      {3600 * 13, "Today"},         // 01:00 the same day
      {3600 * 23, "Yesterday"},     // 15:00 the day before
      {3600 * 47, "Yesterday"},     // 13 March 15:00: one whole day
      {3600 * 48, "Mar 13"},        // two whole days
      {-3600 * 5, "Today"},         // later today
      {-3600 * 12, "Mar 16"},       // tomorrow, not "Yesterday"
      {-3600 * 24 * 31, "Apr 15"},  // the same day of next month, not "Today"
  };
  for (const Case& c : cases) {
    // Published times carry offset 0 on purpose, while now is at UTC+2. The case of 13 hours ago
    // is 23:00 on 14 March in UTC but 01:00 on 15 March for the viewer, so "Today" comes out only
    // if relDate swaps in the viewer's offset.
    EXPECT_EQ(relDate(en, now, At(kNoon - c.ago, 0)), c.want) << c.ago;
  }
  EXPECT_EQ(relDate(en, now, zonedTime{}), "");
  EXPECT_EQ(fileDateFormat(stringsFor("ru"), At(kNoon - 3600 * 48)), "13 мар.");
  // 70 days before 15 March 2026 is 4 January; the day is printed without a leading zero.
  EXPECT_EQ(fileDateFormat(en, At(kNoon - 3600 * 24 * 70)), "Jan 4");
}

TEST(MonogramTest, Initials) {
  EXPECT_EQ(monogram("Jazz FM Radio"), "JF");
  EXPECT_EQ(monogram("jazz radio"), "•");
  EXPECT_EQ(monogram("Jazz"), "J");
  // "99" begins with a digit and gives no initial, yet the search goes on to the next word. The
  // lower-case "ü" counts since it lies outside ASCII, and "alles" is never reached because two
  // initials are already found.
  EXPECT_EQ(monogram("  99 Ölbilder über alles"), "ÖÜ");
  EXPECT_EQ(monogram("радио Маяк"), "РМ");
  EXPECT_EQ(monogram(""), "•");
}

TEST(ToneTest, VariantByKeyHueByArt) {
  // The variant follows bit 9 of the key's FNV-1a hash, whatever the theme.
  EXPECT_EQ(fnv1a(""), 2166136261u);
  EXPECT_EQ(fnv1a("a"), 0xE40C292Cu);
  // The expected variant is worked out from the hash in the loop, so the test holds whichever side
  // a key falls on.
  for (std::string key : {"a", "show-1", "show-2", "pod:xyz"}) {
    tone t = toneHue(key, 280);
    bool dark = (fnv1a(key) & 512u) != 0;
    EXPECT_EQ(t.light, !dark) << key;
    if (dark) {
      EXPECT_EQ(t.bg1, hslColor(280.0 / 360, 0.45, 0.30));
      EXPECT_EQ(t.text, Color::Rgba(255, 255, 255, 255));
      EXPECT_EQ(t.btnText, Color::Rgba(0x17, 0x13, 0x0F, 255));
    } else {
      EXPECT_EQ(t.bg1, hslColor(280.0 / 360, 0.55, 0.86));
      EXPECT_EQ(t.bg2, hslColor(280.0 / 360 + 0.04, 0.50, 0.78));
      EXPECT_EQ(t.text, Color::Rgba(0x17, 0x13, 0x0F, 255));
    }
  }
  EXPECT_EQ(hslColor(1.25, 1, 0.5), hslColor(0.25, 1, 0.5)) << "hue wraps";
  EXPECT_EQ(hslColor(0, 1, 0.5), Color::Rgba(255, 0, 0, 255));
}

// In a 22 × 22 box the radius is 11 - 1.5 = 9.5, so the arc starts at x = 11, y = 1.5.
TEST(RingTest, ArcSteps) {
  Rect r{0, 0, 22, 22};
  // Full circle: 48 steps, from 12 o'clock back to it.
  auto full = ringPoints(r, 1);
  ASSERT_EQ(full.size(), 49u);
  EXPECT_NEAR(full.front().x, 11, 1e-4);
  EXPECT_NEAR(full.front().y, 1.5f, 1e-4);
  EXPECT_NEAR(full.back().y, 1.5f, 1e-3);
  // 1 of 100 bytes draws the minimum arc of 0.02 in two steps.
  auto tiny = ringPoints(r, 0.01f);
  ASSERT_EQ(tiny.size(), 3u);
  EXPECT_GT(tiny.back().x, 11) << "clockwise";
  // Half a circle takes 24 steps, and a line of 24 steps has 25 points.
  EXPECT_EQ(ringPoints(r, 0.5f).size(), 25u);
}

TEST(DownloadsSummaryTest, Parts) {
  EXPECT_EQ(downloadsSummary(stringsFor("en"), {.Done = 1, .Bytes = 5'000'000}),
            "1 episode offline, 5 MB");
  EXPECT_EQ(downloadsSummary(stringsFor("en"), {.Active = 2}), "downloading 2");
  EXPECT_EQ(downloadsSummary(stringsFor("ru"), {.Done = 21, .Active = 3, .Bytes = 3'221'225'472}),
            "21 выпуск без сети, 3 ГБ · загружается 3");
  // Failed downloads add no part of their own, so with nothing else to tell the text is the empty
  // one.
  EXPECT_EQ(downloadsSummary(stringsFor("en"), {.Failed = 4}), "No downloaded episodes");
  EXPECT_EQ(downloadsSummary(stringsFor("en"), {.Done = 1, .Active = 2, .Bytes = 5'000'000}),
            "1 episode offline, 5 MB · downloading 2");
}

// Defaults give an episode with listen state 0 and no download, so each test names only what it
// checks.
PodEpisode Ep(std::string key, std::string title, int listen = 0, std::string dl = "") {
  PodEpisode e;
  e.Key = std::move(key);
  e.Title = std::move(title);
  e.Listen = listen;
  e.DL.State = std::move(dl);
  return e;
}

// Reduces the result to its keys, so that a failed match prints names instead of pointers.
std::vector<std::string> Keys(const std::vector<const PodEpisode*>& eps) {
  std::vector<std::string> out;
  for (const PodEpisode* e : eps) out.push_back(e->Key);
  return out;
}

TEST(VisibleEpisodesTest, FilterQueryOrder) {
  // Each episode has another listen state and two are downloaded, so every filter value picks a
  // different set.
  std::vector<PodEpisode> eps = {Ep("e10", "Episode 10", 0), Ep("e9", "Episode 9", 1),
                                 Ep("e8", "Ёлка Episode 8", 2, "downloaded"),
                                 Ep("e7", "Bonus", 3, "downloaded")};
  // The query is split at spaces and each word must be found in the title, in either order and
  // without regard to case: "ep" fits three titles, but "1" only "Episode 10".
  EXPECT_THAT(Keys(visibleEpisodes(eps, 0, "  Ep   1 ", false)), ElementsAre("e10"));
  EXPECT_THAT(Keys(visibleEpisodes(eps, 0, "1 ep", false)), ElementsAre("e10"));
  // Filter 1 keeps listen states 0 and 2 and drops 1 and 3; filter 2 keeps downloaded episodes.
  // The last argument reverses the order.
  EXPECT_THAT(Keys(visibleEpisodes(eps, 1, "", false)), ElementsAre("e10", "e8"));
  EXPECT_THAT(Keys(visibleEpisodes(eps, 2, "", false)), ElementsAre("e8", "e7"));
  EXPECT_THAT(Keys(visibleEpisodes(eps, 2, "", true)), ElementsAre("e7", "e8"));
  // Case folding has to cover Cyrillic, not just ASCII.
  EXPECT_THAT(Keys(visibleEpisodes(eps, 0, "ёЛКА", false)), ElementsAre("e8"));
  EXPECT_TRUE(visibleEpisodes(eps, 2, "zzz", false).empty());
}

TEST(HeroEpisodeTest, InProgressThenUntouchedThenFirst) {
  std::vector<PodEpisode> eps = {Ep("a", "A", 3), Ep("b", "B", 0), Ep("c", "C", 2)};
  // State 2 wins although it comes last in the list.
  EXPECT_EQ(heroEpisode(eps)->Key, "c");
  // State 1 is neither in progress nor untouched, so the choice moves to "b" with state 0.
  eps[2].Listen = 1;
  EXPECT_EQ(heroEpisode(eps)->Key, "b");
  for (PodEpisode& e : eps) e.Listen = 3;
  EXPECT_EQ(heroEpisode(eps)->Key, "a");
  EXPECT_EQ(heroEpisode({}), nullptr);
  // The summary ends at the first blank line; a single line break belongs to the paragraph and
  // stays.
  EXPECT_EQ(featuredSummary("Word\n\nMore text"), "Word");
  EXPECT_EQ(featuredSummary("One\nparagraph"), "One\nparagraph");
}

TEST(PageSlideTest, InAndOutOffsets) {
  tk::Time t0{std::chrono::seconds(100)};
  pageState pg;
  pg.kind = pageShow;
  pg.at = t0;
  bool moving = false;
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, t0, 360, false, &moving), 360);
  EXPECT_TRUE(moving);
  // Half of the 300 ms slide: 360 × 0.5³ leaves 45 still to go.
  float t = 150.0f / 300;
  EXPECT_NEAR(pageOffsetAt(pg, t0 + milliseconds(150), 360, false, &moving),
              360 * std::pow(1 - t, 3.0f), 1e-3);
  // The end instant itself already counts as finished, so no further frame is asked for.
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, t0 + milliseconds(300), 360, false, &moving), 0);
  EXPECT_FALSE(moving);
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, t0, 360, true, &moving), 0) << "reduced motion: in place";
  pg.leaving = true;
  pg.leaveAt = t0 + seconds(1);
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, pg.leaveAt, 360, false, &moving), 0);
  // Half of the 260 ms slide-out has covered 360 × (1 - 0.125) = 315.
  t = 130.0f / 260;
  EXPECT_NEAR(pageOffsetAt(pg, pg.leaveAt + milliseconds(130), 360, false, &moving),
              360 * (1 - std::pow(1 - t, 3.0f)), 1e-3);
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, pg.leaveAt + milliseconds(260), 360, false, &moving), 360);
  EXPECT_FLOAT_EQ(pageOffsetAt(pg, pg.leaveAt, 360, true, &moving), 360) << "reduced: out at once";
}

TEST(CardShadowTest, AlphaByTheme) {
  Palette dark = BasePalette(true), light = BasePalette(false);
  // Alpha is the theme's opacity on the 0 to 255 scale: 0.40 gives 102, and 0.12 gives 30.6,
  // rounded to 31.
  EXPECT_EQ(cardShadowOf(dark).color.a, 102);
  EXPECT_EQ(cardShadowOf(light).color.a, 31);
}

}  // namespace
}  // namespace sonavel::ui
