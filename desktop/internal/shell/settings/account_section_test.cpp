// The account section's shell side: the record built from the controller's
// view and the sync status, where each account command goes (and that a
// port without management support ignores the rest), and the link
// clipboard's rules on a fake clock.
#include "shell/settings/account_section.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "shell/account/accountsync_host.h"
#include "shell/fakes_test.h"
#include "shell/settings/settings_windows.h"
#include "shell/core/shell.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A fixed start for the fake clocks and the base of the expiries, so kT0 + 60s is exactly 60 s
// ahead of a clock that has not been advanced.
const base::WallTime kT0 = base::WallTime{} + 1'800'000'000s;

// A sign-in-only port: records its calls and hands back a scripted view.
struct signInPort : AccountPort {
  std::vector<std::string> calls;
  account::View view;
  void Back() override { calls.push_back("Back"); }
  void Cancel() override { calls.push_back("Cancel"); }
  void CheckAvailability() override { calls.push_back("CheckAvailability"); }
  void RequestPIN(std::string_view e) override { calls.push_back("RequestPIN " + std::string(e)); }
  void ResendPIN() override { calls.push_back("ResendPIN"); }
  void SignOut() override { calls.push_back("SignOut"); }
  void StartSignIn() override { calls.push_back("StartSignIn"); }
  void Verify(std::string_view p) override { calls.push_back("Verify " + std::string(p)); }
  // A read, so it leaves no entry: snapshots can be taken between commands without upsetting the
  // expected call list.
  account::View View() override { return view; }
};

// Adds the signed-in operations to the same object and writes them to the inherited call list, so
// one list shows the order across both interfaces.
struct fullPort final : signInPort, AccountManagePort {
  std::optional<account::LinkCopy> link;
  void ApproveLink() override { calls.push_back("ApproveLink"); }
  void BackEmailChange() override { calls.push_back("BackEmailChange"); }
  void CancelManage() override { calls.push_back("CancelManage"); }
  void ConfirmDelete() override { calls.push_back("ConfirmDelete"); }
  void ConfirmNewEmail(std::string_view p) override {
    calls.push_back("ConfirmNewEmail " + std::string(p));
  }
  // Empty until a test sets link, which stands for nothing to copy. It records no call, so an
  // empty list after a copy command means that the link was not marked as copied.
  std::optional<account::LinkCopy> LinkForCopy() override { return link; }
  void MarkLinkCopied() override { calls.push_back("MarkLinkCopied"); }
  void ParkLinkHost() override { calls.push_back("ParkLinkHost"); }
  void RefreshDevices() override { calls.push_back("RefreshDevices"); }
  void RejectLink() override { calls.push_back("RejectLink"); }
  void RevokeDevice(std::string_view id) override {
    calls.push_back("RevokeDevice " + std::string(id));
  }
  void StartDelete() override { calls.push_back("StartDelete"); }
  void StartEmailChange() override { calls.push_back("StartEmailChange"); }
  void StartLinkClaim() override { calls.push_back("StartLinkClaim"); }
  void StartLinkHost() override { calls.push_back("StartLinkHost"); }
  void SubmitLink(std::string_view t) override { calls.push_back("SubmitLink " + std::string(t)); }
  void SubmitNewEmail(std::string_view e) override {
    calls.push_back("SubmitNewEmail " + std::string(e));
  }
};

