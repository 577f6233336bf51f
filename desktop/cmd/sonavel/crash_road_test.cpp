// How the whole program judges the run before it, on a private X server
// with a PulseAudio null sink: a run that died of SIGSEGV is offered as a
// crash report at the next start, once; a run killed outright is offered
// only when it is the second short one in a row; a run that quit offers
// nothing; and a killed program leaves no `pactl` behind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/checked_build.h"
#include "buildinfo/revision.h"
#include "diag/crashes.h"
#include "framework/testkit/xvfb.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/xwindows.h"
#include "tone_station.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::ChildPeer;
using ::testing::HasSubstr;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks again until `done` holds, for what has no event of its own (a file
// another process writes, a process going away). The limit is a safety net
// for a broken run, never a timing.
bool before(std::chrono::steady_clock::time_point giveUp, const std::function<bool()>& done) {
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}
bool eventually(const std::function<bool()>& done) {
  return before(std::chrono::steady_clock::now() + 120s, done);
}

// The quit guard ends the process 1 s after the quit began, after 200 ms
// more at most (both stretched under a checker); the rest is the margin of a
// loaded machine.
constexpr std::chrono::milliseconds kGuardBound = 1200ms * base::kCheckerSlowdown + 1000ms;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

// The value of `"key": "…"` in a JSON line; "" when absent.
std::string field(const std::string& line, const std::string& key) {
  std::string open = "\"" + key + "\": \"";
  size_t at = line.find(open);
  if (at == std::string::npos) {
    open = "\"" + key + "\":\"";
    at = line.find(open);
  }
  if (at == std::string::npos) return "";
  at += open.size();
  return line.substr(at, line.find('"', at) - at);
}

// Ended or a zombie nobody collects (a container without an init).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  size_t close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

class CrashRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    if (!::sonavel::testing::RequireProgram("xdotool")) GTEST_SKIP() << "no xdotool";
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    ::chmod(runtime_.Path().c_str(), 0700);
  }

  // The program with `args`, `env` on top of the test's, once it wrote
  // `ready` ("": at once) within `limit`; taken with
  // SONAVEL_ASSERT_OK_AND_ASSIGN, so a start that fails fails its test.
  base::Result<ChildPeer> startPainted(std::vector<std::string> args = {},
                                       std::vector<std::pair<std::string, std::string>> env = {},
                                       const std::string& ready = "painted",
                                       std::chrono::milliseconds limit = 60s,
                                       const fs::path& stderrTo = {}) {
    std::string refused = "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort());
    std::vector<std::string> argv = {SONAVEL_PROGRAM};
    if (!stderrTo.empty()) {
      argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$SONAVEL_ROAD_STDERR\"", SONAVEL_PROGRAM};
      env.emplace_back("SONAVEL_ROAD_STDERR", stderrTo.string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> all = {
        {"DISPLAY", x_->Display()},
        {"XDG_RUNTIME_DIR", runtime_.Path().string()},
        {"HOME", home_.Path().string()},
        {"XDG_CONFIG_HOME", (home_.Path() / "config").string()},
        {"XDG_DATA_HOME", (home_.Path() / "data").string()},
        {"XDG_CACHE_HOME", (home_.Path() / "cache").string()},
        {"XDG_STATE_HOME", (home_.Path() / "state").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"NO_AT_BRIDGE", "1"},
        {"SONAVEL_TEST_MARKS", "1"},
        {"SONAVEL_TEST_SERVICE_ORIGIN", refused}};
    all.insert(all.end(), env.begin(), env.end());
    return ChildPeer::Start({.argv = std::move(argv), .env = std::move(all)},
                            {.output = ready, .timeout = limit});
  }

  fs::path logs() const { return home_.Path() / "state" / "sonavel" / "logs"; }
  fs::path crashes() const { return logs() / "crashes"; }

  // The session ID of the running program, from its marker.
  std::string runningSID() {
    std::string sid;
    eventually([&] {
      sid = field(readAll(crashes() / "running.json"), "sid");
      return sid.size() == 32;
    });
    return sid;
  }

  // The line of the event `ev` in the log of session `sid`; "" when the
  // log holds none.
  std::string eventOf(const std::string& sid, const std::string& ev) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs(), ec)) {
      if (!e.path().filename().string().ends_with("-" + sid.substr(0, 8) + ".jsonl")) continue;
      std::istringstream in(readAll(e.path()));
      for (std::string line; std::getline(in, line);) {
        if (field(line, "ev") == ev) return line;
      }
    }
    return "";
  }

  // The kind of "previous_exit" the run `sid` wrote (its log is flushed
  // within a second; waited for).
  std::string previousExit(const std::string& sid) {
    std::string line;
    eventually([&] { return !(line = eventOf(sid, "previous_exit")).empty(); });
    return field(line, "kind");
  }

  std::vector<diag::CrashRecord> records() {
    auto r = diag::Crashes(logs()).Records();
    return r ? *r : std::vector<diag::CrashRecord>{};
  }

  // Waits until the offer has taken the crash of session `sid` (it marks
  // the record "declined" before it shows the box), then for the box.
  void waitForOffer(const std::string& sid, const std::string& type, const std::string& shotName) {
    bool offered = eventually([&] {
      for (const auto& r : records()) {
        if (r.SID == sid && r.Type == type && r.State == "declined") return true;
      }
      return false;
    });
    ASSERT_TRUE(offered) << "the crash of " << sid << " was never offered";
    // The panel, the box telling there is no tray, and the offer.
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", 3, 120s));
    shot(shotName);
  }

  // SIGTERM is a logout's quit: the same orderly end as the tray's Quit,
  // over within `within` (by default only a safety net).
  void quit(ChildPeer& p, std::chrono::milliseconds within = 120s) {
    ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
    auto st = p.Wait(within);
    ASSERT_TRUE(st.has_value()) << p.Stderr();
    EXPECT_EQ(*st, 0) << p.Stderr();
  }

  // Kills the program outright and waits until it is gone.
  void killHard(ChildPeer& p, int sig) {
    ASSERT_EQ(::kill(p.Pid(), sig), 0);
    auto st = p.Wait(120s);
    ASSERT_TRUE(st.has_value()) << p.Stderr();
  }

  // The `pactl subscribe` the program started (its child), waited for.
  pid_t pactlChild(pid_t program) {
    pid_t found = 0;
    eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readAll(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != program) continue;
        std::string cmd = readAll(e.path() / "cmdline");
        if (cmd.find("pactl") != std::string::npos && cmd.find("subscribe") != std::string::npos) {
          found = std::stoi(name);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void shot(const std::string& name) {
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    if (!out || !*out) return;
    (void)::sonavel::testing::RunProgram(
        {.argv = {"import", "-window", "root", (fs::path(out) / (name + ".png")).string()},
         .env = {{"DISPLAY", x_->Display()}}},
        60s);
  }

  std::optional<framework::testkit::Xvfb> x_;
  std::optional<::sonavel::testing::PulseServer> pulse_;
  ::sonavel::testing::TempDir runtime_, home_;
};

TEST_F(CrashRoad, ARunThatDiedOfSIGSEGVIsOfferedOnceAtTheNextStart) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
  const std::string crashed = runningSID();
  ASSERT_NO_FATAL_FAILURE(killHard(first, SIGSEGV));
  // The fatal report went to the session's fatal file.
  const fs::path fatal = crashes() / ("fatal-" + crashed + ".txt");
  ASSERT_TRUE(fs::exists(fatal));
  EXPECT_GT(fs::file_size(fatal), 0u);

  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer second, startPainted());
  const std::string sid = runningSID();
  ASSERT_NE(sid, crashed);
  EXPECT_EQ(previousExit(sid), "crash");
  ASSERT_NO_FATAL_FAILURE(waitForOffer(crashed, "fatal", "crash-offer-segv"));
  ASSERT_NO_FATAL_FAILURE(quit(second));

  // Offered once: after an orderly run nothing is new.
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer third, startPainted());
  EXPECT_EQ(previousExit(runningSID()), "clean");
  for (const auto& r : records()) EXPECT_NE(r.State, "new") << r.SID;
  ASSERT_NO_FATAL_FAILURE(quit(third));
}

