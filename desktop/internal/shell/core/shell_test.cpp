// The Shell object: what New builds, the change notice and refresh with its
// observers, the command route, the output settings, the system check and
// the now-playing track the control socket reports.

#include "shell/core/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "artwork/test_images.h"
#include "shell/content_bridges.h"
#include "shell/fakes_test.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using testfakes::FakePlayer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = app::App::New({testfakes::St("st_1", "One"), testfakes::St("st_2", "Two")}, player_);
  }
  void TearDown() override {
    shell_.reset();
    app_->Quit();
  }
  void Make(std::vector<Option> opts = {}) {
    opts.push_back(WithClock(clock_));
    shell_ = New(*app_, std::move(opts));
    shell_->AttachUI(ui_.Make());
  }

  testfakes::Faults faults_;
  base::FakeClock clock_;
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
};

TEST_F(ShellTest, WithoutOptionsCommandsGoStraightToTheApp) {
  Make();
  EXPECT_EQ(shell_->commands(), nullptr);
  EXPECT_FALSE(shell_->panelPinned.load());  // every run starts unpinned
  ASSERT_NE(shell_->Prefs, nullptr);
  shell_->facade().Select("st_1");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1"));
  shell_->ToggleAt(12345);  // stale: the App refuses it
  shell_->ToggleAt(app_->Model().Playback.Gen);
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1", "Pause"));
  shell_->remote()->Select("st_2");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1", "Pause", "Play st_2"));
}

// A facade that only records.
class Recorder final : public CommandFacade {
 public:
  void MoveFavorite(const std::string&, int) override {}
  void PauseIfPlaying() override { calls.push_back("PauseIfPlaying"); }
  void RecordSearch(const std::string&) override {}
  void Select(const std::string& id) override { calls.push_back("Select " + id); }
  void SetSleepTimer(base::Duration) override {}
  void SetVolume(double) override {}
  void SkipToLive() override {}
  void Toggle() override { calls.push_back("Toggle"); }
  void ToggleFavorite(const std::string&) override {}
  void ToggleMute() override {}
  std::vector<std::string> calls;
};

TEST_F(ShellTest, AGivenFacadeIsWrappedInTheSwitch) {
  auto rec = std::make_shared<Recorder>();
  Make({WithCommands(rec)});
  auto* sw = dynamic_cast<switchFacade*>(shell_->commands().get());
  ASSERT_NE(sw, nullptr);
  shell_->facade().Select("st_1");
  shell_->ToggleAt(3);  // the recorder has no generation-checked toggle
  shell_->remote()->PauseIfPlaying();
  EXPECT_THAT(rec->calls, ElementsAre("Select st_1", "Toggle", "PauseIfPlaying"));
  EXPECT_THAT(player_->Calls(), IsEmpty());
  sw->Degrade();
  shell_->facade().Select("st_2");
  EXPECT_THAT(rec->calls, ElementsAre("Select st_1", "Toggle", "PauseIfPlaying"));
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_2"));
}

