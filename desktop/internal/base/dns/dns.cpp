/*
 * Resolves host addresses and SRV records with c-ares, driving it from the calling thread. The
 * public lookups bring a context or a Cancel to a private overload, which checks the name, opens a
 * channel for this one lookup, starts the query and lets RunChannel poll until the callback sets
 * done or the lookup is stopped. The callback writes to a State on the caller's stack, so a query
 * must not outlive the call. StatusError turns the stop reason or c-ares status into one of the
 * module's errors, and SRV answers are parsed here from the raw message.
 */
#include "base/dns/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"

namespace sonavel::base::dns {
namespace {

constexpr int kClassIN = 1;
constexpr int kTypeSRV = 33;
constexpr size_t kMaxName = 253;

// c-ares documents its library initialisation as not thread-safe, so call_once makes concurrent
// first lookups wait for a single run.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct ChannelDeleter {
  void operator()(ares_channeldata* c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// c-ares's own socket calls, with the nameserver check before connecting:
// c-ares connects its UDP sockets too, so a refused server gets no packet.
ares_socket_t SockOpen(int domain, int type, int protocol, void*) {
  return ::socket(domain, type, protocol);
}
int SockClose(ares_socket_t fd, void*) { return ::close(fd); }
int SockConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* user) {
  const auto* o = static_cast<const Options*>(user);
  std::optional<netaddr::AddrPort> server;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    server = netaddr::AddrPort{netaddr::Addr::From4(b), ntohs(in->sin_port)};
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    server = netaddr::AddrPort{netaddr::Addr::From16(b), ntohs(in6->sin6_port)};
  }
  // The socket type tells TCP from UDP, because this callback gets a descriptor and an address but
  // no protocol.
  int type = 0;
  socklen_t tl = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl);
  // An address family this code does not read leaves server empty and is refused like a server
  // allowServer rejects; c-ares sees a connect failure with EACCES.
  if (!server || !o->allowServer(type == SOCK_STREAM ? "tcp" : "udp", *server)) {
    errno = EACCES;
    return -1;
  }
  return ::connect(fd, sa, len);
}
ares_ssize_t SockRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                          ares_socklen_t* fromLen, void*) {
  return ::recvfrom(fd, buf, n, flags, from, fromLen);
}
ares_ssize_t SockSendv(ares_socket_t fd, const iovec* iov, int n, void*) {
  return ::writev(fd, iov, n);
}

Result<Channel> OpenChannel(const Options& o) {
  InitLibrary();
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  opts.timeout = static_cast<int>(o.tryTimeout.count());
  // At least one try is made: tries of 0 or -3 become 1.
  opts.tries = std::max(1, o.tries);
  std::string lookups = o.hostsFile ? "fb" : "b";  // f: /etc/hosts, b: the servers
  // opts points into lookups, so the string must stay alive until ares_init_options has read it.
  opts.lookups = lookups.data();
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS) {
    return Errorf("{}: init: {}", ErrFailed, ares_strerror(rc));
  }
  Channel ch(raw);
  if (o.allowServer) {
    // The channel goes on using this table and the Options address after this function returns, so
    // the table is static and o must outlive the channel; the lookups pass the resolver's own
    // options_.
    static const ares_socket_functions funcs = {&SockOpen, &SockClose, &SockConnect, &SockRecvFrom,
                                                &SockSendv};
    ares_set_socket_functions(ch.get(), &funcs, const_cast<Options*>(&o));
  }
  // With no servers given, c-ares keeps the ones from the system configuration.
  if (!o.servers.empty()) {
    std::string csv;
    for (const auto& s : o.servers) {
      if (!csv.empty()) csv += ',';
      csv += s.String();
    }
    if (int rc = ares_set_servers_ports_csv(ch.get(), csv.c_str()); rc != ARES_SUCCESS) {
      return Errorf("{}: servers {}: {}", ErrFailed, Q(csv, 200), ares_strerror(rc));
    }
  }
  return ch;
}

// How the event loop ended when the query did not finish by itself.
enum class Stop { kNone, kDeadline, kCancelled, kPollFailed };

