#include "dsp/stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace sonavel::dsp {
namespace {

constexpr double kPi = std::numbers::pi;

// Hands out a fixed signal in pieces of random size, sometimes nothing.
class Feed : public FrameSource {
 public:
  Feed(std::vector<float> samples, int channels, bool gaps)
      : s_(std::move(samples)), ch_(channels), gaps_(gaps) {}
  base::io::ReadResult ReadAudio(std::span<float> buf) noexcept override {
    if (next_ >= s_.size()) return {0, base::io::EOFError()};
    if (gaps_ && rng_() % 4 == 0) return {};
    size_t frames = buf.size() / ch_;
    if (gaps_) frames = std::min<size_t>(frames, 1 + rng_() % 1500);
    size_t n = std::min(frames * ch_, s_.size() - next_);
    std::copy_n(s_.begin() + static_cast<long>(next_), n, buf.begin());
    next_ += n;
    return {n, {}};
  }
  size_t Consumed() const { return next_ / ch_; }

 private:
  std::vector<float> s_;
  size_t ch_;
  bool gaps_;
  size_t next_ = 0;
  std::mt19937 rng_{3};
};

std::vector<float> Tone(size_t frames, double hz, int ch = 2) {
  std::vector<float> v(frames * ch);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < ch; ++c)
      v[i * ch + c] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * i / 48000.0));
  }
  return v;
}

// Reads everything, retrying while the feed has gaps.
std::vector<float> ReadAll(Stretch& st, Feed& feed, size_t block = 1024) {
  std::vector<float> out, buf(block * 2);
  for (int idle = 0; idle < 100000;) {
    base::io::ReadResult r = st.Read(buf, feed);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (base::io::IsEOF(r.err)) return out;
    EXPECT_FALSE(r.err);
    idle = r.n == 0 ? idle + 1 : 0;
  }
  ADD_FAILURE() << "no end";
  return out;
}

// Frequency of the left channel by counting rising zero crossings over the
// middle of the signal.
double Frequency(const std::vector<float>& s) {
  size_t frames = s.size() / 2, a = frames / 4, b = frames * 3 / 4;
  size_t first = 0, last = 0, count = 0;
  for (size_t i = a + 1; i < b; ++i) {
    if (s[2 * (i - 1)] < 0 && s[2 * i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  return (count - 1) * 48000.0 / static_cast<double>(last - first);
}

TEST(Stretch, Sizes) {
  Stretch st(48000, 2);
  EXPECT_EQ(st.WindowFrames(), 1536);
  EXPECT_EQ(st.HopFrames(), 768);
}

TEST(Stretch, UnitySpeedPassesFramesThrough) {
  std::vector<float> in = Tone(50000, 440);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] += static_cast<float>(i % 7) * 1e-3f;  // not symmetric
  Feed feed(in, 2, /*gaps=*/true);
  Stretch st(48000, 2);
  st.Reset(0);
  std::vector<float> out = ReadAll(st, feed, 777);
  EXPECT_EQ(out, in);
  EXPECT_EQ(st.Pos(), 50000);
}

TEST(Stretch, SetRateClamps) {
  Stretch st(48000, 2);
  EXPECT_EQ(st.Rate(), 1.0);
  st.SetRate(0.2);
  EXPECT_EQ(st.Rate(), 0.5);
  st.SetRate(5);
  EXPECT_EQ(st.Rate(), 3.0);
  st.SetRate(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(st.Rate(), 1.0);
  st.SetRate(1.25);
  EXPECT_EQ(st.Rate(), 1.25);
}

// Speeds change the duration by their factor and keep the pitch: a 440 Hz
// tone stays at 440 Hz (plain resampling would move it to 220 or 1320 Hz).
TEST(Stretch, SpeedsKeepPitchAndScaleDuration) {
  const size_t frames = 96000;
  for (double speed : {0.5, 1.0, 3.0, 1.5}) {
    SCOPED_TRACE(speed);
    Feed feed(Tone(frames, 440), 2, false);
    Stretch st(48000, 2);
    st.Reset(0);
    st.SetRate(speed);
    std::vector<float> out = ReadAll(st, feed);
    double outFrames = static_cast<double>(out.size() / 2);
    EXPECT_NEAR(outFrames, frames / speed, st.WindowFrames());
    EXPECT_NEAR(Frequency(out), 440, 440 * 0.01);
    double peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(static_cast<double>(v)));
    EXPECT_NEAR(peak, 0.5, 0.05);  // overlapping windows sum to one: the level holds
  }
}

TEST(Stretch, DoubleSpeedConsumesTwiceTheOutput) {
  Feed feed(Tone(400000, 300), 2, false);
  Stretch st(48000, 2);
  st.Reset(0);
  st.SetRate(2.0);
  std::vector<float> buf(2 * 1000);
  size_t produced = 0;
  for (int i = 0; i < 150; ++i) produced += st.Read(buf, feed).n / 2;
  EXPECT_EQ(produced, 150000u);
  EXPECT_NEAR(static_cast<double>(st.Pos()), 2.0 * produced, st.WindowFrames());
  EXPECT_NEAR(static_cast<double>(feed.Consumed()), 2.0 * produced, 2 * st.WindowFrames());
}

TEST(Stretch, NothingNowAndTheEnd) {
  Feed empty({}, 2, false);
  Stretch st(48000, 2);
  std::vector<float> buf(2 * 64);
  base::io::ReadResult r = st.Read(buf, empty);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::io::IsEOF(r.err));

  class Dry : public FrameSource {
    base::io::ReadResult ReadAudio(std::span<float>) noexcept override { return {}; }
  } dry;
  Stretch st2(48000, 2);
  for (double speed : {1.0, 1.7}) {
    st2.SetRate(speed);
    r = st2.Read(buf, dry);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
  }
}

// Back from 1.5 to 1.0: the current piece finishes and the unchanged input
// continues from that piece's end, with no gap.
TEST(Stretch, ReturnToUnityContinuesAtThePieceEnd) {
  std::vector<float> in(2 * 200000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(std::sin(i * 0.001) * 0.3 + (i % 11) * 1e-4);
  Feed feed(in, 2, false);
  Stretch st(48000, 2);
  st.Reset(0);
  st.SetRate(1.5);
  std::vector<float> buf(2 * 500);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(st.Read(buf, feed).n, buf.size());
  st.SetRate(1.0);
  // Finish the pending piece frame by frame; the position then stops moving
  // in jumps and every later frame is the input at Pos.
  std::vector<float> one(2);
  int64_t before = st.Pos();
  for (int i = 0; i < 768; ++i) {
    ASSERT_EQ(st.Read(one, feed).n, 2u);
  }
  int64_t resume = st.Pos();
  EXPECT_GE(resume, before);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(st.Read(one, feed).n, 2u);
    ASSERT_EQ(one[0], in[2 * (resume + i)]) << i;
    ASSERT_EQ(one[1], in[2 * (resume + i) + 1]);
    ASSERT_EQ(st.Pos(), resume + i + 1);
  }
}

TEST(Stretch, ResetSetsThePosition) {
  Stretch st(48000, 2);
  st.Reset(480000);
  EXPECT_EQ(st.Pos(), 480000);
  Feed feed(Tone(1000, 100), 2, false);
  std::vector<float> buf(2 * 100);
  EXPECT_EQ(st.Read(buf, feed).n, 200u);
  EXPECT_EQ(st.Pos(), 480100);
}

}  // namespace
}  // namespace sonavel::dsp
