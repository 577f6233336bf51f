// The snapshot builder's read of every plugin's published values: 20
// running plugins with 16 published keys each (strings, integers and
// booleans), flattened into one sorted table per call. Goal: under 50 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/extui/ext_ui.h"

namespace sonavel::shell {
namespace {

void BM_Values(benchmark::State& state) {
  extUI ui;
  const int plugins = static_cast<int>(state.range(0));
  const int keys = static_cast<int>(state.range(1));
  for (int p = 0; p < plugins; ++p) {
    const Principal pr{"key", "org.example.plugin" + std::to_string(p)};
    extUI::Types types;
    for (int k = 0; k < keys; ++k) {
      types["data" + std::to_string(k)] = k % 3 == 0   ? "integer"
                                          : k % 3 == 1 ? "string"
                                                       : "boolean";
    }
    if (!ui.declare(pr, types)) state.SkipWithError("declare");
    for (int k = 0; k < keys; ++k) {
      const std::string payload = k % 3 == 0   ? std::to_string(k * 1000)
                                  : k % 3 == 1 ? "\"Station name " + std::to_string(k) + "\""
                                               : "true";
      if (!ui.Publish(pr, "data" + std::to_string(k), 1, payload)) state.SkipWithError("publish");
    }
  }
  size_t n = 0;
  for (auto _ : state) {
    pluginhost::ValueMap v = ui.Values();
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  if (n != static_cast<size_t>(plugins * keys)) state.SkipWithError("wrong key count");
  state.counters["keys"] = static_cast<double>(n);
}
BENCHMARK(BM_Values)->Args({20, 16})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::shell
