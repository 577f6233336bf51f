// The provider's scenarios: a fake clock in Tokyo, counted ports, tasks the
// test joins, and the fake service's Discover feed for a signed-in account.
#include "discoverfeed/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "discoverfeed/test_util.h"
#include "testing/matchers.h"
#include "tools/fake-service/discover.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::FakeCandidates;
using testutil::FakeSignals;
using testutil::Gate;
using testutil::kStart;
using testutil::Service;
using testutil::Tasks;
using testutil::Tokyo;
namespace fake = tools::fakeservice;
namespace api = podcasts::api;

// An empty feed gives false, so a negative answer tells something only next to a check that the
// feed has shelves.
bool hasKind(const ui::DiscoverFeed& f, std::string_view kind) {
  for (const auto& s : f.Shelves) {
    for (const auto& i : s.Items) {
      if (i.Kind == kind) return true;
    }
  }
  return false;
}

// The hooks the shell serves, as plain values the test changes.
struct World {
  // Config takes the address of this clock and its hooks capture the World, so the World must be
  // declared before the provider and live until the provider's tasks have ended.
  base::FakeClock clock{kStart};
  TempDir dir;
  Tasks tasks;
  std::shared_ptr<FakeCandidates> cands = std::make_shared<FakeCandidates>();
  std::shared_ptr<FakeSignals> signals = std::make_shared<FakeSignals>();
  // Atomic because the hooks may read these on a task's thread while the test thread changes them.
  std::atomic<bool> signedIn{false};
  std::atomic<bool> podcastSync{false};
  std::mutex mu;
  std::pair<std::string, std::string> filter;  // guarded by mu
  std::string accountID = "account-4711";      // guarded by mu
  std::atomic<int> changed{0};
  std::atomic<int> prepared{0};
  std::vector<std::string> preparedIDs;  // guarded by mu
  Gate prepareGate;                      // open unless a test holds the restore

  // The hooks and durations left out take the provider's defaults: locale "en", personalisation
  // on, no AI consent, 15 minutes of pause after a failed request. The shared pointers are copied
  // at the call, so replacing cands or signals later affects only the next config.
  Config config(std::shared_ptr<Remote> remote = nullptr,
                std::shared_ptr<discoverfeed::Podcasts> pods = nullptr, bool prepare = false) {
    Config c{.Dir = dir.Path(),
             .Clock = &clock,
             .Location = Tokyo(),
             .Signals = signals,
             .Candidates = cands,
             .Podcasts = std::move(pods),
             .Remote = std::move(remote),
             .SignedIn = [this] { return signedIn.load(); },
             .AccountID =
                 [this] {
                   std::scoped_lock l(mu);
                   return accountID;
                 },
             .PodcastSync = [this] { return podcastSync.load(); },
             .Filter =
                 [this] {
                   std::scoped_lock l(mu);
                   return filter;
                 },
             .Changed = [this] { ++changed; },
             .StartTask = tasks.Starter()};
    // Prepare is optional because it changes how a stored feed comes back: with it a restore task
    // must run first, without it Feed shows the stored feed at once.
    if (prepare) {
      c.Prepare = [this](const base::Context&, const std::vector<std::string>& ids) {
        // Wait at the gate before taking mu. The Filter and AccountID hooks lock mu too, so a
        // restore held here with the lock taken would block the test's own Feed call, and the gate
        // would never be opened.
        prepareGate.Pass();
        ++prepared;
        std::scoped_lock l(mu);
        preparedIDs = ids;
      };
    }
    return c;
  }
  // Feed may go on using the old filter for up to a second because of its inputs memo, so call
  // tick before expecting the change to show.
  void setFilter(std::string c, std::string l) {
    std::scoped_lock lk(mu);
    filter = {std::move(c), std::move(l)};
  }
  // Join the tasks before reading, or a save may still be on its way.
  std::string file() const { return dir.Read("discover.json"); }
  // Lets the inputs memo of Feed lapse.
  void tick() { clock.Advance(seconds(2)); }
};

// A built device feed of today, shown after the first build. The build is
// held until the first look, so that look is the loading feed however fast
// the build's thread would run.
std::shared_ptr<Provider> built(World& w, Config c) {
  auto p = Provider::New(std::move(c));
  // Hold has to come before Feed, since Feed itself starts the build task.
  w.tasks.Hold();
  ui::DiscoverFeed first = p->Feed();
  // EXPECT rather than ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(first.Loading);
  EXPECT_THAT(first.Shelves, IsEmpty());
  EXPECT_EQ(first.Day, "2025-03-01");
  w.tasks.Release();
  // After the join the first build has ended, well or badly. A caller that made the candidates
  // fail gets a provider with an empty feed that is no longer loading.
  w.tasks.Join();
  return p;
}

