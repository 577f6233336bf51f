// For tests and benchmarks only: a small music library made by ffmpeg,
// tagged by python3-mutagen and metaflac, in every container the LAN server
// meets; the music daemon (mpd) started over a library; and an in-memory
// file that counts what is read of it.
//
//   SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
//   SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<testmusic::Track> lib,
//                                testmusic::MakeLibrary(dir / "music", dir / "outside"));
//   SONAVEL_ASSERT_OK_AND_ASSIGN(testmusic::Mpd mpd,
//                                testmusic::Mpd::Start(dir / "music", dir / "mpd", {}));
//   mpd.DatabaseFile()                       // written once the first scan ends
//
// Threads: one thread at a time per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "testing/peers.h"

namespace sonavel::lanserver::testmusic {

// The Debian interpreter, which has python3-mutagen.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a program to its end; its standard error becomes the error text when
// it fails.
base::Result<std::string> Run(std::vector<std::string> argv);

// A small picture made by ffmpeg: "jpg" or "png", 16x16 of one colour.
base::Result<std::string> MakeImage(const std::filesystem::path& path, std::string_view kind,
                                    std::string_view colour);

// What ffprobe says of a file's first audio stream.
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
};
base::Result<Probe> ProbeFile(const std::filesystem::path& path);

// A file of the library.
struct Track {
  std::string rel;    // below the music folder (the daemon's path form)
  std::string codec;  // what detection must say
  bool playable = false;
  std::string picture;                      // the embedded picture's bytes; empty without one
  std::string mime;                         // its type
  std::map<std::string, std::string> tags;  // as the daemon reports them
  bool outside = false;                     // reached through the link to the outside folder
};

// Makes the library under `music` and a folder `outside` that a link inside
// `music` ("Outside") points to. Holds MP3 (ID3v2.3 from mutagen, ID3v2.4
// from ffmpeg), FLAC (metaflac picture), a FLAC with a cue sheet beside it
// (three tracks), Ogg Vorbis and Opus (METADATA_BLOCK_PICTURE from
// mutagen), Ogg FLAC, M4A with AAC and ALAC (covers from mutagen), a
// fragmented M4A, ADTS, WAV (16-bit, float, ADPCM, RF64), AIFF and WavPack;
// Cyrillic tags and folder names, and a folder whose name is in NFD form.
// Returns the files the daemon lists as songs (the cue sheet's tracks
// excluded).
base::Result<std::vector<Track>> MakeLibrary(const std::filesystem::path& music,
                                             const std::filesystem::path& outside);

// The NFD folder of MakeLibrary, as written ("Cafe" + U+0301) and composed.
inline constexpr const char* kNfdFolder = "Cafe\xCC\x81";
inline constexpr const char* kNfcFolder = "Caf\xC3\xA9";

// The music daemon over a music folder, with its files in `dir`: the
// database ("db"), the playlist folder ("playlists"), the socket and
// "mpd.conf". Started as `mpd --no-daemon --stderr mpd.conf`; ready once
// its first scan has written the database. Stopped by its process id.
class Mpd {
 public:
  struct Options {
    bool plainDatabase = false;  // a "database" block with compress "no"
  };
  // Errors: mpd missing, or not ready (its standard error in the text).
  static base::Result<Mpd> Start(const std::filesystem::path& music,
                                 const std::filesystem::path& dir, Options opts);

  const std::filesystem::path& ConfFile() const { return conf_; }
  const std::filesystem::path& DatabaseFile() const { return db_; }
  const std::filesystem::path& PlaylistDir() const { return playlists_; }

  // Asks for an update and returns once the daemon has ended it and written
  // the database file.
  base::Result<void> Update();

 private:
  Mpd() = default;
  std::filesystem::path conf_, db_, playlists_, socket_;
  std::optional<testing::ChildPeer> peer_;
};

// A file in memory that counts what is read of it. Not thread-safe.
class MemReader final : public base::io::ReaderAt {
 public:
  explicit MemReader(std::string data) : data_(std::move(data)) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override;

  int64_t Size() const { return static_cast<int64_t>(data_.size()); }
  const std::string& Data() const { return data_; }
  // Bytes handed out, and whether any byte of [from, to) was handed out.
  int64_t BytesRead() const { return read_; }
  bool Touched(int64_t from, int64_t to) const;
  // The bytes handed out of [from, to).
  int64_t BytesReadIn(int64_t from, int64_t to) const;
  // One past the last byte handed out.
  int64_t Furthest() const;
  void Reset() { spans_.clear(), read_ = 0; }

 private:
  std::string data_;
  mutable std::vector<std::pair<int64_t, int64_t>> spans_;
  mutable int64_t read_ = 0;
};

}  // namespace sonavel::lanserver::testmusic
