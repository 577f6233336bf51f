// What a turn costs the plugin host: the guest ABI's own cost with a guest
// that does nothing (the empty turn), and a whole echo turn through the
// session (both Session checks, the frame write, and the echo guest's naive
// byte-by-byte search, which dominates under the interpreter).
#include <benchmark/benchmark.h>

#include "helper.h"
#include "pluginruntime/frame_io.h"
#include "test_support.h"

namespace sonavel::hostprogram {
namespace {

const base::Context kBackground = base::Context::Background();

void BM_EmptyTurn(benchmark::State& state) {
  auto engine = Engine::New(kBackground, pluginruntime::kHostLimits);
  auto inst = engine ? (*engine)->Load(kBackground, testsupport::Fixture("empty_turn"))
                     : base::Result<std::unique_ptr<pluginruntime::Instance>>(engine.error());
  if (!inst) {
    state.SkipWithError(inst.error().Text().c_str());
    return;
  }
  const std::string input = testsupport::TimerTurn(1, "x");
  for (auto _ : state) {
    auto out = (*inst)->Turn(kBackground, input);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EmptyTurn);

void BM_EchoTurnThroughTheSession(benchmark::State& state) {
  size_t written = 0;
  Helper h(kBackground, [&](std::string_view body) {
    written += body.size();
    return base::Ok();
  });
  for (const std::string& f : testsupport::Prepared(testsupport::Fixture("echo"))) {
    if (h.Handle(f).done) {
      state.SkipWithError("the echo guest did not load");
      return;
    }
  }
  uint64_t turn = 0;
  for (auto _ : state) {
    if (h.Handle(testsupport::TimerTurn(++turn, "x")).done) {
      state.SkipWithError("turn failed");
      return;
    }
  }
  benchmark::DoNotOptimize(written);
}
BENCHMARK(BM_EchoTurnThroughTheSession);

}  // namespace
}  // namespace sonavel::hostprogram
