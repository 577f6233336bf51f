// In-band titles: the text of ICY metadata blocks, its charset, and the
// cleaning every title and station name gets before anyone shows it.
//
//   media::ICYBlock b = media::ParseICYBlock(block, "");   // StreamTitle='…';StreamUrl='…';
//   if (b.hasTitle) onMeta(b.meta);
//   std::string name = media::SanitizeTitle(resp.headers.Get("icy-name"));
//
// All functions are pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::streamio::media {

// How sure the charset of a title is.
enum Confidence : int32_t {
  kConfidenceFallback = 0,  // Latin-1 taken as the last resort
  kConfidenceGuessed = 1,   // Windows-1251 guessed from the bytes
  kConfidenceKnown = 2,     // valid UTF-8, or the caller's hint named the charset
};

// One in-band title block.
struct Metadata {
  std::string Title;    // sanitised
  std::string URL;      // empty unless safe (SafeURL)
  std::string Charset;  // "utf-8", "windows-1251" or "iso-8859-1"
  int32_t Confidence = kConfidenceFallback;
  uint64_t Generation = 0;
  bool operator==(const Metadata&) const = default;
};

// A title or station name fit to show: invalid UTF-8 removed; each run of
// Unicode white space one blank, none at the ends; control characters
// (C0, DEL, C1) and bidirectional formatting characters (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) dropped; at most 256 characters.
std::string SanitizeTitle(std::string_view s);

// An address from a title block when it is safe to pass on: trimmed, 1 to
// 2048 bytes, no character at or below U+0020, no U+007F, no bidirectional
// formatting character, parses with scheme http or https and a host; else "".
std::string SafeURL(std::string_view s);

struct DecodedText {
  std::string text;  // UTF-8
  std::string_view charset;
  int32_t confidence = kConfidenceFallback;
};
// Title bytes as UTF-8: valid UTF-8 as it is; else the hint ("cp1251",
// "cp-1251", "windows-1251"; "latin1", "latin-1", "iso8859-1",
// "iso-8859-1"; any case, trimmed); else a guess between Windows-1251 (when
// the high bytes come in pairs and are mostly Cyrillic letters) and Latin-1.
DecodedText DecodeText(std::string_view bytes, std::string_view hint);

// A parsed ICY metadata block.
struct ICYBlock {
  Metadata meta;                  // Title, URL, Charset, Confidence (no Generation)
  bool hasTitle = false;          // a StreamTitle field was there, even an empty one
  std::vector<std::string> keys;  // "StreamTitle", "StreamUrl" or "other", once each, in order
};
// Parses the bytes of one block (trailing NUL bytes allowed): at most 16
// fields Key='value'; apostrophes followed by ";" inside a value survive
// unless a key and "='" follow. The first StreamTitle gives Title, the first
// safe StreamUrl gives URL.
ICYBlock ParseICYBlock(std::string_view block, std::string_view hint);

}  // namespace sonavel::streamio::media
