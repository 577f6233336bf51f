// The shell's side of reports and telemetry: what the ready step binds, and
// how the update pass, now playing, the sleep timer, the system monitor,
// the quit, the settings controller and the favourite and search commands
// reach the playback tracker, the usage events and the crash-report flow.

#include "shell/core/reports_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/reports/recording_telemetry_test.h"
#include "shell/core/shell.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using testfakes::FakePlayer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::RecordingTelemetry;

constexpr char kJazz[] = "st_1a";
constexpr char kCustom[] = "cs_1b";

catalog::Station jazz() {
  catalog::Station s = testfakes::St(kJazz, "Radio One");
  s.GenreIDs = {"not-reportable", "jazz"};
  return s;
}

class ReportsWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = app::App::New({jazz(), testfakes::St(kCustom, "Mine")}, player_);
    shell_ = New(*app_, {WithClock(clock_)});
    shell_->AttachUI(ui_.Make());
  }
  void TearDown() override {
    shell_.reset();
    app_->Quit();
  }
  // One update pass as the desktop's refresh runs it, the tracker fed.
  void Refresh() { shell_->observePlayback(app_->Model().Playback); }

  testfakes::Faults faults_;
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
  std::shared_ptr<RecordingTelemetry> t_ = std::make_shared<RecordingTelemetry>();
};

TEST_F(ReportsWiring, WithoutTelemetryNothingIsReportedAndNothingFails) {
  shell_->readyReports({});
  ASSERT_NE(shell_->tracker(), nullptr);
  app_->Select(kJazz);
  Refresh();
  shell_->SetSleepTimer(30min);
  shell_->systemEvent(playback::SystemEvent::kSystemSleep);
  shell_->quitTelemetry();
  shell_->settingChanged("fade");
  shell_->recordSearchReported("jazz");
  shell_->toggleFavoriteReported(kJazz);
  EXPECT_THAT(t_->Calls(), IsEmpty());
}

TEST_F(ReportsWiring, PlaybackReachesTheTrackerFromEveryCaller) {
  shell_->Telemetry = t_;
  // Before ready there is no tracker: nothing is reported.
  app_->Select(kJazz);
  Refresh();
  EXPECT_THAT(t_->Calls(), IsEmpty());

  shell_->readyReports({});
  EXPECT_THAT(t_->Calls(), ElementsAre("app_opened"));
  t_->Clear();
  Refresh();
  uint64_t gen = app_->Model().Playback.Gen;
  metadata::Track song;
  song.Generation = gen;
  song.StationID = kJazz;
  song.Kind = metadata::text::Kind::kTrack;
  song.Artist = "Miles Davis";
  song.Title = "So What";
  song.Key = "miles|so what";
  shell_->trackChanged(song);
  shell_->trackChanged(song);  // the same song again: once

  // The sleep timer stops the stream a second before its mark.
  shell_->SetSleepTimer(30min);
  clock_.Advance(30min - 1s);
  player_->Set(State::kIdle, kJazz, gen);
  Refresh();

  // System sleep, then the stream stops 20 s later.
  player_->Set(State::kPlaying, kJazz, gen);
  Refresh();
  shell_->systemEvent(playback::SystemEvent::kSystemSleep);
  clock_.Advance(20s);
  player_->Set(State::kPaused, kJazz, gen);
  Refresh();

  player_->Set(State::kPlaying, kJazz, gen);
  Refresh();
  clock_.Advance(4s);
  shell_->quitTelemetry();
  player_->Set(State::kIdle, kJazz, gen);
  Refresh();
  shell_->trackChanged(song);

  EXPECT_THAT(
      t_->Calls(),
      ElementsAre("started st_1a:Radio One [jazz]", "track st_1a:Radio One Miles Davis - So What",
                  "stopped st_1a:Radio One 1799 sleep_timer", "started st_1a:Radio One [jazz]",
                  "stopped st_1a:Radio One 20 system", "started st_1a:Radio One [jazz]",
                  "stopped st_1a:Radio One 4 app_quit"));
}

TEST_F(ReportsWiring, StationsAreResolvedFromTheModelAndTheLookups) {
  shell_->Telemetry = t_;
  // Not playing: a catalog ID is not the current station, a custom one is
  // found with an empty reference.
  EXPECT_EQ(shell_->currentStationInfo(kJazz), std::nullopt);
  auto custom = shell_->currentStationInfo("cs_2c");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->ref.Kind(), "custom");
  app_->Select(kJazz);
  auto cur = shell_->currentStationInfo(kJazz);
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->genre, "jazz");
  EXPECT_EQ(cur->name, "Radio One");

  // The App's full station, when no lookup port is set.
  auto byID = shell_->stationInfoByID(kJazz);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(byID->ref.ID(), kJazz);
  EXPECT_EQ(shell_->stationInfoByID("elsewhere"), std::nullopt);
}

TEST_F(ReportsWiring, TheSettingsControllerReportsThroughItsHooks) {
  shell_->Telemetry = t_;
  SettingsHooks hooks;
  shell_->bindUsageHooks(hooks);
  SettingsController settings(nullptr, shell_->Prefs, std::move(hooks));
  settings.SetBool("smoothFade", false);
  settings.SetBool("analytics", false);
  shell_->AccountEvent(kAccountSignedIn, "acct", "AB12-CD34", /*restored=*/true);
  settings.SetBool("analytics", true);
  shell_->AccountEvent(kAccountSignedOut, "acct", "", false);
  EXPECT_THAT(t_->Calls(),
              ElementsAre("setting fade", "consent false", "set_account AB12CD34", "consent true",
                          "set_account AB12CD34", "signed_out", "clear_account"));
}

