// Push preparation over 10,000 queued intents in one account partition
// (6,000 favorites, 2,000 custom stations, 2,000 saved tracks): the first
// call assigns an operation to every record and builds the first batch;
// each later call, after the previous batch's answers were applied, builds
// the next one. Each call is one write transaction under the store's mutex,
// the lock the UI's writes wait for.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/clock.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

namespace fs = std::filesystem;
namespace tu = testutil;

constexpr int kFavorites = 6000, kStations = 2000, kTracks = 2000;

// One partition file with the queue filled, copied for every run.
struct Seed {
  sonavel::testing::TempDir dir;
  const std::string acc = tu::AccountID(1);
  fs::path file;

  Seed() {
    base::FakeClock clock{tu::StartTime()};
    auto store = OpenAccountPartition(dir.Path() / "seed", acc, tu::Options(clock));
    if (!store) std::abort();
    auto s = (*store)->BeginAccountSession(acc);
    if (!s) std::abort();
    for (int i = 0; i < kFavorites; ++i) {
      if (!(*store)->AddFavoriteWithIntent(*s, tu::St(i), {.Name = "Station", .Country = "DE"})) {
        std::abort();
      }
    }
    for (int i = 0; i < kStations; ++i) {
      CustomSave c = (*store)->SaveCustomStationWithIntent(
          *s, {.Name = "Custom " + std::to_string(i),
               .InputURL = "https://radio.example/" + std::to_string(i)});
      if (c.Err) std::abort();
    }
    for (int i = 0; i < kTracks; ++i) {
      if (!(*store)->AddSavedTrackWithIntent(
              *s,
              {.Artist = "Artist", .Title = "Song " + std::to_string(i), .StationID = tu::St(i)})) {
        std::abort();
      }
    }
    file = accountPartitionPath(dir.Path() / "seed", acc);
    if (!(*store)->Close()) std::abort();  // folds the write-ahead log into the file
  }
};

Seed& seed() {
  static Seed* s = new Seed();
  return *s;
}

// A fresh copy of the seed partition with a new session.
struct Copy {
  base::FakeClock clock{tu::StartTime()};
  std::unique_ptr<Store> store;
  SyncSession session;

  explicit Copy(int n) {
    const fs::path dir = seed().dir.Path() / ("run" + std::to_string(n));
    fs::create_directories(dir);
    fs::copy_file(seed().file, accountPartitionPath(dir, seed().acc),
                  fs::copy_options::overwrite_existing);
    auto opened = OpenAccountPartition(dir, seed().acc, tu::Options(clock));
    if (!opened) std::abort();
    store = std::move(*opened);
    auto s = store->BeginAccountSession(seed().acc);
    if (!s) std::abort();
    session = *s;
  }
};

void BM_PreparePushFirstCall(benchmark::State& state) {
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<Copy>(++run);
    OperationIDFunc ops = tu::CountingOps();
    state.ResumeTiming();
    auto b = copy->store->PreparePush(copy->session, ops, 100);
    state.PauseTiming();
    if (!b || b->OperationIDs.size() != 100) state.SkipWithError("first batch");
    copy.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PreparePushFirstCall)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PreparePushLaterBatch(benchmark::State& state) {
  Copy copy(1000);
  OperationIDFunc ops = tu::CountingOps();
  auto first = copy.store->PreparePush(copy.session, ops, 100);
  if (!first) std::abort();
  std::vector<std::string> previous = first->OperationIDs;
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& id : previous) {
      auto o = copy.store->ApplyPushResult(copy.session, tu::KindResult(id, "applied"));
      if (!o || *o != Outcome::kApplied) state.SkipWithError("result");
    }
    state.ResumeTiming();
    auto b = copy.store->PreparePush(copy.session, ops, 100);
    if (!b || b->OperationIDs.size() != 100) state.SkipWithError("later batch");
    if (b) previous = b->OperationIDs;
  }
}
// 10,000 operations make 100 batches; the first is taken above.
BENCHMARK(BM_PreparePushLaterBatch)->Unit(benchmark::kMillisecond)->Iterations(99);

}  // namespace
}  // namespace sonavel::library
