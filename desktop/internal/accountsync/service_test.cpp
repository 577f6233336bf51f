/*
 * Tests the service facade, the partitioned secrets, the origin text and the enable switch. The
 * Service tests run against a rig with a real engine and library, or against a scripted store
 * whose errors can be set between calls. The secrets tests go from an in-memory store to a real
 * keyring daemon and then to a fake secret service that refuses to unlock. The last two tests are
 * tables of inputs and expected results.
 */
#include "accountsync/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_test_util.h"
#include "account/keyring_util.h"
#include "accountsync/engine_testutil.h"
#include "library/errors.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/secret_service_fake.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
namespace secrets = platform::secrets;
namespace lt = library::testutil;

// ---- Service ----

TEST(ServiceTest, ResetRunsOnceAtATimeAndAgainAfterItEnded) {
  // Tasks are collected instead of run, so the test can look at the state between the start of a
  // reset and its end.
  testutil::Rig rig;
  int changes = 0;
  Config cfg = rig.config();
  cfg.Changed = [&] { ++changes; };
  auto eng = std::make_shared<Engine>(cfg);
  std::vector<std::function<void()>> tasks;
  Service svc(eng, rig.library, rig.session(), true,
              [&](std::string name, std::function<void()> fn) {
                EXPECT_EQ(name, "accountsync.statsReset");
                tasks.push_back(std::move(fn));
              });
  EXPECT_TRUE(svc.Offered());
  EXPECT_EQ(svc.StatsReset(), ResetIdle);
  svc.ResetStatistics();
  // The second call finds the reset still running: it queues no task and sends no notice, hence
  // one task and one change below.
  svc.ResetStatistics();
  EXPECT_EQ(svc.StatsReset(), ResetRunning);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(changes, 1);
  // Running the task by hand completes the reset and gives the second notice.
  tasks[0]();
  EXPECT_EQ(svc.StatsReset(), ResetDone);
  EXPECT_EQ(changes, 2);
  // A finished reset does not block the next one, so a second task appears.
  svc.ResetStatistics();
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();
  // Both tasks reached the service, whose generation stands at 3 after the two resets.
  EXPECT_EQ(rig.svc->Sync().StatsGeneration(rig.tokens.accountID), 3);
}

// A store that answers from its fields and records what it was asked. An empty error field means
// success, so a test turns a failure on by assigning an error and off by assigning an empty one.
class ScriptServiceStore final : public ServiceStore {
 public:
  base::Result<void> DismissRecovery(const SyncSession&, int64_t id) override {
    dismissed.push_back(id);
    // Entry 2 fails every time, in the middle of the list, to show that entry 3 is still tried.
    if (id == 2) return base::Error::New("disk");
    return base::Ok();
  }
  base::Result<void> EndAccountSession(const SyncSession&) override {
    ++ended;
    if (endErr) return endErr;
    return base::Ok();
  }
  base::Result<std::vector<library::RecoveryEntry>> SyncRecoveries(const SyncSession&) override {
    if (recoveriesErr) return recoveriesErr;
    return std::vector<library::RecoveryEntry>{{.ID = 1}, {.ID = 2}, {.ID = 3}};
  }
  base::Result<library::SyncStatus> SyncStatus(const SyncSession&) override {
    if (statusErr) return statusErr;
    return library::SyncStatus{.Pending = 4};
  }
  std::vector<int64_t> dismissed;
  int ended = 0;
  base::Error endErr, recoveriesErr, statusErr;
};

// Counts the calls even when it is set to fail, so a test can tell a rotation that failed from one
// that was not attempted.
struct Rotator final : GuestRotator {
  base::Result<std::string> RotateGuestStatsOrigin() override {
    ++calls;
    if (err) return err;
    return std::string("org_1");
  }
  int calls = 0;
  base::Error err;
};

TEST(ServiceTest, RefreshAndSignOut) {
  testutil::Rig rig;
  int changes = 0;
  Config cfg = rig.config();
  cfg.Changed = [&] { ++changes; };
  auto eng = std::make_shared<Engine>(cfg);
  auto store = std::make_shared<ScriptServiceStore>();
  // No task starter is passed, because this test starts no reset.
  Service svc(eng, store, rig.session(), false);
  EXPECT_FALSE(svc.Offered());
  svc.Refresh();
  EXPECT_EQ(store->dismissed, (std::vector<int64_t>{1, 2, 3}));  // one failure skipped
  EXPECT_EQ(changes, 1);
  // With the list unreadable there is nothing to dismiss and no notice, so the change count stays
  // at 1.
  store->recoveriesErr = base::Error::New("disk");
  svc.Refresh();
  EXPECT_EQ(changes, 1);  // stops silently

  Rotator guest;
  auto [unsent, err] = svc.SignOut(&guest);
  EXPECT_EQ(unsent, 4);
  EXPECT_FALSE(err);
  EXPECT_EQ(guest.calls, 1);
  // An unreadable count is reported as 0 and the sign-out still goes through: the store has now
  // ended two sessions, one per call. The null rotator skips the guest step.
  store->statusErr = base::Error::New("disk");
  auto [unsent2, err2] = svc.SignOut(nullptr);
  EXPECT_EQ(unsent2, 0);
  EXPECT_FALSE(err2);
  EXPECT_EQ(store->ended, 2);
  // A failure to end the session must come back to the caller and must stop before the rotation,
  // so the rotator still counts one call.
  store->endErr = library::ErrStaleSession;
  auto [unsent3, err3] = svc.SignOut(&guest);
  EXPECT_TRUE(base::Is(err3, library::ErrStaleSession));
  EXPECT_EQ(guest.calls, 1);
  store->endErr = {};
  // Here the session ends and the rotation fails; its error is the one returned.
  guest.err = base::Error::New("rotate");
  auto [unsent4, err4] = svc.SignOut(&guest);
  EXPECT_EQ(err4.Text(), "rotate");
}

