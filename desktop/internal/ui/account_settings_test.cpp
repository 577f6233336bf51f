// The account section's sign-in pages on the headless harness: which page
// each step shows, the reset rules of the typed texts, the problem texts
// and their announcement, the PIN mask and the resend wait, and what each
// button sends (or does not send while busy).
#include "ui/account_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/settings.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace key = framework::ui::key;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Records each account command as one string in call order, with its argument after a space, so a
// test can compare a whole sequence at once. A rig built on it shows the account buttons that a
// rig on plainCmds lacks.
struct acctCmds : SettingsCommands, accountCommands, accountManageCommands, accountStatsCommands {
  std::vector<std::string> calls;
  // std::exchange hands out the recorded calls and leaves the list empty, so each check sees only
  // what was sent since the last take().
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  // Plain settings writes are dropped, not recorded, so they cannot mix into the expected lists of
  // account commands.
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
  void StartAccountSignIn() override { calls.push_back("StartSignIn"); }
  void CancelAccountSignIn() override { calls.push_back("Cancel"); }
  void BackAccountSignIn() override { calls.push_back("Back"); }
  void RequestAccountPIN(const std::string& e) override { calls.push_back("RequestPIN " + e); }
  void ResendAccountPIN() override { calls.push_back("ResendPIN"); }
  void VerifyAccountPIN(const std::string& p) override { calls.push_back("Verify " + p); }
  void SignOutAccount() override { calls.push_back("SignOut"); }
  void RefreshAccountDevices() override { calls.push_back("Refresh"); }
  void RevokeAccountDevice(const std::string& id) override { calls.push_back("Revoke " + id); }
  void StartAccountLinkHost() override { calls.push_back("LinkHost"); }
  void CopyAccountLink() override { calls.push_back("Copy"); }
  void ApproveAccountLink() override { calls.push_back("Approve"); }
  void RejectAccountLink() override { calls.push_back("Reject"); }
  void BackAccountLinkHost() override { calls.push_back("BackLink"); }
  void CloseAccountAction() override { calls.push_back("Close"); }
  void StartAccountEmailChange() override { calls.push_back("EmailChange"); }
  void SubmitAccountNewEmail(const std::string& e) override { calls.push_back("NewEmail " + e); }
  void BackAccountEmailChange() override { calls.push_back("BackEmail"); }
  void ConfirmAccountNewEmail(const std::string& p) override { calls.push_back("NewPIN " + p); }
  void StartAccountDelete() override { calls.push_back("Delete"); }
  void ConfirmAccountDelete() override { calls.push_back("ConfirmDelete"); }
  void StartAccountLinkClaim() override { calls.push_back("LinkClaim"); }
  void SubmitAccountLink(const std::string& l) override { calls.push_back("SubmitLink " + l); }
  void ResetAccountStatistics() override { calls.push_back("ResetAccountStatistics"); }
};

// Implements none of the account command interfaces. The section still draws with it, but without
// the buttons that would need those commands.
struct plainCmds : SettingsCommands {
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
};

// A fixed "now", far from the zero time point that the states use for "not set". Waits and
// expiries written relative to it give the same result on every run.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point{} + 1'800'000'000s;

// One settings window on a headless harness. A test changes m, then calls build() to see the
// effect. The Settings object holds a lambda over this and, by default, a pointer to cmds, so a
// rig has to stay at the address where it was constructed.
struct rig {
  // A null cmd selects the rig's own recording commands. A passed object is only pointed to, so it
  // must outlive the rig; the tests declare it first.
  explicit rig(SettingsCommands* cmd = nullptr)
      : h(testkit::Options{.size = {720, 1200}}), set([this] { return m; }, cmd ? cmd : &cmds) {
    // A test that assigns a whole AccountState replaces both of these flags, which is why such
    // assignments name Offered again.
    m.Account.Offered = true;
    m.Account.WindowActive = true;
    set.Open("account");
    // The account pages take the time from this hook, so resend waits and link expiries are
    // measured against kNow, not the wall clock.
    set.accountNow = [] { return kNow; };
  }
  // Draws the view from the current m. Tests that expect a certain element to hold the focus run
  // h.Frame() before they look.
  void build() {
    h.Build([this](framework::ui::Ctx& c) { set.View(c); });
  }
  bool has(std::string_view k) const { return h.Find(k).Exists(); }
  // Members are constructed in this order: cmds and m must exist before set, which receives a
  // pointer to one and a getter over the other. Keep set last, so that it is also destroyed first.
  acctCmds cmds;
  SettingsModel m;
  testkit::Harness h;
  Settings set;
};

// A step without a page of its own, such as 7 or -3, falls back to the offer card, so the section
// is not left empty. One rig runs through all cases, so the changes from page to page are covered
// too.
TEST(AccountSignIn, StepsPickTheirPages) {
  rig r;
  ASSERT_TRUE(r.h.Ready()) << r.h.Error().Text();
  struct {
    int step;
    std::string_view key;
  } const cases[] = {
      {0, "acct-card"}, {1, "acct-email"}, {2, "acct-pin"}, {7, "acct-card"}, {-3, "acct-card"}};
  for (const auto& c : cases) {
    r.m.Account.Step = c.step;
    r.build();
    EXPECT_TRUE(r.has(c.key)) << c.step;
  }
}

// The model is the same in both halves; only the command object differs. The card itself appears
// either way, and its two buttons depend on the interfaces the object implements.
TEST(AccountSignIn, OfferCardFollowsTheCapabilities) {
  rig r;
  r.build();
  EXPECT_TRUE(r.has("acct-start"));
  EXPECT_TRUE(r.has("acct-linkfrom"));
  // The first frame of a signed-out user takes no focus.
  EXPECT_EQ(r.h.Focused(), "");
  r.h.Click("acct-start");
  r.h.Click("acct-linkfrom");
  EXPECT_THAT(r.cmds.take(), ElementsAre("StartSignIn", "LinkClaim"));

  plainCmds plain;
  rig p(&plain);
  p.build();
  EXPECT_TRUE(p.has("acct-card"));
  EXPECT_FALSE(p.has("acct-start"));
  EXPECT_FALSE(p.has("acct-linkfrom"));
}

// One rig goes through address entry, the busy state and PIN entry, because the clearing of typed
// texts shows only when the same accountView lives through the step changes.
TEST(AccountSignIn, EmailThenPINByKeyboard) {
  rig r;
  r.build();
  r.m.Account.Step = 1;
  r.build();
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "acct-email-field");
  r.h.Type("a@b.c");
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), ElementsAre("RequestPIN a@b.c"));
  // Busy: Enter sends nothing, "Send PIN" reads "Sending…", Cancel stays.
  r.m.Account.Busy = true;
  r.build();
  // Enter goes through the focused field, not the button, so a disabled button alone would not
  // prove that a second request is held back.
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), IsEmpty());
  EXPECT_TRUE(r.h.Find("acct-send").Disabled());
  EXPECT_EQ(r.h.Find("acct-send").Label(), "Sending…");
  EXPECT_FALSE(r.h.Find("acct-cancel").Disabled());

  // Step 2: the address is forgotten, the PIN field takes the focus.
  r.m.Account = {.Offered = true, .Step = 2, .Email = "a@b.c", .WindowActive = true};
  r.build();
  r.h.Frame();
  EXPECT_EQ(r.set.acct.email, "");
  EXPECT_EQ(r.h.Focused(), "acct-pin-field");
  r.h.Type("123 456");
  r.h.PressKey(key::Enter);
  // The PIN is handed over as typed, with its space; the page does not reformat it before sending.
  EXPECT_THAT(r.cmds.take(), ElementsAre("Verify 123 456"));
  r.h.Click("acct-back");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Back"));
  // A step change clears the typed PIN.
  r.m.Account.Step = 1;
  r.build();
  EXPECT_EQ(r.set.acct.pin, "");
}