TEST_F(ShellTest, ChangeNoticesCoalesceIntoOneRefreshPerPeriod) {
  Make();
  for (int i = 0; i < 1000; ++i) shell_->Changed();
  clock_.Advance(10ms);
  for (int i = 0; i < 1000; ++i) shell_->Changed();
  clock_.Advance(89ms);
  EXPECT_EQ(ui_.Pending(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(ui_.Run(), 1u);  // one update, 100 ms after the first notice
  EXPECT_EQ(ui_.Invalidations(), 1);
  clock_.Advance(40ms);  // 150 ms after the first
  shell_->Changed();
  clock_.Advance(99ms);
  EXPECT_EQ(ui_.Pending(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(ui_.Run(), 1u);
  EXPECT_EQ(ui_.Invalidations(), 2);
}

// Between change notices the position of an episode the open panel shows
// moves on: the shell's own tick refreshes it half a second after each
// refresh, and stops once the panel closes.
TEST_F(ShellTest, AnOpenPanelShowingAnEpisodeRefreshesEveryHalfSecond) {
  Make();
  shell_->SetRefreshObservers({});
  player_->Set(State::kPlaying, "episode:show", 1);
  player_->SetKind(playback::ContentKind::kEpisode);
  shell_->panelOpen = true;
  shell_->update();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(599ms);  // the tick, then the refresh throttle's period
    EXPECT_EQ(ui_.Pending(), 0u) << i;
    clock_.Advance(1ms);
    EXPECT_EQ(ui_.Run(), 1u) << i;  // that refresh arms the next tick
  }
  shell_->panelOpen = false;
  clock_.Advance(600ms);  // the tick armed while it was open
  EXPECT_EQ(ui_.Run(), 1u);
  clock_.Advance(5s);
  EXPECT_EQ(ui_.Pending(), 0u);
}

class RecordingTray final : public TrayPort {
 public:
  void SetTooltip(const app::Model& m) override { tips.push_back(m.Playback.StationID); }
  void Animate(bool playing) override { animating = playing; }
  void SetIcon(bool paused) override { icons.push_back(paused ? "paused" : "normal"); }
  std::vector<std::string> tips, icons;
  bool animating = false;
};

class RecordingEq final : public EqualizerPort {
 public:
  void SyncLocal(const app::Model&) override { ++syncs; }
  void StationChanged(const std::string& id) override { changes.push_back(id); }
  int syncs = 0;
  std::vector<std::string> changes;
};

TEST_F(ShellTest, UpdateFeedsTheObserversTrayAndEqualizerInOrder) {
  Make();
  std::vector<std::string> order;
  RefreshObservers o;
  o.positionTick = [&](bool open, const playback::Snapshot&) {
    order.push_back(std::string("positionTick ") + (open ? "open" : "closed"));
  };
  o.recents = [&](const playback::Snapshot& p) { order.push_back("recents " + p.StationID); };
  o.lastPlayed = [&](const playback::Snapshot&) { order.push_back("lastPlayed"); };
  o.podContent = [&](const playback::Snapshot&) { order.push_back("podContent"); };
  o.lastStation = [&](const std::string& id, bool playing) {
    order.push_back("lastStation " + id + (playing ? " playing" : ""));
  };
  o.contSync = [&](const playback::Snapshot&) { order.push_back("contSync"); };
  o.coverFile = [&] { order.push_back("coverFile"); };
  o.tracker = [&](const playback::Snapshot&) { order.push_back("tracker"); };
  shell_->SetRefreshObservers(o);
  shell_->SetEnrich([](app::Model& m) { m.PanelPinned = true; });
  auto tray = std::make_shared<RecordingTray>();
  auto eq = std::make_shared<RecordingEq>();
  shell_->SetTray(tray);
  shell_->SetEqualizer(eq);

  shell_->facade().Select("st_1");
  shell_->panelOpen = true;
  shell_->update();
  EXPECT_THAT(order, ElementsAre("positionTick open", "recents st_1", "lastPlayed", "podContent",
                                 "lastStation st_1 playing", "contSync", "coverFile", "tracker"));
  EXPECT_EQ(ui_.Invalidations(), 1);
  EXPECT_THAT(tray->tips, ElementsAre("st_1"));
  EXPECT_TRUE(tray->animating);
  EXPECT_THAT(tray->icons, IsEmpty());
  EXPECT_THAT(eq->changes, ElementsAre("st_1"));

  // Pausing changes the icon once; later updates in the pause do not.
  player_->Set(State::kPaused, "st_1", app_->Model().Playback.Gen);
  shell_->update();
  shell_->update();
  EXPECT_THAT(tray->icons, ElementsAre("paused"));
  EXPECT_FALSE(tray->animating);
  // The same station across updates is told to the equalizer once.
  EXPECT_THAT(eq->changes, ElementsAre("st_1"));
  EXPECT_EQ(eq->syncs, 3);
  player_->Set(State::kPlaying, "st_2", 9);
  shell_->update();
  EXPECT_THAT(tray->icons, ElementsAre("paused", "normal"));
  EXPECT_THAT(eq->changes, ElementsAre("st_1", "st_2"));

  // The menu is rebuilt one second after the first update of a burst.
  EXPECT_EQ(ui_.Menus(), 0);
  clock_.Advance(1s);
  ui_.Run();
  EXPECT_EQ(ui_.Menus(), 1);
}

// A paused station sends no change notice, yet the tray's sleep label (the
// minutes left, rounded up) must count down: a refresh, and so a menu
// rebuild, follows each time the count drops, and none once no timer runs.
TEST_F(ShellTest, TheTraysSleepMinutesCountDownWithoutChangeNotices) {
  Make();
  shell_->SetTray(std::make_shared<RecordingTray>());
  player_->Set(State::kPaused, "st_1", 4);
  player_->SetSleepIn(12min + 38s);  // "13 min"
  shell_->update();
  clock_.Advance(1s);
  ui_.Run();
  ASSERT_EQ(ui_.Menus(), 1);
  const int shown = ui_.Invalidations();
  // The count drops to 12 at 38 s; the refresh comes 100 ms later.
  clock_.Advance(36s);
  player_->SetSleepIn(12min + 1s);
  clock_.Advance(999ms);
  EXPECT_EQ(ui_.Pending(), 0u);
  clock_.Advance(1ms);
  player_->SetSleepIn(12min - 100ms);
  clock_.Advance(100ms);
  EXPECT_EQ(ui_.Run(), 1u) << "no refresh when the count dropped";
  EXPECT_EQ(ui_.Invalidations(), shown + 1);
  clock_.Advance(1s);
  ui_.Run();
  EXPECT_EQ(ui_.Menus(), 2);
  // And again a minute on (at 11 min left).
  player_->SetSleepIn(11min + 100ms);
  clock_.Advance(58s + 800ms);
  EXPECT_EQ(ui_.Pending(), 0u);
  player_->SetSleepIn(11min - 100ms);
  clock_.Advance(300ms);
  EXPECT_EQ(ui_.Run(), 1u);
  // The timer cancelled: the tick armed for 10 min left comes once more,
  // then nothing.
  player_->SetSleepIn(base::Duration::zero());
  clock_.Advance(2s);
  ui_.Run();
  clock_.Advance(5min);
  ui_.Run();
  clock_.Advance(1s);
  ui_.Run();
  clock_.Advance(15min);
  EXPECT_EQ(ui_.Pending(), 0u);
}

// The station logo cache New makes, over the service API on loopback: a
// logo that arrives reaches the refresh, a failed one is fetched again when
// the network comes back, and the download switch stops new fetches.
TEST_F(ShellTest, StationLogosArriveAndFailuresAreFetchedAgainWhenTheNetworkReturns) {
  const std::string png =
      artwork::testimages::Png(4, 4, artwork::testimages::Solid(framework::Color::Rgb(10, 20, 30)));
  ::sonavel::testing::TestServer srv{{.tls = true}};
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> asked;  // guarded by mu
  bool failing = true;               // guarded by mu
  int settled = 0;                   // guarded by mu
  srv.Handle("GET", "/v1/artwork/logo", [&](const ::sonavel::testing::Request& r) {
    std::scoped_lock lock(mu);
    asked[r.query.substr(r.query.find('=') + 1)]++;
    return failing ? ::sonavel::testing::Response::Status(503)
                   : ::sonavel::testing::Response::Data(200, "image/png", png);
  });
  Make({WithLogos({.Base = srv.Origin(),
                   .Fetcher = artwork::NewFetcher(
                       {.Timeout = 8s,
                        .MaxBytes = 1 << 20,
                        .AllowHost = [](std::string_view h) { return h == "127.0.0.1"; },
                        .BlockedAddr = [](const base::netaddr::Addr&) { return false; },
                        .TLS = base::http::TlsConfig{.caPem = srv.CaPem()}}),
                   .Clock = &clock_,
                   .OnSettled = [&](std::string_view) {
                     std::scoped_lock lock(mu);
                     ++settled;
                     cv.notify_all();
                   }})});
  ASSERT_NE(shell_->logos, nullptr);
  auto waitSettled = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return settled >= n; });
  };
  auto askedFor = [&](const std::string& id) {
    std::scoped_lock lock(mu);
    return asked[id];
  };

  EXPECT_TRUE(shell_->logos->Get("st_1").empty());
  ASSERT_TRUE(waitSettled(1));
  {
    std::scoped_lock lock(mu);
    failing = false;
  }
  // The failure waits its turn: no second request yet.
  EXPECT_TRUE(shell_->logos->Get("st_1").empty());
  EXPECT_EQ(askedFor("st_1"), 1);

  shell_->systemEvent(playback::SystemEvent::kNetworkUp);
  EXPECT_TRUE(shell_->logos->Get("st_1").empty());
  ASSERT_TRUE(waitSettled(2));
  EXPECT_EQ(shell_->logos->Get("st_1"), artwork::Bytes(png));
  EXPECT_EQ(askedFor("st_1"), 2);

  // Switched off: a station not cached yet starts no download; a cached
  // logo still shows.
  shell_->logos->SetEnabled(false);
  EXPECT_TRUE(shell_->logos->Get("st_2").empty());
  EXPECT_EQ(shell_->logos->Get("st_1"), artwork::Bytes(png));
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(settled, 2);
    EXPECT_EQ(asked["st_2"], 0);
  }
}

