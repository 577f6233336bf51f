// The content bridges' speed and memory goals:
//   - a steady frame's enrichment of a 1,000-station seed with 200
//     favourites and 20 custom stations (goal: under 50 µs; no queries);
//   - a 6000 × 4000 JPEG cover to its 56-pixel PNG thumbnail, against
//     ImageMagick's `convert -filter box -resize 56x56` on the same file in
//     the same run (goal: no slower; the ratio is printed);
//   - scrolling a list of 500 such covers: VmHWM growth (goal: under
//     300 MB) and each thumbnail made once;
//   - one category count over 50,000 stations (goal: under 100 ms);
//   - a steady frame's rows of a local music folder of 10,000 tracks, the
//     folder limit (goal: under 5 µs, as for 10 tracks: no row is made
//     while nothing changed).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/adapters.h"
#include "app/idle_player.h"
#include "contracts/flakeid/flakeid.h"
#include "framework/testkit/encode.h"
#include "library/store.h"
#include "shell/content/enrich.h"
#include "shell/content/favorites.h"
#include "shell/content/local_music.h"
#include "shell/content/station_logins.h"
#include "shell/library_store.h"
#include "shell/nowplaying/local_covers.h"
#include "shell/podcasts/categories.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace lm = plugins::localmusic;

catalog::Station st(std::string id, int i) {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = fmt::format("Station {}", i);
  s.StreamURL = "http://radio.example/" + s.ID;
  s.GenreIDs = {i % 3 == 0 ? "jazz" : i % 3 == 1 ? "rock" : "news"};
  s.CountryCode = i % 2 ? "DE" : "FR";
  s.Popularity = double(i % 100) / 100.0;
  return s;
}

void BM_EnrichSteady(benchmark::State& state) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  if (opened.err) {
    state.SkipWithError(opened.err.Text().c_str());
    return;
  }
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  std::vector<catalog::Station> seed;
  for (int i = 0; i < 1000; ++i) seed.push_back(st(fmt::format("st_{}", i + 1), i));
  for (int i = 0; i < 20; ++i) seed.push_back(st(contracts::flakeid::Format("cs", 5000 + i), i));
  auto app = app::App::New(seed, std::make_shared<app::IdlePlayer>());
  app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  for (int i = 0; i < 200; ++i) app->ToggleFavorite(seed[size_t(i) * 5].ID);
  auto store = NewLibraryStore(lib);
  writeQueue q;
  auto fav =
      std::make_shared<favorites>(favoritesEnv{.app = app.get(), .store = store, .writes = &q});
  auto logins = std::make_shared<stationLogins>(nullptr);
  modelEnrich enrich(fav, logins, nullptr, nullptr);
  app::Model base = app->Model();
  {
    app::Model warm = base;
    enrich.enrich(warm);
  }
  for (auto _ : state) {
    app::Model m = base;
    enrich.enrich(m);
    benchmark::DoNotOptimize(m);
  }
  state.counters["goal_us"] = 50;
}
BENCHMARK(BM_EnrichSteady)->Unit(benchmark::kMicrosecond);

std::string bigJPEG(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  std::mt19937 rng(7);
  for (size_t y = 0; y < size_t(h); ++y) {
    for (size_t x = 0; x < size_t(w); ++x) {
      uint8_t* p = &px[(y * size_t(w) + x) * 4];
      p[0] = uint8_t(x * 255 / size_t(w));
      p[1] = uint8_t(y * 255 / size_t(h));
      p[2] = uint8_t(rng() & 0x3f);
      p[3] = 255;
    }
  }
  auto j = framework::testkit::EncodeJpeg(w, h, px, 85);
  return {j.begin(), j.end()};
}

const std::string& cover6000() {
  static const std::string c = bigJPEG(6000, 4000);
  return c;
}

