// What the fake's benchmark show serves: fetching and parsing its 5,000-item
// feed, and a push of 100 operations through the sync model.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/context.h"
#include "contracts/podcasts/feed.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"
#include "tools/fake-service/sync.h"

namespace sonavel::tools::fakeservice {
namespace {

// The service starts on first use and is then shared by both benchmarks. The library may call a
// benchmark function several times while it settles on an iteration count, and the static keeps
// those calls from starting the service again.
FakeService& Service() {
  static std::unique_ptr<FakeService> svc = FakeService::Start().value();
  return *svc;
}

void BM_FetchAndParseBigFeed(benchmark::State& state) {
  FakeService& svc = Service();
  auto transport = svc.Transport();
  const std::string url = svc.Podcasts().FeedURL("big");
  size_t bytes = 0;
  // The loop body is what gets timed, so transport, URL and service are prepared above it.
  for (auto _ : state) {
    auto r = transport->RoundTrip(base::Context::Background(), {.url = url});
    std::string body = r.value().body.ReadAll().value();
    auto feed = contracts::podcasts::ParseFeed(body, url);
    // Keeps the compiler from dropping a parse whose result nobody reads.
    benchmark::DoNotOptimize(feed);
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FetchAndParseBigFeed)->Unit(benchmark::kMillisecond);

void BM_PushHundredOperations(benchmark::State& state) {
  FakeService& svc = Service();
  const std::string account = svc.Accounts().SignIn("bench@example.org").value().accountID;
  int round = 0;
  for (auto _ : state) {
    std::string ops;
    for (int i = 0; i < 100; ++i) {
      // The round number keeps keys and operation IDs distinct between iterations of one call:
      // round 0 begins with cs_r0x0 and sop_r0y0, round 1 with cs_r1x0 and sop_r1y0. Building this
      // text is timed along with the push.
      const std::string id = "cs_r" + std::to_string(round) + "x" + std::to_string(i);
      ops += (i ? "," : "") + std::string(R"({"operationID":"sop_r)") + std::to_string(round) +
             "y" + std::to_string(i) +
             R"(","type":"create","namespace":"shared","kind":"customStation","key":")" + id +
             R"(","payload":{"name":"Radio","inputURL":"https://s.example/live"}})";
    }
    ++round;
    auto answer = svc.Sync().Push(
        account, R"({"protocolVersion":1,"platformFamily":"desktop","operations":[)" + ops + "]}");
    if (answer.status != 200) {
      state.SkipWithError("the push was refused");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PushHundredOperations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::tools::fakeservice
