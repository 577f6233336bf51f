// E-mail change, account deletion and re-authentication, against the fake
// service, whose re-authentication age forces a fresh PIN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/controller.h"
#include "account/program_util.h"

namespace sonavel::account {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using testutil::Program;
using testutil::ProgramOptions;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;

constexpr char kEmail[] = "listener@example.org";

base::Context Bg() { return base::Context::Background(); }

// Each test drives one signed-in Program against one fake service. Both run on clock_, so time
// moves only where a test advances it, and Idle() lets started work finish before the view is
// read.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = testutil::StartFake(clock_);
    ASSERT_TRUE(svc_);
    p_ = std::make_unique<Program>(*svc_, clock_);
    p_->SignIn(kEmail);
    // The account ID is looked up while kEmail still belongs to it; later checks use the ID
    // because a test may change the address or delete the account.
    account_ = *svc_->Accounts().AccountOf(kEmail);
  }
  // The program goes first, while the service and the clock it was built on still exist.
  void TearDown() override { p_.reset(); }

  Controller& C() { return p_->C(); }
  account::View V() { return p_->V(); }
  size_t Requests(std::string_view endpoint) { return svc_->Requests(endpoint).size(); }
  std::string Pin(const std::string& email) { return svc_->Accounts().Pin(email).value_or(""); }
  // The result has six digits and differs from the right PIN, so it passes the client's form check
  // and is refused by the service. If the PIN is 000000 this gives 111111; for any other PIN it
  // gives 000000.
  std::string WrongPin(const std::string& email) {
    return Pin(email) == "000000" ? "111111" : "000000";
  }
  // The sign-in of this device is older than the service accepts for
  // sensitive requests.
  void AgeSignIn() {
    // The service accepts sign-ins up to five minutes old and the clock then moves six, so the
    // next sensitive request is answered with a demand for a fresh PIN.
    svc_->Accounts().SetReauthAge(5min);
    clock_.Advance(6min);
  }
  // Proves the account again with a fresh PIN, as the user does once the
  // re-authentication opened.
  void Reauthenticate() {
    // A failed ASSERT here leaves only this helper, and the calling test goes on with its own
    // checks.
    ASSERT_TRUE(V().Reauth);
    ASSERT_EQ(V().Step, StepEmail);
    C().RequestPIN(kEmail);
    p_->Idle();
    ASSERT_EQ(V().Step, StepPIN);
    C().Verify(Pin(kEmail));
    p_->Idle();
  }

  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<Program> p_;
  std::string account_;
};

TEST_F(ActionsTest, ChangingTheEmailAddress) {
  C().StartEmailChange();
  EXPECT_EQ(V().Mode, ModeEmailChange);
  EXPECT_EQ(V().EmailPhase, EmailEnterAddress);
  // Both bad addresses are stopped on the device, as the zero request count below shows. The
  // non-ASCII letter has a problem of its own, distinct from an address without an @.
  C().SubmitNewEmail("nö@example.org");
  EXPECT_EQ(V().Problem, ProblemEmailNotASCII);
  C().SubmitNewEmail("nobody");
  EXPECT_EQ(V().Problem, ProblemEmailInvalid);
  EXPECT_EQ(Requests("account.email.request"), 0u);

  C().SubmitNewEmail(" New@Example.org ");
  p_->Idle();
  EXPECT_EQ(V().EmailPhase, EmailConfirmPIN);
  EXPECT_EQ(V().NewEmail, "new@example.org");
  // Going back drops the pending address as well as the phase, so the address has to be submitted
  // again.
  C().BackEmailChange();
  EXPECT_EQ(V().EmailPhase, EmailEnterAddress);
  EXPECT_EQ(V().NewEmail, "");
  clock_.Advance(30s);
  C().SubmitNewEmail("new@example.org");
  p_->Idle();
  ASSERT_EQ(V().EmailPhase, EmailConfirmPIN);

  // Five digits fail the form check without a request. The wrong six-digit PIN after it is
  // therefore the first confirmation the service sees, which gives the count of 1 below.
  C().ConfirmNewEmail("12345");
  EXPECT_EQ(V().Problem, ProblemPINForm);
  C().ConfirmNewEmail(WrongPin("new@example.org"));
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemPINRejected);
  EXPECT_EQ(V().EmailPhase, EmailConfirmPIN);
  EXPECT_EQ(Requests("account.email.confirm"), 1u);

  std::string pin = Pin("new@example.org");
  // A PIN typed in two groups of three counts as the same PIN, so the blank must be gone before
  // the form check.
  C().ConfirmNewEmail(pin.substr(0, 3) + " " + pin.substr(3));
  p_->Idle();
  account::View v = V();
  EXPECT_EQ(v.Mode, ModeNone);
  EXPECT_EQ(v.Notice, NoticeEmailChanged);
  EXPECT_EQ(v.NewEmail, "");
  EXPECT_EQ(v.Problem, ProblemNone);
  // The lookup goes by the old account ID, which proves that the same account got a new address
  // and no second account was made.
  EXPECT_EQ(svc_->Accounts().EmailOf(account_), "new@example.org");
  EXPECT_EQ(Requests("account.email.confirm"), 2u);
  EXPECT_EQ(Requests("account.devices"), 2u);  // loaded again after the change
}