TEST(ProviderTest, NewTouchesNothing) {
  World w;
  auto p = Provider::New(w.config());
  EXPECT_EQ(w.tasks.Total(), 0);
  EXPECT_EQ(w.cands->stationCalls, 0);
  EXPECT_EQ(w.signals->calls, 0);
  EXPECT_TRUE(p->Idle());
  EXPECT_FALSE(w.dir.Exists("discover.json"));
}

// The owner waits for Idle before it goes: a build that has published is
// not idle while its change notice still runs in the owner.
TEST(ProviderTest, IdleOnlyOnceTheChangeNoticeReturned) {
  World w;
  Gate notice;
  notice.Close();
  Config c = w.config();
  c.Changed = [&] {
    notice.Pass();
    ++w.changed;
  };
  auto p = Provider::New(std::move(c));
  p->Refresh(false);
  // A task waiting at this gate has published its snapshot and is inside Changed, which is called
  // with no lock held. Feed and Idle can therefore answer below while the task is still counted as
  // running.
  notice.AwaitWaiting(1);
  EXPECT_FALSE(p->Feed().Loading);  // published
  EXPECT_FALSE(p->Idle());
  notice.Open();
  w.tasks.Join();
  EXPECT_TRUE(p->Idle());
  EXPECT_EQ(w.changed, 1);
}

TEST(ProviderTest, UnchangedInputsStartNothing) {
  World w;
  auto p = built(w, w.config());
  ui::DiscoverFeed f = p->Feed();
  EXPECT_FALSE(f.Loading);
  EXPECT_EQ(f.Source, "device");
  EXPECT_EQ(f.Day, "2025-03-01");
  EXPECT_FALSE(f.Shelves.empty());
  EXPECT_EQ(w.tasks.Count("discoverfeed.build"), 1);
  EXPECT_EQ(w.cands->stationCalls, 1);
  EXPECT_EQ(w.signals->calls, 1);
  EXPECT_EQ(w.changed, 1);
  for (int i = 0; i < 3; ++i) {
    w.tick();
    EXPECT_EQ(p->Feed(), f);
    p->Refresh(false);
  }
  // Joining first lets a task started by mistake finish, so that its station call would show in
  // the counts.
  w.tasks.Join();
  EXPECT_EQ(w.tasks.Total(), 1);
  EXPECT_EQ(w.cands->stationCalls, 1);
  // The day's shown record is kept and saved.
  auto shown = p->ShownDays();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Day, "2025-03-01");
  EXPECT_FALSE(shown[0].Items.empty());
  // Day, locale, flags, two raw filter texts, language and country make seven fields. With no
  // filter and no country or language hook the last four are empty, hence four bars after the "1".
  // The quotes in the pattern make it match the whole key.
  EXPECT_THAT(w.file(), HasSubstr("\"2025-03-01|en|1||||\""));
}

TEST(ProviderTest, TheDayTurnsAtMidnightInTheZone) {
  World w;
  auto p = built(w, w.config());
  // 23:59:59 in Tokyo: the same day.
  w.clock.Advance(std::chrono::hours(4) + minutes(59) + seconds(59));
  EXPECT_EQ(p->Feed().Day, "2025-03-01");
  EXPECT_EQ(w.tasks.Total(), 1);
  // Midnight in Tokyo is 15:00 UTC, where the date is still 1 March. Expecting 2 March shows that
  // the configured zone decides the day.
  w.clock.Advance(seconds(1));
  // Yesterday's feed is not kept on screen, so the next look must be a loading feed; holding the
  // task keeps the new build from publishing before that look.
  w.tasks.Hold();
  ui::DiscoverFeed f = p->Feed();
  EXPECT_EQ(f.Day, "2025-03-02");
  EXPECT_TRUE(f.Loading);
  w.tasks.Release();
  w.tasks.Join();
  EXPECT_EQ(w.tasks.Count("discoverfeed.build"), 2);
  EXPECT_EQ(p->Feed().Day, "2025-03-02");
  EXPECT_FALSE(p->Feed().Loading);
}

