/*
 * Drives the ring through its public calls and checks what each side sees: byte counts, errors,
 * state, delay, markers and blocks held. Time is faked, so a deadline of minutes is crossed by
 * advancing a clock, and the tests using real threads rely on the ring's own waits and a join.
 * Disconnects are recorded through a hook passed in the configuration. The clock and the recorder
 * are declared before the ring, because the ring keeps pointers to both and must be destroyed
 * first.
 */
#include "decode/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Values count up from `first` and wrap modulo 256, so a byte's value tells its place in the
// stream: index 149 holds 149, index 256 holds `first` again.
std::vector<std::byte> Bytes(size_t n, uint8_t first = 0) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(first + i);
  return v;
}

// The fake clock's time, with timers the test fires by hand (or never).
class HandClock final : public base::Clock {
 public:
  // Both readings come from `time`, but no timer is registered there, so advancing it moves the
  // ring's view of the time without running the deadline callback.
  base::WallTime Now() const override { return time.Now(); }
  base::MonoTime Monotonic() const override { return time.Monotonic(); }
  // The duration is ignored and the callback kept for the test to call. The returned timer is a
  // real one on another clock, so stopping it does not take the callback out of `fired`.
  base::Timer AfterFunc(base::Duration, std::function<void()> fn) override {
    fired.push_back(std::move(fn));
    return inert_.AfterFunc(std::chrono::hours(1000), [] {});
  }
  base::FakeClock time;
  std::vector<std::function<void()>> fired;

 private:
  // Nothing advances this clock, so the 1000-hour timers placed on it never come due.
  base::FakeClock inert_;
};

struct Told {
  std::vector<DisconnectReason> reasons;
  // The hook captures `this`, so the recorder must stay in place and outlive the ring that holds
  // the hook.
  std::function<void(DisconnectReason)> Hook() {
    return [this](DisconnectReason r) { reasons.push_back(r); };
  }
};

TEST(Retention, DefaultCapacity) {
  base::FakeClock clock;
  Told told;
  Retention ring({.Cap = 0, .Deadline = 900s, .Clock = &clock, .OnDisconnect = told.Hook()});
  // The pause has to come before the write: a live ring would block at the cap, and no reader here
  // would ever make room.
  ring.Pause();
  std::vector<std::byte> big(Retention::kDefaultCap + 10);
  base::io::ReadResult w = ring.Write(big);
  EXPECT_EQ(w.n, 50331648u);
  EXPECT_THAT(w.err, ErrorIs(ErrPausedTooLong));
  EXPECT_EQ(told.reasons, std::vector{DisconnectReason::kCap});
  EXPECT_EQ(ring.ChunksHeld(), 0);  // storage freed at once
}

TEST(Retention, ZeroDeadlineDisconnectsOnPause) {
  base::FakeClock clock;
  Told told;
  Retention ring({.Cap = 1000, .Deadline = 0s, .Clock = &clock, .OnDisconnect = told.Hook()});
  ring.Pause();
  EXPECT_EQ(told.reasons, std::vector{DisconnectReason::kDeadline});
  EXPECT_EQ(ring.State(), RetentionState::kDisconnected);
  // Resume reports the lost pause but does not revive the ring, so the read and write below still
  // fail.
  ResumeResult r = ring.Resume();
  EXPECT_FALSE(r.Retained);
  EXPECT_EQ(r.Delay, base::Duration::zero());
  EXPECT_EQ(r.Reason, DisconnectReason::kDeadline);
  std::vector<std::byte> buf(10);
  EXPECT_THAT(ring.Read(buf).err, ErrorIs(ErrPausedTooLong));
  EXPECT_THAT(ring.Write(Bytes(3)).err, ErrorIs(ErrPausedTooLong));
  EXPECT_EQ(told.reasons.size(), 1u);  // told once
}

