/*
 * Drives the worker's real thread with a fake clock, so that a tick happens only when a test
 * advances the time. The worker arms its timer again after each measurement, and the tests wait
 * for that before they look at results. Sequence numbers, publication counts and the pool of four
 * can therefore be checked exactly.
 */
#include "audioanalysis/worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

namespace sonavel::audioanalysis {
namespace {

using namespace std::chrono_literals;

// A 1000 Hz sine on both channels, 48 frames to a cycle; frame 12 reaches the full amplitude, so
// amp 1.0 touches full scale.
std::vector<float> Tone(size_t frames, double amp) {
  std::vector<float> v(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * 1000 * i / 48000));
  }
  return v;
}

struct Rig {
  base::FakeClock clock;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>(7);
  // Declared last and so destroyed first: the worker's Close still uses the tap and the clock.
  std::unique_ptr<Worker> w;
  Rig() {
    tap->SetEnabled(true);
    w = std::make_unique<Worker>(tap, clock);
    // Waits until the thread has armed its first timer; time advanced before that would fire
    // nothing.
    EXPECT_TRUE(clock.BlockUntilTimers(1));
  }
  // One tick: the worker has measured once the timer is armed again.
  void Tick() {
    clock.Advance(base::Duration(1'000'000'000 / w->Rate()));
    EXPECT_TRUE(clock.BlockUntilTimers(1));
  }
};

TEST(Worker, PublishesWhileSubscribed) {
  Rig r;
  r.tap->Write(7, Tone(1600, 1.0));
  r.Tick();  // nobody subscribed: nothing measured, the tap keeps its frames
  EXPECT_EQ(r.w->Publications(), 0u);
  EXPECT_EQ(r.tap->BufferedFrames(), 1600u);
  r.w->Subscribe();
  EXPECT_TRUE(r.clock.BlockUntilTimers(1));
  r.Tick();
  EXPECT_EQ(r.w->Publications(), 1u);
  SnapshotPtr eq = r.w->Snapshot(Source::kPostEQ, 7);
  SnapshotPtr vol = r.w->Snapshot(Source::kPostVolume, 7);
  ASSERT_TRUE(eq && vol);
  EXPECT_EQ(eq->Sequence, 1u);
  EXPECT_EQ(eq->SchemaVersion, 1);
  EXPECT_EQ(eq->Generation, 7u);
  EXPECT_TRUE(eq->Live);
  EXPECT_TRUE(eq->Clipping[0]);
  EXPECT_FALSE(eq->PreGainClipping[0]);
  EXPECT_EQ(vol->Source, Source::kPostVolume);
  EXPECT_EQ(vol->RMS[0], eq->RMS[0]);  // the gain stays 1
  EXPECT_TRUE(vol->PreGainClipping[0]);
  EXPECT_EQ(r.w->Snapshot(Source::kPostEQ, 6), nullptr);
  // An empty drain returns before a sequence number or a snapshot is taken.
  r.Tick();  // nothing new in the tap: nothing published
  EXPECT_EQ(r.w->Publications(), 1u);
}

TEST(Worker, GainDerivesAPostVolumeSnapshotAtOnce) {
  Rig r;
  r.w->SetGain(0.5);  // no post-EQ snapshot yet: nothing
  EXPECT_EQ(r.w->Publications(), 0u);
  r.w->Subscribe();
  r.tap->Write(7, Tone(1600, 1.0));
  EXPECT_TRUE(r.clock.BlockUntilTimers(1));
  r.Tick();
  SnapshotPtr eq = r.w->Snapshot(Source::kPostEQ, 7);
  r.w->SetGain(0);
  // One publication from the tick and one from the gain change, which counts although only the
  // post-volume side is new.
  EXPECT_EQ(r.w->Publications(), 2u);
  SnapshotPtr v = r.w->Snapshot(Source::kPostVolume, 7);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Sequence, 2u);
  EXPECT_EQ(v->RMS[0], 0);
  EXPECT_EQ(v->Spectrum[36], -90);
  EXPECT_FALSE(v->Clipping[0]);
  EXPECT_EQ(v->PreGainClipping, eq->Clipping);
}

TEST(Worker, RateAndSubscribers) {
  Rig r;
  r.w->SetRate(45);
  EXPECT_EQ(r.w->Rate(), 30);
  r.w->SetRate(60);
  EXPECT_EQ(r.w->Rate(), 60);
  // The worker sets the ticker anew: due one period from now.
  for (int i = 0; i < 10000; ++i) {
    // The wake from SetRate is handled on the worker's thread, so this polls in real time, for
    // 10000 rounds of 1 ms at most.
    auto next = r.clock.NextTimer();
    if (next && *next - r.clock.Monotonic() == base::Duration(16'666'666)) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*r.clock.NextTimer() - r.clock.Monotonic(), base::Duration(16'666'666));
  // The count is already 0 and must stay there; a count of -1 would make the final value 0 instead
  // of 1.
  r.w->Unsubscribe();
  EXPECT_EQ(r.w->Subscribers(), 0);
  r.w->Subscribe();
  r.w->Subscribe();
  r.w->Unsubscribe();
  EXPECT_EQ(r.w->Subscribers(), 1);
}

// Consumers that keep their snapshots keep them out of the pool: ticks then
// publish nothing, until they give them back.
TEST(Worker, PoolRunsDryWhileConsumersHoldSnapshots) {
  Rig r;
  r.w->Subscribe();
  EXPECT_TRUE(r.clock.BlockUntilTimers(1));
  std::vector<SnapshotPtr> kept;
  // Each tick takes two snapshots, so after two rounds all four are held in `kept`.
  for (int i = 0; i < 2; ++i) {
    r.tap->Write(7, Tone(800, 0.5));
    r.Tick();
    kept.push_back(r.w->Snapshot(Source::kPostEQ, 7));
    kept.push_back(r.w->Snapshot(Source::kPostVolume, 7));
  }
  EXPECT_EQ(r.w->Publications(), 2u);
  r.tap->Write(7, Tone(800, 0.5));
  r.Tick();
  EXPECT_EQ(r.w->Publications(), 2u);
  // Only the first round's pair returns to the pool; the second pair is still held by the
  // publishers. Two free snapshots are just enough for the next tick.
  kept.clear();
  r.tap->Write(7, Tone(800, 0.5));
  r.Tick();
  EXPECT_EQ(r.w->Publications(), 3u);
  EXPECT_EQ(r.w->Snapshot(Source::kPostEQ, 7)->Sequence, 4u);  // the skipped one used 3
}

TEST(Worker, CloseOnce) {
  Rig r;
  r.w->Subscribe();
  r.w->Close();
  // The second call does nothing, and neither does the one from the destructor when the rig goes.
  r.w->Close();
  EXPECT_FALSE(r.tap->Enabled());
  EXPECT_EQ(r.w->Snapshot(Source::kPostEQ, 7), nullptr);
}

}  // namespace
}  // namespace sonavel::audioanalysis
