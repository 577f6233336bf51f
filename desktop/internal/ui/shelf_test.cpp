// Shelves, the pager, virtual lists and the pull grip.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/testkit/golden.h"
#include "ui/shelf.h"
#include "ui/test_support.h"
#include "ui/vlist.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using testsupport::MakeFrame;

// Draws one shelf from its fields each time View runs, so a test sets count before the frame that
// should show it. Tiles are 96 wide with a gap of 12, hence the default step of 108.
struct ShelfRig {
  Panel panel{nullptr, nullptr};
  app::Model model;
  Palette pal = BasePalette(false);
  int count = 12;
  float step = 108;
  void View(tk::Ctx& c) {
    frame f = MakeFrame(c, model, pal);
    c.Root().Background(pal.PanelSolid).Children([&] {
      panel.shelfWith(f, {.Key = "disc",
                          .Title = "New stations",
                          .Label = "New stations shelf",
                          .Count = count,
                          .Gap = 12,
                          .Step = step,
                          .Item = [&](int i) {
                            c.Button("tile:" + std::to_string(i))
                                .Size(96, 96)
                                .Radius(10)
                                .Background(hsl(i * 30.0, 60, 50, 1));
                          }});
    });
  }
};

TEST(ShelfTest, SnapsToTheGridAfterRest) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  ShelfRig rig;
  auto view = [&](tk::Ctx& c) { rig.View(c); };
  h.Build(view);
  h.Frame();
  tk::ScrollState& s = rig.panel.shelfState("disc");
  ASSERT_GT(s.max.x, 200);
  struct Case {
    // The target is the nearest multiple of 108: 3 / 108 rounds to 0, 60 / 108 = 0.56 rounds to 1
    // and gives 108, 170 / 108 = 1.57 rounds to 2 and gives 216.
    float from, want;
  } cases[] = {{3, 0}, {60, 108}, {170, 216}};
  for (const Case& c : cases) {
    s.offset.x = c.from;
    h.Frame();
    EXPECT_EQ(h.NextFrameAt(), h.Now() + milliseconds(140)) << "waits for rest";
    // 139 ms and then 1 ms more stop on either side of the rest limit, so a snap that starts early
    // fails here. The 700 ms afterwards give the movement time to finish.
    h.Advance(milliseconds(139));
    h.Frame();
    EXPECT_FLOAT_EQ(s.offset.x, c.from) << "not yet at rest";
    h.Advance(milliseconds(1));
    h.RunFor(milliseconds(700));
    EXPECT_NEAR(s.offset.x, c.want, 0.5) << "from " << c.from;
  }
  // At the end of the strip the target is held to the maximum.
  s.offset.x = s.max.x - 10;
  h.Frame();
  h.Advance(milliseconds(150));
  h.RunFor(milliseconds(700));
  EXPECT_NEAR(s.offset.x, std::min(108 * std::round((s.max.x - 10) / 108), s.max.x), 0.5);
}

TEST(ShelfTest, ReducedMotionSnapsAtOnce) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  tk::Preferences p;
  p.reduceMotion = true;
  h.SetPrefs(p);
  ShelfRig rig;
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  tk::ScrollState& s = rig.panel.shelfState("disc");
  s.offset.x = 60;
  // No Advance stands between the frames: with reduced motion the shelf must not wait out the 140
  // ms. The exact comparison shows that no spring is still settling.
  h.Frame();
  h.Frame();
  EXPECT_FLOAT_EQ(s.offset.x, 108);
}

