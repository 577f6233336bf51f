// The CPU that streaming costs: a minute of a loopback Icecast stream
// (128 kbps MP3 at 44.1 kHz) played through PulseAudio, counting the
// player's process and the sound server's, this player next to mpv and
// gst-launch-1.0 playbin.
//
// This player runs as its probe program with the equaliser on (a bass and
// treble lift, so every sample goes through it) and resamples to its fixed
// 48 kHz output itself; mpv and GStreamer run as people start them, so they
// hand the server 44.1 kHz and the server resamples. Each player gets a
// sound server of its own (a null sink that may rewind, as a sound card's
// does, and nothing else playing, so the sink runs at the latency the player
// asks for), and the three play at the same time, so they share the
// machine's load alike. The first 5 s (start-up) are not counted.
//
// Counters: CPU seconds over the measured time per player and server, their
// sums, and the ratios of this player's sums to the peers' (below 1: less).
#include <benchmark/benchmark.h>

#include <thread>

#include "playback/bench_peers.h"
#include "testing/icecast.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::playback {
namespace {

using namespace std::chrono_literals;

struct Player {
  std::string name;
  std::optional<testing::PulseServer> pulse;
  std::optional<testing::ChildPeer> proc;
  double player0 = 0, server0 = 0;
  double player = 0, server = 0;
};

// Whether the player's stream plays at its server now.
bool Playing(const testing::PulseServer& pulse) {
  auto r = pulse.Pactl({"list", "sink-inputs"});
  return r && r->out.find("Corked: no") != std::string::npos;
}

void StreamingCPU(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  if (auto r = bench::RequirePeers(); !r) return state.SkipWithError(r.error().Text().c_str());
  auto ice = bench::FedIcecast(/*burst=*/true);
  if (!ice) return state.SkipWithError(ice.error().Text().c_str());
  const std::string url = (*ice)->Url("/tone.mp3");
  testing::TempDir home;

  std::vector<Player> players(3);
  players[0].name = "sonavel";
  players[1].name = "mpv";
  players[2].name = "gst";
  for (Player& p : players) {
    auto pulse = testing::PulseServer::Start({.keepAwake = false, .rewinds = true});
    if (!pulse) return state.SkipWithError(pulse.error().Text().c_str());
    p.pulse.emplace(std::move(*pulse));
    const bench::Env env = {{"PULSE_SERVER", p.pulse->Address()},
                            {"HOME", home.Path().string()},
                            {"XDG_STATE_HOME", home.MakeDir("state-" + p.name).string()},
                            {"XDG_CONFIG_HOME", home.MakeDir("config-" + p.name).string()}};
    testing::Command cmd = p.name == "sonavel" ? bench::Probe(url, /*eq=*/true, env)
                           : p.name == "mpv"   ? bench::Mpv(url, env)
                                               : bench::Gst(url, env);
    auto proc = testing::ChildPeer::Start(std::move(cmd));
    if (!proc) return state.SkipWithError(proc.error().Text().c_str());
    p.proc.emplace(std::move(*proc));
  }

  for (auto _ : state) {
    std::this_thread::sleep_for(5s);
    for (Player& p : players) {
      if (!p.proc->Running()) return state.SkipWithError((p.name + " ended").c_str());
      p.player0 = bench::CPUSeconds(p.proc->Pid());
      p.server0 = bench::CPUSeconds(p.pulse->Daemon().Pid());
    }
    std::this_thread::sleep_for(seconds);
    for (Player& p : players) {
      if (!p.proc->Running()) return state.SkipWithError((p.name + " ended").c_str());
      p.player = bench::CPUSeconds(p.proc->Pid()) - p.player0;
      p.server = bench::CPUSeconds(p.pulse->Daemon().Pid()) - p.server0;
      if (!Playing(*p.pulse)) return state.SkipWithError((p.name + " is not playing").c_str());
    }
    state.SetIterationTime(players[0].player + players[0].server);
  }
  for (Player& p : players) {
    state.counters[p.name + "_player_s"] = p.player;
    state.counters[p.name + "_server_s"] = p.server;
    state.counters[p.name + "_total_s"] = p.player + p.server;
    p.proc->Stop();
  }
  auto total = [](const Player& p) { return p.player + p.server; };
  state.counters["total_vs_mpv"] = total(players[0]) / total(players[1]);
  state.counters["total_vs_gst"] = total(players[0]) / total(players[2]);
  state.counters["server_vs_mpv"] = players[0].server / players[1].server;
}

BENCHMARK(StreamingCPU)
    ->ArgName("seconds")
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sonavel::playback
