// Palette seeds and tokens from images the test paints itself.
#include "artwork/palette.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artwork/facing.h"
#include "artwork/test_images.h"
#include "framework/image/decode.h"
#include "testing/matchers.h"

namespace sonavel::artwork {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
namespace img = testimages;
namespace fimage = framework::image;

// A view only: the string must outlive every use of the span. A temporary lasts to the end of the
// full expression, which is enough for the calls written inline below.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Dereferences the result unchecked, so it is meant only for pictures the test itself has encoded.
fimage::Bitmap Decoded(const std::string& bytes) { return *fimage::Decode(Span(bytes)); }

constexpr Color kRed = Color::Rgb(255, 0, 0);
constexpr Color kBlue = Color::Rgb(0, 0, 255);
constexpr Color kWhite = Color::Rgb(255, 255, 255);
constexpr Color kOrange = Color::Rgb(255, 128, 0);

TEST(ColourTest, ArithmeticFixedPoints) {
  EXPECT_EQ(hslNRGBA(0, 100, 50, 1), kRed);
  EXPECT_EQ(hslNRGBA(240, 100, 50, 1), kBlue);
  EXPECT_EQ(hslNRGBA(0, 0, 100, 1), kWhite);
  // Alpha is scaled by 255 and rounded to the nearest integer: 0.9 gives 229.5 and so 230, while
  // 0.08 gives 20.4 and so 20.
  for (auto [alpha, want] :
       {std::pair{0.9, 230}, {0.14, 36}, {0.11, 28}, {0.09, 23}, {0.08, 20}, {0.07, 18}}) {
    EXPECT_EQ(hslNRGBA(0, 0, 0, alpha).a, want) << alpha;
  }
  HSL o = rgbHSL(kOrange);
  // Green 128 of 255 lies between red and yellow: 60 × 128 / 255 is about 30.1 degrees.
  EXPECT_NEAR(o.h, 30.1, 0.1);
  EXPECT_DOUBLE_EQ(o.s, 1);
  // The greatest contrast there is: (1 + 0.05) / (0 + 0.05).
  EXPECT_DOUBLE_EQ(contrast(kWhite, Color::Rgb(0, 0, 0)), 21);
  EXPECT_NEAR(lstar(0.085), 35.0, 0.05);
  EXPECT_NEAR(lstar(0.38), 68.0, 0.05);
  // The shorter way round the circle, through 0, not the 340 degrees between the plain numbers.
  EXPECT_DOUBLE_EQ(hueDelta(350, 10), 20);
  // The two factors multiply: 0.85 for a logo and 0.3 for an achromatic seed.
  EXPECT_DOUBLE_EQ(levelSat(Level::Logo, true), 0.85 * 0.3);
  EXPECT_DOUBLE_EQ(levelSat(Level::None, false), 1);
}

// ---- seeds ----

std::string WithSquare(int side, Color bg, Color fg, int square) {
  return img::Png(side, side, [=](int x, int y) { return x < square && y < square ? fg : bg; });
}

// Greys of a photo, with a block of `c` covering `frac` of the picture.
std::string GreyPhotoWith(Color c, double frac) {
  // A fraction of 0.03 gives a side of 22, since 0.173 × 128 is 22.2; that is 484 of 16,384
  // pixels. It stays above the 2 % a hue bin needs to count as an accent.
  int n = 128, block = int(std::sqrt(frac) * n);
  auto grain = img::Noise(7, n, n);
  return img::Png(n, n, [=](int x, int y) {
    if (x >= 20 && x < 20 + block && y >= 30 && y < 30 + block) return c;
    // One channel of the coloured noise is used for all three, which makes the grain grey.
    uint8_t v = grain(x, y).g;
    return Color::Rgb(v, v, v);
  });
}

// Each picture reaches a different branch of the seed choice. In the 64 × 64 ones every pixel is
// sampled exactly once: the small logo has 400 blue samples against 3,696 white ones, and still
// gives the hue because near-white clusters are dropped. The orange-red region has a hue of about
// 15 degrees, within 25 of red, so it is no accent; blue at 240 is. In the grey photo the orange
// becomes both accent and hue, while the seed stays achromatic.
TEST(SeedTest, GeneratedImages) {
  struct Case {
    std::string name;
    std::string bytes;
    double hue;
    bool achromatic;
    double luma;  // negative: not checked
    bool accent;
    double accentHue = 0;
  } cases[] = {
      {"red square", img::Png(40, 40, img::Solid(kRed)), 0, false, 0.532, false},
      {"white with a small blue logo", WithSquare(64, kWhite, kBlue, 20), 240, false, -1, false},
      {"all white", img::Png(16, 16, img::Solid(kWhite)), 0, true, 1.0, false},
      {"grey photo with orange", GreyPhotoWith(kOrange, 0.03), 30.1, true, -1, true, 30.1},
      {"red with a nearby orange-red region", WithSquare(64, kRed, Color::Rgb(255, 64, 0), 24), 0,
       false, -1, false},
      {"red with a blue region", WithSquare(64, kRed, kBlue, 24), 0, false, -1, true, 240},
      {"transparent", img::Png(8, 8, img::Solid(Color{})), 22, true, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SeedFromImage(Span(c.bytes), Level::Cover);
    ASSERT_THAT(s, IsOk());
    EXPECT_NEAR(s->Hue, c.hue, 1.0);
    EXPECT_EQ(s->Achromatic, c.achromatic);
    if (c.luma >= 0) {
      EXPECT_NEAR(s->Luma, c.luma, 0.005);
    }
    // Checked in both directions, so an accent that appears where none belongs fails as well.
    EXPECT_EQ(s->AccentSet, c.accent);
    if (c.accent) {
      EXPECT_NEAR(s->AccentHue, c.accentHue, 1.0);
    }
    EXPECT_EQ(s->Level, Level::Cover);
  }
}

// PNG is lossless and gives the reference; the tolerances leave room for formats that alter the
// pixels a little.
TEST(SeedTest, EveryDecodableFormatSeedsAlike) {
  auto px = img::Noise(11, 96, 64);
  auto want = SeedFromImage(Span(img::Png(96, 64, px)), Level::Logo);
  ASSERT_THAT(want, IsOk());
  for (auto [name, bytes] : {std::pair{"webp", img::Webp(96, 64, px)},
                             {"bmp", img::Bmp24(96, 64, px)},
                             {"jpeg", img::Jpeg(96, 64, px, 100)}}) {
    SCOPED_TRACE(name);
    auto s = SeedFromImage(Span(bytes), Level::Logo);
    ASSERT_THAT(s, IsOk());
    EXPECT_NEAR(s->Hue, want->Hue, 6);
    EXPECT_NEAR(s->Luma, want->Luma, 0.02);
  }
  // GIF's palette only holds 256 colours: a flat picture survives exactly.
  auto gif = SeedFromImage(Span(img::Gif(30, 30, img::Solid(kBlue))), Level::Cover);
  ASSERT_THAT(gif, IsOk());
  EXPECT_NEAR(gif->Hue, 240, 0.01);
}

TEST(SeedTest, BadOrHugeImagesFallBack) {
  // 20,000,000 pixels are over the budget of 16,777,216. The file holds no picture data, so this
  // error has to come from the header alone.
  std::string huge = img::PngHeaderOnly(5000, 4000);
  EXPECT_THAT(SeedFromImage(Span(huge), Level::Cover), ErrorIs(ErrTooManyPixels));
  // An icon is a picture too, but not one of the formats accepted here.
  EXPECT_THAT(SeedFromImage(Span(img::Ico({{16, 16}})), Level::Cover), ErrorIs(ErrNotAccepted));
  // Cutting the file in half makes it undecodable, which must surface as an error and not as a
  // partly filled picture.
  std::string cut = img::Png(20, 20, img::Solid(kRed));
  cut.resize(cut.size() / 2);
  EXPECT_THAT(SeedFromImage(Span(cut), Level::Cover), ErrorIs(ErrNotAccepted));

  Image image{.Level = Level::Cover, .Data = Bytes(huge)};
  Seed s = PaletteSeed(image);
  // PaletteSeed hides the error behind the fixed hue 22. Unlike the seed of a transparent picture,
  // this fallback is not achromatic, so it tints at full strength.
  EXPECT_EQ(s, SeedFromHue(22, Level::Cover));
  EXPECT_FALSE(s.Achromatic);
  // No data at all ends in the same fallback, at the level that was asked for.
  EXPECT_EQ(PaletteSeed({.Level = Level::Logo}), SeedFromHue(22, Level::Logo));
  EXPECT_EQ(PaletteSeed({.Level = Level::Genre, .GenreHue = -30}).Hue, 330);
  EXPECT_EQ(PaletteSeed({.Level = Level::Sonavel}), SeedFromHue(22, Level::Sonavel));
}

TEST(SeedTest, AmbientSeedTakesTheBandNextToTheList) {
  // Blue above, a red bottom third: with the list below, the band is red,
  // the whole picture's hue stays as the accent, and a cover gets its
  // facing colour.
  std::string cover = img::Png(90, 90, [](int, int y) { return y >= 60 ? kRed : kBlue; });
  // Reference for the accent checks: the ambient seed must carry over this seed's accent, or its
  // hue when it has none.
  auto whole = SeedFromImage(Span(cover), Level::Cover);
  ASSERT_THAT(whole, IsOk());
  // A third of 90 rows is 30, so the band is rows 60 to 89 and holds nothing but red.
  auto s = AmbientSeedFromImage(Span(cover), Level::Cover, kEdgeBelow);
  ASSERT_THAT(s, IsOk());
  EXPECT_NEAR(s->Hue, 0, 0.5);
  EXPECT_TRUE(s->AccentSet);
  EXPECT_DOUBLE_EQ(s->AccentHue, whole->AccentSet ? whole->AccentHue : whole->Hue);
  ASSERT_TRUE(s->FacingSet);
  EXPECT_EQ(s->Facing, kRed);

  // The band at the other end is rows 0 to 29, all blue.
  auto above = AmbientSeedFromImage(Span(cover), Level::Cover, kEdgeAbove);
  EXPECT_NEAR(above->Hue, 240, 0.5);
  // Same picture and edge; only the level differs, and only covers get a facing colour.
  auto logo = AmbientSeedFromImage(Span(cover), Level::Logo, kEdgeBelow);
  EXPECT_FALSE(logo->FacingSet);
  // 5 is past the last edge, so the result is the plain seed of the whole picture.
  EXPECT_EQ(*AmbientSeedFromImage(Span(cover), Level::Cover, 5), *whole);

  EXPECT_EQ(adjacentThird({0, 0, 300, 200}, kEdgeRight), (Rect{200, 0, 300, 200}));
  // 2 / 3 is 0 in integers and is raised to 1, so even a tiny picture gives a band one row high.
  EXPECT_EQ(adjacentThird({0, 0, 2, 2}, kEdgeBelow), (Rect{0, 1, 2, 2}));
}

// ---- tokens ----

// Every repaired token meets its ratio, or no lightness in its direction
// could: the rounds run to the end of the range.
void ExpectRepaired(const Seed& seed, bool dark) {
  Tokens t = seed.Tokens(dark);
  // Both backgrounds count: a token passes only if it reaches its ratio on the solid panel and on
  // the translucent one.
  const Color bgs[] = {t.PanelSolid, t.PanelBG};
  struct Want {
    const char* name;
    Color c;
    double ratio;
  } wants[] = {{"text", t.Text, 7}, {"muted", t.Muted, 4.5}, {"accent", t.Accent, 3}};
  for (const Want& w : wants) {
    bool met = contrast(w.c, bgs[0]) >= w.ratio && contrast(w.c, bgs[1]) >= w.ratio;
    if (met) continue;
    HSL x = rgbHSL(w.c);
    // Repairs lighten on a dark panel and darken on a light one. This reads t.Dark, not the
    // argument, because a facing colour may have overruled it.
    double end = t.Dark ? 1.0 : 0.0;
    EXPECT_NEAR(x.l, end, 0.003) << w.name << " hue " << seed.Hue << " dark " << t.Dark;
  }
  Color white = Color::Rgb(255, 255, 255), ink = Color::Rgb(0x0b, 0x0b, 0x0d);
  // White wins a tie, as in Seed::Tokens.
  EXPECT_EQ(t.AccentText, contrast(white, t.Accent) >= contrast(ink, t.Accent) ? white : ink);
}

TEST(TokensTest, RepairsReachTheirRatiosOnGeneratedImages) {
  std::vector<std::pair<std::string, std::string>> images = {
      {"red", img::Png(32, 32, img::Solid(kRed))},
      {"yellow", img::Png(32, 32, img::Solid(Color::Rgb(250, 230, 40)))},
      {"navy", img::Png(32, 32, img::Solid(Color::Rgb(10, 20, 90)))},
      {"grey", img::Png(32, 32, img::Solid(Color::Rgb(128, 128, 128)))},
      {"gradient", img::Png(64, 16, img::Gradient(Color::Rgb(20, 200, 90), kBlue, 64))},
      {"noise", img::Jpeg(200, 150, img::Noise(3, 200, 150))},
  };
  for (const auto& [name, bytes] : images) {
    for (Level level : {Level::Cover, Level::Logo, Level::Show}) {
      for (ListEdge edge : {kEdgeNone, kEdgeBelow, kEdgeLeft}) {
        SCOPED_TRACE(name + " level " + std::string(String(level)) + " edge " +
                     std::to_string(edge));
        // kEdgeNone takes the plain seed, the other edges the band. Only covers with an edge bring
        // a facing colour, so the loops cover repairs against both computed and given panels.
        Seed s = PaletteAmbientSeed(edge, {.Level = level, .Data = Bytes(bytes)});
        ExpectRepaired(s, true);
        ExpectRepaired(s, false);
      }
    }
  }
  // 24 hues around the circle, without any picture, for the two levels whose seeds come from a hue
  // alone.
  for (int hue = 0; hue < 360; hue += 15) {
    ExpectRepaired(SeedFromHue(hue, Level::Genre), true);
    ExpectRepaired(SeedFromHue(hue, Level::Sonavel), false);
  }
}

TEST(TokensTest, RedCoverOnADarkPanel) {
  auto s = SeedFromImage(Span(img::Png(16, 16, img::Solid(kRed))), Level::Cover);
  ASSERT_THAT(s, IsOk());
  Tokens t = s->Tokens(true);
  EXPECT_TRUE(t.Dark);
  // The arguments are those in Seed::Tokens for hue 0 and a saturation factor of 1, so a change to
  // either breaks these lines.
  EXPECT_EQ(t.PanelSolid, hslNRGBA(0, 30, 11, 1));
  EXPECT_EQ(t.PanelBG, hslNRGBA(0, 34, 12, 0.9));
  EXPECT_EQ(t.Separator, hslNRGBA(0, 30, 85, 0.11));
  EXPECT_GE(contrast(t.Text, t.PanelSolid), 7);
  EXPECT_GE(contrast(t.Accent, t.PanelSolid), 3);
  EXPECT_GE(contrast(t.Accent, t.PanelBG), 3);
  HSL a = rgbHSL(t.Accent);
  EXPECT_NEAR(a.h, 0, 1);  // a red accent
  // The accent starts at 62 % saturation and a repair moves only its lightness, so it stays well
  // above half.
  EXPECT_GT(a.s, 0.5);

  Tokens light = s->Tokens(false);
  EXPECT_FALSE(light.Dark);
  EXPECT_EQ(light.PanelSolid, hslNRGBA(0, 30, 93, 1));
  EXPECT_GE(contrast(light.Text, light.PanelSolid), 7);
}

TEST(TokensTest, AFacingColourDecidesThePanel) {
  Seed s = SeedFromHue(200, Level::Cover);
  s.Facing = Color::Rgb(245, 240, 230);  // near-white: light whatever is asked
  s.FacingSet = true;
  // Facing has no effect without this flag.
  Tokens t = s.Tokens(true);
  EXPECT_FALSE(t.Dark);
  EXPECT_EQ(t.PanelSolid, s.Facing);
  // 230 of 255 is the 0.9 opacity that computed panels have as well.
  EXPECT_EQ(t.PanelBG, s.Facing.WithAlpha(230));
  EXPECT_GE(contrast(t.Text, s.Facing), 7);
}

TEST(TokensTest, ModesAndDarkness) {
  EXPECT_EQ(ModeFromSetting("off"), Mode::Off);
  EXPECT_EQ(ModeFromSetting("full"), Mode::Full);
  EXPECT_EQ(ModeFromSetting("tint"), Mode::Tint);
  // Matching is exact, including case; whatever is not recognised becomes Tint.
  EXPECT_EQ(ModeFromSetting("FULL"), Mode::Tint);
  EXPECT_EQ(ModeFromSetting(""), Mode::Tint);
  // Either accessibility setting alone is enough to switch the effect off.
  EXPECT_EQ(EffectiveMode(Mode::Full, false, true), Mode::Off);
  EXPECT_EQ(EffectiveMode(Mode::Full, true, false), Mode::Off);
  EXPECT_EQ(EffectiveMode(Mode::Full, false, false), Mode::Full);

  Seed bright = SeedFromHue(10, Level::Cover);
  bright.Luma = 0.8;
  Seed gloomy = bright;
  // Exactly on the limit, which still counts as dark.
  gloomy.Luma = 0.45;
  Seed facingDark = bright;
  facingDark.Facing = Color::Rgb(10, 10, 20);
  facingDark.FacingSet = true;
  Seed logo = gloomy;
  logo.Level = Level::Logo;
  struct Case {
    const char* name;
    Seed seed;
    Mode mode;
    // `system` is the darkness of the system theme. It differs from `want` in the rows where the
    // picture is supposed to decide.
    bool system, want;
  } cases[] = {
      {"full: bright cover", bright, Mode::Full, true, false},
      {"full: gloomy cover", gloomy, Mode::Full, false, true},
      {"full: facing wins over luma", facingDark, Mode::Full, false, true},
      {"full: not a cover", logo, Mode::Full, false, false},
      {"tint ignores luma and facing", facingDark, Mode::Tint, false, false},
      {"off", gloomy, Mode::Off, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.seed.UseDark(c.mode, c.system), c.want) << c.name;
}

// ---- facing colour ----

TEST(FacingTest, StripsAndTies) {
  auto one = Decoded(img::Png(1, 1, img::Solid(Color::Rgb(9, 99, 199))));
  EXPECT_EQ(FacingColor(one, kEdgeBelow), Color::Rgb(9, 99, 199));
  // A default bitmap has no pixels to judge, and that gives no colour rather than a failure.
  EXPECT_EQ(FacingColor(fimage::Bitmap(), kEdgeBelow), std::nullopt);
  EXPECT_EQ(FacingColor(one, 0), std::nullopt);
  EXPECT_EQ(FacingColor(one, 5), std::nullopt);

  // Half red, half blue along the bottom: equal weights, the earlier wins.
  auto halves = Decoded(img::Png(40, 40, [](int x, int) { return x < 20 ? kRed : kBlue; }));
  EXPECT_EQ(FacingColor(halves, kEdgeBelow), kRed);
  // The lowest ten rows are transparent. The strip lies inside them, so nothing is left to count
  // and the red above is not used instead.
  auto clear = Decoded(img::Png(40, 40, [](int, int y) { return y < 30 ? kRed : Color{}; }));
  EXPECT_EQ(FacingColor(clear, kEdgeBelow), std::nullopt);

  // 300 × 200, list to the right: the strip is columns 214 to 249 of the
  // centred square; everything else is another colour.
  Color green = Color::Rgb(0, 160, 0), magenta = Color::Rgb(200, 0, 200);
  // The centred square is columns 50 to 249, which is why the strip ends there and not at column
  // 299. Magenta on both sides of it would show a strip that is misplaced.
  auto wide = Decoded(
      img::Png(300, 200, [&](int x, int) { return x >= 214 && x < 250 ? green : magenta; }));
  EXPECT_EQ(FacingColor(wide, kEdgeRight), green);
  // Near the edge weighs more: a thin band at the very edge beats a wider
  // band further in.
  auto layered = Decoded(img::Png(100, 100, [&](int, int y) { return y >= 88 ? green : magenta; }));
  EXPECT_EQ(FacingColor(layered, kEdgeBelow), green);
}

TEST(FacingTest, PanelsAreClearlyDarkOrLight) {
  // Colours already at an end come back unchanged; the second value says whether the panel is
  // dark.
  EXPECT_EQ(facingPanel(Color::Rgb(0, 0, 0)), std::pair(Color::Rgb(0, 0, 0), true));
  EXPECT_EQ(facingPanel(kWhite), std::pair(kWhite, false));
  Color grey = Color::Rgb(124, 124, 124);  // luminance about 0.2, L* about 51.8
  ASSERT_NEAR(luminance(grey), 0.2, 0.003);
  auto [light, dark] = facingPanel(grey);
  EXPECT_FALSE(dark);
  EXPECT_GT(luminance(light), 0.39);
  EXPECT_LT(luminance(light), 0.40);
  // Moving a grey must not tint it.
  EXPECT_EQ(light.r, light.g);
  auto [deep, isDark] = facingPanel(Color::Rgb(90, 60, 40));  // closer to the dark limit
  EXPECT_TRUE(isDark);
  EXPECT_LE(luminance(deep), 0.08);
  // Darkening keeps the hue, about 24 degrees for this brown, apart from rounding to 8 bits.
  EXPECT_NEAR(rgbHSL(deep).h, rgbHSL(Color::Rgb(90, 60, 40)).h, 3);
}

// ---- cache ----

TEST(PaletteCacheTest, KeysByHashLevelAndEdge) {
  // Time moves only by Advance, so the expiry below is exact.
  base::FakeClock clock;
  PaletteCache cache(&clock);
  Image cover{.Level = Level::Cover, .Data = Bytes(img::Png(20, 20, img::Solid(kBlue)))};
  Seed a = cache.Seed(cover);
  Seed b = cache.AmbientSeed(kEdgeBelow, cover);
  // The plain and the ambient seed have separate keys, hence two computations for one picture.
  EXPECT_EQ(cache.Computed(), 2u);
  EXPECT_EQ(cache.Seed(cover), a);
  EXPECT_EQ(cache.AmbientSeed(kEdgeBelow, cover), b);
  EXPECT_EQ(cache.Computed(), 2u);
  // The hash names the image: another image under the same hash is a hit.
  Image named = cover;
  named.Hash = "abc";
  // Same bytes, but the given hash replaces the computed one in the key, so this counts as a third
  // computation.
  cache.Seed(named);
  Image same = named;
  same.Data = Bytes(img::Png(20, 20, img::Solid(kRed)));
  EXPECT_EQ(cache.Seed(same), cache.Seed(named));
  EXPECT_EQ(cache.Computed(), 3u);
  // Genre images are never cached.
  cache.Seed({.Level = Level::Genre, .GenreHue = 100});
  EXPECT_EQ(cache.Computed(), 3u);
  // Exactly the lifetime of an entry, so the entry for `cover` has run out by now.
  clock.Advance(std::chrono::hours(24 * 30));
  cache.Seed(cover);
  EXPECT_EQ(cache.Computed(), 4u);
  cache.Clear();
  cache.Seed(cover);
  EXPECT_EQ(cache.Computed(), 5u);
}

}  // namespace
}  // namespace sonavel::artwork
