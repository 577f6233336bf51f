// The podcasts bridge with 500 followed shows, 2,000 episodes and 2,000
// finished downloads: the per-frame view hook (median and 99th percentile
// per call as counters) and one whole rebuild from the podcast database.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "contracts/podcasts/identity.h"
#include "podcasts/service.h"
#include "shell/podbridge.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace store = podcasts::store;
const base::Context kCtx = base::Context::Background();

// Fills a real podcast database in a temporary directory and puts a service and a bridge over it.
// Members are destroyed in reverse order, so the service goes before the store it points to, and
// the directory goes last.
struct Seeded {
  Seeded() {
    db = std::move(*store::DB::Open((dir.Path() / "podcasts.db").string()));
    for (int i = 0; i < 500; ++i) {
      std::string feed = fmt::format("https://feeds.example/show-{}.xml", i);
      std::string key = *contracts::podcasts::ShowKey("", feed);
      store::Show s{.ShowKey = key, .FeedURL = feed, .Title = fmt::format("Show {}", i)};
      (void)db->PutShow(kCtx, s, 1);
      store::FeedUpdate up;
      up.Show.Title = s.Title;
      for (int e = 0; e < 4; ++e) {
        std::string enc = fmt::format("https://media.example/{}-{}.mp3", i, e);
        std::string guid = fmt::format("g-{}-{}", i, e);
        // Show 2, episode 3 is published at 1700000002003, so no two episodes share a time. The
        // 900 filler characters give each row notes of some weight.
        store::Episode ep{.EpisodeKey = *contracts::podcasts::EpisodeKey(key, guid, enc),
                          .ShowKey = key,
                          .GUID = guid,
                          .Title = fmt::format("Episode {} of show {}", e, i),
                          .PublishedAt = int64_t{1700000000000} + i * 1000 + e,
                          .DurationS = 1800,
                          .EnclosureURL = enc,
                          .EnclosureType = "audio/mpeg",
                          .NotesHTML = "<p>" + std::string(900, 'n') + "</p>",
                          .FeedOrder = e};
        up.Episodes.push_back(ep);
        keys.push_back(ep.EpisodeKey);
      }
      if (auto r = db->ApplyFeed(kCtx, key, up, 2); !r)
        fmt::print(stderr, "seed: {}\n", r.error().Text());
      (void)db->Subscribe(kCtx, key, 3);
      for (int e = 0; e < 4; ++e) {
        // The list grows across the shows, so its last four entries are this show's: after show 1
        // it holds 8 keys, and e = 0 picks index 4.
        const std::string& ek = keys[keys.size() - 4 + e];
        auto dr = db->UpsertDownload(kCtx, store::Download{.EpisodeKey = ek,
                                                           .ShowKey = key,
                                                           .State = "downloaded",
                                                           .BytesDone = 20'000'000,
                                                           .BytesTotal = 20'000'000,
                                                           .FileName = ek + ".mp3",
                                                           .ValidatedAt = 5});
        if (!dr) fmt::print(stderr, "seed: {}\n", dr.error().Text());
      }
      if (i < 10) (void)db->SavePosition(kCtx, keys.back(), key, 60000, 1800000, 4);
    }
    svc = podcasts::Service::New({.Store = db.get(), .Fetcher = podcasts::feed::Fetcher::New({})});
    bridge = std::make_shared<podBridge>(*svc, nullptr);
    // Work the bridge hands to spawn is dropped, so none of it runs beside the measured calls.
    bridge->spawn = [](std::function<void()>) {};
    bridge->rebuild();
  }
  ~Seeded() {
    // The bridge was given a reference to the service, so it is released before the service
    // closes.
    bridge.reset();
    svc->Close();
  }
  testing::TempDir dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<podcasts::Service> svc;
  std::shared_ptr<podBridge> bridge;
  std::vector<std::string> keys;
};

// Built at the first call and shared by both benchmarks. Each of them calls it ahead of its loop,
// so the seeding is not timed.
Seeded& seeded() {
  static Seeded* s = new Seeded();
  return *s;
}

// Sorts the samples in place and turns nanoseconds into microseconds. With 200 samples the median
// is index 100 and the 99th percentile index 198; with one sample both are index 0.
void percentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
}

void BM_PodViewPerFrame(benchmark::State& state) {
  Seeded& s = seeded();
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ui::PodView v = s.bridge->snapshot();
    auto t1 = std::chrono::steady_clock::now();
    // Keeps the compiler from dropping the otherwise unused view. This and the view's destruction
    // come after t1, so neither counts in the sample.
    benchmark::DoNotOptimize(v);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["downloads"] = static_cast<double>(s.bridge->snapshot().Downloads.Items.size());
  percentiles(state, ns);
}
BENCHMARK(BM_PodViewPerFrame);

void BM_PodRebuild(benchmark::State& state) {
  Seeded& s = seeded();
  for (auto _ : state) s.bridge->rebuild();
  state.counters["subs"] = s.bridge->subs();
}
BENCHMARK(BM_PodRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::shell
