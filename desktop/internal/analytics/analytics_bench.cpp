// One usage event as the UI thread pays for it: the insert ID, the encoding,
// ValidateEvent and the queue, under the client's lock. The goal is at most
// 50 µs per event; the queue is full (1000), so each event also pushes out
// the oldest.
#include <benchmark/benchmark.h>

#include "analytics/client.h"

namespace sonavel::analytics {
namespace {

void BM_PlaybackStartedEvent(benchmark::State& state) {
  auto c =
      Client::New({.APIKey = base::Secret(std::string_view("0123456789abcdef0123456789abcdef")),
                   .Enabled = true,
                   .Version = "1.4.2",
                   .HostOS = "linux",
                   .OSVersion = "6.8.0-45-generic",
                   .Language = [] { return std::string("en_US.UTF-8"); }});
  c->SetConsent(true);
  const StationRef station = CatalogStation("st_1a2b3c", "Radio Paradise — Main Mix");
  for (size_t i = 0; i < kMaxQueue; ++i) c->PlaybackStarted(station, "rock");
  if (c->QueueLen() != kMaxQueue) {
    state.SkipWithError("events were not queued");
    return;
  }
  for (auto _ : state) c->PlaybackStarted(station, "rock");
  if (c->QueueLen() != kMaxQueue) state.SkipWithError("the queue is not full");
}
BENCHMARK(BM_PlaybackStartedEvent)->Unit(benchmark::kMicrosecond);

void BM_TrackChangedEvent(benchmark::State& state) {
  auto c =
      Client::New({.APIKey = base::Secret(std::string_view("0123456789abcdef0123456789abcdef")),
                   .Enabled = true,
                   .Version = "1.4.2",
                   .HostOS = "linux",
                   .OSVersion = "6.8.0",
                   .Language = [] { return std::string("de_DE.UTF-8"); }});
  c->SetConsent(true);
  c->SetAccount("K7M2Q9AV");
  const StationRef station = CatalogStation("st_1a2b3c", "Radio Paradise — Main Mix");
  for (auto _ : state) {
    c->TrackChanged(station, "Wish You Were Here (Live at Knebworth 1990, remastered)",
                    "Pink Floyd");
  }
  if (c->QueueLen() == 0) state.SkipWithError("events were not queued");
}
BENCHMARK(BM_TrackChangedEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::analytics
