// The shell's podcast commands over the podcasts bridge: playing, queueing,
// speeds, restoring the last episode, the sync gate and the continue shelf.

#include "shell/podcasts/podbridge_test.h"

#include <fmt/format.h>

#include <thread>

#include "shell/core/updates.h"
#include "shell/podcasts/podart.h"
#include "testing/held.h"
#include "ui/panel.h"

namespace sonavel::shell {
namespace {

// ---- the shell's commands ----

TEST_F(PodShellTest, WithoutABridgeEverythingIsEmpty) {
  shell_ = New(*app_, {WithClock(clock_), WithPodcasts(nullptr, nullptr)});
  EXPECT_EQ(shell_->pod, nullptr);
  EXPECT_FALSE(shell_->podView().has_value());
  EXPECT_THAT(shell_->PodMenu(), IsEmpty());
  EXPECT_FALSE(shell_->PodSubscriptions());
  EXPECT_FALSE(shell_->episodeLeads());
  shell_->PlayEpisode("x");  // nothing to do, nothing to crash
  EXPECT_THAT(player_->played, IsEmpty());
}

// The free space is wired after the shell built its first view: the
// downloads page knows it from the start, not from the next podcast change.
TEST_F(PodShellTest, TheFreeSpaceWiredAfterTheFirstViewReachesTheView) {
  Make();
  ASSERT_TRUE(shell_->podView().has_value());
  EXPECT_EQ(shell_->podView()->Downloads.Free, 0);
  shell_->SetPodFreeSpace([] { return int64_t{12345}; });
  tasks_.RunAll();
  ASSERT_TRUE(shell_->podView().has_value());
  EXPECT_EQ(shell_->podView()->Downloads.Free, 12345);
}

TEST_F(PodShellTest, PlayStartsAtTheStoredPositionAtTheShowsSpeed) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string fresh = eps[0].Ep.EpisodeKey, started = eps[1].Ep.EpisodeKey,
                    done = eps[2].Ep.EpisodeKey;
  ASSERT_THAT(service_->SavePosition(kCtx, started, show, 720000, 0), testing::IsOk());
  ASSERT_THAT(service_->MarkPlayed(kCtx, done, show), testing::IsOk());
  Make();

  shell_->PlayEpisode(started);
  tasks_.RunAll();
  shell_->PlayEpisode(done);
  tasks_.RunAll();
  shell_->PlayEpisode(fresh);
  tasks_.RunAll();
  ASSERT_THAT(player_->played, SizeIs(3));
  EXPECT_EQ(player_->played[0].Start, 12min);
  EXPECT_EQ(player_->played[0].Ep.URL, eps[1].Ep.EnclosureURL);
  EXPECT_EQ(player_->played[1].Start, 0s);
  EXPECT_EQ(player_->played[2].Start, 0s);
  EXPECT_EQ(player_->played[2].Rate, 1.0);

