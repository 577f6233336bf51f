// Measurements of the sound being played: per-channel RMS, peak and
// clipping, a 256-point min/max waveform, a 64-band log-frequency spectrum in
// dB, bass/mid/treble levels, the spectral centroid and an onset (beat) flag.
//
//   audioanalysis::Analyzer an(48000);
//   audioanalysis::Measurements m;
//   an.Measure(drained, m);       // interleaved stereo, any number of frames
//
// The analyzer keeps state between calls (the smoothed spectrum and the onset
// detector's history), so one analyzer serves one stream of measurements.
// Levels cover the last 50 ms, the waveform the last 2048 frames, the spectrum
// one 2048-point FFT of the last 2048 frames (Hann window scaled to sum 2).
//
// Thread safety: one thread uses an analyzer. `Measure` allocates nothing
// (all buffers are fixed arrays inside the object, which is large: keep it on
// the heap).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sonavel::audioanalysis {

struct WaveformPoint {
  float LeftMin = 0, LeftMax = 0, RightMin = 0, RightMax = 0;
};

struct Measurements {
  std::array<float, 2> RMS{}, Peak{}, PeakHold{};  // linear, 1.0 is full scale
  std::array<bool, 2> Clipping{};
  std::array<float, 64> Spectrum{};  // dB, -90 at the floor, smoothed over time
  std::array<WaveformPoint, 256> Waveform{};
  float Bass = 0, Mid = 0, Treble = 0;  // dB, -90 at the floor
  float CentroidHz = 0;
  bool Onset = false;
  float OnsetStrength = 0;  // 0 … 1
};

// The spectrum band of a frequency: 64 bands from 20 Hz to 20 kHz, evenly on a
// log scale, clamped to 0 … 63.
int SpectrumBand(double hz);
// 10 × log10(power), but not below -90; -90 for a power not above 0 or NaN.
double PowerDB(double power);
// 0 bass (below 250 Hz), 1 mid (below 2 kHz), 2 treble (below 16 kHz), -1 none.
int FeatureGroup(double hz);

class Analyzer {
 public:
  static constexpr int kFFT = 2048;

  explicit Analyzer(int sampleRate);

  // Measures interleaved stereo samples (an odd last sample is ignored;
  // non-finite samples count as 0). With no whole frame every field is 0
  // except the spectrum, which is -90, and the state does not change.
  void Measure(std::span<const float> samples, Measurements& out);

 private:
  struct Onset {
    std::array<double, 64> previous{};
    std::array<bool, 64> occupied{};
    std::array<int8_t, 64> group{};
    std::array<double, 43> history{};
    int count = 0, next = 0;
    double since = 0;
  };
  void Levels(std::span<const float> s, size_t frames, Measurements& out) const;
  void Waveform(std::span<const float> s, size_t frames, Measurements& out) const;
  void Transform(std::span<const float> s, size_t frames);
  std::pair<bool, float> UpdateOnset(double dt);

  int sampleRate_;
  std::array<double, kFFT> window_{};
  std::array<double, kFFT> real_{}, imag_{};
  std::array<double, kFFT / 2> cos_{}, sin_{};  // FFT twiddles
  std::array<double, kFFT / 2 + 1> power_{};
  bool spectrumValid_ = false;
  std::array<double, 64> levels_{};    // last band levels scaled to 0 … 1
  std::array<double, 64> smoothed_{};  // dB
  Onset onset_;
};

}  // namespace sonavel::audioanalysis
