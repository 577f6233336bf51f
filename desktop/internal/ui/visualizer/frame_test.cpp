// The frame model: colour conversions, the red test at its bounds, mixing
// layers into a scene, the cross-fade and its limits, and the primitives
// a scene becomes.
#include "ui/visualizer/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonavel::ui::visualizer {
namespace {

using ::testing::DoubleNear;

// Seq is the caller's choice, so 0 yields a list that has no number of its own. The shapes differ
// only in X, which moves 37 units per index and stays below 10000: shape 3 lies at 111.
std::shared_ptr<const DrawList> List(uint64_t seq, std::optional<HSL> bg, size_t shapes = 0) {
  DrawList d{.Seq = seq, .Background = bg};
  for (size_t i = 0; i < shapes; ++i) {
    d.Shapes.push_back({.Kind = "blob",
                        .X = int(i * 37 % 10000),
                        .Y = 5000,
                        .R = 300,
                        .Hue = 30,
                        .Sat = 80,
                        .Light = 50,
                        .Alpha = 60,
                        .Soft = 50});
  }
  return std::make_shared<const DrawList>(std::move(d));
}

// The tolerance absorbs floating-point rounding only. Values such as 0.8 have no exact binary
// form, so `==` could fail on a correct result.
void ExpectRGB(const RGB& got, double r, double g, double b) {
  EXPECT_THAT(got.R, DoubleNear(r, 1e-12));
  EXPECT_THAT(got.G, DoubleNear(g, 1e-12));
  EXPECT_THAT(got.B, DoubleNear(b, 1e-12));
}

// Two rows traced: (240, 100, 25) has chroma 1 − |2 · 0.25 − 1| = 0.5, all of it in blue. (60,
// 100, 75) also has chroma 0.5, but lifted by 0.5, which gives (1, 1, 0.5).
TEST(HSLToRGBTest, Table) {
  struct Case {
    int h, s, l;
    double r, g, b;
  } cases[] = {
      {0, 100, 50, 1, 0, 0},        // red
      {360, 100, 50, 1, 0, 0},      // a full turn is red again
      {120, 100, 50, 0, 1, 0},      // green
      {240, 100, 25, 0, 0, 0.5},    // dark blue
      {0, 0, 50, 0.5, 0.5, 0.5},    // saturation 0: grey of the lightness
      {200, 0, 80, 0.8, 0.8, 0.8},  // any hue
      {-120, 100, 50, 0, 0, 1},     // the sign of the dividend kept: −1/3 of a turn
      {60, 100, 75, 1, 1, 0.5},     // light yellow (lightness above a half)
      {0, 100, 100, 1, 1, 1},       // white
  };
  for (const Case& c : cases) {
    // The checks sit in a shared helper, so without the trace a failure would not tell which row
    // it came from.
    SCOPED_TRACE(::testing::Message() << c.h << " " << c.s << " " << c.l);
    ExpectRGB(HSLToRGB(c.h, c.s, c.l), c.r, c.g, c.b);
  }
}

// Hue here is 60 · G for a red of 1 with no blue, so 0.25 is 15 degrees and 0.3 is 18. Most bound
// rows use exact binary fractions, so they land on the bound itself and tell `>=` from `>`.
TEST(IsRedTest, BoundsIncluded) {
  struct Case {
    RGB c;
    bool red;
    const char* what;
  } cases[] = {
      {{1, 0, 0}, true, "pure red"},
      {{1, 0.25, 0}, true, "hue 15"},
      {{1, 0, 0.25}, true, "hue 345"},
      {{1, 0.3, 0}, false, "hue 18"},
      {{1, 0, 0.3}, false, "hue 342"},
      {{0.5625, 0.0625, 0.0625}, true, "saturation 0.8"},
      {{0.55, 0.0625, 0.0625}, false, "saturation under 0.8"},
      {{0.5, 0, 0}, true, "lightness 0.25"},
      {{1, 0.5, 0.5}, true, "lightness 0.75"},
      {{0.48, 0, 0}, false, "lightness under 0.25"},
      {{1, 0.52, 0.52}, false, "lightness over 0.75"},
      {{0.5, 0.5, 0.5}, false, "grey"},
  };
  for (const Case& c : cases) EXPECT_EQ(isRed(c.c), c.red) << c.what;
  // Compared without tolerance: an error in the last bit here would push a colour on the bound to
  // the wrong side of the red test.
  auto [h, s, l] = hslOf(1, 0.25, 0);
  EXPECT_EQ(h, 15);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(l, 0.5);
  // Maximum and minimum differ by 0.5 and add up to 0.625, so saturation is 0.5 / 0.625 = 0.8 and
  // lightness 0.625 / 2 = 0.3125.
  auto [h2, s2, l2] = hslOf(0.5625, 0.0625, 0.0625);
  EXPECT_EQ(s2, 0.8);
  EXPECT_EQ(h2, 0);
  EXPECT_EQ(l2, 0.3125);
}

TEST(ToColorTest, Table) {
  struct Case {
    double alpha;
    RGB c;
    framework::Color want;
  } cases[] = {
      {1, {1, 0, 0.5}, framework::Color::Rgba(255, 0, 128, 255)},
      {0.5, {0, 0, 0}, framework::Color::Rgba(0, 0, 0, 128)},
      {0, {1, 1, 1}, framework::Color::Rgba(255, 255, 255, 0)},
      {-3, {-1, 2, 0.2}, framework::Color::Rgba(0, 255, 51, 0)},  // clamped
      {7, {1.0 / 255, 0, 0}, framework::Color::Rgba(1, 0, 0, 255)},
      {0.002, {0, 0, 0}, framework::Color::Rgba(0, 0, 0, 1)},
      {0.001, {0, 0, 0}, framework::Color::Rgba(0, 0, 0, 0)},
  };
  // Alpha differs in every row, so it is enough to identify a failing one.
  for (const Case& c : cases) {
    EXPECT_EQ(toColor(c.alpha, c.c), c.want) << c.alpha;
  }
}

// Covers a frame with no layers and one whose only layer weighs 0. Shares are taken of the total
// weight, which is 0 in both, so there is nothing to divide by; the white background and four
// shapes of the second must leave no trace.
TEST(SceneTest, AWeightlessFrameIsBlackAndEmpty) {
  for (const Frame& f : {Frame{}, Frame{{{0, List(3, HSL{0, 0, 100}, 4)}}}}) {
    Scene s = f.Scene();
    EXPECT_EQ(s.Background, (RGB{0, 0, 0}));
    EXPECT_TRUE(s.Items.empty());
    // The opaque background rectangle comes first even when there are no items. The sizes expected
    // in the primitive tests below are therefore one more than the number of discs.
    std::vector<Primitive> p = Primitives(0, 0, 200, 100, s.Background, s.Items);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Rect, (Rect{0, 0, 200, 100}));
    EXPECT_EQ(p[0].Color, framework::Color::Rgba(0, 0, 0, 255));
  }
}

