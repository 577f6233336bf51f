// The LAN server's building blocks end to end over a real music daemon: its
// configuration, the server's own configuration naming it, its song
// database (gzip and plain), the guard over its music folder, detection and
// cover extraction of every song, and the library identifiers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/codec/codec.h"
#include "lanserver/config/config.h"
#include "lanserver/cover/cover.h"
#include "lanserver/ids/ids.h"
#include "lanserver/mpdconf/mpdconf.h"
#include "lanserver/mpddb/mpddb.h"
#include "lanserver/paths/paths.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// One library, shared by the tests of this file, and two daemons over it
// (gzip and plain database), each started when a test first needs it.
struct World {
  // Declared first and so destroyed last: the daemons below go before the folder that holds their
  // files.
  testing::TempDir dir;
  std::vector<testmusic::Track> lib;
  std::string skip;  // why the tests cannot run, or empty

  fs::path Music() const { return dir / "music"; }
  fs::path Outside() const { return dir / "outside"; }
  // Starts the daemon on first use and keeps it for later tests. On failure it records a test
  // failure and returns null, so callers must check the pointer; it stays valid until world is
  // deleted.
  const testmusic::Mpd* Daemon(bool plainDatabase) {
    std::optional<testmusic::Mpd>& m = plainDatabase ? plain_ : gzip_;
    if (!m) {
      // The two daemons share the music folder but each has a folder of its own for its files.
      base::Result<testmusic::Mpd> r = testmusic::Mpd::Start(
          Music(), dir / (plainDatabase ? "plain" : "gzip"), {.plainDatabase = plainDatabase});
      if (!r) {
        ADD_FAILURE() << "mpd did not start: " << r.error().Text();
        return nullptr;
      }
      m.emplace(std::move(*r));
    }
    return &*m;
  }

  // What ffprobe says of a file, asked once.
  base::Result<testmusic::Probe> Probe(const fs::path& file) {
    auto it = probes_.find(file.string());
    // The whole Result is stored, so a failed probe is remembered as well and is not tried again.
    if (it == probes_.end()) it = probes_.emplace(file.string(), testmusic::ProbeFile(file)).first;
    return it->second;
  }

 private:
  std::optional<testmusic::Mpd> gzip_, plain_;
  std::map<std::string, base::Result<testmusic::Probe>> probes_;
};

World* world = nullptr;

class MpdLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made before the programs are looked for, because SetUp reads world->skip even when the setup
    // stops early.
    world = new World();
    for (const char* p : {"mpd", "ffmpeg", "ffprobe", "metaflac", testmusic::kPython}) {
      if (auto r = testing::RequireProgram(p); !r) {
        world->skip = r.error().Text();
        return;
      }
    }
    base::Result<std::vector<testmusic::Track>> lib =
        testmusic::MakeLibrary(world->Music(), world->Outside());
    if (!lib) {
      world->skip = "the library could not be made: " + lib.error().Text();
      return;
    }
    world->lib = std::move(*lib);
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests may take a filled library
    // for granted.
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
  }

  static mpdconf::Env Env() { return {.Home = "/nonexistent-home"}; }

  // Reads a whole database into a map by path. A path delivered twice would keep its first song,
  // so the map alone does not reveal duplicates; stats, which may be null, has the count of songs
  // delivered.
  static std::map<std::string, mpddb::Song> Songs(const fs::path& db, mpddb::Stats* stats) {
    std::map<std::string, mpddb::Song> out;
    mpddb::Outcome o = mpddb::ReadFile(db, mpddb::DefaultLimits, [&](const mpddb::Song& s) {
      out.emplace(s.Path, s);
      // An empty error tells the reader to go on with the next song.
      return base::Error();
    });
    // An ASSERT cannot be used in a function that returns a value, so after a failure the songs
    // read so far are still returned.
    EXPECT_THAT(o.Err, IsOk());
    if (stats) *stats = o.Stats;
    return out;
  }
};

TEST_F(MpdLibrary, TheDaemonsConfigurationGivesItsThreeFolders) {
  for (bool plain : {false, true}) {
    const testmusic::Mpd* m = world->Daemon(plain);
    ASSERT_NE(m, nullptr);
    SONAVEL_ASSERT_OK_AND_ASSIGN(mpdconf::Config c, mpdconf::ParseFile(m->ConfFile(), Env()));
    EXPECT_EQ(c.MusicDirectory, world->Music().string());
    EXPECT_EQ(c.DBFile, m->DatabaseFile().string());
    EXPECT_EQ(c.PlaylistDirectory, m->PlaylistDir().string());
  }
}

TEST_F(MpdLibrary, TheServerConfigurationNamingItResolves) {
  const testmusic::Mpd* daemon = world->Daemon(false);
  ASSERT_NE(daemon, nullptr);
  const testmusic::Mpd& m = *daemon;
  // The path goes through config::quote, so that it is a valid TOML string whatever characters the
  // temporary folder has.
  fs::path file = world->dir.Write(
      "server/sonavel-server.toml",
      "schema_version = 1\nmpd_conf = " + config::quote(m.ConfFile().string()) + "\n");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  SONAVEL_ASSERT_OK_AND_ASSIGN(config::Config c, config::Parse(text));
  // Parse gives just what the text says; Resolve follows mpd_conf to the daemon's own
  // configuration and takes the music folder, database and playlists from there.
  SONAVEL_ASSERT_OK_AND_ASSIGN(config::Config r, c.Resolve(Env()));
  EXPECT_THAT(r.MusicRoot, ::testing::ElementsAre(world->Music().string()));
  EXPECT_EQ(r.MPDDatabase, m.DatabaseFile().string());
  EXPECT_EQ(r.MPDPlaylists, m.PlaylistDir().string());
}

TEST_F(MpdLibrary, TheSongDatabaseDeliversEverySong) {
  for (bool plain : {false, true}) {
    const testmusic::Mpd* m = world->Daemon(plain);
    ASSERT_NE(m, nullptr);
    SCOPED_TRACE(m->DatabaseFile());
    std::ifstream raw(m->DatabaseFile(), std::ios::binary);
    char magic[2] = {};
    raw.read(magic, 2);
    // Tests both ways round: the gzip database must start with the gzip signature 1F 8B, and the
    // plain one must not. The zeros in magic make a file that is too short count as plain.
    EXPECT_EQ(magic[0] == '\x1f' && magic[1] == '\x8b', !plain);

    mpddb::Stats stats;
    std::map<std::string, mpddb::Song> songs = Songs(m->DatabaseFile(), &stats);
    // The count and the lookups below belong together: the lookups show that no track is missing,
    // the count that there are no extra or repeated ones.
    EXPECT_EQ(stats.Songs, static_cast<int64_t>(world->lib.size()));
    EXPECT_EQ(stats.SkippedVirtual, 3);  // the tracks of the cue sheet
    EXPECT_EQ(stats.SkippedPath, 0);
    EXPECT_EQ(stats.Playlists, 1);
    for (const testmusic::Track& t : world->lib) {
      SCOPED_TRACE(t.rel);
      auto it = songs.find(t.rel);
      ASSERT_NE(it, songs.end());
      const mpddb::Song& s = it->second;
      for (const auto& [name, value] : t.tags) EXPECT_EQ(s.Tag(name), value) << name;
      const int64_t seconds = t.rel == "Lossless/album.flac" ? 3 : 1;
      if (t.rel != "Ogg/flac.oga") {  // the daemon tells no length of FLAC in Ogg
        EXPECT_NEAR(s.DurationMs, seconds * 1000, 60);
      }
      // The daemon's "rate:bits:channels", when it tells one (not for raw AAC).
      if (t.rel != "AAC/stream.aac") {
        SONAVEL_ASSERT_OK_AND_ASSIGN(testmusic::Probe probe, world->Probe(world->Music() / t.rel));
        // The colon belongs to the match: "44100:" does not accept a rate of 441000, and ":2"
        // below does not accept 12 channels.
        EXPECT_THAT(s.Format, ::testing::StartsWith(std::to_string(probe.rate) + ":"));
        EXPECT_THAT(s.Format,
                    ::testing::EndsWith(std::string(":").append(std::to_string(probe.channels))));
      }
      struct stat st {};
      // Follows symbolic links, so for a linked song the time compared is that of the file it
      // points to.
      ASSERT_EQ(::stat((world->Music() / t.rel).c_str(), &st), 0);
      EXPECT_EQ(s.MTime, st.st_mtim.tv_sec);
    }
  }
}

