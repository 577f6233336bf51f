/*
 * Exercises the folder scan, opening by identifier, background tag reading and display names
 * against real files in temporary directories. Most tests write a few files, scan them with
 * OpenFolder and then address tracks by their position in Tracks(), which works because the list
 * is sorted by name. Several tests change the directory after the scan to see what Open makes of a
 * name that now denotes something else. The tag tests use hand-built ID3v1 blocks; the last one
 * also needs external programs to make and tag its MP3 files.
 */
#include "localmedia/folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files/files.h"
#include "localmedia/test_media.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::localmedia {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<Track>& ts) {
  std::vector<std::string> out;
  for (const Track& t : ts) out.push_back(t.Name);
  return out;
}

// Each extra entry fails for a different reason: wrong or absent extension, a subfolder that is
// not entered, and a directory, a link and a FIFO that carry the right extension but are not
// regular files. "A.MP3" comes first because upper-case letters sort before lower-case ones by
// byte value.
TEST(OpenFolder, ListsOnlyRegularMP3FilesInByteOrder) {
  testing::TempDir dir;
  dir.Write("b.mp3", "x");
  dir.Write("A.MP3", "x");
  dir.Write("c.txt", "x");
  dir.Write("mp3", "x");  // no dot: no extension
  dir.Write("sub/inner.mp3", "x");
  dir.MakeDir("d.mp3");
  fs::create_symlink(dir / "b.mp3", dir / "e.mp3");
  ASSERT_EQ(::mkfifo((dir / "f.mp3").c_str(), 0600), 0);

  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  std::vector<Track> ts = f->Tracks();
  EXPECT_THAT(Names(ts), ElementsAre("A.MP3", "b.mp3"));
  for (const Track& t : ts) EXPECT_THAT(t.ID, ::testing::MatchesRegex("[0-9a-f]{32}"));

  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> again, OpenFolder(dir.Path()));
  EXPECT_NE(again->Tracks()[0].ID, ts[0].ID) << "identifiers are new at every scan";
}

