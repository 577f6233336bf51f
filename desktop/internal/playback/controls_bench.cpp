// How promptly the output obeys: pause, resume, volume and seek, timed at
// the sink from the call to the change in what the sink's monitor records.
//
// The output plays a source made of a loud tone (the first 60 s) and then
// silence, through a sound server whose null sink runs at the latency the
// output asks for. Each control is timed in several rounds; the figures are
// medians in milliseconds:
//   pause_ms   Pause while the tone plays, to the first 20 ms of silence
//   resume_ms  Play after that, to the first loud sample
//   volume_ms  SetVolume from 1 to 0.1 while the tone plays, to the first
//              frame after which the level stays at a tenth
//   seek_ms    Seek from the silence back into the tone, to the first loud
//              sample
// The monitor records what the sink renders, which it does ahead of the
// sound card by the sink's own latency (sink_latency_ms, as the server
// reports it); on a sink that rewinds (a sound card) a pause is heard
// before that.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "framework/audio/player.h"
#include "playback/bench_peers.h"
#include "testing/pulse.h"

namespace sonavel::playback {
namespace {

using namespace std::chrono_literals;
namespace audio = framework::audio;

constexpr int kRounds = 5;
constexpr int64_t kToneFrames = 60 * 48000;

// A 1 kHz tone at half scale for 60 s, then silence for 60 s.
class ToneThenSilence : public audio::Source {
 public:
  int Channels() const override { return 2; }
  base::Error Close() override { return {}; }
  int64_t Len() const override { return 2 * kToneFrames; }
  int SampleRate() const override { return 48000; }
  base::Error SetPosition(int64_t frame) override {
    pos_ = frame;
    return {};
  }
  base::io::ReadResult Read(std::span<float> buf) override {
    size_t n = 0;
    for (; n + 1 < buf.size() && pos_ < Len(); n += 2, ++pos_) {
      float v = pos_ < kToneFrames
                    ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * pos_ / 48000))
                    : 0.0f;
      buf[n] = buf[n + 1] = v;
    }
    if (pos_ >= Len()) return {n, base::io::EOFError()};
    return {n, {}};
  }

 private:
  int64_t pos_ = 0;
};

// The first frame at or after `from` after which the peak of every 10 ms
// stays at most `level`; -1 when none within `limit`.
int64_t FirstBelow(const bench::Recording& rec, int64_t from, float level,
                   std::chrono::milliseconds limit) {
  constexpr int64_t kWindow = 480;
  auto end = std::chrono::steady_clock::now() + limit;
  for (int64_t at = from; std::chrono::steady_clock::now() < end;) {
    rec.WaitFrames(at + 3 * kWindow, 100ms);
    if (rec.Frames() < at + 3 * kWindow) continue;
    if (rec.Peak(at, at + 3 * kWindow) <= level) return at;
    at += kWindow / 4;
  }
  return -1;
}

void Controls(benchmark::State& state) {
  auto pulse = testing::PulseServer::Start({.keepAwake = false});
  if (!pulse) return state.SkipWithError(pulse.error().Text().c_str());
  pulse->SetEnv();
  auto src = std::make_shared<ToneThenSilence>();
  std::unique_ptr<audio::Player> p = audio::PulseBackend().NewPlayer(src, {});
  p->SetVolume(1.0);
  p->Play();
  auto rec = bench::Recording::Start(*pulse);
  if (!rec) return state.SkipWithError(rec.error().Text().c_str());
  if (rec->FirstLoud(0, 10s) < 0) return state.SkipWithError("the tone is not heard");
  std::this_thread::sleep_for(500ms);  // steady playing

  std::vector<double> pause, resume, volume, seek;
  auto ms = [](int64_t frames) { return static_cast<double>(frames) / 48.0; };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const int64_t tp = rec->Frames();
      p->Pause();
      int64_t quiet = rec->FirstQuiet(tp, 20ms, 5s);
      int64_t t0 = rec->Frames();
      p->Play();
      int64_t loud = rec->FirstLoud(t0, 5s);
      if (quiet < 0 || loud < 0) return state.SkipWithError("pause or resume not heard");
      pause.push_back(ms(quiet - tp));
      resume.push_back(ms(loud - t0));
      std::this_thread::sleep_for(300ms);

      t0 = rec->Frames();
      p->SetVolume(0.1);
      int64_t low = FirstBelow(*rec, t0, 0.06f, 5s);
      if (low < 0) return state.SkipWithError("the volume change is not heard");
      volume.push_back(ms(low - t0));
      p->SetVolume(1.0);
      std::this_thread::sleep_for(300ms);

      p->Seek(90s);  // into the silence
      if (rec->FirstQuiet(rec->Frames(), 50ms, 5s) < 0) return state.SkipWithError("no seek");
      t0 = rec->Frames();
      p->Seek(std::chrono::seconds(10 + round));
      loud = rec->FirstLoud(t0, 5s);
      if (loud < 0) return state.SkipWithError("the seek back is not heard");
      seek.push_back(ms(loud - t0));
      std::this_thread::sleep_for(300ms);
    }
  }
  auto sinks = pulse->Pactl({"list", "sinks"});
  double sinkMs = -1;
  if (sinks) {
    size_t at = sinks->out.find("configured ");
    if (at != std::string::npos) sinkMs = std::strtod(sinks->out.c_str() + at + 11, nullptr) / 1000;
  }
  p->Close();
  state.counters["pause_ms"] = bench::Median(pause);
  state.counters["resume_ms"] = bench::Median(resume);
  state.counters["volume_ms"] = bench::Median(volume);
  state.counters["seek_ms"] = bench::Median(seek);
  state.counters["sink_latency_ms"] = sinkMs;
}

BENCHMARK(Controls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::playback