TEST(ProviderTest, AFilterChangeKeepsTodaysDeviceFeedUntilTheNewOnePublishes) {
  World w;
  auto p = built(w, w.config());
  const ui::DiscoverFeed old = p->Feed();
  // Stops the second build inside its station call, so the looks below happen before it can
  // publish.
  w.cands->gate.Close();
  w.setFilter("de", "Deutsch-de");
  w.tick();
  EXPECT_EQ(p->Feed(), old);  // starts the build, shows the old feed
  w.cands->gate.AwaitWaiting(1);
  EXPECT_EQ(p->Feed(), old);
  EXPECT_FALSE(p->Idle());
  w.cands->gate.Open();
  w.tasks.Join();
  EXPECT_EQ(w.tasks.Count("discoverfeed.build"), 2);
  EXPECT_NE(p->Feed(), old);
  State st = loadState(w.dir.Path());
  ASSERT_TRUE(st.Feed);
  // The key holds the raw texts as well as the codes made from them. "de" becomes the country
  // "DE"; "Deutsch-de" gives no valid language code and there is no Language hook, so the language
  // field stays empty.
  EXPECT_EQ(st.Feed->Key, "2025-03-01|en|1|de|Deutsch-de||DE");
}

TEST(ProviderTest, AForcedRefreshDuringABuildAddsExactlyOnePass) {
  World w;
  auto p = Provider::New(w.config());
  w.cands->gate.Close();
  p->Refresh(false);
  w.cands->gate.AwaitWaiting(1);
  // The forced calls only set one flag, so three of them ask for a single further pass; the
  // unforced one after them adds nothing.
  for (int i = 0; i < 3; ++i) p->Refresh(true);
  p->Refresh(false);
  EXPECT_FALSE(p->Idle());
  w.cands->gate.Open();
  w.tasks.Join();
  EXPECT_TRUE(p->Idle());
  // The extra pass runs inside the task already started: one task, two passes, and so two station
  // calls. Without a podcast directory there is no interim feed, and each pass gives one change
  // notice.
  EXPECT_EQ(w.tasks.Count("discoverfeed.build"), 1);
  EXPECT_EQ(w.cands->stationCalls, 2);
  EXPECT_EQ(w.changed, 2);
}

TEST(ProviderTest, ARestartWithTheSameInputsShowsTheStoredFeedWithoutComposing) {
  World w;
  ui::DiscoverFeed before;
  {
    auto p = built(w, w.config());
    before = p->Feed();
  }
  // With Prepare: the restore task prepares the stations, then shows.
  auto cands2 = std::make_shared<FakeCandidates>();
  // Swapped before config is called, so the second provider gets a source with its own counter and
  // the first provider's build does not blur the zero expected below.
  w.cands = cands2;
  w.prepareGate.Close();  // the restore must not finish before the first look
  auto p = Provider::New(w.config(nullptr, nullptr, true));
  EXPECT_TRUE(p->Feed().Loading);
  w.prepareGate.Open();
  w.tasks.Join();
  EXPECT_EQ(w.tasks.Count("discoverfeed.restore"), 1);
  EXPECT_EQ(p->Feed(), before);
  EXPECT_EQ(w.prepared, 1);
  // preparedIDs is read without mu here because the task that wrote it has been joined.
  EXPECT_FALSE(w.preparedIDs.empty());
  for (const std::string& id : w.preparedIDs) EXPECT_TRUE(id.starts_with("st_")) << id;
  EXPECT_EQ(cands2->stationCalls, 0);
  // Within 60 s Prepare is not repeated for the current snapshot.
  p->Refresh(false);
  // One build by the first provider and one restore by the second make two tasks.
  EXPECT_EQ(w.tasks.Total(), 2);
  // Without Prepare the stored feed is shown at once.
  auto q = Provider::New(w.config());
  EXPECT_EQ(q->Feed(), before);
  EXPECT_EQ(w.tasks.Total(), 2);
  EXPECT_EQ(cands2->stationCalls, 0);
}

