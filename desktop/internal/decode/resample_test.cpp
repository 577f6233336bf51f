/*
 * Checks the converter's contract on synthetic tones, ramps and constants: the accepted formats,
 * the channel mapping, the filter's dimensions, the exact output length, the level at the extended
 * ends, and that the way calls are cut up leaves no trace. Several cases build a signal, push it
 * through a fresh converter until the input is used, then drain the rest and examine the collected
 * samples. A converter keeps its history and read position between calls, so here it serves one
 * signal and is not fed again after draining.
 */
#include "decode/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Runs the whole input through a converter in one piece and drains it.
std::vector<float> ConvertAll(Converter& c, const std::vector<float>& in) {
  std::vector<float> out;
  std::vector<float> buf(4096 * c.Out().Channels);
  size_t used = 0;
  // `in` has to hold whole frames: Convert takes no part of a frame, so a leftover sample would
  // keep this loop from ending.
  while (used < in.size()) {
    auto [u, w] = c.Convert(std::span(in).subspan(used), buf);
    used += u;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(w));
  }
  // The filter still holds back the end of a resampled signal at this point; without draining, the
  // output would be short by about the half-width.
  while (size_t w = c.Drain(buf))
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(w));
  return out;
}

// The phase shifts by one radian per channel, so the channels carry different samples and a
// swapped or duplicated channel shows up in a comparison.
std::vector<float> Tone(int rate, int channels, size_t frames, double hz, double amp = 0.5) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      v[i * channels + c] =
          static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate + c));
    }
  }
  return v;
}

// Both ends of the ranges are accepted, and the rejected cases sit one step outside them. The full
// text is compared because it carries the offending value.
TEST(CheckFormat, Limits) {
  EXPECT_THAT(CheckFormat(7350, 1), IsOk());
  EXPECT_THAT(CheckFormat(384000, 255), IsOk());
  struct Case {
    int rate, channels;
    const char* text;
  } cases[] = {
      {7349, 2, "decode: corrupt audio data: sample rate 7349 Hz out of range"},
      {384001, 2, "decode: corrupt audio data: sample rate 384001 Hz out of range"},
      {44100, 0, "decode: corrupt audio data: 0 channels out of range"},
      {44100, 256, "decode: corrupt audio data: 256 channels out of range"},
      {0, 0, "decode: corrupt audio data: sample rate 0 Hz out of range"},  // rate first
  };
  for (const Case& c : cases) {
    base::Error err = CheckFormat(c.rate, c.channels);
    EXPECT_THAT(err, ErrorIs(ErrCorrupt)) << c.rate << "/" << c.channels;
    EXPECT_THAT(err, ErrorHasText(c.text));
  }
}

