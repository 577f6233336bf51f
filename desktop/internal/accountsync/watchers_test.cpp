/*
 * Drives the two dwell watchers with hand-moved time: a fake clock, or a timer function whose
 * callbacks the test keeps, stands in for real waiting. Each test feeds playback states through
 * Observe, advances the clock or fires a timer, then compares what reached a recording write
 * function or store. The cases pin when a dwell restarts, what Quit cancels or still queues, and
 * that store work passes through Do.
 */
#include "accountsync/watchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/ledger_testutil.h"
#include "testing/matchers.h"

namespace sonavel::accountsync {
namespace {

using namespace std::chrono_literals;
namespace lt = library::testutil;

struct Written {
  std::vector<std::string> items;
  // The returned function holds a pointer to this object, so a Written has to be declared before
  // the watcher that calls it and so outlive it.
  std::function<void(const std::string&, const std::string&)> Fn() {
    return [this](const std::string& k, const std::string& id) { items.push_back(k + ":" + id); };
  }
};

TEST(ContinueWatcherTest, WritesWhatPlaysThirtySeconds) {
  base::FakeClock clock;
  Written w;
  int quits = 0;
  ContinueWatcher cw({.Write = w.Fn(), .Quit = [&] { ++quits; }, .After = ClockAfter(clock)});
  cw.Observe("station", "st_a", true);
  clock.Advance(29s);
  // Switching at 29 s discards the dwell of st_a. The next 29 s bring the clock to 58 s, yet st_b
  // has played for only 29 s, so nothing is written.
  cw.Observe("station", "st_b", true);
  clock.Advance(29s);
  EXPECT_TRUE(w.items.empty());
  cw.Observe("station", "st_b", true);  // the same item on every refresh
  // The repeated Observe must not restart the dwell: st_b began at 29 s, so this second, ending at
  // 59 s, completes its 30 s.
  clock.Advance(1s);
  EXPECT_EQ(w.items, std::vector<std::string>{"station:st_b"});
  cw.Observe("station", "st_b", true);
  clock.Advance(60s);
  EXPECT_EQ(w.items.size(), 1u);  // not again while it plays on
  cw.Observe("station", "st_b", false);
  cw.Observe("station", "st_b", true);  // paused and resumed: a new dwell
  clock.Advance(30s);
  EXPECT_EQ(w.items.size(), 2u);
  cw.Observe("episode", "", true);  // an episode without ID is not playing
  clock.Advance(30s);
  EXPECT_EQ(w.items.size(), 2u);
  cw.Observe("episode", "ep1", true);
  clock.Advance(10s);
  cw.Quit();
  clock.Advance(60s);  // the dwell timer of ep1 does nothing after Quit
  EXPECT_EQ(w.items.size(), 2u);
  EXPECT_EQ(quits, 1);
}

TEST(ContinueWatcherTest, StaleTimerThatFiresAfterQuitDoesNothing) {
  std::vector<std::function<void()>> timers;
  Written w;
  // Keeps the callback instead of timing it, so the test can fire it by hand after Quit, as a
  // timer thread that was already running would.
  ContinueWatcher cw({.Write = w.Fn(), .After = [&](base::Duration, std::function<void()> f) {
                        timers.push_back(f);
                        return std::function<void()>([] {});  // a stop that comes too late
                      }});
  cw.Observe("station", "st_a", true);
  cw.Quit();
  ASSERT_EQ(timers.size(), 1u);
  timers[0]();
  EXPECT_TRUE(w.items.empty());
}

class RecordingLast final : public LastStationStore {
 public:
  std::optional<std::string> ConfirmedLastStation() override { return confirmed; }
  base::Result<void> QueueLastStation(std::string_view s) override {
    // The attempt is recorded before the failure is returned, so queued counts failed calls too.
    queued.emplace_back(s);
    if (failQueue) return base::Error::New("library: stale synchronization session");
    return base::Ok();
  }
  base::Result<void> SetLastStation(std::string_view s) override {
    set.emplace_back(s);
    return base::Ok();
  }
  std::optional<std::string> confirmed;
  std::vector<std::string> queued, set;
  bool failQueue = false;
};

TEST(LastStationWatcherTest, StoresAtOnceQueuesAfterTheDwell) {
  base::FakeClock clock;
  auto store = std::make_shared<RecordingLast>();
  int notified = 0;
  std::vector<std::string> order;
  LastStationWatcher w({.Store = store,
                        .After = ClockAfter(clock),
                        .Do =
                            [&](std::function<void()> f) {
                              order.push_back("do");
                              f();
                            },
                        .Notify = [&] { ++notified; }});
  w.Observe(lt::St(1), true);
  EXPECT_EQ(store->set, std::vector<std::string>{lt::St(1)});
  EXPECT_TRUE(store->queued.empty());
  clock.Advance(29s);
  // St(1) has played 29 s and is replaced; only St(2) completes a dwell, although both were stored
  // locally.
  w.Observe(lt::St(2), true);
  clock.Advance(30s);
  EXPECT_EQ(store->queued, std::vector<std::string>{lt::St(2)});
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(order.size(), 3u);  // two local stores and one queue, all through Do
  store->failQueue = true;
  // Observing the station as stopped first makes the next line a fresh start with its own dwell.
  w.Observe(lt::St(3), false);
  w.Observe(lt::St(3), true);
  clock.Advance(30s);
  EXPECT_EQ(notified, 1);  // a failed queue tells nobody
}

TEST(LastStationWatcherTest, QuitQueuesTheLastStationUnlessConfirmed) {
  struct Case {
    std::string name;
    std::optional<std::string> confirmed;
    bool play;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"played 10 s", std::nullopt, true, {lt::St(3)}},
      {"already confirmed", lt::St(3), true, {}},
      {"confirmed another", lt::St(4), true, {lt::St(3)}},
      {"nothing played", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    auto store = std::make_shared<RecordingLast>();
    store->confirmed = c.confirmed;
    LastStationWatcher w({.Store = store, .After = ClockAfter(clock)});
    if (c.play) {
      w.Observe(lt::St(3), true);
      // Ten seconds is short of the dwell, so whatever ends up in queued came from Quit.
      clock.Advance(10s);
      w.Observe(lt::St(3), false);  // stopped before quitting: still the last one
    }
    w.Quit();
    // Runs past the 30 s mark to show that no leftover timer queues the station a second time.
    clock.Advance(60s);
    EXPECT_EQ(store->queued, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::accountsync
