// Quality of the converter measured against libsoxr (very high quality) as a
// reference: the gain of tones across the passband, what is left beside a
// tone (images and aliases), and the spectrum of a sweep. The two are
// compared by measurements, never sample by sample.
#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "decode/resample.h"

namespace sonavel::decode {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> Ours(int rate, const std::vector<float>& in) {
  Converter c({rate, 1}, {48000, 1});
  std::vector<float> out(in.size() * 48000 / rate + 4096);
  size_t used = 0, wrote = 0;
  while (used < in.size()) {
    auto [u, w] = c.Convert(std::span(in).subspan(used), std::span(out).subspan(wrote));
    used += u;
    wrote += w;
  }
  while (size_t w = c.Drain(std::span(out).subspan(wrote))) wrote += w;
  out.resize(wrote);
  return out;
}

std::vector<float> Soxr(int rate, const std::vector<float>& in) {
  std::vector<float> out(in.size() * 48000 / rate + 4096);
  size_t odone = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t err = soxr_oneshot(rate, 48000, 1, in.data(), in.size(), nullptr, out.data(),
                                  out.size(), &odone, &io, &q, nullptr);
  EXPECT_EQ(err, nullptr) << err;
  out.resize(odone);
  return out;
}

// Least-squares fit of a sine of frequency `hz` (and a constant) over the
// middle half of `x` at 48 kHz: the amplitude, and the RMS of what is left.
struct Fit {
  double amplitude, residualRms;
};
Fit FitTone(const std::vector<float>& x, double hz) {
  size_t a = x.size() / 4, b = x.size() * 3 / 4;
  // Normal equations of [sin, cos, 1].
  double m[3][3] = {}, v[3] = {};
  for (size_t i = a; i < b; ++i) {
    double ph = 2 * kPi * hz * static_cast<double>(i) / 48000;
    double basis[3] = {std::sin(ph), std::cos(ph), 1};
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
    }
  }
  // Gaussian elimination.
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      double f = m[r][p] / m[p][p];
      for (int c = p; c < 3; ++c) m[r][c] -= f * m[p][c];
      v[r] -= f * v[p];
    }
  }
  double s[3];
  for (int r = 2; r >= 0; --r) {
    double acc = v[r];
    for (int c = r + 1; c < 3; ++c) acc -= m[r][c] * s[c];
    s[r] = acc / m[r][r];
  }
  double res = 0;
  for (size_t i = a; i < b; ++i) {
    double ph = 2 * kPi * hz * static_cast<double>(i) / 48000;
    double e = x[i] - (s[0] * std::sin(ph) + s[1] * std::cos(ph) + s[2]);
    res += e * e;
  }
  return {std::hypot(s[0], s[1]), std::sqrt(res / static_cast<double>(b - a))};
}

