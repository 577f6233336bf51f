// The external plugin host's costs:
//  - Reconcile of ten installed packages of 32 MiB each (every package read
//    back, rebuilt and verified again), side by side with `unzip -tqq` of
//    the ten archives plus `sha256sum` of the installed files in the same
//    run. "x_peer" is Reconcile's time over the peers': the goal is 2.5 at
//    most.
//  - The quit's stop of the host with every run live in the shared pool:
//    "stop_ms" is the time until every run ended; the goal is within the
//    300 ms the quit gives it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/process/process.h"
#include "base/queue.h"
#include "library/partition.h"
#include "library/store.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginstate/files.h"
#include "shell/exthost/archive.h"
#include "shell/exthost/host.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using Clock = std::chrono::steady_clock;
using pluginpkg::testsupport::PackageBuilder;

// The sum that fullSize measures against kInstalledPackageLimit. The checksum text and 64 further
// bytes count along with the files, so the fillers alone must stay below the limit.
size_t counted(const pluginpkg::testsupport::Package& pkg) {
  size_t n = pkg.Checksums.size() + 64;
  for (const auto& [name, data] : pkg.Files) n += data.size();
  return n;
}

// A package of `id` whose installed files come to exactly 32 MiB.
PackageBuilder fullSize(const std::string& id, uint32_t seed) {
  PackageBuilder b;
  b.Manifest["id"] = id;
  size_t fill = kInstalledPackageLimit - 4096;
  // Each round builds the package, measures it and moves fill by the difference: a package 1000
  // bytes short gets 1000 more. The new total is measured again rather than assumed, until it fits
  // exactly or eight rounds have passed.
  for (int i = 0; i < 8; ++i) {
    // Members of at most 16 MiB, half random so that none inflates past
    // the import's ratio limit.
    for (int k = 0; k < 3; ++k) {
      // The first member takes the remainder of the division, so the three add up to fill:
      // 33550336 bytes split into 11183446, 11183445 and 11183445.
      const size_t part = fill / 3 + (k == 0 ? fill % 3 : 0);
      b.Extra["assets/fill-" + std::to_string(k) + ".png"] =
          pluginpkg::testsupport::Filler(part, 0.45, seed + static_cast<uint32_t>(k));
    }
    const size_t got = counted(b.Build());
    if (got == kInstalledPackageLimit) break;
    fill = fill + kInstalledPackageLimit - got;
  }
  return b;
}

// Ten full-size packages installed through the plugin manager in a temporary directory, with a
// host over them. The constructor stops at the first failure and leaves its text in err with host
// still null, so err must be checked before host is used. Members are destroyed in reverse order:
// the host goes before the manager it refers to, and the directory goes last.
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
    for (int i = 0; i < 10; ++i) {
      PackageBuilder b = fullSize("org.example.big" + std::to_string(i), static_cast<uint32_t>(i));
      auto pkg = b.Build();
      archives.push_back(dir.Write("archive-" + std::to_string(i) + ".zip", pkg.Archive));
      // The installed path follows from the content digest, so the file list for sha256sum can be
      // made before the package is installed.
      const std::string code = (dir / "plugins" / pluginstate::CodeDirOf(pkg.ContentDigest));
      for (const auto& [name, data] : pkg.Files) files.push_back(code + "/" + name);
      principals.push_back({b.Key.ID, b.Manifest["id"].get<std::string>()});
      if (mgr->Manager().Begin(pkg.Archive).Phase != kPhaseReview || !mgr->Manager().Allow()) {
        err = "a package did not install";
        return;
      }
    }
    // Lazy keeps Apply from calling startProcess, which is why a helper path without a program
    // will do here.
    auto h = NewExternalHost(
        mgr->Manager(), {.HelperPath = "/nonexistent", .Emit = [](diag::Event) {}, .Lazy = true});
    host = *h;
  }
  // Waits until every run has ended before the members go away. The host is null when the
  // constructor gave up early.
  ~Installed() {
    if (host) host->stopAsync()->wait();
  }
  sonavel::testing::TempDir dir;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<OwnedPluginManager> mgr;
  std::vector<std::filesystem::path> archives;
  std::vector<std::string> files;
  std::vector<Principal> principals;
  std::shared_ptr<ExternalHost> host;
  std::string err;
};

