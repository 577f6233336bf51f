// Scroll views moved by the keyboard: which keys, by how much, which view
// takes them, and which keys stay with the frame and its controls; content
// kept clear of the bars.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;

constexpr float kRowH = 40;
constexpr int kRows = 21;  // 840 px of rows in a 300 px view: max 540

void Rows(Ctx& c, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) c.Box(prefix + std::to_string(i)).Height(kRowH).Shrink(0);
}

TEST(ScrollKeysTest, AFocusedViewScrollsByLinePageAndToItsEnds) {
  Harness h({.size = {200, 300}});
  ScrollState s;
  h.Build([&](Ctx& c) {
    c.Scroll("pane", s, Axis::Y, {.focusable = true}).Grow(1).Children([&] {
      Rows(c, "row", kRows);
    });
  });
  h.Frame();  // the extent is known from the first layout
  h.PressKey(key::Down);
  EXPECT_EQ(s.offset.y, 0) << "without the focus the view keeps still";
  h.Click("row2");
  ASSERT_EQ(h.Focused(), "pane") << "a press inside a focusable view focuses it";
  struct Case {
    int32_t key;
    uint32_t mods;
    float want;
  } cases[] = {
      {key::Down, 0, 40},            // a line
      {key::PageDown, 0, 300},       // a page: the view's height less a line
      {key::Space, 0, 540},          // a page, stopped at the end
      {key::Down, 0, 540},           // nothing left below
      {key::Space, kModShift, 280},  // a page back
      {key::Up, 0, 240},             // a line back
      {key::PageUp, 0, 0},           // stopped at the start
      {key::End, 0, 540},            //
      {key::Home, 0, 0},             //
      {key::End, kModCtrl, 540},     //
      {key::Home, kModCtrl, 0},      //
      {key::Right, 0, 0},            // not this view's axis
      {key::PageDown, kModAlt, 0},   // a shortcut, not a scroll
  };
  for (const Case& k : cases) {
    h.PressKey(k.key, k.mods);
    EXPECT_EQ(s.offset.y, k.want) << ChordText({k.key, k.mods});
  }
  // The view is where the keys put it in the frame that saw them.
  h.PressKey(key::PageDown);
  EXPECT_EQ(h.Find("row0").Bounds().y, -260);
}

TEST(ScrollKeysTest, TheViewIsATabStopOnlyWhenAskedToBe) {
  Harness h({.size = {200, 300}});
  ScrollState a, b;
  h.Build([&](Ctx& c) {
    c.Root().AsRow().Children([&] {
      c.Scroll("plain", a).Grow(1).Children([&] { Rows(c, "a", kRows); });
      c.Scroll("pane", b, Axis::Y, {.focusable = true}).Grow(1).Children([&] {
        Rows(c, "b", kRows);
      });
    });
  });
  h.PressKey(key::Tab);
  EXPECT_EQ(h.Focused(), "pane");
  EXPECT_GT(h.Find("pane").Style().ring, 0) << "keyboard focus shows";
  h.PressKey(key::End);
  EXPECT_EQ(b.offset.y, 540);
  EXPECT_EQ(a.offset.y, 0);
}