TEST(ServiceTest, SignOutOfARealPartitionEndsItsSession) {
  testutil::Rig rig;
  // Adding one favorite leaves one change that was not sent, which is the count SignOut reports
  // below.
  ASSERT_THAT(rig.store().AddFavoriteWithIntent(rig.session(), lt::St(1), {}), IsOk());
  auto eng = std::make_shared<Engine>(rig.config());
  Service svc(eng, rig.library, rig.session(), true);
  auto [unsent, err] = svc.SignOut(nullptr);
  EXPECT_EQ(unsent, 1);
  EXPECT_FALSE(err);
  // The closed session refuses even a status read, which is why SignOut has to take the count
  // before ending it.
  EXPECT_THAT(rig.store().SyncStatus(rig.session()), ErrorIs(library::ErrStaleSession));
  // The engine now stops with the session.
  EXPECT_FALSE(eng->Cycle(base::Context::Background()));
  EXPECT_EQ(eng->Status().State, StateStopped);
  EXPECT_EQ(eng->Status().Problem, "session_ended");
}

// ---- PartitionSecrets ----

TEST(PartitionSecretsTest, KeysFollowThePartition) {
  account::testutil::MemoryStore inner;
  PartitionSecrets ps(inner);
  EXPECT_EQ(ps.MapKey(kStationService, "cs_1"), "cs_1");
  ps.SetPartition("acc_p");
  EXPECT_EQ(ps.MapKey(kStationService, "cs_1"), "acct:acc_p:cs_1");
  // Another service's keys pass unchanged although an account partition is set.
  EXPECT_EQ(ps.MapKey("app.sonavel.Sonavel.lan", "cs_1"), "cs_1");
  ASSERT_THAT(ps.Set(kStationService, "cs_1", base::Secret("pw-account")), IsOk());
  // Looking directly into the inner store proves that the prefixed key was written, and not merely
  // that Set and Get agree with each other.
  EXPECT_THAT(inner.Get(kStationService, "acct:acc_p:cs_1"), IsOk());
  EXPECT_THAT(ps.Get(kStationService, "cs_1"), IsOk());
  EXPECT_THAT(ps.Legacy().Get(kStationService, "cs_1"), ErrorIs(secrets::ErrNotFound));
  ps.SetPartition("");
  // Back in the guest partition the same key finds nothing, because the account's login lies under
  // its prefix.
  EXPECT_THAT(ps.Get(kStationService, "cs_1"), ErrorIs(secrets::ErrNotFound));
  // The guest partition is current here, so this deletion depends on the partition passed in and
  // not on the one set.
  EXPECT_THAT(ps.DeleteIn("acc_p", "cs_1"), IsOk());
  EXPECT_THAT(ps.DeleteIn("acc_p", "cs_1"), IsOk());  // a missing login
  EXPECT_THAT(ps.DeleteIn("", "cs_1"), ErrorIs(ErrInvalidSecretBinding));
  EXPECT_THAT(ps.DeleteIn("acc_p", ""), ErrorIs(ErrInvalidSecretBinding));
}