TEST(Retention, FullWhilePausedStoresWhatFits) {
  base::FakeClock clock;
  Told told;
  Retention ring({.Cap = 100, .Deadline = 900s, .Clock = &clock, .OnDisconnect = told.Hook()});
  ASSERT_EQ(ring.Write(Bytes(60)).n, 60u);
  ring.Pause();
  // 60 of 100 bytes are taken, so 40 of the 70 fit. The count and the error come back together; a
  // caller must look at both.
  base::io::ReadResult w = ring.Write(Bytes(70));
  EXPECT_EQ(w.n, 40u);
  EXPECT_THAT(w.err, ErrorIs(ErrPausedTooLong));
  EXPECT_EQ(told.reasons, std::vector{DisconnectReason::kCap});
  EXPECT_EQ(ring.Resume().Reason, DisconnectReason::kCap);
}

TEST(Retention, FullLiveRingBlocksTheWriter) {
  base::FakeClock clock;
  Retention ring({.Cap = 100, .Clock = &clock});
  std::atomic<size_t> stored{0};
  // The first 100 bytes fill the ring and the other 50 wait inside the same call.
  std::thread writer([&] { stored = ring.Write(Bytes(150)).n; });
  while (ring.Retained() < 100) std::this_thread::yield();
  EXPECT_EQ(stored.load(), 0u);  // still inside Write
  std::vector<std::byte> buf(60);
  EXPECT_EQ(ring.Read(buf).n, 60u);
  // Joining first makes the count final: 100 - 60 + 50 = 90. Before that, the writer may not have
  // added its last 50 bytes yet.
  writer.join();
  EXPECT_EQ(stored.load(), 150u);
  EXPECT_EQ(ring.Retained(), 90);
  // The reader sees every byte in order, across the wait.
  std::vector<std::byte> rest(200);
  EXPECT_EQ(ring.Read(rest).n, 90u);
  EXPECT_EQ(rest[0], static_cast<std::byte>(60));
  EXPECT_EQ(rest[89], static_cast<std::byte>(149));
}

TEST(Retention, ExpiredPauseNoticedByTheNextWrite) {
  HandClock clock;  // the deadline timer never fires by itself
  Told told;
  Retention ring({.Cap = 1000, .Deadline = 10s, .Clock = &clock, .OnDisconnect = told.Hook()});
  ring.Pause();
  // Nine seconds are within the limit, so the write succeeds. One more second makes exactly ten,
  // which already counts as expired; with the timer silent, the write itself has to compare the
  // clock with the deadline.
  clock.time.Advance(9s);
  EXPECT_THAT(ring.Write(Bytes(5)).err, IsOk());
  clock.time.Advance(1s);
  EXPECT_THAT(ring.Write(Bytes(5)).err, ErrorIs(ErrPausedTooLong));
  EXPECT_EQ(told.reasons, std::vector{DisconnectReason::kDeadline});
}

TEST(Retention, DeadlineTimer) {
  base::FakeClock clock;
  Told told;
  Retention ring({.Cap = 1000, .Deadline = 900s, .Clock = &clock, .OnDisconnect = told.Hook()});
  // These bytes make the ring hold a block, without which the final check for zero blocks would
  // prove nothing.
  ASSERT_EQ(ring.Write(Bytes(10)).n, 10u);
  ring.Pause();
  clock.Advance(899s);
  EXPECT_EQ(ring.State(), RetentionState::kPaused);
  clock.Advance(1s);
  EXPECT_EQ(ring.State(), RetentionState::kDisconnected);
  EXPECT_EQ(told.reasons, std::vector{DisconnectReason::kDeadline});
  EXPECT_EQ(ring.ChunksHeld(), 0);
}