bool Readable(int fd) {
  // A zero timeout makes this a test that does not wait. A hang-up or error counts as readable, so
  // a closed peer also signals cancellation.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Runs the channel until `done` holds, the deadline passes or `cancel.fd`
// becomes readable; in the last two cases pending queries are cancelled
// (their callbacks run with ARES_ECANCELLED).
Stop RunChannel(ares_channel ch, const bool& done, const Cancel& cancel) {
  using Clock = std::chrono::steady_clock;
  // done refers to a flag the callback sets on this same thread, inside a c-ares call. A query
  // answered at once has set it before the loop, which then does not run.
  while (!done) {
    if (cancel.fd >= 0 && Readable(cancel.fd)) {
      ares_cancel(ch);
      return Stop::kCancelled;
    }
    const auto now = Clock::now();
    if (now >= cancel.deadline) {
      ares_cancel(ch);
      return Stop::kDeadline;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) continue;
      fds[n++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
    }
    // The cancel descriptor goes in last, beyond sockCount: it wakes poll, but is handled at the
    // top of the loop and not passed to c-ares.
    const nfds_t sockCount = n;
    if (cancel.fd >= 0) fds[n++] = pollfd{cancel.fd, POLLIN, 0};

    // Wait for c-ares's next retry, the deadline, or at most a second.
    long waitMs = 1000;
    timeval tv{};
    if (const timeval* t = ares_timeout(ch, nullptr, &tv)) {
      // Microseconds round up, so 1500 becomes 2 ms. Rounding down could turn a short remainder
      // into a wait of 0 and make the loop spin.
      waitMs = std::min<long>(waitMs, t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    }
    if (cancel.deadline != Clock::time_point::max()) {
      // Rounded up for the same reason: 0.4 ms left waits 1 ms, and the deadline test at the top
      // then ends the loop.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(cancel.deadline - now).count();
      waitMs = std::min<long>(waitMs, std::max<long>(left, 0));
    }
    const int ready = poll(fds, n, static_cast<int>(waitMs));
    // EINTR is no failure: no socket is served, timeouts are handled below, and the loop goes
    // round again.
    if (ready < 0 && errno != EINTR) {
      ares_cancel(ch);
      return Stop::kPollFailed;
    }
    bool any = false;
    for (nfds_t i = 0; ready > 0 && i < sockCount; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      // Hang-ups and errors are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself.
      const bool r = fds[i].revents & (POLLIN | POLLHUP | POLLERR);
      const bool w = fds[i].revents & POLLOUT;
      ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Let c-ares handle its timeouts (retries, next server).
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return Stop::kNone;
}

// How a lookup is over before it begins: it then sends nothing.
Stop EndedBefore(const Cancel& cancel) {
  if (cancel.fd >= 0 && Readable(cancel.fd)) return Stop::kCancelled;
  if (std::chrono::steady_clock::now() >= cancel.deadline) return Stop::kDeadline;
  return Stop::kNone;
}

// A lookup a context ended: the text as without one, matching the context's
// error as well. A stop at the deadline may come a moment before the
// context's own timer ends it.
Error ContextError(Stop stop, const Context& ctx, std::string_view what, std::string_view name) {
  // The context's own error comes first. If it is not done yet, the stop reason stands in: a
  // kDeadline stop gives ErrDeadlineExceeded, which the next line maps to ErrTimeout. The result
  // wraps both, so a test for either matches.
  const Error why = ctx.Done()                ? ctx.Err()
                    : stop == Stop::kDeadline ? Error(ErrDeadlineExceeded)
                                              : Error(ErrCanceled);
  const ErrorId& id = Is(why, ErrDeadlineExceeded) ? ErrTimeout : ErrCancelled;
  return Error::Wrapping(fmt::format("{}: {} {}", id.Text(), what, Q(name, 255)), {id, why});
}

Error StatusError(int status, Stop stop, const Context* ctx, std::string_view what,
                  std::string_view name) {
  // The stop reason outranks the status, since a stopped query ends with ARES_ECANCELLED, which
  // would otherwise be reported as a plain failure.
  if (ctx && (stop == Stop::kDeadline || stop == Stop::kCancelled)) {
    return ContextError(stop, *ctx, what, name);
  }
  if (stop == Stop::kDeadline) return Errorf("{}: {} {}", ErrTimeout, what, Q(name, 255));
  if (stop == Stop::kCancelled) return Errorf("{}: {} {}", ErrCancelled, what, Q(name, 255));
  if (stop == Stop::kPollFailed)
    return Errorf("{}: {} {}: poll failed", ErrFailed, what, Q(name, 255));
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return Errorf("{}: {} {}", ErrNotFound, what, Q(name, 255));
    case ARES_ETIMEOUT:
      return Errorf("{}: {} {}", ErrTimeout, what, Q(name, 255));
    default:
      return Errorf("{}: {} {}: {}", ErrFailed, what, Q(name, 255), ares_strerror(status));
  }
}

bool ValidName(std::string_view name) {
  // The extra character leaves room for a trailing dot, 254 in all. An embedded NUL is refused
  // because c_str() would cut the name there and a different one would be looked up.
  return !name.empty() && name.size() <= kMaxName + 1 && name.find('\0') == std::string_view::npos;
}

std::optional<netaddr::Addr> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netaddr::Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    // A scoped address keeps its interface as the zone: the name if it can be found, else the
    // index as text, such as "3".
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      zone =
          if_indextoname(in6->sin6_scope_id, ifname) ? ifname : std::to_string(in6->sin6_scope_id);
    }
    return netaddr::Addr::From16(b, zone);
  }
  return std::nullopt;
}

