/*
 * Runs SecretService on a private session bus started for each fixture test, against the real
 * GNOME Keyring daemon, against FakeSecretService, or with no service at all. A test with the fake
 * chooses its faults through Options, runs store operations, and then checks the returned error
 * together with the items, sessions and calls the fake recorded. The call list matters as much as
 * the result, since it shows what the store did not do, such as unlocking or fetching a secret.
 */
#include "platform/linux/secret_service.h"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag/log.h"
#include "platform/linux/secret_service_fake.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::platform::linux {
namespace {

namespace dbus = base::dbus;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using ::testing::Contains;
using testing::FakeSecretService;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kSvc[] = "app.sonavel.Sonavel.lan";

// An error result fails the match before Reveal is reached.
MATCHER_P(HoldsSecret, text, "holds the secret") {
  return arg.has_value() && arg->Reveal() == std::string_view(text);
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies may use bus_
  // without checking it.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    store_.BusAddress = bus_->Address();
  }

  // The fixture owns the fake, and the reference is good until fake_ is reset or replaced. Start
  // runs before the assignment, while an earlier fake would still own the bus name, so a test that
  // needs a second one must reset fake_ first or Start fails with "name taken".
  FakeSecretService& Fake(FakeSecretService::Options opts = {}) {
    auto f = FakeSecretService::Start(bus_->Address(), std::move(opts));
    EXPECT_THAT(f, IsOk());
    fake_ = std::move(*f);
    return *fake_;
  }

  // Members are destroyed in reverse order, so the fake closes its connection while the bus daemon
  // still runs.
  std::optional<DbusSession> bus_;
  std::unique_ptr<FakeSecretService> fake_;
  SecretService store_;
};

TEST_F(SecretServiceTest, StoresFindsAndDeletesInGnomeKeyring) {
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  TempDir home;
  // Home, data and runtime directories all lie in the temporary directory, which keeps the daemon
  // away from the keyring of the user who runs the tests.
  std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
      {"HOME", home.Path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_RUNTIME_DIR", home.MakeDir("run").string()}};
  // An empty login password on standard input creates and unlocks "login".
  auto keyring = ChildPeer::Start(
      {.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
       .env = env,
       .input = "\n"});
  ASSERT_THAT(keyring, IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto client, dbus::Connection::OpenAddress(bus_->Address()));
  // The daemon takes its bus name some time after it starts, so the test asks the bus every 100 ms
  // for up to 60 s. A failed call counts as not up yet.
  bool up = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!up && std::chrono::steady_clock::now() < until) {
    auto r = client.Call({.destination = "org.freedesktop.DBus",
                          .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = "NameHasOwner",
                          .args = {dbus::Value::String("org.freedesktop.secrets")}});
    up = r && r->args[0].AsBool();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << keyring->Stderr();

  ASSERT_THAT(store_.Set(kSvc, "host:1", base::Secret("first")), IsOk());
  // The same service and account replace the stored value rather than add a second item.
  ASSERT_THAT(store_.Set(kSvc, "host:1", base::Secret("second")), IsOk());
  EXPECT_THAT(store_.Get(kSvc, "host:1"), HoldsSecret("second"));
  EXPECT_THAT(store_.Get(kSvc, "host:2"), ErrorIs(secrets::ErrNotFound));

  // Another Secret Service client finds the item by its attributes.
  SONAVEL_SKIP_UNLESS_PROGRAM("secret-tool");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto lookup,
      RunProgram({.argv = {"secret-tool", "lookup", "xdg:schema", "app.sonavel.Sonavel.Secret",
                           "service", kSvc, "account", "host:1"},
                  .env = env}));
  // The lookup names all three attributes the store writes, so it fails if one of them is stored
  // differently.
  EXPECT_EQ(lookup.out, "second");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto search, RunProgram({.argv = {"secret-tool", "search", "service", kSvc}, .env = env}));
  EXPECT_THAT(search.out, HasSubstr("label = Sonavel: app.sonavel.Sonavel.lan"));

  ASSERT_THAT(store_.Delete(kSvc, "host:1"), IsOk());
  EXPECT_THAT(store_.Get(kSvc, "host:1"), ErrorIs(secrets::ErrNotFound));
  // Deleting what is no longer there is an error, not a silent success.
  EXPECT_THAT(store_.Delete(kSvc, "host:1"), ErrorIs(secrets::ErrNotFound));
}

