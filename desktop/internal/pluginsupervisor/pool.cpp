/*
 * Shares one host process among up to 16 channels, and starts, feeds and retires it. Opening a
 * channel spawns the process if none is current; a reader task then splits its output by channel
 * into bounded queues, and one forwarder per channel drains its queue into the supervisor's
 * callback. Outgoing frames go straight to the pipe under the write lock. When the output ends,
 * the reader waits for the process, detaches it from the pool, gives each channel still registered
 * an end event with a reason, and then wakes the callers waiting for a channel.
 */
#include "pluginsupervisor/pool.h"

#include <future>
#include <vector>

#include "pluginruntime/encode.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_io.h"
#include "pluginsupervisor/proc.h"

namespace sonavel::pluginsupervisor {

namespace {

constexpr size_t kMaxChannels = 16;
// Events that may wait on one channel. While frames flow the reader does not block on a slow
// channel, as that would hold up the others: a full queue kills the process with that channel as
// the culprit.
constexpr size_t kChannelQueue = 16;
constexpr auto kEndWait = std::chrono::seconds(2);
constexpr auto kRetireKill = std::chrono::seconds(2);
const std::vector<std::string> kArgs = {"-protocol=2"};

base::Error EndOfInput() {
  return pluginruntime::Refusal("frame", "F2", pluginruntime::ErrEndOfStream);
}

// Forwards a channel's events to its supervisor until the channel is let go
// or an end event has been handed on.
void forward(std::shared_ptr<proc> p, Deliver deliver) {
  for (;;) {
    base::Result<procEvent> ev = p->events->Pop(p->gone());
    if (!ev) return;
    bool end = static_cast<bool>(ev->err);
    deliver(std::move(*ev));
    if (end) return;
  }
}

}  // namespace

// ---- the shared process ----

void shared::write(uint32_t ch, std::string_view body) {
  std::scoped_lock lock(writeMu);
  // retire closes the input under this same lock, so the descriptor cannot close between the check
  // and the write. Frames sent after retirement are dropped.
  if (os->In() < 0) return;
  pluginruntime::FdWriter w(os->In());
  base::Ignore(pluginruntime::WriteMuxFrame(w, ch, body));
}

void shared::killFor(uint32_t ch, const std::string& why) {
  {
    std::scoped_lock lock(mu);
    // The first killer sets the reason and later ones only repeat the kill. Channel 0 stands for
    // the pipe as a whole, so after a frame stall every channel gets "shared-exit", even if one
    // channel's deadline fires just after.
    if (reason.empty()) {
      reason = why;
      culprit = ch;
    }
  }
  os->Kill();
}

void shared::retire(base::Clock& clock, base::TaskGroup& tasks) {
  {
    std::scoped_lock lock(writeMu);
    os->CloseIn();
  }
  std::shared_ptr<OSProc> host = os;
  base::Timer t = clock.AfterFunc(kRetireKill, [host] { host->Kill(); });
  // Counted on the pool's tasks, so Close waits until the process has exited, by itself or by the
  // kill 2 s after its input closed.
  tasks.Start("plugin.pool.retire", [host, t]() mutable {
    host->Exited().Wait();
    t.Stop();
  });
}

namespace {

// The reader of one shared process, then its end procedure.
void readShared(std::shared_ptr<shared> sh, base::files::Fd out, std::weak_ptr<Pool> pool,
                base::Clock& clock) {
  pluginruntime::FdReader in(out.Get());
  std::weak_ptr<shared> self = sh;
  pluginruntime::FrameReader reader{.R = &in,
                                    .OnStall =
                                        [self] {
                                          if (auto s = self.lock()) s->killFor(0, "frame-stall");
                                        },
                                    .Envelope = true,
                                    .Clock = &base::SystemClock()};
  for (;;) {
    base::Result<std::string> bytes = reader.Next(std::chrono::nanoseconds::zero());
    if (!bytes) {
      if (!base::Is(bytes.error(), pluginruntime::ErrEndOfStream)) sh->killFor(0, "protocol");
      break;
    }
    base::Result<pluginruntime::MuxFrame> mf = pluginruntime::SplitMuxFrame(*bytes);
    if (!mf) {
      sh->killFor(0, "protocol");
      break;
    }
    std::shared_ptr<proc> p;
    {
      std::scoped_lock lock(sh->mu);
      auto it = sh->channels.find(mf->Channel);
      if (it != sh->channels.end()) p = it->second;
    }
    if (!p) continue;  // a closed channel's late frames
    if (p->gone().Done()) continue;
    procEvent ev{.p = p, .body = std::string(mf->Body)};
    if (!p->events->TryPush(std::move(ev))) {
      // The channel may have been let go since the check above. Its forwarder then no longer
      // empties the queue, and a full queue is no reason to kill the others' process.
      if (!p->gone().Done()) sh->killFor(mf->Channel, "protocol");
    }
  }
  // Closed before the wait, so that a host still writing gets a broken pipe instead of blocking on
  // a full one until the kill.
  out.Reset();

  // The end procedure.
  {
    auto [waited, cancel] = base::WithTimeout(sh->os->Exited(), clock, kEndWait);
    waited.Wait();
    cancel();
  }
  if (!sh->os->Exited().Done()) {
    sh->os->Kill();
    sh->os->Exited().Wait();
  }
  std::shared_ptr<Pool> pl = pool.lock();
  // Must come before the swap below. open holds the pool's lock from its check until its channel
  // is in the map, so once this returns no channel can be added that the swap would miss.
  if (pl) pl->ended(sh.get());
  std::map<uint32_t, std::shared_ptr<proc>> taken;
  uint32_t culprit;
  std::string reason;
  {
    std::scoped_lock lock(sh->mu);
    sh->dead = true;
    taken.swap(sh->channels);
    culprit = sh->culprit;
    reason = sh->reason;
  }
  for (auto& [ch, p] : taken) {
    procEvent ev{.p = p, .err = EndOfInput()};
    // With channels 1, 2 and 3 and a "turn-deadline" on channel 2, channel 2 gets "turn-deadline"
    // while 1 and 3 get "peer-exit".
    if (culprit == 0) {
      ev.reason = "shared-exit";
    } else if (ch == culprit) {
      ev.reason = reason;
    } else {
      ev.reason = "peer-exit";
    }
    // Unlike frames, the end event waits for room in a full queue, since a forwarder that missed
    // it would not learn of the end. Letting the channel go ends the wait.
    base::Ignore(p->events->Push(p->gone(), std::move(ev)));
  }
  if (pl) pl->wakeWaiters();
}

}  // namespace

// ---- the pool ----

Pool::Pool(std::string path, base::Clock& clock)
    : path_(std::move(path)), clock_(clock), spawner_("plugin.pool", 1) {}

std::shared_ptr<Pool> Pool::New(std::string helperPath, base::Clock* clock) {
  return std::shared_ptr<Pool>(
      new Pool(std::move(helperPath), clock ? *clock : base::SystemClock()));
}

Pool::~Pool() { Close(); }

pid_t Pool::Pid() const {
  std::scoped_lock lock(mu_);
  return current_ ? current_->os->Pid() : 0;
}

base::Result<std::shared_ptr<proc>> Pool::open(base::TaskGroup& tasks,
                                               std::function<void(procEvent)> deliver,
                                               base::Clock& clock, base::Duration killGrace,
                                               std::function<void()> waiter,
                                               uint64_t* waiterToken) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrPoolClosed;
  if (current_) {
    std::scoped_lock sl(current_->mu);
    if (current_->dead || current_->channels.size() + current_->closing >= kMaxChannels) {
      // Registered before the pool's lock is released. closeChannel lowers its count first and
      // wakes afterwards under that lock, so a channel freed just after this refusal still wakes
      // the waiter.
      if (waiter) {
        uint64_t token = ++nextWaiter_;
        waiters_[token] = std::move(waiter);
        if (waiterToken) *waiterToken = token;
      }
      return ErrNoChannel;
    }
  } else {
    SONAVEL_RETURN_IF_ERROR(checkWith(path_));
    // Forked on the pool's own thread: the parent-death signal follows the
    // forking thread, which must outlive the process.
    std::promise<base::Result<std::shared_ptr<OSProc>>> started;
    // The pool's lock stays held through the spawn, so two first opens cannot start two processes.
    // The task refers to locals of this call, which is sound because get() waits for its result.
    auto fut = started.get_future();
    base::Result<void> submitted = spawner_.Submit(base::Context::Background(), [&] {
      started.set_value(OSProc::Spawn(path_, kArgs, kSharedMemLimit, tasks_));
    });
    if (!submitted) return submitted.error();
    base::Result<std::shared_ptr<OSProc>> os = fut.get();
    if (!os) return os.error();
    auto sh = std::make_shared<shared>();
    sh->pool = weak_from_this();
    sh->os = *os;
    current_ = sh;
    base::files::Fd out = sh->os->TakeOut();
    // Held weakly by the reader: a strong pointer would keep the destructor, and so Close, from
    // running while the process lives.
    std::weak_ptr<Pool> self = weak_from_this();
    base::Clock* c = &clock_;
    tasks_.Start("plugin.pool.reader",
                 [sh, fd = std::make_shared<base::files::Fd>(std::move(out)), self, c]() mutable {
                   readShared(sh, std::move(*fd), self, *c);
                 });
  }
  std::shared_ptr<shared> sh = current_;
  auto p = std::make_shared<proc>(clock, killGrace);
  p->sh = sh;
  p->events = std::make_shared<base::Queue<procEvent>>(kChannelQueue);
  {
    std::scoped_lock sl(sh->mu);
    // Numbers start at 1 and are not reused within a process, so a late frame of a closed channel
    // cannot reach its successor.
    p->channel = ++sh->next;
    sh->channels[p->channel] = p;
  }
  lock.unlock();
  tasks.Start("plugin.pool.forward", [p, deliver = std::move(deliver)] { forward(p, deliver); });
  return p;
}

