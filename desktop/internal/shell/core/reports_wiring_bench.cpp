// What the shell's update pass and now playing pay for playback telemetry
// while nothing is to be reported: one playing snapshot of a station already
// started, and the same song again, through the Shell (the tracker looked up
// per call) with a Telemetry that counts and sends nowhere.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/idle_player.h"
#include "shell/core/shell.h"

namespace sonavel::shell {
namespace {

class countingTelemetry final : public Telemetry {
 public:
  void AccountSignedIn() override {}
  void AccountSignedOut() override {}
  void AppOpened() override {}
  void ClearAccount() override {}
  void FavoriteChanged(bool, const StationRef&) override { ++events; }
  void FeatureUsed(std::string_view) override {}
  void PlaybackFailed(std::string_view, const StationRef&) override { ++events; }
  void PlaybackStarted(const StationRef&, std::string_view) override { ++events; }
  void PlaybackStopped(const StationRef&, int64_t, std::string_view) override { ++events; }
  void SearchPerformed(std::string_view, int64_t) override {}
  void SetAccount(std::string_view) override {}
  void SetConsent(bool) override {}
  void SettingChanged(std::string_view) override {}
  void TrackChanged(const StationRef&, std::string_view, std::string_view) override { ++events; }
  int64_t events = 0;
};

struct Fixture {
  Fixture() {
    playback::Snapshot p;
    p.Gen = 1;
    p.State = playback::State::kPlaying;
    p.StationID = "st_1a";
    snap = p;
    catalog::Station jazz;
    jazz.ID = "st_1a";
    jazz.Name = "Jazz One";
    jazz.GenreIDs = {"jazz"};
    jazz.StreamURL = "http://radio.example/jazz";
    a = app::App::New({jazz}, std::make_shared<app::IdlePlayer>(p));
    a->Select("st_1a");
    s = New(*a, {WithClock(clock)});
    s->Telemetry = t;
    s->readyReports({});
    s->observePlayback(snap);  // started: every later pass has nothing to send
    song.Generation = 1;
    song.StationID = "st_1a";
    song.Kind = metadata::text::Kind::kTrack;
    song.Artist = "Miles Davis";
    song.Title = "So What";
    song.Key = "miles davis|so what";
    s->trackChanged(song);
  }
  ~Fixture() {
    s.reset();
    a->Quit();
  }
  base::FakeClock clock;
  std::shared_ptr<countingTelemetry> t = std::make_shared<countingTelemetry>();
  playback::Snapshot snap;
  metadata::Track song;
  std::unique_ptr<app::App> a;
  std::unique_ptr<Shell> s;
};

void BM_ShellObservePlaying(benchmark::State& state) {
  Fixture f;
  if (f.t->events != 2) {
    state.SkipWithError("the station was not started with its song");
    return;
  }
  const int64_t before = f.t->events;
  for (auto _ : state) f.s->observePlayback(f.snap);
  if (f.t->events != before) state.SkipWithError("an event was sent");
}
BENCHMARK(BM_ShellObservePlaying)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ShellTrackRepeated(benchmark::State& state) {
  Fixture f;
  if (f.t->events != 2) {
    state.SkipWithError("the station was not started with its song");
    return;
  }
  const int64_t before = f.t->events;
  for (auto _ : state) f.s->trackChanged(f.song);
  if (f.t->events != before) state.SkipWithError("an event was sent");
}
BENCHMARK(BM_ShellTrackRepeated)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace sonavel::shell