// The rule of the crash folder: one unclean end is only "unclean"; the
// second short unclean run in a row becomes a crash that is offered. The
// killed program's `pactl subscribe` goes with it.
TEST_F(CrashRoad, KilledRunsAreOfferedWhenTwoShortOnesComeInARowAndLeaveNoPactl) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
  const std::string firstSID = runningSID();
  const pid_t pactl = pactlChild(first.Pid());
  ASSERT_GT(pactl, 0) << "the program started no pactl subscribe";
  ASSERT_NO_FATAL_FAILURE(killHard(first, SIGKILL));
  EXPECT_TRUE(eventually([&] { return gone(pactl); })) << "pactl outlived the killed program";

  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer second, startPainted());
  const std::string secondSID = runningSID();
  EXPECT_EQ(previousExit(secondSID), "unclean");
  EXPECT_TRUE(records().empty());
  ASSERT_NO_FATAL_FAILURE(killHard(second, SIGKILL));

  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer third, startPainted());
  EXPECT_EQ(previousExit(runningSID()), "crash");
  ASSERT_NO_FATAL_FAILURE(waitForOffer(secondSID, "unclean", "crash-offer-killed"));
  (void)firstSID;
  ASSERT_NO_FATAL_FAILURE(quit(third));
}

TEST_F(CrashRoad, AnOrderlyQuitOffersNothingAndTheSessionNamesItsCommit) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
  const std::string firstSID = runningSID();
  ASSERT_NO_FATAL_FAILURE(quit(first));
  EXPECT_FALSE(fs::exists(crashes() / "running.json"));
  EXPECT_THAT(eventOf(firstSID, "session_end"), HasSubstr("\"reason\": \"quit\""));

  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer second, startPainted());
  const std::string sid = runningSID();
  EXPECT_EQ(previousExit(sid), "clean");
  EXPECT_TRUE(records().empty());
  const std::string start = eventOf(sid, "session_start");
  ASSERT_FALSE(start.empty());
  // The runtime's version passes the event's rule ("gc", a digit, …).
  EXPECT_THAT(field(start, "runtimeVersion"), ::testing::MatchesRegex("gc[0-9][0-9A-Za-z.+-]*"))
      << start;
  // The program and this test link the one revision their build read from
  // git (the test's build makes the program first), so the session names
  // exactly that commit. A build that read none cannot show it.
  const std::string revision(buildinfo::Revision());
  ASSERT_GE(revision.size(), 7u) << "this build has no source revision: build it from git";
  EXPECT_EQ(field(start, "commit"), revision) << start;
  ASSERT_NO_FATAL_FAILURE(quit(second));
}

