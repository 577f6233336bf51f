// What a music file holds, from its bytes alone (magic numbers, container
// headers, MPEG frame headers), never from its name: a short codec name,
// whether the LAN clients can play it without conversion, its sample rate
// and its channel count. Also, for the channels that stream MP3 files frame
// by frame, the byte range of the audio between the tags and the decoding of
// one MP3 frame header.
//
//   codec::FormatInfo f = codec::Detect(base::io::FileReaderAt(fd), size);
//   f.Codec   // "flac", "mp3", "mp4-aac", … or "unknown"
//   auto [start, end] = codec::AudioRange(reader, size);
//   codec::FrameInfo h = codec::MP3Frame(bytes);    // OK, Size, Samples, rate, channels
//
// Budgets: one detection reads at most 256 KiB in all, visits at most 512
// MP4 boxes at most 8 levels deep and at most 64 WAV chunks. Detection never
// fails: read errors and short reads end the test at hand.
//
// Codec names: "aac", "mp3", "wav", "flac", "vorbis", "mp4-aac" (playable),
// "opus", "alac", "aiff", "wavpack", "ape", "wma", "musepack", "tta", "dsd",
// "midi", "tracker", or "unknown".
//
// Thread safety: pure functions over the reader; any thread. A reader is
// used by one call at a time unless its own class says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io/io.h"

namespace sonavel::lanserver::codec {

struct FormatInfo {
  std::string Codec = "unknown";
  bool Playable = false;
  int SampleRate = 0;  // 8,000..768,000, or 0 when none or out of range
  int Channels = 0;    // 1..8, or 0 when none or out of range
  friend bool operator==(const FormatInfo&, const FormatInfo&) = default;
};

// One MPEG Layer III frame header.
struct FrameInfo {
  bool OK = false;
  int Size = 0;     // frame length in bytes, header included
  int Samples = 0;  // per channel: 1,152 (MPEG-1) or 576 (MPEG-2 and 2.5)
  int SampleRate = 0;
  int Channels = 0;  // 1 or 2
  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// The half-open byte range of the MP3 audio.
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Detects the format of a file of `size` bytes.
FormatInfo Detect(const base::io::ReaderAt& src, int64_t size);

// Whether the clients play this codec without conversion.
bool Playable(std::string_view codec);

// Decodes the first four bytes of `header` as an MPEG Layer III frame
// header; all zero (OK false) for anything else, ADTS included.
FrameInfo MP3Frame(std::span<const uint8_t> header);

// The audio between up to 8 leading ID3v2 tags and up to 4 trailing ID3v1
// and APEv2 tags; the whole file, or what was found so far, when a tag
// cannot be read or does not fit.
Range AudioRange(const base::io::ReaderAt& src, int64_t size);

}  // namespace sonavel::lanserver::codec
