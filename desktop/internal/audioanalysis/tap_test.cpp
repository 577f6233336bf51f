/*
 * Checks the ring's filters, all-or-nothing writes and wrap-around, then the reference counting of
 * pooled snapshots and the publisher's lookups, and last the pure functions that scale a snapshot
 * by a gain and turn it into small integers for drawing. Everything runs on the test's own thread,
 * so the counts are exact at each step, but ordering between threads is not exercised.
 */
#include "audioanalysis/tap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audioanalysis/features.h"
#include "audioanalysis/snapshot.h"

namespace sonavel::audioanalysis {
namespace {

// Each sample differs from its neighbour by 1, so a lost, repeated or swapped sample shows up as a
// wrong value.
std::vector<float> Ramp(size_t frames, float from = 0) {
  std::vector<float> v(2 * frames);
  for (size_t i = 0; i < v.size(); ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(Tap, IgnoresOtherGenerationsAndDisabled) {
  Tap tap(6);
  tap.Write(6, Ramp(10));  // disabled
  EXPECT_EQ(tap.BufferedFrames(), 0u);
  tap.SetEnabled(true);
  tap.Write(7, Ramp(10));
  // One float is less than a stereo frame, so it is ignored and, like the other two refusals, not
  // counted as dropped.
  tap.Write(6, std::vector<float>{1.0f});
  EXPECT_EQ(tap.BufferedFrames(), 0u);
  EXPECT_EQ(tap.DroppedFrames(), 0u);
}

TEST(Tap, BlocksFitWholeOrNotAtAll) {
  Tap tap(1);
  tap.SetEnabled(true);
  tap.Write(1, Ramp(20000));
  EXPECT_EQ(tap.BufferedFrames(), 0u);
  EXPECT_EQ(tap.DroppedFrames(), 20000u);
  tap.Write(1, Ramp(16384));
  EXPECT_EQ(tap.BufferedFrames(), 16384u);
  // The ring is exactly full, so even one frame is refused and the count goes from 20000 to 20001.
  tap.Write(1, Ramp(1));
  EXPECT_EQ(tap.DroppedFrames(), 20001u);
}

TEST(Tap, DrainWrapsAndKeepsOrder) {
  Tap tap(1);
  tap.SetEnabled(true);
  std::vector<float> buf(100);
  tap.Write(1, Ramp(16000));
  EXPECT_EQ(tap.Drain(buf), 50u);  // room for 50 frames only
  std::vector<float> big(2 * Tap::kFrames);
  EXPECT_EQ(tap.Drain(big), 15950u);
  // Both counters stand at 16000 here, so 384 frames go to the end of the ring and 616 to its
  // start.
  tap.Write(1, Ramp(1000, 7));  // wraps around the end of the ring
  ASSERT_EQ(tap.Drain(big), 1000u);
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(big[i], 7 + static_cast<float>(i));
  EXPECT_EQ(tap.Drain(big), 0u);
}

// Hands its single reference to the caller; Publish takes it over, which is why the tests below
// never release what they publish.
Snapshot* Filled(SnapshotPool& pool, uint64_t gen, uint64_t seq) {
  Snapshot* s = pool.Acquire();
  s->Generation = gen;
  s->Sequence = seq;
  s->Source = Source::kPostEQ;
  return s;
}

TEST(Snapshots, PoolRunsDryAndRefills) {
  auto pool = SnapshotPool::New(2);
  Snapshot* a = pool->Acquire();
  Snapshot* b = pool->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->Acquire(), nullptr);
  a->Peak[0] = 0.5f;
  // Two references are now out, so the first Release must leave the snapshot in use and only the
  // second returns it.
  a->Retain();
  a->Release();
  EXPECT_EQ(pool->Free(), 0u);
  a->Release();
  EXPECT_EQ(pool->Free(), 1u);
  Snapshot* again = pool->Acquire();
  // `b` is still out, so the pool of two has only this one to give.
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->Peak[0], 0);  // cleared on its way back
  again->Release();
  b->Release();
  EXPECT_EQ(pool->Free(), 2u);
}

TEST(Snapshots, OutliveTheirPoolHandle) {
  Snapshot* s;
  {
    auto pool = SnapshotPool::New(1);
    s = pool->Acquire();
  }
  s->Bass = -3;  // the pool lives while a snapshot is out
  s->Release();
}

TEST(Snapshots, PublisherGetsByGenerationAndSequence) {
  auto pool = SnapshotPool::New(4);
  Publisher pub;
  EXPECT_EQ(pub.Get(6, 0), nullptr);
  pub.Publish(Filled(*pool, 6, 3));
  EXPECT_EQ(pub.Get(7, 0), nullptr);
  EXPECT_EQ(pub.Get(6, 3), nullptr);
  SnapshotPtr got = pub.Get(6, 2);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Sequence, 3u);
  // Two of four are out now: the new one in the publisher and the old one in `got`.
  pub.Publish(Filled(*pool, 6, 4));  // the first is still held by `got`
  EXPECT_EQ(pool->Free(), 2u);
  got.reset();
  EXPECT_EQ(pool->Free(), 3u);
  pub.Release();
  EXPECT_EQ(pool->Free(), 4u);
}

TEST(Snapshots, PostVolume) {
  Snapshot eq;
  eq.Source = Source::kPostEQ;
  eq.Sequence = 5;
  eq.RMS = {0.5f, 0.25f};
  eq.Peak = {1.2f, 0.4f};
  eq.PeakHold = eq.Peak;
  eq.Clipping = {true, false};
  eq.Spectrum.fill(-10);
  eq.Bass = -20;
  eq.CentroidHz = 900;
  eq.Onset = true;
  eq.OnsetStrength = 0.5f;
  eq.Waveform[0] = {-1, 1, -0.5f, 0.5f};

  Snapshot half = DerivePostVolume(9, 0.5, eq);
  EXPECT_EQ(half.Source, Source::kPostVolume);
  EXPECT_EQ(half.Sequence, 9u);
  EXPECT_FLOAT_EQ(half.RMS[0], 0.25f);
  EXPECT_FLOAT_EQ(half.Waveform[0].RightMax, 0.25f);
  EXPECT_EQ(half.Clipping[0], false);  // 1.2 × 0.5 < 1
  EXPECT_EQ(half.PreGainClipping[0], true);
  // Levels in decibels shift by 20·log10(0.5) = -6.0206, while linear values such as RMS are
  // multiplied.
  EXPECT_NEAR(half.Spectrum[3], -10 - 6.0206, 1e-3);
  EXPECT_TRUE(half.Onset);

  Snapshot mute = DerivePostVolume(10, 0, eq);
  EXPECT_EQ(mute.RMS[0], 0);
  EXPECT_EQ(mute.Spectrum[0], -90);
  EXPECT_EQ(mute.Bass, -90);
  EXPECT_EQ(mute.CentroidHz, 0);
  EXPECT_FALSE(mute.Onset);
  EXPECT_FALSE(mute.Clipping[0]);
  EXPECT_TRUE(mute.PreGainClipping[0]);
  // NaN is expected to act as gain 0, which puts the levels on the -90 floor.
  EXPECT_EQ(DerivePostVolume(1, std::nan(""), eq).Spectrum[0], -90);
  EXPECT_FLOAT_EQ(DerivePostVolume(1, 7, eq).RMS[0], 0.5f);  // clamped to 1
}

TEST(VisualFeatures, Scales) {
  Snapshot s;
  s.Source = Source::kPostVolume;
  s.Generation = 3;
  s.Live = true;
  s.RMS = {1, 1};
  s.Peak = {0, 0};
  s.Bass = s.Mid = s.Treble = -90;
  s.Spectrum.fill(-90);
  s.Spectrum[1] = -45;
  s.Spectrum[2] = 3;
  // About the geometric mean of 100 and 8000 (√800000 ≈ 894.4), so on a logarithmic scale it lands
  // near 500.
  s.CentroidHz = 894;

  auto [f, ok] = BuildVisualFeatures(&s, 3);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(f.Live);
  EXPECT_EQ(f.Loudness, 1000);
  EXPECT_EQ(f.Peak, 0);
  EXPECT_EQ(f.Spectrum[0], 0);
  // -45 is halfway between the -90 floor and 0, hence 500; the 3 in the next band is clamped to
  // 1000.
  EXPECT_EQ(f.Spectrum[1], 500);
  EXPECT_EQ(f.Spectrum[2], 1000);
  EXPECT_NEAR(f.Centroid, 500, 1);
  EXPECT_FALSE(f.Onset);
  EXPECT_EQ(f.OnsetStrength, 0);

  struct {
    float rms;
    int want;
  } loud[] = {{0.001f, 0}, {0.1f, 667}, {1.0f, 1000}};
  for (auto c : loud) {
    s.RMS = {c.rms, c.rms};
    EXPECT_EQ(BuildVisualFeatures(&s, 3).first.Loudness, c.want) << c.rms;
  }
  struct {
    float strength;
    int want;
  } onsets[] = {{0, 1}, {0.0004f, 1}, {0.5f, 500}, {2.0f, 1000}};
  // An onset keeps a strength of at least 1, even for 0 or 0.0004, so it can be told from no
  // onset.
  for (auto c : onsets) {
    s.Onset = true;
    s.OnsetStrength = c.strength;
    auto r = BuildVisualFeatures(&s, 3).first;
    EXPECT_TRUE(r.Onset);
    EXPECT_EQ(r.OnsetStrength, c.want) << c.strength;
  }
  EXPECT_EQ(CentroidLevel(8000), 1000);
  EXPECT_EQ(CentroidLevel(20000), 1000);
  EXPECT_EQ(CentroidLevel(100), 0);

  EXPECT_FALSE(BuildVisualFeatures(&s, 4).second);
  EXPECT_FALSE(BuildVisualFeatures(nullptr, 3).second);
  // Only post-volume snapshots are accepted; a refusal comes with all-default features.
  s.Source = Source::kPostEQ;
  auto [zero, ok2] = BuildVisualFeatures(&s, 3);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(zero, VisualFeatures{});
}

}  // namespace
}  // namespace sonavel::audioanalysis
