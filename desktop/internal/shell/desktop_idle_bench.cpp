// The idle cost over 60 s (SONAVEL_BENCH_IDLE_SECONDS shortens it) with the
// panel shown and then hidden, beside goodvibes and mpv --idle idling
// through the same minutes: CPU time (the process's own and that of the
// children it waited for, such as the sound-server queries) and wake-ups
// (voluntary context switches of all threads) per second, each row printed
// with its threads, and the ratios; and the CPU time of a minute (the same
// setting) of one loopback Icecast mount playing with the panel shown,
// against mpv --no-video playing the same mount (goal 1x).
//
// These minutes are the program's own: the shell's test child plays through
// a harness of its own (its figures told nothing of the program: no wake-up
// at all idle, a busy minute streaming), so only the build around the
// program measures them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "shell/desktop_bench_rig.h"

namespace sonavel::shell::bench {
namespace {

// One row: what a process spent between two readings, per second of `secs`.
struct costRow {
  double cpuMs = 0;                      // own CPU over the whole window
  double childMs = 0;                    // of the children it reaped in the window
  double wakes = 0;                      // per second, all threads
  std::map<std::string, double> byName;  // per second, threads by name

  // Beside the output-device watcher's threads (its poll and its reader of
  // the sound server's events), whose once-a-second poll is by design.
  double wakesBesideWatcher() const {
    double w = wakes;
    for (const auto& [name, n] : byName) {
      if (name.starts_with("audioout.devic") || name.starts_with("pactl.subscrib")) w -= n;
    }
    return w;
  }
};

costRow costBetween(const usage& a, const usage& b, double secs) {
  costRow r;
  r.cpuMs = b.cpuMs - a.cpuMs;
  r.childMs = b.childMs - a.childMs;
  for (const auto& [tid, nameSw] : b.threads) {
    auto it = a.threads.find(tid);
    // A thread started in the window counts from zero; one that ended in it
    // is lost (its switches are no longer readable).
    long long d = nameSw.second - (it == a.threads.end() ? 0 : it->second.second);
    r.byName[nameSw.first] += static_cast<double>(d) / secs;
    r.wakes += static_cast<double>(d) / secs;
  }
  return r;
}

void printRow(const char* what, const costRow& r) {
  std::fprintf(stderr, "%-22s cpu %8.1f ms  children %8.1f ms  wake-ups %7.2f/s\n", what, r.cpuMs,
               r.childMs, r.wakes);
  for (const auto& [name, w] : r.byName) {
    if (w >= 0.05) std::fprintf(stderr, "    %-18s %7.2f/s\n", name.c_str(), w);
  }
}

// The idle minute: SONAVEL_BENCH_IDLE_SECONDS, 60 when unset.
int idleSeconds() {
  const char* v = std::getenv("SONAVEL_BENCH_IDLE_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 60;
}

void BM_IdleCost(benchmark::State& state) {
  playRig r({"goodvibes", "mpv", "pulseaudio", "pactl", "xdotool"}, false);
  if (!r.ready(state)) return;
  const peers& p = r.p;
  trayHost& host = *r.host;
  const int secs = idleSeconds();
  for (auto _ : state) {
    TempDir hs, hg, hm;
    auto shell = ChildPeer::Start(shellCommand(p, hs.Path(), true), {.output = "painted"});
    // Goodvibes on a bus of its own, as in the memory benchmark.
    auto gvBus = ::sonavel::testing::DbusSession::Start();
    if (!shell || !gvBus) {
      state.SkipWithError("a start failed");
      return;
    }
    auto gvEnv = p.env(hg.Path());
    for (auto& [k, v] : gvEnv) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = gvBus->Address();
    }
    auto gv = ChildPeer::Start({.argv = {"goodvibes"}, .env = gvEnv});
    auto mpv = ChildPeer::Start(
        {.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null", "--ao=pulse"},
         .env = p.env(hm.Path())});
    if (!gv || !mpv) {
      state.SkipWithError("a start failed");
      return;
    }
    const std::string item = host.waitItem(1);
    if (item.empty()) {
      state.SkipWithError("the tray item did not register");
      return;
    }
    // Settled: the start-up's own work (catalog, first frames, the heap
    // trim) is over before the first window.
    std::this_thread::sleep_for(20s);
    auto window = [&](costRow& s, costRow& g, costRow& m) {
      auto s0 = readUsage(shell->Pid()), g0 = readUsage(gv->Pid()), m0 = readUsage(mpv->Pid());
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      auto s1 = readUsage(shell->Pid()), g1 = readUsage(gv->Pid()), m1 = readUsage(mpv->Pid());
      if (!s0 || !g0 || !m0 || !s1 || !g1 || !m1) return false;
      s = costBetween(*s0, *s1, secs);
      g = costBetween(*g0, *g1, secs);
      m = costBetween(*m0, *m1, secs);
      return true;
    };
    costRow shown, hidden, gShown, gHidden, mShown, mHidden;
    bool visible =
        ::sonavel::testing::WaitForWindowCount(p.display, "Sonavel", [](int n) { return n >= 1; });
    if (!visible || !window(shown, gShown, mShown)) {
      state.SkipWithError("the shown window could not be measured");
      return;
    }
    // The tray icon's click hides the panel.
    if (!host.activate(item) || !::sonavel::testing::WaitForWindowCount(
                                    p.display, "Sonavel", [](int n) { return n == 0; })) {
      state.SkipWithError("the panel did not hide");
      return;
    }
    std::this_thread::sleep_for(2s);  // the hide's own frames and saves
    if (!window(hidden, gHidden, mHidden)) {
      state.SkipWithError("the hidden window could not be measured");
      return;
    }
    std::fprintf(stderr, "idle over %d s:\n", secs);
    printRow("sonavel panel shown", shown);
    printRow("sonavel panel hidden", hidden);
    printRow("goodvibes", gShown);
    printRow("mpv --idle", mShown);
    auto both = [](const costRow& a, const costRow& b) { return (a.cpuMs + b.cpuMs) / 2; };
    auto wakes = [](const costRow& a, const costRow& b) { return (a.wakes + b.wakes) / 2; };
    const double gCpu = both(gShown, gHidden), mCpu = both(mShown, mHidden);
    const double gW = wakes(gShown, gHidden), mW = wakes(mShown, mHidden);
    state.counters["shown_cpu_ms"] = shown.cpuMs + shown.childMs;
    state.counters["hidden_cpu_ms"] = hidden.cpuMs + hidden.childMs;
    state.counters["shown_wakeups_s"] = shown.wakes;
    state.counters["hidden_wakeups_s"] = hidden.wakes;
    state.counters["shown_wakeups_s_beside_watcher"] = shown.wakesBesideWatcher();
    state.counters["hidden_wakeups_s_beside_watcher"] = hidden.wakesBesideWatcher();
    state.counters["goodvibes_cpu_ms"] = gCpu;
    state.counters["goodvibes_wakeups_s"] = gW;
    state.counters["mpv_cpu_ms"] = mCpu;
    state.counters["mpv_wakeups_s"] = mW;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["ratio_cpu_hidden_goodvibes"] = ratio(hidden.cpuMs + hidden.childMs, gCpu);
    state.counters["ratio_cpu_hidden_mpv"] = ratio(hidden.cpuMs + hidden.childMs, mCpu);
    state.counters["ratio_wakeups_hidden_goodvibes"] = ratio(hidden.wakes, gW);
    state.counters["ratio_wakeups_hidden_mpv"] = ratio(hidden.wakes, mW);
    state.counters["ratio_wakeups_shown_goodvibes"] = ratio(shown.wakes, gW);
    shell->Stop();
    gv->Stop();
    mpv->Stop();
  }
  state.counters["idle_seconds"] = secs;
}
BENCHMARK(BM_IdleCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A minute of one loopback mount: the program playing it from its tray menu
// with the panel shown, then mpv --no-video on the same mount.
void BM_StreamingCost(benchmark::State& state) {
  playRig r({"mpv", "pulseaudio", "icecast2", "ffmpeg"}, true);
  if (!r.ready(state)) return;
  const peers& p = r.p;
  auto& pulse = r.pulse;
  const std::string& url = r.url;
  trayHost& host = *r.host;
  const int secs = idleSeconds();
  // The CPU a process spends in the next `secs` seconds (its own and its
  // reaped children's).
  auto spend = [secs](pid_t pid) -> std::optional<costRow> {
    auto a = readUsage(pid);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto b = readUsage(pid);
    if (!a || !b) return std::nullopt;
    return costBetween(*a, *b, secs);
  };
  for (auto _ : state) {
    TempDir hs, hm;
    seedStation(hs.Path(), url);
    Command c = shellCommand(p, hs.Path(), false);
    c.env.emplace_back("SONAVEL_TEST_STREAM", url);
    auto shell = ChildPeer::Start(std::move(c), {.output = "painted"});
    if (!shell) {
      state.SkipWithError(shell.error().Text().c_str());
      return;
    }
    const std::string item = host.waitItem(1);
    auto heard = toAudio(*pulse, [&] {
      return host.clickIn(item, "Favorites", "Tone") || host.clickIn(item, "Stations", "Tone");
    });
    if (!heard) {
      state.SkipWithError("the program did not play the mount");
      return;
    }
    std::this_thread::sleep_for(5s);  // past the connect and the first buffers
    auto sRow = spend(shell->Pid());
    shell->Stop();
    auto mpv = ChildPeer::Start(
        {.argv = {"mpv", "--no-video", "--no-config", "--no-terminal", "--ao=pulse", url},
         .env = p.env(hm.Path())});
    if (!mpv || !sRow) {
      state.SkipWithError("mpv did not start");
      return;
    }
    auto rec = pulse->Record();
    if (rec) {
      (void)::sonavel::testing::PulseServer::WaitForSamples(*rec, audible, 30s);
    }
    std::this_thread::sleep_for(5s);
    auto mRow = spend(mpv->Pid());
    mpv->Stop();
    if (!mRow) {
      state.SkipWithError("mpv's CPU could not be read");
      return;
    }
    std::fprintf(stderr, "streaming over %d s:\n", secs);
    printRow("sonavel panel shown", *sRow);
    printRow("mpv --no-video", *mRow);
    const double sCpu = sRow->cpuMs + sRow->childMs, mCpu = mRow->cpuMs + mRow->childMs;
    state.counters["shell_cpu_ms"] = sCpu;
    state.counters["mpv_cpu_ms"] = mCpu;
    state.counters["ratio_mpv"] = mCpu > 0 ? sCpu / mCpu : 0;
  }
  state.counters["goal_ratio_mpv"] = 1.0;
  state.counters["seconds"] = secs;
}
BENCHMARK(BM_StreamingCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
