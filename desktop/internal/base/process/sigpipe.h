#pragma once

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace sonavel::base::process {

// Blocks SIGPIPE for this thread while it writes to a pipe whose reader may
// be gone, and swallows the one such a write raises, so a child that exits
// early cannot kill this program whatever its signal disposition. A SIGPIPE
// that was pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Call after a write failed with EPIPE.
  void Swallow() {
    if (wasPending_) return;
    struct timespec zero {};
    while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false;
};

}  // namespace sonavel::base::process
