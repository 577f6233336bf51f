/*
 * Checks syncEpisode and syncLAN by what reaches a recording session and an art chain, then once
 * more through a real MPRIS session. The first tests build snapshots by hand, pass them to the
 * functions and compare the recorded texts, states, timelines and images. The last one needs
 * playerctl and dbus-daemon; it reads the published episode back with playerctl and looks at the
 * commands playerctl sends.
 */
#include "shell/nowplaying/nowplaying_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/mpris.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace ms = platform::mediasession;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records what reaches the media session.
class recordingSession final : public ms::Session, public timelineSetter {
 public:
  base::Result<void> Close() override { return {}; }
  // No queue: these tests only look at what goes out to the session.
  std::shared_ptr<ms::CommandQueue> Commands() override { return nullptr; }
  base::Result<void> SetNowPlaying(uint64_t gen, ms::NowPlaying np) override {
    nows.push_back({gen, np});
    return {};
  }
  base::Result<void> SetPlaybackState(uint64_t, ms::State s) override {
    states.push_back(s);
    return {};
  }
  base::Result<void> SetTimeline(uint64_t, ms::Timeline t) override {
    timelines.push_back(t);
    return {};
  }
  std::vector<std::pair<uint64_t, ms::NowPlaying>> nows;
  std::vector<ms::State> states;
  std::vector<ms::Timeline> timelines;
};

// The fixed values, generation 4, position 12 s, duration 60 s and key ep1, are what the tests
// below expect to find again.
playback::Snapshot episode(playback::State st, double rate = 1.0) {
  playback::Snapshot p;
  p.Gen = 4;
  p.Kind = playback::ContentKind::kEpisode;
  p.State = st;
  p.Episode = {.Key = "ep1", .Title = "Episode One", .Show = "The Show"};
  p.Rate = rate;
  p.Seekable = true;
  p.Position = 12s;
  p.Duration = 60s;
  return p;
}

// The chain's callback writes to images through this, so images is declared before chain and
// outlives it, and the fixture must stay where it was built.
struct itemFixture {
  std::vector<artwork::Image> images;
  artwork::Chain chain{[this](const artwork::Image& i) { images.push_back(i); }};
  std::shared_ptr<recordingSession> session = std::make_shared<recordingSession>();
  std::string art;
  itemIdentity ident;
  // The art is read when syncEpisode asks for it, so a test can change f.art between two calls.
  // Keys other than ep1 get empty art.
  itemPorts ports() {
    return {.chain = &chain, .session = session, .episodeArt = [this](const std::string& k) {
              return k == "ep1" ? artwork::Bytes(art) : artwork::Bytes();
            }};
  }
};

// Each row runs one sync on a fresh fixture, so exactly one state and one timeline are expected.
// The rates 0 and -2 must come out as 1.0, and 1.5 must survive.
TEST(NowPlayingItems, EpisodeStatesAndTimeline) {
  struct row {
    playback::State st;
    double rate;
    ms::State want;
    double wantRate;
  };
  for (const row& r : std::vector<row>{
           {playback::State::kBuffering, 1.5, ms::State::kBuffering, 1.5},
           {playback::State::kConnecting, 1.0, ms::State::kBuffering, 1.0},
           {playback::State::kReconnecting, 1.0, ms::State::kBuffering, 1.0},
           {playback::State::kPlaying, 0, ms::State::kPlaying, 1.0},
           {playback::State::kPaused, -2, ms::State::kPaused, 1.0},
           {playback::State::kFailed, 1.0, ms::State::kStopped, 1.0},
           {playback::State::kIdle, 1.0, ms::State::kStopped, 1.0},
       }) {
    itemFixture f;
    ASSERT_TRUE(syncEpisode(f.ident, episode(r.st, r.rate), f.ports()));
    ASSERT_EQ(f.session->states.size(), 1u);
    EXPECT_EQ(f.session->states[0], r.want) << int(r.st);
    ASSERT_EQ(f.session->timelines.size(), 1u);
    const ms::Timeline& t = f.session->timelines[0];
    EXPECT_EQ(t.Rate, r.wantRate);
    EXPECT_EQ(t.SkipBack, 15s);
    EXPECT_EQ(t.SkipForward, 30s);
    EXPECT_TRUE(t.NoTrackSkip);
    EXPECT_TRUE(t.Seekable);
    EXPECT_EQ(t.Position, 12s);
    EXPECT_EQ(t.Duration, 60s);
    // The whole struct is compared, so this also shows that Artist and Artwork stay empty when
    // there is no art.
    EXPECT_EQ(f.session->nows[0].second,
              (ms::NowPlaying{.Station = "The Show", .Title = "Episode One"}));
  }
}