// A waiter that wakeWaiters has already taken out is no longer in the map and may still be called
// after this returns.
void Pool::unwait(uint64_t token) {
  std::scoped_lock lock(mu_);
  waiters_.erase(token);
}

void Pool::closeChannel(proc& p) {
  std::shared_ptr<shared> sh = p.sh;
  if (!sh) return;
  bool registered = false;
  size_t remaining = 0;
  {
    std::scoped_lock lock(mu_, sh->mu);
    auto it = sh->channels.find(p.channel);
    // Not found when the end procedure has already emptied the map; no stop frame is sent then.
    if (it != sh->channels.end() && it->second.get() == &p) {
      registered = true;
      sh->channels.erase(it);
      ++sh->closing;
    }
    remaining = sh->channels.size();
    // Done under both locks, so no open can join a process that is about to retire.
    if (remaining == 0 && current_ == sh) current_.reset();
  }
  if (registered) {
    sh->write(p.channel, pluginruntime::EncodeStop());
    std::scoped_lock lock(sh->mu);
    --sh->closing;
  }
  if (remaining == 0) sh->retire(clock_, tasks_);
  wakeWaiters();
}

void Pool::ended(shared* sh) {
  std::scoped_lock lock(mu_);
  // By now current_ may be a newer process, which must stay.
  if (current_.get() == sh) current_.reset();
}

void Pool::wakeWaiters() {
  std::map<uint64_t, std::function<void()>> ws;
  {
    std::scoped_lock lock(mu_);
    ws.swap(waiters_);
  }
  // Called without the lock because a waiter may call open or unwait, which take it.
  for (auto& [token, fn] : ws) fn();
}

void Pool::Close() {
  std::shared_ptr<shared> sh;
  {
    std::scoped_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      sh = std::move(current_);
    }
  }
  if (sh) sh->retire(clock_, tasks_);
  wakeWaiters();
  // The spawner's thread has to outlive the processes it forked, so it closes only after the tasks
  // have seen them exit.
  base::Ignore(tasks_.Wait());
  spawner_.Close();
}

}  // namespace sonavel::pluginsupervisor
