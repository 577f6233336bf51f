/*
 * Feeds synthetic stereo at 48 kHz to the analyzer and checks levels, spectrum, waveform and
 * onsets, then the band and dB helpers on their own. A test that calls Measure repeatedly on one
 * analyzer also carries over its smoothing and onset history, so the order of those calls matters.
 */
#include "audioanalysis/analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace sonavel::audioanalysis {
namespace {

// Writes the same sine to both channels, so the mono mix keeps its full amplitude.
std::vector<float> Sine(size_t frames, double hz, double amp) {
  std::vector<float> v(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] =
        static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / 48000));
  }
  return v;
}

TEST(Analyzer, FullScaleSine) {
  auto an = std::make_unique<Analyzer>(48000);
  Measurements m;
  an->Measure(Sine(2048, 1000, 1.0), m);
  EXPECT_EQ(SpectrumBand(1000), 36);
  // The Hann window spreads the sine over neighbouring bins, and band 36 sums them to a power of
  // about 1.5, or 1.76 dB.
  EXPECT_NEAR(m.Spectrum[36], 1.7, 0.2);
  EXPECT_LT(m.Spectrum[34], -20);
  EXPECT_LT(m.Spectrum[38], -20);
  EXPECT_NEAR(m.RMS[0], std::sqrt(0.5), 0.01);
  EXPECT_NEAR(m.CentroidHz, 1000, 50);
  EXPECT_GT(m.Mid, m.Bass);

  std::vector<float> s = Sine(2048, 1000, 0.999);
  an->Measure(s, m);
  EXPECT_FALSE(m.Clipping[0]);
  // Index 101 is odd, hence the right channel of frame 50. A sample of exactly 1.0 already counts
  // as clipping.
  s[101] = 1.0f;  // right channel
  an->Measure(s, m);
  EXPECT_FALSE(m.Clipping[0]);
  EXPECT_TRUE(m.Clipping[1]);
}

TEST(Analyzer, SilenceAndNothing) {
  auto an = std::make_unique<Analyzer>(48000);
  Measurements m;
  an->Measure(std::vector<float>(4096, 0.0f), m);
  for (float v : m.Spectrum) EXPECT_EQ(v, -90);
  EXPECT_EQ(m.Bass, -90);
  EXPECT_EQ(m.Mid, -90);
  EXPECT_EQ(m.Treble, -90);
  EXPECT_EQ(m.CentroidHz, 0);
  EXPECT_EQ(m.RMS[0], 0);
  EXPECT_FALSE(m.Onset);

  an->Measure(std::vector<float>{0.5f}, m);  // no whole frame
  for (float v : m.Spectrum) EXPECT_EQ(v, -90);
  EXPECT_EQ(m.Peak[0], 0);
}

TEST(Analyzer, ShortInputCoversWhatThereIs) {
  auto an = std::make_unique<Analyzer>(48000);
  std::vector<float> s(200);
  for (size_t i = 0; i < 100; ++i) {
    s[2 * i] = static_cast<float>(i) / 100;       // left rises
    s[2 * i + 1] = -static_cast<float>(i) / 200;  // right falls
  }
  Measurements m;
  an->Measure(s, m);
  EXPECT_FLOAT_EQ(m.Peak[0], 0.99f);
  double sq = 0;
  for (size_t i = 0; i < 100; ++i) sq += (i / 100.0) * (i / 100.0);
  EXPECT_NEAR(m.RMS[0], std::sqrt(sq / 100), 1e-6);
  EXPECT_FLOAT_EQ(m.Waveform[12].LeftMin, 0.96f);  // frames 96 … 99
  EXPECT_FLOAT_EQ(m.Waveform[12].LeftMax, 0.99f);
  EXPECT_FLOAT_EQ(m.Waveform[12].RightMin, -0.495f);
  // Point 13 would start at frame 104, past the 100 given, so it must read 0 and not the 1 and -1
  // that seed the min/max search.
  for (int p = 13; p < 256; ++p) {
    EXPECT_EQ(m.Waveform[p].LeftMin, 0);
    EXPECT_EQ(m.Waveform[p].LeftMax, 0);
  }
}

TEST(Analyzer, LowestBandsGetNoBinAndStaySilent) {
  auto an = std::make_unique<Analyzer>(48000);
  Measurements m;
  an->Measure(Sine(4096, 21, 0.9), m);  // energy right at the bottom
  // Bin 1 is 23.4 Hz (band 1): band 0 (20 … 22.2 Hz) is reached by no bin.
  EXPECT_EQ(m.Spectrum[0], -90);
  EXPECT_GT(m.Spectrum[1], -30);
}

// The first measurement holding sound is an onset; another does not come
// within 0.1 s of it; a later jump in level is one again.
TEST(Analyzer, Onsets) {
  auto an = std::make_unique<Analyzer>(48000);
  Measurements m;
  an->Measure(std::vector<float>(2 * 1600, 0.0f), m);
  EXPECT_FALSE(m.Onset);
  // The silent block left a flux mean of 0, so the threshold is only 0.04.
  an->Measure(Sine(1600, 440, 0.5), m);
  EXPECT_TRUE(m.Onset);
  EXPECT_GT(m.OnsetStrength, 0);
  an->Measure(std::vector<float>(2 * 1600, 0.0f), m);
  // Two blocks of 1600 frames last 66.7 ms, so the 0.1 s gap blocks this one despite its rise.
  an->Measure(Sine(1600, 3000, 0.9), m);  // 66 ms after the first onset
  EXPECT_FALSE(m.Onset);
  // Ten silent blocks add about 333 ms, return the band levels to the floor and lower the mean
  // flux.
  for (int i = 0; i < 10; ++i) an->Measure(std::vector<float>(2 * 1600, 0.0f), m);
  an->Measure(Sine(1600, 3000, 0.9), m);
  EXPECT_TRUE(m.Onset);
}

TEST(Analyzer, NotANumberIsZero) {
  auto an = std::make_unique<Analyzer>(48000);
  std::vector<float> s(2 * 512, std::numeric_limits<float>::quiet_NaN());
  // Left as it is, infinity would set the left peak and the clipping flag.
  s[0] = std::numeric_limits<float>::infinity();
  Measurements m;
  an->Measure(s, m);
  EXPECT_EQ(m.RMS[0], 0);
  EXPECT_EQ(m.Peak[1], 0);
  EXPECT_EQ(m.Bass, -90);
  EXPECT_FALSE(m.Clipping[0]);
}

TEST(Analyzer, Helpers) {
  EXPECT_EQ(SpectrumBand(20), 0);
  // Below 20 Hz the logarithm is negative and the band is clamped to 0.
  EXPECT_EQ(SpectrumBand(10), 0);
  EXPECT_EQ(SpectrumBand(19999), 63);
  EXPECT_EQ(SpectrumBand(40000), 63);
  EXPECT_EQ(PowerDB(0), -90);
  EXPECT_EQ(PowerDB(std::nan("")), -90);
  // This is -120 dB before the floor applies.
  EXPECT_EQ(PowerDB(1e-12), -90);
  EXPECT_NEAR(PowerDB(2), 3.0103, 1e-4);
  EXPECT_EQ(FeatureGroup(249.9), 0);
  EXPECT_EQ(FeatureGroup(250), 1);
  EXPECT_EQ(FeatureGroup(2000), 2);
  // The upper limit is exclusive.
  EXPECT_EQ(FeatureGroup(16000), -1);
}

}  // namespace
}  // namespace sonavel::audioanalysis
