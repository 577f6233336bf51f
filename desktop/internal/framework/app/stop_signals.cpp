#include "framework/app/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace sonavel::framework::app {

namespace {

// The watcher's pipe, for the handler; -1 while none watches.
std::atomic<int> gPipe{-1};
// Between Hold and the first watcher: whether signals are kept, and the
// one kept (0 for none).
std::atomic<bool> gHolding{false};
std::atomic<int> gHeld{0};

// Async-signal-safe: one byte naming the signal; a full pipe drops it (the
// watcher has a quit to start already). Before the watcher the first one is
// kept for it; a second one ends the process as if nobody had caught it.
void OnStopSignal(int sig) {
  const int saved = errno;
  if (int fd = gPipe.load(std::memory_order_acquire); fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  } else if (gHolding.load(std::memory_order_acquire)) {
    if (gHeld.exchange(sig, std::memory_order_acq_rel) != 0) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  errno = saved;
}

// The handling to give back when the watcher goes: the default in place of
// Hold's handler, which has nobody to tell once the watcher is gone.
void Unheld(struct sigaction& old) {
  if (old.sa_handler == OnStopSignal) {
    old = {};
    old.sa_handler = SIG_DFL;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::Watch(std::function<void(int)> fn) {
  std::unique_ptr<StopSignals> w(new StopSignals());
  w->fn_ = std::move(fn);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Errorf("app: pipe2: {}", std::strerror(errno));
  w->read_ = fds[0];
  w->write_ = fds[1];
  w->stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->stop_ < 0) return base::Errorf("app: eventfd: {}", std::strerror(errno));
  int none = -1;
  if (!gPipe.compare_exchange_strong(none, w->write_, std::memory_order_acq_rel)) {
    return base::Error::New("app: stop signals are already watched");
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &w->oldTerm_);
  ::sigaction(SIGINT, &sa, &w->oldInt_);
  // A start under nohup asked to outlive its terminal: the hang-up stays
  // ignored then.
  ::sigaction(SIGHUP, nullptr, &w->oldHup_);
  if (w->oldHup_.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
  Unheld(w->oldTerm_);
  Unheld(w->oldInt_);
  Unheld(w->oldHup_);
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  // A signal kept since Hold is told now, as if it had come just now.
  gHolding.store(false, std::memory_order_release);
  if (unsigned char held = static_cast<unsigned char>(gHeld.exchange(0)); held != 0) {
    ssize_t n = ::write(w->write_, &held, 1);
    (void)n;
  }
  return w;
}

void StopSignals::Hold() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  gHolding.store(true, std::memory_order_release);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  ::sigaction(SIGHUP, nullptr, &hup);
  if (hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    gPipe.store(-1, std::memory_order_release);
    uint64_t one = 1;
    ssize_t n = ::write(stop_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  CloseFd(read_);
  CloseFd(write_);
  CloseFd(stop_);
}

void StopSignals::run() {
  for (;;) {
    pollfd p[2] = {{.fd = read_, .events = POLLIN, .revents = 0},
                   {.fd = stop_, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    unsigned char got[16];
    ssize_t n = ::read(read_, got, sizeof got);
    for (ssize_t i = 0; i < n; ++i) {
      if (fn_) fn_(got[i]);
    }
  }
}

}  // namespace sonavel::framework::app
