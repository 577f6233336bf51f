// HLS playlists (RFC 8216), read for audio only: master playlists with their
// variant streams, media playlists with their segments, and the choice of
// the one variant the program plays.
//
//   SONAVEL_ASSIGN_OR_RETURN(hls::Playlist pl, hls::ParseHLS(doc, &finalURL));
//   if (pl.Master) {
//     auto v = hls::SelectVariant(pl.Variants, accepts, 0);
//     if (!v) return Errorf("{}: no HLS variant with a supported codec", ErrUnsupportedFormat);
//   }
//
// Refused at parse time: encryption ("#EXT-X-KEY" with a METHOD other
// than NONE) and fragmented MP4 ("#EXT-X-MAP"), both over
// ErrUnsupportedFormat. Tags the program does not use have no effect.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/url/url.h"
#include "streamio/media/format.h"

namespace sonavel::streamio::hls {

struct Variant {
  std::string URL;                  // the media playlist, resolved
  int64_t Bandwidth = 0;            // bit/s; 0 when absent or not a positive number
  std::vector<std::string> Codecs;  // at most 8, trimmed, none empty
  bool operator==(const Variant&) const = default;
};

struct Segment {
  std::string URL;             // resolved
  int64_t Seq = 0;             // MediaSequence + position among the kept segments
  base::Duration Duration{0};  // from "#EXTINF", whole milliseconds; 0 without one
  std::string Title;           // after the first comma of "#EXTINF", cleaned
  bool Discontinuity = false;  // "#EXT-X-DISCONTINUITY" since the previous segment
  bool operator==(const Segment&) const = default;
};

struct Playlist {
  bool Master = false;               // at least one variant
  std::vector<Variant> Variants;     // master only; at most 100
  base::Duration TargetDuration{0};  // whole seconds 1..3600; 0 only in a master playlist
  int64_t MediaSequence = 0;
  std::vector<Segment> Segments;  // media only; at most 10,000
  bool EndList = false;
};

// Reads a playlist; `base` (its final address) resolves the addresses, and
// may be null. Errors: the size and line errors of the playlist readers;
// ErrInvalidPlaylist "…: no #EXTM3U header", "…: bad TAG" (a target
// duration, media sequence or segment duration out of range, or a media
// playlist without "#EXT-X-TARGETDURATION"); ErrUnsupportedFormat
// "…: encrypted HLS (METHOD)", "…: fMP4 HLS".
base::Result<Playlist> ParseHLS(std::string_view data, const base::url::URL* base);

// How the program would decode a codec text of a variant's CODECS.
enum class CodecClass { kUnknown, kMP3, kAAC, kVideo };
CodecClass ClassOf(std::string_view codec);

// The variant to play: audio-only variants whose every codec the caller
// accepts first, then audio with video (no unknown codec, every audio codec
// accepted), then variants that declare no codecs; within the first group
// that has one, the highest bandwidth within `maxBandwidth` (0 or less: no
// limit), else the lowest bandwidth; ties go to the earlier variant.
// nullopt when no variant qualifies.
std::optional<Variant> SelectVariant(const std::vector<Variant>& variants,
                                     const std::function<bool(media::Format)>& accepts,
                                     int64_t maxBandwidth);

}  // namespace sonavel::streamio::hls
