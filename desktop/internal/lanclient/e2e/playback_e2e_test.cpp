// A LAN server's track and live channel through playback: the client's audio
// reader and channel stream handed to the coordinator (a small adapter
// stands in for the LAN controller), played into PulseAudio's null sink.
#include <filesystem>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/queue.h"
#include "lanclient/audio.h"
#include "lanclient/client.h"
#include "lanserver/ids/ids.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"

namespace sonavel::lanclient {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// A channel stream's body as playback reads it. Playback closes it from
// another task while a read may wait: the stream's own context ends first,
// which ends the read, then the body closes.
class BodyReader final : public base::io::ReadCloser {
 public:
  // The cancel function must belong to the context the body was opened with, as ICYOf pairs them;
  // cancelling another context would leave a waiting read in place.
  BodyReader(http::Body b, base::CancelFunc cancel) : b_(std::move(b)), cancel_(cancel) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    // The lock is held for the whole read, waiting included, so Close can't release the body under
    // a running read.
    std::scoped_lock lock(mu_);
    if (closed_) return {0, base::io::ErrClosedPipe};
    auto n = b_.Read(std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (!n) return {0, n.error()};
    // The body reports its end as a successful read of zero bytes, which playback expects as an
    // EOF error. An empty buffer also gives zero bytes, so it is kept out of this test.
    if (*n == 0 && !buf.empty()) return {0, base::io::EOFError()};
    return {*n, {}};
  }
  base::Error Close() override {
    // Cancel has to come before the lock. A waiting Read holds mu_, so locking first would block
    // Close until the channel sent more data.
    cancel_();
    std::scoped_lock lock(mu_);
    // A second Close cancels again but leaves the body alone.
    if (!closed_) b_.Close();
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  http::Body b_;         // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  base::CancelFunc cancel_;
};

// The adapter: what the LAN controller hands playback.
playback::Track TrackOf(std::shared_ptr<Client> c, const Track& t) {
  playback::Track out;
  out.Info = {.ID = t.id,
              .Title = t.title,
              .Artist = t.artist,
              .Codec = t.codec,
              .Duration = std::chrono::milliseconds(t.durationMs)};
  // The client and the id are captured by value, so playback can open the track after t is gone.
  // Each call opens a new AudioReader.
  out.Open = [c, id = t.id](const base::Context& ctx) -> base::Result<playback::TrackInput> {
    SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<AudioReader> r, c->OpenAudio(ctx, id));
    // The size is taken first because the next line moves the reader out of r.
    int64_t size = r->Size();
    return playback::TrackInput{std::shared_ptr<AudioReader>(std::move(r)), size};
  };
  return out;
}

playback::LiveConnectFunc ICYOf(std::shared_ptr<Client> c, std::string id) {
  return [c, id](const base::Context& ctx) -> base::Result<playback::LiveBody> {
    // A context of its own for this stream lets BodyReader end it without ending the caller's
    // context.
    auto [sctx, cancel] = base::WithCancel(ctx);
    auto s = c->ChannelStream(sctx, id, true);
    if (!s) {
      // On failure there is no BodyReader to hold cancel, so the derived context is ended here.
      cancel();
      return s.error();
    }
    return playback::LiveBody{std::make_unique<BodyReader>(std::move(s->Body), cancel), s->MetaInt};
  };
}

// Runs a music daemon, the LAN server, a pinned client, a PulseAudio server and the coordinator
// for each test. Each stage uses the one before it, so the order in SetUp matters.
class PlaybackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pulseaudio", "ffmpeg", "mpd"}) {
      // A skip leaves SetUp at once but TearDown still runs, which is why TearDown checks coord_
      // and srv_ for null.
      if (auto r = testing::RequireProgram(p); !r) GTEST_SKIP() << r.error().Text();
    }
    // One 20 s tone, its own folder for the live channel.
    ASSERT_THAT(
        lanserver::testmusic::Run(
            {"ffmpeg",
             "-nostdin",
             "-loglevel",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "sine=f=440:d=20:r=44100",
             "-ac",
             "2",
             "-c:a",
             "libmp3lame",
             "-b:a",
             "128k",
             "-metadata",
             "artist=Tone Artist",
             "-metadata",
             "title=Tone Title",
             (fs::create_directories(dir_ / "music/Tone"), (dir_ / "music/Tone/a.mp3")).string()}),
        IsOk());
    // The daemon starts after the file exists, so its library has the tone from the start.
    auto m = lanserver::testmusic::Mpd::Start(dir_ / "music", dir_ / "mpd", {});
    ASSERT_THAT(m, IsOk());
    mpd_.emplace(std::move(*m));
    lanserver::config::Config c;
    c.MusicRoot = {(dir_ / "music").string()};
    c.MPDDatabase = mpd_->DatabaseFile().string();
    c.MPDPlaylists = mpd_->PlaylistDir().string();
    c.Listen = "127.0.0.1:8443";
    // The folder is the directory made above, named relative to the music root.
    c.Channels = {{.ID = "ch_tone", .Name = "Tone", .Mode = "icy", .Folder = "Tone"}};
    lanserver::server::ServerOptions o;
    o.Config = std::move(c);
    o.IndexDir = (dir_ / "state/index").string();
    o.CertDir = (dir_ / "state/tls").string();
    // The hook runs on the server's side and ignores the result of the push, so a build isn't held
    // up by a test that no longer reads the queue.
    o.Indexer.OnBuilt = [this](const base::Context&) { base::Ignore(built_.TryPush(1)); };
    SONAVEL_ASSERT_OK_AND_ASSIGN(srv_, lanserver::server::Server::New(std::move(o)));
    srv_->Start(Bg());
    // Without this wait a test could ask for the track before the first index has it.
    ASSERT_THAT(built_.Pop(Bg()), IsOk());
    // Port 0 lets the system pick a free port, so the client's address comes from this listener
    // and not from c.Listen. The port is read before the listener moves into the serving task.
    SONAVEL_ASSERT_OK_AND_ASSIGN(hs::Listener l, hs::Listener::Listen("127.0.0.1:0"));
    uint16_t port = l.Addr()->port;
    serving_ =
        std::async(std::launch::async, [this, p = std::make_shared<hs::Listener>(std::move(l))] {
          return srv_->ServeTLS(std::move(*p));
        });
    SONAVEL_ASSERT_OK_AND_ASSIGN(client_,
                                 Client::New({.Address = fmt::format("https://127.0.0.1:{}", port),
                                              .TLSFingerprint = srv_->Fingerprint()}));
    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    // The environment is set before the pipeline and the device output are made, so they start
    // with this test's sound server in place.
    pulse_->SetEnv();
    pipe_ = playback::DefaultPipeline();
    coord_ = playback::New({.Open = pipe_->Opener(),
                            .Output = std::make_shared<playback::DeviceOutput>(),
                            .OpenTrack = pipe_->TrackOpener(),
                            .OpenLive = pipe_->LiveDecoder()});
  }
  void TearDown() override {
    // Playback closes first, so its readers let go of their streams before the server shuts down.
    if (coord_) coord_->Close();
    if (srv_) {
      EXPECT_THAT(srv_->Shutdown(Bg()), IsOk());
      // get() waits until ServeTLS returns, so it must follow Shutdown.
      base::Ignore(serving_.get());
    }
  }
  // Takes a new snapshot on each try and returns false if the stage isn't seen before Eventually
  // gives up.
  bool WaitStage(playback::Stage s) {
    return playback::fakes::Eventually([&] { return coord_->Snapshot().Stage == s; });
  }

  // Members are destroyed in reverse order, so the directory outlasts the daemon and the server
  // that keep files in it.
  testing::TempDir dir_;
  std::optional<lanserver::testmusic::Mpd> mpd_;
  // Declared before srv_ so that it outlives the server whose hook pushes into it.
  base::Queue<int> built_{4};
  std::unique_ptr<lanserver::server::Server> srv_;
  std::future<base::Result<void>> serving_;
  std::shared_ptr<Client> client_;
  std::optional<testing::PulseServer> pulse_;
  std::shared_ptr<playback::Pipeline> pipe_;
  // Declared after pipe_ and so destroyed before it, since the coordinator works through the
  // pipeline's openers.
  std::unique_ptr<playback::Coordinator> coord_;
};

