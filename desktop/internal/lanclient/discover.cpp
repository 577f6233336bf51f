/*
 * Finds a server by trying sources in a fixed order and stopping at the first that settles the
 * matter. Discover weighs the policy against the settings, and an explicit address ends the search
 * whether or not it answers. Otherwise DiscoverSRV builds record names, sorts each answer with
 * OrderSRV and probes one address at a time, and DiscoverMDNS turns browsed services into
 * candidates. Ports and mDNS addresses are filtered before a probe runs, so a refused record
 * causes no connection from here.
 */
#include "lanclient/discover.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "base/regex/regex.h"
#include "lanclient/client.h"
#include "netgate/netgate.h"

namespace sonavel::lanclient {
namespace {

using base::Error;
using base::Result;
using base::netaddr::Addr;

constexpr std::string_view kSRVPrefix = "_sonavel-lan._tcp.";

// Both patterns are built on first use and never destroyed, so they stay usable while other
// statics are being torn down at exit.
const base::regex::Regex& SRVNameRE() {
  static const base::regex::Regex& re =
      *new base::regex::Regex(R"(_sonavel-lan\._tcp\.[A-Za-z0-9.-]{1,230})");
  return re;
}
const base::regex::Regex& DomainRE() {
  static const base::regex::Regex& re = *new base::regex::Regex(R"([A-Za-z0-9.-]{1,230})");
  return re;
}

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(std::vector<base::netaddr::AddrPort> servers)
      : r_({.servers = std::move(servers), .allowServer = LocalNameserver}) {}
  Result<base::dns::SRVAnswer> LookupSRV(const base::Context& ctx, std::string_view service,
                                         std::string_view proto, std::string_view name) override {
    return r_.LookupSRV(service, proto, name, ctx);
  }

 private:
  base::dns::Resolver r_;
};

// The SRV address of a record, or nothing.
std::optional<std::string> SRVAddress(const SRV& r) {
  std::string target = r.target;
  if (target.ends_with('.')) target.pop_back();
  // A colon can only mean an IPv6 literal here, and a URL needs brackets to tell it from the port.
  if (target.find(':') != std::string::npos) target = "[" + target + "]";
  std::string addr = "https://" + target + ":" + std::to_string(r.port);
  if (!ParseAddress(addr)) return std::nullopt;
  return addr;
}

std::optional<std::string> DiscoverSRV(const base::Context& ctx, const DiscoverConfig& c) {
  std::vector<std::string> names;
  if (c.Policy.Locked("dns_srv_name") && !c.Policy.DNSSRVName.empty()) {
    // A name locked by the policy replaces the setting, and either one is looked up alone, without
    // the search domains.
    names.push_back(c.Policy.DNSSRVName);
  } else if (!c.SRVName.empty()) {
    // A configured name that does not match leaves the list empty; it does not fall back to the
    // search domains.
    if (SRVNameRE().FullMatch(c.SRVName)) names.push_back(c.SRVName);
  } else if (!c.Offline && !netgate::ProcessGate().Offline()) {
    std::vector<std::string> domains = c.SearchDomains ? c.SearchDomains() : SystemSearchDomains();
    for (std::string d : domains) {
      if (d.ends_with('.')) d.pop_back();
      names.push_back(std::string(kSRVPrefix) + d);
    }
  }
  std::shared_ptr<Resolver> resolver = c.Resolver ? c.Resolver : SystemSRVResolver();
  const ProbeFunc& probe = c.ProbeSRV ? c.ProbeSRV : c.Probe;
  for (const std::string& name : names) {
    // Service and protocol stay empty because the name already carries both labels.
    auto ans = resolver->LookupSRV(ctx, "", "", name);
    if (!ans) continue;
    for (const SRV& r : OrderSRV(ans->records, c.IntN)) {
      if (!SRVPortAllowed(r.port)) continue;
      auto addr = SRVAddress(r);
      if (!addr) continue;
      if (probe(ctx, *addr)) return addr;
      // Checked after a failed probe, so an address that did answer is still returned even if the
      // context ended meanwhile.
      if (ctx.Done()) return std::nullopt;
    }
  }
  return std::nullopt;
}

Discovery DiscoverMDNS(const base::Context& ctx, const DiscoverConfig& c, bool allowHTTP) {
  Discovery out{.Source = Source::kMDNS};
  std::shared_ptr<Browser> browser = c.Browser ? c.Browser : std::make_shared<MDNSBrowser>();
  auto services = browser->Browse(ctx);
  if (!services) return {.Err = ErrNoServer};
  for (const Service& s : *services) {
    // Plain HTTP needs both a service without TLS and permission; without permission the same
    // service is tried as https.
    std::string scheme = s.TLS || !allowHTTP ? "https" : "http";
    if (!MDNSPortAllowed(s.Port)) continue;
    auto ip = MDNSHostIP(s);
    if (!ip) continue;
    std::string addr = scheme + "://" + ip->String() + ":" + std::to_string(s.Port);
    if (!ParseAddress(addr)) continue;
    // Services that share an address collapse into one candidate, which keeps the first instance
    // name.
    bool seen = std::any_of(out.Candidates.begin(), out.Candidates.end(),
                            [&](const Candidate& k) { return k.Address == addr; });
    if (!seen) out.Candidates.push_back({s.Instance, addr});
  }
  if (out.Candidates.empty()) return {.Err = ErrNoServer};
  // Only a lone candidate is probed and becomes the address. With two or more, Address stays empty
  // and the list is left to the user.
  if (out.Candidates.size() == 1 && c.ProbeMDNS) {
    auto r = c.ProbeMDNS(ctx, out.Candidates[0].Address);
    // A demand for an access token still proves that a server is there, so it counts as found.
    if (!r && !base::Is(r.error(), ErrUnauthorized)) return {.Err = ErrNoServer};
    out.Address = out.Candidates[0].Address;
  }
  return out;
}

}  // namespace

