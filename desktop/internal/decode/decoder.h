// The decoder contract: every audio format the program plays is decoded
// behind `PCMDecoder`, which hands out interleaved 32-bit float samples in a
// `Format` it reports.
//
//   std::unique_ptr<decode::PCMDecoder> d = ...;     // from a `Decoders` registry
//   std::vector<float> buf(2048 * d->Format().Channels);
//   for (;;) {
//     base::io::ReadResult r = d->Read(buf);
//     Play(std::span(buf).first(r.n - r.n % d->Format().Channels));   // samples first
//     if (base::io::IsEOF(r.err)) break;                  // the clean end, never wrapped
//     if (base::Is(r.err, decode::ErrFormatChanged)) continue;   // Format() is new now
//     if (r.err) return r.err;
//   }
//
// Optional capabilities are separate interfaces tested at run time with
// dynamic_cast: `FrameSeeker` (seek by sample frame) and `TitleSource`
// (titles found inside the audio data).
//
// Thread safety: a decoder is used by one thread at a time (the decode pump,
// or the caller that opens and seeks it while no pump runs); decoders hold no
// locks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::decode {

// Error values of the decoders, compared by identity (`base::Is`) and wrapped
// with further text ("%w: detail").
//
// No decoder for a codec: "decode: codec_missing: <codec>" from the registry.
inline const base::ErrorId ErrCodecMissing{"decode: codec_missing"};
// The stream's rate or channel count changed; reading may go on with the new
// `Format`. Returned bare, never wrapped.
inline const base::ErrorId ErrFormatChanged{"decode: format changed"};
// The one corrupt-data identity of every decoder; its text names MP3, and the
// others wrap it in one naming their format (CorruptData), then the detail.
inline const base::ErrorId ErrCorrupt{"decode: corrupt MP3 data"};
// Seeking a decoder that cannot seek.
inline const base::ErrorId ErrCannotSeek{"decode: live stream cannot seek"};
// The live MP3 join found no frame sync.
inline const base::ErrorId ErrNoSync{"decode: no MP3 frame sync"};
// No MP3 frame in the head of a track file.
inline const base::ErrorId ErrNoHeadFrame{"decode: no MP3 frame in the file head"};
// No Ogg page within the resync limit (met wrapped behind ErrCorrupt).
inline const base::ErrorId ErrNoOggPage{"decode: no Ogg page within the resync limit"};
// A bad Vorbis header (met wrapped behind ErrCorrupt).
inline const base::ErrorId ErrBadVorbisHeader{"bad Vorbis header"};
// A WAV format the decoder does not play.
inline const base::ErrorId ErrWAVFormat{"decode: WAV format not supported"};
// No chain of ADTS frames at the start of an episode.
inline const base::ErrorId ErrNoADTSChain{"decode: no ADTS frame chain"};

// {sample rate, channels} of float samples.
struct Format {
  int SampleRate = 0;  // frames per second
  int Channels = 0;    // samples per frame
  friend bool operator==(const Format&, const Format&) = default;
};

// A codec name: "mp3", "vorbis", "flac", "wav", "aac", "mp4-aac" (track files).
using Codec = std::string;

class PCMDecoder {
 public:
  virtual ~PCMDecoder() = default;

  // Releases the decoder. A decoder made by a live opener does not close its
  // reader (the reader's owner does); one made by a seekable opener closes
  // its source here. Called once, by the decoder's owner.
  virtual base::Error Close() = 0;

  // The format of the samples `Read` hands out now. Cheap; any time.
  virtual decode::Format Format() const = 0;

  // Writes interleaved samples (nominal range -1 … 1) into the front of
  // `buf` and returns how many, possibly fewer than it holds, possibly
  // together with an error; the caller uses the samples first. Whole frames
  // only. The end of the input is base::io::ErrEOF itself, with or after the
  // last samples. ErrFormatChanged (possibly with samples of the old format)
  // means `Format` reports the new format from now on.
  virtual base::io::ReadResult Read(std::span<float> buf) = 0;
};

// Optional: seeking by sample frame, at the decoder's own rate.
class FrameSeeker {
 public:
  virtual ~FrameSeeker() = default;
  // Frames of the whole input; negative when unknown.
  virtual int64_t Frames() const = 0;
  // Index of the next frame `Read` hands out.
  virtual int64_t Position() const = 0;
  // Positions the decoder so that the next `Read` starts at `frame`.
  // Errors: ErrCannotSeek, the source's seek errors, ErrCorrupt wrappings.
  virtual base::Error SeekFrame(int64_t frame) = 0;
};

// Optional: titles carried inside the audio data (FLAC comment blocks).
class TitleSource {
 public:
  virtual ~TitleSource() = default;
  // The sink is called on the decoding thread for each title found.
  virtual void SetTitleSink(std::function<void(const std::string&)> sink) = 0;
};

// Optional: the bit rate the audio frames carry (MP3 frame headers), for
// streams whose server announces none.
class BitrateSource {
 public:
  virtual ~BitrateSource() = default;
  // kbit/s of the first frame, as the opener learnt it; 0 when unknown or
  // when the input may vary from frame to frame (for MP3, a Xing or Info
  // frame at its start). Cheap; the decoder's owner, while no Read runs.
  virtual int Bitrate() const = 0;
};

}  // namespace sonavel::decode