TEST_F(ActionsTest, AConfirmationRefusedOrLost) {
  C().StartEmailChange();
  C().SubmitNewEmail("new@example.org");
  p_->Idle();
  // The address was taken meanwhile.
  ASSERT_THAT(svc_->Accounts().SignIn("new@example.org"), IsOk());
  // The PIN is right, yet the address now belongs to another account. The phase stays at the PIN
  // entry and the problem differs from that of a wrong PIN.
  C().ConfirmNewEmail(Pin("new@example.org"));
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemEmailChangeRefused);
  EXPECT_EQ(V().EmailPhase, EmailConfirmPIN);

  // A refused token is not tried again: the PIN goes out once.
  size_t before = Requests("account.email.confirm");
  ASSERT_THAT(svc_->Fail("account.email.confirm", fake::Fault::Status(401)), IsOk());
  C().ConfirmNewEmail("123456");
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemPINRejected);
  EXPECT_EQ(Requests("account.email.confirm"), before + 1);
  // A 401 on this endpoint speaks about the PIN and not about the access token, so it must not
  // start a refresh and a second sending.
  EXPECT_EQ(Requests("account.refresh"), 0u);
  // A lost answer may have used the PIN.
  ASSERT_THAT(svc_->Fail("account.email.confirm", fake::Fault::LoseAnswer()), IsOk());
  C().ConfirmNewEmail("123456");
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemPINNoAnswer);
  EXPECT_EQ(Requests("account.email.confirm"), before + 2);
  // Without an answer the outcome of the change is open, but the session itself is untouched.
  EXPECT_EQ(V().Step, StepSignedIn);
}

