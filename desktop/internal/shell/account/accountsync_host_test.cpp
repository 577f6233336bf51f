// The account-sync host over real library partitions in a temporary folder,
// the real statistics collector and the loopback fake service; the station
// logins in memory, and once in a real GNOME Keyring checked with
// secret-tool.
#include "shell/account/accountsync_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "account/account_test_util.h"
#include "account/controller.h"
#include "account/keyring_util.h"
#include "account/program_util.h"
#include "accountsync/transport.h"
#include "base/task.h"
#include "diag/log.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "platform/linux/secret_service.h"
#include "testing/matchers.h"
#include "testing/notices.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;
namespace lt = library::testutil;
namespace fs = std::filesystem;

// Wakes waiters on every change notice; a broken test fails after 60 s of
// real time instead of hanging.
using notices = sonavel::testing::Notices;

// A custom station the library accepts, at `url`.
library::CustomStation station(std::string name, std::string url) {
  return {.Name = std::move(name), .InputURL = std::move(url)};
}

std::string loginRecord(std::string_view origin, std::string_view user) {
  return R"({"origin":")" + std::string(origin) + R"(","user":")" + std::string(user) +
         R"(","pass":"secret-)" + std::string(user) + "\"}";
}

int activateFailures(const diag::Log& log) {
  int n = 0;
  for (const diag::Event& e : log.Snapshot()) {
    if (e.Ev == "error" && e.Attr("kind") == std::optional<diag::AttrValue>("activateFailed") &&
        e.Attr("component") == std::optional<diag::AttrValue>("accountsync.activate"))
      ++n;
  }
  return n;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    root_ = dir_.Path() / "partitions";
    auto g = library::OpenGuestPartition(root_, lt::Options(clock_));
    ASSERT_THAT(g, IsOk());
    lib_ = std::shared_ptr<library::Store>(std::move(*g));
    auto c = stats::Collector::New(lib_->StatsDB(), &clock_);
    ASSERT_THAT(c, IsOk());
    collector_ = std::move(*c);
    secrets_ = std::make_shared<accountsync::PartitionSecrets>(*inner_);
  }
  void TearDown() override {
    svc_->Release();
    if (host_) host_->Close();
  }

  SyncHostPorts ports() {
    SyncHostPorts p;
    p.Lib = lib_;
    p.Root = root_;
    p.PartitionLayout = true;
    // The switch is read from the test, not the process environment:
    // setenv while the host's tasks read the environment is a data race.
    p.Enabled = [this] {
      return accountsync::Enabled(
          [this](std::string_view name) -> std::optional<std::string> {
            if (name == "SONAVEL_ACCOUNT_SYNC" && syncOff_) return std::string("0");
            return std::nullopt;
          },
          true, true);
    };
    p.NewTransport = [this]() -> std::shared_ptr<accountsync::Transport> {
      auto h = accountsync::NewHTTP(svc_->Origin(), svc_->Transport(), "Sonavel/test");
      return h ? std::shared_ptr<accountsync::Transport>(*h) : accountsync::UnavailableTransport();
    };
    p.NewCredentials = [this](const std::string& id) -> std::shared_ptr<accountsync::Credentials> {
      std::string token = tokens_[id];
      return accountsync::NewCredentials(
          id, [] { return uint64_t{0}; },
          [token](const base::Context&) -> base::Result<base::Secret> {
            return base::Secret(token);
          });
    };
    p.NewOpID = ops_;
    p.Stats = [this] { return collector_.get(); };
    p.Secrets = secrets_;
    p.Reload = [this] { notes_.Poke(); };
    p.Changed = [this] { notes_.Poke(); };
    p.PartitionOptions = lt::Options(clock_);
    return p;
  }
  std::shared_ptr<AccountSyncHost> start() {
    host_ = NewAccountSyncHost(ports());
    return host_;
  }
  // A custom station with a login stored for it; `key` is the login's key
  // as the secrets map it now.
  void saveStationWithLogin(std::string& id, std::string& key) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto cs,
                                 lib_->SaveCustomStation(station("R", "https://r.example/s")));
    ASSERT_THAT(secrets_->Set(accountsync::kStationService, cs.ID,
                              base::Secret(loginRecord("https://r.example", "me"))),
                IsOk());
    id = cs.ID;
    key = secrets_->MapKey(accountsync::kStationService, cs.ID);
  }
  std::string signIn(std::string_view email) {
    auto t = svc_->Accounts().SignIn(email, "Desk");
    EXPECT_THAT(t, IsOk());
    tokens_[t->accountID] = t->accessToken;
    return t->accountID;
  }
  // Waits for the run's first complete pull.
  void waitInitial() {
    ASSERT_TRUE(notes_.WaitFor([&] { return host_->Status().InitialDone; }));
  }
  // Sync cycles until `pred` holds (at most a few).
  bool syncUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 5 && !pred(); ++i) host_->FlushNow(60s);
    return pred();
  }
  int64_t playSeconds(library::Store& s) {
    // Only what the tables hold: a collector of its own has nothing pending.
    auto c = stats::Collector::New(s.StatsDB(), &clock_);
    EXPECT_THAT(c, IsOk());
    auto u = (*c)->Query(stats::Period::kAllTime);
    EXPECT_THAT(u, IsOk());
    return u->PlayTimeSeconds;
  }
  void listen(std::string_view station, base::Duration d) {
    collector_->RecordPlayingInterval(station, {"jazz"}, clock_.Now() - d, clock_.Now());
  }
  fs::path guestPath() { return root_ / "guest.db"; }
  bool hasClaimSnapshot(std::string_view prefix) {
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  }

  base::FakeClock clock_;
  std::atomic<bool> syncOff_{false};  // SONAVEL_ACCOUNT_SYNC=0 as the host reads it
  std::unique_ptr<fake::FakeService> svc_;
  sonavel::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<library::Store> lib_;
  std::unique_ptr<stats::Collector> collector_;
  std::unique_ptr<platform::secrets::Store> inner_ =
      std::make_unique<account::testutil::MemoryStore>();
  std::shared_ptr<accountsync::PartitionSecrets> secrets_;
  std::map<std::string, std::string> tokens_;
  library::OperationIDFunc ops_ = lt::CountingOps();
  notices notes_;
  std::shared_ptr<AccountSyncHost> host_;
};