// One run of convert on the file, in seconds; negative when it cannot run.
double convertOnce(const std::filesystem::path& in, const std::filesystem::path& out) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp("convert", "convert", in.c_str(), "-filter", "box", "-resize", "56x56", out.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Thumbnail6000x4000(benchmark::State& state) {
  const std::string& jpeg = cover6000();
  testing::TempDir dir;
  std::filesystem::path in = dir / "cover.jpg", out = dir / "thumb.png";
  std::ofstream(in, std::ios::binary) << jpeg;
  double ours = 0, theirs = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto png = thumbnail(jpeg, kThumbSize);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!png) {
      state.SkipWithError("no thumbnail");
      return;
    }
    double c = convertOnce(in, out);
    if (c < 0) {
      state.SkipWithError("ImageMagick's convert did not run");
      return;
    }
    theirs += c;
    ++n;
  }
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["convert_ms"] = theirs / n * 1000;
  state.counters["ours_vs_convert"] = ours / theirs;
}
BENCHMARK(BM_Thumbnail6000x4000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t vmHWMkB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

class ListHost final : public lm::Host {
 public:
  base::Result<std::optional<std::vector<lm::Track>>> Choose() override { return tracks; }
  uint64_t Generation() override { return 1; }
  base::Error PlayAt(uint64_t, const lm::Track&, lm::DoneFunc) override { return {}; }
  std::vector<lm::Track> tracks;
};

// Scrolls through 500 rows, ten visible at a time, asking every visible
// row each frame as the list does, until every thumbnail is made.
void BM_ScrollLargeCovers(benchmark::State& state) {
  const std::string& jpeg = cover6000();
  ListHost host;
  for (int i = 0; i < 500; ++i)
    host.tracks.push_back({.ID = fmt::format("id{}", i), .HasCover = true});
  auto ctl = lm::NewController(host, nullptr);
  (void)ctl->Choose();
  int64_t before = vmHWMkB();
  std::atomic<int> reads{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;
  for (auto _ : state) {
    localThumbs thumbs(
        [&](std::string_view) -> base::Result<localCover> {
          ++reads;
          return localCover{jpeg, "image/jpeg"};
        },
        [&] {
          std::scoped_lock lock(mu);
          ++done;
          cv.notify_all();
        });
    for (int top = 0; top < 500; top += 2) {
      for (int row = top; row < std::min(500, top + 10); ++row) thumbs.LocalCover(ctl.get(), row);
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= 500; });
    state.counters["made"] = double(thumbs.made());
  }
  state.counters["reads"] = reads.load();
  state.counters["vmhwm_growth_mb"] = double(vmHWMkB() - before) / 1024.0;
  state.counters["goal_mb"] = 300;
}
BENCHMARK(BM_ScrollLargeCovers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local files list asks for its rows on every frame.
void BM_LocalRowsSteady(benchmark::State& state) {
  ListHost host;
  for (int i = 0; i < state.range(0); ++i) {
    host.tracks.push_back({.ID = fmt::format("id{}", i),
                           .Name = fmt::format("{:05d} track.mp3", i),
                           .Title = fmt::format("Track {}", i),
                           .Artist = fmt::format("Artist {}", i % 97),
                           .Album = fmt::format("Album {}", i % 331)});
  }
  auto ctl = lm::NewController(host, nullptr);
  (void)ctl->Choose();
  localMusic local({}, ctl);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = local.LocalRows();
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = double(rows);
  state.counters["goal_us"] = 5;
}
BENCHMARK(BM_LocalRowsSteady)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CategoryCount50k(benchmark::State& state) {
  std::vector<catalog::Station> seed;
  for (int i = 0; i < 50000; ++i) seed.push_back(st(fmt::format("st_{}", i + 1), i));
  auto app = app::App::New(seed, std::make_shared<app::IdlePlayer>());
  int rev = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    auto cats = std::make_shared<categoryBridge>(
        categoryEnv{.app = app.get(),
                    .changed =
                        [&] {
                          std::scoped_lock lock(mu);
                          ready = true;
                          cv.notify_all();
                        },
                    .spawn = [](std::function<void()> fn) { fn(); }});
    cats->LoadCategories(fmt::format("r{}", ++rev));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    benchmark::DoNotOptimize(cats->categoryView());
  }
  state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_CategoryCount50k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell
