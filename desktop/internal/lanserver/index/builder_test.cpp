/*
 * Checks the index builder from outside: real files go into a temporary music folder, a store
 * rebuilds its index from a list of songs, and SQL queries on the result are compared as text.
 * Build() of the fixture keeps one store for the whole test, so a second call is a rebuild that
 * can reuse the first index. The last two tests need no index and call the folder cover search and
 * the tag parsers directly.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/ids/ids.h"
#include "lanserver/index/index.h"
#include "lanserver/index/test_util.h"
#include "lanserver/testmusic/build.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::index {

// Declared by hand, so they must match the definitions in builder.cpp, which stand outside its
// unnamed namespace to be linkable from here.
std::optional<int64_t> numberTag(std::string_view v, int64_t most);
std::string datePrefix(std::string_view v);

namespace {

namespace fs = std::filesystem;
namespace build = testmusic::build;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using namespace testlib;

class BuilderTest : public ::testing::Test {
 protected:
  // 5000 seconds on the fake clock, which the first test finds again as 5000000 in built_at_ms.
  BuilderTest() : clock_(At(5000)) {}

  // Builds an index of `songs` over the music folder; the test's lease on it.
  Lease Build(std::vector<mpddb::Song> songs, BuildStats* stats = nullptr) {
    // Created on first use and then kept, so a test may set up files_ and store_ itself
    // beforehand, and the open counts add up across builds until they are reset.
    if (!files_) files_.emplace(*music_.guard);
    if (!store_) store_ = std::move(*Store::Open(dir_ / "idx", clock_));
    BuildOutcome b =
        store_->Rebuild(base::Context::Background(), SongsSource(std::move(songs)), *files_);
    EXPECT_THAT(b.Err, IsOk());
    if (stats) *stats = b.Stats;
    return std::move(*store_->Acquire());
  }
  // The first column of the first row of `sql` as text ("NULL" for null).
  std::string One(const Lease& l, std::string_view sql, std::string_view arg = "") {
    auto c = l.Pool().Get(base::Context::Background());
    auto st = (*c)->Prepare(sql);
    EXPECT_THAT(st, IsOk()) << sql;
    if (!arg.empty()) {
      EXPECT_THAT(st->BindText(1, arg), IsOk());
    }
    auto row = st->Step();
    // A query without a row and a row holding NULL give different texts, so a test can tell them
    // apart.
    if (!row || !*row) return "<none>";
    return st->ColumnIsNull(0) ? "NULL" : st->ColumnText(0);
  }
  // Gives each row as one text with its columns joined by "|", so an empty column shows as nothing
  // between two bars and NULL as the word.
  std::vector<std::string> Rows(const Lease& l, std::string_view sql) {
    auto c = l.Pool().Get(base::Context::Background());
    auto st = (*c)->Prepare(sql);
    EXPECT_THAT(st, IsOk()) << sql;
    std::vector<std::string> out;
    while (true) {
      // An error ends the loop just as the last row does, so a query that fails midway shows up as
      // a list that is too short.
      auto row = st->Step();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < st->ColumnCount(); ++i) {
        line += (i ? "|" : "") + (st->ColumnIsNull(i) ? std::string("NULL") : st->ColumnText(i));
      }
      out.push_back(line);
    }
    return out;
  }

  base::FakeClock clock_;
  Music music_;
  testing::TempDir dir_;
  std::optional<CountingFiles> files_;
  // Declared last and so destroyed first, while the files and the folder it works with still
  // exist.
  std::unique_ptr<Store> store_;
};

TEST_F(BuilderTest, TitlesFallBackToTheFileNameWithoutItsExtension) {
  music_.Add("Jazz/Live/01 Intro.flac");
  music_.Add("Jazz/Live/.hidden");
  music_.Add("Jazz/Live/README");
  music_.Add("Jazz/Live/named.mp3");
  Lease l = Build({Song("Jazz/Live/01 Intro.flac"), Song("Jazz/Live/.hidden"),
                   Song("Jazz/Live/README"), Song("Jazz/Live/named.mp3", {"Title", "Named"})});
  // The rows come in byte order: the dot, then digits, then capitals, then small letters.
  // ".hidden" has its only dot at the front, so the title before it is empty.
  EXPECT_THAT(
      Rows(l, "SELECT file_name, title FROM track ORDER BY file_name"),
      ElementsAre(".hidden|", "01 Intro.flac|01 Intro", "README|README", "named.mp3|Named"));
  EXPECT_EQ(One(l, "SELECT value FROM meta WHERE key = 'track_count'"), "4");
  EXPECT_EQ(One(l, "SELECT value FROM meta WHERE key = 'built_at_ms'"), "5000000");
  // Has to be changed together with kSchemaVersion.
  EXPECT_EQ(One(l, "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
}

// One song two levels down must produce three linked rows. The counts cover direct children only:
// the top folder has one folder and no track, although a track lies below it.
TEST_F(BuilderTest, EveryAncestorFolderGetsARow) {
  music_.Add("Jazz/Live/a.mp3");
  Lease l = Build({Song("Jazz/Live/a.mp3")});
  const std::string root = ids::make("fo_", ""), jazz = ids::make("fo_", "Jazz");
  EXPECT_THAT(Rows(l,
                   "SELECT id, coalesce(parent_id, 'NULL'), rel, name, folder_count, track_count "
                   "FROM folder ORDER BY rel"),
              ElementsAre(root + "|NULL|||1|0", jazz + "|" + root + "|Jazz|Jazz|1|0",
                          ids::make("fo_", "Jazz/Live") + "|" + jazz + "|Jazz/Live|Live|0|1"));
}

// Each case gives its song tags and a format text, and where the format can't be used the values
// 44100 and 2 come from the file itself. In "7999:16:1" the rate is below the accepted 8000 and is
// taken from the file, while the single channel still comes from the text.
TEST_F(BuilderTest, TagValuesAreReadByTheirRules) {
  struct Case {
    std::vector<std::string> tags;
    std::string format;
    std::string want;  // date|track_no|disc_no|sample_rate|channels
  } cases[] = {
      {{"Date", "1999-05-17T10:00", "Track", "3/12"}, "44100:16:2", "1999-05-17|3|NULL|44100|2"},
      {{"Date", "19990517", "Track", "0"}, "44100:f:2", "1999|NULL|NULL|44100|2"},
      {{"Date", "1999-5-17", "Track", "10000"}, "44100:16:*", "1999|NULL|NULL|44100|2"},
      {{"Date", "May 1999", "Track", "x", "Disc", "1000"}, "dsd64:2", "NULL|NULL|NULL|44100|2"},
      {{"Track", "-3", "Disc", " 2 /3"}, "7999:16:1", "NULL|NULL|2|44100|1"},
      {{"Date", "2001-07"}, "", "2001-07|NULL|NULL|44100|2"},
  };
  std::vector<mpddb::Song> songs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index of the case is in the path, so each row can be found again and a failure names its
    // case.
    std::string rel = "t/" + std::to_string(i) + ".mp3";
    music_.Add(rel);
    songs.push_back(Song(rel, cases[i].tags, 1000, cases[i].format));
  }
  Lease l = Build(songs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(One(l,
                  "SELECT coalesce(date, 'NULL') || '|' || coalesce(track_no, 'NULL') || '|' || "
                  "coalesce(disc_no, 'NULL') || '|' || coalesce(sample_rate, 'NULL') || '|' || "
                  "coalesce(channels, 'NULL') FROM track WHERE rel = ?",
                  "t/" + std::to_string(i) + ".mp3"),
              cases[i].want)
        << i;
  }
}

// 8,000,000 bytes in 200 seconds make 320 kbit/s. A duration of 0 is kept but has no bit rate, and
// -1 leaves both columns NULL. The first file holds nothing but zero bytes and still gets its row,
// since detection doesn't turn songs away.
TEST_F(BuilderTest, BitRateComesFromSizeAndDuration) {
  music_.Add("a.mp3", std::string(8'000'000, '\0'));
  music_.Add("b.mp3", build::Mp3Frame());
  music_.Add("c.mp3", build::Mp3Frame());
  Lease l = Build({Song("a.mp3", {}, 200'000), Song("b.mp3", {}, 0), Song("c.mp3", {}, -1)});
  EXPECT_THAT(Rows(l, "SELECT rel, duration_ms, bitrate_kbps FROM track ORDER BY rel"),
              ElementsAre("a.mp3|200000|320", "b.mp3|0|NULL", "c.mp3|NULL|NULL"));
}

// Folder x names one artist for "Live" and folder y names two, so the same title becomes two
// albums, one by A and one without an artist. The second takes 2001, the earlier of its years.
// Artist A has three tracks, two in x and one in y, but only the one album that carries its id.
TEST_F(BuilderTest, AnAlbumArtistIsDerivedWhenTheFolderAgrees) {
  for (const char* p : {"x/1.mp3", "x/2.mp3", "y/1.mp3", "y/2.mp3"}) music_.Add(p);
  Lease l = Build({Song("x/1.mp3", {"Album", "Live", "Artist", "A"}),
                   Song("x/2.mp3", {"Album", "Live", "Artist", "A"}),
                   Song("y/1.mp3", {"Album", "Live", "Artist", "A", "Date", "2003"}),
                   Song("y/2.mp3", {"Album", "Live", "Artist", "B", "Date", "2001-02"})});
  EXPECT_THAT(Rows(l, "SELECT rel, coalesce(album_artist, 'NULL') FROM track ORDER BY rel"),
              ElementsAre("x/1.mp3|A", "x/2.mp3|A", "y/1.mp3|NULL", "y/2.mp3|NULL"));
  EXPECT_THAT(Rows(l,
                   "SELECT artist, coalesce(artist_id, 'NULL'), track_count, year FROM album "
                   "ORDER BY artist DESC"),
              ElementsAre("A|" + ids::make("ar_", "A") + "|2|NULL", "|NULL|2|2001"));
  EXPECT_EQ(One(l, "SELECT track_count || '/' || album_count FROM artist WHERE name = 'A'"), "3/1");
}

// One song for each way out of Add(): stored, duplicate, missing, a link leading outside the music
// folder, and an unusable path.
TEST_F(BuilderTest, DuplicatesAndUnusablePathsAreCounted) {
  music_.Add("a.mp3");
  std::filesystem::create_directories(music_.dir / "outside");
  music_.dir.Write("outside/o.mp3", Mp3Bytes());
  std::filesystem::create_symlink(music_.dir / "outside/o.mp3", music_.Root() / "link.mp3");
  BuildStats stats;
  Lease l =
      Build({Song("a.mp3"), Song("a.mp3"), Song("missing.mp3"), Song("link.mp3"), Song("../x.mp3")},
            &stats);
  EXPECT_EQ(stats.Tracks, 1);
  EXPECT_EQ(stats.SkippedDuplicate, 1);
  EXPECT_EQ(stats.SkippedMissing, 1);
  EXPECT_EQ(stats.SkippedOutside, 1);
  EXPECT_EQ(stats.SkippedName, 1);
  // The duplicate is noticed only at the insert, after its file was opened a second time, so one
  // stored track comes with two detections.
  EXPECT_EQ(stats.Detected, 2);
  EXPECT_EQ(stats.Reader.Songs, 5);
}

// Sets up the store by hand because Build() expects success. The second half shows that the store
// can still build after a failure, and that no songs at all is not an error.
TEST_F(BuilderTest, NoResolvedSongFailsButAnEmptyDatabaseBuilds) {
  files_.emplace(*music_.guard);
  store_ = std::move(*Store::Open(dir_ / "idx", clock_));
  BuildOutcome b = store_->Rebuild(base::Context::Background(),
                                   SongsSource({Song("nope.mp3"), Song("nada.mp3")}), *files_);
  EXPECT_THAT(b.Err, ErrorIs(ErrNoSongResolved));
  EXPECT_EQ(b.Err.Text(), "index: no song of the database resolved in the music roots");
  Lease l = Build({});
  EXPECT_EQ(One(l, "SELECT value FROM meta WHERE key = 'track_count'"), "0");
}

TEST_F(BuilderTest, CoversComeFromTheFileOrItsFolder) {
  // An embedded picture, a folder with a cover file, a folder without one.
  std::string tagged =
      build::Id3(3, build::Frame(3, "APIC", build::Apic(3, "image/jpeg", build::kJPEG))) +
      Mp3Bytes();
  music_.Add("emb/1.mp3", tagged);
  music_.Add("dir/1.mp3");
  music_.Add("dir/2.mp3");
  music_.Add("dir/front.jpg", build::kJPEG);
  music_.Add("none/1.mp3");
  Lease l = Build({Song("emb/1.mp3", {"Album", "E"}), Song("dir/1.mp3", {"Album", "D"}),
                   Song("dir/2.mp3", {"Album", "D"}), Song("none/1.mp3", {"Album", "N"})});
  // has_cover is set by either source, embedded_cover by the file's own picture alone.
  EXPECT_THAT(Rows(l, "SELECT rel, has_cover, embedded_cover FROM track ORDER BY rel"),
              ElementsAre("dir/1.mp3|1|0", "dir/2.mp3|1|0", "emb/1.mp3|1|1", "none/1.mp3|0|0"));
  EXPECT_THAT(Rows(l, "SELECT title, has_cover FROM album ORDER BY title"),
              ElementsAre("D|1", "E|1", "N|0"));
  // Both tracks of the folder have a cover, and the one with the lower sort key stands for it.
  EXPECT_EQ(One(l, "SELECT cover_track_id FROM folder WHERE rel = 'dir'"),
            ids::make("tr_", "dir/1.mp3"));
}

// Detection is tied to size and modification time, so building twice over untouched files must
// take every fact from the first index.
TEST_F(BuilderTest, AnUnchangedRebuildOpensNoAudioFile) {
  std::vector<mpddb::Song> songs;
  for (const char* p : {"a/1.mp3", "a/2.mp3", "b/1.mp3"}) {
    music_.Add(p);
    songs.push_back(Song(p, {"Artist", "X"}));
  }
  music_.Add("b/cover.png", build::kPNG);
  BuildStats first;
  { Lease l = Build(songs, &first); }
  EXPECT_EQ(first.Detected, 3);
  EXPECT_EQ(files_->AudioOpens(), 3);
  files_->Reset();
  BuildStats second;
  Lease l = Build(songs, &second);
  EXPECT_EQ(second.Reused, 3);
  EXPECT_EQ(second.Detected, 0);
  EXPECT_EQ(files_->AudioOpens(), 0);
  // Folder covers are still looked for, once per folder: all 24 names in
  // "a", which has none; "b" stops at its cover.png.
  auto opens = files_->Opens();
  // One open for each candidate name: 24 in "a", and 3 in "b", where cover.png is the third name
  // tried. A count above 1 below would mean that the answer for a folder isn't remembered between
  // its songs.
  EXPECT_EQ(opens.size(), 24u + 3u);
  for (const auto& [rel, n] : opens) EXPECT_EQ(n, 1) << rel;
  // A changed file is detected again.
  music_.Add("a/1.mp3", Mp3Bytes() + build::Mp3Frame());
  files_->Reset();
  BuildStats third;
  Build(songs, &third);
  EXPECT_EQ(third.Reused, 2);
  EXPECT_EQ(third.Detected, 1);
}

// A candidate that is too large or isn't an image is passed over and the search goes on: in "f"
// the oversized Cover.png gives way to front.jpg. A folder whose only candidate is unusable ends
// with the same error as a folder that doesn't exist.
TEST(FolderCover, TakesTheFirstUsableCandidate) {
  Music m;
  m.Add("f/Cover.png", build::kPNG + std::string(2 << 20, '\0'));  // over 1 MiB
  m.Add("f/front.jpg", build::kJPEG);
  m.Add("g/cover.jpg", build::kPNG);  // the bytes decide the type
  m.Add("h/cover.jpg", "not an image");
  m.Add("cover.webp", build::kWEBP);
  GuardFiles files(*m.guard);
  struct Case {
    std::string folder, mime;
    int64_t size;
  } cases[] = {{"f", "image/jpeg", static_cast<int64_t>(build::kJPEG.size())},
               {"g", "image/png", static_cast<int64_t>(build::kPNG.size())},
               {"", "image/webp", static_cast<int64_t>(build::kWEBP.size())}};
  for (const Case& c : cases) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(CoverFile f, OpenFolderCover(files, c.folder));
    EXPECT_EQ(f.MIME, c.mime) << c.folder;
    EXPECT_EQ(f.Size, c.size) << c.folder;
  }
  EXPECT_THAT(OpenFolderCover(files, "h"), ErrorIs(ErrNoCoverFile));
  EXPECT_THAT(OpenFolderCover(files, "none"), ErrorIs(ErrNoCoverFile));
}

// Covers both ends of the range: 9999 is accepted, 0 and 10000 are not. "-1" is a valid integer
// but too small, and "/3" has nothing before the slash.
TEST(NumberTags, ReadTheNumberBeforeTheSlash) {
  EXPECT_EQ(numberTag("3/12", 9999), 3);
  EXPECT_EQ(numberTag(" 7 ", 9999), 7);
  EXPECT_EQ(numberTag("9999", 9999), 9999);
  for (const char* bad : {"0", "10000", "x", "-1", "", "/3"}) {
    EXPECT_EQ(numberTag(bad, 9999), std::nullopt) << bad;
  }
  EXPECT_EQ(numberTag("1000", 999), std::nullopt);
  EXPECT_EQ(datePrefix("1999-05-17T10:00"), "1999-05-17");
  EXPECT_EQ(datePrefix("19990517"), "1999");
  EXPECT_EQ(datePrefix("1999-5-17"), "1999");
  EXPECT_EQ(datePrefix("May 1999"), "");
  // There is no thirteenth month, but only the form is checked, so the text is kept.
  EXPECT_EQ(datePrefix("2001-13"), "2001-13");
}

}  // namespace
}  // namespace sonavel::lanserver::index
