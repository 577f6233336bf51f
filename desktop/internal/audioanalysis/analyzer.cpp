/*
 * Turns the newest frames of a stereo block into levels, a waveform, a spectrum and an onset flag.
 * The constructor fills the window, the FFT twiddles and the tables the onset detector needs.
 * Measure then reads the samples for levels and waveform, has Transform leave bin powers in
 * power_, and sums those into bands. UpdateOnset runs last because it reads the levels_ just
 * written from those bands. The smoothed spectrum and the onset history carry over from one call
 * to the next.
 */
#include "audioanalysis/analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sonavel::audioanalysis {

namespace {
constexpr double kPi = std::numbers::pi;

float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }
}  // namespace

// The range spans a ratio of 1000, split into 64 equal steps of the logarithm: 1000 Hz gives 64 ×
// ln 50 / ln 1000 = 36.2, so band 36.
int SpectrumBand(double hz) {
  int b = static_cast<int>(std::floor(64 * std::log(hz / 20) / std::log(1000.0)));
  return std::clamp(b, 0, 63);
}

double PowerDB(double power) {
  // Written as a negated comparison so that NaN also takes this branch.
  if (!(power > 0)) return -90;
  return std::max(-90.0, 10 * std::log10(power));
}

int FeatureGroup(double hz) {
  if (hz < 250) return 0;
  if (hz < 2000) return 1;
  if (hz < 16000) return 2;
  return -1;
}

Analyzer::Analyzer(int sampleRate) : sampleRate_(sampleRate) {
  double sum = 0;
  for (int i = 0; i < kFFT; ++i) {
    window_[i] = 0.5 * (1 - std::cos(2 * kPi * i / (kFFT - 1)));
    sum += window_[i];
  }
  // With the window summing to 2, a sine of amplitude 1 centred on a bin has power 1 there, which
  // is 0 dB.
  for (double& w : window_) w *= 2 / sum;
  for (int k = 0; k < kFFT / 2; ++k) {
    cos_[k] = std::cos(2 * kPi * k / kFFT);
    sin_[k] = -std::sin(2 * kPi * k / kFFT);
  }
  // Lets the first onset through the 0.1 s gap check.
  onset_.since = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 64; ++i) {
    onset_.group[i] = static_cast<int8_t>(FeatureGroup(20 * std::pow(1000.0, (i + 0.5) / 64)));
  }
  // Low bands are narrower than the bin spacing (23.4 Hz at 48 kHz), so some receive no bin.
  // UpdateOnset skips them, or they would dilute the group averages.
  for (int k = 1; k <= kFFT / 2; ++k) {
    double f = static_cast<double>(k) * sampleRate / kFFT;
    if (f >= 20 && f <= 20000) onset_.occupied[SpectrumBand(f)] = true;
  }
}

void Analyzer::Levels(std::span<const float> s, size_t frames, Measurements& out) const {
  // Measure has already returned on zero frames, so n is at least 1 and the division below is
  // defined.
  size_t n = std::min<size_t>(frames, 2400), from = frames - n;
  for (int c = 0; c < 2; ++c) {
    double peak = 0, sq = 0;
    bool clip = false;
    for (size_t i = from; i < frames; ++i) {
      double v = std::abs(static_cast<double>(Finite(s[2 * i + c])));
      peak = std::max(peak, v);
      clip = clip || v >= 1.0;
      sq += v * v;
    }
    out.Peak[c] = out.PeakHold[c] = static_cast<float>(peak);
    out.RMS[c] = static_cast<float>(std::sqrt(sq / static_cast<double>(n)));
    out.Clipping[c] = clip;
  }
}

void Analyzer::Waveform(std::span<const float> s, size_t frames, Measurements& out) const {
  size_t n = std::min<size_t>(frames, 2048), from = frames - n;
  for (size_t p = 0; p < 256; ++p) {
    WaveformPoint& w = out.Waveform[p];
    size_t a = 8 * p;
    // A short block fills the leading points only: 100 frames reach points 0 to 12, and the rest
    // are zeroed.
    if (a >= n) {
      w = {};
      continue;
    }
    w = {1, -1, 1, -1};
    for (size_t i = a; i < std::min(a + 8, n); ++i) {
      float l = Finite(s[2 * (from + i)]), r = Finite(s[2 * (from + i) + 1]);
      w.LeftMin = std::min(w.LeftMin, l);
      w.LeftMax = std::max(w.LeftMax, l);
      w.RightMin = std::min(w.RightMin, r);
      w.RightMax = std::max(w.RightMax, r);
    }
  }
}

