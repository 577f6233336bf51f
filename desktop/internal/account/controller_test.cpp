// The account controller's sign-in, restore, sign-out, devices and session
// events, against the loopback fake service on a fake clock.
#include "account/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/program_util.h"
#include "testing/peers.h"

namespace sonavel::account {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using testutil::MakeTokens;
using testutil::MemoryFlag;
using testutil::MemoryLinkSteps;
using testutil::MemoryStore;
using testutil::Program;
using testutil::ProgramOptions;
using testutil::ScriptedAPI;
using testutil::Tasks;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;

constexpr char kEmail[] = "listener@example.org";

base::Context Bg() { return base::Context::Background(); }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = testutil::StartFake(clock_);
    ASSERT_TRUE(svc_);
  }
  size_t Requests(std::string_view endpoint) { return svc_->Requests(endpoint).size(); }
  // A wrong PIN for `email`.
  std::string WrongPin(const std::string& email) {
    return svc_->Accounts().Pin(email) == "000000" ? "111111" : "000000";
  }

  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
};

TEST_F(ControllerTest, AvailabilityIsCheckedAtMostOnceInTenMinutes) {
  Program p(*svc_, clock_);
  EXPECT_FALSE(p.V().Offered);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_TRUE(p.V().Offered);
  EXPECT_TRUE(p.C().AccountSyncOffered());
  EXPECT_THAT(p.FeatureCalls(), ElementsAre(Features{true, true, true, true, true}));
  EXPECT_EQ(Requests("status"), 1u);

  p.C().CheckAvailability();
  clock_.Advance(10min - 1s);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(Requests("status"), 1u);
  clock_.Advance(1s);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(Requests("status"), 2u);

  // A failed check changes nothing and also waits its 10 minutes.
  clock_.Advance(10min);
  ASSERT_THAT(svc_->Fail("status", fake::Fault::Status(500)), IsOk());
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(Requests("status"), 3u);
  EXPECT_TRUE(p.V().Offered);
  clock_.Advance(5min);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(Requests("status"), 3u);
  EXPECT_EQ(p.FeatureCalls().size(), 2u);

  // The service stops offering accounts: the offer goes.
  clock_.Advance(5min);
  svc_->Accounts().SetFeatures({.account = false, .accountSync = true});
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(Requests("status"), 4u);
  EXPECT_FALSE(p.V().Offered);
  EXPECT_FALSE(p.C().AccountSyncOffered());
}

TEST_F(ControllerTest, AServiceWithoutFeaturesIsAskedOnlyWhetherAccountsAreOffered) {
  Program p(*svc_, clock_, {.offerOnly = true});
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.Offer()->asked.load(), 1);
  EXPECT_TRUE(p.V().Offered);
  EXPECT_FALSE(p.C().AccountSyncOffered());
  EXPECT_THAT(p.FeatureCalls(), ElementsAre(Features{.Account = true}));
}