// Keys that a control inside the view or the frame itself used do not
// scroll it as well.
TEST(ScrollKeysTest, KeysTheFrameOrAControlUsedAreNotScrolled) {
  Harness h({.size = {200, 300}});
  ScrollState s;
  std::string text = "hello";
  float volume = 0.5f;
  int plays = 0, clicks = 0, selectionMoves = 0;
  h.Build([&](Ctx& c) {
    c.Scroll("list", s).Grow(1).Children([&] {
      c.TextInput("field", text).Height(30).Shrink(0);
      c.Slider("vol", volume, {.min = 0, .max = 1}).Height(30).Shrink(0);
      if (c.TextButton("ok", "OK").Clicked()) ++clicks;
      c.Box("target").Size(100, 40).Focusable().Shrink(0);
      Rows(c, "row", kRows);
    });
    // The frame's own keys, asked for after the list was built.
    if (c.KeyPressed(key::Space)) ++plays;
    if (c.KeyPressed(key::Down, kModCtrl)) ++selectionMoves;
  });
  h.Frame();
  h.Click("field");
  h.PressKey(key::End);
  EXPECT_EQ(s.offset.y, 0) << "a text field keeps its editing keys";
  h.PressKey(key::PageDown);
  EXPECT_EQ(s.offset.y, 260) << "a one-line field leaves the page keys";
  s.offset = {};
  h.Frame();
  h.Click("vol");
  for (int32_t k : {key::Up, key::Down, key::PageDown, key::Home, key::End}) {
    h.PressKey(k);
    EXPECT_EQ(s.offset.y, 0) << "a focused slider keeps " << ChordText({k, 0});
  }
  h.PressKey(key::Tab);
  ASSERT_EQ(h.Focused(), "ok");
  h.PressKey(key::Space);
  EXPECT_EQ(clicks, 1) << "Space clicks a focused button";
  EXPECT_EQ(s.offset.y, 0);
  h.PressKey(key::Tab);
  ASSERT_EQ(h.Focused(), "target");
  h.PressKey(key::Space);
  EXPECT_EQ(plays, 1) << "the frame's Space plays";
  EXPECT_EQ(s.offset.y, 0) << "and does not page down too";
  h.PressKey(key::Down, kModCtrl);
  EXPECT_EQ(selectionMoves, 1);
  h.PressKey(key::Down);
  EXPECT_EQ(s.offset.y, 40) << "what nobody used scrolls";
}

// An inner view takes the keys it can use; the rest go to the view around it.
TEST(ScrollKeysTest, NestedViewsPassOnWhatTheyCannotUse) {
  Harness h({.size = {200, 300}});
  ScrollState outer, shelf, inner;
  h.Build([&](Ctx& c) {
    c.Scroll("outer", outer).Grow(1).Children([&] {
      c.Scroll("shelf", shelf, Axis::X).Height(60).Shrink(0).Children([&] {
        c.Row().Children([&] {
          c.Box("chip").Size(100, 40).Focusable().Shrink(0);
          for (int i = 0; i < 5; ++i) c.Box().Size(100, 40).Shrink(0);
        });
      });
      c.Scroll("inner", inner, Axis::Y, {.focusable = true}).Height(100).Shrink(0).Children([&] {
        Rows(c, "in", 4);  // 160 px: max 60
      });
      Rows(c, "row", kRows);
    });
  });
  h.Frame();
  h.Click("chip");
  h.PressKey(key::Right);
  EXPECT_EQ(shelf.offset.x, 40) << "across: the shelf";
  h.PressKey(key::Down);
  EXPECT_EQ(outer.offset.y, 40) << "down: past the shelf to the outer view";
  EXPECT_EQ(shelf.offset.x, 40);
  // A shelf that only scrolls across takes the ends across; once there,
  // the view around it takes them.
  h.PressKey(key::End);
  EXPECT_EQ(shelf.offset.x, shelf.max.x);
  EXPECT_EQ(outer.offset.y, 40);
  h.PressKey(key::End);
  EXPECT_EQ(outer.offset.y, outer.max.y);
  h.PressKey(key::Home);
  EXPECT_EQ(shelf.offset.x, 0);
  h.PressKey(key::Home);
  EXPECT_EQ(outer.offset.y, 0);

  h.Click("in1");
  ASSERT_EQ(h.Focused(), "inner");
  h.PressKey(key::PageDown);
  EXPECT_EQ(inner.offset.y, 60);
  EXPECT_EQ(outer.offset.y, 0);
  h.PressKey(key::PageDown);
  EXPECT_EQ(inner.offset.y, 60) << "at its end";
  EXPECT_EQ(outer.offset.y, 260) << "so the outer view pages";
}