TEST_F(ShellTest, WithoutATrayTheMenuIsNeverRebuilt) {
  Make();
  for (int i = 0; i < 3; ++i) {
    shell_->Changed();
    clock_.Advance(100ms);
    ui_.Run();
  }
  clock_.Advance(10s);
  ui_.Run();
  EXPECT_EQ(ui_.Invalidations(), 3);
  EXPECT_EQ(ui_.Menus(), 0);
}

TEST_F(ShellTest, NoticesWakeNowPlayingWhoseTrackTheSocketReports) {
  Make();
  EXPECT_EQ(shell_->ControlNowPlaying(), (std::pair<std::string, std::string>()));
  auto np = std::make_shared<testfakes::FakeNowPlaying>();
  shell_->AttachNowPlaying(np);
  shell_->Changed();
  shell_->Changed();
  EXPECT_EQ(np->wakes, 2);
  EXPECT_EQ(shell_->ControlNowPlaying(), (std::pair<std::string, std::string>()));
  np->track.Title = "Song";
  np->track.Artist = "Band";
  np->has = true;
  EXPECT_EQ(shell_->ControlNowPlaying(), (std::pair<std::string, std::string>("Song", "Band")));
}

class FakeOpener final : public OutputOpener {
 public:
  explicit FakeOpener(bool available) : available_(available) {}
  bool Available() override {
    ++asked;
    return available_;
  }
  base::Result<void> Open() override {
    opened.set_value();
    return base::Error::New("outputsettings: start gnome-control-center: no such file");
  }
  int asked = 0;
  std::promise<void> opened;

