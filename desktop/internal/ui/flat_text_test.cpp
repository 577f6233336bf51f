// Shaped one-line text: the shape cache, cutting with an ellipsis, the text
// scale, overflow tooltips, fill, and the marquee.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/flat_text.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using std::chrono::seconds;

// InkColumns and InkRows look at alpha alone, so what matters here is that the ink is fully
// opaque; the counts rely on the rest of the rendered bitmap staying transparent.
const Color kInk{20, 20, 24, 255};

// Columns of the bitmap within [x0, x1) that hold an ink pixel.
int InkColumns(const framework::image::Bitmap& b, int x0, int x1, int y0, int y1) {
  int n = 0;
  for (int x = x0; x < x1; ++x) {
    for (int y = y0; y < y1; ++y) {
      // Alpha of 60 or less does not count, which leaves out the faintest antialiased edges. The
      // break counts a column once however many of its pixels are inked.
      if (b.Pixel(x, y).a > 60) {
        ++n;
        break;
      }
    }
  }
  return n;
}

TEST(ShapeTest, CacheEmptiesAtItsLimit) {
  testkit::Harness h;  // pins the fonts
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  // Fill the cache to exactly 1025 lines of our own.
  for (int i = 0; shapeCacheSize() < 1025; ++i) {
    // The loop runs on the cache's size rather than on i, because the cache is shared by the
    // process and may already hold lines. Each miss adds one line, and the assertion below ends
    // the test if the size never reaches 1025.
    shapeText("fill-" + std::to_string(i), 400, 11.5f, 0);
    ASSERT_LT(i, 5000);
  }
  EXPECT_EQ(shapeCacheSize(), 1025u);
  // The counter runs since the start of the process, so only its growth can be checked.
  uint64_t hits = shapeCacheHits();
  // Text, weight, size and spacing together form the cache key, so all four must match the loop's
  // call for this to be a hit.
  shapeText("fill-0", 400, 11.5f, 0);
  EXPECT_EQ(shapeCacheHits(), hits + 1) << "a hit does not grow the cache";
  // A miss with 1025 lines cached is past the limit of 1024: the cache drops to 0 and then takes
  // this line, which leaves 1.
  shapeText("the 1026th distinct text", 400, 11.5f, 0);
  EXPECT_EQ(shapeCacheSize(), 1u) << "emptied before storing the new line";
}

TEST(ShapeTest, SpacingAndMetrics) {
  testkit::Harness h;
  ASSERT_TRUE(h.Ready());
  auto plain = shapeText("Jazz", 400, 14, 0);
  auto spaced = shapeText("Jazz", 400, 14, 1.5f);
  // Four glyphs add 4 × 1.5 = 6 px; without the spacing after the last one it would be 4.5.
  EXPECT_NEAR(spaced->width, plain->width + 4 * 1.5f, 0.01) << "a trailing spacing counts";
  EXPECT_EQ(spaced->ascent, 13);  // round(14 × 0.952)
  EXPECT_EQ(spaced->descent, 3);  // round(14 × 0.2422)
  // 10.5 × 0.952 = 9.996 rounds to 10, and 12 × 0.2422 = 2.906 rounds to 3.
  EXPECT_EQ(lineAscent(10.5f), 10);
  EXPECT_EQ(lineDescent(12), 3);
  // Spacing is added per glyph, so an empty text stays at 0 even with a spacing of 2.
  EXPECT_EQ(shapeText("", 400, 14, 2)->width, 0);
  EXPECT_EQ(runeX("Жёлтый", 0, 400, 14, 0), 0);
  // The count is in code points, not bytes (these letters take two bytes each in UTF-8). A count
  // past the end, 99 for six letters, gives the full width.
  EXPECT_FLOAT_EQ(runeX("Жёлтый", 99, 400, 14, 0), shapeText("Жёлтый", 400, 14, 0)->width);
  EXPECT_LT(runeX("Жёлтый", 2, 400, 14, 0), runeX("Жёлтый", 3, 400, 14, 0));
}

