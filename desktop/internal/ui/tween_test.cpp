// Palette following and the tween: which palette a frame shows, the token
// cache, the OKLCH interpolation, and the hero cover rule.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/testkit/encode.h"
#include "ui/test_support.h"
#include "ui/tween.h"

namespace sonavel::ui {
namespace {

using std::chrono::milliseconds;
using testsupport::Station;

Color Hex(std::string_view s) { return parseHex(s); }

artwork::Seed CoverSeed(double hue, double luma) {
  artwork::Seed s;
  s.Hue = hue;
  s.Luma = luma;
  s.Level = artwork::Level::Cover;
  return s;
}

TEST(PickTest, ModeTokensStationAndSeed) {
  Panel p(nullptr, nullptr);
  catalog::Station rock = Station("st_1", "Rock FM", "rock");
  artwork::Tokens tok = CoverSeed(200, 0.3).Tokens(true);
  EXPECT_EQ(p.pick(&rock, true, 0, &tok), BasePalette(true)) << "mode 0 ignores everything";
  EXPECT_EQ(p.pick(nullptr, false, 1, &tok), PaletteFromTokens(tok)) << "tokens win";
  EXPECT_EQ(p.pick(nullptr, true, 1, nullptr), BasePalette(true));
  EXPECT_EQ(p.pick(&rock, true, 1, nullptr), GenrePalette("rock", true)) << "no Seed hook";
  // A light cover: mode 1 keeps the system's scheme, mode 2 turns it light.
  p.Seed = [](artwork::ListEdge) { return std::optional(CoverSeed(40, 0.8)); };
  // The cover's luma of 0.8 counts as light. The system scheme is dark in both calls, so the
  // differing results come from the mode alone.
  EXPECT_TRUE(p.pick(&rock, true, 1, nullptr).Dark);
  EXPECT_FALSE(p.pick(&rock, true, 2, nullptr).Dark);
  int runs = p.tokenRuns;
  p.pick(&rock, true, 2, nullptr);
  EXPECT_EQ(p.tokenRuns, runs) << "same seed and scheme: the cached tokens";
  // The dark tokens were already computed two picks earlier, yet they are computed again: the
  // cache holds one result, and the light one replaced them.
  p.pick(&rock, true, 1, nullptr);
  EXPECT_EQ(p.tokenRuns, runs + 1) << "the scheme changed";
  artwork::ListEdge asked = 0;
  p.ListEdge = [] { return artwork::kEdgeRight; };
  // The hook records the edge it is given and returns no seed. That checks in one call that
  // ListEdge is passed on and that pick then falls back to the genre palette.
  p.Seed = [&](artwork::ListEdge e) {
    asked = e;
    return std::optional<artwork::Seed>();
  };
  EXPECT_EQ(p.pick(&rock, true, 1, nullptr), GenrePalette("rock", true)) << "no seed";
  EXPECT_EQ(asked, artwork::kEdgeRight);
}

TEST(PickTest, ListPaletteTakesOnlyTheAccent) {
  Panel p(nullptr, nullptr);
  app::Model m;
  m.Current = Station("st_1", "Rock FM", "rock");
  Palette list = p.listPaletteIn(true, 1, m);
  Palette genre = GenrePalette("rock", true);
  // The accent pair comes from the station's genre while the panel colour stays that of the base
  // palette, and mode 0 drops the accent too.
  EXPECT_EQ(list.Accent, genre.Accent);
  EXPECT_EQ(list.AccentText, genre.AccentText);
  EXPECT_EQ(list.PanelSolid, BasePalette(true).PanelSolid);
  EXPECT_EQ(p.listPaletteIn(true, 0, m), BasePalette(true));
}

TEST(TweenTest, RetargetsFromWhereItStands) {
  Panel p(nullptr, nullptr);
  tk::Time t0 = framework::testkit::kStart;
  Palette a = BasePalette(true), b = GenrePalette("rock", true), c = GenrePalette("jazz", true);
  EXPECT_EQ(p.tween(true, t0, false, a), a) << "the first frame shows its target";
  EXPECT_EQ(p.tween(true, t0, false, b), a) << "a new target starts from the shown palette";
  Palette mid = p.tween(true, t0 + milliseconds(200), false, b);
  // 200 ms of 450 is a t of about 0.44. The comparison is exact, so tween has to arrive at the
  // same float fraction.
  EXPECT_EQ(mid, lerpPalette(a, b, 200.0f / 450));
  Palette shown = p.tween(true, t0 + milliseconds(200), false, c);
  EXPECT_EQ(shown, mid) << "a change mid-tween never jumps";
  // The retarget stores the shown palette as the new start and restarts the clock at 200 ms, so
  // the end moves to 200 + 450 = 650 ms.
  EXPECT_EQ(p.tw.from, mid);
  EXPECT_EQ(p.tween(true, t0 + milliseconds(650), false, c), c) << "450 ms after the change";
  EXPECT_EQ(p.tween(true, t0 + milliseconds(900), false, c), c);
}

TEST(TweenTest, SchemeSwitchAndReducedMotionJump) {
  Panel p(nullptr, nullptr);
  tk::Time t0 = framework::testkit::kStart;
  Palette a = BasePalette(true), b = GenrePalette("rock", true), d = BasePalette(false);
  p.tween(true, t0, false, a);
  p.tween(true, t0, false, b);
  EXPECT_EQ(p.tween(false, t0 + milliseconds(100), false, d), d) << "scheme switch: at once";
  // Equal ends mark the tween as settled, so the running blend from a to b is dropped rather than
  // resumed.
  EXPECT_EQ(p.tw.from, p.tw.to);
  // The scheme argument is unchanged from the call before, so only the reduced-motion flag can
  // explain the jump.
  EXPECT_EQ(p.tween(false, t0 + milliseconds(120), true, a), a) << "reduce motion: at once";
}

TEST(TweenTest, FramePaletteAsksForFramesOnlyWhileRunning) {
  framework::testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  Panel p(nullptr, nullptr);
  app::Model m;
  Palette shown;
  // The closure captures by reference and is run again by h.Frame(), so later changes to m and p
  // show up in the next frame and shown holds the latest palette.
  h.Build([&](tk::Ctx& c) { shown = p.framePalette(c, m, false); });
  EXPECT_EQ(shown, BasePalette(false));
  EXPECT_FALSE(h.NextFrameAt()) << "settled: no frames";
  m.Current = Station("st_1", "Rock FM", "rock");
  h.Frame();
  EXPECT_EQ(h.NextFrameAt(), h.Now() + milliseconds(16));
  // 460 ms is just past the 450 ms length. A frame is needed before the advance to start the tween
  // and another after it to show the end; the steps below follow the same pattern.
  h.Advance(milliseconds(460));
  h.Frame();
  EXPECT_EQ(shown, GenrePalette("rock", false));
  EXPECT_FALSE(h.NextFrameAt());
  p.ColorMode = [] { return 0; };
  h.Frame();
  h.Advance(milliseconds(500));
  h.Frame();
  EXPECT_EQ(shown, BasePalette(false)) << "mode 0";
  tk::Preferences prefs;
  prefs.highContrast = true;
  h.SetPrefs(prefs);
  // The hook is removed so that mode 0 can only come from the high-contrast preference.
  p.ColorMode = nullptr;
  h.Frame();
  h.Advance(milliseconds(500));
  h.Frame();
  EXPECT_EQ(shown, BasePalette(false).highContrast()) << "high contrast forces mode 0";
}

TEST(OklchTest, MixesThroughOklch) {
  Color grey = mixOKLCH(Hex("#FFFFFF"), Hex("#000000"), 0.5f);
  EXPECT_EQ(grey.r, grey.g);
  EXPECT_EQ(grey.g, grey.b) << "both ends achromatic: no hue swing";
  // Half way between white and black the lightness is 0.5; cubed, that is 0.125 in linear light,
  // which encodes to about 99 and not 128.
  EXPECT_NEAR(grey.r, 99, 3) << "OKLab's mid lightness";
  EXPECT_EQ(mixOKLCH(Hex("#FF0000"), Hex("#00FF00"), 0), Hex("#FF0000"));
  EXPECT_EQ(mixOKLCH(Hex("#FF0000"), Hex("#00FF00"), 1), Hex("#00FF00"));
  auto [Lr, Cr, hr] = toOKLCH(Hex("#FF0000"));
  for (float t : {0.25f, 0.5f, 0.75f}) {
    // The grey end has almost no chroma, so red's hue must hold at each step while the chroma
    // falls.
    Color c = mixOKLCH(Hex("#FF0000"), Hex("#808080"), t);
    auto [L, C, h] = toOKLCH(c);
    EXPECT_NEAR(h, hr, 1.5) << "red's hue kept at " << t;
    (void)L, (void)C;
  }
  // Blue to yellow passes the middle out of gamut: chroma drops, hue and
  // lightness stay what the mix asks for.
  auto [L1, C1, h1] = toOKLCH(Hex("#0000FF"));
  auto [L2, C2, h2] = toOKLCH(Hex("#FFFF00"));
  double dh = std::fmod(h2 - h1, 360);
  if (dh > 180) dh -= 360;
  if (dh < -180) dh += 360;
  double wantL = L1 + (L2 - L1) * 0.5, wantH = h1 + dh * 0.5, wantC = C1 + (C2 - C1) * 0.5;
  auto [r, g, b] = oklchToLinear(wantL, wantC, wantH);
  // Uses the same limits as InGamut. If the unreduced mix fitted, no chroma would be cut and the
  // comparison of Cm below would prove nothing.
  ASSERT_TRUE(r < -0.0001 || g < -0.0001 || b < -0.0001 || r > 1.0001 || g > 1.0001 || b > 1.0001)
      << "the fixture must leave the gamut";
  Color mid = mixOKLCH(Hex("#0000FF"), Hex("#FFFF00"), 0.5f);
  auto [Lm, Cm, hm] = toOKLCH(mid);
  EXPECT_NEAR(Lm, wantL, 0.01);
  EXPECT_LT(Cm, wantC);
  // Adding 720 keeps fmod's input positive, and the smaller of off and 360 - off is the distance
  // round the circle: 359 against 1 gives 358, hence 2.
  double off = std::fmod(hm - wantH + 720, 360);
  EXPECT_LT(std::min(off, 360 - off), 3) << "hue kept";
  // Alpha 0 and 255 meet at 127.5, which must round up.
  EXPECT_EQ(mixOKLCH(Color{255, 0, 0, 0}, Color{255, 0, 0, 255}, 0.5f).a, 128);
}

TEST(HeroCoverTest, BadgedCoversNeedASecureStorePage) {
  Panel p(nullptr, nullptr);
  // Runs each cache job inline on the calling thread, so the expectations need not wait for a
  // worker.
  p.coverCache().setRunner([](std::function<void()> job) { job(); });
  // Four bytes for each pixel of a 4 by 4 image.
  std::vector<uint8_t> px(4 * 4 * 4, 200);
  auto png = framework::testkit::EncodePng(4, 4, px);
  artwork::Image img;
  img.Level = artwork::Level::Cover;
  img.Data = artwork::Bytes(std::string(png.begin(), png.end()));
  img.Hash = "h1";
  img.StoreURL = "http://store.example/album";
  EXPECT_TRUE(p.heroCover(false, img)) << "an unbadged cover whatever its address";
  // Only the badge changes here, so the same address that was accepted above is now refused
  // because of it.
  img.Badge = true;
  EXPECT_FALSE(p.heroCover(false, img)) << "unencrypted store page";
  img.StoreURL = "HTTPS://store.example/album";
  EXPECT_FALSE(p.heroCover(false, img)) << "the scheme must be spelled in lower case";
  img.StoreURL = "https://store.example/album";
  EXPECT_TRUE(p.heroCover(false, img));
  EXPECT_FALSE(p.heroCover(true, img)) << "hidden";
  EXPECT_TRUE(secureURL("https://a.example"));
  // The right scheme is not enough: an address with an empty host is refused.
  EXPECT_FALSE(secureURL("https:///path"));
  EXPECT_FALSE(secureURL("ftp://a.example"));
}

}  // namespace
}  // namespace sonavel::ui
