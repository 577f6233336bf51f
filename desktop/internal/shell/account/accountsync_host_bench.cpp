// The sign-in and sign-out of a heavy guest library through the account-sync
// host (goal: each under 2 s), and the Discover listening signals of a busy
// listener (goal: under 50 ms).
//
// Sign-in: a guest partition with 10,000 favourites and a year of listening
// (365 days of 20 stations), copied fresh for every run; the time runs from
// the session event until the engine's task runs, with the loopback fake
// service as the sync service. Sign-out: the session event back to the guest.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "account/controller.h"
#include "accountsync/transport.h"
#include "base/timeutil/timeutil.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "shell/account/accountsync_host.h"
#include "shell/core/discoverfeed.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
namespace lt = library::testutil;
namespace fake = tools::fakeservice;
using namespace std::chrono_literals;

// Together with a year of 20 stations a day, the seed holds 10,000 favourites and 365 * 20 = 7,300
// playing intervals.
constexpr int kFavorites = 10000;
constexpr int kYear = 365, kDayStations = 20;

// One seeded guest folder, copied for each run.
struct seed {
  // Declared before folder, whose initialiser calls dir.Path(); members are initialised in
  // declaration order. The run folders are created under the same directory.
  sonavel::testing::TempDir dir;
  base::FakeClock clock{lt::StartTime()};
  fs::path folder = dir.Path() / "seed";

  // Runs outside any benchmark state, so a failed step aborts instead of being reported through
  // SkipWithError.
  seed() {
    auto g = library::OpenGuestPartition(folder, lt::Options(clock));
    if (!g) std::abort();
    for (int i = 0; i < kFavorites; ++i) {
      if (!(*g)->AddFavorite(lt::St(i), {.Name = "Station", .Country = "DE"})) std::abort();
    }
    auto c = stats::Collector::New((*g)->StatsDB(), &clock);
    if (!c) std::abort();
    const base::WallTime now = clock.Now();
    for (int d = 1; d <= kYear; ++d) {
      for (int s = 0; s < kDayStations; ++s) {
        // Day d's stations start 10 minutes apart and play for 5, so no two intervals overlap. The
        // latest one (d = 1, s = 19) starts 24 h - 190 min = 20 h 50 min before now, so all of
        // them lie in the past.
        base::WallTime start = now - d * 24h + s * 10min;
        (*c)->RecordPlayingInterval(lt::St(s), {"rock", "jazz"}, start, start + 5min);
      }
    }
    // Recorded intervals stay pending in the collector until a flush; they must reach the tables
    // before Close, or the copied folder would lack the listening.
    if (!(*c)->Flush()) std::abort();
    if (!(*g)->Close()) std::abort();
  }
};

