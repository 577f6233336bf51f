// Two devices of one account, each with its own partition, its session
// manager and the HTTPS transport, syncing through the loopback fake
// service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "account/account_test_util.h"
#include "account/client.h"
#include "account/manager.h"
#include "accountsync/engine.h"
#include "accountsync/engine_testutil.h"
#include "accountsync/service.h"
#include "accountsync/transport.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;
namespace lt = library::testutil;

// Copies the fake service's plain answer into the client's type, with both tokens wrapped in
// base::Secret. Tests read the plain ones from Device::tokens.
account::Tokens Convert(const fake::Tokens& t) {
  account::Tokens out;
  out.AccessToken = base::Secret(t.accessToken);
  out.RefreshToken = base::Secret(t.refreshToken);
  out.AccessExpiresIn = t.accessExpiresIn;
  out.DeviceID = t.deviceID;
  out.AccountID = t.accountID;
  out.AccountCode = t.accountCode;
  return out;
}

// One device: its partition, session manager, transport and engine.
struct Device {
  // Signing in with one fixed address puts every Device on the same account, each with tokens of
  // its own. firstOp seeds the operation IDs; tests with two devices pass 1 << 40 and 2 << 40, far
  // enough apart that the IDs do not meet.
  Device(fake::FakeService& svc, base::FakeClock& clock, const std::filesystem::path& dir,
         std::string_view label, int64_t firstOp, std::optional<library::GuestClaim> claim = {},
         std::function<base::Result<void>()> complete = {}) {
    auto t = svc.Accounts().SignIn("two@devices.example", label);
    EXPECT_THAT(t, IsOk());
    tokens = *t;
    acct = lt::MustBeginAccount(dir, tokens.accountID, clock);
    auto c = account::NewClient(svc.Origin(), svc.Transport(), "Sonavel/test", clock);
    EXPECT_THAT(c, IsOk());
    client = std::move(*c);
    manager = std::make_unique<account::Manager>(*client, secrets, clock);
    // The session must exist before the engine runs, since ManagerCredentials draws its tokens
    // from this manager.
    manager->Begin(Convert(tokens));
    auto h = NewHTTP(svc.Origin(), svc.Transport(), "Sonavel/test");
    EXPECT_THAT(h, IsOk());
    ledger = std::make_shared<LibraryStore>(*acct.store);
    counting = std::make_shared<testutil::FaultStore>(ledger);
    // Returns an empty error, so no fault is injected; the hook only counts guest imports. It
    // holds this, so a Device must stay where it was built.
    counting->fault = [this](std::string_view op) {
      if (op == "InitializeFromGuest") ++imports;
      return base::Error();
    };
    Config cfg;
    cfg.Session = acct.session;
    cfg.Store = counting;
    cfg.Transport = *h;
    cfg.Credentials = ManagerCredentials(*manager, tokens.accountID);
    cfg.NewOpID = lt::CountingOps(firstOp);
    cfg.Claim = std::move(claim);
    cfg.CompleteClaim = std::move(complete);
    cfg.Now = &clock;
    engine = std::make_shared<Engine>(cfg);
  }
  library::Store& store() { return *acct.store; }
  const library::SyncSession& session() { return acct.session; }
  // Runs one cycle and returns its result, so a test decides exactly when each device talks to the
  // service.
  base::Result<void> Sync() { return engine->Cycle(base::Context::Background()); }

  // The order of the members matters: they are destroyed from the last to the first, so the engine
  // pointer goes before the manager, and the manager before the secrets and client it was built
  // with.
  fake::Tokens tokens;
  lt::Account acct;
  std::unique_ptr<account::Client> client;
  account::testutil::MemoryStore secrets;
  std::unique_ptr<account::Manager> manager;
  std::shared_ptr<LibraryStore> ledger;
  std::shared_ptr<testutil::FaultStore> counting;
  std::shared_ptr<Engine> engine;
  int imports = 0;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    std::filesystem::create_directories(dirA_.Path() / "partitions");
    std::filesystem::create_directories(dirB_.Path() / "partitions");
  }
  // Devices are locals of the test body and are already destroyed here, so the scan reads what
  // their stores left on disk. It looks only for the strings in secrets_, so a test must call
  // Remember for each device.
  void TearDown() override {
    // No file of either device holds a token.
    for (const auto* d : {&dirA_, &dirB_}) {
      for (const auto& f : std::filesystem::recursive_directory_iterator(d->Path())) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (const std::string& secret : secrets_)
          EXPECT_EQ(bytes.find(secret), std::string::npos) << f.path();
      }
    }
  }
  // Takes the tokens of the first sign-in. A test that makes a device refresh has to add the new
  // token itself.
  void Remember(const Device& d) {
    secrets_.push_back(d.tokens.accessToken);
    secrets_.push_back(d.tokens.refreshToken);
  }

  // Declared ahead of svc_, which was given a pointer to it, so it is destroyed later.
  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
  sonavel::testing::TempDir dirA_, dirB_;
  std::vector<std::string> secrets_;
};

