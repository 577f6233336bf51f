// Child processes started from an argument vector, never through a shell.
//
//   process::Options o{.argv = {"xdg-open", url}};
//   SONAVEL_ASSIGN_OR_RETURN(process::Child c, process::Child::Start(o));
//   SONAVEL_ASSIGN_OR_RETURN(process::ExitStatus st, c.Wait());
//
//   // Run to the end, capturing output, killed after the timeout:
//   auto out = process::Run({.argv = {"/usr/bin/pactl", "-f", "json", "info"},
//                            .out = process::Stdio::kPipe},
//                           {.timeout = std::chrono::seconds(5), .maxOutput = 1 << 20});
//
// Hygiene: arguments reach the program exactly as given (no shell, no
// expansion). The child starts with only descriptors 0, 1, 2 and those
// listed in `Options::passFds`; every other descriptor of this process is
// closed in the child whether or not it is close-on-exec. Signal handlers
// and the signal mask are reset to the defaults.
// Every child starts with vfork semantics, as posix_spawn starts one: this
// process's page tables are never copied, however large it is.
//
// Sandbox options for helper programs: a new process group (so a kill
// reaches grandchildren), a parent-death signal, resource limits.
//
// Threads: any thread may start children. A `Child` is used by one thread at
// a time, except `Kill`, which any thread may call while the Child lives.
// Children are reaped only through their `Child`; the program must not set
// SIGCHLD to SIG_IGN.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::base::process {

// The program is not an existing path and was not found in PATH.
inline const ErrorId ErrNotFound{"process: executable file not found"};

enum class Stdio {
  kInherit,  // the same descriptor as this process
  kNull,     // /dev/null
  kPipe,     // a pipe to this process: Child::Stdin/Stdout/Stderr
};

// A resource limit for the child (setrlimit): e.g. {RLIMIT_AS, 512 << 20, 512 << 20}.
struct Limit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

// A descriptor of this process handed to the child under another number.
struct PassFd {
  int parentFd;
  int childFd;  // 3 or above
};

struct Options {
  // argv[0] is the program: a path containing "/" is used as it is; a bare
  // name is looked up in this process's PATH.
  std::vector<std::string> argv;
  // When set, the child's whole environment ("NAME=value" entries);
  // otherwise it inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // The child's working folder; empty keeps this process's.
  std::string dir;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  std::vector<PassFd> passFds;
  // The child leads a new process group; Kill then signals the whole group.
  bool newProcessGroup = false;
  // Signal the child receives when the thread that started it ends (Linux
  // ties it to the thread, not the process): start such children from a
  // long-lived thread. 0 = none.
  int parentDeathSignal = 0;
  std::vector<Limit> limits;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = 0;
  int signal = 0;  // the signal that killed it when !exited
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Text() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Move-only. Destroying a Child whose process still runs
// kills it (SIGKILL, to its group when it leads one) and reaps it, so no
// zombie or orphan is left.
class Child {
 public:
  // Starts the program. Errors: ErrNotFound; a PathError from
  // base::files for a failed pipe or fork; "process: exec …" with the
  // errno when the program cannot be executed (not executable, bad
  // working folder, bad limit), reported by the child before exec.
  static Result<Child> Start(const Options& opts);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const noexcept { return pid_; }
  // Pipe ends for the streams set to kPipe (otherwise empty). Close Stdin
  // to send end-of-file. Writing to a pipe whose reader ended raises
  // SIGPIPE in the writer unless the program ignores it.
  files::Fd& Stdin() noexcept { return in_; }
  files::Fd& Stdout() noexcept { return out_; }
  files::Fd& Stderr() noexcept { return err_; }
  // A descriptor that becomes readable when the child ends (a pidfd), for
  // poll loops; -1 when the kernel has none.
  int WaitFd() const noexcept { return pidfd_.Get(); }

  // Waits for the end and reaps the child. Repeated calls return the same status.
  Result<ExitStatus> Wait();
  // Waits at most `timeout`; nullopt when still running.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child, or to its process group when it leads one. A
  // child already ended is not an error. Any thread.
  Result<void> Kill(int sig = SIGKILL);

  // Waits until the child has ended but leaves it uncollected, so its
  // process id stays reserved (a reaper thread waits here, then collects
  // with Wait). Interrupted waits are retried. Errors: "process: wait …".
  Result<void> AwaitExit();
  // Sends `sig` to the child's process group (when it leads one), then to
  // the child itself, but only while the child has not been collected: the
  // test and the signals happen under the lock that collecting takes, so
  // the signal can never reach a process id the system has handed on. A
  // collected child is not an error. Any thread.
  Result<void> KillUnlessReaped(int sig = SIGKILL);

 private:
  Child() = default;
  Result<std::optional<ExitStatus>> Reap(bool block);
  void KillAndReap() noexcept;

  pid_t pid_ = -1;
  bool group_ = false;
  files::Fd pidfd_;
  files::Fd in_, out_, err_;
  std::optional<ExitStatus> status_;
  // Set once reaped, read by Kill from any thread: the pid may be reused.
  std::atomic<bool> reaped_{false};
  // Orders collecting against KillUnlessReaped. Held only around the
  // non-blocking collection, never while waiting for the child.
  std::unique_ptr<std::mutex> reapMu_ = std::make_unique<std::mutex>();
};

struct RunOptions {
  // Fed to the child's standard input (which must be kPipe to use it).
  std::string input;
  // Kill the child when it runs longer; zero = no limit. A child that
  // exits but leaves a grandchild holding its output open is also bounded
  // by this.
  std::chrono::milliseconds timeout{0};
  // Bytes kept of each captured stream; the rest is read and dropped.
  size_t maxOutput = 1 << 20;
  // When set and it ends before the child, the child is killed and reaped
  // and Run returns the context's error. Must outlive the call.
  const Context* ctx = nullptr;
};

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output (kPipe only)
  std::string err;  // captured standard error (kPipe only)
  bool outTruncated = false;
  bool errTruncated = false;
  // The timeout passed while the child (or a grandchild holding its output
  // open) still ran; the child was killed unless it had already exited.
  bool timedOut = false;
};

// Starts the program, feeds `input`, captures kPipe streams and waits for
// the end. Unless the options name another, the child's parent-death signal
// is SIGKILL: it goes when the program does. The child leads a process
// group of its own, which EndRuns ends. A timeout is not an error: the
// Output says `timedOut` and the status shows the kill. Errors: those of
// Child::Start, I/O failures, the context's error when `RunOptions::ctx`
// ended first, ErrEnding once EndRuns was called.
Result<Output> Run(const Options& opts, const RunOptions& run = {});

// Run refuses to start a child once the program ends.
inline const ErrorId ErrEnding{"process: the program is ending"};

// Kills (SIGKILL) the process group of every child Run waits for, so that
// neither the child nor what it started outlives the program, and makes
// later Runs fail with ErrEnding. The program's exit calls it (an exit
// handler registered by the first Run); a process end that skips exit's
// handlers (_exit) calls it first. Any thread, more than once.
void EndRuns() noexcept;

}  // namespace sonavel::base::process
