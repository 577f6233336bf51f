// The two large pulls of a sign-in and the decoding of one large page:
// - the first sync of an account holding 10,000 records (favorites, custom
//   stations, saved tracks, preferences) from the loopback fake service,
//   over HTTPS, into a new partition;
// - a resync of the same account from a snapshot into a new partition whose
//   stored stream epoch is another one;
// - DecodePull of a 1 MiB page of 200 events.
// Goals: 3 s for each sync, 10 ms for the decoding.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "accountsync/engine.h"
#include "accountsync/records.h"
#include "accountsync/store.h"
#include "accountsync/transport.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_testutil.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::accountsync {
namespace {

namespace fake = tools::fakeservice;
namespace lt = library::testutil;

// Together 9,998 records; the two preference keys compactList and panelView bring the account to
// 10,000.
constexpr int kFavorites = 4000, kStations = 3000, kTracks = 2998;

// Kept in a static by TenThousand, so the service that http talks to stays up across both sync
// benchmarks.
struct Account {
  std::unique_ptr<fake::FakeService> svc;
  fake::Tokens tokens;
  std::shared_ptr<HTTP> http;
};

// One fake account of 10,000 records, made once.
Account& TenThousand(base::Clock& clock) {
  static Account a = [&] {
    Account out;
    out.svc = std::move(*fake::FakeService::Start({.clock = &clock}));
    out.tokens = *out.svc->Accounts().SignIn("bench@example.org", "Bench");
    fake::Sync& s = out.svc->Sync();
    const std::string& acc = out.tokens.accountID;
    // The records are put straight into the fake service's store rather than sent through http, so
    // the engine meets all of them as remote data.
    for (int i = 1; i <= kFavorites; ++i) (void)s.PutFavorite(acc, lt::St(i));
    for (int i = 1; i <= kStations; ++i)
      (void)s.PutRecord(
          acc, "customStation", contracts::flakeid::Format("cs", 1000 + i),
          fmt::format(R"({{"name":"Station {}","inputURL":"https://s{}.example/live"}})", i, i));
    for (int i = 1; i <= kTracks; ++i)
      (void)s.PutRecord(
          acc, "savedTrack", contracts::flakeid::Format("trk", 1000 + i),
          fmt::format(R"({{"title":"Song {}","addedAt":"2025-03-01T10:00:00Z"}})", i));
    (void)s.PutRecord(acc, "preference", "compactList", R"({"value":true})");
    (void)s.PutRecord(acc, "preference", "panelView", R"({"value":"list"})");
    (void)s.PutRecord(acc, "preference", "compactList", R"({"value":false})");
    out.http = *NewHTTP(out.svc->Origin(), out.svc->Transport(), "Sonavel/bench");
    return out;
  }();
  return a;
}

// Hands out one fixed token. It is no TokenRejecter, so the Engine constructor leaves the
// transport unwrapped; account must equal the session's AccountID, or bearer fails with
// "unauthorized".
struct Creds final : Credentials {
  std::string account, token;
  base::Result<accountsync::Bearer> Bearer(const base::Context&) override {
    return accountsync::Bearer{account, base::Secret(token)};
  }
};

// Times one Engine::Cycle per iteration, with partition and engine set up while the clock of the
// benchmark is paused. The flag resync decides which path the cycle takes.
void Sync(benchmark::State& state, bool resync) {
  base::FakeClock clock;
  Account& a = TenThousand(clock);
  auto creds = std::make_shared<Creds>();
  creds->account = a.tokens.accountID;
  creds->token = a.tokens.accessToken;
  size_t favorites = 0;
  // The service and its request log are shared by both benchmarks, so only the difference belongs
  // to this run.
  const size_t snapshotsBefore = a.svc->Requests("sync.snapshot").size();
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory per iteration: with a reused partition, the stored cursor would leave later
    // iterations little to pull.
    sonavel::testing::TempDir dir;
    lt::Account acct = lt::MustBeginAccount(dir.Path(), a.tokens.accountID, clock);
    // With a foreign epoch in place, checkEpoch refuses the first page with resync_required, and
    // the cycle goes through the snapshot and a second pass. Without one, the service's epoch is
    // simply stored.
    if (resync) (void)acct.store->SetSyncEpoch(acct.session, "987654321");
    Config cfg;
    cfg.Session = acct.session;
    cfg.Store = std::make_shared<LibraryStore>(*acct.store);
    cfg.Transport = a.http;
    cfg.Credentials = creds;
    cfg.NewOpID = lt::CountingOps();
    cfg.Now = &clock;
    Engine e(cfg);
    state.ResumeTiming();
    auto r = e.Cycle(base::Context::Background());
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    // Read before the store is released below, which happens with timing paused so that closing it
    // is not measured.
    favorites = acct.store->FavoriteRecords().size();
    acct.store.reset();
    state.ResumeTiming();
  }
  // The counters show that the intended work was done: 4000 favorites should have arrived, and the
  // snapshot requests tell the two paths apart.
  state.counters["favorites"] = static_cast<double>(favorites);
  state.counters["snapshots"] =
      static_cast<double>(a.svc->Requests("sync.snapshot").size() - snapshotsBefore);
}

void BM_FirstSyncOf10000Records(benchmark::State& state) { Sync(state, false); }
void BM_ResyncOf10000RecordsFromASnapshot(benchmark::State& state) { Sync(state, true); }
// A fixed count of 3 keeps the library from choosing its own number of these long iterations.
BENCHMARK(BM_FirstSyncOf10000Records)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResyncOf10000RecordsFromASnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodePull1MiB200Events(benchmark::State& state) {
  std::string events;
  for (int i = 1; i <= 200; ++i) {
    if (i > 1) events += ',';
    // The 5000-byte note gives the page its bulk: 200 events carry 1,000,000 bytes of notes,
    // leaving the rest of the 1 MiB for the other fields and the padding.
    events += fmt::format(
        R"({{"sequence":"{}","namespace":"shared","kind":"favorite","key":"fav:{}","deleted":false,)"
        R"("record":{{"stationID":"{}","positionKey":"a{}","customName":"Station {}","note":"{}"}}}})",
        i, lt::St(i), lt::St(i), i, i, std::string(5000, 'n'));
  }
  std::string body =
      R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"3","upperSequence":"900","nextCursor":"c1","hasMore":true,"events":[)" +
      events + "]}";
  // Fills the page to exactly kMaxDocument, just inside the closing brace. The 9 stands for the 8
  // characters that open the pad member and its closing quote. The body must be at least 9 bytes
  // short of the limit beforehand, or the unsigned subtraction wraps round.
  body.insert(body.size() - 1,
              ",\"pad\":\"" + std::string(kMaxDocument - body.size() - 9, 'p') + "\"");
  if (body.size() != kMaxDocument) state.SkipWithError("the page is not 1 MiB");
  for (auto _ : state) {
    auto p = DecodePull(body, "desktop");
    // Checking the number of events keeps a quick failure from passing as a fast decode.
    if (!p || p->Events.size() != 200) state.SkipWithError("the page did not decode");
    benchmark::DoNotOptimize(p);
  }
  // Lets the library report a byte rate next to the time per page.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePull1MiB200Events)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::accountsync
