// Podcast episodes through the shell on the real player: the App and the
// coordinator playing ffmpeg-made episodes from a loopback HTTP server with
// byte ranges into a PulseAudio null sink, the episode sink storing
// positions in a real podcast service on a temporary database, the start-up
// restore on a second App, coordinator and Shell over the same files, and
// the up-next queue taking over at an episode's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <condition_variable>

#include "app/adapters.h"
#include "app/app.h"
#include "localmedia/test_media.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "podcasts/feed/feed.h"
#include "podcasts/service.h"
#include "shell/podcasts/podbridge.h"
#include "shell/podcasts/podsink.h"
#include "shell/core/shell.h"
#include "testing/matchers.h"
#include "testing/notices.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
namespace store = podcasts::store;
namespace testmedia = localmedia::testmedia;
const base::Context kCtx = base::Context::Background();

// Wakes waiters on every notice of the coordinator or the podcast service;
// a broken test fails after 60 s of real time instead of hanging.
using notices = sonavel::testing::Notices;

// One run of the program's playing half: coordinator, App, episode sink and
// Shell over the podcast service of the test.
struct player {
  player(podcasts::Service& svc, const std::filesystem::path& state, notices& n) : sink(&svc) {
    pipe = playback::DefaultPipeline();
    pipe->EpisodeAllowPrivate = true;  // the test server is on loopback
    coordinator = playback::New({.Open = pipe->Opener(),
                                 .Output = std::make_shared<playback::DeviceOutput>(),
                                 .Notify = [&n] { n.Poke(); },
                                 .OpenEpisode = pipe->EpisodeOpener(),
                                 .Positions = &sink});
    app = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
    shell = New(*app, {WithPodcasts(&svc, &sink)});
    shell->PodStateDir = state;
  }
  ~player() {
    shell.reset();
    app->Quit();
    coordinator->Close();
  }
  playback::Snapshot snap() { return coordinator->Snapshot(); }

  EpisodeSink sink;
  std::shared_ptr<playback::Pipeline> pipe;
  std::shared_ptr<playback::Coordinator> coordinator;
  std::unique_ptr<app::App> app;
  std::unique_ptr<Shell> shell;
};

class PodcastsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    pulse_->SetEnv();
    auto db = store::DB::Open((dir_.Path() / "podcasts.db").string());
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
    podcasts::Config cfg;
    cfg.Store = db_.get();
    cfg.Fetcher = podcasts::feed::Fetcher::New();
    svc_ = podcasts::Service::New(std::move(cfg));
    svc_->OnChange([this](const podcasts::Event&) { notes_.Poke(); });
    ASSERT_THAT(
        db_->PutShow(
            kCtx,
            {.ShowKey = show_, .FeedURL = "https://feeds.example/road.xml", .Title = "Road show"},
            1),
        IsOk());
  }
  void TearDown() override {
    if (svc_) svc_->Close();
  }

  // An episode of `seconds` of a tone at `hz`, served with ranges; its key.
  std::string episode(int n, double seconds, int hz) {
    const std::string name = fmt::format("e{}.mp3", n);
    EXPECT_THAT(testmedia::MakeMP3(dir_.Path() / name, seconds, hz), IsOk());
    std::string bytes = dir_.Read(name);
    srv_.Handle("GET", "/" + name, [bytes](const testing::Request& req) {
      return testing::Response::Ranged(req, bytes, "audio/mpeg");
    });
    store::Episode ep{.EpisodeKey = fmt::format("{:064x}", 1000 + n),
                      .ShowKey = show_,
                      .GUID = name,
                      .Title = fmt::format("Episode {}", n),
                      .PublishedAt = int64_t{1'700'000'000'000} + n,
                      .DurationS = static_cast<int64_t>(seconds),
                      .EnclosureURL = srv_.Url("/" + name),
                      .EnclosureType = "audio/mpeg",
                      .FeedOrder = n};
    feed_.Episodes.push_back(ep);
    feed_.Show.Title = "Road show";
    EXPECT_THAT(db_->ApplyFeed(kCtx, show_, feed_, 2), IsOk());
    return ep.EpisodeKey;
  }
  std::optional<store::State> stored(const std::string& key) {
    auto st = svc_->LoadPosition(kCtx, key);
    return st && st->has_value() ? std::optional<store::State>(**st) : std::nullopt;
  }
  bool plays(player& p, const std::string& key) {
    return notes_.WaitFor([&] {
      playback::Snapshot s = p.snap();
      return s.Kind == playback::ContentKind::kEpisode && s.Episode.Key == key &&
             s.Stage == playback::Stage::kPlaying;
    });
  }

  std::optional<testing::PulseServer> pulse_;
  testing::TempDir dir_;
  testing::TestServer srv_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<podcasts::Service> svc_;
  const std::string show_ = fmt::format("{:064x}", 77);
  store::FeedUpdate feed_;
  notices notes_;
};