void BM_SignInAndOutOfAHeavyGuest(benchmark::State& state) {
  // Static, so the costly seeding happens once per process even if the framework calls this
  // function again.
  static seed* s = new seed();
  auto svc = fake::FakeService::Start({});
  if (!svc) return state.SkipWithError("fake service");
  auto ops = lt::CountingOps();
  int run = 0;
  base::Duration in{0}, out{0};
  for (auto _ : state) {
    state.PauseTiming();
    // The run number gives each iteration its own folder and, below, its own e-mail address, so
    // every sign-in is for a new account with an unclaimed guest library.
    const fs::path root = s->dir.Path() / fmt::format("run{}", ++run);
    fs::copy(s->folder, root, fs::copy_options::recursive);
    auto g = library::OpenGuestPartition(root);
    if (!g) return state.SkipWithError("guest");
    std::shared_ptr<library::Store> lib(std::move(*g));
    auto c = stats::Collector::New(lib->StatsDB());
    if (!c) return state.SkipWithError("collector");
    std::shared_ptr<stats::Collector> collector(std::move(*c));
    auto t = (*svc)->Accounts().SignIn(fmt::format("bench{}@example.org", run), "Bench");
    if (!t) return state.SkipWithError("sign-in");
    const std::string token = t->accessToken;
    SyncHostPorts p;
    p.Lib = lib;
    p.Root = root;
    p.PartitionLayout = true;
    // Replaces the controller and environment check, so a SONAVEL_ACCOUNT_SYNC setting cannot keep
    // the host inactive here.
    p.Enabled = [] { return true; };
    p.NewTransport = [&]() -> std::shared_ptr<accountsync::Transport> {
      auto h = accountsync::NewHTTP((*svc)->Origin(), (*svc)->Transport(), "Sonavel/bench");
      return h ? std::shared_ptr<accountsync::Transport>(*h) : accountsync::UnavailableTransport();
    };
    // The token is captured by value, so the credentials do not depend on the loop's locals.
    p.NewCredentials = [token](const std::string& id) -> std::shared_ptr<accountsync::Credentials> {
      return accountsync::NewCredentials(
          id, [] { return uint64_t{0}; },
          [token](const base::Context&) -> base::Result<base::Secret> {
            return base::Secret(token);
          });
    };
    p.NewOpID = ops;
    p.Stats = [collector] { return collector.get(); };
    // Secrets, Reload and Changed stay unset, which the ports allow, so the measured times include
    // no keyring work.
    auto host = NewAccountSyncHost(p);
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    // OnSession returns once the activation is done and does not wait for the first pull, so t1 -
    // t0 leaves out the network sync.
    host->OnSession(account::SessionSignedIn, t->accountID, "", false);
    auto t1 = std::chrono::steady_clock::now();
    // A failed activation returns nothing to the caller; without this check the loop would time a
    // sign-in that did nothing.
    if (host->ActiveAccount() != t->accountID) return state.SkipWithError("not active");
    // The run may still be in its first sync; the event waits for that task to end, and the wait
    // counts as sign-out time.
    host->OnSession(account::SessionSignedOut, t->accountID, "", false);
    auto t2 = std::chrono::steady_clock::now();
    in += t1 - t0;
    out += t2 - t1;

    state.PauseTiming();
    // Close waits for the host's remaining tasks, which may still read the library, so it comes
    // before the store reference and the folder go.
    host->Close();
    lib.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  // The framework's own time covers both events together; these counters split them. A total of
  // 3,600 ms over 3 iterations shows as 1,200 ms.
  const double n = static_cast<double>(state.iterations());
  state.counters["signIn_ms"] = std::chrono::duration<double, std::milli>(in).count() / n;
  state.counters["signOut_ms"] = std::chrono::duration<double, std::milli>(out).count() / n;
  state.counters["favorites"] = kFavorites;
}
BENCHMARK(BM_SignInAndOutOfAHeavyGuest)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Discover signals ----

// 2,000 episode states over 100 shows, all within the window.
class benchPods final : public discoverPodcastService {
 public:
  explicit benchPods(int64_t dayMS) {
    for (int i = 0; i < 100; ++i) {
      podcasts::store::Show s;
      s.ShowKey = fmt::format("show:{}", i);
      s.Language = "en-US";
      s.FeedURL = fmt::format("https://feeds.example/{}.xml", i);
      shows_[s.ShowKey] = s;
      follows_.push_back({.ShowKey = s.ShowKey});
    }
    for (int i = 0; i < 2000; ++i) {
      podcasts::SyncState st;
      // The remainder spreads the states evenly, 20 to each show: show:7 gets ep:7, ep:107 and so
      // on up to ep:1907.
      st.ShowKey = fmt::format("show:{}", i % 100);
      st.EpisodeKey = fmt::format("ep:{}", i);
      st.State.PositionMS = 600'000;
      // Ages run from 1 to 89 days and then repeat: i = 88 gives 89, i = 89 gives 1. The 64-bit
      // cast matters because 89 days is about 7.7 billion ms, beyond a 32-bit int.
      st.State.UpdatedAt = dayMS - int64_t(1 + i % 89) * 86'400'000;
      states_.push_back(st);
    }
  }
  base::Result<std::vector<podcasts::SyncFollow>> SyncFollows(const base::Context&) override {
    return follows_;
  }
  base::Result<std::vector<podcasts::SyncState>> SyncStates(const base::Context&) override {
    return states_;
  }
  base::Result<std::optional<podcasts::store::Show>> Show(const base::Context&,
                                                          std::string_view key) override {
    auto it = shows_.find(std::string(key));
    // An unknown key is a success holding an empty optional, not an error.
    if (it == shows_.end()) return std::optional<podcasts::store::Show>();
    return std::optional<podcasts::store::Show>(it->second);
  }
  base::Result<std::vector<podcasts::store::EpisodeRow>> ShowEpisodes(
      const base::Context&, std::string_view, podcasts::store::EpisodeFilter, int64_t,
      int64_t) override {
    return std::vector<podcasts::store::EpisodeRow>{};
  }
  base::Result<std::vector<podcasts::api::Category>> Categories(const base::Context&) override {
    return std::vector<podcasts::api::Category>{};
  }
  base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context&, std::string_view,
                                                          int, int) override {
    return std::vector<podcasts::api::Show>{};
  }

 private:
  std::map<std::string, podcasts::store::Show> shows_;
  std::vector<podcasts::SyncFollow> follows_;
  std::vector<podcasts::SyncState> states_;
};

void BM_DiscoverSignals(benchmark::State& state) {
  const std::string day = "2025-06-01";
  // A day number, not a time: subtracting 1 is one day, and multiplying by 86,400,000 gives the
  // milliseconds benchPods expects.
  const int64_t today = *base::timeutil::ParseDay(day);
  std::vector<stats::DayListening> days;
  // Builds the days oldest first, from 2025-03-03 to 2025-05-31; the day asked about is not among
  // them.
  for (int d = 90; d >= 1; --d) {
    stats::DayListening l{.Day = base::timeutil::FormatDay(today - d)};
    for (int s = 0; s < 200; ++s) l.Stations[lt::St(s)] = 60 + s;
    for (int g = 0; g < 30; ++g) l.Genres[fmt::format("genre-{}", g)] = 600;
    days.push_back(std::move(l));
  }
  auto pods = std::make_shared<benchPods>(today * 86'400'000);
  discoverSignalPorts sig;
  // Ignores the requested range and returns a copy of all 90 days, so that copy is part of every
  // measured iteration.
  sig.Stats = [&](std::string_view, std::string_view) {
    return base::Result<std::vector<stats::DayListening>>(days);
  };
  sig.Podcasts = [pods] { return pods; };
  for (auto _ : state) {
    auto s = sig.Signals(base::Context::Background(), day);
    // Requires all 90 days in the result, so a call that dropped input cannot pass as a fast one.
    if (!s || s->Days.size() != 90) return state.SkipWithError("signals");
    benchmark::DoNotOptimize(s);
  }
  state.counters["stations"] = 200;
  state.counters["episodeStates"] = 2000;
}
BENCHMARK(BM_DiscoverSignals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::shell