// A logout's SIGTERM that comes while the program still starts, after the
// run was marked as running, waits for the desktop, which then quits in
// order: twice in a row such a run ends with status 0 and leaves no marker,
// and the next start offers nothing (killed at once, the second one was
// offered as a crash).
TEST_F(CrashRoad, AStopSignalWhileTheProgramStartsQuitsInOrderAndNothingIsOffered) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p,
                                 startPainted({}, {{"SONAVEL_TEST_STOP_AT_START", "1"}}, ""));
    auto st = p.Wait(120s);
    ASSERT_TRUE(st.has_value()) << p.Stderr();
    EXPECT_EQ(*st, 0) << p.Stderr();
    EXPECT_FALSE(fs::exists(crashes() / "running.json"));
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer next, startPainted());
  EXPECT_EQ(previousExit(runningSID()), "clean");
  EXPECT_TRUE(records().empty());
  ASSERT_NO_FATAL_FAILURE(quit(next));
}

// Closing the terminal the program was started from is an ordinary end as
// well: the same orderly quit as a logout's, nothing offered next time.
TEST_F(CrashRoad, ATerminalsHangUpQuitsInOrder) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
  const std::string sid = runningSID();
  ASSERT_EQ(::kill(first.Pid(), SIGHUP), 0);
  auto st = first.Wait(120s);
  ASSERT_TRUE(st.has_value()) << first.Stderr();
  EXPECT_EQ(*st, 0) << first.Stderr();
  EXPECT_FALSE(fs::exists(crashes() / "running.json"));
  EXPECT_THAT(eventOf(sid, "session_end"), HasSubstr("\"reason\": \"quit\""));
}

// The X server going away (it ended, an ssh -X session dropped) ends the
// run as the tray's Quit does, within the quit guard: every close runs, the
// session ends as a quit, and only the status and one line say that the
// display was lost. So a second such loss soon after the first is no crash
// to offer at the next start.
TEST_F(CrashRoad, ALostDisplayEndsTheRunInOrderAndIsNoCrashAtTheNextStart) {
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(::testing::Message() << "loss " << loss);
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
    const std::string sid = runningSID();
    if (loss > 1) {
      EXPECT_EQ(previousExit(sid), "clean");
    }
    ASSERT_EQ(::kill(x_->Pid(), SIGKILL), 0);
    // What is proven is that the run ends, by its quit or by the guard, not
    // how soon: the program first has to be scheduled to see the lost
    // connection, which on a machine loaded past its cores takes longer
    // than the guard's own margin.
    auto st = p.Wait(kGuardBound + 10s);
    ASSERT_TRUE(st.has_value()) << "still running after its display went: " << p.Stderr();
    EXPECT_EQ(*st, 1) << p.Stderr();
    EXPECT_THAT(p.Stderr(), HasSubstr("sonavel: run: app: display lost\n"));
    // The last of the closes, after the store's writers stopped.
    EXPECT_THAT(p.Stdout(), HasSubstr("close store\n"));
    EXPECT_FALSE(fs::exists(crashes() / "running.json"));
    EXPECT_THAT(eventOf(sid, "session_end"), HasSubstr("\"reason\": \"quit\""));

    x_.reset();
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    ASSERT_TRUE(x.has_value()) << x.error().Text();
    x_.emplace(std::move(*x));
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer next, startPainted());
  EXPECT_EQ(previousExit(runningSID()), "clean");
  EXPECT_TRUE(records().empty());
  ASSERT_NO_FATAL_FAILURE(quit(next));
}