TEST_F(ActionsTest, AnEmailChangeWaitsForAFreshPin) {
  AgeSignIn();
  C().StartEmailChange();
  C().SubmitNewEmail("new@example.org");
  p_->Idle();
  account::View v = V();
  EXPECT_TRUE(v.Reauth);
  EXPECT_EQ(v.Step, StepEmail);  // the stored step, not StepSignedIn
  EXPECT_EQ(v.Mode, ModeEmailChange);
  EXPECT_EQ(v.EmailPhase, EmailEnterAddress);

  // Nothing else may start meanwhile.
  int changed = p_->Changed();
  C().StartDelete();
  // The ID has the well-formed shape of a device ID, so its form is no reason for the call to be
  // ignored.
  C().RevokeDevice("dev_1z");
  C().CancelManage();
  C().SubmitNewEmail("other@example.org");
  EXPECT_EQ(p_->Changed(), changed);

  // A wrong PIN leaves the re-authentication open.
  C().RequestPIN(kEmail);
  p_->Idle();
  EXPECT_EQ(V().Step, StepPIN);
  // Counted before the PIN is verified, to show later that proving the account again adds no
  // device.
  size_t devicesBefore = svc_->Accounts().Devices(account_).size();
  C().Verify(WrongPin(kEmail));
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemPINRejected);
  EXPECT_TRUE(V().Reauth);
  EXPECT_EQ(V().Step, StepPIN);

  C().Verify(Pin(kEmail));
  p_->Idle();
  v = V();
  EXPECT_FALSE(v.Reauth);
  EXPECT_EQ(v.Step, StepSignedIn);
  // The waiting request ran again with the kept address.
  EXPECT_EQ(v.EmailPhase, EmailConfirmPIN);
  EXPECT_EQ(v.NewEmail, "new@example.org");
  // One request was refused for the old sign-in and one ran after the PIN. The address submitted
  // in between caused none.
  EXPECT_EQ(Requests("account.email.request"), 2u);
  // A re-authentication is no sign-in: no new device, the session's time moved.
  EXPECT_EQ(svc_->Accounts().Devices(account_).size(), devicesBefore);
  // Client::Verify sends no bearer, so the header on the last verify request marks it as a proof
  // for the running session and not as a new sign-in.
  EXPECT_EQ(svc_->Requests("account.verify").back().request.Get("Authorization").substr(0, 7),
            "Bearer ");
  // The test does not move the clock after AgeSignIn, so the new authentication time must equal
  // the present time exactly.
  EXPECT_EQ(p_->M().Current()->AuthTime, clock_.Now());
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn));
}

TEST_F(ActionsTest, ASecondDemandForAFreshPinIsShown) {
  AgeSignIn();
  C().StartEmailChange();
  C().SubmitNewEmail("new@example.org");
  p_->Idle();
  // The fault is set after the first, genuine demand, so it meets the repeated request. The test
  // then expects two requests and a shown problem: a second demand must not open another round of
  // PIN entry.
  ASSERT_THAT(svc_->Fail("account.email.request", fake::Fault::Status(403, "reauth_required")),
              IsOk());
  Reauthenticate();
  account::View v = V();
  EXPECT_FALSE(v.Reauth);
  EXPECT_EQ(v.Problem, ProblemReauthStillRequired);
  EXPECT_EQ(v.EmailPhase, EmailEnterAddress);
  EXPECT_EQ(Requests("account.email.request"), 2u);
}

TEST_F(ActionsTest, CancellingTheReauthenticationKeepsTheArea) {
  AgeSignIn();
  C().StartDelete();
  C().ConfirmDelete();
  p_->Idle();
  ASSERT_TRUE(V().Reauth);
  EXPECT_EQ(V().Mode, ModeDelete);
  // Cancel ends only the re-authentication. The delete area stays open, and the waiting deletion
  // is dropped, not sent.
  C().Cancel();
  EXPECT_FALSE(V().Reauth);
  EXPECT_EQ(V().Step, StepSignedIn);
  EXPECT_EQ(V().Mode, ModeDelete);
  EXPECT_FALSE(svc_->Accounts().Deleted(account_));
}

TEST_F(ActionsTest, DeletingTheAccount) {
  // Not while a link is hosted.
  C().StartLinkHost();
  p_->Idle();
  // StartDelete is ignored while the link area is open; it takes effect only after CancelManage
  // has closed that area.
  C().StartDelete();
  EXPECT_EQ(V().Mode, ModeLinkHost);
  C().CancelManage();
  p_->Idle();

  C().StartDelete();
  EXPECT_EQ(V().Mode, ModeDelete);
  C().ConfirmDelete();
  p_->Idle();
  account::View v = V();
  EXPECT_EQ(v.Step, StepIdle);
  EXPECT_EQ(v.Notice, NoticeDeleted);
  EXPECT_EQ(v.Mode, ModeNone);
  EXPECT_TRUE(svc_->Accounts().Deleted(account_));
  // A deletion also clears what the device keeps for the next start: the stored session and the
  // flag that says there is one.
  EXPECT_FALSE(p_->Store().Session());
  EXPECT_FALSE(p_->Flag().Has());
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn, SessionDeleted));
  EXPECT_EQ(p_->Ev().All().back().second.AccountID, account_);
}

