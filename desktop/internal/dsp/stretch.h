// Playback speed without pitch change, for episodes and network tracks:
// waveform-similarity overlap-add (WSOLA) of half-overlapping Hann windows.
//
//   dsp::Stretch st(48000, 2);
//   st.Reset(startFrame);                    // the content frame playback starts at
//   st.SetRate(1.5);                         // any thread
//   ... audio thread:
//   base::io::ReadResult r = st.Read(out, reader);   // pulls decoded frames from `reader`
//   int64_t content = st.Pos();              // input frame the output has reached
//
// At speed 1 (|speed - 1| < 1e-6) frames pass through unchanged. At another
// speed, output is built from windows of 32 ms, each taken near its nominal
// input position (within ±10 ms) where it best continues the previous piece;
// the nominal position keeps its fraction, so the long-term speed is exact.
// A speed change takes effect with the next piece (every 16 ms at 48 kHz);
// returning to speed 1 finishes the current piece and continues with the
// unchanged input from its end.
//
// Thread safety: `Read`, `Reset` and `Pos` belong to one thread (the real-time
// reader's); `SetRate` and `Rate` may be called from any thread. Every buffer
// is allocated by the constructor: `Read` allocates nothing and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "base/io/io.h"

namespace sonavel::dsp {

// Where `Stretch` takes decoded frames from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills the front of `buf` with whole interleaved frames available now and
  // returns their sample count. The end of content is base::io::ErrEOF; a
  // count of 0 with no error means nothing is available at the moment.
  virtual base::io::ReadResult ReadAudio(std::span<float> buf) noexcept = 0;
};

class Stretch {
 public:
  // Channel counts below 1 become 1.
  Stretch(int sampleRate, int channels);
  Stretch(const Stretch&) = delete;
  Stretch& operator=(const Stretch&) = delete;

  // NaN becomes 1.0; the speed is clamped to 0.5 … 3.0. Any thread.
  void SetRate(double speed) noexcept;
  double Rate() const noexcept;

  // Drops the buffered input and starts over in pass-through at `frame`.
  void Reset(int64_t frame) noexcept;
  // The input frame that the output produced so far stands for.
  int64_t Pos() const noexcept { return pos_; }

  // Fills whole frames from the front of `out`. A short count (possibly 0)
  // with no error when input is not available now; (0, ErrEOF) only when the
  // input has ended and nothing was produced in this call.
  base::io::ReadResult Read(std::span<float> out, FrameSource& src) noexcept;

  int WindowFrames() const { return n_; }
  int HopFrames() const { return hs_; }

 private:
  bool Ensure(int64_t upTo, FrameSource& src) noexcept;
  void Enter() noexcept;
  bool BuildNext(double speed, FrameSource& src) noexcept;
  int64_t Search(int64_t lo, int64_t hi, int64_t t) const noexcept;
  float* In(int64_t frame) noexcept { return in_.data() + (frame - inStart_) * ch_; }
  const float* Mono(int64_t frame) const noexcept { return mono_.data() + (frame - inStart_); }

  // Immutable after construction.
  int ch_, n_, hs_, delta_;
  int64_t capFrames_;
  std::vector<float> win_;

  std::atomic<double> rate_{1.0};  // any thread

  // The reading thread only.
  std::vector<float> in_, mono_, acc_, seg_;
  int64_t inStart_ = 0, inEnd_ = 0;
  bool eof_ = false, stretching_ = false;
  int64_t q_ = 0, pPrev_ = 0;
  double nom_ = 0;
  int64_t segOff_ = 0, segLen_ = 0, segC0_ = 0, segC1_ = 0;
  int64_t pos_ = 0;
};

}  // namespace sonavel::dsp
