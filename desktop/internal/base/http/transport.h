// The program's one HTTP client, on libcurl. No other file includes curl.
//
// A `Transport` owns a pool of connections and the settings and hooks every
// exchange through it obeys. `RoundTrip` sends one request and returns once
// the response headers are in; the body streams afterwards (message.h).
// Redirects are never followed: a 3xx answer comes back as it is, and a
// caller that follows redirects does so hop by hop under its own policy.
//
//   http::TransportOptions o;
//   o.schemes = http::Schemes::kHttpsOnly;
//   o.headerTimeout = 10s;
//   o.dialer = http::ControlDialer([](std::string_view, std::string_view,
//                                     const netaddr::AddrPort& peer) -> Result<void> {
//     if (IsBlockedAddr(peer.addr)) return Errorf("{}: {}", ErrDestinationNotAllowed,
//     peer.String()); return Ok();
//   });
//   auto t = http::Transport::New(std::move(o));
//   netgate::Track(t);                                 // or netgate::ProcessGate().Guard(t)
//   auto [ctx, cancel] = base::WithTimeout(parent, clock, 30s);
//   SONAVEL_ASSIGN_OR_RETURN(http::Response r, t->RoundTrip(ctx, {.url = u}));
//
// What happens to a request, in order (nothing reaches the network before
// step 5):
//   1. The URL is parsed (base/url) and must be an absolute http or https URL
//      with a host; a host in another script is taken in its IDNA ASCII form
//      ("bücher.example" is "xn--bcher-kva.example" from here on, and
//      ErrBadURL when it has none); the scheme must be allowed
//      (ErrSchemeNotAllowed).
//   2. The proxy hook chooses a proxy for the target URL (or none).
//   3. The dialer's `Check` sees the host:port about to be dialled, exactly as
//      written: the proxy's when there is one, else the target's. A refusal
//      ends the request here: no name is resolved, nothing is sent.
//   4. That host name is resolved through the resolve hook, unless it is an IP
//      literal or a pooled connection to it is at hand. curl itself never
//      resolves a name: the addresses are handed to it.
//   5. curl connects, trying the addresses in order (IPv4 and IPv6 raced after
//      300 ms); before each attempt the dialer's `Control` sees the numeric
//      address, and a refusal skips that address. Once a new connection is
//      up (TLS included), the dialer's `Connected` sees it; a refusal closes it
//      and fails the request.
//   6. The request goes out; the response headers are awaited, within the
//      header timeout and the context.
//
// Connections: each one carries a `Conn` handle that can close it from any
// thread (the network gate keeps them to close forbidden ones).
// `CloseIdleConnections` closes the pooled idle ones. One request uses one
// connection at a time; HTTP/2 is spoken where the server offers it.
//
// Thread safety: a Transport serves any number of threads at once; every
// method may be called from any thread. Hooks run on the thread of the
// request they serve, with no transport lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/netaddr/netaddr.h"
#include "base/url/url.h"

namespace sonavel::base::http {

// ---- Connections and dial hooks ----

// One connection the transport made. Handles are shared; the connection
// itself belongs to the transport.
class Conn {
 public:
  virtual ~Conn() = default;
  // The network name dialled: "tcp".
  virtual std::string_view Network() const = 0;
  // The host:port dialled, exactly as written in the URL (a name or an IP
  // literal, IPv6 in brackets): the proxy's for a connection to a proxy.
  virtual std::string_view Address() const = 0;
  // True for a connection to a proxy.
  virtual bool ViaProxy() const = 0;
  // The numeric address connected to; nullopt for a kind of connection that
  // has none.
  virtual std::optional<netaddr::AddrPort> Peer() const = 0;
  // Closes the connection: every later read or write on it fails, and the
  // exchange using it ends with ErrConnClosed. Idempotent; any thread.
  virtual void Close() = 0;
  // True once closed, by Close or by the transport.
  virtual bool Closed() const = 0;
  // Runs `fn` once when the connection closes (by Close or by the
  // transport), on the closing thread with no transport lock held; at once
  // when it is already closed.
  virtual void OnClose(std::function<void()> fn) = 0;
};

// The dial step of a transport, as hooks around the connections curl makes.
// Wrap another dialer to add checks (the network gate does); every method
// has a default that allows. Methods are called on request threads, several
// at once; implementations must be thread-safe and must not block long.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Before anything is resolved or sent, with "tcp" and the host:port about
  // to be dialled (see Conn::Address). An error fails the request with it.
  virtual Result<void> Check(std::string_view network, std::string_view address);
  // Before each connection attempt, with the numeric address chosen for
  // `address`. An error skips this address; when every address is refused,
  // the first refusal fails the request ("dial tcp <peer>: <error>").
  virtual Result<void> Control(std::string_view network, std::string_view address,
                               const netaddr::AddrPort& peer);
  // Once a new connection is up, before the request is written; also for a
  // pooled connection made under other hooks, the first time this dialer
  // sees it. The dialer may keep `conn`. An error closes the connection and
  // fails the request with it.
  virtual Result<void> Connected(const std::shared_ptr<Conn>& conn);
};

