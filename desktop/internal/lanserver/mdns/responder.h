// The LAN server's mDNS responder: while the server serves its API over TLS,
// it announces one DNS-SD service instance of type "_sonavel-lan._tcp" on
// the local network (IPv4 only), answers queries for it, announces again on
// interfaces that appear, and says goodbye when it stops. No probing, no
// conflict resolution, no known-answer suppression: the announcement is the
// whole contract with the LAN client's browse.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto r, mdns::Start({.Instance = "Living room", .Host = "box",
//                                                 .Port = 8443, .Bind = listenerAddr}));
//   ...
//   r->Stop();                                     // goodbyes; safe to repeat
//
// Records (instance and host labels made by SanitizeInstance and
// SanitizeHost): the service PTR and the enumeration PTR (4500 s), SRV (120
// s) and TXT "v=1" "tls=1" (4500 s) with the cache-flush bit, and one A
// record (120 s) per IPv4 address of the interface a message leaves on. A
// querier on port 5353 gets a multicast reply, at most one per record kind
// per interface per second; any other port is a legacy querier and gets a
// unicast reply with the query's ID, its question and TTL 10, within
// budgets of 5 replies per source and 100 in all per second.
//
// Errors of Start: ErrLoopbackOnly, ErrNoInterface (tested by identity), the
// interface lister's, the socket's.
//
// Threads: Start runs two tasks (announcements and re-checks; reading
// queries); Stop may be called from any thread, once or more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync.h"
#include "lanserver/mdns/wire.h"

namespace sonavel::lanserver::mdns {

inline const base::ErrorId ErrLoopbackOnly{"mdns: the listener is loopback only"};
inline const base::ErrorId ErrNoInterface{"mdns: no usable interface"};

struct Iface {
  std::string Name;
  int Index = 0;
  std::vector<base::netaddr::Prefix> Prefixes;  // IPv4, the interface's own address and mask
  // "eth0|192.168.1.20/24": one configuration of one interface.
  std::string key() const;
};

// The socket the responder speaks through.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<void> Close() = 0;
  // Joins 224.0.0.251 on the interface.
  virtual base::Result<void> Join(const Iface& i) = 0;
  struct Datagram {
    size_t n = 0;
    base::netaddr::AddrPort from;
  };
  virtual base::Result<Datagram> ReadFrom(std::span<uint8_t> buf) = 0;
  // Multicast destinations leave on `i`; unicast ones go straight.
  virtual base::Result<void> WriteTo(std::span<const uint8_t> msg,
                                     const base::netaddr::AddrPort& to, const Iface& i) = 0;
};

struct Config {
  std::string Instance;
  std::string Host;
  uint16_t Port = 0;
  base::netaddr::Addr Bind;
  std::function<base::Result<std::unique_ptr<Conn>>()> Open;     // default: openUDP
  std::function<base::Result<std::vector<Iface>>()> Interfaces;  // default: SystemInterfaces
  base::Clock* Now = nullptr;                                    // default: the system clock
  base::Duration Pause{};    // between the two announcements; 1 s when zero or less
  base::Duration Refresh{};  // interface re-check period; 30 s when zero or less
};

class Responder {
 public:
  ~Responder();
  // Goodbyes on every joined interface, the socket closed, both tasks ended.
  void Stop();

 private:
  friend base::Result<std::unique_ptr<Responder>> Start(Config c);
  Responder() = default;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

base::Result<std::unique_ptr<Responder>> Start(Config c);

// The instance label: invalid UTF-8, controls and invisible marks dropped,
// "." as "-", trimmed, under 64 bytes; "Sonavel" when nothing is left.
std::string SanitizeInstance(std::string_view text);
// The host label: up to the first ".", lower-cased, a-z 0-9 and single "-"
// for blanks, "-" and "_"; at most 63 bytes; "sonavel" when nothing is left.
std::string SanitizeHost(std::string_view text);

// Interfaces that are up, multicast and not loopback, with their IPv4
// addresses (not loopback).
base::Result<std::vector<Iface>> SystemInterfaces();
// The IPv4 UDP socket on 0.0.0.0:5353 (address and port reuse, multicast
// loopback on).
base::Result<std::unique_ptr<Conn>> openUDP();

// Per interface, the prefixes that are IPv4, not 0.0.0.0, not multicast,
// and equal to `bind` unless it is unspecified; interfaces left empty go.
std::vector<Iface> usable(const std::vector<Iface>& ifaces, const base::netaddr::Addr& bind);

}  // namespace sonavel::lanserver::mdns