TEST_F(ControllerTest, PinSignIn) {
  Program p(*svc_, clock_);
  p.C().StartSignIn();  // not offered yet: nothing
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_EQ(p.Changed(), 0);
  p.C().CheckAvailability();
  p.Idle();
  p.C().StartSignIn();
  EXPECT_EQ(p.V().Step, StepEmail);

  p.C().RequestPIN("not an address");
  EXPECT_EQ(p.V().Problem, ProblemEmailInvalid);
  p.C().RequestPIN("jörg@example.org");
  EXPECT_EQ(p.V().Problem, ProblemEmailNotASCII);
  EXPECT_EQ(Requests("account.pin"), 0u);

  p.C().RequestPIN("  Listener@Example.ORG ");
  p.Idle();
  account::View v = p.V();
  EXPECT_EQ(v.Step, StepPIN);
  EXPECT_EQ(v.Problem, ProblemNone);
  EXPECT_EQ(v.Email, kEmail);
  EXPECT_EQ(v.ResendAt, clock_.Now() + 30s);  // the fake's resend time
  p.C().ResendPIN();                          // too early: nothing
  p.Idle();
  EXPECT_EQ(Requests("account.pin"), 1u);

  p.C().Verify("12 345");
  EXPECT_EQ(p.V().Problem, ProblemPINForm);
  EXPECT_EQ(Requests("account.verify"), 0u);
  p.C().Verify(WrongPin(kEmail));
  p.Idle();
  EXPECT_EQ(p.V().Problem, ProblemPINRejected);
  EXPECT_EQ(p.V().Step, StepPIN);

  std::string pin = *svc_->Accounts().Pin(kEmail);
  p.C().Verify(pin.substr(0, 3) + "-" + pin.substr(3));
  p.Idle();
  v = p.V();
  std::string account = *svc_->Accounts().AccountOf(kEmail);
  EXPECT_EQ(v.Step, StepSignedIn);
  EXPECT_EQ(v.Code, *svc_->Accounts().CodeOf(account));
  EXPECT_TRUE(v.Persisted);
  EXPECT_EQ(v.Email, "");
  EXPECT_TRUE(v.DevicesLoaded);
  EXPECT_FALSE(v.DevicesLoading);
  ASSERT_EQ(v.Devices.size(), 1u);
  EXPECT_TRUE(v.Devices[0].Current);
  EXPECT_EQ(v.Devices[0].ID, v.CurrentDeviceID);
  EXPECT_EQ(v.Devices[0].Label, "Test laptop");
  auto devices = svc_->Accounts().Devices(account);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].attributes, R"({"os":"linux"})");
  EXPECT_TRUE(p.Flag().Has());
  EXPECT_TRUE(p.Store().Session());
  EXPECT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn));
  EXPECT_EQ(p.Ev().All()[0].second,
            (SessionEvent{.Kind = SessionSignedIn, .AccountID = account, .AccountCode = v.Code}));
}

TEST_F(ControllerTest, ARateLimitedPinRequestArmsTheResendTime) {
  Program p(*svc_, clock_);
  p.C().CheckAvailability();
  p.Idle();
  p.C().StartSignIn();
  p.C().RequestPIN(kEmail);
  p.Idle();
  p.C().Back();
  EXPECT_EQ(p.V().Step, StepEmail);
  EXPECT_EQ(p.V().Email, "");
  clock_.Advance(10s);
  p.C().RequestPIN(kEmail);
  p.Idle();
  account::View v = p.V();
  EXPECT_EQ(v.Step, StepEmail);
  EXPECT_EQ(v.Problem, ProblemRateLimited);
  EXPECT_EQ(v.Wait, 20s);
  EXPECT_EQ(v.ResendAt, clock_.Now() + 20s);
}

// A sign-in service that answers PIN requests with the resend time it is told.
class PinScript : public Service {
 public:
  base::Result<bool> AccountOffered(const base::Context&) override { return true; }
  base::Result<PinAccepted> RequestPIN(const base::Context&, std::string_view) override {
    ++requests;
    return PinAccepted{.ExpiresIn = 1, .ResendAfter = resendAfter};
  }
  base::Result<Tokens> Verify(const base::Context&, std::string_view, std::string_view,
                              std::string_view, std::string_view) override {
    ++verifies;
    return NewError(KindUnauthorized);
  }
  std::atomic<int64_t> resendAfter{30};
  std::atomic<int> requests{0};
  std::atomic<int> verifies{0};
};

TEST(ResendTest, TheWaitIsHeldBetweenOneSecondAndFiveMinutes) {
  base::FakeClock clock;
  ScriptedAPI api;
  MemoryStore store;
  Manager m(api, store, clock);
  PinScript service;
  Tasks tasks;
  std::atomic<int> changed{0};
  auto c = NewController({.Service = &service,
                          .Manager = &m,
                          .Changed = [&] { ++changed; },
                          .Clock = &clock,
                          .StartTask = tasks.Starter()});
  c->CheckAvailability();
  tasks.WaitIdle();
  struct Case {
    int64_t resendAfter;
    base::Duration want;
  };
  for (Case k : {Case{0, 1s}, Case{1000, 300s}, Case{45, 45s}}) {
    SCOPED_TRACE(k.resendAfter);
    service.resendAfter = k.resendAfter;
    c->Cancel();
    c->StartSignIn();
    c->RequestPIN("a@b.example");
    tasks.WaitIdle();
    ASSERT_EQ(c->View().Step, StepPIN);
    EXPECT_EQ(c->View().ResendAt, clock.Now() + k.want);
    int before = service.requests;
    c->ResendPIN();
    tasks.WaitIdle();
    EXPECT_EQ(service.requests, before);
    // The screens hear when a resend becomes possible.
    int seen = changed;
    clock.Advance(k.want);
    EXPECT_EQ(changed, seen + 1);
    c->ResendPIN();
    tasks.WaitIdle();
    EXPECT_EQ(service.requests, before + 1);
  }
}

