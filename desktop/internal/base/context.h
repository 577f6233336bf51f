// Cancellation and deadlines for blocking work, in the manner of Go's context.
//
// A `Context` is a cheap, copyable handle on shared state that ends at most
// once: when its cancel function is called, when its deadline passes, or when
// its parent ends. Every blocking call takes one and returns the context's
// error when it ends first.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, clock, 10s);
//   SONAVEL_ASSIGN_OR_RETURN(auto item, queue.Pop(ctx));   // ErrDeadlineExceeded after 10 s
//   cancel();                                                // always, when done: frees the child
//
//   if (ctx.Err()) return ctx.Err();          // polling between steps
//   base::DoneRegistration reg = ctx.OnDone([&] { conn.Abort(); });   // Go's context.AfterFunc
//   SONAVEL_ASSIGN_OR_RETURN(int fd, ctx.Fd());   // readable once ctx ends: put it in your poll()
//
// Waiting for a condition or a while, until the context ends:
//
//   std::unique_lock lock(mu_);
//   SONAVEL_RETURN_IF_ERROR(ready_.Wait(ctx, lock, [&] { return !items_.empty(); }));
//   SONAVEL_RETURN_IF_ERROR(base::Sleep(ctx, clock_, 2s));
//
// Values: a context may carry values under keys private to their owner, in
// the manner of Go's context.WithValue. A value context shares its parent's
// ending (it has no cancel function of its own), and every context derived
// from it, by WithCancel, WithDeadline or another WithValue, carries its
// values too:
//
//   namespace { const base::ContextKey<uint64_t> revKey; }   // the owner's alone
//   base::Context tagged = base::WithValue(ctx, revKey, uint64_t{7});
//   auto [lookup, cancel] = base::WithTimeout(tagged, clock, 5s);   // still carries it
//   if (const uint64_t* rev = lookup.Value(revKey)) ...             // 7
//
// Ending: the first cause wins and never changes. Ending a context ends all
// its descendants before the cancel call returns, runs its OnDone callbacks
// (and its children's) on the ending thread with no lock held, and detaches it
// from its parent, so a cancelled child costs its parent nothing. A child that
// is never cancelled stays attached until its parent ends: always call cancel.
//
// Deadlines run on a Clock's timers, so with a FakeClock they fire on Advance.
// All deadlines of one context tree should use one clock; the Clock must
// outlive the contexts whose deadlines use it.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace sonavel::base {

// The two ways a context ends, as Err() reports them.
inline const ErrorId ErrCanceled{"context canceled"};
inline const ErrorId ErrDeadlineExceeded{"context deadline exceeded"};

namespace internal {
class ContextNode;
struct DoneEntry;
struct ContextAccess;
// One value of a context and the values of its ancestors after it; immutable.
struct ContextValue {
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};
}  // namespace internal

// The key of a value that contexts carry. Its address is its identity, so it
// can be neither copied nor moved; its type parameter fixes the value's type.
// Declare each key once, where only its owner can name it (an anonymous
// namespace or a private member): no other code can then read or replace the
// value.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() noexcept {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Handle on a callback registered with Context::OnDone. Copies share it;
// dropping it does not unregister. Default-constructed: registers nothing.
class DoneRegistration {
 public:
  DoneRegistration() = default;

  // Unregisters the callback if it has not started. True when this call
  // stopped it from ever running; false when it has started or run, or was
  // stopped before (or the context can never end).
  bool Stop();
  // Like Stop, then waits until the callback is not running on another
  // thread. The caller must not hold a lock the callback takes.
  bool StopAndWait();

 private:
  friend struct internal::ContextAccess;
  DoneRegistration(std::shared_ptr<internal::ContextNode> node,
                   std::shared_ptr<internal::DoneEntry> entry)
      : node_(std::move(node)), entry_(std::move(entry)) {}

  std::shared_ptr<internal::ContextNode> node_;
  std::shared_ptr<internal::DoneEntry> entry_;
};

class Context {
 public:
  // The context that never ends, as Background().
  Context();

  // Never ends; has no deadline. The root of every tree.
  static Context Background();

  // True once the context has ended. Cheap (one atomic load).
  bool Done() const noexcept;

  // No error while running; ErrCanceled or ErrDeadlineExceeded once ended
  // (a child reports its parent's cause). Never an empty error after Done().
  // Careful: `return ctx.Err();` into a Result when not Done() is an error with
  // no text; test it first.
  Error Err() const;

  // The earliest deadline of this context and its ancestors, on the clock that
  // set it (with mixed clocks: the nearest one set); nullopt when none.
  std::optional<MonoTime> Deadline() const noexcept;
  // Time left until Deadline() on that clock, zero once passed; nullopt when
  // there is no deadline. For libraries that take a timeout.
  std::optional<Duration> Remaining() const;