// Two separate conditions turn "resend" off: Busy, which also turns off verify and back, and a
// ResendAt in the future, which also shows the waiting text.
TEST(AccountSignIn, PINButtonsWhileBusyAndResendWait) {
  rig r;
  r.m.Account.Step = 2;
  r.m.Account.Busy = true;
  r.build();
  EXPECT_EQ(r.h.Find("acct-verify").Label(), "Signing in…");
  for (auto k : {"acct-verify", "acct-back", "acct-resend"}) EXPECT_TRUE(r.h.Find(k).Disabled());
  r.m.Account.Busy = false;
  r.m.Account.Reauth = true;
  r.m.Account.ResendAt = kNow + 10s;
  r.build();
  EXPECT_EQ(r.h.Find("acct-verify").Label(), "Confirm");
  EXPECT_TRUE(r.h.Find("acct-resend").Disabled());
  EXPECT_FALSE(r.h.ByText("You can ask for a new PIN in a moment.").empty());
  // The wait ends exactly at ResendAt: with the clock at kNow, kNow + 10s still blocks, while kNow
  // itself, an earlier time and the zero time (no wait set) do not.
  for (auto at : {kNow, kNow - 1s, std::chrono::system_clock::time_point{}}) {
    r.m.Account.ResendAt = at;
    r.build();
    EXPECT_FALSE(r.h.Find("acct-resend").Disabled());
    EXPECT_TRUE(r.h.ByText("You can ask for a new PIN in a moment.").empty());
  }
  r.h.Click("acct-resend");
  EXPECT_THAT(r.cmds.take(), ElementsAre("ResendPIN"));
}

// Calls the frame rules directly, without drawing, so each field can be preset and inspected. The
// same v is used throughout, so every check builds on the stage stored by the calls before it.
TEST(AccountSignIn, ResetKeyClearsTypedTextsAndConfirmations) {
  accountView v;
  AccountState a;
  accountFrameRules(v, a);
  EXPECT_FALSE(v.focus);  // the signed-out card's key is the starting one
  a.Step = 3;
  v.pin = "12";
  v.newEmail = "n@x";
  v.link = "l";
  v.confirmSignOut = true;
  v.page = 1;
  v.linkTab = 1;
  v.linkShown = "x";
  v.email = "e";
  // Going from step 0 to step 3 moves the key from 0 to 300000. That one frame drops the typed
  // texts, the sign-out confirmation and the open sync page, and asks for the focus.
  accountFrameRules(v, a);
  EXPECT_TRUE(v.focus);
  EXPECT_EQ(v.stage, 300000);
  EXPECT_EQ(v.email, "");
  EXPECT_EQ(v.pin, "");
  EXPECT_EQ(v.link, "");
  EXPECT_FALSE(v.confirmSignOut);
  EXPECT_EQ(v.page, 0);
  EXPECT_EQ(v.linkTab, 0);
  EXPECT_EQ(v.linkShown, "");
  // Each part of the key changes it.
  struct {
    // The expected keys give each part its own decimal place: step × 100000, mode × 10000, e-mail
    // phase × 1000, link phase × 10, and 1 for reauth. Step 3, mode 1 and link phase 2 make 300000
    // + 10000 + 20 = 310020. A part that outgrows its place would collide with its neighbour.
    int mode, emailPhase, phase;
    bool reauth;
    int key;
  } const cases[] = {{1, 0, 2, false, 310020}, {2, 1, 0, false, 321000}, {0, 0, 0, true, 300001}};
  for (const auto& c : cases) {
    a.Mode = c.mode;
    a.EmailPhase = c.emailPhase;
    a.Link.Phase = c.phase;
    a.Reauth = c.reauth;
    // No field is drawn here to consume the request, so it is cleared by hand; a true left from
    // the previous case would satisfy the check below.
    v.focus = false;
    v.confirmSignOut = true;
    accountFrameRules(v, a);
    EXPECT_EQ(v.stage, c.key);
    EXPECT_TRUE(v.focus);
    EXPECT_FALSE(v.confirmSignOut);
  }
  // The link field stays while a shown, unparked link is hosted.
  a = {.Step = 3, .Mode = 1};
  a.Link.Phase = 2;
  // This call absorbs the reset caused by the new key, 310020. The link values are set only
  // afterwards, so the next call sees an unchanged key and tests the link rule alone.
  accountFrameRules(v, a);
  v.linkShown = "https://x";
  v.linkTab = 1;
  accountFrameRules(v, a);
  EXPECT_EQ(v.linkShown, "https://x");
  EXPECT_EQ(v.linkTab, 1);
  // The link phase is still 2 here: parking is enough to drop the text held for the field, even
  // though the link goes on.
  a.LinkParked = true;
  accountFrameRules(v, a);
  EXPECT_EQ(v.linkShown, "");
}

TEST(AccountSignIn, ProblemTexts) {
  const strs& en = stringsFor("en");
  const strs& ru = stringsFor("ru");
  // Problem picks the sentence. Codes 5, 8 and 21 have a second wording that names the seconds
  // when WaitSeconds is above 0: code 5 with 42 gives "Try again in 42 s.", with 0 "Try again
  // later."
  auto text = [](const strs& s, int p, int64_t wait) {
    AccountState a;
    a.Problem = p;
    a.WaitSeconds = wait;
    return problemText(s, a);
  };
  EXPECT_EQ(text(en, 0, 5), "");
  EXPECT_EQ(text(en, 5, 0), "Too many requests. Try again later.");
  EXPECT_EQ(text(en, 5, 42), "Too many requests. Try again in 42 s.");
  EXPECT_EQ(text(ru, 5, 7), "Слишком много запросов. Повторите через 7 с.");
  EXPECT_EQ(text(en, 8, 0), "The account service is not available now. Try again later.");
  EXPECT_EQ(text(en, 8, 3), "The account service is busy. Try again in 3 s.");
  EXPECT_EQ(text(en, 21, 0),
            "The service is busy. Sonavel does not know if it used your PIN. Try again. If the "
            "PIN fails, request a new PIN.");
  EXPECT_EQ(text(en, 21, 9),
            "The service is busy. Sonavel does not know if it used your PIN. Try again in 9 s. "
            "If the PIN fails, request a new PIN.");
  // The first code past the last text gives an empty string, not a general message. A new code
  // therefore stays silent until it gets its text.
  EXPECT_EQ(text(en, 24, 0), "");
  // Every code 1-23 has a text in both languages, and they differ.
  for (int p = 1; p <= 23; ++p) {
    EXPECT_FALSE(text(en, p, 0).empty()) << p;
    // The inequality catches a Russian entry that was left as a copy of the English one.
    EXPECT_NE(text(en, p, 0), text(ru, p, 0)) << p;
  }
  EXPECT_EQ(text(en, 14, 0), "Three links are open already. Wait a few minutes.");
  EXPECT_EQ(text(en, 12, 0),
            "No answer from the service. The device is still in the list. Try again.");
}

