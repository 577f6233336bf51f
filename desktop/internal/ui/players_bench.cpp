// The cost of the player views: one frame built, laid out and painted at
// 360 × 620 over the 1,000-station seed list (the goal: under 4 ms at 1×
// and 8 ms at 2×) for the expanded hero with the file player while the
// knob is dragged, a cover cross-fade in the expanded hero, the list
// view's strip over its backdrop, and the side page with 24 notes blocks
// and 30 up-next rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "ui/panel.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::CallLog;
using testsupport::Commanded;
using testsupport::SeedStations;

struct Seek : virtual CallLog, seekAter {
  void SeekAt(uint64_t, base::Duration) override {}
};
struct Queue : virtual CallLog, queueCommands {
  void ClearQueue() override {}
  void QueueEpisodeLast(const std::string&) override {}
  void QueueEpisodeNext(const std::string&) override {}
  void RemoveFromQueue(const std::string&) override {}
};
struct Speed : virtual CallLog, speedSetter {
  void SetSpeed(double) override {}
};
using Shell = Commanded<Seek, Queue, Speed>;

// The scenarios, as the benchmark's first argument.
enum Scenario : int { kKnobDrag = 0, kCoverFade = 1, kListStrip = 2, kSidePage = 3 };

FileNow Episode() {
  FileNow f;
  f.Kind = fileEpisode;
  f.ID = "ep-1";
  f.Title = "Tones and how to hear them";
  f.Show = "The Test Show";
  f.ShowKey = "show-1";
  f.Position = seconds(10);
  f.Duration = seconds(3600);
  f.State = playback::State::kPlaying;
  f.Link = "https://example.org/ep/1";
  using contracts::podcasts::Block;
  using contracts::podcasts::Run;
  for (int i = 0; i < 24; i++) {
    Block b;
    b.Kind = i % 3 == 0 ? "p" : "li";
    b.List = b.Kind == "li" ? "ol" : "";
    b.Number = i;
    b.Depth = i % 2;
    b.Runs = {Run{.Text = "At 12:" + std::to_string(10 + i) + " the tone rises, then "},
              Run{.Text = "falls", .Bold = true},
              Run{.Text = "read more",
                  .Link = contracts::podcasts::Link{"https://example.org/n", "example.org"}}};
    f.Blocks.push_back(b);
  }
  return f;
}

// A 600 px cover of one colour, as the Cover hook hands it over.
artwork::Image Cover(uint8_t v) {
  std::vector<uint8_t> px(600 * 600 * 4, v);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  auto png = framework::paint::EncodePng(Bitmap::FromRgba(600, 600, px));
  artwork::Image img;
  img.Level = artwork::Level::Cover;
  img.Data = artwork::Bytes(png ? *png : std::string());
  img.Hash = "cover" + std::to_string(v);
  return img;
}

struct Rig {
  Shell cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  explicit Rig(float scale) : h({.size = {360, 620}, .scale = scale}) {
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  }
  void Build() {
    h.Build([this](tk::Ctx& c) { panel.View(c); });
  }
  void Frame() {
    h.Advance(milliseconds(16));
    Build();
    benchmark::DoNotOptimize(h.Render());
  }
};

void BM_PlayerFrame(benchmark::State& state) {
  int scenario = int(state.range(0));
  Rig r(float(state.range(1)));
  const std::vector<catalog::Station>& all = SeedStations();
  r.model.Stations = app::SharedList<catalog::Station>(all);
  std::vector<std::string> favs;
  for (size_t i = 0; i < 40; i++) favs.push_back(all[i].ID);
  r.model.Favorites = app::SharedList<std::string>(favs);
  r.model.Recent = {favs[1], favs[2], favs[3], favs[4], favs[5], favs[6]};
  r.model.Current = all[3];
  r.model.Playback.State = playback::State::kPlaying;
  r.model.Playback.Stage = playback::Stage::kPlaying;
  r.model.Playback.StationID = all[3].ID;
  r.model.Playback.Title = "Miles Davis - So What";
  r.model.Playback.Gen = 7;
  if (scenario == kKnobDrag || scenario == kSidePage) {
    FileNow file = Episode();
    r.model.Playback.Kind = playback::ContentKind::kEpisode;
    r.model.Playback.Local = true;
    r.model.Playback.Position = file.Position;
    r.model.Playback.Duration = file.Duration;
    r.panel.File = [file] { return std::optional<FileNow>(file); };
    PodView view;
    for (int i = 0; i < 30; i++) view.UpNext.push_back({.Key = "q" + std::to_string(i)});
    r.panel.Pod = [view] { return std::optional<PodView>(view); };
  }
  if (scenario == kListStrip) r.panel.PanelView = [] { return std::string("list"); };
  r.Build();
  r.h.Frame();
  if (scenario != kListStrip) {
    r.h.PressKey('l', tk::kModCtrl);
    r.h.Frame();
  }
  if (scenario == kSidePage) {
    r.panel.pager.goTo(1, r.h.Now());
    r.h.RunFor(milliseconds(400));
  }
  framework::Rect knob;
  if (scenario == kKnobDrag) {
    framework::Rect s = r.h.Find("ffull-seek").Bounds();
    knob = {s.x + 8 + (10.0f / 3600) * (s.w - 16), s.y + s.h / 2, s.w, 0};
    r.h.PointerDown({knob.x, knob.y});
  }
  // The cover cross-fade: the station's cover changes between two
  // pictures every 28 frames, each change a new 450 ms fade (decoded off
  // the frame, as in the program).
  artwork::Image covers[2] = {Cover(40), Cover(200)};
  int shown = 0;
  if (scenario == kCoverFade) {
    r.panel.Cover = [&] { return covers[shown]; };
    r.panel.coverCache().setRunner([](std::function<void()> job) { job(); });
    r.Frame();
    shown = 1;
    r.Frame();
    shown = 0;
    r.Frame();  // both decoded: the cache holds one, so keep decoding inline
  }
  int n = 0;
  for (auto _ : state) {
    if (scenario == kKnobDrag) {
      float x = knob.x + float(n % 200);
      r.h.Inject({.kind = tk::InputEvent::Kind::PointerMove, .pos = {x, knob.y}});
    }
    if (scenario == kCoverFade && n % 28 == 0) {
      state.PauseTiming();
      shown = 1 - shown;
      // The new cover decodes before the timed frame, as the worker would.
      benchmark::DoNotOptimize(r.panel.coverBitmap(covers[shown]));
      state.ResumeTiming();
    }
    r.Frame();
    n++;
  }
}

}  // namespace
}  // namespace sonavel::ui

BENCHMARK(sonavel::ui::BM_PlayerFrame)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}})
    ->ArgNames({"scenario", "scale"})
    ->Unit(benchmark::kMillisecond);
