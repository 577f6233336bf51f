// A single-producer single-consumer ring of interleaved float frames: the
// short buffer between a player's feeder thread and its device callback.
//
//   audio::FrameRing ring(8192, 2);               // frames (a power of two), channels
//   size_t took = ring.Push(samples);             // producer: whole frames that fit
//   size_t gave = ring.Pop(out, gain, target);    // consumer: copies and applies the volume
//
// Counters only grow; the producer publishes the write index after copying,
// the consumer publishes the read index after copying. `Clear` moves the read
// index to the write index and may be called only while the consumer is
// known not to run (the player holds the device lock then).
//
// Thread safety: one producer thread and one consumer thread. Push and Pop
// take no lock and allocate nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonavel::framework::audio {

class FrameRing {
 public:
  // `frames` is rounded up to a power of two; channels at least 1.
  FrameRing(size_t frames, int channels);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  size_t Capacity() const noexcept { return mask_ + 1; }
  int Channels() const noexcept { return ch_; }
  // Frames that the producer may push now.
  size_t Free() const noexcept;
  // Frames that the consumer may pop now.
  size_t Buffered() const noexcept;

  // Copies the whole frames of `in` that fit; returns the frames taken.
  size_t Push(std::span<const float> in) noexcept;
  // Copies up to out.size()/channels frames into `out`, multiplying frame j
  // of n by a gain that moves linearly from `gain` to `target` (reaching it
  // on the last frame); `gain` is updated to `target`. Returns the frames
  // given.
  size_t Pop(std::span<float> out, float& gain, float target) noexcept;
  // Drops everything buffered (see the header comment for when).
  void Clear() noexcept;

 private:
  int ch_;
  size_t mask_;
  std::vector<float> buf_;
  std::atomic<uint64_t> write_{0};  // frames ever pushed; the producer stores
  std::atomic<uint64_t> read_{0};   // frames ever popped; the consumer stores
};

}  // namespace sonavel::framework::audio
