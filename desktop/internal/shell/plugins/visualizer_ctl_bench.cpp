// The visualizer's feed against the router's pace: a session at 20 frames
// per second on the system clock for 10 s, with post-volume snapshots of
// the current playback. "x_rate" is the frames sent over the frames the
// router's rate allows in that time: the goal is at least 0.95.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/plugins/visualizer_ctl.h"

namespace sonavel::shell {
namespace {

struct countingRouter final : visualRouter {
  std::atomic<int> frames{0};
  base::Result<void> BeginVisual() override { return {}; }
  void EndVisual() override {}
  base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame) override {
    return static_cast<uint64_t>(++frames);
  }
  base::Result<void> RetryVisual() override { return {}; }
  int VisualRate() const override { return 20; }
};

struct oneHost final : visualHost {
  std::shared_ptr<countingRouter> r = std::make_shared<countingRouter>();
  base::Result<void> DisableVisual(const std::string&) override { return {}; }
  void SetVisualProvider(const std::string&, const std::string&) override {}
  std::vector<std::string> VisualPackages() override { return {"org.example.viz"}; }
  std::optional<std::vector<std::string>> VisualProviders(const std::string&) override {
    return std::nullopt;
  }
  std::shared_ptr<visualRouter> VisualRouter(const std::string&) override { return r; }
};

struct liveAnalysis final : visualAnalysis {
  std::shared_ptr<audioanalysis::SnapshotPool> pool = audioanalysis::SnapshotPool::New(4);
  audioanalysis::SnapshotPtr Snapshot(audioanalysis::Source s, uint64_t gen) override {
    audioanalysis::Snapshot* x = pool->Acquire();
    if (!x) return nullptr;
    x->Source = s;
    x->Generation = gen;
    x->Live = true;
    return audioanalysis::SnapshotPtr(x);
  }
  void Subscribe() override {}
  void Unsubscribe() override {}
};

void BM_VisualFeed(benchmark::State& state) {
  for (auto _ : state) {
    oneHost host;
    liveAnalysis analysis;
    visualizer viz({.Host = &host, .Analysis = &analysis, .Generation = [] { return 1; }});
    const auto start = std::chrono::steady_clock::now();
    viz.windowShown();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    viz.windowHidden();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["frames"] = host.r->frames.load();
    state.counters["x_rate"] = host.r->frames.load() / (secs * 20);
  }
}
BENCHMARK(BM_VisualFeed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sonavel::shell