TEST_F(ControllerTest, BackOrCancelDropsTheLateAnswer) {
  Program p(*svc_, clock_);
  p.C().CheckAvailability();
  p.Idle();
  p.C().StartSignIn();
  ASSERT_THAT(svc_->Fail("account.pin", fake::Fault::Stall()), IsOk());
  p.C().RequestPIN(kEmail);
  ASSERT_THAT(svc_->WaitForRequests("account.pin", 1, 10s), IsOk());
  EXPECT_TRUE(p.V().Busy);
  p.C().Cancel();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_FALSE(p.V().Busy);
  testutil::ReleaseHeld(*svc_);
  p.Idle();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_EQ(p.V().Problem, ProblemNone);

  clock_.Advance(30s);
  p.C().StartSignIn();
  p.C().RequestPIN(kEmail);
  p.Idle();
  ASSERT_EQ(p.V().Step, StepPIN);
  ASSERT_THAT(svc_->Fail("account.verify", fake::Fault::Stall()), IsOk());
  p.C().Verify(*svc_->Accounts().Pin(kEmail));
  ASSERT_THAT(svc_->WaitForRequests("account.verify", 1, 10s), IsOk());
  p.C().Back();
  EXPECT_EQ(p.V().Step, StepEmail);
  testutil::ReleaseHeld(*svc_);
  p.Idle();
  // The fake made a device, but this program signed nothing in.
  EXPECT_EQ(p.V().Step, StepEmail);
  EXPECT_FALSE(p.M().Current());
  EXPECT_TRUE(p.Ev().All().empty());
  EXPECT_FALSE(p.Store().Session());
}

TEST(ProblemTest, ErrorsAsProblems) {
  struct Case {
    std::string name;
    base::Error err;
    ProblemWait signIn, verifying, action;
  };
  std::vector<Case> cases = {
      {"unauthorized",
       NewError(KindUnauthorized),
       {ProblemPINRejected},
       {ProblemPINRejected},
       {ProblemOther}},
      {"not found",
       NewError(KindNotFound),
       {ProblemUnavailable},
       {ProblemUnavailable},
       {ProblemUnavailable}},
      {"rate limited",
       NewError(KindRateLimited, 9s),
       {ProblemRateLimited, 9s},
       {ProblemRateLimited, 9s},
       {ProblemRateLimited, 9s}},
      {"unavailable",
       NewError(KindUnavailable, 4s),
       {ProblemUnavailable, 4s},
       {ProblemPINBusy, 4s},
       {ProblemUnavailable, 4s}},
      {"not sent",
       NewError(KindNoAnswer, 0s, true),
       {ProblemNotSent},
       {ProblemNotSent},
       {ProblemUnreachable}},
      {"no answer",
       NewError(KindNoAnswer),
       {ProblemUnreachable},
       {ProblemPINNoAnswer},
       {ProblemUnreachable}},
      {"deadline",
       base::Error(base::ErrDeadlineExceeded),
       {ProblemUnreachable},
       {ProblemPINNoAnswer},
       {ProblemUnreachable}},
      {"link quota", NewError(KindLinkQuota), {ProblemOther}, {ProblemOther}, {ProblemLinkQuota}},
      {"conflict", NewError(KindConflict), {ProblemOther}, {ProblemOther}, {ProblemOther}},
      {"server error", NewError(KindServerError), {ProblemOther}, {ProblemOther}, {ProblemOther}},
      {"no account error",
       base::Error::New("disk full"),
       {ProblemOther},
       {ProblemOther},
       {ProblemOther}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problemOf(c.err, false), c.signIn) << c.name;
    EXPECT_EQ(problemOf(c.err, true), c.verifying) << c.name;
    EXPECT_EQ(actionProblem(c.err), c.action) << c.name;
  }
}

