/*
 * Checks the database reader on texts built in memory, and its small rules for durations, names,
 * texts and default limits by direct calls. A text goes through ReadText, which keeps the songs
 * handed to the callback beside the Outcome, so one reading can be judged by its songs, counts,
 * error and fault line together. ReadFile is called only for what opening a file adds. The cases
 * share constants but no changing state, so they can run in any order.
 */
#include "lanserver/mpddb/mpddb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::mpddb {

// GoogleTest finds this through the namespace of Tag, so it has to stay outside the unnamed
// namespace below. Without it a failed ElementsAre would show a Tag as raw bytes.
void PrintTo(const Tag& t, std::ostream* os) { *os << t.Name << "=" << t.Value; }

namespace {

namespace compress = base::compress;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

const std::string kInfo =
    "info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n"
    "tag: Artist\ninfo_end\n";

struct Reading {
  Outcome o;
  std::vector<Song> songs;
};

// The default `lim` is all zeros, which Read turns into the default limits field by field; a test
// therefore sets only the bound it is about.
Reading ReadText(std::string_view text, Limits lim = {}, size_t chunk = SIZE_MAX) {
  compress::StringSource src(text, chunk);
  Reading r;
  r.o = Read(src, lim, [&r](const Song& s) -> base::Error {
    // Stores a copy, because the reader holds only the current song and the reference is not meant
    // to outlive the call.
    r.songs.push_back(s);
    return {};
  });
  return r;
}

int64_t LineOf(const base::Error& e) {
  const Error* m = base::As<Error>(e);
  return m ? m->Line : -1;
}

// The first song covers values that get normalised, the second values that are unusable. The CR
// before the line feed is not part of the name, the padded second "Кино" trims to a pair already
// held and is dropped, and Comment is not among the kept tag names. Lines inside a playlist block
// are ignored, even one that looks like a song.
TEST(Read, SongsTagsAndCounts) {
  std::string text = kInfo +
                     "directory: Rock\n"
                     "mtime: 1700000000\n"
                     "begin: Rock\n"
                     "song_begin: 01 Кино.flac\r\n"
                     "Time: 215.4996\n"
                     "Artist: Кино\n"
                     "Artist:   Кино  \n"
                     "Artist: Цой\n"
                     "Title: Группа крови\n"
                     "Comment: " +
                     std::string(2000, 'c') +
                     "\n"
                     "Format: 44100:16:2\n"
                     "mtime: 1700000001\n"
                     "song_end\n"
                     "playlist_begin: best.m3u\n"
                     "song_begin: ignored inside a playlist\n"
                     "playlist_end\n"
                     "end: Rock\n"
                     "song_begin: top.mp3\n"
                     "Time: nonsense\n"
                     "mtime: -5\n"
                     "Format: 44100:16:2\x1b\n"
                     "song_end\n";
  Reading r = ReadText(text);
  ASSERT_THAT(r.o.Err, IsOk());
  EXPECT_EQ(r.o.Info.FormatVersion, 2);
  EXPECT_EQ(r.o.Info.MPDVersion, "0.23.12");
  EXPECT_EQ(r.o.Info.FSCharset, "UTF-8");
  EXPECT_EQ(r.o.Stats, (Stats{.Songs = 2, .Directories = 1, .Playlists = 1}));
  ASSERT_EQ(r.songs.size(), 2u);
  const Song& a = r.songs[0];
  EXPECT_EQ(a.Path, "Rock/01 Кино.flac");
  EXPECT_EQ(a.Dir, "Rock");
  EXPECT_EQ(a.Name, "01 Кино.flac");
  // 215.4996 s is 215499.6 ms, which rounds up to 215500.
  EXPECT_EQ(a.DurationMs, 215500);
  EXPECT_EQ(a.Format, "44100:16:2");
  // The song's own mtime, not the 1700000000 given for its folder.
  EXPECT_EQ(a.MTime, 1700000001);
  EXPECT_THAT(a.Tags, ElementsAre(Tag{"Artist", "Кино"}, Tag{"Artist", "Цой"},
                                  Tag{"Title", "Группа крови"}));
  EXPECT_EQ(a.Tag("Artist"), "Кино");
  EXPECT_EQ(a.Tag("Album"), "");
  EXPECT_THAT(a.Values("Artist"), ElementsAre("Кино", "Цой"));
  const Song& b = r.songs[1];
  EXPECT_EQ(b.Path, "top.mp3");
  EXPECT_EQ(b.Dir, "");
  EXPECT_EQ(b.DurationMs, -1);
  // A negative mtime reads as absent, and the escape byte in Format empties that field; neither
  // ends the reading.
  EXPECT_EQ(b.MTime, 0);
  EXPECT_EQ(b.Format, "");
  EXPECT_TRUE(b.Tags.empty());
}

TEST(Read, StructureFaults) {
  struct Case {
    const char* name;
    std::string text;
    int64_t line;
    const base::ErrorId* err;
  };
  std::string deep = kInfo;
  std::string path;
  for (int i = 0; i < 65; ++i) {
    path += (i ? "/d" : "d") + std::to_string(i);
    std::string name = std::string("d").append(std::to_string(i));
    deep += "directory: " + name + "\nbegin: " + path + "\n";
  }
  const int64_t info = 6;  // lines of kInfo
  const Case cases[] = {
      {"empty", "", 0, &ErrNoInfo},
      {"blank lines only", "\n\n", 2, &ErrNoInfo},
      {"no info first", "directory: Rock\n", 1, &ErrNoInfo},
      {"format 3", "info_begin\nformat: 3\ninfo_end\n", 2, &ErrVersion},
      {"format text", "info_begin\nformat: two\ninfo_end\n", 2, &ErrVersion},
      {"no format", "info_begin\nfs_charset: UTF-8\ninfo_end\n", 3, &ErrVersion},
      {"charset", "info_begin\nformat: 1\nfs_charset: ISO-8859-1\ninfo_end\n", 3, &ErrCharset},
      {"ends in the info block", "info_begin\nformat: 2\n", 2, &ErrEOFInBlock},
      {"begin of the wrong path",
       kInfo + "directory: Rock\nbegin: Rock\ndirectory: Live\nbegin: Live\n", info + 4,
       &ErrBlocks},
      {"end of a parent",
       kInfo + "directory: Rock\nbegin: Rock\ndirectory: Live\nbegin: Rock/Live\n"
               "end: Rock\n",
       info + 5, &ErrBlocks},
      {"begin unannounced", kInfo + "begin: Rock\n", info + 1, &ErrBlocks},
      {"two announcements", kInfo + "directory: a\ndirectory: b\n", info + 2, &ErrBlocks},
      {"song while announced", kInfo + "directory: a\nsong_begin: x\n", info + 2, &ErrBlocks},
      {"end at the top", kInfo + "end: Rock\n", info + 1, &ErrBlocks},
      {"stray song_end", kInfo + "song_end\n", info + 1, &ErrBlocks},
      {"info again", kInfo + "info_begin\n", info + 1, &ErrBlocks},
      {"block inside a song", kInfo + "song_begin: a\ndirectory: x\n", info + 2, &ErrBlocks},
      {"ends in a song", kInfo + "song_begin: a.mp3\n", info + 1, &ErrEOFInBlock},
      {"ends in a playlist", kInfo + "playlist_begin: a\nx: y\n", info + 2, &ErrEOFInBlock},
      {"ends announced", kInfo + "directory: a\n", info + 1, &ErrEOFInBlock},
      {"ends in a folder", kInfo + "directory: a\nbegin: a\n", info + 2, &ErrEOFInBlock},
      {"65 folders", deep, info + 130, &ErrLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading r = ReadText(c.text);
    ASSERT_THAT(r.o.Err, ErrorIs(*c.err));
    EXPECT_EQ(LineOf(r.o.Err), c.line);
  }
  EXPECT_EQ(ReadText("").o.Err.Text(), "mpddb: line 0: no info block");
}

TEST(Read, SixtyFourFoldersAreFine) {
  std::string text = kInfo;
  std::string path;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    path += (i ? "/d" : "d") + std::to_string(i);
    paths.push_back(path);
    text += "directory: d" + std::to_string(i) + "\nbegin: " + path + "\n";
  }
  text += "song_begin: deep.ogg\nsong_end\n";
  // Folders close innermost first, each with its full path; "end of a parent" above shows that any
  // other order is a block fault.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) text += "end: " + *it + "\n";
  Reading r = ReadText(text);
  ASSERT_THAT(r.o.Err, IsOk());
  EXPECT_EQ(r.o.Stats.Directories, 64);
  ASSERT_EQ(r.songs.size(), 1u);
  EXPECT_EQ(r.songs[0].Path, path + "/deep.ogg");
}

TEST(Read, UnsafeNamesAndRangesAreSkipped) {
  std::string text = kInfo +
                     "directory: ..\nbegin: ..\nsong_begin: a.mp3\nsong_end\nend: ..\n"
                     "directory: evil\xE2\x80\xAE\nbegin: evil\xE2\x80\xAE\n"
                     "directory: inner\nbegin: evil\xE2\x80\xAE/inner\n"
                     "song_begin: b.mp3\nsong_end\nend: evil\xE2\x80\xAE/inner\n"
                     "end: evil\xE2\x80\xAE\n"
                     "song_begin: tab\there.mp3\nsong_end\n"
                     "directory: album.cue\nbegin: album.cue\n"
                     "song_begin: track0001\nRange: 0-3000\nsong_end\n"
                     "song_begin: ..\nRange: 0-3000\nsong_end\n"
                     "end: album.cue\n"
                     "song_begin: fine.mp3\nsong_end\n";
  Reading r = ReadText(text);
  ASSERT_THAT(r.o.Err, IsOk());
  EXPECT_EQ(r.o.Stats.SkippedPath, 3);
  // The song named ".." with a Range counts here and not as an unsafe path, so the range decides
  // first.
  EXPECT_EQ(r.o.Stats.SkippedVirtual, 2);
  EXPECT_EQ(r.o.Stats.Songs, 1);
  ASSERT_EQ(r.songs.size(), 1u);
  EXPECT_EQ(r.songs[0].Path, "fine.mp3");
}

TEST(Read, TagValuesAreCutOnACharacterAndCapped) {
  std::string title;
  while (title.size() < 2000) title += "ж";  // two bytes each: byte 1024 starts one
  // The leading byte moves every character to an odd offset. One then covers bytes 1023 and 1024,
  // so the cut at 1024 falls back to 1023 to keep the value valid UTF-8.
  std::string odd = "x" + title;             // now byte 1024 is inside one
  std::string text = kInfo + "song_begin: a\nTitle: " + title + "\nAlbum: " + odd + "\n";
  for (int i = 0; i < 70; ++i) text += "Genre: g" + std::to_string(i) + "\n";
  text += "Artist: \xff\nArtist: bidi\xE2\x81\xA6x\nArtist: \t\nsong_end\n";
  Reading r = ReadText(text);
  ASSERT_THAT(r.o.Err, IsOk());
  ASSERT_EQ(r.songs.size(), 1u);
  const Song& s = r.songs[0];
  EXPECT_EQ(s.Tag("Title"), title.substr(0, 1024));
  EXPECT_EQ(s.Tag("Album"), odd.substr(0, 1023));
  // Title and Album take two of the 64 places, so g0 to g61 fill the rest and later tags are
  // dropped without a fault.
  EXPECT_EQ(s.Tags.size(), 64u);
  EXPECT_EQ(s.Tag("Artist"), "");

  // With 3 bytes allowed, the title's second character covers bytes 2 and 3 and has to go, leaving
  // 2 bytes. In the album, "x" and one two-byte character fill the 3 exactly.
  Reading few = ReadText(text, Limits{.MaxTags = 2, .MaxTagBytes = 3});
  ASSERT_EQ(few.songs.size(), 1u);
  // Byte 3 starts a character in the title ("жж") and in the album ("xж" + "ж").
  EXPECT_THAT(few.songs[0].Tags, ElementsAre(Tag{"Title", "ж"}, Tag{"Album", "xж"}));
}

TEST(Read, LineAndByteLimits) {
  // "Title: " is 7 bytes, so this line has 65535 bytes before its line feed, the most that MaxLine
  // 65536 admits. The line passes, and only then is the value cut to 1024.
  std::string ok = kInfo + "song_begin: a\nTitle: " + std::string(65535 - 7, 't') + "\nsong_end\n";
  Reading r = ReadText(ok, {}, 1000);
  ASSERT_THAT(r.o.Err, IsOk());
  EXPECT_EQ(r.songs.at(0).Tag("Title").size(), 1024u);

  std::string tooLong =
      kInfo + "song_begin: a\nTitle: " + std::string(65536 - 7, 't') + "\nsong_end\n";
  Reading l = ReadText(tooLong, {}, 1000);
  EXPECT_THAT(l.o.Err, ErrorIs(ErrLimit));
  EXPECT_EQ(LineOf(l.o.Err), 8);

  // A line cut by the end of the data counts as well.
  Reading tail = ReadText(kInfo + std::string(70000, 'x'));
  EXPECT_THAT(tail.o.Err, ErrorIs(ErrLimit));
  EXPECT_EQ(LineOf(tail.o.Err), 7);

  // The byte limit passes the bytes up to it; then the reading stops.
  std::string two = kInfo + "song_begin: a\nsong_end\nsong_begin: b\nsong_end\n";
  // Three bytes short of the end falls inside the last song_end, so the first song has been
  // delivered and the second has not.
  Reading capped = ReadText(two, Limits{.MaxBytes = static_cast<int64_t>(two.size()) - 3});
  EXPECT_THAT(capped.o.Err, ErrorIs(ErrLimit));
  EXPECT_EQ(capped.o.Stats.Songs, 1);
  EXPECT_THAT(ReadText(two, Limits{.MaxBytes = static_cast<int64_t>(two.size())}).o.Err, IsOk());

  Reading songs = ReadText(two, Limits{.MaxSongs = 1});
  EXPECT_THAT(songs.o.Err, ErrorIs(ErrLimit));
  EXPECT_EQ(LineOf(songs.o.Err), 10);
  EXPECT_EQ(songs.songs.size(), 1u);
}

TEST(Read, CallbackErrorEndsTheReadingUnchanged) {
  std::string text = kInfo;
  for (int i = 0; i < 5; ++i) text += "song_begin: s" + std::to_string(i) + "\nsong_end\n";
  static const base::ErrorId kStop{"index: full"};
  int calls = 0;
  compress::StringSource src(text);
  Outcome o = Read(src, {}, [&](const Song&) -> base::Error {
    return ++calls == 3 ? base::Error(kStop) : base::Error();
  });
  EXPECT_EQ(o.Err.Id(), &kStop);  // the very error, not a wrapper
  // The song whose callback failed is included in the count, and no call follows it.
  EXPECT_EQ(o.Stats.Songs, 3);
  EXPECT_EQ(calls, 3);

  // Without a callback the songs are only counted.
  compress::StringSource again(text);
  EXPECT_EQ(Read(again, {}, nullptr).Stats.Songs, 5);
}

TEST(Read, GzipReadsTheSameAsPlain) {
  std::string text = kInfo + "directory: Rock\nbegin: Rock\n";
  for (int i = 0; i < 2000; ++i) {
    text += "song_begin: " + std::to_string(i) + ".mp3\nTime: 1.5\nArtist: Кино\nsong_end\n";
  }
  text += "end: Rock\n";
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string gz, compress::GzipCompress(text));
  Reading plain = ReadText(text);
  Reading packed = ReadText(gz, {}, 7);
  ASSERT_THAT(packed.o.Err, IsOk());
  EXPECT_EQ(packed.o.Stats, plain.o.Stats);
  EXPECT_EQ(packed.songs, plain.songs);

