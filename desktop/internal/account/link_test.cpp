// Device links between two programs on one fake service: the host side,
// the claim side, and the persisted step of a host link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/controller.h"
#include "account/program_util.h"
#include "base/url/url.h"

namespace sonavel::account {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using testutil::HeldTasks;
using testutil::MemoryFlag;
using testutil::MemoryLinkSteps;
using testutil::MemoryStore;
using testutil::Program;
using testutil::ProgramOptions;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;

constexpr char kEmail[] = "listener@example.org";

base::Context Bg() { return base::Context::Background(); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = testutil::StartFake(clock_);
    ASSERT_TRUE(svc_);
    host_ = std::make_unique<Program>(*svc_, clock_);
    host_->SignIn(kEmail);
    fresh_ = std::make_unique<Program>(*svc_, clock_, ProgramOptions{.label = "Second laptop"});
    fresh_->C().CheckAvailability();
    fresh_->Idle();
  }
  void TearDown() override {
    fresh_.reset();
    host_.reset();
  }
  // Moves the clock to the next poll of both programs and lets them answer.
  void Poll() {
    clock_.Advance(3s);
    host_->Idle();
    fresh_->Idle();
  }
  // The host shows a new link; its address.
  std::string HostLink() {
    host_->C().StartLinkHost();
    host_->Idle();
    EXPECT_EQ(host_->V().Link.Phase, LinkShown);
    auto copy = host_->C().LinkForCopy();
    EXPECT_TRUE(copy);
    return copy ? std::string(copy->URL.Reveal()) : std::string();
  }
  std::string Account() { return *svc_->Accounts().AccountOf(kEmail); }
  std::vector<fake::Link> Links() { return svc_->Accounts().Links(Account()); }

  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<Program> host_, fresh_;
};

TEST_F(LinkTest, ANewDeviceSignsInThroughALink) {
  host_->C().StartLinkHost();
  host_->Idle();
  account::View h = host_->V();
  EXPECT_EQ(h.Mode, ModeLinkHost);
  EXPECT_EQ(h.Link.Phase, LinkShown);
  EXPECT_EQ(h.Link.Stage, StageCreated);
  EXPECT_EQ(h.Link.ExpiresAt, clock_.Now() + 10min);
  auto copy = host_->C().LinkForCopy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->URL, h.Link.URL);
  auto u = base::url::Parse(copy->URL.Reveal());
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->host, ProductWebHost());
  EXPECT_EQ(host_->Steps().Record(),
            (LinkStepRecord{StageCreated, clock_.Now(), clock_.Now() + 10min}));

  host_->C().MarkLinkCopied();
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Stage, StageCopied);
  EXPECT_EQ(host_->Steps().Record()->Stage, StageCopied);

  // The new device pastes it.
  fresh_->C().StartLinkClaim();
  EXPECT_EQ(fresh_->V().Step, StepLinkEnter);
  fresh_->C().SubmitLink("hello");
  EXPECT_EQ(fresh_->V().Problem, ProblemNotALink);
  fresh_->C().SubmitLink("  " + std::string(copy->URL.Reveal()) + "\n");
  fresh_->Idle();
  account::View n = fresh_->V();
  EXPECT_EQ(n.Step, StepLinkWait);
  EXPECT_EQ(n.Link.Phase, LinkAwaitingApproval);
  EXPECT_EQ(n.Link.Code.size(), 4u);

  // The host sees the claim and the same comparison code.
  Poll();
  h = host_->V();
  EXPECT_EQ(h.Link.Phase, LinkClaimed);
  EXPECT_EQ(h.Link.Code, n.Link.Code);
  EXPECT_EQ(h.Link.Label, "Second laptop");
  EXPECT_EQ(h.Link.Stage, StageClaimed);
  EXPECT_TRUE(h.Link.URL.Empty());
  EXPECT_FALSE(host_->C().LinkForCopy());
  EXPECT_EQ(host_->Steps().Record()->Stage, StageClaimed);
  EXPECT_EQ(fresh_->V().Step, StepLinkWait);  // "claimed": still waiting

  host_->C().ApproveLink();
  host_->Idle();
  h = host_->V();
  EXPECT_EQ(h.Link.Phase, LinkApproved);
  EXPECT_EQ(h.Link.Stage, StageApproved);
  EXPECT_FALSE(host_->Steps().Record());

  Poll();
  n = fresh_->V();
  EXPECT_EQ(n.Step, StepSignedIn);
  EXPECT_EQ(n.Code, host_->V().Code);
  EXPECT_NE(n.CurrentDeviceID, host_->V().CurrentDeviceID);
  EXPECT_TRUE(n.Link.Phase == LinkNone);
  ASSERT_EQ(n.Devices.size(), 2u);
  EXPECT_EQ(n.Devices[0].ID, n.CurrentDeviceID);
  EXPECT_EQ(n.Devices[0].Method, "link");
  EXPECT_THAT(fresh_->Ev().Kinds(), ElementsAre(SessionSignedIn));
  EXPECT_FALSE(fresh_->Ev().All()[0].second.Restored);
  EXPECT_EQ(fresh_->Ev().All()[0].second.AccountID, Account());
  EXPECT_TRUE(fresh_->Flag().Has());
  EXPECT_EQ(Links()[0].status, "consumed");

  // A finished link gives way to a new one.
  host_->C().StartLinkHost();
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Phase, LinkShown);
}