// The program's standard error through a fifo this test reads, which it
// can fill: a report written there then stops in the middle, with its
// first line in the fatal file, until the test reads again.
class heldStderr {
 public:
  explicit heldStderr(const fs::path& fifo) : path_(fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    // Both ends open without waiting; the write end is the test's own, to
    // fill the pipe with.
    read_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_ < 0 || write_ < 0) return;
    reader_ = std::thread([this] { readAll(); });
  }
  ~heldStderr() {
    release();
    if (write_ >= 0) ::close(write_);
    write_ = -1;
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }
  heldStderr(const heldStderr&) = delete;
  heldStderr& operator=(const heldStderr&) = delete;

  bool ok() const { return reader_.joinable(); }
  const fs::path& path() const { return path_; }
  // The reading stops and the pipe is filled: a write there waits.
  void hold() {
    std::unique_lock l(mu_);
    held_ = true;
    cv_.wait(l, [&] { return paused_; });
    const std::string filler(4096, '.');
    while (::write(write_, filler.data(), filler.size()) > 0) {
    }
  }
  void release() {
    std::scoped_lock l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // What came, once the reader has taken all the pipe holds (the writer
  // has ended).
  std::string text() {
    for (int i = 0; i < 2000; ++i) {
      int left = 0;
      if (::ioctl(read_, FIONREAD, &left) != 0 || left == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    std::scoped_lock l(mu_);
    return text_;
  }

 private:
  void readAll() {
    char buf[4096];
    while (!stop_) {
      {
        std::unique_lock l(mu_);
        paused_ = held_;
        cv_.notify_all();
        cv_.wait(l, [&] { return !held_ || stop_; });
        paused_ = false;
      }
      struct pollfd p = {read_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n > 0) {
        std::scoped_lock l(mu_);
        text_.append(buf, size_t(n));
      }
    }
  }

  fs::path path_;
  int read_ = -1, write_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, paused_ = false;  // guarded by mu_
  std::string text_;                    // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A worker fails while the program quits, as the quit's steps begin or
// right after the session's end was written, and the quit goes on beside
// its report. At the quit's start the report cannot go on past its first
// line (its standard error is full), so the exit comes while it is still
// being written and must wait for it, until the test reads standard error
// again.
// Twenty runs in a row: each ends by the signal (never with status 0)
// after the whole report reached standard error and the fatal file, and
// the next start, itself the next such run, offers it.
class CrashAtQuitRoad : public CrashRoad, public ::testing::WithParamInterface<std::string> {};

TEST_P(CrashAtQuitRoad, EveryRunEndsByTheSignalWithItsWholeReportOfferedAtTheNextStart) {
  constexpr int kRuns = 20;
  std::string crashed;  // the session of the run before
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const bool atQuit = run < kRuns && GetParam() == "quit";
    std::optional<heldStderr> err;
    if (atQuit) {
      err.emplace(home_.Path() / ("stderr-" + std::to_string(run)));
      ASSERT_TRUE(err->ok()) << "no fifo for standard error";
    }
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        ChildPeer p, run < kRuns ? startPainted({}, {{"SONAVEL_TEST_FAULT_AT_QUIT", GetParam()}},
                                                "painted", 60s, err ? err->path() : fs::path())
                                 : startPainted());
    const std::string sid = runningSID();
    if (!crashed.empty()) {
      ASSERT_NE(sid, crashed);
      EXPECT_EQ(previousExit(sid), "crash");
      ASSERT_NO_FATAL_FAILURE(waitForOffer(crashed, "fatal", "crash-offer-at-" + GetParam()));
    }
    if (run == kRuns) {
      ASSERT_NO_FATAL_FAILURE(quit(p));
      break;
    }
    if (err) err->hold();
    ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
    if (err) {
      // The exit comes within this (the quit guard's at the latest); the
      // report is still held.
      auto early = p.Wait(kGuardBound);
      EXPECT_FALSE(early.has_value())
          << "the run ended (status " << (early ? *early : -1)
          << ") while its crash report was still being written: the exit did not wait for it";
      err->release();
    }
    auto st = p.Wait(120s);
    ASSERT_TRUE(st.has_value()) << p.Stderr();
    const std::string stderrText = err ? err->text() : p.Stderr();
    EXPECT_NE(*st, 0) << "a run that crashed ended with status 0";
    EXPECT_EQ(*st, 128 + SIGSEGV) << stderrText;

    // The whole report: its first line, the failing task, its frames, and
    // the starter line that closes it.
    const std::string fatal = readAll(crashes() / ("fatal-" + sid + ".txt"));
    EXPECT_THAT(fatal, ::testing::StartsWith(
                           "fatal error: unexpected signal SIGSEGV (Segmentation fault)\n\ntask "));
    EXPECT_THAT(fatal, HasSubstr("\"test.faultAtQuit\" [running]:\npanic(SIGSEGV)\n"));
    EXPECT_THAT(fatal, HasSubstr("/cmd/sonavel/main.cpp:"));  // the worker's own frame
    EXPECT_THAT(fatal, ::testing::EndsWith("\nstarted by sonavel::diag::StartTask\n"));
    EXPECT_THAT(stderrText, HasSubstr(fatal));
    crashed = sid;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashAtQuitRoad, ::testing::Values("quit", "ended"));

// Another connection (sqlite3, until the test's word) holds the library's
// write lock for longer than SQLite's busy timeout (5 s).
class BusyLibraryRoad : public CrashRoad {
 protected:
  void SetUp() override {
    CrashRoad::SetUp();
    if (IsSkipped()) return;
    if (!::sonavel::testing::RequireProgram("sqlite3")) GTEST_SKIP() << "no sqlite3";
    if (!::sonavel::testing::RequireProgram("socat")) GTEST_SKIP() << "no socat";
  }

  fs::path config() const { return home_.Path() / "config" / "Sonavel"; }
  fs::path db() const { return config() / "partitions" / "guest.db"; }

  auto sql(const std::string& statement) {
    return ::sonavel::testing::RunProgram({.argv = {"sqlite3", db().string(), statement}}, 60s);
  }

  // One request on the control socket, answered before `giveUp`; its
  // answer, "" when none came or it was a refusal.
  std::string ask(const std::string& request, std::chrono::steady_clock::time_point giveUp) {
    const fs::path sock = runtime_.Path() / "sonavel" / "control.sock";
    std::string answer;
    if (!before(giveUp, [&] { return fs::is_socket(sock); })) return answer;
    auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                             giveUp - std::chrono::steady_clock::now()),
                         1ms);
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"socat", "-t", "30", "-", "UNIX-CONNECT:" + sock.string()},
         .input = request + "\n"},
        left);
    if (r && r->out.find(R"("ok":true)") != std::string::npos) answer = r->out;
    return answer;
  }

  // A sqlite3 shell holding the write lock from its start until release().
  base::Result<ChildPeer> hold() {
    fs::remove(locked());
    fs::remove(releaseFile());
    return ChildPeer::Start(
        {.argv = {"sqlite3", db().string(), "BEGIN IMMEDIATE;",
                  ".shell touch '" + locked().string() + "'",
                  ".shell while [ ! -e '" + releaseFile().string() + "' ]; do sleep 0.05; done",
                  "COMMIT;"}},
        {.file = locked()});
  }
  void release() { std::ofstream(releaseFile()) << ""; }

  // An Icecast server feeding the tone into `ice`, and the library's
  // station of it, with the control socket on, into `id`; the test is
  // skipped without Icecast.
  void toneStation(std::unique_ptr<::sonavel::testing::Icecast>& ice, std::string& id) {
    auto started = ::sonavel::testing::Icecast::Start({});
    if (!started) GTEST_SKIP() << "no Icecast: " << started.error().Text();
    ice = std::move(*started);
    ASSERT_TRUE(ice->Feed().has_value()) << ice->Stderr();
    id = road::seedToneStation(config(), ice->Url("/tone.mp3"), {{"localControl", "true"}});
    ASSERT_FALSE(id.empty());
  }

  // The library of an earlier start with the volume at 0.4 and the control
  // socket on.
  void volumeAndControl() {
    auto set =
        sql("INSERT OR REPLACE INTO settings(key, value, modified_at) VALUES "
            "('playbackVolume', '0.4', '2020-01-01T00:00:00Z'), "
            "('localControl', 'true', '2020-01-01T00:00:00Z');");
    ASSERT_TRUE(set.has_value() && set->exitCode == 0) << (set ? set->err : set.error().Text());
  }

 private:
  fs::path locked() const { return home_.Path() / "locked"; }
  fs::path releaseFile() const { return home_.Path() / "release"; }
};

