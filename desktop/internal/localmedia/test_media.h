// For tests only: MP3 files made by ffmpeg and tagged by python3-mutagen (the
// reference writer of ID3v2.3 and 2.4) or with a hand-written ID3v1 block.
//
//   SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
//   ASSERT_THAT(testmedia::MakeMP3(dir / "a.mp3", 1.0, 440), IsOk());
//   ASSERT_THAT(testmedia::TagID3v2(dir / "a.mp3", 4, {.Title = "Song", .Artist = "Band"}),
//   IsOk()); testmedia::AppendID3v1(dir / "b.mp3", {.Title = "Old", .Genre = 17});
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/peers.h"
#include "testing/tone.h"

namespace sonavel::localmedia::testmedia {

// The Debian interpreter, which has python3-mutagen (another python3 on the
// path may not).
inline constexpr const char* kPython = "/usr/bin/python3";

// `seconds` of a sine tone at `hz`, 44.1 kHz stereo, 128 kbit/s, no tags.
inline base::Result<void> MakeMP3(const std::filesystem::path& path, double seconds, int hz) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (std::string& a : testing::SineMP3Args(hz, seconds)) argv.push_back(std::move(a));
  for (std::string a : {"-write_xing", "1", "-id3v2_version", "0", "-write_id3v1", "0"}) {
    argv.push_back(std::move(a));
  }
  argv.push_back(path.string());
  SONAVEL_ASSIGN_OR_RETURN(testing::ProgramResult r,
                           testing::RunProgram({.argv = std::move(argv)}));
  if (r.exitCode != 0) return base::Error::New("testmedia: ffmpeg: " + r.err);
  return base::Ok();
}

struct Fields {
  std::string Title, Artist, Album, Genre;
  std::string CoverPNG;  // picture bytes for a front cover, or empty
};

// Writes an ID3v2 tag of `version` (3 or 4) with mutagen.
inline base::Result<void> TagID3v2(const std::filesystem::path& path, int version,
                                   const Fields& f) {
  std::string script = R"(
import sys
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, APIC
path, ver, title, artist, album, genre, cover = sys.argv[1:8]
t = ID3()
if title: t.add(TIT2(encoding=1 if ver == '3' else 3, text=title))
if artist: t.add(TPE1(encoding=1 if ver == '3' else 3, text=artist))
if album: t.add(TALB(encoding=0 if album.isascii() else 1, text=album))
if genre: t.add(TCON(encoding=0, text=genre))
if cover:
    t.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=open(cover, 'rb').read()))
t.save(path, v2_version=int(ver), v1=0)
)";
  std::filesystem::path cover;
  if (!f.CoverPNG.empty()) {
    cover = path.string() + ".cover";
    std::ofstream(cover, std::ios::binary) << f.CoverPNG;
  }
  SONAVEL_ASSIGN_OR_RETURN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {kPython, "-c", script, path.string(), std::to_string(version),
                                    f.Title, f.Artist, f.Album, f.Genre, cover.string()}}));
  if (!cover.empty()) std::filesystem::remove(cover);
  if (r.exitCode != 0) return base::Error::New("testmedia: mutagen: " + r.err);
  return base::Ok();
}

// Appends an ID3v1 block (Latin-1 bytes as given; fields cut to 30 bytes).
inline void AppendID3v1(const std::filesystem::path& path, const std::string& title,
                        const std::string& artist, const std::string& album, uint8_t genre) {
  auto field = [](std::string s) {
    s.resize(30, '\0');
    return s;
  };
  std::string block = "TAG" + field(title) + field(artist) + field(album);
  block.append(34, '\0');
  block.push_back(static_cast<char>(genre));
  std::ofstream(path, std::ios::binary | std::ios::app) << block;
}

// An ID3v2.4 frame: its id, a syncsafe size, no flags, then `body`.
inline std::string FrameV24(std::string_view id, std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string f(id);
  for (int shift : {21, 14, 7, 0}) f.push_back(static_cast<char>((n >> shift) & 0x7F));
  f.append(2, '\0');
  f.append(body);
  return f;
}

// An ID3v2.4 tag holding `frames` (made with FrameV24).
inline std::string TagV24(std::string_view frames) {
  auto n = static_cast<uint32_t>(frames.size());
  std::string t("ID3\x04\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) t.push_back(static_cast<char>((n >> shift) & 0x7F));
  t.append(frames);
  return t;
}

// A front cover of `bytes` bytes (a JPEG start, then filler) as an APIC frame.
inline std::string CoverFrameV24(size_t bytes) {
  std::string picture("\xFF\xD8\xFF\xE0", 4);
  picture.resize(bytes, 'x');
  return FrameV24("APIC", std::string("\x00image/jpeg\x00\x03\x00", 14) + picture);
}

// What podcast tools write before the first audio frame: a title tag, then
// `between` (zero padding, or a second tag), then the frames of `mp3`
// (a file without tags, as MakeMP3 writes it).
inline std::string TaggedMP3(std::string_view mp3, std::string_view between) {
  std::string out = TagV24(FrameV24("TIT2", std::string("\x03Tagged", 7)));
  out.append(between);
  out.append(mp3);
  return out;
}

}  // namespace sonavel::localmedia::testmedia