// The announcement belongs to the appearance of a problem, not to the frame: redrawing the same
// problem stays silent, or a screen reader would repeat it with every frame.
TEST(AccountSignIn, ProblemAnnouncedOncePerAppearance) {
  rig r;
  r.m.Account.Step = 1;
  r.m.Account.Problem = 5;
  r.m.Account.WaitSeconds = 7;
  r.build();
  r.h.Frame();
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Too many requests. Try again in 7 s."));
  EXPECT_FALSE(r.h.ByText("Too many requests. Try again in 7 s.").empty());
  r.build();
  EXPECT_THAT(r.h.TakeAnnouncements(), IsEmpty());
  // The frame without a problem is what makes the same text count as new. With code 5 still set in
  // between, the last check would find no announcement.
  r.m.Account.Problem = 0;
  r.build();
  r.m.Account.Problem = 5;
  r.build();
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Too many requests. Try again in 7 s."));
}

TEST(AccountSignIn, PINMaskedWithoutWindowFocus) {
  rig r;
  r.m.Account.Step = 2;
  r.build();
  r.h.Frame();
  r.h.Type("123456");
  EXPECT_EQ(r.set.acct.pin, "123456");
  EXPECT_EQ(r.set.acct.pin, "123456");
  EXPECT_FALSE(r.h.Find("acct-pin-field").Node()->access.masked);
  r.m.Account.WindowActive = false;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-pin-field").Node()->access.masked);
  EXPECT_TRUE(r.h.Find("acct-pin-field").Node()->access.masked);
  r.m.Account.WindowActive = true;
  r.build();
  // WindowActive is not part of the reset key, so masking hides the digits without clearing them,
  // and the user can go on typing after switching windows.
  EXPECT_EQ(r.set.acct.pin, "123456");
  EXPECT_FALSE(r.h.Find("acct-pin-field").Node()->access.masked);
}

TEST(AccountSignedIn, CodeWarningAndStatusLine) {
  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Persisted = true;
  r.build();
  EXPECT_TRUE(r.has("acct-signedin"));
  EXPECT_FALSE(r.has("acct-code"));
  EXPECT_TRUE(r.h.ByText("Account code").empty());
  EXPECT_FALSE(r.has("acct-not-persisted"));
  EXPECT_FALSE(r.has("acct-sync-status"));  // sync inactive: no line
  // Three independent switches change at once: a non-empty Code brings the code block, Persisted =
  // false the warning, and active sync the status line.
  r.m.Account.Code = "K7-42";
  r.m.Account.Persisted = false;
  r.m.Account.Sync = {.Active = true};
  r.build();
  EXPECT_TRUE(r.has("acct-code"));
  EXPECT_TRUE(r.has("acct-not-persisted"));
  EXPECT_EQ(r.h.Find("acct-sync-status").AllText(), "All changes are synced.");
}

TEST(AccountSignedIn, SyncStatusTexts) {
  const strs& en = stringsFor("en");
  // The cases fix the order of precedence. Inactive sync silences everything, even State 2 with 4
  // changes pending. Problem goes before State, so State 3 with Problem 5 gives the local-data
  // text, not the plain pause. In State 0 the pending count decides between waiting and synced.
  struct {
    AccountSync y;
    std::string_view want;
  } const cases[] = {
      {{.Active = false, .State = 2, .Pending = 4}, ""},
      {{.Active = true, .State = 1}, "Syncing…"},
      {{.Active = true, .State = 2},
       "Sonavel cannot reach the service. Your changes stay on this device. Sonavel tries again."},
      {{.Active = true, .State = 3}, "Sync is paused. Your changes stay on this device."},
      {{.Active = true, .State = 4, .Problem = 1},
       "Your account storage is full. Delete data to continue to sync."},
      {{.Active = true, .State = 3, .Problem = 5},
       "Sonavel could not read local data. Sync is paused."},
      {{.Active = true, .State = 0, .Pending = 3}, "Changes waiting to sync: 3."},
      {{.Active = true, .State = 0}, "All changes are synced."},
  };
  for (const auto& c : cases) EXPECT_EQ(syncStatusText(c.y, en), c.want);
  // The number stands after a colon in Russian as in English, so one template fits every count
  // without plural forms.
  EXPECT_EQ(syncStatusText({.Active = true, .Pending = 2}, stringsFor("ru")),
            "Изменений в очереди: 2.");
}

// With active sync and changes pending, the first click only opens the note; nothing is sent until
// the confirm button is clicked.
TEST(AccountSignedIn, SignOutConfirmsOnlyWithWaitingChanges) {
  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Sync = {.Active = true, .Pending = 3};
  r.build();
  r.h.Click("acct-signout");
  r.build();
  EXPECT_THAT(r.cmds.take(), IsEmpty());
  EXPECT_EQ(r.h.Find("acct-signout-note").Text(),
            "Changes not synced yet: 3. Sonavel keeps them on this device and sends them when "
            "you sign in again.");
  r.h.Click("acct-signout-cancel");
  r.build();
  EXPECT_FALSE(r.has("acct-signout-note"));
  EXPECT_THAT(r.cmds.take(), IsEmpty());
  r.h.Click("acct-signout");
  // Busy does not close an open confirmation. It turns off both sign-out buttons and leaves cancel
  // usable; once Busy ends, the same confirmation can still be accepted.
  r.m.Account.Busy = true;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-signout").Disabled());
  EXPECT_TRUE(r.h.Find("acct-signout-confirm").Disabled());
  EXPECT_FALSE(r.h.Find("acct-signout-cancel").Disabled());
  r.m.Account.Busy = false;
  r.build();
  r.h.Click("acct-signout-confirm");
  EXPECT_THAT(r.cmds.take(), ElementsAre("SignOut"));
  // Inactive sync with changes waiting: out at once, no status line.
  r.m.Account.Sync = {.Active = false, .Pending = 5};
  r.build();
  r.h.Click("acct-signout");
  EXPECT_THAT(r.cmds.take(), ElementsAre("SignOut"));
  EXPECT_FALSE(r.has("acct-signout-note"));
}

// Mode stays 1 in both halves and LinkParked alone decides which page is drawn, so Mode by itself
// does not tell whether the linking page is open.
TEST(AccountSignedIn, LinkingReplacesThePageUnlessParked) {
  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Mode = 1;
  r.m.Account.LinkParked = true;
  r.build();
  EXPECT_TRUE(r.has("acct-signedin"));
  EXPECT_FALSE(r.has("acct-linkhost"));
  r.m.Account.LinkParked = false;
  r.build();
  EXPECT_FALSE(r.has("acct-signedin"));
  EXPECT_TRUE(r.has("acct-linkhost"));
}