TEST(ShelfTest, ArrowsFadesAndEnds) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  ShelfRig rig;
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  tk::ScrollState& s = rig.panel.shelfState("disc");
  EXPECT_TRUE(h.Find("shelfnext:disc").Exists());
  EXPECT_EQ(h.Find("shelfnext:disc").Opacity(), 0) << "hidden until the shelf is active";
  h.Hover("shelfbox:disc");
  EXPECT_EQ(h.Find("shelfnext:disc").Opacity(), 1);
  EXPECT_FLOAT_EQ(h.Find("shelfprev:disc").Opacity(), 0.3f) << "at its end: 30 %";
  h.Click("shelfprev:disc");
  h.RunFor(milliseconds(600));
  EXPECT_EQ(s.offset.x, 0) << "an arrow at its end does nothing";
  h.Click("shelfnext:disc");
  h.RunFor(milliseconds(100));
  EXPECT_GT(s.offset.x, 0) << "a spring, not a jump";
  // An arrow moves the strip by 0.8 of its visible width, taken here as 360 - 24 = 336, which
  // makes 268.8. After 100 ms the offset must lie between the two ends.
  EXPECT_LT(s.offset.x, 0.8f * (360 - 24));
  h.RunFor(milliseconds(500));
  EXPECT_NEAR(s.offset.x, std::min(0.8f * (360 - 24), s.max.x), 1) << "before any snap";
  h.RunFor(milliseconds(800));
  // 268.8 / 108 = 2.49, so the nearest grid line is 216 and the strip moves back a little from
  // where the arrow left it.
  EXPECT_NEAR(std::fmod(s.offset.x, 108.0f), 0, 0.5) << "then it snaps";
  auto fades = h.Find("shelfwrap:disc").Children();
  EXPECT_EQ(fades.size(), 3u) << "both edge fades mid-strip";
  EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/shelf_mid.png"));
  // Tab never lands on an arrow.
  for (int i = 0; i < 4; ++i) {
    h.PressKey(tk::key::Tab);
    EXPECT_EQ(h.Focused().find("shelf"), std::string::npos) << h.Focused();
  }
}

TEST(ShelfTest, AStripThatFitsHasNoArrowsNoFadesNoSnap) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  ShelfRig rig;
  // Two tiles take 96 + 12 + 96 = 204, less than the window's 360, so there is nothing to scroll
  // and no snap to wait for.
  rig.count = 2;
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  EXPECT_FALSE(h.Find("shelfnext:disc").Exists());
  EXPECT_FALSE(h.Find("shelfprev:disc").Exists());
  EXPECT_EQ(h.Find("shelfwrap:disc").Children().size(), 1u);
  EXPECT_FALSE(h.NextFrameAt());
}

TEST(PagerTest, DragsFlipAndLock) {
  tk::Time t = testkit::kStart;
  // 40 stays below the threshold of 56 and is dropped after rest; 60 passes it and flips in
  // settle; 131 flips inside input, before any rest.
  struct Case {
    float drag;
    int pageAfterRest;
    bool flippedAtOnce;
  } cases[] = {{40, 0, false}, {60, 1, false}, {131, 1, true}};
  for (const Case& c : cases) {
    pager p;
    p.input(t, c.drag);
    EXPECT_EQ(p.page == 1, c.flippedAtOnce) << c.drag;
    EXPECT_FALSE(p.settle(t + milliseconds(139)));
    bool flipped = p.settle(t + milliseconds(140));
    EXPECT_EQ(p.page, c.pageAfterRest) << c.drag;
    EXPECT_EQ(flipped, c.pageAfterRest == 1 && !c.flippedAtOnce) << c.drag;
    EXPECT_EQ(p.dx, 0);
  }
  pager p;
  p.input(t, -100);
  // On page 0 a drag away from page 1 is damped: -100 * 0.2 = -20. It stays in dx, but shown does
  // not draw it.
  EXPECT_FLOAT_EQ(p.dx, -20) << "a fifth beyond the first page";
  EXPECT_EQ(p.shown(t, false, 300), 0) << "never below 0";
  p = {};
  p.input(t, 131);
  EXPECT_EQ(p.page, 1);
  p.input(t + milliseconds(449), -200);
  EXPECT_EQ(p.page, 1) << "locked for 450 ms after a flip";
  EXPECT_EQ(p.dx, 0);
  EXPECT_TRUE(p.animating(t + milliseconds(339)));
  EXPECT_FALSE(p.animating(t + milliseconds(341)));
  // Half of the 340 ms slide has passed, and a cubic ease-out gives 1 - 0.5^3 = 0.875. The slide
  // starts where the drag had brought the page, at 131 and not at 0: 131 + 169 * 0.875 = 278.875.
  EXPECT_FLOAT_EQ(p.shown(t + milliseconds(170), false, 300), 131 + (300 - 131) * 0.875f);
  EXPECT_EQ(p.shown(t + milliseconds(170), true, 300), 300) << "reduced motion: no slide";
  tk::Time before = p.animAt;
  p.goTo(1, t + milliseconds(600));
  EXPECT_EQ(p.animAt, before) << "goTo the current page starts no slide";
  p.goTo(0, t + milliseconds(600));
  EXPECT_EQ(p.page, 0);
}

