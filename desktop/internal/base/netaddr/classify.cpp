/*
 * Sorts addresses into fixed ranges, extracts IPv4 addresses embedded in IPv6 ones, and parses and
 * applies prefixes. The predicates compare leading bits through In4 and In6, which check the
 * family first. Those with an IPv4 range call Unmap before that, while the IPv6-only ones pass the
 * address as it is and match no mapped one. The extractors run their predicate before reading
 * bytes at fixed offsets. Prefix::Parse ends in Make, which checks the address and the length.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::base::netaddr {
namespace {

// Whether the first `bits` bits of `b` equal those of `p`.
template <size_t N, size_t M>
bool HasPrefix(const std::array<uint8_t, N>& b, const std::array<uint8_t, M>& p,
               int bits) noexcept {
  int k = 0;
  for (; bits >= 8; bits -= 8, ++k) {
    if (b[k] != p[k]) return false;
  }
  // With /32 on four bytes k is now 4, so going on would read past the array.
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (b[k] & mask) == (p[k] & mask);
}

// Helpers for the two families; `a` is already unmapped.
bool In4(const Addr& a, std::array<uint8_t, 4> p, int bits) noexcept {
  return a.Is4() && HasPrefix(a.As4(), p, bits);
}
bool In6(const Addr& a, std::array<uint8_t, 16> p, int bits) noexcept {
  return a.Is6() && !a.Is4In6() && HasPrefix(a.As16(), p, bits);
}

}  // namespace

// The predicates view an IPv4-mapped address as IPv4 (`u`).
bool Addr::IsUnspecified() const noexcept {
  const Addr u = Unmap();
  return In4(u, {0, 0, 0, 0}, 32) || In6(u, {}, 128);
}
bool Addr::IsLoopback() const noexcept {
  const Addr u = Unmap();
  // A short list leaves the remaining bytes zero, so {127} stands for 127.0.0.0.
  return In4(u, {127}, 8) || In6(u, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}
bool Addr::IsPrivate() const noexcept {
  const Addr u = Unmap();
  // Seven bits of 0xfc cover both fc and fd.
  return In4(u, {10}, 8) || In4(u, {172, 16}, 12) || In4(u, {192, 168}, 16) || In6(u, {0xfc}, 7);
}
bool Addr::IsLinkLocalUnicast() const noexcept {
  const Addr u = Unmap();
  return In4(u, {169, 254}, 16) || In6(u, {0xfe, 0x80}, 10);
}
bool Addr::IsMulticast() const noexcept {
  const Addr u = Unmap();
  return In4(u, {224}, 4) || In6(u, {0xff}, 8);
}
bool Addr::IsLinkLocalMulticast() const noexcept {
  const Addr u = Unmap();
  // The low half of the second byte is the multicast scope and the high half holds flags, so
  // ff02:: and ff12:: both match. When In6 accepts u, Unmap changed nothing and b_ holds the same
  // bytes.
  return In4(u, {224, 0, 0}, 24) || (In6(u, {0xff}, 8) && (b_[1] & 0x0f) == 0x02);
}
bool Addr::IsInterfaceLocalMulticast() const noexcept {
  return In6(*this, {0xff}, 8) && (b_[1] & 0x0f) == 0x01;
}
bool Addr::IsGlobalUnicast() const noexcept {
  // The zero address is in none of the classes below and would otherwise count as global.
  if (!IsValid()) return false;
  return !IsUnspecified() && !IsBroadcast() && !IsLoopback() && !IsMulticast() &&
         !IsLinkLocalUnicast();
}
bool Addr::IsThisNetwork() const noexcept {
  const Addr u = Unmap();
  return In4(u, {0}, 8);
}
bool Addr::IsSharedAddressSpace() const noexcept {
  const Addr u = Unmap();
  return In4(u, {100, 64}, 10);
}
bool Addr::IsIETFProtocolAssignment() const noexcept {
  const Addr u = Unmap();
  return In4(u, {192, 0, 0}, 24);
}
bool Addr::IsBenchmarking() const noexcept {
  const Addr u = Unmap();
  // Fifteen bits take in 198.18.x.x and 198.19.x.x.
  return In4(u, {198, 18}, 15) || In6(u, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48);
}
bool Addr::IsDocumentation() const noexcept {
  const Addr u = Unmap();
  return In4(u, {192, 0, 2}, 24) || In4(u, {198, 51, 100}, 24) || In4(u, {203, 0, 113}, 24) ||
         In6(u, {0x20, 0x01, 0x0d, 0xb8}, 32) || In6(u, {0x3f, 0xff}, 20);
}
bool Addr::IsReserved() const noexcept {
  const Addr u = Unmap();
  return In4(u, {240}, 4);
}
bool Addr::IsBroadcast() const noexcept {
  const Addr u = Unmap();
  return In4(u, {255, 255, 255, 255}, 32);
}
bool Addr::IsIPv4Compatible() const noexcept { return In6(*this, {}, 96); }
bool Addr::IsDiscardOnly() const noexcept { return In6(*this, {0x01, 0x00}, 64); }
bool Addr::IsSiteLocal() const noexcept { return In6(*this, {0xfe, 0xc0}, 10); }
bool Addr::IsNAT64() const noexcept { return In6(*this, {0x00, 0x64, 0xff, 0x9b}, 96); }
bool Addr::IsLocalNAT64() const noexcept {
  return In6(*this, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48);
}
bool Addr::Is6to4() const noexcept { return In6(*this, {0x20, 0x02}, 16); }
bool Addr::IsTeredo() const noexcept { return In6(*this, {0x20, 0x01, 0x00, 0x00}, 32); }

std::optional<Addr> NAT64IPv4(const Addr& a) {
  if (!a.IsNAT64()) return std::nullopt;
  const auto b = a.As16();
  return Addr::From4({b[12], b[13], b[14], b[15]});
}

std::optional<Addr> SixToFourIPv4(const Addr& a) {
  if (!a.Is6to4()) return std::nullopt;
  const auto b = a.As16();
  return Addr::From4({b[2], b[3], b[4], b[5]});
}

std::optional<Addr> IPv4CompatibleIPv4(const Addr& a) {
  if (!a.IsIPv4Compatible()) return std::nullopt;
  const auto b = a.As16();
  return Addr::From4({b[12], b[13], b[14], b[15]});
}

std::optional<Teredo> TeredoOf(const Addr& a) {
  if (!a.IsTeredo()) return std::nullopt;
  const auto b = a.As16();
  Teredo t;
  t.server = Addr::From4({b[4], b[5], b[6], b[7]});
  // The bytes are promoted to int, and the cast keeps the low 16 inverted bits: 0x63 0xbf gives
  // 0x9c40, port 40000.
  t.port = static_cast<uint16_t>(~(b[10] << 8 | b[11]));
  // ~ also yields an int, which the braces would refuse to narrow to a byte without the casts.
  t.client = Addr::From4({static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]),
                          static_cast<uint8_t>(~b[14]), static_cast<uint8_t>(~b[15])});
  return t;
}

Result<Prefix> Prefix::Make(const Addr& a, int bits) {
  // IsValid is needed besides the range check: the zero address has BitLen 0, so bits 0 would
  // pass.
  if (!a.IsValid() || !a.Zone().empty() || bits < 0 || bits > a.BitLen()) {
    return Errorf("{}: {}/{}", ErrBadPrefix, Q(a.String(), 64), bits);
  }
  Prefix p;
  p.addr_ = a;
  p.bits_ = bits;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Errorf("{}: {}: {}", ErrBadPrefix, Q(text, 64), why);
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return Errorf("{}: {}: {}", ErrBadPrefix, Q(text, 64), addr.error());
  if (!addr->Zone().empty()) return bad("a prefix has no zone");
  const std::string_view bitsText = text.substr(slash + 1);
  // Three digits at most keep the sum below 1000. "0" is accepted, "08" is not.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return bad("bad bits after slash");
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return bad("bad bits after slash");
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return bad("prefix length out of range");
  return Make(*addr, bits);
}

bool Prefix::Contains(const Addr& a) const noexcept {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  const int skip = addr_.Is4() ? 96 : 0;  // IPv4 lives in the last 32 bits
  const auto pb = addr_.As16(), ab = a.As16();
  int bits = bits_;
  // For an IPv4 /12 this compares byte 12 in full and byte 13 under 0xf0, then stops at bits -4.
  // With /0 the loop does not run, so every address of the family is contained.
  for (int k = skip / 8; bits > 0; ++k, bits -= 8) {
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((pb[k] & mask) != (ab[k] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.As16();
  const int first = addr_.Is4() ? 96 + bits_ : bits_;
  for (int bit = first; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  Prefix p = *this;
  // Rebuilt by family, because From16 would turn an IPv4 prefix into a mapped IPv6 one.
  p.addr_ = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return p;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

}  // namespace sonavel::base::netaddr
