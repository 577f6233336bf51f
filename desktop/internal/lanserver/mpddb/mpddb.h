// The music daemon's song database (its "simple" database file, plain or
// gzip-compressed), read only, as a stream: every usable song goes to a
// callback, so nothing but the open directories and the current song is
// ever held.
//
//   mpddb::Outcome o = mpddb::ReadFile(dbPath, mpddb::DefaultLimits,
//                                      [&](const mpddb::Song& s) -> base::Error {
//                                        index.Add(s.Path, s.Tag("Title"), s.DurationMs);
//                                        return {};
//                                      });
//   if (o.Err) ... o.Stats.Songs songs reached the callback before the fault
//
// The block structure is checked strictly and every size is bounded by
// `Limits`. Songs whose name, or the name of a directory above them, could
// escape a folder or hide text direction never reach the callback
// (`Stats::SkippedPath`); songs that are a range inside another file (cue
// sheet tracks) are skipped as virtual (`Stats::SkippedVirtual`). Oversized
// or unclean tag values, surplus tags and unreadable times are no faults:
// they are cut, dropped or reported as unknown.
//
// Errors: a fault of the data is an `Error` {Line, Err} whose Err is one of
// the sentinels below, the decompressor's error (base::compress), or a read
// error; an error the callback returns comes back unchanged. The first fault
// ends the reading.
//
// Thread safety: Read and ReadFile run on the caller's thread and call the
// callback there, once per song, in file order. No shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/compress/compress.h"
#include "base/error.h"

namespace sonavel::lanserver::mpddb {

inline const base::ErrorId ErrNoInfo{"no info block"};
inline const base::ErrorId ErrVersion{"unsupported format version"};
inline const base::ErrorId ErrCharset{"file system charset is not UTF-8"};
inline const base::ErrorId ErrBlocks{"broken block structure"};
inline const base::ErrorId ErrEOFInBlock{"file ends inside a block"};
inline const base::ErrorId ErrLimit{"safety limit exceeded"};

// One tag of a song: Name is one of the 17 tag names the reader keeps
// ("Artist", "ArtistSort", "Album", "AlbumSort", "AlbumArtist",
// "AlbumArtistSort", "Title", "TitleSort", "Track", "Disc", "Genre", "Date",
// "OriginalDate", "Composer", "Performer", "Name", "Label").
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Song {
  std::string Path;  // Dir + "/" + Name, or Name at the top
  std::string Dir;   // the folder that holds it; empty at the top
  std::string Name;
  int64_t DurationMs = -1;  // -1 when unknown
  std::string Format;       // the daemon's audio format text ("44100:16:2"); may be empty
  int64_t MTime = 0;        // seconds since the Unix epoch; 0 when absent
  // In file order; at most Limits::MaxTags; no two equal (name, value) pairs.
  std::vector<mpddb::Tag> Tags;

  // The value of the first tag named `name` (compared byte for byte), or "".
  std::string Tag(std::string_view name) const;
  // The values of every tag named `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  friend bool operator==(const Song&, const Song&) = default;
};

// Counts of one reading.
struct Stats {
  int64_t Songs = 0;           // handed to the callback
  int64_t Directories = 0;     // entered
  int64_t Playlists = 0;       // playlist blocks read
  int64_t SkippedPath = 0;     // names that are not safe
  int64_t SkippedVirtual = 0;  // ranges inside another file
  friend bool operator==(const Stats&, const Stats&) = default;
};

// What the info block says.
struct InfoBlock {
  int FormatVersion = 0;   // 1 or 2
  std::string MPDVersion;  // kept when clean and at most 64 bytes
  std::string FSCharset;   // "UTF-8" when the block names none
};

// Bounds of one reading. A field at or below 0 takes its default.
struct Limits {
  int64_t MaxBytes = 0;     // bytes of (decompressed) text
  int64_t MaxLine = 0;      // a line holds fewer bytes than this before its line feed
  int64_t MaxDepth = 0;     // directories open at once
  int64_t MaxTags = 0;      // tags kept per song
  int64_t MaxTagBytes = 0;  // bytes of one tag value; longer ones are cut
  int64_t MaxSongs = 0;     // songs handed to the callback

  Limits withDefaults() const;
};

inline constexpr Limits DefaultLimits{.MaxBytes = int64_t{4} << 30,
                                      .MaxLine = 65536,
                                      .MaxDepth = 64,
                                      .MaxTags = 64,
                                      .MaxTagBytes = 1024,
                                      .MaxSongs = 10'000'000};

// A fault at a line (1-based; 0 before any line). Text: "mpddb: line %d: %v".
struct Error {
  int64_t Line = 0;
  base::Error Err;
  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};

// Called once per song; an error it returns ends the reading and is
// returned as it is.
using Callback = std::function<base::Error(const Song&)>;

// What a reading gives: the info block, the counts so far (also with an
// error), and the error.
struct Outcome {
  InfoBlock Info;
  mpddb::Stats Stats;
  base::Error Err;
};

// Reads the database at `path`. A file that cannot be opened is an Error at
// line 0 whose cause is the system error without the path.
Outcome ReadFile(const std::filesystem::path& path, const Limits& limits, const Callback& cb);

// Reads a database from `in`, gzip-compressed when it starts with 1F 8B. An
// empty callback only counts the songs.
Outcome Read(base::compress::ByteSource& in, const Limits& limits, const Callback& cb);

// ---- pieces with rules of their own (exposed for tests) ----

// Whether a file or folder name may be used: not empty, ".", ".." or 256
// bytes or more; valid UTF-8 without "/", "\\", control characters or
// bidirectional controls.
bool safeName(std::string_view name);
// Valid UTF-8 of at most `most` bytes without control characters or
// bidirectional controls.
bool cleanText(std::string_view text, size_t most);
// Seconds as decimal text to milliseconds, rounded half away from zero; -1
// when unparsable, negative, NaN or above 360000 seconds.
int64_t durationMs(std::string_view text);

}  // namespace sonavel::lanserver::mpddb