TEST(NowPlayingItems, EpisodeIsItsOwnChainItemAndLateArtArrives) {
  itemFixture f;
  // Left over from a local track; beginning the episode has to clear it.
  f.ident.localKey = "t1";
  ASSERT_TRUE(syncEpisode(f.ident, episode(playback::State::kPlaying), f.ports()));
  EXPECT_EQ(f.ident.station, "episode:ep1");
  EXPECT_EQ(f.ident.gen, 4u);
  EXPECT_EQ(f.ident.localKey, "");
  // Taken after the first sync, so that whatever the chain reported on Begin is not counted as the
  // late art.
  const size_t before = f.images.size();
  // The length goes from 0 to non-zero under the same key and generation, which takes the SetArt
  // branch instead of a second Begin.
  f.art = "\x89PNG\r\n\x1a\nshow art";
  ASSERT_TRUE(syncEpisode(f.ident, episode(playback::State::kPlaying), f.ports()));
  EXPECT_EQ(f.ident.logoLen, f.art.size());
  ASSERT_GT(f.images.size(), before);
  EXPECT_EQ(f.images.back().Level, artwork::Level::Show);
  EXPECT_EQ(f.images.back().Data.View(), f.art);
  EXPECT_EQ(f.session->nows.back().second.Artwork, f.art);
  // The same art again changes nothing in the chain.
  const size_t settled = f.images.size();
  // Length, key and generation now all match the identity, so neither Begin nor SetArt is called.
  ASSERT_TRUE(syncEpisode(f.ident, episode(playback::State::kPlaying), f.ports()));
  EXPECT_EQ(f.images.size(), settled);
}

TEST(NowPlayingItems, HandledWithoutASession) {
  itemFixture f;
  itemPorts p = f.ports();
  p.session = nullptr;
  EXPECT_TRUE(syncEpisode(f.ident, episode(playback::State::kPlaying), p));
  // Apart from its kind the snapshot is all defaults; the kind alone decides whether syncLAN takes
  // it.
  playback::Snapshot lan;
  lan.Kind = playback::ContentKind::kLanTrack;
  EXPECT_TRUE(syncLAN(lan, p));
  // A default snapshot is neither an episode nor a LAN item, so both functions must leave it to
  // the station path.
  playback::Snapshot station;
  EXPECT_FALSE(syncEpisode(f.ident, station, p));
  EXPECT_FALSE(syncLAN(station, p));
}