  // A descriptor that becomes readable (POLLIN) when the context ends and stays
  // readable. Created on first use and owned by the context: poll it, never
  // close or write it (reads are harmless but pointless). Errors: an Error
  // "context: eventfd: …" when the system refuses a descriptor.
  Result<int> Fd() const;

  // Runs `fn` exactly once when the context ends, on the ending thread, after
  // every internal lock is released. If the context has already ended, `fn`
  // runs now, on the calling thread, before OnDone returns (so do not hold a
  // lock `fn` takes). On a context that can never end, nothing is kept and
  // `fn` never runs. `fn` must not throw.
  DoneRegistration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends (forever for Background()).
  void Wait() const;

  // The value stored under `key` by the nearest WithValue on this context's
  // line of ancestors, or null when there is none. The value is shared by
  // every context that carries it and never changes; the pointer stays valid
  // while this context (or a copy of it) lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const noexcept {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct internal::ContextAccess;
  Context(std::shared_ptr<internal::ContextNode> node,
          std::shared_ptr<const internal::ContextValue> values)
      : node_(std::move(node)), values_(std::move(values)) {}
  const void* FindValue(const void* key) const noexcept;

  std::shared_ptr<internal::ContextNode> node_;           // never null; immutable
  std::shared_ptr<const internal::ContextValue> values_;  // null when none; immutable
};

// Ends its context with ErrCanceled (if it has not ended yet). Copyable; any
// copy may be called, from any thread, any number of times. Default-
// constructed: does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct internal::ContextAccess;
  explicit CancelFunc(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}

  std::shared_ptr<internal::ContextNode> node_;
};

// A child of `parent` that also ends when the returned function is called.
// If `parent` has already ended, so has the child.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of `parent` that also ends with ErrDeadlineExceeded at `deadline`
// (monotonic time of `clock`), through a timer on `clock`. A deadline already
// passed ends the child at once; a parent deadline on the same clock that is
// no later makes this one moot.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                                          MonoTime deadline);
// The same for a wall-clock deadline, turned into monotonic time now.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                                          WallTime deadline);
// WithDeadline(parent, clock, clock.Monotonic() + d).
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock,
                                                         Duration d);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace internal

// A context that ends with `parent` and carries `value` under `key`, besides
// the values `parent` carries (a value under the same key hides the parent's).
template <class T>
[[nodiscard]] Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Blocks for `d` of `clock`'s time, or until `ctx` ends: Ok after the full
// time, else the context's error (at once if it has already ended). `d` <= 0
// returns Ok at once. With a FakeClock, the sleeper wakes on Advance.
Result<void> Sleep(const Context& ctx, Clock& clock, Duration d);

// A condition variable whose waits also end when a context ends: Go's
// `select { case <-cond: case <-ctx.Done(): }` for state guarded by a mutex.
//
//   std::unique_lock lock(mu_);                         // mu_ guards items_
//   SONAVEL_RETURN_IF_ERROR(nonEmpty_.Wait(ctx, lock, [&] { return !items_.empty(); }));
//   ... take from items_ ...
//   // elsewhere: change items_ and notify, both under mu_
//   std::scoped_lock lock(mu_);
//   items_.push_back(x);
//   nonEmpty_.NotifyOne();
//
// Ending a context wakes its waiters without taking the caller's mutex, so it
// is safe to cancel while holding that mutex. Thread safety: any thread.
class CondVar {
 public:
  CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wake one or all waiters. Change the state the predicates read under the
  // caller's mutex first. Notify with that mutex still held when a woken
  // waiter may destroy the CondVar (or what holds it) as soon as it returns;
  // after releasing it, the CondVar must outlive the call.
  void NotifyOne() noexcept;
  void NotifyAll() noexcept;

  // Waits until `pred()` holds (checked under `lock`, first, and after every
  // wake-up), or `ctx` ends. Ok when `pred()` holds, even if `ctx` has also
  // ended; else the context's error. `lock` must own the mutex guarding what
  // `pred` reads; it is held again when Wait returns.
  template <class Pred>
  Result<void> Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, Pred pred) {
    if (pred()) return Ok();
    if (ctx.Done()) return ctx.Err();
    DoneRegistration reg = WakeOnDone(ctx);
    Result<void> result;
    for (;;) {
      if (pred()) break;
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      WaitOnce(ctx, lock);
    }
    reg.Stop();
    return result;
  }

 private:
  struct Shared {
    std::mutex mu;  // held only briefly: never while blocking on anything else
    std::condition_variable cv;
    // Threads inside WaitOnce. Raised while the caller's mutex is held, so a
    // notifier that changed the state under that mutex sees it and may skip
    // notifying when it is zero.
    std::atomic<int> waiters{0};
  };
  DoneRegistration WakeOnDone(const Context& ctx);
  void WaitOnce(const Context& ctx, std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Shared> shared_;  // immutable pointer; shared with OnDone callbacks
};

}  // namespace sonavel::base
