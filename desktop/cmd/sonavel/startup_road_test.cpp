// The whole program on a private X server in a fresh home: the panel shows,
// Ctrl+Q quits with status 0 and ends the diagnostic session with "quit",
// a later start hands over without touching the running one's files, and
// the version check keeps the program out only when the service says so.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/keyring_util.h"
#include "base/dbus/connection.h"
#include "base/files/files.h"
#include "base/sqlite/sqlite.h"
#include "buildinfo/buildinfo.h"
#include "desktop/cmd/sonavel/tray_host_road.h"
#include "framework/testkit/xvfb.h"
#include "lanserver/config/config.h"
#include "library/partition.h"
#include "library/records.h"
#include "platform/linux/secret_service.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "shell/content/lastplayed.h"
#include "shell/content/localnet_gate.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "testing/atspi.h"
#include "testing/desktop/desktop_services.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/recording_opener.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"
#include "testing/xwindows.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::shell {
bool sendDeleteWindow(const std::string& display, unsigned long window);
}

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::Response;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TestServer;
using ::sonavel::testing::WaitForWindows;
using ::sonavel::testing::Xdo;
using ::sonavel::testing::XdoSearch;
using ::testing::HasSubstr;
using json = nlohmann::json;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below `dir` with its size and modification time.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), dir).string()] = std::to_string(st.st_size) + "@" +
                                                  std::to_string(st.st_mtim.tv_sec) + "." +
                                                  std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

std::string origin(TestServer& s) {
  std::string u = s.Url("/");
  return u.substr(0, u.size() - 1);
}

// Re-asks until `done` holds, for what has no event of its own to wait on
// (a lazily started host process, a window going away). The limit is a
// safety net for a broken run.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

struct ServerMode;

class StartupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    if (!::sonavel::testing::RequireProgram("xdotool")) GTEST_SKIP() << "no xdotool";
    ::chmod(runtime_.Path().c_str(), 0700);
  }

  ::sonavel::testing::Command program(std::vector<std::string> args, std::string serviceOrigin) {
    std::vector<std::string> argv = {SONAVEL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = argv,
            .env = {{"DISPLAY", x_->Display()},
                    {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                    {"HOME", home_.Path().string()},
                    {"XDG_CONFIG_HOME", (home_.Path() / "config").string()},
                    {"XDG_DATA_HOME", (home_.Path() / "data").string()},
                    {"XDG_CACHE_HOME", (home_.Path() / "cache").string()},
                    {"XDG_STATE_HOME", (home_.Path() / "state").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                    // Never this machine's logind or NetworkManager.
                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
                    {"NO_AT_BRIDGE", "1"},
                    {"SONAVEL_TEST_MARKS", "1"},
                    {"SONAVEL_TEST_SERVICE_ORIGIN", std::move(serviceOrigin)}}};
  }

  // Runs `cmd` under strace -f with these options. The sanitizer tree's leak
  // check stops the program's threads with ptrace when it exits, which a
  // traced process cannot allow: it is left out there (ASan's own checks
  // stay on), and other trees ignore the variable.
  static void traced(::sonavel::testing::Command& cmd, std::vector<std::string> options) {
    std::vector<std::string> argv = {"strace", "-f", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    cmd.argv.insert(cmd.argv.begin(), argv.begin(), argv.end());
    const char* asan = std::getenv("ASAN_OPTIONS");
    cmd.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                             (asan && *asan ? ":" : "") + "detect_leaks=0");
  }

  // An origin on which nothing listens: the check fails as a network failure.
  std::string refusedOrigin() {
    return "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort());
  }

  ChildPeer startPainted(std::vector<std::string> args = {}, std::string serviceOrigin = "") {
    if (serviceOrigin.empty()) serviceOrigin = refusedOrigin();
    auto p =
        ChildPeer::Start(program(std::move(args), std::move(serviceOrigin)), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  }

  // The tallest visible window named "Sonavel": the panel, not the message
  // box beside it (without a tray the program explains why in one).
  std::string panelWindow() {
    auto win = ::sonavel::testing::XdoSearchTallest(
        x_->Display(), {"--sync", "--onlyvisible", "--name", "^Sonavel$"});
    return win.value_or("");
  }

  // Without a session bus the program explains in a message box that it
  // has no tray; the box takes the keyboard when it shows, so the key goes
  // to the panel only once the box is there and answered.
  void keyToPanel(const std::string& key) {
    ASSERT_TRUE(WaitForWindows(x_->Display(), "Sonavel", 1, 60s));
    std::string win = panelWindow();
    ASSERT_FALSE(win.empty());
    // The box takes the keyboard at some moment after it is mapped, which
    // may come after the panel was given it; once answered it is gone.
    if (!boxAnswered_.insert(win).second) return sendToPanel(win, key);
    ASSERT_TRUE(WaitForWindows(x_->Display(), "Sonavel", 2, 60s));
    // The panel takes the keyboard whenever it is shown again, as a later
    // start shows it, and the program may get to that only after the
    // Return was aimed at the box: the Return then reaches the panel and
    // the box stays. So the box is answered again for as long as it is
    // there. (Once it has gone, xdotool stops at the failed focus and sends
    // no key.)
    bool gone = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + 60s;
         !gone && std::chrono::steady_clock::now() < giveUp;) {
      auto all = XdoSearch(x_->Display(), {"--onlyvisible", "--name", "^Sonavel$"});
      ASSERT_TRUE(all.has_value()) << all.error().Text();
      for (const std::string& box : *all) {
        if (box != win)
          base::Ignore(Xdo(x_->Display(), {"windowfocus", "--sync", box, "key", "Return"}));
      }
      // The panel takes the keyboard back when the box is gone; a window
      // the key opens before that would end up under it.
      gone = ::sonavel::testing::WaitForWindowCount(
          x_->Display(), "Sonavel", [](int n) { return n == 1; }, 5s);
    }
    ASSERT_TRUE(gone) << "the box about the tray stayed on the screen";
    sendToPanel(win, key);
  }
  void sendToPanel(const std::string& win, const std::string& key) {
    auto r = Xdo(x_->Display(), {"mousemove", "--window", win, "30", "30", "windowfocus", "--sync",
                                 win, "key", "--clearmodifiers", key});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }
  std::set<std::string> boxAnswered_;  // panels whose no-tray box was answered

  // Ctrl+Q in the panel ends the program with status 0.
  void quitWithCtrlQ(ChildPeer& p) {
    keyToPanel("ctrl+q");
    auto st = p.Wait(60s);
    ASSERT_TRUE(st.has_value()) << p.Stderr();
    EXPECT_EQ(*st, 0) << p.Stderr();
  }

  fs::path progConfig() const { return home_.Path() / "config" / "Sonavel"; }
  // The program in server mode (see ServerMode); m.p stays empty when a
  // peer is missing and the test is skipped.
  void startServerMode(ServerMode& m);
  // Every line the program's diagnostic log files hold.
  std::string logText() {
    std::string log;
    for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
      log += readAll(e.path());
    }
    return log;
  }

  // Opens the settings window from the panel and its plugins page, as a
  // person clicks it; `settingsLeft_` and `settingsTop_` are then the window's top left.
  void openPluginsPage(ChildPeer& p);
  // A click at a point of the settings window.
  void clickInSettings(int x, int y) { clickAt(settingsLeft_ + x, settingsTop_ + y); }
  // A click at a point of the screen.
  void clickAt(int x, int y);
  // Whether the screen shows the accent blue of a primary button there
  // (anywhere in the rectangle).
  bool blueAt(int x, int y);
  bool blueIn(int x, int y, int w, int h);
  // The visible settings window's top left into `settingsLeft_` and
  // `settingsTop_`; false while there is none.
  bool settingsPlace();
  // Until the installed plugin's row shows on the plugins page.
  void waitPluginRow(ChildPeer& p);
  // The top left of the visible window of this name and size ("720x520");
  // none while there is no such window.
  std::optional<std::pair<int, int>> windowAt(const std::string& name, const std::string& size,
                                              std::string* id = nullptr);
  int settingsLeft_ = 0, settingsTop_ = 0;

  // A screenshot of the whole screen into the test's output folder (when
  // the run names one), for a look at the real window.
  void shot(const std::string& name) {
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    if (!out || !*out) return;
    (void)RunProgram(
        {.argv = {"import", "-window", "root", (fs::path(out) / (name + ".png")).string()},
         .env = {{"DISPLAY", x_->Display()}}},
        60s);
  }

  std::optional<framework::testkit::Xvfb> x_;
  ::sonavel::testing::TempDir runtime_, home_;
};

TEST_F(StartupRoad, AFreshHomeShowsThePanelAndCtrlQEndsTheSessionWithQuit) {
  ChildPeer p = startPainted();
  EXPECT_FALSE(panelWindow().empty());
  // Frames go to the X server through shared memory: no GL driver is loaded
  // (a software one alone holds about 100 MiB).
  const std::string maps = readAll(fs::path("/proc") / std::to_string(p.Pid()) / "maps");
  EXPECT_EQ(maps.find("libGL"), std::string::npos) << "the program loaded the GL driver";
  EXPECT_TRUE(fs::exists(progConfig() / "partitions" / "guest.db"));
  EXPECT_TRUE(fs::exists(progConfig() / "catalog" / "active.json"));
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));

  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, HasSubstr("\"ev\": \"session_start\""));
  EXPECT_THAT(log, HasSubstr("\"ev\": \"session_end\""));
  EXPECT_THAT(log, HasSubstr("\"reason\": \"quit\""));

  // Files land only in the program's own folders.
  for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), home_.Path()).string();
    if (rel.starts_with("cache/mesa_shader_cache")) continue;  // the GL driver's own
    // GStreamer's plugin registry, which the system check's child makes in a
    // new home when it gets that far before the quit.
    if (rel.starts_with("cache/gstreamer-1.0/")) continue;
    // The link handler: its entry, and the desktop's record of the choice.
    if (rel == "config/mimeapps.list") continue;
    EXPECT_TRUE(rel.starts_with("config/Sonavel/") || rel.starts_with("state/sonavel/") ||
                rel.starts_with("cache/sonavel/") || rel.starts_with("cache/Sonavel/") ||
                rel.starts_with("data/applications/"))
        << rel;
  }
}

// A logout ends the program with SIGTERM: it runs the same quit as Ctrl+Q
// (the session's end is written) instead of waiting to be killed.
TEST_F(StartupRoad, SIGTERMEndsTheSessionAsAQuitDoes) {
  ChildPeer p = startPainted();
  ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << "SIGTERM did not end the program\n" << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, HasSubstr("\"ev\": \"session_end\""));
  EXPECT_THAT(log, HasSubstr("\"reason\": \"quit\""));
}

TEST_F(StartupRoad, ALaterStartHandsOverAndTouchesNothingOfTheRunningOne) {
  if (!::sonavel::testing::RequireProgram("strace")) GTEST_SKIP() << "no strace";
  ChildPeer first = startPainted();
  const fs::path episodes = home_.Path() / "cache" / "Sonavel" / "episodes";
  fs::create_directories(episodes);
  std::ofstream(episodes / "ep.mp3.part") << "half";
  auto cacheBefore = listing(home_.Path() / "cache" / "Sonavel");

  // The running instance keeps writing its own files (its podcast refresh):
  // what the later start does is read from its system calls.
  fs::path trace = home_.Path() / "second.trace";
  auto cmd = program({"sonavel://station/st_none"}, refusedOrigin());
  traced(cmd, {"-e",
               "trace=openat,open,creat,unlink,unlinkat,rename,"
               "renameat,renameat2,truncate,mkdir,mkdirat",
               "-o", trace.string()});
  auto second = RunProgram(cmd, 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_THAT(second->out, ::testing::Not(HasSubstr("painted")));
  const std::string ownConfig = progConfig().string() + "/";
  const std::string ownCache = (home_.Path() / "cache" / "Sonavel").string() + "/";
  std::istringstream in(readAll(trace));
  for (std::string line; std::getline(in, line);) {
    if (line.find(ownConfig) == std::string::npos && line.find(ownCache) == std::string::npos)
      continue;
    const bool writes =
        line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
        line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos ||
        line.find("unlink") != std::string::npos || line.find("rename") != std::string::npos ||
        line.find("truncate") != std::string::npos || line.find("creat(") != std::string::npos;
    EXPECT_FALSE(writes) << line;
  }
  EXPECT_EQ(listing(home_.Path() / "cache" / "Sonavel"), cacheBefore);
  EXPECT_TRUE(fs::exists(episodes / "ep.mp3.part"));
  EXPECT_TRUE(first.Running());
}

// "Open with" in a file manager passes every chosen file: hundreds of them
// still start the program, and a later start with as many still reaches it.
TEST_F(StartupRoad, HundredsOfArgumentsStartTheProgramAndStillHandOver) {
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) files.push_back("/music/track " + std::to_string(i) + ".mp3");
  ChildPeer first = startPainted(files);
  files.push_back("sonavel://station/st_none");
  auto second = RunProgram(program(files, refusedOrigin()), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_THAT(second->out, ::testing::Not(HasSubstr("painted")));
  EXPECT_TRUE(first.Running());
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(first));
}

