// The cover finder's hit path: a remembered match and a cached image, as
// every repeated track of a station takes it.
#include <benchmark/benchmark.h>

#include "artwork/finder.h"
#include "artwork/services_fixture.h"
#include "artwork/test_images.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;

// Times only repeated searches: the network work happens once, before the loop.
void BM_FindCacheHit(benchmark::State& state) {
  testsvc::Services svc;
  const std::string jpeg = testimages::Jpeg(600, 600, testimages::Noise(1, 600, 600));
  svc.srv.Handle("GET", "/search", [&](const auto&) {
    return testsvc::TestResponse::Data(200, "text/javascript",
                                       svc.ITunesAnswer({{1, "Artist", "Song"}}));
  });
  svc.srv.Handle("GET", "/image/thumb/Music/1/600x600bb.jpg",
                 [&](const auto&) { return testsvc::TestResponse::Data(200, "image/jpeg", jpeg); });
  auto itunes = std::make_shared<ITunes>(ITunesConfig{
      .Base = svc.Origin(), .Fetcher = svc.Trusting(6s), .HostOK = testsvc::Services::Host});
  Finder finder({.ITunes = itunes, .Images = svc.Trusting(3s)});
  auto ctx = base::Context::Background();
  // This first search fills the match cache and the image cache. It must succeed, since a failing
  // one would leave the loop timing errors.
  if (!finder.Find(ctx, "Artist", "Song")) {
    state.SkipWithError("the first search failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(finder.Find(ctx, "Artist", "Song"));
  // The first search made exactly two requests, one to /search and one for the image, so a higher
  // count means some iteration missed a cache. Checking after the loop keeps the check out of the
  // timing.
  if (svc.srv.RequestCount() != 2) state.SkipWithError("the hit path asked the network");
}
BENCHMARK(BM_FindCacheHit);

}  // namespace
}  // namespace sonavel::artwork
