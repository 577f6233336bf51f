/*
 * Feeds the built-in AAC fragment to a decoder and judges the PCM that comes out. AAC starts
 * DecodeFragment on a task and waits on a shared Slot until the result arrives or the context
 * ends. DecodeWith writes the whole input, closes it, then reads to the end of the stream; Failed
 * turns an error on that path into a missing status.
 */
#include "platform/probe/probe.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task.h"

namespace sonavel::platform::probe {

namespace {

constexpr int kWantRate = 44100, kWantChannels = 1;
// A quarter of a second: 11,025 / 44,100 = 0.25.
constexpr int64_t kWantFrames = 11025;
constexpr int kMaxIdle = 1000;

Result Failed(base::Error err) {
  Result r;
  r.Status = Status::kMissing;
  // The hint is copied out before the error is moved, because m points into err.
  if (const auto* m = base::As<ComponentMissingError>(err)) r.Hint = m->Hint;
  r.Err = std::move(err);
  return r;
}

Result DecodeWith(Decoder& d) {
  std::span<const std::byte> in = Fragment();
  if (base::io::ReadResult w = d.Write(in); w.err) return Failed(w.err);
  if (base::Error e = d.CloseWrite()) return Failed(e);
  std::vector<float> buf(4096);
  int64_t frames = 0;
  int idle = 0;
  for (;;) {
    base::io::ReadResult r = d.Read(buf);
    int ch = d.Format().Channels;
    // Samples are interleaved, so 4096 of them in stereo are 2048 frames. The check avoids
    // dividing by zero while no channel count is known, and counting before the end test keeps
    // samples that arrive with the end.
    if (ch > 0) frames += static_cast<int64_t>(r.n) / ch;
    if (base::io::IsEOF(r.err)) break;
    if (r.err) return Failed(r.err);
    // idle is not reset by a read that gives data, so it counts empty reads over the whole decode;
    // the 1001st ends it.
    if (r.n == 0 && ++idle > kMaxIdle) {
      return Failed(base::Error::New("probe: the decoder gives no PCM and no end of stream"));
    }
  }
  platform::Format f = d.Format();
  if (f.SampleRate == kWantRate && f.Channels == kWantChannels && frames >= kWantFrames) return {};
  return Failed(base::Error::New(
      fmt::format("probe: decoded {} frames at {} Hz, {} channels; want ≥ {} at {} Hz, {} channels",
                  frames, f.SampleRate, f.Channels, kWantFrames, kWantRate, kWantChannels)));
}

Result DecodeFragment(const Opener& open) {
  base::Result<std::unique_ptr<Decoder>> d = open();
  if (!d) return Failed(d.error());
  Result r = DecodeWith(**d);
  // Runs after a failed decode as well as a good one.
  base::Ignore((*d)->Close());
  return r;
}

// The one-slot result queue, shared by the waiter and the decode task.
struct Slot {
  std::mutex mu;
  base::CondVar ready;
  std::optional<Result> result;  // guarded by mu
};

}  // namespace

std::string_view String(Status s) noexcept {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kMissing:
      return "missing";
    default:
      return "unknown";
  }
}

Result AAC(const base::Context& ctx, Opener open) {
  // Shared ownership, because the waiter may return at its deadline while the task still has to
  // store its result.
  auto slot = std::make_shared<Slot>();
  base::StartTask("probe.aac", [slot, open = std::move(open)] {
    Result r = DecodeFragment(open);
    // Taken after decoding, so a slow decoder does not hold the lock the waiter needs to return.
    std::scoped_lock lock(slot->mu);
    slot->result = std::move(r);
    slot->ready.NotifyAll();
  });
  std::unique_lock lock(slot->mu);
  base::Result<void> waited = slot->ready.Wait(ctx, lock, [&] { return slot->result.has_value(); });
  // A result that is already there wins, even if the context ended at the same moment.
  if (slot->result) return *slot->result;
  Result r;
  r.Status = Status::kUnknown;
  r.Err = waited ? ctx.Err() : waited.error();
  return r;
}

}  // namespace sonavel::platform::probe
