// The local-music host over the real folder scanner and playback
// coordinator: ffmpeg-made MP3 folders (tags written by ffmpeg, one front
// cover by python3-mutagen), the setting "localMusic" in a real library
// store, playback into a PulseAudio null sink.

#include "shell/composition/localmusic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/io/io.h"
#include "localmedia/test_media.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::composition {
namespace {

namespace fs = std::filesystem;
namespace localmusic = plugins::localmusic;
namespace testmedia = localmedia::testmedia;
using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Track = localmusic::Track;

// `seconds` of a tone at `hz` with an ID3v2.3 title and artist.
base::Result<void> MakeTagged(const fs::path& path, int hz, double seconds,
                              const std::string& title, const std::string& artist) {
  // "-nostdin" and "-y" keep ffmpeg from waiting for an answer: it reads no input from the test's
  // terminal and overwrites an existing output without asking.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (std::string& a : testing::SineMP3Args(hz, seconds)) argv.push_back(std::move(a));
  // Without the ID3v1 block the title and artist sit in the ID3v2 tag alone, so a track that comes
  // back tagged proves that this tag was read.
  for (std::string a :
       std::vector<std::string>{"-id3v2_version", "3", "-write_id3v1", "0", "-metadata",
                                "title=" + title, "-metadata", "artist=" + artist}) {
    argv.push_back(std::move(a));
  }
  // The output path has to be last, because ffmpeg applies options to the file that follows them.
  argv.push_back(path.string());
  SONAVEL_ASSIGN_OR_RETURN(testing::ProgramResult r,
                           testing::RunProgram({.argv = std::move(argv)}));
  // A program that ran and failed is still a successful RunProgram, so the exit code needs its own
  // check; ffmpeg's stderr becomes the error text.
  if (r.exitCode != 0) return base::Error::New("ffmpeg: " + r.err);
  return base::Ok();
}

// A folder of `n` tagged copies of one short file, "t00.mp3"….
void MakeFolder(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const fs::path first = dir / "t00.mp3";
  ASSERT_THAT(MakeTagged(first, 440, 0.2, "Song", "Band"), IsOk());
  for (int i = 1; i < n; ++i) {
    // The zero keeps name order equal to number order: 9 gives "t09.mp3" and 10 gives "t10.mp3".
    // The tests that index into the track list depend on this up to their 60 files. Copying also
    // carries the tags along, so ffmpeg runs once per folder.
    fs::copy_file(first, dir / ((i < 10 ? "t0" : "t") + std::to_string(i) + ".mp3"));
  }
}

// Counts the tracks whose title has been read. The files made by MakeFolder all carry a title, so
// an empty one means that the scan has not reached the track yet, and the count shows how far it
// has come.
size_t Tagged(const std::vector<Track>& tracks) {
  size_t n = 0;
  for (const Track& t : tracks) n += !t.Title.empty();
  return n;
}

class MemorySettings final : public SettingsPort {
 public:
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::optional<std::string> Setting(std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> values;
};

// Gives each test its own temporary folder, playback pipeline and coordinator, and one host at a
// time over them. Tests pick the host by how its scan tasks should run: Inline for a fixed order,
// Tasked for the host's own way. Tests that depend on playback progress block in WaitFor, which
// Notice wakes.
class LocalMusicHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    pipe_ = playback::DefaultPipeline();
    coordinator_ = playback::New({.Open = pipe_->Opener(),
                                  .Output = std::make_shared<playback::DeviceOutput>(),
                                  .Notify = [this] { Notice(); }});
  }
  void TearDown() override {
    // The host goes first because it was built on the coordinator that is closed next. The null
    // check matters when ffmpeg is missing: GoogleTest runs TearDown after a skipped SetUp too,
    // and coordinator_ was then never set.
    host_.reset();
    if (coordinator_) coordinator_->Close();
  }
  // A host whose scan tasks run at once, on the opening thread.
  LocalMusicHost& Inline(FolderChooser choose = {}) {
    // Replaces the fixture's host, so a reference from an earlier Inline or Tasked call is dead
    // afterwards. The new host is built before the old one is destroyed, and settings and handlers
    // have to be set again on it.
    host_ =
        std::make_unique<LocalMusicHost>(std::move(choose), coordinator_, pipe_,
                                         [](std::string_view, std::function<void()> fn) { fn(); });
    return *host_;
  }
  LocalMusicHost& Tasked(FolderChooser choose = {}) {
    // With no runner passed, the constructor's default one carries the scan tasks.
    host_ = std::make_unique<LocalMusicHost>(std::move(choose), coordinator_, pipe_);
    return *host_;
  }
  void Notice() {
    std::scoped_lock lock(mu_);
    // A counter, not a flag, lets a waiter tell that something changed since it last looked,
    // however many notices came in between.
    ++notices_;
    cv_.notify_all();
  }
  // Waits for `pred` between change notices. The predicate runs without mu_:
  // notices come from threads that may hold the controller's lock, which
  // the predicate takes too.
  bool WaitFor(const std::function<bool()>& pred) {
    for (;;) {
      uint64_t seen;
      {
        // The count is taken before the predicate runs. If it reads 4 and a notice raises it to 5
        // while the predicate is still looking, the wait below sees 5 != 4 and returns at once;
        // read afterwards, that change would be slept through.
        std::scoped_lock lock(mu_);
        seen = notices_;
      }
      if (pred()) return true;
      std::unique_lock lock(mu_);
      // A safety net for a broken peer, not a timing expectation.
      if (!cv_.wait_for(lock, 30s, [&] { return notices_ != seen; })) {
        // Even the last look after the timeout runs without mu_, for the same lock order.
        lock.unlock();
        return pred();
      }
    }
  }

