// The flash-safety guard: sampling, the transition tracks and their
// direction rules, the choice between the raw frame, the quick and the slow
// cross-fade and the held frame, and trails.
#include "ui/visualizer/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonavel::ui::visualizer {
namespace {

using std::chrono::milliseconds;

const Time kT0 = Time{} + std::chrono::hours(100);
constexpr int64_t kMs = 1'000'000;

std::vector<Layer> Plain(uint64_t seq, int light) {
  return {
      {1, std::make_shared<const DrawList>(DrawList{.Seq = seq, .Background = HSL{0, 0, light}})}};
}

Item Disc(double x, double y, double r, RGB c, double alpha, std::string kind = "circle") {
  return {.Kind = std::move(kind), .X = x, .Y = y, .R = r, .Color = c, .Alpha = alpha, .Soft = 0};
}

TEST(LumTest, RelativeLuminance) {
  EXPECT_EQ(lumFast(0, 0, 0), 0);
  EXPECT_NEAR(lumFast(1, 1, 1), 1, 1e-12);
  EXPECT_NEAR(lumFast(1, 0, 0), 0.2126, 1e-12);
  EXPECT_NEAR(lumFast(0.5, 0.5, 0.5), 0.21404, 1e-4);  // ((0.555)/1.055)^2.4
  EXPECT_NEAR(lumFast(0.02, 0.02, 0.02), 0.02 / 12.92, 1e-6) << "the linear part";
  EXPECT_EQ(lumFast(-1, 2, 0), 0.7152) << "clamped at both ends";
}

TEST(SampleTest, UniformBackground) {
  cells c = Sample(640, 480, {1, 1, 1}, {});
  for (double v : c.lum) EXPECT_NEAR(v, 1, 1e-9);
  for (double v : c.subLum) EXPECT_NEAR(v, 1, 1e-9);
  cells r = Sample(640, 480, {1, 0, 0}, {});
  for (bool v : r.red) EXPECT_TRUE(v);
  for (bool v : r.subRed) EXPECT_TRUE(v);
}

TEST(SampleTest, ARedShapeOverHalfASubCellMakesItRed) {
  // On a 128 × 96 canvas each cell is one pixel. A circle centred far to
  // the left whose edge lies at x ≈ 2 covers the first two columns of cells
  // (centres 0.5 and 1.5) of the top-left sub-cell, 8 of its 16 cells.
  auto edgeAt = [](double edge) {
    double cx = -1000, r = edge - cx;
    return Disc(cx / 128, 2.0 / 96, r / 96, {1, 0, 0}, 1);
  };
  cells eight = Sample(128, 96, {0, 0, 0}, {edgeAt(2)});
  EXPECT_TRUE(eight.subRed[0]);
  EXPECT_FALSE(eight.subRed[1]);
  EXPECT_FALSE(eight.red[0]) << "2 columns of a region's 16";
  cells four = Sample(128, 96, {0, 0, 0}, {edgeAt(1)});
  EXPECT_FALSE(four.subRed[0]) << "4 of 16 cells";
  // Opacity 0.5 at the cell centres counts, 0.49 does not.
  cells half = Sample(128, 96, {0, 0, 0}, {Disc(0.5, 0.5, 2, {1, 0, 0}, 0.5)});
  EXPECT_TRUE(half.subRed[100]);
  EXPECT_TRUE(half.red[20]);
  cells under = Sample(128, 96, {0, 0, 0}, {Disc(0.5, 0.5, 2, {1, 0, 0}, 0.49)});
  EXPECT_FALSE(under.subRed[100]);
  // A grey shape over red turns the flag off again.
  cells off = Sample(128, 96, {1, 0, 0}, {Disc(0.5, 0.5, 2, {0.5, 0.5, 0.5}, 0.6)});
  EXPECT_FALSE(off.red[20]);

  // Its appearing and disappearing are two transitions of the red track.
  tracker tr;
  cells none = Sample(128, 96, {0, 0, 0}, {});
  tr.update(0, none);
  tr.update(50 * kMs, eight);
  tr.update(100 * kMs, none);
  EXPECT_EQ(tr.subRed[0].n, 2);
  EXPECT_EQ(tr.subRed[1].n, 0);
  EXPECT_EQ(tr.red[0].n, 0);
}

TEST(SampleTest, TinyTransparentAndOutsideItems) {
  cells base = Sample(300, 200, {0.2, 0.3, 0.4}, {});
  cells same = Sample(300, 200, {0.2, 0.3, 0.4},
                      {Disc(0.5, 0.5, 0, {1, 1, 1}, 1), Disc(0.5, 0.5, 0.3, {1, 1, 1}, 0)});
  EXPECT_EQ(same.subLum, base.subLum);
  EXPECT_EQ(same.lum, base.lum);
  // A white disc mostly left of the canvas: only cells inside change, and
  // only those near the left edge.
  cells edge = Sample(300, 200, {0, 0, 0}, {Disc(-0.05, 0.5, 0.2, {1, 1, 1}, 1)});
  EXPECT_GT(edge.subLum[12 * kSubCols], 0.5) << "left edge, middle row";
  EXPECT_EQ(edge.subLum[12 * kSubCols + 8], 0) << "further right";
  EXPECT_EQ(edge.subLum[0], 0) << "top left corner";
  cells far = Sample(300, 200, {0, 0, 0}, {Disc(-2, -2, 0.5, {1, 1, 1}, 1)});
  for (double v : far.subLum) EXPECT_EQ(v, 0);
}

TEST(TrackTest, DirectionRules) {
  struct Step {
    double v;
    int n;       // transitions after it
    int dir;     // direction after it
    double ext;  // extreme after it
  };
  struct Case {
    const char* name;
    double thr;
    std::vector<Step> steps;
  } cases[] = {
      {"a slow drift from the first value counts once",
       0.1,
       {{0.5, 0, 0, 0.5}, {0.55, 0, 0, 0.5}, {0.62, 1, 1, 0.62}, {0.7, 1, 1, 0.7}}},
      {"further rising only moves the extreme; a reversal counts",
       0.1,
       {{0.1, 0, 0, 0.1},
        {0.3, 1, 1, 0.3},
        {0.6, 1, 1, 0.6},
        {0.55, 1, 1, 0.6},
        {0.45, 2, -1, 0.45},
        {0.2, 2, -1, 0.2},
        {0.25, 2, -1, 0.2},
        {0.35, 3, 1, 0.35}}},
      {"bright pairs never count",
       0.1,
       {{0.8, 0, 0, 0.8}, {1, 0, 0, 0.8}, {0.8, 0, 0, 0.8}, {1, 0, 0, 0.8}, {0.85, 0, 0, 0.8}}},
      {"a change into the dark counts from a bright extreme",
       0.1,
       {{1, 0, 0, 1}, {0.7, 1, -1, 0.7}, {1, 2, 1, 1}, {0.79, 3, -1, 0.79}}},
      {"0.09 counts for a sub-cell",
       0.08,
       {{0.3, 0, 0, 0.3}, {0.39, 1, 1, 0.39}, {0.3, 2, -1, 0.3}}},
      {"0.09 does not count for a region",
       0.1,
       {{0.3, 0, 0, 0.3}, {0.39, 0, 0, 0.3}, {0.3, 0, 0, 0.3}}},
  };
  for (const Case& c : cases) {
    cellTrack k;
    int64_t t = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      k.update(t, s.v, c.thr);
      t += 10 * kMs;
      EXPECT_EQ(k.n, s.n) << c.name << " step " << i;
      EXPECT_EQ(k.dir, s.dir) << c.name << " step " << i;
      EXPECT_DOUBLE_EQ(k.ext, s.ext) << c.name << " step " << i;
    }
  }
}