class RestoreTest : public ControllerTest {
 protected:
  // A first run that signed in and ended, leaving its session stored.
  void FirstRun() {
    Program first(*svc_, clock_, Shared());
    first.SignIn(kEmail);
    code_ = first.V().Code;
    device_ = first.V().CurrentDeviceID;
  }
  ProgramOptions Shared() { return {.store = store_, .flag = flag_, .steps = steps_}; }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<MemoryFlag> flag_ = std::make_shared<MemoryFlag>();
  std::shared_ptr<MemoryLinkSteps> steps_ = std::make_shared<MemoryLinkSteps>();
  std::string code_, device_;
};

TEST_F(RestoreTest, TheStoredSessionComesBackAtStart) {
  FirstRun();
  steps_->Put({.Stage = StageCopied, .SavedAt = clock_.Now() - 1min});
  Program p(*svc_, clock_, Shared());
  EXPECT_EQ(Requests("account.refresh"), 0u);
  p.C().CheckAvailability();
  p.Idle();
  account::View v = p.V();
  EXPECT_EQ(v.Step, StepSignedIn);
  EXPECT_EQ(v.Code, code_);
  EXPECT_EQ(v.CurrentDeviceID, device_);
  EXPECT_TRUE(v.Persisted);
  EXPECT_TRUE(v.DevicesLoaded);
  EXPECT_EQ(Requests("account.refresh"), 1u);  // no access token was stored
  ASSERT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn));
  EXPECT_TRUE(p.Ev().All()[0].second.Restored);
  // The link in progress at the end of the last run is told about, and forgotten.
  EXPECT_EQ(v.Mode, ModeLinkHost);
  EXPECT_EQ(v.Link.Phase, LinkEnded);
  EXPECT_TRUE(v.Link.Restarted);
  EXPECT_EQ(v.Link.Stage, StageCopied);
  EXPECT_FALSE(steps_->Record());
  // Once per run.
  clock_.Advance(10min);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.Ev().Kinds().size(), 1u);
}

TEST_F(RestoreTest, AFlagSayingNoSessionSkipsTheRestore) {
  FirstRun();
  flag_->Set(false);
  steps_->Put({.Stage = StageCopied, .SavedAt = clock_.Now()});
  Program p(*svc_, clock_, Shared());
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_TRUE(p.V().Offered);
  EXPECT_TRUE(p.Ev().All().empty());
  EXPECT_EQ(Requests("account.refresh"), 0u);
  EXPECT_TRUE(store_->Session());
  EXPECT_FALSE(steps_->Record());
}

TEST_F(RestoreTest, NoAnswerStillRestores) {
  FirstRun();
  uint16_t port = sonavel::testing::FreePort();
  ProgramOptions o = Shared();
  o.apiOrigin = "https://127.0.0.1:" + std::to_string(port);
  Program p(*svc_, clock_, o);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.V().Step, StepSignedIn);
  EXPECT_EQ(p.V().Code, code_);
  ASSERT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn));
  EXPECT_TRUE(p.Ev().All()[0].second.Restored);
  // Later calls fail with their own problems.
  EXPECT_EQ(p.V().Problem, ProblemDevicesLoad);
  EXPECT_FALSE(p.V().DevicesLoaded);
}

TEST_F(RestoreTest, ARefusedRefreshClearsTheFlagAndTheLinkStep) {
  FirstRun();
  // Another device of the account revokes this one.
  auto other = svc_->Accounts().SignIn(kEmail, "Phone");
  ASSERT_THAT(other, IsOk());
  auto client = NewClient(svc_->Origin(), svc_->Transport(), "");
  ASSERT_THAT((*client)->RevokeDevice(Bg(), device_, other->accessToken), IsOk());
  steps_->Put({.Stage = StageClaimed, .SavedAt = clock_.Now()});

  Program p(*svc_, clock_, Shared());
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_FALSE(flag_->Has());
  EXPECT_FALSE(steps_->Record());
  EXPECT_FALSE(store_->Session());
  EXPECT_TRUE(p.Ev().All().empty());
  EXPECT_EQ(p.V().Mode, ModeNone);
}

