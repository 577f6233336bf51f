// The account section of the whole program on a private X server, against
// the loopback fake service: keyboard sign-in with the session in a real
// GNOME Keyring (never in a file), a restart that stays signed in, the
// warning without a Secret Service, a refused PIN request heard by a screen
// reader once, the PIN masked while the window lacks the focus, and a second
// installation joining with a link the first one copies, approves or rejects.
//
// Every installation has its own home, session bus (with its keyring) and
// accessibility bus; all share one X server and one fake. What the screens
// show is read the way a screen reader reads it (pyatspi); screenshots go to
// $SONAVEL_TEST_SHOTS when it names a folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/keyring_util.h"
#include "framework/testkit/xvfb.h"
#include "testing/atspi.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using namespace std::chrono_literals;
using ::sonavel::testing::AtspiStack;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using ::testing::HasSubstr;
using json = nlohmann::json;

// Only a broken run takes this long; every wait ends on what it waits for.
constexpr auto kLimit = 90s;

// The first element of `tree` (depth first) that `pred` accepts.
const json* findIn(const json& tree, const std::function<bool(const json&)>& pred) {
  if (!tree.is_object()) return nullptr;
  if (pred(tree)) return &tree;
  auto kids = tree.find("children");
  if (kids == tree.end()) return nullptr;
  for (const json& c : *kids)
    if (const json* hit = findIn(c, pred)) return hit;
  return nullptr;
}

bool named(const json& n, std::string_view name) { return n.value("name", "") == name; }

