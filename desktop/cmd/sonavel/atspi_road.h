// The whole program on a private X server as a person and a screen reader
// use it: each installation with its own home, session bus (with a GNOME
// Keyring when asked) and accessibility bus; keys and typing through
// xdotool, what the windows show read back with pyatspi. Screenshots go to
// $SONAVEL_TEST_SHOTS when it names a folder.
//
//   class MyRoad : public AtspiRoad {};
//   TEST_F(MyRoad, Flow) {
//     Device d{.name = "A"};
//     ASSERT_NO_FATAL_FAILURE(start(d));
//     const Win w = openSection(d, "Plugins");
//     keys(w, {"Tab"});
//     waitFocused(d, "Add Plugin…");
//     ASSERT_NO_FATAL_FAILURE(quit(d));
//   }
//
// Every wait ends on what it waits for; kLimit is only a safety net for a
// broken run. A wait that gives up records a failure (with the tree and a
// screenshot) and later waits return at once.
//
// Threads: the test thread only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/keyring_util.h"
#include "framework/testkit/xvfb.h"
#include "testing/atspi.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::startup::road {

using json = nlohmann::json;

// `cmd` run in a mount namespace of its own where `hosts` is /etc/hosts and
// `ca` the system's CA bundle (the program keeps its process: sh execs it).
inline void inOwnHosts(::sonavel::testing::Command& cmd, const std::filesystem::path& hosts,
                       const std::filesystem::path& ca) {
  std::vector<std::string> argv = {"unshare",
                                   "-m",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" "
                                   "/etc/ssl/certs/ca-certificates.crt && shift 2 && exec \"$@\"",
                                   "sh",
                                   hosts.string(),
                                   ca.string()};
  argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = std::move(argv);
}
using namespace std::chrono_literals;

// Only a broken run takes this long; every wait ends on what it waits for.
constexpr auto kLimit = 90s;

// A loopback origin on which nothing listens (a port free a moment ago):
// every request to it fails as a network failure does.
inline std::string refusedOrigin() {
  return "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort());
}

using ::sonavel::testing::FindIn;

inline bool named(const json& n, std::string_view name) { return n.value("name", "") == name; }

inline bool hasState(const json& n, std::string_view state) {
  auto st = n.find("states");
  if (st == n.end()) return false;
  for (const json& s : *st)
    if (s.get<std::string>() == state) return true;
  return false;
}