bool LocalNameserver(std::string_view network, const base::netaddr::AddrPort& server) {
  return netgate::CheckLocalDiscovery(network, server.String()).has_value();
}

std::shared_ptr<Resolver> SystemSRVResolver(std::vector<base::netaddr::AddrPort> servers) {
  return std::make_shared<SystemResolver>(std::move(servers));
}

bool ValidSRVName(std::string_view name) {
  return name.size() < 254 && SRVNameRE().FullMatch(name);
}

bool SRVPortAllowed(uint16_t port) { return port == 443 || port >= 1024; }
bool MDNSPortAllowed(uint16_t port) { return port == 443 || port >= 1024; }

std::vector<SRV> OrderSRV(std::vector<SRV> records, const IntNFunc& intN) {
  IntNFunc draw = intN;
  if (!draw) {
    draw = [](int64_t n) {
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
    };
  }
  // A target of "." means the service is not offered at that name, so there is nothing to connect
  // to.
  std::erase_if(records, [](const SRV& r) { return r.target.empty() || r.target == "."; });
  std::stable_sort(records.begin(), records.end(),
                   [](const SRV& a, const SRV& b) { return a.priority < b.priority; });
  std::vector<SRV> out;
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    while (j < records.size() && records[j].priority == records[i].priority) ++j;
    std::vector<SRV> group(records.begin() + static_cast<ptrdiff_t>(i),
                           records.begin() + static_cast<ptrdiff_t>(j));
    // Zero weights go first because they add nothing to the running sum: behind a weighted record
    // they could not be reached until it was gone.
    std::stable_sort(group.begin(), group.end(),
                     [](const SRV& a, const SRV& b) { return (a.weight == 0) > (b.weight == 0); });
    while (!group.empty()) {
      int64_t sum = 0;
      for (const SRV& r : group) sum += r.weight;
      // The draw covers 0 to sum inclusive. With weights 0 and 100, draw(101) gives 0 to 100: 0
      // stops at the first record, 1 to 100 at the second.
      int64_t r = draw(sum + 1);
      int64_t run = 0;
      size_t k = 0;
      for (; k < group.size(); ++k) {
        run += group[k].weight;
        if (run >= r) break;
      }
      // Keeps the index in range if a supplied draw returns more than the sum.
      if (k == group.size()) k = group.size() - 1;
      out.push_back(group[k]);
      group.erase(group.begin() + static_cast<ptrdiff_t>(k));
    }
    i = j;
  }
  return out;
}

