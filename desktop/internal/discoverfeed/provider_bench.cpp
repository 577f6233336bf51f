// Feed() as the Discover page calls it on every frame: from a current
// snapshot, and while build passes run and save the state file on other
// threads. Each call is timed alone; the counters are its median and 99th
// percentile in microseconds (a frame must never wait on it: both well
// under 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "discoverfeed/provider.h"
#include "discoverfeed/test_util.h"

namespace sonavel::discoverfeed {
namespace {

using Steady = std::chrono::steady_clock;

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

struct Setup {
  ::sonavel::testing::TempDir dir;
  testutil::Tasks tasks;
  std::shared_ptr<testutil::FakeCandidates> cands = std::make_shared<testutil::FakeCandidates>();
  std::shared_ptr<Provider> p;
  Setup() {
    p = Provider::New({.Dir = dir.Path(),
                       .Location = testutil::Tokyo(),
                       .Candidates = cands,
                       .StartTask = tasks.Starter()});
    p->Feed();
    tasks.Join();
  }
};

void BM_FeedCurrent(benchmark::State& state) {
  Setup s;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(s.p->Feed());
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_FeedCurrent);

void BM_FeedWhileBuilding(benchmark::State& state) {
  Setup s;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  // Forced refreshes keep a build pass (compose, publish, save) running.
  std::thread driver([&] {
    while (!stop) {
      if (s.p->Idle()) {
        s.p->Refresh(true);
        ++passes;
      }
      s.tasks.Join();
    }
  });
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(s.p->Feed());
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  stop = true;
  driver.join();
  s.tasks.Join();
  percentiles(state, us);
  state.counters["passes"] = passes.load();
}
BENCHMARK(BM_FeedWhileBuilding)->UseRealTime();

}  // namespace
}  // namespace sonavel::discoverfeed
