// Inside the supervisor: one actor incarnation (`proc`) and what its readers
// deliver. Not for use outside pluginsupervisor.
//
// A proc owns a dedicated host process or is one channel of a shared pool
// process. It is live until abandon or stop (run once between them); after
// either its gone context has ended, its kill timer is stopped and its
// readers deliver nothing more. The kill reason is recorded once.
//
// Threads: the session, turn counter and incarnation belong to the
// supervisor's loop; the kill timer and reason are guarded by the proc's
// lock; write may be called from any thread (a pool channel's writes are
// serialised by the pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/queue.h"
#include "base/sync.h"
#include "pluginruntime/session.h"
#include "pluginsupervisor/hostproc.h"

namespace sonavel::pluginsupervisor {

class proc;
class Pool;
class shared;

// What a reader hands to the supervisor: a frame body, or the end of
// reading (err and reason set).
struct procEvent {
  std::shared_ptr<proc> p;
  std::string body;
  base::Error err;
  std::string reason;
};
// The supervisor's event queue; never blocks.
using Deliver = std::function<void(procEvent)>;

class proc : public std::enable_shared_from_this<proc> {
 public:
  proc(base::Clock& clock, base::Duration killGrace);
  ~proc();

  // Dedicated case.
  std::shared_ptr<OSProc> os;
  // Pooled case: the shared process, the channel and its 16-entry queue,
  // filled by the pool's reader.
  std::shared_ptr<shared> sh;
  uint32_t channel = 0;
  std::shared_ptr<base::Queue<procEvent>> events;

  pluginruntime::Session session;  // loop only
  uint64_t turns = 0;              // loop only: the last turn ID sent
  uint64_t incarnation = 0;        // loop only

  // Ends when the supervisor lets go of this incarnation.
  const base::Context& gone() const { return gone_; }
  base::Duration killGrace() const { return killGrace_; }

  // Writes a frame body; errors are not reported (the reader sees them).
  void write(std::string_view body);
  // The session's check as a frame from the desktop program, then write.
  // Errors: the session's refusal (nothing written).
  base::Result<void> send(std::string_view frame);
  // (Re)starts the kill timer: killFor(reason) after `d`.
  void arm(base::Duration d, std::string reason);
  void disarm();
  std::string killReason();
  // Records the reason (the first one wins), then kills the dedicated
  // process, or the shared process naming this channel as the culprit.
  void killFor(const std::string& reason);
  // Lets go at once: kill and close the input (dedicated), or close the
  // channel (pooled).
  void abandon();
  // Lets go in order: "stop", the end of input and up to `grace` for the
  // dedicated host to exit before it is killed; returns once it has been
  // collected. Pooled: the channel is closed (its "stop" is written).
  void stop(base::Duration grace);

 private:
  bool once();

  base::Clock& clock_;
  const base::Duration killGrace_;
  base::Context gone_;
  base::CancelFunc closeGone_;
  std::mutex mu_;
  base::Timer timer_;   // guarded by mu_
  std::string reason_;  // guarded by mu_
  std::atomic<bool> done_{false};
};

// One process of the shared pool.
class shared : public std::enable_shared_from_this<shared> {
 public:
  std::weak_ptr<Pool> pool;
  std::shared_ptr<OSProc> os;  // immutable after creation

  // Writes a channel envelope; errors are not reported.
  void write(uint32_t channel, std::string_view body);
  // Records the culprit (0: none) and the reason unless one is recorded,
  // then kills the process.
  void killFor(uint32_t channel, const std::string& reason);
  // Closes the input (the host ends every channel and exits), kills the
  // process 2 s later if it is still there; the wait is counted on `tasks`.
  void retire(base::Clock& clock, base::TaskGroup& tasks);

  std::mutex writeMu;
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<proc>> channels;  // guarded by mu
  uint32_t next = 0;                                   // guarded by mu
  // Channels removed whose "stop" is not yet on the pipe: still taken.
  uint32_t closing = 0;  // guarded by mu
  uint32_t culprit = 0;  // guarded by mu
  std::string reason;    // guarded by mu
  bool dead = false;     // guarded by mu
};

// The dedicated host's reader task: frames from `out` to `deliver` until
// reading ends (delivered as an error event with endReason) or the proc is
// let go.
void readDedicated(std::shared_ptr<proc> p, base::files::Fd out, Deliver deliver);

// Why reading a dedicated host ended: the recorded kill reason; "exit" at
// the end of input; else up to the proc's KillGrace for the host to exit
// ("exit"), or the reason recorded meanwhile, or "protocol".
std::string endReason(proc& p, const base::Error& err);

}  // namespace sonavel::pluginsupervisor
