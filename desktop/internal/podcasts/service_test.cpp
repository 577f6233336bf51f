#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/identity.h"
#include "podcasts/service.h"
#include "podcasts/test_util.h"

namespace sonavel::podcasts {
namespace {

namespace pod = contracts::podcasts;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::kCtx;
using namespace std::chrono_literals;

class CoreTest : public testutil::ServiceTest {};

Event Sub(const std::string& key, StateChange c = ChangeNone) {
  return Event{EventSubscription, key, "", c};
}
Event ShowChanged(const std::string& key) { return Event{EventShow, key}; }

TEST_F(CoreTest, OpeningTwiceWithinAMinuteFetchesOnce) {
  const std::string key = Follow("guid");
  const std::string path = "/feeds/guid";
  EXPECT_EQ(Fetches(path), 1u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps, service_->ShowEpisodes(kCtx, key, store::FilterAll, 0, 0));
  EXPECT_EQ(eps.size(), 5u);

  clock_.Advance(61s);
  rec_.Clear();
  SONAVEL_ASSERT_OK_AND_ASSIGN(Opened first, service_->OpenShowByKey(kCtx, key));
  EXPECT_FALSE(first.RefreshError);
  EXPECT_EQ(first.Show.Title, "Tone Talk");
  clock_.Advance(30s);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Opened second, service_->OpenShowByKey(kCtx, key));
  EXPECT_EQ(Fetches(path), 2u);
  // A 304 without a stored error says nothing; both opens move the seen mark.
  EXPECT_THAT(rec_.Events(), ElementsAre(Sub(key), Sub(key)));
  EXPECT_EQ(second.Show.OpenedAt, first.Show.OpenedAt + 30000);
}

TEST_F(CoreTest, ConcurrentRefreshesOfAShowMakeOneRequest) {
  std::mutex mu;
  std::condition_variable cv;
  int joined = 0;
  Start([&](Config& c) {
    c.onJoin = [&](std::string_view) {
      std::scoped_lock lock(mu);
      ++joined;
      cv.notify_all();
    };
  });
  const std::string key = Follow("address");
  svc_->Podcasts().AddEpisode("address");  // a full answer, whose body the stall holds
  ASSERT_THAT(svc_->Fail("feeds", testutil::fake::Fault::Stall(100)), IsOk());
  svc_->ClearRequests();
  base::Result<void> a, b;
  std::thread ta([&] { a = service_->RefreshShow(kCtx, key); });
  ASSERT_THAT(svc_->WaitForStalls(1, 30s), IsOk());
  std::thread tb([&] { b = service_->RefreshShow(kCtx, key); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return joined == 1; }));
  }
  // A caller whose context has ended gives up waiting with its own error.
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_THAT(service_->RefreshShow(ctx, key), ErrorIs(base::ErrCanceled));
  EXPECT_EQ(svc_->Release(), 1u);
  ta.join();
  tb.join();
  EXPECT_THAT(a, IsOk());
  EXPECT_THAT(b, IsOk());
  EXPECT_EQ(svc_->Requests("feeds").size(), 1u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps, service_->ShowEpisodes(kCtx, key, store::FilterAll, 0, 0));
  EXPECT_EQ(eps.size(), 3u);
}

TEST_F(CoreTest, EventsOfFetchResults) {
  const std::string key = Follow("address");
  rec_.Clear();
  // Unchanged, no stored error: nothing.
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_THAT(rec_.Events(), IsEmpty());
  // A failure is stored, and told once per new code.
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kNotFound);
  auto failed = service_->RefreshShow(kCtx, key);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(base::As<feed::Error>(failed.error())->Code, "not_found");
  EXPECT_FALSE(service_->RefreshShow(kCtx, key).has_value());
  EXPECT_EQ(service_->Show(kCtx, key).value()->FetchError, "not_found");
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kGone);
  EXPECT_FALSE(service_->RefreshShow(kCtx, key).has_value());
  EXPECT_EQ(service_->Show(kCtx, key).value()->FetchError, "gone");
  EXPECT_THAT(rec_.Events(), ElementsAre(ShowChanged(key), ShowChanged(key)));
  // Back to unchanged: the error is cleared and told.
  svc_->Podcasts().Repair("address");
  rec_.Clear();
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_THAT(rec_.Events(), ElementsAre(ShowChanged(key)));
  EXPECT_EQ(service_->Show(kCtx, key).value()->FetchError, "");
  // A changed feed is applied and told.
  rec_.Clear();
  svc_->Podcasts().AddEpisode("address", {.title = "Wednesday"});
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_THAT(rec_.Events(), ElementsAre(ShowChanged(key)));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps, service_->ShowEpisodes(kCtx, key, store::FilterAll, 0, 0));
  EXPECT_EQ(eps.front().Ep.Title, "Wednesday");
  // Subscriptions: unfollowing twice is told twice.
  rec_.Clear();
  ASSERT_THAT(service_->Unsubscribe(kCtx, key), IsOk());
  ASSERT_THAT(service_->Unsubscribe(kCtx, key), IsOk());
  ASSERT_THAT(service_->Subscribe(kCtx, key), IsOk());
  EXPECT_THAT(rec_.Events(), ElementsAre(Sub(key, ChangeUnfollowed), Sub(key, ChangeUnfollowed),
                                         Sub(key, ChangeFollowed)));
  EXPECT_THAT(service_->Subscribe(kCtx, std::string(64, 'e')), ErrorIs(store::ErrShowNotCached));
  EXPECT_THAT(service_->RefreshShow(kCtx, std::string(64, 'e')), ErrorIs(store::ErrShowNotCached));
}

