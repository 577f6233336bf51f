// IP addresses, prefixes and host:port texts.
//
//   SONAVEL_ASSIGN_OR_RETURN(netaddr::Addr a, netaddr::Addr::Parse("fe80::1%eth0"));
//   a.Zone()                        // "eth0"
//   a.IsLinkLocalUnicast()          // true
//   netaddr::Addr::Parse("::ffff:127.0.0.1")->IsLoopback()    // true: looks at 127.0.0.1
//   netaddr::SixToFourIPv4(*netaddr::Addr::Parse("2002:c0a8:101::1"))  // 192.168.1.1
//   SONAVEL_ASSIGN_OR_RETURN(auto hp, netaddr::SplitHostPort("[::1]:80"));   // "::1", "80"
//
// Parsing is strict. IPv4 is dotted decimal with exactly four numbers 0 to 255
// and no leading zeros ("1.2.3", "01.2.3.4" and "1.2.3.256" fail; no octal,
// hex or short forms). IPv6 takes every RFC 4291 text form: 1 to 4 hex digits
// per group (either case), one "::" standing for at least one zero group, an
// embedded dotted IPv4 address in the last 32 bits, and a zone after "%"
// ("fe80::1%eth0"; the zone is 1 to 255 printable ASCII characters). No
// blanks, no brackets, no zone on IPv4.
//
// Classification. Every predicate reads an IPv4-mapped address
// (::ffff:a.b.c.d) as its IPv4 address, and ignores the zone. The predicates
// of IPv6-only ranges are false for IPv4 and IPv4-mapped addresses. The zero
// `Addr` is in no class. Ranges:
//
//   IsUnspecified              0.0.0.0, ::
//   IsLoopback                 127.0.0.0/8, ::1
//   IsPrivate                  10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
//   IsLinkLocalUnicast         169.254.0.0/16, fe80::/10
//   IsMulticast                224.0.0.0/4, ff00::/8
//   IsLinkLocalMulticast       224.0.0.0/24, ffX2::/16 (any flag nibble X)
//   IsInterfaceLocalMulticast  ffX1::/16
//   IsGlobalUnicast            valid and none of: unspecified, loopback, multicast,
//                              link-local unicast, 255.255.255.255 (private counts as global)
//   IsThisNetwork              0.0.0.0/8
//   IsSharedAddressSpace       100.64.0.0/10 (carrier-grade NAT)
//   IsIETFProtocolAssignment   192.0.0.0/24
//   IsBenchmarking             198.18.0.0/15, 2001:2::/48
//   IsDocumentation            192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,
//                              2001:db8::/32, 3fff::/20
//   IsReserved                 240.0.0.0/4 (includes the broadcast address)
//   IsBroadcast                255.255.255.255
//   IsIPv4Compatible           ::/96 (includes :: and ::1)
//   IsDiscardOnly              100::/64
//   IsSiteLocal                fec0::/10
//   IsNAT64                    64:ff9b::/96 (the IPv4 address in the last 32 bits)
//   IsLocalNAT64               64:ff9b:1::/48
//   Is6to4                     2002::/16 (the IPv4 address in the next 32 bits)
//   IsTeredo                   2001::/32
//
// Values are immutable and safe to share between threads; all functions are
// pure.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::netaddr {

// A text that is not an IP address (the error text says why).
inline const ErrorId ErrBadAddr{"netaddr: invalid IP address"};
// A text that is not a prefix "address/bits".
inline const ErrorId ErrBadPrefix{"netaddr: invalid prefix"};
// A host:port text that does not split, or a port that is not 0 to 65535.
inline const ErrorId ErrBadHostPort{"netaddr: invalid address"};

