/*
 * Tests how contexts end and how that ending travels: from a parent to its children, to blocked
 * waiters, to callbacks and to a pollable descriptor. Deadlines run on a fake clock that the tests
 * advance by hand, so exact boundaries can be checked without sleeping. Where threads are
 * involved, futures and signals order the steps, and the expected result holds however the threads
 * interleave. Later tests cover inherited values, callback registration and a condition variable
 * that also wakes when its context ends.
 */
#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// A zero timeout makes poll report the current state and return, so a descriptor that is not
// readable gives false instead of blocking the test.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The queue stays empty, so Pop can finish only through the context. Cancellation may land before
// or after the worker enters Pop, and both orders must give ErrCanceled. The cancel has to come
// before pop.get(), which would otherwise wait forever.
TEST(ContextTest, ParentCancelEndsAChildsBlockingPop) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  Queue<int> q(1);
  auto pop = std::async(std::launch::async, [&] { return q.Pop(child); });
  cancelParent();
  EXPECT_THAT(pop.get(), ErrorIs(ErrCanceled));
  EXPECT_THAT(child.Err(), ErrorIs(ErrCanceled));
  EXPECT_TRUE(child.Done());
  cancelChild();
}

// Follows one 5 s timeout across its boundary. After 4999 ms there is 1 ms left and nothing has
// ended; one more millisecond reaches the deadline exactly, which already counts as expired. The
// child has no deadline of its own, yet reports the parent's and ends with the parent's error.
TEST(ContextTest, DeadlineFiresOnTheFakeClock) {
  FakeClock clock;
  const MonoTime t0 = clock.Monotonic();
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 5s);
  auto [child, cancelChild] = WithCancel(ctx);
  // Asked for while the context is still running, so the checks below see this same descriptor
  // turn from unreadable to readable.
  Result<int> fd = ctx.Fd();
  ASSERT_THAT(fd, IsOk());
  EXPECT_FALSE(Readable(*fd));
  EXPECT_EQ(ctx.Deadline(), t0 + 5s);
  EXPECT_EQ(child.Deadline(), t0 + 5s);
  EXPECT_EQ(ctx.Remaining(), 5s);
  EXPECT_FALSE(ctx.Err());

  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), 1ms);

  clock.Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded));
  EXPECT_THAT(ctx.Err(), ErrorHasText("context deadline exceeded"));
  EXPECT_THAT(child.Err(), ErrorIs(ErrDeadlineExceeded));
  EXPECT_TRUE(Readable(*fd));
  EXPECT_EQ(ctx.Remaining(), 0s);

  // A stray read does not make it unreadable; a later cancel changes nothing.
  std::uint64_t n;
  ASSERT_EQ(read(*fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
  EXPECT_TRUE(Readable(*fd));
  // The first ending decides the error: cancelling after expiry must not turn ErrDeadlineExceeded
  // into ErrCanceled.
  cancel();
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded));

  // A descriptor first asked for after the end is readable at once.
  Result<int> childFd = child.Fd();
  ASSERT_THAT(childFd, IsOk());
  EXPECT_TRUE(Readable(*childFd));
  cancelChild();
}

// A child's effective deadline is the smaller of its own and its parent's. Under a 5 s parent, 1 h
// is cut to 5 s while 2 s stays 2 s. Only the outer and the sooner context hold timers, hence the
// count of two.
TEST(ContextTest, AChildKeepsTheEarlierDeadline) {
  FakeClock clock;
  const MonoTime t0 = clock.Monotonic();
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), clock, 5s);
  auto [later, cancelLater] = WithTimeout(outer, clock, 1h);
  auto [sooner, cancelSooner] = WithTimeout(outer, clock, 2s);
  EXPECT_EQ(later.Deadline(), t0 + 5s);
  EXPECT_EQ(sooner.Deadline(), t0 + 2s);
  EXPECT_EQ(clock.PendingTimers(), 2u);  // a later deadline needs no timer of its own

  clock.Advance(2s);
  EXPECT_THAT(sooner.Err(), ErrorIs(ErrDeadlineExceeded));
  EXPECT_FALSE(later.Done());
  // 2 s + 3 s reaches the outer deadline of 5 s. The later context has no timer, so this expiry
  // comes down from its parent.
  clock.Advance(3s);
  EXPECT_THAT(later.Err(), ErrorIs(ErrDeadlineExceeded));
  // All of them have ended by now; the final count shows that no timer is left behind on the
  // clock.
  cancelOuter();
  cancelLater();
  cancelSooner();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Each row builds a context and drives it to some state; the loop then checks that state in one
