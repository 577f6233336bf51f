/*
 * Runs real host processes through the pool, mostly by way of supervisors that share one pool and
 * one fake clock. The tests fill the 16 channels, free some, stop or kill the process with
 * signals, and check which actors fail, restart or carry on. Time moves only when a test advances
 * the clock, so a test first waits until the timer it means to fire has been armed. The last test
 * drives the pool's channels directly, without supervisors, to race closing against opening.
 */
#include "pluginsupervisor/pool.h"

#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginruntime/encode.h"
#include "pluginsupervisor/proc.h"
#include "pluginsupervisor/supervisor.h"
#include "pluginsupervisor/test_support.h"
#include "testing/matchers.h"

namespace sonavel::pluginsupervisor {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testsupport::StateLog;
using testsupport::Timer;
using Pair = std::pair<std::string, std::string>;

// Reduces a turn's result to a pair that can be compared: "ok" and the frame's kind, an error's
// code and reason, or "?" and the text of an error of another type.
Pair Why(const base::Result<pluginruntime::Frame>& r) {
  if (r) return {"ok", r->Kind};
  const Error* e = AsError(r.error());
  return e ? Pair(e->Code, e->Reason) : Pair("?", r.error().Text());
}

// One actor on the pool with its own state log.
struct Actor {
  // Declared before the supervisor and so destroyed after it, since the supervisor reports its
  // states here until it ends.
  StateLog states;
  std::unique_ptr<Supervisor> sup;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = Pool::New(testsupport::HostPath(), &clock_); }
  // Supervisors go first, as they hold channels of the pool. Once Close has returned, no host
  // process may be left.
  void TearDown() override {
    actors_.clear();
    pool_->Close();
    EXPECT_TRUE(testsupport::HostChildren().empty());
  }
  Actor& Add() {
    auto a = std::make_unique<Actor>();
    auto s = Supervisor::New({.HelperPath = testsupport::HostPath(),
                              .Module = testsupport::Fixture("echo"),
                              .Services = {{"sonavel.ui", 1}},
                              .Clock = &clock_,
                              .Emit = [this](diag::Event) { ++events_; },
                              .OnState = a->states.Sink(),
                              .Pool = pool_});
    EXPECT_THAT(s, IsOk());
    a->sup = std::move(*s);
    actors_.push_back(std::move(a));
    // The reference stays valid as more actors are added: the vector moves only the pointers.
    return *actors_.back();
  }
  Actor& Ready() {
    Actor& a = Add();
    a.sup->Start();
    EXPECT_TRUE(a.states.Await(State::kReady));
    return a;
  }

  base::FakeClock clock_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::unique_ptr<Actor>> actors_;
  std::atomic<int> events_{0};
};

TEST_F(PoolTest, ASeventeenthActorWaitsForAChannelWithoutFailing) {
  for (int i = 0; i < 16; ++i) Ready();
  pid_t pid = pool_->Pid();
  ASSERT_GT(pid, 0);
  Actor& extra = Add();
  extra.sup->Start();
  EXPECT_EQ(extra.states.Next(), State::kStarting);
  EXPECT_EQ(Why(extra.sup->Turn(base::Context::Background(), Timer("a"))),
            Pair("dependency_unavailable", "starting"));
  // Waiting for a channel is not a failure, so nothing has been emitted.
  EXPECT_EQ(events_.load(), 0);
  // A channel frees: the waiting actor runs on the same process.
  actors_[3]->sup->Close();
  ASSERT_TRUE(extra.states.Await(State::kReady));
  EXPECT_EQ(pool_->Pid(), pid);
  EXPECT_THAT(extra.sup->Turn(base::Context::Background(), Timer("a")), IsOk());
  EXPECT_EQ(events_.load(), 0);
  for (size_t i = 0; i < actors_.size(); ++i) {
    if (i == 3) continue;
    EXPECT_THAT(actors_[i]->sup->Turn(base::Context::Background(), Timer("b")), IsOk()) << i;
  }
}

TEST_F(PoolTest, CloseEndsTheWaitForAChannel) {
  for (int i = 0; i < 16; ++i) Ready();
  Actor& extra = Add();
  extra.sup->Start();
  EXPECT_EQ(extra.states.Next(), State::kStarting);
  // No channel is free and none will be, so Close has to end the wait itself.
  extra.sup->Close();
  EXPECT_EQ(extra.sup->GetState(), State::kStopped);
}

TEST_F(PoolTest, ClosingOneActorLeavesTheOthersRunning) {
  Actor& a = Ready();
  Actor& b = Ready();
  pid_t pid = pool_->Pid();
  a.sup->Close();
  EXPECT_EQ(pool_->Pid(), pid);
  EXPECT_THAT(b.sup->Turn(base::Context::Background(), Timer("a")), IsOk());
  // The last channel retires the process; the next actor starts a new one.
  b.sup->Close();
  EXPECT_EQ(pool_->Pid(), 0);
  Actor& c = Ready();
  EXPECT_NE(pool_->Pid(), 0);
  EXPECT_THAT(c.sup->Turn(base::Context::Background(), Timer("a")), IsOk());
}

