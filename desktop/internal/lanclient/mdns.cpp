/*
 * Finds music servers on the local network by sending a multicast DNS query and gathering answers
 * until a deadline passes or the context ends. Browse hands each datagram to parseMDNS, which
 * fills two maps, instances and hosts, keyed by lowercased name. Records can come in any order and
 * in separate packets, so collectServices joins instances to hosts only after the wait is over.
 * filterByNets then keeps services whose sender and addresses share one local network. An entry
 * belongs to the sender that first created it, and both maps are limited in size.
 */
#include "lanclient/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/dns/message.h"
#include "netgate/netgate.h"

namespace sonavel::lanclient {
namespace {

using base::Error;
using base::Result;
using base::netaddr::Addr;
using base::netaddr::Prefix;
namespace dns = base::dns;

// Kept in lower case because it is compared with names that Lower has changed.
constexpr std::string_view kServiceType = "_sonavel-lan._tcp.local.";
constexpr std::string_view kSuffix = "._sonavel-lan._tcp.local.";  // 25 characters
// Entries beyond these limits are dropped, which bounds the memory a flood of answers can take.
// kMaxIPs counts per host.
constexpr size_t kMaxInstances = 32, kMaxHosts = 128, kMaxIPs = 4, kMaxServices = 32;

std::string Lower(std::string_view s) {
  std::string out(s);
  // Names can hold bytes above 127, and tolower is undefined for negative values, hence the
  // unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Closes the socket on every way out of Browse. It must not be copied, as two owners would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in SockAddr(const base::netaddr::AddrPort& ap) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port);
  // The address bytes are already in network order, so only the port needs swapping.
  auto b = ap.addr.Unmap().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

// Finds or creates the instance `key` (while fewer than 32 exist); its label
// is `name` without the suffix when the suffix is there as written.
mdnsInstance* Instance(Instances& instances, const std::string& name, const std::string& sender) {
  std::string key = Lower(name);
  // An existing entry is returned whoever sent it; the caller compares inst->from before changing
  // it.
  if (auto it = instances.find(key); it != instances.end()) return &it->second;
  if (instances.size() >= kMaxInstances) return nullptr;
  mdnsInstance inst;
  inst.label = name.ends_with(kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : name;
  inst.from = sender;
  return &instances.emplace(key, std::move(inst)).first->second;
}

// Walks its own list because getifaddrs has one entry per address, and the caller's entry may be
// for another family.
bool HasIPv4(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && ifname == a->ifa_name) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

// Sends the query once on each running, multicast-capable interface with an IPv4 address. True
// means at least one send worked.
bool SendOnInterfaces(int fd, const std::string& msg, const sockaddr_in& dest) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool sent = false;
  std::vector<std::string> done;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    if (std::find(done.begin(), done.end(), a->ifa_name) != done.end()) continue;
    done.push_back(a->ifa_name);
    if (!HasIPv4(a->ifa_name)) continue;
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(::if_nametoindex(a->ifa_name));
    // The outgoing interface is a setting of the shared socket, so it must be set again before
    // each send.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) continue;
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest) >= 0) {
      sent = true;
    }
  }
  ::freeifaddrs(list);
  return sent;
}

// Lists the IPv4 networks of loopback interfaces when loopback is true, and of the other multicast
// interfaces when it is false.
std::vector<Prefix> LocalNets(bool loopback) {
  std::vector<Prefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || ((f & IFF_LOOPBACK) != 0) != loopback) continue;
    if (!loopback && !(f & IFF_MULTICAST)) continue;
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    int bits = __builtin_popcount(mask->sin_addr.s_addr);
    if (auto p = Prefix::Make(Addr::From4(b), bits)) out.push_back(p->Masked());
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// In multicast DNS the class 0x8001 is IN with the top bit set, which asks for replies straight to
// the sender. Browse needs that, as its socket never joins the multicast group.
Result<std::string> mdnsQuery() { return dns::BuildQuery(0, kServiceType, dns::kTypePTR, 0x8001); }

void parseMDNS(std::string_view msg, const std::string& sender, Instances& instances,
               Hosts& hosts) {
  dns::Message m =
      dns::ParseMessage(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 64);
  // Broken packets and other machines' queries add nothing.
  if (!m.ok || !m.response()) return;
  for (const dns::RR& rr : m.records) {
    std::string owner = Lower(rr.name);
    switch (rr.type) {
      case dns::kTypeA: {
        auto it = hosts.find(owner);
        if (it == hosts.end()) {
          if (hosts.size() >= kMaxHosts) break;
          hosts.emplace(owner, mdnsHost{sender, {rr.addr}});
          break;
        }
        mdnsHost& h = it->second;
        // Only the first sender may add addresses to a host, without duplicates and up to four.
        if (h.from == sender && h.ips.size() < kMaxIPs &&
            std::find(h.ips.begin(), h.ips.end(), rr.addr) == h.ips.end()) {
          h.ips.push_back(rr.addr);
        }
        break;
      }
      case dns::kTypePTR: {
        if (owner != kServiceType) break;
        std::string target = Lower(rr.target);
        // A name that is no longer than the suffix has no label of its own.
        if (!target.ends_with(kSuffix) || target.size() <= kSuffix.size()) break;
        Instance(instances, rr.target, sender);
        break;
      }
      case dns::kTypeTXT:
      case dns::kTypeSRV: {
        if (!owner.ends_with(kSuffix) || rr.name.size() <= kSuffix.size()) break;
        // TXT and SRV may arrive before the PTR, so they can create the instance too. The result
        // is null when the map is full.
        mdnsInstance* inst = Instance(instances, rr.name, sender);
        if (!inst || inst->from != sender) break;
        if (rr.type == dns::kTypeTXT) {
          for (const std::string& s : rr.txt) {
            if (Lower(s) == "tls=0") inst->tls = false;
          }
        } else if (!inst->srv) {
          // The first SRV from the owner wins; srv then blocks later ones from moving the host or
          // port.
          inst->host = rr.target;
          inst->port = rr.port;
          inst->srv = true;
        }
        break;
      }
      default:
        break;
    }
  }
}

