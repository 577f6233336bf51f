// The shell's serial write queue: every write of the shell to the library
// store and to its state files runs on one background task ("shell.writeQueue"),
// one job at a time, in the order asked. Callers hand a job over and return
// at once (Do), or wait for its error (DoErr); the quit sequence waits for
// everything asked before (Flush).
//
//   auto writes = shell::newWriteQueue();
//   writes->Do([store, order] { (void)store->SetSetting("recentStations", order); });
//   base::Error err = writes->DoErr([&] { return save(path, bytes); });
//   writes->Flush();
//
// Rules: a job never waits for the UI thread (it posts there instead), so
// Flush at quit and a DoErr from the UI thread can never deadlock; DoErr and
// Flush are never called from a job (the caller would wait for a job queued
// behind itself). A job's error is the job's business: Do drops it. A job
// that throws ends the program through the task's crash record.
//
// Thread safety: any thread may call Do, DoErr and Flush. Jobs run strictly
// one after another, so they need no locking against each other.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace sonavel::shell {

// DoErr after Close.
inline const base::ErrorId ErrWriteQueueClosed{"shell: write queue closed"};

class writeQueue {
 public:
  writeQueue();
  // CloseAndWait.
  ~writeQueue();
  writeQueue(const writeQueue&) = delete;
  writeQueue& operator=(const writeQueue&) = delete;

  // Appends the job; dropped silently after Close.
  void Do(std::function<void()> job);
  // Runs the job on the queue and returns its error (none when it
  // succeeds). After Close: ErrWriteQueueClosed without running it.
  base::Error DoErr(std::function<base::Error()> job);
  // Returns when every job appended before the call has run; at once when
  // the queue is closed.
  void Flush();
  // Refuses later jobs; those already queued still run, then the task ends.
  void Close();
  // Close, then waits until the task ran what was queued and ended; its
  // owner calls it before it frees what the jobs reach. Never from a job.
  void CloseAndWait();
  // Close was called: the owner is ending (a job may look).
  bool Closed() const;

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cond;
    std::deque<std::function<void()>> jobs;  // guarded by mu
    bool closed = false;                     // guarded by mu
    bool ended = false;                      // guarded by mu: the task has returned
  };
  static void run(const std::shared_ptr<state>& s);
  // Appends under the lock unless closed; false when closed.
  bool push(std::function<void()> job);

  std::shared_ptr<state> s_;
};

// A new queue with its task started.
std::unique_ptr<writeQueue> newWriteQueue();

}  // namespace sonavel::shell
