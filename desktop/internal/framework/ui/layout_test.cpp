// Layout as tables: a small tree in, the rectangles of its keyed elements out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;

// One row of a table. Rectangles are x, y, width, height in window coordinates, and elements left
// out of the list are not checked.
struct Case {
  std::string name;
  std::function<void(Ctx&)> build;
  std::vector<std::pair<std::string, Rect>> want;
  Size window{400, 300};
};

// The tolerance is needed because shares such as 200 / 3 have no exact float value.
bool Near(const Rect& a, const Rect& b) {
  auto n = [](float x, float y) { return std::fabs(x - y) < 0.02f; };
  return n(a.x, b.x) && n(a.y, b.y) && n(a.w, b.w) && n(a.h, b.h);
}

// Each case gets a fresh harness, so no tree or scroll state carries over. A missing key ends the
// whole run, as ASSERT returns from this function, while a wrong rectangle is reported and the
// checks go on.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h({.size = k.window});
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    h.Build(k.build);
    for (const auto& [key, rect] : k.want) {
      auto e = h.Find(key);
      ASSERT_TRUE(e.Exists()) << key;
      Rect got = e.Bounds();
      EXPECT_TRUE(Near(got, rect)) << key << ": got " << ::testing::PrintToString(got) << ", want "
                                   << ::testing::PrintToString(rect);
    }
  }
}

// A box of fixed size, keyed.
El Fixed(Ctx& c, const std::string& key, float w, float h) { return c.Box(key).Size(w, h); }

TEST(LayoutTest, RowsAndColumns) {
  RunCases({
      {"row with gap, children stretched across",
       [](Ctx& c) {
         // The second box starts at 50 + 10 = 60. The first has no height and is stretched to 100;
         // the other opts out and keeps its 30.
         c.Row("r").Size(300, 100).Gap(10).Children([&] {
           c.Box("a").Width(50);
           c.Box("b").Width(60).Height(30).AlignSelf(Align::Start);
         });
       },
       {{"r", {0, 0, 300, 100}}, {"a", {0, 0, 50, 100}}, {"b", {60, 0, 60, 30}}}},
      {"column with padding, a growing middle",
       [](Ctx& c) {
         // Padding leaves 280; two gaps and the fixed 40 and 30 take 80, so the middle grows to
         // 200 and the last box starts at 55 + 200 + 5 = 260.
         c.Column("col").Size(200, 300).Padding(10).Gap(5).Children([&] {
           c.Box("head").Height(40);
           c.Box("body").Grow(1);
           c.Box("foot").Height(30);
         });
       },
       {{"head", {10, 10, 180, 40}}, {"body", {10, 55, 180, 200}}, {"foot", {10, 260, 180, 30}}}},
      {"per-side padding and a border take room",
       [](Ctx& c) {
         // Sides are given as top, right, bottom, left. The child starts at 5 + 4 = 9 and 5 + 1 =
         // 6, and its width is 100 - 10 - 6 = 84.
         c.Column("p")
             .Size(100, 100)
             .Padding({1, 2, 3, 4})
             .Border(5, Color::Rgb(0, 0, 0))
             .Children([&] { c.Box("in").Grow(1); });
       },
       {{"in", {9, 6, 84, 86}}}},
      {"auto-sized row inside a column takes its content's size",
       [](Ctx& c) {
         // Start alignment matters: the default would stretch the row to 300. Its own width is 2 +
         // 10 + 4 + 30 + 2 = 48, its height 20 + 4 = 24.
         c.Column("col").Size(300, 200).Align(Align::Start).Children([&] {
           c.Row("auto").Gap(4).Padding(2).Children([&] {
             Fixed(c, "x", 10, 20);
             Fixed(c, "y", 30, 5);
           });
         });
       },
       {{"auto", {0, 0, 48, 24}}, {"x", {2, 2, 10, 20}}, {"y", {16, 2, 30, 5}}}},
      {"reversed column starts at the bottom",
       [](Ctx& c) {
         // Positions are mirrored within the height of 100: 100 - 0 - 20 = 80 for the first box,
         // 100 - 20 - 30 = 50 for the next.
         c.Column("rc").Size(100, 100).Reversed().Children([&] {
           c.Box("first").Height(20);
           c.Box("second").Height(30);
         });
       },
       {{"first", {0, 80, 100, 20}}, {"second", {0, 50, 100, 30}}}},
  });
}

