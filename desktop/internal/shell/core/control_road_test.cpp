// The control host over real playback: socat as the client, the real App
// and playback coordinator playing a loopback Icecast mount into a
// PulseAudio null sink, and the "localControl" setting opening and closing
// the socket through the settings controller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "app/adapters.h"
#include "app/app.h"
#include "library/store.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/core/control_host.h"
#include "shell/core/settings.h"
#include "shell/library_store.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// Holds the servers, the App and the host of one test, and a notice counter for waiting on the
// model. Members are destroyed in reverse order, so host_ goes before the App it refers to, and
// the temporary directory goes last.
class ControlRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("socat");
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    // Comes before the test body creates its output, because PulseAudio clients find their server
    // through the environment.
    pulse_->SetEnv();
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    // A server that cannot start skips the test, but a running server that cannot be fed fails it,
    // and the fatal assertion keeps the body from running.
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when both pointers are still null. The host is
    // closed first, so the socket is shut before the App behind it quits.
    if (host_) host_->Close();
    if (app_) app_->Quit();
  }

  // Each call is a connection of its own. The input ends right after the request, and "-t 30"
  // makes socat wait up to 30 seconds for the answer after that; its short default could cut off a
  // slow one.
  std::string Socat(const std::string& input) {
    auto r = testing::RunProgram(
        {.argv = {"socat", "-t", "30", "-", "UNIX-CONNECT:" + path_.string()}, .input = input});
    EXPECT_THAT(r, IsOk());
    return r ? r->out : "";
  }
  // Req("s0", "status") gives {"schemaVersion":1,"id":"s0","command":"status"} and a newline.
  // `args` is inserted as raw JSON and nothing is escaped, so callers pass complete, valid JSON.
  static std::string Req(std::string_view id, std::string_view command,
                         std::string_view args = "") {
    std::string s = R"({"schemaVersion":1,"id":")" + std::string(id) + R"(","command":")" +
                    std::string(command) + "\"";
    if (!args.empty()) s += R"(,"args":)" + std::string(args);
    return s + "}\n";
  }
  // Waits for the model between the coordinator's change notices.
  void WaitModel(const char* what, const std::function<bool(const app::Model&)>& pred) {
    for (;;) {
      // The counter is read before the model. A notice that arrives while `pred` runs then makes
      // the counter differ from `seen`, and the wait below returns at once; read afterwards, that
      // notice would be missed.
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = notices_;
      }
      // The model is read with mu_ released, so Notice, called by the coordinator, does not have
      // to wait for the App.
      if (pred(app_->Model())) return;
      std::unique_lock lock(mu_);
      // A safety net for a broken peer, not a timing expectation.
      if (!cv_.wait_for(lock, 30s, [&] { return notices_ != seen; })) {
        // One last look after the timeout, for a change that came without a notice.
        lock.unlock();
        if (pred(app_->Model())) return;
        ADD_FAILURE() << "never " << what << "\n" << icecast_->Stderr();
        return;
      }
    }
  }
  void Notice() {
    std::scoped_lock lock(mu_);
    ++notices_;
    cv_.notify_all();
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "run" / "control.sock";
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> icecast_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<ControlHost> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;  // guarded by mu_
};

TEST_F(ControlRoad, CommandsOverTheSocketDrivePlayback) {
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  // Saved before the controller loads, so the test starts from a stored "off" and does not depend
  // on the default.
  ASSERT_TRUE(store->SetSetting("localControl", "false"));
  std::string url = icecast_->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [this] { Notice(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  // Needs the ID that SaveCustomStation returned, so the station is saved before the gate is
  // built.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  app_ = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  // The App starts with no stations, and "play" looks one up by ID, so the same ID is registered
  // here.
  app_->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});

  // No track function, so the status keeps the stream's own title.
  host_ = NewControlHost(path_.string(), *app_, nullptr);
  // The port calls through host_, which therefore has to exist before the controller can first use
  // it.
  SettingsController settings(NewLibraryStore(store), nullptr,
                              {.LocalControl = [this](bool on) { host_->Apply(on); }});
  // Off at load: no socket.
  settings.Load();
  EXPECT_FALSE(std::filesystem::exists(path_));
  settings.SetBool("localControl", true);
  // The test itself does not create the "run" directory, so this also shows that opening makes it.
  // Fatal, since everything below needs the socket.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path_)));

  EXPECT_THAT(Socat(Req("s0", "status")),
              HasSubstr(R"("id":"s0","ok":true,"result":{"state":"idle")"));
  std::string play = Socat(Req("p", "play", R"({"stationId":")" + custom->ID + R"("})"));
  EXPECT_THAT(play, HasSubstr(R"("id":"p","ok":true)"));
  EXPECT_THAT(play,
              HasSubstr(R"("stationId":")" + custom->ID + R"(","stationName":"Loopback tone")"));
  // The answer to "play" confirms the command and the station, not that sound has begun, so the
  // state is asked for only once the model reports it. Pause below is handled the same way.
  WaitModel("playing", [](const app::Model& m) { return m.Playback.State == State::kPlaying; });
  EXPECT_THAT(Socat(Req("s1", "status")), HasSubstr(R"("state":"playing")"));

  std::string pause = Socat(Req("z", "pause"));
  EXPECT_THAT(pause, HasSubstr(R"("id":"z","ok":true)"));
  WaitModel("paused", [](const app::Model& m) { return m.Playback.State == State::kPaused; });
  EXPECT_THAT(Socat(Req("s2", "status")), HasSubstr(R"("state":"paused")"));

  EXPECT_THAT(Socat(Req("u", "play", R"({"stationId":"st_nobody"})")),
              HasSubstr(R"("id":"u","ok":false,"error":{"code":"not_found")"));
  // The word is in the station's name, yet the answer is an error: a failed search gets the same
  // code as an unknown station.
  EXPECT_THAT(Socat(Req("q", "search", R"({"query":"tone"})")),
              HasSubstr(R"("id":"q","ok":false,"error":{"code":"not_found")"));
  // 0.25 is exact in binary, so it comes back as the same text.
  EXPECT_THAT(Socat(Req("v", "volume", R"({"volume":0.25})")), HasSubstr(R"("volume":0.25)"));

  // Switched off: the socket goes.
  settings.SetBool("localControl", false);
  // Checked without waiting: the socket has to be gone by the time SetBool returns.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
}

}  // namespace
}  // namespace sonavel::shell