TEST_F(LinkTest, RejectedLinks) {
  std::string url = HostLink();
  fresh_->C().StartLinkClaim();
  fresh_->C().SubmitLink(url);
  fresh_->Idle();
  Poll();
  ASSERT_EQ(host_->V().Link.Phase, LinkClaimed);
  host_->C().RejectLink();
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Phase, LinkRejected);
  EXPECT_FALSE(host_->Steps().Record());
  Poll();
  EXPECT_EQ(fresh_->V().Step, StepLinkResult);
  EXPECT_EQ(fresh_->V().Link.Phase, LinkRejected);
  EXPECT_FALSE(fresh_->M().Current());

  // Rejecting a link nobody claimed yet.
  host_->C().StartLinkHost();
  host_->Idle();
  ASSERT_EQ(host_->V().Link.Phase, LinkShown);
  host_->C().RejectLink();
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Phase, LinkRejected);
  EXPECT_EQ(Links().back().status, "rejected");
}

TEST_F(LinkTest, ExpiryEndsTheLinkAndClosesAParkedOne) {
  svc_->Accounts().SetLinkLifetime(60s);
  HostLink();
  clock_.Advance(60s);
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Phase, LinkEnded);
  EXPECT_EQ(host_->V().Mode, ModeLinkHost);
  EXPECT_FALSE(host_->Steps().Record());

  // Parked, the area closes at the expiry.
  host_->C().StartLinkHost();
  host_->Idle();
  ASSERT_EQ(host_->V().Link.Phase, LinkShown);
  host_->C().ParkLinkHost();
  EXPECT_TRUE(host_->V().LinkParked);
  clock_.Advance(60s);
  host_->Idle();
  EXPECT_EQ(host_->V().Mode, ModeNone);
  EXPECT_EQ(host_->V().Link.Phase, LinkNone);
  EXPECT_FALSE(host_->V().LinkParked);

  // Parked, a claim brings the link back to the screen.
  host_->C().StartLinkHost();
  host_->Idle();
  host_->C().ParkLinkHost();
  fresh_->C().StartLinkClaim();
  fresh_->C().SubmitLink(std::string(host_->C().LinkForCopy()->URL.Reveal()));
  fresh_->Idle();
  Poll();
  EXPECT_EQ(host_->V().Link.Phase, LinkClaimed);
  EXPECT_FALSE(host_->V().LinkParked);
  // The claim side ends at its own expiry.
  clock_.Advance(60s);
  fresh_->Idle();
  host_->Idle();
  Poll();
  EXPECT_EQ(fresh_->V().Step, StepLinkResult);
  EXPECT_EQ(fresh_->V().Link.Phase, LinkEnded);
}

TEST_F(LinkTest, PollsGoOnThroughPassingTrouble) {
  std::string url = HostLink();
  size_t polls = svc_->Requests("account.links.pending").size();
  for (fake::Fault f : {fake::Fault::Status(429).RetryAfter(30s), fake::Fault::Status(503),
                        fake::Fault::Status(502), fake::Fault::LoseAnswer()}) {
    ASSERT_THAT(svc_->Fail("account.links.pending", f), IsOk());
    Poll();
    EXPECT_EQ(host_->V().Link.Phase, LinkShown);
    EXPECT_EQ(host_->V().Problem, ProblemNone);
  }
  EXPECT_EQ(svc_->Requests("account.links.pending").size(), polls + 4);
  // The claim side polls through the same.
  fresh_->C().StartLinkClaim();
  fresh_->C().SubmitLink(url);
  fresh_->Idle();
  for (fake::Fault f : {fake::Fault::Status(429), fake::Fault::Status(503),
                        fake::Fault::Status(500), fake::Fault::LoseAnswer()}) {
    ASSERT_THAT(svc_->Fail("account.links.state", f), IsOk());
    Poll();
    EXPECT_EQ(fresh_->V().Step, StepLinkWait);
  }
  EXPECT_EQ(host_->V().Link.Phase, LinkClaimed);
  // Another error ends the host's link with its problem.
  host_->C().CancelManage();
  host_->Idle();
  HostLink();
  ASSERT_THAT(svc_->Fail("account.links.pending", fake::Fault::Status(403)), IsOk());
  Poll();
  EXPECT_EQ(host_->V().Link.Phase, LinkFailed);
  EXPECT_EQ(host_->V().Problem, ProblemOther);
}

