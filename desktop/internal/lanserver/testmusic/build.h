// For tests only: the bytes of music files written by hand, for what no tool
// writes (unsynchronised tags, version 2.2 tags, compressed frames, broken
// boxes) and for exact edge cases.
//
//   std::string f = build::Id3(3, build::Frame(3, "APIC", build::Apic(3, "image/jpeg", jpg)));
//   std::string m = build::Box("moov", build::Box("trak", ...));
//   std::string o = build::OggPage(packet, /*first=*/true);
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::lanserver::testmusic::build {

inline std::string BE(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return s;
}
inline std::string LE(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return s;
}
inline std::string Syncsafe(uint32_t n) {
  return {static_cast<char>(n >> 21 & 0x7F), static_cast<char>(n >> 14 & 0x7F),
          static_cast<char>(n >> 7 & 0x7F), static_cast<char>(n & 0x7F)};
}

// Pictures whose first bytes name their type.
inline const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + "jpegdata";
inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pngdata";
inline const std::string kWEBP = "RIFF" + LE(12, 4) + "WEBPVP8 data";
inline const std::string kGIF = "GIF89a gifdata";

// ---- ID3v2 ----

// A whole tag: header (version, flags, syncsafe size) and body.
inline std::string Id3(int version, const std::string& body, uint8_t flags = 0) {
  return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
         Syncsafe(static_cast<uint32_t>(body.size())) + body;
}
// A frame of `version` (2: 3-character id and 24-bit size; 3: 32-bit size;
// 4: syncsafe size), with format flags in the second flag byte.
inline std::string Frame(int version, const std::string& id, const std::string& data,
                         uint8_t formatFlags = 0) {
  auto n = static_cast<uint32_t>(data.size());
  if (version == 2) return id + BE(n, 3) + data;
  std::string size = version == 3 ? BE(n, 4) : Syncsafe(n);
  return id + size + '\0' + static_cast<char>(formatFlags) + data;
}
// APIC frame data: encoding, MIME, type, description, picture.
inline std::string Apic(int type, const std::string& mime, const std::string& picture,
                        int encoding = 0, const std::string& desc = "") {
  std::string term = encoding == 1 || encoding == 2 ? std::string(2, '\0') : std::string(1, '\0');
  return std::string(1, static_cast<char>(encoding)) + mime + '\0' + static_cast<char>(type) +
         desc + term + picture;
}
// PIC frame data (version 2.2): encoding, 3-byte image format, type, description.
inline std::string Pic(int type, const std::string& format, const std::string& picture) {
  return std::string(1, '\0') + format + static_cast<char>(type) + '\0' + picture;
}
// ID3 unsynchronisation: a 00 after every FF.
inline std::string Unsynchronise(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (static_cast<uint8_t>(in[i]) == 0xFF) out.push_back('\0');
  }
  return out;
}

// ---- FLAC ----

// A metadata block header and body.
inline std::string FlacBlock(int type, const std::string& body, bool last) {
  return std::string(1, static_cast<char>((last ? 0x80 : 0) | type)) + BE(body.size(), 3) + body;
}
// A STREAMINFO body (34 bytes) with a sample rate and channel count.
inline std::string StreamInfo(uint32_t rate, int channels) {
  std::string b(34, '\0');
  b[10] = static_cast<char>(rate >> 12);
  b[11] = static_cast<char>(rate >> 4);
  b[12] = static_cast<char>((rate & 0xF) << 4 | ((channels - 1) & 7) << 1);
  return b;
}
// A PICTURE block body.
inline std::string PictureBlock(int type, const std::string& mime, const std::string& picture,
                                const std::string& desc = "") {
  return BE(type, 4) + BE(mime.size(), 4) + mime + BE(desc.size(), 4) + desc + BE(16, 4) +
         BE(16, 4) + BE(24, 4) + BE(0, 4) + BE(picture.size(), 4) + picture;
}

// ---- Ogg ----