TEST_F(StartupRoad, TheVersionGateKeepsOutOnlyWhatTheServiceRefuses) {
  auto answer = [](std::string minimum) {
    return R"({"schemaVersion":1,"platforms":{"linux":{"latestVersion":"99.1.0","minimumVersion":")" +
           minimum + R"(","downloadURL":""}}})";
  };
  struct Case {
    std::string name;
    std::optional<Response> r;  // none: nothing listens
    bool gate;
  };
  const Case cases[] = {
      {"higher minimum", Response::Data(200, "application/json", answer("99.0.0")), true},
      {"404", Response::Text(404, "gone"), true},
      {"302", Response::Text(302, "moved"), true},
      {"HTML 200", Response::Data(200, "text/html", "<html>sign in</html>"), true},
      {"500", Response::Text(500, "oops"), false},
      {"503", Response::Text(503, "maintenance"), false},
      {"refused", std::nullopt, false},
      {"supported", Response::Data(200, "application/json", answer("0.0.1")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Path() / "config");
    TestServer server;
    std::string o = refusedOrigin();
    if (c.r) {
      server.Enqueue("GET", std::string(versioncheck::kPath), *c.r);
      o = origin(server);
    }
    if (c.gate) {
      // Only the gate window shows; closing it ends the program.
      auto p = ChildPeer::Start(program({}, o));
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      std::string win = panelWindow();
      ASSERT_FALSE(win.empty()) << p->Stderr();
      auto geo = Xdo(x_->Display(), {"getwindowgeometry", win});
      ASSERT_TRUE(geo.has_value());
      EXPECT_THAT(geo->out, HasSubstr("Geometry: 360x320"));
      std::chrono::milliseconds within = 60s;
      if (c.name == "higher minimum") {
        shot("version-gate");
        // A logout's SIGTERM ends the gate as closing it does (the bound
        // is a loaded machine's margin; an ignored signal never ends it).
        ASSERT_EQ(::kill(p->Pid(), SIGTERM), 0);
        within = 3s;
      } else {
        ASSERT_TRUE(shell::sendDeleteWindow(x_->Display(), std::stoul(win)));
      }
      auto st = p->Wait(within);
      ASSERT_TRUE(st.has_value()) << p->Stderr();
      EXPECT_EQ(*st, 0) << p->Stderr();
      EXPECT_FALSE(fs::exists(progConfig() / "catalog"));
      EXPECT_THAT(p->Stdout(), ::testing::Not(HasSubstr("painted")));
    } else {
      ChildPeer p = startPainted({}, o);
      EXPECT_TRUE(fs::exists(progConfig() / "catalog"));
      ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
    }
    if (c.r) {
      // The version is asked once (a started program asks the service
      // other things too).
      size_t asked = 0;
      for (const auto& r : server.Requests()) {
        if (r.path == versioncheck::kPath) ++asked;
      }
      EXPECT_EQ(asked, 1u);
    }
  }
}

TEST_F(StartupRoad, OfflineInTheDeviceFileStartsWithoutAnyTCPConnection) {
  if (!::sonavel::testing::RequireProgram("strace")) GTEST_SKIP() << "no strace";
  fs::create_directories(progConfig());
  std::ofstream(progConfig() / "lan-device.json") << R"({"lan.offline":"true"})";
  TestServer server;
  server.Enqueue("GET", std::string(versioncheck::kPath), Response::Text(404, "gone"));
  fs::path trace = home_.Path() / "connect.trace";
  auto cmd = program({}, origin(server));
  traced(cmd, {"-e", "trace=connect", "-o", trace.string()});
  auto p = ChildPeer::Start(cmd, {.output = "painted"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(*p));
  // The refused check is a network failure: the program started, and the
  // service never saw a request.
  EXPECT_EQ(server.RequestCount(), 0u);
  // The trace saw the program's own connections (the X display's socket).
  EXPECT_THAT(readAll(trace), HasSubstr("AF_UNIX"));
  for (const std::string& line : [&] {
         std::vector<std::string> out;
         std::istringstream in(readAll(trace));
         for (std::string l; std::getline(in, l);) out.push_back(l);
         return out;
       }()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("AF_INET"))) << line;
  }
}

TEST_F(StartupRoad, APanicAtStartIsRecordedShownAndMailedOnRequest) {
  // Dialog and link opener stand-ins that record their arguments: zenity
  // answers "Send Log".
  ::sonavel::testing::TempDir bin;
  // The opener writes to the program's standard output, which the run
  // reads to its end, so its line is there once the run is over.
  std::ofstream(bin.Path() / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  std::ofstream(bin.Path() / "xdg-open") << "#!/bin/sh\necho \"xdg-open $*\"\n";
  for (const char* name : {"zenity", "xdg-open"}) ::chmod((bin.Path() / name).c_str(), 0755);
  auto cmd = program({}, refusedOrigin());
  const char* path = std::getenv("PATH");
  cmd.env.emplace_back("PATH", bin.Path().string() + ":" + (path ? path : ""));
  cmd.env.emplace_back("SONAVEL_TEST_PANIC", "1");
  auto r = RunProgram(cmd, 60s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 1) << r->err;

  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, HasSubstr("\"ev\": \"panic\""));
  EXPECT_THAT(log, HasSubstr("test panic at start"));
  std::string shown = readAll(bin.Path() / "zenity.args");
  EXPECT_THAT(shown, HasSubstr("--title=Sonavel crashed"));
  EXPECT_THAT(shown, HasSubstr("Sonavel crashed unexpectedly."));
  EXPECT_THAT(shown, HasSubstr("Error: test panic at start"));
  EXPECT_THAT(r->out, HasSubstr("xdg-open mailto:"));
  EXPECT_THAT(r->out, HasSubstr("Panic%3A+test+panic+at+start"));
}

// The same panic with the real zenity on the screen: its "Send Log" (the
// default button, as Return presses it) opens the mail through the link
// opener, and the program ends with status 1.
TEST_F(StartupRoad, APanicAtStartShowsZenitysDialogWhoseSendLogOpensTheMail) {
  SONAVEL_SKIP_UNLESS_PROGRAM("zenity");
  ::sonavel::testing::TempDir bin;
  std::ofstream(bin.Path() / "xdg-open") << "#!/bin/sh\necho \"xdg-open $*\"\n";
  ::chmod((bin.Path() / "xdg-open").c_str(), 0755);
  auto cmd = program({}, refusedOrigin());
  const char* path = std::getenv("PATH");
  cmd.env.emplace_back("PATH", bin.Path().string() + ":" + (path ? path : ""));
  cmd.env.emplace_back("SONAVEL_TEST_PANIC", "1");
  auto started = ChildPeer::Start(cmd);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer p = std::move(*started);
  auto box = XdoSearch(x_->Display(), {"--sync", "--onlyvisible", "--name", "^Sonavel crashed$"});
  ASSERT_TRUE(box.has_value() && !box->empty()) << p.Stderr();
  const std::string win = box->front();
  shot("panic-dialog");
  EXPECT_TRUE(p.Running()) << "the program waits for the answer";
  ASSERT_NO_FATAL_FAILURE(sendToPanel(win, "Return"));
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 1) << p.Stderr();
  EXPECT_THAT(p.Stdout(), HasSubstr("xdg-open mailto:"));
  EXPECT_THAT(p.Stdout(), HasSubstr("Panic%3A+test+panic+at+start"));
}

// The real program plays a loopback Icecast tone, a custom station approved
// for the local network, into a PulseAudio null sink.
class StartupAudioRoad : public StartupRoad {
 protected:
  void SetUp() override {
    StartupRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"icecast2", "ffmpeg", "pulseaudio", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
  }

  // The station "Tone" in the guest library, a favourite, approved.
  std::string seedTone() { return seedStation("Tone", icecast_->Url("/tone.mp3"), true); }

  // The listening the statistics hold for the station `id` in the guest
  // library, in nanoseconds; -1 when they cannot be read. It reads beside
  // the running program: the library is in WAL mode, so a reader holds back
  // none of its writes.
  int64_t playedNanos(const std::string& id) {
    auto db = base::sqlite::Database::Open((progConfig() / "partitions" / "guest.db").string(),
                                           {.flags = SQLITE_OPEN_READONLY});
    if (!db) return -1;
    auto st = db->Prepare(
        "SELECT COALESCE(SUM(play_time_nanos), 0) FROM usage_station_time WHERE station_id = ?");
    if (!st || !st->BindText(1, id)) return -1;
    auto row = st->Step();
    return row && *row ? st->ColumnInt64(0) : -1;
  }

  // Two minutes of a 440 Hz tone as `folder`/tone.mp3, made by ffmpeg.
  static void makeToneFile(const fs::path& folder) {
    fs::create_directories(folder);
    auto made = RunProgram(
        {.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
                  "-c:a", "libmp3lame", "-b:a", "128k", (folder / "tone.mp3").string()}},
        120s);
    ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : "");
  }

  // The station "Tone" on `station`, which serves every request for
  // "/tone.mp3" the whole tone file: a favourite, approved; empty (with a
  // failure recorded) when the tone could not be made.
  std::string seedToneOn(TestServer& station) {
    std::string bytes = toneMP3();
    if (bytes.empty()) return "";
    station.Handle("GET", "/tone.mp3",
                   [bytes = std::move(bytes)](const ::sonavel::testing::Request&) {
                     return Response::Data(200, "audio/mpeg", bytes);
                   });
    return seedStation("Tone", station.Url("/tone.mp3"), true);
  }

  // The file `name` of `folder` as a favourite "Tone File" in the guest
  // library; its key, empty (with a failure recorded) when it could not be added.
  std::string addLocalFavourite(const fs::path& folder, const std::string& name) {
    auto store = library::OpenGuestPartition(progConfig() / "partitions");
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    if (!store) return "";
    auto added =
        (*store)->AddLocalFavorite({.Dir = folder.string(), .Name = name, .Title = "Tone File"});
    EXPECT_TRUE(added.has_value()) << added.error().Text();
    (void)(*store)->Close();
    return added ? *added : "";
  }

  // A custom station in the guest library, approved for the local network.
  std::string seedStation(const std::string& name, const std::string& url, bool favourite) {
    auto store = library::OpenGuestPartition(progConfig() / "partitions");
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    if (!store) return "";
    auto cs = (*store)->SaveCustomStation({.Name = name, .InputURL = url});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    if (!cs) return "";
    if (favourite) {
      EXPECT_TRUE((*store)->AddFavorite(cs->ID, {.Name = name}).has_value());
    }
    (void)(*store)->Close();
    shell::LocalNetworkGate(progConfig(), {}).approve(cs->ID, url);
    return cs->ID;
  }

  static constexpr size_t kRate = 48000;
  static bool toneAtEnd(const std::vector<float>& s) { return toneOf(s, 440); }
  // The last half second recorded is a tone of `hz`.
  static bool toneOf(const std::vector<float>& s, double hz) {
    const size_t n = kRate;
    if (s.size() < n) return false;
    std::span<const float> tail(s.data() + s.size() - n, n);
    // Start-up sets the volume to 0.2: the tone is quiet.
    auto t = ::sonavel::testing::FindTone(tail, kRate, 0.001);
    if (!t.found || t.first > 0 || t.last < n / 2) return false;
    double got = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
    return got > hz - 10 && got < hz + 10;
  }
  // At least a second recorded after `at`, and its last half second silent.
  static bool silentAfter(const std::vector<float>& s, size_t at) {
    if (s.size() < at + kRate) return false;
    std::span<const float> tail(s.data() + s.size() - kRate / 2, kRate / 2);
    for (float v : tail) {
      if (v > 0.001f || v < -0.001f) return false;
    }
    return true;
  }

  // A minute of the 440 Hz tone as an MP3 file's bytes; empty (with a
  // failure recorded) when ffmpeg could not make it.
  std::string toneMP3() {
    const fs::path mp3 = media_.Path() / "tone.mp3";
    std::vector<std::string> enc = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (std::string& a : ::sonavel::testing::SineMP3Args(440, 60)) enc.push_back(std::move(a));
    enc.push_back(mp3.string());
    auto made = RunProgram({.argv = enc}, 60s);
    EXPECT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : "");
    return made && made->exitCode == 0 ? readAll(mp3) : "";
  }

  // The sound server's clients that the process `pid` opened.
  int soundClientsOf(pid_t pid) {
    auto r = pulse_->Pactl({"list", "clients"});
    if (!r || r->exitCode != 0) return -1;
    const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
    int n = 0;
    for (size_t at = r->out.find(mark); at != std::string::npos; at = r->out.find(mark, at + 1)) {
      ++n;
    }
    return n;
  }

  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  ::sonavel::testing::TempDir media_;
};

