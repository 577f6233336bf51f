// Render styles: colour references, fills, borders, text, state styles,
// the skin slider's drawing and the spin animation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "ui/engine/enginetest.h"
#include "ui/engine/styles.h"

namespace sonavel::ui {
namespace {

using enginetest::Package;
using enginetest::Rig;
using framework::Color;
using ::sonavel::testing::IsOk;
namespace testkit = framework::testkit;
namespace tk = framework::ui;

// A plan of the test package with these theme tokens.
skin::PlanPtr PlanWithTokens(Rig& rig, std::map<std::string, std::string> tokens) {
  // Loads the package with its ordinary tokens; the ones under test are put in afterwards, so the
  // compiler sees them but the loader does not.
  auto pkg = skin::LoadPackage(skin::skintest::Zip(Package(R"({"type":"box"})")),
                               skin::skintest::Options(rig.core->Registry()));
  EXPECT_THAT(pkg, IsOk());
  pkg->Skin.theme.tokens = std::move(tokens);
  skin::Compiler c(&rig.core->Registry());
  auto plan = c.Compile(std::make_shared<const skin::Package>(std::move(*pkg)), {}, {"ui.compose"});
  EXPECT_THAT(plan, IsOk());
  // A failed compile has been reported just above. The null plan then makes ResolveColor use theme
  // roles.
  return plan ? *plan : nullptr;
}

// Covers the three outcomes of a reference: the plan's literal value, the theme role or accent,
// and the empty colour.
TEST(StylesTest, ColourReferences) {
  Rig rig;
  const tk::Theme th = tk::Theme::Dark();
  // The table below keeps raw pointers into these plans, so both PlanPtrs must live until the loop
  // ends. "brand.ink" has no theme role, so its expected colour can come only from the plan.
  skin::PlanPtr alpha =
      PlanWithTokens(rig, {{"panel.text", "#11223344"}, {"brand.ink", "#ABCDEF"}});
  // Following the chain would give the accent; the expected text colour shows that the lookup
  // stops after one step.
  skin::PlanPtr chained = PlanWithTokens(rig, {{"panel.text", "token:control.accent"}});
  struct Case {
    const skin::Plan* plan;
    std::string ref;
    Color want;
  };
  const std::vector<Case> cases = {
      {nullptr, "token:panel.text", th.text},
      {alpha.get(), "token:panel.text", Color::Rgba(0x11, 0x22, 0x33, 0x44)},
      {chained.get(), "token:panel.text", th.text},
      {nullptr, "token:control.accent", th.accent},
      {alpha.get(), "token:brand.ink", Color::Rgb(0xAB, 0xCD, 0xEF)},
      {nullptr, "token:nobody.knows", th.accent},
      {nullptr, "token:meter.clip", th.danger},
      {nullptr, "token:meter.peak", th.warning},
      {nullptr, "token:status.live", th.success},
      {nullptr, "token:visualizer.secondary", th.mutedText},
      {nullptr, "token:panel.separator", th.border},
      {nullptr, "#0a0B0c", Color::Rgb(10, 11, 12)},
      {nullptr, "red", Color{}},
      {nullptr, "#fff", Color{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(engine::ResolveColor(c.plan, th, c.ref), c.want);
  }
}

// The plan is null and the colours are literals, so these results depend on neither tokens nor
// theme roles.
TEST(StylesTest, FillsBordersTextAndStates) {
  testkit::Harness h({.size = {200, 200}});
  const tk::Theme th = tk::Theme::Light();
  // "conic" is not a kind ApplyFill knows, which makes this the case for the linear fallback with
  // its angle kept.
  skin::Fill gradient{.gradient = skin::Gradient{
                          .kind = "conic", .angle = 45, .stops = {{0, "#000000"}, {1, "#FFFFFF"}}}};
  skin::Fill radial{
      .gradient = skin::Gradient{.kind = "radial", .stops = {{0, "#000000"}, {1, "#FFFFFF"}}}};
  skin::TextStyle text{.size = 12};
  h.Build([&](tk::Ctx& c) {
    engine::ApplyFill(c.Box("g"), nullptr, th, gradient);
    engine::ApplyFill(c.Box("r"), nullptr, th, radial);
    engine::ApplyBorder(c.Box("b0"), nullptr, th, skin::Border{.width = 0, .color = "#FF0000"});
    engine::ApplyBorder(c.Box("b2"), nullptr, th, skin::Border{.width = 2, .color = "#FF0000"});
    engine::ApplyShadows(c.Box("s"), nullptr, th,
                         {{.x = 1, .y = 2, .blur = 3, .color = "#000000", .inset = true}});
    // 12 × 1.5 = 18, while a scale of 0 counts as 1 and leaves 12.
    engine::ApplyTextStyle(c.Text("t15").Key("t15"), nullptr, th, text, {.textScale = 1.5});
    engine::ApplyTextStyle(c.Text("t0").Key("t0"), nullptr, th, text, {.textScale = 0});
  });
  EXPECT_EQ(h.Find("g").Fill().kind, framework::paint::Fill::Kind::Linear);
  EXPECT_EQ(h.Find("g").Fill().angle, 45);
  EXPECT_EQ(h.Find("r").Fill().kind, framework::paint::Fill::Kind::Radial);
  EXPECT_EQ(h.Find("b0").Style().border, framework::Insets{});
  EXPECT_EQ(h.Find("b2").Style().border, framework::Insets::All(2));
  ASSERT_EQ(h.Find("s").Style().shadows.size(), 1u);
  EXPECT_TRUE(h.Find("s").Style().shadows[0].inset);
  EXPECT_EQ(h.Find("t15").FontSize(), 18);
  EXPECT_EQ(h.Find("t0").FontSize(), 12);
}

// The rig's volume must not be above 5 here, since "enabledWhen" has to come out false; the last
// assertion confirms it. Install comes before Build because the view asks the engine for the
// surface while building.
TEST(StylesTest, ADisabledHoveredButtonTakesHoverThenDisabled) {
  Rig rig;
  ASSERT_TRUE(rig.core);
  ASSERT_THAT(
      rig.Install(Package(R"({"type":"column","children":[{"type":"button","id":"b","label":"B",
      "enabledWhen":"volume.value > 5",
      "states":{"hover":{"fill":{"color":"#FF0000"},"opacity":0.9},"disabled":{"opacity":0.4}}}]})")),
      IsOk());
  testkit::Harness h({.size = {200, 200}});
  h.Build(rig.View());
  // The button is already disabled, but that state sets only opacity, so no fill shows before the
  // hover.
  EXPECT_EQ(h.Find("main/home/b").Background(), Color{});
  h.Hover("main/home/b");
  // Hover's red stays because the disabled style has no fill, while its opacity of 0.4 replaces
  // hover's 0.9.
  EXPECT_EQ(h.Find("main/home/b").Background(), Color::Rgb(255, 0, 0));
  EXPECT_FLOAT_EQ(h.Find("main/home/b").Style().opacity, 0.4f);
  EXPECT_TRUE(h.Find("main/home/b").Disabled());
}

// Colours equal within what anti-aliasing at a shape's edge may change.
::testing::AssertionResult Near(Color got, Color want) {
  // The channels are compared as ints, so a negative difference cannot wrap. Against 200, a
  // channel of 208 passes and 209 fails.
  auto d = [](int a, int b) { return std::abs(a - b); };
  if (d(got.r, want.r) <= 8 && d(got.g, want.g) <= 8 && d(got.b, want.b) <= 8 &&
      d(got.a, want.a) <= 8) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got.ToHex() << " is not " << want.ToHex();
}

// The skin slider's drawing, read back from the rendered pixels.
TEST(StylesTest, SliderDrawing) {
  const tk::Theme th = tk::Theme::Light();
  // Draws one slider on a white page of its own, 40 high, which puts the slider's middle at y 20.
  // The white lets untouched pixels be told from the half-transparent track.
  auto draw = [&](float width, double value, double lo, double hi) {
    testkit::Harness h({.size = {240, 40}, .theme = th});
    h.Build([&](tk::Ctx& c) {
      c.Root().Background(Color::Rgb(255, 255, 255)).Children([&] {
        engine::DrawSlider(c.Box("s").Size(width, 40), nullptr, th, value, lo, hi);
      });
    });
    return h.Render();
  };
  const Color fill = th.accent, centre = th.text, ring = th.border;
  // 218 wide at 0.5: the usable width is 200 from x 9, the thumb at x 100 to 118.
  framework::image::Bitmap b = draw(218, 0.5, 0, 1);
  EXPECT_EQ(b.Pixel(50, 20), fill);           // the fill left of the thumb
  EXPECT_EQ(b.Pixel(109, 20), centre);        // the thumb's centre
  // The thumb spans y 11 to 29 and its centre y 13 to 27, so y 11 hits the ring's top row, where
  // the curved edge may blend with white.
  EXPECT_TRUE(Near(b.Pixel(109, 11), ring));  // its ring
  EXPECT_NE(b.Pixel(150, 20), fill);          // the track right of it
  EXPECT_NE(b.Pixel(150, 20), Color::Rgb(255, 255, 255));
  // The track covers only y 17 to 23.
  EXPECT_EQ(b.Pixel(150, 10), Color::Rgb(255, 255, 255));  // nothing above the track
  // Minimum equal to maximum: the thumb at the left end.
  b = draw(218, 7, 3, 3);
  // Value 7 differs from the bounds on purpose: without the range guard, 4 / 0 would be infinite
  // and clamp to 1, sending the thumb to the right end.
  EXPECT_EQ(b.Pixel(9, 20), centre);
  // 18 wide or narrower: nothing at all.
  b = draw(18, 0.5, 0, 1);
  // At width 18 the usable width is 0 and painting stops at once. Row 20 is where both track and
  // thumb would otherwise show.
  for (int x = 0; x < 18; ++x) EXPECT_EQ(b.Pixel(x, 20), Color::Rgb(255, 255, 255)) << x;
}

// A period of 2000 ms means 0.18 degrees per millisecond, which gives the angles expected below.
TEST(StylesTest, Spin) {
  Rig rig;
  ASSERT_TRUE(rig.core);
  ASSERT_THAT(rig.Install(Package(R"({"type":"column","children":[{"type":"box","id":"s",
      "effects":[{"kind":"spin","period":2000}]}]})")),
              IsOk());
  testkit::Harness h({.size = {100, 100}});
  h.Build(rig.View());
  EXPECT_EQ(h.Find("main/home/s").Style().transform.rotate, 0);
  // The spin asks for its next frame 33 ms ahead.
  EXPECT_EQ(h.NextFrameAt(), h.Now() + std::chrono::milliseconds(33));
  h.Advance(std::chrono::milliseconds(100));
  h.Build(rig.View());
  // 100 ms of 2000 is a twentieth of a turn, 18 degrees.
  EXPECT_FLOAT_EQ(h.Find("main/home/s").Style().transform.rotate, 18);
  h.Advance(std::chrono::milliseconds(300));  // a pause: no jump
  h.Build(rig.View());
  // Counting the 300 ms would have added 54 degrees and given 72.
  EXPECT_FLOAT_EQ(h.Find("main/home/s").Style().transform.rotate, 18);
  h.Advance(std::chrono::milliseconds(50));
  h.Build(rig.View());
  // Turning resumes from the held angle: 50 ms adds 9 to 18.
  EXPECT_FLOAT_EQ(h.Find("main/home/s").Style().transform.rotate, 27);
  // Reduced motion holds the angle and asks for no frames.
  rig.eng->SetPreferences([] { return skin::RenderPreferences{.ReduceMotion = true}; });
  h.Advance(std::chrono::milliseconds(50));
  h.Build(rig.View());
  // With motion allowed, these 50 ms would have brought it to 36.
  EXPECT_FLOAT_EQ(h.Find("main/home/s").Style().transform.rotate, 27);
  EXPECT_FALSE(h.NextFrameAt().has_value());
}

}  // namespace
}  // namespace sonavel::ui
