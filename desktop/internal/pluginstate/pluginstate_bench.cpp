// VerifyDir of an installed full-size package (64 MiB of inventoried files)
// side by side with `sha256sum` of the same files in the same run.
// "x_sha256sum" is VerifyDir's time over sha256sum's: the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/process/process.h"
#include "library/store.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginpkg/verify.h"
#include "pluginstate/manager.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginstate {
namespace {

using Clock = std::chrono::steady_clock;

// Installs one filler-padded package through the real manager, then times VerifyDir on the
// resulting folder against an external hash of the same files. Installed does the setup in its
// constructor and leaves the folder, digest and file paths behind; the benchmark reads ok before
// using them. The manager is local to the constructor, since only the installed files matter
// afterwards.
struct Installed {
  Installed() {
    pluginpkg::testsupport::PackageBuilder b;
    size_t others = 0;
    for (const auto& [name, data] : b.Files()) others += data.size();
    // The division rounds down, so the eight fillers leave the total at most 7 bytes under the
    // limit: 1003 spare bytes would give 8 x 125 = 1000.
    b.AddFiller(8, (pluginpkg::kPackageLimits.MaxTotalBytes - others) / 8, 0.497);
    const auto built = b.Build();
    Package pkg{"1.0.0", {}};
    for (const auto& m : built.Members) {
      if (m.Name != "publisher.pub") pkg.Files.push_back({m.Name, m.Data});
    }
    digest = built.ContentDigest;
    store = library::Open("").store;
    records = std::make_unique<StoreRecords>(*store);
    fs = std::make_unique<OSFS>(dir.Path());
    auto m = Manager::New(*fs, *records, {});
    // Leaves ok false, which the benchmark reports as a failed installation.
    if (!m) return;
    ok = static_cast<bool>(
        (*m)->Activate({.Principal = {b.Key.ID, "org.example.hello"}, .Package = std::move(pkg)}));
    folder = CodeDirOf(digest);
    for (const auto& [name, data] : built.Files) files.push_back((dir / folder / name).string());
  }
  sonavel::testing::TempDir dir;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<StoreRecords> records;
  std::unique_ptr<OSFS> fs;
  std::string digest, folder;
  std::vector<std::string> files;
  bool ok = false;
};

void BM_VerifyDirFullPackage(benchmark::State& state) {
  // Static, so the package is installed once even if the function is entered again, and outside
  // the timed spans.
  static Installed in;
  if (!in.ok) {
    state.SkipWithError("installing the package failed");
    return;
  }
  std::vector<std::string> argv = {"sha256sum"};
  argv.insert(argv.end(), in.files.begin(), in.files.end());
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = VerifyDir(*in.fs, in.folder, in.digest);
    const auto t1 = Clock::now();
    if (!v) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
    auto s = base::process::Run(
        {.argv = argv, .out = base::process::Stdio::kNull, .err = base::process::Stdio::kNull});
    const auto t2 = Clock::now();
    if (!s || !s->status.Success()) {
      state.SkipWithError("sha256sum failed or is not installed");
      return;
    }
    // Starting and waiting for the process counts towards the peer's time.
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    // With manual time, only VerifyDir's span reaches the reported time and throughput; the hash
    // run affects the counter alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // A ratio of sums, not a mean of ratios: 0.6 s against 0.4 s gives 1.5.
  state.counters["x_sha256sum"] = ours / peer;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          pluginpkg::kPackageLimits.MaxTotalBytes);
}
BENCHMARK(BM_VerifyDirFullPackage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace sonavel::pluginstate