// A missing background counts as black and keeps its share: 0.5 · 1 + 0.5 · 0 = 0.5. Were the
// layer left out of the total, the result would be white.
TEST(SceneTest, ALayerWithoutBackgroundDarkensTheMix) {
  Frame f{{{1, List(1, HSL{0, 0, 100})}, {1, List(2, std::nullopt)}}};
  ExpectRGB(f.Scene().Background, 0.5, 0.5, 0.5);
}

TEST(SceneTest, ItemsAreNormalisedAndWeighted) {
  // Positions and radius are in ten-thousandths, so X 2500 becomes 0.25. Saturation, lightness,
  // alpha and softness are percentages.
  auto a = std::make_shared<const DrawList>(DrawList{.Seq = 1,
                                                     .Shapes = {{.Kind = "circle",
                                                                 .X = 2500,
                                                                 .Y = 10000,
                                                                 .R = 5000,
                                                                 .Hue = 120,
                                                                 .Sat = 100,
                                                                 .Light = 50,
                                                                 .Alpha = 80,
                                                                 .Soft = 0}}});
  auto b = std::make_shared<const DrawList>(DrawList{.Seq = 2,
                                                     .Shapes = {{.Kind = "blob",
                                                                 .X = 0,
                                                                 .Y = 0,
                                                                 .R = 100,
                                                                 .Hue = 0,
                                                                 .Sat = 0,
                                                                 .Light = 0,
                                                                 .Alpha = 100,
                                                                 .Soft = 40}}});
  // Weights 3 and 1 become shares 0.75 and 0.25, and each item's alpha is multiplied by its
  // layer's share. Items keep the order of the layers, which is also their painting order.
  Scene s = Frame{{{3, a}, {1, b}}}.Scene();
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Kind, "circle");
  EXPECT_EQ(s.Items[0].X, 0.25);
  EXPECT_EQ(s.Items[0].Y, 1);
  EXPECT_EQ(s.Items[0].R, 0.5);
  ExpectRGB(s.Items[0].Color, 0, 1, 0);
  EXPECT_THAT(s.Items[0].Alpha, DoubleNear(0.8 * 0.75, 1e-12));
  EXPECT_EQ(s.Items[1].Kind, "blob");
  EXPECT_THAT(s.Items[1].Alpha, DoubleNear(0.25, 1e-12));
  EXPECT_THAT(s.Items[1].Soft, DoubleNear(0.4, 1e-12));
  EXPECT_EQ(s.Background, (RGB{0, 0, 0})) << "neither layer has a background";
}

