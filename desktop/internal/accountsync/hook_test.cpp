/*
 * Tests the hook against a store that keeps its writes in memory: what counts, when a segment is
 * full, what pruning keeps, and how a flush behaves while Rebind or Observe runs in the middle of
 * it. The usual path is to feed Observe, call Flush and read the recorded components. The store's
 * `during` callback lets a test act inside a write, at the point where the hook has let go of its
 * lock.
 */
#include "accountsync/hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "library/errors.h"
#include "library/ledger_testutil.h"
#include "testing/matchers.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
namespace lt = library::testutil;

// Records every write; refuses the days in `refuse`; `during` runs inside a
// write, outside the hook's lock.
class RecordingStore final : public StartStore {
 public:
  base::Result<void> StoreStatsComponent(const SyncSession&, std::string_view source,
                                         const library::StatsComponent& c) override {
    // Comes before `mu` is taken, so a callback may block or call the hook without holding up the
    // records.
    if (during) during(c);
    std::scoped_lock l(mu);
    // A refused write is not recorded, and the hook has to keep its segment as unwritten.
    if (refuse.contains(c.Day)) return base::Error(library::ErrStatsSourceFrozen);
    writes.push_back({std::string(source), c});
    return base::Ok();
  }
  base::Result<std::string> BeginStatsSource(const SyncSession&, int64_t generation) override {
    if (failBegin) return base::Error::New("disk");
    began = generation;
    return std::string("src_00000000000000000000000000000001");
  }
  base::Result<int64_t> StatsGeneration(const SyncSession&) override { return 4; }

  std::mutex mu;
  std::vector<std::pair<std::string, library::StatsComponent>> writes;
  std::set<std::string> refuse;
  std::function<void(const library::StatsComponent&)> during;
  bool failBegin = false;
  int64_t began = 0;
};

class HookTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  // Declared after store_, which its initializer uses.
  StatsHook hook_{store_, {"acc_1", "p", 1}, "src_a"};
};

TEST_F(HookTest, StationsAndGenresThatCount) {
  // The station ID is not valid, yet the 10 ns count in the total and under indie-rock. Rock fails
  // for its capital letter, jazz for its negative time.
  hook_.Observe("2026-01-05", "radio-42", 10, {{"Rock", 10}, {"indie-rock", 10}, {"jazz", -1}});
  hook_.Observe("2026-01-05", lt::St(1), 5, {{"indie-rock", 5}});
  hook_.Observe("2026-01-05", lt::Cs(2), 1, {});
  hook_.Observe("2026-1-5", lt::St(1), 7, {});     // not 10 characters
  hook_.Observe("2026-01-05", lt::St(1), -7, {});  // negative
  ASSERT_THAT(hook_.Flush(), IsOk());
  ASSERT_EQ(store_->writes.size(), 1u);
  const library::StatsComponent& c = store_->writes[0].second;
  EXPECT_EQ(store_->writes[0].first, "src_a");
  // 10 + 5 + 1; the two ignored calls add nothing.
  EXPECT_EQ(c.TotalNanos, 16);
  EXPECT_EQ(c.Segment, 0);
  EXPECT_EQ(c.StationNanos, (std::map<std::string, int64_t>{{lt::St(1), 5}, {lt::Cs(2), 1}}));
  EXPECT_EQ(c.GenreNanos, (std::map<std::string, int64_t>{{"indie-rock", 15}}));
  // Nothing changed: nothing is written again.
  ASSERT_THAT(hook_.Flush(), IsOk());
  EXPECT_EQ(store_->writes.size(), 1u);
}

TEST_F(HookTest, FullSegmentsMoveOnToTheNext) {
  // 1000 keys fill a segment; the next new key starts segment 1.
  for (int i = 0; i < 1000; ++i) hook_.Observe("2026-01-05", lt::St(i + 1), 1, {});
  hook_.Observe("2026-01-05", lt::St(1), 1, {});  // a known key stays
  hook_.Observe("2026-01-05", lt::St(5000), 1, {});
  // 640 genre keys of 64 characters are 61440 accounted bytes; one more goes on.
  for (int i = 0; i < 640; ++i) {
    // The number in front makes each name distinct and the padding brings it to 64 characters, so
    // each costs 96 accounted bytes.
    std::string g = std::to_string(i);
    hook_.Observe("2026-01-06", "", 1, {{g + std::string(64 - g.size(), 'g'), 1}});
  }
  hook_.Observe("2026-01-06", "", 1, {{std::string(64, 'z'), 1}});
  ASSERT_THAT(hook_.Flush(), IsOk());
  std::map<std::string, std::vector<int64_t>> totals;
  // Flush writes days and segments in order, so each list reads segment 0, then segment 1.
  for (const auto& [src, c] : store_->writes) totals[c.Day].push_back(c.TotalNanos);
  EXPECT_EQ(totals["2026-01-05"], (std::vector<int64_t>{1001, 1}));
  EXPECT_EQ(totals["2026-01-06"], (std::vector<int64_t>{640, 1}));
}