TEST_F(CoreTest, MovedFeedsStoreTheirNewAddress) {
  // A 301 then a 308: the final address is stored.
  api::Show moved = DirectoryShow("moved");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Opened m, service_->OpenShow(kCtx, moved));
  EXPECT_EQ(m.Show.FeedURL, svc_->Url("/feeds/moved-final"));
  EXPECT_EQ(m.Show.ShowKey, moved.ShowKey);
  // A feed naming its new address moves once that address has answered.
  api::Show renamed = DirectoryShow("newurl");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Opened n, service_->OpenShow(kCtx, renamed));
  EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(true));
  EXPECT_EQ(service_->Show(kCtx, n.Show.ShowKey).value()->FeedURL, svc_->Url("/feeds/address"));
}

// The feed's new address is taken only once it has answered with a feed;
// until then the show stays on the address that works.
TEST_F(CoreTest, ANewFeedAddressThatFailsLeavesTheShowOnItsOldOne) {
  const std::string old = svc_->Podcasts().FeedURL("newurl");
  for (auto broken : {testutil::fake::BrokenFeed::kNotFound, testutil::fake::BrokenFeed::kHtml}) {
    svc_->Podcasts().Break("address", broken);
    clock_.Advance(61s);
    const size_t tries = NewFeedTries();
    SONAVEL_ASSERT_OK_AND_ASSIGN(Opened n, service_->OpenShow(kCtx, DirectoryShow("newurl")));
    // Tried once; the next open within the day leaves it.
    if (NewFeedTries() > tries) {
      EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(false));
    }
    EXPECT_EQ(NewFeedTries(), 1u);
    EXPECT_EQ(service_->Show(kCtx, n.Show.ShowKey).value()->FeedURL, old);
    EXPECT_FALSE(n.RefreshError);
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        auto eps, service_->ShowEpisodes(kCtx, n.Show.ShowKey, store::FilterAll, 0, 0));
    EXPECT_FALSE(eps.empty()) << "the old address's feed is applied";
  }
  const std::string key = Follow("newurl");
  // The old address keeps working for the refreshes that follow.
  svc_->Podcasts().AddEpisode("newurl", {.title = "Still here"});
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, old);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps, service_->ShowEpisodes(kCtx, key, store::FilterAll, 0, 0));
  EXPECT_EQ(eps.front().Ep.Title, "Still here");
  // Once the new address answers with a feed, the show moves there (it is
  // tried again a day after the last failed try).
  svc_->Podcasts().Repair("address");
  svc_->Podcasts().AddEpisode("newurl", {.title = "Moving"});
  clock_.Advance(24h);
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(true));
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, svc_->Url("/feeds/address"));
}

// Runs `refresh` on a thread of its own while the fake's "address" feed
// may hold its answer; `tried` is whether the new address must be tried.
// The refresh ends on its own, the clock standing still: it never waits
// for the other address. A try then waits for the fetcher's header limit,
// which the fake clock passes (a few times 11 s).
class NewFeedTest : public testutil::ServiceTest {
 protected:
  void refreshAndCount(const std::function<void()>& refresh, bool tried) {
    const size_t before = Fetches("/feeds/address");
    const size_t tries = NewFeedTries();
    std::atomic<bool> done{false};
    std::thread t([&] {
      refresh();
      done = true;
    });
    for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!done.load()) {
      ADD_FAILURE() << "the refresh waits for the feed's new address";
      for (int i = 0; i < 100 && !done.load(); ++i) {
        clock_.Advance(60s);
        std::this_thread::sleep_for(10ms);
      }
    }
    t.join();
    EXPECT_EQ(NewFeedTries(), tries + (tried ? 1 : 0)) << "tried: " << tried;
    if (!tried) return;
    for (int i = 0; i < 6000 && Fetches("/feeds/address") == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Fetches("/feeds/address"), before + 1) << "the new address was tried";
    EXPECT_EQ(NewFeedTryEnd([&] { clock_.Advance(11s); }), std::optional<bool>(false));
  }
};

