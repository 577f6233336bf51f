// The analysis tap: carries what the real-time reader hands to the player
// (after fade-in and equaliser) to the analysis worker without ever blocking
// the audio thread.
//
//   auto tap = std::make_shared<audioanalysis::Tap>(gen);   // disabled at first
//   tap->SetEnabled(true);                                  // the analysis feed binds it
//   ... audio thread:   tap->Write(gen, block);            // whole block or nothing
//   ... worker thread:  size_t frames = tap->Drain(buf);
//
// A single-producer single-consumer ring of 16384 stereo frames: `Write`
// copies and then publishes the head; `Drain` copies and then publishes the
// tail. A block that does not fit is dropped whole and counted.
//
// Thread safety: `Write` from one thread (the audio thread), `Drain` from one
// other (the worker); the rest from any thread. Write takes no lock and
// allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace sonavel::audioanalysis {

class Tap {
 public:
  static constexpr uint64_t kFrames = 16384;

  explicit Tap(uint64_t generation) : generation_(generation) {}
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Interleaved stereo samples of playback generation `gen`; ignored for
  // another generation, while disabled, or with fewer than 2 samples.
  void Write(uint64_t gen, std::span<const float> samples) noexcept;
  // Copies at most buf.size()/2 buffered frames out; returns the frame count.
  size_t Drain(std::span<float> buf) noexcept;

  uint64_t BufferedFrames() const noexcept;
  uint64_t DroppedFrames() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  bool Enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }
  uint64_t Generation() const noexcept { return generation_; }

 private:
  std::array<float, 2 * kFrames> samples_{};
  std::atomic<uint64_t> head_{0};  // frames ever written; the writer publishes
  std::atomic<uint64_t> tail_{0};  // frames ever read; the drainer publishes
  std::atomic<bool> enabled_{false};
  const uint64_t generation_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace sonavel::audioanalysis
