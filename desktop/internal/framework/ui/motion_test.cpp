// Animation curves and keyed animations, scroll glides and reveals, and the
// accessibility tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/ui/access.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using std::chrono::milliseconds;
using testkit::Harness;

// 0.875 is 1 - 0.5^3, a cubic ease-out at half time. Control points (0, 0) and (1, 1) make the
// Bezier a straight line, so it returns its input, and a time of -1 must give the start value
// rather than extrapolate below 0.
TEST(MotionTest, Curves) {
  struct Case {
    Curve c;
    float t, want;
  } cases[] = {
      {Curve::Linear(), 0.3f, 0.3f},
      {Curve::EaseOut(), 0.5f, 0.875f},
      {Curve::Bezier(0.25f, 0.1f, 0.25f, 1), 0.5f, 0.8024f},  // CSS "ease"
      {Curve::Bezier(0, 0, 1, 1), 0.42f, 0.42f},
      {Curve::Bezier(0.4f, 0, 0.2f, 1), 1.0f, 1.0f},
      {Curve::EaseOut(), -1.0f, 0.0f},
  };
  for (const Case& k : cases) EXPECT_NEAR(k.c.At(k.t), k.want, 2e-3) << k.t;
  // The scroll spring arrives without overshoot.
  float last = 0;
  // Samples the half-second spring every 10 ms; each value may equal the one before but not fall
  // below it.
  for (int i = 1; i <= 50; ++i) {
    float v = SpringAt(0.5f * float(i) / 50, 0.5f);
    EXPECT_GE(v, last);
    EXPECT_LE(v, 1.0f);
    last = v;
  }
  // Exact, unlike the curve checks: a spring that ended a fraction short of 1 would leave a scroll
  // short of its target.
  EXPECT_EQ(SpringAt(0.5f, 0.5f), 1.0f);
}

TEST(MotionTest, KeyedAnimationAndReducedMotion) {
  for (bool reduce : {false, true}) {
    Harness h({.prefs = {.reduceMotion = reduce}});
    float target = 0, shown = -1;
    h.Build([&](Ctx& c) {
      shown =
          c.Animate("hero:h", target, {.duration = milliseconds(200), .curve = Curve::Linear()});
    });
    // The first use of a key takes the target as it is, with nothing to animate from.
    EXPECT_EQ(shown, 0);
    target = 100;
    h.Frame();
    // The frame that first sees the new target only starts the run, so it still shows 0; reduced
    // motion jumps to 100 in that same frame.
    EXPECT_EQ(shown, reduce ? 100 : 0);
    if (reduce) continue;
    EXPECT_TRUE(h.NextFrameAt()) << "a running animation asks for frames";
    h.Advance(milliseconds(100));
    h.Frame();
    EXPECT_NEAR(shown, 50, 0.01);
    // Retargeted halfway, the value runs from 50 to 0 over a fresh 200 ms, so 100 ms later it is
    // at 25, not back near 100 or already at 0.
    target = 0;  // a new target starts from where it is
    h.Frame();
    EXPECT_NEAR(shown, 50, 0.01);
    h.Advance(milliseconds(100));
    h.Frame();
    EXPECT_NEAR(shown, 25, 0.01);
    // Only 100 ms of the run are left, so this passes its end; a finished animation must stop
    // asking for frames.
    h.RunFor(milliseconds(200));
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(h.NextFrameAt());
  }
}

// A list of 50 rows of 40, 2000 high in all. Setting `go` requests one ScrollTo in the next frame;
// View clears it, as a repeat in every frame would restart the glide.
struct ListView {
  ScrollState scroll;
  bool go = false;
  Point target;
  void View(Ctx& c) {
    if (go) scroll.ScrollTo(target), go = false;
    c.Scroll("list", scroll).Grow(1).Children([&] {
      for (int i = 0; i < 50; ++i) c.Button("row" + std::to_string(i)).Height(40).Shrink(0);
    });
  }
};

TEST(MotionTest, ScrollToGlidesForHalfASecond) {
  for (bool reduce : {false, true}) {
    Harness h({.size = {200, 400}, .prefs = {.reduceMotion = reduce}});
    ListView v;
    h.Build([&](Ctx& c) { v.View(c); });
    h.Frame();
    ASSERT_EQ(v.scroll.max.y, 50 * 40 - 400);
    v.go = true;
    v.target = {0, 5000};  // clamped to the end
    h.Frame();
    if (reduce) {
      EXPECT_EQ(v.scroll.offset.y, 1600);
      EXPECT_FALSE(v.scroll.gliding);
      continue;
    }
    EXPECT_TRUE(v.scroll.gliding);
    h.RunFor(milliseconds(250));
    // Halfway through the time the glide is already past half of the 1600, as the spring covers
    // more ground early than late.
    EXPECT_GT(v.scroll.offset.y, 800);
    EXPECT_LT(v.scroll.offset.y, 1600);
    // 250 + 260 = 510 ms, just beyond the half second the glide lasts.
    h.RunFor(milliseconds(260));
    EXPECT_EQ(v.scroll.offset.y, 1600);
    EXPECT_FALSE(v.scroll.gliding);
    EXPECT_EQ(h.Find("row49").Bounds().Bottom(), 400);
  }
}

