// The session manager over real secret stores: GNOME Keyring on a private
// bus, and the platform's fake Secret Service for stores that are locked,
// refuse, or are not there. Tokens come from the loopback fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/keyring_util.h"
#include "account/manager.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/secret_service_fake.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::account {
namespace {

namespace fake = tools::fakeservice;
namespace secrets = platform::secrets;
using platform::linux::SecretService;
using platform::linux::testing::FakeSecretService;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// The attributes the tests file a seeded item under. They match what Manager looks up and writes,
// so Begin on a store seeded this way replaces the item instead of adding a second one.
const std::map<std::string, std::string> kSessionItem = {
    {"xdg:schema", "app.sonavel.Sonavel.Secret"},
    {"service", "app.sonavel.Sonavel.account"},
    {"account", "session"}};

// The fake service and the managers under test run on the same clock_, so one Advance ages the
// tokens for both sides and no test has to wait for an expiry.
class StoredSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    auto svc = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(svc, IsOk());
    svc_ = std::move(*svc);
    auto c = NewClient(svc_->Origin(), svc_->Transport(), "Sonavel/1");
    ASSERT_THAT(c, IsOk());
    client_ = std::move(*c);
  }

  // A PIN sign-in at the fake, as the controller does it.
  Tokens SignIn(const std::string& email) {
    // The PIN has to be requested first, because the next step reads it straight from the fake's
    // account records. A failed step is recorded but does not stop the helper, which then returns
    // empty Tokens; a fatal assertion could not be used in a function that returns a value.
    EXPECT_THAT(client_->RequestPIN(Bg(), email), IsOk());
    auto pin = svc_->Accounts().Pin(email);
    EXPECT_TRUE(pin);
    auto t = client_->Verify(Bg(), email, pin.value_or(""), "Test laptop", "");
    EXPECT_THAT(t, IsOk());
    return t ? std::move(*t) : Tokens{};
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes before the
  // service whose transport it was given, and the service before the clock it points to.
  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<Client> client_;
};

TEST_F(StoredSessionTest, GnomeKeyringKeepsTheSessionAcrossARestart) {
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  TempDir home;
  auto keyring = testutil::Keyring::Start(home.Path());
  ASSERT_THAT(keyring, IsOk());
  SecretService store;
  store.BusAddress = keyring->Address();

  Tokens t = SignIn("listener@example.org");
  // Kept in plain text to compare with the JSON record, and to be sent again after the rotation to
  // show that the service no longer takes it.
  std::string firstRefresh(t.RefreshToken.Reveal());
  {
    // The inner scope destroys this manager before the store is read, so what follows can come
    // only from the keyring and not from its memory.
    Manager m(*client_, store, clock_);
    ASSERT_TRUE(m.Begin(t));
    EXPECT_TRUE(m.Persisted());
  }
  auto stored = store.Get(kSessionService, kSessionAccount);
  ASSERT_THAT(stored, IsOk());
  auto record = nlohmann::json::parse(stored->Reveal());
  EXPECT_EQ(record["v"], 1);
  EXPECT_EQ(record["refresh"], firstRefresh);
  EXPECT_EQ(record["device"], t.DeviceID);
  EXPECT_EQ(record["account"], t.AccountID);
  EXPECT_EQ(record["code"], t.AccountCode);
  // The fake clock's starting time, since nothing has advanced it yet.
  EXPECT_EQ(record["auth"], "2024-01-01T00:00:00Z");
  // Exactly the six members checked above, which also shows that the access token is not written
  // to the store.
  EXPECT_EQ(record.size(), 6u);

  // The next run: the session comes back without an access token, and the
  // first use refreshes at the service.
  Manager again(*client_, store, clock_);
  auto sess = again.Current();
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->DeviceID, t.DeviceID);
  EXPECT_EQ(sess->AccountCode, t.AccountCode);
  // Restoring the session reads only the store. The service hears nothing until a token is asked
  // for, when the count goes from 0 to 1.
  EXPECT_TRUE(svc_->Requests("account.refresh").empty());
  auto token = again.AccessToken(Bg());
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(svc_->Requests("account.refresh").size(), 1u);
  EXPECT_NE(token->Reveal(), t.AccessToken.Reveal());
  auto owner = svc_->Accounts().Authenticate(token->Reveal());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->deviceID, t.DeviceID);

  // The rotation rewrote the record; the old refresh token is spent.
  auto rotated = nlohmann::json::parse(store.Get(kSessionService, kSessionAccount)->Reveal());
  EXPECT_NE(rotated["refresh"], firstRefresh);
  EXPECT_EQ(rotated["device"], t.DeviceID);
  EXPECT_THAT(client_->Refresh(Bg(), firstRefresh), ::testing::Not(IsOk()));

  // Ending removes it; a second end finds nothing and is content.
  EXPECT_THAT(again.EndLocally(), IsOk());
  EXPECT_THAT(store.Get(kSessionService, kSessionAccount), ErrorIs(secrets::ErrNotFound));
  EXPECT_THAT(again.EndLocally(), IsOk());
  Manager third(*client_, store, clock_);
  EXPECT_FALSE(third.Current());
}

