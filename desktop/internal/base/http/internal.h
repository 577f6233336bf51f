// Inside the HTTP client: the connection pool, the curl handles and one
// exchange. Not for other components.
//
// Threads. A `Lane` (one curl multi handle with one easy handle and the
// connections they hold) belongs to one thread at a time: the pool (under
// `Pool::mu`) while idle, else the request that took it, which drives curl
// on its own thread, headers and body reads alike. So curl is never entered
// from two threads for one lane, and no curl call happens under a lock.
// `ConnImpl::Close` may come from any thread: it only shuts the socket down
// under the connection's own mutex, never closes the descriptor (curl does,
// through the close-socket callback, under the same mutex).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/http/transport.h"

namespace sonavel::base::http::internal {

class ConnImpl final : public Conn {
 public:
  ConnImpl(int fd, std::string address, bool viaProxy, netaddr::AddrPort peer)
      : fd_(fd), address_(std::move(address)), viaProxy_(viaProxy), peer_(std::move(peer)) {}

  std::string_view Network() const override { return "tcp"; }
  std::string_view Address() const override { return address_; }
  bool ViaProxy() const override { return viaProxy_; }
  std::optional<netaddr::AddrPort> Peer() const override { return peer_; }
  void Close() override;
  bool Closed() const override;
  void OnClose(std::function<void()> fn) override;

  // curl's close-socket callback: closes the descriptor (when `closeFd`)
  // and marks the connection closed.
  void CloseSocket(bool closeFd = true);
  // True once Close was called (not merely closed by curl).
  bool ClosedOnPurpose() const;
  // The dialer whose Connected has seen it (lane owner only). A pooled
  // connection reused under other hooks (the network gate guarded the
  // transport meanwhile) is shown to the new dialer too.
  std::weak_ptr<Dialer> announcedTo;

 private:
  void RunCallbacks(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  int fd_;                                      // guarded by mu_; -1 once curl closed it
  bool onPurpose_ = false;                      // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
  const std::string address_;
  const bool viaProxy_;
  const netaddr::AddrPort peer_;
};

struct Lane;

// What the socket callbacks need while curl connects for one exchange or one
// raw connection (the lane owner's thread only).
struct Dialing {
  std::shared_ptr<Dialer> dialer;
  std::string address;  // host:port dialled, as written
  std::string host;     // its host, without brackets
  uint16_t port = 0;
  bool viaProxy = false;
  std::vector<netaddr::Addr> addrs;               // for curl's resolve list; empty: none needed
  Error firstControlErr;                          // the first address Control refused
  std::vector<std::shared_ptr<ConnImpl>> opened;  // sockets opened for it
  std::shared_ptr<ConnImpl> active;               // the connection in use, once known
  bool pinMismatch = false;                       // the handshake met another certificate
  std::string leafSha256;  // the leaf's digest, noted in TlsConfig::anyChain mode

  // curl's open-socket callback: Control, then a socket curl will connect.
  curl_socket_t Open(Lane& lane, const curl_sockaddr* addr);
  // Makes `conn` the active one and, the first time this dialer sees it,
  // hands it to the dialer's Connected; a refusal closes it.
  Result<void> Announce(const std::shared_ptr<ConnImpl>& conn);
  // True when the active connection was closed on purpose, or, for a dial
  // that `failed`, any connection it opened.
  bool ClosedOnPurpose(bool failed) const;
};

// One curl multi handle with one easy handle: a slot of the pool holding at
// most one idle connection.
struct Lane {
  Lane();
  ~Lane();  // closes the connections (close-socket callbacks run here)
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // True when it holds a connection that was made for `key` and is not closed.
  bool Warm(const std::string& key) const;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;       // what its connection was made for (proxy and origin)
  MonoTime idleSince{};  // when it went back to the pool
  // Sockets curl opened through this lane, by descriptor.
  std::unordered_map<curl_socket_t, std::shared_ptr<ConnImpl>> conns;
  Dialing* current = nullptr;  // the dial in progress, if any
  std::string pin;             // the TLS pin of the lane's transport (TlsConfig::pinSha256)
};

// ---- Shared curl setup and error wording ----

// curl's resolve entry for the dial ("host:port:addr,[v6addr]"); null when
// the host needs none (an IP literal, or a pooled connection).
curl_slist* ResolveList(const Dialing& d);
// The open- and close-socket callbacks, bound to `lane`.
void SetSocketHooks(CURL* e, Lane* lane);
// Opens libcurl and runs its global set-up, once per process; a second
// caller waits for the first.
void GlobalInit();
// TLS 1.2 or later, and the roots of `tls` when given. Errors: ErrTLS.
// With a pin, the handshake checks the leaf against it; mismatches are noted
// in `lane`'s current dial.
Result<void> SetTLS(CURL* e, const TlsConfig& tls, Lane* lane);
// The lane's connection whose local end is ip:port (closed on purpose
// included: its descriptor is still open).
std::shared_ptr<ConnImpl> ConnByLocalEnd(const Lane& lane, std::string_view ip, int port);
// The error of a transfer that ended with `code`, for the codes of the
// connection phase and the generic ones; `headersDone` tells a proxy's
// failure from the server's.
Error CurlError(CURL* e, CURLcode code, const Dialing& d, bool proxyPhase);

// What a transport shares with the responses it handed out.
struct Pool {
  explicit Pool(TransportOptions o);
  ~Pool();