  // Declared first and so destroyed last, after the host and coordinator that work with files
  // inside it.
  testing::TempDir dir_;
  std::shared_ptr<playback::Pipeline> pipe_;
  std::shared_ptr<playback::Coordinator> coordinator_;
  std::unique_ptr<LocalMusicHost> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;  // guarded by mu_
};

// Ten files fit within the 25 that the opening itself tags, so the returned list is complete and
// no later report follows.
TEST_F(LocalMusicHostTest, TenFilesOpenTaggedAndTheScanHasNothingLeft) {
  MakeFolder(dir_ / "ten", 10);
  LocalMusicHost& host = Inline();
  int calls = 0;
  // The handler has to be in place before OpenFolder: with the inline runner, a scan would report
  // from inside that call.
  host.SetTagsHandler([&](std::vector<Track>) { ++calls; });
  auto tracks = host.OpenFolder((dir_ / "ten").string());
  ASSERT_THAT(tracks, IsOk());
  ASSERT_EQ(tracks->size(), 10u);
  EXPECT_EQ(Tagged(*tracks), 10u);
  EXPECT_EQ((*tracks)[0].Title, "Song");
  EXPECT_EQ((*tracks)[0].Artist, "Band");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(host.Folder(), (dir_ / "ten").string());
}

// The opening tags 25 files and leaves 35 to the scan task, which reports when 50 are tagged and
// once more at the end with 60.
TEST_F(LocalMusicHostTest, SixtyFilesTagTwentyFiveThenFiftyThenSixty) {
  MakeFolder(dir_ / "sixty", 60);
  LocalMusicHost& host = Inline();
  std::vector<size_t> seen;
  host.SetTagsHandler([&](std::vector<Track> all) {
    // Each report carries the whole folder, not just the newly tagged tracks, so a receiver can
    // replace its list.
    EXPECT_EQ(all.size(), 60u);
    seen.push_back(Tagged(all));
  });
  auto tracks = host.OpenFolder((dir_ / "sixty").string());
  ASSERT_THAT(tracks, IsOk());
  ASSERT_EQ(tracks->size(), 60u);
  EXPECT_EQ(Tagged(*tracks), 25u);
  // Index 24 is the last of the 25 tagged by the opening and index 25 the first one left, which
  // shows that tags are read in list order.
  EXPECT_FALSE((*tracks)[24].Title.empty());
  EXPECT_TRUE((*tracks)[25].Title.empty());
  // No wait is needed, since both reports were made before OpenFolder returned.
  EXPECT_THAT(seen, ElementsAre(50u, 60u));
}

