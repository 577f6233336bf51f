// Lookups that run per frame and per click on the UI thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"

namespace sonavel::pluginhost {
namespace {

// A registry the size of the program's: 15 plugins with their keys and commands.
Registry& Big() {
  // Built on the first call and then shared by the benchmarks, each of which calls Big before its
  // timing loop, so registration is not measured. The result is 15 plugins with 12 keys and 12
  // commands each, 360 contribution IDs in one table.
  static Registry* r = [] {
    auto* reg = new Registry();
    std::vector<Plugin> plugins;
    for (int i = 0; i < 15; ++i) {
      std::string id = "sonavel.p" + std::to_string(i);
      Plugin p{.ID = id, .Version = "1.0.0", .BuiltIn = true, .Active = true};
      for (int j = 0; j < 12; ++j) {
        p.Data.push_back({.ID = "p" + std::to_string(i) + ".key" + std::to_string(j),
                          .Type = ValueString,
                          .Capability = "playback.read"});
        p.Commands.push_back(
            {.ID = "p" + std::to_string(i) + ".cmd" + std::to_string(j),
             .Capability = "playback.control",
             .Invoke = [](const base::Context&, const Invocation&) { return base::Ok(); }});
      }
      plugins.push_back(std::move(p));
    }
    // Going on after a failed registration would time lookups that miss.
    if (!reg->Register(plugins)) std::abort();
    return reg;
  }();
  return *r;
}

void BM_RegistryCommand(benchmark::State& state) {
  Registry& r = Big();
  // cmd11 is the last of its plugin's twelve commands, so the linear search behind the hash lookup
  // runs its full length.
  for (auto _ : state) benchmark::DoNotOptimize(r.Command("p7.cmd11"));
}
BENCHMARK(BM_RegistryCommand);

void BM_RegistryData(benchmark::State& state) {
  Registry& r = Big();
  for (auto _ : state) benchmark::DoNotOptimize(r.Data("p7.key11"));
}
BENCHMARK(BM_RegistryData);

void BM_RouterInvokeSmall(benchmark::State& state) {
  CommandRouter router(Big());
  // The caller holds the capability that the commands in Big declare.
  Caller caller{.PackageID = "sonavel.p7", .Capabilities = {"playback.control"}};
  base::Context ctx;
  for (auto _ : state) {
    Result r = router.Invoke(ctx, caller, "p7.cmd11", {}, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouterInvokeSmall);

}  // namespace
}  // namespace sonavel::pluginhost
