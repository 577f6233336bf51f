// The last words of a dying process: the terminate handler and the
// fatal-signal handlers write the fatal report, and a task's escaping
// exception is recorded as a panic first.
//
// Why terminate and not catch(...): a task's thread body holds no handler,
// so an exception nobody catches makes __cxa_throw call std::terminate
// before anything is unwound. The handler then still sees the throw site on
// the stack, which is what tells one panic from another.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "diag/crash_internal.h"
#include "diag/fatal.h"

namespace sonavel::diag::internal {
namespace {

std::atomic<int> g_fatalFd{-1};
// The thread writing the report; 0 while nobody is.
std::atomic<pid_t> g_crashing{0};
// The terminate handler has written its report; the SIGABRT of its abort()
// must not write another.
std::atomic<bool> g_reported{false};
std::once_flag g_installOnce;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;
// Seconds the signal handler may take before the watchdog ends the process.
constexpr unsigned kWatchdogSeconds = 10;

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
void EnterCrash(int sig) noexcept {
  pid_t me = gettid();
  pid_t none = 0;
  if (g_crashing.compare_exchange_strong(none, me)) return;
  if (none == me) DieBy(sig);
  for (;;) pause();
}

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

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
  // Symbolizing needs the heap; should that hang, the alarm ends us.
  signal(SIGALRM, SIG_DFL);
  alarm(kWatchdogSeconds);

  const char* name = SignalName(sig);
  const char* what = strsignal(sig);
  std::string message =
      fmt::format("fatal error: unexpected signal {} ({})\n\n", name, what != nullptr ? what : "");
  WriteFatal(message);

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
  int old = internal::g_fatalFd.exchange(file.Release());
  if (old >= 0) close(old);
}

void ResetFatalFile() {
  int old = internal::g_fatalFd.exchange(-1);
  if (old >= 0) close(old);
}

}  // namespace sonavel::diag