TEST(LayoutTest, JustifyAndAlign) {
  // Three items of 20 in a row of 200 leave 140 free, which each mode distributes in its own way:
  // SpaceBetween puts 70 in each gap, SpaceEvenly 35 in each of four places.
  auto three = [](Justify j) {
    return [j](Ctx& c) {
      c.Row("r").Size(200, 50).Justify(j).Align(Align::Start).Children([&] {
        Fixed(c, "a", 20, 10);
        Fixed(c, "b", 20, 10);
        Fixed(c, "c", 20, 10);
      });
    };
  };
  // Only the x positions differ between the modes, so the expected rectangles are built from those
  // three numbers.
  auto xs = [](float a, float b, float c) {
    return std::vector<std::pair<std::string, Rect>>{
        {"a", {a, 0, 20, 10}}, {"b", {b, 0, 20, 10}}, {"c", {c, 0, 20, 10}}};
  };
  RunCases({
      {"start", three(Justify::Start), xs(0, 20, 40)},
      {"center", three(Justify::Center), xs(70, 90, 110)},
      {"end", three(Justify::End), xs(140, 160, 180)},
      {"space between", three(Justify::SpaceBetween), xs(0, 90, 180)},
      {"space around", three(Justify::SpaceAround), xs(140.f / 6, 90, 180 - 140.f / 6)},
      {"space evenly", three(Justify::SpaceEvenly), xs(35, 90, 145)},
      {"cross alignment per item",
       [](Ctx& c) {
         // In a height of 60 a box of 20 has 40 to spare: half of it above when centred, all of it
         // above at the end. The stretched box sets no height, as a set one would win over
         // stretching.
         c.Row("r").Size(100, 60).Align(Align::Center).Children([&] {
           Fixed(c, "mid", 10, 20);
           c.Box("top").Size(10, 20).AlignSelf(Align::Start);
           c.Box("bot").Size(10, 20).AlignSelf(Align::End);
           c.Box("str").Width(10).AlignSelf(Align::Stretch);
         });
       },
       {{"mid", {0, 20, 10, 20}},
        {"top", {10, 0, 10, 20}},
        {"bot", {20, 40, 10, 20}},
        {"str", {30, 0, 10, 60}}}},
      {"centre on both axes",
       [](Ctx& c) {
         // Half the spare room on each axis: (100 - 10) / 2 = 45 and (100 - 20) / 2 = 40.
         c.Box("b").Size(100, 100).Center().Children([&] { Fixed(c, "dot", 10, 20); });
       },
       {{"dot", {45, 40, 10, 20}}}},
  });
}