// A feed that names a new address whose server never answers costs one
// try a day, not the fetch's time limit at every refresh.
TEST_F(NewFeedTest, AnAddressThatNeverAnswersIsTriedOnceADay) {
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kSilent);
  const std::string old = svc_->Podcasts().FeedURL("newurl");
  std::string key;
  refreshAndCount([&] { key = Follow("newurl"); }, true);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, old);
  // Each refresh gets the whole feed again (a new episode), new line and all.
  auto refresh = [&](const char* title) {
    svc_->Podcasts().AddEpisode("newurl", {.title = title});
    EXPECT_THAT(service_->RefreshShow(kCtx, key), IsOk());
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto eps,
                                 service_->ShowEpisodes(kCtx, key, store::FilterAll, 0, 0));
    ASSERT_FALSE(eps.empty());
    EXPECT_EQ(eps.front().Ep.Title, title) << "the old address's feed is applied";
  };
  clock_.Advance(1h);
  refreshAndCount([&] { refresh("An hour later"); }, false);
  clock_.Advance(22h);
  refreshAndCount([&] { refresh("A day later"); }, false);
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, old);
  clock_.Advance(2h);  // a day after the try
  refreshAndCount([&] { refresh("The next day"); }, true);
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, old);
}

// The day a try waits holds across a restart, also for a try the quit cut
// short, and the opens before and after it never wait for the address.
TEST_F(NewFeedTest, TheDayATryWaitsOutlastsARestart) {
  const std::string tries = Path() + "/new-feed-tries";
  auto keep = [&](Config& c) { c.NewFeedTries = tries; };
  Start(keep);
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kSilent);
  const std::string old = svc_->Podcasts().FeedURL("newurl");
  std::string key;
  refreshAndCount([&] { key = Follow("newurl"); }, true);
  ASSERT_FALSE(key.empty());
  // A second try, cut short by the quit while the address holds it.
  clock_.Advance(25h);
  const size_t before = Fetches("/feeds/address");
  svc_->Podcasts().AddEpisode("newurl", {.title = "Before the quit"});
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  for (int i = 0; i < 6000 && Fetches("/feeds/address") == before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Fetches("/feeds/address"), before + 1);
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart + 1));
    Start(keep);
    if (restart == 0) {
      EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(false)) << "the cut try";
    }
    clock_.Advance(1h);
    refreshAndCount(
        [&] {
          svc_->Podcasts().AddEpisode("newurl");
          EXPECT_THAT(service_->RefreshShow(kCtx, key), IsOk());
        },
        false);
  }
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, old);
  // A day after the cut try, the next start tries again.
  clock_.Advance(23h);
  Start(keep);
  refreshAndCount(
      [&] {
        svc_->Podcasts().AddEpisode("newurl");
        EXPECT_THAT(service_->RefreshShow(kCtx, key), IsOk());
      },
      true);
}

// Two feeds that name each other as their new address leave the show
// where it is, from either side; a chain that ends moves it.
TEST_F(NewFeedTest, FeedsNamingEachOtherDoNotMoveTheShow) {
  svc_->Podcasts().NameNewFeedURL("address", svc_->Podcasts().FeedURL("newurl"));
  for (const char* from : {"newurl", "address"}) {
    SCOPED_TRACE(from);
    const std::string at = svc_->Podcasts().FeedURL(from);
    const std::string key = Follow(from);
    EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(false));
    for (int day = 0; day < 3; ++day) {
      clock_.Advance(25h);
      svc_->Podcasts().AddEpisode(from);  // the whole feed again, not "not modified"
      ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
      EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(false)) << "day " << day;
      EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, at) << "day " << day;
    }
  }
  const std::string key = svc_->Podcasts().ShowKey("newurl");
  svc_->Podcasts().NameNewFeedURL("address", "");
  svc_->Podcasts().AddEpisode("newurl");
  clock_.Advance(25h);
  ASSERT_THAT(service_->RefreshShow(kCtx, key), IsOk());
  EXPECT_EQ(NewFeedTryEnd(), std::optional<bool>(true));
  EXPECT_EQ(service_->Show(kCtx, key).value()->FeedURL, svc_->Url("/feeds/address"));
}