// ---- SRV answers ----

struct Reader {
  const unsigned char* msg;
  size_t len;
  size_t pos = 0;

  bool Need(size_t n) const { return pos + n <= len; }
  // Reads big-endian and advances: bytes 0x01 0xBB give 443. There is no bounds check here, so
  // callers must test Need first.
  uint16_t U16() {
    const uint16_t v = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
    pos += 2;
    return v;
  }
  // A possibly compressed name at `pos`; the result has a trailing ".".
  bool Name(std::string* out) {
    char* name = nullptr;
    long used = 0;
    if (pos >= len ||
        ares_expand_name(msg + pos, msg, static_cast<int>(len), &name, &used) != ARES_SUCCESS) {
      return false;
    }
    // The root name expands to an empty text and so becomes ".".
    if (out) *out = std::string(name) + ".";
    ares_free_string(name);
    pos += static_cast<size_t>(used);
    return true;
  }
};

Result<SRVAnswer> ParseSRVAnswer(const unsigned char* msg, int len) {
  auto bad = [] { return Errorf("{}: malformed SRV answer", ErrFailed); };
  Reader r{msg, static_cast<size_t>(std::max(len, 0))};
  // A DNS header has 12 bytes, with the question and answer counts as two 16-bit numbers at offset
  // 4.
  if (!r.Need(12)) return bad();
  r.pos = 4;
  const uint16_t qd = r.U16(), an = r.U16();
  r.pos = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!r.Name(nullptr) || !r.Need(4)) return bad();
    r.pos += 4;
  }
  SRVAnswer out;
  for (uint16_t i = 0; i < an; ++i) {
    std::string owner;
    // After the owner come 10 fixed bytes: type 2, class 2, TTL 4 and data length 2.
    if (!r.Name(&owner) || !r.Need(10)) return bad();
    const uint16_t type = r.U16(), cls = r.U16();
    r.pos += 4;  // TTL
    const uint16_t rdlen = r.U16();
    if (!r.Need(rdlen)) return bad();
    const size_t end = r.pos + rdlen;
    if (type == kTypeSRV && cls == kClassIN) {
      // Priority, weight and port take 6 bytes, and the shortest name, the root, takes 1.
      if (rdlen < 7) return bad();
      SRV s;
      s.priority = r.U16();
      s.weight = r.U16();
      s.port = r.U16();
      // The target must end inside this record's data, not merely inside the message.
      if (!r.Name(&s.target) || r.pos > end) return bad();
      if (out.cname.empty()) out.cname = owner;
      out.records.push_back(std::move(s));
    }
    // Other records (the CNAME chain, anything else) are skipped.
    r.pos = end;
  }
  return out;
}

// The context's descriptor and deadline in the event loop's form.
Result<Cancel> CancelOf(const Context& ctx) {
  Cancel c;
  auto fd = ctx.Fd();
  if (!fd) return Errorf("{}: {}", ErrFailed, fd.error());
  c.fd = *fd;
  // A deadline beyond a year is as good as none (and could overflow the sum).
  if (auto left = ctx.Remaining(); left && *left < std::chrono::hours(24 * 366)) {
    c.deadline = std::chrono::steady_clock::now() + *left;
  }
  return c;
}

}  // namespace

Resolver::Resolver(Options options) : options_(std::move(options)) {}

Result<std::vector<netaddr::Addr>> Resolver::LookupHost(std::string_view host, Family family,
                                                        const Context& ctx) const {
  SONAVEL_ASSIGN_OR_RETURN(Cancel cancel, CancelOf(ctx));
  // The context goes along as well as the Cancel, so that an error can match the context's own.
  return LookupHost(host, family, cancel, &ctx);
}

Result<std::vector<netaddr::Addr>> Resolver::LookupHost(std::string_view host, Family family,
                                                        const Cancel& cancel) const {
  return LookupHost(host, family, cancel, nullptr);
}

