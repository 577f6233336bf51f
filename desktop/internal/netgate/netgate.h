// The network gate: the program's offline mode, enforced on every outbound
// connection.
//
// In offline mode only the library server (the music server on the local
// network) and a few hosts the LAN controller allows for a while may be
// reached; everything else is refused with ErrOffline before anything is
// resolved or sent, and connections the new state forbids are closed when
// the mode or the allowed sets change. Unix sockets always pass. The gate
// never resolves names: it judges host:port texts exactly as written
// (normalised: one trailing dot dropped, the host lower-cased), so a name
// and its address are different keys. With offline mode off it allows
// everything; filtering destinations (private ranges and the like) belongs
// to the components that fetch.
//
// Putting the gate in front of traffic (all three hooks map onto the HTTP
// client of base/http):
//
//   auto t = http::Transport::New(opts);           // opts.dialer: the caller's own checks
//   netgate::ProcessGate().Guard(t);                // dial and proxy hooks rewired, t tracked
//   auto rt = netgate::ProcessGate().RoundTripper(t);   // requests refused before the transport
//   SONAVEL_ASSIGN_OR_RETURN(http::Response r, rt->RoundTrip(ctx, {.url = u}));
//
// or, for a transport whose dialer is built by hand:
//
//   opts.dialer = netgate::Dial(myDialer);          // checks, tracks, checks again after connect
//   auto t = http::Transport::New(std::move(opts));
//   netgate::Track(t);                              // idle connections close on going offline
//
// and for anything that is not HTTP (playback's station test, the mDNS
// browser):
//
//   if (auto r = netgate::Check("tcp", netgate::hostPort(u)); !r) return r.error();
//
// The shell's LAN controller sets the gate in the order SetLibrary,
// SetLocalOnly, SetOffline; every other caller only checks, dials or tracks.
//
// Thread safety: every operation may be called from any thread. Locks:
// `mu` (mode and sets, a read-write lock), `tmu` (tracked transports), `cmu`
// (live connections); the only nesting is `cmu` held while `mu` is read.
// Connections and idle pools are closed after the gate's locks are released,
// and the gate never calls back into its callers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/http/transport.h"
#include "base/url/url.h"

namespace sonavel::netgate {

namespace http = base::http;

// Every refusal of the gate is this very value, unwrapped.
inline const base::ErrorId ErrOffline{"netgate: offline mode allows only the library server"};

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // A gate with offline mode off and empty sets (ProcessGate is made so).
  static std::shared_ptr<Gate> New();

  // ---- Mode and sets ----

  // Switches offline mode. Entering it (on, when it was off) closes the
  // idle connections of tracked transports, then every live gated
  // connection the gate now forbids; setting the mode it already has, or
  // leaving offline mode, closes nothing.
  void SetOffline(bool on);
  bool Offline() const;
  // The host:port texts offline mode still lets through (the configured
  // library servers, then the hosts allowed for a while). Entries without a
  // host or a port are dropped silently. Closes nothing.
  void SetLibrary(const std::vector<std::string>& hostPorts);
  // The host:port texts whose connected peer must be a local address (see
  // LocalIP). In offline mode, runs the forbidden-connection sweep after
  // the change (which also applies the current library set).
  void SetLocalOnly(const std::vector<std::string>& hostPorts);

  // ---- Checks ----

  // Nothing, or ErrOffline. Networks beginning with "unix" always pass;
  // with offline mode off everything passes; in offline mode only an
  // address whose key is in the library set passes (an address without a
  // port is refused). The local-only set is not consulted. Takes only the
  // read lock; no name resolution.
  base::Result<void> Check(std::string_view network, std::string_view address) const;
  // The check for local name resolution and service discovery: what Check
  // allows; and for "udp…" or "tcp…" networks and IP literals (an
  // IPv4-mapped address read as IPv4), port 53 on a loopback, private or
  // link-local unicast address, and port 5353 over "udp…" to exactly
  // 224.0.0.251 or ff02::fb. Otherwise Check's answer.
  base::Result<void> CheckLocalDiscovery(std::string_view network, std::string_view address) const;

