// The codec registry: codec names to the functions that open a decoder, and
// the opener of track files by codec name.
//
//   decode::Decoders reg = decode::DefaultDecoders();
//   reg.Register("aac", decode::AdaptOpen<HostAAC, HostFormat>(OpenAAC, Convert,
//                                                             {&platform::ErrFormatChanged,
//                                                              &platform::ErrCodecMissing}));
//   auto d = reg.Open("mp3", ring);                  // live: reads forward, does not own `ring`
//   auto t = reg.OpenTrack("flac", file, size);      // a track file, by its container
//   if (!d && base::Is(d.error(), decode::ErrCodecMissing)) ...   // a missing codec, not a broken
//   stream
//
// A registry is filled once while the playback pipeline is built and only
// read afterwards; it has no lock. There is no default entry and no fallback
// codec.
//
// Ownership: a live opener's decoder reads the reader but does not close it
// (the reader's owner does); a seekable opener's decoder owns its source and
// closes it in its own Close. Shared pointers keep either alive while the
// decoder uses it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/io/io.h"
#include "decode/decoder.h"

namespace sonavel::decode {

using DecoderResult = base::Result<std::unique_ptr<PCMDecoder>>;
// The live opener of a codec.
using OpenFunc = std::function<DecoderResult(std::shared_ptr<base::io::Reader>)>;
// The seekable opener of a codec; the decoder owns (closes) the source.
using OpenSeekFunc = std::function<DecoderResult(std::shared_ptr<base::io::ReadSeekCloser>)>;
// A track-file decoder over a source that can read and seek, with its size in
// bytes (negative: unknown).
using TrackFunc = std::function<DecoderResult(std::shared_ptr<base::io::ReadSeeker>, int64_t)>;
// The same for containers whose frames decode through the "aac" opener.
using AACTrackFunc =
    std::function<DecoderResult(std::shared_ptr<base::io::ReadSeeker>, int64_t, OpenFunc)>;

// The container decoders `OpenTrack` uses, one per codec (the decoders of
// each format provide them; an empty one counts as a missing codec).
struct TrackOpeners {
  TrackFunc mp3;        // an MP3 episode with its seek index
  TrackFunc wav;        // a WAV file
  TrackFunc flac;       // a FLAC track
  TrackFunc vorbis;     // an Ogg Vorbis track
  AACTrackFunc adts;    // an ADTS episode ("aac")
  AACTrackFunc mp4aac;  // an M4A file ("mp4-aac")
};

class Decoders {
 public:
  // Adds or replaces one entry.
  void Register(const Codec& codec, OpenFunc open);
  void RegisterSeekable(const Codec& codec, OpenSeekFunc open);
  void SetTrackOpeners(TrackOpeners t) { track_ = std::move(t); }

  // Whether a live opener is registered.
  bool Has(const Codec& codec) const;

  // The live opener's result, unchanged. Errors: ErrCodecMissing wrapped as
  // "decode: codec_missing: <codec>" for an unknown codec.
  DecoderResult Open(const Codec& codec, std::shared_ptr<base::io::Reader> r) const;
  // The seekable opener when there is one; otherwise Open over the same
  // source as a plain reader (the decoder then cannot seek and does not own
  // the source).
  DecoderResult OpenSeekable(const Codec& codec, std::shared_ptr<base::io::ReadSeekCloser> s) const;
  // A track file by codec name: "aac" (ADTS, only with an "aac" entry), "mp3"
  // (read from the start of the source; a failed positioning is returned
  // unchanged), "wav", "flac", "vorbis", "mp4-aac" (only with an "aac"
  // entry). Errors: ErrCodecMissing wrapped with the codec name for anything
  // else; the container decoder's errors unchanged.
  DecoderResult OpenTrack(const Codec& codec, std::shared_ptr<base::io::ReadSeeker> src,
                          int64_t size) const;

 private:
  std::map<Codec, OpenFunc> open_;
  std::map<Codec, OpenSeekFunc> seek_;
  TrackOpeners track_;
};

// A new registry with the program's own decoders (formats.h): a live and a
// seekable opener for each of "mp3", "vorbis", "flac" and "wav", and the track
// openers of every container. "aac" is not in it: the playback pipeline
// registers the system's AAC decoder through AdaptOpen, which also enables
// the "aac" (ADTS) and "mp4-aac" track files.
Decoders DefaultDecoders();

// The error values by which a foreign decoder signals a format change and a
// missing codec component (either may be null).
struct ForeignErrors {
  const base::ErrorId* FormatChanged = nullptr;
  const base::ErrorId* CodecMissing = nullptr;
};

// A foreign decoder's error as the contract's, in this order: no error; the
// end-of-file error itself (by identity, not through wrapping) unchanged;
// the foreign format change as ErrFormatChanged, bare; the foreign
// missing-codec error as "decode: codec_missing: <foreign text>" with both
// testable; anything else unchanged.
base::Error MapForeignError(const ForeignErrors& e, const base::Error& err);

namespace internal {
template <class D, class F>
class Adapted final : public PCMDecoder {
 public:
  Adapted(std::unique_ptr<D> d, std::function<decode::Format(const F&)> conv, ForeignErrors e)
      : d_(std::move(d)), conv_(std::move(conv)), e_(e) {}
  base::Error Close() override { return d_->Close(); }
  decode::Format Format() const override { return conv_(d_->Format()); }
  base::io::ReadResult Read(std::span<float> buf) override {
    base::io::ReadResult r = d_->Read(buf);
    return {r.n, MapForeignError(e_, r.err)};
  }

 private:
  std::unique_ptr<D> d_;
  std::function<decode::Format(const F&)> conv_;
  ForeignErrors e_;
};
}  // namespace internal

// Puts a decoder written against another component's error values behind the
// contract. `D` offers Read (span<float>) → base::io::ReadResult, Format () →
// F and Close () → base::Error; `open` makes one from a reader.
template <class D, class F>
OpenFunc AdaptOpen(
    std::function<base::Result<std::unique_ptr<D>>(std::shared_ptr<base::io::Reader>)> open,
    std::function<Format(const F&)> conv, ForeignErrors e) {
  return [open = std::move(open), conv = std::move(conv),
          e](std::shared_ptr<base::io::Reader> r) -> DecoderResult {
    base::Result<std::unique_ptr<D>> d = open(std::move(r));
    if (!d) return MapForeignError(e, d.error());
    return std::unique_ptr<PCMDecoder>(new internal::Adapted<D, F>(std::move(*d), conv, e));
  };
}

}  // namespace sonavel::decode
