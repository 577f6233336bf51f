// Loopback costs of the client: one small exchange on a pooled connection,
// and the throughput of a 10 MiB body.
#include <benchmark/benchmark.h>

#include "base/http/transport.h"
#include "testing/test_server.h"

namespace sonavel::base::http {
namespace {

using TestResponse = ::sonavel::testing::Response;

TransportOptions Direct() {
  TransportOptions o;
  o.proxy = nullptr;
  return o;
}

void BM_LoopbackGet(benchmark::State& state) {
  ::sonavel::testing::TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  auto t = Transport::New(Direct());
  for (auto _ : state) {
    auto r = t->RoundTrip(Context::Background(), {.url = srv.Url("/")});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->body.ReadAll());
  }
}
BENCHMARK(BM_LoopbackGet)->UseRealTime();

void BM_Body10MiB(benchmark::State& state) {
  const std::string data(10 << 20, 'x');
  ::sonavel::testing::TestServer srv;
  srv.Handle("GET", "/big", [&](const auto&) {
    return TestResponse::Data(200, "application/octet-stream", data);
  });
  auto t = Transport::New(Direct());
  char buf[64 * 1024];
  for (auto _ : state) {
    auto r = t->RoundTrip(Context::Background(), {.url = srv.Url("/big")});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    size_t total = 0;
    for (;;) {
      auto n = r->body.Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != data.size()) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Body10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::base::http