TEST(LayoutTest, GrowShrinkBasisMinMax) {
  RunCases({
      {"grow in proportion from basis 0",
       [](Ctx& c) {
         // With a basis of 0 the whole 300 is free room, so the final sizes follow the factors 1
         // to 2.
         c.Row("r").Size(300, 10).Children([&] {
           c.Box("a").Grow(1).Basis(0);
           c.Box("b").Grow(2).Basis(0);
         });
       },
       {{"a", {0, 0, 100, 10}}, {"b", {100, 0, 200, 10}}}},
      {"grow shares only the free room",
       [](Ctx& c) {
         // Here the widths are the basis. Only 300 - 200 = 100 is shared, 50 to each growing box,
         // so 20 becomes 70 and 80 becomes 130.
         c.Row("r").Size(300, 10).Children([&] {
           c.Box("fixed").Width(100);
           c.Box("a").Width(20).Grow(1);
           c.Box("b").Width(80).Grow(1);
         });
       },
       {{"fixed", {0, 0, 100, 10}}, {"a", {100, 0, 70, 10}}, {"b", {170, 0, 130, 10}}}},
      {"shrink weighted by size",
       [](Ctx& c) {
         // An overflow of 100 is split by width, one third to two thirds, which leaves both boxes
         // in their original proportion.
         c.Row("r").Size(200, 10).Children([&] {
           c.Box("a").Width(100);
           c.Box("b").Width(200);
         });
       },
       {{"a", {0, 0, 200.f / 3, 10}}, {"b", {200.f / 3, 0, 400.f / 3, 10}}}},
      {"no shrink keeps the size; a minimum stops shrinking",
       [](Ctx& c) {
         // The first box is frozen at 150. The other two would drop to 25 each, but one stops at
         // its minimum of 80, so in the next round the last has to absorb the remainder and ends
         // at 0. The row still overflows, 230 in a space of 200.
         c.Row("r").Size(200, 10).Children([&] {
           c.Box("keep").Width(150).Shrink(0);
           c.Box("min").Width(150).MinWidth(80);
           c.Box("rest").Width(150);
         });
       },
       {{"keep", {0, 0, 150, 10}}, {"min", {150, 0, 80, 10}}, {"rest", {230, 0, 0, 10}}}},
      {"maximum freezes a growing item",
       [](Ctx& c) {
         // The first round offers 150 each; what the cap of 50 refuses goes to the other box in
         // the second.
         c.Row("r").Size(300, 10).Children([&] {
           c.Box("capped").Grow(1).MaxWidth(50);
           c.Box("other").Grow(1);
         });
       },
       {{"capped", {0, 0, 50, 10}}, {"other", {50, 0, 250, 10}}}},
      {"min height wins over max height",
       [](Ctx& c) {
         // The maximum of 20 would allow the height of 10, and the minimum then raises it to 40.
         c.Column("c").Size(100, 100).Children(
             [&] { c.Box("x").Height(10).MinHeight(40).MaxHeight(20); });
       },
       {{"x", {0, 0, 100, 40}}}},
  });
}

TEST(LayoutTest, PercentViewportAndAspect) {
  RunCases({
      {"percent of the parent's content box",
       [](Ctx& c) {
         // The side padding leaves a content box 300 wide, so a quarter is 75, not 100; the height
         // has no padding and half of it is 100.
         c.Row("r").Size(400, 200).Padding(0, 50).Align(Align::Start).Children([&] {
           c.Box("q").Width(Pct(25)).Height(Pct(50));
         });
       },
       {{"q", {50, 0, 75, 100}}}},
      {"percent of the window",
       [](Ctx& c) {
         // This case sets its own window of 360 by 640, hence 180 and 64. Without the shrink
         // factor of 0 the box would be pressed into the row's 100.
         c.Row("r").Size(100, 100).Align(Align::Start).Children([&] {
           c.Box("v").Width(Vw(50)).Height(Vh(10)).Shrink(0);
         });
       },
       {{"v", {0, 0, 180, 64}}},
       {360, 640}},
      {"aspect ratio from the width",
       [](Ctx& c) {
         // Start alignment keeps stretching out of it, so the height is 120 / 2 = 60.
         c.Column("col").Size(300, 300).Align(Align::Start).Children([&] {
           c.Box("wide").Width(120).AspectRatio(2);
         });
       },
       {{"wide", {0, 0, 120, 60}}}},
      {"aspect ratio from the height",
       [](Ctx& c) {
         // The other way round, the width follows from the height: 50 * 1.5 = 75.
         c.Row("r").Size(300, 300).Align(Align::Start).Children([&] {
           c.Box("sq").Height(50).AspectRatio(1.5f);
         });
       },
       {{"sq", {0, 0, 75, 50}}}},
      {"aspect ratio from the stretched width",
       [](Ctx& c) {
         // Neither side is set, so the ratio works from the stretched width of 300 and gives 150,
         // which pushes the next box down by as much.
         c.Column("col").Size(300, 300).Children([&] {
           c.Box("art").AspectRatio(2);
           c.Box("below").Height(10);
         });
       },
       {{"art", {0, 0, 300, 150}}, {"below", {0, 150, 300, 10}}}},
      {"aspect ratio from the stretched height",
       [](Ctx& c) {
         // The row's height of 40 gives a square of 40, and the growing box takes the remaining
         // 260.
         c.Row("r").Size(300, 40).Children([&] {
           c.Box("thumb").AspectRatio(1);
           c.Box("rest").Grow(1);
         });
       },
       {{"thumb", {0, 0, 40, 40}}, {"rest", {40, 0, 260, 40}}}},
  });
}

