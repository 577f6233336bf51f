// Two small timers of the coordinator (internal to playback):
//
// `throttle` turns many small changes into calls of the owner's notify
// callback: a forced poke calls at once, unforced pokes at most once per
// interval with a trailing call, so the last change is never missed.
//
// `sampler` reads the real-time audio counters once a second and writes an
// "audio_stats" event when the output had trouble, and once a minute while
// audio flows, for the generation that produced the figures. While no
// output reader exists and nothing is accumulated its ticks would change
// nothing, so it rests (no timer armed, no wake-up of an idle program)
// until the counters announce a reader, a generation or a write; its
// first tick after that comes 1 s later, as after New.
//
// Threads: poke from any task, never under the owner's lock; the callback
// runs outside the throttle's mutex, on the poking task or a timer task, so
// a forced call and a trailing call may overlap. The sampler works on the
// timer task under its own mutex. Both are held by shared_ptr: their timer
// callbacks keep them alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "diag/event.h"
#include "diag/rtstats/rtstats.h"
#include "playback/session.h"

namespace sonavel::playback {

class throttle : public std::enable_shared_from_this<throttle> {
 public:
  throttle(Duration interval, AfterFuncType after, std::function<Instant()> now,
           std::function<void()> fn)
      : interval_(interval), after_(std::move(after)), now_(std::move(now)), fn_(std::move(fn)) {}

  // Announces a change; `force` asks for an immediate call.
  void poke(bool force);
  // Stops for good; a scheduled trailing call is cancelled. No call starts
  // after this returns, except one already under way.
  void stop();

 private:
  void trail();

  const Duration interval_;
  const AfterFuncType after_;
  const std::function<Instant()> now_;
  const std::function<void()> fn_;

  std::mutex mu_;
  Instant last_;          // guarded by mu_
  bool called_ = false;   // guarded by mu_
  StopFunc pending_;      // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

class sampler : public std::enable_shared_from_this<sampler> {
 public:
  // Starts sampling: the first tick after 1 s.
  static std::shared_ptr<sampler> newSampler(diag::rtstats::Counters& stats,
                                             std::function<void(diag::Event)> emit,
                                             AfterFuncType after);
  // Stops; the last partial interval is not reported.
  void close();

 private:
  sampler(diag::rtstats::Counters& stats, std::function<void(diag::Event)> emit,
          AfterFuncType after)
      : stats_(stats), emit_(std::move(emit)), after_(std::move(after)) {}
  void schedule();  // mu_ held
  void tick();
  void sample();  // mu_ held
  void flush();   // mu_ held
  void wake();

  diag::rtstats::Counters& stats_;
  const std::function<void(diag::Event)> emit_;
  const AfterFuncType after_;

  std::mutex mu_;
  StopFunc stop_;               // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  diag::rtstats::Totals prev_;  // guarded by mu_
  uint64_t gen_ = 0;            // guarded by mu_
  diag::rtstats::Totals acc_;   // guarded by mu_
  int64_t maxNs_ = 0;           // guarded by mu_
  int quiet_ = 0;               // guarded by mu_
  bool resting_ = false;        // guarded by mu_: no tick armed until the counters wake it
};

}  // namespace sonavel::playback