// A start with a home of an earlier run, and the same start with the
// library free measured right before, must paint and answer the control
// socket's `status` in about the same time: a start that waited out the
// busy timeout anywhere (behind a write holding the store) fails the bound.
// A volume set meanwhile reaches the library once the lock goes, and a quit
// while the library is locked ends within the quit guard.
TEST_F(BusyLibraryRoad, ThePanelPaintsAndStatusAnswersWhileTheLibraryIsLocked) {
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
    ASSERT_NO_FATAL_FAILURE(quit(first));
  }
  ASSERT_TRUE(fs::exists(db()));
  ASSERT_NO_FATAL_FAILURE(volumeAndControl());
  const std::string status = R"({"schemaVersion":1,"id":"s0","command":"status"})";

  // The same start with the library free.
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::milliseconds freePaint{}, freeStatus{};
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
    freePaint = since(t0);
    ASSERT_THAT(ask(status, t0 + 120s), HasSubstr(R"("volume":0.4)"));
    freeStatus = since(t0);
    ASSERT_NO_FATAL_FAILURE(quit(p));
  }
  // What a locked library may add: the margin of a loaded machine, well
  // below the busy timeout a waiting start adds.
  const std::chrono::milliseconds paintBound = freePaint + 1s, statusBound = freeStatus + 1s;

  auto holder = hold();
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  const auto lockedAt = std::chrono::steady_clock::now();

  t0 = std::chrono::steady_clock::now();
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted({}, {}, "painted", paintBound));
  EXPECT_LE(since(t0), paintBound)
      << "the first frame, against " << freePaint.count() << " ms with the library free";
  EXPECT_THAT(ask(status, t0 + statusBound), HasSubstr(R"("volume":0.4)"))
      << "no status within " << statusBound.count() << " ms (" << freeStatus.count()
      << " ms with the library free)";
  // A volume set while the library is locked.
  EXPECT_THAT(ask(R"({"schemaVersion":1,"id":"v0","command":"volume","args":{"volume":0.7}})",
                  std::chrono::steady_clock::now() + 1s),
              HasSubstr(R"("volume":0.7)"));
  // Held past the busy timeout, so that a write that waits it out is still
  // waiting when the answers above come.
  std::this_thread::sleep_until(lockedAt + 8s);
  EXPECT_TRUE(holder->Running()) << "the lock was let go before the panel and the socket answered";
  release();
  ASSERT_TRUE(holder->Wait(120s).has_value());
  // The volume set meanwhile, written once the lock was free.
  std::string stored;
  EXPECT_TRUE(eventually([&] {
    auto r = sql("SELECT value FROM settings WHERE key = 'playbackVolume';");
    stored = r && r->exitCode == 0 ? r->out : "";
    return stored == "0.7\n";
  })) << stored;

  // A quit while the library is locked again.
  holder = hold();
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
  release();
  ASSERT_TRUE(holder->Wait(120s).has_value());
}

