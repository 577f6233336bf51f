// Local music end to end: a folder of generated MP3 files tagged with ID3v2.3,
// ID3v2.4 and ID3v1, scanned and tag-read by the music folder, driven by the
// controller through a host like the program's (the music folder and the
// playback coordinator's local files), played into a PulseAudio null sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/io/io.h"
#include "localmedia/folder.h"
#include "localmedia/test_media.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "plugins/localmusic/controller.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"

namespace sonavel::plugins::localmusic {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
namespace testmedia = localmedia::testmedia;
namespace fs = std::filesystem;

// Runs the local-music controller against a real folder, coordinator and audio output, then checks
// both the reported state and the recorded sound. SetUp builds and tags the files, opens the
// folder and joins the parts; the controller reaches them through Host, whose PlayAt gives the
// coordinator a function that opens the file and a callback that reports its end. Playback goes on
// while the test body runs, so state that changes later is awaited with Eventually, which tests
// its predicate before the deadline and so calls it at least once. Tones turns the recording back
// into a list of frequencies to compare with the track order.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const base::ErrorId ErrFileUnavailable{"local music file is unavailable"};

// The tones of a recording in order: the frequency of each loud 100 ms
// window, rounded to 10 Hz, runs of at least three windows kept.
std::vector<int> Tones(const std::vector<float>& stereo) {
  std::vector<int> out;
  int run = 0, last = 0;
  // A window is 4800 frames of two interleaved samples, 9600 floats; a partial window at the end
  // is left out. 20000 floats give two windows.
  for (size_t w = 0; (w + 1) * 4800 * 2 <= stereo.size(); ++w) {
    double sq = 0;
    // Only the first channel of each frame is measured.
    for (size_t i = w * 4800; i < (w + 1) * 4800; ++i) sq += double(stereo[2 * i]) * stereo[2 * i];
    int hz = 0;
    // A window with an RMS of 0.05 or less counts as silence and keeps hz at 0, which ends the
    // current run.
    if (std::sqrt(sq / 4800) > 0.05) {
      hz = static_cast<int>(
          std::lround(testing::Frequency(stereo, 48000, w * 4800, (w + 1) * 4800) / 10) * 10);
    }
    // Each window is compared with the one before it. Windows of 0, 440, 440, 440, 440 take run
    // through 0, 1, 2, 3, 4, and the tone is stored once, when run reaches 3.
    if (hz != 0 && std::abs(hz - last) <= 20) {
      if (++run == 3) out.push_back(hz);
    } else {
      run = hz != 0 ? 1 : 0;
    }
    last = hz;
  }
  return out;
}

// The program's local-music host in miniature: the open folder, the
// coordinator and the pipeline's local files.
class Host : public localmusic::Host {
 public:
  Host(std::shared_ptr<localmedia::Folder> f, playback::Coordinator& c,
       std::shared_ptr<playback::Pipeline> p)
      : folder_(std::move(f)), c_(c), p_(std::move(p)) {}

  base::Result<std::optional<std::vector<Track>>> Choose() override {
    std::vector<Track> out;
    for (const localmedia::Track& t : folder_->Tracks()) {
      out.push_back({t.ID, t.Name, t.Title, t.Artist, t.Album, t.Genre, t.HasCover});
    }
    // The optional is filled even when the folder has no tracks.
    return out;
  }
  // This is the coordinator's counter, separate from the one a Queue keeps for its moves.
  uint64_t Generation() override { return c_.Snapshot().Gen; }
  base::Error PlayAt(uint64_t gen, const Track& t, DoneFunc done) override {
    // The open function holds its own copies of the folder, the pipeline and the ID, so it does
    // not depend on this host or on `t` after PlayAt returns.
    auto folder = folder_;
    auto pipe = p_;
    std::string id = t.ID;
    playback::OpenFunc open = [folder, pipe, id](
                                  const base::Context& ctx,
                                  const playback::OpenRequest& req) -> playback::SessionResult {
      // The file is looked up when the open function runs, so a change made to the folder since
      // the scan is met here and not in PlayAt.
      base::Result<std::shared_ptr<localmedia::File>> f = folder->Open(id);
      if (!f) return base::Errorf("{}: {}", ErrFileUnavailable, f.error());
      auto s = pipe->OpenLocal(ctx, req.Gen, *f);
      if (!s) return s.error();
      return std::shared_ptr<playback::Session>(*s);
    };
    base::Error err =
        c_.PlayLocalAt(gen, t.ID, t.Display(), std::move(open), [done](uint64_t g, base::Error e) {
          if (!done) return;
          // End of file is the normal end of a track and is passed on as it is; other results are
          // put behind ErrFileUnavailable.
          if (base::Is(e, base::io::ErrEOF)) return done(g, e);
          done(g, base::Errorf("{}: {}", ErrFileUnavailable, e));
        });
    // The coordinator's stale-generation error is exchanged for this plugin's own; other errors
    // pass unchanged.
    if (base::Is(err, playback::ErrStaleGeneration)) return base::Errorf("{}", ErrStaleGeneration);
    return err;
  }