TEST(TrackTest, ForgetsAfterOneSecondAndKeepsAtMostEight) {
  cellTrack k;
  int64_t t = 0;
  for (int i = 0; i < 12; ++i, t += 10 * kMs) k.update(t, i % 2 ? 1.0 : 0.0, 0.1);
  EXPECT_EQ(k.n, 8) << "11 transitions, 8 times kept";
  EXPECT_EQ(k.times[7], 80 * kMs) << "later times are not stored";
  EXPECT_EQ(k.dir, 1) << "the direction still follows";
  k.update(1080 * kMs, 1.0, 0.1);
  EXPECT_EQ(k.n, 0) << "all older than one second";
  k.update(1081 * kMs, 0.0, 0.1);
  EXPECT_EQ(k.n, 1);
}

TEST(TrackerTest, AUniformChangeOf009CountsForSubCellsOnly) {
  cells a, b;
  a.subLum.fill(0.3);
  a.lum.fill(0.3);
  b.subLum.fill(0.39);
  b.lum.fill(0.39);
  tracker tr;
  tr.update(0, a);
  tr.update(50 * kMs, b);
  for (const cellTrack& k : tr.subLum) EXPECT_EQ(k.n, 1);
  for (const cellTrack& k : tr.lum) EXPECT_EQ(k.n, 0);
  EXPECT_FALSE(tr.breaks());
}

