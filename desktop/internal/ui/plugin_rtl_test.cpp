// The video stage's bars in a right-to-left layout, with Arabic texts from
// the plugin: the control row runs from the right, the previous
// and next buttons trade icons, the seek and volume tracks fill from the
// right; and the golden image of the mirrored window.
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/plugin_test_fakes.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using framework::Rect;
using std::chrono::seconds;

// Four colour bands as the picture.
struct bands : tk::VideoSurface {
  framework::image::Bitmap b;
  bands() {
    std::vector<uint32_t> px(320 * 180);
    const uint32_t c[] = {0xffd03030u, 0xff30a050u, 0xff3050d0u, 0xffe0c040u};
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 320; ++x) px[size_t(y * 320 + x)] = c[x / 80];
    b = framework::image::Bitmap::FromPremultiplied(320, 180, std::move(px));
  }
  framework::image::Bitmap CurrentFrame() const override { return b; }
  double FrameRate() const override { return 25; }
  bool Playing() const override { return false; }
};
class pictured : public rateEngine {
 public:
  using rateEngine::rateEngine;
  std::shared_ptr<const tk::VideoSurface> Surface() override { return pic; }
  std::shared_ptr<bands> pic = std::make_shared<bands>();
};

struct cmds : PluginWindowCommands, PluginWindowFullScreen, PluginWindowPiP {
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&) override {}
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
  void ToggleFullScreen(const std::string&) override {}
  void ToggleVideoPiP(const std::string&) override {}
  bool VideoPiPActive(const std::string&) override { return false; }
};

// One laid-out and painted window, left to right or mirrored.
struct shot {
  framework::image::Bitmap img;
  Rect prev, next, play, seek, vol, mute;
  uint64_t prevIcon = 0, nextIcon = 0;  // the drawings the step buttons show
};

// The drawing of the icon inside a button.
uint64_t iconOf(const testkit::Element& button) {
  for (const testkit::Element& e : button.Children()) {
    if (const auto* icon = std::get_if<framework::ui::IconContent>(&e.Node()->content)) {
      return icon->svg.Id();
    }
    if (uint64_t id = iconOf(e)) return id;
  }
  return 0;
}

class PluginRtl : public ::testing::Test {
 protected:
  PluginRtl() {
    PluginView player{.Package = "tv", .ID = "player", .Type = "video.player/1"};
    player.Video =
        std::make_shared<PluginVideoView>(PluginVideoView{.URL = "https://v.example/a.mp4",
                                                          .Title = "الحلقة 12: قطارات الليل",
                                                          .HasPrevious = true,
                                                          .HasNext = true});
    PluginView list{
        .Package = "tv",
        .ID = "list",
        .Type = "list.rows/1",
        .Rows = {
            {.ID = "a", .Title = "الحلقة 12: قطارات الليل", .Subtitle = "اليوم", .Value = "42:10"},
            {.ID = "b", .Title = "الحلقة 11: الموانئ", .Value = "38:55"}}};
    model.Package = "tv";
    model.Views = {player, list};
    video.Apply(model);
    video.SetVolume(0.8);
    eng->dur = seconds(2530);
    eng->pos = seconds(754);
    eng->playing = false;  // paused: the bars stay
  }

  shot take(bool rtl) {
    testkit::Harness h({.size = {960, 640}, .language = "ar"});
    PluginWindow w([&] { return model; }, &cmd, &video);
    auto view = [&](tk::Ctx& c) {
      if (rtl) c.Root().Rtl();
      w.View(c);
    };
    h.Build(view);
    h.Build(view);  // the measured stage
    shot s{.img = h.Render(),
           .prev = h.Find("pvprev").Bounds(),
           .next = h.Find("pvnext").Bounds(),
           .play = h.Find("pvplay").Bounds(),
           .seek = h.Find("pvseek").Bounds(),
           .vol = h.Find("pvvol").Bounds(),
           .mute = h.Find("pvmute").Bounds(),
           .prevIcon = iconOf(h.Find("pvprev")),
           .nextIcon = iconOf(h.Find("pvnext"))};
    if (rtl) {
      EXPECT_TRUE(testkit::MatchesGolden(s.img, "testdata/plugin-window-960-rtl-ar.png"));
    }
    return s;
  }

