// A bounded, closeable queue between threads: Go's buffered channel.
//
//   base::Queue<Job> jobs(64);
//
//   // producer
//   if (auto r = jobs.Push(ctx, std::move(job)); !r) return r.error();   // full: waits
//   jobs.Close();                                                      // no more jobs
//
//   // consumer: drains what is left after Close, then stops
//   for (;;) {
//     base::Result<Job> job = jobs.Pop(ctx);
//     if (!job) return base::Is(job.error(), base::ErrQueueClosed) ? base::Ok() : job.error();
//     Handle(*job);
//   }
//
//   // select-with-default forms
//   if (auto r = jobs.TryPush(std::move(job)); !r) { /* ErrQueueFull or ErrQueueClosed; job intact
//   */ } if (auto j = jobs.TryPop()) Handle(*j);
//
// Items leave in the order they were pushed. A push that fails leaves the
// caller's value untouched (it is moved from only on success).
//
// There is no rendezvous (capacity 0) form: where a sender must know that the
// receiver took the item, send a reply (a Signal or a one-item Queue) with it.
//
// Thread safety: every method may be called from any thread; the queue must
// outlive the calls. Lock rules: the queue's mutex is held only inside its
// methods, never while a caller's code runs (item moves excepted).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace sonavel::base {

inline const ErrorId ErrQueueClosed{"queue: closed"};
inline const ErrorId ErrQueueFull{"queue: full"};
inline const ErrorId ErrQueueEmpty{"queue: empty"};

template <class T>
class Queue {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Holds at most `capacity` items (kUnbounded: no limit). A capacity of 0 is
  // a programming error and ends the process.
  explicit Queue(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      std::fputs("base: Queue capacity must be at least 1\n", stderr);
      std::abort();
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `v`, waiting for room. Errors: ErrQueueClosed (closed before or
  // while waiting), the context's error (ended first). `v` is moved from (or
  // copied, for an lvalue) only on success.
  template <class U>
  requires std::constructible_from<T, U&&> Result<void> Push(const Context& ctx, U&& v) {
    std::unique_lock lock(mu_);
    SONAVEL_RETURN_IF_ERROR(notFull_.Wait(ctx, lock, [&] { return closed_ || HasRoom(); }));
    return PushLocked(lock, std::forward<U>(v));
  }

  // Appends `v` if there is room now. Errors: ErrQueueFull, ErrQueueClosed.
  // `v` is moved from only on success.
  template <class U>
  requires std::constructible_from<T, U&&> Result<void> TryPush(U&& v) {
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoom()) return ErrQueueFull;
    return PushLocked(lock, std::forward<U>(v));
  }

  // Takes the oldest item, waiting for one. After Close, returns what is left
  // and then ErrQueueClosed. Errors: ErrQueueClosed (closed and empty), the
  // context's error (ended first, queue empty).
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    SONAVEL_RETURN_IF_ERROR(notEmpty_.Wait(ctx, lock, [&] { return closed_ || !items_.empty(); }));
    return PopLocked(lock);
  }

  // Takes the oldest item if there is one. Errors: ErrQueueEmpty, ErrQueueClosed
  // (closed and empty).
  Result<T> TryPop() {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) return ErrQueueEmpty;
    return PopLocked(lock);
  }

  // Refuses further pushes and wakes every waiter; items already in stay
  // poppable. True if this call closed it (closing again is harmless).
  bool Close() {
    // Notifying under the lock: a woken waiter may destroy the queue as soon
    // as it can take the lock.
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
    return true;
  }

  bool Closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::scoped_lock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool HasRoom() const { return items_.size() < capacity_; }

  template <class U>
  Result<void> PushLocked(std::unique_lock<std::mutex>& lock, U&& v) {
    if (closed_) return ErrQueueClosed;
    items_.emplace_back(std::forward<U>(v));
    notEmpty_.NotifyOne();
    lock.unlock();
    return Ok();
  }

  Result<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return ErrQueueClosed;
    Result<T> out(std::in_place, std::move(items_.front()));
    items_.pop_front();
    notFull_.NotifyOne();
    lock.unlock();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  CondVar notEmpty_;     // items_ gained an item, or closed_
  CondVar notFull_;      // items_ lost an item, or closed_
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace sonavel::base
