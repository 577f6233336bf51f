#include "testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing/lifetime.h"

extern char** environ;

namespace sonavel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = 20ms;

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool TryConnectTcp(std::string_view host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  Fd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  // With nothing listening, a connect to a loopback port in the ephemeral
  // range can pick that very port as its own and connect to itself: that is
  // no peer.
  sockaddr_storage mine{};
  socklen_t mineLen = sizeof mine;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0) return false;
  if (mine.ss_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(&mine);
    return !(m->sin_port == v4->sin_port && m->sin_addr.s_addr == v4->sin_addr.s_addr);
  }
  const auto* m = reinterpret_cast<const sockaddr_in6*>(&mine);
  return !(m->sin6_port == v6->sin6_port &&
           std::memcmp(&m->sin6_addr, &v6->sin6_addr, sizeof m->sin6_addr) == 0);
}

// The port number after the first `prefix` in `text`, once its line has
// ended (so a number still being written is not taken early).
std::optional<uint16_t> PortAfter(std::string_view text, std::string_view prefix) {
  size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + prefix.size());
  size_t digits = 0;
  uint32_t port = 0;
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + uint32_t(rest[digits] - '0');
    ++digits;
  }
  bool ended = digits < rest.size() && (rest[digits] == '\n' || rest[digits] == '\r');
  if (digits == 0 || !ended || port == 0 || port > 65535) return std::nullopt;
  return uint16_t(port);
}