// place. The rule behind the rows is that whichever ending comes first, in the context or above
// it, fixes the error, and later events leave it alone.
TEST(ContextTest, HowAContextEndsDecidesItsError) {
  struct Case {
    std::string name;
    // Builds a context, ends it (or not), and returns it with the cleanup.
    std::function<std::pair<Context, CancelFunc>(FakeClock&)> make;
    const ErrorId* want;  // null: still running
  };
  const Case cases[] = {
      {"never ended", [](FakeClock&) { return WithCancel(Context::Background()); }, nullptr},
      {"cancelled",
       [](FakeClock&) {
         auto r = WithCancel(Context::Background());
         r.second();
         return r;
       },
       &ErrCanceled},
      {"cancelled twice, then its deadline passes",
       [](FakeClock& c) {
         // The first cancel settles the error. Advancing 2 s passes the 1 s deadline, which must
         // not replace ErrCanceled.
         auto r = WithTimeout(Context::Background(), c, 1s);
         r.second();
         r.second();
         c.Advance(2s);
         return r;
       },
       &ErrCanceled},
      {"deadline passed, then cancelled",
       [](FakeClock& c) {
         // The reverse order of the row above: expiry at exactly 1 s comes first, so the cancel
         // has no effect on the error.
         auto r = WithTimeout(Context::Background(), c, 1s);
         c.Advance(1s);
         r.second();
         return r;
       },
       &ErrDeadlineExceeded},
      {"deadline already past when made",
       [](FakeClock& c) { return WithDeadline(Context::Background(), c, c.Monotonic() - 1s); },
       &ErrDeadlineExceeded},
      {"wall-clock deadline",
       [](FakeClock& c) {
         // Takes its deadline from Now() rather than Monotonic(), so it exercises a deadline given
         // as wall-clock time; advancing the fake clock by 10 s must reach it as well.
         auto r = WithDeadline(Context::Background(), c, c.Now() + 10s);
         c.Advance(10s);
         return r;
       },
       &ErrDeadlineExceeded},
      {"zero timeout", [](FakeClock& c) { return WithTimeout(Context::Background(), c, 0s); },
       &ErrDeadlineExceeded},
      {"made under an ended parent",
       [](FakeClock&) {
         // The parent has ended before the child exists, so the child must pick up the parent's
         // error when it is made, not wait for a notification.
         auto [parent, cancel] = WithCancel(Context::Background());
         cancel();
         return WithCancel(parent);
       },
       &ErrCanceled},
      {"deadline child of a cancelled parent",
       [](FakeClock& c) {
         auto [parent, cancel] = WithCancel(Context::Background());
         // The child is still running when its parent is cancelled. Its own 1 s deadline passes
         // afterwards and must not override the inherited error.
         auto r = WithTimeout(parent, c, 1s);
         cancel();
         c.Advance(1s);
         return r;
       },
       &ErrCanceled},
      {"grandchild of an expired parent",
       [](FakeClock& c) {
         // Only the top context is given a timeout. The expiry has to pass through the middle one
         // to reach the returned grandchild, with the deadline error unchanged.
         auto [parent, cancel] = WithTimeout(Context::Background(), c, 1s);
         auto [child, cancelChild] = WithCancel(parent);
         auto r = WithCancel(child);
         c.Advance(1s);
         return r;
       },
       &ErrDeadlineExceeded},
      {"huge timeout",
       [](FakeClock&) {
         // Adding the largest duration to the current time would overflow if done plainly, and a
         // wrapped sum could look like a deadline already past. The row expects the context to be
         // still running.
         return WithTimeout(Context::Background(), SystemClock(), Duration::max());
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each row keeps one row's advances out of the next. It is declared before
    // the context and so is destroyed after it.
    FakeClock clock;
    auto [ctx, cancel] = c.make(clock);
    if (c.want) {
      EXPECT_TRUE(ctx.Done());
      EXPECT_THAT(ctx.Err(), ErrorIs(*c.want));
      ctx.Wait();  // returns at once
    } else {
      EXPECT_FALSE(ctx.Done());
      EXPECT_FALSE(ctx.Err());
    }
    // Also called for contexts that have already ended, where it must be harmless.
    cancel();
  }
}

// The background context has no deadline, and its descriptor is valid but not readable. OnDone
// neither runs the callback nor keeps it for later, so Stop has nothing to remove and returns
// false. A default-constructed Context is likewise not done.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_EQ(bg.Remaining(), std::nullopt);
  bool ran = false;
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
  Result<int> fd = bg.Fd();
  ASSERT_THAT(fd, IsOk());
  EXPECT_FALSE(Readable(*fd));
  EXPECT_FALSE(Context().Done());
}

// Keys private to this test; their addresses tell them apart.
const ContextKey<uint64_t> kRevKey;
// Shares its value type with kRevKey, so a lookup that matched on type alone would return the
// wrong entry.
const ContextKey<uint64_t> kOtherKey;
const ContextKey<std::string> kNameKey;

// Value returns a pointer, null when no context on the way up holds the key. Adding a value makes
// a new context and leaves the one it was built on unchanged, which is why the parent still has no
// kRevKey and named still reads 7 after newer is given 8.
TEST(ContextValueTest, ChildrenInheritValuesAndTheNearestWins) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Value(kRevKey), nullptr);

  auto [parent, cancelParent] = WithCancel(bg);
  Context tagged = WithValue(parent, kRevKey, uint64_t{7});
  ASSERT_NE(tagged.Value(kRevKey), nullptr);
  EXPECT_EQ(*tagged.Value(kRevKey), 7u);
  EXPECT_EQ(tagged.Value(kOtherKey), nullptr);  // same type, another key
  EXPECT_EQ(parent.Value(kRevKey), nullptr);    // the parent is untouched

  // Every kind of child carries the values.
  FakeClock clock;
  auto [timed, cancelTimed] = WithTimeout(tagged, clock, 5s);
  auto [child, cancelChild] = WithCancel(timed);
  Context named = WithValue(child, kNameKey, std::string("popular"));
  ASSERT_NE(named.Value(kRevKey), nullptr);
  EXPECT_EQ(*named.Value(kRevKey), 7u);
  EXPECT_EQ(*named.Value(kNameKey), "popular");

  // A nearer value under the same key hides the farther one.
  Context newer = WithValue(named, kRevKey, uint64_t{8});
  EXPECT_EQ(*newer.Value(kRevKey), 8u);
  EXPECT_EQ(*named.Value(kRevKey), 7u);

  // A value context ends with its parent and has no ending of its own.
  EXPECT_FALSE(tagged.Done());
  // The cancellation runs down the whole chain: tagged, timed, child, named and newer. Of these
  // only timed and child have a cancel function of their own.
  cancelParent();
  EXPECT_THAT(tagged.Err(), ErrorIs(ErrCanceled));
  EXPECT_TRUE(newer.Done());
  EXPECT_EQ(*newer.Value(kRevKey), 8u);  // values outlive the ending
  cancelTimed();
  cancelChild();
}