  // A lane for `key`: an idle one that holds a connection for it, else a
  // fresh one.
  std::unique_ptr<Lane> Acquire(const std::string& key);
  // Back to the pool after a complete exchange.
  void Release(std::unique_ptr<Lane> lane);
  void CloseIdle();
  size_t Idle() const;

  const TransportOptions options;  // immutable; clock and resolve filled in
  Clock& clock;

  mutable std::mutex hooksMu;
  Transport::Hooks hooks;  // guarded by hooksMu

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;  // guarded by mu_; oldest first
};

// Everything RoundTrip decided before handing the request to curl.
struct Plan {
  Request req;
  url::URL target;
  std::string address;               // the request error's address (password hidden)
  std::string curlURL;               // the URL curl gets
  std::optional<std::string> proxy;  // curl's proxy text; nullopt: direct
  Dialing dial;
};

// Resolves the dial's host through the pool's resolver unless it is an IP
// literal. Errors: a lookup error ("dial tcp: lookup HOST: …"), or the
// context's.
Result<void> Resolve(Pool& pool, const Context& ctx, Dialing& d);

// Whether curl reads `curlURL` with the scheme, host and port the program's
// own parser found in `target`: every check is made on our reading, so curl
// must not connect anywhere else. Errors: ErrBadURL.
Result<void> CheckCurlReading(const url::URL& target, const std::string& curlURL);
// The same for a proxy setting as curl gets it (`proxyText`), against the
// host and port the dial was checked and resolved with. Errors: ErrBadProxy.
Result<void> CheckCurlProxyReading(std::string_view host, std::string_view port,
                                   const std::string& proxyText);

// One request and its response, from curl's start to the body's end.
class Exchange {
 public:
  Exchange(std::shared_ptr<Pool> pool, std::unique_ptr<Lane> lane, Context ctx, Plan plan);
  ~Exchange();

  // Sets curl up and waits for the response head. Errors: the cause of a
  // request error (the caller wraps it).
  Result<void> Start(const Context& headerCtx, bool headerTimeout);
  // The response head (after Start succeeded); the body is left here.
  Response TakeHead();

  Result<size_t> Read(std::span<char> out);
  Result<bool> Stream(const std::function<Flow(std::string_view)>& fn);
  size_t Buffered() const noexcept { return buf_.size() - bufOff_; }
  int64_t DeclaredLength() const noexcept { return declared_; }
  // Ends the exchange; the lane goes back to the pool when the transfer was
  // complete, else it is closed.
  void Finish();

  // curl callbacks.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static int OnPrereq(void* self, char*, char*, int, int);

 private:
  Result<void> Configure();
  Result<void> SetOptions();
  // Drives curl until `until()` holds or the transfer ends; the context's
  // error when `ctx` ends first.
  Result<void> Pump(const Context& ctx, const std::function<bool()>& until);
  void DrainMessages();
  bool HeaderLine(std::string_view line);
  Result<void> WaitForData();
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Lane> lane_;
  Context ctx_;
  Plan plan_;

  CURLU* curlu_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* resolveList_ = nullptr;
  bool added_ = false;

  // Response head.
  Response head_;
  bool statusSeen_ = false;
  bool headersDone_ = false;
  size_t headerBytes_ = 0;
  int64_t declared_ = -1;
  std::string sniff_;  // bytes before any HTTP head (an ICY or HTTP/0.9 answer)

  // Body.
  std::string buf_;
  size_t bufOff_ = 0;
  bool paused_ = false;
  int64_t received_ = 0;

  // Outcome.
  bool done_ = false;
  bool finished_ = false;  // the lane is gone (back to the pool, or closed)
  CURLcode code_ = CURLE_OK;
  Error err_;  // the exchange's failure: a callback's, the pump's, or curl's
};

// The connection behind a RawConn: curl connects (CONNECT_ONLY), then bytes
// go through curl_easy_send and curl_easy_recv on the caller's thread.
class Raw {
 public:
  Raw(std::shared_ptr<Pool> pool, Context ctx, std::string curlURL, Dialing dial);
  ~Raw();
  // Connects and hands the connection to the dialer. Errors: see Connect.
  Result<void> Open();
  Result<size_t> Read(std::span<char> out);
  Result<void> Write(std::string_view data);
  void Close();
  const std::string& Leaf() const { return dial_.leafSha256; }

 private:
  Result<void> Wait(short events);
  Error Broken(CURLcode code) const;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Lane> lane_;
  Context ctx_;
  std::string curlURL_;
  Dialing dial_;
  curl_slist* resolveList_ = nullptr;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  bool added_ = false;
};

}  // namespace sonavel::base::http::internal
