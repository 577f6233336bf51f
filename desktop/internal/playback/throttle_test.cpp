/*
 * Drives the throttle and the sampler on a fake clock, so that timers fire when a test advances
 * time and exact call times can be checked. Each rig wires the object under test to the clock and
 * collects its output in a vector: call times for the throttle, events for the sampler. The
 * sampler tests change the counters first and then tick, because a change becomes visible to the
 * sampler at its next tick.
 */
#include "playback/throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag/builders.h"
#include "playback/fakes_test.h"

namespace sonavel::playback {
namespace {

struct ThrottleRig {
  explicit ThrottleRig(Duration interval = 100ms)
      : t(std::make_shared<throttle>(interval, ClockAfterFunc(clock), ClockNow(clock),
                                     [this] { calls.push_back(clock.Monotonic()); })) {}
  // Declared before t because members are built in this order and t is given functions that refer
  // to the clock.
  base::FakeClock clock;
  std::vector<base::MonoTime> calls;
  std::shared_ptr<throttle> t;
};

TEST(Throttle, BurstGivesOneLeadingAndOneTrailingCall) {
  ThrottleRig r;
  base::MonoTime t0 = r.clock.Monotonic();
  r.t->poke(false);
  ASSERT_EQ(r.calls.size(), 1u) << "the first poke ever calls at once";
  // The pokes fall at 3, 6, … 30 ms. The first of them arms a timer for the remaining 97 ms, the
  // other nine find it armed, and it fires at 100 ms.
  for (int i = 0; i < 10; ++i) {
    r.clock.Advance(3ms);
    r.t->poke(false);
  }
  EXPECT_EQ(r.calls.size(), 1u);
  r.clock.Advance(200ms);
  ASSERT_EQ(r.calls.size(), 2u) << "exactly one trailing call";
  EXPECT_EQ(r.calls[1] - t0, 100ms);
}

TEST(Throttle, ForcedPokeCallsAtOnce) {
  ThrottleRig r;
  r.t->poke(false);
  r.clock.Advance(20ms);
  r.t->poke(true);
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST(Throttle, ZeroIntervalCallsEveryTime) {
  ThrottleRig r(0ms);
  for (int i = 0; i < 3; ++i) r.t->poke(false);
  EXPECT_EQ(r.calls.size(), 3u);
}

TEST(Throttle, StopCancelsTheTrailingCall) {
  ThrottleRig r;
  r.t->poke(false);
  r.clock.Advance(10ms);
  r.t->poke(false);
  r.t->stop();
  // The trailing call was due at 100 ms, so this passes it by far; the forced poke that follows
  // shows that stop also overrides force.
  r.clock.Advance(1s);
  r.t->poke(true);
  EXPECT_EQ(r.calls.size(), 1u);
}

struct SamplerRig {
  SamplerRig() {
    s = sampler::newSampler(
        counters, [this](diag::Event e) { events.push_back(std::move(e)); }, ClockAfterFunc(clock));
  }
  // The emit callback captures the rig, so the sampler is closed before the members it writes to
  // are destroyed.
  ~SamplerRig() { s->close(); }
  void Tick() { clock.Advance(1s); }
  base::FakeClock clock;
  diag::rtstats::Counters counters;
  std::vector<diag::Event> events;
  std::shared_ptr<sampler> s;
};

int64_t Attr(const diag::Event& e, const char* k) { return fakes::IntAttr(e, k); }

TEST(Sampler, SteadyPlaybackReportsOncePerMinute) {
  SamplerRig r;
  r.counters.SetGen(3);
  for (int i = 0; i < 59; ++i) {
    r.counters.ReadDone(1000);
    r.Tick();
  }
  // After 59 ticks quiet_ is 59, one short of the report. The next tick brings it to 60 with 60
  // reads gathered.
  EXPECT_TRUE(r.events.empty());
  r.counters.ReadDone(1999);
  r.Tick();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Ev, "audio_stats");
  EXPECT_EQ(r.events[0].Gen().first, 3u);
  EXPECT_EQ(Attr(r.events[0], "reads"), 60);
  EXPECT_EQ(Attr(r.events[0], "maxReadUs"), 1) << "1999 ns reads as 1 µs";
}

TEST(Sampler, TroubleIsReportedInTheSameTick) {
  SamplerRig r;
  for (int i = 0; i < 5; ++i) {
    r.counters.ReadDone(10);
    r.Tick();
  }
  // The trouble sends the report at the sixth tick without waiting for the minute, and the five
  // reads gathered so far go out with it.
  r.counters.Underrun();
  r.counters.SilentFrames(480);
  r.Tick();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(Attr(r.events[0], "underruns"), 1);
  EXPECT_EQ(Attr(r.events[0], "silentFrames"), 480);
  EXPECT_EQ(Attr(r.events[0], "reads"), 5) << "every read since the last report";
}

TEST(Sampler, IdleGivesNothingAndANewGenerationFlushesTheOld) {
  SamplerRig r;
  for (int i = 0; i < 200; ++i) r.Tick();
  EXPECT_TRUE(r.events.empty());
  r.counters.SetGen(1);
  r.counters.ReadDone(5);
  r.Tick();
  // The tick after this finds one read gathered under generation 1 and reports it; the read made
  // under generation 2 stays accumulated, so there is a single event.
  r.counters.SetGen(2);
  r.counters.ReadDone(5);
  r.Tick();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Gen().first, 1u);
  EXPECT_EQ(Attr(r.events[0], "reads"), 1);
}

// With no output reader and nothing accumulated a tick changes nothing:
// the sampler arms no timer, and whatever can change the counters brings
// the ticks back, 1 s after it, with the same events as ticking throughout.
TEST(Sampler, RestsWhileIdleAndWakesOnWhatCanChangeTheCounters) {
  struct Case {
    const char* name;
    std::function<void(diag::rtstats::Counters&)> change;
    uint64_t reads;  // reported once the change has been read a minute
  };
  const std::vector<Case> cases = {
      {"a new reader", [](auto& c) { c.NewShard()->ReadDone(7); }, 1},
      {"a new generation", [](auto& c) { c.SetGen(4); }, 0},
      {"an own-count read", [](auto& c) { c.ReadDone(7); }, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SamplerRig r;
    r.Tick();
    EXPECT_EQ(r.clock.PendingTimers(), 0u) << "idle: no tick armed";
    // No timer is armed during this hour, so the next tick must be timed from the change and not
    // from the old one-second rhythm.
    r.clock.Advance(1h);
    tc.change(r.counters);
    EXPECT_EQ(r.clock.PendingTimers(), 1u);
    EXPECT_EQ(r.clock.NextTimer(), r.clock.Monotonic() + 1s);
    for (int i = 0; i < 59; ++i) r.Tick();
    EXPECT_TRUE(r.events.empty());
    r.Tick();
    // A new generation alone wakes the sampler but adds no figures, so there is nothing to report
    // even after 60 ticks.
    if (tc.reads == 0) {
      EXPECT_TRUE(r.events.empty());
    } else {
      ASSERT_EQ(r.events.size(), 1u) << "the figures of the minute after the wake";
      EXPECT_EQ(Attr(r.events[0], "reads"), static_cast<int64_t>(tc.reads));
    }
  }
}

TEST(Sampler, KeepsTickingWhileAReaderLivesOrFiguresWait) {
  SamplerRig r;
  diag::rtstats::Shard* shard = r.counters.NewShard();
  for (int i = 0; i < 5; ++i) r.Tick();
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "a reader that reads nothing yet";
  shard->ReadDone(3);
  shard->Release();
  r.Tick();
  EXPECT_EQ(r.clock.PendingTimers(), 1u) << "the reads wait for their minute";
  // The five empty ticks kept quiet_ at 0, so the minute starts with the tick that saw the read:
  // that one and these 59 make 60.
  for (int i = 0; i < 59; ++i) r.Tick();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(Attr(r.events[0], "reads"), 1);
  r.Tick();
  EXPECT_EQ(r.clock.PendingTimers(), 0u) << "reported, no reader left: at rest";
}

TEST(Sampler, CloseWhileRestingLeavesNothingToWake) {
  SamplerRig r;
  r.Tick();
  r.s->close();
  // A generation change would wake a resting sampler; after close it must not arm a timer.
  r.counters.SetGen(9);
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace sonavel::playback