// A tile in a sideways shelf below the fold of a page that scrolls down:
// revealing it moves the shelf sideways and the page down, each just
// enough to show it whole.
TEST(ScrollRevealTest, AnElementInNestedViewsIsShownByEachDirectionsView) {
  Harness h({.size = {200, 300}});
  ScrollState page, shelf;
  bool reveal = false;
  h.Build([&](Ctx& c) {
    c.Scroll("page", page, Axis::Y).Grow(1).Children([&] {
      Rows(c, "row", 10);  // 400 px above the shelf
      c.Scroll("shelf", shelf, Axis::X).Height(50).Shrink(0).Children([&] {
        c.Row().Children([&] {
          for (int i = 0; i < 8; ++i) {
            El t = c.Box("t" + std::to_string(i)).Size(100, 50).Shrink(0);
            if (i == 5 && reveal) t.ScrollIntoView();
          }
        });
      });
    });
  });
  h.Frame();
  reveal = true;
  h.Frame();
  reveal = false;
  h.RunFor(std::chrono::seconds(1));
  std::optional<Rect> tile = h.Shown("t5");
  ASSERT_TRUE(tile.has_value());
  EXPECT_GE(tile->y, 0);
  EXPECT_LE(tile->y + tile->h, 300) << "the page scrolled to " << page.offset.y;
  EXPECT_GE(tile->x, 0);
  EXPECT_LE(tile->x + tile->w, 200) << "the shelf scrolled to " << shelf.offset.x;
  EXPECT_FLOAT_EQ(page.offset.y, 150) << "just enough: 400 + 50 - 300";
}

