// A coalescing one-shot timer: Poke from any task runs the function once,
// one period after the first poke of a burst. The shell's refresh (100 ms),
// tray menu rebuild (1 s) and panel-position saver (500 ms) are throttles.
//
//   shell::throttle refresh(clock, 100ms, [&] { post(update); });
//   refresh.Poke();   // from any task, at any rate: at most one run per period
//
// A poke while a run is pending folds into it (the period is not extended);
// a poke that arrives while the function runs starts the next period, so no
// poke is lost: each one is followed by a run that starts after it.
//
// Thread safety: Poke from any thread; it never waits, never calls out and,
// after the first poke of a burst, allocates nothing. The function runs on
// the clock's timer thread with no lock of the throttle held. The clock must
// outlive the throttle; destroying the throttle stops a pending run and
// waits for a running one (never destroy it from its own function).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace sonavel::shell {

class throttle {
 public:
  throttle(base::Clock& clock, base::Duration period, std::function<void()> fn);
  ~throttle();
  throttle(const throttle&) = delete;
  throttle& operator=(const throttle&) = delete;

  void Poke();

 private:
  void fire();

  base::Clock& clock_;
  const base::Duration period_;
  const std::function<void()> fn_;
  std::atomic<bool> armed_{false};  // a run is pending
  std::mutex armMu_;                // serialises arming against destruction
  base::Timer timer_;               // guarded by armMu_
  bool made_ = false;               // guarded by armMu_
  bool closed_ = false;             // guarded by armMu_
};

}  // namespace sonavel::shell
