// A deleted download brought back by Undo plays from its file: the panel's
// My podcasts over the shell's real podcast bridge and commands, the real
// podcast service downloading from the loopback fake of the product's
// service, and the real App and coordinator playing into a PulseAudio null
// sink. "Delete download" on the row, "Undo" from the toast 4 s later on the
// fake clock, then the row's play capsule: the tone is heard on the sink's
// monitor, the player was handed the local file, and no request for the
// episode reached the server after the download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/adapters.h"
#include "app/app.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "podcasts/test_util.h"
#include "shell/core/shell.h"
#include "shell/fakes_test.h"
#include "shell/panel_commands.h"
#include "shell/podcasts/podbridge.h"
#include "shell/podcasts/podsink.h"
#include "testing/matchers.h"
#include "testing/notices.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/tone.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using podcasts::testutil::kCtx;
using ::sonavel::testing::IsOk;

// Hands every save to the shell's episode sink and notes an episode's end.
struct endWatch final : playback::EpisodePositionSink {
  EpisodeSink* inner = nullptr;
  std::function<void(const playback::EpisodePosition&)> seen;
  void SaveEpisodePosition(const playback::EpisodePosition& p) override {
    inner->SaveEpisodePosition(p);
    seen(p);
  }
};

class PodcastUndoRoad : public podcasts::testutil::ServiceTest {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    ServiceTest::SetUp();
    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    pulse_->SetEnv();
    sink_ = std::make_unique<EpisodeSink>(service_.get());
    watch_.inner = sink_.get();
    watch_.seen = [this](const playback::EpisodePosition& p) {
      std::scoped_lock l(mu_);
      if (p.Ended) ended_.push_back(p.Key);
      cv_.notify_all();
    };

    auto pipe = playback::DefaultPipeline();
    // What the player is asked to open, to show the file was the source.
    playback::EpisodeOpenFunc open = pipe->EpisodeOpener();
    coordinator_ = playback::New(
        {.Open = pipe->Opener(),
         .Output = std::make_shared<playback::DeviceOutput>(),
         .Notify = [this] { poke(); },
         .OpenEpisode =
             [this, open](const base::Context& c, const playback::EpisodeOpenRequest& req) {
               {
                 std::scoped_lock l(mu_);
                 opened_.push_back(req.Episode);
               }
               return open(c, req);
             },
         .Positions = &watch_});
    app_ = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator_));
    // The bridge's tasks run on this thread, when the test says.
    Option manual = [this](Shell& s) { s.pod->spawn = tasks_.Spawn(); };
    shell_ = New(*app_, {WithClock(clock_), WithPodcasts(service_.get(), sink_.get()), manual});
    ASSERT_NE(shell_->pod, nullptr);
    tasks_.RunAll();
    cmds_ = std::make_unique<PanelCommands>(*shell_, PanelCommandParts{.app = app_.get()});
  }
  void TearDown() override {
    cmds_.reset();
    shell_.reset();
    if (app_) app_->Quit();
    if (coordinator_) coordinator_->Close();
    ServiceTest::TearDown();
  }

  void poke() {
    std::scoped_lock l(mu_);
    cv_.notify_all();
  }
  // Waits for the player's notices and saves; 60 s of real time is only a
  // safety net. The bridge's tasks that a notice queues meanwhile run here,
  // as the program's task pool would run them: the step to the player may
  // be one of them, queued after the test last ran the queue.
  bool waitPlayer(const std::function<bool(const playback::Snapshot&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::unique_lock l(mu_);
    for (;;) {
      l.unlock();
      tasks_.RunAll();
      bool ok = pred(coordinator_->Snapshot());
      l.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(l, 20ms);
    }
  }
  bool waitEnd(const std::string& key) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return std::ranges::count(ended_, key) > 0; });
  }
  // Waits for the download row to match, then lets the bridge rebuild its
  // view from what the service says now.
  bool waitDownload(const std::string& key, const std::string& state) {
    bool ok = rec_.WaitFor([&](const auto&) {
      auto d = service_->GetDownload(kCtx, key);
      return d && *d && (*d)->State == state;
    });
    tasks_.RunAll();
    return ok;
  }
  // Whether the row reads `text` once the bridge rebuilt its view: the
  // service's notice that wakes the bridge can come a moment after the one
  // the download wait saw, so the rebuild may not be queued yet.
  bool waitRowText(ui::testsupport::PanelRig& r, const std::string& id, const std::string& text) {
    testing::Notices rebuilt;
    return rebuilt.WaitFor(
        [&] {
          tasks_.RunAll();
          r.h.Frame();
          return r.Find(id).Description() == text;
        },
        60s, 10ms);
  }
  size_t mediaRequests() { return svc_->Requests("media").size(); }

  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<EpisodeSink> sink_;
  endWatch watch_;
  std::shared_ptr<playback::Coordinator> coordinator_;
  std::unique_ptr<app::App> app_;
  testfakes::ManualTasks tasks_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<PanelCommands> cmds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<playback::Episode> opened_;  // guarded by mu_
  std::vector<std::string> ended_;         // guarded by mu_
};