TEST_F(CoreTest, OpenShowRefusesKeysOfNoForm) {
  api::Show bad = DirectoryShow("guid");
  bad.ShowKey = "not-a-key";
  EXPECT_THAT(service_->OpenShow(kCtx, bad), ErrorIs(ErrInvalidFeedURL));
  EXPECT_THAT(service_->OpenShowByKey(kCtx, std::string(64, 'f')),
              ErrorIs(store::ErrShowNotCached));
}

TEST_F(CoreTest, ARefreshErrorDoesNotStopTheOpen) {
  api::Show d = DirectoryShow("address");
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kHtml);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Opened o, service_->OpenShow(kCtx, d));
  EXPECT_EQ(o.Show.Title, "Morning Brief");
  ASSERT_TRUE(o.RefreshError);
  EXPECT_EQ(base::As<feed::Error>(o.RefreshError)->Code, "not_a_feed");
  EXPECT_EQ(o.Show.FetchError, "not_a_feed");
}

TEST_F(CoreTest, OpenFeedURLRefusesAddressesItCannotFetch) {
  for (const char* bad : {"ftp://feeds.example/rss", "feeds.example/rss", "", "   "}) {
    EXPECT_THAT(service_->OpenFeedURL(kCtx, bad), ErrorIs(ErrInvalidFeedURL)) << bad;
  }
  EXPECT_TRUE(svc_->Requests().empty());
  // A fetch error comes back unchanged and nothing is stored.
  svc_->Podcasts().Break("address", testutil::fake::BrokenFeed::kGone);
  auto gone = service_->OpenFeedURL(kCtx, svc_->Podcasts().FeedURL("address"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(base::As<feed::Error>(gone.error())->Code, "gone");
  EXPECT_THAT(db_->CountShows(kCtx), ::sonavel::testing::IsOkAndHolds(0));
}

// Serves one fake feed's document for any address asked for, parsed under
// that address, so that key matching can be tried with addresses no server
// answers.
class AnyAddress final : public FeedFetcher {
 public:
  explicit AnyAddress(std::string body) : body_(std::move(body)) {}
  base::Result<feed::Result> Fetch(const base::Context&, const feed::Request& r) override {
    SONAVEL_ASSIGN_OR_RETURN(auto f, pod::ParseFeed(body_, r.FeedURL));
    asked.push_back(r.FeedURL);
    feed::Result out;
    out.Feed = std::move(f);
    out.FinalURL = r.FeedURL;
    return out;
  }
  std::vector<std::string> asked;

 private:
  std::string body_;
};

TEST_F(CoreTest, OpenFeedURLFindsTheStoredShowOfTheSameAddress) {
  auto any = std::make_shared<AnyAddress>(svc_->Podcasts().FeedBody("address"));
  Start([&](Config& c) { c.Fetcher = any; });
  SONAVEL_ASSERT_OK_AND_ASSIGN(store::Show first,
                               service_->OpenFeedURL(kCtx, " https://feeds.example/brief "));
  EXPECT_EQ(first.FeedURL, "https://feeds.example/brief");
  EXPECT_EQ(first.ShowKey, *pod::ShowKey("", "https://feeds.example/brief"));
  for (const char* same : {"http://feeds.example/brief", "https://FEEDS.Example/brief//",
                           "https://feeds.example:443/brief/", "http://feeds.example:80/brief"}) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(store::Show again, service_->OpenFeedURL(kCtx, same));
    EXPECT_EQ(again.ShowKey, first.ShowKey) << same;
  }
  EXPECT_THAT(db_->CountShows(kCtx), ::sonavel::testing::IsOkAndHolds(1));

  // A stored show keyed by its podcast GUID is found by its address too.
  auto byGuid = std::make_shared<AnyAddress>(svc_->Podcasts().FeedBody("guid"));
  Start([&](Config& c) { c.Fetcher = byGuid; });
  SONAVEL_ASSERT_OK_AND_ASSIGN(store::Show g, service_->OpenFeedURL(kCtx, "https://x.example/t"));
  EXPECT_EQ(g.ShowKey, svc_->Podcasts().ShowKey("guid"));
  // The address feed's document under an address of the GUID show: the
  // stored key wins over the one the document would give.
  Start([&](Config& c) { c.Fetcher = any; });
  SONAVEL_ASSERT_OK_AND_ASSIGN(store::Show h, service_->OpenFeedURL(kCtx, "HTTP://X.example/t/"));
  EXPECT_EQ(h.ShowKey, g.ShowKey);
}

TEST_F(CoreTest, DirectoryNeedsTheServerFeatureAndAClient) {
  EXPECT_FALSE(service_->SearchAvailable());
  EXPECT_THAT(service_->Search(kCtx, "tone", {}), ErrorIs(ErrSearchUnavailable));
  EXPECT_THAT(service_->Categories(kCtx), ErrorIs(ErrSearchUnavailable));
  service_->SetServerFeature(true);
  EXPECT_TRUE(service_->SearchAvailable());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto shows, service_->Search(kCtx, "tone", {}));
  EXPECT_EQ(shows.size(), 1u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto page, service_->Browse(kCtx, "news", "", false, 0, ""));
  EXPECT_FALSE(page.Shows.empty());
  EXPECT_THAT(service_->LookupShow(kCtx, svc_->Podcasts().ShowKey("guid")), IsOk());
  EXPECT_THAT(service_->Trending(kCtx, "", 0, 0), IsOk());

  Start([](Config& c) { c.API = nullptr; });
  service_->SetServerFeature(true);
  EXPECT_FALSE(service_->SearchAvailable());
  EXPECT_THAT(service_->LookupShow(kCtx, svc_->Podcasts().ShowKey("guid")),
              ErrorIs(ErrSearchUnavailable));
}