// Two ways to be without a service: a running bus on which nobody owns the name, where the first
// call, OpenSession, fails with ServiceUnknown, and further down a bus address that cannot be
// connected to. Both must give the same outer error.
TEST_F(SecretServiceTest, NoServiceIsAMissingComponent) {
  auto r = store_.Get(kSvc, "a");
  ASSERT_THAT(r, ErrorIs(secrets::ErrUnavailable));
  EXPECT_THAT(r, ErrorHasText(StartsWith(
                     "secrets: store unavailable: platform: missing Secret Service: linux: "
                     "OpenSession: org.freedesktop.DBus.Error.ServiceUnknown")));
  const auto* missing = base::As<ComponentMissingError>(r.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Component, "Secret Service");
  // The expected hint is worked out for the machine that runs the test, so this holds on any
  // distribution.
  EXPECT_EQ(missing->Hint, Hint("Secret Service", ReadOSRelease()));
  EXPECT_FALSE(base::Is(r.error(), ErrCodecMissing));
  // Accounts opens no session, so it meets the missing service on a different call and must report
  // it the same way.
  EXPECT_THAT(store_.Accounts(kSvc), ErrorIs(secrets::ErrUnavailable));

  store_.BusAddress = "unix:path=/nonexistent/bus";
  EXPECT_THAT(store_.Delete(kSvc, "a"),
              ErrorHasText(StartsWith("secrets: store unavailable: platform: missing Secret "
                                      "Service: linux: session bus: dbus: cannot connect")));
}

// A fixed OSRelease makes the advice independent of the machine, so the command can be compared as
// text.
TEST(SecretServiceMissingTest, CarriesTheFamilysAdvice) {
  base::Error e =
      SecretServiceMissing(base::Error::New("linux: session bus: gone"), OSRelease{.ID = "fedora"});
  EXPECT_EQ(e.Text(),
            "secrets: store unavailable: platform: missing Secret Service: linux: session bus: "
            "gone");
  const auto* missing = base::As<ComponentMissingError>(e);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Hint.Command, "sudo dnf install gnome-keyring");
  EXPECT_EQ(missing->Hint.Text, "In KDE Plasma, enable KWallet instead.");
}

