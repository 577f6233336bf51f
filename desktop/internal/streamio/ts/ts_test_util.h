// Builders of transport streams, ID3 tags and audio frames for the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::streamio::ts::testutil {

// An ADTS frame of `len` bytes whose payload bytes are `fill`.
inline std::string Adts(int len, char fill = 'a') {
  std::string f(len, fill);
  f[0] = '\xFF';
  f[1] = '\xF1';
  f[2] = '\x50';
  f[3] = static_cast<char>(0x80 | ((len >> 11) & 3));
  f[4] = static_cast<char>((len >> 3) & 0xFF);
  f[5] = static_cast<char>(((len & 7) << 5) | 0x1F);
  f[6] = '\xFC';
  return f;
}

// An MPEG-1 Layer III frame, 128 kbit/s at 44100 Hz (417 bytes).
inline std::string Mp3(char fill = 'm') {
  std::string f(417, fill);
  f[0] = '\xFF';
  f[1] = '\xFB';
  f[2] = '\x90';
  f[3] = '\x00';
  return f;
}

inline uint32_t Crc32(const std::string& b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char x : b) {
    crc ^= uint32_t(x) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// A table section with its CRC: table id, the 5 bytes after the length
// (id, version, current-next, section numbers), then `body`.
inline std::string Section(uint8_t tableId, const std::string& body, uint16_t id = 1) {
  std::string s;
  s.push_back(static_cast<char>(tableId));
  size_t len = 5 + body.size() + 4;
  s.push_back(static_cast<char>(0xB0 | ((len >> 8) & 0x0F)));
  s.push_back(static_cast<char>(len & 0xFF));
  s.push_back(static_cast<char>(id >> 8));
  s.push_back(static_cast<char>(id & 0xFF));
  s.push_back('\xC1');  // version 0, current
  s.push_back('\0');
  s.push_back('\0');
  s += body;
  uint32_t crc = Crc32(s);
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(crc >> (8 * i)));
  return s;
}

inline std::string PAT(const std::vector<std::pair<uint16_t, uint16_t>>& programs) {
  std::string body;
  for (auto [program, pid] : programs) {
    body.push_back(static_cast<char>(program >> 8));
    body.push_back(static_cast<char>(program & 0xFF));
    body.push_back(static_cast<char>(0xE0 | (pid >> 8)));
    body.push_back(static_cast<char>(pid & 0xFF));
  }
  return Section(0x00, body);
}

inline std::string PMT(const std::vector<std::pair<uint8_t, uint16_t>>& streams) {
  std::string body("\xE1\x00\xF0\x00", 4);  // PCR PID 0x100, no program info
  for (auto [type, pid] : streams) {
    body.push_back(static_cast<char>(type));
    body.push_back(static_cast<char>(0xE0 | (pid >> 8)));
    body.push_back(static_cast<char>(pid & 0xFF));
    body.push_back('\xF0');
    body.push_back('\0');
  }
  return Section(0x02, body);
}

// Writes 188-byte packets, keeping a continuity counter per PID.
class Writer {
 public:
  // One packet; a payload shorter than 184 bytes is padded with an
  // adaptation field of stuffing.
  std::string Packet(uint16_t pid, bool unitStart, const std::string& payload) {
    std::string p(4, '\0');
    p[0] = 0x47;
    p[1] = static_cast<char>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<char>(pid & 0xFF);
    uint8_t cc = cc_[pid]++ & 0x0F;
    if (payload.size() >= 184) {
      p[3] = static_cast<char>(0x10 | cc);
      return p + payload.substr(0, 184);
    }
    p[3] = static_cast<char>(0x30 | cc);
    size_t af = 183 - payload.size();
    p.push_back(static_cast<char>(af));
    if (af > 0) {
      p.push_back('\0');
      p.append(af - 1, '\xFF');
    }
    return p + payload;
  }

  std::string PSI(uint16_t pid, const std::string& section) {
    std::string payload = std::string(1, '\0') + section;
    payload.resize(184, '\xFF');
    return Packet(pid, true, payload);
  }

  // A PES packet of `es` split over packets; with `declareLength` the PES
  // length field is set, else 0.
  std::string PES(uint16_t pid, const std::string& es, bool declareLength = true,
                  uint8_t streamId = 0xC0) {
    std::string pes = {0, 0, 1, static_cast<char>(streamId)};
    size_t len = declareLength ? 3 + es.size() : 0;
    pes.push_back(static_cast<char>(len >> 8));
    pes.push_back(static_cast<char>(len & 0xFF));
    pes += std::string("\x80\x00\x00", 3);
    pes += es;
    std::string out;
    for (size_t at = 0; at < pes.size(); at += 184) {
      out += Packet(pid, at == 0, pes.substr(at, 184));
    }
    return out;
  }

  void SetCC(uint16_t pid, uint8_t cc) { cc_[pid] = cc; }

 private:
  std::map<uint16_t, uint8_t> cc_;
};

// An ID3v2.3 or 2.4 tag of text frames (encoding byte included in each body).
inline std::string Id3Tag(int version,
                          const std::vector<std::pair<std::string, std::string>>& frames,
                          uint8_t flags = 0, const std::string& extended = "",
                          const std::vector<uint8_t>& frameFlags = {}) {
  std::string body = extended;
  size_t i = 0;
  for (const auto& [id, data] : frames) {
    body += id;
    uint32_t n = static_cast<uint32_t>(data.size());
    if (version == 4) {
      body.push_back(static_cast<char>((n >> 21) & 0x7F));
      body.push_back(static_cast<char>((n >> 14) & 0x7F));
      body.push_back(static_cast<char>((n >> 7) & 0x7F));
      body.push_back(static_cast<char>(n & 0x7F));
    } else {
      for (int k = 3; k >= 0; --k) body.push_back(static_cast<char>(n >> (8 * k)));
    }
    body.push_back('\0');
    body.push_back(static_cast<char>(i < frameFlags.size() ? frameFlags[i] : 0));
    body += data;
    ++i;
  }
  std::string tag = "ID3";
  tag.push_back(static_cast<char>(version));
  tag.push_back('\0');
  tag.push_back(static_cast<char>(flags));
  uint32_t n = static_cast<uint32_t>(body.size());
  tag.push_back(static_cast<char>((n >> 21) & 0x7F));
  tag.push_back(static_cast<char>((n >> 14) & 0x7F));
  tag.push_back(static_cast<char>((n >> 7) & 0x7F));
  tag.push_back(static_cast<char>(n & 0x7F));
  tag += body;
  if (version == 4 && (flags & 0x10)) {
    std::string footer = "3DI" + tag.substr(3, 7);
    tag += footer;
  }
  return tag;
}

}  // namespace sonavel::streamio::ts::testutil