TEST_F(ReportsWiring, TheFavouriteToggleReportsOnlyAChange) {
  shell_->Telemetry = t_;
  testing::TempDir dir;
  library::Opened opened = library::Open(dir.Path() / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  shell_->toggleFavoriteReported(kJazz);
  shell_->toggleFavoriteReported(kJazz);
  EXPECT_THAT(t_->Calls(), ElementsAre("feature favorites", "favorite true st_1a:Radio One",
                                       "feature favorites", "favorite false st_1a:Radio One"));
  t_->Clear();

  // A closed store refuses the toggle: the feature is used, no favourite
  // changed.
  ASSERT_TRUE(store->Close().has_value());
  shell_->toggleFavoriteReported(kJazz);
  EXPECT_THAT(t_->Calls(), ElementsAre("feature favorites"));
}

TEST_F(ReportsWiring, TheSearchCommandCountsInItsOwnTask) {
  shell_->Telemetry = t_;
  std::promise<void> counted;
  shell_->Usage.searchCount = [&](const base::Context&,
                                  std::string_view q) -> base::Result<int64_t> {
    if (q == "jazz") counted.set_value();
    return static_cast<int64_t>(q.size());
  };
  shell_->recordSearchReported("  jazz ");
  counted.get_future().wait();
  // One report at a time: this one waits for the task's.
  shell_->searchPerformed("rock");
  shell_->searchPerformed("rock");  // repeated: once
  EXPECT_THAT(t_->Calls(), ElementsAre("feature search", "search jazz 4", "search rock 4"));
}

TEST_F(ReportsWiring, TheReadyStepBindsTheFlowAndArmsTheOffer) {
  testing::TempDir dir;
  auto log = diag::Log::Open(dir.Path() / "logs", "", &clock_);
  std::vector<std::string> emitted;
  std::mutex emittedMu;
  std::promise<void> declined;
  auto reports = NewSessionReports({.Log = [log] { return log; },
                                    .App = {"1.4.2", "stable", ""},
                                    .System = {.OS = "linux", .Arch = "amd64", .CPUCount = 4},
                                    .Emit =
                                        [&](diag::Event e) {
                                          auto a = e.Attr("action");
                                          std::string action = a ? std::get<std::string>(*a) : e.Ev;
                                          std::scoped_lock lock(emittedMu);
                                          emitted.push_back(action);
                                          if (action == "declined") declined.set_value();
                                        }},
                                   dir.Path() / "config" / "sent-reports.json", nullptr);
  const std::string crashed = "0123456789abcdef0123456789abcdef";
  ASSERT_THAT(diag::Crashes(log->Dir(), &clock_)
                  .Write({.Type = "panic",
                          .SID = crashed,
                          .At = clock_.Now() - 1h,
                          .TaskName = "demo.worker",
                          .Message = "boom",
                          .Signature = "0123456789abcdef",
                          .State = "new"}),
              testing::IsOk());

  shell_->Reports = reports;
  shell_->Settings = std::make_shared<SettingsController>(nullptr, shell_->Prefs, SettingsHooks{});
  std::vector<std::pair<base::Duration, std::function<void()>>> scheduled;
  int windows = 0;
  shell_->readyReports(
      {.locale = "en-GB",
       .sid = log->SID(),
       .displays =
           [] {
             framework::app::DisplayInfo screen;
             screen.bounds = {0, 0, 1280, 800};
             screen.primary = true;
             screen.output = "eDP-1";
             return std::vector<framework::app::DisplayInfo>{screen};
           },
       .openReport = [&] { ++windows; },
       .after = [&](base::Duration d,
                    std::function<void()> fn) { scheduled.emplace_back(d, std::move(fn)); }});
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].first, 5s);

  // No dialogs: the box fails, which counts as "don't send"; the crash was
  // offered once.
  scheduled[0].second();
  declined.get_future().wait();
  auto recs = diag::Crashes(log->Dir(), &clock_).Records();
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->front().State, "declined");
  EXPECT_EQ(windows, 0);

  // A manual report lists the screens and takes this run's session.
  ASSERT_THAT(reports->Open(""), testing::IsOk());
  ReportPreview p = reports->Preview();
  EXPECT_EQ(p.Kind, "manual");
  EXPECT_THAT(p.Report, ::testing::HasSubstr("\"internal\": true"));
  EXPECT_FALSE(p.UploadAvailable);
  // Saving without a dialog fails and changes nothing.
  EXPECT_FALSE(reports->SaveToFile().has_value());
  {
    std::scoped_lock lock(emittedMu);
    EXPECT_THAT(emitted, ElementsAre("declined", "shown"));
  }
  // The setting off: a second offer of this process does nothing anyway.
  shell_->Settings->SetBool("crashReportOffer", false);
  EXPECT_FALSE(shell_->Settings->Bool("crashReportOffer"));
  (void)log->Close();
}

}  // namespace
}  // namespace sonavel::shell
