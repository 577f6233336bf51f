// Lists that build only the rows near their view: which rows are built,
// heights measured once, the first row in view kept in place, and the same
// keys, drags and accessibility as a list that builds every row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using ::testing::HasSubstr;
using testkit::Harness;

// A list view over items named by numbers; a row's height comes from its
// item (a taller row for every third item when `uneven`).
struct Rows {
  std::vector<int> items;
  ListState state;
  ListOpts opts;
  bool uneven = false;
  int keyCalls = 0;
  int clicked = -1;
  static float HeightOf(int item, bool uneven) { return uneven && item % 3 == 0 ? 60.f : 30.f; }
  explicit Rows(int n) {
    for (int i = 0; i < n; ++i) items.push_back(i);
    opts.estimate = 30;
  }
  void View(Ctx& c) {
    c.List(
         "list", state, items.size(),
         [&](size_t i) {
           ++keyCalls;
           return "row:" + std::to_string(items[i]);
         },
         [&](size_t i, El row) {
           int item = items[i];
           row.Height(HeightOf(item, uneven)).Children([&] {
             c.Text("Item " + std::to_string(item));
           });
           if (row.Clicked()) clicked = item;
         },
         opts)
        .Grow(1);
  }
  int Built(const Harness& h) const {
    int n = 0;
    for (int item : items) n += h.Find("row:" + std::to_string(item)).Exists();
    return n;
  }
};

TEST(ListTest, OnlyTheRowsNearTheViewAreBuilt) {
  Harness h({.size = {200, 300}});
  Rows r(10000);
  h.Build([&](Ctx& c) { r.View(c); });
  h.Frame();
  EXPECT_EQ(r.Built(h), 10 + 6) << "the rows in view and a margin below";
  EXPECT_EQ(r.state.scroll.max.y, 10000 * 30 - 300) << "spacers keep the whole list's length";
  h.Scroll("row:3", 0, 150000);
  h.Frame();
  EXPECT_EQ(r.state.First(), 5000u - 6);
  EXPECT_EQ(r.state.End(), 5010u + 6);
  EXPECT_EQ(r.Built(h), 22);
  EXPECT_EQ(h.Find("row:5000").Bounds().y, 0);
  EXPECT_FALSE(h.Find("row:3").Exists());
  // A steady frame asks for the keys of the rows it builds only.
  r.keyCalls = 0;
  h.Frame();
  EXPECT_LE(r.keyCalls, 2 * 22);
}

TEST(ListTest, HeightsAreMeasuredOnceAndReplaceTheEstimate) {
  Harness h({.size = {200, 300}});
  Rows r(300);
  r.uneven = true;  // 100 rows of 60 and 200 of 30: 12000 px
  r.opts.estimate = 40;
  h.Build([&](Ctx& c) { r.View(c); });
  h.Frame();
  EXPECT_GT(r.state.scroll.max.y, 12000 - 300) << "unmeasured rows count as the estimate (40)";
  // Paging through the list measures every row once.
  for (int i = 0; i < 60 && r.state.scroll.offset.y < r.state.scroll.max.y; ++i) {
    h.Scroll("list", 0, 250);
    h.Frame();
  }
  h.Frame();
  EXPECT_EQ(r.state.scroll.max.y, 12000 - 300);
  EXPECT_EQ(r.state.measured_.size(), 300u);
  // Back at the top, every row sits where its measured height puts it.
  r.state.scroll.offset = {};
  h.Frame();
  h.Frame();
  EXPECT_EQ(h.Find("row:3").Bounds().y, 60 + 30 + 30);
  EXPECT_EQ(h.Find("row:4").Bounds().y, 60 + 30 + 30 + 60);
}

// The first row in view keeps its place on screen while rows are added or
// removed above it, or while rows above it get their real height.
TEST(ListTest, TheFirstRowInViewStaysInPlace) {
  Harness h({.size = {200, 300}});
  Rows r(1000);
  h.Build([&](Ctx& c) { r.View(c); });
  h.Frame();
  h.Scroll("list", 0, 3015);  // row 100 is first, half of it above the view
  h.Frame();
  ASSERT_EQ(h.Find("row:100").Bounds().y, -15);
  r.items.insert(r.items.begin(), {-1, -2, -3, -4, -5});
  h.Frame();
  EXPECT_EQ(h.Find("row:100").Bounds().y, -15) << "five rows added above";
  EXPECT_EQ(r.state.scroll.offset.y, 3015 + 150);
  r.items.erase(r.items.begin(), r.items.begin() + 20);
  h.Frame();
  EXPECT_EQ(h.Find("row:100").Bounds().y, -15) << "twenty rows removed above";

  // At the very top, rows added above show.
  r.state.scroll.offset = {};
  h.Frame();
  h.Frame();
  r.items.insert(r.items.begin(), -10);
  h.Frame();
  EXPECT_EQ(h.Find("row:-10").Bounds().y, 0);

  // Jump to the end, then scroll up into rows never measured (60 px, not
  // the estimated 40): the row at the top of the view does not move.
  Rows t(500);
  t.uneven = true;
  t.opts.estimate = 40;
  for (int& item : t.items) item = item * 3;  // every row 60 px
  Harness g({.size = {200, 300}});
  g.Build([&](Ctx& c) { t.View(c); });
  g.Frame();
  g.Click("row:0");
  g.PressKey(key::End);
  g.Frame();
  ASSERT_TRUE(g.Find("row:1497").Exists());
  EXPECT_EQ(g.Find("row:1497").Bounds().Bottom(), 300);
  for (int step = 0; step < 5; ++step) {
    // The row at the top of the view before the wheel, and where it goes.
    std::string top;
    float y = 0;
    for (int item : t.items) {
      auto e = g.Find("row:" + std::to_string(item));
      if (e.Exists() && e.Bounds().Bottom() > 0) {
        top = "row:" + std::to_string(item);
        y = e.Bounds().y;
        break;
      }
    }
    g.Scroll("list", 0, -45);
    EXPECT_EQ(g.Find(top).Bounds().y, y + 45) << "moved by the wheel only, step " << step;
  }
}

