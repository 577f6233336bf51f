// The palette: base palettes, derived palettes, readability, colour
// functions and the logo hue.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/testkit/encode.h"
#include "ui/palette.h"

namespace sonavel::ui {
namespace {

Color Hex(std::string_view s) { return parseHex(s); }

// Fills tightly packed rows of four bytes per pixel in RGBA order. The cast comes first, so the
// size is multiplied as size_t.
std::vector<uint8_t> Solid(int w, int h, Color c) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = c.r;
    rgba[i + 1] = c.g;
    rgba[i + 2] = c.b;
    rgba[i + 3] = c.a;
  }
  return rgba;
}

TEST(PaletteTest, BasePalettes) {
  EXPECT_EQ(BasePalette(true), basePalette(true)) << "dark Muted is readable as it is";
  Palette light = BasePalette(false);
  Palette table = basePalette(false);
  // The table's #6E6E73 has a lightness of 44.1; three steps down to 41.1 give #67676B.
  EXPECT_EQ(light.Muted, Hex("#67676B"));
  // Muted goes back to the table value, so the next comparison covers the remaining fields.
  light.Muted = table.Muted;
  EXPECT_EQ(light, table) << "only Muted changes";
  EXPECT_EQ(table.Sep, (Color{0, 0, 0, 0x14}));
  EXPECT_EQ(basePalette(true).Live, basePalette(true).Danger);
  EXPECT_NE(basePalette(false).Live, basePalette(false).Danger);
}

TEST(PaletteTest, GenreHuesAndPalettes) {
  struct Case {
    std::string_view id;
    double hue;
  } cases[] = {{"jazz", 208},     {"rock", 17},   {"pop", 333},     {"electronic", 262},
               {"classical", 39}, {"folk", 142},  {"hiphop", 26},   {"news", 215},
               {"sports", 175},   {"world", 193}, {"ambient", 243}, {"talk", 215},
               {"custom", 240}};
  // Exact comparison of doubles works because hexHue returns whole degrees. News and talk share a
  // colour and therefore a hue.
  for (const Case& c : cases) EXPECT_EQ(hexHue(genreOf(c.id).color), c.hue) << c.id;
  EXPECT_EQ(GenreHue("rock"), 17);
  EXPECT_EQ(GenreHue("custom"), -1);
  EXPECT_EQ(GenreHue(""), -1);
  EXPECT_EQ(GenrePalette("no-such-genre", true), GenrePalette("custom", true));
  EXPECT_EQ(GenrePalette("custom", false), HuePalette(false, 240));
  EXPECT_NE(GenrePalette("custom", false), BasePalette(false));
}

TEST(PaletteTest, ColourFunctions) {
  EXPECT_EQ(hexHue(Hex("#777777")), 0);
  EXPECT_EQ(hexHue(Hex("#FF0000")), 0);
  EXPECT_EQ(hexHue(Hex("#00FF00")), 120);
  EXPECT_EQ(hexHue(Hex("#0000FF")), 240);
  // The raw hue is -30.12 degrees, which becomes 329.88 and rounds to 330.
  EXPECT_EQ(hexHue(Hex("#FF0080")), 330) << "a negative red-branch hue wraps";
  EXPECT_DOUBLE_EQ(ratio(Hex("#FFFFFF"), Hex("#000000")), 21);
  EXPECT_DOUBLE_EQ(ratio(Hex("#336699"), Hex("#336699")), 1);
  EXPECT_EQ(composite(Color{255, 255, 255, 128}, Hex("#000000")), (Color{128, 128, 128, 255}));
  // 127.5 plus 0.5 gives 128, so exact halves go up.
  EXPECT_EQ(mix(Hex("#000000"), Hex("#FFFFFF"), 0.5f), (Color{128, 128, 128, 255}));
  EXPECT_EQ(mix(Hex("#000000"), Hex("#FFFFFF"), 7), Hex("#FFFFFF"));
  EXPECT_EQ(alphaOf(-1), 0);
  EXPECT_EQ(alphaOf(0.5f), 128);
  EXPECT_EQ(alphaOf(2), 255);
  EXPECT_EQ(hsl(0, 100, 50, 1), Hex("#FF0000"));
  // The fractions 0.2, 0.4 and 0.6 become 51, 102 and 153, and alpha 0.5 becomes 128.
  EXPECT_EQ(hsl(210, 50, 40, 0.5), (Color{51, 102, 153, 128}));
  EXPECT_EQ(onColor(0, 0, 10), Hex("#FFFFFF"));
  // Yellow has a luminance of about 0.93, so white would reach a contrast of only about 1.07.
  EXPECT_EQ(onColor(60, 100, 50), Hex("#0B0B0D"));
  EXPECT_EQ(dangerSub(basePalette(true)), Hex("#3A1D1F"));
  EXPECT_EQ(dangerSub(basePalette(false)), Hex("#FDECEC"));
}