TEST_F(HookTest, OverflowingObservationIsDropped) {
  // Exactly the limit still fits; one more nanosecond does not, and the day keeps its first total.
  hook_.Observe("2026-01-05", "", int64_t{1} << 62, {});
  hook_.Observe("2026-01-05", "", 1, {});
  ASSERT_THAT(hook_.Flush(), IsOk());
  ASSERT_EQ(store_->writes.size(), 1u);
  EXPECT_EQ(store_->writes[0].second.TotalNanos, int64_t{1} << 62);
}

TEST_F(HookTest, PruneKeepsTheNewestFourDaysAndUnwrittenOnes) {
  // With three days prune returns before it looks at a date.
  for (int d = 1; d <= 3; ++d) hook_.Observe("2026-01-0" + std::to_string(d), "", 1, {});
  ASSERT_THAT(hook_.Flush(), IsOk());
  EXPECT_EQ(hook_.Days().size(), 3u);
  // With the 5th as the newest day the cutoff is the 2nd, so only the 1st goes.
  for (int d = 4; d <= 5; ++d) hook_.Observe("2026-01-0" + std::to_string(d), "", 1, {});
  ASSERT_THAT(hook_.Flush(), IsOk());
  EXPECT_EQ(hook_.Days(),
            (std::vector<std::string>{"2026-01-02", "2026-01-03", "2026-01-04", "2026-01-05"}));
  // An unwritten old day stays.
  StatsHook other(store_, {"acc_1", "p", 1}, "src_b");
  // This day lies before the cutoff of 2026-02-02, but the refused write leaves it unwritten.
  store_->refuse = {"2026-02-01"};
  for (int d = 1; d <= 5; ++d) other.Observe("2026-02-0" + std::to_string(d), "", 1, {});
  EXPECT_THAT(other.Flush(), ErrorIs(library::ErrStatsSourceFrozen));
  EXPECT_EQ(other.Days().size(), 5u);
}

TEST_F(HookTest, WriteOfAnOldSegmentAfterRebindMarksNothing) {
  hook_.Observe("2026-01-05", "", 10, {});
  bool once = false;
  // Swaps the source in the middle of src_a's write. The new segment has the same day, index and
  // version 1 as the old one; were it marked as stored, the second Flush would write nothing.
  store_->during = [&](const library::StatsComponent&) {
    if (once) return;
    once = true;
    hook_.Rebind("src_new");
    hook_.Observe("2026-01-05", "", 3, {});
  };
  ASSERT_THAT(hook_.Flush(), IsOk());
  ASSERT_THAT(hook_.Flush(), IsOk());
  ASSERT_EQ(store_->writes.size(), 2u);
  EXPECT_EQ(store_->writes[0].first, "src_a");
  EXPECT_EQ(store_->writes[1].first, "src_new");
  EXPECT_EQ(store_->writes[1].second.TotalNanos, 3);
}

TEST_F(HookTest, ObserveNeverWaitsOnTheLedger) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  // Only the first ledger call is held; the hook stays set until the flush
  // returned, since it runs on the flushing thread.
  store_->during = [&, released](const library::StatsComponent&) {
    if (held.exchange(true)) return;
    entered.set_value();
    released.wait();
  };
  hook_.Observe("2026-01-05", "", 10, {});
  auto flushing = std::async(std::launch::async, [&] { return hook_.Flush(); });
  entered.get_future().wait();
  // The ledger call is held; an observation (as under the collector's lock)
  // completes meanwhile.
  auto observing =
      std::async(std::launch::async, [&] { hook_.Observe("2026-01-05", lt::St(1), 5, {}); });
  // EXPECT, not ASSERT: the test must go on to release the held flush, or the future's destructor
  // would wait for it for ever on the way out.
  EXPECT_EQ(observing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  EXPECT_THAT(flushing.get(), IsOk());
  store_->during = nullptr;
}

TEST_F(HookTest, RunFlushesOnTicksAndAtTheEnd) {
  base::Queue<base::WallTime> ticks(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  hook_.Observe("2026-01-05", "", 1, {});
  std::thread runner([&, ctx = ctx] { hook_.Run(ctx, ticks); });
  ASSERT_THAT(ticks.Push(base::Context::Background(), base::WallTime{}), IsOk());
  ASSERT_THAT(ticks.Push(base::Context::Background(), base::WallTime{}),
              IsOk());  // after the first
  hook_.Observe("2026-01-05", "", 1, {});
  cancel();
  runner.join();
  std::scoped_lock l(store_->mu);
  ASSERT_FALSE(store_->writes.empty());
  // Whether the second tick's flush or the closing one saw the second interval, the last write
  // holds both.
  EXPECT_EQ(store_->writes.back().second.TotalNanos, 2);
}

TEST_F(HookTest, StartStatsBeginsASourceOfTheGeneration) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto hook, StartStats(store_, {"acc_1", "p", 1}));
  // The generation that StatsGeneration gave has to reach BeginStatsSource.
  EXPECT_EQ(store_->began, 4);
  EXPECT_EQ(hook->Source(), "src_00000000000000000000000000000001");
  // When the source cannot be started, StartStats passes the error on and no hook comes back.
  store_->failBegin = true;
  EXPECT_FALSE(StartStats(store_, {"acc_1", "p", 1}));
}

}  // namespace
}  // namespace sonavel::accountsync