TEST_F(PodcastUndoRoad, AnUndoneDeleteBringsBackTheFileThatThenPlaysWithoutTheNetwork) {
  std::string show = Follow("guid");
  auto rows = service_->ShowEpisodes(kCtx, show, podcasts::store::FilterAll, 0, 0);
  ASSERT_THAT(rows, IsOk());
  std::string key;
  for (const auto& r : *rows) {
    if (r.Ep.EnclosureURL.ends_with(".mp3")) key = r.Ep.EpisodeKey;
  }
  ASSERT_FALSE(key.empty());
  tasks_.RunAll();

  // My podcasts, then the show page from its subscription tile.
  ui::testsupport::PanelRig r(cmds_.get(), {.size = {360, 1400}});
  r.panel.screens = std::make_unique<ui::podcastScreens>();
  r.panel.Podcasts = [] { return true; };
  r.panel.Pod = [this] { return shell_->podView(); };
  r.panel.ShowPodcasts();
  r.Build();
  r.h.Click("subt:" + show);
  tasks_.RunAll();
  r.Build();
  r.h.Advance(400ms);  // the page's slide
  r.h.Frame();
  const std::string row = "ep1:" + key, dl = row + ":dl", cap = row + ":cap";
  ASSERT_TRUE(r.Has(row));

  // Download from the row and wait for the check.
  r.h.Hover(row);
  r.h.Frame();
  r.h.Click(dl);
  tasks_.RunAll();
  ASSERT_TRUE(waitDownload(key, "downloaded"));
  ASSERT_TRUE(waitRowText(r, dl, "Downloaded. Press for options")) << r.Find(dl).Description();
  const std::string file = service_->FilePath(kCtx, key);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(fs::exists(file));
  const size_t fetched = mediaRequests();
  ASSERT_GE(fetched, 1u);

  // "Delete download" from the row's menu; "Undo" from the toast 4 s later.
  r.h.Click(dl);
  r.h.Frame();
  auto del = r.h.ByLabel("Delete download");
  ASSERT_FALSE(del.empty());
  r.h.Click(del.front().Key());
  tasks_.RunAll();
  EXPECT_FALSE(fs::exists(file));
  r.h.Frame();
  ASSERT_TRUE(r.Has("toast:dldel"));
  clock_.Advance(4s);
  auto undo = r.h.ByLabel("Undo");
  ASSERT_FALSE(undo.empty());
  r.h.Click(undo.front().Key());
  tasks_.RunAll();
  ASSERT_TRUE(waitDownload(key, "downloaded"));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(waitRowText(r, dl, "Downloaded. Press for options")) << r.Find(dl).Description();

  // The row's capsule plays it, to its end.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  r.h.Click(cap);
  tasks_.RunAll();
  ASSERT_TRUE(waitPlayer([&](const playback::Snapshot& s) {
    return s.Kind == playback::ContentKind::kEpisode && s.Episode.Key == key &&
           s.Stage == playback::Stage::kPlaying;
  }));
  ASSERT_TRUE(waitEnd(key));
  rec.Stop();
  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan t = testing::FindTone(heard, 48000);
  ASSERT_TRUE(t.found) << "the restored episode is heard";
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.first + 14400), 440, 6);

  std::scoped_lock l(mu_);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].Key, key);
  EXPECT_EQ(opened_[0].File, file) << "played from the restored file";
  EXPECT_EQ(mediaRequests(), fetched) << "no request for the episode after its download";
}

}  // namespace
}  // namespace sonavel::shell