// A clipboard in memory that can refuse writes, with the marks of the
// framework's clipboard: a clear only takes off the write it names.
struct memClipboard final : framework::clipboard::Clipboard {
  std::mutex mu;
  std::string text;
  // Names a write, not a text: the first write returns 1, the next 2, and a clear must give the
  // number of the latest one.
  uint64_t mark = 0;
  bool failWrites = false;
  int clears = 0;
  base::Result<uint64_t> WriteText(std::string_view t) override {
    std::scoped_lock lock(mu);
    // A refused write returns before text and mark change, so the previous text stays and its own
    // mark can still clear it.
    if (failWrites) return base::Error(framework::clipboard::ErrNoDisplay);
    text = t;
    return ++mark;
  }
  base::Result<uint64_t> WriteImage(std::string_view) override { return ++mark; }
  base::Result<std::string> ReadText() override {
    std::scoped_lock lock(mu);
    return text;
  }
  base::Result<bool> ClearIfUnchanged(uint64_t m) override {
    std::scoped_lock lock(mu);
    // A stale mark is a normal false, not an error. If our write was 4 and the user then copied,
    // the mark is 5 and a clear for 4 leaves the text alone.
    if (m != mark) return false;
    text.clear();
    ++clears;
    return true;
  }
  // The user copies something by hand.
  void userCopies(std::string t) {
    // The mark moves even when the new text equals the old one; that is how a hand copy of the
    // same words is told from ours.
    std::scoped_lock lock(mu);
    text = std::move(t);
    ++mark;
  }
  // Reads the text under the lock as a plain string, without the Result that ReadText wraps it in.
  std::string now() {
    std::scoped_lock lock(mu);
    return text;
  }
};

struct syncPort final : AccountSyncPort, AccountStatsResetPort {
  accountsync::Status st;
  bool offered = true;
  // Kept as an int so that a test can set values outside the enum, such as 4 or -1; StatsReset
  // casts it.
  int reset = 0;
  int resets = 0;
  bool Offered() override { return offered; }
  accountsync::Status Status() override { return st; }
  accountsync::ResetState StatsReset() override {
    return static_cast<accountsync::ResetState>(reset);
  }
  void ResetStatistics() override { ++resets; }
};
// Has no reset interface, so a snapshot must leave StatsReset at 0 and a reset command must find
// nothing to call.
struct plainSyncPort final : AccountSyncPort {
  bool Offered() override { return true; }
  accountsync::Status Status() override { return {.State = accountsync::StateSyncing}; }
};

// Fills a view with values that differ from the defaults, checks each on the far side, then reuses
// the same view with bad codes.
TEST(AccountSnapshot, MapsTheViewAndDropsOutOfRangeCodes) {
  account::View v;
  v.Offered = true;
  v.Step = account::StepPIN;
  v.Busy = true;
  v.Problem = account::ProblemRateLimited;
  // One millisecond short of 8 s, which tells truncation (7) from rounding (8).
  v.Wait = 7999ms;
  v.Email = "a@b.c";
  v.ResendAt = kT0;
  v.Code = "AB-12";
  v.Persisted = false;
  v.Mode = account::ModeLinkHost;
  v.LinkParked = true;
  v.Reauth = true;
  v.Devices = {{.ID = "d1",
                .Label = "Mine",
                .Method = "pin",
                .CreatedAt = kT0,
                .LastSeenAt = kT0,
                .Current = true},
               {.ID = "d2", .Label = "", .Method = "link"}};
  v.DevicesLoaded = true;
  v.CurrentDeviceID = "d1";
  v.Link = {.Phase = account::LinkShown,
            .Code = "1234",
            .Label = "Other",
            .ExpiresAt = kT0 + 60s,
            .Stage = account::StageCopied,
            .URL = account::LinkText("https://x/link#tok"),
            .Restarted = true};
  v.EmailPhase = account::EmailConfirmPIN;
  v.NewEmail = "n@b.c";
  v.Notice = account::NoticeEmailChanged;

  ui::AccountState s = accountStateOf(v, true);
  EXPECT_TRUE(s.Offered);
  // The codes are compared as plain numbers because the record holds ints: a renumbered enum on
  // the controller's side fails here instead of showing the wrong screen.
  EXPECT_EQ(s.Step, 2);
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.Problem, 5);
  EXPECT_EQ(s.WaitSeconds, 7);  // truncated, not rounded
  EXPECT_EQ(s.Email, "a@b.c");
  EXPECT_EQ(s.ResendAt, kT0);
  EXPECT_EQ(s.Code, "AB-12");
  EXPECT_FALSE(s.Persisted);
  EXPECT_TRUE(s.WindowActive);
  EXPECT_EQ(s.Mode, 1);
  EXPECT_TRUE(s.LinkParked);
  EXPECT_TRUE(s.Reauth);
  ASSERT_EQ(s.Devices.size(), 2u);
  EXPECT_EQ(s.Devices[0], (ui::AccountDevice{"d1", "Mine", kT0, true}));
  // A device never seen keeps the zero time, not the epoch of some zone.
  EXPECT_EQ(s.Devices[1].LastSeen, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(s.DevicesLoaded);
  EXPECT_EQ(s.Link.Phase, 2);
  EXPECT_EQ(s.Link.Code, "1234");
  EXPECT_EQ(s.Link.Label, "Other");
  EXPECT_EQ(s.Link.ExpiresAt, kT0 + 60s);
  EXPECT_EQ(s.Link.Stage, 2);
  EXPECT_EQ(s.Link.URL.Reveal(), "https://x/link#tok");
  EXPECT_TRUE(s.Link.Restarted);
  EXPECT_EQ(s.EmailPhase, 1);
  EXPECT_EQ(s.NewEmail, "n@b.c");
  EXPECT_EQ(s.Notice, 3);

  // The rows hold codes above the accepted range, codes below it, and 0 itself, which has to stay
  // 0. A Step of 7 or -1 therefore becomes 0 instead of reaching the screens.
  struct {
    int step, problem, mode, phase, notice;
  } const bad[] = {{7, 24, 4, 10, 4}, {-1, -1, -1, -1, -1}, {0, 0, 0, 0, 0}};
  for (const auto& b : bad) {
    v.Step = static_cast<account::Step>(b.step);
    v.Problem = static_cast<account::Problem>(b.problem);
    v.Mode = static_cast<account::Mode>(b.mode);
    v.Link.Phase = static_cast<account::LinkPhase>(b.phase);
    v.Notice = static_cast<account::Notice>(b.notice);
    // Passes false this time, so WindowActive is shown to follow the argument and not the view.
    s = accountStateOf(v, false);
    EXPECT_EQ(s.Step, 0) << b.step;
    EXPECT_EQ(s.Problem, 0) << b.problem;
    EXPECT_EQ(s.Mode, 0) << b.mode;
    EXPECT_EQ(s.Link.Phase, 0) << b.phase;
    EXPECT_EQ(s.Notice, 0) << b.notice;
    EXPECT_FALSE(s.WindowActive);
  }
}

