// Update checks against the loopback fake of the version service, their
// ticks on a fake clock, the download page and the about links through a
// recording xdg-open, and the framework updater's part.

#include "shell/core/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "buildinfo/buildinfo.h"
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/fakes_test.h"
#include "testing/recording_opener.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/releases.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::RecordingOpener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tools::fakeservice::FakeService;
using tools::fakeservice::Fault;

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
    shell_ = New(*app_, {WithClock(clock_)});
    shell_->AttachUI(ui_.Make());
  }
  void TearDown() override {
    shell_.reset();
    app_->Quit();
  }
  // Starts a check and runs the UI until it ended. The check is held until
  // the test has seen the checking state, which it would otherwise race.
  UpdateStatus Check() {
    UpdateCheckFunc inner = shell_->UpdateCheck;
    std::promise<void> seen;
    std::shared_future<void> go = seen.get_future().share();
    shell_->UpdateCheck = [inner, go](const base::Context& ctx, std::string_view v) {
      go.wait();
      return inner(ctx, v);
    };
    shell_->CheckForUpdates();
    EXPECT_EQ(shell_->updateStatus().State, UpdateState::kChecking);
    // The person has seen the checking state for as long as it shows.
    clock_.Advance(kCheckingShown);
    seen.set_value();
    settle();
    shell_->UpdateCheck = inner;
    return shell_->updateStatus();
  }

  // Runs the UI's posts (the checking state's redraw, then the outcome's)
  // until the check has ended.
  void settle() {
    while (shell_->updateStatus().State == UpdateState::kChecking) {
      if (!ui_.RunOne()) {
        ADD_FAILURE() << "the check never ended";
        return;
      }
    }
    ui_.Run();
  }

  base::FakeClock clock_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
};

TEST_F(UpdatesTest, AgainstTheVersionService) {
  auto svc = FakeService::Start();
  ASSERT_THAT(svc, IsOk());
  versioncheck::Client client = versioncheck::NewClient(
      (*svc)->Transport(), "Sonavel/test", (*svc)->Url(std::string(versioncheck::kPath)), "linux");
  shell_->UpdateCheck = [&](const base::Context& ctx, std::string_view v) {
    return client.Check(ctx, v);
  };
  EXPECT_EQ(shell_->updateStatus(), (UpdateStatus{.Enabled = true}));
  EXPECT_TRUE(shell_->UpdateCheckAvailable());
  EXPECT_FALSE(shell_->UpdateWindowOwned());

  (*svc)->Releases().SetVersions("linux", {.latest = "1.10.0", .minimum = "1.0.0"});
  shell_->Version = "1.2.3";
  EXPECT_EQ(Check(),
            (UpdateStatus{.Enabled = true, .State = UpdateState::kAvailable, .Latest = "1.10.0"}));

  (*svc)->Releases().SetVersions("linux", {.latest = "1.9.9", .minimum = "1.0.0"});
  shell_->Version = "2.0.0";
  EXPECT_EQ(Check(), (UpdateStatus{.Enabled = true, .State = UpdateState::kUpToDate}));
  shell_->Version = "1.9.9";
  EXPECT_EQ(Check(),
            (UpdateStatus{.Enabled = true, .State = UpdateState::kUpToDate, .Latest = "1.9.9"}));

  ASSERT_THAT((*svc)->Fail("versions", Fault::Status(500)), IsOk());
  EXPECT_EQ(Check(), (UpdateStatus{.Enabled = true, .State = UpdateState::kFailed}));
  shell_->Version = "not-a-version";
  EXPECT_EQ(Check().State, UpdateState::kFailed);
}

TEST_F(UpdatesTest, ASecondCheckWhileOneRunsStartsNothing) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> calls = 0;
  shell_->Version = "1.0.0";
  shell_->UpdateCheck = [&, go](const base::Context&, std::string_view) {
    ++calls;
    go.wait();
    return versioncheck::Result{.Supported = true, .LatestVersion = "1.0.0"};
  };
  shell_->CheckForUpdates();
  shell_->CheckForUpdates();
  clock_.Advance(kCheckingShown);
  release.set_value();
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(shell_->updateStatus().State, UpdateState::kUpToDate);
}