TEST(TrackerTest, BreaksPastSixTransitions) {
  tracker tr;
  cells dark, light;
  light.lum[7] = 1;
  for (int i = 0; i <= 6; ++i) tr.update(i * 50 * kMs, i % 2 ? light : dark);
  EXPECT_EQ(tr.lum[7].n, 6);
  EXPECT_FALSE(tr.breaks());
  tr.update(350 * kMs, light);
  EXPECT_TRUE(tr.breaks());
}

TEST(GuardTest, TheFirstStepShowsTheFrameUnchanged) {
  for (int light : {0, 100, 50}) {
    Guard g;
    std::vector<Layer> f = Plain(1, light);
    Scene s = g.Step(kT0, f, 640, 480);
    EXPECT_EQ(s, Frame{f}.Scene());
    EXPECT_TRUE(g.started);
    EXPECT_EQ(g.drawn[0].List, f[0].List);
  }
}

TEST(GuardTest, FitsLeavesTheTrackerAlone) {
  Guard g;
  g.Step(kT0, Plain(1, 0), 64, 48);
  tracker before = g.tr;
  EXPECT_TRUE(g.fits(100 * kMs, 64, 48, Frame{Plain(2, 100)}.Scene()));
  EXPECT_EQ(g.tr.lum[0].n, before.lum[0].n);
  EXPECT_EQ(g.tr.lum[0].ext, before.lum[0].ext);
}

// Black and white full-canvas frames at 20 frames per second. From black,
// the seventh change comes as a 0.3 s fade (it stays dark, no transition);
// from white, that fade falls into the dark too, so the slow period begins
// with a 1 s fade, which stays bright.
TEST(GuardTest, AlternationShowsSixChangesThenFades) {
  for (bool fromWhite : {false, true}) {
    SCOPED_TRACE(fromWhite ? "from white" : "from black");
    Guard g;
    std::vector<Scene> shown;
    std::vector<std::vector<Layer>> raw;
    for (int i = 0; i < 100; ++i) {
      raw.push_back(Plain(uint64_t(i + 1), (i % 2 == 0) == fromWhite ? 100 : 0));
      shown.push_back(g.Step(kT0 + milliseconds(50 * i), raw.back(), 640, 480));
      ASSERT_FALSE(g.tr.breaks()) << "frame " << i;
      if (i == 7) {
        EXPECT_EQ(g.slowUntil > kT0, fromWhite) << "the slow period begins only from white";
      }
    }
    for (int i = 0; i <= 6; ++i) {
      EXPECT_EQ(shown[size_t(i)], Frame{raw[size_t(i)]}.Scene()) << "change " << i << " unchanged";
    }
    double tau = fromWhite ? 1.0 : 0.3;
    EXPECT_EQ(shown[7], Frame{blend(raw[6], raw[7], 1 - std::exp(-0.05 / tau))}.Scene());
  }
}

TEST(GuardTest, TheSlowPeriodOnlyBlendsSlowlyAndEndsByTime) {
  Guard g;
  Time now = kT0;
  for (int i = 0; i < 20; ++i, now += milliseconds(50)) {
    g.Step(now, Plain(uint64_t(i + 1), i % 2 ? 0 : 100), 320, 240);
  }
  ASSERT_GT(g.slowUntil, now) << "in the slow period";
  Time until = g.slowUntil;
  // A steady frame during the slow period still comes in slowly.
  std::vector<Layer> grey = Plain(1000, 50);
  Scene s = g.Step(now, grey, 320, 240);
  EXPECT_NE(s, Frame{grey}.Scene());
  EXPECT_EQ(g.slowUntil, until) << "not extended while it lasts";
  // Long after it ended, the steady frame is shown unchanged.
  Time t = now;
  for (; t < until + std::chrono::seconds(4); t += milliseconds(50)) g.Step(t, grey, 320, 240);
  EXPECT_EQ(g.Step(t, grey, 320, 240), Frame{grey}.Scene());
}