  // ---- Wrapping traffic ----

  // A dialer around `next` (null: one that allows everything):
  //   Check:     this gate's Check, then next's;
  //   Control:   in offline mode, a host:port in the local-only set whose
  //              numeric address is not local is refused (ErrOffline) before
  //              the connection is made; then next's;
  //   Connected: next's (its refusal passes through unchanged); then the
  //              connection is tracked and checked again, which catches
  //              offline mode or a library change that came while the dial
  //              was in flight: a refusal closes it and fails with
  //              ErrOffline (as does a local-only host whose peer is public).
  std::shared_ptr<http::Dialer> Dial(std::shared_ptr<http::Dialer> next);
  // A proxy choice around `next` (may be empty): checks "tcp" and the
  // target's hostPort first and returns the refusal; with no next, no
  // proxy; else next's answer. The proxy's own address is checked when the
  // transport dials it.
  http::ProxyFunc Proxy(http::ProxyFunc next);
  // Rewires `t`: its dialer becomes Dial of it, its proxy choice Proxy of
  // it (also when it had none); then tracks it. Returns `t`. Guarding twice
  // wraps twice and tracks twice.
  std::shared_ptr<http::Transport> Guard(std::shared_ptr<http::Transport> t);
  // A round tripper that checks "tcp" and the request URL's hostPort and,
  // on refusal, fails without calling `next` (null: the shared default
  // transport) with ErrOffline inside a request error (`Get "URL": netgate:
  // …`, the shape every client error has); otherwise next's result. A URL
  // that does not parse goes to `next`, which reports it.
  std::shared_ptr<http::RoundTripper> RoundTripper(std::shared_ptr<http::RoundTripper> next);

  // ---- Tracking ----

  // Remembers `t` weakly (never keeping it alive) so that entering offline
  // mode closes its idle connections. Null does nothing.
  void Track(const std::shared_ptr<http::Transport>& t);
  // Live tracked transports (dead entries are pruned first).
  size_t Tracked();
  // Live gated connections.
  size_t Conns() const;

 private:
  friend class GatedDialer;
  Gate() = default;

  bool LocalOnlyListed(std::string_view address) const;
  bool PublicPeerOfLocalOnly(const http::Conn& c) const;
  void Add(const std::shared_ptr<http::Conn>& c);
  void PruneLocked();
  void CloseIdle();
  void CloseForbidden();

  mutable std::shared_mutex mu_;
  bool offline_ = false;                       // guarded by mu_
  std::unordered_set<std::string> allowed_;    // guarded by mu_
  std::unordered_set<std::string> localOnly_;  // guarded by mu_

  std::mutex tmu_;
  std::vector<std::weak_ptr<http::Transport>> tracked_;  // guarded by tmu_

  mutable std::mutex cmu_;
  std::unordered_map<const http::Conn*, std::shared_ptr<http::Conn>> conns_;  // guarded by cmu_
};

// The process's one gate: offline mode off, empty sets, until the shell
// sets it. Lives for the whole process.
Gate& ProcessGate();

// ProcessGate()'s operations of the same names.
base::Result<void> Check(std::string_view network, std::string_view address);
base::Result<void> CheckLocalDiscovery(std::string_view network, std::string_view address);
std::shared_ptr<http::Dialer> Dial(std::shared_ptr<http::Dialer> next);
void Track(const std::shared_ptr<http::Transport>& t);

// Once per process (later calls do nothing): guards the shared default
// transport of base/http with ProcessGate when it is a plain Transport;
// when it has been replaced by something else, nothing is guarded.
void InstallDefault();

// True for a local peer: 4 or 16 bytes (anything else is false), an
// IPv4-mapped address read as IPv4; loopback, private or link-local unicast,
// except the cloud metadata address 169.254.169.254.
bool LocalIP(std::span<const uint8_t> addr);

// The host:port a URL reaches, as every check of a URL uses it: its port, or
// "443" when the scheme is exactly "https" and "80" for any other; the host
// without brackets; joined with brackets around a host that holds a colon.
std::string hostPort(const base::url::URL& u);

}  // namespace sonavel::netgate