TEST_F(CoreTest, ResolveShowsByAddressThenProvider) {
  EXPECT_THAT(service_->ResolveShows(kCtx, {}), ::sonavel::testing::IsOkAndHolds(IsEmpty()));
  const std::string local = Follow("address");
  // Stored under another key with the provider identifier of "guid".
  api::Show g = DirectoryShow("guid");
  store::Show other;
  other.ShowKey = std::string(64, 'a');
  other.FeedURL = "https://elsewhere.example/feed";
  other.Title = "Copy";
  other.ProviderID = g.ProviderID;
  ASSERT_THAT(db_->PutShow(kCtx, other, 1), IsOk());

  api::Show byURL = DirectoryShow("address");
  byURL.ShowKey = std::string(64, 'b');
  byURL.FeedURL = "http://" + byURL.FeedURL.substr(8) + "/";
  api::Show unknown = DirectoryShow("moved");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, service_->ResolveShows(kCtx, {byURL, g, unknown}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Show.ShowKey, local);
  EXPECT_TRUE(r[0].Subscribed);
  EXPECT_EQ(r[1].Show.ShowKey, other.ShowKey);
  EXPECT_FALSE(r[1].Subscribed);
  EXPECT_EQ(r[2].Show, unknown);
  EXPECT_FALSE(r[2].Subscribed);
}

TEST_F(CoreTest, ListenersCanBeRemovedAndMayCallTheService) {
  const std::string key = Follow("guid");
  int calls = 0;
  std::function<void()> remove;
  remove = service_->OnChange([&](const Event&) {
    ++calls;
    EXPECT_THAT(service_->IsSubscribed(kCtx, key), IsOk());  // no lock held
  });
  ASSERT_THAT(service_->Unsubscribe(kCtx, key), IsOk());
  remove();
  remove();
  ASSERT_THAT(service_->Subscribe(kCtx, key), IsOk());
  EXPECT_EQ(calls, 1);
}

// An owner removes its listener and then frees what the listener uses: a
// delivery already under way on another thread must be over by then.
TEST_F(CoreTest, ARemovedListenerIsNotRunningOnceTheRemovalReturns) {
  for (int round = 0; round < 200; ++round) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> late{false};
    std::atomic<bool> entered{false};
    auto stop = service_->OnChange([&, alive](const Event&) {
      entered.store(true);
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
      if (!alive->load()) late.store(true);
    });
    std::thread emitter([&] {
      ASSERT_THAT(
          service_->SavePosition(kCtx, std::string(64, 'a'), std::string(64, 'b'), 1000, 60000),
          IsOk());
    });
    while (!entered.load()) std::this_thread::yield();
    stop();
    alive->store(false);
    emitter.join();
    ASSERT_FALSE(late.load()) << "the listener ran after its removal returned, round " << round;
  }
}

TEST_F(CoreTest, AListenerMayRemoveItselfWhileItRuns) {
  int calls = 0;
  std::function<void()> stop;
  stop = service_->OnChange([&](const Event&) {
    ++calls;
    stop();
  });
  ASSERT_THAT(service_->SavePosition(kCtx, std::string(64, 'a'), std::string(64, 'b'), 1000, 60000),
              IsOk());
  ASSERT_THAT(service_->SavePosition(kCtx, std::string(64, 'a'), std::string(64, 'b'), 2000, 60000),
              IsOk());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sonavel::podcasts