// Thirty files are five more than an opening tags by itself, so each folder needs a scan task.
// Holding those tasks lets the test see that the second one is not started until the first has
// ended.
TEST_F(LocalMusicHostTest, ASecondFolderWaitsForTheFirstScan) {
  MakeFolder(dir_ / "a", 30);
  MakeFolder(dir_ / "b", 30);
  // The scan tasks are held, to run when the test says.
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void()>>> held;
  std::vector<std::string> order;
  host_ = std::make_unique<LocalMusicHost>(
      FolderChooser{}, coordinator_, pipe_, [&](std::string_view name, std::function<void()> fn) {
        // The runner is called from the test thread for folder a and from the second thread for
        // folder b, so held and order need the lock.
        std::scoped_lock lock(mu);
        // The number is the task's index in held, taken before it is added: the first start is
        // "start 0".
        order.push_back("start " + std::to_string(held.size()));
        held.emplace_back(std::string(name), std::move(fn));
      });
  LocalMusicHost& host = *host_;
  std::vector<std::string> handled;
  host.SetTagsHandler([&](std::vector<Track> all) {
    std::scoped_lock lock(mu);
    handled.push_back(all.empty() ? "" : all[0].ID);
  });
  ASSERT_THAT(host.OpenFolder((dir_ / "a").string()), IsOk());
  std::function<void()> first;
  {
    std::scoped_lock lock(mu);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, "localmusic.tags");
    // A copy, because the second opening appends to held and may move its elements. It also lets
    // the task run without mu, which the tags handler locks.
    first = held[0].second;
  }
  // Needs its own thread: this OpenFolder blocks until the first task has run, and the test thread
  // is the one that runs it.
  std::thread second([&] { ASSERT_THAT(host.OpenFolder((dir_ / "b").string()), IsOk()); });
  // The second folder is in place (the first scan cancelled with the swap);
  // its opening now waits for the first scan's task to end.
  while (host.Folder() != (dir_ / "b").string()) std::this_thread::yield();
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(held.size(), 1u) << "the second scan must not start before the first ended";
    // Noted before the task is called. From that call on, the second opening may go ahead and add
    // "start 1" at any moment.
    order.push_back("first ran");
  }
  first();
  // Once the opening has returned, its task is in held and can be read as held[1].
  second.join();
  std::function<void()> next;
  {
    std::scoped_lock lock(mu);
    EXPECT_THAT(order, ElementsAre("start 0", "first ran", "start 1"));
    EXPECT_THAT(handled, IsEmpty()) << "a cancelled scan reports nothing";
    ASSERT_EQ(held.size(), 2u);
    next = held[1].second;
  }
  // The second scan reads the rest of its folder (Close waits for it).
  next();
  std::scoped_lock lock(mu);
  // One report, from folder b: its 30 files end before the count of 50 that would bring an earlier
  // one.
  EXPECT_EQ(handled.size(), 1u);
}

// Successive hosts share one store, so whatever a later host restores must have come through the
// "localMusic" setting.
TEST_F(LocalMusicHostTest, SaveAndRestoreThroughTheStore) {
  MakeFolder(dir_ / "music", 3);
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  const std::string folder = (dir_ / "music").string();
  {
    LocalMusicHost& host = Inline();
    host.SetSettings(NewStoreSettings(store));
    // The setting is built around the folder path, so a save without an open folder has nothing to
    // write.
    host.Save({.Current = "t01.mp3"});
    EXPECT_FALSE(store->Setting("localMusic")) << "nothing before a folder";
    ASSERT_THAT(host.OpenFolder(folder), IsOk());
    host.Save({.Current = "", .Shuffle = true});
    // Compared as exact text, which fixes the member order and shows that an empty Current leaves
    // "cur" out. The path is inserted as it is, so it must hold no character that JSON escapes.
    EXPECT_EQ(store->Setting("localMusic"), "{\"v\":1,\"dir\":\"" + folder + "\",\"shuf\":true}");
    host.Save({.Current = "t01.mp3", .Shuffle = true});
    EXPECT_EQ(store->Setting("localMusic"),
              "{\"v\":1,\"dir\":\"" + folder + "\",\"cur\":\"t01.mp3\",\"shuf\":true}");
    // Too long to keep: the previous value stays.
    host.Save({.Current = std::string(5000, 'x')});
    EXPECT_EQ(store->Setting("localMusic"),
              "{\"v\":1,\"dir\":\"" + folder + "\",\"cur\":\"t01.mp3\",\"shuf\":true}");
  }
  {
    LocalMusicHost& host = Inline();
    host.SetSettings(NewStoreSettings(store));
    auto restored = host.Restore();
    ASSERT_THAT(restored, IsOk());
    // Tracks is optional: unset means that there was nothing to restore, which differs from a
    // folder without tracks.
    ASSERT_TRUE(restored->Tracks);
    EXPECT_EQ(restored->Tracks->size(), 3u);
    EXPECT_EQ(restored->State.Current, "t01.mp3");
    EXPECT_TRUE(restored->State.Shuffle);
    EXPECT_EQ(host.Folder(), folder);
  }
  // In turn: another version, an empty path, a folder that does not exist, text that is not JSON,
  // and JSON that is not an object. Each one restores to an empty state without an error.
  const std::string others[] = {
      "{\"v\":2,\"dir\":\"" + folder + "\"}",
      "{\"v\":1,\"dir\":\"\"}",
      "{\"v\":1,\"dir\":\"" + (dir_ / "gone").string() + "\"}",
      "not json",
      "[1,2]",
  };
  for (const std::string& value : others) {
    ASSERT_THAT(store->SetSetting("localMusic", value), IsOk());
    // A fresh host each round, so an empty Folder() below is the result of this value and not left
    // from the one before.
    LocalMusicHost& host = Inline();
    host.SetSettings(NewStoreSettings(store));
    auto restored = host.Restore();
    ASSERT_THAT(restored, IsOk()) << value;
    EXPECT_FALSE(restored->Tracks) << value;
    EXPECT_EQ(restored->State.Current, "") << value;
    EXPECT_EQ(host.Folder(), "") << value;
  }
  // Foreign members and other letter cases are read as the format allows.
  ASSERT_THAT(store->SetSetting("localMusic", "{\"V\":1,\"Dir\":\"" + folder +
                                                  "\",\"x\":[],\"cur\":\"t02.mp3\"}"),
              IsOk());
  LocalMusicHost& host = Inline();
  auto restored = host.Restore();
  ASSERT_THAT(restored, IsOk());
  EXPECT_FALSE(restored->Tracks) << "no settings port: nothing";
  host.SetSettings(NewStoreSettings(store));
  restored = host.Restore();
  ASSERT_TRUE(restored->Tracks);
  EXPECT_EQ(restored->State.Current, "t02.mp3");
  // A missing "shuf" reads as off.
  EXPECT_FALSE(restored->State.Shuffle);
}