 private:
  bool available_;
};

TEST_F(ShellTest, OutputSettings) {
  Make();
  auto none = std::make_shared<FakeOpener>(false);
  shell_->outputOpener = none;
  EXPECT_FALSE(shell_->OutputSettingsAvailable());
  shell_->OpenOutputSettings();
  EXPECT_FALSE(shell_->OutputSettingsAvailable());
  EXPECT_EQ(none->asked, 1);  // fixed for the life of the process

  shell_.reset();
  Make();
  auto some = std::make_shared<FakeOpener>(true);
  shell_->outputOpener = some;
  EXPECT_TRUE(shell_->OutputSettingsAvailable());
  shell_->OpenOutputSettings();
  ASSERT_EQ(some->opened.get_future().wait_for(30s), std::future_status::ready);
  // Its failure is a fault.
  EXPECT_THAT(faults_.TakeWhen(1), ElementsAre("outputsettings:internal"));
}

TEST_F(ShellTest, SystemCheckFindingsReachTheModel) {
  Make();
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> checks = 0;
  shell_->initSystemCheck([&, go](const base::Context&) {
    ++checks;
    go.wait();
    platform::host::Finding f{.Component = "AAC decoder", .Important = true};
    f.Result.Status = platform::probe::Status::kMissing;
    f.Result.Hint = {.System = "Fedora",
                     .Command = "sudo dnf install gstreamer1-libav",
                     .Text = "or RPM Fusion"};
    return std::vector<platform::host::Finding>{f};
  });
  shell_->CheckSystem();  // the first check still runs: both dropped
  shell_->CheckSystem();
  release.set_value();
  // The redraw is a change notice: its refresh shows the findings.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(100ms);
  EXPECT_EQ(ui_.Run(), 1u);
  EXPECT_EQ(ui_.Invalidations(), 1);
  ASSERT_EQ(app_->Model().System.size(), 1u);
  EXPECT_EQ(app_->Model().System[0].Hint, "sudo dnf install gstreamer1-libav");
  EXPECT_TRUE(app_->Model().System[0].Missing);
  EXPECT_EQ(checks, 1);
}

