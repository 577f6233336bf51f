// The tray icon animator on a fake clock, the ring and badge drawings,
// golden images of the rendered icons, the build's PNGs against the run-time
// rendering, and a tray that draws without librsvg.

#include "shell/tray/tray_icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "framework/image/decode.h"
#include "framework/testkit/golden.h"
#include "testing/peers.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An animator whose timer is the fake clock's and whose screen is a log.
struct animHarness {
  // The clock, the flag and the log are declared before anim, so they are built first and
  // destroyed last: the animator's destructor still runs a pending cancel action, and its
  // callbacks reach all three through this.
  base::FakeClock clock;
  bool reduce = false;
  std::vector<std::string> shown;  // "f<n>" or "static"
  iconAnimator anim{{
      .setFrame = [this](int n) { shown.push_back("f" + std::to_string(n)); },
      .setStatic = [this] { shown.push_back("static"); },
      .reduce = [this] { return reduce; },
      .after =
          [this](base::Duration d, std::function<void()> fn) {
            // Starts a single timer per call, as Ops::after asks; the rings go on because each
            // tick schedules the next one.
            base::Timer t = clock.AfterFunc(d, std::move(fn));
            // The closure holds its own copy of the timer handle, and mutable makes that copy
            // non-const for the Stop call.
            return std::function<void()>([t]() mutable { t.Stop(); });
          },
  }};
};

TEST(IconAnimator, PlayingRunsEightFramesAQuarterSecondApartAndLoops) {
  animHarness h;
  h.anim.Sync(true);
  EXPECT_THAT(h.shown, ElementsAre("f0"));
  // One millisecond short of kTrayFrameEvery, so the first tick is still pending.
  h.clock.Advance(249ms);
  EXPECT_EQ(h.shown.size(), 1u);
  h.clock.Advance(1ms);
  EXPECT_THAT(h.shown, ElementsAre("f0", "f1"));
  // Two seconds hold eight ticks: the frame climbs from 1 to 7, wraps to 0 and ends at 1 again.
  h.clock.Advance(2s);
  EXPECT_THAT(h.shown, ElementsAre("f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f0", "f1"));
  // A tick leaves exactly one successor behind; a second pending timer would mean two chains of
  // ticks driving the same frame counter.
  EXPECT_EQ(h.clock.PendingTimers(), 1u);
}