bool TryConnectUnix(const fs::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Polls `ready` until it holds or `timeout` passes.
bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

bool IsExecutable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Our environment with `overrides` applied, as "K=V" strings.
std::vector<std::string> ChildEnv(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Spawns `prog` tied to this process (a process group of its own, ended
// with it) with the three standard streams on files; the child inherits no
// other descriptor, so listening sockets of test servers do not outlive a
// Stop inside a peer.
base::Result<pid_t> Spawn(const fs::path& prog, Command& cmd, const TempDir& dir) {
  std::string in = (dir / "peer.stdin").string(), out = (dir / "peer.stdout").string(),
              err = (dir / "peer.stderr").string();
  Fd fin(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fout(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd ferr(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fin.fd < 0 || fout.fd < 0 || ferr.fd < 0) {
    return base::Error::New(
        fmt::format("testing: start {}: open its streams: {}", cmd.argv[0], std::strerror(errno)));
  }
  std::vector<std::string> env = ChildEnv(cmd.env);
  if (cmd.beforeSpawn) cmd.beforeSpawn();
  base::Result<pid_t> pid = SpawnTied({.program = prog,
                                       .argv = cmd.argv,
                                       .env = std::move(env),
                                       .fds = {{0, fin.fd}, {1, fout.fd}, {2, ferr.fd}},
                                       .workDir = cmd.workDir});
  if (!pid) return base::Errorf("testing: start {}: {}", cmd.argv[0], pid.error());
  return pid;
}

// Whether a process of the group `group` still runs (one that has exited
// and waits for its parent to collect it does not count).
bool GroupRuns(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  // Orphans in the group are reaped by whoever adopted them, maybe late:
  // only members that still run count.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(e.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool KillGroup(pid_t group, std::chrono::milliseconds limit) {
  if (group <= 1) return false;
  ::kill(-group, SIGKILL);
  return PollUntil(limit, [&] { return !GroupRuns(group); });
}

// ---- ports and programs ----

uint16_t FreePort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

base::Result<void> WaitForPort(uint16_t port, std::chrono::milliseconds timeout,
                               std::string_view host) {
  if (PollUntil(timeout, [&] { return TryConnectTcp(host, port); })) return base::Ok();
  return base::Error::New(
      fmt::format("testing: nothing accepted on {}:{} within {} ms", host, port, timeout.count()));
}

base::Result<void> WaitForUnixSocket(const fs::path& path, std::chrono::milliseconds timeout) {
  if (PollUntil(timeout, [&] { return TryConnectUnix(path); })) return base::Ok();
  return base::Error::New(
      fmt::format("testing: nothing accepted on {} within {} ms", path.string(), timeout.count()));
}

bool WaitInFolder(const fs::path& dir, const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  ::inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

bool Mapped(std::string_view name, pid_t pid) {
  std::ifstream maps(pid == 0 ? std::string("/proc/self/maps")
                              : "/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last field; the name is looked for in its file name.
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.find(name, slash) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Calls `each(kib)` for each mapping of the file now at `file` in the
// process `pid`: kib is the mapping's resident KiB when `withRss` (read from
// smaps instead of maps), else 0. False when the file is not there.
template <class F>
bool ForMappings(const fs::path& file, pid_t pid, bool withRss, F&& each) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string dev = fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev));
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + (withRss ? "/smaps" : "/maps"));
  bool mine = false;
  for (std::string line; std::getline(maps, line);) {
    if (withRss && line.find(':') < line.find(' ')) {  // "Key: value" of the mapping above
      if (mine && line.starts_with("Rss:")) each(std::stoll(line.substr(4)));
      continue;
    }
    // address, permissions, offset, device, inode, path
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    uint64_t inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    mine = device == dev && inode == st.st_ino;
    if (mine && !withRss) each(0);
  }
  return true;
}

}  // namespace

int Mappings(const fs::path& file, pid_t pid) {
  int n = 0;
  return ForMappings(file, pid, false, [&](int64_t) { ++n; }) ? n : -1;
}

int64_t ResidentKiB(const fs::path& file, pid_t pid) {
  int64_t kib = 0;
  return ForMappings(file, pid, true, [&](int64_t k) { kib += k; }) ? kib : -1;
}

base::Result<fs::path> RequireProgram(std::string_view name) {
  auto missing = [&] {
    return base::Error::New(fmt::format(
        "testing: program {} is not installed (scripts/install-deps installs it)", name));
  };
  if (name.empty()) return missing();
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutable(name)) return fs::path(name);
    return missing();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = fmt::format("{}:/usr/sbin:/sbin", path != nullptr ? path : "/usr/bin:/bin");
  std::string_view rest(dirs);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (IsExecutable(candidate)) return candidate;
  }
  return missing();
}

// ---- ChildPeer ----

base::Result<ChildPeer> ChildPeer::Start(Command cmd, ReadyWhen ready) {
  if (cmd.argv.empty()) return base::Error::New("testing: start: empty command");
  base::Result<fs::path> prog = RequireProgram(cmd.argv[0]);
  if (!prog) return base::Errorf("testing: start {}: {}", cmd.argv[0], prog.error());
  ChildPeer p;
  p.name_ = fs::path(cmd.argv[0]).filename().string();
  if (p.dir_.Path().empty()) return base::Error::New("testing: start: no temporary folder");
  p.dir_.Write("peer.stdin", cmd.input);
  SONAVEL_ASSIGN_OR_RETURN(p.pid_, Spawn(*prog, cmd, p.dir_));
  if (base::Result<void> r = p.WaitReady(ready); !r) {
    p.Stop();
    return r.error();
  }
  return p;
}

base::Result<void> ChildPeer::WaitReady(const ReadyWhen& ready) {
  auto holds = [&] {
    if (ready.port && !TryConnectTcp("127.0.0.1", *ready.port)) return false;
    if (!ready.portAfter.empty()) {
      std::optional<uint16_t> p = PortAfter(Stdout(), ready.portAfter);
      if (!p) p = PortAfter(Stderr(), ready.portAfter);
      if (!p || !TryConnectTcp("127.0.0.1", *p)) return false;
      port_ = *p;
    } else if (ready.port) {
      port_ = *ready.port;
    }
    if (!ready.unixSocket.empty() && !TryConnectUnix(ready.unixSocket)) return false;
    if (!ready.file.empty() && !fs::exists(ready.file)) return false;
    if (!ready.output.empty() && Stdout().find(ready.output) == std::string::npos &&
        Stderr().find(ready.output) == std::string::npos) {
      return false;
    }
    return true;
  };
  bool failed = false;
  // A program that forks into the background exits 0 and lets its child
  // answer, so only a failing exit ends the wait early.
  bool ok = PollUntil(ready.timeout, [&] {
    if (holds()) return true;
    failed = Reap(false) && status_ != 0;
    return failed;
  });
  if (ok && !failed) return base::Ok();
  if (failed) {
    return base::Error::New(fmt::format("testing: {} exited with status {} before it was ready: {}",
                                        name_, status_, Stderr()));
  }
  return base::Error::New(fmt::format("testing: {} not ready within {} ms: {}", name_,
                                      ready.timeout.count(), Stderr()));
}

ChildPeer::ChildPeer(ChildPeer&& o) noexcept
    : name_(std::move(o.name_)),
      pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      stopped_(o.stopped_),
      status_(o.status_),
      port_(o.port_),
      dir_(std::move(o.dir_)) {}

ChildPeer& ChildPeer::operator=(ChildPeer&& o) noexcept {
  if (this != &o) {
    Stop();
    name_ = std::move(o.name_);
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    stopped_ = o.stopped_;
    status_ = o.status_;
    port_ = o.port_;
    dir_ = std::move(o.dir_);
  }
  return *this;
}

ChildPeer::~ChildPeer() { Stop(); }

bool ChildPeer::Reap(bool block) {
  if (reaped_ || pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = DecodeStatus(st);
  } else if (!(r < 0 && errno == ECHILD)) {
    return false;  // still running
  }
  reaped_ = true;
  return true;
}

bool ChildPeer::Running() { return !Reap(false); }

bool ChildPeer::GroupAlive() {
  Reap(false);  // our zombie leader would count as a member
  // Members left in our group keep its number from being given out again.
  // Once the leader is reaped, a live process of that number is someone
  // else's, and so is a group of that number: ours has ended.
  if (reaped_ && ::kill(pid_, 0) == 0) return false;
  return GroupRuns(pid_);
}

int ChildPeer::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || stopped_) return status_;
  stopped_ = true;
  if (GroupAlive()) {
    ::kill(-pid_, SIGTERM);
    if (!PollUntil(grace, [&] { return !GroupAlive(); })) {
      ::kill(-pid_, SIGKILL);
    }
  }
  Reap(true);
  Untie(pid_);
  return status_;
}

