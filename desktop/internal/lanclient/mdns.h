// One short mDNS browse for LAN music servers on this machine's own IPv4
// networks: one PTR query for `_sonavel-lan._tcp.local.` from an ephemeral
// port, answers collected for a short wait, instances and hosts pieced
// together, and only services whose sender and addresses lie on a local
// network kept.
//
//   lanclient::MDNSBrowser b;                     // 224.0.0.251:5353, 1.5 s
//   SONAVEL_ASSIGN_OR_RETURN(std::vector<lanclient::Service> found, b.Browse(ctx));
//
// Tables are bounded (32 instances, 128 hosts of at most 4 addresses, 32
// services; 64 records a message), so a flood of answers cannot grow them.
// Errors only before any answer is read: the network gate's refusal, a
// socket that cannot be opened, a failed single send.
//
// Browse runs on the caller's thread; cancelling the context ends it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::lanclient {

struct Service {
  std::string Instance;
  std::string Host;  // the SRV target as received, with its trailing "."
  uint16_t Port = 0;
  std::vector<base::netaddr::Addr> IPs;
  bool TLS = true;
  base::netaddr::Addr From;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual base::Result<std::vector<Service>> Browse(const base::Context& ctx) = 0;
};

class MDNSBrowser final : public Browser {
 public:
  std::optional<base::netaddr::AddrPort> Dest;               // none: 224.0.0.251:5353
  std::chrono::nanoseconds Wait{0};                          // below 1 ns: 1.5 s
  std::function<std::vector<base::netaddr::Prefix>()> Nets;  // none: the interfaces'

  base::Result<std::vector<Service>> Browse(const base::Context& ctx) override;
};

// ---- The pieces, for tests ----
struct mdnsInstance {
  std::string label, from, host;
  uint16_t port = 0;
  bool srv = false, tls = true;
};
struct mdnsHost {
  std::string from;
  std::vector<base::netaddr::Addr> ips;
};
using Instances = std::map<std::string, mdnsInstance>;
using Hosts = std::map<std::string, mdnsHost>;

base::Result<std::string> mdnsQuery();
void parseMDNS(std::string_view msg, const std::string& sender, Instances& instances, Hosts& hosts);
std::vector<Service> collectServices(const Instances& instances, const Hosts& hosts);
std::vector<Service> filterByNets(const std::vector<Service>& services,
                                  const std::vector<base::netaddr::Prefix>& nets);
bool networkOrBroadcast(const base::netaddr::Prefix& net, const base::netaddr::Addr& a);

}  // namespace sonavel::lanclient