// Lists which of the known sync cards are in the frame, in the order of the names below, not in
// page order. A card with another key goes unnoticed until its name is added here.
std::vector<std::string> syncCards(const testkit::Harness& h) {
  std::vector<std::string> out;
  for (const char* k : {"star", "plus", "pin", "chart", "gear", "key", "link", "sliders", "user"})
    if (h.Find(std::string("sync-card-") + k).Exists()) out.push_back(k);
  return out;
}

TEST(AccountSyncPages, RowsOpenPagesAndEscapeReturnsFocus) {
  rig r;
  r.build();
  EXPECT_EQ(r.h.Find("sync-row-sync").Label(), "Your account will sync");
  r.h.Click("sync-row-local");
  r.h.Frame();
  EXPECT_TRUE(r.has("sync-page"));
  EXPECT_FALSE(r.has("acct-card"));
  EXPECT_EQ(r.h.Focused(), "sync-back");
  EXPECT_THAT(syncCards(r.h), ElementsAre("key", "link", "sliders", "user"));
  // Sync is not offered at this point either, yet the notice is missing: availability concerns
  // only the synced-data page.
  EXPECT_FALSE(r.has("sync-not-available"));
  EXPECT_FALSE(r.has("sync-note-servers"));
  // Escape and the back button leave a page the same way: the focus returns to the row that opened
  // it, so a keyboard user keeps their place.
  r.h.PressKey(key::Escape);
  r.h.Frame();
  EXPECT_FALSE(r.has("sync-page"));
  EXPECT_EQ(r.h.Focused(), "sync-row-local");

  // The synced-data page, first not offered, then offered.
  r.h.Click("sync-row-sync");
  r.build();
  EXPECT_THAT(syncCards(r.h), ElementsAre("star", "plus", "pin", "chart", "gear"));
  EXPECT_TRUE(r.has("sync-not-available"));
  EXPECT_FALSE(r.has("sync-note-servers"));
  r.m.Account.Sync.Offered = true;
  r.build();
  EXPECT_FALSE(r.has("sync-not-available"));
  EXPECT_TRUE(r.has("sync-note-servers"));
  EXPECT_TRUE(r.has("sync-note-auto"));
  r.h.Click("sync-back");
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "sync-row-sync");
  // The row's label follows Offered as well: "will sync" while sync was not offered, "syncs" now.
  EXPECT_EQ(r.h.Find("sync-row-sync").Label(), "Your account syncs");

  // A reset-key change (signing in) closes an open page.
  r.h.Click("sync-row-sync");
  r.build();
  EXPECT_TRUE(r.has("sync-page"));
  r.m.Account.Step = 3;
  r.build();
  EXPECT_FALSE(r.has("sync-page"));
  EXPECT_TRUE(r.has("acct-signedin"));
}

// The direction comes from the surrounding layout, not the language, which stays the same here.
// Row and back button point opposite ways: in a right-to-left column the row gets chevron-left and
// the back button chevron-right.
TEST(AccountSyncPages, ChevronsFollowTheLayoutDirection) {
  rig r;
  r.build();
  EXPECT_TRUE(r.has("sync-row-sync:chevron-right"));
  r.h.Build([&](framework::ui::Ctx& c) { c.Column().Rtl().Children([&] { r.set.View(c); }); });
  EXPECT_TRUE(r.has("sync-row-sync:chevron-left"));
  r.h.Click("sync-row-sync");
  // Frame() repeats the view as last built, inside the right-to-left column. r.build() would put
  // the plain left-to-right view back.
  r.h.Frame();
  EXPECT_TRUE(r.has("sync-back:chevron-right"));
}

// The card belongs to the statistics section, not the account section, so the rig is switched over
// before the first build.
TEST(AccountSyncPages, StatisticsResetCard) {
  rig r;
  r.m.Usage.Ready = true;
  r.set.Open("statistics");
  // Inactive sync hides the whole card, even with a reset result waiting in StatsReset.
  r.m.Account.Sync = {.Active = false, .StatsReset = 2};
  r.build();
  EXPECT_FALSE(r.has("sync-stats-reset-card"));
  r.m.Account.Sync = {.Active = true};
  r.build();
  EXPECT_FALSE(r.has("sync-stats-reset-line"));
  r.h.Click("sync-stats-reset");
  r.build();
  EXPECT_TRUE(r.has("sync-stats-reset-ask"));
  r.h.Click("sync-stats-reset-cancel");
  EXPECT_FALSE(r.set.confirmAcctReset);
  r.build();
  r.h.Click("sync-stats-reset");
  r.build();
  r.h.Click("sync-stats-reset-confirm");
  EXPECT_THAT(r.cmds.take(), ElementsAre("ResetAccountStatistics"));
  EXPECT_FALSE(r.set.confirmAcctReset);
  // Running: only the progress line, and an open confirmation closes.
  r.set.confirmAcctReset = true;
  r.m.Account.Sync.StatsReset = 1;
  r.build();
  EXPECT_EQ(r.h.Find("sync-stats-reset-line").Text(), "Resetting statistics…");
  EXPECT_FALSE(r.has("sync-stats-reset"));
  EXPECT_FALSE(r.has("sync-stats-reset-ask"));
  EXPECT_FALSE(r.set.confirmAcctReset);
  // The failed state brings the button back next to its message, so the user can try again; while
  // the reset was running, the button was gone.
  r.m.Account.Sync.StatsReset = 3;
  r.build();
  EXPECT_EQ(r.h.Find("sync-stats-reset-line").Text(),
            "Sonavel could not reset the statistics. Try again later.");
  EXPECT_TRUE(r.has("sync-stats-reset"));
  // Without the capability: no card, the confirmation closed.
  plainCmds plain;
  rig p(&plain);
  p.m.Usage.Ready = true;
  p.m.Account.Sync = {.Active = true};
  p.set.Open("statistics");
  // This flag lives in Settings itself, outside accountView, so accountFrameRules cannot reach it.
  // The statistics section has to drop it when the card is not drawn; otherwise the question would
  // be open again when the card returns.
  p.set.confirmAcctReset = true;
  p.build();
  EXPECT_FALSE(p.has("sync-stats-reset-card"));
  EXPECT_FALSE(p.set.confirmAcctReset);
}