TEST_F(ActionsTest, ADeletionThatSucceedsAfterTheDialogClosed) {
  C().StartDelete();
  // Holding the task starter opens a gap between the confirmation and the request, so that the
  // dialog can close inside it.
  p_->TaskStarter().Hold();
  C().ConfirmDelete();
  // Exactly one held task means that the deletion is waiting and has not been sent.
  ASSERT_EQ(p_->TaskStarter().Held(), 1u);
  C().CancelManage();  // the dialog closes before the request goes out
  EXPECT_EQ(V().Mode, ModeNone);
  p_->TaskStarter().Go();
  p_->Idle();
  // Closing the dialog does not call the deletion back. The outcome is still applied and
  // announced, though its area is gone.
  EXPECT_TRUE(svc_->Accounts().Deleted(account_));
  EXPECT_EQ(V().Step, StepIdle);
  EXPECT_EQ(V().Notice, NoticeDeleted);
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn, SessionDeleted));
}

TEST_F(ActionsTest, ALostDeletionAnswerAndTheAccountStillAnswers) {
  C().StartDelete();
  // A 502 becomes KindServerError in refusal() and does not tell whether the deletion took place,
  // so the controller asks the service whether the account still answers.
  ASSERT_THAT(svc_->Fail("account.delete", fake::Fault::Status(502)), IsOk());
  C().ConfirmDelete();
  p_->Idle();
  account::View v = V();
  EXPECT_EQ(v.Problem, ProblemDeleteNoAnswerExists);
  EXPECT_EQ(v.Mode, ModeDelete);
  EXPECT_FALSE(v.Busy);
  EXPECT_EQ(v.Step, StepSignedIn);
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn));
}

TEST_F(ActionsTest, ALostDeletionAnswerAndNoAnswerToTheCheck) {
  C().StartDelete();
  ASSERT_THAT(svc_->Fail("account.delete", fake::Fault::Status(502)), IsOk());
  // The check after an unclear deletion loads the devices. When that answer is lost as well, the
  // outcome stays unknown: the user remains signed in, and listeners get SessionDeleteUnknown
  // instead of SessionDeleted.
  ASSERT_THAT(svc_->Fail("account.devices", fake::Fault::LoseAnswer()), IsOk());
  C().ConfirmDelete();
  p_->Idle();
  EXPECT_EQ(V().Problem, ProblemDeleteUnknown);
  EXPECT_EQ(V().Step, StepSignedIn);
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn, SessionDeleteUnknown));
  EXPECT_EQ(p_->Ev().All().back().second.AccountID, account_);
}

TEST_F(ActionsTest, ALostDeletionAnswerAndTheSessionIsGone) {
  // The account went, deleted from another device, before this device's
  // own request got its lost answer.
  auto phone = svc_->Accounts().SignIn(kEmail, "Phone");
  ASSERT_THAT(phone, IsOk());
  // The deletion goes straight through the API with the phone's token, so this device's controller
  // learns nothing of it beforehand.
  ASSERT_THAT(p_->Api().DeleteAccount(Bg(), phone->accessToken), IsOk());
  C().StartDelete();
  ASSERT_THAT(svc_->Fail("account.delete", fake::Fault::Status(502)), IsOk());
  C().ConfirmDelete();
  p_->Idle();
  account::View v = V();
  EXPECT_EQ(v.Step, StepIdle);
  EXPECT_EQ(v.Notice, NoticeDeleted);
  EXPECT_FALSE(p_->Store().Session());
  // The service's refusal of the session was heard first; the deletion is
  // what the user and the listeners are told last.
  EXPECT_THAT(p_->Ev().Kinds(), ElementsAre(SessionSignedIn, SessionEnded, SessionDeleted));
  EXPECT_EQ(p_->Ev().All().back().second.AccountID, account_);
}