// fmt and ostream format through separate hooks, so each is checked for the redacted form; Reveal
// is the deliberate way to the text.
TEST(AccountSnapshot, LinkTextNeverPrints) {
  ui::AccountLinkText t("https://x/link#secret");
  EXPECT_EQ(fmt::format("{}", t), "ui.AccountLinkText(redacted)");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "ui.AccountLinkText(redacted)");
  EXPECT_EQ(t.Reveal(), "https://x/link#secret");
}

TEST(AccountSnapshot, SyncStatesProblemsAndReset) {
  // Several problem texts share a code: "network" and "unavailable" both give 4, "resync_required"
  // and "operation_id_reused" both give 3. The session problems give 0 while the state still says
  // failed. An unknown state such as 9 becomes 0 but counts as active, since only the stopped
  // state is inactive here.
  struct {
    accountsync::State state;
    std::string problem;
    bool active;
    int wantState, wantProblem;
  } const cases[] = {
      {accountsync::StateStopped, "", false, 0, 0},
      {accountsync::StateIdle, "", true, 0, 0},
      {accountsync::StateSyncing, "", true, 1, 0},
      {accountsync::StateRetrying, "network", true, 2, 4},
      {accountsync::StateRetrying, "unavailable", true, 2, 4},
      {accountsync::StateFailed, "quota_exceeded", true, 3, 1},
      {accountsync::StateFailed, "local_storage", true, 3, 5},
      {accountsync::StateBlocked, "upgrade_required", true, 4, 2},
      {accountsync::StateBlocked, "resync_required", true, 4, 3},
      {accountsync::StateBlocked, "operation_id_reused", true, 4, 3},
      {accountsync::StateFailed, "session_ended", true, 3, 0},
      {accountsync::StateFailed, "unauthorized", true, 3, 0},
      {static_cast<accountsync::State>(9), "weird", true, 0, 0},
  };
  syncPort p;
  for (const auto& c : cases) {
    // Pending stays 3 in every row, so the count is seen to pass through whatever the state is.
    p.st = {.State = c.state, .Problem = c.problem, .Pending = 3};
    ui::AccountSync s = syncSnapshot(p);
    EXPECT_EQ(s.Active, c.active) << c.problem;
    EXPECT_EQ(s.State, c.wantState) << static_cast<int>(c.state);
    EXPECT_EQ(s.Problem, c.wantProblem) << c.problem;
    EXPECT_EQ(s.Pending, 3);
    EXPECT_TRUE(s.Offered);
  }
  // 1 to 3 pass through unchanged; 4 and -1 fall back to 0, the same value as no reset.
  for (int r : {0, 1, 2, 3, 4, -1}) {
    p.reset = r;
    EXPECT_EQ(syncSnapshot(p).StatsReset, r >= 1 && r <= 3 ? r : 0) << r;
  }
  plainSyncPort plain;
  EXPECT_EQ(syncSnapshot(plain).StatsReset, 0);
  EXPECT_EQ(syncSnapshot(plain).State, 1);
}

