// The shared host pool: one multiplexed host process ("-protocol=2") whose
// channels serve up to 16 actors' supervisors at a time.
//
//   auto pool = pluginsupervisor::Pool::New(helperPath);   // program start-up
//   ... Config{.Pool = pool, ...} for each supervisor ...
//   pool->Close();                                          // program end
//
// No process runs until a supervisor opens the first channel; the process
// retires (its input closes) when its last channel closes, and the next open
// starts a new one. Killing the shared process for one channel ends every
// channel: the culprit's supervisor sees its own reason ("start-deadline",
// "load-deadline", "turn-deadline", "protocol"), the others "peer-exit"; a
// process that ends by itself gives every channel "shared-exit".
//
// A channel counts as taken until its "stop" frame is on the pipe, so the
// host never sees a 17th open channel. Shared processes are started from
// the pool's own long-lived thread: their parent-death signal is tied to the
// thread that forked them, and a supervisor's loop may end before the
// process should.
//
// Threads: any thread. Locks: the pool's, then the shared process's; the
// write lock alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace sonavel::pluginsupervisor {

class proc;
class shared;
struct procEvent;

inline const base::ErrorId ErrPoolClosed{"pluginsupervisor: pool closed"};
inline const base::ErrorId ErrNoChannel{"pluginsupervisor: no channel"};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A pool for the host program at `helperPath`. `clock` (null: the system
  // clock) runs the retirement's 2 s kill timer.
  static std::shared_ptr<Pool> New(std::string helperPath, base::Clock* clock = nullptr);
  // Close().
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Refuses further channels, retires the current process and waits for
  // every task of the pool (readers, reapers, retirements).
  void Close();
  // The current shared process's id, 0 when there is none.
  pid_t Pid() const;

  // ---- for the supervisor ----

  // Opens a channel; its forwarder is counted on `tasks` and hands events to
  // `deliver`. On ErrNoChannel, `waiter` (when given) is registered under the
  // same lock and called once, without locks, as soon as a channel may be
  // free; `waiterToken` names it for unwait. Errors: ErrPoolClosed,
  // ErrNoChannel, checkWith's and the spawn's errors.
  base::Result<std::shared_ptr<proc>> open(base::TaskGroup& tasks,
                                           std::function<void(procEvent)> deliver,
                                           base::Clock& clock, base::Duration killGrace,
                                           std::function<void()> waiter, uint64_t* waiterToken);
  // Forgets a registered waiter.
  void unwait(uint64_t token);
  // Closes a channel (from abandon and stop).
  void closeChannel(proc& p);
  // From a shared process's end procedure: it is no longer current.
  void ended(shared* sh);
  // Calls (and forgets) every registered waiter.
  void wakeWaiters();

 private:
  Pool(std::string path, base::Clock& clock);

  const std::string path_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<shared> current_;                    // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  uint64_t nextWaiter_ = 0;                            // guarded by mu_
  std::map<uint64_t, std::function<void()>> waiters_;  // guarded by mu_
  base::TaskGroup tasks_;
  base::WorkerPool spawner_;
};

}  // namespace sonavel::pluginsupervisor
