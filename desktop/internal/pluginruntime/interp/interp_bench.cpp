// The interpreter's speed on a compute-heavy guest (a hash loop written in C
// and compiled to WebAssembly): instructions per second, and the cost of a
// call that returns at once.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pluginruntime/interp/interp.h"

namespace sonavel::pluginruntime::interp {
namespace {

struct Guest {
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<GuestModule> module;
};

Guest LoadFixture(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_INTERP_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Guest g;
  std::string why;
  g.rt = Runtime::New(&why);
  auto m = g.rt ? g.rt->Compile(bytes.data(), bytes.size(), &why) : nullptr;
  InstantiateFailure f;
  if (m) g.module = g.rt->Instantiate(*m, &f);
  if (g.module) g.module->Call(kInitialize, nullptr, 0, nullptr);
  return g;
}

void BM_ComputeGuestInstructions(benchmark::State& state) {
  Guest g = LoadFixture("compute");
  if (!g.module) {
    state.SkipWithError("compute guest did not load");
    return;
  }
  const uint64_t rounds = 20;  // about a million instructions a call
  const uint64_t start = g.module->InstructionsRun();
  for (auto _ : state) {
    CallResult r = g.module->Call(kStep, &rounds, 1, [] { return false; });
    benchmark::DoNotOptimize(r.value);
  }
  state.counters["instructions/s"] = benchmark::Counter(
      static_cast<double>(g.module->InstructionsRun() - start), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComputeGuestInstructions)->Unit(benchmark::kMillisecond);

void BM_CallThatReturnsAtOnce(benchmark::State& state) {
  Guest g = LoadFixture("compute");
  if (!g.module) {
    state.SkipWithError("compute guest did not load");
    return;
  }
  for (auto _ : state) {
    CallResult r = g.module->Call(kInboxPtr, nullptr, 0, [] { return false; });
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_CallThatReturnsAtOnce);

}  // namespace
}  // namespace sonavel::pluginruntime::interp