// A station plays, so the listening statistics hold seconds not written
// yet, when another connection takes the library's write lock; a volume is
// set, and the program is asked to quit. The quit's last writes (the
// statistics, the volume) give up on the lock soon instead of waiting out
// the busy timeout, so the run ends as the orderly quit ("quit" in the
// session log, not the guard's "forced") within the guard.
TEST_F(BusyLibraryRoad, AQuitWhileAStationPlaysAndTheLibraryIsLockedEndsInOrder) {
  std::unique_ptr<::sonavel::testing::Icecast> ice;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(toneStation(ice, id));
  if (IsSkipped()) return;
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
  const std::string sid = runningSID();
  ASSERT_THAT(
      ask(R"({"schemaVersion":1,"id":"p0","command":"play","args":{"stationId":")" + id + R"("}})",
          std::chrono::steady_clock::now() + 60s),
      HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(eventually([&] {
    return ask(R"({"schemaVersion":1,"id":"s0","command":"status"})",
               std::chrono::steady_clock::now() + 60s)
               .find(R"("state":"playing")") != std::string::npos;
  })) << p.Stderr();

  auto holder = hold();
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  EXPECT_THAT(ask(R"({"schemaVersion":1,"id":"v0","command":"volume","args":{"volume":0.7}})",
                  std::chrono::steady_clock::now() + 1s),
              HasSubstr(R"("volume":0.7)"));
  ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
  release();
  ASSERT_TRUE(holder->Wait(120s).has_value());
  EXPECT_THAT(eventOf(sid, "session_end"), HasSubstr(R"("reason": "quit")"));
}

// A station plays while another connection holds the library's write lock
// through the quit: the seconds heard since the last statistics write are
// counted all the same, once the next start has the library free, and
// only once.
TEST_F(BusyLibraryRoad, SecondsPlayedWhileTheLibraryIsLockedThroughTheQuitAreCounted) {
  std::unique_ptr<::sonavel::testing::Icecast> ice;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(toneStation(ice, id));
  if (IsSkipped()) return;
  std::chrono::milliseconds heard{}, asked{};
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
    const auto play = std::chrono::steady_clock::now();
    ASSERT_THAT(ask(R"({"schemaVersion":1,"id":"p0","command":"play","args":{"stationId":")" + id +
                        R"("}})",
                    std::chrono::steady_clock::now() + 60s),
                HasSubstr(R"("ok":true)"));
    ASSERT_TRUE(eventually([&] {
      return ask(R"({"schemaVersion":1,"id":"s0","command":"status"})",
                 std::chrono::steady_clock::now() + 60s)
                 .find(R"("state":"playing")") != std::string::npos;
    })) << p.Stderr();
    const auto playing = std::chrono::steady_clock::now();
    auto holder = hold();
    ASSERT_TRUE(holder.has_value()) << holder.error().Text();
    // Seconds of sound while the library is locked: what the statistics
    // hold past their last write (not a bound on the program).
    std::this_thread::sleep_for(5s);
    ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
    heard = since(playing);
    asked = since(play);
    EXPECT_TRUE(holder->Running()) << "the lock was let go before the program ended";
    release();
    ASSERT_TRUE(holder->Wait(120s).has_value());
  }
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer again, startPainted());
    ASSERT_NO_FATAL_FAILURE(quit(again));
  }
  auto r = sql("SELECT coalesce(sum(play_time_nanos), 0) FROM usage_daily;");
  ASSERT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->err : r.error().Text());
  const double counted = std::stod(r->out) / 1e9;
  // Whole seconds of the sampler either way.
  EXPECT_GE(counted, double(heard.count()) / 1000 - 1.5)
      << "heard " << heard.count() << " ms while playing";
  EXPECT_LE(counted, double(asked.count()) / 1000 + 1.5)
      << "counted twice: " << asked.count() << " ms from the play command to the quit";
}

