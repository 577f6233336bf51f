// The fixed output format and the sample-rate converter that brings every
// decoder's samples to it.
//
//   SONAVEL_RETURN_IF_ERROR(decode::CheckFormat(f.SampleRate, f.Channels));
//   decode::Converter conv(f, decode::OutputFormat, decode::kResampleSettings);
//   auto [used, wrote] = conv.Convert(in, out);          // repeat until `in` is used
//   ... at the end of the input or a format change:
//   while (size_t n = conv.Drain(out)) Emit(out.first(n));
//
// The converter maps channels (only the first two input channels are used;
// mono is duplicated, stereo is averaged for a mono output) and, when the
// rates differ, resamples with a Kaiser-windowed sinc: a precomputed
// polyphase table when the reduced ratio is small enough for the table
// budget, an interpolated kernel table otherwise. The first output frame
// corresponds to the first input frame; while streaming, the output trails the
// input by the filter's half-width, which `Drain` releases, and the whole
// output of a converter is exactly ceil(input frames × out rate ÷ in rate)
// frames. The start and the end of the signal are extended (a point
// reflection at the start, a reflection or a hold at the end) so the filter
// never sees a jump from silence.
//
// Thread safety: a Converter is used by one thread (the decode pump). All
// tables and the history are allocated by the constructor; Convert and Drain
// allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "decode/decoder.h"

namespace sonavel::decode {

// Everything the program plays reaches the output as 48000 Hz stereo,
// interleaved 32-bit float.
inline constexpr Format OutputFormat{48000, 2};

// Accepts 7350 … 384000 Hz and 1 … 255 channels (the rate is checked
// first). Errors: ErrCorrupt wrapped as "decode: corrupt audio data: sample
// rate N Hz out of range" or "…: N channels out of range".
base::Error CheckFormat(int sampleRate, int channels);

// Filter design of a converter.
struct ResampleSettings {
  int zeroCrossings = 32;   // half-width in zero crossings at unity scale
  int tableBudget = 65536;  // most coefficients a polyphase table may hold
  double beta = 9.0;        // Kaiser window shape
  double cutoff = 0.91;     // fraction of the lower Nyquist frequency
};
// The decode pump's fixed settings.
inline constexpr ResampleSettings kResampleSettings{};

class Converter {
 public:
  // `in` must have passed CheckFormat; `out` has 1 or 2 channels.
  Converter(Format in, Format out, const ResampleSettings& s = kResampleSettings);

  // Consumes whole input frames and writes output frames until the output
  // has room for less than one frame or the input is used up. Returns
  // (input samples consumed, output samples written).
  std::pair<size_t, size_t> Convert(std::span<const float> in, std::span<float> out) noexcept;

  // After the last input: call until it returns 0. Flushes the filter's
  // delay, limiting the total output to the exact length of the input.
  size_t Drain(std::span<float> out) noexcept;

  Format In() const { return in_; }
  Format Out() const { return out_; }
  // Introspection for tests and benchmarks.
  bool PassThrough() const { return pass_; }
  bool UsesPolyphase() const { return !poly_.empty(); }
  int HalfWidth() const { return w_; }
  int64_t L() const { return l_; }
  int64_t M() const { return m_; }

 private:
  size_t Take(std::span<const float> in) noexcept;
  void DropHistory() noexcept;
  void PadStart() noexcept;
  void PadTail() noexcept;
  size_t Produce(std::span<float> out, bool limit) noexcept;
  void WriteFrame(float* dst, float a, float b) const noexcept;
  size_t CapacityFrames() const { return hist_.size() / static_cast<size_t>(k_); }
  float* Frame(size_t i) noexcept { return hist_.data() + i * static_cast<size_t>(k_); }

  Format in_, out_;
  int k_ = 1;          // working channels (1 or 2)
  bool pass_ = false;  // equal rates: no filter state
  int64_t l_ = 1, m_ = 1;
  int w_ = 0;                // half-width in input frames
  std::vector<float> poly_;  // m phases × 2w taps, or empty
  // The same for stereo with every tap twice (left, right), so one phase
  // meets the interleaved history as one run of products; or empty.
  std::vector<float> poly2_;
  std::vector<float> tab_;   // w × 512 + 2 kernel values, or empty
  std::vector<float> hist_;  // (2w + 2050) × k floats
  size_t n_ = 0;             // frames held in hist_
  int64_t i0_ = 0;           // read position: i0_ + frac_/m_
  int64_t frac_ = 0;
  bool primed_ = false, headPad_ = false, padded_ = false;
  float last_[2] = {0, 0};
  uint64_t totalIn_ = 0, outN_ = 0;
};

}  // namespace sonavel::decode
