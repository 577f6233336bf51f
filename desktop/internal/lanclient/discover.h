// Finding a LAN music server: an address the user or the policy gives;
// else DNS SRV records of `_sonavel-lan._tcp` under a configured name or the
// system's search domains; else, when allowed, an mDNS browse (mdns.h),
// which may answer with several candidates for the user to pick from.
//
//   auto [source, address, candidates, err] = lanclient::Discover(ctx, {
//       .Address = settings.server, .Policy = policy, .MDNSBrowse = true,
//       .Probe = [&](const base::Context& c, std::string_view a) { return probe(c, a); }});
//
// Errors: "lanclient: no probe"; ParseAddress's; ErrPlainHTTP; ErrNoAnswer
// joined with the probe's error; ErrNoServer.
//
// Discover runs on the caller's thread and blocks for lookups, probes and
// the browse; the context bounds everything.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/dns/dns.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"
#include "lanclient/mdns.h"
#include "lanclient/policy.h"

namespace sonavel::lanclient {

inline const base::ErrorId ErrNoAnswer{"lanclient: server does not answer"};
inline const base::ErrorId ErrNoServer{"lanclient: no server found"};

enum class Source { kNone = 0, kSettings = 1, kPolicy = 2, kDNS = 3, kMDNS = 4 };

struct Candidate {
  std::string Name;
  std::string Address;
  bool operator==(const Candidate&) const = default;
};

using SRV = base::dns::SRV;

// DNS SRV lookups; the system resolver by default.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<base::dns::SRVAnswer> LookupSRV(const base::Context& ctx,
                                                       std::string_view service,
                                                       std::string_view proto,
                                                       std::string_view name) = 0;
};

using ProbeFunc = std::function<base::Result<void>(const base::Context&, std::string_view)>;
using IntNFunc = std::function<int64_t(int64_t)>;

struct DiscoverConfig {
  std::string Address;
  lanclient::Policy Policy;
  bool AllowHTTP = false;
  bool MDNSBrowse = false;
  ProbeFunc Probe;
  ProbeFunc ProbeSRV;
  ProbeFunc ProbeMDNS;
  std::function<std::vector<std::string>()> SearchDomains;
  std::string SRVName;
  bool Offline = false;
  std::shared_ptr<lanclient::Resolver> Resolver;
  std::shared_ptr<lanclient::Browser> Browser;
  IntNFunc IntN;
};

struct Discovery {
  lanclient::Source Source = Source::kNone;
  std::string Address;
  std::vector<Candidate> Candidates;
  base::Error Err;
};

Discovery Discover(const base::Context& ctx, DiscoverConfig cfg);

// Shorter than 254 bytes and "_sonavel-lan._tcp." followed by 1 to 230 of
// letters, digits, dots and dashes.
bool ValidSRVName(std::string_view name);
// RFC 2782's order: by priority, then a weighted draw within each priority.
std::vector<SRV> OrderSRV(std::vector<SRV> records, const IntNFunc& intN);
std::vector<std::string> SystemSearchDomains();
std::vector<std::string> parseResolvConf(std::istream& in);
// The first address of the service that MDNSIPAllowed accepts for its
// sender, in 4-byte form.
std::optional<base::netaddr::Addr> MDNSHostIP(const Service& s);
bool MDNSIPAllowed(const base::netaddr::Addr& ip, const std::optional<base::netaddr::Addr>& sender);
// 443, or 1024 and above.
bool SRVPortAllowed(uint16_t port);
bool MDNSPortAllowed(uint16_t port);

// The resolver of base/dns (the system's servers, or `servers`). Only
// nameservers the network gate allows for local discovery are asked: in
// offline mode a public nameserver gets no packet, and its lookup fails.
std::shared_ptr<Resolver> SystemSRVResolver(std::vector<base::netaddr::AddrPort> servers = {});
// That check: netgate's CheckLocalDiscovery of the server.
bool LocalNameserver(std::string_view network, const base::netaddr::AddrPort& server);

}  // namespace sonavel::lanclient
