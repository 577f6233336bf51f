// The stream opener's machinery, shared by Open, the HLS session and
// episode downloads (internal to stream input; tests include it to reach
// the settings the component keeps to itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "base/url/url.h"
#include "streamio/readers.h"
#include "streamio/stream.h"

namespace sonavel::streamio::internal {

namespace http = base::http;
namespace netaddr = base::netaddr;
namespace url = base::url;

// The settings Options leaves to the component.
struct Tuning {
  base::Clock* clock = nullptr;  // null: the system clock
  http::TlsConfig tls;           // roots of trust; empty: the system's
  bool allowDowngrade = false;   // follow https → http redirects (episodes)
  // The destination test; empty: IsBlockedAddr, the port ignored.
  std::function<bool(const netaddr::Addr&, uint16_t port)> blocked;
  // Name resolution; empty: the system resolver within ConnectTimeout.
  http::ResolveFunc lookup;
  // Proxy choice; nullopt: the environment's proxies; an empty function: none.
  std::optional<http::ProxyFunc> proxy;
  // The clock of the HLS session's waits between reloads; null: `clock`.
  base::Clock* pollClock = nullptr;
  base::Duration docTimeout{0};  // one playlist document (0: 15 s)
  base::Duration openBudget{0};  // the whole Open (0: 60 s)
};

// Opens with component settings (Open uses Tuning{}).
base::Result<std::unique_ptr<Stream>> OpenTuned(const base::Context& ctx, std::string_view address,
                                                const Options& options, Tuning tuning);

// The state the transport's dial hooks share with the walker. Hooks run on
// request threads: `priv` is atomic, `proxies` has its own lock, the
// pinned addresses are written before the first request and only read after.
struct DialState {
  bool allowPrivate = false;
  std::function<bool(const netaddr::Addr&, uint16_t)> blocked;
  std::atomic<bool> priv{false};  // a vouched-for private origin: allow private destinations
  std::mutex mu;
  std::set<std::string> proxies;  // guarded by mu: canonical proxy addresses in use
  std::string pinHost;            // lower case; set before the first request
  std::vector<netaddr::Addr> pinned;
  http::ResolveFunc lookup;
};

// One response of a counted request (redirects followed).
struct Hop {
  int status = 0;
  http::Headers headers;
  int64_t contentLength = -1;
  std::unique_ptr<io::Reader> body;
  base::CancelFunc cancel;  // ends the request: reads fail, the connection goes
  url::URL finalURL;        // the last request's address
  int redirects = 0;
  ~Hop() { cancel(); }
  Hop() = default;
  Hop(Hop&&) = default;
  Hop& operator=(Hop&&) = default;
};

// What a counted request asks for.
struct HopSpec {
  bool episode = false;   // Range request of an episode download
  int64_t offset = 0;     // episode: first byte wanted
  std::string validator;  // episode: If-Range
};

// One per Open or episode download: the client, the policies and the
// per-open state.
class Walker : public std::enable_shared_from_this<Walker> {
 public:
  // Errors: those of ParseStreamURL; ErrDestinationNotAllowed for an
  // untrusted origin whose host is a blocked IP literal.
  static base::Result<std::shared_ptr<Walker>> New(std::string_view address, Options o, Tuning t);

  // Resolves and pins the origin's addresses (never fails; see walker.cpp).
  void DecideOrigin(const base::Context& ctx);
  // One request with the redirect policy and the connect time-out; status
  // 200 only (200 and 206 for episodes). Errors: HTTPError, ErrConnectTimeout,
  // ErrRedirectRefused, the fallback's errors, redacted request errors, the
  // context's error when it ended.
  base::Result<Hop> Connect(const base::Context& ctx, const url::URL& u, const HopSpec& spec);
  // A whole document (1 MiB, docTimeout) from `r`; `cancel` ends the body
  // when the time is up. Errors: errDocumentTooLarge, errDocumentTimeout,
  // read errors.
  base::Result<std::string> ReadDoc(io::Reader& r, const base::CancelFunc& cancel);

  const Options& Opts() const { return o_; }
  const Tuning& Tune() const { return t_; }
  base::Clock& Clock() const { return *t_.clock; }
  base::Clock& PollClock() const { return *t_.pollClock; }
  const url::URL& Origin() const { return originURL_; }
  // Closes the idle connections of the walker's own transport.
  void CloseIdle();

  // Walk state of Open.
  std::set<std::string> visited;
  int count = 0;

 private:
  Walker(Options o, Tuning t) : o_(std::move(o)), t_(std::move(t)) {}
  bool IsOrigin(const url::URL& u) const;
  bool LiteralBlocked(const url::URL& u) const;
  http::Headers Headers(const url::URL& u, const HopSpec& spec) const;
  base::Result<void> CheckRedirect(url::URL& next, http::Headers& h,
                                   const std::vector<url::URL>& via) const;
  base::Result<std::optional<url::URL>> ProxyFor(const url::URL& target) const;
  // The configured proxy choice for `target`; never one for a local name.
  base::Result<std::optional<url::URL>> SelectProxy(const url::URL& target) const;
  base::Result<Hop> Fallback(const base::Context& ctx, const url::URL& failed,
                             const url::URL& first, const http::Headers& headers);
  base::Result<Hop> Exchange(const base::Context& ctx, url::URL u, const HopSpec& spec);

  Options o_;
  Tuning t_;
  url::URL originURL_;
  std::string originAddr_;  // canonical host:port; empty for an untrusted origin
  std::shared_ptr<DialState> dial_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<http::RoundTripper> client_;
};

// Trimmed, parsed, http or https with a host, fragment dropped. Errors:
// ErrInvalidURL "…: CAUSE" or "…: no host"; errUnsupportedScheme "…: \"ftp\"".
base::Result<url::URL> ParseStreamURL(std::string_view text);

// localhost, names ending in ".localhost", and loopback literals: never
// sent to a proxy, so the destination check sees them.
bool IsLocalName(std::string_view host);

// Opens an episode download with component settings (OpenEpisode uses Tuning{}).
}  // namespace sonavel::streamio::internal
namespace sonavel::streamio {
struct EpisodeOptions;
class Episode;
base::Result<std::unique_ptr<Episode>> OpenEpisodeTuned(const base::Context& ctx,
                                                        std::string_view address,
                                                        const EpisodeOptions& options,
                                                        internal::Tuning t);
}  // namespace sonavel::streamio
namespace sonavel::streamio::internal {

// The HLS reader: opens the stream of an HLS document.
base::Result<std::unique_ptr<Stream>> OpenHLS(const std::shared_ptr<Walker>& w,
                                              const base::Context& ctx, const url::URL& docURL,
                                              std::string doc, OpenInfo info);

// A Stream over `reader` (Stream's constructor is private to the component).
class StreamBody {
 public:
  static std::unique_ptr<Stream> Make(std::unique_ptr<io::Reader> reader,
                                      std::function<void()> close, std::function<void()> wait,
                                      OpenInfo info);
  // Makes `s`'s close run `after` once its own close action has run.
  static void ChainClose(Stream& s, std::function<void()> after);
  // The stream's open information, to amend before it is returned.
  static OpenInfo& Info(Stream& s);
};

}  // namespace sonavel::streamio::internal