TEST(LayoutTest, Wrapping) {
  RunCases({
      {"items wrap onto lines with row and column gaps",
       [](Ctx& c) {
         // The row gap is 10 and the column gap 5. Three items and two gaps fill 100 exactly, so
         // the fourth wraps to y = 20 + 10 = 30. No height is set, so the row takes 20 + 10 + 20 =
         // 50.
         c.Row("r").Width(100).Wrap().Gap(10, 5).Align(Align::Start).Children([&] {
           // Keys appended: GCC 12 at -O3 misreads "i" + … (a false -Wrestrict).
           for (int i = 0; i < 5; ++i) Fixed(c, std::string("i").append(std::to_string(i)), 30, 20);
         });
       },
       {{"i0", {0, 0, 30, 20}},
        {"i1", {35, 0, 30, 20}},
        {"i2", {70, 0, 30, 20}},
        {"i3", {0, 30, 30, 20}},
        {"i4", {35, 30, 30, 20}},
        {"r", {0, 0, 100, 50}}}},
      {"line height is its tallest item",
       [](Ctx& c) {
         // Two items of 30 do not fit in 50, so each gets its own line, and the third starts below
         // 10 + 25.
         c.Row("r").Width(50).Wrap().Children([&] {
           Fixed(c, "a", 30, 10);
           Fixed(c, "b", 30, 25);
           Fixed(c, "c", 30, 10);
         });
       },
       {{"a", {0, 0, 30, 10}}, {"b", {0, 10, 30, 25}}, {"c", {0, 35, 30, 10}}}},
  });
}

TEST(LayoutTest, AbsoluteChildren) {
  RunCases({
      {"offsets from the padding box, outside allowed",
       [](Ctx& c) {
         // Margin 10 and border 2 put the padding box at 12, 12 with size 196 by 96. Absolute
         // children measure from there and ignore the padding of 5, which only moves the box in
         // the flow, to 17.
         c.Box("p")
             .Size(200, 100)
             .Margin(10)
             .Padding(5)
             .Border(2, Color::Rgb(0, 0, 0))
             .Children([&] {
               c.Box("tl").Absolute().Left(10).Top(-5).Size(20, 20);
               c.Box("br").Absolute().Right(0).Bottom(0).Size(30, 10);
               // Two offsets without a width make it span the full 196; with no vertical offset it
               // stays at the top.
               c.Box("span").Absolute().Left(0).Right(0).Height(4);
               c.Box("out").Absolute().Left(-30).Top(0).Size(10, 10);
               c.Box("flow").Height(10);
             });
       },
       {{"tl", {22, 7, 20, 20}},
        {"br", {178, 98, 30, 10}},
        {"span", {12, 12, 196, 4}},
        {"out", {-18, 12, 10, 10}},
        {"flow", {17, 17, 186, 10}}}},
      {"absolute children take no room in the flow",
       [](Ctx& c) {
         // The percentage offset uses the parent's width of 100. The box in the flow still starts
         // at 0, though the absolute one comes before it.
         c.Row("r").Size(100, 20).Children([&] {
           c.Box("abs").Absolute().Left(Pct(50)).Top(0).Size(10, 10);
           c.Box("a").Width(10);
         });
       },
       {{"abs", {50, 0, 10, 10}}, {"a", {0, 0, 10, 20}}}},
  });
}

TEST(LayoutTest, MarginsIncludingNegative) {
  RunCases({
      {"negative top margin pulls an item up",
       [](Ctx& c) {
         // The second box starts at 20 - 5 = 15 and ends at 35, so the third lands at 35 + 3 = 38.
         // Its side margins also cut its stretched width to 80.
         c.Column("c").Size(100, 100).Children([&] {
           c.Box("a").Height(20);
           c.Box("b").Height(20).Margin({-5, 0, 0, 0});
           c.Box("d").Height(20).Margin({3, 10, 0, 10});
         });
       },
       {{"a", {0, 0, 100, 20}}, {"b", {0, 15, 100, 20}}, {"d", {10, 38, 80, 20}}}},
      {"negative side margin overlaps the neighbour",
       [](Ctx& c) {
         // The last of the four values is the left margin: 30 - 10 = 20.
         c.Row("r").Size(100, 10).Children([&] {
           c.Box("a").Width(30);
           c.Box("b").Width(30).Margin({0, 0, 0, -10});
         });
       },
       {{"a", {0, 0, 30, 10}}, {"b", {20, 0, 30, 10}}}},
  });
}

