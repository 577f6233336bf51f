#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "framework/audio/player.h"
#include "framework/audio/ring.h"

namespace sonavel::framework::audio {

namespace {

constexpr size_t kRingFrames = 8192;  // 170 ms at 48 kHz
constexpr size_t kPullFrames = 1024;
// What the server holds for the stream and how much it asks for at a time.
// A stream buffered seconds ahead needs no short latency, and each request
// wakes the server and this process: 50 ms requests cost the server a
// third of what 10 ms ones did. Longer ones would put the analysis tap, the
// position and an equalizer change further ahead of what is heard. Pause
// and seek act on the server's buffer directly (cork, flush) and a volume
// change rewrites it, so none of them waits for it to play out.
constexpr int kTargetMs = 150;
constexpr int kRequestMs = 50;
// What was given to the server lately, before the volume was applied: more
// than it ever holds, so a volume change can rewrite all it still holds.
constexpr size_t kHistoryFrames = 16384;  // 340 ms at 48 kHz
// How long the feeder sleeps with a full ring: the device callback wakes it
// once the ring is half empty, so this only bounds a wait nobody ends.
constexpr int kFullRingWaitMs = 1000;
// A rewrite starts this far behind what the server is about to read (it
// reads on while the rewrite travels), and glides to the new volume.
constexpr int kRewriteMarginMs = 20;
constexpr int kRewriteRampFrames = 240;
// How often a source that has no audio yet is asked again.
constexpr int kAwaitAudioMs = 2;

// A main loop with its context connecting (or connected) to the server,
// made before the player that takes it.
struct Connection {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  // A started loop and a context on its way to the server.
  static base::Result<Connection> Open() {
    Connection c;
    c.ml = pa_threaded_mainloop_new();
    if (!c.ml) return base::Errorf("{}: no main loop", ErrUnavailable);
    base::Error err;
    pa_threaded_mainloop_lock(c.ml);
    c.ctx = pa_context_new(pa_threaded_mainloop_get_api(c.ml), "Sonavel");
    if (!c.ctx) {
      err = base::Errorf("{}: no context", ErrUnavailable);
    } else if (pa_context_connect(c.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      err = base::Errorf("{}: {}", ErrUnavailable, pa_strerror(pa_context_errno(c.ctx)));
    }
    pa_threaded_mainloop_unlock(c.ml);
    if (!err && pa_threaded_mainloop_start(c.ml) < 0) {
      err = base::Errorf("{}: main loop did not start", ErrUnavailable);
    }
    if (err) {
      c.Free();
      return err;
    }
    return c;
  }
  // True while the context is connecting or ready.
  bool Usable() {
    if (!ml) return false;
    pa_threaded_mainloop_lock(ml);
    pa_context_state_t st = pa_context_get_state(ctx);
    pa_threaded_mainloop_unlock(ml);
    return PA_CONTEXT_IS_GOOD(st);
  }
  void Free() {
    if (!ml) return;
    pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_free(ml);
    ml = nullptr;
    ctx = nullptr;
  }
};

class PulsePlayer final : public Player {
 public:
  PulsePlayer(std::shared_ptr<Source> src, Hooks hooks, Connection ready = {})
      : src_(std::move(src)),
        hooks_(std::move(hooks)),
        rate_(src_->SampleRate()),
        ch_(std::max(1, src_->Channels())),
        len_(src_->Len()),
        gate_(dynamic_cast<StartGate*>(src_.get())),
        ring_(kRingFrames, ch_),
        history_(kHistoryFrames * static_cast<size_t>(ch_)),
        rewrite_(kHistoryFrames * static_cast<size_t>(ch_)) {
    held_ = gate_ != nullptr;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ready.ml) {
      Adopt(ready);
    } else {
      Connect();
    }
    auto [done, end] = base::WithCancel(base::Context::Background());
    feederDone_ = done;
    base::StartTask("audio.feeder", [this, end = end] {
      Feed();
      end();
    });
  }
  ~PulsePlayer() override { Close(); }

  void Play() override { SetPlaying(true); }
  void Pause() override { SetPlaying(false); }

