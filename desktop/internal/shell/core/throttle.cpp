#include "shell/core/throttle.h"

namespace sonavel::shell {

throttle::throttle(base::Clock& clock, base::Duration period, std::function<void()> fn)
    : clock_(clock), period_(period), fn_(std::move(fn)) {}

throttle::~throttle() {
  base::Timer t;
  {
    std::scoped_lock lock(armMu_);
    closed_ = true;
    t = timer_;
  }
  t.StopAndWait();
}

void throttle::Poke() {
  // The common case of a burst: a run is pending already.
  if (armed_.load(std::memory_order_acquire)) return;
  if (armed_.exchange(true, std::memory_order_acq_rel)) return;
  // Only the poke that set the flag arms, and the flag is cleared only by
  // the run, so two armings never overlap.
  std::scoped_lock lock(armMu_);
  if (closed_) return;
  if (made_) {
    timer_.Reset(period_);
  } else {
    timer_ = clock_.AfterFunc(period_, [this] { fire(); });
    made_ = true;
  }
}

void throttle::fire() {
  armed_.store(false, std::memory_order_release);
  if (fn_) fn_();
}

}  // namespace sonavel::shell