// The later start only hands its link over: it loads none of the libraries
// of requests (libcurl, with the twenty-odd libraries it brings; OpenSSL's
// TLS and crypto libraries), drawing (librsvg; the text and font stack of
// Pango, Cairo, HarfBuzz, Fontconfig and FreeType), windows (SDL, the X
// client libraries), sound (libpulse), the library's database (SQLite), the
// session bus (libsystemd), text (ICU), patterns (RE2) and settings files
// (toml++), which the running program opens as it draws, plays and keeps
// the library.
TEST_F(StartupAudioRoad, ALinkOfALaterStartPlaysTheStationAndCtrlQQuits) {
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startPainted();
  // The dynamic loader's own account of what the later start loads, in
  // "<loads>.<pid>".
  const fs::path loads = home_.Path() / "later-start.loads";
  auto cmd = program({"sonavel://station/" + id}, refusedOrigin());
  cmd.env.emplace_back("LD_DEBUG", "files");
  cmd.env.emplace_back("LD_DEBUG_OUTPUT", loads.string());
  auto second = RunProgram(cmd, 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  std::string loaded;
  for (const auto& e : fs::directory_iterator(home_.Path())) {
    if (e.path().filename().string().starts_with(loads.filename().string() + ".")) {
      loaded += readAll(e.path());
    }
  }
  ASSERT_THAT(loaded, HasSubstr("libc.so.6")) << "no account of the later start's loads";
  std::vector<std::string> onFirstUse = {"libcurl", "librsvg", "libSDL2", "libpulse"};
#ifdef SONAVEL_LAZY_LIBRARIES
  // Builds with a sanitizer link these as before.
  for (const char* lib : {"libssl", "libcrypto", "libpango", "libcairo", "libharfbuzz",
                          "libfontconfig", "libfreetype", "libX11", "libxcb", "libsqlite3",
                          "libsystemd", "libicuuc", "libre2", "libtomlplusplus"}) {
    onFirstUse.emplace_back(lib);
  }
#endif
  for (const std::string& lib : onFirstUse) {
    EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " loaded by the later start";
  }
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr() << log;
  // librsvg is left out: the running program draws its own icons and its
  // tray icon without it.
  for (const char* lib : {"libcurl", "libcrypto", "libSDL2", "libpulse", "libpango", "libcairo",
                          "libX11", "libsqlite3", "libicuuc"}) {
    EXPECT_TRUE(::sonavel::testing::Mapped(lib, p.Pid())) << lib << " not in the running program";
  }
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// What played since the statistics last reached the library is kept by
// the quit: the quit records the last seconds and writes them, so a quit a
// few seconds after a periodic write still counts those seconds.
TEST_F(StartupAudioRoad, TheSecondsPlayedRightBeforeTheQuitAreCountedByTheQuit) {
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startPainted({"sonavel://station/" + id});
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stderr();
  // The first periodic write of the statistics while the tone plays.
  int64_t written = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;  // a safety net, not a bound
  while ((written = playedNanos(id)) <= 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);  // polling the file, not a bound
  }
  ASSERT_GT(written, 0) << "the statistics never reached the library\n" << p.Stderr();
  // Two more seconds heard, far less than the time to the next periodic
  // write; then the quit.
  const size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return s.size() >= at + 2 * kRate && toneAtEnd(s); },
      60s);
  ASSERT_TRUE(heard.size() >= at + 2 * kRate && toneAtEnd(heard)) << p.Stderr();
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
  const int64_t atQuit = playedNanos(id);
  EXPECT_GT(atQuit, written) << "the seconds before the quit were not counted";
}

// The real program with the desktop's services standing in on a private
// session bus (the screensaver, the portal's settings) and a private system
// bus (logind), and the loopback tone.
class StartupSystemRoad : public StartupAudioRoad {
 protected:
  void SetUp() override {
    StartupAudioRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!::sonavel::testing::RequireProgram("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    auto ds = ::sonavel::testing::DesktopServices::Start({});
    ASSERT_TRUE(ds.has_value()) << ds.error().Text();
    services_ = std::move(*ds);
  }
  ::sonavel::testing::Command onBuses(::sonavel::testing::Command c) {
    for (auto& [k, v] : c.env) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = services_->SessionBus().Address();
      if (k == "DBUS_SYSTEM_BUS_ADDRESS") v = services_->SystemBus().Address();
    }
    return c;
  }
  std::unique_ptr<::sonavel::testing::DesktopServices> services_;
};

// logind's notice before a suspend reaches playback: the station lets its
// stream go and waits, and the notice after the resume plays it again.
TEST_F(StartupSystemRoad, ASuspendStopsTheStationAndTheResumePlaysItAgain) {
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto started = ChildPeer::Start(onBuses(program({}, refusedOrigin())), {.output = "painted"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer& p = *started;
  auto second = RunProgram(onBuses(program({"sonavel://station/" + id}, refusedOrigin())), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stderr();

  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  ASSERT_THAT(services_->PrepareForSleep(true), ::sonavel::testing::IsOk());
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at)) << p.Stderr();

  ASSERT_THAT(services_->PrepareForSleep(false), ::sonavel::testing::IsOk());
  heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr();
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));

  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("\"state\": \"suspend\""));
  EXPECT_THAT(log, HasSubstr("\"state\": \"resume\""));
  EXPECT_THAT(log, HasSubstr("\"to\": \"reconnecting\""));
}

namespace dbus = base::dbus;
using dbus::Value;

// The real program with its tray on a private session bus, a tray watcher
// that records the items registered with it, and the loopback tone.
class StartupTrayRoad : public StartupAudioRoad {
 protected:
  void SetUp() override {
    StartupAudioRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"dbus-daemon", "playerctl"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto bus = ::sonavel::testing::DbusSession::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    bus_.emplace(std::move(*bus));
    auto host = dbus::Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(host.has_value());
    host_.emplace(std::move(*host));
    auto obj = host_->AddObject("/StatusNotifierWatcher", [this](const dbus::Message& m) {
      if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
      std::scoped_lock lock(mu_);
      registered_.push_back(m.args[0].AsString());
      cv_.notify_all();
      return dbus::Reply::Return();
    });
    ASSERT_TRUE(obj.has_value());
    watcher_ = std::move(*obj);
    auto got = host_->RequestName("org.kde.StatusNotifierWatcher", 4);
    ASSERT_TRUE(got.has_value() && *got == 1u);
    auto sub = host_->AddMatch(
        {.path = "/MenuBar", .interface = "com.canonical.dbusmenu", .member = "LayoutUpdated"},
        {.onSignal = [this](const dbus::Message&) {
          {
            std::scoped_lock lock(mu_);
            ++layouts_;
          }
          poke();
        }});
    ASSERT_TRUE(sub.has_value());
    layoutSub_ = std::move(*sub);
    auto mpris = host_->AddMatch(
        {.interface = "org.freedesktop.DBus.Properties", .member = "PropertiesChanged"},
        {.onSignal = [this](const dbus::Message&) { poke(); }});
    ASSERT_TRUE(mpris.has_value());
    mprisSub_ = std::move(*mpris);
  }

  void poke() {
    std::scoped_lock lock(mu_);
    ++changes_;
    cv_.notify_all();
  }

  ::sonavel::testing::Command withBus(::sonavel::testing::Command c) {
    for (auto& [k, v] : c.env) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = bus_->Address();
    }
    return c;
  }

  // With `rectOf`, the program says where the panel lays that element out.
  ChildPeer startOnBus(const std::string& rectOf = "") {
    auto cmd = withBus(program({}, refusedOrigin()));
    if (!rectOf.empty()) cmd.env.emplace_back("SONAVEL_TEST_RECT", rectOf);
    auto p = ChildPeer::Start(cmd, {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  }

  // The place the program last said it laid the element `key` out
  // (x, y, width, height on the screen); none before it said one.
  static std::optional<std::array<int, 4>> placeOf(const ChildPeer& p, const std::string& key) {
    const std::string mark = "rect " + key + " ";
    std::string out = p.Stdout();
    size_t at = out.rfind(mark);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(out.substr(at + mark.size(), out.find('\n', at) - at - mark.size()));
    std::array<int, 4> r{};
    in >> r[0] >> r[1] >> r[2] >> r[3];
    return r;
  }

  // A pointer click in the middle of a list row of the panel (started with
  // "stick <row>" to report); a row under the panel's sticky header or
  // below its bottom edge is first scrolled into view with the wheel, as a
  // person does. With `click` false the row is only scrolled into view.
  void clickRow(ChildPeer& p, const std::string& key, bool click = true) {
    ASSERT_TRUE(::sonavel::testing::WaitInFolder(
        p.Dir().Path(), [&] { return placeOf(p, key) && placeOf(p, "stick"); }))
        << p.Stdout() << p.Stderr();
    auto geo = Xdo(x_->Display(), {"search", "--onlyvisible", "--name", "^Sonavel$",
                                   "getwindowgeometry", "--shell", "%1"});
    ASSERT_TRUE(geo.has_value() && geo->exitCode == 0);
    auto field = [&](const char* name) {
      auto at = geo->out.find(std::string(name) + "=");
      return at == std::string::npos ? 0 : std::atoi(geo->out.c_str() + at + strlen(name) + 1);
    };
    const int centre = field("X") + field("WIDTH") / 2, bottom = field("Y") + field("HEIGHT");
    for (int scrolls = 0;; ++scrolls) {
      auto row = *placeOf(p, key), stick = *placeOf(p, "stick");
      // The part of the row not under the header nor below the panel.
      const int from = std::max(row[1], stick[1] + stick[3]),
                to = std::min(row[1] + row[3], bottom);
      const bool shown = to - from >= row[3] / 2;
      std::vector<std::string> act = {"mousemove", std::to_string(row[0] + row[2] / 2),
                                      std::to_string((from + to) / 2), "click", "1"};
      if (shown && !click) return;
      if (!shown) {
        ASSERT_LT(scrolls, 30) << "the row never came into view:\n" << p.Stdout();
        act = {"mousemove", std::to_string(centre), std::to_string(bottom - 30), "click", "5"};
      }
      auto r = Xdo(x_->Display(), act);
      ASSERT_TRUE(r.has_value() && r->exitCode == 0);
      if (shown) return;
      ASSERT_TRUE(::sonavel::testing::WaitInFolder(
          p.Dir().Path(), [&] { return placeOf(p, key) != row || placeOf(p, "stick") != stick; }))
          << "the wheel moved nothing:\n"
          << p.Stdout();
    }
  }

  // The item registered after the first `after` ones.
  std::string waitRegistered(size_t after = 0) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return registered_.size() > after; })) return "";
    return registered_.back();
  }

  // Until `done` holds, tested again after every change the bus announces.
  bool waitBus(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = changes_;
      }
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, giveUp, [&] { return changes_ != seen; })) return false;
    }
  }

  base::Result<dbus::Message> call(const std::string& name, const char* path, const char* iface,
                                   const char* member, std::vector<Value> args) {
    return host_->Call({.destination = name,
                        .path = path,
                        .interface = iface,
                        .member = member,
                        .args = std::move(args)});
  }

  // The items of the menu as (id, label), submenus' rows after their
  // parent, prefixed with its label and "/".
  std::vector<std::pair<Value, std::string>> menuItems(const std::string& name) {
    std::vector<std::pair<Value, std::string>> out;
    auto layout = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       {Value::Int32(0), Value::Int32(-1), Value::Strings({})});
    if (!layout) return out;
    std::function<void(const Value&, const std::string&)> walk = [&](const Value& node,
                                                                     const std::string& prefix) {
      for (const auto& it : node.Items()[2].Items()) {
        const Value& item = it.Inner();
        const Value* label = item.Items()[1].Find("label");
        std::string text = prefix + (label ? label->Inner().AsString() : "");
        out.emplace_back(item.Items()[0], text);
        walk(item, text + "/");
      }
    };
    walk(layout->args[1], "");
    return out;
  }
  std::optional<Value> menuItem(const std::string& name, const std::string& label) {
    for (auto& [id, l] : menuItems(name)) {
      if (l == label) return id;
    }
    return std::nullopt;
  }
  // Clicks the item once the menu has it. A menu the program rebuilds
  // between the lookup and the click names its items anew and refuses the
  // old id as an unknown item: the click is made again on the new menu.
  bool click(const std::string& name, const std::string& label) {
    return waitBus([&] {
      auto id = menuItem(name, label);
      return id && call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        {*id, Value::String("clicked"), Value::Variant(Value::Int32(0)),
                         Value::Uint32(0)})
                       .has_value();
    });
  }
  // Quits from the tray and waits for the end. A click on a menu older
  // than the program's model is not run: the program puts up the fresh
  // menu instead (an item may mean something else by now). So Quit is
  // clicked again on each menu that replaces the one clicked, for as long
  // as the program runs.
  base::Result<int> quitFromTray(const std::string& name, ChildPeer& p) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    uint64_t clickedOn = 0;
    for (bool first = true; p.Running() && std::chrono::steady_clock::now() < giveUp;
         first = false) {
      uint64_t layout;
      {
        std::scoped_lock lock(mu_);
        layout = layouts_;
      }
      if (first || layout != clickedOn) {
        clickedOn = layout;
        if (!click(name, "Quit Sonavel")) break;
      }
      // The end is not a bus event: look at the process between the bus's
      // notices and at least every 100 ms.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 100ms, [&] { return layouts_ != clickedOn; });
    }
    return p.Wait(60s);
  }
  std::string firstLabel(const std::string& name) {
    auto items = menuItems(name);
    return items.empty() ? "" : items.front().second;
  }

  std::string playerctl(const std::string& what) {
    auto r = RunProgram({.argv = {"playerctl", "-p", "sonavel", what},
                         .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()}}},
                        60s);
    if (!r) return "error: " + r.error().Text();
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::optional<::sonavel::testing::DbusSession> bus_;
  std::optional<dbus::Connection> host_;
  dbus::ObjectExport watcher_;
  dbus::Subscription layoutSub_, mprisSub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;  // guarded by mu_
  uint64_t changes_ = 0;                 // guarded by mu_
  uint64_t layouts_ = 0;                 // menus the program put up; guarded by mu_
};