TEST(AccountDevicesCard, RowsAndTheirButtons) {
  rig r;
  r.m.Account.Step = 3;
  r.build();
  EXPECT_TRUE(r.has("acct-dev-loading"));
  r.m.Account.DevicesLoaded = true;
  r.build();
  EXPECT_FALSE(r.has("acct-dev-loading"));  // loaded and empty: the intro only
  // Each row covers one variant: the current device, a device without a label and one without a
  // last activity.
  r.m.Account.Devices = {{.ID = "d-me", .Label = "Laptop", .LastSeen = kNow, .Current = true},
                         {.ID = "d-2", .Label = "", .LastSeen = kNow},
                         {.ID = "d-3", .Label = "Phone"}};
  r.build();
  EXPECT_EQ(r.h.Find("acct-dev-name-0").Text(), "Laptop");
  // The current device gets the "this device" mark in place of the last activity and the sign-out
  // button, even though its LastSeen is set.
  EXPECT_TRUE(r.has("acct-dev-this-0"));
  EXPECT_FALSE(r.has("acct-dev-seen-0"));
  EXPECT_FALSE(r.has("acct-dev-out-0"));
  EXPECT_EQ(r.h.Find("acct-dev-name-1").Text(), "Unnamed device");
  // The accessible name includes the device, so a screen reader can tell the rows' equal buttons
  // apart; the fallback name is used here too.
  EXPECT_EQ(r.h.Find("acct-dev-out-1").Label(), "Sign out Unnamed device");
  // The expected date is computed, not written out, because the local date of kNow can differ with
  // the time zone of the machine.
  EXPECT_EQ(r.h.Find("acct-dev-seen-1").Text(), "Last active " + accountDeviceDate(kNow));
  EXPECT_FALSE(r.has("acct-dev-seen-2"));  // never seen: the label alone
  // The key ends in the row index, while the command carries the device's ID: row 2 is Devices[2],
  // so "d-3" is sent.
  r.h.Click("acct-dev-out-2");
  r.h.Click("acct-dev-refresh");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Revoke d-3", "Refresh"));
  // Loading: the refresh button spins and is off; busy: off, no spinner.
  r.m.Account.DevicesLoading = true;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-dev-refresh").Disabled());
  r.m.Account.DevicesLoading = false;
  r.m.Account.Busy = true;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-dev-refresh").Disabled());
  EXPECT_TRUE(r.h.Find("acct-dev-out-1").Disabled());

  // Russian fallback name in the accessible name too.
  r.m.Account.Busy = false;
  r.h.SetLanguage("ru");
  r.build();
  EXPECT_EQ(r.h.Find("acct-dev-out-1").Label(), "Выйти на устройстве Устройство без имени");
}

TEST(AccountDevicesCard, ParkedLinkAndMissingCapability) {
  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Mode = 1;
  r.m.Account.LinkParked = true;
  r.build();
  EXPECT_TRUE(r.has("acct-parked-note"));
  EXPECT_EQ(r.h.Find("acct-linkdev").Label(), "Continue linking a device");
  EXPECT_FALSE(r.h.Find("acct-linkdev").Disabled());
  // Mode is still 1 while the link is parked, so the other two actions are off. The link button
  // stays on as the way back, and it sends the same LinkHost command as a fresh start.
  EXPECT_TRUE(r.h.Find("acct-chgmail").Disabled());
  EXPECT_TRUE(r.h.Find("acct-delete").Disabled());
  r.h.Click("acct-linkdev");
  EXPECT_THAT(r.cmds.take(), ElementsAre("LinkHost"));
  r.m.Account.Mode = 0;
  r.m.Account.LinkParked = false;
  r.build();
  EXPECT_EQ(r.h.Find("acct-linkdev").Label(), "Link a new device");
  EXPECT_EQ(r.h.Find("acct-delete-local").Text(), "Data on this device stays.");
  r.h.Click("acct-chgmail");
  r.h.Click("acct-delete");
  EXPECT_THAT(r.cmds.take(), ElementsAre("EmailChange", "Delete"));

  // Offers sign-in and sign-out but none of the management commands. The device list then becomes
  // read-only: refresh, per-device sign-out, the actions and the delete section are left out.
  struct signInOnly : plainCmds, accountCommands {
    void StartAccountSignIn() override {}
    void CancelAccountSignIn() override {}
    void BackAccountSignIn() override {}
    void RequestAccountPIN(const std::string&) override {}
    void ResendAccountPIN() override {}
    void VerifyAccountPIN(const std::string&) override {}
    void SignOutAccount() override {}
  } only;
  rig p(&only);
  p.m.Account.Step = 3;
  // The list is loaded and holds a device that is not the current one, so the buttons missing
  // below are due to the commands, not the state.
  p.m.Account.DevicesLoaded = true;
  p.m.Account.Devices = {{.ID = "d-2", .Label = "Other"}};
  p.build();
  EXPECT_TRUE(p.has("acct-devices"));
  EXPECT_FALSE(p.has("acct-dev-refresh"));
  EXPECT_FALSE(p.has("acct-dev-out-0"));
  EXPECT_FALSE(p.has("acct-actions"));
  EXPECT_FALSE(p.has("acct-delete-section"));
  EXPECT_TRUE(p.has("acct-signout"));
}

TEST(AccountDevicesCard, NoticesAndDangerLabel) {
  rig r;
  r.m.Account.Notice = 1;
  r.build();
  EXPECT_EQ(r.h.Find("acct-notice").AllText(), "Your account is deleted.");
  r.m.Account = {.Offered = true, .Step = 3, .Notice = 3};
  r.build();
  EXPECT_EQ(r.h.Find("acct-notice").AllText(),
            "Your email address changed. Sonavel signed out your other devices.");
  r.m.Account.Notice = 0;
  r.build();
  EXPECT_FALSE(r.has("acct-notice"));

  Palette p;
  // The label colour follows the contrast with the fill, not the theme: a very dark red takes
  // white, a pale pink takes near-black.
  p.Danger = Color::Rgb(0x20, 0x00, 0x00);
  EXPECT_EQ(onDanger(p), Color::Rgb(0xFF, 0xFF, 0xFF));
  p.Danger = Color::Rgb(0xFF, 0xD0, 0xD0);
  EXPECT_EQ(onDanger(p), Color::Rgb(0x0B, 0x0B, 0x0D));
  EXPECT_EQ(accountDeviceDate({}), "");
}

TEST(AccountLinkSteps, StepStatesAndLabels) {
  // Steps count from 1 and a current of 0 means no step. Stopped marks only the current step: at 3
  // it gives finished, finished, stopped, upcoming. A current past the end, 5 of 4, leaves every
  // step finished.
  struct {
    int current;
    bool stopped;
    std::array<stepState, 4> want;
  } const cases[] = {
      {0, false, {stepUpcoming, stepUpcoming, stepUpcoming, stepUpcoming}},
      {1, false, {stepCurrent, stepUpcoming, stepUpcoming, stepUpcoming}},
      {3, true, {stepFinished, stepFinished, stepStopped, stepUpcoming}},
      {4, false, {stepFinished, stepFinished, stepFinished, stepFinished}},
      {5, false, {stepFinished, stepFinished, stepFinished, stepFinished}},
  };
  for (const auto& c : cases)
    for (int i = 1; i <= 4; ++i)
      EXPECT_EQ(stepStateOf(i, c.current, 4, c.stopped), c.want[i - 1]) << c.current << " " << i;
  const strs& en = stringsFor("en");
  EXPECT_EQ(stepLabel(en, 4, 4, "Finished", stepFinished), "Step 4 of 4: Finished, finished");
  // A name holding a placeholder is not filled again.
  EXPECT_EQ(stepLabel(en, 1, 3, "odd {state} {n}", stepCurrent),
            "Step 1 of 3: odd {state} {n}, current");
  EXPECT_EQ(stepLabel(stringsFor("ru"), 2, 3, "Проверить код", stepStopped),
            "Шаг 2 из 3: Проверить код, остановлен");
  // The enum has int as its fixed underlying type, so 9 is a valid value without a name; it reads
  // as a step not yet reached.
  EXPECT_EQ(stepStateText(en, static_cast<stepState>(9)), "upcoming");
}