// Pages carrying `packets` one after the other, each page at most
// `pageBody` bytes; the first page marks the stream's start.
inline std::string Ogg(const std::vector<std::string>& packets, size_t pageBody = 65025) {
  std::string out;
  std::vector<uint8_t> lacing;
  std::string body;
  uint32_t seq = 0;
  bool pageContinues = false;  // the page's first segment continues a packet
  auto flush = [&] {
    if (lacing.empty()) return;
    out += "OggS";
    out.push_back('\0');
    out.push_back(static_cast<char>(seq == 0 ? 0x02 : pageContinues ? 0x01 : 0));
    out += LE(0, 8) + LE(1, 4) + LE(seq++, 4) + LE(0, 4);
    out.push_back(static_cast<char>(lacing.size()));
    for (uint8_t l : lacing) out.push_back(static_cast<char>(l));
    out += body;
    lacing.clear();
    body.clear();
  };
  for (const std::string& p : packets) {
    size_t pos = 0;
    for (;;) {
      if (lacing.size() == 255 || body.size() + 255 > pageBody) {
        flush();
        pageContinues = pos > 0;
      }
      size_t take = std::min<size_t>(p.size() - pos, 255);
      lacing.push_back(static_cast<uint8_t>(take));
      body += p.substr(pos, take);
      pos += take;
      if (take < 255) break;
    }
  }
  flush();
  return out;
}

// ---- MP4 ----

inline std::string Box(const std::string& type, const std::string& content) {
  return BE(content.size() + 8, 4) + type + content;
}
// A sample entry with a channel count and sample rate.
inline std::string SampleEntry(const std::string& type, int channels, uint32_t rate) {
  std::string c(28, '\0');
  const std::string ch = BE(channels, 2), sr = BE(static_cast<uint64_t>(rate) << 16, 4);
  std::copy(ch.begin(), ch.end(), c.begin() + 16);
  std::copy(sr.begin(), sr.end(), c.begin() + 24);
  return Box(type, c);
}
// A track: handler type and its one sample entry.
inline std::string Trak(const std::string& handler, const std::string& entry) {
  std::string hdlr = Box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0'));
  std::string stsd = Box("stsd", BE(0, 4) + BE(1, 4) + entry);
  return Box("trak", Box("mdia", hdlr + Box("minf", Box("stbl", stsd))));
}

// ---- WAV ----

inline std::string WavFmt(int tag, int channels, uint32_t rate, int width, int extensibleTag = -1) {
  std::string fmt =
      LE(tag, 2) + LE(channels, 2) + LE(rate, 4) + LE(rate * 4, 4) + LE(4, 2) + LE(width, 2);
  if (extensibleTag >= 0) {
    fmt += LE(22, 2) + LE(width, 2) + LE(3, 4) + LE(extensibleTag, 2) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return "fmt " + LE(fmt.size(), 4) + fmt;
}
inline std::string Wav(const std::string& chunks, const char* riff = "RIFF") {
  return std::string(riff) + LE(chunks.size() + 4, 4) + "WAVE" + chunks;
}

// ---- MPEG audio ----

// MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, joint stereo: 417 bytes, 418
// with padding.
inline std::string Mp3Frame(bool padding = false) {
  std::string f = std::string("\xFF\xFB", 2) + static_cast<char>(padding ? 0x92 : 0x90) + '\x64';
  f.resize(padding ? 418 : 417, '\0');
  return f;
}
// An ADTS frame of `length` bytes (at least 7).
inline std::string Adts(int sfi, int cfg, int length) {
  std::string f(static_cast<size_t>(length), '\0');
  f[0] = '\xFF';
  f[1] = '\xF1';
  f[2] = static_cast<char>(1 << 6 | sfi << 2 | (cfg >> 2 & 1));
  f[3] = static_cast<char>((cfg & 3) << 6 | (length >> 11 & 3));
  f[4] = static_cast<char>(length >> 3 & 0xFF);
  f[5] = static_cast<char>((length & 7) << 5 | 0x1F);
  f[6] = '\xFC';
  return f;
}

}  // namespace sonavel::lanserver::testmusic::build
