#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"

namespace sonavel::base {

namespace internal {

// Order of pending timers: due time, then arming order.
using TimerKey = std::pair<MonoTime, std::uint64_t>;

// One armed-or-not timer. Every field but `table` is guarded by table->mu_.
struct TimerCore {
  explicit TimerCore(std::shared_ptr<TimerTable> t) : table(std::move(t)) {}

  const std::shared_ptr<TimerTable> table;          // immutable
  std::shared_ptr<const std::function<void()>> fn;  // dropped when the table shuts down
  bool pending = false;
  TimerKey key;                          // valid while pending
  int running = 0;                       // calls taken off the table and not yet finished
  std::vector<std::thread::id> runners;  // threads inside the callback now
  std::condition_variable idle;          // signalled when `running` drops
};

// The timers of one clock. It keeps the fake clock's monotonic time too, so
// that "what is due" and "what time is it" change under one lock.
class TimerTable : public std::enable_shared_from_this<TimerTable> {
 public:
  // `fakeNow` set: a fake clock starting there; unset: steady_clock.
  explicit TimerTable(std::optional<MonoTime> fakeNow) : fakeNow_(fakeNow) {}

  MonoTime Now() const {
    std::scoped_lock lock(mu_);
    return NowLocked();
  }

  Timer Arm(Duration d, std::function<void()> fn) {
    auto core = std::make_shared<TimerCore>(shared_from_this());
    core->fn = std::make_shared<const std::function<void()>>(std::move(fn));
    std::scoped_lock lock(mu_);
    if (!shutdown_) InsertLocked(core, d);
    return Timer(std::move(core));
  }

  bool Stop(TimerCore& c) {
    std::scoped_lock lock(mu_);
    return RemoveLocked(c);
  }

  bool StopAndWait(TimerCore& c) {
    std::unique_lock lock(mu_);
    bool stopped = RemoveLocked(c);
    const auto self = std::this_thread::get_id();
    c.idle.wait(lock, [&] {
      return c.running == static_cast<int>(std::count(c.runners.begin(), c.runners.end(), self));
    });
    return stopped;
  }

  bool Reset(const std::shared_ptr<TimerCore>& c, Duration d) {
    std::scoped_lock lock(mu_);
    bool wasPending = RemoveLocked(*c);
    if (!shutdown_) InsertLocked(c, d);
    return wasPending;
  }

  bool Pending(const TimerCore& c) const {
    std::scoped_lock lock(mu_);
    return c.pending;
  }

  size_t PendingCount() const {
    std::scoped_lock lock(mu_);
    return pending_.size();
  }

  std::optional<MonoTime> NextDue() const {
    std::scoped_lock lock(mu_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first.first;
  }

  bool WaitPending(size_t n, std::chrono::milliseconds realLimit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, realLimit, [&] { return pending_.size() >= n; });
  }

  // Fake clock: takes the earliest timer due by `upTo` off the table, marked
  // running, and moves the fake time to its due time. Null when none is due.
  std::shared_ptr<TimerCore> TakeDue(MonoTime upTo) {
    std::scoped_lock lock(mu_);
    if (pending_.empty() || pending_.begin()->first.first > upTo) return nullptr;
    fakeNow_ = std::max(*fakeNow_, pending_.begin()->first.first);
    return TakeFirstLocked();
  }

  void MoveFakeTo(MonoTime t) {
    std::scoped_lock lock(mu_);
    fakeNow_ = std::max(*fakeNow_, t);
  }

  // Runs one call of a timer taken off the table, outside the lock.
  void Run(TimerCore& c) {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::scoped_lock lock(mu_);
      c.runners.push_back(std::this_thread::get_id());
      fn = c.fn;
    }
    struct Done {
      TimerTable* t;
      TimerCore& c;
      ~Done() {
        std::scoped_lock lock(t->mu_);
        c.runners.erase(std::find(c.runners.begin(), c.runners.end(), std::this_thread::get_id()));
        --c.running;
        c.idle.notify_all();
      }
    } done{this, c};
    if (fn && *fn) (*fn)();
  }

  // Real clock: the timer thread's loop. Hands each due timer to `dispatch`.
  [[noreturn]] void Serve(const std::function<void(std::shared_ptr<TimerCore>)>& dispatch) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      MonoTime due = pending_.begin()->first.first;
      if (due > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<TimerCore> core = TakeFirstLocked();
      lock.unlock();
      dispatch(std::move(core));
      lock.lock();
    }
  }

  // The fake clock is gone: nothing pending will ever run, so drop the
  // callbacks now (they may hold what holds their timer).
  void Shutdown() {
    std::vector<std::shared_ptr<const std::function<void()>>> dropped;
    {
      std::scoped_lock lock(mu_);
      shutdown_ = true;
      for (auto& [key, core] : pending_) {
        core->pending = false;
        dropped.push_back(std::move(core->fn));
      }
      pending_.clear();
    }
    // `dropped` dies here, outside the lock: the callbacks' captures may
    // release timers of this table.
  }

 private:
  MonoTime NowLocked() const { return fakeNow_ ? *fakeNow_ : std::chrono::steady_clock::now(); }

  void InsertLocked(const std::shared_ptr<TimerCore>& core, Duration d) {
    core->key = {AddClamped(NowLocked(), std::max(d, Duration::zero())), nextSeq_++};
    core->pending = true;
    auto it = pending_.emplace(core->key, core).first;
    // The timer thread only cares about a new earliest timer; fake-clock
    // waiters care about every arming.
    if (fakeNow_ || it == pending_.begin()) changed_.notify_all();
  }

