// FLAC frames, for the FLAC backends, their tests and fuzz targets: the
// STREAMINFO block, the frame header (checked with its CRC-8 on peeked
// bytes), and the frame decoder (subframes, residuals, decorrelation,
// CRC-16). The decoder reads exactly one frame and leaves the reader right
// behind it, and takes a coded-as-zero sample rate or sample size from the
// stream's own STREAMINFO.
//
//   FLACFrameDecoder dec;
//   auto f = dec.Decode(br, info);          // one frame, or why not
//   int32_t s = (*f)->samples[c][i];        // decorrelated, per channel
//
// Single-thread objects; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "decode/backend.h"

namespace sonavel::decode {

struct FLACStreamInfo {
  int rate = 0;      // 1 … 655350
  int channels = 0;  // 1 … 8
  int bps = 0;       // 4 … 32
  int minBlock = 0, maxBlock = 0;
  int64_t total = 0;  // samples per channel, 0 when unknown
};

// The 34-byte STREAMINFO block. Errors: ErrCorrupt "decode: corrupt FLAC
// data: short STREAMINFO", "…: STREAMINFO out of range".
base::Result<FLACStreamInfo> ParseStreamInfo(std::span<const std::byte> b);

struct FLACFrameHeader {
  bool fixed = true;    // fixed block size: `number` counts frames, else samples
  int blockSize = 0;    // samples per channel
  int rate = 0;         // 0: as in STREAMINFO
  int assignment = 0;   // 0 … 7 independent channels, 8 left/side, 9 side/right, 10 mid/side
  int bps = 0;          // 0: as in STREAMINFO
  uint64_t number = 0;  // frame or sample number
  int length = 0;       // header bytes, CRC-8 included
  int Channels() const { return assignment < 8 ? assignment + 1 : 2; }
};

// The header at the front of `b` (up to 16 bytes are looked at), checked with
// its CRC-8; nothing when it is not one.
std::optional<FLACFrameHeader> ParseFLACFrameHeader(std::span<const std::byte> b);

struct FLACFrame {
  FLACFrameHeader header;                     // rate and bps as substituted from STREAMINFO
  std::vector<std::vector<int32_t>> samples;  // per channel, blockSize each
};

class FLACFrameDecoder {
 public:
  // Decodes the frame at the reader's position. On success the reader lies
  // right behind the frame's CRC-16. On failure it lies wherever decoding
  // stopped, at least two bytes further on. The frame is valid until the
  // next call. Errors: ErrCorrupt "…: frame header", "…: short
  // subframe" (a frame inconsistent with its header), other ErrCorrupt
  // details for bad subframes and checksums; read errors and ErrEOF /
  // ErrUnexpectedEOF of the reader.
  base::Result<const FLACFrame*> Decode(BufReader& br, const FLACStreamInfo& info);
  // Bytes the last Decode consumed.
  int64_t Consumed() const { return consumed_; }

 private:
  FLACFrame frame_;
  std::vector<std::vector<int64_t>> work_;
  int64_t consumed_ = 0;
};

}  // namespace sonavel::decode
