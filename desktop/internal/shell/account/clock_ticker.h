// A repeating ticker on a base::Clock that drops its ticks into a one-slot
// queue, so a reader that falls behind sees one tick, not a backlog; on the
// test clock it moves only when the test advances it.
//
//   auto t = clockTicker::Start(clock, 60s);
//   while (auto at = t->Ticks().Pop(ctx)) Flush();
//   t->Stop();                                   // arms no further tick
//
// Thread safety: Ticks, Stop and the timer callbacks may run on any thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"

namespace sonavel::shell {

class clockTicker : public std::enable_shared_from_this<clockTicker> {
 public:
  // `clock` must outlive the ticker's timers (stop it first).
  static std::shared_ptr<clockTicker> Start(base::Clock& clock, base::Duration period);
  clockTicker(base::Clock& clock, base::Duration period) : clock_(clock), period_(period) {}

  base::Queue<base::WallTime>& Ticks() { return ticks_; }
  // Stops the timer; a pending tick stays readable.
  void Stop();

 private:
  void arm();

  base::Clock& clock_;           // immutable
  const base::Duration period_;  // immutable
  base::Queue<base::WallTime> ticks_{1};
  std::mutex mu_;
  base::Timer timer_;     // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

inline std::shared_ptr<clockTicker> clockTicker::Start(base::Clock& clock, base::Duration period) {
  auto t = std::make_shared<clockTicker>(clock, period);
  t->arm();
  return t;
}

inline void clockTicker::arm() {
  std::scoped_lock l(mu_);
  if (stopped_) return;
  std::weak_ptr<clockTicker> weak = weak_from_this();
  timer_ = clock_.AfterFunc(period_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    base::Ignore(self->ticks_.TryPush(self->clock_.Now()));  // a full slot absorbs it
    self->arm();
  });
}

inline void clockTicker::Stop() {
  std::scoped_lock l(mu_);
  stopped_ = true;
  timer_.Stop();
}

}  // namespace sonavel::shell