TEST(NowPlayingItems, LANTitlesAndTheChainUntouched) {
  itemFixture f;
  const size_t before = f.images.size();
  playback::Snapshot t;
  t.Gen = 9;
  t.Kind = playback::ContentKind::kLanTrack;
  t.State = playback::State::kPlaying;
  t.Track = {.Title = "", .Artist = "Band", .Album = "Record"};
  // With no title the album stands in, so Record is expected both as station and as title; the
  // second sync has a title of its own.
  ASSERT_TRUE(syncLAN(t, f.ports()));
  t.Track.Title = "Song";
  ASSERT_TRUE(syncLAN(t, f.ports()));
  playback::Snapshot c;
  c.Gen = 10;
  c.Kind = playback::ContentKind::kLanChannel;
  c.State = playback::State::kBuffering;
  c.Channel.Name = "Living room";
  // A channel takes its station from Channel.Name but its title still from Track.Title.
  c.Track.Title = "Now on air";
  ASSERT_TRUE(syncLAN(c, f.ports()));
  std::vector<ms::NowPlaying> nows;
  for (auto& [g, np] : f.session->nows) nows.push_back(np);
  EXPECT_THAT(nows,
              ElementsAre(ms::NowPlaying{.Station = "Record", .Title = "Record", .Artist = "Band"},
                          ms::NowPlaying{.Station = "Record", .Title = "Song", .Artist = "Band"},
                          ms::NowPlaying{.Station = "Living room", .Title = "Now on air"}));
  EXPECT_THAT(f.session->states,
              ElementsAre(ms::State::kPlaying, ms::State::kPlaying, ms::State::kBuffering));
  // syncLAN publishes no timeline, and the unchanged image count and empty identity show that it
  // leaves the chain item alone.
  EXPECT_TRUE(f.session->timelines.empty());
  EXPECT_EQ(f.images.size(), before);
  EXPECT_EQ(f.ident.station, "");
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The episode on the real MPRIS session of a private bus, as playerctl
// sees and drives it.
TEST(NowPlayingItemsMPRIS, PlayerctlSeesTheEpisode) {
  // The test is skipped on a machine that lacks either program.
  SONAVEL_SKIP_UNLESS_PROGRAM("playerctl");
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto bus = testing::DbusSession::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  // Set before the session is opened and playerctl is run, so that both use the private bus and
  // not the user's own.
  bus->SetEnv();
  testing::TempDir art;
  auto opened = platform::linux::OpenMediaSession({.ArtworkDir = (art / "mpris").string()});
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<ms::Core> session = std::move(*opened);
  auto run = [](std::vector<std::string> argv) {
    auto r = testing::RunProgram({.argv = std::move(argv)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testing::ProgramResult{};
  };
  itemIdentity ident;
  // Neither a chain nor an art source is given, so this also runs syncEpisode past its checks for
  // both.
  itemPorts ports{.session = session};
  playback::Snapshot p = episode(playback::State::kPlaying);
  ASSERT_TRUE(syncEpisode(ident, p, ports));
  testing::ProgramResult meta =
      run({"playerctl", "-p", "sonavel", "metadata", "--format", "{{title}}|{{album}}"});
  EXPECT_EQ(meta.out, "Episode One|The Show\n") << meta.err;
  EXPECT_EQ(run({"playerctl", "-p", "sonavel", "status"}).out, "Playing\n");
  // Same key and generation, so the identity does not change; the new position must still be
  // published.
  p.Position = 20s;
  ASSERT_TRUE(syncEpisode(ident, p, ports));
  const std::string pos = run({"playerctl", "-p", "sonavel", "position"}).out;
  // At least 20 and not exactly 20, because the state is playing and time passes before playerctl
  // asks.
  EXPECT_GE(std::stod(pos), 20.0) << pos;  // it moves on from the last report
  p.State = playback::State::kPaused;
  ASSERT_TRUE(syncEpisode(ident, p, ports));
  EXPECT_EQ(run({"playerctl", "-p", "sonavel", "status"}).out, "Paused\n");

  // Given without a sign, 30 is an absolute position in seconds, which is why the queued command
  // must carry 30 s and not an offset from 20.
  EXPECT_EQ(run({"playerctl", "-p", "sonavel", "position", "30"}).exitCode, 0);
  (void)run({"playerctl", "-p", "sonavel", "next"});  // not offered: nothing may come of it
  std::vector<ms::Command> cmds;
  // playerctl waits for each call's answer, so the commands are queued by now.
  while (auto c = session->Commands()->TryPop()) cmds.push_back(*c);
  // Just the seek: the next that followed must not have queued anything, since the timeline was
  // published with NoTrackSkip.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Kind, ms::CommandKind::kSeek);
  EXPECT_EQ(cmds[0].Position, 30s);
  // The command bears the generation of the published episode, the value NowPlaying::handle
  // compares before it acts.
  EXPECT_EQ(cmds[0].Generation, 4u);
}

}  // namespace
}  // namespace sonavel::shell