TEST_F(LinkTest, TheLinkQuota) {
  svc_->Accounts().SetLinkQuota(1);
  // Another device of the account holds the one open link.
  auto phone = svc_->Accounts().SignIn(kEmail, "Phone");
  ASSERT_THAT(phone, IsOk());
  ASSERT_THAT(host_->Api().CreateLink(Bg(), phone->accessToken), IsOk());
  host_->C().StartLinkHost();
  host_->Idle();
  EXPECT_EQ(host_->V().Link.Phase, LinkFailed);
  EXPECT_EQ(host_->V().Problem, ProblemLinkQuota);
  EXPECT_FALSE(host_->Steps().Record());
}

TEST_F(LinkTest, ClosingTheAreaRejectsAShownLinkAtTheService) {
  HostLink();
  host_->C().CancelManage();
  EXPECT_EQ(host_->V().Mode, ModeNone);
  host_->Idle();
  EXPECT_EQ(Links().back().status, "rejected");
  EXPECT_FALSE(host_->Steps().Record());

  // While the link is still being created, nothing is sent, and its late
  // answer is dropped.
  ASSERT_THAT(svc_->Fail("account.links.create", fake::Fault::Stall()), IsOk());
  host_->C().StartLinkHost();
  ASSERT_THAT(svc_->WaitForRequests("account.links.create", 2, 10s), IsOk());
  host_->C().CancelManage();
  testutil::ReleaseHeld(*svc_);
  host_->Idle();
  EXPECT_EQ(host_->V().Mode, ModeNone);
  EXPECT_EQ(host_->V().Link.Phase, LinkNone);
  EXPECT_EQ(svc_->Requests("account.links.decide").size(), 1u);
}

TEST_F(LinkTest, ClaimingProblems) {
  fresh_->C().StartLinkClaim();
  fresh_->C().SubmitLink(std::string(22, 'Q'));  // no such link
  fresh_->Idle();
  EXPECT_EQ(fresh_->V().Problem, ProblemLinkInvalid);
  EXPECT_EQ(fresh_->V().Step, StepLinkEnter);
  ASSERT_THAT(svc_->Fail("account.links.redeem", fake::Fault::Status(503).RetryAfter(9s)), IsOk());
  fresh_->C().SubmitLink(std::string(22, 'Q'));
  fresh_->Idle();
  EXPECT_EQ(fresh_->V().Problem, ProblemLinkBusy);
  EXPECT_EQ(fresh_->V().Wait, 9s);
  ASSERT_THAT(svc_->Fail("account.links.redeem", fake::Fault::Status(502)), IsOk());
  fresh_->C().SubmitLink(std::string(22, 'Q'));
  fresh_->Idle();
  EXPECT_EQ(fresh_->V().Problem, ProblemLinkNoAnswer);

  // Approved, but the completion fails: the claim ends and may start over.
  fresh_->C().SubmitLink(HostLink());
  fresh_->Idle();
  Poll();
  host_->C().ApproveLink();
  host_->Idle();
  ASSERT_THAT(svc_->Fail("account.links.complete", fake::Fault::Status(500)), IsOk());
  Poll();
  EXPECT_EQ(fresh_->V().Step, StepLinkResult);
  EXPECT_EQ(fresh_->V().Link.Phase, LinkFailed);
  EXPECT_EQ(fresh_->V().Problem, ProblemLinkNoAnswer);
  fresh_->C().StartLinkClaim();
  EXPECT_EQ(fresh_->V().Step, StepLinkEnter);
  EXPECT_EQ(fresh_->V().Problem, ProblemNone);
}