// A volume set while another connection holds the library's write lock,
// and the lock still held when the program quits: the quit ends within its
// guard, and the next start, with the lock gone, has the volume that was
// set (in the panel's state and in the library).
TEST_F(BusyLibraryRoad, AVolumeSetWhileTheLibraryIsLockedThroughTheQuitIsThereAtTheNextStart) {
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer first, startPainted());
    ASSERT_NO_FATAL_FAILURE(quit(first));
  }
  ASSERT_NO_FATAL_FAILURE(volumeAndControl());
  const std::string status = R"({"schemaVersion":1,"id":"s0","command":"status"})";
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
    ASSERT_THAT(ask(status, std::chrono::steady_clock::now() + 120s), HasSubstr(R"("volume":0.4)"));
    auto holder = hold();
    ASSERT_TRUE(holder.has_value()) << holder.error().Text();
    EXPECT_THAT(ask(R"({"schemaVersion":1,"id":"v0","command":"volume","args":{"volume":0.7}})",
                    std::chrono::steady_clock::now() + 1s),
                HasSubstr(R"("volume":0.7)"));
    ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
    EXPECT_TRUE(holder->Running()) << "the lock was let go before the program ended";
    release();
    ASSERT_TRUE(holder->Wait(120s).has_value());
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer again, startPainted());
  EXPECT_THAT(ask(status, std::chrono::steady_clock::now() + 120s), HasSubstr(R"("volume":0.7)"));
  std::string stored;
  EXPECT_TRUE(eventually([&] {
    auto r = sql("SELECT value FROM settings WHERE key = 'playbackVolume';");
    stored = r && r->exitCode == 0 ? r->out : "";
    return stored == "0.7\n";
  })) << stored;
  ASSERT_NO_FATAL_FAILURE(quit(again));
}

// Libraries the program opens at their first use, broken for the program
// only: an empty file of the library's name in a folder its loader looks
// in first (LD_LIBRARY_PATH), as a half-removed package leaves it.
class FirstUseLibraryRoad : public BusyLibraryRoad {
 protected:
  std::vector<std::pair<std::string, std::string>> broken(const std::string& soname) {
    std::ofstream(libs_.Path() / soname) << "";
    return {{"LD_LIBRARY_PATH", libs_.Path().string()}};
  }

  // The name the system's libavcodec goes by ("libavcodec.so.59"); empty
  // when none is installed.
  static std::string avcodec() {
    std::error_code ec;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib"}) {
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("libavcodec.so.") &&
            n.find_first_not_of("0123456789", 14) == std::string::npos && n.size() > 14) {
          return n;
        }
      }
    }
    return "";
  }

  // Every line of the event `ev` in the log of session `sid`.
  std::vector<std::string> eventsOf(const std::string& sid, const std::string& ev) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs(), ec)) {
      if (!e.path().filename().string().ends_with("-" + sid.substr(0, 8) + ".jsonl")) continue;
      std::istringstream in(readAll(e.path()));
      for (std::string line; std::getline(in, line);) {
        if (field(line, "ev") == ev) lines.push_back(line);
      }
    }
    return lines;
  }

  ::sonavel::testing::TempDir libs_;
};

// An Ogg Vorbis station on a system whose libavcodec is broken fails as
// the missing codec it is ("codecMissing", which is not tried again), not
// as damaged data to retry.
TEST_F(FirstUseLibraryRoad, AnOggVorbisStationWithoutItsCodecFailsAsCodecMissing) {
  if (!::sonavel::testing::RequireProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string so = avcodec();
  if (so.empty()) GTEST_SKIP() << "no libavcodec installed";
  ::sonavel::testing::TempDir media;
  const fs::path ogg = media.Path() / "tone.ogg";
  auto made = ::sonavel::testing::RunProgram(
      {.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
                "-c:a", "libvorbis", ogg.string()}},
      120s);
  ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : made.error().Text());
  const std::string bytes = readAll(ogg);
  ::sonavel::testing::TestServer station;
  station.Handle("GET", "/tone.ogg", [bytes](const ::sonavel::testing::Request&) {
    return ::sonavel::testing::Response::Data(200, "application/ogg", bytes);
  });
  const std::string id =
      road::seedToneStation(config(), station.Url("/tone.ogg"), {{"localControl", "true"}});
  ASSERT_FALSE(id.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted({}, broken(so)));
  const std::string sid = runningSID();
  ASSERT_THAT(
      ask(R"({"schemaVersion":1,"id":"p0","command":"play","args":{"stationId":")" + id + R"("}})",
          std::chrono::steady_clock::now() + 60s),
      HasSubstr(R"("ok":true)"));
  std::vector<std::string> errors;
  ASSERT_TRUE(eventually([&] { return !(errors = eventsOf(sid, "error")).empty(); })) << p.Stderr();
  EXPECT_EQ(field(errors.front(), "code"), "codecMissing") << errors.front();
  EXPECT_TRUE(eventually([&] {
    return ask(R"({"schemaVersion":1,"id":"s0","command":"status"})",
               std::chrono::steady_clock::now() + 60s)
               .find(R"("state":"failed")") != std::string::npos;
  }));
  EXPECT_THAT(eventsOf(sid, "retry"), ::testing::IsEmpty());
  shot("first-use-codec-missing");
  ASSERT_NO_FATAL_FAILURE(quit(p));
}

