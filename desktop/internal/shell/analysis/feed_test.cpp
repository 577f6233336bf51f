// The analysis feed over real taps and real workers on a fake clock.
#include "shell/analysis/feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sonavel::shell {
namespace {

using audioanalysis::Source;
using audioanalysis::Tap;

std::vector<float> tone(size_t frames) {
  std::vector<float> v(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / 48000));
  }
  return v;
}

struct Rig {
  base::FakeClock clock;
  std::shared_ptr<Tap> tap;  // what the player offers now
  analysisFeed feed{[this] { return tap; }, clock};
  // One measuring period, once the worker's timer is armed.
  void Tick() {
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.Advance(base::Duration(1'000'000'000 / 30));
    ASSERT_TRUE(clock.BlockUntilTimers(1));
  }
};

TEST(AnalysisFeedTest, NothingPlaying) {
  Rig r;
  EXPECT_EQ(r.feed.Snapshot(Source::kPostVolume, 1), nullptr);
  EXPECT_EQ(r.feed.WorkerSubscribers(), -1);
  r.feed.Subscribe();
  EXPECT_EQ(r.feed.Subscribers(), 1);
  EXPECT_EQ(r.feed.WorkerSubscribers(), -1);
}

TEST(AnalysisFeedTest, SubscribersCarryOverToNewWorkers) {
  Rig r;
  r.feed.Subscribe();
  r.tap = std::make_shared<Tap>(1);
  r.feed.Subscribe();
  EXPECT_EQ(r.feed.WorkerSubscribers(), 2) << "the new worker counts both subscribers once";
  EXPECT_TRUE(r.tap->Enabled());

  // A new station: the next Snapshot moves the worker to the new tap.
  auto old = r.tap;
  r.tap = std::make_shared<Tap>(2);
  EXPECT_EQ(r.feed.Snapshot(Source::kPostEQ, 2), nullptr);
  EXPECT_FALSE(old->Enabled());
  EXPECT_TRUE(r.tap->Enabled());
  EXPECT_EQ(r.feed.WorkerSubscribers(), 2);

  // Playback stops: the worker goes at the next call.
  r.tap = nullptr;
  r.feed.Bind();
  EXPECT_EQ(r.feed.WorkerSubscribers(), -1);
  EXPECT_EQ(r.feed.Subscribers(), 2);
}

TEST(AnalysisFeedTest, UnsubscribeNeverGoesBelowZero) {
  Rig r;
  r.tap = std::make_shared<Tap>(1);
  r.feed.Subscribe();
  r.feed.Unsubscribe();
  r.feed.Unsubscribe();
  EXPECT_EQ(r.feed.Subscribers(), 0);
  EXPECT_EQ(r.feed.WorkerSubscribers(), 0);
}

TEST(AnalysisFeedTest, SnapshotsOfTheCurrentGenerationOnly) {
  Rig r;
  r.tap = std::make_shared<Tap>(7);
  r.feed.Subscribe();
  r.Tick();
  r.tap->Write(7, tone(1600));
  r.Tick();
  auto s = r.feed.Snapshot(Source::kPostVolume, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Generation, 7u);
  EXPECT_NE(r.feed.Snapshot(Source::kPostEQ, 7), nullptr);
  EXPECT_EQ(r.feed.Snapshot(Source::kPostEQ, 6), nullptr);

  r.feed.Close();
  EXPECT_EQ(r.feed.Snapshot(Source::kPostEQ, 7), nullptr);
  EXPECT_FALSE(r.tap->Enabled());
  r.feed.Subscribe();
  EXPECT_EQ(r.feed.Subscribers(), 2);
  EXPECT_EQ(r.feed.WorkerSubscribers(), -1);
}

}  // namespace
}  // namespace sonavel::shell
