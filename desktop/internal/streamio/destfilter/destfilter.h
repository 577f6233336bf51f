// The destination-address filter: which IP addresses the program may connect
// to when the address came from outside (a station, a playlist, a redirect, a
// feed, an artwork link, a plugin).
//
//   if (destfilter::IsBlockedAddr(peer.addr))
//     return base::Errorf("{}: {}", destfilter::ErrDestinationNotAllowed, base::S(peer.String(),
//     64));
//
// Blocked, after an IPv4-mapped address (::ffff:a.b.c.d) is read as IPv4 and
// any IPv6 zone is dropped:
//   the zero address; 0.0.0.0 and ::; loopback (127.0.0.0/8, ::1); private
//   and unique local (10/8, 172.16/12, 192.168/16, fc00::/7); link-local
//   unicast (169.254/16, fe80::/10); multicast (224/4, ff00::/8); this
//   network (0/8); shared address space (100.64/10); IETF protocol
//   assignments (192.0.0/24); benchmarking (198.18/15); reserved (240/4,
//   the broadcast address included); IPv4-compatible IPv6 (::/96);
//   discard-only (100::/64); site-local (fec0::/10); local-use translation
//   (64:ff9b:1::/48); Teredo (2001::/32);
//   NAT64 (64:ff9b::/96) and 6to4 (2002::/16) addresses whose embedded IPv4
//   address is blocked.
// Everything else is allowed, the documentation ranges (192.0.2/24,
// 198.51.100/24, 203.0.113/24, 2001:db8::/32) included.
//
// This is the one filter of the whole program. It blocks Teredo, which some
// older per-feature lists did not: callers that had such a list use this one.
//
// Pure; any thread.
#pragma once

#include "base/error.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::streamio::destfilter {

// The refusal of a destination. Callers wrap it with the refused host or
// address cut to 64 characters ("%w: %.64s").
inline const base::ErrorId ErrDestinationNotAllowed{"streamio: destination address not allowed"};

// True when `a` may not be connected to (see above).
bool IsBlockedAddr(const base::netaddr::Addr& a) noexcept;

}  // namespace sonavel::streamio::destfilter