TEST(LayoutTest, RightToLeft) {
  RunCases({
      {"rows mirror; justify end goes left",
       [](Ctx& c) {
         // The direction is set on the outer column alone and reaches both rows by inheritance.
         // The first box of a row sits at 300 - 50 = 250, the next at 300 - 60 - 60 = 180; packing
         // at the end leads to x = 0.
         c.Column("root").Size(300, 100).Rtl().Children([&] {
           c.Row("r").Height(20).Gap(10).Children([&] {
             c.Box("a").Width(50);
             c.Box("b").Width(60);
           });
           c.Row("e").Height(20).Justify(Justify::End).Children([&] { c.Box("x").Width(40); });
         });
       },
       {{"a", {250, 0, 50, 20}}, {"b", {180, 0, 60, 20}}, {"x", {0, 20, 40, 20}}}},
      {"columns align start to the right; a child can switch back",
       [](Ctx& c) {
         // The column's start edge is the right one, so a box of 30 starts at 170. The inner row
         // is placed by that rule too, but its own children follow its own direction and begin at
         // its left edge.
         c.Column("root").Size(200, 100).Rtl().Align(Align::Start).Children([&] {
           c.Box("s").Size(30, 10);
           c.Row("ltr").Ltr().Size(100, 10).Children([&] { c.Box("inner").Width(20); });
         });
       },
       {{"s", {170, 0, 30, 10}}, {"ltr", {100, 10, 100, 10}}, {"inner", {100, 10, 20, 10}}}},
  });
}

TEST(LayoutTest, HiddenOpacityAndScroll) {
  RunCases({
      {"hidden takes no room, zero opacity does",
       [](Ctx& c) {
         // The hidden box leaves no hole, so the transparent one follows directly at 50 and still
         // pushes the last to 100.
         c.Row("r").Size(300, 10).Children([&] {
           c.Box("a").Width(50);
           c.Box("gone").Width(50).Hidden();
           c.Box("ghost").Width(50).Opacity(0);
           c.Box("d").Width(50);
         });
       },
       {{"a", {0, 0, 50, 10}}, {"ghost", {50, 0, 50, 10}}, {"d", {100, 0, 50, 10}}}},
      {"scrolled content is unbounded and offset",
       [](Ctx& c) {
         // Rows of 150 in a box of 100 keep their heights because the scrolling axis is unbounded.
         // The offset of 30 lies within the permitted 0 to 50 and moves each row up by 30.
         c.Column("s").Size(100, 100).ScrollY(30).Children([&] {
           for (int i = 0; i < 3; ++i) c.Box("row" + std::to_string(i)).Height(50);
         });
       },
       {{"s", {0, 0, 100, 100}},
        {"row0", {0, -30, 100, 50}},
        {"row1", {0, 20, 100, 50}},
        {"row2", {0, 70, 100, 50}}}},
  });
}

// Three boxes of 50 plus padding of 5 at both ends make 160. Counting the hidden box would give
// 210.
TEST(LayoutTest, ScrollContentSizeAndHiddenBounds) {
  Harness h({.size = {100, 100}});
  ASSERT_TRUE(h.Ready());
  h.Build([](Ctx& c) {
    c.Column("s").Size(100, 100).Padding(5).ScrollY(0).Children([&] {
      for (int i = 0; i < 3; ++i) c.Box().Height(50);
      c.Box("gone").Height(50).Hidden();
    });
  });
  EXPECT_EQ(h.Find("s").Node()->contentSize, (Size{100, 160}));
  EXPECT_TRUE(h.Find("gone").Hidden());
}