// A focused element pushed out of its list by a block that comes in above
// it (all at once, or growing over frames): the list follows it when the
// keyboard had it in sight; not when a press focused it (no ring, nothing
// to follow) nor when the wheel had scrolled it out of sight.
TEST(ScrollFocusTest, AFocusedElementPushedOutOfSightIsFollowedByItsView) {
  struct Case {
    const char* name;
    bool byKeys, wheeledAway;
    int steps;  // frames the block takes to grow
    bool followed;
  } cases[] = {
      {"focused by Tab, the block at once", true, false, 1, true},
      {"focused by Tab, the block growing", true, false, 12, true},
      {"focused by a press", false, false, 1, false},
      {"scrolled out of sight by the wheel", true, true, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h({.size = {200, 300}});
    ScrollState s;
    float above = 0;
    h.Build([&](Ctx& c) {
      c.Scroll("list", s, Axis::Y).Grow(1).Children([&] {
        c.Box("block").Height(above).Shrink(0);
        Rows(c, "row", 5);                        // 0 to 200
        c.Button("target").Height(40).Shrink(0);  // 200 to 240
        Rows(c, "more", 10);
      });
    });
    h.Frame();
    if (k.byKeys) {
      h.PressKey(key::Tab);
    } else {
      h.Click("target");
    }
    ASSERT_EQ(h.Focused(), "target");
    if (k.wheeledAway) h.Scroll("list", 0, 250);
    const float was = s.offset.y;
    for (int i = 1; i <= k.steps; ++i) {
      above = 200.f * float(i) / float(k.steps);
      h.Frame();
    }
    h.RunFor(std::chrono::milliseconds(200));
    std::optional<Rect> t = h.Shown("target");
    ASSERT_TRUE(t.has_value());
    if (k.followed) {
      EXPECT_GE(t->y, 0);
      EXPECT_LE(t->y + t->h, 300) << "the list at " << s.offset.y;
      EXPECT_FLOAT_EQ(s.offset.y, 140) << "just enough: 200 + 240 - 300";
    } else {
      EXPECT_FLOAT_EQ(s.offset.y, was) << "the list keeps its place";
    }
    EXPECT_EQ(h.Focused(), "target");
  }
}

// A focused element the layout moves beyond what its view can scroll to
// (placed below the view's content): the view goes as far as it can, then
// stops asking for frames to chase it.
TEST(ScrollFocusTest, AFocusedElementOutOfTheViewsReachIsNotChasedForever) {
  Harness h({.size = {200, 300}});
  ScrollState s;
  float top = 100;
  h.Build([&](Ctx& c) {
    c.Scroll("list", s, Axis::Y, {.bars = false}).Grow(1).Children([&] {
      c.Column().Shrink(0).Children([&] { Rows(c, "row", 15); });  // 600 px: max 300
      c.Button("target").Absolute().Top(top).Left(0).Size(100, 40);
    });
  });
  h.Frame();
  h.PressKey(key::Tab);
  ASSERT_EQ(h.Focused(), "target");
  h.RunFor(std::chrono::milliseconds(200));
  top = 900;
  h.RunFor(std::chrono::milliseconds(500));
  EXPECT_FLOAT_EQ(s.offset.y, 300) << "as far as the view goes";
  h.Frame();
  EXPECT_FALSE(h.NextFrameAt().has_value()) << "no frame asked for once it stopped";
}

// A focus the view gives to an element out of sight (a row it has just
// added at the end of its list): brought into sight while the keyboard is
// in use (its ring shows), left where it is after a press of the pointer.
TEST(ScrollFocusTest, AFocusGivenOutOfSightIsBroughtIntoSightWhenItsRingShows) {
  for (bool keyboard : {true, false}) {
    SCOPED_TRACE(keyboard ? "after Tab" : "after a press");
    Harness h({.size = {200, 300}});
    ScrollState s;
    bool added = false, given = false;
    h.Build([&](Ctx& c) {
      c.Scroll("list", s, Axis::Y, {.bars = false}).Grow(1).Children([&] {
        c.Button("first").Height(40).Shrink(0);
        Rows(c, "row", 15);  // 40 to 640
        if (!added) return;
        El b = c.Button("added").Height(40).Shrink(0);  // 640 to 680
        if (!given) b.Focus();
        given = true;
      });
    });
    h.Frame();
    if (keyboard) {
      h.PressKey(key::Tab);
    } else {
      h.Click("first");
    }
    ASSERT_EQ(h.Focused(), "first");
    added = true;
    h.Frame();
    h.RunFor(std::chrono::milliseconds(200));
    ASSERT_EQ(h.Focused(), "added");
    EXPECT_FLOAT_EQ(s.offset.y, keyboard ? 380 : 0) << "680 - 300 with the ring, else still";
  }
}

// Content asked to keep clear of the bars ends where they begin, at both
// ends of a view scrolled both ways; without the ask, in a view without
// bars or with a theme that has none, it reaches the view's edge.
TEST(ScrollBarsTest, ContentKeptClearOfTheBarsEndsWhereTheyBegin) {
  struct Case {
    std::string name;
    Axis axis;
    ScrollOpts opts;
    bool themeBars;
    bool clear;  // the content ends left of the vertical bar
  } cases[] = {
      {"down, clear", Axis::Y, {.clearOfBars = true}, true, true},
      {"down", Axis::Y, {}, true, false},
      {"both ways, clear", Axis::Both, {.clearOfBars = true}, true, true},
      {"without bars", Axis::Y, {.bars = false, .clearOfBars = true}, true, false},
      {"a theme without bars", Axis::Y, {.clearOfBars = true}, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Theme t = Theme::Light();
    if (!k.themeBars) t.scrollbar.width = t.scrollbar.thumbWidth = 0;
    Harness h({.size = {200, 300}, .theme = t});
    ScrollState s;
    h.Build([&](Ctx& c) {
      c.Scroll("pane", s, k.axis, k.opts).Grow(1).Children([&] {
        c.Column().Align(Align::Stretch).Children([&] {
          for (int i = 0; i < kRows; ++i) {
            c.Box("row" + std::to_string(i)).Height(kRowH).MinWidth(k.axis == Axis::Both ? 400 : 0);
          }
        });
      });
    });
    h.Frame();  // the extent is known from the first layout
    s.ScrollTo({1000, 1000}, false);
    h.Hover("row0");  // the bars show while the pointer is over the view
    ASSERT_GT(s.max.y, 0);
    ASSERT_EQ(s.offset.y, s.max.y) << "scrolled to the end";
    const Rect pane = h.Find("pane").Bounds();
    const Rect last = h.Find("row" + std::to_string(kRows - 1)).Bounds();
    if (!k.clear) {
      EXPECT_EQ(last.Right(), pane.Right()) << "the content reaches the view's edge";
      continue;
    }
    const Rect vbar = h.Find("pane:vbar").Bounds();
    ASSERT_GT(vbar.w, 0);
    EXPECT_LE(last.Right(), vbar.x) << "the content ends left of the vertical bar";
    if (k.axis == Axis::Both) {
      const Rect hbar = h.Find("pane:hbar").Bounds();
      ASSERT_GT(hbar.h, 0);
      EXPECT_LE(last.Bottom(), hbar.y) << "the last row ends above the horizontal bar";
    }
  }
}

}  // namespace
}  // namespace sonavel::framework::ui