TEST_F(StartupTrayRoad, PlayerctlPausesTheTrayQuitsAndTheNextStartIsPreparedPaused) {
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startOnBus("stick row:" + id);
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();

  // A pointer click on the favourite's row in the panel plays the tone.
  ASSERT_NO_FATAL_FAILURE(clickRow(p, "row:" + id));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  shot("panel-row-played");
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stdout() << p.Stderr();

  // MPRIS on the session bus: playerctl pauses, the sink falls silent.
  ASSERT_TRUE(waitBus([&] { return playerctl("status") == "Playing"; })) << playerctl("status");
  EXPECT_EQ(playerctl("pause"), "");
  ASSERT_TRUE(waitBus([&] { return playerctl("status") == "Paused"; })) << playerctl("status");
  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at));
  ASSERT_TRUE(waitBus([&] { return firstLabel(name) == "Play"; })) << firstLabel(name);

  // The tray's quit: status 0, the session ends with "quit", and what
  // start-up built closes last built first, the library store last.
  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_THAT(logText(), HasSubstr("\"reason\": \"quit\""));
  size_t before = 0;
  const std::string out = p.Stdout();
  for (const char* step : {"accountsync", "control", "lan", "localnet", "localmusic", "catalog",
                           "pluginpool", "coordinator", "podcasts", "store"}) {
    size_t at = out.find("close " + std::string(step) + "\n");
    ASSERT_NE(at, std::string::npos) << step << "\n" << out;
    EXPECT_GE(at, before) << step << "\n" << out;
    before = at;
  }

  // The next start prepares the station paused: MPRIS names it, nothing
  // plays.
  size_t registrations;
  {
    std::scoped_lock lock(mu_);
    registrations = registered_.size();
  }
  ChildPeer q = startOnBus();
  std::string next = waitRegistered(registrations);
  ASSERT_FALSE(next.empty()) << q.Stderr();
  ASSERT_TRUE(waitBus([&] {
    auto title = RunProgram({.argv = {"playerctl", "-p", "sonavel", "metadata", "xesam:title"},
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()}}},
                            60s);
    return title && title->out.find("Tone") != std::string::npos;
  })) << q.Stderr();
  EXPECT_NE(playerctl("status"), "Playing");
  EXPECT_EQ(firstLabel(next), "Play");
  ASSERT_TRUE(click(next, "Quit Sonavel"));
  st = q.Wait(60s);
  ASSERT_TRUE(st.has_value()) << q.Stderr();
  EXPECT_EQ(*st, 0) << q.Stderr();
}

// The tray menu's "Settings…", "Equalizer…" and "About Sonavel" each open
// their window in the real program (the equalizer's only once start-up
// has made its controller).
TEST_F(StartupTrayRoad, TheTrayOpensTheSettingsTheEqualizerAndAbout) {
  ChildPeer p = startOnBus();
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();
  // The tray icon and the panel's icons are drawn without librsvg, which
  // with what it brings would hold about 8 MiB of a program at rest.
  const std::string maps = readAll(fs::path("/proc") / std::to_string(p.Pid()) / "maps");
  EXPECT_EQ(maps.find("librsvg"), std::string::npos) << "the tray or the panel loaded librsvg";
  const std::pair<const char*, const char*> items[] = {
      {"Settings…", "Settings"}, {"Equalizer…", "Equalizer"}, {"About Sonavel", "About Sonavel"}};
  for (const auto& [item, title] : items) {
    ASSERT_TRUE(click(name, item)) << item;
    EXPECT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, 60s)) << item << "\n"
                                                                                  << p.Stderr();
    shot(std::string("tray-") + title);
  }
  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// A local file played earlier has its card on the Continue shelf, and a
// click on it plays the file again; the tray's "Music folder" then shows
// the panel on the local files, with the folder's file listed.
TEST_F(StartupTrayRoad, TheLocalFileCardPlaysAndTheTraysMusicFolderShowsTheFiles) {
  const fs::path music = home_.Path() / "Music";
  ASSERT_NO_FATAL_FAILURE(makeToneFile(music));
  const std::string key = library::LocalFavoriteID(music.string(), "tone.mp3");
  // A favourite: the panel opens on the My tab, where the shelf is.
  ASSERT_FALSE(seedTone().empty());
  std::ofstream(progConfig() / shell::kLastPlayedFile)
      << shell::encodeLastPlayed(0, {{.Kind = "file",
                                      .Key = key,
                                      .Title = "Tone File",
                                      .Dir = music.string(),
                                      .Name = "tone.mp3",
                                      .PlayedAt = 1767225600}});
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startOnBus("stick ccard:mycont:" + key + " lrow:0");
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();

  ASSERT_NO_FATAL_FAILURE(clickRow(p, "ccard:mycont:" + key));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  shot("local-file-card-played");
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stdout() << p.Stderr();
  EXPECT_FALSE(placeOf(p, "lrow:0").has_value()) << "the files list is not shown yet";

  // A click on a menu older than the program's model is not run (the
  // program puts up the fresh one): the item is clicked again on each menu
  // that replaces the one clicked, until the files show.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  uint64_t clickedOn = 0;
  for (bool first = true; !placeOf(p, "lrow:0") && std::chrono::steady_clock::now() < giveUp;
       first = false) {
    uint64_t layout;
    {
      std::scoped_lock lock(mu_);
      layout = layouts_;
    }
    if (first || layout != clickedOn) {
      clickedOn = layout;
      ASSERT_TRUE(click(name, "Music folder")) << p.Stderr();
    }
    // The files' place is not a bus event: look at the output between the
    // bus's notices and at least every 100 ms.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 100ms, [&] { return layouts_ != clickedOn; });
  }
  EXPECT_TRUE(placeOf(p, "lrow:0").has_value()) << p.Stdout() << p.Stderr();
  shot("tray-music-folder");
  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// A local file among the favourites: a click on its row in My plays it,
// and once it plays the row is the one playing, so a second click pauses it
// rather than starting it again.
TEST_F(StartupTrayRoad, ALocalFavouritesRowPlaysTheFileAndASecondClickPausesIt) {
  const fs::path music = home_.Path() / "Music";
  ASSERT_NO_FATAL_FAILURE(makeToneFile(music));
  const std::string key = addLocalFavourite(music, "tone.mp3");
  ASSERT_FALSE(key.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startOnBus("stick lfav:" + key + " myseg:all lrow:0");
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();

  ASSERT_NO_FATAL_FAILURE(clickRow(p, "lfav:" + key));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stdout() << p.Stderr();
  ASSERT_TRUE(waitBus([&] { return playerctl("status") == "Playing"; })) << playerctl("status");

  // The folder's files, listed once it plays, take the My tab over; the
  // All segment shows the favourite's row again.
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(), [&] {
    return placeOf(p, "lrow:0").has_value();
  })) << p.Stdout();
  const size_t said = p.Stdout().size();
  const auto all = *placeOf(p, "myseg:all");
  auto clicked = Xdo(x_->Display(), {"mousemove", std::to_string(all[0] + all[2] / 2),
                                     std::to_string(all[1] + all[3] / 2), "click", "1"});
  ASSERT_TRUE(clicked.has_value() && clicked->exitCode == 0);
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(), [&] {
    return p.Stdout().find("rect lfav:" + key + " ", said) != std::string::npos;
  })) << p.Stdout();
  shot("local-favourite-played");

  ASSERT_NO_FATAL_FAILURE(clickRow(p, "lfav:" + key));
  EXPECT_TRUE(waitBus([&] { return playerctl("status") == "Paused"; })) << playerctl("status");
  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at));
  shot("local-favourite-paused");
  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// A file whose name is not UTF-8 (named on a system of another encoding)
// plays from its favourite's row, and the program, which notes it among the
// last played, keeps running and quits in order.
TEST_F(StartupTrayRoad, AFileNamedInAnotherEncodingPlaysAndTheProgramQuitsInOrder) {
  const fs::path music = home_.Path() / "Music";
  ASSERT_NO_FATAL_FAILURE(makeToneFile(music));
  const std::string bad = "b\xff\xfe\xe9.mp3";
  fs::rename(music / "tone.mp3", music / bad);
  const std::string key = addLocalFavourite(music, bad);
  ASSERT_FALSE(key.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startOnBus("stick lfav:" + key);
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();
  ASSERT_NO_FATAL_FAILURE(clickRow(p, "lfav:" + key));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stdout() << p.Stderr();
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(progConfig(), [&] {
    return fs::exists(progConfig() / shell::kLastPlayedFile);
  })) << p.Stderr();
  EXPECT_TRUE(p.Running()) << p.Stderr();
  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// In the My tab's edit mode a long list of favourites keeps its place when
// one is taken out by its star: the rows below move up by one, so the row
// under the pointer is the next favourite, whose star a second click then
// takes out too.
TEST_F(StartupTrayRoad, AFavouriteTakenOutInEditModeLeavesTheListWhereItWas) {
  std::vector<std::string> ids;
  std::string keys = "stick edit";
  for (int i = 1; i <= 45; ++i) {
    ids.push_back(seedStation(fmt::format("Station {:02}", i), icecast_->Url("/tone.mp3"), true));
    ASSERT_FALSE(ids.back().empty());
    keys += " erow:" + ids.back() + " star:" + ids.back();
  }
  ChildPeer p = startOnBus(keys);
  ASSERT_FALSE(waitRegistered().empty()) << p.Stderr();
  auto centreOf = [&](const std::string& key) {
    auto r = *placeOf(p, key);
    return std::vector<std::string>{"mousemove", std::to_string(r[0] + r[2] / 2),
                                    std::to_string(r[1] + r[3] / 2), "click", "1"};
  };
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(),
                                               [&] { return placeOf(p, "edit").has_value(); }))
      << p.Stdout() << p.Stderr();
  auto edit = Xdo(x_->Display(), centreOf("edit"));
  ASSERT_TRUE(edit.has_value() && edit->exitCode == 0);
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(
      p.Dir().Path(), [&] { return placeOf(p, "erow:" + ids[0]).has_value(); }))
      << p.Stdout() << p.Stderr();
  // Far down the list, by the wheel: the rows are laid out only near the
  // view, so the 31st favourite's row shows up on the way.
  for (int scrolls = 0; !placeOf(p, "erow:" + ids[30]); ++scrolls) {
    ASSERT_LT(scrolls, 60) << "the row never came near the view:\n" << p.Stdout();
    const size_t said = p.Stdout().size();
    auto stick = *placeOf(p, "stick");
    auto r = Xdo(x_->Display(), {"mousemove", std::to_string(stick[0] + stick[2] / 2),
                                 std::to_string(stick[1] + stick[3] + 100), "click", "5"});
    ASSERT_TRUE(r.has_value() && r->exitCode == 0);
    ASSERT_TRUE(
        ::sonavel::testing::WaitInFolder(p.Dir().Path(), [&] { return p.Stdout().size() != said; }))
        << "the wheel moved nothing:\n"
        << p.Stdout();
  }
  ASSERT_NO_FATAL_FAILURE(clickRow(p, "erow:" + ids[30], false));
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(), [&] {
    return placeOf(p, "star:" + ids[30]).has_value();
  })) << p.Stdout();
  const auto row = *placeOf(p, "erow:" + ids[30]);
  const auto star = *placeOf(p, "star:" + ids[30]);
  shot("favourites-edit-before");
  auto took = Xdo(x_->Display(), centreOf("star:" + ids[30]));
  ASSERT_TRUE(took.has_value() && took->exitCode == 0);
  // The next favourite's row and star take the place of the one taken out.
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(),
                                               [&] {
                                                 return placeOf(p, "erow:" + ids[31]) == row &&
                                                        placeOf(p, "star:" + ids[31]) == star;
                                               }))
      << "row " << row[1] << ", the next one now at " << (*placeOf(p, "erow:" + ids[31]))[1] << "\n"
      << p.Stdout();
  shot("favourites-edit-after");
  // The pointer has not moved: a click there takes out the next one.
  auto again = Xdo(x_->Display(), {"click", "1"});
  ASSERT_TRUE(again.has_value() && again->exitCode == 0);
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(p.Dir().Path(), [&] {
    return placeOf(p, "erow:" + ids[32]) == row;
  })) << p.Stdout();
  shot("favourites-edit-again");

  // Both are gone from the library, the others kept in their order.
  auto st = quitFromTray(waitRegistered(), p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
  auto store = library::OpenGuestPartition(progConfig() / "partitions");
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  std::vector<std::string> want = ids;
  want.erase(want.begin() + 30, want.begin() + 32);
  EXPECT_EQ((*store)->Favorites(), want);
  (void)(*store)->Close();
}

