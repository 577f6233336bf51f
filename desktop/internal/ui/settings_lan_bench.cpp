// The LAN server page of the settings window with 200 channels, 32 allowed
// host names and 20 saves still waiting for the controller: one frame built,
// laid out and painted at 720 × 520 (goal: under 4 ms at 1×, 8 ms at 2×).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "framework/testkit/harness.h"
#include "ui/settings.h"
#include "ui/settings_lan_fakes.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

// Times the frame function below on a settings page filled with a large model, while a fake
// command object keeps the saves waiting. The setup, three first frames and the final draining
// stay outside the timed loop. The fake must hold before the saves are queued, and must release
// them before the page is asked to wait until it is idle.
struct plainCmds : SettingsCommands {
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
};

void BM_LANServerPageFrame(benchmark::State& state) {
  testkit::Harness h({.size = {720, 520}, .scale = float(state.range(1))});
  lantest::recCmds lan;
  app::LANSettings m;
  m.Server.Available = true;
  m.Server.Enabled = true;
  m.Server.Status = {.State = "running",
                     .ListenAddr = "127.0.0.1:8443",
                     .IndexState = "ready",
                     .TrackCount = 12345,
                     .Clients = 3,
                     .Streams = 1};
  app::LANServerConfig& c = m.Server.Config;
  c.ServerName = "Den";
  c.Listen = "0.0.0.0:8443";
  c.MusicRoots = {"/srv/music"};
  for (int i = 0; i < 200; ++i)
    c.Channels.push_back({.ID = "ch_c" + std::to_string(i),
                          .Name = "Channel " + std::to_string(i),
                          .Mode = i % 2 ? "icy" : "schedule",
                          .Folder = "folder/" + std::to_string(i)});
  for (int i = 0; i < 32; ++i) c.AllowedHosts.push_back("host" + std::to_string(i) + ".lan");
  lan.SetModel(m);
  // Set before the saves below, so that none of them can finish and shorten the queue while frames
  // are timed.
  lan.Hold(true);
  plainCmds sc;
  Settings s([] { return SettingsModel{}; }, &sc);
  s.WithLAN([&] { return lan.Model(); }, &lan);
  s.Open("server");
  s.lan->server.tab = int(state.range(0));
  s.lan->server.adv[1] = true;
  for (int i = 0; i < 20; ++i)
    s.lan->save("srv-name",
                [i](app::LANServerConfig& x) { x.ServerName = "Den " + std::to_string(i); });
  // Moves the clock 16 ms per frame, close to 60 frames a second; DoNotOptimize keeps the compiler
  // from dropping the rendered result.
  auto frame = [&] {
    h.Advance(std::chrono::milliseconds(16));
    h.Build([&](framework::ui::Ctx& ctx) { s.View(ctx); });
    benchmark::DoNotOptimize(h.Render());
  };
  // Keeps the cost of the first frames out of the measurement.
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
  // One permit for each save made above; a held call without a permit would go on waiting, and
  // waitIdle with it.
  lan.Release(20);
  s.lan->waitIdle();
}
BENCHMARK(BM_LANServerPageFrame)
    ->ArgNames({"tab", "scale"})
    ->Args({3, 1})
    ->Args({3, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
