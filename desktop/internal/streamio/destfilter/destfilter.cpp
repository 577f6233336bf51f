#include "streamio/destfilter/destfilter.h"

namespace sonavel::streamio::destfilter {

namespace netaddr = base::netaddr;

namespace {

// The ranges that are not plain address classes, one test each; the class
// tests of netaddr hold the prefix tables.
bool SpecialPurpose(const netaddr::Addr& a) noexcept {
  return a.IsThisNetwork() || a.IsSharedAddressSpace() || a.IsIETFProtocolAssignment() ||
         a.IsBenchmarking() || a.IsReserved() || a.IsIPv4Compatible() || a.IsDiscardOnly() ||
         a.IsSiteLocal() || a.IsLocalNAT64() || a.IsTeredo();
}

bool BlockedPlain(const netaddr::Addr& a) noexcept {
  if (!a.IsValid()) return true;
  return a.IsUnspecified() || a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast() ||
         a.IsMulticast() || a.IsLinkLocalMulticast() || a.IsInterfaceLocalMulticast() ||
         SpecialPurpose(a);
}

}  // namespace

bool IsBlockedAddr(const netaddr::Addr& in) noexcept {
  netaddr::Addr a = in.Unmap();
  if (!a.Zone().empty()) a = a.WithZone("");
  if (BlockedPlain(a)) return true;
  // Translation prefixes carry an IPv4 destination inside; judge that one.
  if (auto v4 = netaddr::NAT64IPv4(a)) return BlockedPlain(*v4);
  if (auto v4 = netaddr::SixToFourIPv4(a)) return BlockedPlain(*v4);
  return false;
}

}  // namespace sonavel::streamio::destfilter
