#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace sonavel::base {

namespace internal {

// A callback waiting for a node to end: a user's OnDone, or a child's link.
// `fn`, `state`, `runner` and `id` are guarded by the owning node's mu_.
struct DoneEntry {
  enum class State { kWaiting, kRunning, kFinished, kStopped };

  explicit DoneEntry(std::function<void(const ErrorId&)> f) : fn(std::move(f)) {}

  std::function<void(const ErrorId&)> fn;  // moved out when it runs
  State state = State::kWaiting;
  std::thread::id runner;
  std::uint64_t id = 0;
  std::condition_variable finished;  // with the node's mu_
};

class ContextNode : public std::enable_shared_from_this<ContextNode> {
 public:
  ContextNode(bool canEnd, std::optional<MonoTime> deadline, Clock* clock)
      : canEnd(canEnd), deadline(deadline), deadlineClock(clock) {}
  ~ContextNode() {
    if (fd_ >= 0) close(fd_);
  }

  const ErrorId* Why() const noexcept { return why_.load(std::memory_order_acquire); }

  // Stores `e` unless the node has ended (then false, nothing stored).
  bool Add(const std::shared_ptr<DoneEntry>& e) {
    std::scoped_lock lock(mu_);
    if (Why()) {
      e->state = DoneEntry::State::kFinished;  // so a later Remove leaves other entries alone
      return false;
    }
    e->id = nextId_++;
    entries_.emplace(e->id, e);
    return true;
  }

  bool Remove(DoneEntry& e) {
    std::scoped_lock lock(mu_);
    return RemoveLocked(e);
  }

  bool RemoveAndWait(DoneEntry& e) {
    std::unique_lock lock(mu_);
    bool removed = RemoveLocked(e);
    const auto self = std::this_thread::get_id();
    e.finished.wait(lock,
                    [&] { return e.state != DoneEntry::State::kRunning || e.runner == self; });
    return removed;
  }

  // Keeps the deadline timer so ending early can stop it.
  void SetTimer(Timer t) {
    {
      std::scoped_lock lock(mu_);
      if (!Why()) {
        timer_ = std::move(t);
        return;
      }
    }
    t.Stop();
  }

  void End(const ErrorId& why);

  Result<int> Fd() {
    std::scoped_lock lock(mu_);
    if (fd_ < 0) {
      // A semaphore eventfd holding a huge count stays readable even if
      // someone reads it by mistake.
      int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
      if (fd < 0) {
        return Errorf("context: eventfd: {}", std::system_category().message(errno));
      }
      fd_ = fd;
      if (Why()) SignalFdLocked();
    }
    return fd_;
  }

  void Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return Why() != nullptr; });
  }

  const bool canEnd;                       // immutable; false for Background
  const std::optional<MonoTime> deadline;  // immutable
  Clock* const deadlineClock;              // immutable; set with `deadline`
  std::weak_ptr<ContextNode> parent;       // set before the node is shared
  std::weak_ptr<DoneEntry> linkInParent;   // set before the node is shared

 private:
  bool RemoveLocked(DoneEntry& e) {
    if (e.state != DoneEntry::State::kWaiting) return false;
    e.state = DoneEntry::State::kStopped;
    e.fn = nullptr;
    entries_.erase(e.id);
    return true;
  }

  void SignalFdLocked() {
    const std::uint64_t count = 0xfffffffffffffffe;  // the largest an eventfd holds
    ssize_t n = write(fd_, &count, sizeof count);
    (void)n;  // only fails when already signalled
  }

  mutable std::mutex mu_;
  std::condition_variable ended_;                                // with mu_
  std::atomic<const ErrorId*> why_{nullptr};                     // written once under mu_
  std::map<std::uint64_t, std::shared_ptr<DoneEntry>> entries_;  // guarded by mu_; in order
  std::uint64_t nextId_ = 0;                                     // guarded by mu_
  int fd_ = -1;                                                  // guarded by mu_
  Timer timer_;                                                  // guarded by mu_
};

