// For tests: taking Ogg files apart into pages and packets, and writing
// pages again with their checksums, so that tests can damage, re-time and
// re-chain real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/backend.h"

namespace sonavel::decode::oggtest {

struct Page {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0, seq = 0;
  std::vector<uint8_t> lacing;
  std::string body;
};

inline uint32_t Get32(const std::string& s, size_t at) {
  return LE32(reinterpret_cast<const std::byte*>(s.data() + at));
}

// The pages of a well-formed file.
inline std::vector<Page> Parse(const std::string& f) {
  std::vector<Page> out;
  size_t at = 0;
  while (at + 27 <= f.size() && f.compare(at, 4, "OggS") == 0) {
    Page p;
    p.flags = static_cast<uint8_t>(f[at + 5]);
    p.granule =
        static_cast<int64_t>(uint64_t(Get32(f, at + 6)) | uint64_t(Get32(f, at + 10)) << 32);
    p.serial = Get32(f, at + 14);
    p.seq = Get32(f, at + 18);
    size_t n = static_cast<uint8_t>(f[at + 26]);
    size_t body = 0;
    for (size_t i = 0; i < n; ++i) {
      p.lacing.push_back(static_cast<uint8_t>(f[at + 27 + i]));
      body += p.lacing.back();
    }
    p.body = f.substr(at + 27 + n, body);
    at += 27 + n + body;
    out.push_back(std::move(p));
  }
  return out;
}

inline std::string Put32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The page written out with a fresh checksum.
inline std::string Write(const Page& p) {
  std::string h = "OggS";
  h += '\0';
  h += char(p.flags);
  h += Put32(static_cast<uint32_t>(p.granule)) +
       Put32(static_cast<uint32_t>(uint64_t(p.granule) >> 32));
  h += Put32(p.serial) + Put32(p.seq) + Put32(0);
  h += char(p.lacing.size());
  for (uint8_t l : p.lacing) h += char(l);
  std::string all = h + p.body;
  uint32_t crc = OggCRC(AsBytes(all));
  all.replace(22, 4, Put32(crc));
  return all;
}

inline std::string Write(const std::vector<Page>& pages) {
  std::string out;
  for (const Page& p : pages) out += Write(p);
  return out;
}

// Packets laid out on pages of at most 255 segments; each packet given
// whole. The first page gets `firstFlags` (0x02 for a stream's first page);
// every page gets `granule`.
inline std::vector<Page> Paginate(uint32_t serial, uint32_t firstSeq,
                                  const std::vector<std::string>& packets, uint8_t firstFlags,
                                  int64_t granule) {
  std::vector<Page> out;
  Page cur;
  auto flush = [&](bool continues) {
    cur.serial = serial;
    cur.seq = firstSeq + static_cast<uint32_t>(out.size());
    cur.granule = granule;
    out.push_back(cur);
    cur = Page();
    cur.flags = continues ? 0x01 : 0;
  };
  cur.flags = firstFlags;
  for (const std::string& pkt : packets) {
    size_t left = pkt.size(), at = 0;
    for (;;) {
      if (cur.lacing.size() == 255) flush(true);
      size_t lace = std::min<size_t>(left, 255);
      cur.lacing.push_back(static_cast<uint8_t>(lace));
      cur.body += pkt.substr(at, lace);
      at += lace;
      left -= lace;
      if (lace < 255) break;
    }
    if (cur.lacing.size() == 255) flush(false);
  }
  if (!cur.lacing.empty()) flush(false);
  return out;
}

// Least significant bit first, as Vorbis packs its headers.
class BitWriter {
 public:
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      if (bits_ % 8 == 0) s_ += '\0';
      if ((v >> i) & 1) s_.back() = char(s_.back() | (1 << (bits_ % 8)));
      ++bits_;
    }
  }
  const std::string& Bytes() const { return s_; }

 private:
  std::string s_;
  uint64_t bits_ = 0;
};

}  // namespace sonavel::decode::oggtest