// A link opened on the desktop (by a browser, say) reaches the running
// program through the handler it registered for itself at start: a second
// approved station, on another mount, plays; once it is paused, its link
// only brings the hidden panel back.
// A library with more favourites than its first page: the tray names the
// first ten in the stored order, and a station stored far behind them (its
// custom station read after the panel came up) plays from its link.
TEST_F(StartupTrayRoad, ALongLibrarysLastFavouritePlaysFromItsLinkAndTheTrayNamesTheFirstTen) {
  constexpr int kAhead = 259;  // more than a first page
  {
    auto store = library::OpenGuestPartition(progConfig() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    for (int i = 0; i < kAhead; ++i) {
      const std::string name = fmt::format("Station {:03}", i);
      auto cs = (*store)->SaveCustomStation(
          {.Name = name, .InputURL = "http://127.0.0.1:9/s" + std::to_string(i)});
      ASSERT_TRUE(cs.has_value()) << cs.error().Text();
      ASSERT_TRUE((*store)->AddFavorite(cs->ID, {.Name = name}).has_value());
    }
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startOnBus();
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();

  std::vector<std::string> favourites;
  ASSERT_TRUE(waitBus([&] {
    favourites.clear();
    for (const auto& [item, label] : menuItems(name)) {
      if (label.starts_with("Favorites/")) favourites.push_back(label.substr(10));
    }
    return favourites.size() >= 10;
  })) << p.Stderr();
  std::vector<std::string> first;
  for (int i = 0; i < 10; ++i) first.push_back(fmt::format("Station {:03}", i));
  EXPECT_EQ(std::vector<std::string>(favourites.begin(), favourites.begin() + 10), first);

  auto linked = RunProgram(withBus(program({"sonavel://station/" + id}, refusedOrigin())), 60s);
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  EXPECT_EQ(linked->exitCode, 0) << linked->err;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stderr();

  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

TEST_F(StartupTrayRoad, XdgOpenPlaysALinkedStationAndAPausedOnesLinkOnlyShowsThePanel) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdg-open");
  auto other = ::sonavel::testing::Icecast::Start({.hz = 660});
  if (!other) GTEST_SKIP() << "a second icecast2 did not start: " << other.error().Text();
  ASSERT_THAT((*other)->Feed(), ::sonavel::testing::IsOk()) << (*other)->Stderr();
  ASSERT_FALSE(seedTone().empty());
  const std::string id = seedStation("Other", (*other)->Url("/tone.mp3"), false);
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  fs::create_directories(home_.Path() / "config");
  ChildPeer p = startOnBus();
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty()) << p.Stderr();

  // The favourite plays first, from the tray.
  ASSERT_TRUE(waitBus([&] { return menuItem(name, "Favorites/Tone").has_value(); })) << p.Stderr();
  ASSERT_TRUE(click(name, "Favorites/Tone"));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << p.Stderr();

  // The program made itself the handler of "sonavel" links in the user's
  // folders; the desktop's own record of that is written last.
  const fs::path cfg = home_.Path() / "config";
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(cfg, [&] {
    return readAll(cfg / "mimeapps.list").find("x-scheme-handler/sonavel=sonavel.desktop") !=
           std::string::npos;
  })) << p.Stderr();
  EXPECT_THAT(readAll(home_.Path() / "data" / "applications" / "sonavel.desktop"),
              HasSubstr("Exec=" + std::string(SONAVEL_PROGRAM) + " %u\n"));
  auto xdgOpen = [&] {
    auto cmd = withBus(program({}, refusedOrigin()));
    cmd.argv = {"xdg-open", "sonavel://station/" + id};
    return RunProgram(cmd, 60s);
  };
  auto opened = xdgOpen();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->exitCode, 0) << opened->err;
  EXPECT_THAT(opened->out, ::testing::Not(HasSubstr("painted")));
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [](const std::vector<float>& s) { return toneOf(s, 660); }, 60s);
  ASSERT_TRUE(toneOf(heard, 660)) << p.Stderr();
  ASSERT_TRUE(waitBus([&] {
    auto title = RunProgram({.argv = {"playerctl", "-p", "sonavel", "metadata", "xesam:title"},
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()}}},
                            60s);
    return title && title->out.find("Other") != std::string::npos;
  }));

  // Paused, with the panel hidden by the tray icon's click.
  EXPECT_EQ(playerctl("pause"), "");
  ASSERT_TRUE(waitBus([&] { return playerctl("status") == "Paused"; })) << playerctl("status");
  auto visible = XdoSearch(x_->Display(), {"--onlyvisible", "--name", "^Sonavel$"});
  ASSERT_TRUE(visible && !visible->empty());
  ASSERT_TRUE(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   {Value::Int32(0), Value::Int32(0)})
                  .has_value());
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(x_->Display(), "Sonavel",
                                                     [](int n) { return n == 0; }));

  // The paused station's link: the panel is back, playback stays paused.
  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  opened = xdgOpen();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->exitCode, 0) << opened->err;
  auto shown = XdoSearch(x_->Display(), {"--sync", "--onlyvisible", "--name", "^Sonavel$"});
  ASSERT_TRUE(shown.has_value() && !shown->empty());
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at));
  EXPECT_EQ(playerctl("status"), "Paused");

  auto st = quitFromTray(name, p);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// The real program's tray under a real desktop tray: xfce4-panel's status