std::vector<Service> collectServices(const Instances& instances, const Hosts& hosts) {
  std::vector<Service> out;
  for (const auto& [key, inst] : instances) {
    if (out.size() >= kMaxServices) break;
    // Without an SRV record there is no host or port to connect to.
    if (!inst.srv) continue;
    Service s{.Instance = inst.label, .Host = inst.host, .Port = inst.port, .TLS = inst.tls};
    // Addresses count only if the instance's own sender announced them. Otherwise IPs stays empty
    // and filterByNets drops the service.
    if (auto it = hosts.find(Lower(inst.host)); it != hosts.end() && it->second.from == inst.from) {
      s.IPs = it->second.ips;
    }
    if (auto from = Addr::Parse(inst.from)) s.From = *from;
    out.push_back(std::move(s));
  }
  return out;
}

bool networkOrBroadcast(const Prefix& net, const Addr& a) {
  // Networks of /31 and /32 have no separate network or broadcast address.
  if (net.Bits() >= 31) return false;
  auto n = net.Masked().addr().Unmap().As4();
  auto x = a.Unmap().As4();
  uint32_t nv = uint32_t{n[0]} << 24 | n[1] << 16 | n[2] << 8 | n[3];
  uint32_t xv = uint32_t{x[0]} << 24 | x[1] << 16 | x[2] << 8 | x[3];
  uint32_t host = net.Bits() == 0 ? 0xFFFFFFFFu : (1u << (32 - net.Bits())) - 1;
  return xv == nv || xv == (nv | host);
}

std::vector<Service> filterByNets(const std::vector<Service>& services,
                                  const std::vector<Prefix>& nets) {
  std::vector<Service> out;
  for (const Service& s : services) {
    if (!s.From.IsValid() || !s.From.Unmap().Is4()) continue;
    Addr from = s.From.Unmap();
    const Prefix* net = nullptr;
    for (const Prefix& p : nets) {
      if (p.Contains(from)) {
        net = &p;
        break;
      }
    }
    if (!net) continue;
    Service kept = s;
    kept.IPs.clear();
    for (const Addr& ip : s.IPs) {
      Addr u = ip.Unmap();
      if (u.Is4() && net->Contains(u) && !networkOrBroadcast(*net, u)) kept.IPs.push_back(u);
    }
    if (!kept.IPs.empty()) out.push_back(std::move(kept));
  }
  return out;
}

Result<std::vector<Service>> MDNSBrowser::Browse(const base::Context& ctx) {
  base::netaddr::AddrPort dest =
      Dest ? *Dest : base::netaddr::AddrPort{Addr::From4({224, 0, 0, 251}), 5353};
  // Asked before the socket exists, so a refusal sends nothing.
  SONAVEL_RETURN_IF_ERROR(netgate::CheckLocalDiscovery("udp", dest.String()));
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0)
    return Error::New(std::string("lanclient: mdns socket: ") + std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return Error::New(std::string("lanclient: mdns socket: ") + std::strerror(errno));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::string query, mdnsQuery());
  sockaddr_in to = SockAddr(dest);
  // A set Dest is sent to directly. Otherwise the system's own choice of interface is used only
  // when no interface send worked.
  if (Dest || !SendOnInterfaces(sock.fd, query, to)) {
    if (::sendto(sock.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
      return Error::New(std::string("lanclient: mdns send: ") + std::strerror(errno));
    }
  }
  // An unset, zero or negative Wait becomes 1.5 s.
  const auto wait =
      Wait < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(1500000000) : Wait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto ctxFd = ctx.Fd();
  Instances instances;
  Hosts hosts;
  std::string buf(9000, '\0');
  for (;;) {
    if (ctx.Done()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (auto r = ctx.Remaining(); r) {
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(*r));
    }
    if (left.count() <= 0) break;
    // poll skips a negative descriptor, so a context without one is simply not watched.
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {ctxFd ? *ctxFd : -1, POLLIN, 0}};
    // The milliseconds were rounded down, so 12.7 ms became 12; adding one keeps poll from waking
    // before the deadline.
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    // A timeout, a poll error or the context's end stops the gathering, and what was found so far
    // is still returned.
    if (n <= 0 || (fds[1].revents & POLLIN)) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t got =
        ::recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) break;
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &from.sin_addr, 4);
    parseMDNS(std::string_view(buf.data(), static_cast<size_t>(got)), Addr::From4(b).String(),
              instances, hosts);
  }
  // A loopback destination gets answers from loopback addresses, so those networks are used for
  // the filter then.
  std::vector<Prefix> nets = Nets ? Nets() : LocalNets(dest.addr.Unmap().IsLoopback());
  return filterByNets(collectServices(instances, hosts), nets);
}

}  // namespace sonavel::lanclient