void ContextNode::End(const ErrorId& why) {
  std::shared_ptr<ContextNode> self = shared_from_this();  // alive while callbacks run
  std::vector<std::pair<std::shared_ptr<DoneEntry>, std::function<void(const ErrorId&)>>> run;
  Timer timer;
  {
    std::scoped_lock lock(mu_);
    if (Why()) return;
    why_.store(&why, std::memory_order_release);
    run.reserve(entries_.size());
    for (auto& [id, e] : entries_) {
      e->state = DoneEntry::State::kRunning;
      e->runner = std::this_thread::get_id();
      run.emplace_back(e, std::move(e->fn));
    }
    entries_.clear();
    if (fd_ >= 0) SignalFdLocked();
    timer = std::move(timer_);
  }
  ended_.notify_all();
  timer.Stop();
  if (std::shared_ptr<ContextNode> p = parent.lock()) {
    if (std::shared_ptr<DoneEntry> link = linkInParent.lock()) p->Remove(*link);
  }
  for (auto& [entry, fn] : run) {
    fn(why);
    fn = nullptr;  // drop the captures before reporting the end
    {
      std::scoped_lock lock(mu_);
      entry->state = DoneEntry::State::kFinished;
    }
    entry->finished.notify_all();
  }
}

struct ContextAccess {
  static const std::shared_ptr<ContextNode>& Node(const Context& c) { return c.node_; }
  static const std::shared_ptr<const ContextValue>& Values(const Context& c) { return c.values_; }
  static Context MakeContext(std::shared_ptr<ContextNode> n,
                             std::shared_ptr<const ContextValue> values = nullptr) {
    return Context(std::move(n), std::move(values));
  }
  static CancelFunc MakeCancel(std::shared_ptr<ContextNode> n) { return CancelFunc(std::move(n)); }
  static DoneRegistration MakeRegistration(std::shared_ptr<ContextNode> n,
                                           std::shared_ptr<DoneEntry> e) {
    return DoneRegistration(std::move(n), std::move(e));
  }
};

}  // namespace internal

using internal::ContextAccess;
using internal::ContextNode;
using internal::ContextValue;
using internal::DoneEntry;

namespace {

const std::shared_ptr<ContextNode>& BackgroundNode() {
  // Never destroyed: contexts may be used during exit.
  static auto* node =
      new std::shared_ptr<ContextNode>(std::make_shared<ContextNode>(false, std::nullopt, nullptr));
  return *node;
}

// Links `child` under `parent` so it ends with it; ends it now if the parent
// has ended. The parent holds the child only until one of them ends.
void Attach(const std::shared_ptr<ContextNode>& parent, const std::shared_ptr<ContextNode>& child) {
  if (!parent->canEnd) return;
  auto link = std::make_shared<DoneEntry>([child](const ErrorId& why) { child->End(why); });
  child->parent = parent;
  child->linkInParent = link;
  if (!parent->Add(link)) child->End(*parent->Why());
}

// The child's context carries the parent's values.
std::pair<Context, CancelFunc> Pair(const std::shared_ptr<ContextNode>& n, const Context& parent) {
  return {ContextAccess::MakeContext(n, ContextAccess::Values(parent)),
          ContextAccess::MakeCancel(n)};
}

}  // namespace

bool DoneRegistration::Stop() { return entry_ && node_->Remove(*entry_); }

bool DoneRegistration::StopAndWait() { return entry_ && node_->RemoveAndWait(*entry_); }

Context::Context() : node_(BackgroundNode()) {}

const void* Context::FindValue(const void* key) const noexcept {
  for (const ContextValue* v = values_.get(); v; v = v->next.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

Context internal::WithValueErased(const Context& parent, const void* key,
                                  std::shared_ptr<const void> value) {
  auto v = std::make_shared<ContextValue>();
  v->key = key;
  v->value = std::move(value);
  v->next = ContextAccess::Values(parent);
  return ContextAccess::MakeContext(ContextAccess::Node(parent), std::move(v));
}

Context Context::Background() { return Context(); }

bool Context::Done() const noexcept { return node_->Why() != nullptr; }

Error Context::Err() const {
  if (const ErrorId* why = node_->Why()) return Error(*why);
  return Error();
}

std::optional<MonoTime> Context::Deadline() const noexcept { return node_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  return std::max(Duration::zero(), *node_->deadline - node_->deadlineClock->Monotonic());
}

Result<int> Context::Fd() const { return node_->Fd(); }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_->canEnd) return DoneRegistration();
  auto entry = std::make_shared<DoneEntry>([fn = std::move(fn)](const ErrorId&) { fn(); });
  if (!node_->Add(entry)) {
    // Not shared with anyone yet, so no lock is needed.
    std::function<void(const ErrorId&)> now = std::move(entry->fn);
    now(*node_->Why());
  }
  return ContextAccess::MakeRegistration(node_, std::move(entry));
}