// Callbacks run in the order they were registered, once each, and with no context lock held. The
// log records that order, so the final comparison covers order, count and the stopped callback
// together.
TEST(OnDoneTest, RunsOnceInOrderOutsideLocks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> log;
  // The returned registration is dropped here, yet the callback is still expected to run: letting
  // go of a registration does not cancel it. The lambda holds its own copy of the context.
  ctx.OnDone([&, ctx = ctx] {
    // Each of these takes the context's lock: they would deadlock if the
    // callback ran under it.
    log.push_back("first: " + ctx.Err().Text());
    EXPECT_THAT(ctx.Fd(), IsOk());
    // The context has already ended when its callbacks run, so a child made here is born ended.
    auto [child, cancelChild] = WithCancel(ctx);
    log.push_back(child.Done() ? "child ended" : "child running");
    // Registering on an ended context runs the callback on the spot, so its entry lands before
    // "second", although that one was registered earlier.
    ctx.OnDone([&] { log.push_back("nested, at once"); });
  });
  DoneRegistration second = ctx.OnDone([&] { log.push_back("second"); });
  DoneRegistration stopped = ctx.OnDone([&] { log.push_back("stopped"); });
  // Stop returns true only when this call removed a callback that had not run yet; the repeat
  // finds nothing to remove.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  cancel();
  // A repeated cancel must not run the callbacks again; a second run would add entries to the log.
  cancel();
  EXPECT_THAT(log,
              ElementsAre("first: context canceled", "child ended", "nested, at once", "second"));
  // The callback has already run, so there is nothing left to stop.
  EXPECT_FALSE(second.Stop());

  // Registered after the end: runs now, on this thread, before OnDone returns.
  std::thread::id runner;
  // A default thread id matches no running thread, so the comparison below fails unless the
  // callback ran synchronously on this very thread.
  DoneRegistration late = ctx.OnDone([&] { runner = std::this_thread::get_id(); });
  EXPECT_EQ(runner, std::this_thread::get_id());
  EXPECT_FALSE(late.Stop());
}