TEST(LayoutTest, TextSizesItsElement) {
  Harness h;
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  std::string longText = "A rather long station name that will not fit";
  h.Build([&](Ctx& c) {
    c.Column().Children([&] {
      // Its automatic minimum is the full line, so it runs past the row's 120.
      c.Row("natural").Width(120).Children([&] { c.Text(longText).Key("t1").FontSize(14); });
      c.Row("shrinking").Width(120).Children([&] {
        // The minimum of 0 lifts that limit. The icon does not shrink, which leaves 120 - 16 = 104
        // for the text.
        c.Text(longText).Key("t2").FontSize(14).MinWidth(0);
        c.Box("icon").Size(16, 16).Shrink(0);
      });
      c.Column("wrapped").Width(120).Children([&] {
        // Zero lines means no limit on wrapping, and the fixed line height of 20 lets the check
        // below derive the height from the line count without knowing the font.
        c.Text(longText).Key("t3").FontSize(14).Lines(0).LineHeight(text::LineHeight::Px(20));
      });
    });
  });
  auto t1 = h.Find("t1"), t2 = h.Find("t2"), t3 = h.Find("t3");
  // A one-line text does not shrink below its whole width by default…
  EXPECT_GT(t1.Bounds().w, 120);
  EXPECT_FALSE(t1.Cut());
  // …but does with a minimum of 0, and ends in an ellipsis.
  EXPECT_FLOAT_EQ(t2.Bounds().w, 104);
  EXPECT_TRUE(t2.Cut());
  EXPECT_EQ(h.Find("icon").Bounds().x, 104);
  // Wrapped text: width of the column, height of its lines.
  EXPECT_FLOAT_EQ(t3.Bounds().w, 120);
  EXPECT_GE(t3.LineCount(), 3);
  EXPECT_FLOAT_EQ(t3.Bounds().h, 20.f * float(t3.LineCount()));
}

}  // namespace
}  // namespace sonavel::framework::ui

namespace sonavel::framework::ui {
namespace {

// Calls AnchoredOrigin directly, without a tree or a harness. The expected points include a gap of
// 4 that the test does not set: below a target at y 10 with height 20 comes 34.
TEST(LayoutTest, AnchoredPlacementFlipsAndStaysInside) {
  using Side = Anchor::Side;
  const Rect window{0, 0, 360, 640};
  // Close to the bottom right corner, so both axes are corrected at once: below would end past
  // 640, hence 600 - 4 - 50 = 546 above it, and x is pulled back to 360 - 100 = 260.
  const Rect button{300, 600, 40, 20};
  struct Case {
    Side side;
    Align align;
    // Mirrors the horizontal sense: below a target that ends at 240, a box of 100 starts at 140,
    // and After puts it on the left, at 200 - 4 - 100 = 96.
    bool rtl;
    Rect to;
    // The last row uses a height of 700 in a window of 640, which fits on neither side, and
    // expects the box at the top edge, y = 0.
    Size box;
    Point want;
  } cases[] = {
      {Side::Below, Align::Start, false, {10, 10, 40, 20}, {100, 50}, {10, 34}},
      {Side::Below, Align::Center, false, {10, 10, 40, 20}, {100, 50}, {0, 34}},  // kept inside
      {Side::Below, Align::Start, false, button, {100, 50}, {260, 546}},  // no room below: above
      {Side::Below, Align::Start, true, {200, 10, 40, 20}, {100, 50}, {140, 34}},  // RTL: ends line
                                                                                   // up
      {Side::After, Align::Start, false, {10, 10, 40, 20}, {100, 50}, {54, 10}},
      {Side::After, Align::Start, true, {200, 10, 40, 20}, {100, 50}, {96, 10}},    // RTL: before
      {Side::After, Align::Start, false, {300, 10, 40, 20}, {100, 50}, {196, 10}},  // flipped
      {Side::Below, Align::Start, false, {10, 10, 40, 20}, {100, 700}, {10, 0}},    // fits nowhere
  };
  for (const Case& k : cases) {
    Anchor a;
    a.to = k.to;
    a.side = k.side;
    a.align = k.align;
    a.rtl = k.rtl;
    // Compared exactly, without a tolerance, as the inputs and expected points are whole numbers.
    // A failure prints the side and the direction, since the rows have no names.
    EXPECT_EQ(AnchoredOrigin(a, k.box, window), k.want) << int(k.side) << " " << k.rtl;
  }
}

}  // namespace
}  // namespace sonavel::framework::ui