  void SetVolume(double v) override {
    if (std::isnan(v)) v = 0;
    const float to = static_cast<float>(std::clamp(v, 0.0, 1.0));
    volume_.store(to, std::memory_order_relaxed);
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    Rewrite(to);
    pa_threaded_mainloop_unlock(ml_);
  }

  void Seek(std::chrono::nanoseconds d) override {
    int64_t frame = static_cast<int64_t>(static_cast<long double>(d.count()) * rate_ / 1e9L);
    frame = std::max<int64_t>(frame, 0);
    if (len_ >= 0) frame = std::min(frame, len_);
    seekTo_.store(frame, std::memory_order_release);
    Wake();
  }

  std::chrono::nanoseconds Position() override;
  void Close() override;

 private:
  static void ContextState(pa_context* c, void* self);
  static void StreamState(pa_stream* s, void* self);
  static void WriteRequest(pa_stream* s, size_t bytes, void* self);
  static void Drained(pa_stream* s, int ok, void* self);

  void Connect();
  void Adopt(Connection c);
  void CreateStream();  // mainloop lock held
  void ApplyCork();     // mainloop lock held
  void SetHeld(bool held);
  size_t Pull(std::span<float> buf, bool& ended);
  void FillDevice(size_t bytes) noexcept;                 // mainloop lock held
  void Rewrite(float to);                                 // mainloop lock held
  void Remember(std::span<const float> frames) noexcept;  // mainloop lock held
  void Ramp(std::span<float> frames, float from, float to) const noexcept;
  void SetPlaying(bool on);
  void Fail(base::Error err);
  void Wake() noexcept;
  void Feed();
  void HandleSeek(int64_t frame);
  void Kick();
  bool StreamReady() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  // Immutable after construction.
  const std::shared_ptr<Source> src_;
  const Hooks hooks_;
  const int rate_, ch_;
  const int64_t len_;
  StartGate* const gate_;  // the source's, or null
  int wakeFd_ = -1;

  FrameRing ring_;  // producer: feeder; consumer: callbacks under the mainloop lock
  std::atomic<float> volume_{1.0f};  // any thread; read by the device callback
  float gain_ = 1.0f;                // of the last frame given to the server (mainloop lock)
  // Guarded by the mainloop lock: the frames given to the server since the
  // last flush, before the volume (frame f at f mod kHistoryFrames), and
  // room to rewrite them.
  std::vector<float> history_, rewrite_;
  std::atomic<int64_t> seekTo_{-1};  // posted seek, -1 none
  std::atomic<bool> stop_{false};
  std::atomic<bool> starved_{false};  // the device asked for more than the ring held
  std::atomic<bool> drained_{false};
  std::atomic<bool> failed_{false};
  std::once_flag closeOnce_;

  std::mutex errMu_;
  base::Error err_;  // guarded by errMu_

  // Guarded by the mainloop lock.
  pa_threaded_mainloop* ml_ = nullptr;  // immutable after Connect
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_operation* drainOp_ = nullptr;
  bool closing_ = false;
  bool wantPlay_ = false;
  // Corked until the source has audio (a source with a StartGate only), so
  // the server neither plays silence for it nor starts before the first
  // real block is buffered.
  bool held_ = false;
  bool corked_ = false;  // what the server was last told
  int64_t base_ = 0;     // source frame at the last flush
  int64_t written_ = 0;  // frames given to the server since then
  uint64_t epoch_ = 0;   // flushes so far; a drain of an older epoch is stale
  uint64_t drainEpoch_ = 0;