TEST_F(HostTest, SignInClaimsTheGuestLibraryAndSyncsIt) {
  ASSERT_THAT(lib_->AddFavorite(lt::St(1), {.Name = "One"}), IsOk());
  listen(lt::St(1), 60s);  // pending at the sign-in: it belongs to the guest
  auto host = start();
  EXPECT_TRUE(host->Offered());
  const std::string acc = signIn("listener@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);

  EXPECT_EQ(host->ActiveAccount(), acc);
  EXPECT_EQ(fs::path(lib_->Path()), library::accountPartitionPath(root_, acc));
  ASSERT_TRUE(lib_->Route());
  EXPECT_EQ(lib_->Route()->AccountID, acc);
  waitInitial();
  EXPECT_TRUE(syncUntil(
      [&] { return svc_->Sync().Find(acc, "favorite", "fav:" + lt::St(1)).has_value(); }));
  EXPECT_THAT(lib_->Favorites(), ::testing::Contains(lt::St(1)));

  // Later listening goes to the account; the guest keeps its minute.
  listen(lt::St(2), 30s);
  ASSERT_THAT(collector_->Flush(), IsOk());
  auto guest = library::OpenGuestPartition(root_, lt::Options(clock_));
  ASSERT_THAT(guest, IsOk());
  EXPECT_EQ(playSeconds(**guest), 60);
  EXPECT_GE(playSeconds(*lib_), 30);

  // The same account again changes nothing: the session stays the same.
  const library::SyncSession before = *lib_->Route();
  host->OnSession(account::SessionSignedIn, acc, "", true);
  ASSERT_TRUE(lib_->Route());
  EXPECT_EQ(*lib_->Route(), before);
}

// The switch to the account comes before the guest's library is copied
// into it: a reload after the copy shows the guest's station without a
// restart.
TEST_F(HostTest, AReloadFollowsTheCopyOfTheGuestLibrary) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto cs, lib_->SaveCustomStation(station("R", "https://r.example/s")));
  struct seenState {
    std::mutex mu;
    bool shown = false;  // guarded by mu: the last reload found the station
  };
  auto seen = std::make_shared<seenState>();
  SyncHostPorts p = ports();
  p.Reload = [this, seen, id = cs.ID] {
    bool has = false;
    for (const library::CustomStation& c : lib_->CustomStations()) has = has || c.ID == id;
    {
      std::scoped_lock l(seen->mu);
      seen->shown = has;
    }
    notes_.Poke();
  };
  host_ = NewAccountSyncHost(std::move(p));
  const std::string acc = signIn("listener@example.org");
  host_->OnSession(account::SessionSignedIn, acc, "", false);
  EXPECT_EQ(fs::path(lib_->Path()), library::accountPartitionPath(root_, acc));
  ASSERT_TRUE(notes_.WaitFor([&] {
    std::scoped_lock l(seen->mu);
    return seen->shown;
  }));
}

