// The podcasts bridge with 500 followed shows, 2,000 episodes and 2,000
// finished downloads: the per-frame hooks (median and 99th percentile per
// call as counters) — the shared view, the old copying view, the playing
// episode's details, the show art and episode image caches answering from
// memory — and one whole rebuild from the podcast database.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "artwork/test_images.h"
#include "contracts/podcasts/identity.h"
#include "podcasts/service.h"
#include "podcover/podcover.h"
#include "shell/podcasts/podart.h"
#include "shell/podcasts/podbridge.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

namespace store = podcasts::store;
const base::Context kCtx = base::Context::Background();

// Builds the shared fixture straight through the store, before the bridge exists, so seeding
// triggers none of the bridge's change events. A failed feed or download write is only printed and
// seeding goes on, so the size counters of the benchmarks show whether the data really arrived.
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
        // Publish times rise by 1000 per show and by 1 per episode, so no two are equal: show 2,
        // episode 3 gets 1700000002003. The notes are 907 bytes each, 900 letters plus the
        // paragraph tags.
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
        // Keys stay in seeding order, four per show, so episode e of show i is at index 4 * i + e.
        // The code below and the benchmarks index by this rule.
        keys.push_back(ep.EpisodeKey);
      }
      if (auto r = db->ApplyFeed(kCtx, key, up, 2); !r)
        fmt::print(stderr, "seed: {}\n", r.error().Text());
      (void)db->Subscribe(kCtx, key, 3);
      for (int e = 0; e < 4; ++e) {
        // The current show's keys are the last four: after show 2 the size is 12, so e = 1 gives
        // index 9. The reference stays valid because nothing is appended in this loop.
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
      // Only the first ten shows get a started episode, their last one. The length 1800000 is the
      // 1800 seconds of DurationS in milliseconds.
      if (i < 10) (void)db->SavePosition(kCtx, keys.back(), key, 60000, 1800000, 4);
    }
    svc = podcasts::Service::New({.Store = db.get(), .Fetcher = podcasts::feed::Fetcher::New({})});
    bridge = std::make_shared<podBridge>(*svc, nullptr);
    // Tasks are dropped instead of run, so no background rebuild or load can disturb the timings.
    // Whatever a benchmark needs loaded it must therefore call itself, as with the rebuild below.
    bridge->spawn = [](std::function<void()>) {};
    bridge->rebuild();
  }
  // The bridge goes first because it holds a reference to the service and has its listener
  // registered there. The service is then closed while the database it points to is still open.
  ~Seeded() {
    bridge.reset();
    svc->Close();
  }
  // Members are destroyed in reverse order, so the folder must stay first and the database before
  // the service: the database is gone before its folder is removed.
  testing::TempDir dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<podcasts::Service> svc;
  std::shared_ptr<podBridge> bridge;
  std::vector<std::string> keys;
};

// Seeds on the first call and keeps the fixture for the life of the process, so the benchmarks
// share one bridge and what one of them loads stays loaded for the next.
Seeded& seeded() {
  static Seeded* s = new Seeded();
  return *s;
}

// Sorts the samples in place and reports microseconds from nanoseconds. With 200 samples the
// median is index 100 and the 99th percentile index 198; an even count takes the upper of the two
// middle values.
void percentiles(benchmark::State& state, std::vector<double>& ns) {
  // Without samples no counter is set; size() - 1 would wrap around below.
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
}