TEST(MotionTest, KeyboardFocusScrollsIntoView) {
  Harness h({.size = {200, 400}});
  ListView v;
  h.Build([&](Ctx& c) { v.View(c); });
  // The first Tab lands on row0, so the twelfth lands on row11, which spans 440 to 480 in the
  // content. The view is 400 high and scrolls by 80, just enough to show the row whole.
  for (int i = 0; i < 12; ++i) h.PressKey(key::Tab);
  ASSERT_EQ(h.Focused(), "row11");
  h.Frame();
  Rect r = h.Find("row11").Bounds();
  EXPECT_EQ(r.Bottom(), 400) << "revealed at the bottom edge";
  // Shift+Tab from the first row wraps to the last, far below.
  for (int i = 0; i < 12; ++i) h.PressKey(key::Tab, kModShift);
  h.Frame();
  EXPECT_EQ(h.Focused(), "row49");
  EXPECT_EQ(h.Find("row49").Bounds().Bottom(), 400);
  EXPECT_EQ(v.scroll.offset.y, v.scroll.max.y);
}

TEST(MotionTest, ScrollBarsAndHorizontalWheels) {
  Harness h({.size = {200, 400}});
  ListView v;
  ScrollState shelf;
  h.Build([&](Ctx& c) {
    c.Scroll("shelf", shelf, Axis::X).Height(60).Shrink(0).Children([&] {
      c.Row().Gap(10).Children([&] {
        for (int i = 0; i < 10; ++i) c.Box("tile" + std::to_string(i)).Size(80, 60).Shrink(0);
      });
    });
    v.View(c);
  });
  h.Frame();
  // Ten tiles and the nine gaps between them are 890 wide, which leaves 690 to scroll in a view of
  // 200.
  EXPECT_EQ(shelf.max.x, 10 * 80 + 9 * 10 - 200);
  h.Scroll("shelf", 0, 40);
  EXPECT_EQ(shelf.offset.x, 0) << "a vertical wheel does not move a horizontal view";
  h.Scroll("shelf", 0, 40, false, false, kModShift);
  EXPECT_EQ(shelf.offset.x, 40) << "Shift turns it sideways";
  h.Scroll("shelf", 25, 0, true);
  EXPECT_EQ(shelf.offset.x, 65);
  // The list's bar shows while hovered; dragging its thumb scrolls in proportion.
  h.Hover("row5");
  ASSERT_TRUE(h.Find("list:vbar").Exists());
  EXPECT_EQ(h.Cursor(), Cursor::Default);
  Rect bar = h.Find("list:vbar").Bounds();
  const ScrollbarStyle& sb = h.Env().theme.scrollbar;
  // The shelf takes 60 of the window's 400, leaving the list 340. The thumb covers the same share
  // of its track as the view does of the content, 340 of 2000 or 17%.
  float track = 340 - 2 * sb.inset, len = track * 340 / 2000;
  EXPECT_NEAR(bar.h, len, 0.01);
  h.Drag("list:vbar", {0, 50}, 5);
  // The thumb can travel track - len while the content travels 1660, so 50 pixels of drag scroll
  // by 50 times that ratio.
  EXPECT_NEAR(v.scroll.offset.y, 50 * (2000 - 340) / (track - len), 0.5);
  EXPECT_EQ(v.scroll.offset.x, 0);
}

TEST(MotionTest, AccessibilityTree) {
  Harness h;
  std::string name = "Jazz";
  bool fav = true;
  int tab = 1;
  std::vector<std::string> tabs = {"Discover", "My"};
  h.Build([&](Ctx& c) {
    c.Text("Add station").Role(Role::Heading).HeadingLevel(2);
    c.Tabs("tabs", tab, tabs);
    c.TextInput("name", name).Label("Station name");
    c.Checkbox("fav", fav, "Favourite");
    // A hidden role drops the whole subtree: neither the box nor the text in it may appear in the
    // outline.
    c.Box("decor").Role(Role::Hidden).Children([&] { c.Text("not read"); });
    c.TextButton("save", "Save").Disabled().Description("Enter the stream address first.");
    c.Box().Role(Role::Alert).Label("Address is not valid");
  });
  h.Click("name");
  EXPECT_EQ(h.AccessOutline(),
            "group\n"
            "  heading \"Add station\" (level 2)\n"
            "  page tab list\n"
            "    page tab \"Discover\" [focusable]\n"
            "    page tab \"My\" [focusable, selected, checked]\n"
            "  entry \"Station name\" [focusable, focused]\n"
            "  check box \"Favourite\" [focusable, checked]\n"
            "  push button \"Save\" [focusable, disabled] — Enter the stream address first.\n"
            "  alert \"Address is not valid\"\n");
}

}  // namespace
}  // namespace sonavel::framework::ui
