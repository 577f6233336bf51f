// A station click through the command router runs on the UI thread: every
// check (registry, uses, capability, arguments and their envelope, the
// supervisor's gates) and the plugin's parsing of the station reference,
// with a port that does nothing.
#include <benchmark/benchmark.h>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "plugins/player/player.h"

namespace sonavel::plugins::player {
namespace {

// Succeeds at once in every method, so the measured time belongs to the router and the plugin.
class NullPort final : public Port {
 public:
  base::Result<void> PauseIfPlaying() override { return base::Ok(); }
  base::Result<void> RetryAt(uint64_t) override { return base::Ok(); }
  base::Result<void> Select(std::string_view) override { return base::Ok(); }
  base::Result<void> SetSleepTimer(base::Duration) override { return base::Ok(); }
  base::Result<void> SetVolume(double) override { return base::Ok(); }
  base::Result<void> SkipToLiveAt(uint64_t) override { return base::Ok(); }
  base::Result<void> Stop() override { return base::Ok(); }
  base::Result<void> ToggleAt(uint64_t) override { return base::Ok(); }
  base::Result<void> ToggleMute() override { return base::Ok(); }
};

// Registry, router, supervisor and arguments are set up once outside the timed loop. A failed
// setup aborts, so that no refused call is ever measured as a result.
void BM_InvokeSelect(benchmark::State& state) {
  Plugin player(std::make_shared<NullPort>());
  pluginhost::Registry registry;
  pluginhost::Plugin d = player.Descriptor();
  // Set on this local copy, since Descriptor leaves it unset.
  d.Bundled = true;
  if (!registry.Register({d})) std::abort();
  pluginhost::CommandRouter router(registry);
  pluginhost::Supervisor sup(registry, router);
  if (!sup.Start(base::Context::Background(), {"sonavel.player"})) std::abort();
  // Holds "playback.control", the capability that "playback.select" declares, and carries the ID
  // of the plugin that owns the command.
  pluginhost::Caller facade{.PackageID = "sonavel.player",
                            .Capabilities = {"playback.control", "library.control"},
                            .Use = {.Commands = {"library.toggleFavorite", "library.moveFavorite",
                                                 "library.recordSearch"}}};
  // The reference is built once, but StationID parses it again in every iteration, and that is
  // part of the measured cost.
  pluginhost::ValueMap args{
      {"station",
       pluginhost::StationRefValue(R"({"origin":"sonavel.catalog","id":"st_b10xryltj7sl"})")}};
  base::Context ctx;
  for (auto _ : state) {
    pluginhost::Result r = router.Invoke(ctx, facade, "playback.select", args, 0);
    // An early refusal would skip the later checks and look faster than a real click.
    if (r.Err) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
// Repeats the benchmark five times and prints only the summary figures, such as mean and
// deviation.
BENCHMARK(BM_InvokeSelect)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace sonavel::plugins::player