TEST(Retention, TimerFiringAfterResumeLeavesTheRingLive) {
  HandClock clock;
  Told told;
  Retention ring({.Cap = 1000, .Deadline = 10s, .Clock = &clock, .OnDisconnect = told.Hook()});
  ring.Pause();
  // The pause has outlasted its 10 s, yet Resume keeps the connection, since neither the timer nor
  // a write has ended it.
  clock.time.Advance(11s);
  EXPECT_TRUE(ring.Resume().Retained);
  ASSERT_EQ(clock.fired.size(), 1u);
  // The callback must check the ring's state under the lock: stopping a timer cannot call back one
  // that has already started.
  clock.fired[0]();  // the timer ran late, after the resume
  EXPECT_EQ(ring.State(), RetentionState::kLive);
  EXPECT_TRUE(told.reasons.empty());
}

// Every pause of a connection adds to the delay behind live.
TEST(Retention, PausesAddUpInTheDelay) {
  base::FakeClock clock;
  Retention ring({.Cap = 1 << 20, .Deadline = 900s, .Clock = &clock});
  ring.Pause();
  clock.Advance(30s);
  ResumeResult r = ring.Resume();
  EXPECT_TRUE(r.Retained);
  EXPECT_EQ(r.Delay, 30s);

  Retention twice({.Cap = 1 << 20, .Deadline = 900s, .Clock = &clock});
  twice.Pause();
  clock.Advance(5s);
  EXPECT_EQ(twice.Resume().Delay, 5s);
  // Time spent live between two pauses adds nothing: the result is 5 + 5 = 10 s, not 30 s.
  clock.Advance(20s);
  twice.Pause();
  clock.Advance(5s);
  EXPECT_EQ(twice.Resume().Delay, 10s);
}

TEST(Retention, LiveDelayFollowsTheStamps) {
  base::FakeClock clock;
  Retention ring({.Cap = 1 << 20, .Clock = &clock});
  EXPECT_EQ(ring.Resume().Delay, base::Duration::zero());  // no stamp yet
  // Write number s begins at offset 1000 * s at second s, and the loop leaves the clock at second
  // 10. Offset 3500 lies between the stamps for 3000 and 4000; the earlier one counts, giving 10 -
  // 3 = 7.
  for (int s = 0; s < 10; ++s) {
    ASSERT_EQ(ring.Write(Bytes(1000)).n, 1000u);  // one second of stream per 1000 bytes
    clock.Advance(1s);
  }
  std::vector<std::byte> buf(3500);
  ASSERT_EQ(ring.Read(buf).n, 3500u);  // inside the fourth second
  EXPECT_EQ(ring.Delay(), 7s);         // the stamp at 3000 was written 7 s ago
  EXPECT_EQ(ring.Resume().Delay, 7s);
}

TEST(Retention, EndOfTheWritingSide) {
  base::FakeClock clock;
  Retention ring({.Cap = 1000, .Clock = &clock});
  ASSERT_EQ(ring.Write(Bytes(10)).n, 10u);
  // Ending the writing side keeps the buffered bytes readable: the 10 bytes leave as 4, 4 and 2,
  // and only the next read reports the end.
  ring.CloseWrite({});
  ring.CloseWrite(base::Error::New("net: reset"));  // the first one stays
  std::vector<std::byte> buf(4);
  EXPECT_EQ(ring.Read(buf).n, 4u);
  EXPECT_EQ(ring.Read(buf).n, 4u);
  EXPECT_EQ(ring.Read(buf).n, 2u);
  base::io::ReadResult r = ring.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::io::IsEOF(r.err));
}