TEST(VlistTest, Windows) {
  vlist v;
  // Row 100 is at the top (4800 / 48) and the view ends inside row 112, so the bare range is 100
  // to 113; six spare rows on both sides make 94 to 119.
  EXPECT_EQ(v.window(1000, 48, 0, 4800, 620), (std::pair{94, 119}));
  EXPECT_EQ(v.used, 0);
  auto far = v.window(1000, 48, 100000, 0, 620);
  EXPECT_EQ(far.first, 0);
  EXPECT_GE(far.second, far.first) << "never an end before first";
  EXPECT_EQ(v.window(0, 48, 0, 0, 620), (std::pair{0, 0}));
  EXPECT_EQ(v.window(10, 0, 0, 0, 620), (std::pair{0, 0}));
  EXPECT_EQ(v.window(1000, 48, 0, -300, 620).first, 0) << "a negative offset counts as 0";
  std::vector<float> offs = {0, 10, 30, 60};
  // The offsets hold one entry more than there are rows, the last being the end of the list: four
  // offsets are three rows, and the spare rows are cut at that count.
  EXPECT_EQ(v.windowOffsets(offs, 0, 0, 15), (std::pair{0, 3}));
  EXPECT_EQ(visibleRangeOffsets(std::vector<float>{0}, 0, 0, 100), (std::pair{0, 0}));
  std::vector<float> many;
  for (int i = 0; i <= 1000; ++i) many.push_back(float(i) * 48);
  EXPECT_EQ(visibleRangeOffsets(many, 0, 4800, 620), (std::pair{94, 119}));
  v.seen = true;
  v.top = 480;
  // (4800 - 480) / 48 = 90, less six spare rows is 84. Once seen is set, the measured top replaces
  // the 0 passed as the third argument.
  EXPECT_EQ(v.window(1000, 48, 0, 4800, 620), (std::pair{84, 109})) << "the measured top wins";
  EXPECT_EQ(v.used, 480);
}

TEST(VlistTest, AnchorMeasuresTheTopInsideTheScrollView) {
  testkit::Harness h({.size = {360, 400}});
  ASSERT_TRUE(h.Ready());
  vlist v;
  tk::ScrollState s;
  std::pair<int, int> win;
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] {
      // The 50 above the view must not count in the measured top, while the 200 inside it must:
      // the expected top is 200, not 250.
      c.Box().Height(50).Shrink(0);  // something above the view
      c.Scroll("list", s).Grow(1).Children([&] {
        c.Box().Height(200);  // content above the list
        win = v.window(100, 48, 0, s.offset.y, 350);
        v.anchor(c, s, "list");
        c.Box().Height(100 * 48.0f);
      });
    });
  });
  h.Render();
  EXPECT_TRUE(v.seen);
  EXPECT_TRUE(h.NextFrameAt()) << "the window used a stale top: one more frame";
  h.Frame();  // the view's bounds are known from here on
  h.Render();
  EXPECT_FLOAT_EQ(v.top, 200);
  h.Frame();
  h.Render();
  EXPECT_FLOAT_EQ(v.used, 200);
  EXPECT_FALSE(h.NextFrameAt()) << "measured and used agree";
  // The top is measured within the content, so scrolling by 1000 must leave it alone, or the
  // window would shift with the scroll a second time.
  s.offset.y = 1000;
  h.Frame();
  h.Render();
  EXPECT_FLOAT_EQ(v.top, 200) << "the same top while scrolled";
}

