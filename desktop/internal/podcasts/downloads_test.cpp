/*
 * Drives the podcast Service's download commands against a fake server, a real folder and a real
 * database, and ends with tests of the HTTP client and transport used without the Service. A
 * typical test scripts the fake's next media answers, issues a command, then waits, either on
 * Progress for bytes that reached the disk or on recorded events for a row to reach a state. After
 * that it compares the row, the files and the requests the fake saw. Faults have to be scripted
 * before the command that is to meet them, and the request log is cleared where an earlier
 * transfer would distort a count.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "playback/pipeline.h"
#include "podcasts/service.h"
#include "podcasts/test_util.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::podcasts {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using testutil::kCtx;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// failed comparison and not as an exception.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Partial files that tell the test how far they got.
class Progress {
 public:
  // The opener and the files it makes hold a bare pointer to this object, so they can be used only
  // while it lives. Files are really opened on disk, with the caller's flags, which lets tests
  // check sizes and contents.
  OpenPartFunc Opener() {
    return [this](const std::string& path, int flags,
                  mode_t perm) -> base::Result<std::unique_ptr<PartFile>> {
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
      if (fd < 0) return base::Error::New("open failed");
      return std::unique_ptr<PartFile>(new File(this, path, fd));
    };
  }
  // Forgets what was written so far.
  void Reset() {
    // Counts add up per path and survive a finished transfer. A test that waits for a second batch
    // has to clear them first, or the old counts would satisfy the wait.
    std::scoped_lock lock(mu_);
    written_.clear();
  }
  // Waits (30 s of real time at most) until `n` files got `bytes` each.
  bool WaitFor(size_t n, int64_t bytes) {
    // Returns false when the time runs out. With counts of 1000, 1000 and 400, WaitFor(3, 1000)
    // finds two files done and goes on waiting.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      size_t done = 0;
      // The comparison adds 0 or 1, so this counts files and not bytes.
      for (const auto& [path, got] : written_) done += got >= bytes;
      return done >= n;
    });
  }

 private:
  class File final : public PartFile {
   public:
    File(Progress* p, std::string path, int fd) : p_(p), path_(std::move(path)), fd_(fd) {}
    // Closes the descriptor if the owner did not. After an explicit Close this does nothing.
    ~File() override { base::Ignore(Close()); }
    base::Result<void> Write(std::string_view data) override {
      // A short write counts as a failure too, and then nothing is added to the count.
      if (::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        return base::Error::New("write failed");
      }
      // The count rises after the write has succeeded, so a test woken by it finds those bytes in
      // the file already.
      std::scoped_lock lock(p_->mu_);
      p_->written_[path_] += static_cast<int64_t>(data.size());
      p_->cv_.notify_all();
      return base::Ok();
    }
    base::Result<void> Close() override {
      if (fd_ >= 0) ::close(fd_);
      // The -1 makes a second Close harmless. Without it the destructor could close a descriptor
      // number that has since been given to another file.
      fd_ = -1;
      return base::Ok();
    }

   private:
    Progress* p_;
    std::string path_;
    int fd_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> written_;  // guarded by mu_
};

// Each test starts with one followed show of five episodes, one per audio format, whose keys are
// in eps_. A test may call Restart again to change the configuration, which also fills show_ and
// eps_ anew.
class DownloadsTest : public testutil::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Restart();
  }
  // A fresh Service over the same database, with the progress seam.
  void Restart(const std::function<void(Config&)>& tweak = nullptr) {
    Start([&](Config& c) {
      // The opener is set before the tweak runs, so a test can still replace it.
      c.Downloads.openPart = progress_.Opener();
      if (tweak) tweak(c);
    });
    show_ = Follow("guid");
    eps_.clear();
    auto rows = service_->ShowEpisodes(kCtx, show_, store::FilterAll, 0, 0);
    ASSERT_THAT(rows, IsOk());
    for (const auto& r : *rows) {
      // The map key is what follows the last dot, so a URL ending in ".m4a" gives "m4a". Two
      // episodes with the same ending would share one entry, which the size check below would
      // reveal.
      eps_[r.Ep.EnclosureURL.substr(r.Ep.EnclosureURL.rfind('.') + 1)] = r.Ep.EpisodeKey;
    }
    ASSERT_EQ(eps_.size(), 5u);
    rec_.Clear();
  }
  // Adds an episode in `format` (any of the fake's, "html" and "damaged" too); its key.
  std::string AddEpisodeOf(const std::string& format) {
    // The episode exists for the Service only after the refresh. The key is then taken from the
    // first row listed, which relies on the newly added episode coming first.
    svc_->Podcasts().AddEpisode("guid", {.format = format});
    EXPECT_THAT(service_->RefreshShow(kCtx, show_), IsOk());
    auto rows = service_->ShowEpisodes(kCtx, show_, store::FilterAll, 1, 0);
    return rows.value().front().Ep.EpisodeKey;
  }

  // A lookup error fails the test and reads as no row. Callers that dereference the result need
  // the row to exist.
  std::optional<store::Download> Row(const std::string& key) {
    auto d = service_->GetDownload(kCtx, key);
    EXPECT_THAT(d, IsOk());
    return d.value_or(std::nullopt);
  }
  // Waits until the row satisfies `pred` (every row write is followed by an event).
  bool WaitRow(const std::string& key, const std::function<bool(const store::Download&)>& pred) {
    // The event itself is ignored and the row is read afresh from the database. A missing row or a
    // failed read counts as not there yet.
    return rec_.WaitFor([&](const auto&) {
      auto d = db_->GetDownload(kCtx, key);
      return d && *d && pred(**d);
    });
  }
  bool WaitState(const std::string& key, const std::string& state) {
    return WaitRow(key, [&](const store::Download& d) { return d.State == state; });
  }
  bool WaitGone(const std::string& key) {
    // Needs a successful read that finds no row, so a database error is not mistaken for a
    // deletion.
    return rec_.WaitFor([&](const auto&) {
      auto d = db_->GetDownload(kCtx, key);
      return d && !*d;
    });
  }
  fs::path Folder() const { return dir_.Path() / "Downloads"; }
  fs::path Part(const std::string& key) const { return Folder() / (key + ".part"); }
  std::vector<fake::Exchange> Media() { return svc_->Requests("media"); }
  // A failed row with a partial file of `bytes` of `data` (or junk).
  void MakePartial(const std::string& key, size_t bytes, std::string_view data = {}) {
    fs::create_directories(Folder());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the row that describes them is stored.
    std::ofstream(Part(key), std::ios::binary)
        << (data.empty() ? std::string(bytes, 'j') : std::string(data.substr(0, bytes)));
    // The error "cancelled" is one that the table of resumed transfers never expects, so a wait on
    // state and error cannot be met by this row.
    store::Download d{key, show_, "failed", int64_t(bytes), 0, "", 0, "cancelled", 1};
    ASSERT_THAT(db_->UpsertDownload(kCtx, d), IsOk());
  }

  Progress progress_;
  std::string show_;
  std::map<std::string, std::string> eps_;  // format to episode key
};

// Heads with NUL bytes need an explicit length, as a plain literal would end at the first NUL: 4 +
// 8 = 12 for the m4a one. That literal is also split in two, because the "f" of "ftyp" would
// otherwise be read as another hex digit of \x20.
TEST(SniffTest, Table) {
  // The two Ogg heads with "OpusHead" differ in its offset: 4 + 24 = 28 is found, 4 + 130 = 134 is
  // not and leaves plain "ogg". After a leading 0xFF the second byte decides, and 0xFF alone gives
  // no answer.
  struct Case {
    std::string head, want;
  } cases[] = {
      {"ID3\x04", "mp3"},
      {std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "m4a"},
      {"OggS" + std::string(24, '\0') + "OpusHead", "opus"},
      {"OggS" + std::string(24, '\0') + "\x01vorbis", "ogg"},
      {"OggS" + std::string(130, '\0') + "OpusHead", "ogg"},  // beyond the first 128 bytes
      {"\xFF\xF1\x50\x80", "aac"},
      {"\xFF\xF9\x50\x80", "aac"},
      {"\xFF\xFB\x90\x64", "mp3"},
      {"\xFF\xE3\x18\xC4", "mp3"},
      {"\xFF\xD8\xFF", ""},
      {"<!DOCTYPE html>", ""},
      {"", ""},
      {"\xFF", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sniffAudio(c.head), c.want) << ::testing::PrintToString(c.head);
  // The hand-made heads above are backed by the fake's own files, each cut to its first 1024
  // bytes.
  for (const char* f : {"mp3", "m4a", "aac", "ogg", "opus"}) {
    std::string_view bytes = fake::Podcasts::Media(std::string("tone.") + f);
    EXPECT_EQ(sniffAudio(bytes.substr(0, 1024)), f);
  }
}

TEST_F(DownloadsTest, EveryFormatFinishesUnderItsOwnExtension) {
  // All five are requested before the first wait, so with three running at once some have to pass
  // through the queue.
  for (const auto& [format, key] : eps_) ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  for (const auto& [format, key] : eps_) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(WaitState(key, "downloaded"));
    auto d = *Row(key);
    const std::string_view media = fake::Podcasts::Media("tone." + format);
    EXPECT_EQ(d.FileName, key + "." + format);
    EXPECT_EQ(d.BytesDone, static_cast<int64_t>(media.size()));
    // The total has to agree with the bytes received once the download is finished.
    EXPECT_EQ(d.BytesTotal, d.BytesDone);
    EXPECT_GT(d.ValidatedAt, 0);
    EXPECT_EQ(service_->FilePath(kCtx, key), (Folder() / d.FileName).string());
    EXPECT_EQ(ReadAll(Folder() / d.FileName), media);
    EXPECT_FALSE(fs::exists(Part(key)));
  }
  // The folder has to be 0700: full access for the owner and none for group or others. The mask
  // drops special bits from the comparison.
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto rows,
                               service_->ShowEpisodes(kCtx, show_, store::FilterDownloaded, 0, 0));
  EXPECT_EQ(rows.size(), 5u);
  // Asking again for a finished one starts nothing.
  svc_->ClearRequests();
  ASSERT_THAT(service_->Download(kCtx, eps_["mp3"]), IsOk());
  EXPECT_TRUE(Media().empty());
}

TEST_F(DownloadsTest, ThreeRunAtOnceAndAFourthWaits) {
  // Three faults for three slots: each holds its transfer at 1000 bytes and so keeps the slot
  // taken. The fourth download has no fault and would finish if it were started too early.
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000), 3), IsOk());
  const std::vector<std::string> order = {eps_["mp3"], eps_["m4a"], eps_["aac"], eps_["ogg"]};
  for (const std::string& k : order) ASSERT_THAT(service_->Download(kCtx, k), IsOk());
  // Once three transfers have written their bytes, all the slots are known to be taken, and the
  // fourth row's "queued" is no longer a matter of timing.
  ASSERT_TRUE(progress_.WaitFor(3, 1000));
  EXPECT_EQ(Row(order[3])->State, "queued");
  EXPECT_EQ(Media().size(), 3u);
  // Asking again for a running or a queued one changes nothing.
  ASSERT_THAT(service_->Download(kCtx, order[0]), IsOk());
  ASSERT_THAT(service_->Download(kCtx, order[3]), IsOk());
  ASSERT_THAT(service_->ResumeDownload(kCtx, order[3]), IsOk());
  EXPECT_EQ(Row(order[0])->State, "downloading");
  EXPECT_EQ(Row(order[3])->State, "queued");
  EXPECT_EQ(Media().size(), 3u);

  // That the client has 1000 bytes does not prove that the server has reached its stall. Waiting
  // for the stalls first makes the count returned by Release reliable.
  ASSERT_THAT(svc_->WaitForStalls(3, 30s), IsOk());
  EXPECT_EQ(svc_->Release(), 3u);
  for (const std::string& k : order) ASSERT_TRUE(WaitState(k, "downloaded")) << k;
  // Three stalled transfers and the fourth make four requests, so the repeated commands above
  // added none.
  EXPECT_EQ(Media().size(), 4u);
}

TEST_F(DownloadsTest, PauseKeepsTheBytesAndResumeAsksForTheRest) {
  const std::string key = eps_["m4a"];
  // The stall fixes the point of the pause at exactly 1000 bytes, which makes the later Range
  // header predictable.
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000)), IsOk());
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(progress_.WaitFor(1, 1000));
  ASSERT_THAT(service_->PauseDownload(kCtx, key), IsOk());
  // The pause command may return before the transfer has stopped, so the byte counts are read only
  // after the row says "paused".
  ASSERT_TRUE(WaitState(key, "paused"));
  EXPECT_EQ(Row(key)->BytesDone, 1000);
  EXPECT_EQ(fs::file_size(Part(key)), 1000u);
  svc_->Release();

  ASSERT_THAT(service_->ResumeDownload(kCtx, key), IsOk());
  ASSERT_TRUE(WaitState(key, "downloaded"));
  auto media = Media();
  ASSERT_EQ(media.size(), 2u);
  // The 1000 bytes kept are offsets 0 to 999, so the rest begins at 1000.
  EXPECT_EQ(media[1].request.Get("Range"), "bytes=1000-");
  EXPECT_EQ(media[1].status, 206);
  // Comparing the whole file shows that the second part was joined without a gap or an overlap.
  EXPECT_EQ(ReadAll(Folder() / Row(key)->FileName), fake::Podcasts::Media("tone.m4a"));
}

TEST_F(DownloadsTest, CancellingARunningTransferDropsItsRowAndFile) {
  const std::string key = eps_["mp3"];
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000)), IsOk());
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(progress_.WaitFor(1, 1000));
  ASSERT_THAT(service_->CancelDownload(kCtx, key), IsOk());
  // The wait comes first because the running transfer has to wind down. By the time the row is
  // gone the partial file must be gone as well.
  ASSERT_TRUE(WaitGone(key));
  EXPECT_FALSE(fs::exists(Part(key)));
}

TEST_F(DownloadsTest, ResumedTransfersAndTheAnswersTheyGet) {
  const std::string key = eps_["mp3"];
  const std::string_view media = fake::Podcasts::Media("tone.mp3");
  // All cases use the same episode, so the loop has to remove the row and the files after each
  // one.
  struct Case {
    const char* name;
    std::function<void()> script;
    size_t partial;  // bytes of the file already there (beyond its size: junk)
    std::string state, error;
    bool partialKept;
    std::vector<std::string> ranges;  // the Range headers sent
  };
  const std::string from500 = "bytes=500-";
  // A partial file of 500 bytes asks for "bytes=500-". One that is 100 bytes longer than the media
  // asks for a range past its end, gets a 416 and is then fetched whole, which appears as an empty
  // Range. The case with a second 416 needs two faults because that retry has to fail as well.
  const Case cases[] = {
      {"a range is honoured", [] {}, 500, "downloaded", "", false, {from500}},
      {"a 200 to a range starts anew",
       [&] { svc_->Podcasts().SetMediaRanges(fake::MediaRanges::kIgnore); },
       500,
       "downloaded",
       "",
       false,
       {from500}},
      {"a 416 is retried once without a range",
       [] {},
       media.size() + 100,
       "downloaded",
       "",
       false,
       {"bytes=" + std::to_string(media.size() + 100) + "-", ""}},
      {"a second 416 fails",
       [&] { ASSERT_THAT(svc_->Fail("media", fake::Fault::Status(416), 2), IsOk()); },
       500,
       "failed",
       "http_status",
       false,
       {from500, ""}},
      {"a 206 starting elsewhere fails",
       [&] { svc_->Podcasts().SetMediaRanges(fake::MediaRanges::kShifted); },
       500,
       "failed",
       "http_status",
       false,
       {from500}},
      {"a 404 keeps the partial file",
       [&] { ASSERT_THAT(svc_->Fail("media", fake::Fault::Status(404)), IsOk()); },
       500,
       "failed",
       "http_status",
       true,
       {from500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The range mode stays set in the fake until changed, so each case starts from the normal one
    // before its script runs.
    svc_->Podcasts().SetMediaRanges(fake::MediaRanges::kHonour);
    svc_->ClearRequests();
    // A partial file shorter than the media holds its real first bytes, so that the joined result
    // can match. A longer one gets an empty view and is filled with junk.
    MakePartial(key, c.partial, c.partial < media.size() ? media : std::string_view());
    c.script();
    ASSERT_THAT(service_->RetryDownload(kCtx, key), IsOk());
    // The row made above is "failed" too: wait for this attempt's own end.
    ASSERT_TRUE(WaitRow(
        key, [&](const store::Download& d) { return d.State == c.state && d.Error == c.error; }));
    auto d = *Row(key);
    EXPECT_EQ(d.Error, c.error);
    EXPECT_EQ(fs::exists(Part(key)), c.partialKept);
    if (c.state == "downloaded") {
      EXPECT_EQ(ReadAll(Folder() / d.FileName), media);
      // Removed so that the next case does not begin with a finished file in the folder.
      fs::remove(Folder() / d.FileName);
    } else if (!c.partialKept) {
      // When the partial file is dropped, the row's count has to return to zero with it, so the
      // two stay in agreement.
      EXPECT_EQ(d.BytesDone, 0);
    }
    std::vector<std::string> ranges;
    // One entry per request, in order. A request sent without a Range gives an empty string.
    for (const auto& x : Media()) ranges.push_back(x.request.Get("Range"));
    EXPECT_EQ(ranges, c.ranges);
    ASSERT_THAT(db_->DeleteDownload(kCtx, key), IsOk());
    // Removing a path that does not exist is no error, so this suits the cases that kept nothing.
    fs::remove(Part(key));
  }
}

TEST_F(DownloadsTest, FailuresAndWhatIsLeft) {
  // Added before the table is built, since the table needs its key.
  const std::string html = AddEpisodeOf("html");
  struct Case {
    const char* name;
    std::string key;
    std::function<void()> script;
    std::string error;
    bool partialKept;
  };
  // Each case has its own episode, so the loop needs no clean-up. The 404 here starts from nothing
  // and so leaves no partial file, unlike the resumed 404 in the test above.
  const Case cases[] = {
      {"a body shorter than announced", eps_["ogg"],
       [&] { svc_->Podcasts().SetMediaRanges(fake::MediaRanges::kWrongLength); }, "size_mismatch",
       false},
      {"HTML is no audio", html, [] {}, "wrong_type", false},
      {"a 404", eps_["aac"],
       [&] { ASSERT_THAT(svc_->Fail("media", fake::Fault::Status(404)), IsOk()); }, "http_status",
       false},
      {"a cut connection keeps the partial file", eps_["opus"],
       [&] { ASSERT_THAT(svc_->Fail("media", fake::Fault::Cut(500)), IsOk()); }, "network", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->Podcasts().SetMediaRanges(fake::MediaRanges::kHonour);
    c.script();
    ASSERT_THAT(service_->Download(kCtx, c.key), IsOk());
    ASSERT_TRUE(WaitState(c.key, "failed"));
    EXPECT_EQ(Row(c.key)->Error, c.error);
    EXPECT_EQ(fs::exists(Part(c.key)), c.partialKept);
    if (c.partialKept) {
      // The cut came after 500 bytes, and these are what a later retry can build on.
      EXPECT_EQ(fs::file_size(Part(c.key)), 500u);
    }
    // The row carries no file name after a failure, whether or not a partial file was kept.
    EXPECT_EQ(Row(c.key)->FileName, "");
  }
}

TEST_F(DownloadsTest, LowSpaceFailsBeforeAnyRequest) {
  Restart([](Config& c) {
    c.Downloads.FreeSpace = [](const std::string&) -> base::Result<int64_t> {
      // 150 << 20 is 157,286,400 bytes, which the Service has to find too little. The cast makes
      // the shift happen in 64 bits.
      return int64_t{150} << 20;
    };
  });
  svc_->ClearRequests();
  ASSERT_THAT(service_->Download(kCtx, eps_["mp3"]), IsOk());
  ASSERT_TRUE(WaitState(eps_["mp3"], "failed"));
  EXPECT_EQ(Row(eps_["mp3"])->Error, "no_space");
  EXPECT_TRUE(Media().empty());
}

TEST_F(DownloadsTest, ASilentServerEndsAtTheIdleTimeout) {
  // The timeout runs on the test's clock, so it passes only when the test advances it.
  Restart([](Config& c) { c.Downloads.IdleTimeout = 1s; });
  const std::string key = eps_["mp3"];
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(100)), IsOk());
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  // The 100 bytes must have arrived before the clock moves. Bytes that came after an advance would
  // begin a new idle period, and the steps below would no longer add up.
  ASSERT_TRUE(progress_.WaitFor(1, 100));
  // 999 ms is one short of the limit and must change nothing. The further 1 ms makes exactly 1 s
  // and ends the transfer.
  clock_.Advance(999ms);
  EXPECT_EQ(Row(key)->State, "downloading");
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitState(key, "failed"));
  EXPECT_EQ(Row(key)->Error, "network");
  EXPECT_EQ(fs::file_size(Part(key)), 100u);
}

TEST_F(DownloadsTest, ThePlaybackProbeKeepsAudioAndRefusesDamagedFiles) {
  auto pipe = playback::DefaultPipeline();
  Restart([&](Config& c) {
    c.Downloads.Probe = [pipe](const std::string& path) -> base::Result<void> {
      // The limit uses the system clock because this test never advances its own, on which the 20
      // s would not pass.
      auto [ctx, cancel] = base::WithTimeout(kCtx, base::SystemClock(), 20s);
      auto s = pipe->OpenEpisode(
          ctx, {.Gen = 0, .Episode = {.Key = "probe", .File = path}, .Start = {}, .Rate = 1.0});
      cancel();
      if (!s) return s.error();
      // A session that opens but fails to close is refused as well.
      if (base::Error e = (*s)->Close()) return e;
      return base::Ok();
    };
  });
  const std::string damaged = AddEpisodeOf("damaged");
  ASSERT_THAT(service_->Download(kCtx, eps_["mp3"]), IsOk());
  ASSERT_THAT(service_->Download(kCtx, damaged), IsOk());
  ASSERT_TRUE(WaitState(eps_["mp3"], "downloaded"));
  ASSERT_TRUE(WaitState(damaged, "failed"));
  // The error is "not_playable" and not "wrong_type": the damaged file passes the check of its
  // first bytes, and the probe is what turns it down.
  EXPECT_EQ(Row(damaged)->Error, "not_playable");
  // Nothing of a refused file is kept under either name, so the row must not claim any bytes.
  EXPECT_EQ(Row(damaged)->BytesDone, 0);
  EXPECT_FALSE(fs::exists(Folder() / (damaged + ".mp3")));
  EXPECT_FALSE(fs::exists(Part(damaged)));
  EXPECT_TRUE(fs::exists(Folder() / (eps_["mp3"] + ".mp3")));
}

TEST_F(DownloadsTest, AProbeThatThrowsIsRecordedAsNotPlayable) {
  Restart([](Config& c) {
    c.Downloads.Probe = [](const std::string&) -> base::Result<void> {
      // The Service has to catch this and record it just as it records an error that the probe
      // returns.
      throw std::runtime_error("decoder blew up");
    };
  });
  ASSERT_THAT(service_->Download(kCtx, eps_["aac"]), IsOk());
  ASSERT_TRUE(WaitState(eps_["aac"], "failed"));
  EXPECT_EQ(Row(eps_["aac"])->Error, "not_playable");
}

TEST_F(DownloadsTest, DeletingCanBeUndoneForFiveSeconds) {
  const std::string key = eps_["mp3"];
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(WaitState(key, "downloaded"));
  // The whole row is kept so that the undo can be compared field by field.
  const store::Download before = *Row(key);
  const fs::path file = Folder() / before.FileName;
  const fs::path trash = file.string() + ".trash";

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto undo, service_->DeleteDownload(kCtx, key));
  // The row goes at once, while the file is only renamed and waits for the expiry or the undo.
  EXPECT_FALSE(Row(key).has_value());
  EXPECT_TRUE(fs::exists(trash));
  // 4 s of the 5 s have passed, so the undo still works. The 2 s added further down bring the
  // total to 6 s, past the moment when the expiry would have run.
  clock_.Advance(4s);
  ASSERT_THAT(undo(), IsOk());
  EXPECT_EQ(*Row(key), before);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(trash));
  // An undo works once. A second call is answered like one that comes too late.
  EXPECT_THAT(undo(), ErrorIs(ErrUndoOver));
  clock_.Advance(2s);  // the stopped expiry does nothing
  EXPECT_TRUE(fs::exists(file));

  // A second deletion gets its own full 5 s, and at exactly 5 s the file is gone and the undo is
  // over.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto late, service_->DeleteDownload(kCtx, key));
  clock_.Advance(5s);
  EXPECT_FALSE(fs::exists(trash));
  EXPECT_THAT(late(), ErrorIs(ErrUndoOver));
  EXPECT_FALSE(Row(key).has_value());

  // Deleting without a row is no error in itself. The undo it hands back has nothing to restore
  // and says so.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto nothing, service_->DeleteDownload(kCtx, key));
  EXPECT_THAT(nothing(), ErrorIs(ErrUnknownEpisode));
}

TEST_F(DownloadsTest, UndoOfADeletionWhoseFileWasMissingRestoresTheRow) {
  const std::string key = eps_["ogg"];
  bool stopped = false;
  std::function<void()> expiry;
  Restart([&](Config& c) {
    // Taking over the timer lets the test hold the expiry and run it after the undo, as a timer
    // that fired too late to be stopped would.
    c.Downloads.AfterFunc = [&](base::Duration d, std::function<void()> fn) {
      EXPECT_EQ(d, 5s);
      expiry = std::move(fn);
      // The assignment both records that the timer was stopped and returns true.
      return std::function<bool()>([&] { return stopped = true; });
    };
  });
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(WaitState(key, "downloaded"));
  // The file vanishes without the Service knowing, so the deletion below has nothing to rename and
  // must still succeed.
  fs::remove(Folder() / Row(key)->FileName);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto undo, service_->DeleteDownload(kCtx, key));
  ASSERT_THAT(undo(), IsOk());
  EXPECT_TRUE(stopped);
  // The undo restores the row as it was. FilePath is the call that notices the missing file,
  // returns an empty path and turns the row to "failed", so the state has to be read before it.
  EXPECT_EQ(Row(key)->State, "downloaded");
  EXPECT_EQ(service_->FilePath(kCtx, key), "");
  EXPECT_EQ(Row(key)->State, "failed");
  EXPECT_EQ(Row(key)->Error, "file_missing");
  expiry();  // late: nothing left to do
  // And a retry fetches it again.
  ASSERT_THAT(service_->RetryDownload(kCtx, key), IsOk());
  ASSERT_TRUE(WaitState(key, "downloaded"));
}

TEST_F(DownloadsTest, StartupRecoveryPausesAndSweeps) {
  // Creates the download folder as well. The subfolder has to survive the sweep.
  fs::create_directories(Folder() / "keep-me");
  const std::string running = eps_["mp3"], queued = eps_["m4a"], done = eps_["aac"];
  // Rows are written straight into the database to imitate what a process leaves when it ends in
  // the middle of its work.
  ASSERT_THAT(db_->UpsertDownload(kCtx, {running, show_, "downloading", 10, 0, "", 0, "", 1}),
              IsOk());
  ASSERT_THAT(db_->UpsertDownload(kCtx, {queued, show_, "queued", 0, 0, "", 0, "", 1}), IsOk());
  ASSERT_THAT(db_->UpsertDownload(kCtx, {done, show_, "downloaded", 5, 5, done + ".aac", 1, "", 1}),
              IsOk());
  // Of these five files two have a row that needs them: the partial file of the running download
  // and the finished one. The trash file, the partial file without a row and the stray one have to
  // go.
  for (const std::string& name : {running + ".part", done + ".aac", done + ".aac.trash",
                                  eps_["ogg"] + ".part", std::string("stray.mp3")}) {
    std::ofstream(Folder() / name) << "x";
  }
  ASSERT_THAT(service_->RecoverDownloads(kCtx), IsOk());
  EXPECT_EQ(Row(running)->State, "paused");
  EXPECT_EQ(Row(queued)->State, "paused");
  EXPECT_EQ(Row(done)->State, "downloaded");
  // A set, because the order in which a folder is listed is not defined.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Folder())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"keep-me", running + ".part", done + ".aac"}));
}

TEST_F(DownloadsTest, CommandsActOnlyOnTheStatesTheyBelongTo) {
  const std::string key = eps_["mp3"];
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(WaitState(key, "downloaded"));
  const store::Download done = *Row(key);
  svc_->ClearRequests();
  // A finished download with its file: pause, resume, retry and cancel
  // leave it alone.
  ASSERT_THAT(service_->PauseDownload(kCtx, key), IsOk());
  ASSERT_THAT(service_->ResumeDownload(kCtx, key), IsOk());
  ASSERT_THAT(service_->RetryDownload(kCtx, key), IsOk());
  ASSERT_THAT(service_->CancelDownload(kCtx, key), IsOk());
  // Comparing the whole row catches a change to any of its fields, not just to its state.
  EXPECT_EQ(*Row(key), done);
  EXPECT_TRUE(fs::exists(Folder() / done.FileName));
  EXPECT_TRUE(Media().empty());

  // A failed one: pausing leaves it failed; retrying fetches it.
  const std::string other = eps_["aac"];
  // One fault only: the first attempt fails and the retry meets a normal answer.
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Status(404)), IsOk());
  ASSERT_THAT(service_->Download(kCtx, other), IsOk());
  ASSERT_TRUE(WaitState(other, "failed"));
  ASSERT_THAT(service_->PauseDownload(kCtx, other), IsOk());
  EXPECT_EQ(Row(other)->State, "failed");
  ASSERT_THAT(service_->RetryDownload(kCtx, other), IsOk());
  ASSERT_TRUE(WaitState(other, "downloaded"));

  // A queued one pauses; a paused one resumes; one without a row stays without.
  progress_.Reset();
  // The clearing above matters here: the mp3 and aac transfers left counts behind, so without it
  // WaitFor(3, 1000) could return when just one of the new transfers had reached 1000 bytes.
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000), 3), IsOk());
  const std::vector<std::string> busy = {eps_["m4a"], eps_["ogg"], eps_["opus"]};
  for (const auto& k : busy) ASSERT_THAT(service_->Download(kCtx, k), IsOk());
  ASSERT_TRUE(progress_.WaitFor(3, 1000));
  // Two of the five episodes are finished and three hold the slots, so a sixth is needed for the
  // queue.
  const std::string fourth = AddEpisodeOf("mp3");
  ASSERT_THAT(service_->Download(kCtx, fourth), IsOk());
  EXPECT_EQ(Row(fourth)->State, "queued");
  ASSERT_THAT(service_->PauseDownload(kCtx, fourth), IsOk());
  // No wait is needed: a queued download has no transfer to stop, so its row changes within the
  // call.
  EXPECT_EQ(Row(fourth)->State, "paused");
  ASSERT_THAT(service_->ResumeDownload(kCtx, std::string(64, '7')), IsOk());
  EXPECT_FALSE(Row(std::string(64, '7')).has_value());
  ASSERT_THAT(svc_->WaitForStalls(3, 30s), IsOk());
  EXPECT_EQ(svc_->Release(), 3u);
  for (const auto& k : busy) ASSERT_TRUE(WaitState(k, "downloaded"));
  EXPECT_EQ(Row(fourth)->State, "paused");  // a paused one is not started
  ASSERT_THAT(service_->ResumeDownload(kCtx, fourth), IsOk());
  ASSERT_TRUE(WaitState(fourth, "downloaded"));
}

TEST_F(DownloadsTest, ClosingPausesRunningTransfers) {
  const std::string key = eps_["mp3"];
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Stall(1000)), IsOk());
  ASSERT_THAT(service_->Download(kCtx, key), IsOk());
  ASSERT_TRUE(progress_.WaitFor(1, 1000));
  // Close has to return only after the running transfer has stopped and its row is written, as the
  // checks below do not wait.
  service_->Close();
  EXPECT_EQ(Row(key)->State, "paused");
  EXPECT_EQ(Row(key)->BytesDone, 1000);
}

TEST_F(DownloadsTest, WithoutAClientTheGuardedDownloadClientIsUsed) {
  // The fallback refuses loopback destinations, as it refuses every private
  // one: the fake's episode files cannot be reached through it.
  Restart([](Config& c) { c.Downloads.HTTP = nullptr; });
  ASSERT_THAT(service_->Download(kCtx, eps_["mp3"]), IsOk());
  ASSERT_TRUE(WaitState(eps_["mp3"], "failed"));
  // A refused destination is recorded under the same error as a broken connection. The empty
  // request log shows that the fake was not reached.
  EXPECT_EQ(Row(eps_["mp3"])->Error, "network");
  EXPECT_TRUE(Media().empty());
}

TEST_F(DownloadsTest, RefusalsOfTheCommand) {
  // The refusal is the return value of the command itself, so there is no row to wait for.
  EXPECT_THAT(service_->Download(kCtx, std::string(64, '3')), ErrorIs(ErrUnknownEpisode));
  // An empty folder setting switches downloads off. The command then reports an error, while
  // FilePath just gives an empty path.
  Restart([](Config& c) { c.Downloads.Dir.clear(); });
  EXPECT_THAT(service_->Download(kCtx, eps_["mp3"]), ErrorIs(ErrDownloadsNotConfigured));
  EXPECT_EQ(service_->FilePath(kCtx, eps_["mp3"]), "");
}

// These tests call the client directly and need neither a followed show nor the progress seam.
class DownloadClientTest : public testutil::ServiceTest {};

TEST_F(DownloadClientTest, FollowsNineRedirectsAndReturnsTheTenth) {
  auto client =
      newDownloadClient({.AllowLoopback = true, .TLS = {.caFile = svc_->CaFile().string()}});
  const std::string url = svc_->Url("/media/tone.mp3");
  // The target differs only in its query, so each followed redirect reaches the same media path
  // and meets the next fault. Nine redirects and the final 200 make ten requests.
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Redirect(302, url + "?n"), 9), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, client->RoundTrip(kCtx, {.url = url}));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body.ReadAll(),
              ::sonavel::testing::IsOkAndHolds(std::string(fake::Podcasts::Media("tone.mp3"))));
  svc_->ClearRequests();
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Redirect(307, url + "?m"), 10), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tenth, client->RoundTrip(kCtx, {.url = url}));
  // The tenth redirect is handed back as the answer and its target is not asked for, so the count
  // stays at ten.
  EXPECT_EQ(tenth.status, 307);
  EXPECT_EQ(svc_->Requests("media").size(), 10u);
}

// The transport under the client hands every redirect back, so that a
// caller with its own rules (the podcast art) judges the target itself;
// it keeps the client's address test.
TEST_F(DownloadClientTest, TheGuardedTransportFollowsNoRedirectAndKeepsTheAddressTest) {
  auto guarded =
      newGuardedTransport({.AllowLoopback = true, .TLS = {.caFile = svc_->CaFile().string()}});
  const std::string url = svc_->Url("/media/tone.mp3");
  ASSERT_THAT(svc_->Fail("media", fake::Fault::Redirect(302, "https://elsewhere.example/x")),
              IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, guarded->RoundTrip(kCtx, {.url = url}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "https://elsewhere.example/x");
  r.body.Close();
  EXPECT_EQ(svc_->Requests("media").size(), 1u);
  // The same transport without the loopback allowance. The count below stays at one because the
  // refusal comes before any request is sent.
  auto plain = newGuardedTransport({.TLS = {.caFile = svc_->CaFile().string()}});
  EXPECT_THAT(plain->RoundTrip(kCtx, {.url = url}),
              ErrorIs(streamio::destfilter::ErrDestinationNotAllowed));
  EXPECT_EQ(svc_->Requests("media").size(), 1u);
}

TEST_F(DownloadClientTest, RefusesAHostOnAPrivateAddress) {
  std::atomic<int> lookups{0};
  auto client = newDownloadClient(
      {.Resolve = [&](const base::Context&,
                      std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
        ++lookups;
        return std::vector{*base::netaddr::Addr::Parse("192.168.1.10")};
      }});
  auto r = client->RoundTrip(kCtx, {.url = "https://episodes.example/a.mp3"});
  EXPECT_THAT(r, ErrorIs(streamio::destfilter::ErrDestinationNotAllowed));
  // One lookup for the refused request: the name is not resolved a second time after its address
  // was judged.
  EXPECT_EQ(lookups.load(), 1);
  // Loopback too, unless allowed.
  auto plain = newDownloadClient({.TLS = {.caFile = svc_->CaFile().string()}});
  EXPECT_THAT(plain->RoundTrip(kCtx, {.url = svc_->Url("/media/tone.mp3")}),
              ErrorIs(streamio::destfilter::ErrDestinationNotAllowed));
  EXPECT_TRUE(svc_->Requests("media").empty());
}

}  // namespace
}  // namespace sonavel::podcasts
