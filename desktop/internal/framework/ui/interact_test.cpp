// Pointer routing, focus and keyboard traversal, wheels and drags, driven
// through the headless test context.
#include "framework/ui/interact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "framework/testkit/harness.h"

namespace sonavel::framework::ui {
namespace {

using std::chrono::milliseconds;
using testkit::Harness;

// A station form: two fields, a checkbox, a button that is no tab stop, a
// disabled button, Cancel and Save.
struct Form {
  std::string name, url;
  bool fav = false;
  bool saveDisabled = false;
  int saves = 0, cancels = 0;
  void View(Ctx& c) {
    c.Root().Padding(10).Gap(6).Children([&] {
      c.TextInput("name", name).Label("Name").Height(24);
      c.TextInput("url", url).Label("Address").Height(24);
      c.Checkbox("fav", fav, "Favourite");
      c.Button("help").TabStop(false).Size(20, 20);
      c.TextButton("reset", "Reset").Disabled();
      c.Row().Gap(8).Children([&] {
        if (c.TextButton("cancel", "Cancel").Clicked()) ++cancels;
        if (c.TextButton("save", "Save", ButtonKind::Primary).Disabled(saveDisabled).Clicked()) {
          ++saves;
        }
      });
    });
  }
};

TEST(InteractTest, TabOrderThroughAForm) {
  Harness h;
  Form f;
  h.Build([&](Ctx& c) { f.View(c); });
  std::vector<std::string> forward;
  for (int i = 0; i < 6; ++i) {
    h.PressKey(key::Tab);
    forward.push_back(h.Focused());
  }
  // Not a tab stop and disabled elements are skipped; the order wraps.
  EXPECT_THAT(forward, ::testing::ElementsAre("name", "url", "fav", "cancel", "save", "name"));
  h.PressKey(key::Tab, kModShift);
  EXPECT_EQ(h.Focused(), "save");
  // Keyboard focus is visible, and Enter and Space click the focused button.
  EXPECT_TRUE(h.Find("save").Style().ring > 0);
  h.PressKey(key::Enter);
  h.PressKey(key::Space);
  EXPECT_EQ(f.saves, 2);
  // A focused field keeps Space for itself; Tab still leaves it.
  h.Click("name");
  EXPECT_EQ(h.Focused(), "name");
  h.PressKey(key::Space);
  h.Type(" ");
  EXPECT_EQ(f.name, " ");
  EXPECT_EQ(f.saves, 2);
  h.PressKey(key::Tab);
  EXPECT_EQ(h.Focused(), "url");
}

TEST(InteractTest, PressesFocusAndBlur) {
  Harness h;
  Form f;
  bool keep = false;
  h.Build([&](Ctx& c) {
    f.View(c);
    c.Box("blank").Size(50, 50);
    c.Button("nofocus").FocusOnPress(false).Size(20, 20);
    if (keep) c.Current();
  });
  h.Click("save");
  EXPECT_EQ(h.Focused(), "save");
  EXPECT_EQ(h.Find("save").Style().ring, 0) << "a pointer press shows no focus ring";
  h.Click("nofocus");
  EXPECT_EQ(h.Focused(), "save") << "a press that does not take focus leaves it";
  h.Click("blank");
  EXPECT_EQ(h.Focused(), "") << "a press where nothing takes focus blurs";
  // Pressing the text of a button goes to the button.
  h.Click("name");
  h.ClickAt(h.Find("cancel").Children()[0].Bounds().Center());
  EXPECT_EQ(h.Focused(), "cancel");
  EXPECT_EQ(f.cancels, 1);
}

TEST(InteractTest, KeepsFocusAgainstPressesOnNothing) {
  Harness h;
  std::string q;
  h.Build([&](Ctx& c) {
    c.TextInput("q", q).KeepsFocus().Height(20);
    c.Box("blank").Size(50, 50);
  });
  h.Click("q");
  h.Click("blank");
  EXPECT_EQ(h.Focused(), "q");
}

// A press goes to the nearest press target under a pass-through overlay; an
// overlay that is a target itself catches it; a disabled target swallows it.
TEST(InteractTest, PressRoutingThroughOverlays) {
  struct Case {
    bool overlayPassThrough;
    bool innerDisabled;
    int outer, inner;  // clicks expected
  } cases[] = {
      {true, false, 0, 1},
      {false, false, 1, 0},  // the overlay is inside "outer": the press bubbles there
      {true, true, 0, 0},
  };
  for (const Case& k : cases) {
    Harness h;
    int outer = 0, inner = 0;
    h.Build([&](Ctx& c) {
      El o = c.Box("outer").Size(200, 100);
      o.Children([&] {
        El in = c.Box("inner").Size(100, 50).Disabled(k.innerDisabled);
        in.Children([&] { c.Text("label"); });
        if (in.Clicked()) ++inner;
        c.Box("overlay").Absolute().Left(0).Top(0).Size(200, 100).PassThrough(k.overlayPassThrough);
      });
      if (o.Clicked()) ++outer;
    });
    h.ClickAt({20, 10});
    EXPECT_EQ(inner, k.inner) << k.overlayPassThrough << k.innerDisabled;
    EXPECT_EQ(outer, k.outer) << k.overlayPassThrough << k.innerDisabled;
  }
}

// A layer that lets the whole of itself through: the pointer reaches what
// lies below its button (no hover, no click on the button), while Tab and
// Enter still reach the button.
TEST(InteractTest, PassThroughAllLeavesThePointerBelowAndTheKeyboardInside) {
  Harness h;
  int below = 0, inside = 0;
  bool hovered = false;
  h.Build([&](Ctx& c) {
    El b = c.Box("below").Size(200, 100);
    b.Children([&] {
      c.Column("layer").Absolute().Left(0).Top(0).Size(200, 100).PassThroughAll().Children([&] {
        El btn = c.Button("btn").Size(100, 50);
        btn.Children([&] { c.Text("label"); });
        hovered = btn.Hovered();
        if (btn.Clicked()) ++inside;
      });
    });
    if (b.Clicked()) ++below;
  });
  h.ClickAt({20, 10});
  EXPECT_EQ(below, 1);
  EXPECT_EQ(inside, 0);
  EXPECT_FALSE(hovered);
  h.PressKey(key::Tab);
  EXPECT_EQ(h.Focused(), "btn");
  h.PressKey(key::Enter);
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(below, 1);
}

TEST(InteractTest, HoverDwellAndPointerPositions) {
  Harness h;
  bool dwelt = false;
  std::optional<Point> local, root;
  h.Build([&](Ctx& c) {
    c.Root().Children([&] {
      c.Box().Height(30);
      El b = c.Box("b").Size(100, 40);
      dwelt = b.HoveredFor(milliseconds(500));
      local = b.PointerPos();
      root = c.Pointer();
    });
  });
  h.MoveTo({10, 45});
  EXPECT_FALSE(dwelt);
  ASSERT_TRUE(h.NextFrameAt()) << "the dwell asks for a frame";
  EXPECT_EQ(*h.NextFrameAt(), h.Now() + milliseconds(500));
  EXPECT_EQ(local, (Point{10, 15}));
  EXPECT_EQ(root, (Point{10, 45}));
  h.RunFor(milliseconds(480));
  EXPECT_FALSE(dwelt);
  h.RunFor(milliseconds(40));
  EXPECT_TRUE(dwelt);
  // Leaving restarts the dwell.
  h.MoveTo({150, 5});
  h.MoveTo({10, 45});
  EXPECT_FALSE(dwelt);
}

TEST(InteractTest, WheelGoesToTakersBeforeScrollViews) {
  Harness h({.size = {200, 300}});
  ScrollState list;
  std::vector<float> taken, seen;
  bool take = false;
  h.Build([&](Ctx& c) {
    c.Scroll("list", list).Grow(1).Children([&] {
      for (int i = 0; i < 20; ++i) {
        if (i == 3) {
          El knob = c.Box("knob").Height(40).Shrink(0).WheelTaker(take);
          for (Wheel* w : knob.Wheels()) {
            seen.push_back(w->dy);
            if (take && !w->consumed) {
              w->consumed = true;
              taken.push_back(w->dy);
            }
          }
        }
        c.Box("row" + std::to_string(i)).Height(40).Shrink(0);
      }
    });
  });
  h.Frame();  // the list's extent is known from the first layout
  EXPECT_EQ(list.max.y, 21 * 40 - 300);
  h.Scroll("knob", 0, 100);
  EXPECT_EQ(list.offset.y, 100) << "an element that only reads wheels lets them pass";
  EXPECT_EQ(seen, std::vector<float>{100});
  take = true;
  h.Frame();
  h.Scroll("knob", 0, 30);
  EXPECT_EQ(taken, std::vector<float>{30});
  EXPECT_EQ(list.offset.y, 100) << "a taker's wheel does not scroll the list";
  // The list stops at its end.
  h.Scroll("row6", 0, 5000);
  EXPECT_EQ(list.offset.y, list.max.y);
  EXPECT_EQ(h.Find("row19").Bounds().Bottom(), 300);
}

TEST(InteractTest, FocusGroupsTakeArrowsAndOneTabStop) {
  Harness h;
  int tab = 0;
  std::vector<std::string> labels = {"Discover", "My", "Library"};
  h.Build([&](Ctx& c) {
    c.TextButton("before", "Before");
    c.Tabs("tabs", tab, labels);
    c.TextButton("after", "After");
  });
  h.PressKey(key::Tab);
  h.PressKey(key::Tab);
  EXPECT_EQ(h.Focused(), "tabs:0");
  h.PressKey(key::Right);
  EXPECT_EQ(h.Focused(), "tabs:1");
  EXPECT_EQ(tab, 1) << "selection follows keyboard focus";
  h.PressKey(key::Tab);
  EXPECT_EQ(h.Focused(), "after") << "the group is one tab stop";
  h.PressKey(key::Tab, kModShift);
  EXPECT_EQ(h.Focused(), "tabs:1") << "back to the member last focused";
  h.PressKey(key::Left);
  h.PressKey(key::Left);
  EXPECT_EQ(h.Focused(), "tabs:2") << "arrows wrap";
}

// Tab follows the screen where a box is laid out from its end: the tabs
// built after the chips below them are drawn above them, and come first.
TEST(InteractTest, TabFollowsTheScreenThroughAReversedBox) {
  Harness h;
  h.Build([&](Ctx& c) {
    c.TextButton("search", "Search");
    c.Column("tabchips").Reversed().Children([&] {
      c.Row("chips").Children([&] {
        c.TextButton("chip:all", "All");
        c.TextButton("chip:radio", "Radio");
      });
      c.Row("tabs").Children([&] {
        c.TextButton("tab:disc", "Discover");
        c.TextButton("tab:my", "My");
      });
    });
    c.TextButton("row", "Station");
  });
  ASSERT_LT(h.Find("tab:disc").Bounds().y, h.Find("chip:all").Bounds().y);
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    h.PressKey(key::Tab);
    order.push_back(h.Focused());
  }
  EXPECT_THAT(order, ::testing::ElementsAre("search", "tab:disc", "tab:my", "chip:all",
                                            "chip:radio", "row"));
  h.PressKey(key::Tab, kModShift);
  h.PressKey(key::Tab, kModShift);
  EXPECT_EQ(h.Focused(), "chip:all");
  h.PressKey(key::Tab, kModShift);
  EXPECT_EQ(h.Focused(), "tab:my");
}

// The drop slot of a reordered list row comes from the drag's deltas, which
// must add up to the pointer's movement; the end is reported to the row that
// was pressed even though it moved.
TEST(InteractTest, DragReorderReportsSourceAndDestination) {
  constexpr float kRowH = 40;
  struct Drop {
    int from, to;
  };
  struct Case {
    int row;
    float dy;
    int to;  // -2: nothing sent
  } cases[] = {
      {1, 85, 3},    // two rows down (2.1 rounds to 2)
      {1, 19, -2},   // less than half a row: nothing
      {4, 20, 5},    // half a row rounds away from zero
      {2, -500, 0},  // far above: the first place
      {3, 900, 5},   // far below: the last place
  };
  for (const Case& k : cases) {
    Harness h({.size = {200, 300}});
    std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f"};
    std::string dragID;
    int dragFrom = -1;
    float dragDY = 0;
    std::vector<Drop> drops;
    h.Build([&](Ctx& c) {
      for (size_t i = 0; i < ids.size(); ++i) {
        El row = c.Box("row:" + ids[i]).Height(kRowH).Shrink(0);
        ui::Drag d = row.Drag();
        if (d.active && (dragID == ids[i] || !(d.delta == Point{}))) {
          if (dragID != ids[i]) dragID = ids[i], dragFrom = int(i), dragDY = 0;
          dragDY += d.delta.y;
        }
        if (dragID == ids[i]) row.Translate(0, dragDY);  // the row follows the pointer
        if (d.ended && dragID == ids[i]) {
          int steps = int(std::round(dragDY / kRowH));
          int to = std::clamp(dragFrom + steps, 0, int(ids.size()) - 1);
          if (to != dragFrom) drops.push_back({dragFrom, to});
          dragID.clear();
        }
      }
    });
    h.Drag("row:" + ids[size_t(k.row)], {0, k.dy}, 5);
    if (k.to == -2) {
      EXPECT_TRUE(drops.empty()) << k.dy;
      continue;
    }
    ASSERT_EQ(drops.size(), 1u) << k.dy;
    EXPECT_EQ(drops[0].from, k.row);
    EXPECT_EQ(drops[0].to, k.to) << k.dy;
    EXPECT_TRUE(dragID.empty());
  }
}

// A press whose release never came (another window took the pointer) does
// not swallow the next press of that button.
TEST(InteractTest, APressWithoutItsReleaseDoesNotSwallowTheNext) {
  Harness h;
  int aClicks = 0, bClicks = 0, aDragEnds = 0;
  h.Build([&](Ctx& c) {
    c.Root().Children([&] {
      El a = c.Box("a").Size(100, 40);
      if (a.Clicked()) ++aClicks;
      if (a.Drag().ended) ++aDragEnds;
      if (c.Box("b").Size(100, 40).Clicked()) ++bClicks;
    });
  });
  // Each round: a press on "a", its release lost, the pointer (still
  // "held" as far as the window knows) moves to "b", which is clicked. The
  // move drags "a"; the new press ends that drag and counts itself.
  for (int round = 1; round <= 2; ++round) {
    h.PointerDown(h.Find("a").Bounds().Center());
    h.Click("b");
    EXPECT_EQ(bClicks, round);
    EXPECT_EQ(aDragEnds, round);
  }
  EXPECT_EQ(aClicks, 0);
}

// A release away from the last motion (or with none at all) ends the drag
// where the pointer was released.
TEST(InteractTest, TheReleaseIsWhereTheDragEnds) {
  using K = InputEvent::Kind;
  Harness h;
  Drag last;
  int ends = 0, clicks = 0;
  h.Build([&](Ctx& c) {
    El row = c.Box("row").Size(100, 40);
    Drag d = row.Drag();
    if (d.ended) last = d, ++ends;
    if (row.Clicked()) ++clicks;
  });
  Point at = h.Find("row").Bounds().Center();
  h.PointerDown(at);
  h.Inject({.kind = K::PointerUp, .pos = {at.x, at.y + 60}, .button = 1});
  h.Frame();
  ASSERT_EQ(ends, 1) << "a press released 60 px away is a drag";
  EXPECT_EQ(last.total, (Point{0, 60}));
  h.Drag("row", {0, 30}, 2);
  h.Inject({.kind = K::PointerDown, .pos = at, .button = 1});
  h.Inject({.kind = K::PointerMove, .pos = {at.x, at.y + 20}});
  h.Inject({.kind = K::PointerUp, .pos = {at.x, at.y + 90}, .button = 1});
  h.Frame();
  ASSERT_EQ(ends, 3);
  EXPECT_EQ(last.total, (Point{0, 90}));
  EXPECT_EQ(clicks, 0);
}

TEST(InteractTest, SmallMovesAreClicksNotDrags) {
  Harness h;
  int clicks = 0, drags = 0;
  h.Build([&](Ctx& c) {
    El b = c.Box("b").Size(100, 40);
    if (b.Drag().started) ++drags;
    if (b.Clicked()) ++clicks;
  });
  h.Drag("b", {2, 1}, 2);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(drags, 0);
  h.Drag("b", {30, 0}, 3);
  EXPECT_EQ(clicks, 1) << "a drag is not a click";
  EXPECT_EQ(drags, 1);
}

}  // namespace
}  // namespace sonavel::framework::ui
