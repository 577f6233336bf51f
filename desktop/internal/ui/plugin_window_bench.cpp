// Frames of the plugin window on the headless harness, built, laid out and
// painted at 1×: the video stage with its bars and the blurred copy of the
// picture (goal: under 8 ms), the stage with its bars hidden (under 4 ms),
// and a window holding a list of 500 rows (under 4 ms).
#include <benchmark/benchmark.h>

#include "framework/testkit/harness.h"
#include "ui/plugin_test_fakes.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

// A 640 × 360 picture that counts as playing.
struct picture : framework::ui::VideoSurface {
  framework::image::Bitmap b;
  picture() {
    std::vector<uint32_t> px(640 * 360);
    // Fills the picture with noise instead of one flat colour. The alpha byte is forced to 255, so
    // whatever lands in the colour bytes is valid premultiplied data: pixel 0 is 0xff000000, pixel
    // 1 is 0xff9e3779.
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xff000000u | uint32_t(i * 2654435761u >> 8);
    b = framework::image::Bitmap::FromPremultiplied(640, 360, std::move(px));
  }
  framework::image::Bitmap CurrentFrame() const override { return b; }
  double FrameRate() const override { return 25; }
  bool Playing() const override { return true; }
};

// Adds a picture to the scripted engine, so the stage has a frame to paint.
class surfaced : public rateEngine {
 public:
  using rateEngine::rateEngine;
  std::shared_ptr<const framework::ui::VideoSurface> Surface() override { return pic; }
  std::shared_ptr<picture> pic = std::make_shared<picture>();
};

// Accepts each report and action and does nothing. It offers full screen and picture in picture,
// so the casts to those two succeed, while the casts for AirPlay and for moving the small window
// give null. `VideoPiPActive` must stay false, or the window would draw the placeholder card
// instead of the stage being measured.
struct none : PluginWindowCommands, PluginWindowFullScreen, PluginWindowPiP {
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&) override {}
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
  void ToggleFullScreen(const std::string&) override {}
  void ToggleVideoPiP(const std::string&) override {}
  bool VideoPiPActive(const std::string&) override { return false; }
};

void BM_StageFrame(benchmark::State& state) {
  const bool bars = state.range(0) != 0;
  testkit::Harness h({.size = {560, 640}});
  none cmd;
  // Shared with the engine the controller opens, so the benchmark can still change position and
  // play state after handing that engine over.
  auto eng = std::make_shared<scripted>();
  PluginVideoController video(
      [&](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        return std::make_unique<surfaced>(eng);
      },
      &cmd);
  PluginWindowModel m{.Package = "tv"};
  PluginView v{.Package = "tv", .ID = "player", .Type = "video.player/1"};
  v.Video = std::make_shared<PluginVideoView>(
      PluginVideoView{.URL = "https://v.example/a.mp4", .Title = "A clip", .HasNext = true});
  // The view is copied here, so its `Video` has to be set before this line.
  m.Views = {v};
  video.Apply(m);
  eng->dur = std::chrono::seconds(600);
  eng->playing = !bars;  // a paused video keeps its bars
  PluginWindow w([&] { return m; }, &cmd, &video);
  auto view = [&](framework::ui::Ctx& c) { w.View(c); };
  h.Build(view);
  h.RunFor(std::chrono::seconds(3));  // the bars of a playing video are gone
  for (auto _ : state) {
    // The position and the harness clock advance by the same 40 ms, one picture at 25 frames a
    // second, so each measured frame shows a new playback time.
    eng->pos += std::chrono::milliseconds(40);
    h.Advance(std::chrono::milliseconds(40));
    h.Build(view);
    benchmark::DoNotOptimize(h.Render());
  }
}
BENCHMARK(BM_StageFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Measures build and paint of a list without a video; the null controller also skips the poll. The
// first iteration has no last bounds and builds all 500 rows, while later ones can replace distant
// rows with plain boxes.
void BM_ListWindowFrame(benchmark::State& state) {
  testkit::Harness h({.size = {560, 640}});
  none cmd;
  PluginWindowModel m{.Package = "tv"};
  PluginView list{.Package = "tv", .ID = "list", .Type = "list.rows/1"};
  for (int i = 0; i < 500; ++i) {
    // The IDs must differ, because each becomes an element key under which the row's last bounds
    // are found. Row 17 gets "r17" and the value "12:37".
    list.Rows.push_back({.ID = std::string("r").append(std::to_string(i)),
                         .Title = std::string("Episode ").append(std::to_string(i)),
                         .Subtitle = "A subtitle of the row",
                         .Value = std::string("12:3").append(std::to_string(i % 10))});
  }
  m.Views = {list};
  PluginWindow w([&] { return m; }, &cmd, nullptr);
  for (auto _ : state) {
    h.Build([&](framework::ui::Ctx& c) { w.View(c); });
    benchmark::DoNotOptimize(h.Render());
  }
}
BENCHMARK(BM_ListWindowFrame)->Unit(benchmark::kMillisecond);

// Uses the same list as the frame benchmark but never calls `Render`, so the difference between
// the two results is the cost of rendering.
void BM_ListWindowBuild(benchmark::State& state) {
  testkit::Harness h({.size = {560, 640}});
  none cmd;
  PluginWindowModel m{.Package = "tv"};
  PluginView list{.Package = "tv", .ID = "list", .Type = "list.rows/1"};
  for (int i = 0; i < 500; ++i) {
    list.Rows.push_back({.ID = std::string("r").append(std::to_string(i)),
                         .Title = std::string("Episode ").append(std::to_string(i)),
                         .Subtitle = "A subtitle of the row",
                         .Value = std::string("12:3").append(std::to_string(i % 10))});
  }
  m.Views = {list};
  PluginWindow w([&] { return m; }, &cmd, nullptr);
  for (auto _ : state) h.Build([&](framework::ui::Ctx& c) { w.View(c); });
}
BENCHMARK(BM_ListWindowBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