  base::Context feederDone_;  // ends when the feeder has returned
};

void PulsePlayer::Wake() noexcept {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void PulsePlayer::Fail(base::Error err) {
  {
    std::scoped_lock lock(errMu_);
    if (failed_.load()) return;
    err_ = std::move(err);
  }
  failed_.store(true, std::memory_order_release);
  Wake();
}

void PulsePlayer::Connect() {
  base::Result<Connection> c = Connection::Open();
  if (!c) {
    Fail(c.error());
    return;
  }
  Adopt(*c);
}

// A connection made ahead: its context may be ready already, or become so
// on the loop's thread, which takes the same lock.
void PulsePlayer::Adopt(Connection c) {
  ml_ = c.ml;
  pa_threaded_mainloop_lock(ml_);
  ctx_ = c.ctx;
  pa_context_set_state_callback(ctx_, &PulsePlayer::ContextState, this);
  ContextState(ctx_, this);
  pa_threaded_mainloop_unlock(ml_);
}

void PulsePlayer::ContextState(pa_context* c, void* p) {
  auto* self = static_cast<PulsePlayer*>(p);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      self->CreateStream();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      if (!self->closing_) {
        self->Fail(base::Errorf("{}: {}", ErrUnavailable, pa_strerror(pa_context_errno(c))));
      }
      break;
    default:
      break;
  }
}

void PulsePlayer::CreateStream() {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate_), static_cast<uint8_t>(ch_)};
  stream_ = pa_stream_new(ctx_, "playback", &spec, nullptr);
  if (!stream_) {
    Fail(base::Errorf("{}: {}", ErrUnavailable, pa_strerror(pa_context_errno(ctx_))));
    return;
  }
  pa_stream_set_state_callback(stream_, &PulsePlayer::StreamState, this);
  pa_stream_set_write_callback(stream_, &PulsePlayer::WriteRequest, this);
  const uint32_t frameBytes = static_cast<uint32_t>(ch_) * sizeof(float);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(rate_ * kTargetMs / 1000) * frameBytes;
  attr.minreq = static_cast<uint32_t>(rate_ * kRequestMs / 1000) * frameBytes;
  // The server's first request can be smaller than its default start
  // threshold, and it asks for nothing more until it starts: start as soon as
  // one request period is buffered.
  attr.prebuf = attr.minreq;
  attr.fragsize = static_cast<uint32_t>(-1);
  int flags =
      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY;
  corked_ = !wantPlay_ || held_;
  if (corked_) flags |= PA_STREAM_START_CORKED;
  if (pa_stream_connect_playback(stream_, nullptr, &attr, static_cast<pa_stream_flags_t>(flags),
                                 nullptr, nullptr) < 0) {
    Fail(base::Errorf("{}: {}", ErrUnavailable, pa_strerror(pa_context_errno(ctx_))));
  }
}

