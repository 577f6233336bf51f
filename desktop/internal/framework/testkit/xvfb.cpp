/*
 * Runs the X server and the X tools of display tests as child processes. Every start goes through
 * SpawnWith, and the process then belongs to an Xvfb or Child object whose destructor calls Stop.
 * Xvfb::Start reads the display number from a pipe; Run chains Child::Spawn and Child::Wait, and
 * Screenshot uses Run and reads the picture back from a temporary file. A pid of -1 marks an
 * object that owns no process.
 */
#include "framework/testkit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "framework/image/decode.h"
#include "testing/lifetime.h"
#include "testing/peers.h"

extern char** environ;

namespace sonavel::framework::testkit {

namespace {

// Starts `argv` tied to this process (testing/lifetime.h: it ends with the
// test program however that ends), with standard input from /dev/null, our
// standard output and error, and `extra` descriptors ({child's, ours}).
base::Result<pid_t> SpawnWith(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extraEnv,
                              std::vector<std::pair<int, int>> extra = {}) {
  // Our environment without the names extraEnv sets, then extraEnv. Names are compared with their
  // "=": an extra "PATH=/opt" drops "PATH=/bin" but keeps "PATHEXT=x".
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extraEnv) {
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto program = sonavel::testing::RequireProgram(argv[0]);
  if (!program) return base::Errorf("{}: {}: {}", ErrNoPeer, argv[0], program.error());
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0)
    return base::Errorf("{}: {}: /dev/null: {}", ErrNoPeer, argv[0], std::strerror(errno));
  extra.insert(extra.begin(), {{0, null}, {1, 1}, {2, 2}});
  auto pid = sonavel::testing::SpawnTied(
      {.program = *program, .argv = argv, .env = std::move(env), .fds = std::move(extra)});
  close(null);
  if (!pid) return base::Errorf("{}: {}", ErrNoPeer, pid.error());
  return *pid;
}

// Polls for up to 100 × 20 ms, about 2 s, after SIGTERM before it kills. The check comes first
// because kill() with 0 or -1 would signal a whole group of processes, ours included.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      sonavel::testing::Untie(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  sonavel::testing::Untie(pid);
}

}  // namespace

base::Result<Xvfb> Xvfb::Start(Options o) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("{}: pipe", ErrNoPeer);
  // The child gets the write end as descriptor 3 for -displayfd.
  std::string screen =
      std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth);
  auto pid =
      SpawnWith({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                {}, {{3, fds[1]}});
  // With our write end closed, a server that dies early gives end of file, so the loop below stops
  // at once instead of waiting out the deadline.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return pid.error();
  }
  // From here x owns the server, so an error return below also stops it.
  Xvfb x;
  x.pid_ = *pid;
  std::string num;
  // Only a broken server takes this long; a loaded machine may take seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The number may come in pieces, "9" then "9\n" for 99, so reading goes on to the newline. The
  // 100 ms poll lets the deadline be checked while nothing arrives.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    num.append(buf, size_t(n));
    if (num.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
  if (num.empty()) return base::Errorf("{}: Xvfb gave no display number", ErrNoPeer);
  x.display_ = ":" + num;
  return x;
}

// The source is left with -1, so destroying it does not stop the server that has moved here.
Xvfb::Xvfb(Xvfb&& o) noexcept : pid_(std::exchange(o.pid_, -1)), display_(std::move(o.display_)) {}
Xvfb::~Xvfb() { Stop(pid_); }

base::Result<const Xvfb*> SharedXvfb() {
  static std::optional<Xvfb> shared;
  if (!shared) {
    SONAVEL_ASSIGN_OR_RETURN(Xvfb x, Xvfb::Start(kSharedScreen));
    shared.emplace(std::move(x));
  }
  // Set on every call, in case a test has pointed DISPLAY elsewhere since.
  setenv("DISPLAY", shared->Display().c_str(), 1);
  return &*shared;
}

base::Result<Child> Child::Spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  SONAVEL_ASSIGN_OR_RETURN(pid_t pid, SpawnWith(argv, env));
  Child c;
  c.pid_ = pid;
  return c;
}

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
Child::~Child() { Stop(pid_); }

// Looks before it checks the time, so a limit of 0 still collects a finished child. Death by a
// signal gives 128 plus its number: 137 for SIGKILL (9).
int Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      sonavel::testing::Untie(pid_);
      // The collected pid may be reused by the system, so the destructor must not signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<int> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
  SONAVEL_ASSIGN_OR_RETURN(Child c, Child::Spawn(argv, env));
  int status = c.Wait(limit);
  // On this return c's destructor stops the program that is still running.
  if (status < 0) return base::Errorf("{}: {} did not finish", ErrNoPeer, argv[0]);
  return status;
}

base::Result<image::Bitmap> Screenshot(const std::string& display, unsigned long window) {
  // The process id and window keep test processes that run side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("sonavel-shot-" + std::to_string(getpid()) + "-" + std::to_string(window));
  std::filesystem::create_directories(dir);
  std::string out = (dir / "shot.png").string();
  SONAVEL_ASSIGN_OR_RETURN(int status, Run({"import", "-display", display, "-window",
                                            std::to_string(window), "png:" + out},
                                           {}, std::chrono::seconds(20)));
  if (status != 0) return base::Errorf("{}: import exited with {}", ErrNoPeer, status);
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The picture is already in memory; with ec, a failed removal neither throws nor loses it.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return image::Decode(bytes);
}

}  // namespace sonavel::framework::testkit
