// Exec to the first painted panel frame of the shell's windowing half (its
// tray on the bus, its panel drawn by the skin engine), against goodvibes's
// exec to its visible window: goals 2x on a fresh HOME and 1.5x on a later
// start.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "shell/desktop_bench_rig.h"

namespace sonavel::shell::bench {
namespace {

// Exec to the first painted frame; the process is stopped again.
std::optional<double> shellStart(const peers& p, const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  auto c = ChildPeer::Start(shellCommand(p, home, false), {.output = "painted"});
  const auto t1 = Clock::now();
  if (!c) return std::nullopt;
  c->Stop();
  return ms(t1 - t0);
}

bool goodvibesVisible(const peers& p) {
  auto r = ::sonavel::testing::XdoSearch(p.display, {"--onlyvisible", "--class", "goodvibes"});
  return r && !r->empty();
}

// Exec to a visible window.
std::optional<double> goodvibesStart(const peers& p, const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  auto gv = ChildPeer::Start({.argv = {"goodvibes"}, .env = p.env(home)});
  if (!gv) return std::nullopt;
  const auto deadline = t0 + 60s;
  while (!goodvibesVisible(p)) {
    if (Clock::now() > deadline || !gv->Running()) return std::nullopt;
  }
  const auto t1 = Clock::now();
  goodvibesQuit(p, home, *gv);
  return ms(t1 - t0);
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  if (!::sonavel::testing::RequireProgram("goodvibes") ||
      !::sonavel::testing::RequireProgram("xdotool")) {
    state.SkipWithError("goodvibes or xdotool missing");
    return;
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> sFresh, gFresh, sLater, gLater;
    TempDir keptS, keptG;
    for (int i = 0; i < kRuns; ++i) {
      TempDir hs, hg;
      if (auto t = shellStart(p, hs.Path())) sFresh.push_back(*t);
      if (auto t = goodvibesStart(p, hg.Path())) gFresh.push_back(*t);
    }
    // Later starts: each HOME saw a start before.
    (void)shellStart(p, keptS.Path());
    (void)goodvibesStart(p, keptG.Path());
    for (int i = 0; i < kRuns; ++i) {
      if (auto t = shellStart(p, keptS.Path())) sLater.push_back(*t);
      if (auto t = goodvibesStart(p, keptG.Path())) gLater.push_back(*t);
    }
    if (sFresh.size() < kRuns || gFresh.size() < kRuns || sLater.size() < kRuns ||
        gLater.size() < kRuns) {
      state.SkipWithError("a start failed");
      return;
    }
    state.counters["shell_fresh_ms"] = median(sFresh);
    state.counters["goodvibes_fresh_ms"] = median(gFresh);
    state.counters["ratio_fresh"] = median(sFresh) / median(gFresh);
    state.counters["shell_later_ms"] = median(sLater);
    state.counters["goodvibes_later_ms"] = median(gLater);
    state.counters["ratio_later"] = median(sLater) / median(gLater);
  }
  state.counters["goal_ratio_fresh"] = 2.0;
  state.counters["goal_ratio_later"] = 1.5;
}
BENCHMARK(BM_ExecToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
