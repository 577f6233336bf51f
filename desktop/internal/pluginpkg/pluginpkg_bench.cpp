// Verify of a full-size package (a 32 MiB archive holding 64 MiB of
// inventoried files) side by side with `unzip -tqq` testing the same
// archive in the same run. "x_unzip" is Verify's time over unzip's: the
// goal is at most 2.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/process/process.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginpkg/verify.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginpkg {
namespace {

using Clock = std::chrono::steady_clock;

struct FullPackage {
  FullPackage() {
    testsupport::PackageBuilder b;
    key = b.Key;
    // Eight files filling the 64 MiB budget to the byte, half of each
    // random, so the archive comes just under 32 MiB.
    size_t others = 0;
    for (const auto& [name, data] : b.Files()) others += data.size();
    b.AddFiller(8, (kPackageLimits.MaxTotalBytes - others) / 8, 0.497);
    archive = b.Build().Archive;
    path = dir.Write("full.zip", archive);
  }
  testsupport::TestKey key;
  std::string archive;
  sonavel::testing::TempDir dir;
  std::filesystem::path path;
};

const FullPackage& Full() {
  static const FullPackage p;
  return p;
}

void BM_VerifyFullPackage(benchmark::State& state) {
  const FullPackage& p = Full();
  if (static_cast<int64_t>(p.archive.size()) > kPackageLimits.MaxArchiveBytes) {
    state.SkipWithError("the archive came out over 32 MiB");
    return;
  }
  const VerifyOptions opts = testsupport::VerifyOptionsFor(p.key);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = Verify(p.archive, opts);
    const auto t1 = Clock::now();
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
    auto u = base::process::Run({.argv = {"unzip", "-tqq", p.path.string()},
                                 .out = base::process::Stdio::kNull,
                                 .err = base::process::Stdio::kNull});
    const auto t2 = Clock::now();
    if (!u || !u->status.Success()) {
      state.SkipWithError("unzip -tqq failed or is not installed");
      return;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["x_unzip"] = ours / peer;
  state.counters["archive_MiB"] = static_cast<double>(p.archive.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackageLimits.MaxTotalBytes);
}
BENCHMARK(BM_VerifyFullPackage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace sonavel::pluginpkg
