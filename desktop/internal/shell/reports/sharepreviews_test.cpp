/*
 * Checks the preview cache mostly on one thread: the fixture collects spawned jobs in a queue and
 * runs them when the test says so, which makes the state between request and render visible.
 * Counters for renders and change callbacks show what work was done. The one-at-a-time test
 * instead calls renderOne from real threads and orders them with latches.
 */
#include "shell/reports/sharepreviews.h"

#include <atomic>
#include <deque>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::testing::Optional;

// A render the test holds: jobs queue until the test runs them, and each
// render answers with the next scripted result.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    previews_ = newSharePreviews(
        [this](const base::Context& ctx, const UsageReport& r,
               const UsageShareOptions& o) -> base::Result<std::string> {
          ++renders_;
          if (ctx.Done()) return std::unexpected(ctx.Err());
          if (fail_) return std::unexpected(base::Error::New("ui: render failed"));
          // The image text names the template and the exact play time, so a test can tell which
          // request an image was made for.
          return o.Template + "@" + std::to_string(r.PlayTimeNanos);
        },
        [this] { ++changed_; }, [this](std::function<void()> job) { jobs_.push_back(job); });
  }
  std::optional<std::string> Get(const std::string& tmpl, int64_t nanos) {
    UsageShareOptions o{
        .Period = "week", .Metric = "time", .Locale = "en", .Template = tmpl, .PreviewWidth = 300};
    UsageReport r;
    r.PlayTimeNanos = nanos;
    r.Days = {{"2026-12-01"}};
    return previews_->get(shareKey(o), shareStamp(r), r, o);
  }
  // Each job leaves the queue before it runs, so jobs queued meanwhile are run as well.
  void RunJobs() {
    while (!jobs_.empty()) {
      auto job = jobs_.front();
      jobs_.pop_front();
      job();
    }
  }

  std::shared_ptr<SharePreviews> previews_;
  std::deque<std::function<void()>> jobs_;
  int renders_ = 0;
  int changed_ = 0;
  bool fail_ = false;
};

// One minute in nanoseconds, which is two 30-second units; with the single day set in Get the
// stamp is "2|1".
constexpr int64_t kMin = 60'000'000'000;

TEST_F(PreviewTest, FirstRequestStartsOneJobAndThenServesTheImage) {
  EXPECT_EQ(Get("info", kMin), std::nullopt);
  // The second request finds the entry in flight, so the queue still holds one job.
  EXPECT_EQ(Get("info", kMin), std::nullopt);
  EXPECT_EQ(jobs_.size(), 1u);
  RunJobs();
  EXPECT_EQ(changed_, 1);
  EXPECT_THAT(Get("info", kMin), Optional(std::string("info@60000000000")));
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(PreviewTest, NewNumbersServeTheOldImageWhileOneJobRuns) {
  Get("info", kMin);
  RunJobs();
  // 10 s more is the same 30-second unit: no new job.
  EXPECT_THAT(Get("info", kMin + 10'000'000'000), Optional(std::string("info@60000000000")));
  EXPECT_TRUE(jobs_.empty());
  // Two minutes give the stamp "4|1", which no longer matches "2|1": the old image is returned and
  // a job is queued. The repeat below adds none.
  EXPECT_THAT(Get("info", 2 * kMin), Optional(std::string("info@60000000000")));
  EXPECT_THAT(Get("info", 2 * kMin), Optional(std::string("info@60000000000")));
  EXPECT_EQ(jobs_.size(), 1u);
  RunJobs();
  EXPECT_THAT(Get("info", 2 * kMin), Optional(std::string("info@120000000000")));
}

TEST_F(PreviewTest, SeventhCardWhileSixAreInFlightGetsNothing) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Get("t" + std::to_string(i), kMin), std::nullopt);
  EXPECT_EQ(jobs_.size(), 6u);
  // None of the six entries can be evicted while its job is pending, so the new key is neither
  // stored nor queued.
  EXPECT_EQ(Get("t6", kMin), std::nullopt);
  EXPECT_EQ(jobs_.size(), 6u);
  RunJobs();
  // Now one finished entry makes room.
  EXPECT_EQ(Get("t6", kMin), std::nullopt);
  EXPECT_EQ(jobs_.size(), 1u);
}

TEST_F(PreviewTest, ARenderErrorKeepsTheOldImageAndIsNotRetriedForTheStamp) {
  Get("info", kMin);
  RunJobs();
  fail_ = true;
  Get("info", 2 * kMin);
  RunJobs();
  // The callback runs after a failed render too, hence two changes for one image.
  EXPECT_EQ(changed_, 2);
  EXPECT_THAT(Get("info", 2 * kMin), Optional(std::string("info@60000000000")));
  EXPECT_TRUE(jobs_.empty());
  EXPECT_EQ(renders_, 2);
}

TEST_F(PreviewTest, ClearDropsARunningRenderAndTheNextRequestStartsAfresh) {
  Get("info", kMin);
  // The job is still queued at this point; its epoch is now out of date, so it returns before
  // reaching the callback.
  previews_->clear();
  RunJobs();  // the old epoch's job sees a cancelled context
  EXPECT_EQ(changed_, 0);
  EXPECT_EQ(Get("info", kMin), std::nullopt);
  EXPECT_EQ(jobs_.size(), 1u);
  RunJobs();
  EXPECT_THAT(Get("info", kMin), Optional(std::string("info@60000000000")));
}

TEST(SharePreviews, OneRenderAtATime) {
  std::atomic<int> running{0}, most{0};
  std::latch firstIn(1), letGo(1);
  std::atomic<bool> first{true};
  auto previews = newSharePreviews(
      [&](const base::Context&, const UsageReport&,
          const UsageShareOptions&) -> base::Result<std::string> {
        int now = ++running;
        most = std::max(most.load(), now);
        // Only the first render blocks; later ones pass straight through, which the last check of
        // this test relies on.
        if (first.exchange(false)) {
          firstIn.count_down();
          letGo.wait();
        }
        --running;
        return std::string("png");
      },
      nullptr, nullptr);
  UsageReport r;
  UsageShareOptions o;
  std::jthread a([&] { (void)previews->renderOne(base::Context::Background(), r, o); });
  // Waits until the first thread is inside the render and so holds the slot.
  firstIn.wait();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread b([&, ctx = ctx] {
    EXPECT_THAT(previews->renderOne(ctx, r, o), ::sonavel::testing::ErrorIs(base::ErrCanceled));
  });
  // It makes no difference whether the second thread is already waiting, since the slot stays
  // taken until letGo opens.
  cancel();
  // Joining before letGo opens proves that cancellation alone ended the wait.
  b.join();
  letGo.count_down();
  a.join();
  EXPECT_EQ(most, 1);
  // Succeeds only if the slot was given back after the first render and not lost by the cancelled
  // wait.
  EXPECT_THAT(previews->renderOne(base::Context::Background(), r, o),
              ::sonavel::testing::IsOkAndHolds(std::string("png")));
}

TEST(SharePreviews, KeyAndStamp) {
  UsageShareOptions o{
      .Period = "month", .Metric = "stations", .Locale = "ru", .Template = "genres"};
  EXPECT_EQ(shareKey(o), "month|stations|genres|ru");
  UsageReport r;
  // One nanosecond short of 90 s still counts as two units.
  r.PlayTimeNanos = 89'999'999'999;
  r.Days = {{"a"}, {"b"}};
  EXPECT_EQ(shareStamp(r), "2|2");
}

}  // namespace
}  // namespace sonavel::shell