 private:
  std::shared_ptr<localmedia::Folder> folder_;
  // Held by reference: the coordinator must outlive the host.
  playback::Coordinator& c_;
  std::shared_ptr<playback::Pipeline> p_;
};

class LocalMusicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM(testmedia::kPython);
    // Three short tones, tagged three ways, and a link that the scan skips.
    ASSERT_THAT(testmedia::MakeMP3(dir_ / "a.mp3", 1.0, 440), IsOk());
    ASSERT_THAT(testmedia::MakeMP3(dir_ / "b.mp3", 1.0, 660), IsOk());
    ASSERT_THAT(testmedia::MakeMP3(dir_ / "c.mp3", 1.0, 880), IsOk());
    ASSERT_THAT(testmedia::TagID3v2(dir_ / "a.mp3", 3, {.Title = "Alpha", .Artist = "Band"}),
                IsOk());
    ASSERT_THAT(testmedia::TagID3v2(dir_ / "b.mp3", 4, {.Title = "Beta", .Artist = "Band"}),
                IsOk());
    // ID3v1 stores the genre as a number; 13 is the one the first test expects back as "Pop".
    testmedia::AppendID3v1(dir_ / "c.mp3", "Gamma", "Old Band", "", 13);
    fs::create_symlink(dir_ / "a.mp3", dir_ / "link.mp3");

    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    // Set before the pipeline and the output are made, so that they find this server and not the
    // desktop's.
    pulse_->SetEnv();
    pipe_ = playback::DefaultPipeline();
    c_ = playback::New(
        {.Open = pipe_->Opener(), .Output = std::make_shared<playback::DeviceOutput>()});
    SONAVEL_ASSERT_OK_AND_ASSIGN(folder_, localmedia::OpenFolder(dir_.Path()));
    // Without the tags the tracks would display as bare file names, and the "Band" titles in the
    // tests would not match.
    folder_->ReadTags(base::Context::Background(), nullptr);
    host_ = std::make_unique<Host>(folder_, *c_, pipe_);
    ctl_ = NewController(*host_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after SetUp was skipped or failed, when c_ may still be null.
    if (c_) c_->Close();
  }

  // Members are destroyed from the last to the first: the controller is released before the host,
  // the host before the coordinator it refers to, and the server and the folders go last.
  testing::TempDir dir_, outside_;
  std::optional<testing::PulseServer> pulse_;
  std::shared_ptr<playback::Pipeline> pipe_;
  std::unique_ptr<playback::Coordinator> c_;
  std::shared_ptr<localmedia::Folder> folder_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<Controller> ctl_;
};

TEST_F(LocalMusicE2E, FolderPlaysInOrderToTheEnd) {
  // Recording begins before Choose, which starts the first track, so the first tone is not missed.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  ASSERT_THAT(ctl_->Choose(), IsOk());
  Snapshot s = ctl_->Snapshot();
  ASSERT_EQ(s.Tracks.size(), 3u) << "the link is not listed";
  EXPECT_EQ(s.Tracks[0].Display(), "Band \u2014 Alpha");
  EXPECT_EQ(s.Tracks[1].Display(), "Band \u2014 Beta");
  EXPECT_EQ(s.Tracks[2].Display(), "Old Band \u2014 Gamma");
  EXPECT_EQ(s.Tracks[2].Genre, "Pop");
  EXPECT_TRUE(Eventually([&] { return c_->Snapshot().Title == "Band \u2014 Alpha"; }));
  EXPECT_EQ(c_->Snapshot().Kind, playback::ContentKind::kLocalTrack);

  ASSERT_TRUE(Eventually([&] {
    Snapshot now = ctl_->Snapshot();
    // Both conditions are needed: Current is already 2 while the last track still plays.
    return now.Current == 2 && !now.Active;
  })) << "the list plays to its end";
  EXPECT_FALSE(ctl_->Snapshot().Error);
  EXPECT_EQ(c_->Snapshot().Stage, playback::Stage::kIdle);
  rec.Stop();

  // The three tones in list order.
  std::vector<int> tones = Tones(testing::PulseServer::Samples(rec));
  // The steps of 220 Hz are far outside the 20 Hz tolerance of Tones, so each track starts a run
  // of its own.
  EXPECT_THAT(tones, ::testing::ElementsAre(440, 660, 880));
}

TEST_F(LocalMusicE2E, ShuffleAndASwappedFileIsRefused) {
  ctl_->SetShuffle(true);
  // A fixed answer in place of chance makes the shuffled move predictable.
  ctl_->SetRand([](int n) { return n - 1; });
  ASSERT_THAT(ctl_->Choose(), IsOk());
  EXPECT_EQ(ctl_->Snapshot().Current, 0) << "the first track starts also in shuffle mode";
  ASSERT_THAT(ctl_->Next(), IsOk());
  EXPECT_EQ(ctl_->Snapshot().Current, 2);
  ASSERT_THAT(ctl_->Previous(), IsOk());
  // Back to the track played before, not to the list neighbour, which would be 1.
  EXPECT_EQ(ctl_->Snapshot().Current, 0);

  // b.mp3 becomes a link to a file outside the folder after the scan.
  outside_.Write("secret.mp3", "outside");
  // The old file has to go first, because create_symlink fails on an existing path.
  fs::remove(dir_ / "b.mp3");
  fs::create_symlink(outside_ / "secret.mp3", dir_ / "b.mp3");
  // Select itself succeeds; the refusal comes later, through the done callback, and is awaited
  // below.
  ASSERT_THAT(ctl_->Select(1), IsOk());
  ASSERT_TRUE(Eventually([&] { return ctl_->Snapshot().Error; }));
  EXPECT_EQ(c_->Snapshot().Stage, playback::Stage::kFailed);
  EXPECT_FALSE(ctl_->Snapshot().Active);
}

}  // namespace
}  // namespace sonavel::plugins::localmusic