// A shell over a fake player with the settings commands on top. It sets no account port, sync port
// or link clipboard; each test puts in what it needs.
struct rig {
  std::shared_ptr<testfakes::FakePlayer> player = std::make_shared<testfakes::FakePlayer>();
  std::unique_ptr<app::App> app = app::App::New({}, player);
  std::unique_ptr<Shell> sh = New(*app, {});
  SettingsController ctl{nullptr, nullptr, {}};
  SettingsWiring w;
  base::FakeClock clock{kT0};
  std::shared_ptr<memClipboard> clip = std::make_shared<memClipboard>();
  // Built in the constructor body from ctl, *sh and w, and declared last so that it is destroyed
  // before them.
  std::unique_ptr<settingsWindowCmds> cmds;
  rig() { cmds = std::make_unique<settingsWindowCmds>(ctl, *sh, w); }
};

TEST(AccountCommands, ShellSnapshotAndCheck) {
  rig r;
  // Without an account port the snapshot equals a default state, so callers need no null check of
  // their own.
  EXPECT_EQ(r.sh->accountSnapshot(), ui::AccountState{});
  r.sh->checkAccount();  // no port: nothing

  auto p = std::make_shared<fullPort>();
  p->view.Offered = true;
  p->view.Step = account::StepSignedIn;
  r.sh->Account = p;
  auto sync = std::make_shared<syncPort>();
  sync->st = {.State = accountsync::StateSyncing, .Pending = 2};
  r.sh->AccountSync = sync;
  // This flag is what reaches the record as WindowActive.
  r.sh->settingsFocused = true;
  ui::AccountState s = r.sh->accountSnapshot();
  EXPECT_EQ(s.Step, 3);
  EXPECT_TRUE(s.WindowActive);
  EXPECT_EQ(s.Sync.State, 1);
  EXPECT_EQ(s.Sync.Pending, 2);
  // The availability check comes before the device refresh, and ElementsAre also fails on any
  // extra call, so the earlier snapshot is shown to have issued no command.
  r.sh->checkAccount();
  EXPECT_THAT(p->calls, ElementsAre("CheckAvailability", "RefreshDevices"));

  // Without management support only the availability check runs.
  auto basic = std::make_shared<signInPort>();
  r.sh->Account = basic;
  r.sh->checkAccount();
  EXPECT_THAT(basic->calls, ElementsAre("CheckAvailability"));
}