void BM_ReconcileTenFullPackages(benchmark::State& state) {
  // Static, so that a repeated call of the benchmark reuses the ten installed packages instead of
  // building them again.
  static Installed env;
  if (!env.err.empty()) {
    state.SkipWithError(env.err.c_str());
    return;
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Every pass does the full verification, not just the first: Apply plans a package, which
    // reads and verifies it, before it compares keys and finds that the run may stay.
    env.host->Reconcile();
    const auto t1 = Clock::now();
    for (const auto& a : env.archives) {
      auto u = base::process::Run({.argv = {"unzip", "-tqq", a.string()},
                                   .out = base::process::Stdio::kNull,
                                   .err = base::process::Stdio::kNull});
      if (!u || !u->status.Success()) {
        state.SkipWithError("unzip failed");
        return;
      }
    }
    // One process hashes the files of all ten packages, so its start-up cost is counted once per
    // pass.
    std::vector<std::string> argv = {"sha256sum"};
    argv.insert(argv.end(), env.files.begin(), env.files.end());
    auto h = base::process::Run(
        {.argv = argv, .out = base::process::Stdio::kNull, .err = base::process::Stdio::kNull});
    if (!h || !h->status.Success()) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    // Reports Reconcile's share alone as the pass's time; the peers' share goes into the counters.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // A blocked package leaves its plan early and would make Reconcile look faster than it is, so
  // the figures count only when every package planned.
  for (const auto& p : env.principals) {
    if (!env.host->Blocked(p).empty() || env.host->Quarantined(p)) {
      state.SkipWithError(("a package did not plan: " + env.host->Blocked(p)).c_str());
      return;
    }
  }
  // The ratio of the summed times, not a mean of ratios: 3 s of ours against 1.5 s of the peers
  // gives 2.
  state.counters["x_peer"] = peer > 0 ? ours / peer : 0;
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["peer_ms"] = 1000 * peer / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReconcileTenFullPackages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Counts publications; the stop benchmark waits for every run's first.
class countingUI final : public extUIData {
 public:
  std::optional<std::string> DataType(const Principal&, std::string_view) override {
    return std::string();
  }
  base::Result<void> Publish(const Principal&, std::string_view, uint64_t,
                             std::string_view) override {
    // The result of the push is ignored, so a publication succeeds whether or not the queue took
    // it.
    base::Ignore(published.TryPush(1));
    return {};
  }
  base::Result<void> declare(const Principal&, const std::map<std::string, std::string>&) override {
    return {};
  }
  // Planning asks this for each package and blocks it with "manifest" on an error, so success here
  // lets the test packages run.
  base::Result<void> know(std::string_view, const std::map<std::string, std::string>&) override {
    return {};
  }
  void reset(const Principal&) override {}
  void forget(const Principal&) override {}
  void setMedia(const Principal&, mediaPolicy) override {}
  void setOnKnown(std::function<void()>) override {}
  pluginhost::ValueMap Values() override { return {}; }
  std::optional<pluginhost::ValueType> KeyType(std::string_view) override { return std::nullopt; }
  base::Result<std::string> Action(const Principal&, std::string_view, uint64_t, uint64_t,
                                   std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  base::Queue<int> published{1024};
};

std::string guestModule() {
  std::ifstream in(std::string(SONAVEL_EXTHOST_FIXTURES) + "/ext_guest.wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sixteen installed plugins, all live in the shared pool: the quit's stop.
void BM_StopEveryRunLive(benchmark::State& state) {
  // The packages are installed once, outside the timed loop. Each pass then builds its own pool,
  // UI data and host over them, because a host can be stopped only once.
  sonavel::testing::TempDir dir;
  auto s = library::OpenGuestPartition(dir / "library");
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  auto pm = OpenPluginManager(**s, dir / "plugins", "1.0.0");
  if (!pm) {
    state.SkipWithError(pm.error().Text().c_str());
    return;
  }
  constexpr int kRuns = 16;
  for (int i = 0; i < kRuns; ++i) {
    PackageBuilder b;
    b.Manifest["id"] = "org.example.live" + std::to_string(i);
    // externalPlan offers "sonavel.ui" and allows "ui.publish" only when the host has ports, which
    // ties these packages to the SetPorts call below.
    b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
    b.Manifest["permissions"] = {"state.own", "ui.publish"};
    b.Manifest["contributions"]["data"] = {"rows", "greeting"};
    b.Contributions["data"].push_back({{"id", "greeting"}, {"type", "string"}});
    b.Module = guestModule();
    if ((*pm)->Manager().Begin(b.Build().Archive).Phase != kPhaseReview ||
        !(*pm)->Manager().Allow()) {
      state.SkipWithError("a package did not install");
      return;
    }
  }
  double worst = 0;
  for (auto _ : state) {
    auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
    auto ui = std::make_shared<countingUI>();
    // Lazy stays false, so Apply starts each run's process at once. The UIData callback hands the
    // host the same object that this function waits on.
    auto h =
        NewExternalHost((*pm)->Manager(), {.HelperPath = SONAVEL_PLUGIN_HOST,
                                           .Emit = [](diag::Event) {},
                                           .Pool = pool,
                                           .UIData = [ui](std::function<void()>) { return ui; }});
    auto host = *h;
    // Must come before Reconcile: without ports each of these packages would be blocked with
    // "service".
    host->SetPorts([] {}, {});
    host->Reconcile();
    // Sixteen publications are awaited before the clock starts, each with its own limit of 60 s,
    // so that the stop meets running plugins and not ones still starting.
    for (int i = 0; i < kRuns; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                             std::chrono::seconds(60));
      auto got = ui->published.Pop(ctx);
      cancel();
      if (!got) {
        state.SkipWithError("a plugin never published");
        return;
      }
    }
    // Only the stop is timed; starting the plugins and closing the pool lie outside.
    const auto t0 = Clock::now();
    host->stopAsync()->wait();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    // The 300 ms goal holds for a single quit, so the slowest pass is kept: a mean would hide it.
    worst = std::max(worst, took);
    pool->Close();
  }
  state.counters["worst_ms"] = 1000 * worst;
  state.counters["budget_ms"] = 300;
}
BENCHMARK(BM_StopEveryRunLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace sonavel::shell
