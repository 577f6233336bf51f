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
  base::FakeClock clock;
  std::vector<base::MonoTime> calls;
  std::shared_ptr<throttle> t;
};

TEST(Throttle, BurstGivesOneLeadingAndOneTrailingCall) {
  ThrottleRig r;
  base::MonoTime t0 = r.clock.Monotonic();
  r.t->poke(false);
  ASSERT_EQ(r.calls.size(), 1u) << "the first poke ever calls at once";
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
  r.clock.Advance(1s);
  r.t->poke(true);
  EXPECT_EQ(r.calls.size(), 1u);
}

struct SamplerRig {
  SamplerRig() {
    s = sampler::newSampler(
        counters, [this](diag::Event e) { events.push_back(std::move(e)); }, ClockAfterFunc(clock));
  }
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
  r.counters.SetGen(2);
  r.counters.ReadDone(5);
  r.Tick();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Gen().first, 1u);
  EXPECT_EQ(Attr(r.events[0], "reads"), 1);
}

}  // namespace
}  // namespace sonavel::playback