TEST(FlatTextTest, EllipsisOnlyPastHalfAPixel) {
  testkit::Harness h({.size = {300, 60}});
  ASSERT_TRUE(h.Ready());
  textStyle st{.size = 14, .lh = 20, .color = kInk};
  // Shaped at the style's unscaled size, so this equals the painted width only while the text
  // scale is 1.
  float w = shapeText("Radio Jazz FM", 400, 14, 0)->width;
  float box = 0;
  auto view = [&](tk::Ctx& c) {
    c.Root().Children(
        [&] { c.Row().Children([&] { flatText(c, "Radio Jazz FM", st).Width(box).Key("t"); }); });
  };
  auto inked = [&](float bw) {
    // The view captures `box` by reference, so it has to be set before Build; one view then serves
    // every width.
    box = bw;
    h.Build(view);
    auto px = h.Render();
    return InkColumns(px, 0, 300, 0, 20);
  };
  // Here the text is wider than its box by exactly 0.5, which still counts as fitting; the next
  // call makes it 1.0 wider, which does not.
  int whole = inked(w - 0.5f);
  int cut = inked(w - 1.0f);
  EXPECT_EQ(whole, inked(w + 20)) << "the text as wide as its box plus 0.5 is drawn whole";
  EXPECT_LT(cut, whole) << "one pixel more cuts it";
  // A box narrower than the ellipsis draws only the ellipsis.
  int ellOnly = inked(6);
  box = 40;
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] { c.Row().Children([&] { flatText(c, "…", st).Width(40); }); });
  });
  EXPECT_EQ(ellOnly, InkColumns(h.Render(), 0, 300, 0, 20));
}

TEST(FlatTextTest, CentredCutTextCentresTheVisiblePart) {
  testkit::Harness h({.size = {300, 40}});
  ASSERT_TRUE(h.Ready());
  textStyle st{.size = 14, .lh = 20, .color = kInk, .align = 1};
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] {
      c.Row().Children([&] { flatText(c, "A much too long station name here", st).Width(120); });
    });
  });
  auto px = h.Render();
  int left = 0, right = 0;
  for (int x = 0; x < 120; ++x) {
    if (InkColumns(px, x, x + 1, 0, 20)) {
      left = x;
      break;
    }
  }
  for (int x = 119; x >= 0; --x) {
    if (InkColumns(px, x, x + 1, 0, 20)) {
      // Counts the free columns after the last inked one: ink ending at column 115 leaves 119 -
      // 115 = 4. `left` is the same count from the other side.
      right = 119 - x;
      break;
    }
  }
  EXPECT_NEAR(left, right, 3) << "visible part plus ellipsis centred";
}

// Rows of the bitmap within [y0, y1) that hold an ink pixel in [x0, x1).
int InkRows(const framework::image::Bitmap& b, int x0, int x1, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (b.Pixel(x, y).a > 60) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// A flat text asked for an underline draws one under its whole width, below
// the glyphs (the letters of "More" have no descenders), and a cut one under
// what shows.
TEST(FlatTextTest, UnderlineAsksForALineUnderTheText) {
  testkit::Harness h({.size = {300, 40}});
  ASSERT_TRUE(h.Ready());
  textStyle st{.size = 12.5f, .lh = 16, .weight = 650, .color = kInk, .natural = true};
  // Weight, size and spacing repeat those of `st`; if they differ, the width no longer describes
  // the drawn text.
  const float w = shapeText("More", 650, 12.5f, 0)->width;
  auto draw = [&](bool under) {
    h.Build([&](tk::Ctx& c) {
      c.Root().Children(
          [&] { c.Row().Children([&] { flatText(c, "More", st).Underline(under); }); });
    });
    return h.Render();
  };
  const auto plain = draw(false);
  const auto lined = draw(true);
  // Below the baseline (ascent 12 within the 16 px line) only the line inks.
  const int below = 14;
  EXPECT_EQ(InkRows(plain, 0, 300, below, 20), 0);
  EXPECT_GE(InkRows(lined, 0, 300, below, 20), 1);
  // int() drops the fraction, and the 2 columns of slack allow for ends of the line too faint to
  // pass the ink threshold.
  EXPECT_GE(InkColumns(lined, 0, 300, below, 20), int(w) - 2) << "under the whole text";
  // Only the rows above `below` are compared, which keeps the underline itself out of the count.
  EXPECT_EQ(InkColumns(plain, 0, 300, 0, below), InkColumns(lined, 0, 300, 0, below))
      << "the glyphs themselves are the same";
}

TEST(FlatTextTest, TextScaleIsClampedToOneToThree) {
  testkit::Harness h({.size = {400, 200}});
  ASSERT_TRUE(h.Ready());
  auto heightAt = [&](float pref) {
    tk::Preferences p;
    p.textScale = pref;
    // The scale is taken from the preferences while the element is built, so they must be set
    // before Build.
    h.SetPrefs(p);
    h.Build([&](tk::Ctx& c) {
      c.Root().Children([&] { flatText(c, "Jazz", {.size = 14, .lh = 20}).Key("t"); });
    });
    return h.Find("t").Bounds().h;
  };
  EXPECT_EQ(heightAt(0), 20);
  EXPECT_EQ(heightAt(-2), 20);
  // The element's height is lh × scale: 20 × 1.5 = 30. A preference of 5 becomes 3 and gives 60,
  // while 0 and -2 become 1 and leave 20.
  EXPECT_EQ(heightAt(1.5f), 30);
  EXPECT_EQ(heightAt(5), 60) << "capped at three times";
}

TEST(FlatTextTest, TooltipOnlyOnCutTextAndNotWithAFocusRing) {
  testkit::Harness h({.size = {300, 80}});
  ASSERT_TRUE(h.Ready());
  std::string text = "A very long station name that cannot fit";
  float width = 80;
  auto view = [&](tk::Ctx& c) {
    c.Root().Children([&] {
      c.Row().Children([&] {
        flatText(c, text, {.size = 14, .lh = 20}).Key("t").Width(width);
        c.Button("other").Size(20, 20);
      });
    });
  };
  h.Build(view);
  EXPECT_EQ(h.Find("t").Description(), "") << "not on the first frame: no bounds yet";
  h.Frame();
  EXPECT_EQ(h.Find("t").Description(), text);
  width = 290;
  // A new width needs two frames: the first lays the text out at 290 but still judges by the
  // bounds at 80, the second judges by the new bounds.
  h.Frame();
  h.Frame();
  EXPECT_EQ(h.Find("t").Description(), "") << "a text that fits gets none";
  // A focus ring keeps the tooltip away.
  width = 80;
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] {
      tk::El e = flatText(c, text, {.size = 14, .lh = 20}).Key("t").Width(width);
      e.Focusable();
    });
  });
  // This frame has the bounds at width 80 to go by, so being cut is already established before
  // Tab. The empty description at the end is therefore due to the focus ring.
  h.Frame();
  h.PressKey(tk::key::Tab);
  h.Frame();
  EXPECT_EQ(h.Focused(), "t");
  EXPECT_EQ(h.Find("t").Description(), "");
}

