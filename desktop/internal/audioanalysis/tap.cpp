// The tap's audio-thread half: no locks, no allocation, no waiting.
#include "audioanalysis/tap.h"

#include <algorithm>
#include <cstring>

namespace sonavel::audioanalysis {

void Tap::Write(uint64_t gen, std::span<const float> samples) noexcept {
  if (gen != generation_ || !Enabled() || samples.size() < 2) return;
  const uint64_t frames = samples.size() / 2;
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  // Both counters only grow, so head - tail is the fill: head 16000 and tail 15000 leave 15384
  // frames free.
  if (kFrames - (head - tail) < frames) {
    dropped_.fetch_add(frames, std::memory_order_relaxed);
    return;
  }
  uint64_t at = head % kFrames;
  // The copy splits at the ring's end: 1000 frames at 16000 put 384 there and 616 at index 0.
  uint64_t first = std::min(frames, kFrames - at);
  std::memcpy(samples_.data() + 2 * at, samples.data(), 2 * first * sizeof(float));
  std::memcpy(samples_.data(), samples.data() + 2 * first, 2 * (frames - first) * sizeof(float));
  // Released after the copies, so a Drain that acquires this head also sees the samples behind it.
  head_.store(head + frames, std::memory_order_release);
}

size_t Tap::Drain(std::span<float> buf) noexcept {
  const uint64_t head = head_.load(std::memory_order_acquire);
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  uint64_t n = std::min<uint64_t>(buf.size() / 2, head - tail);
  if (n == 0) return 0;
  uint64_t at = tail % kFrames;
  uint64_t first = std::min(n, kFrames - at);
  std::memcpy(buf.data(), samples_.data() + 2 * at, 2 * first * sizeof(float));
  std::memcpy(buf.data() + 2 * first, samples_.data(), 2 * (n - first) * sizeof(float));
  // Frees the slots only once they are copied out; published earlier, Write could overwrite frames
  // still being read.
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

uint64_t Tap::BufferedFrames() const noexcept {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
}

}  // namespace sonavel::audioanalysis