// Weights play no part in identity. An equal non-zero Seq settles it without a look at the
// content; with Seq 0 on both sides, the lists must share storage or both be empty.
TEST(SameLayerTest, Identity) {
  auto a = List(5, HSL{1, 2, 3}, 2);
  // Differs from `a` in background and shapes, so only the Seq can make the two match.
  auto sameSeq = List(5, std::nullopt);
  auto zero = List(0, HSL{1, 2, 3}, 2);
  auto zeroCopy = std::make_shared<const DrawList>(*zero);
  auto empty1 = List(0, std::nullopt);
  auto empty2 = List(0, std::nullopt);
  EXPECT_TRUE(sameLayer({1, a}, {2, sameSeq})) << "equal non-zero Seq";
  EXPECT_FALSE(sameLayer({1, a}, {1, List(6, HSL{1, 2, 3}, 2)}));
  EXPECT_FALSE(sameLayer({1, a}, {1, zero})) << "one Seq non-zero";
  EXPECT_TRUE(sameLayer({1, zero}, {1, zero})) << "the same storage";
  // Copying a layer copies its shared pointer, so both layers refer to one list although the Layer
  // objects are distinct.
  Layer copied{1, zero};
  EXPECT_TRUE(sameLayer(copied, Layer{copied})) << "a copy of a layer shares the list";
  EXPECT_FALSE(sameLayer({1, zero}, {1, zeroCopy})) << "equal content, other storage";
  EXPECT_TRUE(sameLayer({1, empty1}, {1, empty2})) << "two empty lists";
  EXPECT_TRUE(sameLayer({1, nullptr}, {1, empty2})) << "a null list is empty";
}

// A position at or beyond either end returns that side as it is, and an empty side yields the
// other at any position. Comparing the pointers shows that the lists are shared and not copied.
// The weight stays 2, where a computed share would be 1.
TEST(BlendTest, EndsAndEmptyListsReturnAListUnchanged) {
  std::vector<Layer> from{{1, List(1, HSL{0, 0, 0})}};
  std::vector<Layer> to{{2, List(2, HSL{0, 0, 100})}};
  EXPECT_EQ(blend(from, to, 1)[0].List, to[0].List);
  EXPECT_EQ(blend(from, to, 1.5)[0].Weight, 2) << "weights as they were";
  EXPECT_EQ(blend(from, to, 0)[0].List, from[0].List);
  EXPECT_EQ(blend({}, to, 0.2)[0].List, to[0].List);
  EXPECT_EQ(blend(from, {}, 0.8)[0].List, from[0].List);
}

TEST(BlendTest, AFrameAgainstItselfIsOneLayer) {
  std::vector<Layer> f{{1, List(9, HSL{10, 20, 30}, 3)}};
  // A separate object with equal Seq, so the merge cannot rest on the pointers being equal. Shares
  // 0.5 and 0.5 add up to 1.
  std::vector<Layer> same{{1, std::make_shared<const DrawList>(*f[0].List)}};  // same Seq
  std::vector<Layer> out = blend(f, same, 0.5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].Weight, 1);
}

