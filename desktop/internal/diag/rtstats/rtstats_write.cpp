// The writing half: called on audio threads; wait-free, no allocation (but
// for the wake of a resting sampler by the collector's own counts).
#include "diag/rtstats/rtstats.h"

namespace sonavel::diag::rtstats {

namespace {
class Absent final : public Writer {
 public:
  void ReadDone(int64_t) noexcept override {}
  void Record(Kind, uint64_t, int64_t) noexcept override {}
  void SilentFrames(uint64_t) noexcept override {}
  void Underrun() noexcept override {}
};
}  // namespace

Writer& Discard() noexcept {
  static Absent absent;
  return absent;
}

bool Ring::Push(const rtstats::Record& r) noexcept {
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kSize) return false;
  buf_[head % kSize] = r;
  head_.store(head + 1, std::memory_order_release);
  return true;
}

std::optional<rtstats::Record> Ring::Pop() noexcept {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return std::nullopt;
  rtstats::Record r = buf_[tail % kSize];
  tail_.store(tail + 1, std::memory_order_release);
  return r;
}

namespace internal {

void Counts::Write(const std::atomic<uint64_t>& gen, Kind kind, uint64_t frame,
                   int64_t value) noexcept {
  if (!ring.Push({kind, gen.load(std::memory_order_relaxed), frame, value})) {
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void Counts::ReadDone(int64_t ns) noexcept {
  reads.fetch_add(1, std::memory_order_relaxed);
  // One writer per counts: a plain load and store suffice.
  if (ns > maxReadNs.load(std::memory_order_relaxed)) {
    maxReadNs.store(ns, std::memory_order_relaxed);
  }
}

}  // namespace internal

void Shard::ReadDone(int64_t ns) noexcept { counts_.ReadDone(ns); }
void Shard::Record(Kind kind, uint64_t frame, int64_t value) noexcept {
  counts_.Write(c_.gen_, kind, frame, value);
}
void Shard::SilentFrames(uint64_t n) noexcept {
  counts_.silentFrames.fetch_add(n, std::memory_order_relaxed);
}
void Shard::Underrun() noexcept { counts_.underruns.fetch_add(1, std::memory_order_relaxed); }

// The collector's own counts also wake a resting sampler (see Rest): one
// fence and a flag load while it ticks.
void Counters::ReadDone(int64_t ns) noexcept {
  own_.ReadDone(ns);
  Woken();
}
void Counters::Record(Kind kind, uint64_t frame, int64_t value) noexcept {
  own_.Write(gen_, kind, frame, value);
  Woken();
}
void Counters::SilentFrames(uint64_t n) noexcept {
  own_.silentFrames.fetch_add(n, std::memory_order_relaxed);
  Woken();
}
void Counters::Underrun() noexcept {
  own_.underruns.fetch_add(1, std::memory_order_relaxed);
  Woken();
}

}  // namespace sonavel::diag::rtstats