class Addr {
 public:
  // The zero address: not valid, in no class, contained in no prefix.
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b) noexcept;
  // An IPv6 address (an IPv4-mapped one stays IPv6 until `Unmap`).
  static Addr From16(const std::array<uint8_t, 16>& b, std::string_view zone = {});
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives nothing.
  static std::optional<Addr> FromBytes(std::span<const uint8_t> b);
  // Errors: ErrBadAddr.
  static Result<Addr> Parse(std::string_view text);

  bool IsValid() const noexcept { return bits_ != 0; }
  bool Is4() const noexcept { return bits_ == 32; }
  bool Is6() const noexcept { return bits_ == 128; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const noexcept;
  // 32, 128, or 0 for the zero address.
  int BitLen() const noexcept { return bits_; }
  std::string_view Zone() const noexcept { return zone_; }
  // The same address with another zone; IPv4 addresses keep none.
  Addr WithZone(std::string_view zone) const;
  // An IPv4-mapped address as IPv4 (its zone dropped); any other unchanged.
  Addr Unmap() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const noexcept { return b_; }
  // The 4-byte form of an IPv4 or IPv4-mapped address; zeros otherwise.
  std::array<uint8_t, 4> As4() const noexcept;
  // Canonical text: dotted IPv4; IPv6 in RFC 5952 form (lower-case, the
  // longest run of two or more zero groups as "::", the first one on a tie),
  // an IPv4-mapped address as "::ffff:a.b.c.d"; "%zone" appended. The zero
  // address prints as "invalid IP".
  std::string String() const;

  bool IsUnspecified() const noexcept;
  bool IsLoopback() const noexcept;
  bool IsPrivate() const noexcept;
  bool IsLinkLocalUnicast() const noexcept;
  bool IsMulticast() const noexcept;
  bool IsLinkLocalMulticast() const noexcept;
  bool IsInterfaceLocalMulticast() const noexcept;
  bool IsGlobalUnicast() const noexcept;
  bool IsThisNetwork() const noexcept;
  bool IsSharedAddressSpace() const noexcept;
  bool IsIETFProtocolAssignment() const noexcept;
  bool IsBenchmarking() const noexcept;
  bool IsDocumentation() const noexcept;
  bool IsReserved() const noexcept;
  bool IsBroadcast() const noexcept;
  bool IsIPv4Compatible() const noexcept;
  bool IsDiscardOnly() const noexcept;
  bool IsSiteLocal() const noexcept;
  bool IsNAT64() const noexcept;
  bool IsLocalNAT64() const noexcept;
  bool Is6to4() const noexcept;
  bool IsTeredo() const noexcept;

  // Family, then bytes, then zone: IPv4 sorts before IPv6, and a zone makes
  // an address differ from the same address without one.
  std::strong_ordering operator<=>(const Addr& o) const noexcept;
  bool operator==(const Addr& o) const noexcept = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 kept as ::ffff:a.b.c.d
  int bits_ = 0;                 // 0 zero address, 32 IPv4, 128 IPv6
  std::string zone_;
};

// The IPv4 address inside an address of 64:ff9b::/96 (last 32 bits).
std::optional<Addr> NAT64IPv4(const Addr& a);
// The IPv4 address inside a 6to4 address of 2002::/16 (bits 16 to 47).
std::optional<Addr> SixToFourIPv4(const Addr& a);
// The IPv4 address inside an address of ::/96 (last 32 bits).
std::optional<Addr> IPv4CompatibleIPv4(const Addr& a);
// The parts of a Teredo address 2001:0:SSSS:SSSS:FFFF:PPPP:CCCC:CCCC: the
// server, and the client's address and port (stored inverted).
struct Teredo {
  Addr server;
  Addr client;
  uint16_t port = 0;
};
std::optional<Teredo> TeredoOf(const Addr& a);

// An address range "address/bits".
class Prefix {
 public:
  Prefix() = default;
  // "10.0.0.0/8", "fe80::/10"; bits 0..32 or 0..128, decimal without leading
  // zeros; no zone. Host bits may be set (see Masked). Errors: ErrBadPrefix.
  static Result<Prefix> Parse(std::string_view text);
  // Errors: ErrBadPrefix for a zero or zoned address or bits out of range.
  static Result<Prefix> Make(const Addr& a, int bits);

  const Addr& addr() const noexcept { return addr_; }
  int Bits() const noexcept { return bits_; }
  bool IsValid() const noexcept { return addr_.IsValid(); }
  // Whether `a` lies in the range. The families must agree (unmap an
  // IPv4-mapped address to test it against an IPv4 prefix); a zone is ignored.
  bool Contains(const Addr& a) const noexcept;
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  std::string String() const;
  bool operator==(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// An IP address and a port.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[::1]:80" ("[fe80::1%eth0]:80"): IPv6 must be in
  // brackets, IPv4 must not; the port is decimal. Errors: ErrBadHostPort,
  // ErrBadAddr.
  static Result<AddrPort> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const AddrPort&) const = default;
};

// The parts of a host:port text, viewing into the text.
struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;  // not checked; may be empty
};
// Splits "host:port", "[host]:port" or "[host%zone]:port". The port is what
// follows the last ":"; a host with a ":" must be in brackets. Neither part
// is checked further. Errors: ErrBadHostPort ("missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '['
// in address", "unexpected ']' in address").
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with the host in brackets when it holds a ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// A port: one or more ASCII digits with a value of at most 65535 (leading
// zeros allowed). Errors: ErrBadHostPort.
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace sonavel::base::netaddr
