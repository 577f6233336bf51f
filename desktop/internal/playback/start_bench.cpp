// Time from the play command to the first sound at the output, from a
// loopback Icecast stream, with Icecast's burst on connect on (argument 1)
// and off (0).
//
// The null sink's monitor is recorded, and the latency is the recorded time
// between the moment of the command and the first loud sample (the
// recorder's own small buffering is included). Without burst, a new listener
// gets audio only as the source sends it, in real time, so the 1.5 s start
// buffer dominates the figure.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "contracts/flakeid/flakeid.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/pulse.h"

namespace sonavel::playback {
namespace {

using namespace std::chrono_literals;

class Approve : public LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return true; }
  bool Confirm(const base::Context&, const LocalNetworkRequest&) override { return false; }
};

// The monitor's recording, read while parec writes it.
class Recording {
 public:
  explicit Recording(const testing::ChildPeer& rec) : path_(rec.Dir() / "peer.stdout") {}
  // Frames recorded so far.
  int64_t Frames() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size / 8 : 0;
  }
  // The first frame at or after `from` whose left sample is loud; -1 when
  // none came within `limit`.
  int64_t FirstLoud(int64_t from, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    int64_t at = from;
    std::vector<float> buf;
    while (std::chrono::steady_clock::now() < end) {
      int64_t have = Frames();
      if (have > at) {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(at * 8);
        buf.resize(static_cast<size_t>(have - at) * 2);
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 4));
        for (size_t i = 0; i + 1 < buf.size(); i += 2) {
          if (std::abs(buf[i]) > 0.05f) return at + static_cast<int64_t>(i / 2);
        }
        at = have;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

 private:
  std::filesystem::path path_;
};

// Runs `start`, then measures the time to the first loud recorded sample
// and runs `stop`. Milliseconds, or a negative value when nothing was heard.
double Measure(testing::PulseServer& pulse, const std::function<void()>& start,
               const std::function<void()>& stop) {
  auto rec = pulse.Record();
  if (!rec) return -1;
  Recording r(*rec);
  while (r.Frames() < 4800) std::this_thread::sleep_for(2ms);  // the recorder runs
  int64_t t0 = r.Frames();
  start();
  int64_t loud = r.FirstLoud(t0, 20s);
  stop();
  rec->Stop();
  std::this_thread::sleep_for(300ms);  // the sink falls silent again
  return loud < 0 ? -1 : double(loud - t0) * 1000.0 / 48000.0;
}

void StartToSound(benchmark::State& state) {
  const bool burst = state.range(0) != 0;
  auto pulse = testing::PulseServer::Start();
  if (!pulse) return state.SkipWithError(pulse.error().Text().c_str());
  pulse->SetEnv();
  auto ice = testing::Icecast::Start({.burst = burst});
  if (!ice) return state.SkipWithError(ice.error().Text().c_str());
  if (auto r = (*ice)->Feed(); !r) return state.SkipWithError(r.error().Text().c_str());
  const std::string url = (*ice)->Url("/tone.mp3");

  std::shared_ptr<Pipeline> pipe = DefaultPipeline();
  std::unique_ptr<Coordinator> c =
      New({.Open = pipe->Opener(), .Output = std::make_shared<DeviceOutput>()});
  c->SetLocalNetworkGate(std::make_shared<Approve>());
  const std::string station = contracts::flakeid::Format("cs", 123456789);

  for (auto _ : state) {
    double ms = Measure(
        *pulse, [&] { c->Play(station, url); }, [&] { c->Stop(); });
    if (ms < 0) return state.SkipWithError("no sound from the coordinator");
    state.SetIterationTime(ms / 1000.0);
  }
  c->Close();
}

BENCHMARK(StartToSound)
    ->ArgName("burst")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::playback
