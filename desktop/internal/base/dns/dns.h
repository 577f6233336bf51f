// Name resolution on c-ares: host addresses and SRV records, ended early by a
// context.
//
//   dns::Resolver resolver;                                 // the system's servers and /etc/hosts
//   auto [ctx, cancel] = base::WithTimeout(parent, base::SystemClock(), 5s);
//   auto addrs = resolver.LookupHost("example.com", dns::Family::kAny, ctx);
//   auto srv = resolver.LookupSRV("", "", "_sonavel-lan._tcp.example.com", ctx);
//   cancel();
//
// Each call makes its own c-ares channel (reading /etc/resolv.conf afresh),
// runs it on the calling thread until the answer, the deadline or the
// cancellation, and destroys it: a `Resolver` holds only its options, so any
// number of threads may use one at once. Calls block; never call them on a
// thread that must stay responsive.
//
// Cancellation: the context's descriptor is polled beside c-ares's sockets
// and its deadline bounds the wait. A lookup already over when it is called
// (context ended, descriptor readable, deadline passed) sends no query. The older `Cancel` form (a
// descriptor and a steady-clock deadline) stays for callers that have no context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::base::dns {

// The name has no address / no record of the asked type, or is not a
// valid name ("dns: no such host").
inline const ErrorId ErrNotFound{"dns: no such host"};
// The deadline passed, or the servers did not answer within c-ares's tries.
// When the deadline was a context's, the error also matches
// base::ErrDeadlineExceeded.
inline const ErrorId ErrTimeout{"dns: lookup timed out"};
// The cancellation descriptor became readable, or the context was cancelled
// (the error then also matches base::ErrCanceled).
inline const ErrorId ErrCancelled{"dns: lookup cancelled"};
// Any other failure (server failure, refusal, a malformed answer,
// bad options); the text carries c-ares's reason.
inline const ErrorId ErrFailed{"dns: lookup failed"};

// How a lookup may end early, for callers without a context.
struct Cancel {
  // A descriptor that becomes readable on cancellation (an eventfd or a pipe),
  // or -1. It is polled, never read: it stays readable for other waiters.
  int fd = -1;
  // The time by which the lookup ends with ErrTimeout.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class Family { kAny, kIPv4, kIPv6 };

struct SRV {
  std::string target;  // fully qualified, with a trailing "." ("." means "no service")
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  bool operator==(const SRV&) const = default;
};

struct SRVAnswer {
  std::string cname;         // the owner name of the records, with a trailing "."
  std::vector<SRV> records;  // in the order of the answer; ordering is the caller's
};

struct Options {
  // The servers to ask; empty: those of /etc/resolv.conf.
  std::vector<netaddr::AddrPort> servers;
  // Whether /etc/hosts is read before asking the servers.
  bool hostsFile = true;
  // Whether host addresses are put in the RFC 6724 destination order (the
  // system resolver's order); false keeps the order of the answers.
  bool sortAddresses = true;
  // Time for one try at one server, and tries per server.
  std::chrono::milliseconds tryTimeout{2000};
  int tries = 2;
  // Asked before a nameserver is contacted, with "udp" or "tcp" and the
  // server's address: false refuses it before anything is sent (its query
  // fails as that server's failure, and the next server is tried). Empty:
  // every server. Called on the lookup's thread.
  std::function<bool(std::string_view network, const netaddr::AddrPort& server)> allowServer;
};

class Resolver {
 public:
  explicit Resolver(Options options = {});

  // The addresses of `host`, in the resolver's order, without duplicates. An
  // IP literal (a zone allowed) is returned as it is when it fits `family`.
  // Errors: ErrNotFound, ErrTimeout, ErrCancelled, ErrFailed (all wrapped,
  // naming the host); ErrFailed also when the context has no descriptor.
  Result<std::vector<netaddr::Addr>> LookupHost(std::string_view host, Family family,
                                                const Context& ctx) const;
  Result<std::vector<netaddr::Addr>> LookupHost(std::string_view host, Family family,
                                                const Cancel& cancel) const;

  // The SRV records of "_service._proto.name", or of `name` alone when
  // service and proto are both empty; search domains apply to names that are
  // not fully qualified. Errors: ErrNotFound, ErrTimeout, ErrCancelled,
  // ErrFailed (all wrapped, naming the name); ErrFailed also when the context
  // has no descriptor.
  Result<SRVAnswer> LookupSRV(std::string_view service, std::string_view proto,
                              std::string_view name, const Context& ctx) const;
  Result<SRVAnswer> LookupSRV(std::string_view service, std::string_view proto,
                              std::string_view name, const Cancel& cancel) const;

 private:
  Result<std::vector<netaddr::Addr>> LookupHost(std::string_view host, Family family,
                                                const Cancel& cancel, const Context* ctx) const;
  Result<SRVAnswer> LookupSRV(std::string_view service, std::string_view proto,
                              std::string_view name, const Cancel& cancel,
                              const Context* ctx) const;

  Options options_;  // immutable after construction
};

}  // namespace sonavel::base::dns
