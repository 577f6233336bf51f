#include "testing/lifetime.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace sonavel::testing {

namespace fs = std::filesystem;

namespace {

// What is still tied to this process. Allocated once and never freed, so
// the exit handler finds it whatever static destructors ran before it.
struct Registry {
  std::mutex mu;
  std::set<pid_t> groups;         // guarded by mu
  std::set<std::string> folders;  // guarded by mu
  pid_t owner = 0;                // the process that made it; immutable after construction
};

void AtExit();

Registry& Reg() {
  static Registry* r = [] {
    auto* made = new Registry;
    made->owner = ::getpid();
    std::atexit(AtExit);
    return made;
  }();
  return *r;
}

// A child of a test's fork() runs the parent's exit handlers too: it must
// not end the parent's peers nor take its folders. It may not even lock,
// since another thread may have held the lock when it was forked.
bool Owned(Registry& r) { return ::getpid() == r.owner; }

void AtExit() {
  Registry& r = Reg();
  if (!Owned(r)) return;
  std::scoped_lock l(r.mu);
  for (pid_t g : r.groups) ::kill(-g, SIGKILL);
  r.groups.clear();
  for (const std::string& f : r.folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
  r.folders.clear();
}

// Everything the child needs, made before the child starts: it only makes
// async-signal-safe calls.
struct Prepared {
  std::string program, workDir;
  std::vector<std::string> argvS, envS;
  std::vector<char*> argv, envp;
  std::vector<std::pair<int, int>> fds;
  pid_t parent = 0;
};

[[noreturn]] void Child(const Prepared& p, int errW) {
  int maxTarget = 2;
  for (auto [target, src] : p.fds) maxTarget = std::max(maxTarget, target);
  int hi = maxTarget + 1;
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the signal was armed.
  if (::getppid() != p.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Sources first above every target, so a target never overwrites a
  // source still to be placed.
  int err = ::fcntl(errW, F_DUPFD_CLOEXEC, hi);
  int moved[64];
  size_t n = std::min<size_t>(p.fds.size(), 64);
  for (size_t i = 0; i < n; ++i) moved[i] = ::fcntl(p.fds[i].second, F_DUPFD_CLOEXEC, hi);
  for (size_t i = 0; i < n; ++i) {
    if (moved[i] < 0 || ::dup2(moved[i], p.fds[i].first) < 0) {
      int e = errno;
      (void)!::write(err, &e, sizeof e);
      ::_exit(127);
    }
  }
  for (int fd = 0; fd <= maxTarget; ++fd) {
    bool kept = false;
    for (size_t i = 0; i < n; ++i) kept = kept || p.fds[i].first == fd;
    if (!kept) ::close(fd);
  }
  // Nothing else crosses exec: the error pipe is close-on-exec.
  if (::syscall(SYS_close_range, hi, err - 1, 0) != 0) {
    for (int fd = hi; fd < err; ++fd) ::close(fd);
  }
  if (::syscall(SYS_close_range, err + 1, ~0U, 0) != 0) {
    for (int fd = err + 1; fd < 65536; ++fd) ::close(fd);
  }
  if (!p.workDir.empty() && ::chdir(p.workDir.c_str()) != 0) {
    int e = errno;
    (void)!::write(err, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  int e = errno;
  (void)!::write(err, &e, sizeof e);
  ::_exit(127);
}

// The child in the parent's memory, the parent waiting until it ran its
// program, as desktop launchers start one (posix_spawn): a fork copies the
// whole test process's page tables first, time that a benchmark would count
// as the started program's. Every signal is blocked across it, so
// that none of the parent's handlers runs in the child before it resets
// them. A sanitizer's run-time, which follows calls in the process's
// memory, takes a fork instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
pid_t StartChild(const Prepared& p, int errW) {
  pid_t pid = ::fork();
  if (pid == 0) Child(p, errW);
  return pid;
}
#else
struct childStart {
  const Prepared* p;
  int errW;
};

int ChildOfClone(void* arg) {
  const auto* c = static_cast<const childStart*>(arg);
  Child(*c->p, c->errW);
}

pid_t StartChild(const Prepared& p, int errW) {
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  childStart c{&p, errW};
  pid_t pid = ::clone(ChildOfClone, static_cast<char*>(stack) + kStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}
#endif

// Starts `p`'s child and waits until it ran its program or failed to.
base::Result<pid_t> ForkExec(const Prepared& p) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return base::Error::New(
        fmt::format("testing: start {}: pipe: {}", p.program, std::strerror(errno)));
  }
  pid_t pid = StartChild(p, pipeFds[1]);
  int forkErr = errno;
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return base::Error::New(
        fmt::format("testing: start {}: fork: {}", p.program, std::strerror(forkErr)));
  }
  // The parent also puts the child in its group, so a signal to the group
  // reaches it even before the child ran its first line.
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (got <= 0) return pid;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return base::Error::New(fmt::format("testing: start {}: {}", p.program, std::strerror(childErr)));
}

// Starts the child and ties it to this process.
base::Result<pid_t> StartTied(const Prepared& p) {
  base::Result<pid_t> r = ForkExec(p);
  if (r) {
    Registry& reg = Reg();
    std::scoped_lock rl(reg.mu);
    reg.groups.insert(*r);
  }
  return r;
}

// The parent-death signal fires when the thread that made the child ends,
// so a tied child is made on a thread that lives until the process ends:
// the main thread, or for every other thread this one.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = [] {
      ::pthread_atfork(nullptr, nullptr, [] { forked_ = true; });
      return new Spawner;
    }();
    return *s;
  }

  base::Result<pid_t> Run(const Prepared& p) {
    // A forked child has no spawner thread (and maybe a lock held by a
    // thread it does not have): it makes its children itself.
    if (forked_) return ForkExec(p);
    // On the main thread the child starts at once, not after a hand-over
    // to another thread that a benchmark would count as the child's time.
    if (::gettid() == ::getpid()) return StartTied(p);
    Job job{&p};
    std::unique_lock l(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const Prepared* p;
    std::optional<base::Result<pid_t>> result;
    bool done = false;
  };

  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      base::Result<pid_t> r = StartTied(*job->p);
      l.lock();
      job->result.emplace(std::move(r));
      job->done = true;
      cv_.notify_all();
    }
  }

  static inline std::atomic<bool> forked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;  // guarded by mu_
};

}  // namespace

base::Result<pid_t> SpawnTied(const TiedSpawn& s) {
  if (s.argv.empty()) return base::Error::New("testing: start: empty command");
  if (s.fds.size() > 64) return base::Error::New("testing: start: too many descriptors");
  Reg();  // the exit handler exists before the first child does
  Prepared p;
  p.program = s.program.string();
  p.workDir = s.workDir.string();
  p.argvS = s.argv;
  p.envS = s.env;
  for (std::string& a : p.argvS) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (std::string& e : p.envS) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.fds = s.fds;
  p.parent = ::getpid();
  return Spawner::Get().Run(p);
}

void Untie(pid_t pid) {
  Registry& r = Reg();
  if (!Owned(r)) return;
  std::scoped_lock l(r.mu);
  r.groups.erase(pid);
}

void TrackFolder(const fs::path& dir) {
  Registry& r = Reg();
  if (!Owned(r) || dir.empty()) return;
  std::scoped_lock l(r.mu);
  r.folders.insert(dir.string());
}

void UntrackFolder(const fs::path& dir) {
  Registry& r = Reg();
  if (!Owned(r) || dir.empty()) return;
  std::scoped_lock l(r.mu);
  r.folders.erase(dir.string());
}

}  // namespace sonavel::testing