// Each side is first divided by its own total, 8 and 10, so the larger raw weight of the new side
// gives it no advantage. The old layers get 0.1875 and 0.5625, the new one 0.25.
TEST(BlendTest, SharesAreOfEachListsOwnTotalAndSmallOnesDrop) {
  std::vector<Layer> from{{2, List(1, HSL{0, 0, 0})}, {6, List(2, HSL{0, 0, 0})}};
  std::vector<Layer> to{{10, List(3, HSL{0, 0, 100})}};
  std::vector<Layer> out = blend(from, to, 0.25);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[0].Weight, 0.75 * 2 / 8);
  EXPECT_DOUBLE_EQ(out[1].Weight, 0.75 * 6 / 8);
  EXPECT_DOUBLE_EQ(out[2].Weight, 0.25);
  // The old layers would get 0.00075 and 0.00225, both too small to keep.
  out = blend(from, to, 0.997);
  ASSERT_EQ(out.size(), 1u) << "0.003 of the old frame is dropped; 0.00075 too";
  EXPECT_DOUBLE_EQ(out[0].Weight, 0.997) << "not renormalised";
}

TEST(BlendTest, NeverMoreThanEightLayersNorOver128Shapes) {
  std::vector<Layer> from, to;
  // Old weights add up to 21, so layer i gets i/21 of one half, or i/42. With 5 shapes per layer
  // the eight survivors hold 40, so the layer limit alone acts here.
  for (uint64_t i = 1; i <= 6; ++i) from.push_back({double(i), List(i, std::nullopt, 5)});
  for (uint64_t i = 11; i <= 16; ++i) to.push_back({1, List(i, std::nullopt, 5)});
  std::vector<Layer> out = blend(from, to, 0.5);
  ASSERT_EQ(out.size(), 8u);
  // The four lightest go: old layers 1, 2 and 3 (weights 1/42, 2/42 and
  // 3/42), then the first of the new ones (3.5/42 each), not old layer 4.
  EXPECT_EQ(out[0].List->Seq, 4u);
  // Survivors keep their order: old layers 4, 5 and 6 fill places 0 to 2, new layers 12 to 16
  // places 3 to 7.
  EXPECT_EQ(out[3].List->Seq, 12u);
  EXPECT_EQ(out[7].List->Seq, 16u);

  // Here only two layers exist, so the shape limit alone acts. It removes whole layers and does
  // not shorten a list: dropping the first leaves 40 shapes.
  std::vector<Layer> big{{1, List(1, std::nullopt, 100)}};
  std::vector<Layer> other{{1, List(2, std::nullopt, 40)}};
  out = blend(big, other, 0.5);
  ASSERT_EQ(out.size(), 1u) << "140 shapes: the first of two equal weights goes";
  EXPECT_EQ(out[0].List->Seq, 2u);
  // Both sides carry Seq 7 and merge into one layer, whose 200 shapes exceed the limit. Dropping
  // it would leave nothing to show.
  std::vector<Layer> huge{{1, List(7, std::nullopt, 200)}};
  out = blend(huge, huge, 0.5);
  ASSERT_EQ(out.size(), 1u) << "a single layer survives whatever its size";
  EXPECT_EQ(out[0].List->Shapes.size(), 200u);
}

Item Soft(double r, double alpha, double soft) {
  return {
      .Kind = "blob", .X = 0.5, .Y = 0.5, .R = r, .Color = {1, 0, 0}, .Alpha = alpha, .Soft = soft};
}

TEST(PrimitivesTest, ASmallSoftItemIsOneDisc) {
  // r = 3 px, soft 1: inner 0.5, n = round(1.25) = 1.
  std::vector<Primitive> p = Primitives(10, 20, 100, 100, {0, 0, 0}, {Soft(0.03, 0.6, 1)});
  // One primitive is the background. The centre is (10 + 50, 20 + 50) = (60, 70), and 3 px less on
  // each axis gives the corner (57, 67).
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].Rect, (Rect{57, 67, 6, 6}));
  EXPECT_EQ(p[1].Radius, 3);
  // A lone disc has no others to build up opacity with, so it carries the item's whole alpha.
  EXPECT_EQ(p[1].Color, toColor(0.6, {1, 0, 0}));
  EXPECT_EQ(p[1].Kind, 0);
  EXPECT_EQ(p[1].Blur, 0);
}