TEST(AccountLinkSteps, SteppersAndOneAnnouncement) {
  rig r;
  const strs& en = stringsFor("en");
  // The claiming side has three steps and the sharing side four, so the same 3 is finished in one
  // stepper and merely current in the other.
  int current = 3;
  bool stopped = false;
  auto view = [&](framework::ui::Ctx& c) {
    accountStepper(c, "claim", linkClaimSteps(), current, stopped, en, 1, Palette{});
    accountStepperVertical(c, "host", linkHostSteps(), current, stopped, en, 1, Palette{});
    // Drawing a stepper announces nothing; only this call speaks. That is why two steppers in one
    // frame give a single announcement, and a further one comes only when the step or its state
    // changes.
    r.set.announceStep(c, en, linkHostSteps(), current, stopped);
  };
  r.h.Build(view);
  EXPECT_EQ(r.h.Find("vstep-3").Label(), "Step 3 of 4: Compare the codes, current");
  EXPECT_EQ(r.h.Find("step-3").Label(), "Step 3 of 3: Signed in, finished");
  EXPECT_EQ(r.h.Find("claim:footer").Text(), "Step 3 of 3");
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Step 3 of 4: Compare the codes, current"));
  r.h.Build(view);
  EXPECT_THAT(r.h.TakeAnnouncements(), IsEmpty());
  stopped = true;
  r.h.Build(view);
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Step 3 of 4: Compare the codes, stopped"));
  // Without a current step there is no "Step n of m" to show or speak, so both the footer and the
  // announcement are left out.
  current = 0;
  r.h.Build(view);
  EXPECT_FALSE(r.has("claim:footer"));
  EXPECT_THAT(r.h.TakeAnnouncements(), IsEmpty());
}

TEST(AccountLinkSteps, CountdownAsksForOneRedrawPerNumber) {
  testkit::Harness h;
  const auto expiry = kNow + 60s;
  // Draws one frame with the given time left and returns the number shown and the delay until the
  // redraw it asked for, empty when it asked for none. The current time is derived as expiry -
  // left, so no real waiting is needed.
  auto at = [&](std::chrono::system_clock::duration left) {
    int64_t n = -1;
    h.Build([&](framework::ui::Ctx& c) { n = linkCountdown(c, expiry, expiry - left); });
    std::optional<framework::ui::Duration> after;
    if (auto t = h.NextFrameAt()) after = *t - h.Now();
    return std::pair(n, after);
  };
  // 2.4 s round up to 3. The number drops to 2 when exactly 2 s are left, so the redraw is due
  // after 400 ms.
  auto [n1, a1] = at(2400ms);
  EXPECT_EQ(n1, 3);
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, 400ms);
  // A whole second shows as itself and holds for one full second, so the delay is 1 s and not 0; a
  // delay of 0 would redraw without pause.
  auto [n2, a2] = at(2s);
  EXPECT_EQ(n2, 2);
  ASSERT_TRUE(a2);
  EXPECT_EQ(*a2, 1s);
  // At the expiry and after it the number stays at 0 and no redraw is requested, so an ended link
  // does not keep waking the window.
  auto [n3, a3] = at(0s);
  EXPECT_EQ(n3, 0);
  EXPECT_FALSE(a3);
  auto [n4, a4] = at(-5s);
  EXPECT_EQ(n4, 0);
  EXPECT_FALSE(a4);

  // Over a whole countdown, woken only when asked: one frame per number.
  std::chrono::system_clock::duration left = 5500ms;
  std::vector<int64_t> shown;
  // Starting at 5.5 s, the first wait is 500 ms and the later ones 1 s each, which makes seven
  // frames, 6 down to 0. The guard of 20 only stops a run whose redraw requests never end.
  for (int guard = 0; guard < 20; ++guard) {
    auto [n, after] = at(left);
    shown.push_back(n);
    if (!after) break;
    left -= std::chrono::duration_cast<std::chrono::system_clock::duration>(*after);
  }
  EXPECT_THAT(shown, ElementsAre(6, 5, 4, 3, 2, 1, 0));
}

TEST(AccountLinkSteps, CopiedBlock) {
  rig r;
  AccountLink link;
  link.ExpiresAt = kNow + 42s;
  auto now = kNow;
  // Captures now by reference, so the second build below sees the later time without a new lambda.
  auto view = [&](framework::ui::Ctx& c) {
    accountLinkCopied(c, stringsFor("en"), 1, link, now, Palette{});
  };
  r.h.Build(view);
  EXPECT_EQ(r.h.Find("acct-link-copied-text").Text(),
            "Link copied. Open it on the other device within 42 s.");
  // The page prints the expiry in local time, so the expected text goes through the same formatter
  // and holds in any time zone.
  EXPECT_FALSE(
      r.h.ByText("The link works until " + accountClockTime(link.ExpiresAt) +
                 ". Sonavel clears the clipboard when the link ends, and after 5 minutes at most.")
          .empty());
  // One second past the expiry at kNow + 42s: the sentence changes instead of counting to 0 s, and
  // the page asks for no further frame.
  now = kNow + 43s;
  r.h.Build(view);
  EXPECT_EQ(r.h.Find("acct-link-copied-text").Text(), "The link ends now.");
  EXPECT_FALSE(r.h.NextFrameAt());
}