// Tests both sides of the limit: exactly 10000 files are accepted, and one more makes the scan
// fail instead of cutting the list short.
TEST(OpenFolder, TrackLimit) {
  testing::TempDir dir;
  for (int i = 0; i < 10000; ++i) {
    base::files::Fd fd(::open((dir / ("t" + std::to_string(i) + ".mp3")).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  EXPECT_EQ(f->Tracks().size(), 10000u);
  dir.Write("one-more.mp3", "");
  EXPECT_THAT(OpenFolder(dir.Path()), ErrorIs(ErrTooManyTracks));
}

TEST(OpenFolder, MissingFolder) {
  testing::TempDir dir;
  EXPECT_THAT(OpenFolder(dir / "nope"), ErrorIs(base::files::ErrNotExist));
}

TEST(Folder, OpenIsConfinedToTheScannedFiles) {
  testing::TempDir dir, outside;
  dir.Write("a.mp3", "inside");
  dir.Write("b.mp3", "inside");
  dir.Write("c.mp3", "inside");
  outside.Write("secret.mp3", "outside");
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  std::vector<Track> ts = f->Tracks();

  // Has the form of a real identifier but was never handed out.
  EXPECT_THAT(f->Open("00112233445566778899aabbccddeeff"), ErrorIs(ErrUnknownTrack));
  // The argument is looked up as an identifier, so a path simply misses the table and never
  // reaches the file system.
  EXPECT_THAT(f->Open("../secret.mp3"), ErrorIs(ErrUnknownTrack));

  // Swapped for a link after the scan: refused, never followed.
  fs::remove(dir / "a.mp3");
  fs::create_symlink(outside / "secret.mp3", dir / "a.mp3");
  // The list is sorted, so ts[0], ts[1] and ts[2] are a.mp3, b.mp3 and c.mp3. The identifier still
  // maps to the old name; it is O_NOFOLLOW that stops the link.
  base::Result<std::shared_ptr<File>> linked = f->Open(ts[0].ID);
  ASSERT_FALSE(linked.has_value());
  const base::files::PathError* pe = base::As<base::files::PathError>(linked.error());
  ASSERT_NE(pe, nullptr) << linked.error().Text();
  EXPECT_EQ(pe->Errno, ELOOP);

  // Replaced by a folder or a FIFO: not a regular file (and no blocking).
  fs::remove(dir / "b.mp3");
  fs::create_directory(dir / "b.mp3");
  EXPECT_THAT(f->Open(ts[1].ID), ErrorIs(ErrNotRegular));
  fs::remove(dir / "c.mp3");
  // Nobody has this FIFO open for writing, so an open without O_NONBLOCK would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "c.mp3").c_str(), 0600), 0);
  EXPECT_THAT(f->Open(ts[2].ID), ErrorIs(ErrNotRegular));

  // Removed: the file system's error.
  fs::remove(dir / "b.mp3");
  // The directory put in place of b.mp3 is now gone too, so the same identifier that gave
  // ErrNotRegular leads to a missing name.
  EXPECT_THAT(f->Open(ts[1].ID), ErrorIs(base::files::ErrNotExist));
}

TEST(Folder, OpenedFileReadsSeeksAndOutlivesClose) {
  testing::TempDir dir;
  dir.Write("a.mp3", "0123456789");
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<File> file, f->Open(f->Tracks()[0].ID));
  EXPECT_THAT(f->Close(), IsOk());
  // Tracks() still answers after Close, because it copies the list in memory and does not use the
  // folder's handle.
  EXPECT_FALSE(f->Open(f->Tracks()[0].ID).has_value()) << "opens after Close fail";
  EXPECT_EQ(file->Size(), 10);
  SONAVEL_ASSERT_OK_AND_ASSIGN(int64_t at, file->Seek(-3, base::io::Whence::kEnd));
  EXPECT_EQ(at, 7);
  // Larger than the three bytes left after position 7, so the read must return a short count, and
  // only the first `r.n` bytes are compared.
  std::string buf(8, '\0');
  base::io::ReadResult r = file->Read(std::as_writable_bytes(std::span(buf)));
  EXPECT_EQ(buf.substr(0, r.n), "789");
  EXPECT_THAT(file->Close(), IsOk());
  // A second Close succeeds as well, while reading afterwards fails.
  EXPECT_THAT(file->Close(), IsOk());
  EXPECT_THAT(file->Read(std::as_writable_bytes(std::span(buf))).err,
              ErrorIs(base::io::ErrClosedPipe));
}

// Builds a 128-byte ID3v1 block: "TAG", the title from offset 3, zeros up to offset 126 and the
// genre number in the last byte. The other text fields stay empty. Number 13 is the one expected
// back as "Pop".
std::string V1Block(const std::string& title) {
  std::string b = "TAG" + title;
  b.resize(127, '\0');
  b.push_back(char(13));
  return b;
}

TEST(Folder, ReadTagsInBatchesOfTwentyFive) {
  testing::TempDir dir;
  for (int i = 0; i < 60; ++i) {
    // Padding to two digits makes byte order equal to number order, so ts[7] is the file written
    // for i == 7. That file ends in filler instead of a "TAG" block.
    const std::string name = (i < 10 ? "t0" : "t") + std::to_string(i) + ".mp3";
    dir.Write(name, std::string(200, 'x') +
                        (i == 7 ? std::string(10, 'y') : V1Block("T" + std::to_string(i))));
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  std::vector<size_t> tagged;
  // The callback calls Tracks(), which takes `mu_`; it would deadlock if ReadTags held that lock
  // while calling back.
  f->ReadTags(base::Context::Background(), [&] {
    size_t n = 0;
    for (const Track& t : f->Tracks()) n += !t.Title.empty();
    tagged.push_back(n);
  });
  // The first batch holds t00 to t24, one of them untagged, which gives 24 titles. The second adds
  // 25, making 49, and the last ten tracks bring it to 59.
  EXPECT_THAT(tagged, ElementsAre(24, 49, 59)) << "25 read per batch; t07 has no tag";
  std::vector<Track> ts = f->Tracks();
  EXPECT_EQ(ts[0].Title, "T0");
  EXPECT_EQ(ts[0].Genre, "Pop");
  EXPECT_EQ(ts[7].Title, "");

  int calls = 0;
  f->ReadTags(base::Context::Background(), [&] { ++calls; });
  EXPECT_EQ(calls, 0) << "nothing left to read, not even the untagged file";
}

TEST(Folder, ReadTagsStopsWhenCancelled) {
  testing::TempDir dir;
  for (int i = 0; i < 60; ++i) dir.Write("t" + std::to_string(100 + i) + ".mp3", V1Block("x"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  // The cancel arrives right after the 25th track. The loop sees it before the 26th and stops, and
  // since the counter was just reset there is no closing call.
  f->ReadTags(ctx, [&, cancel = cancel] {
    ++calls;
    cancel();
  });
  EXPECT_EQ(calls, 1) << "no call back after the cancel: nothing was read since";
  size_t read = 0;
  for (const Track& t : f->Tracks()) read += !t.Title.empty();
  EXPECT_EQ(read, 25u);

  // A later run reads the rest.
  f->ReadTags(base::Context::Background(), nullptr);
  read = 0;
  for (const Track& t : f->Tracks()) read += !t.Title.empty();
  // The second run handles the 35 tracks still unmarked, with a null callback that ReadTags must
  // skip.
  EXPECT_EQ(read, 60u);
}

TEST(Track, Display) {
  struct Case {
    Track t;
    const char* want;
  };
  // Covers trimming of blanks around both fields, an artist without a title falling back to the
  // file name, and names with several dots, only an extension, or none. In the last case the run
  // of three invalid bytes becomes a single U+FFFD.
  std::vector<Case> cases = {
      {{.Name = "x.mp3", .Title = "  Song ", .Artist = " Band\t"}, "Band \u2014 Song"},
      {{.Name = "x.mp3", .Title = "Song"}, "Song"},
      {{.Name = "track01.mp3", .Artist = "Band"}, "track01"},
      {{.Name = "a.b.mp3"}, "a.b"},
      {{.Name = ".mp3"}, ""},
      {{.Name = "noext"}, "noext"},
      {{.Name = "LOUD.MP3"}, "LOUD"},
      // Named in another encoding: shown, and sent over the bus, as UTF-8.
      {{.Name = "b\xff\xfe\xe9.mp3"}, "b\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.Display(), c.want) << c.t.Name;
}

// Real MP3 files tagged by mutagen (ID3v2.3 with UTF-16 text, ID3v2.4 with
// UTF-8) and by hand (ID3v1), read back through the folder.
TEST(Folder, TagsOfRealFiles) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM(testmedia::kPython);
  testing::TempDir dir;
  // The length is given explicitly because the zero bytes inside would otherwise end the string
  // early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDRfake", 20);
  for (const char* n : {"v23.mp3", "v24.mp3", "v1.mp3", "none.mp3"}) {
    ASSERT_THAT(testmedia::MakeMP3(dir / n, 0.5, 440), IsOk());
  }
  ASSERT_THAT(testmedia::TagID3v2(dir / "v23.mp3", 3,
                                  {.Title = "\u041f\u0440\u0438\u0432\u0435\u0442",
                                   .Artist = "Band",
                                   .Album = "LP",
                                   .Genre = "(17)",
                                   .CoverPNG = png}),
              IsOk());
  ASSERT_THAT(
      testmedia::TagID3v2(dir / "v24.mp3", 4,
                          {.Title = "Caf\u00e9", .Artist = "\u65e5\u672c", .Genre = "Jazz"}),
      IsOk());
  // The album is six bytes above 0x7F that must come back as Cyrillic letters, so the v1 path is
  // tested beyond ASCII. Genre number 8 is expected as "Jazz".
  testmedia::AppendID3v1(dir / "v1.mp3", "Old Song", "Old Band", "\xC0\xEB\xFC\xE1\xEE\xEC", 8);

  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Folder> f, OpenFolder(dir.Path()));
  f->ReadTags(base::Context::Background(), nullptr);
  std::vector<Track> ts = f->Tracks();
  ASSERT_THAT(Names(ts), ElementsAre("none.mp3", "v1.mp3", "v23.mp3", "v24.mp3"));
  EXPECT_EQ(ts[0].Display(), "none");
  EXPECT_EQ(ts[1].Display(), "Old Band \u2014 Old Song");
  EXPECT_EQ(ts[1].Album, "\u0410\u043b\u044c\u0431\u043e\u043c");
  EXPECT_EQ(ts[1].Genre, "Jazz");
  EXPECT_EQ(ts[2].Title, "\u041f\u0440\u0438\u0432\u0435\u0442");
  // The tag was written with the genre "(17)"; the reader must turn that reference into a name.
  EXPECT_EQ(ts[2].Genre, "Rock");
  EXPECT_TRUE(ts[2].HasCover);
  EXPECT_EQ(ts[3].Display(), "\u65e5\u672c \u2014 Caf\u00e9");
  EXPECT_FALSE(ts[3].HasCover);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Cover c, f->Cover(ts[2].ID));
  EXPECT_EQ(c.MIME, "image/png") << "recognised from the bytes, not the declared type";
  EXPECT_EQ(c.Bytes, png);
  // This file has a tag without a picture, the next one no tag; Cover reports both in the same
  // way.
  EXPECT_THAT(f->Cover(ts[3].ID), ErrorIs(ErrNoCover));
  EXPECT_THAT(f->Cover(ts[0].ID), ErrorIs(ErrNoCover)) << "no tag at all";
}

}  // namespace
}  // namespace sonavel::localmedia