// Runs that end with status 127 because the windows' or the sound's
// library is missing at its first use, twice in a row: the next start
// judges the last run clean and offers no crash report.
TEST_F(FirstUseLibraryRoad, RunsEndedByALibraryMissingAtFirstUseAreNoCrash) {
  for (const std::string so : {"libpulse.so.0", "libSDL2-2.0.so.0"}) {
    SCOPED_TRACE(so);
    fs::remove_all(home_.Path());
    fs::create_directories(home_.Path());
    for (int run = 0; run < 2; ++run) {
      SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted({}, broken(so), ""));
      auto st = p.Wait(120s);
      ASSERT_TRUE(st.has_value()) << p.Stderr();
      EXPECT_EQ(*st, 127) << p.Stderr();
      EXPECT_THAT(p.Stderr(), HasSubstr(so));
    }
    fs::remove(libs_.Path() / so);
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted());
    EXPECT_EQ(previousExit(runningSID()), "clean");
    std::vector<std::string> kept;
    for (const auto& r : records()) kept.push_back(r.Type + " " + r.State);
    EXPECT_THAT(kept, ::testing::IsEmpty()) << "a crash is kept for the offer";
    ASSERT_NO_FATAL_FAILURE(quit(p));
  }
}

// Quits that must end whatever the UI thread meets. The desktop has no
// tray here, so each start tells so in a box; an import link asks its
// question in a second box at the same moment.
class QuitRoad : public CrashRoad {
 protected:
  // Nothing listens there: the question is only asked, never answered.
  const std::string importLink = "sonavel://import?url=https%3A%2F%2F198.51.100.7%2Flib.json";
};

TEST_F(QuitRoad, TwoBoxesAtStartBothShowAndSIGTERMEndsTheRunWithinTheGuard) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("start " + std::to_string(run + 1));
    SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted({importLink}));
    // The panel, the no-tray notice and the import question.
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", 3, 120s))
        << p.Stderr();
    if (run == 0 && std::getenv("SONAVEL_TEST_SHOTS")) {
      std::this_thread::sleep_for(2s);  // the boxes' first frames, for the picture only
      shot("quit-two-boxes");
    }
    ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
  }
}

// A window manager that maps no window until the test says so: showing the
// panel does not wait for it, so the UI thread goes on to the next window
// (the no-tray notice is asked for while nothing is mapped); once the
// manager maps them, the panel paints and both boxes show (the import
// question comes once the panel is up).
TEST_F(QuitRoad, AWindowManagerThatMapsNothingYetHoldsBackNoOtherWindow) {
  auto wm = ::sonavel::testing::HeldMaps::Start(x_->Display());
  ASSERT_TRUE(wm.has_value()) << wm.error().Text();
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p, startPainted({importLink}, {}, ""));
  EXPECT_TRUE((*wm)->WaitHeld(2)) << "only " << (*wm)->Asked()
                                  << " window asked to be shown while none was mapped";
  (*wm)->Release();
  EXPECT_TRUE(eventually([&] { return p.Stdout().find("painted") != std::string::npos; }));
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", 3, 120s)) << p.Stderr();
  shot("quit-held-maps");
  ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
}

// A UI thread that never comes back (a test hook stops it after the first
// frame): SIGTERM still ends the run within the guard, as a forced end.
TEST_F(QuitRoad, SIGTERMEndsARunWhoseUIThreadIsStuck) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer p,
                               startPainted({}, {{"SONAVEL_TEST_HOLD_UI", "1"}}, "ui held"));
  const std::string sid = runningSID();
  ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
  EXPECT_THAT(eventOf(sid, "session_end"), HasSubstr("\"reason\": \"forced\""));
}

// The same at the gate of a version the service no longer supports: its UI
// thread stopped once the window shows, SIGTERM still ends the program
// within the guard, and nothing of the player ran.
TEST_F(QuitRoad, SIGTERMEndsAVersionGateWhoseUIThreadIsStuck) {
  ::sonavel::testing::TestServer service;
  service.Enqueue("GET", std::string(versioncheck::kPath),
                  ::sonavel::testing::Response::Data(
                      200, "application/json",
                      R"({"schemaVersion":1,"platforms":{"linux":{"latestVersion":"99.1.0",)"
                      R"("minimumVersion":"99.0.0","downloadURL":""}}})"));
  std::string origin = service.Url("/");
  origin.pop_back();
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ChildPeer p,
      startPainted({}, {{"SONAVEL_TEST_SERVICE_ORIGIN", origin}, {"SONAVEL_TEST_HOLD_UI", "1"}},
                   "ui held"));
  ASSERT_NO_FATAL_FAILURE(quit(p, kGuardBound));
  EXPECT_THAT(p.Stdout(), ::testing::Not(HasSubstr("painted")));
  EXPECT_FALSE(fs::exists(home_.Path() / "config" / "Sonavel" / "catalog"));
}

}  // namespace
}  // namespace sonavel::startup
