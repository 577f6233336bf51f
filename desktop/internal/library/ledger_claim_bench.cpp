// The two large single transactions of a sign-in, each run while the
// account store's mutex is held, so the UI's writes wait for them:
// - the podcast backfill at its caps: 2000 follows, 20,000 episode states
//   and 2000 speeds queued in one transaction. The podcast library is read
//   before the transaction (outside the mutex), so the port here hands out
//   prepared lists and the time is the ledger's own;
// - the import of a guest library with 10,000 favorites from its claim
//   snapshot into a freshly pulled account partition.
// Each run uses a new account partition.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/records.h"
#include "library/testutil.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

namespace fs = std::filesystem;
namespace tu = testutil;
namespace as = contracts::accountsync;

constexpr int kFollows = 2000, kStates = 20000, kSpeeds = 2000;
constexpr int kGuestFavorites = 10000;

std::string ShowKey(int n) { return fmt::format("{:064x}", n); }
std::string EpisodeKey(int n) { return fmt::format("{:064x}", (int64_t{1} << 40) + n); }

// A podcast library held in memory, as large as the backfill takes.
class ListPort : public PodcastPort {
 public:
  ListPort() {
    const Time at = parseTime("2025-03-01T10:00:00Z");
    for (int i = 0; i < kFollows; ++i) {
      follows_.push_back({ShowKey(i), fmt::format("https://feeds.example/show-{}.xml", i),
                          fmt::format("Show {}", i), "", at});
    }
    for (int i = 0; i < kStates; ++i) {
      states_.push_back({EpisodeKey(i),
                         {ShowKey(i % kFollows), std::to_string(1000 * (i + 1)),
                          "2025-03-01T10:00:00Z", std::nullopt, ""}});
    }
    for (int i = 0; i < kSpeeds; ++i) {
      speeds_.push_back({ShowKey(i), {"1.5", "2025-03-01T10:00:00Z"}});
    }
  }

  base::Result<void> ClaimSyncOwner(std::string_view) override { return base::Ok(); }
  base::Result<void> Follow(const PodcastFollow&) override { return base::Ok(); }
  base::Result<std::vector<PodcastFollow>> Follows() override { return follows_; }
  base::Result<std::optional<as::ShowSpeed>> Speed(std::string_view) override {
    return std::optional<as::ShowSpeed>{};
  }
  base::Result<std::vector<PodcastSpeed>> Speeds() override { return speeds_; }
  base::Result<std::optional<as::EpisodeState>> State(std::string_view) override {
    return std::optional<as::EpisodeState>{};
  }
  base::Result<std::vector<PodcastState>> States() override { return states_; }
  base::Result<std::string> SyncOwner() override { return std::string{}; }
  base::Result<void> Unfollow(std::string_view) override { return base::Ok(); }
  base::Result<void> WriteSpeed(std::string_view, const as::ShowSpeed&) override {
    return base::Ok();
  }
  base::Result<void> WriteState(std::string_view, const PodcastWrite&) override {
    return base::Ok();
  }

 private:
  std::vector<PodcastFollow> follows_;
  std::vector<PodcastState> states_;
  std::vector<PodcastSpeed> speeds_;
};

void BM_PodcastBackfillAtCaps(benchmark::State& state) {
  sonavel::testing::TempDir dir;
  auto port = std::make_shared<ListPort>();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::FakeClock clock{tu::StartTime()};
    const fs::path folder = dir.Path() / ("run" + std::to_string(++run));
    fs::create_directories(folder);
    tu::Account a = tu::MustBeginAccount(folder, tu::AccountID(1), clock);
    a.store->SetPodcastPort(port);
    a.store->SetPodcastSync(true);
    state.ResumeTiming();
    auto n = a.store->PodcastBackfill(a.session);
    state.PauseTiming();
    if (!n || *n != kFollows + kStates + kSpeeds) state.SkipWithError("backfill");
    a.store->SetPodcastPort(nullptr);
    a.store.reset();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["intents"] = kFollows + kStates + kSpeeds;
}
BENCHMARK(BM_PodcastBackfillAtCaps)->Unit(benchmark::kMillisecond)->Iterations(5);

// A guest library of 10,000 favorites, claimed once; every run imports the
// same snapshot into a new account partition.
struct GuestSeed {
  sonavel::testing::TempDir dir;
  base::FakeClock clock{tu::StartTime()};
  std::unique_ptr<Store> guest;
  GuestClaim claim;

  GuestSeed() {
    auto g = OpenGuestPartition(dir.Path(), tu::Options(clock));
    if (!g) std::abort();
    guest = std::move(*g);
    for (int i = 0; i < kGuestFavorites; ++i) {
      const std::string name = i % 10 == 0 ? fmt::format("Mine {}", i) : "";
      if (!guest->AddFavorite(tu::St(i), {.Name = "Station", .Country = "DE"})) std::abort();
      if (!name.empty() && !guest->RenameFavorite(tu::St(i), name)) std::abort();
    }
    auto c = guest->ClaimGuest(tu::AccountID(1));
    if (!c) std::abort();
    claim = *c;
  }
};

void BM_GuestImportTenThousandFavorites(benchmark::State& state) {
  static GuestSeed* seed = new GuestSeed();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::FakeClock clock{tu::StartTime()};
    const fs::path folder = seed->dir.Path() / ("run" + std::to_string(++run));
    fs::create_directories(folder);
    tu::Account a = tu::MustBeginAccount(folder, tu::AccountID(1), clock);
    if (!a.store->MarkInitialPullComplete(a.session)) state.SkipWithError("pull");
    state.ResumeTiming();
    auto n = a.store->InitializeFromGuest(a.session, seed->claim);
    state.PauseTiming();
    if (!n || *n != kGuestFavorites) state.SkipWithError("import");
    a.store.reset();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["favorites"] = kGuestFavorites;
}
BENCHMARK(BM_GuestImportTenThousandFavorites)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace sonavel::library