TEST_F(LocalMusicHostTest, CoversAndChoosing) {
  // Only this test writes a cover, so a machine without Python still runs the others.
  SONAVEL_SKIP_UNLESS_PROGRAM(testmedia::kPython);
  fs::create_directories(dir_ / "art");
  ASSERT_THAT(MakeTagged(dir_ / "art" / "a.mp3", 440, 0.2, "Plain", "Band"), IsOk());
  ASSERT_THAT(testmedia::MakeMP3(dir_ / "art" / "b.mp3", 0.2, 660), IsOk());
  // The PNG signature and 64 filler bytes, not a picture that could be decoded. That is enough
  // here, since the test compares the bytes and the type. The explicit length 8 covers the
  // signature exactly.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01');
  ASSERT_THAT(testmedia::TagID3v2(dir_ / "art" / "b.mp3", 3,
                                  {.Title = "Pictured", .Artist = "Band", .CoverPNG = png}),
              IsOk());

  int asked = 0;
  // The chooser returns this variable by reference capture, so assigning to it scripts the next
  // Choose. The starting value, a success without a path, stands for a cancelled dialog.
  base::Result<std::optional<std::string>> answer = std::optional<std::string>();
  LocalMusicHost& host = Inline([&]() -> base::Result<std::optional<std::string>> {
    ++asked;
    return answer;
  });
  EXPECT_THAT(host.Cover("anything"), ErrorIs(ErrFolderUnavailable));
  // Cancelled: nothing, no error.
  auto chosen = host.Choose();
  ASSERT_THAT(chosen, IsOk());
  EXPECT_FALSE(*chosen);
  // A failing chooser, and a folder that does not open.
  answer = base::Error::New("portal: gone");
  EXPECT_THAT(host.Choose(), ErrorIs(ErrFolderUnavailable));
  answer = std::optional<std::string>((dir_ / "missing").string());
  EXPECT_THAT(host.Choose(), ErrorIs(ErrFolderUnavailable));
  // Neither failure left a folder behind, not even the path that was tried.
  EXPECT_EQ(host.Folder(), "");
  answer = std::optional<std::string>((dir_ / "art").string());
  chosen = host.Choose();
  ASSERT_THAT(chosen, IsOk());
  ASSERT_TRUE(*chosen);
  ASSERT_EQ((*chosen)->size(), 2u);
  // Cancelled, failed, missing folder and good folder: one question for each Choose.
  EXPECT_EQ(asked, 4);
  // Name order puts a.mp3 first and b.mp3 second. Both references point into chosen, which must
  // not be assigned again while they are used.
  const Track& plain = (**chosen)[0];
  const Track& pictured = (**chosen)[1];
  EXPECT_TRUE(pictured.HasCover);
  auto cover = host.Cover(pictured.ID);
  ASSERT_THAT(cover, IsOk());
  EXPECT_EQ(cover->Bytes, png);
  EXPECT_EQ(cover->MIME, "image/png");
  // A track without a picture gives a different error from a closed or unopened folder, so a
  // caller can tell the two apart.
  EXPECT_THAT(host.Cover(plain.ID), ErrorIs(localmedia::ErrNoCover));
  ASSERT_THAT(host.Close(), IsOk());
  EXPECT_THAT(host.Cover(pictured.ID), ErrorIs(ErrFolderUnavailable));
  EXPECT_EQ(host.Folder(), (dir_ / "art").string()) << "the path outlives Close";
}