TEST(ProviderTest, AFailedLocalBuildShowsAnEmptyFeedAndStartsNothingForFiveMinutes) {
  World w;
  w.cands->fail = true;
  auto p = built(w, w.config());
  ui::DiscoverFeed f = p->Feed();
  EXPECT_FALSE(f.Loading);
  EXPECT_THAT(f.Shelves, IsEmpty());
  EXPECT_EQ(f.Source, "device");
  w.clock.Advance(minutes(4) + seconds(59));
  p->Refresh(false);
  w.setFilter("FR", "");
  EXPECT_FALSE(p->Feed().Loading);  // another key, still no placeholders
  EXPECT_EQ(w.tasks.Total(), 1);
  w.cands->fail = false;
  // The clock stood still during the failed build, so this is exactly 5:00 after it. The pause
  // covers less than five minutes, and a refresh at the limit builds again.
  w.clock.Advance(seconds(1));
  p->Refresh(false);
  w.tasks.Join();
  EXPECT_EQ(w.tasks.Total(), 2);
  EXPECT_FALSE(p->Feed().Shelves.empty());
}

TEST(ProviderTest, NotePlayed) {
  World w;
  auto p = built(w, w.config());
  // Each pair is refused for its own reason: a custom station, a kind that is not recorded, an
  // empty key and an empty kind.
  for (auto [kind, key] : std::vector<std::pair<std::string, std::string>>{
           {"station", "cs_1"}, {"genre", "rock"}, {"station", ""}, {"", "st_1"}}) {
    p->NotePlayed(kind, key);
  }
  EXPECT_EQ(w.tasks.Count("discoverfeed.save"), 0);
  p->NotePlayed("station", "st_b");
  p->NotePlayed("show", "k1");
  p->NotePlayed("station", "st_b");
  w.tasks.Join();
  // Three accepted kinds of note but two saves: the second "station:st_b" is already in the day's
  // list, so nothing changes and nothing is saved.
  EXPECT_EQ(w.tasks.Count("discoverfeed.save"), 2);
  auto shown = p->ShownDays();
  ASSERT_EQ(shown.size(), 1u);
  // The list is not in play order: show:k1 was noted after station:st_b and stands before it.
  EXPECT_THAT(shown[0].Played, ::testing::ElementsAre("show:k1", "station:st_b"));
  EXPECT_THAT(w.file(), HasSubstr(R"("played":["show:k1","station:st_b"])"));
  // A rebuild of the day keeps its played list; a new day starts its own.
  p->Refresh(true);
  w.tasks.Join();
  EXPECT_EQ(p->ShownDays()[0].Played.size(), 2u);
  w.clock.Advance(std::chrono::hours(24));
  // No feed has been built for 2 March; the note alone creates the day's entry, placed after the
  // older one.
  p->NotePlayed("episode", "e1");
  w.tasks.Join();
  shown = p->ShownDays();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].Day, "2025-03-02");
  EXPECT_THAT(shown[1].Played, ::testing::ElementsAre("episode:e1"));
}

TEST(ProviderTest, APlayedNoteWithNoRoomForTodayIsDropped) {
  World w;
  State st = loadState(w.dir.Path());
  // Fills the history with thirty days that are all later than the clock's 1 March. An entry for
  // today would be the oldest of 31, so it finds no room and the note starts no save.
  for (int i = 1; i <= 30; ++i) st.Shown.push_back({.Day = fmt::format("2025-04-{:02d}", i)});
  ASSERT_THAT(saveState(w.dir.Path(), st), IsOk());
  auto p = Provider::New(w.config());
  p->NotePlayed("station", "st_b");
  EXPECT_EQ(w.tasks.Total(), 0);
  EXPECT_EQ(p->ShownDays().size(), 30u);
  EXPECT_EQ(p->ShownDays().front().Day, "2025-04-01");
}

// ---- with the service ----

class RemoteProviderTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use s_ and remote_
  // without checking them.
  void SetUp() override {
    s_ = Service::Start();
    ASSERT_TRUE(s_);
    remote_ = s_->Remote();
    ASSERT_TRUE(remote_);
  }
  // Requests answered with a fault count as well, which lets the pacing tests tell a failed
  // request from one not made.
  size_t requests() const { return s_->FeedRequests(); }
  World w_;
  std::unique_ptr<Service> s_;
  std::shared_ptr<HTTPRemote> remote_;
};

