// AAC framing, for the ADTS and M4A backends, their tests and fuzz targets:
// the ADTS header test and frame chains, the MP4 box parser that builds the
// access-unit table of an M4A file's AAC track, and the ADTS header that
// wraps one access unit.
//
//   int64_t at = ADTSChain(head);                  // first frame of a chain, or -1
//   auto t = ReadMP4Track(file);                   // moov first or last
//   auto h = ADTSHeaderFor(*t, t->sizes[0]);       // 7 bytes, then the access unit
//
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::decode {

// The MPEG-4 sampling frequencies by index 0 … 12 (96000 … 7350 Hz).
inline constexpr int kAACRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

// An ADTS header (at least 7 bytes): sync 0xFFF, layer 0, frequency index at
// most 12, frame length (header included) at least 7.
bool ADTSHeaderOK(std::span<const std::byte> h);
// The 13-bit frame length of a header that passed.
int ADTSFrameLength(std::span<const std::byte> h);
// The first position whose frame is followed by a second good header inside
// `buf`, and by a third one unless that lies beyond `buf`; -1 when none.
int64_t ADTSChain(std::span<const std::byte> buf);

// The AAC track of an M4A file, built once at open.
struct MP4Track {
  int64_t timescale = 0;
  std::vector<int64_t> offsets;  // file offset of each access unit
  std::vector<uint32_t> sizes;   // 1 … 8184 bytes
  std::vector<int64_t> starts;   // start time in timescale units
  int64_t end = 0;               // end of the last access unit
  uint8_t profile = 0;           // AAC object type - 1
  uint8_t freqIndex = 0;         // 0 … 12
  uint8_t channels = 0;          // 1 … 7
};

// Walks the top-level boxes of `src` (moov first or last, 64-bit sizes) and
// builds the table of the first sound track, which must be AAC.
// Errors: every failure wraps ErrMalformedMP4 ("decode: unsupported or
// malformed MP4: <detail>"); a fragmented file gives FragmentedMP4Error().
base::Result<MP4Track> ReadMP4Track(base::io::ReadSeeker& src);
// The same for a moov box's payload already in memory.
base::Result<MP4Track> ParseMoov(std::span<const std::byte> moov);

// The 7-byte ADTS header (MPEG-4, no CRC, one raw data block) for an access
// unit of `size` bytes.
std::array<std::byte, 7> ADTSHeaderFor(const MP4Track& t, uint32_t size);

}  // namespace sonavel::decode
