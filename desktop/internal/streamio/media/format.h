// What a response holds, from its first bytes, its Content-Type and its
// address: audio of some format, a playlist document, or a web page.
//
//   auto [kind, format] = media::Sniff(resp.headers.Get("Content-Type"), peeked, u.path);
//   if (kind == ContentKind::kAudio && accepts(format)) ...
//   media::AudioInfo info = media::ParseAudioInfo(h.Get("Ice-Audio-Info"), h.Get("Icy-Br"),
//                                                 h.Get("Icy-Sr"));
//
// The walker sniffs the first 2048 bytes of every response; the HLS reader
// sniffs its first packet with no header and no path. The first rule that
// applies wins: text documents recognised from the bytes; an audio
// Content-Type (the format from the bytes when they show one, else from the
// type); a document Content-Type; audio formats seen in the bytes; the
// path's extension.
//
// All functions are pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace sonavel::streamio::media {

// The audio format of a stream. Values outside 1..7 print as "unknown".
enum class Format : int32_t {
  kUnknown = 0,
  kMP3 = 1,      // "mp3": MPEG audio Layer III
  kAAC = 2,      // "aac": AAC in ADTS frames
  kOgg = 3,      // "ogg": Ogg, taken as Vorbis
  kFLAC = 4,     // "flac": native FLAC
  kMPEGTS = 5,   // "mpegts": MPEG transport stream
  kOggFLAC = 6,  // "ogg-flac"
  kOggOpus = 7,  // "ogg-opus"
};
std::string_view FormatName(Format f) noexcept;

// What a response is.
enum class ContentKind : int32_t {
  kUnknown = 0,  // "unknown"
  kAudio = 1,    // "audio"
  kPLS = 2,      // "pls"
  kM3U = 3,      // "m3u"
  kHLS = 4,      // "hls"
  kASX = 5,      // "asx"
  kWebloc = 6,   // "webloc": Apple web location (XML or binary property list)
  kURL = 7,      // "url": Windows Internet Shortcut
  kHTML = 8,     // "html"
};
std::string_view KindName(ContentKind k) noexcept;

struct Sniffed {
  ContentKind kind = ContentKind::kUnknown;
  Format format = Format::kUnknown;  // kUnknown unless kind is kAudio
  bool operator==(const Sniffed&) const = default;
};

// Decides what a response is from its Content-Type header text, its first
// bytes and its URL path (the rules above).
Sniffed Sniff(std::string_view contentType, std::span<const uint8_t> peek, std::string_view path);
Sniffed Sniff(std::string_view contentType, std::string_view peek, std::string_view path);

// The audio format the bytes show (ID3v2 tag skipped; Ogg codecs; FLAC;
// an MPEG-TS packet grid at 0, 188 and 376; two chained ADTS or MP3
// frames within the first 4096 offsets), or kUnknown.
Format SniffAudio(std::span<const uint8_t> b);

// The length in bytes of the MPEG audio Layer III frame whose header starts
// `b`, or 0 when `b` does not start with a valid Layer III header.
int Mp3FrameLen(std::span<const uint8_t> b) noexcept;

// The frame length of an ADTS header at the start of `b` when it has at
// least 7 bytes, the sync with layer 0, a sampling index of at most 12 and
// a 13-bit frame length of at least 7; else 0.
int AdtsFrameLen(std::span<const uint8_t> b) noexcept;

// Audio facts that servers announce in response headers; 0 means not announced.
struct AudioInfo {
  int64_t bitrate = 0;  // bit/s
  int64_t sampleRate = 0;
  int64_t channels = 0;
  bool operator==(const AudioInfo&) const = default;
};
// From the texts of the Ice-Audio-Info, Icy-Br and Icy-Sr headers ("" when absent).
AudioInfo ParseAudioInfo(std::string_view iceAudioInfo, std::string_view icyBr,
                         std::string_view icySr);

}  // namespace sonavel::streamio::media

template <>
struct fmt::formatter<sonavel::streamio::media::Format> : fmt::formatter<std::string_view> {
  auto format(sonavel::streamio::media::Format f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonavel::streamio::media::FormatName(f), ctx);
  }
};

template <>
struct fmt::formatter<sonavel::streamio::media::ContentKind> : fmt::formatter<std::string_view> {
  auto format(sonavel::streamio::media::ContentKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonavel::streamio::media::KindName(k), ctx);
  }
};
