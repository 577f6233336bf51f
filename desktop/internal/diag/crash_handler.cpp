// The last words of a dying process: the terminate handler and the
// fatal-signal handlers write the fatal report, and a task's escaping
// exception is recorded as a panic first.
//
// Why terminate and not catch(...): a task's thread body holds no handler,
// so an exception nobody catches makes __cxa_throw call std::terminate
// before anything is unwound. The handler then still sees the throw site on
// the stack, which is what tells one panic from another.
//
// A report ends the process by its signal, but the process may be on its
// normal way out meanwhile, on another thread: the end of main, exit and
// its static destructors, the quit guard's _exit. Each of those waits for a
// report that has begun (ExitNow, AwaitFatalReport, the exit handler
// below), so that the report is never cut short and the process never ends
// with status 0 after one began.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "diag/crash_internal.h"
#include "diag/fatal.h"

namespace sonavel::diag::internal {
namespace {

std::atomic<int> g_fatalFd{-1};
// Where a report creates its file when no destination is open (set once the
// session has ended; see DeferFatalFile). Written only while the
// destination is held, when no report can begin and read it.
char g_fatalPath[PATH_MAX];
std::atomic<bool> g_hasFatalPath{false};

// Who holds the report: the thread writing it (its tid), or one of these.
constexpr pid_t kNobody = 0;
constexpr pid_t kExiting = -1;   // the process is past its end: no report starts
constexpr pid_t kSwapping = -2;  // a thread is changing the destination
std::atomic<pid_t> g_crashing{kNobody};
// The signal of the report under way, for an exit that has to end the
// process in its place.
std::atomic<int> g_crashSig{SIGABRT};
// The terminate handler has written its report; the SIGABRT of its abort()
// must not write another.
std::atomic<bool> g_reported{false};
std::once_flag g_installOnce;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;
// Seconds the signal handler may take before the watchdog ends the process.
constexpr unsigned kWatchdogSeconds = 10;
// How long a failing thread waits for a change of the destination, which
// is only a few system calls; past that, the changing thread is taken to
// be the one that failed.
constexpr int kSwapWaitMillis = 1000;

void SleepMillis(long ms) noexcept {
  timespec ts{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long NowMillis() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void WriteAll(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteFatal(std::string_view s) noexcept {
  int fd = g_fatalFd.load();
  if (fd >= 0) WriteAll(fd, s);
  WriteAll(STDERR_FILENO, s);
}

[[noreturn]] void DieBy(int sig) noexcept {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Lets one thread report; a second failure in that thread gives up at
// once, failures in other threads wait for the first to end the process.
// Past the process's end nothing could be written in time: the process
// ends by the signal at once.
void EnterCrash(int sig) noexcept {
  const pid_t me = gettid();
  const long giveUp = NowMillis() + kSwapWaitMillis;
  for (;;) {
    pid_t holder = kNobody;
    if (g_crashing.compare_exchange_strong(holder, me)) break;
    if (holder == me || holder == kExiting) DieBy(sig);
    if (holder != kSwapping) {
      for (;;) pause();
    }
    if (NowMillis() >= giveUp) {
      if (g_crashing.compare_exchange_strong(holder, me)) break;
      continue;
    }
    SleepMillis(1);
  }
  g_crashSig.store(sig);
  // After the session's end the report still reaches the crash folder.
  if (g_fatalFd.load() < 0) {
    if (g_hasFatalPath.load()) {
      int fd = open(g_fatalPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) g_fatalFd.store(fd);
    }
  }
}

// Waits while another thread writes a report; that report ends the
// process. Should it not within the watchdog's time, the process ends by
// the report's signal here.
void AwaitReport() noexcept {
  const pid_t me = gettid();
  const long giveUp = NowMillis() + (kWatchdogSeconds + 1) * 1000L;
  for (;;) {
    pid_t holder = g_crashing.load();
    if (holder <= kNobody || holder == me) return;
    if (NowMillis() >= giveUp) DieBy(g_crashSig.load());
    SleepMillis(5);
  }
}

// Holds the destination for a change: no report begins meanwhile, and one
// under way is waited for first.
class DestinationHold {
 public:
  DestinationHold() noexcept {
    for (;;) {
      AwaitReport();
      pid_t holder = kNobody;
      if (g_crashing.compare_exchange_strong(holder, kSwapping)) {
        held_ = true;
        return;
      }
      // Past the end no report can begin; nothing to hold against.
      if (holder == kExiting) return;
      if (holder == kSwapping) SleepMillis(1);
    }
  }
  ~DestinationHold() {
    if (held_) g_crashing.store(kNobody);
  }
  DestinationHold(const DestinationHold&) = delete;
  DestinationHold& operator=(const DestinationHold&) = delete;

 private:
  bool held_ = false;
};

// The last step of every normal way out: waits for a report under way, then
// marks the process as past its end, so that a failure from now on ends it
// by its signal instead of starting a report the exit would cut.
void CloseForExit() noexcept {
  for (;;) {
    AwaitReport();
    pid_t holder = kNobody;
    if (g_crashing.compare_exchange_strong(holder, kExiting)) return;
    if (holder == kExiting || holder == gettid()) return;
    if (holder == kSwapping) SleepMillis(1);
  }
}

// exit's own last step. Registered before any static object of a program
// is built, it runs after their destructors, right before the process ends.
void ExitHandler() { CloseForExit(); }

[[gnu::constructor(101)]] void RegisterExitHandler() { std::atexit(ExitHandler); }

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct SignalWords {
  const char* name;
  const char* text;  // the C library's English description
};

// Fixed words: strsignal may translate, and translating may allocate.
SignalWords WordsOf(int sig) {
  switch (sig) {
    case SIGSEGV:
      return {"SIGSEGV", "Segmentation fault"};
    case SIGBUS:
      return {"SIGBUS", "Bus error"};
    case SIGILL:
      return {"SIGILL", "Illegal instruction"};
    case SIGFPE:
      return {"SIGFPE", "Floating point exception"};
    case SIGABRT:
      return {"SIGABRT", "Aborted"};
    default:
      return {"signal", ""};
  }
}

// The first line of a signal's report and the empty line after it, made
// without the heap: the signal may have struck while the failing thread
// held the heap's lock (a fault inside malloc on a corrupted heap, or a
// signal sent from outside), and an allocation would then wait for ever.
// This line is what makes the run a crash at the next start, so it must
// reach the file whatever the rest of the report meets.
struct FirstLine {
  char buf[128];
  size_t n = 0;
  void Add(std::string_view s) noexcept {
    size_t k = std::min(s.size(), sizeof buf - n);
    std::memcpy(buf + n, s.data(), k);
    n += k;
  }
  explicit FirstLine(const SignalWords& w) noexcept {
    Add("fatal error: unexpected signal ");
    Add(w.name);
    Add(" (");
    Add(w.text);
    Add(")\n\n");
  }
  std::string_view Text() const noexcept { return {buf, n}; }
};

// The watchdog's end of a report that hangs (on the heap, most likely):
// the process still ends by the report's own signal, as every report ends
// it, not by the alarm.
void OnWatchdog(int) { DieBy(g_crashSig.load()); }

uintptr_t FaultPc(void* uctx) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#else
  (void)uctx;
  return 0;
#endif
}

[[noreturn]] void OnTerminate() noexcept {
  EnterCrash(SIGABRT);
  Frames frames;
  CollectFrames(frames);
  std::exception_ptr value = std::current_exception();
  std::string type = CurrentExceptionType();
  int from = KeepFrom(frames, 0);
  std::string loc = from > 0 ? LocationOf(frames.f[from - 1]) : std::string("std::terminate");
  std::string stack = FormatBlock(frames, from, type.empty() ? "std::terminate" : type, loc);

  std::string message;
  if (value) {
    std::string text = PanicTextOf(value);
    if (const char* task = CurrentTaskName()) RecordPanic(task, text, stack);
    message = "panic: " + OneLine(text);
  } else {
    message = "fatal error: terminate called without an active exception";
  }
  WriteFatal(message + "\n\n" + stack);
  g_reported = true;
  DieBy(SIGABRT);
}

void OnSignal(int sig, siginfo_t* info, void* uctx) {
  if (g_reported.load()) DieBy(sig);
  EnterCrash(sig);
  // Symbolizing needs the heap; should that hang, the alarm ends us, by
  // this signal.
  struct sigaction watchdog {};
  watchdog.sa_handler = OnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(kWatchdogSeconds);

  const SignalWords words = WordsOf(sig);
  WriteFatal(FirstLine(words).Text());

  const char* name = words.name;
  Frames frames;
  CollectFrames(frames);
  int from = KeepFrom(frames, FaultPc(uctx));
  std::string loc = fmt::format("signal {} code={} addr={:#x}", name, info->si_code,
                                reinterpret_cast<uintptr_t>(info->si_addr));
  WriteFatal(FormatBlock(frames, from, name, loc));
  DieBy(sig);
}

void Install() {
  InitSymbolizer();
  InstallTaskStarter();
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  // The installing thread (normally main) keeps its alternate stack for
  // the life of the process.
  (void)InstallAltStack();
}

}  // namespace

void InstallCrashHandlers() { std::call_once(g_installOnce, Install); }

void* InstallAltStack() {
  void* mem =
      mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kAltStackSize);
    return nullptr;
  }
  return mem;
}

void ReleaseAltStack(void* token) {
  if (token == nullptr) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(token, kAltStackSize);
}

}  // namespace sonavel::diag::internal

namespace sonavel::diag {

void InstallCrashHandlers() { internal::InstallCrashHandlers(); }

void SetFatalFile(base::files::Fd file) {
  internal::InstallCrashHandlers();
  internal::DestinationHold hold;
  internal::g_hasFatalPath.store(false);
  int old = internal::g_fatalFd.exchange(file.Release());
  if (old >= 0) close(old);
}

void ResetFatalFile() {
  internal::DestinationHold hold;
  internal::g_hasFatalPath.store(false);
  int old = internal::g_fatalFd.exchange(-1);
  if (old >= 0) close(old);
}

void DeferFatalFile(const std::filesystem::path& path) {
  internal::InstallCrashHandlers();
  internal::DestinationHold hold;
  int old = internal::g_fatalFd.exchange(-1);
  if (old >= 0) {
    // Removed only when it is still the file this destination wrote to.
    struct stat opened {
    }, named{};
    if (fstat(old, &opened) == 0 && opened.st_size == 0 && lstat(path.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlink(path.c_str());
    }
    close(old);
  }
  internal::g_hasFatalPath.store(false);
  const std::string& text = path.native();
  if (!text.empty() && text.size() < sizeof internal::g_fatalPath) {
    std::memcpy(internal::g_fatalPath, text.c_str(), text.size() + 1);
    internal::g_hasFatalPath.store(true);
  }
}

void AwaitFatalReport() noexcept { internal::AwaitReport(); }

void ExitNow(int status) noexcept {
  std::fflush(nullptr);
  internal::CloseForExit();
  _exit(status);
}

}  // namespace sonavel::diag