TEST_F(E2ETest, ChangesOfOneDeviceReachTheOther) {
  Device a(*svc_, clock_, dirA_.Path() / "partitions", "A", int64_t{1} << 40);
  Device b(*svc_, clock_, dirB_.Path() / "partitions", "B", int64_t{2} << 40);
  Remember(a);
  Remember(b);
  // The changes cover a favorite, a custom station, a saved track and a setting. A syncs before B,
  // so B's single cycle can fetch them all.
  ASSERT_THAT(a.store().AddFavoriteWithIntent(a.session(), lt::St(7), {.Name = "Seven"}), IsOk());
  library::CustomStation cs{.Name = "Mine", .InputURL = "https://radio.example/live"};
  library::CustomSave saved = a.store().SaveCustomStationWithIntent(a.session(), cs);
  ASSERT_FALSE(saved.Err) << saved.Err.Text();
  library::SavedTrack track{.Artist = "Artist", .Title = "Title"};
  ASSERT_THAT(a.store().AddSavedTrackWithIntent(a.session(), track), IsOk());
  ASSERT_THAT(a.store().SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(a.Sync(), IsOk());
  // Nothing queued and nothing awaiting an answer: the push was confirmed, not just sent.
  EXPECT_EQ(a.engine->Status().Pending, 0);
  EXPECT_EQ(a.engine->Status().InFlight, 0);
  ASSERT_THAT(b.Sync(), IsOk());
  EXPECT_EQ(b.store().FavoriteOrder(), std::vector<std::string>{lt::St(7)});
  ASSERT_EQ(b.store().CustomStations().size(), 1u);
  EXPECT_EQ(b.store().CustomStations()[0].Name, "Mine");
  EXPECT_EQ(b.store().CustomStations()[0].ID, saved.Station.ID);
  ASSERT_EQ(b.store().SavedTracks().size(), 1u);
  EXPECT_EQ(b.store().SavedTracks()[0].Title, "Title");
  EXPECT_EQ(b.store().Setting("compactList"), "true");
  EXPECT_TRUE(b.engine->Status().InitialDone);
  // Every request carried the device's own bearer token.
  for (const fake::Exchange& x : svc_->Requests("sync.pull")) {
    const std::string auth = x.request.Get("Authorization");
    EXPECT_TRUE(auth == "Bearer " + a.tokens.accessToken ||
                auth == "Bearer " + b.tokens.accessToken);
  }
}

TEST_F(E2ETest, LostPushAnswerIsRetriedWithoutApplyingTwice) {
  Device a(*svc_, clock_, dirA_.Path() / "partitions", "A", int64_t{1} << 40);
  Remember(a);
  ASSERT_THAT(a.store().AddFavoriteWithIntent(a.session(), lt::St(1), {}), IsOk());
  // The service applies the push but its answer does not arrive, so the device cannot tell whether
  // the change took effect.
  ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::LoseAnswer()), IsOk());
  EXPECT_FALSE(a.Sync());
  EXPECT_EQ(a.engine->Status().State, StateRetrying);
  EXPECT_EQ(a.engine->Status().Problem, "network");
  // Taken after the lost answer, so it already counts the first push. If the retry were applied
  // again, the number would rise.
  const int64_t seq = svc_->Sync().Sequence(a.tokens.accountID);
  ASSERT_THAT(a.Sync(), IsOk());
  EXPECT_EQ(svc_->Sync().Sequence(a.tokens.accountID), seq);  // answered from its record
  EXPECT_EQ(svc_->Requests("sync.push").size(), 2u);
  // Equal bodies mean the retry repeats the same operation rather than building a new one, which
  // lets the service recognise it.
  EXPECT_EQ(svc_->Requests("sync.push")[0].request.body,
            svc_->Requests("sync.push")[1].request.body);
  EXPECT_EQ(a.engine->Status().InFlight, 0);
  EXPECT_EQ(a.engine->Status().State, StateIdle);
}

