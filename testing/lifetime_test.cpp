// What a test program leaves behind: its peers and folders, when it returns,
// when it is killed, and when a test forks. The program that leaves them is
// this test binary run again as a helper, so every path is the real one.
#include "testing/lifetime.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelperEnv = "SONAVEL_LIFETIME_HELPER";

// The helper: from a thread that ends at once, starts a shell that puts a
// second sleeper in the background of its own group; leaks a folder; writes
// "SHELL BACKGROUND FOLDER" to `report`; then ends as `how` says.
[[noreturn]] void Helper(const std::string& arg) {
  std::istringstream in(arg);
  std::string how, report;
  in >> how >> report;
  pid_t shell = -1;
  std::thread([&] {
    auto sh = RequireProgram("sh");
    if (!sh) std::_Exit(90);
    auto pid = SpawnTied({.program = *sh,
                          .argv = {"sh", "-c", "sleep 1000 & echo $! > \"$0.bg\"; wait", report},
                          .env = {"PATH=/usr/bin:/bin"}});
    if (!pid) std::_Exit(91);
    shell = *pid;
  }).join();
  auto* leaked = new TempDir;
  // The background sleeper's number, once the shell wrote it.
  std::string bg;
  for (int i = 0; i < 60'000 && bg.empty(); ++i) {
    std::ifstream f(report + ".bg");
    std::getline(f, bg);
    if (bg.empty()) std::this_thread::sleep_for(1ms);
  }
  {
    std::ofstream out(report + ".tmp");
    out << shell << " " << bg << " " << leaked->Path().string() << "\n";
  }
  fs::rename(report + ".tmp", report);
  if (how == "killed") ::kill(::getpid(), SIGKILL);
  std::exit(0);
}

// Runs before the tests when this binary was started as the helper.
const bool kHelper = [] {
  if (const char* arg = std::getenv(kHelperEnv)) Helper(arg);
  return false;
}();

// Waits until `pid` has ended (zombies count: the container's first process
// may never reap an orphan). False after a minute: only a leak takes that.
bool Ends(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int r = ::poll(&p, 1, 60'000);
  ::close(fd);
  return r > 0;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) != "Z";
}

struct Left {
  pid_t shell = -1, background = -1;
  fs::path folder;
};

// Runs the helper to its end; what it reported.
Left RunHelper(const std::string& how, const TempDir& dir) {
  std::string report = (dir / "report").string();
  auto r =
      RunProgram({.argv = {"/proc/self/exe"},
                  .env = {{kHelperEnv, how + " " + report}, {"TEST_TMPDIR", dir.Path().string()}}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  Left l;
  std::ifstream in(report);
  std::string folder;
  in >> l.shell >> l.background >> folder;
  l.folder = folder;
  EXPECT_GT(l.shell, 0) << "the helper reported nothing: " << (r ? r->err : "");
  return l;
}

TEST(LifetimeTest, APeerEndsWithItsProgramHoweverItEnds) {
  struct Case {
    std::string how;
    bool groupKilled;  // the shell's background child goes too
    bool folderRemoved;
  } cases[] = {
      {"returns", true, true},
      // Nothing runs in a killed program: the parent-death signal still ends
      // its own children; what they left and its folder are for the
      // suite's run to find.
      {"killed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    Left l = RunHelper(c.how, dir);
    if (l.shell <= 0) continue;
    // The thread that started the shell ended long before the program.
    EXPECT_TRUE(Ends(l.shell)) << "the shell outlived its program";
    if (c.groupKilled) {
      EXPECT_TRUE(Ends(l.background)) << "its group outlived its program";
    } else if (l.background > 0) {
      ::kill(l.background, SIGKILL);
    }
    EXPECT_EQ(fs::exists(l.folder), !c.folderRemoved) << l.folder;
  }
}

TEST(LifetimeTest, AForkedChildLeavesTheParentsPeersAndFolders) {
  TempDir dir;
  auto peer = ChildPeer::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  auto* kept = new TempDir;
  pid_t child = ::fork();
  if (child == 0) std::exit(0);  // runs the exit handlers
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(Alive(peer->Pid()));
  EXPECT_TRUE(fs::exists(kept->Path()));
  delete kept;
}

// Only what this test sets up is checked: an ignored signal, a blocked one
// and an inheritable descriptor of its own.
TEST(LifetimeTest, APeerInheritsNoSignalStateOrDescriptorItWasNotGiven) {
  struct sigaction ign {
  }, oldUsr2{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable
  ASSERT_GE(fd, 0);
  auto r = RunProgram({.argv = {"sh", "-c",
                                "grep -E '^Sig(Blk|Ign):' /proc/self/status; "
                                "test -e /proc/self/fd/$0 && echo open",
                                std::to_string(fd)}});
  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::istringstream out(r->out);
  std::string line;
  int seen = 0;
  while (std::getline(out, line)) {
    EXPECT_NE(line, "open") << "descriptor " << fd << " crossed into the child";
    if (line.rfind("Sig", 0) != 0) continue;
    ++seen;
    unsigned long long bits = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    bool blk = line.rfind("SigBlk", 0) == 0;
    int sig = blk ? SIGUSR1 : SIGUSR2;
    EXPECT_EQ(bits & (1ULL << (sig - 1)), 0u) << line;
  }
  EXPECT_EQ(seen, 2) << r->out << r->err;
}

}  // namespace
}  // namespace sonavel::testing
