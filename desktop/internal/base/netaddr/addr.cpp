#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::base::netaddr {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr size_t kMaxZone = 255;

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidZone(std::string_view z) noexcept {
  if (z.empty() || z.size() > kMaxZone) return false;
  return std::all_of(z.begin(), z.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Strict dotted decimal; `why` names the fault.
bool Parse4(std::string_view s, std::array<uint8_t, 4>& out, const char*& why) {
  // `fields` counts numbers ended by a dot. The fourth has no dot after it and is stored after the
  // loop.
  int fields = 0, value = 0, digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // A digit after a value of 0 means a leading zero: "01" fails at the '1', while "0" passes.
      if (digits > 0 && value == 0) {
        why = "IPv4 field has a leading zero";
        return false;
      }
      value = value * 10 + (c - '0');
      // Checking at each digit keeps value at 2559 or less, so long input cannot overflow it.
      if (value > 255) {
        why = "IPv4 field has value >255";
        return false;
      }
      ++digits;
    } else if (c == '.') {
      if (digits == 0) {
        why = "IPv4 field must have at least one digit";
        return false;
      }
      // Also keeps the store below within out[0] to out[2].
      if (fields == 3) {
        why = "IPv4 address too long";
        return false;
      }
      out[fields++] = static_cast<uint8_t>(value);
      value = digits = 0;
    } else {
      why = "unexpected character";
      return false;
    }
  }
  if (digits == 0) {
    why = "IPv4 field must have at least one digit";
    return false;
  }
  if (fields != 3) {
    why = "IPv4 address too short";
    return false;
  }
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// RFC 4291 text forms without the zone.
bool Parse6(std::string_view s, std::array<uint8_t, 16>& ip, const char*& why) {
  ip.fill(0);
  size_t i = 0;             // next byte of ip to fill
  ptrdiff_t ellipsis = -1;  // byte index where "::" stands
  // Taken here because the loop expects a digit at the start of each field. For "::" alone nothing
  // is left, and all 16 bytes become the zero run.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size() && HexValue(s[off]) >= 0; ++off) {
      // A fifth hex digit fails, so acc fits in the 16 bits stored below.
      if (off == 4) {
        why = "each colon-separated field must have at most 4 hex digits";
        return false;
      }
      acc = acc << 4 | static_cast<unsigned>(HexValue(s[off]));
    }
    if (off == 0) {
      why = "each colon-separated field must have at least one digit";
      return false;
    }
    if (off < s.size() && s[off] == '.') {
      // Without a "::" the dotted part must start at byte 12; with one it may come earlier, as the
      // gap fills up later.
      if (ellipsis < 0 && i != 12) {
        why = "embedded IPv4 address must replace the final 2 fields of the address";
        return false;
      }
      if (i + 4 > 16) {
        why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return false;
      }
      std::array<uint8_t, 4> v4{};
      if (!Parse4(s, v4, why)) return false;
      std::copy(v4.begin(), v4.end(), ip.begin() + static_cast<ptrdiff_t>(i));
      i += 4;
      // Parse4 has accepted everything up to the end, so nothing counts as trailing text.
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') {
      why = "unexpected character, want colon";
      return false;
    }
    // Rejects "1:" and makes sure that s[0] exists after the colon is removed.
    if (s.size() == 1) {
      why = "colon must be followed by more characters";
      return false;
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        why = "multiple :: in address";
        return false;
      }
      // Only the position is noted; the zeros go in after the loop, when the number of missing
      // bytes is known.
      ellipsis = static_cast<ptrdiff_t>(i);
      s.remove_prefix(1);
    }
  }
  // All 16 bytes are filled but text remains, as with a ninth group.
  if (!s.empty()) {
    why = "trailing garbage after address";
    return false;
  }
  if (i < 16) {
    if (ellipsis < 0) {
      why = "address string too short";
      return false;
    }
    // For "1::2", i is 4, e is 2 and n is 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13
    // are cleared. The copy runs backward because source and target can overlap.
    const size_t n = 16 - i;
    const auto e = static_cast<size_t>(ellipsis);
    std::copy_backward(ip.begin() + static_cast<ptrdiff_t>(e),
                       ip.begin() + static_cast<ptrdiff_t>(i),
                       ip.begin() + static_cast<ptrdiff_t>(i + n));
    std::fill(ip.begin() + static_cast<ptrdiff_t>(e), ip.begin() + static_cast<ptrdiff_t>(e + n),
              0);
  } else if (ellipsis >= 0) {
    // Eight groups are already there, as in "1:2:3:4:5:6:7::8".
    why = "the :: must expand to at least one field of zeros";
    return false;
  }
  return true;
}

std::string String6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // The longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > bestLen) {
      bestStart = k;
      bestLen = j - k;
    }
    k = j;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      // One less than the run, since the loop's ++k adds the last step.
      k += bestLen - 1;
      continue;
    }
    // The "::" already ends in a colon. 2001:db8:0:0:0:0:0:1 has its run at groups 2 to 6, so
    // group 7 gets none. Without a run the sum is 0, which k > 0 excludes.
    if (k > 0 && k != bestStart + bestLen) out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[k]);
  }
  return out;
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) noexcept {
  Addr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b, std::string_view zone) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  a.zone_ = zone;
  return a;
}

std::optional<Addr> Addr::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return From16(a);
}

Result<Addr> Addr::Parse(std::string_view text) {
  const char* why = "unable to parse IP";
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> v4{};
      if (Parse4(text, v4, why)) return From4(v4);
      break;
    }
    if (c == ':') {
      const size_t pct = text.find('%');
      const std::string_view zone = pct == std::string_view::npos ? "" : text.substr(pct + 1);
      // Tests pct and not the zone, so that "fe80::1%" with nothing after the '%' is refused.
      if (pct != std::string_view::npos && !ValidZone(zone)) {
        why = "zone must be 1 to 255 printable characters";
        break;
      }
      std::array<uint8_t, 16> v6{};
      if (Parse6(text.substr(0, pct), v6, why)) return From16(v6, zone);
      break;
    }
    if (c == '%') {
      why = "missing IPv6 address";
      break;
    }
  }
  return Errorf("{}: {}: {}", ErrBadAddr, Q(text, 64), why);
}

bool Addr::Is4In6() const noexcept {
  return bits_ == 128 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

Addr Addr::WithZone(std::string_view zone) const {
  Addr a = *this;
  if (bits_ == 128) a.zone_ = zone;
  return a;
}

Addr Addr::Unmap() const { return Is4In6() ? From4(As4()) : *this; }

std::array<uint8_t, 4> Addr::As4() const noexcept {
  if (bits_ != 32 && !Is4In6()) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::string Addr::String() const {
  if (bits_ == 0) return "invalid IP";
  if (bits_ == 32) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  std::string out =
      Is4In6() ? fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]) : String6(b_);
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const noexcept {
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  // The bytes are stored high to low, so memcmp gives numeric order. The family is compared first
  // because a mapped IPv6 address has the same bytes as its IPv4 one.
  if (int c = std::memcmp(b_.data(), o.b_.data(), b_.size()); c != 0) return c <=> 0;
  return zone_.compare(o.zone_) <=> 0;
}

}  // namespace sonavel::base::netaddr