void PulsePlayer::StreamState(pa_stream* s, void* p) {
  auto* self = static_cast<PulsePlayer*>(p);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      self->ApplyCork();  // a pause, play or hold asked while connecting
      self->Wake();
      break;
    case PA_STREAM_FAILED:
      if (!self->closing_) {
        self->Fail(base::Errorf("{}: {}", ErrUnavailable,
                                pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
      }
      break;
    default:
      break;
  }
}

void PulsePlayer::WriteRequest(pa_stream*, size_t bytes, void* p) {
  static_cast<PulsePlayer*>(p)->FillDevice(bytes);
}

void PulsePlayer::Drained(pa_stream*, int ok, void* p) {
  auto* self = static_cast<PulsePlayer*>(p);
  if (self->drainOp_) {
    pa_operation_unref(self->drainOp_);
    self->drainOp_ = nullptr;
  }
  if (ok && self->drainEpoch_ == self->epoch_) {
    self->drained_.store(true, std::memory_order_release);
    self->Wake();
  }
}

// The device callback (and the feeder's kick, under the same lock): copies
// from the ring into the server's buffer and applies the volume. No lock of
// ours, no allocation of ours.
void PulsePlayer::FillDevice(size_t bytes) noexcept {
  const size_t frameBytes = static_cast<size_t>(ch_) * sizeof(float);
  size_t want = bytes / frameBytes, avail = ring_.Buffered();
  if (avail < want) starved_.store(true, std::memory_order_relaxed);
  size_t left = std::min(want, avail);
  const float target = volume_.load(std::memory_order_relaxed);
  while (left > 0) {
    void* data = nullptr;
    size_t n = left * frameBytes;
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || data == nullptr) break;
    size_t frames = std::min(left, n / frameBytes);
    if (frames == 0) {
      pa_stream_cancel_write(stream_);
      break;
    }
    float unity = 1.0f;
    std::span<float> out(static_cast<float*>(data), frames * static_cast<size_t>(ch_));
    size_t got = ring_.Pop(out, unity, 1.0f);
    out = out.first(got * static_cast<size_t>(ch_));
    Remember(out);
    Ramp(out, gain_, target);
    if (got > 0) gain_ = target;
    pa_stream_write(stream_, data, got * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    written_ += static_cast<int64_t>(got);
    left -= got;
    if (got < frames) break;
  }
  if (ring_.Buffered() < ring_.Capacity() / 2) Wake();
}

// Keeps the frames about to be given to the server (at written_) in the
// history, before the volume is applied.
void PulsePlayer::Remember(std::span<const float> frames) noexcept {
  const size_t ch = static_cast<size_t>(ch_);
  // Frame i goes to (written_ + i) mod kHistoryFrames: only the last
  // kHistoryFrames of them stay, in at most two pieces around the end.
  const size_t total = frames.size() / ch, n = std::min(total, kHistoryFrames);
  const float* src = frames.data() + (total - n) * ch;
  const size_t at =
      static_cast<size_t>((static_cast<uint64_t>(written_) + (total - n)) % kHistoryFrames);
  const size_t first = std::min(n, kHistoryFrames - at);
  std::copy_n(src, first * ch, history_.begin() + static_cast<ptrdiff_t>(at * ch));
  std::copy_n(src + first * ch, (n - first) * ch, history_.begin());
}

// Multiplies frame j of n by a gain moving linearly from `from` to `to`,
// reaching it on the last frame.
void PulsePlayer::Ramp(std::span<float> frames, float from, float to) const noexcept {
  if (from == to && to == 1.0f) return;  // full volume: the frames as they are
  const size_t ch = static_cast<size_t>(ch_), n = frames.size() / ch;
  for (size_t j = 0; j < n; ++j) {
    float g =
        from == to ? to : from + (to - from) * static_cast<float>(j + 1) / static_cast<float>(n);
    for (size_t c = 0; c < ch; ++c) frames[j * ch + c] *= g;
  }
}

// A volume change reaches what the server already holds: the frames it has
// not read yet (but for a margin) are written again over themselves with
// the new volume, gliding into it over 5 ms, and the server plays them in
// place of the old ones. Only the sink's own small buffer keeps the old
// volume. Without timing from the server yet, the change waits for the next
// frames, as before.
void PulsePlayer::Rewrite(float to) {
  if (!StreamReady() || gain_ == to) return;
  const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
  pa_usec_t lat = 0;
  int negative = 0;
  if (!ti || pa_stream_get_latency(stream_, &lat, &negative) != 0 || negative) return;
  int64_t unreadUs = static_cast<int64_t>(lat) - static_cast<int64_t>(ti->sink_usec) -
                     int64_t{kRewriteMarginMs} * 1000;
  int64_t n = unreadUs * rate_ / 1'000'000;
  n = std::min({n, written_, static_cast<int64_t>(kHistoryFrames)});
  if (n <= kRewriteRampFrames) return;
  const size_t ch = static_cast<size_t>(ch_);
  for (int64_t i = 0; i < n; ++i) {
    uint64_t f = static_cast<uint64_t>(written_ - n + i);
    std::copy_n(history_.begin() + static_cast<ptrdiff_t>(f % kHistoryFrames * ch), ch,
                rewrite_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * ch));
  }
  std::span<float> out(rewrite_.data(), static_cast<size_t>(n) * ch);
  Ramp(out.first(kRewriteRampFrames * ch), gain_, to);
  Ramp(out.subspan(kRewriteRampFrames * ch), to, to);
  const size_t bytes = out.size() * sizeof(float);
  pa_stream_write(stream_, out.data(), bytes, nullptr, -static_cast<int64_t>(bytes),
                  PA_SEEK_RELATIVE);
  gain_ = to;
}

