#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/queue.h"
#include "base/sync.h"
#include "host.h"
#include "pluginruntime/error.h"
#include "pluginruntime/protocol.h"
#include "sandbox.h"

namespace sonavel::hostprogram {

namespace {

struct Channel {
  explicit Channel(uint32_t channel) : id(channel) {}
  const uint32_t id;
  // Frame bodies waiting for the channel's task. Closed when the task ends:
  // the closed queue is the channel's done signal.
  base::Queue<std::string> in{kChannelQueue};
};

class Mux {
 public:
  Mux(const base::Context& ctx, pluginruntime::ByteWriter& out, const Options& opts)
      : tasks_(ctx), out_(out), opts_(opts) {}

  // Reads envelope frames and hands them to their channels until the input
  // ends or the process must end; then ends every channel and waits for it.
  int Serve(pluginruntime::FrameReader& reader);

 private:
  enum class Route { kQueued, kDropped, kFail };
  int ReadLoop(pluginruntime::FrameReader& reader);
  Route Dispatch(uint32_t id, std::string_view body);
  std::shared_ptr<Channel> Open(uint32_t id);
  void ServeChannel(Channel& ch);
  void RunSession(Channel& ch, Helper& h);
  base::Result<void> Write(uint32_t id, std::string_view body);

  base::TaskGroup tasks_;  // its context is the multiplexer's
  pluginruntime::ByteWriter& out_;
  const Options opts_;

  std::mutex writeMu_;  // serialises frames on the output

  std::mutex mu_;  // guards the three below; never held while a frame is handled or written
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  std::set<uint32_t> stopping_;  // open channels already sent "stop"
  std::set<uint32_t> ended_;
};

int Mux::Serve(pluginruntime::FrameReader& reader) {
  int status = kExitFailure;
  try {
    status = ReadLoop(reader);
  } catch (...) {
    // Only an exception can be caught; the process ends with status 2 once
    // its channels have.
  }
  tasks_.Cancel();  // aborts guest calls in progress too
  base::Ignore(tasks_.Wait());
  return status;
}

int Mux::ReadLoop(pluginruntime::FrameReader& reader) {
  for (;;) {
    base::Result<std::string> payload = reader.Next(std::chrono::nanoseconds::zero());
    if (!payload) {
      return base::Is(payload.error(), pluginruntime::ErrEndOfStream) ? kExitOK : kExitFailure;
    }
    auto frame = pluginruntime::SplitMuxFrame(*payload);
    if (!frame || Dispatch(frame->Channel, frame->Body) == Route::kFail) return kExitFailure;
  }
}

// A "stop" frame, told cheaply: only a short body can be one.
bool IsStop(std::string_view body) {
  if (body.size() > 256) return false;
  auto f = pluginruntime::CheckFrame(pluginruntime::Direction::kMain, body);
  return f && f->Kind == "stop";
}

Mux::Route Mux::Dispatch(uint32_t id, std::string_view body) {
  const bool stop = IsStop(body);
  std::shared_ptr<Channel> ch;
  {
    std::scoped_lock lock(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) {
      ch = it->second;
      // The desktop program's pool sends "stop" on a channel it closes and
      // may open another at once. The stopped channel's task can still be
      // finishing; counting it would end the whole process for a 17th
      // channel that is not there.
      if (stop) stopping_.insert(id);
    } else if (ended_.contains(id)) {
      return Route::kDropped;
    } else if (channels_.size() - stopping_.size() >= kMaxChannels) {
      return Route::kFail;
    }
  }
  if (!ch) {
    auto hello = pluginruntime::CheckFrame(pluginruntime::Direction::kMain, body);
    if (!hello || hello->Kind != "hello") return Route::kFail;
    ch = Open(id);
  }
  auto pushed = ch->in.TryPush(std::string(body));
  if (pushed) return Route::kQueued;
  // A closed queue: the channel's task has ended since the lookup.
  return base::Is(pushed.error(), base::ErrQueueClosed) ? Route::kDropped : Route::kFail;
}

std::shared_ptr<Channel> Mux::Open(uint32_t id) {
  auto ch = std::make_shared<Channel>(id);
  {
    std::scoped_lock lock(mu_);
    channels_[id] = ch;
  }
  tasks_.Start("host.channel", [this, ch] { ServeChannel(*ch); });
  return ch;
}

void Mux::ServeChannel(Channel& ch) {
  try {
    Helper h(
        tasks_.Ctx(), [this, id = ch.id](std::string_view body) { return Write(id, body); }, opts_);
    try {
      RunSession(ch, h);
    } catch (...) {
      // Only an exception can be caught here; a signal raised by a fault in
      // the interpreter or the host ends the whole process.
      h.Unexpected();
    }
    h.Close();
  } catch (...) {
    // Closing failed as well: nothing more can be said on this channel.
  }
  {
    std::scoped_lock lock(mu_);
    channels_.erase(ch.id);
    stopping_.erase(ch.id);
    ended_.insert(ch.id);
  }
  ch.in.Close();
  ReleaseFreedMemory();
}

void Mux::RunSession(Channel& ch, Helper& h) {
  const base::Context& muxCtx = tasks_.Ctx();
  for (;;) {
    base::Context wait = muxCtx;
    base::CancelFunc stopWaiting;
    if (h.TransferOpen()) {
      std::tie(wait, stopWaiting) = base::WithTimeout(muxCtx, *opts_.clock, kTransferIdle);
    }
    base::Result<std::string> body = ch.in.Pop(wait);
    stopWaiting();
    if (!body) {
      // The multiplexer ending wins over a transfer that also went quiet;
      // either way the queue is never closed while this task runs.
      if (!muxCtx.Done() && base::Is(body.error(), base::ErrDeadlineExceeded)) {
        h.Fatal(pluginruntime::Refusal("frame", "F2"));
      }
      return;
    }
    if (h.Handle(*body).done) return;
  }
}

base::Result<void> Mux::Write(uint32_t id, std::string_view body) {
  std::scoped_lock lock(writeMu_);
  return pluginruntime::WriteMuxFrame(out_, id, body);
}

}  // namespace

int RunMux(const base::Context& ctx, pluginruntime::ByteReader& in, pluginruntime::ByteWriter& out,
           std::chrono::nanoseconds partial, std::function<void()> onStall, const Options& opts) {
  pluginruntime::FrameReader reader{.R = &in,
                                    .Partial = partial,
                                    .OnStall = std::move(onStall),
                                    .Envelope = true,
                                    .Clock = opts.clock};
  Mux mux(ctx, out, opts);
  return mux.Serve(reader);
}

}  // namespace sonavel::hostprogram