TEST(AccountLinkHost, PhasesAndTheirButtons) {
  EXPECT_EQ(linkHostStep({.Phase = 3}), 3);
  EXPECT_EQ(linkHostStep({.Phase = 4}), 4);
  EXPECT_EQ(linkHostStep({.Phase = 6}), 1);
  // An ended phase does not say how far the link got, so Stage carries that: phase 6 with Stage 2
  // puts the mark on step 2, without it on step 1.
  EXPECT_EQ(linkHostStep({.Phase = 6, .Stage = 2}), 2);

  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Mode = 1;
  r.m.Account.Link = {.Phase = 1, .Stage = 1};
  r.build();
  EXPECT_TRUE(r.has("acct-link-creating"));
  EXPECT_TRUE(r.has("acct-link-footer"));
  EXPECT_EQ(r.h.Find("vstep-1").Label(), "Step 1 of 4: Create the link, current");

  // Phase 2 before copying: hint, field, warning, primary "Copy".
  r.m.Account.Link = {.Phase = 2,
                      .ExpiresAt = kNow + 50s,
                      .Stage = 1,
                      .URL = AccountLinkText("https://link.example/l#tok")};
  r.build();
  EXPECT_TRUE(r.has("acct-link-copyhint"));
  EXPECT_TRUE(r.has("acct-link-warn"));
  // The page puts the link text into this accountView string for its field; accountFrameRules
  // empties it again, for instance when the link is parked.
  EXPECT_EQ(r.set.acct.linkShown, "https://link.example/l#tok");
  EXPECT_EQ(r.h.Find("acct-link-copy").Label(), "Copy");
  r.h.Click("acct-link-copy");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Copy"));
  // After copying: the copied block, "Copied" named "Copy again".
  r.m.Account.Link.Stage = 2;
  r.build();
  EXPECT_FALSE(r.has("acct-link-copyhint"));
  EXPECT_FALSE(r.has("acct-link-warn"));
  EXPECT_EQ(r.h.Find("acct-link-copied-text").Text(),
            "Link copied. Open it on the other device within 50 s.");
  EXPECT_EQ(r.h.Find("acct-link-copy").Label(), "Copy again");

  // The QR tab gives way to a request to join in the same frame.
  r.set.acct.linkTab = 1;
  r.build();
  EXPECT_TRUE(r.has("acct-link-qr"));
  r.m.Account.Link = {.Phase = 3, .Code = "4821", .Label = "Kitchen PC", .Stage = 0};
  r.build();
  EXPECT_EQ(r.set.acct.linkTab, 0);
  EXPECT_FALSE(r.has("acct-link-qr"));
  EXPECT_TRUE(r.has("acct-code-big"));
  EXPECT_EQ(r.h.Find("acct-link-label").Text(), "Kitchen PC");
  // Stage is 0, so the step is derived from phase 3.
  EXPECT_EQ(r.h.Find("vstep-3").Label(), "Step 3 of 4: Compare the codes, current");
  r.h.Click("acct-link-approve");
  r.h.Click("acct-link-reject");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Approve", "Reject"));
  // Busy: approve and reject off; back and cancel stay.
  r.m.Account.Busy = true;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-link-approve").Disabled());
  EXPECT_TRUE(r.h.Find("acct-link-reject").Disabled());
  EXPECT_FALSE(r.h.Find("acct-link-back").Disabled());
  EXPECT_FALSE(r.h.Find("acct-link-close").Disabled());
  r.m.Account.Busy = false;
  // A request without code and label still gets its page; the empty parts are left out instead of
  // drawn blank.
  r.m.Account.Link = {.Phase = 3};
  r.build();
  EXPECT_FALSE(r.has("acct-link-label"));
  EXPECT_FALSE(r.has("acct-code-big"));

  // Phase 5: the stopped mark on step 3, "Done", no footer.
  r.m.Account.Link = {.Phase = 5, .Stage = 3};
  r.build();
  EXPECT_EQ(r.h.Find("vstep-3").Label(), "Step 3 of 4: Compare the codes, stopped");
  EXPECT_FALSE(r.has("acct-link-footer"));
  // The two ways out are not the same command: "Done" sends Close, the back button sends BackLink.
  r.h.Click("acct-link-done");
  r.h.Click("acct-link-back");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Close", "BackLink"));
  // Phase 6 with and without a restart; 7 offers a retry.
  r.m.Account.Link = {.Phase = 6, .Stage = 2, .Restarted = true};
  r.build();
  EXPECT_TRUE(r.has("acct-link-restarted"));
  EXPECT_TRUE(r.has("acct-link-new"));
  // In phase 6 this flag chooses the explanation; the step and the button for a new link do not
  // depend on it.
  r.m.Account.Link.Restarted = false;
  r.build();
  EXPECT_FALSE(r.has("acct-link-restarted"));
  EXPECT_TRUE(r.has("acct-link-ended"));
  // Phase 7 takes its explanation from Problem, here code 14, and its retry sends the same
  // LinkHost command that started the link.
  r.m.Account.Link = {.Phase = 7};
  r.m.Account.Problem = 14;
  r.build();
  EXPECT_FALSE(r.h.ByText("Three links are open already. Wait a few minutes.").empty());
  r.h.Click("acct-link-retry");
  EXPECT_THAT(r.cmds.take(), ElementsAre("LinkHost"));
}

// The joining side uses steps of its own: 4 to paste the link, 5 to wait with the code shown (link
// phases 8 and 9), and 6 for the end.
TEST(AccountLinkClaim, PasteWaitAndEnd) {
  rig r;
  r.m.Account.Step = 4;
  r.build();
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "acct-link-field");
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Step 1 of 3: Paste the link, current"));
  r.h.Type("https://link.example/l#abc");
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), ElementsAre("SubmitLink https://link.example/l#abc"));
  r.m.Account.Busy = true;
  r.build();
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), IsEmpty());
  EXPECT_EQ(r.h.Find("acct-link-submit").Label(), "Linking…");
  EXPECT_FALSE(r.h.Find("acct-link-cancel").Disabled());

  r.m.Account = {.Offered = true, .Step = 5, .WindowActive = true};
  r.m.Account.Link = {.Phase = 8, .Code = "0457"};
  r.build();
  EXPECT_TRUE(r.has("acct-code-big"));
  EXPECT_EQ(r.h.Find("acct-claim-wait").Text(), "Waiting for approval…");
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Step 2 of 3: Check the code, current"));
  r.m.Account.Link.Phase = 9;
  r.m.Account.Busy = true;
  r.build();
  EXPECT_EQ(r.h.Find("acct-claim-wait").Text(), "Signing in…");
  EXPECT_TRUE(r.has("acct-code-big"));
  // Cancel still works although Busy is set, so the user can leave while the other device or the
  // service is slow.
  r.h.Click("acct-link-cancel");
  EXPECT_THAT(r.cmds.take(), ElementsAre("Cancel"));

  r.m.Account = {.Offered = true, .Step = 6, .WindowActive = true};
  r.m.Account.Link = {.Phase = 5};
  r.build();
  EXPECT_EQ(r.h.Find("acct-claim-rejected").Text(), "The other device rejected the link.");
  // No Stage is set, yet the mark is on step 2. The sharing side would fall back to step 1 in the
  // same case.
  EXPECT_EQ(r.h.Find("step-2").Label(), "Step 2 of 3: Check the code, stopped");
  // With phase 7 both fixed ending texts are absent; the reason has to come from Problem.
  r.m.Account.Link = {.Phase = 7};
  r.m.Account.Problem = 17;
  r.build();
  EXPECT_FALSE(r.has("acct-claim-rejected"));
  EXPECT_FALSE(r.has("acct-claim-ended"));
  // The sharing page uses the same button key, but there it sends LinkHost; here the retry starts
  // again at pasting a link.
  r.h.Click("acct-link-retry");
  r.h.Click("acct-link-close");
  EXPECT_THAT(r.cmds.take(), ElementsAre("LinkClaim", "Cancel"));
  r.m.Account = {.Offered = true, .Step = 4};
  r.build();
  EXPECT_EQ(r.set.acct.link, "");
}