TEST_F(RestoreTest, NothingIsRestoredUntilACheckSucceeds) {
  FirstRun();
  Program p(*svc_, clock_, Shared());
  ASSERT_THAT(svc_->Fail("status", fake::Fault::Status(503)), IsOk());
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_EQ(Requests("account.refresh"), 0u);
  clock_.Advance(10min);
  p.C().CheckAvailability();
  p.Idle();
  EXPECT_EQ(p.V().Step, StepSignedIn);
}

TEST_F(ControllerTest, SignOutRevokesThisDeviceAtTheService) {
  Program p(*svc_, clock_);
  p.SignIn(kEmail);
  std::string device = p.V().CurrentDeviceID;
  std::string account = *svc_->Accounts().AccountOf(kEmail);
  p.C().SignOut();
  p.Idle();
  account::View v = p.V();
  EXPECT_EQ(v.Step, StepIdle);
  EXPECT_EQ(v.Code, "");
  EXPECT_TRUE(v.Persisted);
  EXPECT_EQ(v.Problem, ProblemNone);
  EXPECT_TRUE(v.Devices.empty());
  EXPECT_FALSE(p.Flag().Has());
  EXPECT_FALSE(p.Store().Session());
  EXPECT_TRUE(svc_->Accounts().Devices(account)[0].revoked);
  EXPECT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn, SessionSignedOut));
  EXPECT_EQ(p.Ev().All().back().second.AccountID, account);
  // The events reached the session listener, then the observer, in order.
  auto all = p.Ev().All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].first, "session");
  EXPECT_EQ(all[1].first, "observer");
  EXPECT_EQ(all[0].second, all[1].second);
  EXPECT_EQ(all[2].first, "session");
  EXPECT_EQ(all[3].first, "observer");
  EXPECT_EQ(all[2].second, all[3].second);
  // Signed out: nothing more to sign out.
  int changed = p.Changed();
  p.C().SignOut();
  EXPECT_EQ(p.Changed(), changed);
}

TEST_F(ControllerTest, AStoreThatCannotHoldTheSessionGivesOneForTheRun) {
  Program p(*svc_, clock_);
  p.Store().RefuseSet(true);
  p.SignIn(kEmail);
  EXPECT_FALSE(p.V().Persisted);
  EXPECT_FALSE(p.Flag().Has());
  p.C().SignOut();
  p.Idle();
  EXPECT_TRUE(p.V().Persisted);
  EXPECT_EQ(p.V().Problem, ProblemNone);
}

TEST_F(ControllerTest, ASessionRevokedElsewhereEndsOnce) {
  Program p(*svc_, clock_);
  p.SignIn(kEmail);
  auto other = svc_->Accounts().SignIn(kEmail, "Phone");
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(p.Api().RevokeDevice(Bg(), p.V().CurrentDeviceID, other->accessToken), IsOk());
  p.C().RefreshDevices();
  p.Idle();
  account::View v = p.V();
  EXPECT_EQ(v.Step, StepIdle);
  EXPECT_EQ(v.Notice, NoticeSessionEnded);
  EXPECT_EQ(v.Problem, ProblemNone);
  EXPECT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn, SessionEnded));
  EXPECT_FALSE(p.Store().Session());
  EXPECT_FALSE(p.Flag().Has());
  // The next sign-in clears the notice.
  p.C().StartSignIn();
  EXPECT_EQ(p.V().Notice, NoticeNone);
}