// The openat2 system call, recording the folder each open was made beneath.
struct Recorder {
  std::vector<std::string> bases;
  // Captures this, so a Recorder must stay where it is and outlive each guard that was given a
  // pointer to fn.
  base::files::Openat2Fn fn = [this](int dirfd, const char* path, void* how, size_t size) {
    char buf[PATH_MAX];
    // The link /proc/self/fd/N names the folder behind the descriptor. Readlink adds no
    // terminating zero, so the string is built from the length; on failure an empty name is
    // recorded, which no expected path matches.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), buf, sizeof buf);
    bases.emplace_back(buf, n < 0 ? 0 : static_cast<size_t>(n));
    // The real call is still made and its result handed back unchanged, so the guard works as it
    // does without the recorder.
    return ::syscall(SYS_openat2, dirfd, path, how, size);
  };
};

TEST_F(MpdLibrary, TheOutsideLinkOpensOnlyOnceItsFolderIsAllowed) {
  const std::string rel = "Outside/far.mp3";
  SONAVEL_ASSERT_OK_AND_ASSIGN(paths::Guard closed, paths::New({world->Music().string()}, {}));
  // The link lies inside the music folder but its target does not. Both looking the path up and
  // opening it must fail while the target's folder is not allowed.
  EXPECT_THAT(closed.Resolve(rel), ErrorIs(paths::ErrOutside));
  EXPECT_THAT(closed.Open(rel), ErrorIs(paths::ErrOutside));
  Recorder rec;
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      paths::Guard open,
      paths::New({world->Music().string()}, {world->Outside().string()}, {.openat2 = &rec.fn}));
  SONAVEL_ASSERT_OK_AND_ASSIGN(paths::Opened f, open.Open(rel));
  EXPECT_EQ(f.Info.Abs, (fs::canonical(world->Outside()) / "far.mp3").string());
  // Exactly one open, and made beneath the allowed folder itself, not through the link in the
  // music folder.
  EXPECT_THAT(rec.bases, ::testing::ElementsAre(fs::canonical(world->Outside()).string()));
}