TEST_F(HostTest, AnotherAccountReplacesTheFirstAndTakesOnlyTheGuestHistory) {
  ASSERT_THAT(lib_->AddFavorite(lt::St(1), {}), IsOk());
  auto host = start();
  const std::string a = signIn("a@example.org");
  const std::string b = signIn("b@example.org");
  host->OnSession(account::SessionSignedIn, a, "", false);
  waitInitial();
  // A's claim of the guest library completes: its snapshot file goes.
  ASSERT_TRUE(notes_.WaitFor([&] { return !hasClaimSnapshot("init-"); }));
  ASSERT_THAT(lib_->SaveCustomStation(station("Mine", "https://radio.example/live")), IsOk());

  // Sign-out: the guest is back, listens, and B signs in on the same device.
  host->OnSession(account::SessionSignedOut, a, "", false);
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_TRUE(fs::exists(library::accountPartitionPath(root_, a)));
  listen(lt::St(5), 45s);
  ASSERT_THAT(collector_->Flush(), IsOk());
  host->OnSession(account::SessionSignedIn, b, "", false);
  EXPECT_EQ(host->ActiveAccount(), b);
  waitInitial();
  // B got no library claim (A took it), only the listening since A left:
  // a frozen statistics source of the guest's origin, sent to the service.
  ASSERT_TRUE(notes_.WaitFor([&] { return !hasClaimSnapshot("hist-"); }));
  EXPECT_EQ(lt::Rows(*lib_,
                     "SELECT frozen FROM sync_stats_source WHERE origin_id IS NOT NULL "
                     "AND origin_id != ''"),
            std::vector<std::string>{"1|"});
  EXPECT_TRUE(lib_->Favorites().empty());

  // A again: B is deactivated first, keeping its partition.
  host->OnSession(account::SessionSignedIn, a, "", false);
  EXPECT_EQ(host->ActiveAccount(), a);
  EXPECT_TRUE(fs::exists(library::accountPartitionPath(root_, b)));
  ASSERT_EQ(lib_->CustomStations().size(), 1u);
  EXPECT_EQ(lib_->CustomStations()[0].Name, "Mine");
}