TEST_F(ControllerTest, RevokingAnotherDevice) {
  Program p(*svc_, clock_);
  p.SignIn(kEmail);
  clock_.Advance(1min);
  auto phone = svc_->Accounts().SignIn(kEmail, "Phone");
  ASSERT_THAT(phone, IsOk());
  p.C().RefreshDevices();
  p.Idle();
  account::View v = p.V();
  ASSERT_EQ(v.Devices.size(), 2u);
  EXPECT_TRUE(v.Devices[0].Current);  // first, though seen earlier than the phone
  EXPECT_EQ(v.Devices[1].ID, phone->deviceID);

  int changed = p.Changed();
  p.C().RevokeDevice("phone");  // no device ID: ignored
  EXPECT_EQ(p.Changed(), changed);

  // 502 while the device is still there.
  ASSERT_THAT(svc_->Fail("account.revoke", fake::Fault::Status(502)), IsOk());
  p.C().RevokeDevice(phone->deviceID);
  p.Idle();
  EXPECT_EQ(p.V().Problem, ProblemRevokeNoAnswer);
  EXPECT_EQ(p.V().Devices.size(), 2u);

  // 502 while the device went already.
  ASSERT_THAT(p.Api().RevokeDevice(Bg(), phone->deviceID, phone->accessToken), IsOk());
  ASSERT_THAT(svc_->Fail("account.revoke", fake::Fault::Status(502)), IsOk());
  p.C().RevokeDevice(phone->deviceID);
  p.Idle();
  EXPECT_EQ(p.V().Problem, ProblemNone);
  EXPECT_EQ(p.V().Devices.size(), 1u);

  // Not found: gone already, no problem.
  p.C().RevokeDevice(phone->deviceID);
  p.Idle();
  EXPECT_EQ(p.V().Problem, ProblemNone);
  EXPECT_EQ(svc_->Requests("account.revoke").back().status, 404);

  // This device's own ID signs out.
  p.C().RevokeDevice(p.V().CurrentDeviceID);
  p.Idle();
  EXPECT_EQ(p.V().Step, StepIdle);
  EXPECT_THAT(p.Ev().Kinds(), ElementsAre(SessionSignedIn, SessionSignedOut));
}

TEST(ManagerCallbacksTest, AccountCodeChanges) {
  base::FakeClock clock;
  ScriptedAPI api;
  MemoryStore store;
  Manager m(api, store, clock);
  ASSERT_TRUE(m.Begin(MakeTokens('a', 3600, "dev_1a", "acc_1a", "ABCD-EFGH")));
  PinScript service;
  MemoryFlag flag(true);
  Tasks tasks;
  testutil::Events events;
  auto c = NewController({.Service = &service,
                          .Manager = &m,
                          .Flag = &flag,
                          .Clock = &clock,
                          .StartTask = tasks.Starter()});
  c->SetListeners([&](const SessionEvent& e) { events.Record("session", e); }, nullptr);
  c->SetSessionObserver([&](const SessionEvent& e) { events.Record("observer", e); });
  c->CheckAvailability();
  tasks.WaitIdle();
  ASSERT_EQ(c->View().Step, StepSignedIn);
  ASSERT_EQ(c->View().Code, "ABCD-EFGH");

  clock.Advance(3600s);
  api.Push({.result = MakeTokens('b', 3600, "dev_1a", "acc_1a", "WXYZ-0123")});
  ASSERT_THAT(m.AccessToken(Bg()), IsOk());
  EXPECT_EQ(c->View().Code, "WXYZ-0123");
  auto all = events.All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2],
            (std::pair<std::string, SessionEvent>{
                "session",
                {.Kind = SessionCodeChanged, .AccountID = "acc_1a", .AccountCode = "WXYZ-0123"}}));
  EXPECT_EQ(all[3].first, "observer");
  EXPECT_EQ(all[3].second, all[2].second);

  // The code the controller shows already: nothing is told.
  ASSERT_TRUE(m.Begin(MakeTokens('c', 3600, "dev_1a", "acc_1a", "ABCD-EFGH")));
  clock.Advance(3600s);
  api.Push({.result = MakeTokens('d', 3600, "dev_1a", "acc_1a", "WXYZ-0123")});
  ASSERT_THAT(m.AccessToken(Bg()), IsOk());
  EXPECT_EQ(events.All().size(), 4u);

  // Another account's code is not this session's: nothing changes.
  ASSERT_TRUE(m.Begin(MakeTokens('z', 3600, "dev_9z", "acc_9z", "ZZZZ-0000")));
  clock.Advance(3600s);
  api.Push({.result = MakeTokens('y', 3600, "dev_9z", "acc_9z", "YYYY-1111")});
  ASSERT_THAT(m.AccessToken(Bg()), IsOk());
  EXPECT_EQ(c->View().Code, "WXYZ-0123");
  EXPECT_EQ(events.All().size(), 4u);
}

}  // namespace
}  // namespace sonavel::account