// tray is the StatusNotifierItem host, and its menu is GTK's own drawing of
// the program's dbusmenu. dbus-monitor records what the host asks of the
// program. The host's widgets are read through the accessibility stack (the
// session bus is the stack's), so the icon and the menu's items are clicked
// where the host drew them. Nothing plays at the start.
class StartupHostTrayRoad : public StartupRoad {
 protected:
  void SetUp() override {
    StartupRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p :
         {"dbus-daemon", "dbus-monitor", "stdbuf", "openbox", "xprop", "xfce4-panel"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    if (!fs::exists(kXfconfd)) GTEST_SKIP() << "no " << kXfconfd;
    auto a11y = ::sonavel::testing::AtspiStack::Start();
    if (!a11y && base::Is(a11y.error(), ::sonavel::testing::ErrNoAtspi)) {
      GTEST_SKIP() << a11y.error().Text();
    }
    ASSERT_TRUE(a11y.has_value()) << a11y.error().Text();
    a11y_.emplace(std::move(*a11y));
    // One panel along the top, its status tray at the right end.
    const fs::path conf = home_.Path() / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(conf);
    std::ofstream(conf / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array"><value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/><property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/><value type="int" value="2"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator"><property name="expand" type="bool" value="true"/></property>
    <property name="plugin-2" type="string" value="systray"><property name="square-icons" type="bool" value="true"/></property>
  </property>
</channel>
)";
    // Line-buffered: the test waits on each call as it comes.
    auto mon = ChildPeer::Start({.argv = {"stdbuf", "-oL", "dbus-monitor", "--address", bus(),
                                          "interface='com.canonical.dbusmenu'"}},
                                {.output = "NameLost"});
    ASSERT_TRUE(mon.has_value()) << mon.error().Text();
    monitor_.emplace(std::move(*mon));
    auto env = withBus(program({}, "")).env;
    // The desktop's side is read by the accessibility stack (the program's
    // own is not needed here).
    std::erase_if(env, [](const auto& kv) { return kv.first == "NO_AT_BRIDGE"; });
    env.emplace_back("AT_SPI_BUS_ADDRESS", a11y_->BusAddress());
    // The settings daemon reads the panel's configuration from our home:
    // started here, as the bus would start it with its own environment.
    auto settings = ChildPeer::Start({.argv = {kXfconfd}, .env = env});
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    xfconfd_.emplace(std::move(*settings));
    // A desktop's window manager, which the panel wants first.
    auto wm = ChildPeer::Start({.argv = {"openbox"}, .env = env});
    ASSERT_TRUE(wm.has_value()) << wm.error().Text();
    wm_.emplace(std::move(*wm));
    ASSERT_TRUE(eventually([&] {
      auto r = RunProgram({.argv = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                           .env = {{"DISPLAY", x_->Display()}}},
                          60s);
      return r && r->exitCode == 0 && r->out.find("window id") != std::string::npos;
    })) << wm_->Stderr();
    auto panel = ChildPeer::Start({.argv = {"xfce4-panel"}, .env = env});
    ASSERT_TRUE(panel.has_value()) << panel.error().Text();
    panel_.emplace(std::move(*panel));
    // The program makes its tray at start only when a tray host is there
    // (without one it explains itself instead): it starts once the
    // panel's watcher is on the bus.
    auto c = dbus::Connection::OpenAddress(bus());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    host_.emplace(std::move(*c));
    ASSERT_TRUE(eventually([&] {
      auto r = host_->Call({.destination = "org.freedesktop.DBus",
                            .path = "/org/freedesktop/DBus",
                            .interface = "org.freedesktop.DBus",
                            .member = "NameHasOwner",
                            .args = {Value::String("org.kde.StatusNotifierWatcher")}});
      return r && !r->args.empty() && r->args[0].AsBool();
    })) << panel_->Stderr();
  }

  const std::string& bus() const { return a11y_->SessionAddress(); }

  // The program's name on the bus, as the host's first call of its menu
  // names it.
  std::string programName() {
    const std::string out = monitor_->Stdout(), key = "destination=";
    size_t call = out.find("member=GetLayout\n");
    size_t at = call == std::string::npos ? call : out.rfind(key, call);
    if (at == std::string::npos) return "";
    at += key.size();
    return out.substr(at, out.find(' ', at) - at);
  }
  // The id of the top-level item `label` of the program's menu as it is now.
  std::optional<Value> itemId(const std::string& label) {
    return road::MenuItemID(*host_, programName(), label);
  }
  // The event `what` of the item `id`, as a host sends it.
  base::Result<dbus::Message> event(const Value& id, const std::string& what) {
    return road::MenuEvent(*host_, programName(), id, what);
  }

  ::sonavel::testing::Command withBus(::sonavel::testing::Command c) {
    for (auto& [k, v] : c.env) {
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = bus();
    }
    return c;
  }

  // How often the host has called `member` of the program's menu so far.
  size_t calls(const std::string& member) {
    const std::string out = monitor_->Stdout(), mark = "member=" + member + "\n";
    size_t n = 0;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  }
  bool waitCalls(const std::string& member, size_t n) {
    return ::sonavel::testing::WaitInFolder(monitor_->Dir().Path(),
                                            [&] { return calls(member) >= n; });
  }
  void xdo(std::vector<std::string> args) {
    auto r = Xdo(x_->Display(), std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  // The middle of an element the client printed, as xdotool takes it.
  static std::optional<std::pair<std::string, std::string>> middle(const json& e) {
    auto ext = e.find("extents");
    if (ext == e.end() || (*ext)["width"].get<int>() <= 0 || (*ext)["height"].get<int>() <= 0) {
      return std::nullopt;
    }
    return std::pair{std::to_string((*ext)["x"].get<int>() + (*ext)["width"].get<int>() / 2),
                     std::to_string((*ext)["y"].get<int>() + (*ext)["height"].get<int>() / 2)};
  }
  // The program's icon in the host's status tray: the tray's one button
  // on the screen, as the panel's accessibility tree gives it (the tray
  // plugin runs in a process of its own whose window the panel embeds).
  // The panel's tree reaches into that process only when the plugin's
  // accessibility came up before the panel embedded its window; otherwise
  // the plugin's window in the panel is the place: the tray holds our icon
  // alone.
  std::optional<std::pair<std::string, std::string>> iconAt() {
    auto tree = a11y_->Client({"tree", "--app", "xfce4-panel"});
    if (!tree) return std::nullopt;
    const json* b = ::sonavel::testing::FindIn(*tree, [](const json& n) {
      if (n.value("role", "") != "push button") return false;
      for (const json& s : n.value("states", json::array()))
        if (s == "showing") return true;
      return false;
    });
    if (b) return middle(*b);
    auto panels = XdoSearch(x_->Display(), {"--onlyvisible", "--class", "^xfce4-panel$"})
                      .value_or(std::vector<std::string>{});
    auto plugins = XdoSearch(x_->Display(), {"--onlyvisible", "--class", "^wrapper-2\\.0$"})
                       .value_or(std::vector<std::string>{});
    std::optional<json> panel;
    for (const std::string& w : panels) {
      if (auto g = geometry(w); g && (!panel || (*g)["width"] > (*panel)["width"])) panel = g;
    }
    if (!panel) return std::nullopt;
    for (const std::string& w : plugins) {
      auto g = geometry(w);
      if (!g || (*g)["width"].get<int>() < 16 || (*g)["height"].get<int>() < 16) continue;
      const json& in = (*g)["extents"];
      const json& out = (*panel)["extents"];
      if (in["x"] >= out["x"] && in["y"] >= out["y"] &&
          in["x"].get<int>() + in["width"].get<int>() <=
              out["x"].get<int>() + out["width"].get<int>() &&
          in["y"].get<int>() + in["height"].get<int>() <=
              out["y"].get<int>() + out["height"].get<int>())
        return middle(*g);
    }
    return std::nullopt;
  }
  // A window's place as the client prints an element's: {"extents": …}
  // and its width beside it.
  std::optional<json> geometry(const std::string& w) {
    auto g = Xdo(x_->Display(), {"getwindowgeometry", "--shell", w});
    if (!g || g->exitCode != 0) return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream in(g->out);
    for (std::string line; std::getline(in, line);) {
      std::sscanf(line.c_str(), "X=%d", &x);
      std::sscanf(line.c_str(), "Y=%d", &y);
      std::sscanf(line.c_str(), "WIDTH=%d", &width);
      std::sscanf(line.c_str(), "HEIGHT=%d", &height);
    }
    return json{{"extents", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}},
                {"width", width},
                {"height", height}};
  }
  // Watches for the host's menu item `name` on the screen, to be started
  // before the menu opens: the menu of the host's plugin process is a popup
  // that no walk of the application's windows reaches.
  ChildPeer watchItem(const std::string& name) {
    auto w = a11y_->Watch({"shown", "--app", "wrapper-2.0", "--name", name, "--role", "menu item",
                           "--timeout", "90"});
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    if (!w) std::abort();
    return std::move(*w);
  }
  // Where the watched item shows, once it does.
  std::optional<std::pair<std::string, std::string>> itemAt(ChildPeer& watch) {
    for (const json& e : ::sonavel::testing::AtspiStack::Events(watch, 100s)) {
      if (auto at = middle(e)) return at;
    }
    return std::nullopt;
  }
  // Whether the host's menu is mapped: a visible popup menu window (as the
  // toolkit types it for the window manager) that is not the program's
  // panel, which is typed so as well.
  bool menuShown() {
    auto ours = XdoSearch(x_->Display(), {"--onlyvisible", "--name", "^Sonavel$"})
                    .value_or(std::vector<std::string>{});
    for (const std::string& w : XdoSearch(x_->Display(), {"--onlyvisible", "--name", ""})
                                    .value_or(std::vector<std::string>{})) {
      if (std::find(ours.begin(), ours.end(), w) != ours.end()) continue;
      auto t = ::sonavel::testing::RunXClient({.argv = {"xprop", "-id", w, "_NET_WM_WINDOW_TYPE"},
                                               .env = {{"DISPLAY", x_->Display()}}});
      if (t && t->exitCode == 0 &&
          t->out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos)
        return true;
    }
    return false;
  }
  std::string windows() {
    std::string all;
    for (const std::string& w : XdoSearch(x_->Display(), {"--onlyvisible", "--name", ""})
                                    .value_or(std::vector<std::string>{})) {
      auto c = Xdo(x_->Display(), {"getwindowclassname", w});
      auto g = Xdo(x_->Display(), {"getwindowgeometry", w});
      all += w + " " + (c ? c->out : "") + (g ? g->out : "") + "\n";
    }
    return all;
  }
  size_t playRequests() {
    std::string log = logText();
    size_t n = 0;
    for (size_t at = log.find("\"play_request\""); at != std::string::npos;
         at = log.find("\"play_request\"", at + 1))
      ++n;
    return n;
  }

  std::optional<::sonavel::testing::AtspiStack> a11y_;
  std::optional<dbus::Connection> host_;
  static constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
  std::optional<ChildPeer> monitor_, xfconfd_, wm_, panel_;
};

// The program acts only on the host's "clicked" event of an item, sent after
// the host opened the menu it was chosen in. A right press on the icon opens
// the host's menu; a release a few pixels further, still on the icon, a press
// held past the host's choosing time and a second right click choose nothing
// and send no event. Keys typed while the menu is open, over the program's
// panel, choose in the host's menu: Down and Return choose "Previous
// station", which plays a station of the catalog. "Next station" clicked
// with the left button in the menu opened again plays the next one. Two item
// events in all, and two stations asked for.
TEST_F(StartupHostTrayRoad, OnlyItemsChosenInTheHostsMenuReachTheProgram) {
  auto started = ChildPeer::Start(withBus(program({}, refusedOrigin())), {.output = "painted"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer& p = *started;
  ASSERT_TRUE(waitCalls("GetLayout", 1)) << monitor_->Stdout() << p.Stderr() << panel_->Stderr();
  std::optional<std::pair<std::string, std::string>> icon;
  ASSERT_TRUE(eventually([&] { return (icon = iconAt()).has_value(); }))
      << a11y_->Client({"tree", "--app", "xfce4-panel"}).value_or(json()).dump();
  const auto& [iconX, iconY] = *icon;

  // Pressed, the menu opens; the pointer moves a few pixels and the button
  // comes up on the icon.
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", iconX, iconY, "mousedown", "3"}));
  ASSERT_TRUE(waitCalls("AboutToShowGroup", 1)) << monitor_->Stdout();
  ASSERT_TRUE(eventually([&] { return menuShown(); })) << [&] {
    shot("host-tray-no-menu");
    return windows();
  }();
  shot("host-tray-menu");
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove_relative", "--", "2", "5", "mouseup", "3"}));
  // Closed if it is still open (or a key to the panel, which ignores it).
  ASSERT_NO_FATAL_FAILURE(xdo({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return !menuShown(); })) << windows();
  size_t openings = 1;

  // A press held longer than the host's half second before the release
  // counts as a choice there; released on the icon, it chooses nothing.
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", iconX, iconY, "mousedown", "3"}));
  ASSERT_TRUE(waitCalls("AboutToShowGroup", ++openings)) << monitor_->Stdout();
  ASSERT_TRUE(eventually([&] { return menuShown(); })) << windows();
  std::this_thread::sleep_for(700ms);
  ASSERT_NO_FATAL_FAILURE(xdo({"mouseup", "3"}));
  ASSERT_NO_FATAL_FAILURE(xdo({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return !menuShown(); })) << windows();

  // Nor does a second right click on the icon while the menu is open.
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", iconX, iconY, "click", "3"}));
  ASSERT_TRUE(waitCalls("AboutToShowGroup", ++openings)) << monitor_->Stdout();
  ASSERT_TRUE(eventually([&] { return menuShown(); })) << windows();
  ASSERT_NO_FATAL_FAILURE(xdo({"click", "3"}));
  ASSERT_NO_FATAL_FAILURE(xdo({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] { return !menuShown(); })) << windows();
  openings = calls("AboutToShowGroup");
  EXPECT_EQ(calls("Event") + calls("EventGroup"), 0u) << monitor_->Stdout();
  EXPECT_EQ(playRequests(), 0u) << logText();
  const fs::path logs = home_.Path() / "state" / "sonavel" / "logs";

  // While the menu is open the keyboard is the host's, though the program's
  // panel is open under it: keys meant for the panel choose in the menu.
  // Down takes its first enabled entry ("Play" is disabled with nothing to
  // play), "Previous station", and Return chooses it, which with nothing
  // playing plays the first station of the catalog.
  const std::optional<Value> staleNext = itemId("Next station");
  ASSERT_TRUE(staleNext.has_value()) << programName();
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", iconX, iconY, "click", "3"}));
  ASSERT_TRUE(waitCalls("AboutToShowGroup", ++openings)) << monitor_->Stdout();
  ASSERT_TRUE(eventually([&] { return menuShown(); })) << windows();
  ASSERT_NO_FATAL_FAILURE(xdo({"key", "Down", "Return"}));
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(logs, [&] { return playRequests() == 1; }))
      << logText();
  ASSERT_TRUE(eventually([&] { return !menuShown(); })) << windows();
  // The station cannot connect; its end is awaited so that the menu is
  // settled before the next choice.
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(logs, [&] {
    return logText().find("\"to\": \"failed\"") != std::string::npos;
  })) << logText();
  openings = calls("AboutToShowGroup");
  // The monitor prints the host's event a moment after the program got it.
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(
      monitor_->Dir().Path(), [&] { return calls("EventGroup") + calls("Event") >= 1; }));
  EXPECT_EQ(calls("EventGroup") + calls("Event"), 1u) << monitor_->Stdout();

  // What other hosts send besides: a pointer over an item, a menu opened
  // or closed. None of it chooses; nor does a click on an item of the menu
  // that the station's start replaced, whose items were named anew.
  std::optional<Value> next;
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(monitor_->Dir().Path(), [&] {
    next = itemId("Next station");
    return next && *next != *staleNext;
  })) << monitor_->Stdout();
  ASSERT_TRUE(next.has_value());
  for (const char* what : {"hovered", "opened", "closed"}) {
    EXPECT_TRUE(event(*next, what).has_value()) << what;
  }
  EXPECT_FALSE(event(*staleNext, "clicked").has_value());
  // The monitor prints what it saw a moment after: all four, before the
  // host's next event is counted.
  const size_t injected = 4;
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(monitor_->Dir().Path(), [&] {
    return calls("Event") + calls("EventGroup") >= 1 + injected;
  })) << monitor_->Stdout();

  // Opened again by a click, "Next station" clicked with the left button
  // where the host drew it plays the next station of the catalog.
  ChildPeer watch = watchItem("Next station");
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", iconX, iconY, "click", "3"}));
  ASSERT_TRUE(waitCalls("AboutToShowGroup", ++openings)) << monitor_->Stdout();
  std::optional<std::pair<std::string, std::string>> item = itemAt(watch);
  ASSERT_TRUE(item.has_value()) << watch.Stdout() << watch.Stderr() << [&] {
    shot("host-tray-no-item");
    return windows();
  }();
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", item->first, item->second, "click", "1"}));
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(logs, [&] { return playRequests() == 2; }))
      << logText();
  shot("host-tray-next-station");

  // Two item events of the host in all, each a "clicked" one sent after an
  // opening of the menu: the gestures before the keys chose nothing.
  EXPECT_TRUE(::sonavel::testing::WaitInFolder(monitor_->Dir().Path(), [&] {
    return calls("Event") + calls("EventGroup") >= 2 + injected;
  }));
  const std::string traffic = monitor_->Stdout();
  EXPECT_EQ(calls("Event") + calls("EventGroup"), 2 + injected) << traffic;
  size_t last = traffic.rfind("member=AboutToShowGroup\n");
  // The host's last event (a group or a single one; the test's own were
  // sent before it).
  size_t lastEvent = traffic.rfind("member=EventGroup\n");
  if (size_t one = traffic.rfind("member=Event\n");
      one != std::string::npos && (lastEvent == std::string::npos || one > lastEvent))
    lastEvent = one;
  EXPECT_NE(lastEvent, std::string::npos) << traffic;
  EXPECT_LT(last, lastEvent) << traffic;
  EXPECT_THAT(traffic.substr(lastEvent), HasSubstr("string \"clicked\"")) << traffic;

  sendToPanel(panelWindow(), "ctrl+q");
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_EQ(playRequests(), 2u) << logText();
}

// `make install PREFIX=…` of this tree into a temporary prefix: the menu
// entry validates and the installed program starts and quits.
TEST_F(StartupRoad, TheInstalledProgramStarts) {
  if (!::sonavel::testing::RequireProgram("desktop-file-validate")) {
    GTEST_SKIP() << "no desktop-file-validate";
  }
  ::sonavel::testing::TempDir prefix;
  auto inst = RunProgram(
      {.argv = {"cmake", "--install", SONAVEL_BUILD_DIR, "--prefix", prefix.Path().string()}},
      300s);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_EQ(inst->exitCode, 0) << inst->out << inst->err;
  const fs::path bin = prefix.Path() / "bin" / "sonavel";
  EXPECT_TRUE(fs::exists(prefix.Path() / "libexec" / "sonavel" / "sonavel-plugin-host"));
  const fs::path entry = prefix.Path() / "share" / "applications" / "sonavel.desktop";
  auto valid = RunProgram({.argv = {"desktop-file-validate", entry.string()}}, 60s);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->exitCode, 0) << valid->out << valid->err;

  auto cmd = program({}, refusedOrigin());
  cmd.argv[0] = bin.string();
  auto p = ChildPeer::Start(cmd, {.output = "painted"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(*p));
}

// The program itself as the household's music server: switched on in the
// device file, its configuration naming a music daemon, its token already
// in the keyring; started until its index is built, and its API's address
// found among its listeners (the one that answers with the token).
struct ServerMode {
  ::sonavel::testing::TempDir keyHome;
  std::optional<account::testutil::Keyring> keyring;
  std::optional<ChildPeer> p;
  std::string token = "srv_" + std::string(39, 'T');
  std::string addr;  // "127.0.0.1:PORT" of the TLS API
  // A test that measures the program's resident memory: under
  // AddressSanitizer the program then reuses freed blocks at once. Kept
  // aside, as the sanitizer keeps them to catch a later use, they hold
  // as much as the start's work happened to free meanwhile, not what the
  // program holds.
  bool measured = false;
};

void StartupRoad::startServerMode(ServerMode& m) {
  for (const char* prog : {"gnome-keyring-daemon", "curl", "ss"}) {
    if (auto r = ::sonavel::testing::RequireProgram(prog); !r) GTEST_SKIP() << r.error().Text();
  }
  const shell::e2e::Music& music = shell::e2e::Music::Get();
  if (!music.skip.empty()) GTEST_SKIP() << music.skip;
  auto keyring = account::testutil::Keyring::Start(m.keyHome.Path());
  ASSERT_TRUE(keyring.has_value()) << keyring.error().Text();
  m.keyring.emplace(std::move(*keyring));
  platform::linux::SecretService keys;
  keys.BusAddress = m.keyring->Address();
  ASSERT_TRUE(keys.Set("app.sonavel.Sonavel.lan-server", "access-token",
                       base::Secret(std::string_view(m.token))));

  fs::create_directories(progConfig() / "lan-server");
  std::ofstream(progConfig() / "lan-device.json") << R"({"lanServer.enabled": "true"})";
  lanserver::config::Config cfg;
  cfg.MPDConf = music.mpd->ConfFile().string();
  cfg.Listen = "127.0.0.1:0";
  auto text = lanserver::config::Encode(cfg, "");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  std::ofstream(progConfig() / "lan-server" / "sonavel-server.toml") << *text;

  ::sonavel::testing::Command cmd = program({}, refusedOrigin());
  for (auto& [k, v] : cmd.env) {
    if (k == "DBUS_SESSION_BUS_ADDRESS") v = m.keyring->Address();
  }
#if defined(__SANITIZE_ADDRESS__)
  if (m.measured) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    cmd.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                             (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
  }
#endif
  auto started = ChildPeer::Start(cmd, {.output = "lan index: built"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  m.p.emplace(std::move(*started));

  // Its listeners, read with ss; the one that answers the API is the server.
  auto ss = RunProgram({.argv = {"ss", "-Hltnp"}}, 60s);
  ASSERT_TRUE(ss.has_value()) << ss.error().Text();
  const std::string mine = "pid=" + std::to_string(m.p->Pid()) + ",";
  std::istringstream lines(ss->out);
  for (std::string line; std::getline(lines, line) && m.addr.empty();) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream words(line);
    std::string state, recvQ, sendQ, local;
    words >> state >> recvQ >> sendQ >> local;
    if (!local.starts_with("127.0.0.1:")) continue;
    auto r = RunProgram(
        {.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                  "Authorization: Bearer " + m.token, "https://" + local + "/lan/v1/info"}},
        60s);
    if (r && r->out == "200") m.addr = local;
  }
  ASSERT_FALSE(m.addr.empty()) << ss->out;
}

