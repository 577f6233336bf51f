/*
 * Downloads one document over https and returns its body, or an error that callers can test by
 * identity. The address check runs on entry and again on every redirect target, while the
 * destination filter runs inside the dialer on the peer address about to be connected, so a host
 * name cannot stand in for a refused address. Each call builds its own transport from the
 * configured members and only reads them. One loop follows the hops under one context, and the
 * first answer that is not a redirect ends it.
 */
#include "app/fetcher.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/http/message.h"
#include "base/url/url.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::app {

namespace {

using namespace std::chrono_literals;
namespace http = base::http;

constexpr int64_t kDefaultMaxBytes = 16777216;
constexpr base::Duration kConnectTimeout = 10s;
constexpr size_t kMaxHeaderBytes = 65536;
// Requests already made at which a further redirect is refused (three
// redirects are followed).
constexpr int kMaxRequests = 4;

// Other 3xx statuses, such as 300 and 304, are not followed; Fetch reports them through its check
// for 200.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The client's errors read `Get "<address>": <cause>`; the cause alone keeps
// the address out of the message.
base::Error WithoutAddress(const base::Error& err) {
  return err.Causes().size() == 1 ? err.Causes()[0] : err;
}

}  // namespace

bool isBlockedAddr(const base::netaddr::Addr& a) noexcept {
  return streamio::destfilter::IsBlockedAddr(a);
}

base::Result<void> checkFetchURL(std::string_view address) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return ErrFetchAddress;
  return base::Ok();
}

// A fetcher constructed directly has a Timeout of 0 and so no deadline of its own; this one sets
// it.
std::shared_ptr<HTTPFetcher> NewHTTPFetcher() {
  auto f = std::make_shared<HTTPFetcher>();
  f->MaxBytes = kDefaultMaxBytes;
  f->Timeout = 30s;
  return f;
}

base::Result<std::string> HTTPFetcher::Fetch(const base::Context& ctx, std::string_view address) {
  SONAVEL_RETURN_IF_ERROR(checkFetchURL(address));
  std::function<bool(const base::netaddr::Addr&)> blocked = blocked_;
  if (!blocked) blocked = [](const base::netaddr::Addr& a) { return isBlockedAddr(a); };
  base::Clock& clock = clock_ ? *clock_ : base::SystemClock();

  http::TransportOptions opts;
  opts.schemes = http::Schemes::kHttpsOnly;
  opts.proxy = {};  // direct connections only
  opts.dialer = netgate::Dial(
      http::ControlDialer([blocked](std::string_view, std::string_view,
                                    const base::netaddr::AddrPort& peer) -> base::Result<void> {
        if (blocked(peer.addr)) {
          return base::Errorf("{}: {}", ErrDestinationNotAllowed, base::S(peer.String(), 64));
        }
        return base::Ok();
      }));
  opts.resolve = resolve_;
  opts.dialTimeout = kConnectTimeout;
  opts.maxIdleConns = 0;
  opts.maxHeaderBytes = kMaxHeaderBytes;
  opts.http2 = true;
  if (tls_) opts.tls = *tls_;
  opts.clock = &clock;
  std::shared_ptr<http::Transport> transport = http::Transport::New(std::move(opts));
  netgate::Track(transport);

  base::Context reqCtx = ctx;
  base::CancelFunc cancel;
  // Set once, outside the loop, so all hops share it: with 30 s, a first hop of 20 s leaves 10 s
  // for the rest.
  if (Timeout > base::Duration(0))
    std::tie(reqCtx, cancel) = base::WithTimeout(ctx, clock, Timeout);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  const int64_t cap = MaxBytes > 0 ? MaxBytes : kDefaultMaxBytes;
  std::string target(address);
  for (int requests = 0;;) {
    http::Request req{.url = target, .maxBody = cap};
    req.headers.Set("User-Agent", std::string(kFetchUserAgent));
    req.headers.Set("Accept", "application/json");
    base::Result<http::Response> resp = transport->RoundTrip(reqCtx, std::move(req));
    ++requests;
    if (!resp) return WithoutAddress(resp.error());
    if (IsRedirect(resp->status) && resp->headers.Has("Location")) {
      // A fourth answer that still redirects arrives with requests at 4 and ends the fetch before
      // a fifth request.
      if (requests >= kMaxRequests) return ErrTooManyRedirects;
      // Relative locations resolve against the hop that sent them, not against the address the
      // caller passed.
      base::Result<base::url::URL> base = base::url::Parse(target);
      if (!base) return ErrFetchAddress;
      base::Result<base::url::URL> next = base->Resolve(resp->headers.Get("Location"));
      if (!next) return ErrFetchAddress;
      target = next->String();
      SONAVEL_RETURN_IF_ERROR(checkFetchURL(target));
      continue;
    }
    // A redirect status without a Location header also ends here, for example as "server answered
    // 302".
    if (resp->status != 200) return base::Errorf("import: server answered {}", resp->status);
    if (resp->contentLength > cap) return ErrFileTooLarge;
    base::Result<std::string> body = resp->body.ReadAll(cap);
    if (!body) {
      // Catches bodies whose length was not declared, which the contentLength test cannot judge.
      if (base::Is(body.error(), http::ErrBodyTooLarge)) return ErrFileTooLarge;
      return body.error();
    }
    return body;
  }
}

}  // namespace sonavel::app