// Keys move the focus over every row, built or not, the same way in a list
// that builds all its rows.
TEST(ListTest, KeysMoveTheFocusAsInAPlainList) {
  struct Step {
    int32_t key;
    std::string focused;
  } steps[] = {
      {key::Down, "row:1"},  {key::Down, "row:2"},   {key::Up, "row:1"},
      {key::End, "row:999"}, {key::Down, "row:999"}, {key::PageUp, "row:989"},
      {key::Home, "row:0"},  {key::Up, "row:0"},     {key::PageDown, "row:10"},
  };
  for (bool windowed : {true, false}) {
    Harness h({.size = {200, 300}});
    Rows r(1000);
    r.opts.windowed = windowed;
    r.opts.estimate = 45;  // rows far away are not where the estimate puts them
    h.Build([&](Ctx& c) { r.View(c); });
    h.Frame();
    h.Click("row:0");
    ASSERT_EQ(h.Focused(), "row:0");
    for (const Step& s : steps) {
      h.PressKey(s.key);
      h.Frame();
      EXPECT_EQ(h.Focused(), s.focused) << ChordText({s.key, 0}) << " windowed " << windowed;
      auto b = h.Find(s.focused).Bounds();
      EXPECT_GE(b.y, 0) << s.focused;
      EXPECT_LE(b.Bottom(), 300) << s.focused;
    }
    h.PressKey(key::Enter);
    EXPECT_EQ(r.clicked, 10) << "Enter clicks the focused row";
    // One tab stop among the rows.
    h.PressKey(key::Tab);
    EXPECT_EQ(h.Focused(), "row:10");
    if (windowed) {
      EXPECT_LE(r.Built(h), 30);
    }
  }
}

TEST(ListTest, DraggedRowsReportTheirNewPlaceAsInAPlainList) {
  struct Case {
    int row;
    float dy;
    int to;  // -1: no move
  } cases[] = {
      {1, 70, 3},    // the centre lands on row 3
      {1, 14, -1},   // still over itself
      {4, -100, 1},  //
      {2, -500, 0},  // above the first row: the first place
      {3, 900, 7},   // below the last row: the last place
  };
  for (bool windowed : {true, false}) {
    for (const Case& k : cases) {
      Harness h({.size = {200, 300}});
      Rows r(8);
      r.opts.windowed = windowed;
      r.opts.reorder = true;
      std::vector<ListMove> moves;
      h.Build([&](Ctx& c) {
        r.View(c);
        if (auto m = r.state.TakeMove()) moves.push_back(*m);
      });
      h.Frame();
      h.Drag("row:" + std::to_string(k.row), {0, k.dy}, 5);
      if (k.to < 0) {
        EXPECT_TRUE(moves.empty()) << k.dy;
        continue;
      }
      ASSERT_EQ(moves.size(), 1u) << k.dy << " windowed " << windowed;
      EXPECT_EQ(moves[0], (ListMove{size_t(k.row), size_t(k.to)})) << k.dy;
    }
  }
}

// Held at the bottom edge, a dragged row scrolls the list and lands far
// below where it started.
TEST(ListTest, ADragAtTheEdgeScrollsTheList) {
  Harness h({.size = {200, 300}});
  Rows r(1000);
  r.opts.reorder = true;
  std::vector<ListMove> moves;
  h.Build([&](Ctx& c) {
    r.View(c);
    if (auto m = r.state.TakeMove()) moves.push_back(*m);
  });
  h.Frame();
  Point start = h.Find("row:2").Bounds().Center();
  h.PointerDown(start);
  h.MoveTo({start.x, start.y + 10});
  h.MoveTo({start.x, 298});
  h.RunFor(std::chrono::milliseconds(1600));  // about 100 frames
  EXPECT_GT(r.state.scroll.offset.y, 500);
  ASSERT_TRUE(h.Find("row:2").Exists()) << "the dragged row stays built";
  h.PointerUp({start.x, 298});
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, 2u);
  size_t landed = size_t((r.state.scroll.offset.y + 298) / 30);
  EXPECT_NEAR(double(moves[0].to), double(landed), 1);
}

TEST(ListTest, AssistiveTechnologySeesAListOfItemsWithTheirPlaces) {
  Harness h({.size = {200, 300}});
  Rows r(10000);
  r.opts.label = "Episodes";
  h.Build([&](Ctx& c) { r.View(c); });
  h.Frame();
  std::string outline = h.AccessOutline();
  EXPECT_THAT(outline, HasSubstr("list \"Episodes\""));
  EXPECT_THAT(outline, HasSubstr("  list item \"Item 2\" (3 of 10000) [focusable]"));
}

}  // namespace
}  // namespace sonavel::framework::ui