TEST(AccountEmailChange, AddressThenPIN) {
  rig r;
  r.m.Account.Step = 3;
  // The overview is drawn first, so the focus request checked below comes from the mode change
  // alone, which moves the key from 300000 to 320000.
  r.build();
  r.m.Account.Mode = 2;
  r.build();
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "acct-newemail-field");
  r.h.Type("new@b.c");
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), ElementsAre("NewEmail new@b.c"));
  r.m.Account.Busy = true;
  r.build();
  EXPECT_EQ(r.h.Find("acct-newemail-send").Label(), "Sending…");
  EXPECT_FALSE(r.h.Find("acct-newemail-cancel").Disabled());

  r.m.Account.Busy = false;
  r.m.Account.EmailPhase = 1;
  r.m.Account.NewEmail = "new@b.c";
  r.build();
  r.h.Frame();
  EXPECT_TRUE(r.has("acct-newpin-email"));
  EXPECT_EQ(r.h.Focused(), "acct-newpin-field");
  r.h.Type("654321");
  r.m.Account.WindowActive = false;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-newpin-field").Node()->access.masked);
  r.m.Account.WindowActive = true;
  r.build();
  // This page types into the same accountView::pin as the sign-in page. The reset key differs
  // between the two, which clears the string on the way and keeps digits of one page out of the
  // other.
  EXPECT_EQ(r.set.acct.pin, "654321");
  EXPECT_FALSE(r.h.Find("acct-newpin-field").Node()->access.masked);
  r.m.Account.Busy = true;
  r.build();
  r.h.PressKey(key::Enter);
  EXPECT_THAT(r.cmds.take(), IsEmpty());
  EXPECT_EQ(r.h.Find("acct-newpin-ok").Label(), "Signing in…");
  // Unlike the address phase above, where cancel stayed usable while sending, checking the PIN
  // turns off cancel too.
  for (auto k : {"acct-newpin-ok", "acct-newpin-back", "acct-newpin-cancel"})
    EXPECT_TRUE(r.h.Find(k).Disabled()) << k;
  r.m.Account.Busy = false;
  r.build();
  r.h.Click("acct-newpin-ok");
  r.h.Click("acct-newpin-back");
  EXPECT_THAT(r.cmds.take(), ElementsAre("NewPIN 654321", "BackEmail"));
  // Back to the address phase: the typed address is gone.
  r.m.Account.EmailPhase = 0;
  r.build();
  EXPECT_EQ(r.set.acct.newEmail, "");
  // Confirmed: the overview with the notice.
  r.m.Account.Mode = 0;
  r.m.Account.Notice = 3;
  r.build();
  EXPECT_EQ(r.h.Find("acct-notice").AllText(),
            "Your email address changed. Sonavel signed out your other devices.");
}

TEST(AccountDeletePage, CancelIsTheFilledChoice) {
  rig r;
  r.m.Account.Step = 3;
  r.m.Account.Mode = 3;
  r.build();
  EXPECT_TRUE(r.has("acct-delete-card"));
  EXPECT_EQ(r.h.Find("acct-delete-ok").Label(), "Delete account permanently");
  r.h.Click("acct-delete-ok");
  r.h.Click("acct-delete-cancel");
  EXPECT_THAT(r.cmds.take(), ElementsAre("ConfirmDelete", "Close"));
  // While the deletion runs, cancel goes off together with the delete button, unlike on the
  // linking pages, where it stays usable.
  r.m.Account.Busy = true;
  r.build();
  EXPECT_TRUE(r.h.Find("acct-delete-ok").Disabled());
  EXPECT_TRUE(r.h.Find("acct-delete-cancel").Disabled());
  EXPECT_EQ(r.h.Find("acct-delete-ok").Label(), "Deleting…");
  // The finished deletion arrives as a fresh signed-out state; Notice alone carries the result
  // over to the offer card.
  r.m.Account = {.Offered = true, .Step = 0, .Notice = 1};
  r.build();
  EXPECT_EQ(r.h.Find("acct-notice").AllText(), "Your account is deleted.");
}

// Key states as pictures, light English and dark Russian at 720 × 520.
TEST(AccountGoldenTest, KeyStates) {
  // The link's expiry shows in local time: pin the zone for the pictures.
  setenv("TZ", "UTC", 1);
  // setenv changes only the environment; tzset makes the C library apply it. The zone stays set
  // for the rest of the process, so tests that run later in it see UTC as well.
  tzset();
  struct state {
    const char* name;
    // Takes the whole rig, not just the model, because one state, the synced-data page, is opened
    // through accountView.
    std::function<void(rig&)> set;
  };
  const state states[] = {
      {"offer", [](rig&) {}},
      {"pin-problem",
       [](rig& r) {
         r.m.Account.Step = 2;
         r.m.Account.Email = "you@example.com";
         r.m.Account.Problem = 5;
         r.m.Account.WaitSeconds = 7;
       }},
      {"signedin",
       [](rig& r) {
         AccountState& a = r.m.Account;
         a.Step = 3;
         a.Code = "K7QX-42PA";
         a.Persisted = true;
         a.DevicesLoaded = true;
         a.Sync = {.Offered = true, .Active = true, .Pending = 2};
         a.Devices = {{.ID = "d1", .Label = "Laptop", .Current = true},
                      {.ID = "d2", .Label = "Phone", .LastSeen = kNow}};
       }},
      {"linkhost-copied",
       [](rig& r) {
         AccountState& a = r.m.Account;
         a.Step = 3;
         a.Mode = 1;
         // The remaining seconds and the clock time both appear in the picture. They stay the same
         // from run to run because kNow and the time zone are fixed.
         a.Link = {.Phase = 2,
                   .ExpiresAt = kNow + 42s,
                   .Stage = 2,
                   .URL = AccountLinkText("https://link.example/l#AAAAAAAAAAAAAAAAAAAAAA")};
       }},
      {"linkhost-compare",
       [](rig& r) {
         AccountState& a = r.m.Account;
         a.Step = 3;
         a.Mode = 1;
         a.Link = {.Phase = 3, .Code = "4821", .Label = "Kitchen PC", .Stage = 3};
       }},
      {"claim-wait",
       [](rig& r) {
         r.m.Account.Step = 5;
         r.m.Account.Link = {.Phase = 8, .Code = "4821"};
       }},
      {"delete",
       [](rig& r) {
         r.m.Account.Step = 3;
         r.m.Account.Mode = 3;
       }},
      {"synced-data",
       [](rig& r) {
         r.m.Account.Sync.Offered = true;
         r.set.acct.page = 1;
       }},
  };
  for (const state& st : states) {
    // Theme and language change together, so each state has two pictures, not four. The name of
    // the state is part of the file name, so renaming a row also means renaming its pictures.
    for (bool dark : {false, true}) {
      const std::string path =
          std::string("testdata/account-") + st.name + (dark ? "-dark-ru" : "-light-en") + ".png";
      SCOPED_TRACE(path);
      rig r;
      r.h.Resize({720, 520});
      r.h.SetLanguage(dark ? "ru" : "en");
      r.h.SetTheme(dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
      // The first frame shows the signed-out card, the second takes over the state with its reset
      // and focus request, and the third is drawn with the focus settled. Comparing earlier could
      // catch the page halfway through the change.
      r.build();
      st.set(r);
      r.build();
      r.build();
      EXPECT_TRUE(testkit::MatchesGolden(r.h.Render(), path));
    }
  }
}

}  // namespace
}  // namespace sonavel::ui
