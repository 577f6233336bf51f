// The serial work queue of a plugin run the shell drives in the plugin host
// program (an installed plugin's run, a role run, the WASM discover runner).
// Supervisor state reports, demands for a host process and the begin of a
// session become items here, so that the steps of one run happen one at a
// time, in the order they were asked for, on the run's own loop task.
//
//   shell::wasmQueue q;
//   diag::StartTask("shell.externalLoop", [&] {
//     while (auto item = q.next()) (*item)();
//     done.close();
//   });
//   q.push([&] { begin(); });     // from any task
//   q.close();                    // pending items are dropped; the loop ends
//
// Thread safety: push and close from any task; next from exactly one loop
// task. Items run outside the queue's lock, so an item may push further
// items; they run after those already queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace sonavel::shell {

class wasmQueue {
 public:
  using Item = std::function<void()>;

  // Appends the item unless the queue is closed (then it is dropped without
  // notice); wakes one waiter in both cases.
  void push(Item item);
  // Waits for the oldest item. nullopt once the queue is closed, at once,
  // even when items were pending before the close.
  std::optional<Item> next();
  // Closes the queue, drops every pending item and wakes all waiters.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

// A completion signal: closed once, waited for by any number of tasks.
class doneSignal {
 public:
  void close();
  void wait();
  // Waits until closed or `ctx` ends. Errors: the context's.
  base::Result<void> wait(const base::Context& ctx);
  bool closed();

 private:
  std::mutex mu_;
  base::CondVar cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace sonavel::shell
