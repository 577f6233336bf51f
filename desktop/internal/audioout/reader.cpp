// The real-time reader: runs on the player's playback thread. No locks, no
// allocation, no waiting; trouble is reported through counters.
#include <chrono>
#include <cmath>
#include <thread>

#include "audioout/source.h"

namespace sonavel::audioout {

namespace {
constexpr int kFadeFrames = 240;  // 5 ms at 48 kHz
// Must equal the size of Timeline's `m_` and `c_` arrays, since each index is taken modulo this
// value.
constexpr int64_t kSlots = 256;
}  // namespace

// ---- Timeline ----

void Timeline::Append(int64_t out, int64_t content) noexcept {
  uint64_t s = seq_.load(std::memory_order_relaxed);
  // An odd sequence number marks a write in progress. The release fence keeps the slot stores from
  // becoming visible ahead of it, and the final release store makes the number even again. Plain
  // load-then-store steps are enough because there is one writer.
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  int64_t n = n_.load(std::memory_order_relaxed);
  m_[n % kSlots].store(out, std::memory_order_relaxed);
  c_[n % kSlots].store(content, std::memory_order_relaxed);
  n_.store(n + 1, std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

void Timeline::Reset(int64_t out, int64_t content) noexcept {
  uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  m_[0].store(out, std::memory_order_relaxed);
  c_[0].store(content, std::memory_order_relaxed);
  // Older slots keep their values, but a count of 1 hides them from Lookup.
  n_.store(1, std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

// The newest entry at or before x gives its content frame, interpolated
// toward the next newer entry; the newest is never extrapolated; before
// every kept entry, the oldest kept one answers.
int64_t Timeline::Lookup(int64_t x) const noexcept {
  int64_t n = n_.load(std::memory_order_relaxed);
  if (n <= 0) return 0;
  // Once the ring has wrapped, older entries are overwritten: with n = 300, entries 44 to 299
  // remain.
  int64_t oldest = n - std::min(n, kSlots);
  for (int64_t k = n - 1; k >= oldest; --k) {
    int64_t o1 = m_[k % kSlots].load(std::memory_order_relaxed);
    if (o1 > x) continue;
    int64_t c1 = c_[k % kSlots].load(std::memory_order_relaxed);
    if (k == n - 1) return c1;
    int64_t o2 = m_[(k + 1) % kSlots].load(std::memory_order_relaxed);
    int64_t c2 = c_[(k + 1) % kSlots].load(std::memory_order_relaxed);
    // In a consistent snapshot o2 > x >= o1. A lookup racing the writer can see equal values, and
    // this prevents a division by zero before At discards the result.
    if (o1 >= o2) return c1;
    // With entries (1000, 5000) and (2024, 6280), x = 1512 gives 5000 + 1280 × 512 ÷ 1024 = 5640.
    return c1 + (c2 - c1) * (x - o1) / (o2 - o1);
  }
  return c_[oldest % kSlots].load(std::memory_order_relaxed);
}

int64_t Timeline::At(int64_t x) const noexcept {
  for (;;) {
    uint64_t s = seq_.load(std::memory_order_acquire);
    if (s & 1) {
      std::this_thread::yield();
      continue;
    }
    int64_t r = Lookup(x);
    // Keeps the slot loads ahead of the second sequence load; an unchanged number then proves that
    // no write overlapped the lookup.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == s) return r;
  }
}

// ---- Reader ----

bool Source::NextBlock(uint64_t gen, size_t copied) noexcept {
  while (Block* b = q_.Next()) {
    if (b->Gen != gen) {
      // `copied` counts interleaved stereo samples, so half of it is the frame offset within the
      // current read.
      stats_.load(std::memory_order_acquire)->Record(2, framesOut_ + copied / 2, b->Frames);
      q_.Release(b);
      continue;
    }
    if (b->Frames == 0) {
      q_.Release(b);
      continue;
    }
    cur_ = b;
    off_ = 0;
    started_ = true;
    played_.store(b->StreamPos, std::memory_order_relaxed);
    return true;
  }
  return false;
}

size_t Source::CopyBlocks(std::span<float> buf, uint64_t gen, size_t copiedBefore) noexcept {
  size_t n = 0;
  while (n < buf.size()) {
    // The generation is checked only when a block is taken, so a block already partly copied plays
    // to its end after a generation change.
    if (!cur_ && !NextBlock(gen, copiedBefore + n)) break;
    size_t size = static_cast<size_t>(cur_->Frames) * static_cast<size_t>(cur_->Format.Channels);
    size_t k = std::min(size - off_, buf.size() - n);
    const float* from = cur_->Samples.data() + off_;
    for (size_t i = 0; i < k; ++i) buf[n + i] = std::isfinite(from[i]) ? from[i] : 0.0f;
    off_ += k;
    n += k;
    if (off_ >= size) {
      q_.Release(cur_);
      cur_ = nullptr;
      off_ = 0;
    }
  }
  return n;
}

base::io::ReadResult Source::ReadAudio(std::span<float> buf) noexcept {
  buf = buf.first(buf.size() - buf.size() % 2);
  size_t d = CopyBlocks(buf, gen_.load(std::memory_order_acquire), 0);
  // Zero samples without an error means the queue is only dry for now, and the caller may ask
  // again.
  if (d == 0 && !cur_ && q_.Ended()) return {0, base::io::EOFError()};
  return {d, {}};
}

void Source::Flush() noexcept {
  if (cur_) q_.Release(cur_);
  cur_ = nullptr;
  off_ = 0;
  while (Block* b = q_.Next()) q_.Release(b);
  // The wait for the first block after a seek then isn't counted as an underrun, and the reset
  // fade position starts a new fade-in.
  started_ = false;
  fadePos_ = 0;
}

void Source::SeekTo(int64_t frame) noexcept {
  if (!stretch_) return;
  m_ = frame;
  stretch_->Reset(frame);
  // After a seek, output and content frames start from the same number; they drift apart again as
  // stretched reads append entries.
  tl_.Reset(frame, frame);
  epoch_.fetch_add(1, std::memory_order_relaxed);
}

bool Source::AudioReady() noexcept {
  return started_ || cur_ != nullptr || q_.Ready() > 0 || q_.Ended() ||
         ended_.load(std::memory_order_relaxed);
}

base::io::ReadResult Source::Read(std::span<float> buf) noexcept {
  if (ended_.load(std::memory_order_relaxed)) return {0, base::io::EOFError()};
  const auto start = std::chrono::steady_clock::now();
  diag::rtstats::Writer* const stats = stats_.load(std::memory_order_acquire);
  auto done = [&] {
    stats->ReadDone(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
  };
  size_t l = buf.size() - buf.size() % 2;
  const uint64_t gen = gen_.load(std::memory_order_acquire);

  size_t d;
  bool end;
  if (stretch_) {
    // The stretch pulls its input back through ReadAudio, so it can still hold audio when the
    // queue is empty.
    base::io::ReadResult r = stretch_->Read(buf.first(l), *this);
    d = r.n;
    end = base::io::IsEOF(r.err) || (d < l && !cur_ && q_.Ended());
  } else {
    d = CopyBlocks(buf.first(l), gen, 0);
    end = d < l && q_.Ended();
  }

  if (d < l) {
    if (end) {
      ended_.store(true, std::memory_order_release);
      if (d == 0) {
        done();
        return {0, base::io::EOFError()};
      }
      l = d;  // the final short read, without padding
    } else {
      std::fill(buf.begin() + static_cast<long>(d), buf.begin() + static_cast<long>(l), 0.0f);
      if (started_) {  // waiting for the first audio is not an underrun
        int64_t s = static_cast<int64_t>((l - d) / 2);
        // A partly filled read starts a new run. If 256 of 1024 frames arrive, the run is 768;
        // each empty read then adds 1024, and the 23rd brings it to 24320, past Stalled's
        // threshold of 24000.
        silentRun_.store(d > 0 ? s : silentRun_.load(std::memory_order_relaxed) + s,
                         std::memory_order_relaxed);
        underruns_.fetch_add(1, std::memory_order_relaxed);
        stats->Underrun();
        stats->SilentFrames(static_cast<uint64_t>(s));
        stats->Record(1, framesOut_ + d / 2, s);
      }
    }
  }
  if (d == l && l > 0) silentRun_.store(0, std::memory_order_relaxed);

  // Only decoded frames advance the fade, so padding doesn't use it up and it can span several
  // reads. Gain is 0 at the first frame and 0.5 at frame 120.
  for (size_t i = 0; fadePos_ < kFadeFrames && i < d / 2; ++i, ++fadePos_) {
    float g = static_cast<float>(fadePos_) / kFadeFrames;
    buf[2 * i] *= g;
    buf[2 * i + 1] *= g;
  }
  std::span<float> out = buf.first(l);
  if (cfg_.EQ) cfg_.EQ->Process(out);
  tap_.load(std::memory_order_acquire)->Write(gen, out);
  // Padding counts as output, which keeps frame positions in step with what the player received.
  framesOut_ += l / 2;
  if (stretch_) {
    m_ += static_cast<int64_t>(l / 2);
    // The entry pairs the output position at the end of this read with the stretch's position
    // after it.
    tl_.Append(m_, stretch_->Pos());
  }
  done();
  return {l, {}};
}

}  // namespace sonavel::audioout