TEST_F(RemoteProviderTest, SignedInTheServersFeedIsShownAndTheTagStoredNeverTheAccount) {
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  ui::DiscoverFeed f = p->Feed();
  EXPECT_EQ(f.Source, "server");
  EXPECT_FALSE(f.Shelves.empty());
  EXPECT_EQ(requests(), 1u);
  // A server feed ends the pass before local composition, so the candidate source is not asked.
  EXPECT_EQ(w_.cands->stationCalls, 0);
  const std::string tag = accountTag("account-4711");
  ASSERT_EQ(tag.size(), 16u);
  EXPECT_TRUE(std::all_of(tag.begin(), tag.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  const std::string file = w_.file();
  EXPECT_THAT(file, HasSubstr("\"account\":\"" + tag + "\""));
  // The flags field reads "1" for personalisation, then "s" and the tag for the signed-in account.
  // An "a" for AI consent would stand between them, and consent is off here.
  EXPECT_THAT(file, HasSubstr("|1s" + tag + "|"));
  EXPECT_THAT(file, Not(HasSubstr("account-4711")));
  // The request: the day and zone of Tokyo; no AI consent member.
  auto x = s_->svc->Requests("discover.feed");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_THAT(x[0].request.body, HasSubstr(R"("day":"2025-03-01","tz":"Asia/Tokyo")"));
  EXPECT_THAT(x[0].request.body, Not(HasSubstr("aiConsent")));
  // Unchanged: nothing more is asked.
  w_.tick();
  p->Refresh(false);
  EXPECT_EQ(p->Feed(), f);
  w_.tasks.Join();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(w_.tasks.Total(), 1);
}

TEST_F(RemoteProviderTest, HintsGoOnlyWhilePodcastStateIsNotSynchronised) {
  const std::string show(64, 'a');
  w_.signals->signals.Follows = {{.Key = show, .Categories = {"3"}}};
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  w_.podcastSync = true;
  // Podcast synchronisation is not part of the feed's key, so an unforced refresh would find the
  // stored server feed current and send no second request.
  p->Refresh(true);
  w_.tasks.Join();
  auto x = s_->svc->Requests("discover.feed");
  ASSERT_EQ(x.size(), 2u);
  EXPECT_THAT(x[0].request.body, HasSubstr(R"("hints":{"follows":[")" + show));
  EXPECT_THAT(x[1].request.body, Not(HasSubstr("hints")));
}

TEST_F(RemoteProviderTest, SignInWithADeviceFeedOfTodayAsksTheServiceAtOnce) {
  auto p = built(w_, w_.config(remote_));
  EXPECT_EQ(p->Feed().Source, "device");
  EXPECT_EQ(requests(), 0u);
  w_.signedIn = true;
  w_.tick();
  // Signing in changes the flags in the key, so the device feed no longer matches its inputs
  // although its day is still right, and this call starts a build.
  p->Feed();
  w_.tasks.Join();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(p->Feed().Source, "server");
}

TEST_F(RemoteProviderTest, SignOutDropsTheServerFeedAndBuildsLocally) {
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  ASSERT_EQ(p->Feed().Source, "server");
  // No tick is needed: Feed asks for the account tag on every call, outside the one second memo,
  // so a sign-out takes effect on the next frame.
  w_.signedIn = false;
  w_.cands->gate.Close();
  ui::DiscoverFeed f = p->Feed();
  // Only a device feed may stay on screen while changed inputs are built; a server feed belongs to
  // the account and gives way to an empty loading feed.
  EXPECT_TRUE(f.Loading);
  EXPECT_THAT(f.Shelves, IsEmpty());
  w_.cands->gate.AwaitWaiting(1);
  w_.cands->gate.Open();
  w_.tasks.Join();
  f = p->Feed();
  EXPECT_EQ(f.Source, "device");
  EXPECT_FALSE(f.Shelves.empty());
  EXPECT_EQ(requests(), 1u);
  State st = loadState(w_.dir.Path());
  ASSERT_TRUE(st.Feed);
  EXPECT_EQ(st.Feed->Feed.Source, "device");
  EXPECT_EQ(st.Account, "");
}

TEST_F(RemoteProviderTest, NoFeedTodayStopsRemoteRequestsForTheDayForcedOrNot) {
  s_->svc->Discover().SetEnabled(false);
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  EXPECT_EQ(p->Feed().Source, "device");
  EXPECT_FALSE(p->Feed().Shelves.empty());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(loadState(w_.dir.Path()).NoRemoteDay, "2025-03-01");
  s_->svc->Discover().SetEnabled(true);
  p->Refresh(true);
  w_.tasks.Join();
  w_.clock.Advance(std::chrono::hours(1));
  // An hour is past the 15 minute retry pause, so what holds the request back here is the stored
  // day. The local feed is current, so this refresh starts no task and the build count stays at
  // two.
  p->Refresh(false);
  w_.tasks.Join();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(w_.tasks.Count("discoverfeed.build"), 2);
  // The next day asks again.
  w_.clock.Advance(std::chrono::hours(24));
  p->Feed();
  w_.tasks.Join();
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(p->Feed().Source, "server");
}

TEST_F(RemoteProviderTest, AFailureFallsBackToTheLocalFeedAndTheNextRequestWaits15Minutes) {
  ASSERT_THAT(s_->svc->Fail("discover.feed", fake::Fault::Status(503)), IsOk());
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  EXPECT_EQ(p->Feed().Source, "device");
  EXPECT_FALSE(p->Feed().Shelves.empty());
  EXPECT_EQ(requests(), 1u);
  // The state file keeps the retry time in whole seconds, so the expected time is rounded down the
  // same way.
  EXPECT_EQ(loadState(w_.dir.Path()).RetryAt,
            std::chrono::floor<seconds>(kStart + minutes(15)).time_since_epoch().count());
  w_.clock.Advance(minutes(14) + seconds(59));
  p->Refresh(false);
  w_.tasks.Join();
  EXPECT_EQ(requests(), 1u);
  // During the pause the device feed counts as current, so an unforced refresh does not even start
  // a local build.
  EXPECT_EQ(w_.tasks.Total(), 1);
  // 14:59 and one second make 15:00 exactly, and a request is allowed from that moment on.
  w_.clock.Advance(seconds(1));
  p->Refresh(false);
  w_.tasks.Join();
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(p->Feed().Source, "server");
  EXPECT_EQ(loadState(w_.dir.Path()).RetryAt, 0);
}

TEST_F(RemoteProviderTest, AnotherAccountClearsThePause) {
  ASSERT_THAT(s_->svc->Fail("discover.feed", fake::Fault::Status(500)), IsOk());
  w_.signedIn = true;
  auto p = built(w_, w_.config(remote_));
  EXPECT_EQ(requests(), 1u);
  {
    // The inner scope frees mu before Feed runs, because the AccountID hook locks the same mutex
    // on this thread.
    std::scoped_lock l(w_.mu);
    w_.accountID = "account-4712";
  }
  // Two seconds are far from the 15 minute pause, so the second request below can only come from
  // the change of account.
  w_.tick();
  p->Feed();
  w_.tasks.Join();
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(p->Feed().Source, "server");
  EXPECT_EQ(loadState(w_.dir.Path()).Account, accountTag("account-4712"));
}

// Trending answers are held by the fake until the test lets them go.
TEST_F(RemoteProviderTest, AnInterimFeedPublishesWhileTheDirectoryIsSlow) {
  auto c = api::NewClient(s_->svc->Origin(), s_->svc->Transport(), "Sonavel/1 (+https://x)");
  ASSERT_THAT(c, IsOk());
  auto dir = std::make_shared<testutil::Directory>(*c);
  ASSERT_THAT(s_->svc->Fail("podcasts.trending", fake::Fault::Stall(0)), IsOk());
  auto p = Provider::New(w_.config(nullptr, dir));
  w_.tasks.Hold();  // the interim feed must not publish before the first look
  EXPECT_TRUE(p->Feed().Loading);
  w_.tasks.Release();
  // Waiting for a stalled trending request proves the build has reached the directory, so the
  // checks below look at a pass that is still unfinished.
  ASSERT_THAT(s_->svc->WaitForStalls(1, minutes(1)), IsOk());
  // The interim feed was published before the directory was asked.
  EXPECT_EQ(w_.changed, 1);
  ui::DiscoverFeed interim = p->Feed();
  EXPECT_FALSE(interim.Loading);
  EXPECT_FALSE(interim.Shelves.empty());
  EXPECT_FALSE(hasKind(interim, "show"));
  EXPECT_FALSE(p->Idle());
  EXPECT_FALSE(w_.dir.Exists("discover.json"));  // nothing saved for it
  // The fake clock has not moved, so the 6 s podcast deadline has not passed however long the
  // checks took. The released answers still reach the final composition, which is where the "show"
  // tiles come from.
  s_->svc->Release();
  w_.tasks.Join();
  EXPECT_EQ(w_.changed, 2);
  ui::DiscoverFeed final = p->Feed();
  EXPECT_TRUE(hasKind(final, "show"));
  EXPECT_EQ(w_.tasks.Total(), 1);
}

}  // namespace
}  // namespace sonavel::discoverfeed