std::vector<std::string> parseResolvConf(std::istream& in) {
  std::vector<std::string> search;
  std::string domain;
  bool haveSearch = false;
  size_t total = 0;
  std::string line;
  while (total < 65536 && std::getline(in, line)) {
    if (line.size() > 65536) break;
    total += line.size() + 1;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A keyword without a value is ignored, so a bare "search" does not clear an earlier list.
    if (f.size() < 2) continue;
    if (f[0] == "search") {
      search.assign(f.begin() + 1, f.end());
      haveSearch = true;
    } else if (f[0] == "domain") {
      domain = f[1];
    }
  }
  std::vector<std::string> entries = haveSearch ? search : std::vector<std::string>{};
  if (!haveSearch && !domain.empty()) entries.push_back(domain);
  std::vector<std::string> out;
  for (std::string e : entries) {
    // Trimmed before the duplicate check, so "a.test." and "a.test" count as one.
    if (e.ends_with('.')) e.pop_back();
    if (!DomainRE().FullMatch(e)) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.push_back(e);
    // The limit counts accepted entries only; invalid and repeated ones use up no place.
    if (out.size() == 6) break;
  }
  return out;
}

std::vector<std::string> SystemSearchDomains() {
  std::ifstream f("/etc/resolv.conf");
  if (!f) return {};
  return parseResolvConf(f);
}

bool MDNSIPAllowed(const Addr& ip, const std::optional<Addr>& sender) {
  Addr a = ip.Unmap();
  if (!a.Is4()) return false;
  auto b = a.As4();
  // This address is link-local, so the last line would accept it without this check.
  if (b[0] == 169 && b[1] == 254 && b[2] == 169 && b[3] == 254) return false;
  // Loopback counts only when the announcement itself came from loopback; with an unknown sender
  // it is refused.
  if (a.IsLoopback()) return sender && sender->Unmap().IsLoopback();
  return a.IsPrivate() || a.IsLinkLocalUnicast();
}

std::optional<Addr> MDNSHostIP(const Service& s) {
  std::optional<Addr> sender;
  if (s.From.IsValid()) sender = s.From;
  for (const Addr& ip : s.IPs) {
    if (MDNSIPAllowed(ip, sender)) return ip.Unmap();
  }
  return std::nullopt;
}

Discovery Discover(const base::Context& ctx, DiscoverConfig cfg) {
  if (!cfg.Probe) return {.Err = Error::New("lanclient: no probe")};
  // A locked policy value wins in both directions: it can forbid what the user allowed and allow
  // what the user left off.
  const bool allowHTTP = cfg.Policy.Locked("allow_http") ? cfg.Policy.AllowHTTP : cfg.AllowHTTP;
  const bool browse = cfg.Policy.Locked("mdns_browse") ? cfg.Policy.MDNSBrowse : cfg.MDNSBrowse;
  Source src = Source::kNone;
  std::string explicitAddr;
  if (!cfg.Address.empty()) {
    src = Source::kSettings;
    explicitAddr = cfg.Address;
  } else if (!cfg.Policy.Server.empty()) {
    src = Source::kPolicy;
    explicitAddr = cfg.Policy.Server;
  }
  if (src != Source::kNone) {
    auto base = ParseAddress(explicitAddr);
    // From here on an explicit address never falls through to DNS or mDNS; its failure is reported
    // with its source.
    if (!base) return {.Source = src, .Err = base.error()};
    if (base->starts_with("http://") && !allowHTTP) return {.Source = src, .Err = ErrPlainHTTP};
    if (auto r = cfg.Probe(ctx, *base); !r) {
      return {.Source = src,
              .Address = *base,
              .Err = Error::Wrapping(fmt::format("{}: {}", ErrNoAnswer, r.error()),
                                     {ErrNoAnswer, r.error()})};
    }
    return {.Source = src, .Address = *base};
  }
  if (auto a = DiscoverSRV(ctx, cfg)) return {.Source = Source::kDNS, .Address = *a};
  if (!browse) return {.Err = ErrNoServer};
  return DiscoverMDNS(ctx, cfg, allowHTTP);
}

}  // namespace sonavel::lanclient
