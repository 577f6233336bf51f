// MP3 framing, for the MP3 backends (mp3*.cpp), their tests and fuzz
// targets: the Layer III frame header, the live join (tag skip, sync search,
// chain test, priming) and the seek index read from a file's head.
//
//   std::optional<MP3Head> h = ParseMP3Head(bytes);      // 4 bytes or more
//   auto joined = JoinMP3(stream);                        // a reader from the first frame on
//   auto ix = ReadMP3Index(file, size);                   // Xing/Info, VBRI or CBR estimate
//   int64_t byte = ix->Offset(44100 * 30);
//
// Pure functions and single-thread objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::decode {

// One MPEG-1 or MPEG-2 (LSF) Layer III frame header.
struct MP3Head {
  uint8_t key = 0;   // version, layer and sample-rate index bits: equal in a chain
  bool lsf = false;  // MPEG-2
  int frameLen = 0;  // bytes, header included
  int sideOff = 0;   // 4, or 6 with a CRC
  int sideLen = 0;   // side information bytes
  int mainLen = 0;   // frameLen - sideOff - sideLen
  int rate = 0;      // Hz
  int bitrate = 0;   // kbit/s
  int spf = 0;       // samples per frame: 1152 (MPEG-1), 576 (MPEG-2)
};

// The header at the front of `b`, or nothing: needs 4 bytes; refuses
// MPEG-2.5, the reserved version, layers I and II, free format, bad bitrate
// and rate indexes, emphasis 2 and frames too short for their side
// information.
std::optional<MP3Head> ParseMP3Head(std::span<const std::byte> b);

// Joins a live MP3 stream: skips a leading ID3v2 tag, finds four agreeing
// headers among the first 65,537 positions after it, silences the first
// frames (at most 32) whose main_data_begin reaches before the join, and
// returns a reader that hands out the stream from the accepted frame on.
// The reader reads `src` once its look-ahead is used up; it does not close it.
// Errors: ErrNoSync wrapped as "…: ID3v2 tag of %d bytes", "… before the end
// of the stream", "… in 65536 bytes"; read errors of `src` unchanged.
base::Result<std::unique_ptr<base::io::Reader>> JoinMP3(std::shared_ptr<base::io::Reader> src);

// The seek index of an MP3 file, read from its head (offsets in bytes from
// the start of the file, counts in sample frames).
struct MP3Index {
  int64_t dataStart = 0;   // first frame (after tag and junk)
  int64_t audioStart = 0;  // first audio frame (after a Xing/Info/VBRI frame)
  int64_t dataEnd = 0;     // the size given; negative when unknown
  int rate = 0;
  int64_t spf = 0;
  int64_t frames = -1;        // total length; -1 when unknown
  int64_t bytes = 0;          // audio bytes counted from dataStart; 0 when unknown
  std::vector<uint8_t> toc;   // the 100-entry Xing table, or empty
  std::vector<int64_t> vbri;  // VBRI segment lengths in bytes, or empty
  int64_t perEntry = 0;       // sample frames per VBRI segment
  int64_t bitrate = 0;        // bit/s of the first frame

  // The byte offset to start decoding at for `target`.
  int64_t Offset(int64_t target) const;
};

// Reads the index from the head of `src` (which it seeks). `size` is the
// file's length, negative when unknown.
// Errors: ErrNoHeadFrame; read and seek errors of `src` unchanged.
base::Result<MP3Index> ReadMP3Index(base::io::ReadSeeker& src, int64_t size);

}  // namespace sonavel::decode