TEST(FillTest, ReplacesPlaceholdersPairByPair) {
  EXPECT_EQ(fill("{n} stations", {"n", "12"}), "12 stations");
  EXPECT_EQ(fill("No placeholder", {"n", "12"}), "No placeholder");
  EXPECT_EQ(fill("{missing} here", {"n", "12"}), "{missing} here");
  EXPECT_EQ(fill("{a}{a}-{b}", {"a", "x", "b", "y"}), "xx-y");
  // The first pair turns "{a}" into "{b}", which the second pair then turns into "z"; the order of
  // the pairs matters.
  EXPECT_EQ(fill("{a}", {"a", "{b}", "b", "z"}), "z") << "each pair reads the last result";
  EXPECT_EQ(fill("{a} {b}", {"a", "1", "b"}), "1 {b}") << "a trailing key without value";
  // A value holding its own placeholder is not expanded again, so the replacement ends. The
  // explicit vector picks the other overload.
  EXPECT_EQ(fill("{n}", std::vector<std::string>{"n", "{n}{n}"}), "{n}{n}");
}

TEST(MarqueeTest, RunRestartsOnANewText) {
  marqueeRun run;
  tk::Time t0 = testkit::kStart;
  EXPECT_EQ(run.elapsed("One", t0), tk::Duration(0));
  EXPECT_EQ(run.elapsed("One", t0 + seconds(2)), seconds(2));
  EXPECT_EQ(run.elapsed("Two", t0 + seconds(3)), tk::Duration(0));
  EXPECT_EQ(marqueeOffset(1.4), 0);
  // 2.5 s less the 1.5 s pause leaves 1 s at 36 px/s.
  EXPECT_FLOAT_EQ(marqueeOffset(2.5), 36);
  // (40 + 140) / 36 + 1.5 = 6.5 s for one cycle.
  EXPECT_DOUBLE_EQ(marqueeCycle(140), 180.0 / 36 + 1.5);
  EXPECT_FLOAT_EQ(marqueeFade(0, 8, 0, 100), 0);
  // 3 px into the 6 px fade at the left gives a half.
  EXPECT_FLOAT_EQ(marqueeFade(3, 8, 0, 100), 0.5f);
  EXPECT_FLOAT_EQ(marqueeFade(50, 8, 0, 100), 1);
  // The glyph ends at 85 + 8 = 93, which is 7 px before the box's right edge, half of the 14 px
  // fade.
  EXPECT_FLOAT_EQ(marqueeFade(85, 8, 0, 100), 0.5f);
  marqueeRuns runs;
  // The 65th key is made while 64 are held, which is not yet more than 64, so nothing is emptied
  // here.
  for (int i = 0; i < 65; ++i) runs.of(std::string("k").append(std::to_string(i)));
  EXPECT_EQ(runs.size(), 65u);
  runs.of("k3");
  EXPECT_EQ(runs.size(), 65u) << "a known key makes nothing";
  runs.of("new");
  EXPECT_EQ(runs.size(), 1u) << "more than 64 runs: emptied first";
}