// Builds a chain, not siblings: kids[0] sits under the parent, kids[1] under kids[0] and kids[2]
// under kids[1]. Cancelling the middle must reach downwards only. The checks follow each cancel
// with no waiting, so propagation has to be complete when cancel returns.
TEST(OnDoneTest, ChildrenEndBeforeCancelReturns) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<Context> kids;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 3; ++i) {
    auto [kid, cancelKid] = WithCancel(i == 0 ? parent : kids.back());
    kids.push_back(kid);
    cancels.push_back(cancelKid);
  }
  cancels[1]();  // a cancelled middle child detaches; its own child ended with it
  EXPECT_FALSE(kids[0].Done());
  EXPECT_TRUE(kids[2].Done());
  cancel();
  EXPECT_TRUE(kids[0].Done());
  // Ended by its own cancel earlier; the parent's cancel leaves that error in place.
  EXPECT_THAT(kids[1].Err(), ErrorIs(ErrCanceled));
}

// fcntl with F_GETFD fails on a closed descriptor. The number may be reused by the next open, so
// the answer means something only if nothing else has been opened since the close.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A context's descriptor lives exactly as long as the context's state, which
// shows whether a parent still holds a child.
TEST(ContextTest, AParentHoldsAChildOnlyUntilOneOfThemEnds) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  int cancelledFd, runningFd;
  {
    auto [child, cancel] = WithCancel(parent);
    // Keeps the bare number, which outlives the context and does not keep its state alive.
    cancelledFd = *child.Fd();
    cancel();
  }
  EXPECT_FALSE(FdOpen(cancelledFd));  // detached from the parent on cancel
  {
    auto [child, cancel] = WithCancel(parent);
    // May be the same number as cancelledFd, since the kernel hands out the lowest free one. That
    // is why the earlier check has to come before this child is made.
    runningFd = *child.Fd();
  }
  EXPECT_TRUE(FdOpen(runningFd));  // still attached: the parent's end must reach it
  cancelParent();
  EXPECT_FALSE(FdOpen(runningFd));
}

TEST(OnDoneTest, StopAndWaitWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal started, release;
  // Written on the cancelling thread and read on the stopping thread, hence atomic.
  std::atomic<bool> finished{false};
  // Announces that it is running, then blocks until released. That holds the callback open in the
  // middle, the state in which StopAndWait has to wait.
  DoneRegistration reg = ctx.OnDone([&] {
    started.Notify();
    ASSERT_THAT(release.Wait(Context::Background()), IsOk());
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  // From here on the callback is known to have started, so the stopper cannot remove it first and
  // get true.
  ASSERT_THAT(started.Wait(Context::Background()), IsOk());
  auto stopper = std::async(std::launch::async, [&] {
    bool stopped = reg.StopAndWait();
    return std::make_pair(stopped, finished.load());
  });
  // The stopper may or may not have reached StopAndWait yet. Either way it must return false, and
  // only after the callback has set finished.
  release.Notify();
  auto [stopped, finishedWhenReturned] = stopper.get();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(finishedWhenReturned);
  canceller.join();
}

// Covers the ways a wait can finish: the predicate turns true after a notify, the context ends, or
// both hold at once.
TEST(CondVarTest, WakesOnNotifyOrOnTheContextsEnd) {
  std::mutex mu;
  CondVar cv;
  bool ready = false;  // guarded by mu
  auto [ctx, cancel] = WithCancel(Context::Background());

  // The waiter may lock before or after ready is set. The predicate is read under the mutex, so it
  // either sees true immediately or is waiting when the notify comes.
  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return cv.Wait(ctx, lock, [&] { return ready; });
  });
  {
    std::scoped_lock lock(mu);
    ready = true;
  }
  cv.NotifyOne();
  EXPECT_THAT(notified.get(), IsOk());

  auto cancelled = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    // The predicate never holds, so only the context's end can finish this wait.
    Result<void> r = cv.Wait(ctx, lock, [] { return false; });
    // The caller's lock must be held again on the error path too, just as after a successful wait.
    EXPECT_TRUE(lock.owns_lock());
    return r;
  });
  {
    // Ending the context while holding the waiter's mutex must not deadlock.
    std::scoped_lock lock(mu);
    cancel();
  }
  EXPECT_THAT(cancelled.get(), ErrorIs(ErrCanceled));

  // A predicate that holds wins over an ended context.
  std::unique_lock lock(mu);
  EXPECT_THAT(cv.Wait(ctx, lock, [&] { return ready; }), IsOk());
}

}  // namespace
}  // namespace sonavel::base
