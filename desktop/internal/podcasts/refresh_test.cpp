/*
 * Runs a real podcast service against a fake server and a fake clock, and checks which feeds a
 * refresh pass fetches. A test follows shows, moves the clock, runs a pass with a given reason,
 * then reads the result as request counts, the stored update watermark and the stored time of the
 * last refresh. Request counts add up until ClearRequests, so its place in a test decides what a
 * later count covers. Tests that call Refresh get the finished pass on return, while those that
 * use Trigger or the timer must synchronise through PassLog, a stalled answer or Close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "contracts/podcasts/identity.h"

#include "podcasts/service.h"
#include "podcasts/test_util.h"

namespace sonavel::podcasts {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using testutil::kCtx;
using namespace std::chrono_literals;

int64_t UnixSeconds(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// The reasons of the passes the pass task ran.
class PassLog {
 public:
  // Runs on the pass task while the test thread waits or reads, hence the lock around the vector.
  void operator()(Reason r) {
    std::scoped_lock lock(mu_);
    passes_.push_back(r);
    cv_.notify_all();
  }
  // Waits (30 s of real time at most) until `n` passes started.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a pass that started before this call still
    // counts. False means the time ran out.
    return cv_.wait_for(lock, 30s, [&] { return passes_.size() >= n; });
  }
  std::vector<Reason> Passes() {
    std::scoped_lock lock(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reason> passes_;
};

class RefreshTest : public testutil::ServiceTest {
 protected:
  // Integer division drops the part hour: 7325 becomes 7200. Watermarks are compared with this
  // value, so they are whole hours.
  int64_t Hour() const { return UnixSeconds(clock_) / 3600 * 3600; }
  // A failed read gives nullopt just as an absent watermark does, but it also fails the test.
  std::optional<int64_t> Watermark() {
    auto s = db_->UpdatesSince();
    EXPECT_THAT(s, IsOk());
    if (!s || !s->Present) return std::nullopt;
    return s->Seconds;
  }
  std::optional<std::string> LastRefresh() {
    return db_->Setting(kCtx, "last_refresh_at").value_or(std::nullopt);
  }
  size_t Updates() { return svc_->Requests("podcasts.updates").size(); }
  // A private show: its address carries a secret in its query.
  std::string FollowPrivate() {
    auto show = service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("private"));
    EXPECT_THAT(show, IsOk());
    // Subscribe answers ErrShowNotCached for an unknown show, so the feed has to be opened, and
    // thereby stored, first.
    EXPECT_THAT(service_->Subscribe(kCtx, show->ShowKey), IsOk());
    return show->ShowKey;
  }
};

TEST_F(RefreshTest, RequestsDuringAPassGiveOneMorePassWithTheStrongestReason) {
  PassLog log;
  // The hook is part of the configuration, which is fixed once the Service exists, so Start comes
  // before the show is followed. It captures the log by reference, and the Close below ends the
  // passes before the log goes out of scope.
  Start([&](Config& c) { c.onPass = [&](Reason r) { log(r); }; });
  Follow("guid");
  svc_->Podcasts().AddEpisode("guid");  // a full answer, whose body the stall holds
  ASSERT_THAT(svc_->Fail("feeds", testutil::fake::Fault::Stall(0)), IsOk());
  svc_->ClearRequests();
  service_->Trigger(ReasonManual);  // fetches the show: held by the stall
  ASSERT_THAT(svc_->WaitForStalls(1, 30s), IsOk());
  EXPECT_TRUE(service_->Running());
  // These three arrive while the manual pass is held and merge into one pending reason. With the
  // values 2, 3 and 2 the largest is 3, ReasonPanelOpen, and the later tick does not lower it.
  service_->Trigger(ReasonTick);
  service_->Trigger(ReasonPanelOpen);
  service_->Trigger(ReasonTick);
  svc_->Release();
  ASSERT_TRUE(log.WaitFor(2));
  // Reading the log after Close makes the exact match meaningful, since no third pass can start
  // any more.
  service_->Close();  // waits for the pass task
  EXPECT_THAT(log.Passes(), ElementsAre(ReasonManual, ReasonPanelOpen));
}

TEST_F(RefreshTest, AManualPassFetchesEveryShowAndLeavesTheWatermark) {
  service_->SetServerFeature(true);
  Follow("guid");
  Follow("address");
  clock_.Advance(60s);
  // An hour behind the current one, so there is something to ask for. The manual pass must neither
  // ask nor move it.
  ASSERT_THAT(db_->SetUpdatesSince(Hour() - 3600), IsOk());
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonManual), IsOk());
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(Watermark(), Hour() - 3600);
  // The setting is text in Unix milliseconds, hence the factor of 1000.
  EXPECT_EQ(LastRefresh(), std::to_string(UnixSeconds(clock_) * 1000));
}

TEST_F(RefreshTest, APrivateShowIsFetchedAfterAnHour) {
  FollowPrivate();
  svc_->ClearRequests();
  clock_.Advance(59min);
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 0u);
  // The skipped pass did not renew the show's age, so this makes exactly 60 minutes since the
  // fetch. The limit itself counts as due.
  clock_.Advance(1min);
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(RefreshTest, FirstRunWithoutWatermarkCatchesUp) {
  service_->SetServerFeature(true);
  Follow("guid");     // public, fetched now
  Follow("address");  // public
  // Two hours is far below the one-day interval of public shows, so a fetch of "address" comes
  // from the catch-up and not from its age.
  clock_.Advance(2h);
  // "guid" was contacted within this hour: not due.
  ASSERT_THAT(service_->RefreshShow(kCtx, svc_->Podcasts().ShowKey("guid")), IsOk());
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(Fetches("/feeds/address"), 1u);
  EXPECT_EQ(Fetches("/feeds/guid"), 0u);
  EXPECT_EQ(Watermark(), Hour());
  // A watermark at the current hour asks nothing.
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(Fetches(), 0u);
}

TEST_F(RefreshTest, APublicShowIsFetchedWhenSignalledElseAfterADay) {
  service_->SetServerFeature(true);
  const std::string address = Follow("address");
  Follow("guid");
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());  // sets the watermark
  const int64_t mark = Hour();
  EXPECT_EQ(Watermark(), mark);

  clock_.Advance(3h);
  svc_->Podcasts().AddEpisode("address", {.title = "Signalled"});
  // Puts the new episode in an hour that is over when the pass runs.
  clock_.Advance(1h);
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  // Stops the test on a wrong count, because the next line indexes the first request.
  ASSERT_EQ(Updates(), 1u);
  EXPECT_EQ(svc_->Requests("podcasts.updates")[0].request.query, "since=" + std::to_string(mark));
  EXPECT_EQ(Fetches("/feeds/address"), 1u);
  EXPECT_EQ(Fetches("/feeds/guid"), 0u);
  EXPECT_EQ(Watermark(), Hour());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps,
                               service_->ShowEpisodes(kCtx, address, store::FilterAll, 1, 0));
  EXPECT_EQ(eps[0].Ep.Title, "Signalled");

  // Unsignalled, "guid" waits until a day has passed since its last fetch.
  clock_.Advance(19h + 59min);
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches("/feeds/guid"), 0u);
  clock_.Advance(1min);
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches("/feeds/guid"), 1u);
}

TEST_F(RefreshTest, AGoneWatermarkStartsAgainFromThisHour) {
  service_->SetServerFeature(true);
  Follow("address");
  clock_.Advance(2h);
  ASSERT_THAT(db_->SetUpdatesSince(Hour() - 40 * 24 * 3600), IsOk());  // older than kept
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  // The request is made and refused, so it counts as 1, whereas a pass with no watermark at all
  // makes none.
  EXPECT_EQ(Updates(), 1u);
  EXPECT_EQ(Fetches("/feeds/address"), 1u);  // caught up: last contact before this hour
  EXPECT_EQ(Watermark(), Hour());
}

// A directory whose update answers are scripted.
class ScriptedUpdates final : public api::Searcher, public api::Updater {
 public:
  base::Result<api::Show> Lookup(const base::Context&, std::string_view) override {
    return base::Error::New("unused");
  }
  base::Result<std::vector<api::Show>> Search(const base::Context&, std::string_view,
                                              const api::SearchOptions&) override {
    return base::Error::New("unused");
  }
  base::Result<api::Updates> Updates(const base::Context&, int64_t since) override {
    ++calls;
    api::Updates u = answer;
    // Echoes the requested start, so a test scripts just the end and the entries.
    u.From = since;
    return u;
  }
  api::Updates answer;
  int calls = 0;
};

TEST_F(RefreshTest, AnAnswerReachingTooFarAheadIsIgnored) {
  // The test keeps its own reference so that it can script the answer after the Service has been
  // built.
  auto dir = std::make_shared<ScriptedUpdates>();
  Start([&](Config& c) { c.API = dir; });
  service_->SetServerFeature(true);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto show,
                               service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("address")));
  ASSERT_THAT(service_->Subscribe(kCtx, show.ShowKey), IsOk());
  ASSERT_THAT(db_->SetUpdatesSince(Hour() - 3600), IsOk());
  // If it is 10:20, the watermark is 09:00 and the answer claims to reach 12:00. The entry below
  // names the show at 09:00, so a fetch would show that the answer had been used. The watermark
  // stays at 09:00.
  dir->answer.To = Hour() + 2 * 3600;
  dir->answer.Entries = {{*contracts::podcasts::UpdatePrefix(show.ShowKey), Hour() - 3600}};
  svc_->ClearRequests();
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(dir->calls, 1);
  EXPECT_EQ(Fetches(), 0u);  // the entry is not trusted either
  EXPECT_EQ(Watermark(), Hour() - 3600);
}

TEST_F(RefreshTest, ANeverFetchedShowIsTriedOncePerRunThenByAge) {
  // Stored and subscribed without a fetch (as account sync does).
  SyncFollow f{svc_->Podcasts().ShowKey("address"), svc_->Podcasts().FeedURL("address"),
               "Morning Brief", "", 0};
  // The failing feed keeps the show in the never-fetched state, so what holds back the second pass
  // is the remembered attempt.
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kNotFound);
  ASSERT_THAT(service_->ApplyRemoteFollow(kCtx, f), IsOk());
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 1u);  // never fetched: chosen
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 1u);  // attempted in this run: by age now (public: a day)
  clock_.Advance(24h);
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 2u);
  // A new run (a new Service) forgets the attempts.
  Start();
  // The clock has not moved since the last attempt, so age cannot explain this third fetch.
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_EQ(Fetches(), 3u);
}

TEST_F(RefreshTest, StartupCleansStaleShows) {
  store::Show old;
  old.ShowKey = std::string(64, 'c');
  old.FeedURL = "https://old.example/feed";
  old.Title = "Old";
  const int64_t now =
      std::chrono::floor<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  // The show is stored but not subscribed, and is 31 days old. The LL suffix matters: 31 *
  // 86400000 is 2678400000, more than a 32-bit int holds.
  ASSERT_THAT(db_->PutShow(kCtx, old, now - 31LL * 86400000), IsOk());
  ASSERT_THAT(service_->Refresh(kCtx, ReasonTick), IsOk());
  EXPECT_THAT(db_->CountShows(kCtx), ::sonavel::testing::IsOkAndHolds(1));
  ASSERT_THAT(service_->Refresh(kCtx, ReasonStartup), IsOk());
  EXPECT_THAT(db_->CountShows(kCtx), ::sonavel::testing::IsOkAndHolds(0));
}

TEST_F(RefreshTest, CloseDuringAPassWritesNoWatermarkAndNoTime) {
  service_->SetServerFeature(true);
  Follow("address");
  clock_.Advance(2h);
  svc_->Podcasts().AddEpisode("address");  // a full answer, whose body the stall holds
  ASSERT_THAT(svc_->Fail("feeds", testutil::fake::Fault::Stall(0)), IsOk());
  svc_->ClearRequests();
  // Trigger returns at once, whereas Refresh would block this thread on the stalled feed.
  service_->Trigger(ReasonTick);  // no watermark: catch-up fetches "address"
  ASSERT_THAT(svc_->WaitForStalls(1, 30s), IsOk());
  // Cancels the held fetch and waits for the pass to end, so no Release is needed and the checks
  // below see the final state.
  service_->Close();
  EXPECT_FALSE(service_->Running());
  EXPECT_EQ(Watermark(), std::nullopt);
  EXPECT_EQ(LastRefresh(), std::nullopt);
  // A cancelled fetch records nothing on the show.
  EXPECT_EQ(service_->Show(kCtx, svc_->Podcasts().ShowKey("address")).value()->FetchError, "");
  service_->Trigger(ReasonManual);
  EXPECT_FALSE(service_->Running());
  // This context is never cancelled, so the error comes from the closed Service.
  EXPECT_THAT(service_->Refresh(base::Context::Background(), ReasonManual),
              ErrorIs(base::ErrCanceled));
}

TEST_F(RefreshTest, TheTimerTicks) {
  PassLog log;
  Start([&](Config& c) {
    c.Tick = 1h;
    c.onPass = [&](Reason r) { log(r); };
  });
  // The timer is armed on another task. Advancing before it is registered would move the clock
  // past nothing, and the tick would not come.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(1h);
  ASSERT_TRUE(log.WaitFor(1));
  service_->Close();
  EXPECT_THAT(log.Passes(), ElementsAre(ReasonTick));
}

}  // namespace
}  // namespace sonavel::podcasts
