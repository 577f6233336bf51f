// Still frames: when a still is due, and the cross-fade between stills.
#include "ui/visualizer/still.h"

#include <gtest/gtest.h>

namespace sonavel::ui::visualizer {
namespace {

using std::chrono::milliseconds;

// A hundred hours past the zero time that nextDue and fadeStart start with, so even kT0 less 8 s
// is later than either default.
const Time kT0 = Time{} + std::chrono::hours(100);

// Saturation 0 gives a neutral grey, from black at light 0 to white at 100; seq tells one still
// from another.
std::shared_ptr<const DrawList> Grey(uint64_t seq, int light) {
  return std::make_shared<const DrawList>(DrawList{.Seq = seq, .Background = HSL{0, 0, light}});
}

TEST(StillTest, DueAtOnceThenEveryTwoSecondsEvenWithAClockGoingBack) {
  Still st;
  EXPECT_TRUE(st.Due(kT0)) << "the first call";
  EXPECT_FALSE(st.Due(kT0));
  // The true answer at kT0 puts the next due time at kT0 + 2000 ms, so 1999 ms is still too early.
  // The true answer at 2000 ms then moves it to 4000 ms.
  EXPECT_FALSE(st.Due(kT0 + milliseconds(1999)));
  EXPECT_TRUE(st.Due(kT0 + milliseconds(2000)));
  // The clock goes back 10 s: nothing until the last due time is reached.
  EXPECT_FALSE(st.Due(kT0 - std::chrono::seconds(8)));
  EXPECT_FALSE(st.Due(kT0 + milliseconds(3999)));
  EXPECT_TRUE(st.Due(kT0 + milliseconds(4000)));
}

TEST(StillTest, NothingBeforeTheFirstOfferWhichShowsAtOnce) {
  Still st;
  EXPECT_TRUE(st.Frame(kT0).Layers.empty());
  auto a = Grey(1, 20);
  st.Offer(kT0, a);
  Frame f = st.Frame(kT0);
  ASSERT_EQ(f.Layers.size(), 1u);
  EXPECT_EQ(f.Layers[0].List, a);
  EXPECT_EQ(f.Layers[0].Weight, 1);
}

TEST(StillTest, ASecondOfferFadesOverOneSecondWithAnEvenMidpoint) {
  Still st;
  auto a = Grey(1, 0), b = Grey(2, 100);
  st.Offer(kT0, a);
  Time second = kT0 + milliseconds(500);
  st.Offer(second, b);
  Frame start = st.Frame(second);
  ASSERT_EQ(start.Layers.size(), 1u) << "the fade starts from what was on show";
  EXPECT_EQ(start.Layers[0].List, a);
  Frame mid = st.Frame(second + milliseconds(500));
  ASSERT_EQ(mid.Layers.size(), 2u);
  EXPECT_DOUBLE_EQ(mid.Layers[0].Weight, 0.5);
  EXPECT_DOUBLE_EQ(mid.Layers[1].Weight, 0.5);
  EXPECT_NEAR(mid.Scene().Background.R, 0.5, 1e-12);
  Frame quarter = st.Frame(second + milliseconds(250));
  // With t = 0.25, 3t² − 2t³ is 0.1875 − 0.03125 = 0.15625; a straight fade would give 0.25.
  EXPECT_NEAR(quarter.Layers[1].Weight, 0.15625, 1e-12) << "smoothstep of a quarter";
  Frame end = st.Frame(second + milliseconds(1000));
  ASSERT_EQ(end.Layers.size(), 1u);
  EXPECT_EQ(end.Layers[0].List, b);
  EXPECT_EQ(st.Frame(second - milliseconds(300)).Layers[0].List, a) << "before the fade: from";
}

TEST(StillTest, AnOfferDuringAFadeStartsFromTheCurrentMix) {
  Still st;
  st.Offer(kT0, Grey(1, 0));
  st.Offer(kT0 + milliseconds(100), Grey(2, 100));
  Time during = kT0 + milliseconds(400);
  // 300 ms into the fade the second still has weight 3 · 0.09 − 2 · 0.027 = 0.216. The third must
  // fade in from this mix, not from either still alone.
  RGB shown = st.Frame(during).Scene().Background;
  st.Offer(during, Grey(3, 40));
  EXPECT_EQ(st.Frame(during).Scene().Background, shown) << "no jump";
  EXPECT_EQ(st.Frame(during + milliseconds(1000)).Layers[0].List->Seq, 3u);
}

}  // namespace
}  // namespace sonavel::ui::visualizer