// The element with the accessible id `id` in `tree` as a failure shows it:
// its role, name, text, value and states, without its children.
inline std::string elementByID(const json& tree, const std::string& id) {
  const json* e = FindIn(tree, [&](const json& n) { return n.value("id", "") == id; });
  if (!e) return "no element " + id;
  json brief = *e;
  brief.erase("children");
  return id + " " + brief.dump();
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compiles `locale` (such as "ru_RU") as UTF-8 into `dir`, for LOCPATH, so
// that a desktop in that language has its locale on a machine that has none
// installed; the test is skipped when it cannot be made. Call it last in
// SetUp: a skip only returns from here.
inline void makeLocale(const std::string& locale, const std::filesystem::path& dir) {
  if (!::sonavel::testing::RequireProgram("localedef")) GTEST_SKIP() << "no localedef";
  auto made = ::sonavel::testing::RunProgram(
      {.argv = {"localedef", "-i", locale, "-f", "UTF-8", (dir / (locale + ".UTF-8")).string()}},
      kLimit);
  if (!made || made->exitCode != 0) {
    GTEST_SKIP() << "no " << locale << " locale: " << (made ? made->err : made.error().Text());
  }
}

// One installation of the program: its own home, buses and keyring.
struct Device {
  std::string name;
  ::sonavel::testing::TempDir home, runtime, keyHome;
  std::optional<::sonavel::testing::AtspiStack> a11y;
  std::optional<account::testutil::Keyring> keyring;  // none: no Secret Service
  std::optional<::sonavel::testing::ChildPeer> prog;
  std::string lastStderr;  // of the run quit() ended, for a later failure
  std::string bus() const { return keyring ? keyring->Address() : a11y->SessionAddress(); }
  std::filesystem::path config() const { return home.Path() / "config" / "Sonavel"; }
};

// A window of one installation, by its title.
struct Win {
  Device* d;
  std::string title;
};

class AtspiRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::sonavel::testing::RequireProgram("xdotool")) GTEST_SKIP() << "no xdotool";
    auto probe = ::sonavel::testing::AtspiStack::Start();
    if (!probe && base::Is(probe.error(), ::sonavel::testing::ErrNoAtspi)) {
      GTEST_SKIP() << probe.error().Text();
    }
    auto x = framework::testkit::Xvfb::Start({.width = 1280, .height = 800});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
  }

  // The service the programs talk to: its origin and whatever else the
  // environment needs for it. The default is an origin on which nothing
  // listens, so every request fails as a network failure.
  virtual std::vector<std::pair<std::string, std::string>> serviceEnv() {
    return {{"SONAVEL_TEST_SERVICE_ORIGIN", refusedOrigin()}};
  }

  // The program's command line and environment for `d` (its buses must
  // be up): what start() runs, and a later start of the same user.
  ::sonavel::testing::Command command(Device& d) {
    const std::filesystem::path h = d.home.Path();
    ::sonavel::testing::Command cmd{.argv = {SONAVEL_PROGRAM},
                                    .env = {{"DISPLAY", x_->Display()},
                                            {"XDG_RUNTIME_DIR", d.runtime.Path().string()},
                                            {"HOME", h.string()},
                                            {"XDG_CONFIG_HOME", (h / "config").string()},
                                            {"XDG_DATA_HOME", (h / "data").string()},
                                            {"XDG_CACHE_HOME", (h / "cache").string()},
                                            {"XDG_STATE_HOME", (h / "state").string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", d.bus()},
                                            // Never this machine's logind or NetworkManager.
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
                                            {"AT_SPI_BUS_ADDRESS", d.a11y->BusAddress()},
                                            {"LANG", "C.UTF-8"},
                                            {"LANGUAGE", ""},
                                            {"LC_ALL", ""},
                                            {"SONAVEL_ACCOUNT_SYNC", "0"},
                                            {"SONAVEL_TEST_MARKS", "1"}}};
    for (auto& e : serviceEnv()) cmd.env.push_back(std::move(e));
    return cmd;
  }

  // A last change of the command start() runs (the program must keep its
  // process: a wrapper execs it).
  virtual void wrap(::sonavel::testing::Command& cmd) { (void)cmd; }

  // Starts the program of `d` (its buses first, on the first start) and
  // waits for its first painted frame.
  void start(Device& d, bool secretService = true) {
    if (!d.a11y) {
      auto a = ::sonavel::testing::AtspiStack::Start();
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      d.a11y.emplace(std::move(*a));
      if (secretService) {
        auto k = account::testutil::Keyring::Start(d.keyHome.Path());
        ASSERT_TRUE(k.has_value()) << k.error().Text();
        d.keyring.emplace(std::move(*k));
      }
      ::chmod(d.runtime.Path().c_str(), 0700);
    }
    ::sonavel::testing::Command cmd = command(d);
    wrap(cmd);
    auto p = ::sonavel::testing::ChildPeer::Start(std::move(cmd), {.output = "painted"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    d.prog.emplace(std::move(*p));
    // Without a tray the program explains itself in a message box, which
    // takes the keyboard when it shows; the boxes of those started earlier
    // are answered, so each has its panel and this one its box as well.
    ++running_;
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", running_ + 1, kLimit))
        << "never saw " << running_ + 1 << " windows named Sonavel (the panels and this one's "
        << "box about the tray); this program's windows: " << visibleWindows(d) << "\n"
        << d.prog->Stderr();
    // The box takes the keyboard at some moment after it is mapped, which
    // on a loaded machine may come after a key meant for the panel: answer
    // it first.
    const std::string panel = window(d, "Sonavel");
    ASSERT_FALSE(panel.empty());
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--all", "--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name", "^Sonavel$"},
        kLimit);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    if (!answerTrayBox_) return;
    if (std::ranges::all_of(*all, [&](const std::string& w) { return w == panel; })) return;
    // A key reaches the box's answer once the box has drawn its default
    // button with the focus; one that came before is lost.
    waitFor(
        d,
        [](const json& n) {
          return n.value("id", "") == "msgbox-button:0" && hasState(n, "focused");
        },
        "the box's focused button");
    for (const std::string& box : *all) {
      if (box == panel) continue;
      auto ok = xdo({"windowfocus", "--sync", box, "key", "Return"});
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    }
    // Answered is not yet gone: the closing box gives the panel the
    // keyboard back and raises it, before its own window goes (one
    // connection, so the server takes them in that order). Until the box
    // is off the screen that may still land on a window opened meanwhile
    // or on a window manager's focus.
    bool gone = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         !gone && std::chrono::steady_clock::now() < giveUp;) {
      auto shown = ::sonavel::testing::XdoSearch(
          x_->Display(),
          {"--all", "--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name", "^Sonavel$"},
          kLimit);
      gone = shown && shown->size() <= 1;
    }
    if (!gone) shot(d.name + "-box-left");
    ASSERT_TRUE(gone) << "the answered box is still on the screen";
  }

  // The buses of `d` without the program: what start() brings up first.
  void startBuses(Device& d) {
    auto a = ::sonavel::testing::AtspiStack::Start();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    d.a11y.emplace(std::move(*a));
    ::chmod(d.runtime.Path().c_str(), 0700);
  }

  // The program of `d` (its buses up), once it painted, without start()'s
  // wait for its windows and the box about the tray: for a window manager
  // already managing the screen (start() counts windows on the root, which
  // the manager's frames hide) or a tray host on the bus (no box comes).
  void launch(Device& d) {
    auto p = ::sonavel::testing::ChildPeer::Start(command(d), {.output = "painted"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    d.prog.emplace(std::move(*p));
    ++running_;
  }

  // The running program of `d` gets `link` from a later start, which hands
  // it over and ends at once; without a link the later start only shows the
  // running program's panel.
  void handOver(Device& d, const std::string& link) {
    ::sonavel::testing::Command cmd = command(d);
    if (!link.empty()) cmd.argv.push_back(link);
    auto r = ::sonavel::testing::RunProgram(cmd, kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_THAT(r->out, ::testing::Not(::testing::HasSubstr("painted")));
  }

  // A PulseAudio server with a null sink for the programs' sound
  // (PULSE_SERVER names it); the test is skipped without one.
  void startPulse() {
    if (!::sonavel::testing::RequireProgram("pulseaudio")) GTEST_SKIP() << "no pulseaudio";
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
  }

  // The sound server of startPulse and Icecast streaming the tone on
  // "/tone.mp3"; the test is skipped when one of them is missing.
  void startStreamPeers() {
    for (const char* p : {"icecast2", "ffmpeg", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    startPulse();
    if (IsSkipped()) return;
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
  }

  // Ctrl+Q in the panel ends the program with status 0.
  void quit(Device& d) {
    ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+q"}, true));
    auto st = d.prog->Wait(kLimit);
    ASSERT_TRUE(st.has_value()) << "the program did not end after Ctrl+Q: " << st.error().Text()
                                << "\n"
                                << d.prog->Stderr();
    EXPECT_EQ(*st, 0) << d.prog->Stderr();
    d.lastStderr = d.prog->Stderr();
    d.prog.reset();
    --running_;
  }

  base::Result<::sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return ::sonavel::testing::Xdo(x_->Display(), std::move(args), kLimit);
  }

  // The visible window of `d`'s program titled `title` (the tallest, when
  // several are: the panel rather than a message box).
  std::string window(Device& d, const std::string& title) {
    const std::string pid = std::to_string(d.prog->Pid());
    if (std::any_of(title.begin(), title.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      // xdotool's search matches names in the C locale, where a title in
      // Russian never matches: the program's windows are found by the
      // name xdotool prints (_NET_WM_NAME), once one so named shows.
      EXPECT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit))
          << "no window " << title;
      auto all = ::sonavel::testing::XdoSearch(x_->Display(),
                                               {"--all", "--onlyvisible", "--pid", pid}, kLimit);
      std::vector<std::string> named;
      for (const std::string& id : all.value_or(std::vector<std::string>{})) {
        auto n = xdo({"getwindowname", id});
        if (n && n->exitCode == 0 && n->out == title + "\n") named.push_back(id);
      }
      return ::sonavel::testing::TallestWindow(x_->Display(), named);
    }
    auto r = ::sonavel::testing::XdoSearchTallest(
        x_->Display(),
        {"--all", "--sync", "--onlyvisible", "--pid", pid, "--name", "^" + title + "$"}, kLimit);
    EXPECT_TRUE(r.has_value()) << "no window " << title << " of " << d.prog->Pid() << ": "
                               << r.error().Text();
    return r.value_or("");
  }

  // The names of the visible windows of `d`'s program, for a failure's
  // message.
  std::string visibleWindows(Device& d) {
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(), {"--all", "--onlyvisible", "--pid", std::to_string(d.prog->Pid())}, kLimit);
    if (!all) return all.error().Text();
    std::string out;
    for (const std::string& id : *all) {
      auto n = xdo({"getwindowname", id});
      std::string name = n && n->exitCode == 0 ? n->out : "?\n";
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out += (out.empty() ? "\"" : ", \"") + name + "\"";
    }
    return out.empty() ? "none" : out;
  }

  // The windows on the root from the top of the stack down, each with every
  // window inside it (a window manager's frame holds its client).
  std::vector<std::vector<unsigned long>> rootStack() {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xwininfo", "-root", "-tree"}, .env = {{"DISPLAY", x_->Display()}}}, kLimit);
    std::vector<std::vector<unsigned long>> out;
    if (!r || r->exitCode != 0) return out;
    std::istringstream in(r->out);
    size_t top = std::string::npos;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find_first_not_of(' ');
      if (at == std::string::npos || line.compare(at, 2, "0x") != 0) continue;
      if (top == std::string::npos) top = at;
      if (at == top) out.emplace_back();
      if (!out.empty()) out.back().push_back(std::stoul(line.substr(at), nullptr, 16));
    }
    return out;
  }

  // Where the root window holding the window `id` (as xdotool prints it)
  // lies in the stack, 0 at the top; none when it is not on the screen.
  std::optional<size_t> stackPlace(const std::vector<std::vector<unsigned long>>& stack,
                                   const std::string& id) {
    const unsigned long w = std::stoul(id);
    for (size_t i = 0; i < stack.size(); ++i) {
      for (unsigned long x : stack[i])
        if (x == w) return i;
    }
    return std::nullopt;
  }

  // Until the window `over` lies above the window `under` (or `under` is
  // not shown at all); false when that never came.
  bool waitAbove(const std::string& over, const std::string& under) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto stack = rootStack();
      auto a = stackPlace(stack, over), b = stackPlace(stack, under);
      if (a && (!b || *a < *b)) return true;
      std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    return false;
  }

  // Gives the window the keyboard and runs the xdotool command `then` on
  // it. The window is looked up anew for each run: the toolkit may replace a
  // window it has just shown, so a command that lost that race runs again.
  // After a failure the flow is off its road and nothing is sent (the
  // window may never come, and every later key would wait out the limit
  // looking for it), but for `always` (the keys that end the program).
  void drive(const Win& w, std::vector<std::string> then, bool always = false) {
    if (HasFailure() && !always) return;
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
  void keys(const Win& w, std::vector<std::string> ks, bool always = false) {
    ks.insert(ks.begin(), {"key", "--clearmodifiers"});
    drive(w, std::move(ks), always);
  }
  void type(const Win& w, const std::string& text) {
    ASSERT_TRUE(::sonavel::testing::MapCharacters(x_->Display(), text))
        << "no spare keys for " << text;
    drive(w, {"type", "--clearmodifiers", text});
  }

  // The program's accessible tree as a screen reader reads it.
  json tree(Device& d) {
    auto r = d.a11y->Client({"tree", "--app", "sonavel"});
    return r ? *r : json();
  }

  // Waits until the tree holds an element `pred` accepts; that element.
  // A wait that gives up says what `seen` makes of the last tree read (say,
  // the element it waited on as it was), beside what had the focus.
  json waitFor(Device& d, const std::function<bool(const json&)>& pred, const std::string& what,
               const std::function<std::string(const json&)>& seen = nullptr) {
    // After a failure the flow is off its road: the later waits would
    // only wait out their limits.
    if (HasFailure()) return json();
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    json last;
    while (std::chrono::steady_clock::now() < giveUp) {
      last = tree(d);
      if (const json* hit = FindIn(last, pred)) return *hit;
    }
    // What had the focus, and the whole tree beside the screenshots.
    std::string focused;
    if (const json* f = FindIn(last, [](const json& n) { return hasState(n, "focused"); })) {
      focused = f->value("role", "") + " \"" + f->value("name", "") + "\"";
    }
    ADD_FAILURE() << d.name << ": never saw " << what << "; the focus on " << focused
                  << (seen ? "; " + seen(last) : std::string());
    if (const char* out = std::getenv("SONAVEL_TEST_SHOTS"); out && *out) {
      std::ofstream(std::filesystem::path(out) / (d.name + "-tree.json")) << last.dump(1);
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
  // Gives the window `w` the keyboard, then waits until `name` has the focus
  // in it: only the active window has a focused element, and a window the
  // keyboard left (a chooser or a box that closed) is active again only once
  // it is given the keyboard.
  json waitFocusedIn(const Win& w, std::string_view name) {
    drive(w, {});
    return waitFocused(*w.d, name);
  }
  // Waits until nothing in the tree is named `name`.
  void waitGone(Device& d, std::string_view name) {
    waitFor(
        d,
        [&](const json& n) {
          return n.value("role", "") == "application" &&
                 FindIn(n, [&](const json& m) { return named(m, name); }) == nullptr;
        },
        "no \"" + std::string(name) + "\"");
  }
  json waitText(Device& d, std::string_view part) {
    return waitFor(
        d, [&](const json& n) { return n.value("name", "").find(part) != std::string::npos; },
        "a text holding \"" + std::string(part) + "\"");
  }

  // Waits until the file `p` holds a text that `pred` accepts (the program
  // writes its files whole, by a rename); that text. The file is read again
  // and again: its writer tells nobody.
  std::string waitFile(const std::filesystem::path& p,
                       const std::function<bool(const std::string&)>& pred,
                       const std::string& what) {
    if (HasFailure()) return std::string();
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    std::string last;
    while (std::chrono::steady_clock::now() < giveUp) {
      last = readAll(p);
      if (pred(last)) return last;
      std::this_thread::sleep_for(50ms);  // polling the file, not a bound
    }
    ADD_FAILURE() << "never saw " << what << " in " << p.string() << "; it holds: " << last;
    return last;
  }

  // A screen reader's press of the first element so named (and with that
  // role). An element seen in one read of the tree may be gone by the
  // press when the page it was on is being replaced: the press then waits
  // for it again.
  void press(Device& d, const std::string& name, const std::string& role = "push button") {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      waitFor(
          d, [&](const json& n) { return named(n, name) && n.value("role", "") == role; },
          "the " + role + " \"" + name + "\"");
      auto r = d.a11y->Client({"do", "--app", "sonavel", "--name", name, "--role", role});
      if (r.has_value() || HasFailure()) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        return;
      }
      const bool gone = r.error().Text().find("no element named") != std::string::npos;
      if (!gone || std::chrono::steady_clock::now() >= giveUp) {
        FAIL() << r.error().Text();
      }
    }
  }

  // A click (of `button`) in the middle of the element with the accessible
  // id `id`, where two looks in a row saw it: a page still moving (a hero
  // collapsing, a list sliding) would take it away from the place of one.
  void clickOn(Device& d, const std::string& id, const std::string& button = "1") {
    clickAcross(d, id, 0.5, button);
  }
  // The same at `share` of the element's width from its left edge (a seek
  // bar's place), in the middle of its height.
  void clickAcross(Device& d, const std::string& id, double share,
                   const std::string& button = "1") {
    auto at = [&](const json& n) { return n.value("id", "") == id && n.contains("extents"); };
    json e = waitFor(d, at, "the element " + id);
    ASSERT_FALSE(e.is_null());
    for (int i = 0; i < 20; ++i) {
      json again = waitFor(d, at, "the element " + id);
      ASSERT_FALSE(again.is_null());
      const bool still = again["extents"] == e["extents"];
      e = std::move(again);
      if (still) break;
    }
    const json& x = e["extents"];
    auto r = xdo({"mousemove", std::to_string(x.value("x", 0) + int(x.value("width", 0) * share)),
                  std::to_string(x.value("y", 0) + x.value("height", 0) / 2), "click", button});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Clicks the element `id` until it reads `state`: a page that still
  // moves (it glides to a section, a card above grows) can put the element
  // elsewhere between the look at its extents and the click. False, with a
  // failure that shows the element, when it never does.
  bool clickUntil(Device& d, const std::string& id, std::string_view state) {
    auto holds = [&](const json& n) { return n.value("id", "") == id && hasState(n, state); };
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    json last;
    while (!HasFailure() && std::chrono::steady_clock::now() < giveUp) {
      clickOn(d, id);
      if (HasFatalFailure()) return false;
      for (int i = 0; i < 10; ++i) {
        last = tree(d);
        if (FindIn(last, holds) != nullptr) return true;
      }
    }
    ADD_FAILURE() << "the element " << id << " never read " << state << "; "
                  << elementByID(last, id);
    return false;
  }

  // Ctrl+, opens the settings window; the keyboard walks the section list
  // down to `section` (the page follows the focus); the settings window,
  // titled `title` in the program's language.
  Win openSection(Device& d, const std::string& section, const std::string& title = "Settings") {
    // On a loaded machine the key can reach the panel before it has the
    // keyboard and be lost; pressed again while the window has not shown
    // (a second press while it opens only raises it).
    for (int i = 0; i < 5; ++i) {
      keys(Win{&d, "Sonavel"}, {"ctrl+comma"});
      if (HasFailure() ||
          ::sonavel::testing::WaitForWindows(x_->Display(), title, 1, std::chrono::seconds(15))) {
        break;
      }
    }
    const Win win{&d, title};
    json list = waitFor(
        d,
        [&](const json& n) {
          return n.value("role", "") == "page tab list" &&
                 FindIn(n, [&](const json& t) { return named(t, section); }) != nullptr;
        },
        "the sections with " + section,
        [&](const json&) {
          // Told apart in the log: a key that never opened the window, or
          // a window that never showed its sections.
          return "windows of the program on the screen: " + visibleWindows(d);
        });
    if (list.is_null()) return win;
    int from = -1, to = -1, i = 0;
    for (const json& tab : list.value("children", json::array())) {
      if (tab.value("role", "") != "page tab") continue;
      if (hasState(tab, "selected")) from = i;
      if (named(tab, section)) to = i;
      ++i;
    }
    EXPECT_GE(from, 0);
    EXPECT_GT(to, from) << "no section " << section;
    // One key at a time, each waited for: the section list has the focus
    // (the window, shown with nothing focused, gives it to its current
    // section; else a Tab from nothing reaches it), then every Down selects
    // the next section.
    auto tabFocused = [](const json& n) {
      return n.value("role", "") == "page tab" && hasState(n, "focused");
    };
    if (FindIn(list, tabFocused) == nullptr) keys(win, {"Tab"});
    waitFor(d, tabFocused, "a section with the focus");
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

  // The client's check of every window of the program; null when it fails.
  json checkAll(Device& d) {
    auto r = d.a11y->Client({"check", "--app", "sonavel"});
    return r ? *r : json();
  }
  // The window so named and with that role in a check; null when it does
  // not show.
  static json windowIn(const json& all, const std::string& title, const std::string& role) {
    for (const json& w : all.value("windows", json::array())) {
      if (w.value("name", "") == title && w.value("role", "") == role) return w;
    }
    return json();
  }
  // The problems of every window in a check, each named by its window.
  static void problemsOf(const json& all, std::set<std::string>& into) {
    for (const json& w : all.value("windows", json::array()))
      for (const json& p : w.value("problems", json::array()))
        into.insert(w.value("name", "") + ": " + p.get<std::string>());
  }
  // The problems of one look at the program: in every window, focusable
  // elements without a name, keys shared, tab lists without a name,
  // selected push buttons, descriptions that say the name again, a focused
  // element in a window that is not active (testing/atspi_client.py).
  std::set<std::string> look(Device& d) {
    std::set<std::string> problems;
    problemsOf(checkAll(d), problems);
    return problems;
  }
  // The focused element of the window so titled (null when none).
  json focusedIn(Device& d, const std::string& title) {
    json t = tree(d);
    for (const json& w : t.value("children", json::array())) {
      if (w.value("name", "") != title) continue;
      if (const json* f = FindIn(w, [](const json& n) { return hasState(n, "focused"); }))
        return *f;
    }
    return json();
  }
  // Tabs until the element `id` has the focus (at most `steps` Tabs), each
  // Tab waited for until the focus has moved.
  bool tabTo(const Win& w, const std::string& id, int steps) {
    json was = focusedIn(*w.d, w.title);
    for (int i = 0; i < steps && !HasFailure(); ++i) {
      keys(w, {"Tab"});
      const std::string from = was.is_object() ? was.value("id", "") : "";
      auto moved = [&](const json& n) {
        return hasState(n, "focused") && n.value("id", "") != from;
      };
      json frame = waitFor(
          *w.d,
          [&](const json& n) {
            return n.value("role", "") == "frame" && named(n, w.title) && FindIn(n, moved);
          },
          "the focus moved on from " + from);
      if (frame.is_null()) return false;
      was = *FindIn(frame, moved);
      if (was.value("id", "") == id) return true;
    }
    return false;
  }

  // zenity's file chooser as a person answers it: the location field
  // (Ctrl+L), the path typed, Return. A chooser still starting or reading
  // the folder may drop the keys (typed text can land in the list's search
  // instead of the field) or ignore the Return, so the whole entry is made
  // again, on the chooser only, for as long as it shows.
  void pickFile(const std::filesystem::path& file) {
    auto found = ::sonavel::testing::XdoSearch(x_->Display(),
                                               {"--sync", "--onlyvisible", "--class", "zenity"});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_FALSE(found->empty());
    const std::string id = found->front();
    auto showing = [&] {
      auto r = ::sonavel::testing::XdoSearch(x_->Display(), {"--onlyvisible", "--class", "zenity"});
      return r && std::find(r->begin(), r->end(), id) != r->end();
    };
    const auto giveUp = std::chrono::steady_clock::now() + 2 * kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      for (std::vector<std::string> step : {std::vector<std::string>{"windowfocus", "--sync", id},
                                            {"key", "--clearmodifiers", "ctrl+l"},
                                            {"key", "--clearmodifiers", "ctrl+a"},
                                            {"type", "--clearmodifiers", file.string()},
                                            {"key", "--clearmodifiers", "Return"}}) {
        auto r = xdo(step);
        if (!r || r->exitCode != 0) return;  // gone already
      }
      // Only a chooser that still shows after a good while is given the
      // entry again: keys typed while it closes could reach another window.
      const auto settle = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < settle) {
        if (!showing()) return;
      }
    }
    ADD_FAILURE() << "zenity never took the file " << file;
  }

  // Keyboard sign-in in the account section: Tab to "Sign in", Enter; the
  // address, Enter; the PIN, Enter; "Signed in". The settings window.
  Win signInWith(Device& d, const std::string& email, const std::function<std::string()>& pin) {
    const Win win = openSection(d, "Account");
    waitNamed(d, "Sonavel account");
    keys(win, {"Tab"});
    waitFocused(d, "Sign in");
    keys(win, {"Return"});
    waitFocused(d, "Email address");
    type(win, email);
    keys(win, {"Return"});
    waitFocused(d, "PIN");
    type(win, pin());
    keys(win, {"Return"});
    waitNamed(d, "Signed in");
    return win;
  }

  // The clipboard's text; empty when nobody holds one.
  std::string clipboard() {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xclip", "-selection", "clipboard", "-o"}, .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  // The screen's pixels in the rectangle at (x, y) of w by h, row by row,
  // three bytes (red, green, blue) each (fewer where it leaves the screen);
  // empty when they cannot be read.
  std::string pixels(int x, int y, int w, int h) {
    auto r =
        ::sonavel::testing::RunProgram({.argv = {"import", "-window", "root", "-crop",
                                                 std::to_string(w) + "x" + std::to_string(h) + "+" +
                                                     std::to_string(x) + "+" + std::to_string(y),
                                                 "-depth", "8", "rgb:-"},
                                        .env = {{"DISPLAY", x_->Display()}}},
                                       kLimit);
    if (!r || r->exitCode != 0) return {};
    return r->out;
  }

  void shot(const std::string& name) {
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    if (!out || !*out) return;
    (void)::sonavel::testing::RunProgram(
        {.argv = {"import", "-window", "root",
                  (std::filesystem::path(out) / (name + ".png")).string()},
         .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
  }

  // What has the focus in a checked window, with its key ("key|name").
  static std::string focusOf(const json& w) {
    const json& f = w.value("focused", json());
    return f.is_object() ? f.value("id", "") + "|" + f.value("name", "") : "";
  }

  // A walk with Tab through the window titled `title`, the whole program
  // checked at every step (and written beside the screenshots, named by
  // `label` or the title): every focusable element has a name, the focus is
  // never lost, no two elements of a window share a key; in every window,
  // each tab list has a name, no push button stands for a choice by being
  // selected, no description says its name again, and only the active
  // window has a focused element.
  // It Tabs on until the focus is back on the first element it reached, at
  // most `steps` times; the problems seen on the way, each once.
  std::set<std::string> walk(Device& d, const std::string& title, int steps,
                             const std::string& label = "") {
    std::set<std::string> problems;
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    json all = checkAll(d), w = windowIn(all, title, "frame");
    std::string was = w.is_null() ? "" : focusOf(w), first;
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      keys(Win{&d, title}, {"Tab"});
      const auto giveUp = std::chrono::steady_clock::now() + kLimit;
      do {
        all = checkAll(d);
        w = windowIn(all, title, "frame");
      } while ((w.is_null() || focusOf(w) == was) && std::chrono::steady_clock::now() < giveUp);
      if (w.is_null() || focusOf(w) == was) {
        ADD_FAILURE() << title << ": Tab did not move the focus from " << was;
        break;
      }
      if (out && *out) {
        std::ofstream(std::filesystem::path(out) /
                      ((label.empty() ? title : label) + "-tab-" + std::to_string(step) + ".json"))
            << all.dump(1);
      }
      problemsOf(all, problems);
      const std::string now = focusOf(w);
      if (now.empty()) {
        ADD_FAILURE() << title << ": the focus was lost after " << was;
        break;
      }
      if (first.empty()) {
        first = now;
      } else if (now == first) {
        break;
      }
      was = now;
    }
    return problems;
  }

  int running_ = 0;  // programs started and not yet quit
  // Started by startStreamPeers.
  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  // start() answers the message box about the missing tray by its keys; a
  // test that answers it otherwise clears this.
  bool answerTrayBox_ = true;
  std::optional<framework::testkit::Xvfb> x_;
};

// A road that follows the focus: a listener of the focus events, and the
// check that a view ended on an element with the focus and told of it.
class FocusingRoad : public AtspiRoad {
 protected:
  // Starts listening for `events` (the focus states among them) of `d`'s
  // program.
  void listenFocus(Device& d, const std::string& events = "object:state-changed:focused") {
    auto l = d.a11y->Listen(
        {"--app", "sonavel", "--events", events, "--count", "100000", "--timeout", "1200"});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    heard_.emplace(std::move(*l));
  }
  std::vector<json> events() const { return ::sonavel::testing::AtspiStack::EventsSoFar(*heard_); }
  // Marks where the events of the next view begin.
  void before() { mark_ = events().size(); }
  // The element whose id `is` accepts has the focus in `d`'s tree, and a
  // focus event for it came after the last before(); the element.
  json landedOn(Device& d, const std::function<bool(const std::string&)>& is,
                const std::string& what) {
    json el = waitFor(
        d, [&](const json& n) { return is(n.value("id", "")) && hasState(n, "focused"); },
        what + " with the focus");
    if (el.is_null()) return el;
    const std::string id = el.value("id", "");
    bool told = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         !told && std::chrono::steady_clock::now() < giveUp;) {
      std::vector<json> ev = events();
      for (size_t i = mark_; i < ev.size() && !told; ++i) {
        told = text(ev[i], "type").find("focused") != std::string::npos && detail1(ev[i]) == 1 &&
               text(ev[i], "id") == id;
      }
      if (!told) std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    EXPECT_TRUE(told) << what << ": no focus event for " << id << "\n" << json(events()).dump(1);
    return el;
  }
  json landed(Device& d, const std::string& id, const std::string& what) {
    return landedOn(
        d, [&](const std::string& k) { return k == id; }, what + " (" + id + ")");
  }
  // An event's fields may be null (an element without a key).
  static std::string text(const json& e, const char* k) {
    auto it = e.find(k);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  static int detail1(const json& e) {
    auto it = e.find("detail1");
    return it != e.end() && it->is_number() ? it->get<int>() : -1;
  }

  // The text of the first notice of the program shown after before()
  // whose text `is` accepts (what a screen reader says of a change that
  // does not move the focus); listenFocus() must have listened for
  // "object:state-changed:showing".
  std::string said(const std::function<bool(const std::string&)>& is, const std::string& what) {
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      std::vector<json> ev = events();
      for (size_t i = mark_; i < ev.size(); ++i) {
        if (text(ev[i], "type") == "object:state-changed:showing" &&
            text(ev[i], "role") == "notification" && is(text(ev[i], "name"))) {
          return text(ev[i], "name");
        }
      }
      std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    ADD_FAILURE() << "never said " << what << "\n" << json(events()).dump(1);
    return std::string();
  }

  // Down the open menu, one item at a time, to the item `id`.
  void downTo(const Win& w, const std::string& prefix, const std::string& id) {
    Device& d = *w.d;
    std::string at;
    for (int i = 0; i < 12 && at != id && !HasFailure(); ++i) {
      if (i > 0) keys(w, {"Down"});
      json f = waitFor(
          d,
          [&](const json& n) {
            const std::string k = n.value("id", "");
            return hasState(n, "focused") && k.starts_with(prefix) && k != at;
          },
          "the menu's next item with the focus");
      if (f.is_null()) return;
      at = f.value("id", "");
    }
    ASSERT_EQ(at, id) << "the menu has no item " << id;
  }

  // Waits until the element `id` is drawn at the same place in two looks
  // in a row (a page that slides in, a list that scrolls to an element,
  // has come to rest); the element as it rests (null when it never shows).
  json settled(Device& d, const std::string& id) {
    json was;
    for (int i = 0; i < 40 && !HasFailure(); ++i) {
      json e = waitFor(
          d, [&](const json& n) { return n.value("id", "") == id && n.contains("extents"); },
          "the element " + id);
      if (!was.is_null() && e["extents"] == was["extents"]) return e;
      was = std::move(e);
      std::this_thread::sleep_for(100ms);  // polling, not a bound
    }
    return was;
  }

  std::optional<::sonavel::testing::ChildPeer> heard_;
  size_t mark_ = 0;
};

}  // namespace sonavel::startup::road
