/*
 * Checks the block queue alone, then the pump filling it from a scripted decoder. The pump runs on
 * a fake clock, so a wait for a free block ends only when the test advances time or the context
 * ends. Tests that need no waiting give the queue enough blocks and call Run directly; the others
 * run it on a thread and join before reading its result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audioout/fake_decoder_test.h"
#include "audioout/pump.h"
#include "audioout/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "testing/matchers.h"

namespace sonavel::audioout {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testing::Ramp;
using testing::ScriptDecoder;

TEST(Queue, SizesAndRings) {
  Queue q(94, 1024, 2);
  // 94 blocks round up to 128 ring slots, but only 94 indices ever circulate.
  EXPECT_EQ(q.RingSlots(), 128u);
  EXPECT_EQ(q.Ready(), 0u);
  std::vector<Block*> got;
  while (Block* b = q.Acquire()) got.push_back(b);
  ASSERT_EQ(got.size(), 94u);
  EXPECT_EQ(got[0]->index, 0u);  // free blocks come in order
  EXPECT_EQ(got[93]->index, 93u);
  EXPECT_EQ(got[5]->Samples.size(), 2048u);
  for (Block* b : got) q.Publish(b);
  EXPECT_EQ(q.Ready(), 94u);
  EXPECT_EQ(q.Next()->index, 0u);
  Queue one(1, 16, 2);
  EXPECT_EQ(one.RingSlots(), 1u);
}

TEST(Queue, EndedOnlyWhenNothingIsReady) {
  Queue q(2, 4, 2);
  Block* b = q.Acquire();
  q.Publish(b);
  q.End();
  EXPECT_FALSE(q.Ended());
  Block* n = q.Next();
  // The block is still held by the reader: Ended looks at the ready ring, not at blocks waiting
  // for their release.
  EXPECT_TRUE(q.Ended());
  q.Release(n);
  q.Reopen();
  EXPECT_FALSE(q.Ended());
}

// Collects every frame the pump queued.
std::vector<float> Take(Queue& q, std::vector<Block*>* blocks = nullptr) {
  std::vector<float> out;
  while (Block* b = q.Next()) {
    if (blocks) blocks->push_back(b);
    // Frames × 2 because these queues hold stereo; the samples beyond the filled frames are left
    // out.
    out.insert(out.end(), b->Samples.begin(), b->Samples.begin() + b->Frames * 2);
    // Blocks handed to the caller stay unreleased, so a pump cannot refill them while they are
    // examined.
    if (!blocks) q.Release(b);
  }
  return out;
}

TEST(Pump, EndWithNothingLeavesOneEmptyBlock) {
  base::FakeClock clock;
  ScriptDecoder d({48000, 2});
  d.Add({{}, base::io::EOFError()});
  Queue q(4, 1024, 2);
  Pump p(
      7, d, q, decode::OutputFormat, [] { return uint64_t{42}; }, clock);
  EXPECT_THAT(p.Run(base::Context::Background()), IsOk());
  // The input gave no samples, but Drain began a block before finding no tail, and Run published
  // it with its stamps.
  EXPECT_EQ(q.Ready(), 1u);
  Block* b = q.Next();
  EXPECT_EQ(b->Frames, 0);
  EXPECT_EQ(b->Gen, 7u);
  EXPECT_EQ(b->StreamPos, 42u);
  EXPECT_TRUE(q.Ended());
}

TEST(Pump, DropsATrailingPartialFrame) {
  base::FakeClock clock;
  ScriptDecoder d({48000, 2});
  std::vector<float> s = Ramp(0, 500);
  // Run cuts 1001 samples to 1000, a multiple of the two channels, so the 9.0 never reaches the
  // converter.
  s.push_back(9.0f);  // 1001 samples
  d.Add({s, base::io::EOFError()});
  Queue q(4, 1024, 2);
  Pump p(
      1, d, q, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
  EXPECT_THAT(p.Run(base::Context::Background()), IsOk());
  std::vector<float> got = Take(q);
  EXPECT_EQ(got, Ramp(0, 500));
}

TEST(Pump, ErrorsComeAfterEverythingQueued) {
  base::FakeClock clock;
  ScriptDecoder d({48000, 2});
  // 1500 frames make one full block and one of 476; the second is published before Run returns the
  // error.
  d.Add({Ramp(0, 1500), base::Error::New("net: reset")});
  Queue q(4, 1024, 2);
  Pump p(
      1, d, q, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
  EXPECT_THAT(p.Run(base::Context::Background()), ::sonavel::testing::ErrorHasText("net: reset"));
  EXPECT_EQ(Take(q), Ramp(0, 1500));
  EXPECT_TRUE(q.Ended());

  // Zero channels fail the format check before a block is begun, yet the queue must still be ended
  // or its reader would wait for more.
  ScriptDecoder bad({96000, 0});
  Queue q2(4, 1024, 2);
  Pump p2(
      1, bad, q2, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
  EXPECT_THAT(p2.Run(base::Context::Background()), ErrorIs(decode::ErrCorrupt));
  EXPECT_TRUE(q2.Ended());
  EXPECT_EQ(q2.Ready(), 0u);
}

TEST(Pump, WaitFollowsTheFillLevel) {
  // 94 blocks hold about 2 s; half of that is far above the cap.
  EXPECT_EQ(Pump::WaitFor(94, 2048, decode::OutputFormat), 250ms);
  EXPECT_EQ(Pump::WaitFor(0, 2048, decode::OutputFormat), 5ms);
  EXPECT_EQ(Pump::WaitFor(1, 2048, decode::OutputFormat), base::Duration(10'666'666));
  EXPECT_EQ(Pump::WaitFor(1, 2048, {0, 0}), 250ms);  // rate and channels taken as at least 1
}

// With every block ready and none free, the pump sleeps on the clock for
// half the queued audio, capped at 250 ms, and goes on once a block is free.
TEST(Pump, WaitsOnTheClockWhileTheQueueIsFull) {
  base::FakeClock clock;
  ScriptDecoder d({48000, 2});
  // The last 100 frames need a 95th block, which forces the wait.
  d.Add({Ramp(0, 94 * 1024 + 100), base::io::EOFError()});
  Queue q(94, 1024, 2);
  Pump p(
      1, d, q, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
  base::Error result;
  std::thread t([&] { result = p.Run(base::Context::Background()); });
  // Time may move only once the pump sleeps; an earlier Advance would not count towards its wait.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(*clock.NextTimer() - clock.Monotonic(), 250ms);
  // Released before the clock moves: a pump that woke to no free block would sleep again, and the
  // join would hang.
  q.Release(q.Next());
  clock.Advance(250ms);
  t.join();
  EXPECT_THAT(result, IsOk());
  // 93 full blocks remain, and the released one comes back with the last 100 frames.
  EXPECT_TRUE(q.Ready() == 94u);
}

// 44.1 kHz stereo, then 48 kHz mono: the old converter's tail comes first,
// then the new samples pass through, with no gap and no repeat.
TEST(Pump, FormatChangeContinuesWithoutAGap) {
  base::FakeClock clock;
  ScriptDecoder d({44100, 2});
  d.Add({Ramp(0, 4410), decode::ErrFormatChanged, {48000, 1}});
  std::vector<float> mono(3000);
  // Each sample differs from its neighbours, so a lost or repeated one shows at its index.
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f + static_cast<float>(i) * 1e-5f;
  d.Add({mono, base::io::EOFError()});
  // The 7800 output frames fill 8 blocks, so 16 leave the pump no reason to wait on a clock nobody
  // advances.
  Queue q(16, 1024, 2);
  Pump p(
      1, d, q, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
  EXPECT_THAT(p.Run(base::Context::Background()), IsOk());
  std::vector<float> got = Take(q);
  ASSERT_EQ(got.size(), 2u * (4800 + 3000));  // ceil(4410 × 160 ÷ 147) + 3000
  for (size_t i = 0; i < 3000; ++i) {
    // Exact equality holds because 48 kHz input needs no resampling; mono is copied to both
    // channels.
    ASSERT_EQ(got[2 * (4800 + i)], mono[i]) << i;
    ASSERT_EQ(got[2 * (4800 + i) + 1], mono[i]);
  }
  EXPECT_NEAR(got[2 * 4799], 4409e-6f, 2e-6f);  // the old format's last frame, resampled
}

TEST(Pump, HandoffKeepsTheQueueOpen) {
  for (bool handoff : {true, false}) {
    base::FakeClock clock;
    ScriptDecoder d({48000, 2});
    d.Add({Ramp(0, 512), {}});  // half a block, then the decoder waits
    Queue q(4, 1024, 2);
    Pump p(
        1, d, q, decode::OutputFormat, [] { return uint64_t{0}; }, clock);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    std::thread t([&, ctx = ctx] { result = p.Run(ctx); });
    while (d.Reads() < 2) std::this_thread::yield();
    // The second read has begun, so the first 512 frames are already in the open block. Handoff
    // must be set before the cancel, or the pump could leave first and end the queue.
    p.Handoff = handoff;
    cancel();
    // Run looks at the context between reads, so the pending read has to return before the cancel
    // is noticed.
    d.Nudge();
    t.join();
    EXPECT_THAT(result, ErrorIs(base::ErrCanceled));
    if (handoff) {
      EXPECT_FALSE(q.Ended());
      ASSERT_EQ(q.Ready(), 1u);
      EXPECT_EQ(q.Next()->Frames, 512);
    } else {
      EXPECT_TRUE(q.Ended());  // nothing was published, and the queue is ended
    }
  }
}

}  // namespace
}  // namespace sonavel::audioout