// Adds a private bus on which each test decides what answers. A test that never calls Fake() has a
// bus with no Secret Service on it, which is the absent-store case.
class FakeStoreTest : public StoredSessionTest {
 protected:
  void SetUp() override {
    StoredSessionTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the derived
    // part would still try to start the bus.
    if (IsSkipped()) return;
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    store_.BusAddress = bus_->Address();
  }
  // Call it before the manager first touches the store. The fixture owns the fake, and the
  // returned reference lasts until the next call or the end of the test.
  FakeSecretService& Fake(FakeSecretService::Options opts = {}) {
    auto f = FakeSecretService::Start(bus_->Address(), std::move(opts));
    EXPECT_THAT(f, IsOk());
    fake_ = std::move(*f);
    return *fake_;
  }

  // The bus is declared before the fake that is connected to it, so the fake is destroyed first.
  std::optional<DbusSession> bus_;
  std::unique_ptr<FakeSecretService> fake_;
  SecretService store_;
};

TEST_F(FakeStoreTest, ARefusingStoreGivesASessionForTheRunOnly) {
  // The service breaks its encrypted session: every operation fails.
  FakeSecretService& f = Fake({.badPublic = FakeSecretService::BadPublic::kOne});
  Tokens t = SignIn("a@b.example");
  Manager m(*client_, store_, clock_);
  // False means only that the session was not stored. It is still in use, as the access token
  // returned below shows.
  EXPECT_FALSE(m.Begin(t));
  EXPECT_FALSE(m.Persisted());
  auto token = m.AccessToken(Bg());
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->Reveal(), t.AccessToken.Reveal());
  EXPECT_TRUE(f.Items().empty());
  // The run goes on with refreshes, still unstored.
  clock_.Advance(3600s);
  ASSERT_THAT(m.AccessToken(Bg()), IsOk());
  EXPECT_FALSE(m.Persisted());
  EXPECT_TRUE(f.Items().empty());
}

TEST_F(FakeStoreTest, AnAbsentStoreGivesASessionForTheRunOnly) {
  // No Secret Service on the bus at all.
  Tokens t = SignIn("a@b.example");
  Manager m(*client_, store_, clock_);
  EXPECT_FALSE(m.Current());
  EXPECT_FALSE(m.Begin(t));
  EXPECT_FALSE(m.Persisted());
  EXPECT_THAT(m.AccessToken(Bg()), IsOk());
  // The store's error is reported, yet the session in memory is dropped. Persisted is then true
  // again, because no unsaved session is left.
  EXPECT_THAT(m.EndLocally(), ErrorIs(secrets::ErrUnavailable));
  EXPECT_FALSE(m.Current());
  EXPECT_TRUE(m.Persisted());
}

TEST_F(FakeStoreTest, ALockedStoreThatStaysLockedStartsSignedOut) {
  Tokens t = SignIn("a@b.example");
  // Built by hand so that the item can be seeded as locked. Its refresh token is a live one, so
  // the empty refresh log below means that the manager never got to use it.
  Session s{.RefreshToken = t.RefreshToken, .DeviceID = t.DeviceID, .AccountID = t.AccountID};
  // The unlock prompt ends in a dismissal, so the item exists but cannot be read.
  FakeSecretService& f = Fake({.promptEnd = FakeSecretService::PromptEnd::kDismiss});
  f.AddItem(kSessionItem, encodeSession(s), /*locked=*/true);
  Manager m(*client_, store_, clock_);
  EXPECT_FALSE(m.Current());
  EXPECT_EQ(KindOf(m.AccessToken(Bg()).error()), KindSignedOut);
  ASSERT_EQ(f.Items().size(), 1u);
  EXPECT_TRUE(svc_->Requests("account.refresh").empty());
}

TEST_F(FakeStoreTest, ARecordOfAnotherVersionSignsNothingInAndStays) {
  Tokens t = SignIn("a@b.example");
  // Written out by hand because encodeSession writes version 1. The token and ids are real, which
  // leaves the version as the reason for the refusal.
  std::string record = R"({"v":2,"refresh":")" + std::string(t.RefreshToken.Reveal()) +
                       R"(","device":")" + t.DeviceID + R"(","account":")" + t.AccountID + "\"}";
  FakeSecretService& f = Fake();
  f.AddItem(kSessionItem, record, /*locked=*/false);
  Manager m(*client_, store_, clock_);
  EXPECT_FALSE(m.Current());
  EXPECT_EQ(KindOf(m.AccessToken(Bg()).error()), KindSignedOut);
  auto items = f.Items();
  ASSERT_EQ(items.size(), 1u);
  // Compared as the whole text: a record the manager cannot use is neither rewritten nor deleted
  // by reading it.
  EXPECT_EQ(items[0].secret, record);
  EXPECT_TRUE(svc_->Requests("account.refresh").empty());
  // The next sign-in replaces it.
  EXPECT_TRUE(m.Begin(t));
  items = f.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(items[0].secret)["v"], 1);
}

}  // namespace
}  // namespace sonavel::account