// It serves the daemon's library on loopback (curl with the token), and
// Ctrl+Q ends it with status 0, its index and identity kept.
TEST_F(StartupRoad, ServerModeServesTheLibraryUntilQuit) {
  ServerMode m;
  ASSERT_NO_FATAL_FAILURE(startServerMode(m));
  if (!m.p) return;  // skipped
  auto info = RunProgram({.argv = {"curl", "-sk", "-H", "Authorization: Bearer " + m.token,
                                   "https://" + m.addr + "/lan/v1/albums"}},
                         60s);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->out, HasSubstr("Album 0"));
  auto refused = RunProgram({.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                      "https://" + m.addr + "/lan/v1/info"}},
                            60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->out, "401");

  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(*m.p));
  EXPECT_TRUE(fs::exists(progConfig() / "lan-server" / "server-id"));
  EXPECT_TRUE(fs::is_directory(progConfig() / "lan-server" / "index"));
  EXPECT_TRUE(fs::exists(progConfig() / "lan-server" / "tls" / "server.crt"));
}

// The resident anonymous memory of process `pid` in bytes (RssAnon: its
// heaps and stacks), 0 when unread. The program's code and read-only data
// are left out: it gives their pages back after the first frame and at
// rest, and whatever runs next maps some again, by a few MB more or less
// from run to run whatever the connections cost.
size_t anonymousResidentBytes(pid_t pid) {
  std::istringstream in(readAll(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// How many of the client ends in `crowd` (local ports on loopback) process
// `pid` holds the server end of, accepted on `port`: the program's sockets
// matched by inode against the kernel's table of TCP connections. Counting
// all of the program's sockets would take in the short-lived ones of the
// probes that found the port, which may or may not have gone yet. The
// kernel hands its table out in pieces while the machine's other sockets
// come and go, so one reading may show an entry twice or leave one out:
// the count is of distinct sockets, and a short one is read again.
size_t heldOf(pid_t pid, uint16_t port, const std::set<uint16_t>& crowd) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code lec;
    const std::string link = fs::read_symlink(e.path(), lec).string();
    if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::set<std::string> held;
  std::istringstream table(readAll(fs::path("/proc") / std::to_string(pid) / "net" / "tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    const auto portOf = [](const std::string& a) {
      const auto colon = a.find(':');
      return colon == std::string::npos ? 0 : std::stoul(a.substr(colon + 1), nullptr, 16);
    };
    if (portOf(local) == port && crowd.contains(static_cast<uint16_t>(portOf(remote))) &&
        inodes.contains(inode)) {
      held.insert(inode);
    }
  }
  return held.size();
}

// Anyone on the network may open connections to the server's TLS port and
// send nothing. 2,000 of them on loopback, all taken by the program, raise
// its resident heaps and stacks by less than 20 MB; when they all drop, the
// warning each one gives is folded into a few lines that count the rest
// ("repeat").
TEST_F(StartupRoad, SilentConnectionsToServerModeCostLittleAndTheirWarningsFold) {
  constexpr size_t kConns = 2000;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kConns + 256) GTEST_SKIP() << "open file limit " << rl.rlim_max;
  if (rl.rlim_cur < kConns + 256) {
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ServerMode m;
  m.measured = true;
  ASSERT_NO_FATAL_FAILURE(startServerMode(m));
  if (!m.p) return;  // skipped
  const pid_t pid = m.p->Pid();
  // Measured once the start's own work is done: its first frame and the
  // system check, which a loaded machine may finish after the index.
  ASSERT_TRUE(::sonavel::testing::WaitInFolder(m.p->Dir().Path(), [&] {
    const std::string out = m.p->Stdout();
    return out.find("painted") != std::string::npos &&
           out.find("system checked") != std::string::npos;
  })) << m.p->Stdout();
  const size_t before = anonymousResidentBytes(pid);
  ASSERT_GT(before, 0u);

  const auto port = static_cast<uint16_t>(std::stoi(m.addr.substr(m.addr.rfind(':') + 1)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<base::files::Fd> conns;
  std::set<uint16_t> crowd;
  for (size_t i = 0; i < kConns; ++i) {
    base::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0)
        << "connection " << i << ": " << std::strerror(errno);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    crowd.insert(ntohs(mine.sin_port));
    conns.push_back(std::move(fd));
  }
  // Every one taken: the program holds the server end of each.
  const auto until = std::chrono::steady_clock::now() + 60s;
  size_t taken = 0;
  while ((taken = heldOf(pid, port, crowd)) < kConns && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(taken, kConns) << "the program took only part of the crowd\n" << m.p->Stderr();
  const size_t held = anonymousResidentBytes(pid);
  // AddressSanitizer puts red zones around every allocation: a checked
  // program holds about twice the bytes for the same work, still far below
  // the crowd's 86 KB a connection.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kBound = 60u * 1000 * 1000;
#else
  constexpr size_t kBound = 20u * 1000 * 1000;
#endif
  EXPECT_LT(held, before + kBound)
      << "anonymous resident " << before / 1024 << " KiB before, " << held / 1024 << " KiB with "
      << kConns << " silent connections";

  conns.clear();
  while (heldOf(pid, port, crowd) > 0 && std::chrono::steady_clock::now() < until + 60s) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(*m.p));
  // The HTTP servers' lines: each one, or its count of the ones folded into it.
  size_t lines = 0, warnings = 0;
  std::istringstream err(m.p->Stderr());
  for (std::string line; std::getline(err, line);) {
    if (line.find("lan api: http server error") == std::string::npos) continue;
    ++lines;
    const size_t at = line.find(" repeat=");
    warnings += at == std::string::npos ? 1 : std::stoull(line.substr(at + 8));
  }
  EXPECT_LE(lines, 20u) << lines << " lines for " << warnings << " warnings";
  EXPECT_GT(warnings, lines) << "nothing was folded";
  EXPECT_LE(warnings, kConns + 1);
}

// The plugin host processes this program started (their executable is
// sonavel-plugin-host and their parent the program).
std::vector<pid_t> hostProcesses(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    fs::path exe = fs::read_symlink(e.path() / "exe", lec);
    if (lec || exe.filename() != "sonavel-plugin-host") continue;
    std::string stat = readAll(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// The signed test plugin that publishes "greeting", installed through the
// plugin manager into the program's own data folder, its publisher trusted
// by the user's own choice (publishers.json), as "Trust and Install" does.
std::string installGreeter(const fs::path& progCfg, const std::string& docs = "") {
  auto store = library::OpenGuestPartition(progCfg / "partitions");
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  if (!store) return "";
  std::string id;
  {
    auto pm =
        shell::OpenPluginManager(**store, progCfg / "plugins", std::string(buildinfo::kVersion));
    EXPECT_TRUE(pm.has_value()) << pm.error().Text();
    if (!pm) return "";
    pluginpkg::testsupport::PackageBuilder b;
    b.Manifest["id"] = "org.example.greeter";
    b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
    b.Manifest["permissions"] = {"state.own", "ui.publish"};
    b.Manifest["contributions"]["data"] = {"rows", "greeting"};
    b.Contributions["data"].push_back({{"id", "greeting"}, {"type", "string"}});
    b.Module = readAll(fs::path(SONAVEL_EXTHOST_FIXTURES) / "ext_guest.wasm");
    if (!docs.empty()) {
      b.Extra["docs/en.md"] = docs;
      b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}}};
    }
    shell::ImportState st = (*pm)->Manager().Begin(b.Build().Archive);
    EXPECT_EQ(st.Phase, shell::kPhaseReview) << st.Failure;
    auto done = (*pm)->Manager().Allow();
    EXPECT_TRUE(done.has_value() && done->Phase == shell::kPhaseDone);
    id = "org.example.greeter";
  }
  (void)(*store)->Close();
  return id;
}

TEST_F(StartupRoad, AnInstalledPluginRunsInTheSharedHostAndCtrlQLeavesNoHost) {
  ASSERT_FALSE(installGreeter(progConfig()).empty());
  ChildPeer p = startPainted();
  // The panel opening asks the installed plugins for their data: a later
  // start raises the panel of the running one, and the shared host process
  // starts.
  auto again = RunProgram(program({}, refusedOrigin()), 60s);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->exitCode, 0) << again->err;
  std::vector<pid_t> hosts;
  ASSERT_TRUE(eventually([&] {
    hosts = hostProcesses(p.Pid());
    return !hosts.empty();
  })) << p.Stderr();
  EXPECT_EQ(hosts.size(), 1u) << "one shared process for every sandboxed host";
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
  // The quit stopped every host: none of its processes is left, not even as
  // an orphan.
  for (pid_t h : hosts) {
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(h))) << h;
  }
  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\"component\": \"pluginmanager\"")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\"component\": \"pluginhelper\"")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("external-")));
}

