#include "base/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"

extern char** environ;

namespace sonavel::base::process {
namespace {

using files::Fd;

// What the child reports through the error pipe when a step before exec fails.
enum Step : int { kStepDup, kStepChdir, kStepLimit, kStepPgid, kStepDeathSig, kStepExec };

const char* StepName(int step) {
  switch (step) {
    case kStepDup:
      return "set up descriptors for";
    case kStepChdir:
      return "change folder for";
    case kStepLimit:
      return "set limits for";
    case kStepPgid:
      return "set process group for";
    case kStepDeathSig:
      return "set parent-death signal for";
    default:
      return "exec";
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup in this process. Relative PATH entries (including an empty
// one, meaning the working folder) are skipped: they would run whatever
// lies in the current folder.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("{}: {}", ErrNotFound, Q(name));
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Error IoError(std::string_view what) {
  return Errorf("process: {}: {}", what, std::strerror(errno));
}

// One stream's two ends: `child` is dup'ed into the child, `parent` kept.
struct StreamEnds {
  Fd child;
  Fd parent;
};

Result<StreamEnds> MakeStream(Stdio mode, bool childReads) {
  StreamEnds e;
  if (mode == Stdio::kNull) {
    e.child.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!e.child) return IoError("open /dev/null");
  } else if (mode == Stdio::kPipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return IoError("pipe");
    e.child.Reset(childReads ? p[0] : p[1]);
    e.parent.Reset(childReads ? p[1] : p[0]);
  }
  return e;
}

// Everything the child needs, prepared before the child starts: the child
// shares the parent's memory until it calls exec, so it only makes system
// calls (the allocator's locks may be held by other threads, and anything
// it wrote would be the parent's).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  // Descriptor moves: from → to. `to` is 0..2 or a passed number.
  std::vector<std::pair<int, int>> moves;
  // Numbers above every source and target: sources are first copied here so
  // a later dup2 cannot overwrite a source still needed.
  int scratchBase;
  // Sorted targets at or above 3 that must survive the descriptor sweep.
  std::vector<int> keep;
  bool newGroup;
  int deathSignal;
  pid_t parentPid;
  const std::vector<Limit>* limits;
  int errFd;
};

[[noreturn]] void ChildFail(int errFd, int step) {
  int msg[2] = {step, errno};
  ssize_t ignored = ::write(errFd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

// Marks every descriptor from `lo` to `hi` close-on-exec. The error pipe
// stays usable until exec succeeds, then vanishes with the rest.
void CloexecRange(unsigned lo, unsigned hi) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Before Linux 5.11: walk the table up to the descriptor limit.
  struct rlimit rl;
  unsigned max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                     : 65536u;
  for (unsigned fd = lo; fd <= hi && fd < max; ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  // The error pipe moves above every number a dup2 below may write to.
  const int errFd =
      ::fcntl(p.errFd, F_DUPFD_CLOEXEC, p.scratchBase + static_cast<int>(p.moves.size()));
  if (errFd < 0) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // SIGKILL, SIGSTOP fail: fine
  if (p.newGroup && ::setpgid(0, 0) != 0) ChildFail(errFd, kStepPgid);
  if (p.deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) ChildFail(errFd, kStepDeathSig);
    // The parent may have died before prctl: then nobody would signal us.
    // kill, not raise: raise names the calling thread by the C library's
    // record of it, which in a child sharing the parent's memory is the
    // parent's thread.
    if (::getppid() != p.parentPid) ::kill(::getpid(), p.deathSignal);
  }
  for (const Limit& l : *p.limits) {
    struct rlimit rl {
      l.soft, l.hard
    };
    if (::setrlimit(l.resource, &rl) != 0) ChildFail(errFd, kStepLimit);
  }
  int scratch = p.scratchBase;
  for (const auto& [from, to] : p.moves) {
    if (::dup3(from, scratch++, O_CLOEXEC) < 0) ChildFail(errFd, kStepDup);
  }
  scratch = p.scratchBase;
  for (const auto& [from, to] : p.moves) {
    if (::dup2(scratch++, to) < 0) ChildFail(errFd, kStepDup);  // dup2 clears CLOEXEC
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) ChildFail(errFd, kStepChdir);
  unsigned next = 3;
  for (int k : p.keep) {
    CloexecRange(next, static_cast<unsigned>(k) - 1);
    next = static_cast<unsigned>(k) + 1;
  }
  CloexecRange(next, ~0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(errFd, kStepExec);
}

Result<void> CheckPassFds(const std::vector<PassFd>& pass) {
  std::vector<int> seen;
  for (const PassFd& f : pass) {
    if (f.childFd < 3 || f.parentFd < 0) {
      return Error::New(fmt::format("process: cannot pass fd {} as {}", f.parentFd, f.childFd));
    }
    if (std::find(seen.begin(), seen.end(), f.childFd) != seen.end()) {
      return Error::New(fmt::format("process: fd {} passed twice", f.childFd));
    }
    seen.push_back(f.childFd);
  }
  return Ok();
}

}  // namespace

std::string ExitStatus::Text() const {
  if (exited) return fmt::format("exit status {}", code);
  const char* d = ::sigdescr_np(signal);
  std::string name = d ? d : fmt::format("signal {}", signal);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "signal: " + name;
}

Result<Child> Child::Start(const Options& opts) {
  if (opts.argv.empty()) return Error::New("process: empty argument list");
  SONAVEL_RETURN_IF_ERROR(CheckPassFds(opts.passFds));
  SONAVEL_ASSIGN_OR_RETURN(std::string path, LookPath(opts.argv[0]));
  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp = opts.env ? CStrings(*opts.env) : std::vector<char*>{};

  SONAVEL_ASSIGN_OR_RETURN(StreamEnds in, MakeStream(opts.in, true));
  SONAVEL_ASSIGN_OR_RETURN(StreamEnds out, MakeStream(opts.out, false));
  SONAVEL_ASSIGN_OR_RETURN(StreamEnds err, MakeStream(opts.err, false));
  const Fd* const std3[] = {&in.child, &out.child, &err.child};
  char* const* envpp = opts.env ? envp.data() : environ;
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return IoError("pipe");
  Fd errRead(ep[0]), errWrite(ep[1]);

  ChildPlan plan{.path = path.c_str(),
                 .argv = argv.data(),
                 .envp = envpp,
                 .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
                 .newGroup = opts.newProcessGroup,
                 .deathSignal = opts.parentDeathSignal,
                 .parentPid = ::getpid(),
                 .limits = &opts.limits,
                 .errFd = errWrite.Get()};
  int highest = errWrite.Get();
  for (int i = 0; i < 3; ++i) {
    if (*std3[i]) plan.moves.emplace_back(std3[i]->Get(), i);
  }
  for (const PassFd& f : opts.passFds) {
    plan.moves.emplace_back(f.parentFd, f.childFd);
    plan.keep.push_back(f.childFd);
  }
  for (const auto& [from, to] : plan.moves) highest = std::max({highest, from, to});
  std::sort(plan.keep.begin(), plan.keep.end());
  plan.scratchBase = highest + 1;

  // The child starts as posix_spawn starts one (vfork semantics: it runs
  // in this program's memory on a stack of its own while the calling thread
  // waits for its exec), so the program's page tables are never copied,
  // however large it is or however often it asks for a child. All signals
  // are blocked across the start, so no handler of this program runs in the
  // child before RunChild resets them (its handler table is its own copy).
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The address and thread checkers keep their state in this program's
  // memory, and their wrappers of the calls RunChild makes would change it
  // from a child sharing that memory (the thread checker would take the
  // child's closing of descriptors for this thread's): under them the child
  // is a copy.
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int forkErr = errno;
#else
  constexpr size_t kChildStack = 256 << 10;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return IoError("child stack");
  }
  pid_t pid =
      ::clone([](void* plan) -> int { RunChild(*static_cast<const ChildPlan*>(plan)); },
              static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int forkErr = errno;
  ::munmap(stack, kChildStack);
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = forkErr;
    return IoError("start child");
  }

  Child c;
  c.pid_ = pid;
  c.group_ = opts.newProcessGroup;
  errWrite.Reset();
  in.child.Reset();
  out.child.Reset();
  err.child.Reset();
  int msg[2];
  ssize_t n;
  do {
    n = ::read(errRead.Get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    Ignore(c.Wait());
    if (msg[0] == kStepExec && msg[1] == ENOENT) return Errorf("{}: {}", ErrNotFound, Q(path));
    return Error::New(
        fmt::format("process: {} {}: {}", StepName(msg[0]), Q(path), std::strerror(msg[1])));
  }
  c.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  c.in_ = std::move(in.parent);
  c.out_ = std::move(out.parent);
  c.err_ = std::move(err.parent);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)),
      reaped_(o.reaped_.load()),
      reapMu_(std::exchange(o.reapMu_, std::make_unique<std::mutex>())) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    KillAndReap();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::move(o.status_);
    reaped_ = o.reaped_.load();
    std::swap(reapMu_, o.reapMu_);
  }
  return *this;
}

Child::~Child() { KillAndReap(); }

void Child::KillAndReap() noexcept {
  if (pid_ <= 0 || reaped_) return;
  Ignore(Kill(SIGKILL));
  Ignore(Reap(true));
}

Result<std::optional<ExitStatus>> Child::Reap(bool block) {
  if (pid_ <= 0) return Error::New("process: no child");
  // A blocking collection first waits without collecting, so the lock below
  // is never held while the child runs; if that wait fails, collect anyway.
  if (block && !reaped_) Ignore(AwaitExit());
  std::scoped_lock lock(*reapMu_);
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return IoError(fmt::format("wait {}", pid_));
  if (r == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  reaped_ = true;
  return status_;
}

Result<void> Child::AwaitExit() {
  if (pid_ <= 0) return Error::New("process: no child");
  if (reaped_) return Ok();
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return IoError(fmt::format("wait {}", pid_));
  return Ok();
}

Result<void> Child::KillUnlessReaped(int sig) {
  if (pid_ <= 0) return Error::New("process: no child");
  std::scoped_lock lock(*reapMu_);
  if (reaped_) return Ok();
  if (group_ && ::kill(-pid_, sig) != 0 && errno != ESRCH) {
    return IoError(fmt::format("kill {}", -pid_));
  }
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return IoError(fmt::format("kill {}", pid_));
  return Ok();
}

Result<ExitStatus> Child::Wait() {
  SONAVEL_ASSIGN_OR_RETURN(std::optional<ExitStatus> s, Reap(true));
  return *s;
}

Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    SONAVEL_ASSIGN_OR_RETURN(std::optional<ExitStatus> s, Reap(false));
    if (s) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      struct pollfd p {
        pidfd_.Get(), POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) < 0 &&
          errno != EINTR) {
        return IoError("poll");
      }
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<void> Child::Kill(int sig) {
  if (pid_ <= 0) return Error::New("process: no child");
  int rc;
  if (group_) {
    // The group outlives its leader while members remain; its number is not
    // reused while it exists, so signalling it after the reap is safe.
    rc = ::kill(-pid_, sig);
  } else if (reaped_) {
    return Ok();
  } else if (pidfd_) {
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0));
  } else {
    rc = ::kill(pid_, sig);
  }
  if (rc != 0 && errno != ESRCH) return IoError(fmt::format("kill {}", pid_));
  return Ok();
}

}  // namespace sonavel::base::process