// Dialogs whose message box stays up until the test lets it go: a task
// that asks in it is slowed there.
class heldDialogs final : public framework::dialogs::Dialogs {
 public:
  base::Result<int> Message(const framework::dialogs::MessageBox&) override {
    std::unique_lock l(mu);
    asked = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    order.push_back("answered");
    return 0;  // the first button: cancel
  }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions&) override {
    return std::string();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  std::vector<std::string> order;  // guarded by mu
};

// The Shell's own tasks (an import question, a mail to confirm) reach it:
// a Shell that goes while one is slowed returns only after it ended.
TEST_F(ShellTest, GoingEndsItsOwnTasksFirst) {
  struct row {
    std::string name;
    std::function<void(Shell&, heldDialogs&)> start;
  };
  for (const row& r : std::vector<row>{
           {"import question",
            [](Shell&s, heldDialogs&) { s.confirmImport("https://example.com/library.json"); }},
           {"mail", [](Shell&s, heldDialogs&) { s.ReportAppProblem(); }},
       }) {
    auto held = std::make_shared<heldDialogs>();
    ui_.dialogs = held;
    Make();
    r.start(*shell_, *held);
    std::thread owner([&] {
      {
        std::unique_lock l(held->mu);
        held->cv.wait(l, [&] { return held->asked; });
      }
      shell_.reset();
      std::lock_guard l(held->mu);
      held->order.push_back("shell gone");
      held->cv.notify_all();
    });
    {
      std::unique_lock l(held->mu);
      held->cv.wait(l, [&] { return held->asked; });
      // A Shell that leaves its task running is gone well within this; one
      // that waits for it cannot be.
      held->cv.wait_for(l, 300ms, [&] { return !held->order.empty(); });
      held->released = true;
      held->cv.notify_all();
    }
    owner.join();
    std::lock_guard l(held->mu);
    EXPECT_THAT(held->order, ElementsAre("answered", "shell gone")) << r.name;
  }
}

// What a job or a task of the Shell reaches, watched from outside: the
// Shell holds the UI and the refresh observers, each keeping a token, and
// a token gone means the Shell let that part go.
struct watchedParts {
  std::weak_ptr<int> ui, observers;
  // What the job or task saw when it ran; set before it touches the Shell.
  std::atomic<bool> uiAlive{false}, observersAlive{false};
  void look() {
    uiAlive = !ui.expired();
    observersAlive = !observers.expired();
  }
  bool anyGone() const { return ui.expired() || observers.expired(); }
};

void watch(Shell& s, testfakes::TestUI& testUI, watchedParts& w) {
  auto uiToken = std::make_shared<int>(0), observersToken = std::make_shared<int>(0);
  w.ui = uiToken;
  w.observers = observersToken;
  UI ui = testUI.Make();
  ui.post = [uiToken, post = ui.post](std::function<void()> fn) { post(std::move(fn)); };
  s.AttachUI(std::move(ui));
  s.SetRefreshObservers(
      {.recents = [observersToken](const playback::Snapshot&) { (void)observersToken; }});
}

