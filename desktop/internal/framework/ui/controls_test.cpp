// Sliders, checkboxes, segmented buttons and drop-down selects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;

// A slider 200 px wide at x 20 (padding 10: a track from 30 to 210).
struct SliderView {
  float value = 0.5f;
  SliderOpts opts{.min = 0, .max = 1, .step = 0.05f};
  bool rtl = false;
  int changes = 0;
  bool pressed = false;
  void View(Ctx& c) {
    c.Root().Padding(20).Rtl(rtl).Align(Align::Start).Children([&] {
      El s = c.Slider("vol", value, opts).Label("Volume");
      if (opts.vertical) {
        s.Height(200).Padding(10, 0);
      } else {
        s.Width(200).Padding(0, 10);
      }
      if (s.Changed()) ++changes;
      pressed = s.Pressed();
    });
  }
};

TEST(ControlsTest, SliderMovesByKeys) {
  struct Case {
    bool rtl, vertical;
    int32_t key;
    uint32_t mods;
    float from, want;
  } cases[] = {
      {false, false, key::Right, 0, 0.5f, 0.55f},
      {false, false, key::Left, 0, 0.5f, 0.45f},
      {true, false, key::Left, 0, 0.5f, 0.55f},  // mirrored
      {false, true, key::Up, 0, 0.5f, 0.55f},
      {false, false, key::Up, 0, 0.98f, 1.0f},  // clamped
      {false, false, key::Home, 0, 0.5f, 0.0f},
      {false, false, key::End, 0, 0.5f, 1.0f},
      {false, false, key::PageDown, 0, 0.7f, 0.2f},
  };
  for (const Case& k : cases) {
    Harness h;
    SliderView v;
    v.rtl = k.rtl;
    v.opts.vertical = k.vertical;
    v.value = k.from;
    h.Build([&](Ctx& c) { v.View(c); });
    h.PressKey(key::Tab);
    ASSERT_EQ(h.Focused(), "vol");
    h.PressKey(k.key, k.mods);
    EXPECT_NEAR(v.value, k.want, 1e-5) << k.rtl << k.vertical << " key " << k.key;
    EXPECT_EQ(v.changes, 1);
  }
}

TEST(ControlsTest, SliderFollowsPressAndDrag) {
  Harness h;
  SliderView v;
  h.Build([&](Ctx& c) { v.View(c); });
  h.Frame();  // the track is known from a layout
  Rect r = *h.Shown("vol");
  float y = r.y + r.h / 2;
  h.PointerDown({30 + 180 * 0.25f, y});
  EXPECT_NEAR(v.value, 0.25f, 1e-5) << "a press puts the value under the pointer";
  EXPECT_TRUE(v.pressed);
  h.MoveTo({30 + 180 * 0.61f, y});
  EXPECT_NEAR(v.value, 0.6f, 1e-5) << "snapped to the step";
  h.MoveTo({400, y});
  EXPECT_NEAR(v.value, 1.0f, 1e-5) << "past the end: the maximum";
  h.PointerUp({400, y});
  EXPECT_FALSE(v.pressed);
  EXPECT_EQ(v.changes, 3);
  // A vertical slider has its maximum at the top.
  Harness hv;
  SliderView w;
  w.opts.vertical = true;
  hv.Build([&](Ctx& c) { w.View(c); });
  hv.Frame();
  Rect vr = *hv.Shown("vol");
  hv.PointerDown({vr.x + vr.w / 2, vr.y + 10 + 180 * 0.2f});
  EXPECT_NEAR(w.value, 0.8f, 1e-5);
}

TEST(ControlsTest, SliderWheelAndAccessibleValue) {
  Harness h;
  SliderView v;
  v.opts.wheelStep = 0.05f;
  h.Build([&](Ctx& c) { v.View(c); });
  h.Frame();
  h.Scroll("vol", 0, 40);  // scrolling down lowers it
  EXPECT_NEAR(v.value, 0.45f, 1e-5);
  h.Frame();
  EXPECT_THAT(h.AccessOutline(), ::testing::HasSubstr("slider \"Volume\" = 0.45 [focusable]"));
}

TEST(ControlsTest, CheckboxTogglesOncePerClickAndBySpace) {
  Harness h;
  bool on = false;
  int changes = 0;
  h.Build([&](Ctx& c) {
    if (c.Checkbox("auto", on, "Launch at login").Changed()) ++changes;
  });
  h.Click("auto");
  EXPECT_TRUE(on);
  h.Frame();
  h.Frame();
  EXPECT_EQ(changes, 1) << "reported in the frame of the click only";
  h.PressKey(key::Space);  // focused by the click
  EXPECT_FALSE(on);
  EXPECT_EQ(changes, 2);
  EXPECT_THAT(h.AccessOutline(), ::testing::HasSubstr("check box \"Launch at login\""));
}

TEST(ControlsTest, SegmentedAndSelect) {
  Harness h({.size = {360, 400}});
  int seg = 0, sel = 1;
  int segChanges = 0, selChanges = 0;
  std::vector<std::string> kinds = {"All", "Radio", "Podcasts"};
  std::vector<std::string> langs = {"English", "Русский", "한국어", "中文"};
  h.Build([&](Ctx& c) {
    if (c.Segmented("seg", seg, kinds).Changed()) ++segChanges;
    if (c.Select("lang", sel, langs).Width(200).Changed()) ++selChanges;
  });
  h.Click("seg:2");
  EXPECT_EQ(seg, 2);
  EXPECT_EQ(segChanges, 1);
  EXPECT_TRUE(h.Find("seg:2").Selected());
  h.Click("lang");
  ASSERT_TRUE(h.Find("lang:menu").Exists()) << "the select's menu opened";
  EXPECT_TRUE(h.Find("lang:menu/1").Checked()) << "the current option carries the mark";
  h.Click("lang:menu/2");
  EXPECT_EQ(sel, 2);
  EXPECT_EQ(selChanges, 1);
  h.Frame();
  EXPECT_FALSE(h.Find("lang:menu").Exists());
  EXPECT_EQ(h.Find("lang").Label(), "한국어");
}

// A slider held still asks for no frames of its own: neither while the
// button is held, nor when its release never comes (the window missed it).
TEST(ControlsTest, SliderHeldStillAsksForNoFrames) {
  Harness h;
  SliderView v;
  h.Build([&](Ctx& c) { v.View(c); });
  Point p{120, 32};  // the middle of the track (see SliderView)
  h.PointerDown(p);
  h.MoveTo({p.x + 40, p.y});  // past the slop: a drag, the value follows
  h.Frame();
  ASSERT_TRUE(v.pressed);
  ASSERT_GT(v.changes, 0);
  h.Frame();  // the pointer has not moved since
  h.Frame();
  EXPECT_FALSE(h.NextFrameAt().has_value()) << "a frame asked for with nothing changing";
  h.PointerUp({p.x + 40, p.y});
  h.Frame();
  EXPECT_FALSE(v.pressed);
  EXPECT_FALSE(h.NextFrameAt().has_value());
}

}  // namespace
}  // namespace sonavel::framework::ui