void Context::Wait() const { node_->Wait(); }

void CancelFunc::operator()() const {
  if (node_) node_->End(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const std::shared_ptr<ContextNode>& p = ContextAccess::Node(parent);
  auto child = std::make_shared<ContextNode>(true, p->deadline, p->deadlineClock);
  Attach(p, child);
  return Pair(child, parent);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            MonoTime deadline) {
  const std::shared_ptr<ContextNode>& p = ContextAccess::Node(parent);
  if (p->deadline && p->deadlineClock == &clock && *p->deadline <= deadline) {
    return WithCancel(parent);
  }
  auto child = std::make_shared<ContextNode>(true, deadline, &clock);
  Attach(p, child);
  if (child->Why()) return Pair(child, parent);
  Duration left = deadline - clock.Monotonic();
  if (left <= Duration::zero()) {
    child->End(ErrDeadlineExceeded);
    return Pair(child, parent);
  }
  child->SetTimer(clock.AfterFunc(left, [child] { child->End(ErrDeadlineExceeded); }));
  return Pair(child, parent);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            WallTime deadline) {
  Duration left = std::chrono::duration_cast<Duration>(deadline - clock.Now());
  return WithDeadline(parent, clock, internal::AddClamped(clock.Monotonic(), left));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d) {
  return WithDeadline(parent, clock, internal::AddClamped(clock.Monotonic(), d));
}

namespace {

// A sleep on the system clock waits on this thread until the time: a timer
// would wake the clock's thread, which wakes a callback thread, which wakes
// the sleeper, three wake-ups where one does (a task that ticks every 100 ms
// wakes the program 30 times a second instead of 10).
Result<void> sleepHere(const Context& ctx, Duration d) {
  struct State {
    std::mutex mu;
    std::condition_variable woke;
  };
  auto st = std::make_shared<State>();
  const MonoTime until = internal::AddClamped(std::chrono::steady_clock::now(), d);
  DoneRegistration reg = ctx.OnDone([st] {
    std::scoped_lock lock(st->mu);
    st->woke.notify_all();
  });
  {
    std::unique_lock lock(st->mu);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.Done()) break;
      st->woke.wait_until(lock, until);
    }
  }
  reg.Stop();
  if (std::chrono::steady_clock::now() >= until) return Ok();
  return ctx.Err();
}

}  // namespace

Result<void> Sleep(const Context& ctx, Clock& clock, Duration d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return Ok();
  if (&clock == &SystemClock()) return sleepHere(ctx, d);
  struct State {
    std::mutex mu;
    CondVar woke;
    bool fired = false;  // guarded by mu
  };
  auto st = std::make_shared<State>();
  Timer timer = clock.AfterFunc(d, [st] {
    {
      std::scoped_lock lock(st->mu);
      st->fired = true;
    }
    st->woke.NotifyAll();
  });
  std::unique_lock lock(st->mu);
  Result<void> r = st->woke.Wait(ctx, lock, [&] { return st->fired; });
  lock.unlock();
  timer.Stop();
  return r;
}

CondVar::CondVar() : shared_(std::make_shared<Shared>()) {}

void CondVar::NotifyOne() noexcept {
  if (shared_->waiters.load() == 0) return;
  std::scoped_lock lock(shared_->mu);
  shared_->cv.notify_one();
}

void CondVar::NotifyAll() noexcept {
  if (shared_->waiters.load() == 0) return;
  std::scoped_lock lock(shared_->mu);
  shared_->cv.notify_all();
}

DoneRegistration CondVar::WakeOnDone(const Context& ctx) {
  return ctx.OnDone([s = shared_] {
    std::scoped_lock lock(s->mu);
    s->cv.notify_all();
  });
}

void CondVar::WaitOnce(const Context& ctx, std::unique_lock<std::mutex>& lock) {
  // Take our mutex before releasing the caller's, so a notification sent
  // after the caller's predicate was checked cannot slip in before we sleep.
  shared_->waiters.fetch_add(1);
  std::unique_lock inner(shared_->mu);
  lock.unlock();
  // The context's end does not go through the caller's mutex, only ours:
  // look again under ours, or an end just before it was taken would be lost.
  if (!ctx.Done()) shared_->cv.wait(inner);
  shared_->waiters.fetch_sub(1);
  // Release ours before retaking the caller's: notifiers may hold the
  // caller's mutex while taking ours.
  inner.unlock();
  lock.lock();
}

}  // namespace sonavel::base