TEST_F(E2ETest, RefusedTokenIsRefreshedOnceThroughTheSessionManager) {
  Device a(*svc_, clock_, dirA_.Path() / "partitions", "A", int64_t{1} << 40);
  Remember(a);
  // One pull is refused with 401; the cycle should refresh the token and repeat the pull within
  // the same Sync call.
  ASSERT_THAT(svc_->Fail("sync.pull", fake::Fault::Status(401)), IsOk());
  ASSERT_THAT(a.Sync(), IsOk());
  EXPECT_EQ(svc_->Requests("account.refresh").size(), 1u);
  auto pulls = svc_->Requests("sync.pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_NE(pulls[0].request.Get("Authorization"), pulls[1].request.Get("Authorization"));
  auto current = a.manager->Current();
  ASSERT_TRUE(current);
  // The refreshed tokens are the device's now; the files must not hold them either.
  auto token = a.manager->AccessToken(base::Context::Background());
  ASSERT_THAT(token, IsOk());
  secrets_.emplace_back(token->Reveal());
}

TEST_F(E2ETest, EpochBumpResyncsFromASnapshotAndKeepsQueuedChangesForRecovery) {
  Device a(*svc_, clock_, dirA_.Path() / "partitions", "A", int64_t{1} << 40);
  Device b(*svc_, clock_, dirB_.Path() / "partitions", "B", int64_t{2} << 40);
  Remember(a);
  Remember(b);
  // Small pages make A's five favorites span several of them.
  svc_->Sync().SetPageSize(2);
  for (int i = 1; i <= 5; ++i)
    ASSERT_THAT(a.store().AddFavoriteWithIntent(a.session(), lt::St(i), {}), IsOk());
  ASSERT_THAT(a.Sync(), IsOk());
  ASSERT_THAT(b.Sync(), IsOk());
  // Left in B's queue without a sync, so the epoch changes while it is still unsent.
  ASSERT_THAT(b.store().AddFavoriteWithIntent(b.session(), lt::St(9), {}), IsOk());
  svc_->Sync().BumpEpoch(a.tokens.accountID);
  ASSERT_THAT(b.Sync(), IsOk());
  EXPECT_EQ(svc_->Requests("sync.snapshot").size(), 1u);
  EXPECT_GE(svc_->Requests("sync.snapshotPage").size(), 1u);
  const std::vector<std::string> order = b.store().FavoriteOrder();
  for (int i = 1; i <= 5; ++i) EXPECT_THAT(order, ::testing::Contains(lt::St(i)));
  Status st = b.engine->Status();
  // The change queued under the old epoch is set aside as a recovery entry.
  EXPECT_EQ(st.Recovery, 1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, b.store().SyncRecoveries(b.session()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Reason, "restore");
  // The host's refresh after the cycle dismisses every entry.
  Service svc(b.engine, b.ledger, b.session(), true);
  svc.Refresh();
  ASSERT_THAT(b.Sync(), IsOk());
  EXPECT_EQ(b.engine->Status().Recovery, 0);
}

TEST_F(E2ETest, GuestClaimIsImportedOnceAfterTheFirstCompletePull) {
  const auto parts = dirA_.Path() / "partitions";
  auto guest = library::OpenGuestPartition(parts, lt::Options(clock_));
  ASSERT_THAT(guest, IsOk());
  ASSERT_THAT((*guest)->AddFavorite(lt::St(31), {.Name = "Guest fav"}), IsOk());
  // The claim needs the account ID before a Device exists, so the test signs in once itself.
  // Device then signs in again to the same account, and the extra access token goes into secrets_
  // too.
  auto signIn = svc_->Accounts().SignIn("two@devices.example", "A");
  ASSERT_THAT(signIn, IsOk());
  auto claim = (*guest)->ClaimGuest(signIn->accountID);
  ASSERT_THAT(claim, IsOk());
  // A plain pointer for the callback. The guest partition, signIn and completed are declared
  // before the device, so they outlive its engine.
  library::Store* g = guest->get();
  int completed = 0;
  Device a(*svc_, clock_, parts, "A", int64_t{1} << 40, *claim, [&, g]() -> base::Result<void> {
    ++completed;
    return g->CompleteGuestClaim(signIn->accountID);
  });
  Remember(a);
  secrets_.push_back(signIn->accessToken);
  // Gives the account a favorite of its own, so the first pull is not empty and the import has
  // something to merge with.
  ASSERT_TRUE(svc_->Sync().PutFavorite(a.tokens.accountID, lt::St(32)));
  ASSERT_THAT(a.Sync(), IsOk());
  // The second cycle is there to show that neither the import nor the completion is repeated.
  ASSERT_THAT(a.Sync(), IsOk());
  EXPECT_EQ(a.imports, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(svc_->Sync().Find(a.tokens.accountID, "favorite", "fav:" + lt::St(31)));
  // Station 31 from the guest and station 32 from the service.
  EXPECT_EQ(a.store().FavoriteRecords().size(), 2u);
}

// A podcast library holding one followed show and nothing else.
class OneShowPort final : public library::PodcastPort {
 public:
  base::Result<void> ClaimSyncOwner(std::string_view a) override {
    // Kept so that SyncOwner() can report the claim; until then it is empty.
    owner = a;
    return base::Ok();
  }
  // Follow, like Unfollow and the two writes, succeeds and changes nothing, so Follows() gives the
  // same show whatever the engine does.
  base::Result<void> Follow(const library::PodcastFollow&) override { return base::Ok(); }
  base::Result<std::vector<library::PodcastFollow>> Follows() override {
    return std::vector<library::PodcastFollow>{{std::string(64, 'a'),
                                                "https://feeds.example/show.xml", "Show", "",
                                                library::Time(std::chrono::seconds(1735689600))}};
  }
  base::Result<std::optional<contracts::accountsync::ShowSpeed>> Speed(std::string_view) override {
    // No speed and no episode state are stored, which leaves the follow as the one thing this port
    // can offer for syncing.
    return std::nullopt;
  }
  base::Result<std::vector<library::PodcastSpeed>> Speeds() override {
    return std::vector<library::PodcastSpeed>{};
  }
  base::Result<std::optional<contracts::accountsync::EpisodeState>> State(
      std::string_view) override {
    return std::nullopt;
  }
  base::Result<std::vector<library::PodcastState>> States() override {
    return std::vector<library::PodcastState>{};
  }
  base::Result<std::string> SyncOwner() override { return owner; }
  base::Result<void> Unfollow(std::string_view) override { return base::Ok(); }
  base::Result<void> WriteSpeed(std::string_view,
                                const contracts::accountsync::ShowSpeed&) override {
    return base::Ok();
  }
  base::Result<void> WriteState(std::string_view, const library::PodcastWrite&) override {
    return base::Ok();
  }
  std::string owner;
};

TEST_F(E2ETest, KindDisabledClosesThePodcastGateWhileOtherKindsPush) {
  fake::Features f = svc_->Accounts().GetFeatures();
  // Switched off before the device makes its first request; the other features keep their values.
  f.podcastSync = false;
  svc_->Accounts().SetFeatures(f);
  Device a(*svc_, clock_, dirA_.Path() / "partitions", "A", int64_t{1} << 40);
  Remember(a);
  a.store().SetPodcastPort(std::make_shared<OneShowPort>());
  // The device itself wants podcast sync, so the closed gate below comes from the service's answer
  // rather than from a local setting.
  a.store().SetPodcastSync(true);
  ASSERT_THAT(a.store().AddFavoriteWithIntent(a.session(), lt::St(5), {}), IsOk());
  ASSERT_THAT(a.Sync(), IsOk());
  EXPECT_FALSE(a.store().PodcastSyncOpen());
  // The favorite arrived, so a disabled kind does not hold up the others.
  EXPECT_TRUE(svc_->Sync().Find(a.tokens.accountID, "favorite", "fav:" + lt::St(5)));
  Status st = a.engine->Status();
  EXPECT_EQ(st.State, StateIdle);
  EXPECT_GE(st.Pending, 1);  // the podcast follow waits for the gate
  // With the gate closed, the next cycle sends nothing.
  const size_t pushes = svc_->Requests("sync.push").size();
  ASSERT_THAT(a.Sync(), IsOk());
  EXPECT_EQ(svc_->Requests("sync.push").size(), pushes);
}

}  // namespace
}  // namespace sonavel::accountsync