// A dialer whose Control is `control` (Go's Dialer.Control).
using ControlFunc = std::function<Result<void>(std::string_view network, std::string_view address,
                                               const netaddr::AddrPort& peer)>;
std::shared_ptr<Dialer> ControlDialer(ControlFunc control);

// ---- Proxies ----

// Chooses the proxy for a request to `target`: a proxy URL ("http://h:3128",
// "https://…", "socks5://…"; user information is sent to the proxy), nullopt
// for a direct connection, or an error that fails the request. socks4 and
// socks5 proxies are asked to resolve the target name themselves (as
// socks4a and socks5h), so the program never resolves it. This choice is
// final: curl's own reading of the proxy variables plays no part, and a
// proxy URL curl would read as another host than this program does fails
// the request with ErrBadProxy.
using ProxyFunc = std::function<Result<std::optional<url::URL>>(const url::URL& target)>;

// The proxies of the environment as they stand when called: HTTPS_PROXY or
// https_proxy for https targets, HTTP_PROXY or http_proxy for http (the
// latter ignored when REQUEST_METHOD is set), NO_PROXY or no_proxy
// ("*", host names matching themselves and their subdomains, ".domain",
// IP addresses, CIDR ranges, each optionally with ":port"). A proxy value
// without a scheme means http. "localhost", names ending in ".localhost"
// and loopback addresses are never proxied. A proxy value that does not
// parse fails each request it would serve with ErrBadProxy.
ProxyFunc ProxyFromEnvironment();
// Always `proxy`.
ProxyFunc FixedProxy(url::URL proxy);

// ---- Name resolution ----

// Resolves a host name to its addresses, in the order to try them. An error
// fails the request as a lookup error; an empty list reads as "no such
// host". Called on the request's thread; should end when `ctx` does.
using ResolveFunc =
    std::function<Result<std::vector<netaddr::Addr>>(const Context& ctx, std::string_view host)>;

// The system's resolver (base/dns: /etc/hosts, then the servers of
// /etc/resolv.conf), within `timeout` and the context.
ResolveFunc SystemResolver(Duration timeout = std::chrono::seconds(30));

// ---- Transport ----

enum class Schemes { kHttpAndHttps, kHttpsOnly };

struct TlsConfig {
  // Trust exactly these roots (a PEM file, or PEM text) instead of the
  // system's. Both empty: the system's roots.
  std::string caFile;
  std::string caPem;
  // A pin: the SHA-256 digest (32 bytes) of the server's leaf certificate in
  // DER form. When set, the chain and host-name checks are off and, after
  // every handshake, the leaf's digest is compared with it in constant time;
  // no leaf or another digest fails the request with ErrPinMismatch (and
  // ErrTLS) before anything is sent. Empty: no pin. Any other length fails
  // every request with ErrTLS.
  std::string pinSha256;
  // Any chain: no chain, name or pin check at all; the leaf's SHA-256 is
  // kept for RawConn::LeafSha256 (used to show a server's certificate to
  // the user before it is trusted; never for requests). Ignored with a pin.
  bool anyChain = false;
};

struct TransportOptions {
  Schemes schemes = Schemes::kHttpAndHttps;
  // The proxy choice; empty: always direct. Default: the environment's.
  ProxyFunc proxy = ProxyFromEnvironment();
  // The dial hooks; null: a dialer that allows everything.
  std::shared_ptr<Dialer> dialer;
  // Name resolution; empty: SystemResolver(dialTimeout).
  ResolveFunc resolve;
  // Limit for one connection, TLS handshake included (0 or less: 30 s).
  Duration dialTimeout = std::chrono::seconds(30);
  // Limit from handing the request to curl (after name resolution) until
  // its response headers are in, connecting included, measured on `clock`
  // (0 or less: none; the context still applies). ErrHeaderTimeout.
  Duration headerTimeout{0};
  // Idle connections kept in the pool (0 or less: none), and how long each.
  int maxIdleConns = 8;
  Duration idleTimeout = std::chrono::seconds(90);
  // Largest response head accepted (status line and header lines).
  size_t maxHeaderBytes = 1 << 20;
  TlsConfig tls;
  // Offer HTTP/2 to https servers.
  bool http2 = true;
  // The clock of the header timeout and the idle time; null: SystemClock().
  // It must outlive the transport.
  Clock* clock = nullptr;
};