TEST_F(ActionsTest, ADeletionWaitsForAFreshPin) {
  AgeSignIn();
  C().StartDelete();
  C().ConfirmDelete();
  p_->Idle();
  EXPECT_TRUE(V().Reauth);
  EXPECT_FALSE(svc_->Accounts().Deleted(account_));
  Reauthenticate();
  EXPECT_EQ(V().Step, StepIdle);
  EXPECT_EQ(V().Notice, NoticeDeleted);
  EXPECT_TRUE(svc_->Accounts().Deleted(account_));
  // The first request was refused for the old sign-in; the second is the same deletion, run by
  // itself after the PIN without another ConfirmDelete.
  EXPECT_EQ(Requests("account.delete"), 2u);
}

TEST_F(ActionsTest, ALinkApprovalWaitsForAFreshPin) {
  // A second program on the same service and clock plays the device that wants to be signed in.
  Program fresh(*svc_, clock_, ProgramOptions{.label = "Tablet"});
  fresh.C().CheckAvailability();
  fresh.Idle();
  AgeSignIn();
  C().StartLinkHost();
  p_->Idle();
  fresh.C().StartLinkClaim();
  fresh.C().SubmitLink(std::string(C().LinkForCopy()->URL.Reveal()));
  fresh.Idle();
  // Three seconds of fake time let the host notice the claim. Idle() runs on both programs because
  // each has work of its own.
  clock_.Advance(3s);
  p_->Idle();
  fresh.Idle();
  ASSERT_EQ(V().Link.Phase, LinkClaimed);

  C().ApproveLink();
  p_->Idle();
  EXPECT_TRUE(V().Reauth);
  EXPECT_EQ(V().Link.Phase, LinkClaimed);
  EXPECT_EQ(V().Mode, ModeLinkHost);
  Reauthenticate();
  EXPECT_FALSE(V().Reauth);
  EXPECT_EQ(V().Link.Phase, LinkApproved);
  // One decision was refused for the old sign-in, and one was sent again after the PIN.
  EXPECT_EQ(Requests("account.links.decide"), 2u);

  clock_.Advance(3s);
  fresh.Idle();
  p_->Idle();
  EXPECT_EQ(fresh.V().Step, StepSignedIn);
  // Equal account codes show that the new device was signed in to the host's account and not to
  // one of its own.
  EXPECT_EQ(fresh.V().Code, V().Code);
}

TEST_F(ActionsTest, ALinkApprovalDemandedAgainShowsTheProblem) {
  Program fresh(*svc_, clock_, ProgramOptions{.label = "Tablet"});
  fresh.C().CheckAvailability();
  fresh.Idle();
  AgeSignIn();
  C().StartLinkHost();
  p_->Idle();
  fresh.C().StartLinkClaim();
  fresh.C().SubmitLink(std::string(C().LinkForCopy()->URL.Reveal()));
  fresh.Idle();
  clock_.Advance(3s);
  p_->Idle();
  fresh.Idle();
  C().ApproveLink();
  p_->Idle();
  // Set only after the first demand was met, so that the fault hits the repeated approval.
  ASSERT_THAT(svc_->Fail("account.links.decide", fake::Fault::Status(403, "reauth_required")),
              IsOk());
  Reauthenticate();
  EXPECT_FALSE(V().Reauth);
  EXPECT_EQ(V().Problem, ProblemReauthStillRequired);
  // The link stays claimed: a refused approval must not look like a granted one.
  EXPECT_EQ(V().Link.Phase, LinkClaimed);
}

}  // namespace
}  // namespace sonavel::account