TEST_F(PodcastsRoad, APausedPositionIsStoredAndRestoredAtTheShowsSpeed) {
  const std::string key = episode(1, 60, 440);
  ASSERT_THAT(svc_->SetShowSpeed(kCtx, show_, 1.5), IsOk());
  {
    player p(*svc_, dir_.Path(), notes_);
    p.shell->PlayEpisode(key);
    ASSERT_TRUE(plays(p, key));
    EXPECT_EQ(p.snap().Rate, 1.5);
    ASSERT_FALSE(p.coordinator->SeekAt(p.snap().Gen, 12s));
    ASSERT_FALSE(p.coordinator->PauseAt(p.snap().Gen));
    // The pause's save lands in the store.
    ASSERT_TRUE(notes_.WaitFor([&] {
      auto st = stored(key);
      return st && st->PositionMS >= 12000 && p.snap().State == playback::State::kPaused;
    }));
    EXPECT_LT(stored(key)->PositionMS, 13000);
    EXPECT_FALSE(stored(key)->Played);
  }

  // The next start: a new App, coordinator and Shell over the same files.
  player next(*svc_, dir_.Path(), notes_);
  EXPECT_TRUE(next.shell->episodeLeads() == false);  // no last-content file: not asked
  next.shell->RestoreLastEpisode();
  playback::Snapshot s = next.snap();
  EXPECT_EQ(s.Kind, playback::ContentKind::kEpisode);
  EXPECT_EQ(s.Episode.Key, key);
  EXPECT_EQ(s.State, playback::State::kPaused);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.Position).count(),
            stored(key)->PositionMS);
  EXPECT_EQ(s.Rate, 1.5);
}

// A downloaded episode paused halfway comes back after a restart with its
// file: resumed, it plays from the file while its server answers nothing
// (the network gone).
TEST_F(PodcastsRoad, ARestoredDownloadedEpisodeResumesFromItsFileWithoutTheNetwork) {
  const std::string key = episode(1, 60, 440);
  const std::filesystem::path downloads = dir_.Path() / "cfg" / "Downloads";
  std::filesystem::create_directories(downloads);
  std::filesystem::copy_file(dir_.Path() / "e1.mp3", downloads / (key + ".mp3"));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(downloads / (key + ".mp3")));
  ASSERT_THAT(db_->UpsertDownload(kCtx, {.EpisodeKey = key,
                                         .ShowKey = show_,
                                         .State = "downloaded",
                                         .BytesDone = size,
                                         .BytesTotal = size,
                                         .FileName = key + ".mp3",
                                         .ValidatedAt = 1}),
              IsOk());
  // The service of this test keeps its downloads there.
  svc_->Close();
  podcasts::Config cfg;
  cfg.Store = db_.get();
  cfg.Fetcher = podcasts::feed::Fetcher::New();
  cfg.Downloads.Dir = (dir_.Path() / "cfg").string();
  svc_ = podcasts::Service::New(std::move(cfg));
  svc_->OnChange([this](const podcasts::Event&) { notes_.Poke(); });
  {
    player p(*svc_, dir_.Path(), notes_);
    p.shell->PlayEpisode(key);
    ASSERT_TRUE(plays(p, key));
    ASSERT_FALSE(p.coordinator->SeekAt(p.snap().Gen, 12s));
    ASSERT_FALSE(p.coordinator->PauseAt(p.snap().Gen));
    ASSERT_TRUE(notes_.WaitFor([&] {
      auto st = stored(key);
      return st && st->PositionMS >= 12000 && p.snap().State == playback::State::kPaused;
    }));
  }

  std::atomic<int> asked{0};
  srv_.Handle("GET", "/e1.mp3", [&asked](const testing::Request&) {
    ++asked;
    return testing::Response::Status(503);
  });
  player next(*svc_, dir_.Path(), notes_);
  next.shell->RestoreLastEpisode();
  ASSERT_EQ(next.snap().Episode.Key, key);
  ASSERT_EQ(next.snap().State, playback::State::kPaused);
  ASSERT_FALSE(next.coordinator->ResumeAt(next.snap().Gen));
  EXPECT_TRUE(plays(next, key)) << "stage " << int(next.snap().Stage);
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(PodcastsRoad, AnEndPlaysTheNextQueuedEpisode) {
  const std::string a = episode(1, 2, 440), b = episode(2, 3, 660);
  player p(*svc_, dir_.Path(), notes_);
  p.shell->QueueEpisodeLast(b);
  ASSERT_TRUE(notes_.WaitFor([&] {
    auto q = svc_->UpNext(kCtx);
    return q && q->size() == 1;
  }));
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  p.shell->PlayEpisode(a);
  ASSERT_TRUE(plays(p, a));
  // A ends and is marked played; B takes over from the queue, plays to its
  // own end and is heard last.
  ASSERT_TRUE(notes_.WaitFor([&] {
    auto sb = stored(b);
    return sb && sb->Played;
  }));
  EXPECT_TRUE(stored(a) && stored(a)->Played);
  auto q = svc_->UpNext(kCtx);
  ASSERT_THAT(q, IsOk());
  EXPECT_TRUE(q->empty());
  rec.Stop();
  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan t = testing::FindTone(heard, 48000);
  ASSERT_TRUE(t.found);
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.first + 14400), 440, 6)
      << "the first episode sounds first";
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.last - 14400, t.last - 4800), 660, 6)
      << "the queued episode sounds last";
}

}  // namespace
}  // namespace sonavel::shell
