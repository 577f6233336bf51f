// Numbers stored in bytes, and the two byte rules of ID3 tags that every
// reader of tags shares: syncsafe integers and unsynchronisation.
//
//   uint32_t n = binary::BE32(p);                 // p points at 4 readable bytes
//   if (binary::SyncsafeOK(b + 6)) size = binary::Syncsafe(b + 6);
//   std::string body = binary::Unsync(raw);       // every 00 after FF dropped
//
// The loads read exactly their width from `p`; the caller checks the bounds.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavel::base::binary {

inline uint16_t BE16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t BE24(const uint8_t* p) noexcept {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t BE32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t BE64(const uint8_t* p) noexcept { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }
inline uint16_t LE16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t LE32(const uint8_t* p) noexcept {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// An ID3 syncsafe integer: four bytes of seven bits each, most significant
// first. Valid only when no byte has its top bit set.
inline bool SyncsafeOK(const uint8_t* p) noexcept {
  return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0;
}
inline uint32_t Syncsafe(const uint8_t* p) noexcept {
  return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 |
         uint32_t(p[3] & 0x7F);
}

// ID3 unsynchronisation undone: a 00 byte that follows an FF byte of the
// input is dropped.
inline std::string Unsync(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (i > 0 && in[i] == '\0' && static_cast<uint8_t>(in[i - 1]) == 0xFF) continue;
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace sonavel::base::binary