TEST_F(PoolTest, ADeadlineOnOneChannelIsThatActorsFailureAlone) {
  Actor& a = Ready();
  Actor& b = Ready();
  Actor& c = Ready();
  // A stopped process stays alive but cannot answer, so the turn runs into its deadline.
  ASSERT_EQ(::kill(pool_->Pid(), SIGSTOP), 0);
  base::Result<pluginruntime::Frame> r;
  std::thread caller([&] { r = b.sup->Turn(base::Context::Background(), Timer("a")); });
  // 250 ms, with the kill grace at least 750 ms on a pool channel.
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 1s));
  // Advancing before the caller's thread had armed its timer would start the deadline from the
  // later time, and it would not fire.
  clock_.Advance(1s);
  caller.join();
  EXPECT_EQ(Why(r), Pair("deadline_exceeded", "turn-deadline"));
  EXPECT_EQ(b.states.Next(), State::kRestartWait);
  EXPECT_EQ(a.states.Next(), State::kRestartWait);
  EXPECT_EQ(c.states.Next(), State::kRestartWait);
  // One failure (the culprit's) and two peer exits that count none.
  EXPECT_EQ(events_.load(), 3);
  ASSERT_TRUE(clock_.BlockUntilTimers(3));  // the three restarts after 1 s
  clock_.Advance(1s);
  for (Actor* x : {&a, &b, &c}) {
    ASSERT_TRUE(x->states.Await(State::kReady));
    // The first start was incarnation 1, and the restart after the shared kill makes it 2 for the
    // culprit and its peers alike.
    EXPECT_EQ(x->sup->Incarnation(), 2u);
    EXPECT_THAT(x->sup->Turn(base::Context::Background(), Timer("a")), IsOk());
  }
}

TEST_F(PoolTest, ASharedProcessThatDiesIsEveryonesSharedExit) {
  Actor& idle = Ready();
  Actor& busy = Ready();
  pid_t pid = pool_->Pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  base::Result<pluginruntime::Frame> r;
  std::thread caller([&] { r = busy.sup->Turn(base::Context::Background(), Timer("a")); });
  // Makes sure the turn is pending before the kill; otherwise both actors would be idle.
  ASSERT_TRUE(testsupport::WaitForTimerIn(clock_, 1s));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  caller.join();
  // The actor with a turn pending fails ("exit"); the idle one restarts.
  EXPECT_EQ(Why(r), Pair("dependency_unavailable", "exit"));
  EXPECT_EQ(busy.states.Next(), State::kRestartWait);
  EXPECT_EQ(idle.states.Next(), State::kRestartWait);
}

TEST_F(PoolTest, ChannelsAreNumberedPerProcessAndNeverSeenSeventeenAtOnce) {
  base::TaskGroup tasks;
  std::mutex mu;
  std::vector<procEvent> got;
  auto deliver = [&](procEvent ev) {
    std::scoped_lock lock(mu);
    got.push_back(std::move(ev));
  };
  auto open = [&] {
    for (;;) {
      // Without a waiter a refusal registers nothing, so the loop simply tries again.
      auto p = pool_->open(tasks, deliver, clock_, 750ms, {}, nullptr);
      if (p) {
        // Makes the channel known to the host, which would otherwise see nothing of it but its
        // stop frame.
        base::Ignore((*p)->send(pluginruntime::EncodeHello("q83vEjRWeJq83vEjRWeJqw==")));
        return *p;
      }
      EXPECT_THAT(p, ErrorIs(ErrNoChannel));
      std::this_thread::yield();
    }
  };
  std::vector<std::shared_ptr<proc>> open16;
  for (int i = 0; i < 16; ++i) open16.push_back(open());
  EXPECT_EQ(open16[0]->channel, 1u);
  EXPECT_EQ(open16[15]->channel, 16u);
  EXPECT_THAT(pool_->open(tasks, deliver, clock_, 750ms, {}, nullptr), ErrorIs(ErrNoChannel));
  pid_t pid = pool_->Pid();
  // Close and reopen concurrently: the host must never count 17 channels.
  for (int round = 0; round < 1000; ++round) {
    size_t k = static_cast<size_t>(round) % 16;
    std::shared_ptr<proc> old = open16[k];
    // The other 15 channels stay open, so the open below can succeed only once this stop has given
    // up its place. Round 17, for example, replaces index 1.
    std::thread closer([old] { old->stop(0s); });
    open16[k] = open();
    closer.join();
  }
  EXPECT_EQ(pool_->Pid(), pid);
  // Each successful open takes the next number and refused ones take none: round 0 gets 17, and
  // the last entry, replaced in round 991, gets 1008.
  EXPECT_EQ(open16.back()->channel > 16u, true);
  {
    std::scoped_lock lock(mu);
    // An end event here would mean that the process had ended or been killed during the rounds.
    for (const procEvent& ev : got) EXPECT_FALSE(ev.err) << ev.reason;
  }
  for (auto& p : open16) p->stop(0s);
  EXPECT_EQ(pool_->Pid(), 0);
  std::shared_ptr<proc> fresh = open();
  // The last stop retired the old process, and the new one counts from 1 again.
  EXPECT_EQ(fresh->channel, 1u);
  fresh->stop(0s);
  pool_->Close();
  EXPECT_THAT(pool_->open(tasks, deliver, clock_, 750ms, {}, nullptr), ErrorIs(ErrPoolClosed));
  EXPECT_THAT(tasks.Wait(), IsOk());
}

}  // namespace
}  // namespace sonavel::pluginsupervisor