  // Cut short: the decompressor's error at the line being read.
  Reading cut = ReadText(gz.substr(0, gz.size() / 2));
  ASSERT_THAT(cut.o.Err, ErrorIs(compress::ErrTruncated));
  // The line being read lies in the block of the first song not delivered.
  const int64_t first = 6 + 2 + 4 * cut.o.Stats.Songs + 1;
  EXPECT_GE(LineOf(cut.o.Err), first);
  EXPECT_LE(LineOf(cut.o.Err), first + 3);
  EXPECT_GT(cut.o.Stats.Songs, 0);

  // A broken header fails before any line.
  Reading header = ReadText(std::string("\x1f\x8b\x07\x00", 4) + std::string(20, 'x'));
  // The third byte of a gzip header names the method, and 7 is not deflate's 8. The explicit
  // length 4 keeps the NUL, which would otherwise end the string.
  ASSERT_THAT(header.o.Err, ErrorIs(compress::ErrCorrupt));
  EXPECT_EQ(LineOf(header.o.Err), 0);
  // Three bytes are fewer than the fixed ten-byte gzip header, hence truncated and not corrupt.
  Reading shortHeader = ReadText(std::string("\x1f\x8b\x08", 3));
  ASSERT_THAT(shortHeader.o.Err, ErrorIs(compress::ErrTruncated));
  EXPECT_EQ(LineOf(shortHeader.o.Err), 0);
}

