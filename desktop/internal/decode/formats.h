// The program's own decoders, by format: what the registry (registry.h)
// opens, and what the playback pipeline calls directly for episodes and
// track files.
//
//   decode::Decoders reg = decode::DefaultDecoders();       // mp3, vorbis, flac, wav
//   auto live = decode::OpenMP3(ring);                      // joins a live stream anywhere
//   auto ep = decode::NewMP3Episode(file, size);            // seeks by the file's own index
//   auto* seek = dynamic_cast<decode::FrameSeeker*>(ep->get());
//   seek->SeekFrame(44100 * 60);
//
// Every decoder here hands out interleaved float samples behind PCMDecoder
// (decoder.h), adds FrameSeeker where it can seek, and TitleSource for FLAC.
// Live openers ("Open…") read forward and neither seek nor close their
// reader; seekable openers ("Open…Seekable") own the source and close it in
// Close; the "New…" constructors for track files read and seek the source but
// leave it open for the caller.
//
// Errors, by sentinel (decoder.h): corrupt input wraps ErrCorrupt (its text
// names MP3 whatever the format, then "mp3"/"vorbis: "/"wav: "/"flac: " and
// the detail); ErrNoSync, ErrNoHeadFrame, ErrWAVFormat, ErrNoADTSChain,
// ErrMalformedMP4 (below) and ErrCannotSeek as each function says; errors of
// the source (reads, seeks) are returned unchanged; the end of the input is
// base::io::ErrEOF itself.
//
// Panics: an exception escaping the code of a decoder (in practice an
// allocation failure on hostile input) is contained: the operation returns
// ErrCorrupt with the panic's text and the installed PanicHook hears of it.
// The C libraries underneath (libmpg123, libavcodec) never throw; the bytes
// they see have passed the containers' checks first.
//
// Threads: a decoder is used by one thread at a time; none holds a lock.
// SetPanicHook may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "decode/decoder.h"
#include "decode/registry.h"

