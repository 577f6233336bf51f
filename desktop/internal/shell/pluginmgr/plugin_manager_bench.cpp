// Begin of a full-size update (a 32 MiB archive holding 64 MiB of files,
// verified twice because the package id is installed) side by side with
// `unzip -tqq` testing the same archive in the same run. "x_unzip" is
// Begin's time over unzip's: the goal is at most 4.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "base/process/process.h"
#include "library/partition.h"
#include "library/store.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using Clock = std::chrono::steady_clock;
using pluginpkg::kPackageLimits;
using pluginpkg::testsupport::PackageBuilder;

// Measures two calls of a plugin manager opened on a temporary library and plugin folder: Begin
// for a large update, and Rows with twenty plugins installed. The fixture constructors install
// packages through Begin and Allow, and report a setup failure as text in err. Each benchmark
// keeps its fixture in a function-local static, so setup runs once, outside the timed loop. It
// checks err before anything else, because mgr may still be null when err is set.
struct Installed {
  Installed() {
    auto s = library::OpenGuestPartition(dir / "library");
    if (!s) {
      err = s.error().Text();
      return;
    }
    store = std::move(*s);
    auto pm = OpenPluginManager(*store, dir / "plugins", "1.0.0");
    if (!pm) {
      err = pm.error().Text();
      return;
    }
    mgr = std::move(*pm);
    if (mgr->Manager().Begin(PackageBuilder().Build().Archive).Phase != kPhaseReview ||
        !mgr->Manager().Allow()) {
      err = "the first version did not install";
      return;
    }
    PackageBuilder b;
    b.Manifest["version"] = "1.1.0";
    size_t others = 0;
    for (const auto& [name, data] : b.Files()) others += data.size();
    // The room left under MaxTotalBytes is divided by eight; integer division drops up to seven
    // bytes, so the unpacked total never passes the limit. With 1003 bytes left, each share is
    // 125.
    b.AddFiller(8, (kPackageLimits.MaxTotalBytes - others) / 8, 0.497);
    update = b.Build().Archive;
    path = dir.Write("update.zip", update);
  }
  // Members are destroyed in reverse order: the manager goes before the store it was opened over,
  // and the folder both work in goes last.
  sonavel::testing::TempDir dir;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<OwnedPluginManager> mgr;
  std::string update;
  std::filesystem::path path;
  std::string err;
};

void BM_BeginFullUpdate(benchmark::State& state) {
  static Installed env;
  if (!env.err.empty()) {
    state.SkipWithError(env.err.c_str());
    return;
  }
  if (static_cast<int64_t>(env.update.size()) > kPackageLimits.MaxArchiveBytes) {
    state.SkipWithError("the archive came out over 32 MiB");
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Begin takes the archive by value, so copying env.update counts in the measured time. It also
    // replaces the review left open by the previous iteration.
    ImportState st = env.mgr->Manager().Begin(env.update);
    const auto t1 = Clock::now();
    // PreviousVersion shows that the update path was timed and not a first install, which would be
    // verified only once.
    if (st.Phase != kPhaseReview || st.PreviousVersion != "1.0.0") {
      state.SkipWithError(("the update was not reviewed: " + st.Failure).c_str());
      return;
    }
    auto u = base::process::Run({.argv = {"unzip", "-tqq", env.path.string()},
                                 .out = base::process::Stdio::kNull,
                                 .err = base::process::Stdio::kNull});
    const auto t2 = Clock::now();
    if (!u || !u->status.Success()) {
      state.SkipWithError("unzip -tqq failed or is not installed");
      return;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    // Only Begin's seconds are reported as the iteration time; the unzip run counts only in the
    // ratio of sums below, where 2.0 s over 0.5 s gives 4.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  env.mgr->Manager().Cancel();
  state.counters["x_unzip"] = ours / peer;
  state.counters["archive_MiB"] = static_cast<double>(env.update.size()) / (1 << 20);
}
BENCHMARK(BM_BeginFullUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The plugins page asks for its rows every frame: 20 installed plugins, goal
// under 4 ms.
struct Twenty {
  Twenty() {
    auto s = library::OpenGuestPartition(dir / "library");
    if (!s) {
      err = s.error().Text();
      return;
    }
    store = std::move(*s);
    auto pm = OpenPluginManager(*store, dir / "plugins", "1.0.0");
    if (!pm) {
      err = pm.error().Text();
      return;
    }
    mgr = std::move(*pm);
    for (int i = 0; i < 20; ++i) {
      PackageBuilder b;
      b.Manifest["id"] = "org.example.p" + std::to_string(i);
      if (mgr->Manager().Begin(b.Build().Archive).Phase != kPhaseReview ||
          !mgr->Manager().Allow()) {
        err = "a plugin did not install";
        return;
      }
    }
  }
  sonavel::testing::TempDir dir;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<OwnedPluginManager> mgr;
  std::string err;
};

void BM_Rows20(benchmark::State& state) {
  static Twenty env;
  if (!env.err.empty()) {
    state.SkipWithError(env.err.c_str());
    return;
  }
  for (auto _ : state) {
    PluginRows rows = env.mgr->Manager().Rows();
    // A short list would make the page look faster than it is.
    if (rows.Rows.size() != 20) {
      state.SkipWithError("not 20 rows");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Rows20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::shell