// 2048-point forward FFT of the windowed mono mix: bit-reversed order, then
// radix-2 butterflies with the kernel e^(-2πi·k·n/N).
void Analyzer::Transform(std::span<const float> s, size_t frames) {
  // A short block sits at the front and is padded with zeros: 1600 frames leave the last 448 slots
  // at 0.
  size_t n = std::min<size_t>(frames, kFFT), from = frames - n;
  for (size_t i = 0; i < kFFT; ++i) {
    double mono = 0;
    if (i < n) {
      mono = (static_cast<double>(Finite(s[2 * (from + i)])) + Finite(s[2 * (from + i) + 1])) / 2;
    }
    real_[i] = mono * window_[i];
    imag_[i] = 0;
  }
  // j is i with its 11 bits reversed, stepped by carrying from the top bit down: 1024, 512, 1536
  // for i = 1, 2, 3. Testing i < j swaps each pair once.
  for (size_t i = 1, j = 0; i < kFFT; ++i) {
    size_t bit = kFFT >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(real_[i], real_[j]);
      std::swap(imag_[i], imag_[j]);
    }
  }
  for (size_t len = 2; len <= kFFT; len <<= 1) {
    // Shorter stages reuse the full-length twiddle table by stepping through it; k * stride stays
    // below kFFT / 2.
    size_t half = len / 2, stride = kFFT / len;
    for (size_t i = 0; i < kFFT; i += len) {
      for (size_t k = 0; k < half; ++k) {
        double wr = cos_[k * stride], wi = sin_[k * stride];
        size_t a = i + k, b = a + half;
        double xr = real_[b] * wr - imag_[b] * wi;
        double xi = real_[b] * wi + imag_[b] * wr;
        // Entry b needs the old value of a, so a is updated after it.
        real_[b] = real_[a] - xr;
        imag_[b] = imag_[a] - xi;
        real_[a] += xr;
        imag_[a] += xi;
      }
    }
  }
  for (size_t k = 0; k <= kFFT / 2; ++k) power_[k] = real_[k] * real_[k] + imag_[k] * imag_[k];
}

// Flux is the average rise in level within a group, and the strongest group counts. It must exceed
// 0.04 plus 1.4 times the recent mean: after silence, a flux of 0.5 beats 0.04 and gives strength
// 0.46 / 0.96, about 0.48.
std::pair<bool, float> Analyzer::UpdateOnset(double dt) {
  Onset& o = onset_;
  double sum[3] = {0, 0, 0};
  int count[3] = {0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    int g = o.group[i];
    if (g < 0 || !o.occupied[i]) continue;
    sum[g] += std::max(0.0, levels_[i] - o.previous[i]);
    ++count[g];
  }
  o.previous = levels_;
  double flux = 0;
  for (int g = 0; g < 3; ++g) {
    if (count[g] > 0) flux = std::max(flux, sum[g] / count[g]);
  }
  // The mean is taken before the current flux is stored, so a jump does not raise its own
  // threshold.
  double mean = 0;
  for (int i = 0; i < o.count; ++i) mean += o.history[i];
  if (o.count > 0) mean /= o.count;
  o.history[o.next] = flux;
  o.next = (o.next + 1) % 43;
  o.count = std::min(o.count + 1, 43);
  o.since += dt;
  double threshold = 0.04 + 1.4 * mean;
  if (flux > threshold && o.since >= 0.1) {
    o.since = 0;
    return {true, static_cast<float>(std::min(1.0, (flux - threshold) / (1 - threshold)))};
  }
  return {false, 0.0f};
}

void Analyzer::Measure(std::span<const float> samples, Measurements& out) {
  const size_t frames = samples.size() / 2;
  out = Measurements{};
  if (frames == 0) {
    out.Spectrum.fill(-90);
    return;
  }
  Levels(samples, frames, out);
  Waveform(samples, frames, out);
  Transform(samples, frames);

  std::array<double, 64> bands{};
  double groups[3] = {0, 0, 0};
  double weighted = 0, magnitude = 0;
  for (int k = 1; k <= kFFT / 2; ++k) {
    double f = static_cast<double>(k) * sampleRate_ / kFFT;
    if (f < 20 || f > 20000) continue;
    bands[SpectrumBand(f)] += power_[k];
    if (int g = FeatureGroup(f); g >= 0) groups[g] += power_[k];
    double mag = std::sqrt(power_[k]);
    weighted += mag * f;
    magnitude += mag;
  }
  out.Bass = static_cast<float>(PowerDB(groups[0]));
  out.Mid = static_cast<float>(PowerDB(groups[1]));
  out.Treble = static_cast<float>(PowerDB(groups[2]));
  out.CentroidHz = magnitude > 0 ? static_cast<float>(weighted / magnitude) : 0.0f;
  for (int b = 0; b < 64; ++b) {
    double d = PowerDB(bands[b]);
    // Onsets use the unsmoothed level, since smoothing would flatten the rises they look for.
    levels_[b] = (d + 90) / 90;
    // The first measurement is taken as it is; after that, a band going from -90 to 0 dB shows
    // -58.5 first.
    smoothed_[b] = spectrumValid_ ? 0.65 * smoothed_[b] + 0.35 * d : d;
    out.Spectrum[b] = static_cast<float>(smoothed_[b]);
  }
  spectrumValid_ = true;
  auto [onset, strength] = UpdateOnset(static_cast<double>(frames) / sampleRate_);
  out.Onset = onset;
  out.OnsetStrength = strength;
}

}  // namespace sonavel::audioanalysis
