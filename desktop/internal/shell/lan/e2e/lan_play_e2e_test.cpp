// The road of a LAN library as start-up wires it: the App with the real
// playback coordinator over a PulseAudio null sink, an Icecast station
// playing, and the LAN controller on the process-wide gate adopting the
// real LAN server. Offline mode stops the station; the album and the live
// channel then play from the LAN server.
#include <condition_variable>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/adapters.h"
#include "app/app.h"
#include "base/url/url.h"
#include "desktop/cmd/sonavel/lan_wiring.h"
#include "lanclient/client.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lan_fakes_test.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::e2e {
namespace {

using namespace std::chrono_literals;
using playback::ContentKind;
using playback::State;
using ::sonavel::testing::IsOk;

// The App is declared after the sound server and the station, so it is destroyed before them and
// they outlast its playback. The test body fills app_ and stopLAN_; TearDown takes both down
// again.
class LANPlay : public ::testing::Test {
 protected:
  // A program that is missing or does not start skips the test instead of failing it. GoogleTest
  // runs TearDown after a skip too, so the members may still be empty there.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    if (!Music::Get().skip.empty()) GTEST_SKIP() << Music::Get().skip;
    auto pulse = testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    // The environment is set here because the test body builds its DeviceOutput later, in this
    // same process.
    pulse_->SetEnv();
    auto ice = testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    // From here on the tools are known to run, so a feed that does not start is a failure,
    // reported with Icecast's own stderr.
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
  }
  void TearDown() override {
    // The LAN wiring holds a raw pointer to the App, so it is stopped first, while the App is
    // still there.
    if (stopLAN_) stopLAN_();
    if (app_) app_->Quit();
    // The gate belongs to the process, not to the fixture. Without these two resets, offline mode
    // and the library address would carry over into the next test in the same binary.
    netgate::ProcessGate().SetOffline(false);
    netgate::ProcessGate().SetLibrary({});
  }
  // Waits up to 60 seconds and asks the App for a fresh model at each wake-up. The predicate runs
  // with mu_ held, so it must not call Notice, which takes the same non-recursive mutex. A timeout
  // is recorded as a non-fatal failure with the last state, and the test goes on.
  void WaitModel(const char* what, const std::function<bool(const app::Model&)>& pred) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return pred(app_->Model()); })) {
      app::Model m = app_->Model();
      ADD_FAILURE() << "never " << what << "; state " << playback::String(m.Playback.State)
                    << " code " << m.Playback.Code << " LAN " << m.LAN->Server;
    }
  }
  void Notice() {
    // No data changes under this lock. It keeps a notification from falling between the waiter's
    // check of the model and its going to sleep, where it would be lost.
    std::scoped_lock lock(mu_);
    cv_.notify_all();
  }

  testing::TempDir dir_;
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<testing::Icecast> icecast_;
  std::unique_ptr<app::App> app_;
  std::function<void()> stopLAN_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(LANPlay, OfflineStopsTheStationThenTheLibraryPlays) {
  auto srv = ServerPeer::Start({.state = dir_ / "state"});
  ASSERT_THAT(srv, IsOk());

  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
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
  // The approval names the ID the store gave the custom station, so it can only be made after
  // SaveCustomStation, and it is in place before Select starts playback.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  app_ = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  app_->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  app_->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});
  app_->Select(custom->ID);
  // The station has to be heard playing first; otherwise the later wait for kIdle could pass
  // without offline mode having stopped anything.
  WaitModel("playing the station", [&](const app::Model& m) {
    return m.Playback.State == State::kPlaying && m.Playback.StationID == custom->ID;
  });

  // The LAN wiring as the entry point makes it (the process-wide gate).
  auto settings = std::make_shared<testfakes::FakeStore>();
  // Address and fingerprint are in the settings before the wiring is made, as after an earlier
  // adoption, so the connection needs no confirmation step here.
  settings->vals = {{"lan.server", (*srv)->Address()}, {"lan.pin", (*srv)->Fingerprint()}};
  testfakes::FakeSecrets secrets;
  secrets.vals[testfakes::FakeSecrets::key("app.sonavel.Sonavel.lan", "access-token")] = kToken;
  auto [lan, stop] = startup::wireLAN({.App = app_.get(),
                                       .Store = settings,
                                       .Secrets = &secrets,
                                       .Version = "1.0.0",
                                       .Changed = [this] { Notice(); }});
  // Kept in the fixture so that TearDown stops the wiring even when an assertion leaves the test
  // body early.
  stopLAN_ = stop;
  WaitModel("the LAN server", [](const app::Model& m) { return m.LAN->Server == "ok"; });

  // Offline mode: the station stops; the gate refuses it and passes the
  // library server.
  ASSERT_THAT(lan->SetLANOffline(true), IsOk());
  WaitModel("stopped", [](const app::Model& m) { return m.Playback.State == State::kIdle; });
  // The sequence number goes up with a stop caused by offline mode; 1 means that the switch
  // stopped playback exactly once.
  EXPECT_EQ(app_->Model().LANSettings->Client.OfflineStopSeq, 1u);
  // The gate is asked about a network and a host with port, not a URL, so the station's URL is
  // parsed and reduced to that form.
  auto icecastURL = base::url::Parse(url);
  ASSERT_THAT(icecastURL, IsOk());
  EXPECT_THAT(netgate::ProcessGate().Check("tcp", netgate::hostPort(*icecastURL)),
              testing::ErrorIs(netgate::ErrOffline));
  EXPECT_THAT(netgate::ProcessGate().Check("tcp", fmt::format("127.0.0.1:{}", (*srv)->Port())),
              IsOk());

  // An album through PlayLANContext, into the null sink.
  auto c = lanclient::Client::New({.Address = (*srv)->Address(),
                                   .TLSFingerprint = (*srv)->Fingerprint(),
                                   .Token = lanclient::Token(kToken)});
  ASSERT_THAT(c, IsOk());
  // Album IDs are the server's own, so a separate client looks the ID up by title instead of the
  // test assuming one.
  auto albums = (*c)->Albums(base::Context::Background(), {});
  ASSERT_THAT(albums, IsOk());
  std::string albumID;
  for (const auto& a : albums->items) {
    if (a.title == "Album 0") albumID = a.id;
  }
  // Without a match the ID stays empty, and the test ends here rather than asking the App to play
  // an album with no ID.
  ASSERT_FALSE(albumID.empty());
  app_->PlayLANContext("album", albumID, "", false);
  // The second track plays once the first went through the output.
  WaitModel("playing the album's second track", [](const app::Model& m) {
    // The first track already satisfies the state and the kind; the title is what shows that
    // playback moved on to the next one.
    return m.Playback.State == State::kPlaying && m.Playback.Kind == ContentKind::kLanTrack &&
           m.Playback.Track.Title == "Song 1";
  });
  EXPECT_EQ(app_->Model().Playback.Track.Album, "Album 0");

  // The live channel.
  app_->PlayLANChannel({.ID = "ch_live", .Name = "Live", .Mode = "icy"});
  WaitModel("playing the channel", [](const app::Model& m) {
    // The state may still be kPlaying from the album, so the kind is what proves the change to the
    // channel.
    return m.Playback.State == State::kPlaying && m.Playback.Kind == ContentKind::kLanChannel;
  });
}

}  // namespace
}  // namespace sonavel::shell::e2e
