// The responder's UDP socket and the interface list, on Linux.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/files/files.h"
#include "lanserver/mdns/responder.h"

namespace sonavel::lanserver::mdns {
namespace {

namespace netaddr = base::netaddr;

// The four bytes are already in network order, so they are copied as they stand; an htonl here
// would reverse them on a little-endian machine.
in_addr InAddr(const netaddr::Addr& a) {
  in_addr in{};
  std::array<uint8_t, 4> b = a.Unmap().As4();
  std::memcpy(&in, b.data(), 4);
  return in;
}

// Reads errno, so it has to be called before anything else that may change it.
base::Error SysError(std::string_view what) {
  return base::Errorf("mdns: {}: {}", what, base::files::SysErrno(errno));
}

// One socket serves all interfaces: Join adds memberships to it, and each multicast send picks its
// interface anew. The object owns the descriptor, and -1 marks it closed.
class UdpConn final : public Conn {
 public:
  explicit UdpConn(int fd) : fd_(fd) {}
  ~UdpConn() override { base::Ignore(Close()); }

  base::Result<void> Close() override {
    std::scoped_lock l(mu_);
    if (fd_ >= 0) {
      // Wakes a reader blocked in recvfrom on another thread.
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      // Makes a second Close, such as the destructor's after an explicit one, do nothing.
      // Otherwise it could close a descriptor number that has been reused since.
      fd_ = -1;
    }
    return base::Ok();
  }

  base::Result<void> Join(const Iface& i) override {
    if (i.Prefixes.empty()) return ErrNoInterface;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
    // The index in m stays 0, so the kernel finds the interface by this address.
    m.imr_address = InAddr(i.Prefixes.front().addr());
    // EADDRINUSE means the group is already joined there, so repeating a join counts as success.
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 &&
        errno != EADDRINUSE) {
      return SysError("join the group");
    }
    return base::Ok();
  }

  base::Result<Datagram> ReadFrom(std::span<uint8_t> buf) override {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC, n is the datagram's full length even beyond buf: 9500 bytes read into a
    // 9000-byte buffer give n = 9500. A caller has to compare n with its buffer before using it as
    // a length.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return SysError("read");
    // An empty datagram also gives n = 0 but fills in the sender. After a shutdown, from stays
    // zeroed, which tells the two apart.
    if (n == 0 && from.sin_family != AF_INET) return base::Error::New("mdns: socket closed");
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &from.sin_addr, 4);
    return Datagram{static_cast<size_t>(n), {netaddr::Addr::From4(a), ntohs(from.sin_port)}};
  }

  base::Result<void> WriteTo(std::span<const uint8_t> msg, const netaddr::AddrPort& to,
                             const Iface& i) override {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to.port);
    dst.sin_addr = InAddr(to.addr);
    // Unicast replies follow the routing table, so i plays no part.
    if (!to.addr.Unmap().IsMulticast()) {
      if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) <
          0) {
        return SysError("send");
      }
      return base::Ok();
    }
    if (i.Prefixes.empty()) return ErrNoInterface;
    std::scoped_lock l(mu_);
    in_addr via = InAddr(i.Prefixes.front().addr());
    // This is a setting of the whole socket, not of one send. Without the lock another thread
    // could change it before sendto, and the message would leave on the wrong interface.
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
      return SysError("choose the interface");
    }
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) <
        0) {
      return SysError("send");
    }
    return base::Ok();
  }

 private:
  std::mutex mu_;  // one interface choice and send at a time
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> openUDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("open the socket");
  auto fail = [fd](std::string_view what) {
    // Built before the close, which could overwrite errno.
    base::Error e = SysError(what);
    ::close(fd);
    return e;
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("address reuse");
  // Both reuse options must be set before bind, so that port 5353 can be shared with another mDNS
  // responder on this machine.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("port reuse");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
  // With loopback on, listeners on this same host also receive what is sent.
  unsigned char loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail("multicast loopback");
  }
  return std::unique_ptr<Conn>(std::make_unique<UdpConn>(fd));
}

base::Result<std::vector<Iface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("list the interfaces");
  std::vector<Iface> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An entry may have no address at all, so the null tests come before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
      continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    netaddr::Addr addr = netaddr::Addr::From4(b);
    if (addr.IsLoopback()) continue;
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    base::Result<netaddr::Prefix> p = netaddr::Prefix::Make(addr, std::popcount(mask));
    if (!p) continue;
    // getifaddrs lists one entry per address, so an interface with two addresses comes up twice;
    // its prefixes are gathered under one Iface by name.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Iface& f) { return f.Name == i->ifa_name; });
    if (it == out.end()) {
      out.push_back({i->ifa_name, static_cast<int>(::if_nametoindex(i->ifa_name)), {}});
      it = out.end() - 1;
    }
    it->Prefixes.push_back(*p);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace sonavel::lanserver::mdns
