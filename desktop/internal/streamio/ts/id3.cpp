/*
 * Takes the bytes of an ID3v2 tag and returns a display title in UTF-8. Id3Title measures the tag
 * with Id3Len, narrows it to the frame area by dropping footer and extended header, and has
 * ReadFrames walk that area, decoding text through Id3Text. Byte views are passed along without
 * copying; where Unsync has to rewrite bytes, a local string owns them and must outlive the view.
 */
#include "streamio/ts/id3.h"

#include <string_view>

#include "base/unicode/utf16.h"
#include "base/utf8.h"
#include "streamio/media/text.h"

namespace sonavel::streamio::ts {

namespace {

using Bytes = std::span<const uint8_t>;

uint32_t Synchsafe(Bytes b) {
  return uint32_t(b[0] & 0x7F) << 21 | uint32_t(b[1] & 0x7F) << 14 | uint32_t(b[2] & 0x7F) << 7 |
         uint32_t(b[3] & 0x7F);
}

uint32_t BE(Bytes b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

Bytes AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Frames {
  std::string title, artist;
};

// Reads the frames of a tag body; `scratch` keeps bytes of undone
// unsynchronisation alive while a frame is read.
Frames ReadFrames(Bytes body, int version) {
  Frames f;
  const size_t head = version == 2 ? 6 : 10;
  // A zero where an id should start marks padding and ends the walk, as does a rest too short for
  // a frame header.
  while (body.size() >= head && body[0] != 0) {
    std::string_view id(reinterpret_cast<const char*>(body.data()), version == 2 ? 3 : 4);
    Bytes sizeBytes = body.subspan(version == 2 ? 3 : 4, version == 2 ? 3 : 4);
    uint32_t size = version == 4 ? Synchsafe(sizeBytes) : BE(sizeBytes) & 0x7FFFFFFF;
    // The loop condition keeps this subtraction from wrapping. A size past the end stops the walk
    // but keeps what was already read.
    if (size > body.size() - head) break;
    uint8_t flags = version == 2 ? 0 : body[9];
    Bytes data = body.subspan(head, size);
    // Advances before the checks below, so that a skipped frame still moves the walk forward.
    body = body.subspan(head + size);
    std::string scratch;
    if (version == 3 && (flags & 0xC0)) continue;
    if (version == 4) {
      if (flags & 0x0C) continue;
      if (flags & 0x02) {
        scratch = Unsync(data);
        data = AsBytes(scratch);
      }
      // The four length bytes come off after unsynchronisation is undone, and leave the encoding
      // byte first.
      if (flags & 0x01) {
        if (data.size() < 4) continue;
        data = data.subspan(4);
      }
    }
    if (id == "TIT2" || id == "TT2") f.title = Id3Text(data);
    if (id == "TPE1" || id == "TP1") f.artist = Id3Text(data);
  }
  return f;
}

std::string UpToZero(Bytes b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

}  // namespace

std::optional<size_t> Id3Len(Bytes b) noexcept {
  if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return std::nullopt;
  if (b[3] < 2 || b[3] > 4 || b[4] == 0xFF) return std::nullopt;
  if ((b[6] | b[7] | b[8] | b[9]) & 0x80) return std::nullopt;
  size_t n = 10 + size_t{Synchsafe(b.subspan(6, 4))};
  if (b[3] == 4 && (b[5] & 0x10)) n += 10;
  return n;
}

std::string Unsync(Bytes b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    // Looks back at the input, not the output, so FF 00 00 loses only its first zero.
    if (b[i] == 0x00 && i > 0 && b[i - 1] == 0xFF) continue;
    out.push_back(static_cast<char>(b[i]));
  }
  return out;
}

std::string Id3Text(Bytes body) {
  if (body.empty()) return {};
  uint8_t enc = body[0];
  Bytes b = body.subspan(1);
  switch (enc) {
    case 0: {
      std::string out;
      for (uint8_t c : b) {
        if (c == 0) break;
        base::utf8::AppendRune(out, c);
      }
      return out;
    }
    case 1:
    case 2: {
      bool big = enc == 2;
      // A byte-order mark overrides the order implied by the encoding byte; with no mark, encoding
      // 1 is read as little-endian.
      if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        big = true;
        b = b.subspan(2);
      } else if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        big = false;
        b = b.subspan(2);
      }
      std::u16string units;
      // An odd last byte is ignored.
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        char16_t u = big ? char16_t(b[i] << 8 | b[i + 1]) : char16_t(b[i + 1] << 8 | b[i]);
        if (u == 0) break;
        units.push_back(u);
      }
      return base::unicode::DecodeUTF16(units);
    }
    case 3: {
      std::string s = UpToZero(b);
      return base::utf8::Valid(s) ? s : std::string();
    }
    default:
      return {};
  }
}

std::string Id3Title(Bytes tag) {
  auto len = Id3Len(tag);
  if (!len || tag.size() < *len) return {};
  const int version = tag[3];
  const uint8_t flags = tag[5];
  // The footer counts in the length but holds no frames: a length of 40 with a footer gives end 30
  // and a body of 20 bytes.
  size_t end = *len - (version == 4 && (flags & 0x10) ? 10 : 0);
  Bytes body = tag.subspan(10, end - 10);
  std::string scratch;
  if ((flags & 0x80) && version != 4) {
    scratch = Unsync(body);
    body = AsBytes(scratch);
  }
  if ((flags & 0x40) && body.size() >= 4) {
    // Version 4 counts the size field itself, version 3 does not, so a stored 6 skips 6 or 10
    // bytes. The 64-bit type keeps the added 4 from wrapping.
    int64_t ext =
        version == 4 ? int64_t{Synchsafe(body.subspan(0, 4))} : int64_t{BE(body.subspan(0, 4))} + 4;
    if (ext < 0 || ext > int64_t(body.size())) return {};
    body = body.subspan(size_t(ext));
  }
  Frames f = ReadFrames(body, version);
  std::string title = media::SanitizeTitle(f.title);
  if (title.empty()) return {};
  std::string artist = media::SanitizeTitle(f.artist);
  if (artist.empty()) return title;
  return media::SanitizeTitle(artist + " - " + title);
}

}  // namespace sonavel::streamio::ts