TEST(Retention, ReadsAcrossBlocksAndRecyclesThem) {
  base::FakeClock clock;
  Retention ring({.Cap = 1 << 20, .Clock = &clock});
  std::vector<std::byte> buf(100000);
  uint8_t next = 0;
  for (int round = 0; round < 20; ++round) {
    // Each write is longer than a block, so it crosses a block boundary. The start value continues
    // the previous round's sequence: 70000 mod 256 is 112, so round 1 starts at 112, just where
    // `next` stands.
    std::vector<std::byte> in = Bytes(70000, static_cast<uint8_t>(round * 70000));
    ASSERT_EQ(ring.Write(in).n, in.size());
    base::io::ReadResult r = ring.Read(buf);
    ASSERT_EQ(r.n, 70000u);
    for (size_t i = 0; i < r.n; ++i) ASSERT_EQ(buf[i], static_cast<std::byte>(next++));
    EXPECT_LE(ring.ChunksHeld(), 4);  // consumed blocks go to the spare list
  }
  // The 1,400,000 bytes exceed the 1,048,576-byte cap, which limits unread bytes and not the
  // total. Without recycling they would have needed 22 blocks.
  EXPECT_EQ(ring.ReadOffset(), 20u * 70000);
}

TEST(Retention, Markers) {
  base::FakeClock clock;
  Retention ring({.Cap = 1 << 20, .Clock = &clock});
  ASSERT_EQ(ring.Write(Bytes(100)).n, 100u);
  ring.Mark("A");         // at 100
  ring.MarkAt(5, "B");    // before every marker: first
  ring.MarkAt(100, "C");  // same offset as A: after it
  std::vector<std::string> got;
  auto collect = [&](uint64_t, const std::string& t, base::WallTime) { got.push_back(t); };
  // The lowest marker is at 5, so nothing is taken. The bound is inclusive, which is why the next
  // call, with 100, takes A and C too.
  ring.MarkersUpTo(4, collect);
  EXPECT_TRUE(got.empty());
  ring.MarkersUpTo(100, collect);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "A", "C"}));

  // These offsets, 200 to 264, lie beyond the 100 bytes written; a marker may be set ahead of the
  // data. The earlier three were taken out, so all 64 places are free.
  for (int i = 0; i < 65; ++i) ring.MarkAt(static_cast<uint64_t>(200 + i), std::to_string(i));
  got.clear();
  ring.MarkersUpTo(1000, collect);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "1");  // the 65th dropped the first
}

TEST(Retention, AfterClose) {
  base::FakeClock clock;
  Retention ring({.Cap = 1000, .Clock = &clock});
  // The bytes stay unread on purpose: unlike CloseWrite, Close discards them, and the read below
  // gets an error instead of data.
  ASSERT_EQ(ring.Write(Bytes(10)).n, 10u);
  EXPECT_THAT(ring.Close(), IsOk());
  ring.Mark("ignored");
  int calls = 0;
  ring.MarkersUpTo(1000, [&](uint64_t, const std::string&, base::WallTime) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::vector<std::byte> buf(10);
  EXPECT_THAT(ring.Read(buf).err, ErrorIs(ErrRetentionClosed));
  EXPECT_THAT(ring.Write(Bytes(1)).err, ErrorIs(ErrRetentionClosed));
  EXPECT_EQ(ring.Write({}).n, 0u);
}

TEST(Retention, CloseWakesABlockedReader) {
  base::FakeClock clock;
  auto ring = std::make_shared<Retention>(RetentionConfig{.Cap = 1000, .Clock = &clock});
  base::Error err;
  std::thread reader([&] {
    std::vector<std::byte> buf(10);
    err = ring->Read(buf).err;
  });
  // No wait for the reader is needed: whether Close comes before or during its Read, the error is
  // the same. `err` is read only after the join, so it needs no lock.
  base::Ignore(ring->Close());
  reader.join();
  EXPECT_THAT(err, ErrorIs(ErrRetentionClosed));
}

TEST(Retention, Texts) {
  EXPECT_EQ(String(DisconnectReason::kNone), "none");
  EXPECT_EQ(String(DisconnectReason::kDeadline), "deadline");
  EXPECT_EQ(String(DisconnectReason::kCap), "cap");
  EXPECT_EQ(String(RetentionState::kLive), "live");
  EXPECT_EQ(String(RetentionState::kPaused), "paused");
  EXPECT_EQ(String(RetentionState::kDisconnected), "disconnected");
}

}  // namespace
}  // namespace sonavel::decode