// The restore window of a saved link step, relative to the restore.
TEST(LinkStepTest, TheRestoreWindow) {
  base::FakeClock clock;
  auto svc = testutil::StartFake(clock);
  ASSERT_TRUE(svc);
  auto store = std::make_shared<MemoryStore>();
  auto flag = std::make_shared<MemoryFlag>();
  auto steps = std::make_shared<MemoryLinkSteps>();
  ProgramOptions shared{.store = store, .flag = flag, .steps = steps};
  {
    Program first(*svc, clock, shared);
    first.SignIn(kEmail);
  }
  struct Case {
    std::string name;
    LinkStage stage;
    base::Duration savedAgo;
    bool shown;
  };
  std::vector<Case> cases = {
      {"copied 4 minutes ago", StageCopied, 4min, true},
      {"copied 6 minutes ago", StageCopied, 6min, false},
      {"created 5 minutes ago", StageCreated, 5min, true},
      {"claimed 30 s ahead", StageClaimed, -30s, true},
      {"claimed a minute ahead", StageClaimed, -60s, true},
      {"claimed 2 minutes ahead", StageClaimed, -2min, false},
      {"approved", StageApproved, 1min, false},
      {"none", StageNone, 1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(1h);  // a fresh access token at each run
    steps->Put({.Stage = c.stage, .SavedAt = clock.Now() - c.savedAgo});
    Program p(*svc, clock, shared);
    p.C().CheckAvailability();
    p.Idle();
    account::View v = p.V();
    ASSERT_EQ(v.Step, StepSignedIn);
    EXPECT_EQ(v.Mode, c.shown ? ModeLinkHost : ModeNone);
    EXPECT_EQ(v.Link.Phase, c.shown ? LinkEnded : LinkNone);
    EXPECT_EQ(v.Link.Restarted, c.shown);
    EXPECT_EQ(v.Link.Stage, c.shown ? c.stage : StageNone);
    EXPECT_FALSE(steps->Record());  // deleted in every case
    if (c.shown) {
      // A new link may start from there.
      p.C().StartLinkHost();
      p.Idle();
      EXPECT_EQ(p.V().Link.Phase, LinkShown);
      EXPECT_FALSE(p.V().Link.Restarted);
      p.C().CancelManage();
      p.Idle();
    }
  }
}

TEST(LinkStepTest, WritesRunOutOfOrderLeaveTheNewest) {
  base::FakeClock clock;
  auto svc = testutil::StartFake(clock);
  ASSERT_TRUE(svc);
  auto client = *NewClient(svc->Origin(), svc->Transport(), "");
  MemoryStore store;
  Manager m(*client, store, clock);
  ASSERT_THAT(client->RequestPIN(Bg(), kEmail), IsOk());
  auto tokens = client->Verify(Bg(), kEmail, *svc->Accounts().Pin(kEmail), "Host", "");
  ASSERT_THAT(tokens, IsOk());
  ASSERT_TRUE(m.Begin(*tokens));

  HeldTasks held;
  MemoryLinkSteps steps;
  auto c = NewController({.Service = client.get(),
                          .Manage = client.get(),
                          .Manager = &m,
                          .Clock = &clock,
                          .StartTask = held.Starter(),
                          .LinkSteps = &steps});
  c->CheckAvailability();
  held.RunAll();  // the check, the restore, the device list
  ASSERT_EQ(c->View().Step, StepSignedIn);
  c->StartLinkHost();
  held.RunAll();  // the first step write and the creation
  ASSERT_EQ(c->View().Link.Phase, LinkShown);
  held.RunAll();
  ASSERT_EQ(steps.Record()->Stage, StageCreated);

  auto copy = c->LinkForCopy();
  ASSERT_TRUE(copy);
  auto token = ParseLinkInput(copy->URL.Reveal());
  ASSERT_THAT(client->RedeemLink(Bg(), *token, "Phone", ""), IsOk());
  c->MarkLinkCopied();  // write 1: copied
  ASSERT_EQ(held.Size(), 1u);
  clock.Advance(3s);  // the poll
  ASSERT_EQ(held.Size(), 2u);
  held.Run(1);  // the poll finds the claim: write 2, claimed
  ASSERT_EQ(c->View().Link.Phase, LinkClaimed);
  ASSERT_EQ(held.Size(), 2u);
  size_t before = steps.Writes().size();
  held.Run(1);  // the newer write first
  held.Run(0);  // the older one is skipped
  EXPECT_EQ(steps.Record()->Stage, StageClaimed);
  EXPECT_EQ(steps.Writes().size(), before + 1);
  c.reset();
}

}  // namespace
}  // namespace sonavel::account
