// The account section of the whole program on a private X server, against
// the loopback fake service: keyboard sign-in with the session in a real
// GNOME Keyring (never in a file), a restart that stays signed in, the
// warning without a Secret Service, a refused PIN request heard by a screen
// reader once, the PIN masked while the window lacks the focus, a second
// installation joining with a link the first one copies, approves or rejects,
// and where the keyboard focus goes as the account's questions and pages
// open and close (the account statistics reset's among them, in English and
// Russian).
//
// Every installation has its own home, session bus (with its keyring) and
// accessibility bus; all share one X server and one fake (atspi_road.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/client.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "library/partition.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using namespace std::chrono_literals;
using namespace road;
using ::sonavel::testing::AtspiStack;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::RunProgram;
using ::testing::HasSubstr;

class AccountRoad : public FocusingRoad {
 protected:
  void SetUp() override {
    for (const char* p : {"xclip", "secret-tool", "gnome-keyring-daemon"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    auto svc = fake::FakeService::Start({.clock = &clock_});
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    svc_ = std::move(*svc);
    // Links name the web host the program accepts.
    svc_->Accounts().SetWebHost(std::string(account::ProductWebHost()));
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    std::vector<std::pair<std::string, std::string>> env = {
        {"SONAVEL_TEST_SERVICE_ORIGIN", svc_->Origin()},
        {"SONAVEL_TEST_SERVICE_CA", svc_->CaFile().string()},
        {"SONAVEL_ACCOUNT_SYNC", sync_ ? "1" : "0"}};
    if (russian_) {
      env.push_back({"LANG", "ru_RU.UTF-8"});
      env.push_back({"LC_ALL", "ru_RU.UTF-8"});
    }
    return env;
  }

  // The section shows once the service said it offers accounts.
  Win openAccount(Device& d) { return openSection(d, "Account"); }

  // Keyboard only, with the PIN the fake sent. The settings window.
  Win signIn(Device& d, const std::string& email) {
    return signInWith(d, email, [&] {
      std::optional<std::string> pin = svc_->Accounts().Pin(email);
      EXPECT_TRUE(pin.has_value());
      return pin.value_or("000000");
    });
  }

  // The session item the program keeps in its keyring; empty when none.
  std::string storedSession(Device& d) {
    auto r = RunProgram({.argv = {"secret-tool", "lookup", "service", "app.sonavel.Sonavel.account",
                                  "account", "session"},
                         .env = {{"DBUS_SESSION_BUS_ADDRESS", d.bus()}}},
                        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  // The podcast settings, the section above the account's: reached from
  // the account section, which shows once the availability check answered
  // (the section list is complete by then).
  void openPodcasts(Device& d) {
    const Win win = openAccount(d);
    keys(win, {"Up"});
    waitFor(
        d, [](const json& n) { return named(n, "Podcasts") && hasState(n, "selected"); },
        "the section Podcasts");
  }

  // Signs `host` in, then lets `joiner` paste the link `host` copied: both
  // show the comparison code. Returns the link.
  std::string linkUpToTheCodes(Device& host, Device& joiner, std::string& code) {
    start(host);
    start(joiner);
    signIn(host, "host@example.com");
    press(host, "Link a new device");
    press(host, "Copy");
    const std::string copiedLine = "Link copied. Open it on the other device within";
    const json shown = waitText(host, copiedLine);
    const std::string said = shown.is_object() ? shown.value("name", "") : "";
    // The copied block counts down to the link's end.
    waitFor(
        host,
        [&](const json& n) {
          const std::string now = n.value("name", "");
          return now.starts_with(copiedLine) && now != said;
        },
        "the copied block counting down");
    std::string link = clipboard();
    EXPECT_THAT(link, ::testing::StartsWith("https://" + std::string(account::ProductWebHost()) +
                                            "/link#"));
    shot("link-host-copied");
    // From here on, what a screen reader hears on the sharing side.
    auto heard = host.a11y->Listen({"--app", "sonavel", "--events", "object:announcement",
                                    "--count", "2", "--timeout", "500"});
    EXPECT_TRUE(heard.has_value()) << heard.error().Text();
    if (heard) heardHost_.emplace(std::move(*heard));

    const Win jwin = openAccount(joiner);
    press(joiner, "Link from another device");
    waitFocused(joiner, "Link");
    keys(jwin, {"ctrl+v"});
    waitFor(
        joiner, [&](const json& n) { return named(n, "Link") && n.value("text", "") == link; },
        "the pasted link");
    keys(jwin, {"Return"});
    json caption = waitNamed(joiner, "Check the code");
    (void)caption;
    auto fourDigits = [](const json& n) {
      std::string s = n.value("name", "");
      return s.size() == 4 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    json jc = waitFor(joiner, fourDigits, "the comparison code");
    waitNamed(host, "A new device asks to join");
    json hc = waitFor(host, fourDigits, "the comparison code");
    EXPECT_EQ(jc.value("name", ""), hc.value("name", ""));
    code = hc.value("name", "");
    shot("link-codes");
    return link;
  }

  // What the sharing side announced since its link was copied.
  std::vector<std::string> hostHeard() {
    std::vector<std::string> said;
    if (!heardHost_) return said;
    for (const json& e : AtspiStack::Events(*heardHost_, kLimit))
      said.push_back(e.value("data", ""));
    return said;
  }

  base::FakeClock clock_{base::SystemClock().Now()};
  bool sync_ = false;     // account sync runs for the next start
  bool russian_ = false;  // the next start speaks Russian (its locale)
  std::optional<ChildPeer> heardHost_;
  std::unique_ptr<fake::FakeService> svc_;
};

TEST_F(AccountRoad, KeyboardSignInKeepsTheSessionInTheKeyringAcrossARestart) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  signIn(d, "listener@example.com");
  std::optional<std::string> account = svc_->Accounts().AccountOf("listener@example.com");
  ASSERT_TRUE(account.has_value());
  std::string code = svc_->Accounts().CodeOf(*account).value_or("?");
  waitNamed(d, code);
  waitNamed(d, "This device");
  json t = tree(d);
  EXPECT_EQ(FindIn(t, [](const json& n) { return named(n, "Account code"); }) != nullptr, true);
  EXPECT_EQ(FindIn(t,
                   [](const json& n) {
                     return n.value("name", "").find("system secret store") != std::string::npos;
                   }),
            nullptr);
  shot("signed-in");

  // The session is the keyring's, never a file's.
  std::string session = storedSession(d);
  EXPECT_THAT(session, HasSubstr(*account));
  json rec = json::parse(session, nullptr, false);
  ASSERT_TRUE(rec.is_object()) << session;
  const std::string refresh = rec.value("refresh", "");
  ASSERT_FALSE(refresh.empty());
  for (const auto& e : fs::recursive_directory_iterator(d.home.Path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_THAT(readAll(e.path()), ::testing::Not(HasSubstr(refresh))) << e.path();
  }
  std::vector<fake::Device> devices = svc_->Accounts().Devices(*account);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].label, "Sonavel on Linux");

  // A later run finds the session and stays signed in.
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(start(d));
  openAccount(d);
  waitNamed(d, "Signed in");
  waitNamed(d, code);
  EXPECT_EQ(svc_->Accounts().Devices(*account).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The account's podcast sync offer reaches the program: signed in where the
// service offers account sync and podcast sync, the podcast settings say
// that follows sync; once the service stops offering podcast sync, a later
// start says they stay on this computer.
TEST_F(AccountRoad, ThePodcastSettingsFollowTheAccountsPodcastSyncOffer) {
  const std::string synced =
      "Follows, positions, and played episodes sync with your account. Downloads stay on "
      "this device.";
  const std::string local = "Subscriptions, positions, and downloads stay only on this computer.";
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  signIn(d, "pods@example.com");
  ASSERT_NO_FATAL_FAILURE(quit(d));

  // Started again, still signed in: the availability check's report opens
  // the podcast sync gate.
  ASSERT_NO_FATAL_FAILURE(start(d));
  openPodcasts(d);
  waitText(d, synced);
  shot("podcasts-sync-on");
  ASSERT_NO_FATAL_FAILURE(quit(d));

  fake::Features f = svc_->Accounts().GetFeatures();
  f.podcastSync = false;
  svc_->Accounts().SetFeatures(f);
  ASSERT_NO_FATAL_FAILURE(start(d));
  openPodcasts(d);
  waitText(d, local);
  EXPECT_EQ(FindIn(tree(d),
                   [&](const json& n) {
                     return n.value("name", "").find("sync with your account") != std::string::npos;
                   }),
            nullptr);
  shot("podcasts-sync-off");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_F(AccountRoad, WithoutASecretServiceTheSignedInPageWarns) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  signIn(d, "nokeys@example.com");
  waitText(d,
           "The system secret store is not available. You stay signed in until you quit "
           "Sonavel.");
  shot("signed-in-without-keyring");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_F(AccountRoad, ARefusedPINRequestIsHeardOnceAndTheTypedPINHidesWithoutTheFocus) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  const Win win = openAccount(d);
  waitNamed(d, "Sonavel account");
  keys(win, {"Tab"});
  waitFocused(d, "Sign in");
  keys(win, {"Return"});
  waitFocused(d, "Email address");
  ASSERT_TRUE(svc_->Fail("account.pin", fake::Fault::Status(429).RetryAfter(7s)).has_value());
  auto heard = d.a11y->Listen(
      {"--app", "sonavel", "--events", "object:announcement", "--count", "2", "--timeout", "500"});
  ASSERT_TRUE(heard.has_value()) << heard.error().Text();
  type(win, "listener@example.com");
  keys(win, {"Return"});
  waitNamed(d, "Too many requests. Try again in 7 s.");
  shot("pin-request-refused");
  // Another problem ends the listening: the first one was heard once.
  keys(win, {"ctrl+a", "BackSpace"});
  type(win, "not-an-address");
  keys(win, {"Return"});
  waitNamed(d, "Enter a valid email address.");
  std::vector<json> events = AtspiStack::Events(*heard, kLimit);
  std::vector<std::string> said;
  for (const json& e : events) said.push_back(e.value("data", ""));
  EXPECT_THAT(said, ::testing::ElementsAre("Too many requests. Try again in 7 s.",
                                           "Enter a valid email address."));

  // The PIN reads in clear only while the settings window has the focus.
  keys(win, {"ctrl+a", "BackSpace"});
  type(win, "listener@example.com");
  keys(win, {"Return"});
  waitFocused(d, "PIN");
  type(win, "123");
  waitFor(
      d, [](const json& n) { return named(n, "PIN") && n.value("text", "") == "123"; },
      "the PIN in clear");
  shot("pin-in-clear");
  keys(Win{&d, "Sonavel"}, {"shift"});
  json masked = waitFor(
      d,
      [](const json& n) {
        return named(n, "PIN") && n.value("role", "") == "password text" &&
               n.value("text", "").find("123") == std::string::npos;
      },
      "the PIN masked");
  shot("pin-masked");
  keys(win, {"shift"});
  waitFor(
      d, [](const json& n) { return named(n, "PIN") && n.value("text", "") == "123"; },
      "the PIN in clear again");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_F(AccountRoad, ASecondInstallationJoinsWithTheCopiedLinkOnceApproved) {
  Device a{.name = "A"}, b{.name = "B"};
  std::string code;
  std::string link = linkUpToTheCodes(a, b, code);
  ASSERT_FALSE(::testing::Test::HasFailure());
  press(a, "Approve");
  waitNamed(a, "The new device can sign in now.");
  waitNamed(b, "Signed in");
  shot("link-approved");
  // The codes' step was heard once, then the last one.
  EXPECT_THAT(hostHeard(), ::testing::ElementsAre("Step 3 of 4: Compare the codes, current",
                                                  ::testing::StartsWith("Step 4 of 4")));

  // B is in A's account as a device of its own, with its session in its
  // own keyring; the link left A's clipboard.
  std::optional<std::string> account = svc_->Accounts().AccountOf("host@example.com");
  ASSERT_TRUE(account.has_value());
  waitNamed(b, svc_->Accounts().CodeOf(*account).value_or("?"));
  json sa = json::parse(storedSession(a), nullptr, false);
  json sb = json::parse(storedSession(b), nullptr, false);
  ASSERT_TRUE(sa.is_object() && sb.is_object());
  EXPECT_EQ(sb.value("account", ""), *account);
  EXPECT_NE(sb.value("device", ""), sa.value("device", ""));
  EXPECT_EQ(svc_->Accounts().Devices(*account).size(), 2u);
  EXPECT_NE(clipboard(), link);
  ASSERT_NO_FATAL_FAILURE(quit(b));
  ASSERT_NO_FATAL_FAILURE(quit(a));
}

TEST_F(AccountRoad, ARejectedJoinTellsTheOtherDeviceAndKeepsWhatTheUserCopied) {
  Device a{.name = "A"}, b{.name = "B"};
  std::string code;
  std::string link = linkUpToTheCodes(a, b, code);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Meanwhile the user copies a text of their own.
  auto own = ChildPeer::Start({.argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"},
                               .env = {{"DISPLAY", x_->Display()}},
                               .input = "a note of my own"});
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (clipboard() != "a note of my own" && std::chrono::steady_clock::now() < giveUp) {
  }
  press(a, "Reject");
  waitNamed(a, "You rejected the new device.");
  waitNamed(b, "The other device rejected the link.");
  EXPECT_THAT(hostHeard(), ::testing::ElementsAre("Step 3 of 4: Compare the codes, current",
                                                  "Step 3 of 4: Compare the codes, stopped"));
  shot("link-rejected");
  EXPECT_EQ(clipboard(), "a note of my own");
  std::optional<std::string> account = svc_->Accounts().AccountOf("host@example.com");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(svc_->Accounts().Devices(*account).size(), 1u);
  EXPECT_TRUE(storedSession(b).empty());
  ASSERT_NO_FATAL_FAILURE(quit(b));
  ASSERT_NO_FATAL_FAILURE(quit(a));
}

TEST_F(AccountRoad, DevicesEmailChangeAndDeletionRunAgainstTheService) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  const Win win = signIn(d, "owner@example.com");
  std::optional<std::string> account = svc_->Accounts().AccountOf("owner@example.com");
  ASSERT_TRUE(account.has_value());
  const std::string self = svc_->Accounts().Devices(*account).at(0).id;

  // Another device's row: a lost answer while it is still listed, then
  // its sign-out.
  ASSERT_TRUE(svc_->Accounts().SignIn("owner@example.com", "Phone").has_value());
  press(d, "Refresh");
  waitNamed(d, "Sign out Phone");
  ASSERT_TRUE(svc_->Fail("account.revoke", fake::Fault::Status(502)).has_value());
  press(d, "Sign out Phone");
  waitNamed(d, "No answer from the service. The device is still in the list. Try again.");
  press(d, "Sign out Phone");
  waitGone(d, "Sign out Phone");
  std::vector<fake::Device> devs = svc_->Accounts().Devices(*account);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_TRUE(devs[1].revoked);

  // An old sign-in: the change asks who it is first.
  svc_->Accounts().AgeSignIn(self, 2h);
  clock_.Advance(31s);  // a new PIN may be asked for the same address
  press(d, "Change email");
  waitFocused(d, "New email address");
  type(win, "new@example.com");
  keys(win, {"Return"});
  waitNamed(d, "Confirm it is you");
  waitFocused(d, "Email address");
  type(win, "owner@example.com");
  keys(win, {"Return"});
  waitFocused(d, "PIN");
  type(win, svc_->Accounts().Pin("owner@example.com").value_or("000000"));
  keys(win, {"Return"});
  waitNamed(d, "new@example.com");
  waitFocused(d, "PIN");
  type(win, svc_->Accounts().Pin("new@example.com").value_or("000000"));
  keys(win, {"Return"});
  waitNamed(d, "Your email address changed. Sonavel signed out your other devices.");
  EXPECT_EQ(svc_->Accounts().EmailOf(*account).value_or(""), "new@example.com");
  shot("email-changed");

  press(d, "Delete account");
  waitNamed(d, "Delete your account?");
  shot("delete-account");
  press(d, "Delete account permanently");
  waitNamed(d, "Your account is deleted.");
  waitNamed(d, "Sonavel account");
  shot("account-deleted");
  EXPECT_TRUE(svc_->Accounts().Deleted(*account));
  EXPECT_TRUE(storedSession(d).empty());
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The keyboard alone through the account's question and pages, a screen
// reader told at each step where the focus is: the sign-out question
// (changes wait to sync) takes it on its Cancel, which gives it back to
// "Sign out"; the e-mail change, once confirmed, gives it back to "Change
// email"; the delete page takes it on its Cancel, which gives it back to
// "Delete account"; the deletion done, "Sign in" of the signed-out card has
// it.
TEST_F(AccountRoad, TheFocusGoesToEachQuestionAndPageAndBackToWhatOpenedIt) {
  Device d{.name = "A"};
  // A guest station the first sign-in takes into the account, which the
  // service refuses to take: the change waits.
  {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto cs = (*store)->SaveCustomStation({.Name = "Mine", .InputURL = refusedOrigin() + "/a.mp3"});
    ASSERT_TRUE(cs.has_value()) << cs.error().Text();
    ASSERT_TRUE((*store)->AddFavorite(cs->ID, {.Name = "Mine"}).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::Status(503), 100000),
              ::sonavel::testing::IsOk());
  sync_ = true;
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d));
  const Win win = signIn(d, "focus@example.com");
  ASSERT_TRUE(svc_->WaitForRequests("sync.push", 1, kLimit).has_value());
  waitText(d,
           "Sonavel cannot reach the service. Your changes stay on this device. Sonavel tries "
           "again.");

  // An opener reached by Tab and pressed: the element that takes the
  // focus, with its name and what it says of the question; a key then,
  // and the element that has the focus after it, with its name.
  auto open = [&](const std::string& opener, const std::string& first, const std::string& name,
                  const std::string& says) {
    ASSERT_TRUE(tabTo(win, opener, 40)) << "Tab never reached " << opener;
    before();
    keys(win, {"Return"});
    json f = landed(d, first, "what " + opener + " opened");
    ASSERT_FALSE(f.is_null());
    EXPECT_EQ(f.value("name", ""), name);
    EXPECT_THAT(f.value("description", ""), ::testing::StartsWith(says));
    shot("focus-" + first);
  };
  auto answer = [&](const std::string& key, const std::string& back, const std::string& name) {
    before();
    keys(win, {key});
    json b = landed(d, back, "after " + key);
    ASSERT_FALSE(b.is_null());
    EXPECT_EQ(b.value("name", ""), name);
  };

  // The sign-out question, cancelled: still signed in.
  ASSERT_NO_FATAL_FAILURE(
      open("acct-signout", "acct-signout-cancel", "Cancel", "Changes not synced yet: "));
  ASSERT_NO_FATAL_FAILURE(answer("Return", "acct-signout", "Sign out"));
  EXPECT_FALSE(storedSession(d).empty()) << "Cancel signed out";

  // The e-mail change, its PIN confirmed by Enter in the field.
  ASSERT_NO_FATAL_FAILURE(open("acct-chgmail", "acct-newemail-field", "New email address", ""));
  type(win, "moved@example.com");
  keys(win, {"Return"});
  waitFocused(d, "PIN");
  type(win, svc_->Accounts().Pin("moved@example.com").value_or("000000"));
  ASSERT_NO_FATAL_FAILURE(answer("Return", "acct-chgmail", "Change email"));
  waitNamed(d, "Your email address changed. Sonavel signed out your other devices.");

  // The delete page, cancelled; opened again, its Cancel, the deletion
  // from there, which signs this device out: "Sign in" of the signed-out
  // card.
  ASSERT_NO_FATAL_FAILURE(
      open("acct-delete", "acct-delete-cancel", "Cancel", "Delete your account?"));
  ASSERT_NO_FATAL_FAILURE(answer("Return", "acct-delete", "Delete account"));
  ASSERT_NO_FATAL_FAILURE(
      open("acct-delete", "acct-delete-cancel", "Cancel", "Delete your account?"));
  keys(win, {"Tab"});
  ASSERT_FALSE(waitFocused(d, "Delete account permanently").is_null());
  ASSERT_NO_FATAL_FAILURE(answer("Return", "acct-start", "Sign in"));
  waitNamed(d, "Your account is deleted.");
  shot("focus-account-deleted");
  heard_->Stop();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The account statistics reset at the foot of the statistics page, by the
// keyboard alone, a screen reader told where the focus is, in English and
// then in Russian: the question's Cancel takes the focus as it opens and
// says what it answers; Cancel gives it back to the button. Asked again and
// confirmed, the progress line holds it while the service has not answered
// (the reset waits on it), and the button has it again once it shows with
// the result line.
TEST_F(AccountRoad, TheStatisticsResetQuestionTakesTheFocusAndGivesItBack) {
  struct language {
    std::string section, window, reset, cancel, question, confirm, running, done;
  };
  const language english{
      "Statistics",
      "Settings",
      "Reset account statistics",
      "Cancel",
      "This clears the listening statistics of your account on all your devices. Time that a "
      "device did not send yet is dropped when the device learns about the reset.",
      "Reset all account statistics",
      "Resetting statistics…",
      "Statistics were reset."};
  const language russian{
      "Статистика",
      "Настройки",
      "Сбросить статистику аккаунта",
      "Отмена",
      "Это очистит статистику прослушивания вашего аккаунта на всех устройствах. Время, которое "
      "устройство ещё не отправило, отбрасывается, когда устройство узнаёт о сбросе.",
      "Сбросить всю статистику аккаунта",
      "Сброс статистики…",
      "Статистика сброшена."};
  Device d{.name = "A"};
  sync_ = true;
  ASSERT_NO_FATAL_FAILURE(start(d));
  signIn(d, "stats@example.com");
  ASSERT_NO_FATAL_FAILURE(quit(d));

  for (const language* l : {&english, &russian}) {
    SCOPED_TRACE(l->section);
    russian_ = l == &russian;
    ASSERT_NO_FATAL_FAILURE(start(d));
    ASSERT_NO_FATAL_FAILURE(listenFocus(d));
    const Win win = openSection(d, l->section, l->window);
    waitNamed(d, l->reset);
    const std::string lang = russian_ ? "-ru" : "";

    // Asked and cancelled.
    ASSERT_TRUE(tabTo(win, "sync-stats-reset", 80)) << "Tab never reached the reset";
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    json no = landed(d, "sync-stats-reset-cancel", "the Cancel of the question");
    ASSERT_FALSE(no.is_null());
    EXPECT_EQ(no.value("name", ""), l->cancel);
    // What it answers is what a screen reader says of it, once.
    EXPECT_EQ(no.value("description", ""), l->question);
    shot("stats-reset-focus-cancel" + lang);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    json back = landed(d, "sync-stats-reset", "the button after Cancel");
    ASSERT_FALSE(back.is_null());
    EXPECT_EQ(back.value("name", ""), l->reset);

    // Asked again and confirmed, the service's answer held.
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    ASSERT_FALSE(landed(d, "sync-stats-reset-cancel", "the Cancel asked again").is_null());
    keys(win, {"Tab"});
    ASSERT_FALSE(waitFocused(d, l->confirm).is_null());
    ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::Stall()), ::sonavel::testing::IsOk());
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    ASSERT_THAT(svc_->WaitForStalls(1, kLimit), ::sonavel::testing::IsOk());
    json line = landed(d, "sync-stats-reset-line", "the progress line");
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line.value("name", ""), l->running);
    shot("stats-reset-focus-running" + lang);
    before();
    svc_->Release();
    waitNamed(d, l->done);
    json again = landed(d, "sync-stats-reset", "the button after the reset");
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again.value("name", ""), l->reset);
    shot("stats-reset-focus-done" + lang);
    heard_->Stop();
    ASSERT_NO_FATAL_FAILURE(quit(d));
  }
}

TEST_F(AccountRoad, ALinkParksEndsOnBothSidesAndRunsIntoTheQuota) {
  Device a{.name = "A"}, b{.name = "B"};
  std::string code;
  linkUpToTheCodes(a, b, code);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // "Back" parks the open link behind the signed-in page; it comes back.
  press(a, "Back");
  waitNamed(a, "A device link is still open. Continue linking to finish it.");
  json change = waitNamed(a, "Change email");
  EXPECT_FALSE(hasState(change, "enabled")) << change.dump();
  press(a, "Continue linking a device");
  waitNamed(a, "A new device asks to join");
  std::optional<std::string> account = svc_->Accounts().AccountOf("host@example.com");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(svc_->Accounts().Links(*account).size(), 1u);

  // The link runs out at the service: the joining side, polling, says so;
  // the sharing side learns it when it approves.
  clock_.Advance(11min);
  waitText(b,
           "The link ended. A link works for about 60 seconds after you create it. Create a "
           "new link on the other device.");
  press(a, "Approve");
  waitText(a,
           "The link ended. A link works for about 60 seconds after you create it. Create a "
           "new link if you still need one.");
  shot("link-ended");

  // No link may be open: the service's quota answers a new one.
  svc_->Accounts().SetLinkQuota(0);
  press(a, "Create a new link");
  waitNamed(a, "Three links are open already. Wait a few minutes.");
  EXPECT_TRUE(storedSession(b).empty());
  ASSERT_NO_FATAL_FAILURE(quit(b));
  ASSERT_NO_FATAL_FAILURE(quit(a));
}

}  // namespace
}  // namespace sonavel::startup