TEST(PrimitivesTest, NothingForTinyOrTransparentItems) {
  // On this canvas the first radius is 0.49 px, just short of half a pixel. The second item's
  // alpha is just short of 0.004, although 0.0039 · 255 would still round to 1.
  std::vector<Item> items = {Soft(0.0049, 1, 0.5), Soft(0.2, 0.0039, 0.5)};
  EXPECT_EQ(Primitives(0, 0, 100, 100, {0, 0, 0}, items).size(), 1u);
  items = {Soft(0.005, 1, 0.5)};  // half a pixel exactly
  EXPECT_EQ(Primitives(0, 0, 100, 100, {0, 0, 0}, items).size(), 2u);
}

TEST(PrimitivesTest, ACircleIgnoresSoft) {
  Item c = Soft(0.2, 0.7, 0.9);
  c.Kind = "circle";
  // The canvas is not square, so a radius taken from the width would show: 0.2 · 100 = 20 px
  // around (100, 50).
  std::vector<Primitive> p = Primitives(0, 0, 200, 100, {0, 0, 0}, {c});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].Rect, (Rect{80, 30, 40, 40})) << "R of the shorter side, centre of each axis";
  EXPECT_EQ(p[1].Radius, 20);
}

TEST(PrimitivesTest, SoftDiscsComposeToTheItemsAlpha) {
  // r = 40, soft 0.5: inner 20, n = 10 discs from 40 down to 20.
  std::vector<Primitive> p = Primitives(0, 0, 100, 100, {0, 0, 0}, {Soft(0.4, 0.8, 0.5)});
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[1].Radius, 40);
  EXPECT_EQ(p[10].Radius, 20);
  double through = 1;  // what of the background shows through k discs
  // Starts at 1 because entry 0 is the background. The tolerance allows for alphas rounded to
  // steps of 1/255.
  for (size_t k = 1; k <= 10; ++k) {
    double a = p[k].Color.a / 255.0;
    through *= 1 - a;
    EXPECT_NEAR(1 - through, k * 0.8 / 10, 0.01) << "disc " << k;
  }
  // At most 12 rings, however large.
  EXPECT_EQ(Primitives(0, 0, 1000, 1000, {0, 0, 0}, {Soft(0.5, 1, 1)}).size(), 13u);
}

// Writes each call down as text, so one comparison checks both order and nesting. Widths and radii
// are cut to whole numbers, and of the colour only alpha is kept.
struct RecCanvas : Canvas {
  std::vector<std::string> ops;
  // The callback has to run between the two entries; otherwise the fills would be missing or
  // appear outside the clip.
  void Clip(const Rect& r, float radius, const std::function<void()>& draw) override {
    ops.push_back("clip " + std::to_string(int(r.w)) + " " + std::to_string(int(radius)));
    draw();
    ops.push_back("unclip");
  }
  void Fill(const Rect& r, Color c, float radius) override {
    ops.push_back("fill " + std::to_string(int(r.w)) + " " + std::to_string(int(radius)) + " " +
                  std::to_string(c.a));
  }
  // Recorded without its arguments, so that an unexpected shadow still breaks the comparison.
  void Shadow(const Rect&, float, float, float, float, float, Color) override {
    ops.push_back("shadow");
  }
};

// The radius is 0.1 of the shorter side, 50, so the circle is 5 px in radius and 10 wide. The
// background fill must precede it or it would cover it.
TEST(PaintTest, DrawsThePrimitivesInOrderInsideTheClip) {
  RecCanvas c;
  Item circle = Soft(0.1, 1, 0);
  circle.Kind = "circle";
  Paint(c, {0, 0, 100, 50}, {0, 0, 0}, {circle});
  EXPECT_THAT(c.ops,
              ::testing::ElementsAre("clip 100 0", "fill 100 0 255", "fill 10 5 255", "unclip"));
}

}  // namespace
}  // namespace sonavel::ui::visualizer