TEST(IconAnimator, StartAndStopEdges) {
  // Each case acts on a fresh harness and the loop then lets one second pass, so a timer the act
  // left behind would draw into the log or still be pending.
  struct step {
    const char* name;
    std::function<void(animHarness&)> act;
    std::vector<std::string> shown;  // after the act and one more second
    bool running;
    size_t timers;
  };
  std::vector<step> cases = {
      {"reduced motion at start shows the static icon and starts no timer",
       [](animHarness& h) {
         // With the flag set first, Sync finds that the rings should not run and do not run, and
         // returns before it draws: the log stays empty.
         h.reduce = true;
         h.anim.Sync(true);
       },
       {},
       false,
       0},
      {"reduced motion while running stops at the next tick",
       [](animHarness& h) {
         // Frames 0 and 1 are drawn before the flag changes. Nothing reacts to the flag itself;
         // the tick at 500 ms reads it, stops the rings and draws the static icon.
         h.anim.Sync(true);
         h.clock.Advance(250ms);
         h.reduce = true;
       },
       {"f0", "f1", "static"},
       false,
       0},
      {"a second Sync while running does not restart from frame 0",
       [](animHarness& h) {
         // Frames 0, 1 and 2 are out after 500 ms. The second Sync must change nothing, so the
         // next tick draws f3; a restart would have put f0 in fourth place.
         h.anim.Sync(true);
         h.clock.Advance(500ms);
         h.anim.Sync(true);
         h.clock.Advance(250ms);
         // Keeps the first four entries; the flag set next makes the following tick end the run,
         // so the log has a fixed length.
         h.shown.resize(4);
         h.reduce = true;
       },
       {"f0", "f1", "f2", "f3", "static"},
       false,
       0},
      {"stopping shows the static icon and cancels the tick",
       [](animHarness& h) {
         // The stop comes before the first tick: stopRings cancels the pending timer and Sync then
         // draws the static icon.
         h.anim.Sync(true);
         h.anim.Sync(false);
       },
       {"f0", "static"},
       false,
       0},
      {"not playing while stopped draws nothing",
       [](animHarness& h) { h.anim.Sync(false); },
       {},
       false,
       0},
      {"after Stop nothing starts again and nothing is drawn",
       [](animHarness& h) {
         // Stop sets the halted flag and draws nothing, so f0 stays the last entry; the later Sync
         // sees the flag and returns early.
         h.anim.Sync(true);
         h.anim.Stop();
         h.anim.Sync(true);
       },
       {"f0"},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    animHarness h;
    c.act(h);
    // Four tick periods, enough for any timer that escaped its cancel to show itself.
    h.clock.Advance(1s);
    EXPECT_EQ(h.shown, c.shown);
    EXPECT_EQ(h.anim.Running(), c.running);
    EXPECT_EQ(h.clock.PendingTimers(), c.timers);
  }
}

TEST(IconAnimator, ATickOfAnEarlierRunIsIgnored) {
  // Ticks are posted to the UI thread, so one may arrive after a stop and a
  // restart: it must not advance the new run.
  std::vector<std::function<void()>> ticks;
  std::vector<std::string> shown;
  iconAnimator a({.setFrame = [&](int n) { shown.push_back("f" + std::to_string(n)); },
                  .setStatic = [&] { shown.push_back("static"); },
                  .reduce = [] { return false; },
                  .after =
                      [&](base::Duration, std::function<void()> fn) {
                        ticks.push_back(std::move(fn));
                        // The cancel does nothing, which keeps the first run's tick callable after
                        // the stop, like one already posted.
                        return std::function<void()>([] {});  // too late to cancel
                      }});
  // The three calls move the run number to 1, 2 and 3, since a stop counts as well. The two ticks
  // collected here carry 1 and 3.
  a.Sync(true);
  a.Sync(false);
  a.Sync(true);
  ASSERT_EQ(ticks.size(), 2u);
  // The animator is running again at this point, so the running flag alone would let this tick
  // through; the run number, 1 against 3, is what rejects it.
  ticks[0]();
  EXPECT_THAT(shown, ElementsAre("f0", "static", "f0"));
  EXPECT_EQ(a.Frame(), 0);
  ticks[1]();
  EXPECT_THAT(shown, ElementsAre("f0", "static", "f0", "f1"));
}

TEST(IconAnimator, RefreshRedrawsTheCurrentFrameOrTheStaticIcon) {
  animHarness h;
  // Nothing runs yet, so this draws the static icon.
  h.anim.Refresh();
  h.anim.Sync(true);
  h.clock.Advance(750ms);
  // Three ticks have passed, so frame 3 is drawn a second time; Refresh neither advances the frame
  // nor touches the timer.
  h.anim.Refresh();
  EXPECT_THAT(h.shown, ElementsAre("static", "f0", "f1", "f2", "f3", "f3"));
}

TEST(RippleSVG, FramesHoldTheRingsAtTheirRadiiAndGreys) {
  std::string svg = traySVG(true);
  // Neighbouring rings lie about 12.67 apart and each frame moves them out by an eighth of that,
  // about 1.58: 20.67 here becomes 22.25 in frame 1. After eight steps a ring stands where the
  // next one began, so the loop has no jump.
  EXPECT_THAT(rippleSVG(svg, 0),
              HasSubstr(R"(<g fill="none" stroke="#000000" stroke-width="4.78125">)"
                        R"(<circle cx="64" cy="59" r="20.67" stroke="#000000"/>)"
                        R"(<circle cx="64" cy="59" r="33.33" stroke="#000000"/></g>)"));
  // First ring pale (intensity 0.125/3/0.2 ≈ 0.21), second black, third
  // nearly black.
  EXPECT_THAT(rippleSVG(svg, 1),
              HasSubstr(R"(stroke-width="4.78125">)"
                        R"(<circle cx="64" cy="59" r="9.58" stroke="#CACACA"/>)"
                        R"(<circle cx="64" cy="59" r="22.25" stroke="#000000"/>)"
                        R"(<circle cx="64" cy="59" r="34.92" stroke="#070707"/></g>)"));
  EXPECT_EQ(rippleSVG(svg, 8), rippleSVG(svg, 0));
  // Only the ring group changes.
  std::string f = rippleSVG(svg, 3);
  // Splits the drawing at the ring group: the text before this attribute and the text from the
  // group's closing tag must both survive. If the marker were missing, the substr call for the
  // tail would throw instead of comparing nothing.
  size_t open = svg.find("stroke-width=\"4.78125\">");
  EXPECT_EQ(f.substr(0, open), svg.substr(0, open));
  std::string tail = svg.substr(svg.find("</g>", open));
  EXPECT_EQ(f.substr(f.size() - tail.size()), tail);
}

TEST(RippleSVG, WithoutTheRingGroupOrItsCloseTheIconIsUnchanged) {
  // The first drawing has no ring group at all; the second opens one but does not close it, so
  // there is no end to replace up to.
  for (std::string svg : {std::string(R"(<svg><circle r="3"/></svg>)"),
                          std::string(R"(<svg><g fill="none" stroke="#000000" )"
                                      R"(stroke-width="4.78125"><circle r="12"/></svg>)")}) {
    EXPECT_EQ(rippleSVG(svg, 2), svg);
  }
}

TEST(PausedSVG, InsertsExactlyThreePiecesAndKeepsEveryOtherByte) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    std::string svg = traySVG(dark);
    std::string colour = dark ? "#FFFFFF" : "#000000";
    // The hole has the badge's centre but radius 25 against 20, which leaves a gap of 5 units
    // between the badge and the drawing around it.
    std::string hole = R"(<circle cx="99.0" cy="94.0" r="25.0" fill="#000000"/>)";
    // In a luminance mask white keeps and black hides, so the two bars are cut out of the badge.
    // They span 91.5 to 97.5 and 100.5 to 106.5, symmetric about the centre at 99.
    std::string bars =
        R"(<mask id="tray-pause-bars" maskUnits="userSpaceOnUse" x="79.0" y="74.0" width="40.0" )"
        R"(height="40.0" style="mask-type:luminance"><rect x="79.0" y="74.0" width="40.0" )"
        R"(height="40.0" fill="#FFFFFF"/><rect x="91.5" y="84.0" width="6" height="20" rx="1.5" )"
        R"(fill="#000000"/><rect x="100.5" y="84.0" width="6" height="20" rx="1.5" )"
        R"(fill="#000000"/></mask>)";
    std::string badge = R"(<circle cx="99.0" cy="94.0" r="20.0" fill=")" + colour +
                        R"svg(" mask="url(#tray-pause-bars)"/>)svg";
    // The bars bring a second closing mask tag of their own, so the last insert depends on find
    // taking the first one, which belongs to the drawing's own mask.
    std::string want = svg;
    want.insert(want.rfind("</svg>"), badge);
    want.insert(want.find("</defs>"), bars);
    want.insert(want.find("</mask>"), hole);
    EXPECT_EQ(pausedSVG(svg), want);
  }
}

TEST(PausedSVG, WithoutAnAnchorTheIconHasNoBadge) {
  std::string full = traySVG(true);
  auto without = [&](std::string_view piece) {
    std::string s = full;
    // Removes the first occurrence; erase throws if the piece is not there, so a changed drawing
    // cannot make this test pass by accident.
    s.erase(s.find(piece), piece.size());
    return s;
  };
  // Each input lacks one anchor and keeps the other three, so a badge applied in part would show
  // up as a difference.
  for (std::string svg : {without(R"(fill="#FFFFFF" mask=)"), without("</mask>"),
                          without("</defs>"), without("</svg>")}) {
    EXPECT_EQ(pausedSVG(svg), svg);
  }
}

// A failed decode is recorded as a non-fatal failure and yields an empty bitmap, because the fatal
// ASSERT macros cannot be used in a function that returns a value.
framework::image::Bitmap decoded(const std::string& png) {
  auto b =
      framework::image::Decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  EXPECT_TRUE(b.has_value());
  return b ? *b : framework::image::Bitmap();
}

TEST(TrayIconPNG, StaticAndPausedIconsMatchTheirGoldens) {
  struct c {
    bool dark, paused;
    const char* file;
  };
  for (auto [dark, paused, file] :
       {c{true, false, "testdata/tray-dark.png"}, c{true, true, "testdata/tray-dark-paused.png"},
        c{false, false, "testdata/tray-light.png"},
        c{false, true, "testdata/tray-light-paused.png"}}) {
    auto png = trayIconPNG(dark, paused);
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    auto b = decoded(*png);
    EXPECT_EQ(b.Width(), 36);
    EXPECT_EQ(b.Height(), 36);
    EXPECT_TRUE(framework::testkit::MatchesGolden(b, file));
  }
}

TEST(TrayFramePNG, FramesMatchTheirGoldensAndWrapModuloEight) {
  for (int n : {0, 1, 4}) {
    auto png = trayFramePNG(true, n);
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    EXPECT_TRUE(framework::testkit::MatchesGolden(
        decoded(*png), "testdata/tray-frame-" + std::to_string(n) + ".png"));
  }
  auto one = trayFramePNG(true, 1);
  ASSERT_TRUE(one.has_value());
  // 9 % 8 is 1, and -7 becomes (-7 + 8) % 8, also 1. The number is reduced before the lookup, so
  // all three calls ask for the same image.
  EXPECT_EQ(*trayFramePNG(true, 9), *one);
  EXPECT_EQ(*trayFramePNG(true, -7), *one);
  EXPECT_NE(*trayFramePNG(true, 2), *one);
  EXPECT_NE(*trayFramePNG(false, 1), *one);
  auto stat = trayIconPNG(true, false);
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(*one, *stat);
}

// What the program shows for each variant is, pixel for pixel, what
// rendering its drawing at run time gives: the build made each from the
// right drawing, under the name of the right variant.
TEST(TrayIconPNG, EveryVariantIsTheRunTimeRenderingOfItsDrawing) {
  struct variant {
    std::string name;
    base::Result<std::string> shown;
    std::string svg;
  };
  std::vector<variant> variants;
  // Two shades with a static icon, a paused one and eight frames each make 20 variants.
  for (bool dark : {true, false}) {
    const std::string shade = dark ? "dark" : "light";
    std::string svg = traySVG(dark);
    variants.push_back({shade, trayIconPNG(dark, false), svg});
    variants.push_back({shade + " paused", trayIconPNG(dark, true), pausedSVG(svg)});
    for (int n = 0; n < 8; ++n) {
      variants.push_back(
          {shade + " frame " + std::to_string(n), trayFramePNG(dark, n), rippleSVG(svg, n)});
    }
  }
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(v.shown.has_value()) << v.shown.error().Text();
    auto rendered = renderTraySVG(v.svg);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().Text();
    framework::image::Bitmap got = decoded(*v.shown), want = decoded(*rendered);
    ASSERT_EQ(got.Width(), 36);
    ASSERT_EQ(got.Height(), 36);
    ASSERT_EQ(want.Width(), 36);
    ASSERT_EQ(want.Height(), 36);
    // Compares decoded pixels, not PNG bytes, so two encodings of one picture count as equal. The
    // size checks above make sure that equal pixel runs also mean equal shapes.
    EXPECT_TRUE(std::ranges::equal(got.ToRgba(), want.ToRgba()));
  }
}

// The tray draws every icon it shows without opening librsvg (its code and
// the libraries it brings would stay in the process for good).
TEST(TrayIconPNG, TheTrayDrawsWithoutLibrsvg) {
  // In a process of its own: the other tests of this program open it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test program again for this statement, so libraries opened by
  // earlier tests are not mapped in the child. The exit code tells which step failed: 1 and 4 for
  // the mapping checks, 2 for an icon, 3 for a frame.
  EXPECT_EXIT(
      {
        if (::sonavel::testing::Mapped("librsvg")) {
          std::fputs("librsvg mapped before the tray drew\n", stderr);
          std::exit(1);
        }
        for (bool dark : {true, false}) {
          for (bool paused : {false, true}) {
            if (auto png = trayIconPNG(dark, paused); !png || png->empty()) std::exit(2);
          }
          for (int n = 0; n < 8; ++n) {
            if (auto png = trayFramePNG(dark, n); !png || png->empty()) std::exit(3);
          }
        }
        if (::sonavel::testing::Mapped("librsvg")) {
          std::fputs("librsvg mapped after the tray drew\n", stderr);
          std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TrayDark, LinuxAlwaysDrawsForADarkPanel) {
  // The tray's answer is overruled on Linux; the two darwin checks show it being followed
  // elsewhere.
  EXPECT_TRUE(trayDark("linux", false));
  EXPECT_TRUE(trayDark("darwin", true));
  EXPECT_FALSE(trayDark("darwin", false));
}

}  // namespace
}  // namespace sonavel::shell
