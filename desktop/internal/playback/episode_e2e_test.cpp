// Podcast episodes end to end: a downloaded file and an episode streamed
// from the loopback test server with byte ranges, through the coordinator,
// the episode pipeline, the MP3 episode decoder and the PulseAudio output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "localmedia/test_media.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"

namespace sonavel::playback {
namespace {

namespace testmedia = localmedia::testmedia;

class Sink : public EpisodePositionSink {
 public:
  // Saves arrive from the saver's own task while the test reads, hence the lock here and the copy
  // returned by Saved().
  void SaveEpisodePosition(const EpisodePosition& p) override {
    std::scoped_lock lock(mu);
    saved.push_back(p);
  }
  std::vector<EpisodePosition> Saved() {
    std::scoped_lock lock(mu);
    return saved;
  }
  std::mutex mu;
  std::vector<EpisodePosition> saved;
};

class EpisodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    // Set before the output is created and before anything plays, so that the sound goes to this
    // test's own server.
    pulse_->SetEnv();
    pipe_ = DefaultPipeline();
    pipe_->EpisodeAllowPrivate = true;  // the test server is on loopback
    pipe_->EpisodeCacheDir = cache_.Path().string();
    c_ = New({.Open = pipe_->Opener(),
              .Output = std::make_shared<DeviceOutput>(),
              .OpenEpisode = pipe_->EpisodeOpener(),
              .Positions = &sink_});
  }
  void TearDown() override {
    // A skip or a failed assertion in SetUp still leads here, with no coordinator made yet.
    if (c_) c_->Close();
  }
  bool WaitStage(Stage s, std::chrono::milliseconds limit = 15s) {
    return Eventually([&] { return c_->Snapshot().Stage == s; }, limit);
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const EpisodePosition& p : sink_.Saved()) out.emplace_back(String(p.Reason));
    return out;
  }

  // Members are destroyed in reverse order, so the coordinator, declared last, goes before the
  // sink it points to and before the server and directories it uses.
  Sink sink_;
  testing::TempDir dir_, cache_;
  std::optional<testing::PulseServer> pulse_;
  std::shared_ptr<Pipeline> pipe_;
  std::unique_ptr<Coordinator> c_;
};

TEST_F(EpisodeE2E, DownloadedFilePlaysSeeksSpeedsUpAndStopsAtTheEnd) {
  std::filesystem::path file = dir_ / "episode.mp3";
  ASSERT_THAT(testmedia::MakeMP3(file, 12, 440), IsOk());
  // Recording starts before playback, so the beginning of the tone is captured too.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  Episode ep{.Key = "ep-file", .Title = "A file", .Show = "Show", .File = file.string()};
  c_->PlayEpisode(ep, 0s);
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  Snapshot s = c_->Snapshot();
  EXPECT_EQ(s.Stream.Codec, "mp3");
  EXPECT_TRUE(s.Seekable);
  EXPECT_NEAR(std::chrono::duration<double>(s.Duration).count(), 12.0, 0.1);

  // The skip comes just after the start of a 12 s file, which leaves about 6 s to play.
  ASSERT_THAT(c_->SkipAt(s.Gen, 6s), IsOk());
  EXPECT_GE(c_->Snapshot().Position, 6s);
  c_->SetRate(2.0);
  c_->SetSleepAtEnd(true);
  ASSERT_TRUE(WaitStage(Stage::kIdle, 60s));
  rec.Stop();

  // The stage can turn idle before the saver's task has delivered the last position, so the saves
  // are waited for.
  ASSERT_TRUE(Eventually([&] { return sink_.Saved().size() >= 2; }));
  std::vector<EpisodePosition> saved = sink_.Saved();
  // No periodic save is expected: what is left lasts about 3 s at double speed, well under the 10
  // s between ticks.
  EXPECT_THAT(Reasons(), ::testing::ElementsAre("seek", "end"));
  EXPECT_NEAR(std::chrono::duration<double>(saved[0].Position).count(), 6.0, 0.5);
  EXPECT_TRUE(saved[1].Ended);
  EXPECT_TRUE(saved[1].SleepStop);
  EXPECT_EQ(saved[1].Position, saved[1].Duration);
  // Consecutive numbers show that no save was made and lost between the seek and the end.
  EXPECT_EQ(saved[1].Seq, saved[0].Seq + 1);
  EXPECT_EQ(saved[1].Key, "ep-file");

  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan t = testing::FindTone(heard, 48000);
  ASSERT_TRUE(t.found);
  // Over a second of tone is needed, because the frequency check below subtracts 48000 from t.last
  // and the sizes are unsigned.
  ASSERT_GT(t.last - t.first, size_t(48000));
  // Counted in sound heard, not in time taken: a loaded machine's dropouts
  // are silence, and at the normal speed the last 6 s alone would sound 6 s.
  double sounded = double(t.last - t.first - size_t(t.gaps) * 480) / 48000;
  EXPECT_LT(sounded, 5.0) << "6 s of content at double speed";
  // The window runs from 1 s to 0.2 s before the end of the tone, inside the double-speed part.
  // Playing the samples twice as fast without a stretch would give 880 Hz.
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.last - 48000, t.last - 9600), 440, 4)
      << "at double speed the time stretch keeps the pitch";
}