// Runs each command once and compares the whole list, so a command wired to the wrong operation,
// called twice or dropped shows up by position.
TEST(AccountCommands, EachCommandReachesItsOperation) {
  rig r;
  auto p = std::make_shared<fullPort>();
  r.sh->Account = p;
  auto sync = std::make_shared<syncPort>();
  r.sh->AccountSync = sync;
  settingsWindowCmds& c = *r.cmds;
  c.StartAccountSignIn();
  c.CancelAccountSignIn();
  c.BackAccountSignIn();
  c.RequestAccountPIN("a@b.c");
  c.ResendAccountPIN();
  c.VerifyAccountPIN("123456");
  c.SignOutAccount();
  c.RefreshAccountDevices();
  c.RevokeAccountDevice("dev_1");
  c.StartAccountLinkHost();
  c.ApproveAccountLink();
  c.RejectAccountLink();
  // The names differ across the layers from here: going back from the link host parks it
  // (ParkLinkHost), while closing the action cancels it (CancelManage).
  c.BackAccountLinkHost();
  c.CloseAccountAction();
  c.StartAccountEmailChange();
  c.SubmitAccountNewEmail("n@b.c");
  c.BackAccountEmailChange();
  c.ConfirmAccountNewEmail("654321");
  c.StartAccountDelete();
  c.ConfirmAccountDelete();
  c.StartAccountLinkClaim();
  c.SubmitAccountLink("https://x/link#t");
  // Goes to the sync port, not the account port, so it shows up in resets and not in the call
  // list.
  c.ResetAccountStatistics();
  EXPECT_THAT(
      p->calls,
      ElementsAre("StartSignIn", "Cancel", "Back", "RequestPIN a@b.c", "ResendPIN", "Verify 123456",
                  "SignOut", "RefreshDevices", "RevokeDevice dev_1", "StartLinkHost", "ApproveLink",
                  "RejectLink", "ParkLinkHost", "CancelManage", "StartEmailChange",
                  "SubmitNewEmail n@b.c", "BackEmailChange", "ConfirmNewEmail 654321",
                  "StartDelete", "ConfirmDelete", "StartLinkClaim", "SubmitLink https://x/link#t"));
  EXPECT_EQ(sync->resets, 1);

  // A sign-in-only port: the management commands do nothing, sign-in works.
  auto basic = std::make_shared<signInPort>();
  // The commands object stays the same while the port is swapped, so each command has to look up
  // the shell's current port when it runs.
  r.sh->Account = basic;
  c.RefreshAccountDevices();
  c.StartAccountLinkHost();
  c.CopyAccountLink();
  c.ConfirmAccountDelete();
  c.StartAccountSignIn();
  EXPECT_THAT(basic->calls, ElementsAre("StartSignIn"));
  // No reset port: nothing.
  r.sh->AccountSync = std::make_shared<plainSyncPort>();
  c.ResetAccountStatistics();
  r.sh->Account = nullptr;
  c.StartAccountSignIn();  // no port at all
}

TEST(AccountCommands, CopyMarksOnlyAfterAWrite) {
  rig r;
  auto p = std::make_shared<fullPort>();
  r.sh->Account = p;
  r.sh->LinkClipboard = newLinkClipboard(r.clip, &r.clock);

  // Nothing to copy.
  r.cmds->CopyAccountLink();
  EXPECT_TRUE(p->calls.empty());
  // Expired link: neither copied nor marked.
  p->link = account::LinkCopy{account::LinkText("https://x/link#a"), kT0 - 1s};
  // The link expired one second before the fake clock's time, so Copy returns false and the mark
  // must not follow.
  r.cmds->CopyAccountLink();
  EXPECT_TRUE(p->calls.empty());
  EXPECT_EQ(r.clip->now(), "");
  // A live link.
  p->link = account::LinkCopy{account::LinkText("https://x/link#a"), kT0 + 60s};
  r.cmds->CopyAccountLink();
  // The mark comes only after the write succeeded; otherwise the page would claim a copy that is
  // not on the clipboard.
  EXPECT_THAT(p->calls, ElementsAre("MarkLinkCopied"));
  EXPECT_EQ(r.clip->now(), "https://x/link#a");
  // Approving takes it off at once.
  r.cmds->ApproveAccountLink();
  EXPECT_EQ(r.clip->now(), "");
  EXPECT_FALSE(r.sh->LinkClipboard->clearPending());

  // A refused write is no copy: the page keeps "Copy".
  p->calls.clear();
  // The link is still live for 60 s, so the refused write is the only thing that can hold back the
  // mark.
  r.clip->failWrites = true;
  r.cmds->CopyAccountLink();
  EXPECT_TRUE(p->calls.empty());
  EXPECT_EQ(r.sh->LinkClipboard->held(), "");
  EXPECT_FALSE(r.sh->LinkClipboard->clearPending());
}

