// Runs on the device callback: no locks, no allocation.
#include "framework/audio/ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sonavel::framework::audio {

// The frame count becomes a power of two so that `index & mask_` can stand for a modulo: 1000
// frames give a capacity of 1024 and a mask of 1023, and 0 frames give a capacity of 1.
FrameRing::FrameRing(size_t frames, int channels)
    : ch_(std::max(1, channels)), mask_(std::bit_ceil(std::max<size_t>(frames, 1)) - 1) {
  buf_.assign((mask_ + 1) * static_cast<size_t>(ch_), 0.0f);
}

size_t FrameRing::Free() const noexcept {
  return Capacity() -
         (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

size_t FrameRing::Buffered() const noexcept {
  return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

size_t FrameRing::Push(std::span<const float> in) noexcept {
  const size_t ch = static_cast<size_t>(ch_);
  uint64_t w = write_.load(std::memory_order_relaxed);
  // The division drops a trailing partial frame. The acquire pairs with the release in Pop, so a
  // slot is overwritten only after the consumer has copied it out.
  size_t n = std::min(in.size() / ch, Capacity() - (w - read_.load(std::memory_order_acquire)));
  // With a capacity of 8, w = 14 and n = 5, `at` is 6 and `first` is 2: two frames go to the end
  // and three to the start.
  size_t at = w & mask_, first = std::min(n, Capacity() - at);
  std::memcpy(buf_.data() + at * ch, in.data(), first * ch * sizeof(float));
  std::memcpy(buf_.data(), in.data() + first * ch, (n - first) * ch * sizeof(float));
  write_.store(w + n, std::memory_order_release);
  return n;
}

size_t FrameRing::Pop(std::span<float> out, float& gain, float target) noexcept {
  const size_t ch = static_cast<size_t>(ch_);
  uint64_t r = read_.load(std::memory_order_relaxed);
  size_t n =
      std::min(out.size() / ch, static_cast<size_t>(write_.load(std::memory_order_acquire) - r));
  // Exact comparison works because a finished glide assigns `target` itself to `gain`.
  if (gain == target) {
    // No glide (nearly every pop): the run, in at most two pieces, at one gain.
    size_t at = r & mask_, first = std::min(n, Capacity() - at);
    std::memcpy(out.data(), buf_.data() + at * ch, first * ch * sizeof(float));
    std::memcpy(out.data() + first * ch, buf_.data(), (n - first) * ch * sizeof(float));
    if (target != 1.0f) {
      for (float& v : out.first(n * ch)) v *= target;
    }
    read_.store(r + n, std::memory_order_release);
    return n;
  }
  for (size_t j = 0; j < n; ++j) {
    // Counting from j + 1 lands the last frame on the target: 0 to 1 over four frames gives 0.25,
    // 0.5, 0.75, 1.
    float g = gain + (target - gain) * static_cast<float>(j + 1) / static_cast<float>(n);
    const float* src = buf_.data() + ((r + j) & mask_) * ch;
    for (size_t c = 0; c < ch; ++c) out[j * ch + c] = src[c] * g;
  }
  // An empty pop keeps the old gain, so the glide still happens once frames arrive.
  if (n > 0) gain = target;
  read_.store(r + n, std::memory_order_release);
  return n;
}

void FrameRing::Clear() noexcept {
  // This writes the consumer's index; a Pop running meanwhile would store its older r + n over it.
  read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace sonavel::framework::audio