  // A show speed beats the setting; the setting's otherwise.
  shell_->pod->defaultSpeed = [] { return parseSpeed("1.2"); };
  shell_->PlayEpisode(fresh);
  tasks_.RunAll();
  EXPECT_EQ(player_->played.back().Rate, 1.2);
  ASSERT_THAT(service_->SetShowSpeed(kCtx, show, 1.5), testing::IsOk());
  shell_->PlayEpisode(fresh);
  tasks_.RunAll();
  EXPECT_EQ(player_->played.back().Rate, 1.5);
}

TEST_F(PodShellTest, AnEpisodeKnownOnlyFromTheContinueListIsFetchedAndPlayed) {
  auto& pods = svc_->Podcasts();
  auto fakeEps = pods.Episodes("address");
  ASSERT_FALSE(fakeEps.empty());
  auto key = contracts::podcasts::EpisodeKey(pods.ShowKey("address"), fakeEps[0].guid,
                                             fakeEps[0].enclosureURL);
  ASSERT_TRUE(key.has_value());
  std::string feed = pods.FeedURL("address");
  ASSERT_TRUE(feed.starts_with("https://"));
  Make();
  std::vector<continueEpisode> shelf = {
      {.Key = *key, .Title = "Monday", .Sub = "Briefing", .FeedURL = feed, .PosMS = 7000}};
  shell_->ContinueShelf = [&] { return shelf; };

  shell_->PlayEpisode(*key);
  tasks_.RunAll();
  ASSERT_THAT(player_->played, SizeIs(1));
  EXPECT_EQ(player_->played[0].Start, 7s);
  EXPECT_EQ(player_->played[0].Ep.URL, fakeEps[0].enclosureURL);
  auto row = service_->Episode(kCtx, *key);
  ASSERT_TRUE(row && row->has_value());  // stored now

  shelf[0].Key = "other";
  shelf[0].FeedURL = "http" + feed.substr(5);  // plain http is refused before any fetch
  shell_->PlayEpisode("other");
  tasks_.RunAll();
  EXPECT_THAT(player_->played, SizeIs(1));
  EXPECT_THAT(player_->failed, ElementsAre("other invalidInput"));
}

TEST_F(PodShellTest, ToggleSubscriptionActsOnThePlayingShowOnceLoaded) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  Make();
  shell_->ToggleSubscription("");  // nothing plays: nothing happens
  EXPECT_EQ(tasks_.Pending(), 0u);
  shell_->PlayEpisode(eps[0].Ep.EpisodeKey);
  tasks_.RunAll();
  ASSERT_TRUE(shell_->podFile().has_value());
  tasks_.RunAll();  // the details' load
  EXPECT_TRUE(shell_->podFile()->Subscribed);
  shell_->ToggleSubscription("");
  tasks_.RunAll();
  EXPECT_FALSE(shell_->podFile()->Subscribed);
  auto subbed = service_->IsSubscribed(kCtx, show);
  ASSERT_TRUE(subbed.has_value());
  EXPECT_FALSE(*subbed);
}

TEST_F(PodShellTest, SetSpeedIsLimitedAndStoredForTheShow) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  Make();
  shell_->PlayEpisode(eps[0].Ep.EpisodeKey);
  tasks_.RunAll();
  struct {
    double asked, want;
  } cases[] = {{4.0, 3.0}, {0.25, 0.5}, {1.25, 1.25}};
  for (const auto& c : cases) {
    shell_->SetSpeed(c.asked);
    tasks_.RunAll();
    EXPECT_EQ(player_->Rate(), c.want);
    auto s = service_->ShowSpeed(kCtx, show);
    ASSERT_TRUE(s && s->has_value());
    EXPECT_EQ(**s, c.want);
  }
}

TEST_F(PodShellTest, SkipByGoesBackOrForwardByItsSignOnly) {
  std::string show = Follow("guid");
  Make();
  shell_->PlayEpisode(Episodes(show)[0].Ep.EpisodeKey);
  tasks_.RunAll();
  shell_->SkipBy(-1s);
  shell_->SkipBy(1s);
  EXPECT_THAT(player_->skips, ElementsAre(-15s, 30s));
}

TEST_F(PodShellTest, ALatePlayDoesNotReplaceWhatWasChosenSince) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  Make();
  // A slow play, then a station: the play's result is dropped.
  shell_->PlayEpisode(eps[0].Ep.EpisodeKey);
  player_->Play("st_1", "");  // the user picked a station meanwhile
  tasks_.RunAll();
  EXPECT_THAT(player_->played, IsEmpty());
  EXPECT_EQ(player_->Snapshot().StationID, "st_1");
  // Two plays: only the later one plays.
  shell_->PlayEpisode(eps[0].Ep.EpisodeKey);
  shell_->PlayEpisode(eps[1].Ep.EpisodeKey);
  tasks_.RunAll();
  ASSERT_THAT(player_->played, SizeIs(1));
  EXPECT_EQ(player_->played[0].Ep.Key, eps[1].Ep.EpisodeKey);
}