base::Result<int> ChildPeer::Wait(std::chrono::milliseconds timeout) {
  if (PollUntil(timeout, [&] { return Reap(false); })) return status_;
  return base::Error::New(
      fmt::format("testing: {} still running after {} ms", name_, timeout.count()));
}

std::string ChildPeer::Stdout() const { return ReadAll(dir_ / "peer.stdout"); }
std::string ChildPeer::Stderr() const { return ReadAll(dir_ / "peer.stderr"); }

base::Result<ProgramResult> RunProgram(Command cmd, std::chrono::milliseconds timeout) {
  SONAVEL_ASSIGN_OR_RETURN(ChildPeer child, ChildPeer::Start(std::move(cmd)));
  base::Result<int> code = child.Wait(timeout);
  if (!code) {
    child.Stop(0ms);
    return code.error();
  }
  child.Stop(0ms);  // stragglers it left in its group
  return ProgramResult{*code, child.Stdout(), child.Stderr()};
}

// ---- DbusSession ----

DbusSession::DbusSession(TempDir dir, ChildPeer daemon, std::string address, const char* envName)
    : dir_(std::move(dir)),
      daemon_(std::move(daemon)),
      address_(std::move(address)),
      envName_(envName) {}

DbusSession::DbusSession(DbusSession&& o) noexcept
    : dir_(std::move(o.dir_)),
      daemon_(std::move(o.daemon_)),
      address_(std::move(o.address_)),
      envName_(o.envName_),
      envSet_(std::exchange(o.envSet_, false)),
      oldEnv_(std::move(o.oldEnv_)) {}

base::Result<DbusSession> DbusSession::Start(std::chrono::milliseconds timeout) {
  return StartType("session", "DBUS_SESSION_BUS_ADDRESS", timeout);
}

base::Result<DbusSession> DbusSession::StartSystem(std::chrono::milliseconds timeout) {
  return StartType("system", "DBUS_SYSTEM_BUS_ADDRESS", timeout);
}

base::Result<DbusSession> DbusSession::StartType(const char* type, const char* envName,
                                                 std::chrono::milliseconds timeout) {
  TempDir dir;
  // A unix socket path must fit in sun_path (108 bytes).
  if ((dir / "bus").string().size() >= sizeof(sockaddr_un::sun_path)) dir = TempDir("/tmp");
  fs::path socket = dir / "bus";
  std::string address = "unix:path=" + socket.string();
  // The session bus's policy without its service folders: a name nobody
  // owns stays unowned instead of starting the installed service (which
  // would run, say, a keyring daemon in the real home folder). A bus of the
  // system type gets the same open policy: the test's own peers own the
  // system services' names.
  fs::path config = dir.Write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" + std::string(type) + R"(</type>
  <listen>)" + address + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  SONAVEL_ASSIGN_OR_RETURN(
      ChildPeer daemon,
      ChildPeer::Start({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--print-address"}},
                       // The address is printed once the bus is set up.
                       {.unixSocket = socket, .output = "unix:path=", .timeout = timeout}));
  return DbusSession(std::move(dir), std::move(daemon), std::move(address), envName);
}

void DbusSession::SetEnv() {
  if (!envSet_) {
    const char* old = std::getenv(envName_);
    oldEnv_ = old ? std::optional<std::string>(old) : std::nullopt;
    envSet_ = true;
  }
  ::setenv(envName_, address_.c_str(), 1);
}

DbusSession::~DbusSession() {
  if (envSet_) {
    if (oldEnv_) {
      ::setenv(envName_, oldEnv_->c_str(), 1);
    } else {
      ::unsetenv(envName_);
    }
  }
}

}  // namespace sonavel::testing