TEST(Converter, EqualRatesPassThroughAndMapChannels) {
  std::vector<float> stereo = Tone(48000, 2, 1000, 440);
  Converter s({48000, 2}, OutputFormat);
  EXPECT_TRUE(s.PassThrough());
  EXPECT_EQ(ConvertAll(s, stereo), stereo);  // bit for bit

  std::vector<float> mono = Tone(48000, 1, 100, 440);
  Converter m({48000, 1}, OutputFormat);
  std::vector<float> out = ConvertAll(m, mono);
  ASSERT_EQ(out.size(), 200u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(out[2 * i], mono[i]);
    EXPECT_EQ(out[2 * i + 1], mono[i]);
  }

  // A ramp makes each sample identify its origin: frame 1 holds 6 to 11 and has to come out as 6
  // and 7, which a mixdown of the six channels would not give.
  std::vector<float> six(6 * 50);
  for (size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(i);
  Converter h({48000, 6}, OutputFormat);
  out = ConvertAll(h, six);
  ASSERT_EQ(out.size(), 100u);
  for (size_t f = 0; f < 50; ++f) {
    EXPECT_EQ(out[2 * f], six[6 * f]);
    EXPECT_EQ(out[2 * f + 1], six[6 * f + 1]);
  }
}

// l and m are the two rates divided by their greatest common divisor: 44100 and 48000 share 300,
// giving 147 and 160. Downsampling widens the filter by the rate ratio, so 88200 Hz needs 32 ×
// 88200 ÷ 48000 = 58.8, rounded up to 59. The polyphase table holds m × 2w coefficients: 160 × 64
// = 10240 fits the budget of 65536, while 8000 × 64 = 512000 for 22254 Hz does not.
TEST(Converter, TablesAsDesigned) {
  struct Case {
    int rate;
    int64_t l, m;
    int w;
    bool poly;
  } cases[] = {
      {44100, 147, 160, 32, true}, {22050, 147, 320, 32, true},      {96000, 2, 1, 64, true},
      {88200, 147, 80, 59, true},  {44101, 44101, 48000, 32, false}, {22254, 3709, 8000, 32, false},
  };
  for (const Case& c : cases) {
    Converter conv({c.rate, 2}, OutputFormat);
    EXPECT_EQ(conv.L(), c.l) << c.rate;
    EXPECT_EQ(conv.M(), c.m) << c.rate;
    EXPECT_EQ(conv.HalfWidth(), c.w) << c.rate;
    EXPECT_EQ(conv.UsesPolyphase(), c.poly) << c.rate;
  }
}

// The whole output of a converter is ceil(in × m ÷ l) frames, however short
// the input (fewer frames than the filter's half-width included).
TEST(Converter, ExactOutputLength) {
  struct Case {
    int rate;
    size_t frames;
  } cases[] = {{44100, 441}, {44100, 1},   {44100, 10},   {44100, 31},   {22050, 12345},
               {96000, 7},   {96000, 999}, {8000, 8000},  {44101, 5000}, {22254, 17},
               {88200, 100}, {192000, 3},  {11025, 44100}};
  for (const Case& c : cases) {
    Converter conv({c.rate, 2}, OutputFormat);
    std::vector<float> out = ConvertAll(conv, Tone(c.rate, 2, c.frames, 300));
    // Adding l - 1 before the integer division rounds up: one frame at 44100 Hz gives (160 + 146)
    // ÷ 147 = 2, and 441 frames give exactly 480.
    uint64_t want = (c.frames * static_cast<uint64_t>(conv.M()) + conv.L() - 1) / conv.L();
    EXPECT_EQ(out.size() / 2, want) << c.rate << " Hz, " << c.frames << " frames";
  }
}

// A constant input stays constant from the first output frame to the last,
// including the frames made from the extended start and tail.
TEST(Converter, UnityGainAtZeroFrequency) {
  // The rates cover upsampling and downsampling, and both the polyphase table and the interpolated
  // kernel (22254 and 44101 Hz).
  for (int rate : {44100, 22050, 96000, 88200, 8000, 22254, 44101, 384000}) {
    Converter conv({rate, 1}, OutputFormat);
    std::vector<float> in(static_cast<size_t>(rate) / 10, 0.5f);
    std::vector<float> out = ConvertAll(conv, in);
    ASSERT_FALSE(out.empty());
    double worst = 0;
    for (float v : out) worst = std::max(worst, std::abs(v - 0.5));
    EXPECT_LT(worst, 1e-5) << rate << " Hz";
  }
  // Short inputs hold their last sample for the tail.
  Converter shortConv({44100, 1}, OutputFormat);
  // Five frames are fewer than the half-width of 32, so each output frame here leans on extended
  // samples. The mono input comes out as stereo, hence the factor 2 in the size.
  std::vector<float> out = ConvertAll(shortConv, std::vector<float>(5, 0.25f));
  ASSERT_EQ(out.size(), 2u * 6);  // ceil(5 × 160 ÷ 147) = 6 frames
  for (float v : out) EXPECT_NEAR(v, 0.25, 1e-5);
}

// Input and output arriving in arbitrary pieces (smaller than the filter's
// half-width too) give the same samples as one piece.
TEST(Converter, ChunkingDoesNotChangeTheOutput) {
  // The fixed seed makes the pieces the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int rate : {44100, 96000, 22254}) {
    std::vector<float> in = Tone(rate, 2, 20000, 997);
    Converter whole({rate, 2}, OutputFormat);
    std::vector<float> want = ConvertAll(whole, in);

    Converter conv({rate, 2}, OutputFormat);
    std::vector<float> got;
    std::vector<float> buf(8192);
    size_t used = 0;
    // Sizes are in frames and doubled to samples below, so no piece splits a stereo frame. The
    // largest output piece, 8000 samples, fits the buffer of 8192.
    std::uniform_int_distribution<size_t> inPiece(1, 3000), outPiece(1, 4000);
    bool first = true;  // a first piece shorter than the filter's half-width
    while (used < in.size()) {
      size_t ni = std::min(in.size() - used, first ? 2 * 5 : 2 * inPiece(rng));
      first = false;
      size_t no = 2 * outPiece(rng);
      auto [u, w] = conv.Convert(std::span(in).subspan(used, ni), std::span(buf).first(no));
      // Convert may stop early when the output piece is full; advancing by what it used offers the
      // remainder again.
      used += u;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(w));
    }
    // The room is at least one frame, so a return of 0 means the tail is finished and not that
    // nothing fitted.
    while (size_t w = conv.Drain(std::span(buf).first(2 * outPiece(rng)))) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(w));
    }
    // Equality is exact, without a tolerance: a sample may depend on its position in the signal
    // but not on where the calls were cut.
    EXPECT_EQ(got, want) << rate << " Hz";
  }
}

TEST(Converter, OneFrameOfRoomReturnsAfterOneFrame) {
  Converter conv({44100, 2}, OutputFormat);
  std::vector<float> in = Tone(44100, 2, 1000, 440);
  float out[2];
  auto [used, wrote] = conv.Convert(in, out);
  EXPECT_EQ(wrote, 2u);
  // The first output frame needs the filter's right half: 2w+1 frames taken.
  EXPECT_GT(used, 0u);
  // The second output frame lies at input position 147 ÷ 160, still between input frames 0 and 1,
  // so it uses the same stretch of history as the first.
  auto [used2, wrote2] = conv.Convert(std::span(in).subspan(used), out);
  EXPECT_EQ(wrote2, 2u);
  EXPECT_EQ(used2, 0u);  // the history already held what the second frame needs
}

TEST(Converter, MonoOutputAveragesStereo) {
  Converter conv({48000, 2}, {48000, 1});
  std::vector<float> in = {0.2f, 0.4f, -1.0f, 1.0f};
  std::vector<float> out(2);
  auto [u, w] = conv.Convert(in, out);
  EXPECT_EQ(u, 4u);
  EXPECT_EQ(w, 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
}

}  // namespace
}  // namespace sonavel::decode
