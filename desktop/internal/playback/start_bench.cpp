// Time from a start to the first sound at a PulseAudio null sink, this
// player next to mpv and GStreamer, on a loopback Icecast stream (128 kbps
// MP3, 44.1 kHz) with Icecast's burst on connect on (argument 1) and off (0).
//
// One run measures, in interleaved rounds (the order rotates each round):
//   sonavel_new      the probe program started as a new process
//   sonavel_running  Play on a coordinator that is already running
//   mpv_new          mpv started for the stream
//   mpv_running      "loadfile" sent to an mpv that idles
//   gst_new          gst-launch-1.0 with playbin
// Each figure is the median of its rounds in milliseconds; the ratios divide
// this player's figure by the peer's (below 1: sooner). Time is taken at the
// sink: from the command to the first loud sample its monitor recorded, so
// everything on the way counts (process start, connecting, buffering, the
// output's own queue, the sound server). Without burst a new listener gets
// audio only as the source sends it, in real time, so the 1.5 s start
// buffer decides this player's figure.
#include <benchmark/benchmark.h>

#include <functional>
#include <thread>

#include "contracts/flakeid/flakeid.h"
#include "playback/bench_peers.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::playback {
namespace {

using namespace std::chrono_literals;

// Rounds with and without burst; a start without burst takes seconds (and
// GStreamer's several), so it gets fewer to keep `make bench` short.
constexpr int kRoundsBurst = 5;
constexpr int kRoundsNoBurst = 3;

class Approve : public LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return true; }
  bool Confirm(const base::Context&, const LocalNetworkRequest&) override { return false; }
};

struct Contender {
  std::string name;
  std::function<base::Result<void>()> start;
  std::function<void()> stop;
  std::vector<double> ms;
};

// A child started by `cmd`, stopped by `stop`.
Contender Program(std::string name, std::function<testing::Command()> cmd,
                  std::shared_ptr<std::optional<testing::ChildPeer>> slot) {
  return {std::move(name),
          [cmd, slot]() -> base::Result<void> {
            SONAVEL_ASSIGN_OR_RETURN(testing::ChildPeer p, testing::ChildPeer::Start(cmd()));
            slot->emplace(std::move(p));
            return base::Ok();
          },
          [slot] {
            if (*slot) (*slot)->Stop();
            slot->reset();
          },
          {}};
}

void StartToSound(benchmark::State& state) {
  const bool burst = state.range(0) != 0;
  if (auto r = bench::RequirePeers(); !r) return state.SkipWithError(r.error().Text().c_str());
  auto pulse = testing::PulseServer::Start();
  if (!pulse) return state.SkipWithError(pulse.error().Text().c_str());
  pulse->SetEnv();
  auto ice = bench::FedIcecast(burst);
  if (!ice) return state.SkipWithError(ice.error().Text().c_str());
  // Icecast's burst queue fills as the source sends: give it its 64 KiB.
  if (burst) std::this_thread::sleep_for(4500ms);
  const std::string url = (*ice)->Url("/tone.mp3");

  testing::TempDir home;
  const bench::Env env = {{"PULSE_SERVER", pulse->Address()},
                          {"HOME", home.Path().string()},
                          {"XDG_STATE_HOME", home.MakeDir("state").string()},
                          {"XDG_CONFIG_HOME", home.MakeDir("config").string()}};

  std::shared_ptr<Pipeline> pipe = DefaultPipeline();
  std::unique_ptr<Coordinator> c =
      New({.Open = pipe->Opener(), .Output = std::make_shared<DeviceOutput>()});
  c->SetLocalNetworkGate(std::make_shared<Approve>());
  const std::string station = contracts::flakeid::Format("cs", 123456789);

  const std::filesystem::path socket = home / "mpv.sock";
  auto mpv = testing::ChildPeer::Start(bench::MpvIdle(socket, env), {.unixSocket = socket});
  if (!mpv) return state.SkipWithError(mpv.error().Text().c_str());

  auto slot = std::make_shared<std::optional<testing::ChildPeer>>();
  std::vector<Contender> all = {
      Program(
          "sonavel_new", [&] { return bench::Probe(url, false, env); }, slot),
      {"sonavel_running",
       [&]() -> base::Result<void> {
         c->Play(station, url);
         return base::Ok();
       },
       [&] { c->Stop(); },
       {}},
      Program(
          "mpv_new", [&] { return bench::Mpv(url, env); }, slot),
      {"mpv_running",
       [&] { return bench::MpvCommand(socket, R"({"command":["loadfile",")" + url + R"("]})"); },
       [&] { base::Ignore(bench::MpvCommand(socket, R"({"command":["stop"]})")); },
       {}},
      Program(
          "gst_new", [&] { return bench::Gst(url, env); }, slot),
  };

  auto rec = bench::Recording::Start(*pulse);
  if (!rec) return state.SkipWithError(rec.error().Text().c_str());
  for (auto _ : state) {
    for (int round = 0; round < (burst ? kRoundsBurst : kRoundsNoBurst); ++round) {
      for (size_t k = 0; k < all.size(); ++k) {
        Contender& x = all[(static_cast<size_t>(round) + k) % all.size()];
        int64_t t0 = rec->Frames();
        base::Result<void> started = x.start();
        int64_t loud = started ? rec->FirstLoud(t0, 20s) : -1;
        x.stop();
        if (loud < 0) {
          std::string why = started ? "no sound from " + x.name : started.error().Text();
          return state.SkipWithError(why.c_str());
        }
        x.ms.push_back(static_cast<double>(loud - t0) / 48.0);
        // The sink falls silent before the next one starts.
        rec->FirstQuiet(rec->Frames(), 150ms, 5s);
      }
    }
    state.SetIterationTime(bench::Median(all[0].ms) / 1000.0);
  }
  c->Close();

  std::map<std::string, double> median;
  for (const Contender& x : all) {
    median[x.name] = bench::Median(x.ms);
    state.counters[x.name + "_ms"] = median[x.name];
  }
  state.counters["new_vs_mpv"] = median["sonavel_new"] / median["mpv_new"];
  state.counters["running_vs_mpv"] = median["sonavel_running"] / median["mpv_running"];
  state.counters["new_vs_gst"] = median["sonavel_new"] / median["gst_new"];
}

BENCHMARK(StartToSound)
    ->ArgName("burst")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::playback