TEST(GuardTest, WhenEvenTheSlowFadeBreaksTheLastFrameIsHeld) {
  // White and black every 150 ms: six changes fill the second; the seventh
  // (back to black) breaks raw, and a 0.3 s and a 1 s fade from white
  // both fall far enough into the dark to be a transition too.
  Guard g;
  for (int i = 0; i <= 6; ++i) {
    g.Step(kT0 + milliseconds(150 * i), Plain(uint64_t(i + 1), i % 2 ? 0 : 100), 640, 480);
  }
  std::vector<Layer> before = g.drawn;
  ASSERT_EQ(before[0].List->Seq, 7u) << "the six changes were shown unchanged";
  Time at = kT0 + milliseconds(150 * 7);
  Scene s = g.Step(at, Plain(8, 0), 640, 480);
  EXPECT_EQ(s, Frame{before}.Scene());
  ASSERT_EQ(g.drawn.size(), 1u);
  EXPECT_EQ(g.drawn[0].List, before[0].List) << "the frame on show stays";
  EXPECT_EQ(g.slowUntil, at + std::chrono::seconds(2));
  EXPECT_EQ(g.last, at);
  EXPECT_FALSE(g.tr.breaks());
}

TEST(GuardTest, TrailsKeepThreeHistoriesPushedAtLeast60msApart) {
  Guard g({.Trails = true});
  auto at = [](uint64_t seq, int x) {
    DrawList d{.Seq = seq, .Background = HSL{0, 0, 0}};
    d.Shapes.push_back({.Kind = "circle",
                        .X = x,
                        .Y = 5000,
                        .R = 300,
                        .Hue = 200,
                        .Sat = 50,
                        .Light = 50,
                        .Alpha = 80,
                        .Soft = 0});
    return std::vector<Layer>{{1, std::make_shared<const DrawList>(std::move(d))}};
  };
  Scene s = g.Step(kT0, at(1, 1000), 400, 300);
  ASSERT_EQ(g.hist.size(), 1u) << "an empty history takes the first frame at once";
  EXPECT_EQ(s.Items.size(), 1u) << "its own item is not a trail of itself";
  g.Step(kT0 + milliseconds(30), at(2, 1100), 400, 300);
  EXPECT_EQ(g.hist.size(), 1u) << "30 ms: no push";
  s = g.Step(kT0 + milliseconds(60), at(3, 1200), 400, 300);
  EXPECT_EQ(g.hist.size(), 2u);
  // The trail of the first frame, at half of its alpha, beneath the current.
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].X, 0.1);
  EXPECT_DOUBLE_EQ(s.Items[0].Alpha, 0.4);
  EXPECT_EQ(s.Items[1].X, 0.12);
  g.Step(kT0 + milliseconds(120), at(4, 1300), 400, 300);
  g.Step(kT0 + milliseconds(180), at(5, 1400), 400, 300);
  EXPECT_EQ(g.hist.size(), 3u) << "at most three";
  EXPECT_EQ(g.hist[0][0].X, 0.12) << "the oldest went";
  s = g.scene(at(6, 1500));
  ASSERT_EQ(s.Items.size(), 4u);
  EXPECT_DOUBLE_EQ(s.Items[0].Alpha, 0.8 * 0.125);
  EXPECT_DOUBLE_EQ(s.Items[2].Alpha, 0.8 * 0.5);
}

TEST(GuardTest, TrailsLeaveRoomForTheCurrentItems) {
  Guard g({.Trails = true});
  DrawList d{.Seq = 1};
  for (int i = 0; i < 100; ++i) {
    d.Shapes.push_back({.Kind = "circle",
                        .X = i * 100,
                        .Y = 5000,
                        .R = 100,
                        .Hue = 10,
                        .Sat = 50,
                        .Light = 50,
                        .Alpha = 50,
                        .Soft = 0});
  }
  g.hist.push_back(Frame{{{1, std::make_shared<const DrawList>(d)}}}.Scene().Items);
  for (auto& s : d.Shapes) s.Y = 6000;  // moved: none equal the history
  Scene s = g.scene({{1, std::make_shared<const DrawList>(d)}});
  EXPECT_EQ(s.Items.size(), 128u);
  EXPECT_EQ(s.Items[0].X, 0.72) << "the oldest trail items went";
}

}  // namespace
}  // namespace sonavel::ui::visualizer
