// Time and timers behind one interface, so tests can move time by hand.
//
// Every component that reads the time or waits for it takes a `Clock&`:
// production code passes `SystemClock()`, tests pass a `FakeClock`.
//
//   class Refresher {
//    public:
//     explicit Refresher(base::Clock& clock) : clock_(clock) {}
//     void Arm() { timer_ = clock_.AfterFunc(30s, [this] { Refresh(); }); }
//     ~Refresher() { timer_.StopAndWait(); }   // the callback may be running
//    private:
//     base::Clock& clock_;
//     base::Timer timer_;
//   };
//
//   // In a test:
//   base::FakeClock clock;                     // 2024-01-01T00:00:00Z
//   Refresher r(clock);
//   r.Arm();
//   clock.Advance(30s);                        // runs Refresh() here, now
//
// Two readings: `Now()` is the wall clock (what to show, store, compare with
// dates from outside; it may jump) and `Monotonic()` never goes backwards
// (what to measure intervals and deadlines with). Timers run on monotonic time.
//
// A timer callback never runs inside the call that arms or resets it, even
// for a zero or negative duration, and never while the clock holds an
// internal lock, so arming a timer while holding a mutex the callback takes
// is safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace sonavel::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
static_assert(std::is_same_v<MonoTime::duration, Duration>);

namespace internal {
class TimerTable;
struct TimerCore;

// t + d, held at the ends of the range instead of overflowing.
inline MonoTime AddClamped(MonoTime t, Duration d) {
  using Rep = Duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep sum;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    sum = d.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return MonoTime(Duration(sum));
}
}  // namespace internal

// A handle on a callback armed with `Clock::AfterFunc` (Go's *time.Timer of
// time.AfterFunc). Copies share one timer; dropping every handle does not stop
// it. A default-constructed Timer is no timer: every call returns false.
//
// The timer keeps its callback (and what the callback captured) until the last
// handle is gone and it is no longer pending, so `Reset` can run it again:
// capture `this` or a weak pointer, not a shared pointer to the handle's owner.
//
// Thread safety: every method may be called from any thread, including from
// the timer's own callback; none runs the callback.
class Timer {
 public:
  Timer() = default;

  // Stops the timer if it has not started its call yet. True when this call
  // stopped it (the callback will not run for this arming); false when it had
  // already started or finished running, or was already stopped. The callback
  // may still be running on another thread when this returns false.
  bool Stop();

  // Like Stop, then waits until no call of the callback is running on another
  // thread (a call on this thread, when invoked from the callback itself, is
  // not waited for). Use it before destroying what the callback touches.
  // The caller must not hold a lock the callback takes.
  bool StopAndWait();

  // Re-arms the timer to run its callback after `d` from now, whether it was
  // pending, stopped or has already run. True when it was still pending
  // (the earlier arming is replaced), false otherwise. A timer whose clock is
  // gone (a destroyed FakeClock) is not re-armed.
  bool Reset(Duration d);

  // True while armed and not yet started.
  bool Pending() const;

 private:
  friend class internal::TimerTable;
  explicit Timer(std::shared_ptr<internal::TimerCore> core) : core_(std::move(core)) {}

  std::shared_ptr<internal::TimerCore> core_;
};

// The clock interface. Implementations are thread-safe; a Clock must outlive
// every timer, context and sleep that uses it.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time; may jump when the system time is set.
  virtual WallTime Now() const = 0;
  // Monotonic time; never goes backwards. Only differences are meaningful.
  virtual MonoTime Monotonic() const = 0;

  // Runs `fn` once, after `d` of monotonic time, on a thread of the clock's
  // choosing (never the caller's, never inside this call). `d` <= 0 means
  // "as soon as possible". Callbacks are independent: a slow one does not
  // hold back the others. `fn` must not throw.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock: system_clock and steady_clock. Timers are kept by one timer
// thread ("base.clock") and each due callback runs on a pooled worker thread
// ("base.timer", started through the task starter of base/task.h); another
// worker starts whenever all are busy, so a blocking callback does not delay
// the others (up to 64 callbacks at once; past that, callbacks queue for a
// free worker). The instance lives for the whole process.
Clock& SystemClock();

// A clock that moves only when a test says so, in the manner of a simulated
// clock: `Advance` runs every timer that falls due, in due order (ties in
// arming order), on the calling thread, with `Monotonic()` reading each
// timer's due time while its callback runs. Timers armed by those callbacks
// for a time up to the target run within the same Advance.
//
//   base::FakeClock clock;
//   std::jthread worker([&] { (void)base::Sleep(ctx, clock, 5s); });
//   ASSERT_TRUE(clock.BlockUntilTimers(1));    // the worker is asleep now
//   clock.Advance(5s);                          // and wakes
//
// Thread safety: readings, AfterFunc and the waits may be used from any
// thread. Advance and AdvanceToNextTimer are serialized; a timer callback must
// not call them (it would deadlock).
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z.
  FakeClock();
  // Starts at `start` (wall); the monotonic reading starts at a fixed value.
  explicit FakeClock(WallTime start);
  // Pending timers are dropped (with their callbacks) without running.
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  // Never runs `fn` before the next Advance or AdvanceToNextTimer, even for d <= 0.
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both readings forward by `d` (negative counts as zero) and runs
  // every timer due by then, including those due now.
  void Advance(Duration d);
  // Moves to the earliest pending timer's due time (not backwards) and runs
  // every timer due by then. False, and no move, when no timer is pending.
  bool AdvanceToNextTimer();

  // Sets the wall reading without moving monotonic time or running timers:
  // a system clock change.
  void SetWall(WallTime t);

  // Timers armed and not yet started or stopped.
  size_t PendingTimers() const;
  // Due time of the earliest pending timer.
  std::optional<MonoTime> NextTimer() const;

  // Blocks the caller until at least `n` timers are pending: the way to know
  // that another thread has armed its timer or begun a Sleep or a deadline
  // before advancing. Returns false if that has not happened within
  // `realLimit` of real time (a safety net so a broken test fails, not hangs).
  [[nodiscard]] bool BlockUntilTimers(
      size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(30)) const;

 private:
  void RunDue(MonoTime target);

  std::shared_ptr<internal::TimerTable> table_;  // owns the fake monotonic time
  const WallTime wallStart_;                     // immutable
  const MonoTime monoStart_;                     // immutable
  std::atomic<std::int64_t> wallShiftNs_{0};     // atomic; moved by SetWall
  std::mutex advanceMu_;                         // serializes Advance*
};

}  // namespace sonavel::base