void PulsePlayer::ApplyCork() {
  const bool want = !wantPlay_ || held_;
  if (StreamReady() && corked_ != want) {
    corked_ = want;
    pa_operation_unref(pa_stream_cork(stream_, corked_ ? 1 : 0, nullptr, nullptr));
  }
}

void PulsePlayer::SetPlaying(bool on) {
  if (!ml_) return;
  pa_threaded_mainloop_lock(ml_);
  wantPlay_ = on;
  ApplyCork();
  pa_threaded_mainloop_unlock(ml_);
}

void PulsePlayer::SetHeld(bool held) {
  if (!ml_) return;
  pa_threaded_mainloop_lock(ml_);
  held_ = held;
  ApplyCork();
  pa_threaded_mainloop_unlock(ml_);
}

std::chrono::nanoseconds PulsePlayer::Position() {
  int64_t heard = 0;
  if (ml_) {
    pa_threaded_mainloop_lock(ml_);
    int64_t played = written_;
    pa_usec_t lat = 0;
    int negative = 0;
    // Once drained, everything written has been played; the server's latency
    // estimate (interpolated between its timing updates) is not needed then.
    if (!drained_.load(std::memory_order_acquire) && StreamReady() &&
        pa_stream_get_latency(stream_, &lat, &negative) == 0 && !negative) {
      played -= static_cast<int64_t>(lat * static_cast<uint64_t>(rate_) / 1000000);
    }
    heard = base_ + std::clamp<int64_t>(played, 0, written_);
    pa_threaded_mainloop_unlock(ml_);
  }
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<long double>(heard) * 1e9L / rate_));
}

void PulsePlayer::Kick() {
  if (!starved_.exchange(false) || !ml_) return;
  pa_threaded_mainloop_lock(ml_);
  if (StreamReady()) {
    size_t bytes = pa_stream_writable_size(stream_);
    if (bytes != static_cast<size_t>(-1)) FillDevice(bytes);
  }
  pa_threaded_mainloop_unlock(ml_);
}

void PulsePlayer::HandleSeek(int64_t frame) {
  // The source moves first: a seek it refuses leaves playback as it was.
  if (src_->SetPosition(frame)) return;
  pa_threaded_mainloop_lock(ml_);
  ring_.Clear();
  if (StreamReady()) pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
  base_ = frame;
  written_ = 0;
  ++epoch_;
  drained_.store(false);
  pa_threaded_mainloop_unlock(ml_);
}

// One pull of the source into the ring, handed on to the server at once.
size_t PulsePlayer::Pull(std::span<float> buf, bool& ended) {
  base::io::ReadResult r = src_->Read(buf);
  size_t frames = r.n / static_cast<size_t>(ch_);
  ring_.Push(std::span<const float>(buf.data(), frames * static_cast<size_t>(ch_)));
  if (r.err) ended = true;
  Kick();
  return frames;
}

