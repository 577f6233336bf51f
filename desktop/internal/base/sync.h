// Small synchronization pieces for the forms Go code uses channels and
// WaitGroups for. (A bounded channel is `Queue<T>` in base/queue.h; a channel
// that is closed to broadcast "stop" is a Context from WithCancel.)
//
// Signal: a one-slot wake-up, Go's `chan struct{}` of capacity 1 written with
// `select { case ch <- struct{}{}: default: }`.
//
//   base::Signal changed;
//   changed.Notify();                                   // any number of times: coalesces
//   SONAVEL_RETURN_IF_ERROR(changed.Wait(ctx));         // consumes it
//
// TaskGroup: named tasks and a wait for all of them, with errgroup's
// first-error-cancels-the-rest.
//
//   base::TaskGroup group(ctx);
//   for (auto& dir : dirs)
//     group.Start("library.scan", [&dir](const base::Context& ctx) { return Scan(ctx, dir); });
//   SONAVEL_RETURN_IF_ERROR(group.Wait());              // the first task error, if any
//
// TaskScope: the tasks an object owns, ended before it goes.
//
//   base::TaskScope tasks_;                             // the owner's member
//   tasks_.Start("shell.importFromLink", [this] { ... });
//   tasks_.Close();                                     // first in the owner's destructor
//
// WorkerPool: n named threads taking functions from a queue.
//
//   base::WorkerPool pool("art.decode", 4);
//   SONAVEL_RETURN_IF_ERROR(pool.Submit(ctx, [=] { Decode(path); }));
//   pool.Close();                                       // runs what is queued, then joins
//
// Every thread starts through base::StartTask (base/task.h) under the name
// given here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"

namespace sonavel::base {

inline const ErrorId ErrPoolClosed{"pool: closed"};

namespace internal {

// Turns any accepted task form into `Error(const Context&)`.
template <class F>
std::function<Error(const Context&)> AsGroupTask(F&& fn) {
  using D = std::decay_t<F>;
  constexpr bool kTakesContext = std::is_invocable_v<D&, const Context&>;
  static_assert(kTakesContext || std::is_invocable_v<D&>,
                "a task takes () or (const base::Context&)");
  return [f = D(std::forward<F>(fn))](const Context& ctx) mutable -> Error {
    auto call = [&]() -> decltype(auto) {
      if constexpr (kTakesContext) {
        return f(ctx);
      } else {
        return f();
      }
    };
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
      call();
      return Error();
    } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Error>) {
      return call();
    } else {
      static_assert(std::is_convertible_v<R, std::expected<void, Error>>,
                    "a task returns void, Result<void> or Error");
      std::expected<void, Error> r = call();
      return r ? Error() : std::move(r).error();
    }
  };
}

}  // namespace internal

// A one-slot wake-up. Thread safety: any thread; must outlive its calls.
class Signal {
 public:
  // Sets the slot; a no-op if it is already set.
  void Notify();
  // Waits until the slot is set, then clears it. Errors: the context's error
  // when it ends first (a set slot wins over an ended context).
  Result<void> Wait(const Context& ctx);
  // Clears the slot; true if it was set.
  bool TryConsume();

 private:
  std::mutex mu_;
  CondVar set_;
  bool pending_ = false;  // guarded by mu_
};

// Tasks started under one context and waited for together.
//
// A task is a callable taking either nothing or `const Context&` (the group's
// context), returning void, `Result<void>` or `Error`. The first task that
// fails cancels the group's context (so its siblings can stop) and is what
// Wait returns. The group can be reused: Wait does not cancel anything.
//
// Thread safety: Start, Wait, Cancel and Ctx from any thread, but never Wait
// (or destroy the group) from one of its own tasks: it would wait for itself.
class TaskGroup {
 public:
  // The group's context is a child of `parent`.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Cancels the group's context and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` as a task named `name` (through StartTask). `fn` is copied or
  // moved into the task and must be copyable.
  template <class F>
  void Start(std::string name, F&& fn) {
    StartWrapped(std::move(name), internal::AsGroupTask(std::forward<F>(fn)));
  }

  // Waits until every task started so far has returned and released what
  // its callable captured. The first task error since the group was made,
  // or Ok.
  Result<void> Wait();

  // Cancels the group's context (tasks see ErrCanceled); does not wait.
  void Cancel();

  // The context handed to the tasks.
  const Context& Ctx() const { return ctx_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;  // guarded by mu
    Error first;         // guarded by mu
  };
  void StartWrapped(std::string name, std::function<Error(const Context&)> fn);

  Context ctx_;                   // immutable
  CancelFunc cancel_;             // immutable
  std::shared_ptr<State> state_;  // immutable pointer; shared with the tasks
};

// The tasks one object owns, so that they may capture the object itself:
// Close refuses later starts, cancels the tasks' context and returns once
// every task has ended and released what it captured. An owner closes its
// scope first thing in its destructor, before it frees anything a task
// reaches; a task that may wait without bound watches the context (or
// whatever else the owner stops before closing).
//
// Tasks are callables as TaskGroup takes them (a task error is not kept).
//
// Thread safety: any thread, but never Close (or destroy the scope) from one
// of its own tasks: it would wait for itself.
class TaskScope {
 public:
  explicit TaskScope(const Context& parent = Context::Background());
  // Close().
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `fn` as a task named `name`; after Close it drops `fn` without
  // running it and returns false.
  template <class F>
  bool Start(std::string name, F&& fn) {
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    group_.Start(std::move(name), std::forward<F>(fn));
    return true;
  }

  // Refuses later starts, cancels the tasks' context and waits for every
  // task started before. Calling it again only waits.
  void Close();

  // The context handed to the tasks; done once Close began.
  const Context& Ctx() const { return group_.Ctx(); }

 private:
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  TaskGroup group_;
};

// `threads` named threads running submitted functions in submission order
// (one at a time each). Thread safety: any thread, except that Close and the
// destructor must not run on one of the pool's own threads.
class WorkerPool {
 public:
  // Starts `threads` threads named `name` (0 counts as 1); at most
  // `capacity` functions wait in the queue.
  WorkerPool(std::string name, size_t threads,
             size_t capacity = Queue<std::function<void()>>::kUnbounded);
  // Close().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`, waiting for room. Errors: ErrPoolClosed, the context's error.
  Result<void> Submit(const Context& ctx, std::function<void()> fn);
  // Queues `fn` if there is room now. Errors: ErrQueueFull, ErrPoolClosed.
  Result<void> TrySubmit(std::function<void()> fn);

  // Refuses new work, lets the threads finish everything queued, and waits
  // for them. Calling it again is harmless.
  void Close();

 private:
  Queue<std::function<void()>> queue_;
  TaskGroup threads_;
};

}  // namespace sonavel::base