// Covers the refused generation, a file that vanishes after the scan, and then real playback in
// which the controller moves from the first track to the second.
TEST_F(LocalMusicHostTest, PlaysToTheNullSinkAndAdvances) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  auto pulse = testing::PulseServer::Start();
  if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
  pulse->SetEnv();
  fs::create_directories(dir_ / "play");
  ASSERT_THAT(MakeTagged(dir_ / "play" / "a.mp3", 440, 1.0, "First", "Band"), IsOk());
  ASSERT_THAT(MakeTagged(dir_ / "play" / "b.mp3", 880, 1.0, "Second", "Band"), IsOk());
  ASSERT_THAT(MakeTagged(dir_ / "play" / "c.mp3", 660, 1.0, "Third", "Band"), IsOk());
  LocalMusicHost& host = Tasked();
  std::shared_ptr<localmusic::Controller> controller =
      localmusic::NewController(host, [this] { Notice(); });
  auto tracks = host.OpenFolder((dir_ / "play").string());
  ASSERT_THAT(tracks, IsOk());

  // An old generation is refused and changes nothing.
  uint64_t gen = host.Generation();
  // The generation is refused before playback starts, so no end callback is needed here.
  EXPECT_THAT(host.PlayAt(gen + 7, (*tracks)[0], nullptr), ErrorIs(localmusic::ErrStaleGeneration));

  // A file removed after the scan: the open fails and the end report says so.
  fs::remove(dir_ / "play" / "c.mp3");
  // A promise can be set once, so this also relies on a single end report for the track.
  std::promise<base::Error> removed;
  // PlayAt succeeds although the file is gone. The failure arrives later, through the end
  // callback, as ErrFileUnavailable.
  ASSERT_THAT(host.PlayAt(host.Generation(), (*tracks)[2],
                          [&](uint64_t, base::Error err) { removed.set_value(err); }),
              IsOk());
  std::future<base::Error> ended = removed.get_future();
  // A safety net for a broken peer, not a timing expectation.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the end report never came";
  EXPECT_THAT(ended.get(), ErrorIs(ErrFileUnavailable));

  // Recording starts before playback so that the beginning of the first track is not missed.
  auto rec = pulse->Record();
  ASSERT_THAT(rec, IsOk());
  ASSERT_THAT(controller->PlayFile((dir_ / "play").string(), "a.mp3"), IsOk());
  // The first track plays to its end and the controller moves to the next.
  EXPECT_TRUE(WaitFor([&] { return controller->Snapshot().Current == 1; }))
      << "never advanced; current " << controller->Snapshot().Current;
  // Counts samples louder than 0.05, so silence from the idle sink does not bring the total nearer
  // to 48000.
  std::vector<float> heard =
      testing::PulseServer::WaitForSamples(*rec, [](const std::vector<float>& s) {
        size_t loud = 0;
        for (float x : s) loud += std::fabs(x) > 0.05f;
        return loud >= 48000;
      });
  size_t loud = 0;
  for (float x : heard) loud += std::fabs(x) > 0.05f;
  EXPECT_GE(loud, 48000u);
  rec->Stop();
  // The title is artist, em dash, track title. "Second" shows that the coordinator, and not just
  // the controller's index, moved on to b.mp3.
  EXPECT_EQ(coordinator_->Snapshot().Title, "Band \u2014 Second");
}

}  // namespace
}  // namespace sonavel::shell::composition
