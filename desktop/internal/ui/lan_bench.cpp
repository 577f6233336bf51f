// The cost of the Library tab: one frame built, laid out and painted at
// 360 × 620 for the albums list of 50,000 items scrolled a page per frame
// (the goal: under 4 ms at 1× and 8 ms at 2×) and for a folder page of
// 2,000 tracks, the browse state's cap (under 16 ms at 1×); and the cover
// decode of a 4000 × 3000 JPEG and a 2048 × 2048 PNG against ImageMagick's
// `convert FILE -thumbnail 320x320 rgba:/dev/null` on the same files in the
// same run (ours must be no slower).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "framework/testkit/encode.h"
#include "framework/testkit/harness.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;

struct Rig {
  testsupport::LANCommands cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  std::shared_ptr<const app::LANView> view;
  explicit Rig(float scale) : h({.size = {360, 620}, .scale = scale}) {
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    panel.LAN = [this] { return view; };
    auto lm = std::make_shared<app::LANModel>();
    lm->Server = "ok";
    model.LAN = lm;
  }
  void Build() {
    h.Build([this](tk::Ctx& c) { panel.View(c); });
  }
  void Frame() {
    h.Advance(milliseconds(16));
    h.Frame();
    benchmark::DoNotOptimize(h.Render());
  }
};

void BM_LanAlbumsFrame(benchmark::State& state) {
  Rig r(float(state.range(0)));
  auto v = std::make_shared<app::LANView>();
  v->Host = "nas.local:8443";
  v->TrackCount = 500000;
  for (int i = 0; i < 50000; ++i) {
    v->Albums.Items.push_back(
        testsupport::Item(fmt::format("al{}", i), fmt::format("Album number {}", i),
                          fmt::format("Artist {} · {}", i % 977, 1970 + i % 50)));
  }
  r.view = v;
  r.panel.tab = tabLibrary;
  static_cast<lanScreens&>(*r.panel.screens).lan.chip = "albums";
  r.Build();
  float page = 620;
  float y = 0;
  for (auto _ : state) {
    y += page;
    if (y > 50000 * 52 - 2000) y = 0;
    r.panel.scroll.offset.y = y;
    r.Frame();
  }
}
BENCHMARK(BM_LanAlbumsFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LanFolderPageFrame(benchmark::State& state) {
  Rig r(1);
  auto v = std::make_shared<app::LANView>();
  app::LANPageView page{.Kind = "folder", .ID = "f1", .Title = "Everything"};
  for (int i = 0; i < 2000; ++i) {
    page.Tracks.push_back(
        {.Track = testsupport::Track(fmt::format("t{}", i), fmt::format("Track {}", i),
                                     fmt::format("Artist {}", i % 31), "", 200)});
  }
  v->Pages = {page};
  r.view = v;
  static_cast<lanScreens&>(*r.panel.screens).pg = pageState{.kind = pageLAN, .key = "f1"};
  r.Build();
  for (auto _ : state) r.Frame();
}
BENCHMARK(BM_LanFolderPageFrame)->Unit(benchmark::kMillisecond);

// The local files list of 10,000 rows scrolled a page per frame; the list
// is the same on every frame, as the shell's is while no row changes.
struct benchFiles : testsupport::FakeCommands, localLister {
  app::SharedList<localRow> rows;
  std::optional<app::SharedList<localRow>> LocalRows() override { return rows; }
};

void BM_LocalFilesFrame(benchmark::State& state) {
  benchFiles cmd;
  std::vector<localRow> rows;
  for (int i = 0; i < 10000; ++i) {
    localRow r;
    r.Index = i;
    r.Display = fmt::format("Track {} of the big folder", i);
    r.Artist = fmt::format("Artist {}", i % 97);
    r.Album = fmt::format("Album {}", i % 331);
    r.Playing = r.Current = i == 5;
    rows.push_back(r);
  }
  cmd.rows = app::SharedList<localRow>(std::move(rows));
  testkit::Harness h({.size = {360, 620}, .scale = float(state.range(0))});
  Panel panel([] { return app::Model{}; }, &cmd);
  panel.Podcasts = [] { return false; };
  panel.SourceCategories = [] { return false; };
  panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  panel.tab = tabMy;
  panel.mySeg = 3;
  h.Build([&](tk::Ctx& c) { panel.View(c); });
  float y = 0;
  for (auto _ : state) {
    y += 620;
    if (y > 10000 * 52 - 2000) y = 0;
    panel.scroll.offset.y = y;
    h.Advance(milliseconds(16));
    h.Frame();
    benchmark::DoNotOptimize(h.Render());
  }
}
BENCHMARK(BM_LocalFilesFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A picture with detail, so the JPEG is as large as a camera's.
std::vector<uint8_t> pattern(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      size_t i = (size_t(y) * w + x) * 4;
      px[i] = uint8_t((x * 255) / w ^ (seed >> 24 & 31));
      px[i + 1] = uint8_t((y * 255) / h);
      px[i + 2] = uint8_t(((x + y) * 7) ^ (seed >> 16 & 15));
      px[i + 3] = 255;
    }
  }
  return px;
}

void BM_LanDecodeCoverVsConvert(benchmark::State& state) {
  bool jpeg = state.range(0) == 0;
  int w = jpeg ? 4000 : 2048, h = jpeg ? 3000 : 2048;
  std::vector<uint8_t> px = pattern(w, h);
  std::vector<uint8_t> file =
      jpeg ? testkit::EncodeJpeg(w, h, px, 90) : testkit::EncodePng(w, h, px);
  sonavel::testing::TempDir dir;
  std::string path = (dir / (jpeg ? "cover.jpg" : "cover.png")).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  artwork::Bytes bytes(std::string(file.begin(), file.end()));
  // The peer must run at all before it is timed.
  auto probe = sonavel::testing::RunProgram({.argv = {"convert", "-version"}});
  if (!probe || probe->exitCode != 0) return state.SkipWithError("no ImageMagick convert");
  using clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    lanDecoded d = lanDecodeCover(bytes);
    auto t1 = clock::now();
    if (!d.bm) return state.SkipWithError("the cover did not decode");
    auto run = sonavel::testing::RunProgram(
        {.argv = {"convert", path, "-thumbnail", "320x320", "rgba:/dev/null"}});
    auto t2 = clock::now();
    if (!run || run->exitCode != 0) return state.SkipWithError("convert failed");
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["convert_ms"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetLabel(jpeg ? "4000x3000 jpeg" : "2048x2048 png");
}
BENCHMARK(BM_LanDecodeCoverVsConvert)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