  std::shared_ptr<scripted> eng;
  cmds cmd;
  PluginVideoController video{
      [this](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        eng = std::make_shared<scripted>();
        return std::make_unique<pictured>(eng);
      },
      &cmd};
  PluginWindowModel model;
};

// The knob's centre on a track: the middle of the white run across the
// track's middle line.
float knobAt(const framework::image::Bitmap& img, const Rect& r) {
  int y = int(r.y + r.h / 2);
  float sum = 0;
  int n = 0;
  for (int x = int(r.x); x < int(r.Right()); ++x) {
    framework::Color c = img.Pixel(x, y);
    if (c.r > 235 && c.g > 235 && c.b > 235) sum += float(x), ++n;
  }
  return n > 0 ? sum / float(n) + 0.5f : -1;
}

TEST_F(PluginRtl, BarsMirror) {
  shot ltr = take(false);
  shot rtl = take(true);
  const float W = 960;
  // The stage is narrow (under 600): the seek row above the buttons. Left
  // to right: previous, play, next; mirrored, the same order from the right.
  EXPECT_LT(ltr.seek.Bottom(), ltr.play.y);
  EXPECT_LT(ltr.prev.x, ltr.play.x);
  EXPECT_LT(ltr.play.x, ltr.next.x);
  EXPECT_GT(rtl.prev.x, rtl.play.x);
  EXPECT_GT(rtl.play.x, rtl.next.x);
  for (auto [l, r] : {std::pair{ltr.prev, rtl.prev},
                      {ltr.play, rtl.play},
                      {ltr.seek, rtl.seek},
                      {ltr.vol, rtl.vol},
                      {ltr.mute, rtl.mute}}) {
    EXPECT_NEAR(r.x, W - l.Right(), 1) << "mirrored place";
    EXPECT_NEAR(r.w, l.w, 1);
  }
  // The previous button draws the icon the next one draws left to right.
  ASSERT_NE(ltr.prevIcon, 0u);
  ASSERT_NE(ltr.nextIcon, 0u);
  EXPECT_NE(ltr.prevIcon, ltr.nextIcon);
  EXPECT_EQ(rtl.prevIcon, ltr.nextIcon);
  EXPECT_EQ(rtl.nextIcon, ltr.prevIcon);
  // 754 s of 2530 and volume 0.8: the knobs lie as far from the right edge
  // as they lie from the left edge left to right.
  float seekL = knobAt(ltr.img, ltr.seek), seekR = knobAt(rtl.img, rtl.seek);
  ASSERT_GT(seekL, 0);
  ASSERT_GT(seekR, 0);
  EXPECT_NEAR(seekL - ltr.seek.x, rtl.seek.Right() - seekR, 1.5);
  EXPECT_LT(seekL - ltr.seek.x, ltr.seek.w / 2) << "under a third played: near the start";
  float volL = knobAt(ltr.img, ltr.vol), volR = knobAt(rtl.img, rtl.vol);
  ASSERT_GT(volL, 0);
  ASSERT_GT(volR, 0);
  EXPECT_NEAR(volL - ltr.vol.x, rtl.vol.Right() - volR, 1.5);
  // The played part fills from the knob to the right end.
  framework::Color played =
      rtl.img.Pixel(int(rtl.seek.Right()) - 12, int(rtl.seek.y + rtl.seek.h / 2));
  framework::Color rest = rtl.img.Pixel(int(rtl.seek.x) + 12, int(rtl.seek.y + rtl.seek.h / 2));
  EXPECT_NE(played, rest);
  EXPECT_EQ(played, ltr.img.Pixel(int(ltr.seek.x) + 12, int(ltr.seek.y + ltr.seek.h / 2)));
}

}  // namespace
}  // namespace sonavel::ui