TEST_F(HostTest, SyncSwitchedOffNeverSwitches) {
  syncOff_ = true;
  auto host = start();
  EXPECT_FALSE(host->Offered());
  const std::string acc = signIn("off@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  EXPECT_EQ(host->ActiveAccount(), "");
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_FALSE(fs::exists(library::accountPartitionPath(root_, acc)));
  EXPECT_EQ(host->Status(), accountsync::Status{});
  EXPECT_EQ(host->StatsReset(), accountsync::ResetIdle);
}

// Signed in, a favourite renamed in the library reaches the account with no
// flush asked for: the store's local change wakes the engine, which pushes
// it after its gathering delay, long before its next poll. Each look follows
// a push the service answered.
TEST_F(HostTest, AFavouriteRenamedWhileSignedInReachesTheAccountWithoutAFlush) {
  ASSERT_THAT(lib_->AddFavorite(lt::St(1), {.Name = "One"}), IsOk());
  auto host = start();
  const std::string acc = signIn("wake@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  waitInitial();
  const std::string key = "fav:" + lt::St(1);
  ASSERT_TRUE(syncUntil([&] { return svc_->Sync().Find(acc, "favorite", key).has_value(); }));
  ASSERT_TRUE(syncUntil([&] { return host->Status().Pending == 0; }));
  const size_t before = svc_->Requests("sync.push").size();

  ASSERT_THAT(lib_->RenameFavorite(lt::St(1), "Morning"), IsOk());
  bool renamed = false;
  for (size_t n = before + 1; !renamed; ++n) {
    auto r = svc_->Sync().Find(acc, "favorite", key);
    renamed = r && r->data.find("Morning") != std::string::npos;
    if (!renamed && !svc_->WaitForRequests("sync.push", n, 60s)) break;
  }
  EXPECT_TRUE(renamed) << "the rename never reached the account";
}

TEST_F(HostTest, WithoutARunThePortsAreZero) {
  auto host = start();
  EXPECT_EQ(host->Status(), accountsync::Status{});
  EXPECT_EQ(host->StatsReset(), accountsync::ResetIdle);
  host->NotifyLocalChange();
  host->FlushNow(10ms);
  host->ResetStatistics();
  EXPECT_EQ(host->StatsReset(), accountsync::ResetIdle);
  // Without the partition layout sync is never offered.
  SyncHostPorts p = ports();
  p.PartitionLayout = false;
  auto flat = NewAccountSyncHost(p);
  EXPECT_FALSE(flat->Offered());
  flat->OnSession(account::SessionSignedIn, signIn("flat@example.org"), "", false);
  EXPECT_EQ(flat->ActiveAccount(), "");
}

TEST_F(HostTest, SignOutKeepsThePartitionAndItsLogins) {
  auto host = start();
  const std::string acc = signIn("keep@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  std::string id, key;
  ASSERT_NO_FATAL_FAILURE(saveStationWithLogin(id, key));
  EXPECT_NE(key, id);

  host->OnSession(account::SessionSignedOut, acc, "", false);
  EXPECT_EQ(host->ActiveAccount(), "");
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_FALSE(lib_->Route());
  EXPECT_TRUE(fs::exists(library::accountPartitionPath(root_, acc)));
  EXPECT_THAT(inner_->Get(accountsync::kStationService, key), IsOk());
  // Unbound again: the guest's key is the plain station ID.
  EXPECT_EQ(secrets_->MapKey(accountsync::kStationService, id), id);
  EXPECT_EQ(host->Status(), accountsync::Status{});
}

TEST_F(HostTest, DeletionRemovesThePartitionAndItsLogins) {
  auto host = start();
  const std::string acc = signIn("gone@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  std::string id, key;
  ASSERT_NO_FATAL_FAILURE(saveStationWithLogin(id, key));

  host->OnSession(account::SessionDeleted, acc, "", false);
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_FALSE(fs::exists(library::accountPartitionPath(root_, acc)));
  EXPECT_THAT(inner_->Get(accountsync::kStationService, key),
              ErrorIs(platform::secrets::ErrNotFound));
  // A deleted account that was not active loses its partition too.
  const std::string other = signIn("other@example.org");
  host->OnSession(account::SessionSignedIn, other, "", false);
  host->OnSession(account::SessionSignedOut, other, "", false);
  ASSERT_TRUE(fs::exists(library::accountPartitionPath(root_, other)));
  host->OnSession(account::SessionDeleted, other, "", false);
  EXPECT_FALSE(fs::exists(library::accountPartitionPath(root_, other)));
}

TEST_F(HostTest, UncertainDeletionLocksUntilConfirmed) {
  sonavel::testing::TempDir logs;
  auto log = diag::Log::Open(logs.Path(), "");
  diag::SetDefault(log);
  auto host = start();
  const std::string acc = signIn("maybe@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  std::string id, key;
  ASSERT_NO_FATAL_FAILURE(saveStationWithLogin(id, key));
  const fs::path part = library::accountPartitionPath(root_, acc);

  host->OnSession(account::SessionDeleteUnknown, acc, "", false);
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_TRUE(fs::exists(library::lockMarkerPath(part)));
  EXPECT_THAT(inner_->Get(accountsync::kStationService, key), IsOk());

  // Signing in again fails on the lock and records one event.
  host->OnSession(account::SessionSignedIn, acc, "", false);
  EXPECT_EQ(host->ActiveAccount(), "");
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  EXPECT_THAT(library::OpenAccountPartition(root_, acc, lt::Options(clock_)),
              ErrorIs(library::ErrPartitionLocked));
  log->Flush();
  EXPECT_EQ(activateFailures(*log), 1);

  // The confirmed deletion removes the partition, its marker and the logins.
  host->OnSession(account::SessionDeleted, acc, "", false);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(library::lockMarkerPath(part)));
  EXPECT_THAT(inner_->Get(accountsync::kStationService, key),
              ErrorIs(platform::secrets::ErrNotFound));
  diag::SetDefault(nullptr);
}

TEST_F(HostTest, UnopenableGuestLeavesTheAccountDatabaseInUse) {
  auto host = start();
  const std::string acc = signIn("stuck@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  // The guest file turns into a folder: no store opens it.
  fs::remove(guestPath());
  fs::create_directory(guestPath());
  host->OnSession(account::SessionSignedOut, acc, "", false);
  EXPECT_EQ(host->ActiveAccount(), "");
  EXPECT_EQ(fs::path(lib_->Path()), library::accountPartitionPath(root_, acc));
  EXPECT_THAT(lib_->AddFavorite(lt::St(9), {}), IsOk());
  EXPECT_THAT(lib_->Favorites(), ::testing::Contains(lt::St(9)));
}

TEST_F(HostTest, FlushNowReturnsWhileThePushStalls) {
  auto host = start();
  const std::string acc = signIn("stall@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  waitInitial();
  ASSERT_THAT(lib_->AddFavorite(lt::St(3), {}), IsOk());
  // A refused push leaves the change counted.
  ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::Status(503)), IsOk());
  host->FlushNow(60s);
  const accountsync::Status failed = host->Status();
  EXPECT_EQ(failed.State, accountsync::StateRetrying);
  EXPECT_GE(failed.Pending + failed.InFlight, 1);
  // The next cycle stays in its push: state 2 with the change still counted.
  ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::Stall()), IsOk());
  std::jthread flush([&] { host->FlushNow(200ms); });
  ASSERT_THAT(svc_->WaitForStalls(1, 60s), IsOk());
  const accountsync::Status running = host->Status();
  EXPECT_EQ(running.State, accountsync::StateSyncing);
  EXPECT_GE(running.Pending + running.InFlight, 1);
  flush.join();  // returned by its time-out while the push is held
  svc_->Release();
}

// A refresh the last cycle started still reads the library store; the
// store's owner destroys it once Close returned, so Close waits for it.
TEST_F(HostTest, CloseWaitsForTheRefreshOfTheLastCycle) {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, open = false;
    int held = 0, finished = 0;
  };
  auto g = std::make_shared<gate>();
  SyncHostPorts p = ports();
  p.StartTask = [g](std::function<void()> fn) {
    bool hold;
    {
      std::scoped_lock l(g->mu);
      hold = g->hold;
      if (hold) ++g->held;
    }
    base::StartTask("test.accountsync", [g, hold, fn = std::move(fn)] {
      if (hold) {
        std::unique_lock l(g->mu);
        g->cv.wait(l, [&] { return g->open; });
      }
      fn();
      if (hold) {
        std::scoped_lock l(g->mu);
        ++g->finished;
        g->cv.notify_all();
      }
    });
  };
  // Close asks for the collector once the run has ended: the held tasks go.
  std::atomic<bool> closing{false};
  p.Stats = [this, g, &closing] {
    if (closing) {
      std::scoped_lock l(g->mu);
      g->open = true;
      g->cv.notify_all();
    }
    return collector_.get();
  };
  host_ = NewAccountSyncHost(p);
  const std::string acc = signIn("refresh@example.org");
  host_->OnSession(account::SessionSignedIn, acc, "", false);
  waitInitial();
  {
    std::scoped_lock l(g->mu);
    g->hold = true;
  }
  ASSERT_THAT(lib_->AddFavorite(lt::St(5), {}), IsOk());
  host_->FlushNow(60s);  // a new cycle: its refresh is held
  {
    std::scoped_lock l(g->mu);
    ASSERT_GE(g->held, 1);
  }
  closing = true;
  host_->Close();
  int held, finished;
  {
    std::scoped_lock l(g->mu);
    held = g->held;
    finished = g->finished;
  }
  EXPECT_EQ(finished, held) << "Close returned while a task of the host still ran";
}

TEST_F(HostTest, ResetReachesTheService) {
  auto host = start();
  const std::string acc = signIn("reset@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  waitInitial();
  const int64_t gen = svc_->Sync().StatsGeneration(acc);
  host->ResetStatistics();
  ASSERT_TRUE(notes_.WaitFor([&] { return host->StatsReset() == accountsync::ResetDone; }));
  EXPECT_EQ(svc_->Sync().StatsGeneration(acc), gen + 1);
}

TEST_F(HostTest, CloseFlushesTheCollector) {
  auto host = start();
  const std::string acc = signIn("close@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  listen(lt::St(4), 20s);
  EXPECT_EQ(playSeconds(*lib_), 0);
  host->Close();
  EXPECT_EQ(playSeconds(*lib_), 20);
  EXPECT_EQ(host->Status(), accountsync::Status{});
}

TEST(CycleGate, OneRefreshPerNewCycleCount) {
  // Eight callbacks see the same new count at once; one wins.
  cycleGate gate;
  std::atomic<int> wins{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += gate.Advance(3) ? 1 : 0; });
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_FALSE(gate.Advance(3));
  EXPECT_TRUE(gate.Advance(4));
}

TEST_F(HostTest, SessionQueueRunsEventsInOrderAndDrains) {
  std::vector<int> seen;
  sessionQueue q([&](int kind, std::string, std::string, bool) { seen.push_back(kind); });
  for (int k = 1; k <= 5; ++k) q.Post(k, "acc", "", false);
  q.Close();
  q.Post(6, "acc", "", false);  // after Close: dropped
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(HostTest, TheAccountControllersSessionsDriveTheHost) {
  account::testutil::Program p(*svc_, clock_);
  SyncHostPorts ports = this->ports();
  ports.Enabled = [&] { return p.C().AccountSyncOffered(); };
  ports.NewCredentials = [&](const std::string& id) -> std::shared_ptr<accountsync::Credentials> {
    return accountsync::ManagerCredentials(p.M(), id);
  };
  std::shared_ptr<AccountSyncHost> published;
  auto close = wireAccountSync(
      &p.C(), ports, [&](std::shared_ptr<AccountSyncHost> h) { published = std::move(h); });
  ASSERT_TRUE(published);
  p.SignIn("wired@example.org");
  const std::string acc = *svc_->Accounts().AccountOf("wired@example.org");
  ASSERT_TRUE(notes_.WaitFor([&] { return published->ActiveAccount() == acc; }));
  EXPECT_EQ(fs::path(lib_->Path()), library::accountPartitionPath(root_, acc));
  ASSERT_TRUE(notes_.WaitFor([&] { return published->Status().InitialDone; }));

  p.C().SignOut();
  p.Idle();
  ASSERT_TRUE(notes_.WaitFor([&] { return published->ActiveAccount().empty(); }));
  EXPECT_EQ(fs::path(lib_->Path()), guestPath());
  close();
  // Without a controller or a store nothing is wired.
  bool called = false;
  wireAccountSync(nullptr, this->ports(), [&](auto) { called = true; })();
  EXPECT_FALSE(called);
}

// ---- station logins in a real keyring ----

std::string secretTool(const std::string& bus, const std::string& account) {
  auto r = sonavel::testing::RunProgram(
      {.argv = {"secret-tool", "lookup", "service", std::string(accountsync::kStationService),
                "account", account},
       .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}});
  if (!r || r->exitCode != 0) return "";
  return r->out;
}

TEST_F(HostTest, GuestLoginsFollowTheClaimAndRemoteMovesInAKeyring) {
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  SONAVEL_SKIP_UNLESS_PROGRAM("secret-tool");
  sonavel::testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  ASSERT_THAT(keyring, IsOk());
  auto ss = std::make_unique<platform::linux::SecretService>();
  ss->BusAddress = keyring->Address();
  inner_ = std::move(ss);
  secrets_ = std::make_shared<accountsync::PartitionSecrets>(*inner_);

  // The guest's stations and logins (unbound keys).
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto same,
                               lib_->SaveCustomStation(station("Same", "https://one.example/a")));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other,
                               lib_->SaveCustomStation(station("Other", "https://two.example/a")));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto mine,
                               lib_->SaveCustomStation(station("Mine", "https://three.example/a")));
  for (const auto& [cs, origin] :
       {std::pair{same, "https://one.example"}, std::pair{other, "https://elsewhere.example"},
        std::pair{mine, "https://three.example"}}) {
    ASSERT_THAT(secrets_->Set(accountsync::kStationService, cs.ID,
                              base::Secret(loginRecord(origin, "guest"))),
                IsOk());
  }

  // The first pull waits until the account holds a login of its own.
  ASSERT_THAT(svc_->Fail("sync.pull", fake::Fault::Stall()), IsOk());
  auto host = start();
  const std::string acc = signIn("keys@example.org");
  host->OnSession(account::SessionSignedIn, acc, "", false);
  // Held before it is let go: a release before the pull arrives would leave
  // the pull to stall for good.
  ASSERT_THAT(svc_->WaitForStalls(1, 60s), IsOk());
  ASSERT_THAT(secrets_->Set(accountsync::kStationService, mine.ID,
                            base::Secret(loginRecord("https://three.example", "account"))),
              IsOk());
  svc_->Release();
  auto accountKey = [&](const std::string& id) {
    return secrets_->MapKey(accountsync::kStationService, id);
  };
  // The keyring's own state: its write sends no notice of ours.
  ASSERT_TRUE(notes_.WaitFor(
      [&] { return bool(inner_->Get(accountsync::kStationService, accountKey(same.ID))); }, 60s,
      250ms));
  EXPECT_THAT(secretTool(keyring->Address(), accountKey(same.ID)),
              ::testing::HasSubstr("\"user\":\"guest\""));
  EXPECT_EQ(secretTool(keyring->Address(), accountKey(other.ID)), "");
  EXPECT_THAT(secretTool(keyring->Address(), accountKey(mine.ID)),
              ::testing::HasSubstr("\"user\":\"account\""));

  // Another device moves one station to another host and another within its own.
  ASSERT_TRUE(
      syncUntil([&] { return svc_->Sync().Find(acc, "customStation", same.ID).has_value(); }));
  ASSERT_THAT(svc_->Sync().PutRecord(acc, "customStation", same.ID,
                                     R"({"name":"Same","inputURL":"https://moved.example/a"})"),
              IsOk());
  ASSERT_THAT(svc_->Sync().PutRecord(acc, "customStation", mine.ID,
                                     R"({"name":"Mine","inputURL":"https://three.example/b?q=1"})"),
              IsOk());
  host->FlushNow(60s);
  EXPECT_EQ(secretTool(keyring->Address(), accountKey(same.ID)), "");
  EXPECT_THAT(secretTool(keyring->Address(), accountKey(mine.ID)),
              ::testing::HasSubstr("\"user\":\"account\""));
  host->Close();
  host_.reset();
}

}  // namespace
}  // namespace sonavel::shell
