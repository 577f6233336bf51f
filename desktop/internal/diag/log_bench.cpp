// The cost of Emit while 1 to 8 threads emit at once, through the
// process-wide Emit that components call. In such a storm most events are
// refused by the full queue or the rate limit: the path that must stay
// cheap and never wait. "Built" includes making the event with its
// constructor, as callers do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::diag {
namespace {

std::shared_ptr<Log> g_log;
std::filesystem::path g_dir;

void Setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  char tmpl[] = "/tmp/diag-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  g_log = Log::Open(g_dir / "logs", NewSID());
  SetDefault(g_log);
}

void Teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  SetDefault(nullptr);
  g_log.reset();
  std::filesystem::remove_all(g_dir);
}

void BM_Emit(benchmark::State& state) {
  Setup(state);
  const Event e = Transition(7, "connecting", "playing", 120);
  for (auto _ : state) Emit(e);
  Teardown(state);
}
BENCHMARK(BM_Emit)->ThreadRange(1, 8)->UseRealTime();

void BM_EmitBuilt(benchmark::State& state) {
  Setup(state);
  int64_t n = 0;
  for (auto _ : state) Emit(Transition(7, "connecting", "playing", ++n));
  Teardown(state);
}
BENCHMARK(BM_EmitBuilt)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace sonavel::diag