// Anything that carries a request to its response: a Transport, or a
// wrapper around one (the network gate's request check).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns once the response headers are in. The context
  // bounds the whole exchange, the body's reads included. Errors: a request
  // error (message.h) around the cause.
  virtual Result<Response> RoundTrip(const Context& ctx, Request req) = 0;
};

namespace internal {
struct Pool;
class Raw;
}  // namespace internal

// A raw byte stream opened by `Transport::Connect`, for a protocol spoken by
// hand on an HTTP port (a Shoutcast server that answers "ICY 200 OK" gets
// its request written out by the caller). Reads and writes wait within the
// context given to Connect. One thread at a time; destruction closes.
class RawConn {
 public:
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Up to `out.size()` bytes as they arrive; 0 at the end of the stream.
  // Errors: ErrConnectionLost, ErrConnClosed (closed on purpose, e.g. by the
  // network gate), ErrTLS, the context's.
  Result<size_t> Read(std::span<char> out);
  // Writes all of `data`. Errors: as Read.
  Result<void> Write(std::string_view data);
  // Closes the connection; later calls fail with ErrConnClosed.
  void Close();
  // The SHA-256 digest (32 bytes) of the leaf certificate the server
  // presented, when the transport's TlsConfig has `anyChain`; else empty.
  std::string LeafSha256() const;

 private:
  friend class Transport;
  explicit RawConn(std::unique_ptr<internal::Raw> r);
  std::unique_ptr<internal::Raw> r_;
};

class Transport final : public RoundTripper {
 public:
  // The hooks that may change while the transport is in use (the network
  // gate rewires them). Each request reads them once, at its start.
  struct Hooks {
    ProxyFunc proxy;                 // empty: direct
    std::shared_ptr<Dialer> dialer;  // never null once set by the transport
  };

  static std::shared_ptr<Transport> New(TransportOptions options = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // See the top of this file and RoundTripper.
  Result<Response> RoundTrip(const Context& ctx, Request req) override;

  // Opens a connection to the host and port of `url` exactly as a request
  // would (steps 1, 3, 4 and 5 above: the URL and scheme checks, the
  // dialer's Check, Control and Connected, the resolver), but never through
  // a proxy and never pooled; TLS for https (the transport's roots, TLS 1.2
  // or later, the host as server name). The context bounds the connect and
  // every later Read and Write. Errors: ErrBadURL, ErrSchemeNotAllowed, the
  // dialer's refusals, lookup and dial errors, ErrTLS, the context's.
  Result<std::unique_ptr<RawConn>> Connect(const Context& ctx, std::string_view url);

  // Closes every pooled idle connection now; connections in use are not
  // touched. Any thread; never blocks on a request.
  void CloseIdleConnections();
  // Idle connections in the pool.
  size_t IdleConnections() const;

  Hooks GetHooks() const;
  // Replaces the hooks by what `fn` makes of the current ones, atomically
  // with respect to other UpdateHooks calls. `fn` runs under the transport's
  // hook lock: it must not call back into the transport.
  void UpdateHooks(const std::function<void(Hooks&)>& fn);

 private:
  explicit Transport(std::shared_ptr<internal::Pool> pool);
  std::shared_ptr<internal::Pool> pool_;  // shared with responses still being read
};

// Starts opening libcurl and its global set-up (what the first request
// would otherwise do first, a few milliseconds of loading) on a task of its
// own, for a process about to make its first request: that request then
// finds them ready, or waits only for what is left. Returns at once; once
// per process, later calls do nothing.
void OpenClientAhead();

// The process's shared default transport (default options), made on first
// use; or what SetDefaultTransport put in its place.
std::shared_ptr<RoundTripper> DefaultTransport();
// Replaces the shared default (tests, or a program that wants another).
void SetDefaultTransport(std::shared_ptr<RoundTripper> rt);

}  // namespace sonavel::base::http