// A station link on the command line: the station's server is asked while
// the program's display does not answer yet (the X server is stopped), and
// what then plays is that very request's stream.
TEST_F(StartupAudioRoad, AColdStartsLinkAsksTheStationBeforeTheWindowAndPlaysThatStream) {
  TestServer station;
  const std::string id = seedToneOn(station);
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();

  // The display goes on again however the test leaves.
  struct resumed {
    pid_t pid;
    ~resumed() { ::kill(pid, SIGCONT); }
  } xBack{x_->Pid()};
  ASSERT_EQ(::kill(x_->Pid(), SIGSTOP), 0);
  auto started = ChildPeer::Start(program({"sonavel://station/" + id}, refusedOrigin()));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer p = std::move(*started);
  auto asked = station.WaitForRequests(1, 60s);
  EXPECT_TRUE(asked.has_value()) << "no request while the display did not answer: "
                                 << (asked ? "" : asked.error().Text()) << p.Stderr();
  EXPECT_THAT(p.Stdout(), ::testing::Not(HasSubstr("painted")));
  ASSERT_EQ(::kill(x_->Pid(), SIGCONT), 0);

  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr() << logText();
  EXPECT_EQ(station.Requests().size(), 1u) << "the stream that plays is not the first request's";
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// A station link on the command line: the station's server is asked while
// the session bus takes the program's connection and never answers (the
// program waits for it, and would give up only at the bus's own timeout),
// and that stream plays once the bus is gone and the start goes on.
TEST_F(StartupAudioRoad, AColdStartsLinkAsksTheStationBeforeTheSessionBusAnswers) {
  TestServer station;
  const std::string id = seedToneOn(station);
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();

  // The bus: connections are taken and what comes on them is read, and
  // nothing is ever answered. A connection the program closes is one it
  // gave up on.
  struct fds {
    std::vector<int> all;
    ~fds() {
      for (int fd : all) ::close(fd);
    }
  } open;
  const fs::path busPath = runtime_.Path() / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  open.all.push_back(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", busPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  auto cmd = program({"sonavel://station/" + id}, refusedOrigin());
  cmd.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath.string());
  auto started = ChildPeer::Start(std::move(cmd));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer p = std::move(*started);

  int connections = 0;
  bool gaveUp = false;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  // Until the station is asked and the program holds a connection to the
  // bus that it has not given up.
  while ((station.Requests().empty() || connections == 0) && !gaveUp &&
         std::chrono::steady_clock::now() < giveUp) {
    std::vector<pollfd> watch;
    for (int fd : open.all) watch.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    (void)::poll(watch.data(), watch.size(), 20);
    for (const pollfd& w : watch) {
      if (w.revents == 0) continue;
      if (w.fd == listener) {
        for (int c;
             (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          open.all.push_back(c);
          ++connections;
        }
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(w.fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) gaveUp = true;
    }
  }
  EXPECT_FALSE(station.Requests().empty())
      << "no request while the session bus did not answer" << p.Stderr();
  EXPECT_FALSE(gaveUp) << "the station was asked only once the bus was given up";
  EXPECT_GE(connections, 1) << "the program never reached for the session bus";

  // The bus goes away: the start goes on without it, and the stream asked
  // for first plays.
  for (int fd : open.all) ::close(fd);
  open.all.clear();
  fs::remove(busPath);
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr() << logText();
  EXPECT_EQ(station.Requests().size(), 1u) << "the stream that plays is not the first request's";
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// A link handed to the running program: its connection to the sound server
// is made while the station has not answered yet, and the station then
// plays through that very connection.
TEST_F(StartupAudioRoad, AHandedOverLinkConnectsToTheSoundServerWhileTheStationAnswers) {
  const std::string bytes = toneMP3();
  ASSERT_FALSE(bytes.empty());
  TestServer station;
  station.Enqueue("GET", "/tone.mp3",
                  Response::Status(200)
                      .Header("Content-Type", "audio/mpeg")
                      .CloseDelimited()
                      .Stall()
                      .Then(0ms, bytes));
  std::string id = seedStation("Tone", station.Url("/tone.mp3"), true);
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startPainted();
  EXPECT_EQ(soundClientsOf(p.Pid()), 0) << "connected to the sound server before any play";
  auto second = RunProgram(program({"sonavel://station/" + id}, refusedOrigin()), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  ASSERT_THAT(station.WaitForStalled(1, 60s), ::sonavel::testing::IsOk());
  EXPECT_TRUE(eventually([&] { return soundClientsOf(p.Pid()) == 1; }))
      << "no connection to the sound server while the station did not answer";
  station.Release();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr() << logText();
  EXPECT_EQ(soundClientsOf(p.Pid()), 1) << "the station plays through another connection";
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// A link handed to the running program whose UI thread never comes back (a
// test hook stops it after the first frame): the later start is heard and
// ends, and the station's server is asked all the same, as the link comes
// in, not once the UI thread runs it.
TEST_F(StartupAudioRoad, AHandedOverLinkAsksTheStationWithoutWaitingForTheUIThread) {
  TestServer station;
  station.Enqueue("GET", "/tone.mp3",
                  Response::Status(200)
                      .Header("Content-Type", "audio/mpeg")
                      .CloseDelimited()
                      .Stall()
                      .Then(0ms, std::string(4096, '\0')));
  std::string id = seedStation("Tone", station.Url("/tone.mp3"), true);
  ASSERT_FALSE(id.empty());
  auto cmd = program({}, refusedOrigin());
  cmd.env.emplace_back("SONAVEL_TEST_HOLD_UI", "1");
  // A run whose UI thread is stuck ends forced, leaving its plugin hosts'
  // folders to the next start: they go with the test's own.
  ::sonavel::testing::TempDir hostFolders;
  cmd.env.emplace_back("TMPDIR", hostFolders.Path().string());
  auto started = ChildPeer::Start(std::move(cmd), {.output = "ui held"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer p = std::move(*started);
  auto second = RunProgram(program({"sonavel://station/" + id}, refusedOrigin()), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  auto asked = station.WaitForRequests(1, 30s);
  EXPECT_TRUE(asked.has_value()) << "the station was not asked while the UI thread was held: "
                                 << (asked ? "" : asked.error().Text()) << p.Stderr();
  station.Release();
  (void)p.Stop();
}

// Later starts' links to the station that is already connecting: the first
// asks its server, the next only shows the panel and asks nothing, and
// another station's link asks that station's.
TEST_F(StartupAudioRoad, ALaterLinkToTheConnectingStationAsksItsServerNoMore) {
  TestServer station;
  for (const char* path : {"/a.mp3", "/b.mp3"}) {
    station.Enqueue(
        "GET", path,
        Response::Status(200).Header("Content-Type", "audio/mpeg").CloseDelimited().Stall());
  }
  const std::string a = seedStation("A", station.Url("/a.mp3"), true);
  const std::string b = seedStation("B", station.Url("/b.mp3"), true);
  ASSERT_FALSE(a.empty() || b.empty());
  ChildPeer p = startPainted();
  auto handOver = [&](const std::string& id) {
    auto second = RunProgram(program({"sonavel://station/" + id}, refusedOrigin()), 60s);
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(second->exitCode, 0) << second->err;
  };
  ASSERT_NO_FATAL_FAILURE(handOver(a));
  ASSERT_THAT(station.WaitForStalled(1, 60s), ::sonavel::testing::IsOk());
  // The UI thread ran the link: the station connects.
  ASSERT_TRUE(eventually([&] { return logText().find("play_request") != std::string::npos; }))
      << p.Stderr();
  ASSERT_NO_FATAL_FAILURE(handOver(a));
  ASSERT_NO_FATAL_FAILURE(handOver(b));
  ASSERT_THAT(station.WaitForStalled(2, 60s), ::sonavel::testing::IsOk());
  size_t askedA = 0;
  for (const auto& r : station.Requests()) askedA += r.path == "/a.mp3" ? 1 : 0;
  EXPECT_EQ(askedA, 1u) << "the connecting station's server was asked again";
  station.Release();
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// The program alone in a folder, with no plugin host beside it nor in an
// install's libexec: it plays, and no host process ever starts.
TEST_F(StartupAudioRoad, WithoutThePluginHostTheProgramStillPlays) {
  ::sonavel::testing::TempDir alone;
  const fs::path bin = alone.Path() / "sonavel";
  fs::copy_file(SONAVEL_PROGRAM, bin);
  ASSERT_FALSE(installGreeter(progConfig()).empty());
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto cmd = program({}, refusedOrigin());
  cmd.argv[0] = bin.string();
  auto p = ChildPeer::Start(cmd, {.output = "painted"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto link = program({"sonavel://station/" + id}, refusedOrigin());
  link.argv[0] = bin.string();
  auto second = RunProgram(link, 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard)) << p->Stderr();
  EXPECT_TRUE(hostProcesses(p->Pid()).empty());
  ASSERT_NO_FATAL_FAILURE(keyToPanel("ctrl+q"));
  auto st = p->Wait(60s);
  ASSERT_TRUE(st.has_value()) << p->Stderr();
  EXPECT_EQ(*st, 0) << p->Stderr();
}

void StartupRoad::clickAt(int x, int y) {
  auto r = Xdo(x_->Display(), {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exitCode, 0) << r->err;
}

std::optional<std::pair<int, int>> StartupRoad::windowAt(const std::string& name,
                                                         const std::string& size, std::string* id) {
  auto found = XdoSearch(x_->Display(), {"--onlyvisible", "--name", "^" + name + "$"});
  if (!found) return std::nullopt;
  for (const std::string& w : *found) {
    auto g = Xdo(x_->Display(), {"getwindowgeometry", w});
    if (g && g->exitCode == 0 && g->out.find("Geometry: " + size) != std::string::npos) {
      auto at = g->out.find("Position: ");
      int left = 0, top = 0;
      if (at == std::string::npos ||
          std::sscanf(g->out.c_str() + at, "Position: %d,%d", &left, &top) != 2)
        continue;
      if (id) *id = w;
      return std::pair{left, top};
    }
  }
  return std::nullopt;
}

bool StartupRoad::blueAt(int x, int y) { return blueIn(x, y, 1, 1); }

bool StartupRoad::blueIn(int x, int y, int w, int h) {
  auto r = RunProgram({.argv = {"import", "-window", "root", "-crop",
                                std::to_string(w) + "x" + std::to_string(h) + "+" +
                                    std::to_string(x) + "+" + std::to_string(y),
                                "-depth", "8", "txt:-"},
                       .env = {{"DISPLAY", x_->Display()}}},
                      60s);
  if (!r || r->exitCode != 0) return false;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(": (");
    int red = 0, green = 0, blue = 0;
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, ": (%d,%d,%d", &red, &green, &blue) != 3)
      continue;
    if (blue > 150 && red < 80 && blue > green + 60) return true;
  }
  return false;
}

bool StartupRoad::settingsPlace() {
  std::string id;
  auto at = windowAt("Settings", "720x520", &id);
  if (!at) return false;
  std::tie(settingsLeft_, settingsTop_) = *at;
  // Brought to the front, as a person would before looking at it or
  // clicking in it: the panel, raised when the message box about the tray
  // is answered, may come over it after it showed (there is no window
  // manager here to keep the newer window on top).
  auto up = Xdo(x_->Display(), {"windowraise", id});
  return up.has_value() && up->exitCode == 0;
}

void StartupRoad::openPluginsPage(ChildPeer& p) {
  ASSERT_NO_FATAL_FAILURE(keyToPanel("ctrl+comma"));
  ASSERT_TRUE(WaitForWindows(x_->Display(), "Settings", 1, 60s)) << p.Stderr();
  // The settings window is the visible one of its size, 720 × 520; clicks
  // go to points of the screen inside it. "Plugins" in the section list;
  // the page is drawn once its "Add Plugin…" button shows in the accent
  // blue (the general page has no blue there). Clicked again until it
  // shows: a click before the window's first frame finds no list yet. The
  // window is found (and raised) anew each time.
  const bool shown = eventually([&] {
    if (!settingsPlace()) return false;
    clickInSettings(66, 281);
    return settingsPlace() && blueAt(settingsLeft_ + 229, settingsTop_ + 66);
  });
  if (!shown) shot("plugins-page-missing");
  ASSERT_TRUE(shown) << "settings at " << settingsLeft_ << "," << settingsTop_ << "\n"
                     << p.Stderr();
}

void StartupRoad::waitPluginRow(ChildPeer& p) {
  // The page may show before the plugin manager's list reaches it: the
  // row is there once its state "On" shows in the accent blue.
  ASSERT_TRUE(eventually([&] {
    return settingsPlace() && blueIn(settingsLeft_ + 660, settingsTop_ + 184, 28, 18);
  })) << p.Stderr();
}

// The settings window's plugins page of the real program lists the
// installed plugin from the plugin manager.
TEST_F(StartupRoad, ThePluginsPageListsTheInstalledPlugin) {
  ASSERT_FALSE(installGreeter(progConfig()).empty());
  ChildPeer p = startPainted();
  ASSERT_NO_FATAL_FAILURE(openPluginsPage(p));
  shot("settings-plugins");

  // "Turn Off" on its row goes through the real plugin manager: the stored
  // activation says "disabled" (read by sqlite3 beside the running program).
  auto status = [&] {
    auto r = RunProgram(
        {.argv = {"sqlite3", "-readonly", (progConfig() / "partitions" / "guest.db").string(),
                  "SELECT status FROM plugin_activation WHERE package_id = 'org.example.greeter'"}},
        60s);
    return r ? r->out : std::string();
  };
  EXPECT_EQ(status(), "active\n");
  ASSERT_NO_FATAL_FAILURE(waitPluginRow(p));
  ASSERT_TRUE(settingsPlace());
  ASSERT_NO_FATAL_FAILURE(clickInSettings(275, 364));
  EXPECT_TRUE(eventually([&] { return status() == "disabled\n"; })) << status();
  shot("settings-plugin-off");
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// The documentation of an installed plugin, opened from its row on the
// plugins page of the real program: a link in the text opens only through
// the confirmation, and "Open in Browser" hands exactly that address to
// the system's xdg-open (a recording one first on PATH).
TEST_F(StartupRoad, ADocumentationLinkOpensInTheBrowserAfterItsConfirmation) {
  ::sonavel::testing::RecordingOpener browser;
  ASSERT_FALSE(installGreeter(progConfig(),
                              "# Greeter\n\nRead [the guide](https://docs.example.org/guide).\n")
                   .empty());
  ChildPeer p = startPainted();
  ASSERT_NO_FATAL_FAILURE(openPluginsPage(p));
  shot("settings-plugin-docs-row");
  ASSERT_NO_FATAL_FAILURE(waitPluginRow(p));
  ASSERT_TRUE(settingsPlace());
  // "Documentation" on the plugin's row (beside "Remove…").
  ASSERT_NO_FATAL_FAILURE(clickInSettings(528, 364));
  ASSERT_TRUE(WaitForWindows(x_->Display(), "Plugin documentation", 1, 60s)) << p.Stderr();
  int left = 0, top = 0;
  ASSERT_TRUE(eventually([&] {
    auto at = windowAt("Plugin documentation", "560x640");
    if (at) std::tie(left, top) = *at;
    return at.has_value();
  }));
  shot("plugin-docs");
  // The link in the text opens the confirmation, whose "Open in Browser"
  // shows in the accent blue; nothing is opened before it is pressed.
  const int yesX = left + 458, yesY = top + 287;
  ASSERT_TRUE(eventually([&] {
    if (blueAt(yesX, yesY)) return true;
    clickAt(left + 86, top + 149);
    return blueAt(yesX, yesY);
  })) << p.Stderr();
  shot("plugin-docs-confirm");
  EXPECT_TRUE(browser.Quiet());
  ASSERT_NO_FATAL_FAILURE(clickAt(yesX, yesY));
  EXPECT_EQ(browser.Next(), "https://docs.example.org/guide");
  EXPECT_TRUE(browser.Quiet());
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(p));
}

// Installed to a prefix, the program finds its plugin host in the install's
// libexec folder, not beside itself, and runs plugins there.
TEST_F(StartupRoad, TheInstalledProgramRunsThePluginHostFromLibexec) {
  ::sonavel::testing::TempDir prefix;
  auto inst = RunProgram(
      {.argv = {"cmake", "--install", SONAVEL_BUILD_DIR, "--prefix", prefix.Path().string()}},
      300s);
  ASSERT_TRUE(inst.has_value()) << inst.error().Text();
  ASSERT_EQ(inst->exitCode, 0) << inst->out << inst->err;
  const fs::path host = prefix.Path() / "libexec" / "sonavel" / "sonavel-plugin-host";
  ASSERT_FALSE(fs::exists(prefix.Path() / "bin" / "sonavel-plugin-host"));
  ASSERT_FALSE(installGreeter(progConfig()).empty());
  auto cmd = program({}, refusedOrigin());
  cmd.argv[0] = (prefix.Path() / "bin" / "sonavel").string();
  auto p = ChildPeer::Start(cmd, {.output = "painted"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // A later start raises the panel: the installed plugin is asked for its
  // data and the host process starts.
  auto again = RunProgram(cmd, 60s);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  std::vector<pid_t> hosts;
  ASSERT_TRUE(eventually([&] {
    hosts = hostProcesses(p->Pid());
    return !hosts.empty();
  })) << p->Stderr();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(hosts[0]) + "/exe", ec), host);
  ASSERT_NO_FATAL_FAILURE(quitWithCtrlQ(*p));
}

}  // namespace
}  // namespace sonavel::startup