TEST_F(PodShellTest, QueueOrder) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  const std::string a = eps[0].Ep.EpisodeKey, b = eps[1].Ep.EpisodeKey, c = eps[2].Ep.EpisodeKey;
  Make();
  shell_->QueueEpisodeLast(a);
  shell_->QueueEpisodeLast(b);
  shell_->QueueEpisodeNext(c);
  tasks_.RunAll();
  EXPECT_THAT(Keys(shell_->podView()->UpNext), ElementsAre(c, a, b));
  shell_->QueueEpisodeNext(a);
  tasks_.RunAll();
  EXPECT_THAT(Keys(shell_->podView()->UpNext), ElementsAre(a, c, b));
  shell_->RemoveFromQueue(c);
  tasks_.RunAll();
  EXPECT_THAT(Keys(shell_->podView()->UpNext), ElementsAre(a, b));
  shell_->ClearQueue();
  tasks_.RunAll();
  EXPECT_THAT(shell_->podView()->UpNext, IsEmpty());
}

TEST_F(PodShellTest, RestoreFollowsTheLastContentMarker) {
  std::string show = Follow("guid");
  auto eps = Episodes(show);
  ASSERT_THAT(service_->SavePosition(kCtx, eps[0].Ep.EpisodeKey, show, 12000, 0), testing::IsOk());
  ASSERT_THAT(service_->SetShowSpeed(kCtx, show, 1.5), testing::IsOk());
  Make();
  shell_->PodStateDir = dir_.Path();

  EXPECT_FALSE(shell_->episodeLeads());  // no marker
  WriteMarker("station");
  EXPECT_FALSE(shell_->episodeLeads());
  shell_->RestoreLastEpisode();
  EXPECT_THAT(player_->restored, IsEmpty());

  WriteMarker("episode");
  EXPECT_TRUE(shell_->episodeLeads());
  shell_->RestoreLastEpisode();
  ASSERT_THAT(player_->restored, SizeIs(1));
  EXPECT_EQ(player_->restored[0].Ep.Key, eps[0].Ep.EpisodeKey);
  EXPECT_EQ(player_->restored[0].Start, 12s);
  EXPECT_EQ(player_->Rate(), 1.5);
  EXPECT_EQ(player_->Snapshot().State, playback::State::kPaused);
}

TEST_F(PodShellTest, TheSyncGateWaitsForThePortAndTheSettingsShowIt) {
  Make();
  auto lib = library::OpenGuestPartition(dir_.Path() / "partitions", {});
  ASSERT_THAT(lib, testing::IsOk());
  std::shared_ptr<library::Store> store(std::move(*lib));
  shell_->Store = NewLibraryStore(store);
  shell_->PodDownloadsDir = dir_.Path() / "Downloads";

  shell_->SetPodcastSync(true);  // before the port: remembered
  EXPECT_FALSE(store->PodcastSyncOpen());
  shell_->wirePodSync();
  ASSERT_NE(shell_->podSyncPort(), nullptr);
  EXPECT_TRUE(store->PodcastSyncOpen());
  // The sink's saves reach the port.
  EXPECT_TRUE(static_cast<bool>(sink_.OnSaved));

  SettingsModel m;
  shell_->fillPodcasts(m);
  EXPECT_TRUE(m.Podcasts.On);
  EXPECT_EQ(m.Podcasts.Folder, (dir_.Path() / "Downloads").string());
  EXPECT_FALSE(m.Podcasts.Sync);  // signed out
  m.Account.Step = 3;
  shell_->fillPodcasts(m);
  EXPECT_TRUE(m.Podcasts.Sync);
  shell_->SetPodcastSync(false);
  EXPECT_FALSE(store->PodcastSyncOpen());
  shell_->fillPodcasts(m);
  EXPECT_FALSE(m.Podcasts.Sync);
  shell_->podSyncPort()->close();
  store->SetPodcastPort(nullptr);
  ASSERT_THAT(store->Close(), testing::IsOk());

  // Without a bridge the settings stay untouched.
  auto bare = New(*app_, {WithClock(clock_)});
  ui::SettingsModel untouched;
  bare->fillPodcasts(untouched);
  EXPECT_FALSE(untouched.Podcasts.On);
}