TEST(LinkClipboard, ClearsAtTheExpiryOnlyWhatItPutThere) {
  base::FakeClock clock(kT0);
  auto mem = std::make_shared<memClipboard>();
  auto clip = newLinkClipboard(mem, &clock);

  EXPECT_FALSE(clip->Copy("", kT0 + 60s));
  // An expiry equal to the current time already counts as past.
  EXPECT_FALSE(clip->Copy("x", kT0));  // no time left
  EXPECT_FALSE(clip->clearPending());

  // Due at kT0 + 30 s. The copy made at kT0 + 10 s replaces it and is due at kT0 + 60 s.
  ASSERT_TRUE(clip->Copy("first", kT0 + 30s));
  clock.Advance(10s);
  // A second copy cancels the first clear and clears at its own time.
  ASSERT_TRUE(clip->Copy("second", kT0 + 40s + 20s));
  // Now at kT0 + 35 s: a timer left over from the first copy would have fired at 30 s.
  clock.Advance(25s);  // past the first one's expiry
  EXPECT_EQ(mem->now(), "second");
  // Now at kT0 + 60 s, exactly the second expiry, and the clear has run.
  clock.Advance(25s);  // the second one's own expiry
  EXPECT_EQ(mem->now(), "");
  EXPECT_FALSE(clip->clearPending());

  // Never more than five minutes, even for a longer expiry.
  ASSERT_TRUE(clip->Copy("long", clock.Now() + 1h));
  // The hour is cut to kMaxKeep, so the text is still there at 4 min 59 s and gone one second
  // later.
  clock.Advance(5min - 1s);
  EXPECT_EQ(mem->now(), "long");
  clock.Advance(1s);
  EXPECT_EQ(mem->now(), "");

  // Text the user copied since is left alone, by the timer and by Clear.
  ASSERT_TRUE(clip->Copy("code", clock.Now() + 60s));
  // Moves the mark past our write, so the timer still fires at 60 s but its clear no longer
  // matches.
  mem->userCopies("mine");
  clock.Advance(60s);
  EXPECT_EQ(mem->now(), "mine");
  ASSERT_TRUE(clip->Copy("code2", clock.Now() + 60s));
  mem->userCopies("mine2");
  clip->Clear();
  EXPECT_EQ(mem->now(), "mine2");
  // Clear ends the pending state even when the text on the clipboard was no longer ours to remove.
  EXPECT_FALSE(clip->clearPending());
  // The same text copied by hand after ours is not ours to clear either.
  ASSERT_TRUE(clip->Copy("same", clock.Now() + 60s));
  mem->userCopies("same");
  clip->Clear();
  EXPECT_EQ(mem->now(), "same");
}

TEST(LinkClipboard, FailedWriteLeavesNothingPending) {
  base::FakeClock clock(kT0);
  auto mem = std::make_shared<memClipboard>();
  auto clip = newLinkClipboard(mem, &clock);
  // Sets up a held text with a pending clear, the state that the refused write below has to wind
  // up.
  ASSERT_TRUE(clip->Copy("old", kT0 + 60s));
  mem->failWrites = true;
  EXPECT_FALSE(clip->Copy("new", kT0 + 60s));
  EXPECT_EQ(clip->held(), "");
  EXPECT_FALSE(clip->clearPending());
  // The failed copy cancelled the old text's clear, so it takes the old
  // text off at once rather than leave it on the clipboard for good.
  EXPECT_EQ(mem->now(), "");
}

TEST(LinkClipboard, SecretStaysItsOwnDuration) {
  base::FakeClock clock(kT0);
  auto mem = std::make_shared<memClipboard>();
  // The link clipboard is handed straight over, so the returned function is its only visible
  // holder until the clear at 60 s.
  auto copy = newSecretClipboard(newLinkClipboard(mem, &clock), 60s);
  copy("hunter2");
  EXPECT_EQ(mem->now(), "hunter2");
  // One second before the end the secret must still be there: the given 60 s applies, not the
  // five-minute limit.
  clock.Advance(59s);
  EXPECT_EQ(mem->now(), "hunter2");
  clock.Advance(1s);
  EXPECT_EQ(mem->now(), "");
}

}  // namespace
}  // namespace sonavel::shell