TEST(PaletteTest, TokenPalettesKeepMutedReadable) {
  artwork::Tokens t;
  t.Dark = true;
  t.Accent = Hex("#5588FF");
  t.AccentText = Hex("#000000");
  t.PanelSolid = Hex("#202020");
  t.Text = Hex("#F0F0F0");
  t.Muted = Hex("#333333");  // unreadable on its own panel
  t.Separator = Color{255, 255, 255, 30};
  t.Field = Color{255, 255, 255, 20};
  t.Hover = Color{255, 255, 255, 18};
  Palette p = PaletteFromTokens(t);
  auto [h, s, l] = rgbHSL(p.Muted);
  // #333333 has a lightness of exactly 20, so anything above it proves that at least one step was
  // taken.
  EXPECT_GT(l, 20.0) << "lightened in dark mode";
  EXPECT_GE(ratio(p.Muted, p.PanelSolid), 4.5);
  EXPECT_EQ(p.Hairline.a, alphaOf(30.0f / 255 * 1.6f));
  EXPECT_EQ(p.Press.a, alphaOf(18.0f / 255 * 1.7f));
  EXPECT_EQ(p.Tert, mix(Hex("#333333"), Hex("#202020"), 0.45f)) << "from the token's Muted";
  t.Dark = false;
  t.PanelSolid = Hex("#F4F4F4");
  t.Muted = Hex("#DDDDDD");
  Palette lp = PaletteFromTokens(t);
  auto [h2, s2, l2] = rgbHSL(lp.Muted);
  // #DDDDDD starts at 86.7, so a value below 86 needs at least one step down.
  EXPECT_LT(l2, 86.0) << "darkened in light mode";
  // Tokens carry no live colour, so the base value for the new mode must show through.
  EXPECT_EQ(lp.Live, BasePalette(false).Live);
  (void)h, (void)s, (void)h2, (void)s2;
}

TEST(PaletteTest, HighContrastAndRowInks) {
  Palette p = BasePalette(true);
  Palette hc = p.highContrast();
  EXPECT_EQ(hc.Muted, composite(withAlpha(p.Text, 0.8f), p.PanelSolid));
  // The dark separator's alpha of 23 doubles to 46; the min mirrors the ceiling in alphaOf.
  EXPECT_EQ(hc.Sep.a, std::min(255, p.Sep.a * 2));
  EXPECT_EQ(hc.Accent, p.Accent);
  EXPECT_GE(ratio(listCurrentSub(p), currentTint(p)), 4.6);
  EXPECT_GE(ratio(coverCurrentSub(p), p.Accent), 4.6);
  Palette odd = p;
  // These two greys contrast at only about 1.1 even when fully opaque, so the search runs out and
  // must return AccentText unchanged.
  odd.Accent = Hex("#808080");
  odd.AccentText = Hex("#8A8A8A");  // never reaches 4.6
  EXPECT_EQ(coverCurrentSub(odd), odd.AccentText);
  EXPECT_EQ(compactSubInk(p), composite(withAlpha(p.Text, 0.78f), p.PanelSolid));
}

TEST(PaletteTest, PlaceholderColourIgnoresSpacesAndCase) {
  EXPECT_EQ(placeholderColor("  Jazz FM "), placeholderColor("jazz fm"));
  // The accented pair shows that lowering reaches beyond ASCII before the bytes are hashed.
  EXPECT_EQ(placeholderColor("ÉCOLE"), placeholderColor("école"));
  EXPECT_NE(placeholderColor("jazz fm"), placeholderColor("rock fm"));
  auto [h, s, l] = rgbHSL(placeholderColor("jazz fm"));
  // Rounding to 8-bit channels shifts the values a little, hence the tolerance of one point.
  EXPECT_NEAR(s, 55, 1);
  EXPECT_NEAR(l, 38, 1);
  (void)h;
}

TEST(LogoHueTest, DominantHue) {
  namespace testkit = framework::testkit;
  // A side of 64 gives a step of 2, so 1024 samples all land in bin 0, and its centre is 5 rather
  // than red's true hue of 0.
  auto red64 = testkit::EncodePng(64, 64, Solid(64, 64, Hex("#FF0000")));
  auto [hue, ok] = logoHue(red64);
  EXPECT_TRUE(ok);
  EXPECT_NEAR(hue, 5.0, 1e-9) << "the centre of its ten-degree bin";
  EXPECT_FALSE(logoHue(testkit::EncodePng(1, 1, Solid(1, 1, Hex("#FF0000")))).second)
      << "weight 1 is below 3";
  // Grey has no hue and the clear red below has no opacity, so both leave the total weight at
  // zero.
  EXPECT_FALSE(logoHue(testkit::EncodePng(64, 64, Solid(64, 64, Hex("#808080")))).second);
  EXPECT_FALSE(logoHue(testkit::EncodePng(64, 64, Solid(64, 64, Color{255, 0, 0, 0}))).second);
  EXPECT_FALSE(logoHue(std::vector<uint8_t>{1, 2, 3, 4}).second);
  // Two neighbouring bins pull the hue between their centres.
  std::vector<uint8_t> px;
  for (int i = 0; i < 64 * 64; ++i) {
    // The stripes are two pixels wide because sampling takes every second column; one-pixel
    // stripes would show it a single colour. Hues 122 and 135 fall in bins 12 and 13 with equal
    // weight, so the result lies midway between the centres 125 and 135.
    Color c = ((i % 64) / 2) % 2 ? hsl(122, 100, 50, 1) : hsl(135, 100, 50, 1);
    px.insert(px.end(), {c.r, c.g, c.b, 255});
  }
  auto [mixed, mok] = logoHue(testkit::EncodePng(64, 64, px));
  EXPECT_TRUE(mok);
  EXPECT_GT(mixed, 125);
  EXPECT_LT(mixed, 135);
}

}  // namespace
}  // namespace sonavel::ui