// Asks again until `done` holds, for what has no event of its own; the
// limit is a safety net for a broken run, never a timing.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A task of the Shell runs until the Shell's end cancels its context, then
// uses the Shell: the UI, the refresh observers, a write it waits for. It
// must still find each of them: the Shell ends its own tasks before it
// lets go of the parts they use. (A Shell that left them to its tasks' own
// scope, the last of its members to go, would cancel the task only once
// everything else was gone.)
TEST_F(ShellTest, ItsOwnTaskEndsBeforeThePartsItUsesGo) {
  Make();
  watchedParts w;
  watch(*shell_, ui_, w);
  Shell* s = shell_.get();
  std::promise<void> running;
  std::atomic<bool> cut{false}, wrote{false};
  s->startTask("test.usesTheShell", [&, s](const base::Context& ctx) {
    running.set_value();
    auto fd = ctx.Fd();
    ASSERT_TRUE(fd.has_value());
    struct pollfd p = {*fd, POLLIN, 0};
    cut = ::poll(&p, 1, 60000) == 1;  // the limit only ends a broken run
    w.look();
    if (!w.uiAlive || !w.observersAlive) return;
    wrote = !s->writes().DoErr([] { return base::Error(); });
    s->Changed();
  });
  running.get_future().wait();
  shell_.reset();
  EXPECT_TRUE(cut) << "the Shell's end never cancelled its tasks";
  EXPECT_TRUE(w.uiAlive) << "a task of the Shell still ran after the Shell let its UI go: "
                            "its own tasks were not ended first";
  EXPECT_TRUE(w.observersAlive)
      << "a task of the Shell still ran after the Shell let its refresh observers go: "
         "its own tasks were not ended first";
  EXPECT_TRUE(wrote) << "a task of the Shell found the write queue closed: "
                        "its own tasks were not ended first";
}

// A queued write may end with a change notice, which pokes the refresh and
// reaches the UI and the observers. A write still running when the Shell
// goes waits until the end closes the queue, or until a part it reaches
// went, and then looks: everything is still there, since the queue runs out
// before the Shell lets go of anything its jobs reach.
TEST_F(ShellTest, GoingRunsTheQueuedWritesBeforeItFreesWhatTheyReach) {
  Make();
  watchedParts w;
  watch(*shell_, ui_, w);
  Shell* s = shell_.get();
  writeQueue* q = &s->writes();
  std::promise<void> running;
  std::atomic<bool> closed{false}, noticed{false};
  q->Do([&, s, q] {
    running.set_value();
    // Looks only at the queue, which waits for this job, and at the tokens,
    // not at the Shell, until it knows the parts are there.
    EXPECT_TRUE(eventually([&] { return q->Closed() || w.anyGone(); }))
        << "the Shell's end never closed the queue";
    w.look();
    closed = q->Closed();
    if (!w.uiAlive || !w.observersAlive) return;
    s->Changed();
    noticed = true;
  });
  running.get_future().wait();
  shell_.reset();
  EXPECT_TRUE(closed) << "the job ran on after the end without the queue closed";
  EXPECT_TRUE(w.uiAlive) << "a queued write ran after the Shell let its UI go: "
                            "the write queue was not drained first";
  EXPECT_TRUE(w.observersAlive)
      << "a queued write ran after the Shell let its refresh observers go: "
         "the write queue was not drained first";
  EXPECT_TRUE(noticed);
}

// The content bridges' tasks end with a change notice, which reaches the
// Shell's refresh; the Shell holds the bridges to its end. A Shell that
// goes while a played catalog station's rows are still looked up returns
// only after that task ended.
TEST_F(ShellTest, GoingEndsTheContentBridgesTasksFirst) {
  Make();
  auto reader = std::make_shared<testfakes::HeldCatalog>();
  app_->SetRepository(reader, {}, {});
  {
    auto cb = std::make_shared<contentBridges>(*shell_, *app_, contentBridgesConfig{});
    shell_->SetEnrich([cb](app::Model& m) { cb->enrich->enrich(m); });
    playback::Snapshot played;
    played.StationID = "st_catalog";
    played.State = playback::State::kPlaying;
    cb->favs->noteRecent(played);
  }
  EXPECT_THAT(reader->OrderWhenGoing([&] { shell_.reset(); }, "shell gone"),
              ElementsAre("looked up", "shell gone"));
}

}  // namespace
}  // namespace sonavel::shell