// The feeder: pulls the source into the ring, handles seeks, and ends the
// stream once the source has ended and everything was played.
//
// A source with a StartGate is not pulled until it has audio, and the stream
// stays held (corked) until then: the first real block reaches the server at
// once instead of queueing behind silence, and the server starts the stream
// with it. The same holds after every seek. Once playing, a source that runs
// dry pads with silence itself, and the ring rides out short gaps.
void PulsePlayer::Feed() {
  std::vector<float> buf(kPullFrames * static_cast<size_t>(ch_));
  bool ended = false, drainAsked = false, endCalled = false, failReported = false;
  uint64_t seenEpoch = 0;
  bool awaitingAudio = gate_ != nullptr;
  while (!stop_.load(std::memory_order_acquire)) {
    int waitMs = 100;
    if (failed_.load(std::memory_order_acquire)) {
      if (!failReported) {
        failReported = true;
        base::Error err;
        {
          std::scoped_lock lock(errMu_);
          err = err_;
        }
        if (hooks_.onFailure) hooks_.onFailure(err);
      }
    } else if (int64_t seek = seekTo_.exchange(-1); seek >= 0 && ml_) {
      HandleSeek(seek);
      pa_threaded_mainloop_lock(ml_);
      if (epoch_ != seenEpoch) {  // the seek took: audio flows again
        seenEpoch = epoch_;
        ended = drainAsked = false;
        awaitingAudio = gate_ != nullptr;
        held_ = awaitingAudio;
        ApplyCork();
      }
      pa_threaded_mainloop_unlock(ml_);
      continue;
    } else if (!ended && awaitingAudio) {
      if (gate_->AudioReady()) {
        awaitingAudio = false;
        // Buffered while held, so it plays the moment the hold ends: the
        // server's start threshold (one request period) at least, or the
        // woken sink plays silence until the next pulls arrive.
        const size_t start = static_cast<size_t>(rate_) * kRequestMs / 1000;
        for (size_t pulled = 0; !ended && pulled < start && ring_.Free() >= kPullFrames;) {
          const size_t frames = Pull(buf, ended);
          if (frames == 0) break;
          pulled += frames;
        }
        SetHeld(false);
        continue;
      }
      waitMs = kAwaitAudioMs;
    } else if (!ended && ring_.Free() >= kPullFrames) {
      size_t frames = Pull(buf, ended);
      if (frames > 0 || ended) continue;
    } else if (!ended) {
      // Full: the device callback wakes the feeder when there is room.
      waitMs = kFullRingWaitMs;
    } else if (ended && !drainAsked && ring_.Buffered() == 0 && ml_) {
      pa_threaded_mainloop_lock(ml_);
      if (StreamReady()) {
        drainEpoch_ = epoch_;
        drainOp_ = pa_stream_drain(stream_, &PulsePlayer::Drained, this);
        drainAsked = true;
      }
      pa_threaded_mainloop_unlock(ml_);
      if (drainAsked) continue;
    } else if (drainAsked && !endCalled && drained_.load(std::memory_order_acquire)) {
      endCalled = true;
      if (hooks_.onEnd) hooks_.onEnd();
      continue;
    }
    pollfd pfd{wakeFd_, POLLIN, 0};
    if (poll(&pfd, 1, waitMs) > 0) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
  }
}

void PulsePlayer::Close() {
  std::call_once(closeOnce_, [this] {
    stop_.store(true, std::memory_order_release);
    Wake();
    feederDone_.Wait();
    if (ml_) {
      pa_threaded_mainloop_lock(ml_);
      closing_ = true;
      if (drainOp_) {
        pa_operation_cancel(drainOp_);
        pa_operation_unref(drainOp_);
        drainOp_ = nullptr;
      }
      if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
      }
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    base::Ignore(src_->Close());
  });
}

class PulseBackendImpl final : public Backend {
 public:
  std::unique_ptr<Player> NewPlayer(std::shared_ptr<Source> src, Hooks hooks) override {
    Connection c;
    {
      std::scoped_lock lock(mu_);
      c = std::exchange(spare_, Connection{});
    }
    // One that lost its server meanwhile is no better than a new one.
    if (c.ml && !c.Usable()) c.Free();
    return std::make_unique<PulsePlayer>(std::move(src), std::move(hooks), c);
  }

  void Prepare() override {
    {
      std::scoped_lock lock(mu_);
      if (spare_.ml || preparing_) return;
      preparing_ = true;
    }
    base::StartTask("audio.prepare", [this] {
      // A connection that fails here fails again, with its reason, as the
      // next player's own.
      Connection c = Connection::Open().value_or(Connection{});
      {
        std::scoped_lock lock(mu_);
        preparing_ = false;
        if (!spare_.ml) spare_ = std::exchange(c, Connection{});
      }
      c.Free();
    });
  }

 private:
  std::mutex mu_;
  Connection spare_;        // guarded by mu_
  bool preparing_ = false;  // guarded by mu_
};

}  // namespace

Backend& PulseBackend() {
  // Never destroyed: a connection made ahead may still be opening on its
  // task when the program ends, and the server drops an unused one with
  // the process.
  static PulseBackendImpl* backend = new PulseBackendImpl;
  return *backend;
}

}  // namespace sonavel::framework::audio