namespace sonavel::decode {

// A read into a buffer that cannot hold one sample frame.
inline const base::ErrorId ErrShortBuffer{"short buffer"};

// ---- panic reports ----

// Told about a contained panic, on the decoding thread: the component
// ("decode.mp3", "decode.vorbis", "decode.flac"), the raised value and the
// stack of the decoding thread. Must not throw.
using PanicHook = std::function<void(std::string_view component, const std::exception_ptr& value,
                                     std::string_view stack)>;
// Installs the one process-wide hook; an empty one clears it. Any thread.
void SetPanicHook(PanicHook hook);

// ---- MP3 ----

// The live opener of "mp3": NewMP3 over `r` behind a close that does nothing.
DecoderResult OpenMP3(std::shared_ptr<base::io::Reader> r);
// The seekable opener of "mp3": NewMP3Seekable.
DecoderResult OpenMP3Seekable(std::shared_ptr<base::io::ReadSeekCloser> src);
// Joins a live stream at any byte: skips a leading ID3v2 tag (at most 2 MiB),
// searches 65,537 positions for four agreeing frame headers, silences the
// first frames whose bit reservoir reaches before the join. MPEG-1 and
// MPEG-2 Layer III only. Close closes `src`. Cannot seek.
// Errors: ErrNoSync wrapped as "…: ID3v2 tag of N bytes", "… before the end
// of the stream", "… in 65536 bytes"; read errors of `src` unchanged.
DecoderResult NewMP3(std::shared_ptr<base::io::ReadCloser> src);
// Scans a seekable file of at most 128 MiB once, then seeks to the exact
// sample frame (FrameSeeker). Larger files, sources whose seek fails and
// files the scan finds no audio in open live (NewMP3). Close closes `src`.
DecoderResult NewMP3Seekable(std::shared_ptr<base::io::ReadSeekCloser> src);
// A track file that seeks by its own index (Xing/Info table, VBRI table or a
// constant-bitrate estimate) without scanning: positions after a seek are
// nominal. `size` is the file's length, negative when unknown (then it cannot
// seek). Close leaves `src` open.
// Errors: ErrNoHeadFrame (no frame in the 8 KiB after the tag), the live
// join's errors, read and seek errors of `src`.
DecoderResult NewMP3Episode(std::shared_ptr<base::io::ReadSeeker> src, int64_t size);

// ---- Ogg Vorbis ----

// The live opener of "vorbis": NewVorbis behind a close that does nothing.
DecoderResult OpenVorbis(std::shared_ptr<base::io::Reader> r);
// A live Ogg Vorbis stream: pages are checked (checksums, resync, packet
// limits, the headers of every chained link) before the packet decoder sees
// them. A rate or channel change between chained links is ErrFormatChanged.
// Close closes `src`. Errors: ErrCorrupt wrappings (with ErrNoOggPage or
// ErrBadVorbisHeader where they apply).
DecoderResult NewVorbis(std::shared_ptr<base::io::ReadCloser> src);
// The seekable opener of "vorbis": learns the size, then NewVorbisTrack;
// Close closes `src`.
DecoderResult OpenVorbisSeekable(std::shared_ptr<base::io::ReadSeekCloser> src);
// A Vorbis file placed sample-exactly by its granule positions (start and
// end trimming included), seeking by bisection. Close leaves `src` open.
DecoderResult NewVorbisTrack(std::shared_ptr<base::io::ReadSeeker> src, int64_t size);

// ---- WAV ----

// The live opener of "wav" (no seek, no size).
DecoderResult OpenWAV(std::shared_ptr<base::io::Reader> r);
// The seekable opener of "wav"; Close closes `src`.
DecoderResult OpenWAVSeekable(std::shared_ptr<base::io::ReadSeekCloser> src);
// A RIFF/RF64/BW64 WAVE file of 8/16/24/32-bit integer or 32/64-bit float
// samples; seeks exactly. Close leaves `src` open.
// Errors: ErrCorrupt "decode: corrupt WAV data: <detail>", ErrWAVFormat.
DecoderResult NewWAV(std::shared_ptr<base::io::ReadSeeker> src, int64_t size);

// ---- ADTS episodes ----

// A file of raw ADTS AAC made seekable: finds the first frame chain in the
// first 64 KiB, estimates the length from the mean frame size and seeks by
// reopening `open` (the registry's live "aac" opener) at a frame near the
// estimated byte. Close closes the live decoder and leaves `src` open.
// Errors: ErrNoADTSChain; the opener's errors unchanged.
DecoderResult NewADTSEpisode(std::shared_ptr<base::io::ReadSeeker> src, int64_t size,
                             OpenFunc open);

// ---- FLAC ----

// The live opener of "flac": native FLAC, FLAC behind an ID3v2 tag, or Ogg
// FLAC; chained streams, resynchronisation after damage, titles from
// VORBIS_COMMENT blocks (TitleSource). Close does nothing.
// Errors: ErrCorrupt "decode: corrupt FLAC data: <detail>" ("…: header:
// <cause>" while opening).
DecoderResult OpenFLAC(std::shared_ptr<base::io::Reader> r);
// The seekable opener of "flac": learns the size, then NewFLACTrack; Close
// closes `src`.
DecoderResult OpenFLACSeekable(std::shared_ptr<base::io::ReadSeekCloser> src);
// A FLAC track that seeks to the exact sample by bisection and frame search
// (no SEEKTABLE needed). Ogg FLAC, a STREAMINFO total of 0 or a maximum
// block size below 16 make it unseekable (Frames -1) but playable. Close
// leaves `src` open.
DecoderResult NewFLACTrack(std::shared_ptr<base::io::ReadSeeker> src, int64_t size);

// ---- M4A ----

// Every MP4 failure wraps this, as "decode: unsupported or malformed MP4: …".
inline const base::ErrorId ErrMalformedMP4{"decode: unsupported or malformed MP4"};
// Matched by the error of a fragmented file (moof at the top, mvex in moov),
// whose text is "decode: unsupported or malformed MP4: fragmented MP4 is not
// supported"; that error matches ErrMalformedMP4 too.
inline const base::ErrorId ErrFragmentedMP4{
    "decode: unsupported or malformed MP4: fragmented MP4 is not supported"};
// The one error value of a fragmented file, made once.
const base::Error& FragmentedMP4Error();

// The AAC track of an M4A file: reads the box structure (moov first or last,
// 64-bit sizes, stco or co64), rewraps each access unit as an ADTS frame and
// decodes through `open`. Seeks land on the access unit that starts at or
// before the target. Close closes the AAC decoder; `src` stays open.
// Errors: ErrMalformedMP4 wrappings (ErrFragmentedMP4 included), the
// opener's and the AAC decoder's errors unchanged.
DecoderResult NewMP4AAC(std::shared_ptr<base::io::ReadSeeker> src, OpenFunc open);

}  // namespace sonavel::decode