// A check the person asks for that fails at once still shows it ran: the
// windows redraw the checking state at once, and it stays until it has
// shown for kCheckingShown on the shell's clock; then the failure.
TEST_F(UpdatesTest, AnAskedCheckThatFailsAtOnceShowsCheckingFirst) {
  std::atomic<int> calls = 0;
  shell_->Version = "1.0.0";
  shell_->UpdateCheck = [&](const base::Context&, std::string_view) {
    ++calls;
    return versioncheck::Result{.Error = base::Error::New("versioncheck: refused")};
  };
  shell_->CheckForUpdates();
  ASSERT_TRUE(ui_.RunOne());  // the checking state's redraw
  EXPECT_EQ(ui_.Invalidations(), 1);
  for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(10ms);  // polling
  ASSERT_EQ(calls, 1);
  // The check has ended; its outcome waits for the shell's clock, which
  // does not move by itself.
  for (int i = 0; i < 50 && shell_->updateStatus().State == UpdateState::kChecking; ++i) {
    std::this_thread::sleep_for(10ms);  // a look now and then, not a bound
  }
  EXPECT_EQ(shell_->updateStatus().State, UpdateState::kChecking);
  clock_.Advance(kCheckingShown);
  settle();
  EXPECT_EQ(shell_->updateStatus().State, UpdateState::kFailed);
}

TEST_F(UpdatesTest, TicksAt30SecondsThenEverySixHoursCheckingWhileAutoUpdateIsOn) {
  std::atomic<int> calls = 0;
  shell_->Version = "1.0.0";
  shell_->UpdateCheck = [&](const base::Context&, std::string_view) {
    ++calls;
    return versioncheck::Result{.Supported = true, .LatestVersion = "1.0.0"};
  };
  shell_->Settings = std::make_shared<SettingsController>(nullptr, shell_->Prefs, SettingsHooks{});
  shell_->Settings->Load();
  shell_->startAutomaticUpdateChecks();
  // Runs what the clock posts to the UI thread; a check posts once more
  // when it ends.
  auto advance = [&](base::Duration d) {
    clock_.Advance(d);
    ui_.Run();
    settle();
  };
  advance(29s);
  EXPECT_EQ(calls, 0);
  advance(1s);
  EXPECT_EQ(calls, 1);
  advance(6h - 1s);
  EXPECT_EQ(calls, 1);
  advance(1s);
  EXPECT_EQ(calls, 2);

  shell_->Settings->SetBool("autoUpdate", false);
  advance(6h);
  EXPECT_EQ(calls, 2);  // ticks go on without checking
  shell_->Settings->SetBool("autoUpdate", true);
  advance(6h);
  EXPECT_EQ(calls, 3);

  shell_->stopUpdateChecks();
  advance(24h);
  EXPECT_EQ(calls, 3);
}

TEST_F(UpdatesTest, TheDownloadPage) {
  RecordingOpener opener;
  std::string address = "https://evil.example/sonavel.tar.gz";
  shell_->Version = "1.0.0";
  shell_->UpdateCheck = [&](const base::Context&, std::string_view) {
    return versioncheck::Result{
        .Supported = true, .LatestVersion = "1.1.0", .DownloadURL = address};
  };
  // Nothing to download: nothing opens.
  shell_->OpenUpdateDownload();
  ASSERT_EQ(Check().State, UpdateState::kAvailable);
  // An address the checks refuse: the site's download page instead.
  shell_->OpenUpdateDownload();
  EXPECT_EQ(opener.Next(), siteBase() + "en/download");
  ui_.shown = "ru";
  shell_->OpenUpdateDownload();
  EXPECT_EQ(opener.Next(), siteBase() + "ru/download");
  // An allowed address is opened as it is.
  address = "https://" + std::string(buildinfo::kDownloadHost) + "/sonavel-1.1.0.tar.gz";
  ASSERT_EQ(Check().State, UpdateState::kAvailable);
  shell_->OpenUpdateDownload();
  EXPECT_EQ(opener.Next(), address);
  // A failed check keeps the address the service gave, and opens nothing.
  shell_->UpdateCheck = [&](const base::Context&, std::string_view) {
    return versioncheck::Result{.DownloadURL = address,
                                .Error = base::Error::New("versioncheck: HTTP 503")};
  };
  ASSERT_EQ(Check().State, UpdateState::kFailed);
  shell_->OpenUpdateDownload();
  EXPECT_TRUE(opener.Quiet());

  // About links take the same opener, in the site language.
  shell_->locale = [] { return std::string("fr_CA"); };
  shell_->OpenAboutLink("privacy");
  EXPECT_EQ(opener.Next(), siteBase() + "fr/privacy/");
  shell_->OpenAboutLink("blog");
  std::vector<std::string> hooked;
  shell_->openURL = [&](const std::string& u) { hooked.push_back(u); };
  shell_->OpenAboutLink("support");
  EXPECT_THAT(hooked, ElementsAre(siteBase() + "fr/help/"));
  EXPECT_TRUE(opener.Quiet());
}