// A frame hands the player's slot its run, and a row made later in the same
// build empties the map; the slot's paint still runs on that run. The runs
// made after the emptying take the freed places, so a run freed at the
// emptying would have its paint write into one of theirs.
TEST(MarqueeTest, ARunHandedOutKeepsItsPlaceWhenTheSameBuildEmptiesTheMap) {
  testkit::Harness h({.size = {200, 40}});
  ASSERT_TRUE(h.Ready());
  marqueeRuns runs;
  // These 64 and the title's run make 65, so "row:playing" is the key that empties the map. It and
  // the 64 fill runs bring it back to 65 without a second emptying.
  for (int i = 0; i < 64; ++i) runs.of("old" + std::to_string(i));
  const std::string title = "Artist Name — A Rather Long Track Title";
  const std::string filler(40, 'x');
  std::vector<marqueeRun*> later;
  h.Build([&](tk::Ctx& c) {
    c.Root().Padding(10).Children([&] {
      marqueeText(c, &runs.of("lhero:title"), title, true, 150,
                  {.size = 14, .lh = 20, .color = kInk});
      runs.of("row:playing");
      for (int i = 0; i < 64; ++i) {
        marqueeRun& r = runs.of("fill" + std::to_string(i));
        r.text = filler;
        // std::map keeps its elements in place as others are inserted, so these pointers stay
        // valid through the loop.
        later.push_back(&r);
      }
    });
  });
  ASSERT_EQ(runs.size(), 65u) << "emptied once, as 65 runs were there";
  // The paint callbacks run here, after the whole build, and this is when the title's run is
  // written to; the texts can only be checked afterwards.
  h.Render();
  for (marqueeRun* r : later) EXPECT_EQ(r->text, filler) << "a run made after the emptying";
}

TEST(MarqueeTest, ScrollsAfterThePauseAndStopsWithReducedMotion) {
  testkit::Harness h({.size = {200, 40}});
  ASSERT_TRUE(h.Ready());
  marqueeRun run;
  std::string text = "Artist Name — A Rather Long Track Title";
  auto view = [&](tk::Ctx& c) {
    c.Root().Padding(10).Children([&] {
      c.Row().Children([&] {
        marqueeText(c, &run, text, true, 150, {.size = 14, .lh = 20, .color = kInk}).Key("m");
      });
    });
  };
  h.Build(view);
  auto at0 = h.Render();
  EXPECT_TRUE(h.NextFrameAt()) << "an overflowing marquee keeps repainting";
  EXPECT_TRUE(testkit::MatchesGolden(at0, "testdata/marquee_0s.png"));
  h.Advance(seconds(1));
  h.Frame();
  EXPECT_EQ(testkit::Compare(h.Render(), at0, 0).differing, 0) << "still in the pause";
  h.Advance(seconds(1));
  h.Frame();
  // The clock stands at 2 s, so the text has moved (2 - 1.5) × 36 = 18 px.
  auto at2 = h.Render();
  EXPECT_GT(testkit::Compare(at2, at0, 8).differing, 0) << "scrolled after 1.5 s";
  EXPECT_TRUE(testkit::MatchesGolden(at2, "testdata/marquee_2s.png"));
  text = "Another title that is also far too long";
  // `text` is captured by reference, so this frame shows the new title. The run notices the change
  // as it is painted, hence the Render before its start is read.
  h.Frame();
  h.Render();
  EXPECT_EQ(run.start, h.Now()) << "a new text restarts the clock";

  tk::Preferences p;
  // With reduced motion marqueeText falls back to flatText, although `scroll` is set and a run is
  // given.
  p.reduceMotion = true;
  h.SetPrefs(p);
  h.Frame();
  h.Render();
  EXPECT_FALSE(h.NextFrameAt()) << "no scrolling with reduced motion";
  h.Frame();
  EXPECT_EQ(h.Find("m").Description(), text) << "an ellipsis and a tooltip instead";
}

}  // namespace
}  // namespace sonavel::ui
