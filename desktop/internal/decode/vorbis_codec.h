// The Vorbis packet decoder both Vorbis backends share: libavcodec's Vorbis
// decoder fed whole packets that our own Ogg code assembled. It hands out
// planar float samples in the Vorbis channel order (the order of the stream
// and of the other backends), one packet at a time, without copying them.
//
//   VorbisCodec c;
//   SONAVEL_RETURN_IF_ERROR(c.Open(ident, setup));   // the comment packet is never given
//   size_t n = 0;
//   SONAVEL_RETURN_IF_ERROR(c.Decode(packet, n));    // n frames in c.Plane(0..channels-1)
//   c.Forget();                                      // after a gap: the next packet yields none
//
// Single-thread object.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace sonavel::decode {

class VorbisCodec {
 public:
  VorbisCodec() = default;
  VorbisCodec(const VorbisCodec&) = delete;
  VorbisCodec& operator=(const VorbisCodec&) = delete;
  ~VorbisCodec();

  // Sets the decoder up from the identification and setup packets (both
  // checked before); a decoder already open is replaced. Failures: "decode:
  // corrupt Vorbis data: header error <text>"; ErrCodecMissing ("decode:
  // codec_missing: vorbis: <reason>") when libavcodec cannot be used.
  base::Error Open(std::span<const std::byte> ident, std::span<const std::byte> setup);
  bool IsOpen() const { return ctx_ != nullptr; }
  int Rate() const { return rate_; }
  int Channels() const { return channels_; }
  // The long block size of the identification header: a packet yields at
  // most half of it in frames.
  int LongBlock() const { return longBlock_; }

  // Decodes one audio packet. `frames` is what it yields (none for the first
  // packet after Open or Forget), in Plane(c) until the next call. Failures:
  // "decode: corrupt Vorbis data: packet error <text>".
  base::Error Decode(std::span<const std::byte> packet, size_t& frames);
  const float* Plane(int c) const { return planes_[static_cast<size_t>(c)]; }
  // Drops the previous block, as after a gap in the pages.
  void Forget();

  // Interleaves `frames` frames from frame `from` of the last packet into
  // `out` (room for frames × channels).
  void Interleave(size_t from, size_t frames, float* out) const;

 private:
  void Free();

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  std::vector<std::byte> extra_;
  std::vector<const float*> planes_;
  int rate_ = 0, channels_ = 0, longBlock_ = 0;
};

}  // namespace sonavel::decode