// Covers an empty secret, a slash in the service, an empty service and a line break in the
// account.
TEST_F(SecretServiceTest, BadInputFailsBeforeAnyBusTraffic) {
  FakeSecretService& fake = Fake();
  EXPECT_THAT(store_.Set(kSvc, "a", base::Secret("")), ErrorIs(secrets::ErrInvalidInput));
  EXPECT_THAT(store_.Set("a/b", "a", base::Secret("x")), ErrorIs(secrets::ErrInvalidInput));
  EXPECT_THAT(store_.Get("", "a"), ErrorIs(secrets::ErrInvalidInput));
  EXPECT_THAT(store_.Delete(kSvc, "a\n"), ErrorIs(secrets::ErrInvalidInput));
  // The fake is running and would have recorded a call, so an empty list shows that the checks
  // come first.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(SecretServiceTest, EncryptedSessionCarriesCiphertext) {
  FakeSecretService& fake = Fake();
  ASSERT_THAT(store_.Set(kSvc, "acct", base::Secret("token-1234567890")), IsOk());
  ASSERT_THAT(store_.Set(kSvc, "acct", base::Secret("token-2")), IsOk());
  auto items = fake.Items();
  // The second Set found the first item by its equal attributes and replaced it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "token-2");
  EXPECT_NE(items[0].received, "token-2");
  // "token-2" has 7 bytes, and 9 bytes of PKCS#7 padding fill it up to 16.
  EXPECT_EQ(items[0].received.size(), 16u);  // one AES block
  EXPECT_EQ(items[0].label, "Sonavel: app.sonavel.Sonavel.lan");
  EXPECT_EQ(
      items[0].attributes,
      (std::map<std::string, std::string>{
          {"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "acct"}}));
  EXPECT_THAT(store_.Get(kSvc, "acct"), HoldsSecret("token-2"));
  // Every operation closes its session.
  EXPECT_EQ(fake.SessionsOpened(), 3);
  // Two Sets and one Get make three sessions.
  EXPECT_EQ(fake.SessionsClosed(), 3);
}

// Set and Get each open a plain session here, but only the first may report it. The report comes
// once per process, so a test that refused encryption earlier in the same process would use it up
// and leave this one counting none.
TEST_F(SecretServiceTest, RefusedEncryptionFallsBackToPlainAndReportsOnce) {
  TempDir logs;
  auto log = diag::Log::Open(logs.Path(), "");
  // Installed before the first store operation, so that the fault lands in this log.
  diag::SetDefault(log);
  FakeSecretService& fake = Fake({.refuseDH = true});
  ASSERT_THAT(store_.Set(kSvc, "acct", base::Secret("hunter2")), IsOk());
  EXPECT_THAT(store_.Get(kSvc, "acct"), HoldsSecret("hunter2"));
  EXPECT_EQ(fake.Items()[0].received, "hunter2");
  log->Flush();
  diag::SetDefault(nullptr);
  std::vector<diag::Event> faults;
  for (const diag::Event& e : log->Snapshot()) {
    if (e.Ev == "error" && e.Attr("kind") == std::optional<diag::AttrValue>("plainSession")) {
      faults.push_back(e);
    }
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Code, "internal");
  EXPECT_EQ(faults[0].Attr("component"), std::optional<diag::AttrValue>("secrets"));
  auto err = faults[0].Attr("err");
  ASSERT_TRUE(err.has_value());
  // The fault may say that the session is plain but must not carry the secret.
  EXPECT_THAT(std::get<std::string>(*err), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(log->Close(), IsOk());
}

// Two items share all attributes, one of them locked, and a third belongs to another account.
// Delete has to unlock the locked one through its prompt and remove both, leaving only "other".
TEST_F(SecretServiceTest, DeleteRemovesEveryMatchingItem) {
  FakeSecretService& fake = Fake();
  std::map<std::string, std::string> attrs = {
      {"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}};
  fake.AddItem(attrs, "one", false);
  fake.AddItem(attrs, "two", true);
  fake.AddItem({{"service", kSvc}, {"account", "b"}}, "other", false);
  // Get takes the unlocked item and leaves the locked one alone.
  EXPECT_THAT(store_.Get(kSvc, "a"), HoldsSecret("one"));
  EXPECT_THAT(fake.Calls(), ::testing::Not(Contains("Unlock")));
  ASSERT_THAT(store_.Delete(kSvc, "a"), IsOk());
  EXPECT_THAT(fake.Calls(), Contains("Prompt"));
  ASSERT_EQ(fake.Items().size(), 1u);
  EXPECT_EQ(fake.Items()[0].secret, "other");
}

// The accounts of one service, locked items' included, without a session,
// an unlock or a secret crossing the bus.
TEST_F(SecretServiceTest, AccountsListsOneServicesItemsAndNoSecret) {
  FakeSecretService& fake = Fake();
  const std::string schema = "app.sonavel.Sonavel.Secret";
  fake.AddItem({{"xdg:schema", schema}, {"service", kSvc}, {"account", "a"}}, "one", false);
  fake.AddItem({{"xdg:schema", schema}, {"service", kSvc}, {"account", "b"}}, "two", true);
  fake.AddItem({{"xdg:schema", schema}, {"service", "other.service"}, {"account", "c"}}, "x",
               false);
  // Right service but no schema attribute, so "d" must be missing from the result.
  fake.AddItem({{"service", kSvc}, {"account", "d"}}, "not ours", false);
  EXPECT_THAT(store_.Accounts(kSvc), IsOkAndHolds(::testing::UnorderedElementsAre("a", "b")));
  // The locked item "b" is listed although nothing was unlocked, because the service gives out
  // attributes of locked items.
  for (const char* call : {"OpenSession", "Unlock", "Prompt", "GetSecret"}) {
    EXPECT_THAT(fake.Calls(), ::testing::Not(Contains(call))) << call;
  }
  EXPECT_THAT(store_.Accounts("bad/service"), ErrorIs(secrets::ErrInvalidInput));
}

TEST_F(SecretServiceTest, LockedItemUnlocksThroughItsPrompt) {
  FakeSecretService& fake = Fake();
  fake.AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
               "s3cret", true);
  EXPECT_THAT(store_.Get(kSvc, "a"), HoldsSecret("s3cret"));
  // The fake's GetSecret does not look at the lock state, so the right secret alone would not show
  // that the store went through the prompt.
  EXPECT_THAT(fake.Calls(), ::testing::IsSupersetOf({"Unlock", "Prompt"}));
}

// The prompt completes and the fake does unlock the item, but the paths arrive as an array of
// strings. The store must not take them as object paths, so it ends with nothing unlocked and
// reports ErrNotFound without asking for a secret.
TEST_F(SecretServiceTest, PromptResultOtherThanObjectPathsUnlocksNothing) {
  FakeSecretService& fake = Fake({.promptResultAsTexts = true});
  fake.AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
               "s3cret", true);
  EXPECT_THAT(store_.Get(kSvc, "a"), ErrorIs(secrets::ErrNotFound));
  EXPECT_THAT(fake.Calls(), ::testing::Not(Contains("GetSecret")));
}

TEST_F(SecretServiceTest, DismissedPromptIsUnavailable) {
  FakeSecretService& fake = Fake({.promptEnd = FakeSecretService::PromptEnd::kDismiss});
  fake.AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
               "s3cret", true);
  auto r = store_.Get(kSvc, "a");
  // The item exists, so a dismissed prompt has to differ from ErrNotFound.
  EXPECT_THAT(r, ErrorIs(secrets::ErrUnavailable));
  EXPECT_THAT(r,
              ErrorHasText("secrets: store unavailable: linux: Secret Service: prompt dismissed"));
}

TEST_F(SecretServiceTest, PromptLeftOpenIsDismissedAfterTheTimeout) {
  // Another client on the bus answers the prompt in the service's place;
  // its answer must not count.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto other, dbus::Connection::OpenAddress(bus_->Address()));
  FakeSecretService& fake =
      Fake({.promptEnd = FakeSecretService::PromptEnd::kNever,
            .onPrompt = [&other](const std::string& prompt) {
              // The forged signal has the prompt's own path, interface and member and says it was
              // not dismissed; only the sender differs. If it counted, Get would go on with the
              // forged path instead of timing out.
              base::Ignore(other.Emit(
                  {.path = prompt,
                   .interface = "org.freedesktop.Secret.Prompt",
                   .member = "Completed",
                   .args = {dbus::Value::Bool(false), dbus::Value::Variant(dbus::Value::ObjectPaths(
                                                          {"/org/freedesktop/secrets/forged"}))}}));
            }});
  fake.AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
               "s3cret", true);
  // Replaces the default of 120 s, so that the wait ends soon.
  store_.PromptTimeout = 1s;
  auto r = store_.Get(kSvc, "a");
  EXPECT_THAT(r,
              ErrorHasText("secrets: store unavailable: linux: Secret Service: prompt timed out"));
  // On giving up, the store also tells the service to take the prompt down.
  EXPECT_THAT(fake.Calls(), Contains("Dismiss"));
}

TEST_F(SecretServiceTest, LostConnectionEndsThePromptWait) {
  // Shared with the service's bus thread, which may still be in count_down
  // when the test ends.
  auto prompted = std::make_shared<std::latch>(1);
  FakeSecretService& fake =
      Fake({.promptEnd = FakeSecretService::PromptEnd::kNever,
            .onPrompt = [prompted](const std::string&) { prompted->count_down(); }});
  fake.AddItem({{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
               "s3cret", true);
  // Starts as an error and is written by the other thread; it is read only after join.
  base::Result<base::Secret> r = base::Error::New("not run");
  std::thread op([&] { r = store_.Get(kSvc, "a"); });
  // The bus must not stop before the service has received the Prompt call, or Get would fail at an
  // earlier step.
  prompted->wait();
  bus_->Daemon().Stop();
  op.join();
  // The service learns of the prompt before it answers the call, so the
  // bus may go before the answer reaches the store: then the call itself
  // fails. Either way the wait ends with an error, not at the time-out.
  ASSERT_FALSE(r.has_value());
  // The first text is for a connection lost while waiting for Completed, the second for one lost
  // during the Prompt call.
  EXPECT_THAT(
      r.error().Text(),
      ::testing::AnyOf("secrets: store unavailable: linux: Secret Service: connection closed",
                       ::testing::HasSubstr("linux: Prompt: ")))
      << r.error().Text();
}

// ReadAlias answers "/" here, so Set has to create a collection before it can store the item.
TEST_F(SecretServiceTest, MissingDefaultCollectionIsCreated) {
  FakeSecretService& fake = Fake({.hasDefault = false});
  ASSERT_THAT(store_.Set(kSvc, "a", base::Secret("x")), IsOk());
  EXPECT_EQ(fake.CreatedCollection(), "Login default");
  ASSERT_EQ(fake.Items().size(), 1u);
  // The item lies in the new collection, not in "login", which the fake exports in either case.
  EXPECT_THAT(fake.Items()[0].collection, StartsWith("/org/freedesktop/secrets/collection/c/"));
  EXPECT_THAT(store_.Get(kSvc, "a"), HoldsSecret("x"));
}

TEST_F(SecretServiceTest, MalformedSecretsAreRefused) {
  using Bad = FakeSecretService::BadSecret;
  // A 15-byte value, an 8-byte IV, and final pad bytes of 0 and 17. All four must give the same
  // error text, whether the length or the padding is at fault.
  for (Bad bad : {Bad::kShortValue, Bad::kShortIV, Bad::kPadZero, Bad::kPadSeventeen}) {
    fake_.reset();
    FakeSecretService& fake = Fake({.badSecret = bad});
    fake.AddItem(
        {{"xdg:schema", "app.sonavel.Sonavel.Secret"}, {"service", kSvc}, {"account", "a"}},
        "s3cret", false);
    EXPECT_THAT(store_.Get(kSvc, "a"), ErrorHasText("linux: Secret Service: bad encrypted secret"))
        << static_cast<int>(bad);
  }
}

TEST_F(SecretServiceTest, BadPublicValuesAreRefused) {
  using Bad = FakeSecretService::BadPublic;
  // Either value would confine the shared secret to 1 or p-1, leaving a key that anyone on the bus
  // could work out.
  for (Bad bad : {Bad::kOne, Bad::kPrimeMinusOne}) {
    fake_.reset();
    FakeSecretService& fake = Fake({.badPublic = bad});
    EXPECT_THAT(store_.Get(kSvc, "a"), ErrorHasText("linux: Secret Service: bad DH public key"));
    // The fake had registered the session before the store saw the bad value, so refusing the key
    // does not free the store from closing it.
    EXPECT_EQ(fake.SessionsClosed(), 1);  // the session opened on the service is closed
  }
}

}  // namespace
}  // namespace sonavel::platform::linux
