// ID3v2 tags (versions 2.2, 2.3 and 2.4), read only for the title of what
// plays: the timed-metadata tags of MPEG-TS streams and the tag that may
// open an HLS segment.
//
//   if (auto n = ts::Id3Len(head)) ... read *n bytes ...
//   std::string title = ts::Id3Title(tag);   // "Artist - Title", "Title" or ""
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sonavel::streamio::ts {

// The total size of the tag whose header starts `b` (10 + the synchsafe
// size, + 10 for a version 4 footer), or nullopt when `b` does not start
// with an ID3v2.2/2.3/2.4 header (it needs at least 10 bytes).
std::optional<size_t> Id3Len(std::span<const uint8_t> b) noexcept;

// The tag's title: TIT2 (TT2), with TPE1 (TP1) as artist before " - ";
// cleaned as a title; empty when the tag is incomplete, unreadable or has
// no title. Unsynchronisation, extended headers, and compressed or
// encrypted frames (skipped) are handled.
std::string Id3Title(std::span<const uint8_t> tag);

// The text of a text frame's body (encoding byte first: ISO-8859-1, UTF-16
// with or without byte-order mark, UTF-16BE, UTF-8), up to its first
// terminator; empty for an unknown encoding or invalid UTF-8.
std::string Id3Text(std::span<const uint8_t> body);

// The bytes with ID3 unsynchronisation undone (each 0x00 after 0xFF removed).
std::string Unsync(std::span<const uint8_t> b);

}  // namespace sonavel::streamio::ts