TEST_F(PlaybackE2E, AServersTrackPlaysAndSeeks) {
  // The id is made from the path below the music root, so the test knows it without listing the
  // library.
  const std::string id = lanserver::ids::make("tr_", "Tone/a.mp3");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Track t, client_->Track(Bg(), id));
  // Recording starts before playback so that the beginning of the sound isn't missed.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  coord_->PlayTrack(TrackOf(client_, t), 0s, nullptr);
  ASSERT_TRUE(WaitStage(playback::Stage::kPlaying));
  playback::Snapshot s = coord_->Snapshot();
  EXPECT_EQ(s.Stream.Codec, "mp3");
  EXPECT_TRUE(s.Seekable);
  // Seeking to 17 s of 20 leaves 3 s to play, which keeps the test short and still shows sound
  // after the seek.
  ASSERT_THAT(coord_->SeekAt(s.Gen, 17s), IsOk());
  EXPECT_GE(coord_->Snapshot().Position, 17s);
  // The track can end between two polls, and the position may then no longer read 19 s, so the
  // idle stage counts as success too.
  ASSERT_TRUE(playback::fakes::Eventually([&] {
    return coord_->Snapshot().Stage == playback::Stage::kIdle || coord_->Snapshot().Position >= 19s;
  }));
  rec.Stop();
  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan span = testing::FindTone(heard, 48000);
  ASSERT_TRUE(span.found);
  // At 48000 samples a second, 9600 samples are 0.2 s, or 88 cycles of the tone. 44100 Hz sound
  // played at 48000 without resampling would come out near 479 Hz, well outside the 4 Hz allowed.
  EXPECT_NEAR(testing::Frequency(heard, 48000, span.first, span.first + 9600), 440, 4);
}

TEST_F(PlaybackE2E, AnICYChannelPlaysLiveWithItsTitle) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  coord_->PlayICY({.ID = "ch_tone", .Name = "Tone", .Mode = "icy"}, ICYOf(client_, "ch_tone"));
  ASSERT_TRUE(WaitStage(playback::Stage::kPlaying));
  // A substring is enough, as the stream's title may carry the artist as well.
  ASSERT_TRUE(playback::fakes::Eventually([&] {
    return coord_->Snapshot().Title.find("Tone Title") != std::string::npos;
  })) << coord_->Snapshot().Title;
  // The title arrives after the first metadata interval of sound.
  coord_->Stop();
  // The recorder stops before its samples are read, so the recording is complete by then.
  rec.Stop();
  std::vector<float> heard = testing::PulseServer::Samples(rec);
  EXPECT_TRUE(testing::FindTone(heard, 48000).found);
}

}  // namespace
}  // namespace sonavel::lanclient