TEST_F(MpdLibrary, EverySongOpensDetectsAndShowsItsCover) {
  const testmusic::Mpd* m = world->Daemon(false);
  ASSERT_NE(m, nullptr);
  std::map<std::string, mpddb::Song> songs = Songs(m->DatabaseFile(), nullptr);
  SONAVEL_ASSERT_OK_AND_ASSIGN(paths::Guard g,
                               paths::New({world->Music().string()}, {world->Outside().string()}));
  // Points into world->lib, which does not change after the suite is set up.
  std::map<std::string, const testmusic::Track*> byPath;
  for (const testmusic::Track& t : world->lib) byPath[t.rel] = &t;
  for (const auto& [path, song] : songs) {
    SCOPED_TRACE(path);
    // Checked first, because operator[] below would insert a null pointer for an unknown path, and
    // that would then be dereferenced.
    ASSERT_TRUE(byPath.contains(path));
    const testmusic::Track& t = *byPath[path];
    // The path goes from the database to the guard as it is, and the size used from here on is
    // that of the file opened.
    SONAVEL_ASSERT_OK_AND_ASSIGN(paths::Opened f, g.Open(song.Path));
    base::io::FileReaderAt r(f.Handle.Get());
    codec::FormatInfo info = codec::Detect(r, f.Info.Size);
    EXPECT_EQ(info.Codec, t.codec);
    EXPECT_EQ(info.Playable, t.playable);
    // For these two codecs the rate and channels are not compared with ffprobe; codec name,
    // playability and cover still are.
    if (t.codec != "aiff" && t.codec != "wavpack") {
      SONAVEL_ASSERT_OK_AND_ASSIGN(testmusic::Probe probe, world->Probe(f.Info.Abs));
      EXPECT_EQ(info.SampleRate, probe.rate);
      EXPECT_EQ(info.Channels, probe.channels);
    }
    // Uses the codec that Detect has just found, not the one the track lists, so the two steps are
    // tested as a chain.
    base::Result<cover::Picture> pic = cover::Extract(r, f.Info.Size, info.Codec);
    EXPECT_EQ(cover::Has(r, f.Info.Size, info.Codec), pic.has_value());
    if (t.picture.empty()) {
      EXPECT_THAT(pic, ErrorIs(cover::ErrNoPicture));
    } else {
      ASSERT_THAT(pic, IsOk());
      EXPECT_EQ(pic->MIME, t.mime);
      EXPECT_TRUE(pic->Data == t.picture);
    }
  }
}

TEST_F(MpdLibrary, AnNfdFolderGetsTheIdentifiersOfItsNfcForm) {
  const testmusic::Mpd* m = world->Daemon(false);
  ASSERT_NE(m, nullptr);
  std::map<std::string, mpddb::Song> songs = Songs(m->DatabaseFile(), nullptr);
  const std::string nfd = std::string(testmusic::kNfdFolder) + "/song.mp3";
  // The song is looked up by the decomposed bytes; had the name been composed on its way through
  // the database, this would fail.
  ASSERT_TRUE(songs.contains(nfd)) << "the daemon keeps the folder name's bytes";
  const mpddb::Song& s = songs.at(nfd);
  EXPECT_EQ(s.Dir, testmusic::kNfdFolder);
  // The two folder names differ in bytes but are the same text, so make has to bring them to one
  // form before deriving the identifier.
  EXPECT_EQ(ids::make("fo_", s.Dir), ids::make("fo_", testmusic::kNfcFolder));
  EXPECT_EQ(ids::make("tr_", s.Path),
            ids::make("tr_", std::string(testmusic::kNfcFolder) + "/song.mp3"));
  // Composing must not drop the accent: a plain "Cafe" is another folder and needs another
  // identifier.
  EXPECT_NE(ids::make("tr_", s.Path), ids::make("tr_", "Cafe/song.mp3"));
}

TEST_F(MpdLibrary, AnUpdateIsReadOnceTheDaemonHasWrittenIt) {
  fs::path added = world->Music() / "Кино/Группа крови/03 Added.mp3";
  // Copied before the daemon starts, so that its first database already has the extra song and the
  // update has something to take away.
  fs::copy_file(world->Music() / world->lib.front().rel, added);
  // A daemon of its own, so the databases of the two shared ones are not touched by the update.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testmusic::Mpd m,
                               testmusic::Mpd::Start(world->Music(), world->dir / "update", {}));
  mpddb::Stats before;
  // Just the count is wanted here; the map is dropped.
  Songs(m.DatabaseFile(), &before);
  fs::remove(added);
  ASSERT_THAT(m.Update(), IsOk());
  mpddb::Stats after;
  std::map<std::string, mpddb::Song> songs = Songs(m.DatabaseFile(), &after);
  // The database is read straight after Update returns, without waiting, so the new file must be
  // in place by then.
  EXPECT_EQ(after.Songs, before.Songs - 1);
  EXPECT_FALSE(songs.contains("Кино/Группа крови/03 Added.mp3"));
}

}  // namespace
}  // namespace sonavel::lanserver