TEST(RunUpdateCheckTest, AFailedCheckKeepsTheAddressItGave) {
  base::FakeClock clock;
  auto check = [](versioncheck::Result r) {
    return [r](const base::Context& ctx, std::string_view) {
      EXPECT_TRUE(ctx.Deadline().has_value());  // 10 s on the shell's clock
      return r;
    };
  };
  updateOutcome o = runUpdateCheck(check({.DownloadURL = "https://sonavel.invalid/en/download",
                                          .Error = base::Error::New("versioncheck: HTTP 500")}),
                                   "1.0.0", clock);
  EXPECT_EQ(o.State, UpdateState::kFailed);
  EXPECT_EQ(o.Latest, "");
  EXPECT_EQ(o.URL, "https://sonavel.invalid/en/download");
  o = runUpdateCheck(check({.Supported = true, .LatestVersion = "1.10"}), "1.0.0", clock);
  EXPECT_EQ(o.State, UpdateState::kFailed);
  o = runUpdateCheck(check({.Supported = true, .LatestVersion = "1.10.0"}), "1.2.3", clock);
  EXPECT_EQ(o.State, UpdateState::kAvailable);
  EXPECT_EQ(o.Latest, "1.10.0");
}

class FakeSelfUpdater final : public SelfUpdater {
 public:
  bool AutomaticChecks() override { return checks; }
  bool AutomaticDownloads() override { return downloads; }
  std::string AvailableVersion() override { return available; }
  void Check() override { ++checked; }
  bool Enabled() override { return enabled; }
  std::function<void()> OnChange(std::function<void()> fn) override {
    onChange = std::move(fn);
    return [this] { onChange = nullptr; };
  }
  void SetAutomaticChecks(bool on) override {
    calls.push_back(std::string("checks ") + (on ? "on" : "off"));
    checks = on;
  }
  void SetAutomaticDownloads(bool on) override {
    calls.push_back(std::string("downloads ") + (on ? "on" : "off"));
    downloads = on;
  }
  bool enabled = true, checks = false, downloads = false;
  std::string available;
  int checked = 0;
  std::function<void()> onChange;
  std::vector<std::string> calls;
};

TEST_F(UpdatesTest, WithAnActiveSelfUpdaterTheFrameworkOwnsUpdates) {
  auto up = std::make_shared<FakeSelfUpdater>();
  int ownChecks = 0;
  shell_->SelfUpdate = up;
  shell_->UpdateCheck = [&](const base::Context&, std::string_view) {
    ++ownChecks;
    return versioncheck::Result{};
  };
  int focused = 0;
  shell_->focusApp = [&] { ++focused; };
  shell_->startAutomaticUpdateChecks();
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // no polling of our own
  shell_->CheckForUpdates();
  EXPECT_EQ(up->checked, 1);
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(ownChecks, 0);
  EXPECT_EQ(shell_->updateStatus(), (UpdateStatus{.Enabled = true, .Managed = true}));
  up->available = "2.0.0";
  EXPECT_EQ(
      shell_->updateStatus(),
      (UpdateStatus{
          .Enabled = true, .State = UpdateState::kAvailable, .Latest = "2.0.0", .Managed = true}));
  EXPECT_TRUE(shell_->UpdateWindowOwned());
  // Its changes invalidate the windows.
  ASSERT_TRUE(up->onChange);
  up->onChange();
  ui_.Run();
  EXPECT_EQ(ui_.Invalidations(), 1);

  shell_->applyAutoUpdate(true);
  shell_->applyAutoUpdate(true);  // already on: not set again
  shell_->setAutoDownload(true);
  EXPECT_THAT(up->calls, ElementsAre("checks on", "downloads on"));
  SettingsModel m;
  shell_->fillUpdater(m);
  EXPECT_TRUE(m.Update.Managed);
  EXPECT_TRUE(m.Bools.at("autoDownload"));
  shell_->stopUpdateChecks();
  EXPECT_FALSE(up->onChange);
}

TEST(FrameworkUpdaterTest, TheLinuxUpdaterIsNotEnabledAndProbesOnce) {
  auto up = NewFrameworkUpdater(framework::updater::NewSystemInstalledUpdater(),
                                [] { return std::string("1.0.0"); });
  EXPECT_FALSE(up->Enabled());
  EXPECT_FALSE(up->Enabled());
  int probes = 0;
  FrameworkUpdater probed(framework::updater::NewSystemInstalledUpdater(), [&] {
    ++probes;
    return true;
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(probed.Enabled()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(probes, 1);
  FrameworkUpdater none(framework::updater::NewSystemInstalledUpdater(), nullptr);
  EXPECT_FALSE(none.Enabled());
}

}  // namespace
}  // namespace sonavel::shell