  bool RemoveLocked(TimerCore& c) {
    if (!c.pending) return false;
    c.pending = false;
    pending_.erase(c.key);
    return true;
  }

  std::shared_ptr<TimerCore> TakeFirstLocked() {
    auto node = pending_.extract(pending_.begin());
    std::shared_ptr<TimerCore> core = std::move(node.mapped());
    core->pending = false;
    ++core->running;
    return core;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;                 // arming, or a new earliest timer
  std::map<TimerKey, std::shared_ptr<TimerCore>> pending_;  // guarded by mu_
  std::uint64_t nextSeq_ = 0;                               // guarded by mu_
  std::optional<MonoTime> fakeNow_;                         // guarded by mu_
  bool shutdown_ = false;                                   // guarded by mu_
};

}  // namespace internal

using internal::TimerCore;
using internal::TimerTable;

bool Timer::Stop() { return core_ && core_->table->Stop(*core_); }

bool Timer::StopAndWait() { return core_ && core_->table->StopAndWait(*core_); }

bool Timer::Reset(Duration d) { return core_ && core_->table->Reset(core_, d); }

bool Timer::Pending() const { return core_ && core_->table->Pending(*core_); }

namespace {

// Runs timer callbacks on pooled threads, starting another whenever every
// thread is busy (up to a cap), so a callback that blocks does not hold back
// another timer. Idle threads end after a while.
class CallbackRunner {
 public:
  void Submit(std::function<void()> fn) {
    {
      std::scoped_lock lock(mu_);
      queue_.push_back(std::move(fn));
      if (idle_ + starting_ >= queue_.size() || threads_ >= kMaxThreads) {
        if (idle_ > 0) cv_.notify_one();
        return;
      }
      ++threads_;
      ++starting_;
    }
    StartTask("base.timer", [this] { Work(); });
  }

 private:
  static constexpr std::chrono::seconds kIdleLimit{30};
  // Past this many callbacks running at once, more wait for a free thread.
  static constexpr size_t kMaxThreads = 64;

  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleLimit, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release the captures outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_: started and not ended
  size_t starting_ = 0;                      // guarded by mu_: started, not yet in Work
  size_t idle_ = 0;                          // guarded by mu_: waiting for work
};

class RealClock final : public Clock {
 public:
  RealClock() : table_(std::make_shared<TimerTable>(std::nullopt)) {}

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    // The timer thread runs none of the callers' code, so it does not go
    // through the (replaceable) task starter; the callback workers do.
    std::call_once(started_, [this] {
      StartThread("base.clock", [this] {
        table_->Serve([this](std::shared_ptr<TimerCore> core) {
          runner_.Submit([table = table_, core = std::move(core)] { table->Run(*core); });
        });
      });
    });
    return table_->Arm(d, std::move(fn));
  }

 private:
  const std::shared_ptr<TimerTable> table_;
  CallbackRunner runner_;
  std::once_flag started_;
};

const MonoTime kFakeMonoStart = MonoTime(std::chrono::hours(24));
const WallTime kFakeWallStart = WallTime(std::chrono::seconds(1704067200));  // 2024-01-01

}  // namespace

Clock& SystemClock() {
  static auto* clock = new RealClock;  // never destroyed: timers may run during exit
  return *clock;
}

FakeClock::FakeClock() : FakeClock(kFakeWallStart) {}

FakeClock::FakeClock(WallTime start)
    : table_(std::make_shared<TimerTable>(kFakeMonoStart)),
      wallStart_(start),
      monoStart_(kFakeMonoStart) {}

FakeClock::~FakeClock() { table_->Shutdown(); }

WallTime FakeClock::Now() const {
  auto elapsed = table_->Now() - monoStart_ + Duration(wallShiftNs_.load());
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed);
}

MonoTime FakeClock::Monotonic() const { return table_->Now(); }

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return table_->Arm(d, std::move(fn));
}

void FakeClock::Advance(Duration d) {
  std::scoped_lock lock(advanceMu_);
  RunDue(internal::AddClamped(table_->Now(), std::max(d, Duration::zero())));
}

bool FakeClock::AdvanceToNextTimer() {
  std::scoped_lock lock(advanceMu_);
  std::optional<MonoTime> next = table_->NextDue();
  if (!next) return false;
  RunDue(std::max(*next, table_->Now()));
  return true;
}

void FakeClock::RunDue(MonoTime target) {
  while (std::shared_ptr<TimerCore> core = table_->TakeDue(target)) table_->Run(*core);
  table_->MoveFakeTo(target);
}

void FakeClock::SetWall(WallTime t) {
  auto unshifted =
      wallStart_ + std::chrono::duration_cast<WallTime::duration>(table_->Now() - monoStart_);
  wallShiftNs_.store(std::chrono::duration_cast<Duration>(t - unshifted).count());
}

size_t FakeClock::PendingTimers() const { return table_->PendingCount(); }

std::optional<MonoTime> FakeClock::NextTimer() const { return table_->NextDue(); }

bool FakeClock::BlockUntilTimers(size_t n, std::chrono::milliseconds realLimit) const {
  return table_->WaitPending(n, realLimit);
}

}  // namespace sonavel::base