std::vector<float> Sine(int rate, double hz, double seconds, double amp) {
  std::vector<float> v(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Thresholds: below 85 % of the filter's cutoff (0.91 of the lower Nyquist
// frequency; 17 kHz for 44.1 kHz input) a tone keeps its level within
// 0.01 dB, and what is left beside it (images, aliases, rounding in 32-bit
// floats) is at least 100 dB below it; closer to the cutoff, at least 95 dB.
// libsoxr's very-high-quality mode, the reference, reaches 0.001 dB and
// 125-150 dB; its own level is checked too, so a broken reference shows.
TEST(ResampleQuality, TonesAgainstSoxr) {
  struct Case {
    int rate;
    double hz;
  } cases[] = {{44100, 100},   {44100, 1000}, {44100, 5000},  {44100, 10000}, {44100, 16000},
               {44100, 17500}, {22050, 1000}, {22050, 8000},  {96000, 1000},  {96000, 16000},
               {22254, 1000},  {22254, 9000}, {88200, 12000}, {32000, 14000}, {11025, 4000}};
  for (const Case& c : cases) {
    std::vector<float> in = Sine(c.rate, c.hz, 1.0, 0.5);
    Fit ours = FitTone(Ours(c.rate, in), c.hz);
    Fit ref = FitTone(Soxr(c.rate, in), c.hz);
    double gainDb = 20 * std::log10(ours.amplitude / 0.5);
    double refGainDb = 20 * std::log10(ref.amplitude / 0.5);
    double leftDb = 20 * std::log10(ours.residualRms / (ours.amplitude / std::sqrt(2)));
    double refLeftDb = 20 * std::log10(ref.residualRms / (ref.amplitude / std::sqrt(2)));
    double edge = 0.91 * std::min(c.rate, 48000) / 2;  // the filter's cutoff
    bool nearEdge = c.hz > edge * 0.85;
    SCOPED_TRACE(::testing::Message()
                 << c.rate << " Hz in, tone " << c.hz << " Hz: gain " << gainDb << " dB (soxr "
                 << refGainDb << "), rest " << leftDb << " dB (soxr " << refLeftDb << ")");
    EXPECT_NEAR(refGainDb, 0, 0.05);  // the reference itself is sound
    if (!nearEdge) {
      EXPECT_NEAR(gainDb, 0, 0.01);
    }
    EXPECT_LT(leftDb, nearEdge ? -95 : -100);
  }
}

// Power spectrum of `x` in bands of `binHz`, averaged over Hann-windowed
// segments of 4096 samples.
std::vector<double> Spectrum(const std::vector<float>& x) {
  const size_t n = 4096;
  std::vector<double> acc(n / 2 + 1, 0);
  std::vector<std::complex<double>> buf(n);
  int segments = 0;
  for (size_t start = 0; start + n <= x.size(); start += n / 2, ++segments) {
    for (size_t i = 0; i < n; ++i) {
      double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / n);
      buf[i] = w * x[start + i];
    }
    // Plain radix-2 FFT (the test's own, independent of the analyser's).
    for (size_t i = 1, j = 0; i < n; ++i) {
      size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(buf[i], buf[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
      std::complex<double> wl = std::polar(1.0, -2 * kPi / static_cast<double>(len));
      for (size_t i = 0; i < n; i += len) {
        std::complex<double> w = 1;
        for (size_t k = 0; k < len / 2; ++k, w *= wl) {
          std::complex<double> u = buf[i + k], v = buf[i + k + len / 2] * w;
          buf[i + k] = u + v;
          buf[i + k + len / 2] = u - v;
        }
      }
    }
    for (size_t k = 0; k <= n / 2; ++k) acc[k] += std::norm(buf[k]);
  }
  for (double& a : acc) a /= segments;
  return acc;
}

// A logarithmic sweep from 20 Hz to 20 kHz at 44.1 kHz: the output spectrum
// matches libsoxr's within 0.01 dB from 50 Hz to 16 kHz, and the band above
// the input's Nyquist frequency (22.05 … 24 kHz), where only images can be,
// stays at least 120 dB below the in-band peak.
TEST(ResampleQuality, SweepAgainstSoxr) {
  const int rate = 44100;
  const double seconds = 4, f0 = 20, f1 = 20000;
  std::vector<float> in(static_cast<size_t>(rate * seconds));
  double k = std::log(f1 / f0);
  for (size_t i = 0; i < in.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    in[i] = static_cast<float>(
        0.5 * std::sin(2 * kPi * f0 * seconds / k * (std::exp(t / seconds * k) - 1)));
  }
  std::vector<double> ours = Spectrum(Ours(rate, in));
  std::vector<double> ref = Spectrum(Soxr(rate, in));
  const double binHz = 48000.0 / 4096;
  double worstDiff = 0, inBand = 0, images = 0, refImages = 0;
  for (size_t b = 0; b < ours.size(); ++b) {
    double hz = b * binHz;
    if (hz >= 50 && hz <= 16000) {
      worstDiff = std::max(worstDiff, std::abs(10 * std::log10(ours[b] / ref[b])));
      inBand = std::max(inBand, ours[b]);
    }
    if (hz > 22100) {
      images = std::max(images, ours[b]);
      refImages = std::max(refImages, ref[b]);
    }
  }
  double imageDb = 10 * std::log10(images / inBand);
  SCOPED_TRACE(::testing::Message()
               << "worst in-band difference " << worstDiff << " dB; images " << imageDb
               << " dB (soxr " << 10 * std::log10(refImages / inBand) << ")");
  EXPECT_LT(worstDiff, 0.01);
  EXPECT_LT(imageDb, -120);
}

}  // namespace
}  // namespace sonavel::decode