TEST(PartitionSecretsTest, GnomeKeyringKeepsOneLoginPerPartition) {
  // Needs the real daemon, so the test is skipped on machines without it.
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  sonavel::testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  ASSERT_THAT(keyring, IsOk());
  platform::linux::SecretService store;
  store.BusAddress = keyring->Address();
  PartitionSecrets ps(store);
  // Three logins share the station key "cs_77" and differ only in partition; the empty one is the
  // guest.
  const std::vector<std::pair<std::string, std::string>> logins = {
      {"", "guest-pw"}, {"acc_one", "one-pw"}, {"acc_two", "two-pw"}};
  for (const auto& [part, pw] : logins) {
    ps.SetPartition(part);
    ASSERT_THAT(ps.Set(kStationService, "cs_77", base::Secret(pw)), IsOk()) << part;
  }
  // Reading starts only after all three writes, so a partition that overwrote another's login
  // would show the wrong password here.
  for (const auto& [part, pw] : logins) {
    ps.SetPartition(part);
    auto got = ps.Get(kStationService, "cs_77");
    ASSERT_THAT(got, IsOk()) << part;
    EXPECT_EQ(got->Reveal(), pw) << part;
  }
  EXPECT_THAT(ps.DeleteIn("acc_one", "cs_77"), IsOk());
  EXPECT_THAT(ps.DeleteIn("acc_one", "cs_77"), IsOk());  // gone already
  ps.SetPartition("acc_one");
  EXPECT_THAT(ps.Get(kStationService, "cs_77"), ErrorIs(secrets::ErrNotFound));
  // Deleting one account's login must leave the other account's and the guest's in place.
  ps.SetPartition("acc_two");
  EXPECT_THAT(ps.Get(kStationService, "cs_77"), IsOk());
  // The guest's login is stored under the bare key, so the inner store finds it without any
  // mapping.
  EXPECT_EQ(ps.Legacy().Get(kStationService, "cs_77")->Reveal(), "guest-pw");
}

TEST(PartitionSecretsTest, RefusingSecretServiceErrorsPassThrough) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto bus = sonavel::testing::DbusSession::Start();
  ASSERT_THAT(bus, IsOk());
  // A locked login whose unlock prompt the user dismisses.
  auto fake = platform::linux::testing::FakeSecretService::Start(
      bus->Address(),
      {.promptEnd = platform::linux::testing::FakeSecretService::PromptEnd::kDismiss});
  ASSERT_THAT(fake, IsOk());
  (*fake)->AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"},
                    {"service", std::string(kStationService)},
                    {"account", "acct:acc_one:cs_1"}},
                   "secret-pw", /*locked=*/true);
  platform::linux::SecretService store;
  store.BusAddress = bus->Address();
  PartitionSecrets ps(store);
  // Selecting this partition makes Get look for "acct:acc_one:cs_1", the account attribute of the
  // locked item added above.
  ps.SetPartition("acc_one");
  auto got = ps.Get(kStationService, "cs_1");
  ASSERT_FALSE(got);
  // A dismissed prompt must not look like a missing login: the item exists and could not be read.
  EXPECT_FALSE(base::Is(got.error(), secrets::ErrNotFound));
  auto del = ps.DeleteIn("acc_one", "cs_1");
  ASSERT_FALSE(del);
  // This matters most for DeleteIn, which turns ErrNotFound into success; a refused deletion
  // reported that way would hide a login that is still stored.
  EXPECT_FALSE(base::Is(del.error(), secrets::ErrNotFound));
  // No error text carries the password.
  EXPECT_EQ(got.error().Text().find("secret-pw"), std::string::npos);
  EXPECT_EQ(del.error().Text().find("secret-pw"), std::string::npos);
}

// ---- CanonicalOrigin and Enabled ----

TEST(CanonicalOriginTest, Table) {
  // The first row passes through most steps: blanks are trimmed, port 443 is split off, the
  // trailing dot is dropped, the host is lower-cased, and the port disappears as the default for
  // https. Rows expecting nullopt cover a foreign scheme, user information, an empty host, a host
  // name IDNA refuses and text that is no address.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"  HTTPS://Radio.Example.:443/path?q=1  ", "https://radio.example"},
      {"http://radio.example:8080/a", "http://radio.example:8080"},
      {"http://radio.example:80/", "http://radio.example"},
      {"https://radio.example:0443/", "https://radio.example:0443"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"https://radio.example:/", "https://radio.example"},
      {"http://[2001:DB8::1]:8000/live", "http://[2001:db8::1]:8000"},
      {"https://[::1]/", "https://[::1]"},
      {"ftp://radio.example/", std::nullopt},
      {"https://user:pw@radio.example/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://a_b.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalOrigin(c.in), c.want) << c.in;
}

TEST(EnabledTest, Table) {
  // Builds a reader that returns a fixed value and also checks that the expected variable is asked
  // for.
  auto env = [](std::optional<std::string> v) {
    return [v](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "SONAVEL_ACCOUNT_SYNC");
      return v;
    };
  };
  // "1" replaces the missing sync offer, but the next line shows that it cannot replace a missing
  // account offer.
  EXPECT_TRUE(Enabled(env("1"), true, false));
  EXPECT_FALSE(Enabled(env("1"), false, true));
  EXPECT_FALSE(Enabled(env("0"), true, true));
  // An unknown value counts as no setting, so both offers are needed again.
  EXPECT_FALSE(Enabled(env("yes"), true, false));
  EXPECT_TRUE(Enabled(env("yes"), true, true));
  EXPECT_TRUE(Enabled(env(std::nullopt), true, true));
  // A null reader becomes an empty function, which Enabled must test before calling.
  EXPECT_FALSE(Enabled(nullptr, true, false));
  EXPECT_TRUE(Enabled(nullptr, true, true));
}

}  // namespace
}  // namespace sonavel::accountsync