bool hasState(const json& n, std::string_view state) {
  auto st = n.find("states");
  if (st == n.end()) return false;
  for (const json& s : *st)
    if (s.get<std::string>() == state) return true;
  return false;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One installation of the program: its own home, buses and keyring.
struct Device {
  std::string name;
  TempDir home, runtime, keyHome;
  std::optional<AtspiStack> a11y;
  std::optional<account::testutil::Keyring> keyring;  // none: no Secret Service
  std::optional<ChildPeer> prog;
  std::string bus() const { return keyring ? keyring->Address() : a11y->SessionAddress(); }
};

// A window of one installation, by its title.
struct Win {
  Device* d;
  std::string title;
};

class AccountRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xdotool", "xclip", "secret-tool", "gnome-keyring-daemon"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto probe = AtspiStack::Start();
    if (!probe && base::Is(probe.error(), ::sonavel::testing::ErrNoAtspi)) {
      GTEST_SKIP() << probe.error().Text();
    }
    auto x = framework::testkit::Xvfb::Start({.width = 1280, .height = 800});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    auto svc = fake::FakeService::Start({.clock = &clock_});
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    svc_ = std::move(*svc);
    // Links name the web host the program accepts.
    svc_->Accounts().SetWebHost(std::string(account::ProductWebHost()));
  }

  // Starts the program of `d` (its buses first, on the first start) and
  // waits for its first painted frame.
  void start(Device& d, bool secretService = true) {
    if (!d.a11y) {
      auto a = AtspiStack::Start();
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      d.a11y.emplace(std::move(*a));
      if (secretService) {
        auto k = account::testutil::Keyring::Start(d.keyHome.Path());
        ASSERT_TRUE(k.has_value()) << k.error().Text();
        d.keyring.emplace(std::move(*k));
      }
      ::chmod(d.runtime.Path().c_str(), 0700);
    }
    const fs::path h = d.home.Path();
    ::sonavel::testing::Command cmd{.argv = {SONAVEL_PROGRAM},
                                    .env = {{"DISPLAY", x_->Display()},
                                            {"XDG_RUNTIME_DIR", d.runtime.Path().string()},
                                            {"HOME", h.string()},
                                            {"XDG_CONFIG_HOME", (h / "config").string()},
                                            {"XDG_DATA_HOME", (h / "data").string()},
                                            {"XDG_CACHE_HOME", (h / "cache").string()},
                                            {"XDG_STATE_HOME", (h / "state").string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", d.bus()},
                                            {"AT_SPI_BUS_ADDRESS", d.a11y->BusAddress()},
                                            {"LANG", "C.UTF-8"},
                                            {"LANGUAGE", ""},
                                            {"LC_ALL", ""},
                                            {"SONAVEL_ACCOUNT_SYNC", "0"},
                                            {"SONAVEL_TEST_MARKS", "1"},
                                            {"SONAVEL_TEST_SERVICE_ORIGIN", svc_->Origin()},
                                            {"SONAVEL_TEST_SERVICE_CA", svc_->CaFile().string()}}};
    auto p = ChildPeer::Start(std::move(cmd), {.output = "painted"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    d.prog.emplace(std::move(*p));
    // Without a tray the program explains itself in a message box, which
    // takes the keyboard when it shows; the boxes of those started earlier
    // are answered, so each has its panel and this one its box as well.
    ++running_;
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", running_ + 1, kLimit));
    // The box takes the keyboard at some moment after it is mapped, which
    // on a loaded machine may come after a key meant for the panel: answer
    // it first.
    const std::string panel = window(d, "Sonavel");
    ASSERT_FALSE(panel.empty());
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name", "^Sonavel$"});
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    for (const std::string& box : *all) {
      if (box == panel) continue;
      auto ok = xdo({"windowfocus", "--sync", box, "key", "Return"});
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    }
  }

  // Ctrl+Q in the panel ends the program with status 0.
  void quit(Device& d) {
    ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+q"}));
    auto st = d.prog->Wait(kLimit);
    ASSERT_TRUE(st.has_value()) << d.prog->Stderr();
    EXPECT_EQ(*st, 0) << d.prog->Stderr();
    d.prog.reset();
    --running_;
  }

  base::Result<::sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return ::sonavel::testing::Xdo(x_->Display(), std::move(args), kLimit);
  }

  // The visible window of `d`'s program titled `title` (the tallest, when
  // several are: the panel rather than a message box).
  std::string window(Device& d, const std::string& title) {
    auto r = ::sonavel::testing::XdoSearchTallest(
        x_->Display(),
        {"--all", "--sync", "--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name",
         "^" + title + "$"},
        kLimit);
    EXPECT_TRUE(r.has_value()) << "no window " << title << " of " << d.prog->Pid() << ": "
                               << r.error().Text();
    return r.value_or("");
  }

  // Gives the window the keyboard and runs the xdotool command `then` on
  // it. The window is looked up anew for each run: the toolkit may replace a
  // window it has just shown, so a command that lost that race runs again.
  void drive(const Win& w, std::vector<std::string> then) {
    auto r = ::sonavel::testing::XdoOnWindow(
        x_->Display(), [&] { return window(*w.d, w.title); },
        [&](const std::string& id) {
          std::vector<std::string> args = {"mousemove", "--window",    id,       "20",
                                           "20",        "windowfocus", "--sync", id};
          args.insert(args.end(), then.begin(), then.end());
          return args;
        },
        kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << "keys to " << w.title << ": " << r->err;
  }
  void keys(const Win& w, std::vector<std::string> ks) {
    ks.insert(ks.begin(), {"key", "--clearmodifiers"});
    drive(w, std::move(ks));
  }
  void type(const Win& w, const std::string& text) { drive(w, {"type", "--clearmodifiers", text}); }

  // The program's accessible tree as a screen reader reads it.
  json tree(Device& d) {
    auto r = d.a11y->Client({"tree", "--app", "sonavel"});
    return r ? *r : json();
  }

  // Waits until the tree holds an element `pred` accepts; that element.
  json waitFor(Device& d, const std::function<bool(const json&)>& pred, const std::string& what) {
    // After a failure the flow is off its road: the later waits would
    // only wait out their limits.
    if (HasFailure()) return json();
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    json last;
    while (std::chrono::steady_clock::now() < giveUp) {
      last = tree(d);
      if (const json* hit = findIn(last, pred)) return *hit;
    }
    // What had the focus, and the whole tree beside the screenshots.
    std::string focused;
    if (const json* f = findIn(last, [](const json& n) { return hasState(n, "focused"); })) {
      focused = f->value("role", "") + " \"" + f->value("name", "") + "\"";
    }
    ADD_FAILURE() << d.name << ": never saw " << what << "; the focus on " << focused;
    if (const char* out = std::getenv("SONAVEL_TEST_SHOTS"); out && *out) {
      std::ofstream(fs::path(out) / (d.name + "-tree.json")) << last.dump(1);
    }
    shot(d.name + "-failed");
    return json();
  }
  json waitNamed(Device& d, std::string_view name) {
    return waitFor(
        d, [&](const json& n) { return named(n, name); }, "\"" + std::string(name) + "\"");
  }
  json waitFocused(Device& d, std::string_view name) {
    return waitFor(
        d, [&](const json& n) { return named(n, name) && hasState(n, "focused"); },
        "\"" + std::string(name) + "\" with the focus");
  }
  // Waits until nothing in the tree is named `name`.
  void waitGone(Device& d, std::string_view name) {
    waitFor(
        d,
        [&](const json& n) {
          return n.value("role", "") == "application" &&
                 findIn(n, [&](const json& m) { return named(m, name); }) == nullptr;
        },
        "no \"" + std::string(name) + "\"");
  }
  json waitText(Device& d, std::string_view part) {
    return waitFor(
        d, [&](const json& n) { return n.value("name", "").find(part) != std::string::npos; },
        "a text holding \"" + std::string(part) + "\"");
  }

  // A screen reader's press of the first element so named.
  void press(Device& d, const std::string& name) {
    waitNamed(d, name);
    auto r = d.a11y->Client({"do", "--app", "sonavel", "--name", name, "--role", "push button"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Ctrl+, opens the settings window; the keyboard walks the section list
  // down to "Account" (the page follows the focus); the settings window.
  Win openAccount(Device& d) {
    keys(Win{&d, "Sonavel"}, {"ctrl+comma"});
    const Win win{&d, "Settings"};
    // The section shows once the service said it offers accounts.
    json list = waitFor(
        d,
        [](const json& n) {
          return n.value("role", "") == "page tab list" &&
                 findIn(n, [](const json& t) { return named(t, "Account"); }) != nullptr;
        },
        "the sections with Account");
    if (list.is_null()) return win;
    int from = -1, to = -1, i = 0;
    for (const json& tab : list.value("children", json::array())) {
      if (tab.value("role", "") != "page tab") continue;
      if (hasState(tab, "selected")) from = i;
      if (named(tab, "Account")) to = i;
      ++i;
    }
    EXPECT_GE(from, 0);
    EXPECT_GT(to, from) << "no Account section: is the account offered?";
    // One key at a time, each waited for: the section list takes the
    // focus, then every Down selects the next section.
    keys(win, {"Tab"});
    waitFor(
        d,
        [](const json& n) { return n.value("role", "") == "page tab" && hasState(n, "focused"); },
        "a section with the focus");
    std::vector<std::string> names;
    for (const json& tab : list.value("children", json::array())) {
      if (tab.value("role", "") == "page tab") names.push_back(tab.value("name", ""));
    }
    for (int k = from + 1; k <= to && k < int(names.size()); ++k) {
      keys(win, {"Down"});
      waitFor(
          d, [&](const json& n) { return named(n, names[k]) && hasState(n, "selected"); },
          "the section " + names[k]);
    }
    return win;
  }

  // Keyboard only: Tab to "Sign in", Enter; the address, Enter; the PIN
  // the fake sent, Enter. The settings window.
  Win signIn(Device& d, const std::string& email) {
    const Win win = openAccount(d);
    waitNamed(d, "Sonavel account");
    keys(win, {"Tab"});
    waitFocused(d, "Sign in");
    keys(win, {"Return"});
    waitFocused(d, "Email address");
    type(win, email);
    keys(win, {"Return"});
    waitFocused(d, "PIN");
    std::optional<std::string> pin = svc_->Accounts().Pin(email);
    EXPECT_TRUE(pin.has_value());
    type(win, pin.value_or("000000"));
    keys(win, {"Return"});
    waitNamed(d, "Signed in");
    return win;
  }

  // The session item the program keeps in its keyring; empty when none.
  std::string storedSession(Device& d) {
    auto r = RunProgram({.argv = {"secret-tool", "lookup", "service", "app.sonavel.Sonavel.account",
                                  "account", "session"},
                         .env = {{"DBUS_SESSION_BUS_ADDRESS", d.bus()}}},
                        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  // The clipboard's text; empty when nobody holds one.
  std::string clipboard() {
    auto r = RunProgram(
        {.argv = {"xclip", "-selection", "clipboard", "-o"}, .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  void shot(const std::string& name) {
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    if (!out || !*out) return;
    (void)RunProgram(
        {.argv = {"import", "-window", "root", (fs::path(out) / (name + ".png")).string()},
         .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
  }

  // Signs `host` in, then lets `joiner` paste the link `host` copied: both
  // show the comparison code. Returns the link.
  std::string linkUpToTheCodes(Device& host, Device& joiner, std::string& code) {
    start(host);
    start(joiner);
    signIn(host, "host@example.com");
    press(host, "Link a new device");
    press(host, "Copy");
    waitText(host, "Link copied. Open it on the other device within");
    std::string link = clipboard();
    EXPECT_THAT(link, ::testing::StartsWith("https://" + std::string(account::ProductWebHost()) +
                                            "/link#"));
    shot("link-host-copied");
    // From here on, what a screen reader hears on the sharing side.
    auto heard = host.a11y->Listen({"--app", "sonavel", "--events", "object:announcement",
                                    "--count", "2", "--timeout", "120"});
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
  std::optional<ChildPeer> heardHost_;
  int running_ = 0;  // programs started and not yet quit
  std::optional<framework::testkit::Xvfb> x_;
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
  EXPECT_EQ(findIn(t, [](const json& n) { return named(n, "Account code"); }) != nullptr, true);
  EXPECT_EQ(findIn(t,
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
      {"--app", "sonavel", "--events", "object:announcement", "--count", "2", "--timeout", "120"});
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