TEST(ReadFile, MissingFileIsLineZeroWithoutThePath) {
  testing::TempDir dir;
  Outcome o = ReadFile(dir / "tag_cache", {}, nullptr);
  ASSERT_THAT(o.Err, ErrorIs(base::files::ErrNotExist));
  EXPECT_EQ(LineOf(o.Err), 0);
  EXPECT_EQ(o.Err.Text().find("tag_cache"), std::string::npos) << o.Err.Text();
  std::filesystem::path p = dir.Write("db", kInfo + "song_begin: a\nsong_end\n");
  EXPECT_EQ(ReadFile(p, {}, nullptr).Stats.Songs, 1);
}

// Pins the edges: 0.5 ms rounds up to 1, exactly 360000 s is still accepted, and trailing text as
// in "12s" makes the whole value unknown.
TEST(Rules, DurationsNamesAndTexts) {
  EXPECT_EQ(durationMs("215.4996"), 215500);
  EXPECT_EQ(durationMs("0.0004"), 0);
  EXPECT_EQ(durationMs("0.0005"), 1);
  EXPECT_EQ(durationMs("-1"), -1);
  EXPECT_EQ(durationMs("400000"), -1);
  EXPECT_EQ(durationMs("360000"), 360000000);
  EXPECT_EQ(durationMs("nan"), -1);
  EXPECT_EQ(durationMs(""), -1);
  EXPECT_EQ(durationMs("12s"), -1);
  EXPECT_EQ(durationMs("3"), 3000);

  // Beyond the plain cases, the list has a UTF-8 sequence cut short, the control character U+0085,
  // and the invisible direction marks U+061C and U+200F.
  for (std::string_view bad :
       {"", ".", "..", "a/b", "a\\b", "tab\t", "\xC3", "x\xC2\x85", "\xD8\x9C", "\xE2\x80\x8F"}) {
    EXPECT_FALSE(safeName(bad)) << bad;
  }
  EXPECT_FALSE(safeName(std::string(256, 'a')));
  EXPECT_TRUE(safeName(std::string(255, 'a')));
  EXPECT_TRUE(safeName("..."));
  EXPECT_TRUE(safeName("Кино — Группа крови.flac"));
  EXPECT_TRUE(cleanText("0.23.12", 64));
  EXPECT_FALSE(cleanText(std::string(65, '1'), 64));
  EXPECT_FALSE(cleanText("a\x7f", 64));
}

// A negative bound is treated like an unset one, while a small positive one such as 10 is kept as
// given.
TEST(Limits, DefaultsFillWhatIsNotPositive) {
  Limits l = Limits{.MaxLine = 10, .MaxDepth = -1}.withDefaults();
  EXPECT_EQ(l.MaxLine, 10);
  EXPECT_EQ(l.MaxDepth, 64);
  EXPECT_EQ(l.MaxBytes, int64_t{4294967296});
  EXPECT_EQ(l.MaxSongs, 10000000);
}

}  // namespace
}  // namespace sonavel::lanserver::mpddb