void BM_PodSharedPerFrame(benchmark::State& state) {
  Seeded& s = seeded();
  std::vector<double> ns;
  for (auto _ : state) {
    // Only the call lies between the two clock reads. Storing the sample and releasing the view
    // fall outside them, though the benchmark's own time per iteration includes both.
    auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<const ui::PodView> v = s.bridge->shared();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(v);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  // Read after the loop, so it costs the samples nothing; 0 here would mean that an empty view was
  // timed.
  state.counters["downloads"] = static_cast<double>(s.bridge->shared()->Downloads.Items.size());
  percentiles(state, ns);
}
BENCHMARK(BM_PodSharedPerFrame);

void BM_PodFilePerFrame(benchmark::State& state) {
  Seeded& s = seeded();
  playback::Snapshot snap;
  snap.Kind = playback::ContentKind::kEpisode;
  // Index 5 is episode 1 of show 1.
  snap.Episode.Key = s.keys[5];
  (void)s.bridge->file(snap, false);
  // The call above makes this the playing episode, but its load goes to the spawn hook that drops
  // tasks. Loading directly here makes the loop time the full details and not just the snapshot's
  // facts.
  s.bridge->loadCurrent(s.keys[5]);
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<ui::FileNow> f = s.bridge->file(snap, false);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  percentiles(state, ns);
}
BENCHMARK(BM_PodFilePerFrame);

// The art caches with 96 pictures each in memory, fetched once from a
// loopback HTTPS server; every frame asks for one of them.
void BM_ArtGetPerFrame(benchmark::State& state) {
  testing::TestServer srv({.tls = true, .certNames = {"localhost"}});
  const std::string png = artwork::testimages::Png(
      64, 64, artwork::testimages::Solid(framework::Color{10, 20, 30, 255}));
  srv.HandlePrefix("GET", "/", [png](const testing::Request&) {
    return testing::Response::Data(200, "image/png", png);
  });
  artwork::FetchOptions hooks;
  hooks.Resolve = [](const base::Context&,
                     std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
    return std::vector<base::netaddr::Addr>{*base::netaddr::Addr::Parse("127.0.0.1")};
  };
  // No address counts as blocked, so the loopback address returned by Resolve can be fetched.
  hooks.BlockedAddr = [](const base::netaddr::Addr&) { return false; };
  hooks.TLS = base::http::TlsConfig{.caPem = srv.CaPem()};
  // Declared before the cache, whose spawn hook refers to it, so it is destroyed after the cache.
  std::vector<std::function<void()>> jobs;
  auto eps = newEpisodeArt({.fetcher = newEpisodeFetcher(std::move(hooks)),
                            .spawn = [&](std::function<void()> fn) { jobs.push_back(fn); }});
  std::vector<std::string> urls;
  for (int i = 0; i < 96; ++i) {
    urls.push_back(fmt::format("https://localhost:{}/e{}.png", srv.Port(), i));
    (void)eps->get(urls.back());
  }
  // Runs every queued fetch on this thread, so all are over before timing starts. A job must not
  // spawn another, since that would grow the vector being walked.
  for (auto& j : jobs) j();
  std::vector<double> ns;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& u = urls[i++ % urls.size()];
    auto t0 = std::chrono::steady_clock::now();
    artwork::Bytes b = eps->get(u);
    auto t1 = std::chrono::steady_clock::now();
    found += b.empty() ? 0 : 1;
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  // 1 means every call returned picture bytes; with 90 of the 96 held, full rounds would give
  // about 0.94.
  state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(ns.size());
  percentiles(state, ns);
}
BENCHMARK(BM_ArtGetPerFrame);

// The show art cache answering from its entries (96 shows whose download
// the cover permission refused: the same address check and look-up as a
// held picture, without the network).
void BM_ShowArtGetPerFrame(benchmark::State& state) {
  std::vector<std::function<void()>> jobs;
  auto art = newPodArt({.client = newArtClient(base::http::DefaultTransport()),
                        .spawn = [&](std::function<void()> fn) { jobs.push_back(fn); },
                        .allow = [](const base::Context&, const std::string&) { return false; }});
  std::vector<std::string> urls;
  for (int i = 0; i < 96; ++i) {
    urls.push_back(podcover::URL(fmt::format("{:064x}", i + 1)));
    (void)art->get(urls.back());
  }
  for (auto& j : jobs) j();
  // Emptied so that the counter after the loop covers only downloads queued by the timed calls; it
  // stays 0 while the entries answer.
  jobs.clear();
  std::vector<double> ns;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& u = urls[i++ % urls.size()];
    auto t0 = std::chrono::steady_clock::now();
    artwork::Bytes b = art->get(u);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["downloads_started"] = static_cast<double>(jobs.size());
  percentiles(state, ns);
}
BENCHMARK(BM_ShowArtGetPerFrame);

void BM_PodViewPerFrame(benchmark::State& state) {
  Seeded& s = seeded();
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Copies the whole view, lists included, which is the cost to compare with shared().
    // Destroying the copy happens after the second clock read.
    ui::PodView v = s.bridge->snapshot();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(v);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["downloads"] = static_cast<double>(s.bridge->snapshot().Downloads.Items.size());
  percentiles(state, ns);
}
BENCHMARK(BM_PodViewPerFrame);

// The fixture has already rebuilt once, so this times repeated rebuilds over unchanged data, on
// the benchmark's thread.
void BM_PodRebuild(benchmark::State& state) {
  Seeded& s = seeded();
  for (auto _ : state) s.bridge->rebuild();
  state.counters["subs"] = s.bridge->subs();
}
BENCHMARK(BM_PodRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::shell
