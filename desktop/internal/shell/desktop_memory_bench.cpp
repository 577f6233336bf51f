// The peak resident size (VmHWM) after 20 s idle with the 1,000-station seed
// catalog, against goodvibes's (goal 1.5x), with mpv --idle's ratio
// reported; in two forms: as started bare (no tray host, and goodvibes's
// window left as it comes up) and as a person has them (a tray host on the
// bus, goodvibes's window on the screen). The program itself runs in both as
// a person has it: its version check answered over TLS by a loopback copy
// of the product's service, and one favourite in its library; the row's
// label and counters say so.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/desktop_bench_rig.h"
#ifdef SONAVEL_PROGRAM
#include "tools/fake-service/fake_service.h"
#endif

namespace sonavel::shell::bench {
namespace {

// A "Vm…:" line of a process's status (VmHWM by default), in KiB; none
// when it cannot be read.
std::optional<double> peakKiB(pid_t pid, std::string_view field = "VmHWM:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return std::nullopt;
}

// Goodvibes's windows mapped on the display now.
size_t goodvibesWindows(const peers& p) {
  auto r = ::sonavel::testing::XdoSearch(p.display, {"--onlyvisible", "--class", "goodvibes"});
  return r ? r->size() : 0;
}

// Asks goodvibes on `bus` to show its window (MPRIS Raise).
void goodvibesRaise(const std::string& bus) {
  auto c = dbus::Connection::OpenAddress(bus);
  if (!c) return;
  (void)c->Call({.destination = "org.mpris.MediaPlayer2.Goodvibes",
                 .path = "/org/mpris/MediaPlayer2",
                 .interface = "org.mpris.MediaPlayer2",
                 .member = "Raise"});
}

#ifdef SONAVEL_PROGRAM
// The product's service on loopback, which answers the program's version
// check as the real one does: the Release build makes that check over TLS
// and reads the answer, where a refused connection costs it neither (some
// 4 MiB of the peak).
struct service {
  std::unique_ptr<tools::fakeservice::FakeService> svc;
  std::string err;

  service() {
    auto s = tools::fakeservice::FakeService::Start();
    if (s) {
      svc = std::move(*s);
    } else {
      err = s.error().Text();
    }
  }

  // The program living in `home` with one favourite, the station "Tone"
  // (on a closed port: idle, it is never opened), asking this service.
  std::optional<Command> command(const peers& p, const std::filesystem::path& home) const {
    if (seedStation(home, "http://127.0.0.1:9/tone.mp3").empty()) return std::nullopt;
    Command c = shellCommand(p, home, true);
    setEnv(c, "SONAVEL_TEST_SERVICE_ORIGIN", svc->Origin());
    setEnv(c, "SONAVEL_TEST_SERVICE_CA", svc->CaFile().string());
    return c;
  }