// Podcast files as common tools leave them: an ID3v2.4 tag followed by zero
// padding outside the tag, and an ID3v2.3 tag directly followed by an
// ID3v2.4 tag, each before the MPEG frames of an ffmpeg-made tone.
TEST_F(EpisodeE2E, EpisodesWithPaddedOrRepeatedTagsPlay) {
  SONAVEL_SKIP_UNLESS_PROGRAM(testmedia::kPython);
  auto tagged = [&](const std::string& name, int version) -> std::string {
    std::filesystem::path f = dir_ / name;
    // EXPECT is used because ASSERT cannot return from a lambda with a result; the HasFailure
    // check below stops the test instead.
    EXPECT_THAT(testmedia::MakeMP3(f, 3, 440), IsOk());
    EXPECT_THAT(testmedia::TagID3v2(f, version, {.Title = "Episode", .Artist = "Show"}), IsOk());
    return dir_.Read(name);
  };
  auto tagLength = [](std::string_view b) {
    EXPECT_TRUE(b.starts_with("ID3"));
    // The tag's size is stored as four bytes of 7 bits each and leaves out the 10-byte header.
    // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the tag takes 267 bytes.
    return size_t(10) + (size_t(b[6] & 0x7F) << 21 | size_t(b[7] & 0x7F) << 14 |
                         size_t(b[8] & 0x7F) << 7 | size_t(b[9] & 0x7F));
  };
  const std::string v4 = tagged("v4.mp3", 4), v3 = tagged("v3.mp3", 3);
  ASSERT_FALSE(HasFailure());
  const size_t v4Tag = tagLength(v4), v3Tag = tagLength(v3);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case puts zeros between the tag and the audio, where the tag's size does not cover
  // them. The second puts the v3 tag before the complete v4 file, which still begins with its own
  // tag.
  const Case cases[] = {
      {"padded", v4.substr(0, v4Tag) + std::string(835, '\0') + v4.substr(v4Tag)},
      {"two-tags", v3.substr(0, v3Tag) + v4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path file = dir_ / (std::string(c.name) + ".mp3");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before it is played.
    std::ofstream(file, std::ios::binary) << c.bytes;
    SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
    Episode ep{.Key = c.name, .Title = c.name, .Show = "Show", .File = file.string()};
    c_->PlayEpisode(ep, 0s);
    ASSERT_TRUE(Eventually(
        [&] {
          Snapshot s = c_->Snapshot();
          // Reaching 2 s of a 3 s file shows that sound is being decoded, not merely that the file
          // was opened.
          return s.Stage == Stage::kPlaying && s.Position >= 2s;
        },
        30s))
        << String(c_->Snapshot().Err);
    EXPECT_EQ(c_->Snapshot().Stream.Codec, "mp3");
    c_->Stop();
    ASSERT_TRUE(WaitStage(Stage::kIdle));
    rec.Stop();
    std::vector<float> heard = testing::PulseServer::Samples(rec);
    testing::ToneSpan t = testing::FindTone(heard, 48000);
    ASSERT_TRUE(t.found);
    EXPECT_NEAR(testing::Frequency(heard, 48000, t.first, t.last), 440, 4);
  }
}

TEST_F(EpisodeE2E, StreamedEpisodeSeeksWithARangeRequest) {
  std::filesystem::path file = dir_ / "long.mp3";
  ASSERT_THAT(testmedia::MakeMP3(file, 60, 440), IsOk());
  const std::string bytes = dir_.Read("long.mp3");
  const size_t head = 128 << 10;
  // Declared after bytes, which the handler holds by reference, so the server is destroyed first.
  testing::TestServer srv;
  srv.Handle("GET", "/ep.mp3", [&bytes, head](const testing::Request& req) {
    // A request without a range or from byte 0 gets only the first 128 KiB for now; other ranges
    // are answered in full from the same bytes.
    if (!req.Has("Range") || req.Get("Range") == "bytes=0-") {
      // The whole file announced, its head sent, the rest held back: a far
      // seek has to ask for its bytes with a range.
      return testing::Response::Data(200, "audio/mpeg", bytes.substr(0, head))
          .Header("Accept-Ranges", "bytes")
          .Header("Content-Length", std::to_string(bytes.size()))
          .Stall()
          .Then(0ms, bytes.substr(head));
    }
    return testing::Response::Ranged(req, bytes, "audio/mpeg");
  });
  Episode ep{.Key = "ep-web",
             .Title = "Streamed",
             .Show = "Show",
             .URL = srv.Url("/ep.mp3"),
             .Duration = 60s};
  c_->PlayEpisode(ep, 0s);
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  uint64_t g = c_->Snapshot().Gen;
  // A seek sent for an earlier generation (a slider built before the
  // episode started) is dropped.
  base::Duration before = c_->Snapshot().Position;
  EXPECT_TRUE(base::Is(c_->SeekAt(g - 1, 50s), ErrStaleGeneration));
  // Had the stale seek been obeyed, the position would be near 50 s, far beyond this limit.
  EXPECT_LT(c_->Snapshot().Position, before + 10s);
  ASSERT_THAT(c_->SeekAt(g, 50s), IsOk());
  ASSERT_TRUE(Eventually([&] {
    for (const testing::Request& r : srv.Requests()) {
      std::string range = r.Get("Range");
      // The initial request may itself be "bytes=0-", so only a different range proves that the
      // seek asked for its own bytes.
      if (range.starts_with("bytes=") && range != "bytes=0-") return true;
    }
    return false;
  })) << "no range request";
  // The position shows the target of 50 s while the seek is still pending, so only a later value
  // proves that sound from the new place is playing.
  ASSERT_TRUE(Eventually([&] { return c_->Snapshot().Position >= 51s; }))
      << "plays on after the seek";
  EXPECT_EQ(c_->Snapshot().Stage, Stage::kPlaying);
  c_->Stop();
  // The stop is saved by a separate task, so its arrival is waited for before the order is
  // checked.
  ASSERT_TRUE(Eventually([&] { return sink_.Saved().size() >= 2; }));
  EXPECT_THAT(Reasons(), ::testing::ElementsAre("seek", "stop"));
  EXPECT_GE(sink_.Saved()[1].Position, 51s);
  EXPECT_TRUE(std::filesystem::is_empty(cache_.Path())) << "the download's file is removed";
}

}  // namespace
}  // namespace sonavel::playback