Result<SRVAnswer> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                      std::string_view name, const Context& ctx) const {
  SONAVEL_ASSIGN_OR_RETURN(Cancel cancel, CancelOf(ctx));
  return LookupSRV(service, proto, name, cancel, &ctx);
}

Result<SRVAnswer> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                      std::string_view name, const Cancel& cancel) const {
  return LookupSRV(service, proto, name, cancel, nullptr);
}

Result<std::vector<netaddr::Addr>> Resolver::LookupHost(std::string_view host, Family family,
                                                        const Cancel& cancel,
                                                        const Context* ctx) const {
  // A literal is answered without a query, even when the Cancel has already ended. An IPv6 literal
  // asked for as kIPv4 gives ErrNotFound.
  if (auto literal = netaddr::Addr::Parse(host)) {
    const bool fits = family == Family::kAny || (family == Family::kIPv4 && literal->Is4()) ||
                      (family == Family::kIPv6 && literal->Is6());
    if (!fits) return Errorf("{}: lookup {}", ErrNotFound, Q(host, 255));
    return std::vector<netaddr::Addr>{*literal};
  }
  if (!ValidName(host)) return Errorf("{}: lookup {}", ErrNotFound, Q(host, 255));
  // c-ares sends the query as soon as it is made.
  if (const Stop ended = EndedBefore(cancel); ended != Stop::kNone) {
    return StatusError(ARES_ECANCELLED, ended, ctx, "lookup", host);
  }
  SONAVEL_ASSIGN_OR_RETURN(Channel ch, OpenChannel(options_));

  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<netaddr::Addr> addrs;
  } st;
  ares_addrinfo_hints hints{};
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  hints.ai_flags = options_.sortAddresses ? 0 : ARES_AI_NOSORT;
  const std::string name(host);
  ares_getaddrinfo(
      ch.get(), name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* s = static_cast<State*>(arg);
        s->done = true;
        s->status = status;
        for (ares_addrinfo_node* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
          auto a = FromSockaddr(n->ai_addr);
          if (a && std::find(s->addrs.begin(), s->addrs.end(), *a) == s->addrs.end()) {
            s->addrs.push_back(std::move(*a));
          }
        }
        if (res) ares_freeaddrinfo(res);
      },
      &st);
  // st is destroyed before ch, so no query may be pending at that point. RunChannel ensures this:
  // it returns when done is set or after ares_cancel has run the callback.
  const Stop stop = RunChannel(ch.get(), st.done, cancel);
  if (stop != Stop::kNone || st.status != ARES_SUCCESS) {
    return StatusError(st.status, stop, ctx, "lookup", host);
  }
  if (st.addrs.empty()) return Errorf("{}: lookup {}", ErrNotFound, Q(host, 255));
  return std::move(st.addrs);
}

Result<SRVAnswer> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                      std::string_view name, const Cancel& cancel,
                                      const Context* ctx) const {
  std::string target;
  // With both empty, name is taken as the full SRV name; otherwise "sip", "tcp" and "example" give
  // "_sip._tcp.example".
  if (service.empty() && proto.empty()) {
    target = name;
  } else {
    target = fmt::format("_{}._{}.{}", service, proto, name);
  }
  if (!ValidName(target)) return Errorf("{}: lookup SRV {}", ErrNotFound, Q(target, 255));
  if (const Stop ended = EndedBefore(cancel); ended != Stop::kNone) {
    return StatusError(ARES_ECANCELLED, ended, ctx, "lookup SRV", target);
  }
  SONAVEL_ASSIGN_OR_RETURN(Channel ch, OpenChannel(options_));

  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::optional<Result<SRVAnswer>> answer;
  } st;
  ares_search(
      ch.get(), target.c_str(), kClassIN, kTypeSRV,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* s = static_cast<State*>(arg);
        s->done = true;
        s->status = status;
        // abuf belongs to c-ares and is valid just during the callback, so it is parsed here, and
        // a parse error is kept in answer.
        if (status == ARES_SUCCESS) s->answer = ParseSRVAnswer(abuf, alen);
      },
      &st);
  const Stop stop = RunChannel(ch.get(), st.done, cancel);
  if (stop != Stop::kNone || st.status != ARES_SUCCESS) {
    return StatusError(st.status, stop, ctx, "lookup SRV", target);
  }
  if (!st.answer || !*st.answer) return st.answer ? st.answer->error() : Error(ErrFailed);
  // A reply holding other records but no SRV ends as not found.
  if ((*st.answer)->records.empty())
    return Errorf("{}: lookup SRV {}", ErrNotFound, Q(target, 255));
  return std::move(**st.answer);
}

}  // namespace sonavel::base::dns