  // The version checks it answered.
  size_t checks() const { return svc->Requests("versions").size(); }
};
#endif

// Argument 0: as started bare (no tray host; goodvibes's window as it comes
// up). Argument 1: as a person has them: a tray host on the program's bus
// and goodvibes's window on the screen.
void BM_IdlePeakMemory(benchmark::State& state) {
  const bool person = state.range(0) == 1;
  if (!::sonavel::testing::RequireProgram("goodvibes") ||
      !::sonavel::testing::RequireProgram("mpv") ||
      !::sonavel::testing::RequireProgram("xdotool")) {
    state.SkipWithError("goodvibes, mpv or xdotool missing");
    return;
  }
  peers p;
  if (!p.ok()) {
    state.SkipWithError(p.err.c_str());
    return;
  }
#ifdef SONAVEL_PROGRAM
  service svc;
  if (!svc.err.empty()) {
    state.SkipWithError(("the service did not start: " + svc.err).c_str());
    return;
  }
  state.SetLabel("the program: version check answered over TLS, 1 favourite");
#else
  state.SetLabel("the shell's windowing half: seed catalog, no version check");
#endif
  std::optional<trayHost> host;
  if (person) {
    host.emplace(p.bus->Address());
    if (!host->ok()) {
      state.SkipWithError("no tray host");
      return;
    }
  }
  for (auto _ : state) {
    // All of them idle at once: the 20 s are spent once for the lot.
    std::vector<TempDir> homes(3 * kRuns);
    std::vector<ChildPeer> shells, gvs, mpvs;
    // Goodvibes runs once per session bus: each gets a bus of its own.
    std::vector<::sonavel::testing::DbusSession> gvBuses;
    for (int i = 0; i < kRuns; ++i) {
      auto b = ::sonavel::testing::DbusSession::Start();
      if (!b) {
        state.SkipWithError(b.error().Text().c_str());
        return;
      }
      gvBuses.push_back(std::move(*b));
    }
    for (int i = 0; i < kRuns; ++i) {
#ifdef SONAVEL_PROGRAM
      std::optional<Command> c = svc.command(p, homes[i].Path());
      if (!c) {
        state.SkipWithError("the favourite could not be stored");
        return;
      }
#else
      std::optional<Command> c = shellCommand(p, homes[i].Path(), true);
#endif
      auto s = ChildPeer::Start(std::move(*c), {.output = "painted"});
      auto gvEnv = p.env(homes[kRuns + i].Path());
      for (auto& [k, v] : gvEnv) {
        if (k == "DBUS_SESSION_BUS_ADDRESS") v = gvBuses[i].Address();
      }
      auto g = ChildPeer::Start({.argv = {"goodvibes"}, .env = gvEnv});
      auto m = ChildPeer::Start(
          {.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null", "--ao=null"},
           .env = p.env(homes[2 * kRuns + i].Path())});
      if (!s || !g || !m) {
        state.SkipWithError("a start failed");
        return;
      }
      shells.push_back(std::move(*s));
      gvs.push_back(std::move(*g));
      mpvs.push_back(std::move(*m));
    }
    if (person) {
      // Every item registered with the tray host, every goodvibes window up.
      if (host->waitItem(kRuns).empty()) {
        state.SkipWithError("a tray item did not register");
        return;
      }
      const auto deadline = Clock::now() + 60s;
      while (goodvibesWindows(p) < static_cast<size_t>(kRuns) && Clock::now() < deadline) {
        for (auto& b : gvBuses) goodvibesRaise(b.Address());
      }
    }
    std::this_thread::sleep_for(20s);
    state.counters["goodvibes_windows"] = static_cast<double>(goodvibesWindows(p));
    std::vector<double> sk, gk, mk, rss;
    for (int i = 0; i < kRuns; ++i) {
      if (auto v = peakKiB(shells[i].Pid())) sk.push_back(*v);
      // Resident now, after the heap trim 15 s into the run.
      if (auto v = peakKiB(shells[i].Pid(), "VmRSS:")) rss.push_back(*v);
      if (auto v = peakKiB(gvs[i].Pid())) gk.push_back(*v);
      if (auto v = peakKiB(mpvs[i].Pid())) mk.push_back(*v);
    }
    if (sk.size() < kRuns || gk.size() < kRuns || mk.size() < kRuns) {
      state.SkipWithError("a peak could not be read");
      return;
    }
#ifdef SONAVEL_PROGRAM
    // Each start's check answered, none refused or left to time out.
    if (svc.checks() < static_cast<size_t>(kRuns)) {
      state.SkipWithError(
          ("only " + std::to_string(svc.checks()) + " version checks were answered").c_str());
      return;
    }
    state.counters["version_checks_answered"] = static_cast<double>(svc.checks());
    state.counters["favourites"] = 1;
#endif
    state.counters["shell_MiB"] = median(sk) / 1024;
    if (!rss.empty()) state.counters["shell_rss_MiB"] = median(rss) / 1024;
    state.counters["goodvibes_MiB"] = median(gk) / 1024;
    state.counters["mpv_MiB"] = median(mk) / 1024;
    state.counters["ratio_goodvibes"] = median(sk) / median(gk);
    state.counters["ratio_mpv"] = median(sk) / median(mk);
  }
  state.counters["goal_ratio_goodvibes"] = 1.0;
}
BENCHMARK(BM_IdlePeakMemory)
    ->ArgName("person")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