struct GripRig {
  Panel panel{nullptr, nullptr};
  app::Model model;
  void View(tk::Ctx& c) {
    frame f = MakeFrame(c, model, BasePalette(false));
    c.Root().Children([&] { panel.pullGrip(f); });
  }
};

TEST(PullGripTest, ClampsAndSavesOnce) {
  testkit::Harness h({.size = {360, 640}});
  ASSERT_TRUE(h.Ready());
  GripRig rig;
  int loads = 0;
  std::vector<float> saves;
  rig.panel.PullLoad = [&] {
    ++loads;
    return 1000.0f;
  };
  rig.panel.PullSave = [&](float v) { saves.push_back(v); };
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  EXPECT_EQ(rig.panel.pullH, 440) << "a saved 1000 loads as 440";
  h.Frame();
  EXPECT_EQ(loads, 1);
  auto grip = h.Find("pullgrip");
  EXPECT_EQ(grip.Bounds(), (framework::Rect{144, 622, 72, 18}));
  EXPECT_EQ(grip.Label(), "Resize panel");
  rig.panel.pullH = 100;
  // 100 - 300 would be -200 and is held at 0. The next drag starts from that 0, and its 500 is
  // held at 440.
  h.Drag("pullgrip", {0, -300});
  EXPECT_EQ(rig.panel.pullH, 0) << "above the start stops at 0";
  h.Drag("pullgrip", {0, 500});
  EXPECT_EQ(rig.panel.pullH, 440) << "500 down stops at 440";
  EXPECT_EQ(saves, (std::vector<float>{0, 440})) << "one save per drag";
  h.Click("pullgrip");
  EXPECT_EQ(saves.size(), 2u) << "a press without movement neither drags nor saves";
  EXPECT_FALSE(rig.panel.pullDrag);
}

TEST(PullGripTest, ADragWhollyInOneFrameStillResizesAndSaves) {
  testkit::Harness h({.size = {360, 640}});
  ASSERT_TRUE(h.Ready());
  GripRig rig;
  std::vector<float> saves;
  rig.panel.PullLoad = [] { return 200.0f; };
  rig.panel.PullSave = [&](float v) { saves.push_back(v); };
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  auto grip = h.Find("pullgrip").Bounds();
  framework::Point at{grip.x + grip.w / 2, grip.y + grip.h / 2};
  // Press, moves and release queued together: one frame sees them all.
  h.Inject({.kind = framework::ui::InputEvent::Kind::PointerMove, .pos = at});
  h.Inject({.kind = framework::ui::InputEvent::Kind::PointerDown, .pos = at, .button = 1});
  // Eight moves end 80 above the press. Their positions are relative to the press point, so the
  // steps must not be added up: 200 - 80 = 120.
  for (float dy = 10; dy <= 80; dy += 10) {
    h.Inject({.kind = framework::ui::InputEvent::Kind::PointerMove, .pos = {at.x, at.y - dy}});
  }
  h.Inject({.kind = framework::ui::InputEvent::Kind::PointerUp,
            .pos = {at.x, at.y - 80},
            .button = 1});
  h.Frame();
  EXPECT_EQ(rig.panel.pullH, 120);
  EXPECT_EQ(saves, (std::vector<float>{120}));
  EXPECT_FALSE(rig.panel.pullDrag);
}

}  // namespace
}  // namespace sonavel::ui