TEST_F(PodShellTest, APlayTaskReadsTheContinueShelfOnTheUIThread) {
  Make();
  testfakes::TestUI ui;
  shell_->AttachUI(ui.Make());
  auto lib = library::OpenGuestPartition(dir_.Path() / "partitions", {});
  ASSERT_THAT(lib, testing::IsOk());
  std::shared_ptr<library::Store> store(std::move(*lib));
  auto caps = NewLibraryStore(store);
  auto list = newLastPlayedAt({}, [] { return int64_t{1'700'000'000}; });
  ASSERT_TRUE(list->note({.Kind = "station", .Key = "st_1", .Title = "One"}));
  ASSERT_TRUE(list->note({.Kind = "episode",
                          .Key = "ep-1",
                          .Title = "Elsewhere",
                          .Sub = "Show",
                          .LenMS = 60000,
                          .FeedURL = "https://feeds.example/x.xml",
                          .PosMS = 12000}));
  auto cs = newContinueSync(
      {.Store = std::shared_ptr<continueStore>(caps, dynamic_cast<continueStore*>(caps.get())),
       .List = list.get()});
  shell_->connectContinueShelf(cs);
  ASSERT_TRUE(static_cast<bool>(shell_->ContinueShelf));

  std::vector<continueEpisode> got;
  std::thread task([&] { got = shell_->ContinueShelf(); });
  ASSERT_TRUE(ui.RunOne());  // the shelf is read here, on the "UI thread"
  task.join();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].Key, "ep-1");
  EXPECT_EQ(got[0].FeedURL, "https://feeds.example/x.xml");
  EXPECT_EQ(got[0].PosMS, 12000);
  EXPECT_EQ(got[0].LenMS, 60000);
  shell_.reset();
  cs.reset();
  ASSERT_THAT(store->Close(), testing::IsOk());
}

// ---- the show art's backoff ----

// Answers every request "busy", so a show cover backs off and a redraw is
// armed for the end of the wait.
class busyTransport final : public base::http::RoundTripper {
 public:
  base::Result<base::http::Response> RoundTrip(const base::Context&, base::http::Request) override {
    return base::http::Response{.status = 503};
  }
};

// A self-updater whose subscription's end is held: the Shell's end waits
// there, after its tasks ended and before its refresh goes.
class heldUpdater final : public SelfUpdater {
 public:
  explicit heldUpdater(std::shared_ptr<::sonavel::testing::HeldStep> s) : step(std::move(s)) {}
  bool AutomaticChecks() override { return false; }
  bool AutomaticDownloads() override { return false; }
  std::string AvailableVersion() override { return ""; }
  void Check() override {}
  bool Enabled() override { return true; }
  std::function<void()> OnChange(std::function<void()>) override {
    return [s = step] { s->Hold(); };
  }
  void SetAutomaticChecks(bool) override {}
  void SetAutomaticDownloads(bool) override {}
  std::shared_ptr<::sonavel::testing::HeldStep> step;
};

// A backoff's redraw is a change notice: once the Shell has begun to go,
// none reaches it, whichever of its last steps it is at when the wait ends.
TEST_F(PodShellTest, ABackoffsRedrawReachesNoShellThatIsGoing) {
  ASSERT_NO_FATAL_FAILURE(Make());
  shell_->PodArtClient =
      std::make_shared<podArtClient>(podArtClient{.transport = std::make_shared<busyTransport>()});
  ui::Panel panel([&] { return app_->Model(); }, nullptr);
  shell_->readyPodcasts(panel);
  ASSERT_TRUE(panel.PodArt);
  auto step = std::make_shared<::sonavel::testing::HeldStep>("updates stopped");
  shell_->SelfUpdate = std::make_shared<heldUpdater>(step);
  shell_->startAutomaticUpdateChecks();
  auto np = std::make_shared<testfakes::FakeNowPlaying>();
  shell_->AttachNowPlaying(np);

  const size_t armed = clock_.PendingTimers();
  EXPECT_TRUE(panel.PodArt(podcover::URL(fmt::format("{:064x}", 7))).empty());
  // The load runs as one of the Shell's tasks; the busy answer arms the
  // redraw for 15 s on.
  ASSERT_TRUE(clock_.BlockUntilTimers(armed + 1));
  std::thread going([&] { shell_.reset(); });
  ASSERT_TRUE(step->WaitReached());
  const int wakes = np->wakes.load();
  clock_.Advance(1min);
  EXPECT_EQ(np->wakes.load(), wakes) << "the redraw reached a Shell that is going";
  step->Release();
  going.join();
}

}  // namespace
}  // namespace sonavel::shell
