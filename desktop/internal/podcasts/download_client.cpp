// The episode download client: the default HTTP client of transfers.
#include "base/format.h"
#include "base/url/url.h"
#include "netgate/netgate.h"
#include "podcasts/service.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::podcasts {

namespace http = base::http;
namespace netaddr = base::netaddr;
using namespace std::chrono_literals;

namespace {

// Counts redirects followed, not requests sent: one call may send ten requests, the first and nine
// more.
constexpr int kMaxFollowed = 9;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows redirects by hand: enclosure addresses usually pass a tracking
// redirect or two, and the transport follows none. The answer to a tenth
// redirect comes back as it is.
class Redirecting final : public http::RoundTripper {
 public:
  explicit Redirecting(std::shared_ptr<http::RoundTripper> next) : next_(std::move(next)) {}

  base::Result<http::Response> RoundTrip(const base::Context& ctx, http::Request req) override {
    for (int followed = 0;; ++followed) {
      const std::string current = req.url;
      SONAVEL_ASSIGN_OR_RETURN(http::Response resp, next_->RoundTrip(ctx, req));
      const std::string location = resp.headers.Get("Location");
      // The answer goes back with its body still open, so reading and closing it falls to the
      // caller. With followed at 9, a further redirect ends here too.
      if (!isRedirect(resp.status) || location.empty() || followed == kMaxFollowed) return resp;
      auto base = base::url::Parse(current);
      if (!base) return resp;
      // Location may be relative: "/ep.mp3" resolves against the address that gave this answer,
      // not the one first asked for.
      auto next = base->Resolve(location);
      if (!next) return http::RequestError(req.method, base->Redacted(), next.error());
      resp.body.Close();
      req.url = next->String();
      // A 303 asks for the result to be fetched with a plain GET. After the other codes the same
      // method and body go out again. Headers stay in req either way, so a Range set for a resumed
      // download reaches the last address.
      if (resp.status == 303) {
        req.method = "GET";
        req.body.clear();
      }
    }
  }

 private:
  std::shared_ptr<http::RoundTripper> next_;
};

}  // namespace

std::shared_ptr<http::RoundTripper> newGuardedTransport(DownloadClientOptions opts) {
  const bool allowLoopback = opts.AllowLoopback;
  http::TransportOptions t;
  t.proxy = nullptr;  // never a proxy
  // The check looks at the peer address of the connection being made, not at the host name, so
  // what a name resolves to is what gets judged.
  t.dialer = netgate::Dial(
      http::ControlDialer([allowLoopback](std::string_view, std::string_view,
                                          const netaddr::AddrPort& peer) -> base::Result<void> {
        const netaddr::Addr a = peer.addr.Unmap();
        // Tested before the block list, so that AllowLoopback wins whatever the list says of
        // loopback. Unmap comes first so that an IPv4 loopback address in its IPv6-mapped form
        // counts as well.
        if (allowLoopback && a.IsLoopback()) return base::Ok();
        if (!peer.addr.IsValid() || streamio::destfilter::IsBlockedAddr(peer.addr)) {
          return base::Errorf("{}: {}", streamio::destfilter::ErrDestinationNotAllowed,
                              base::S(peer.String(), 64));
        }
        return base::Ok();
      }));
  t.resolve = std::move(opts.Resolve);
  t.dialTimeout = 15s;
  t.headerTimeout = 30s;
  t.maxIdleConns = 4;
  t.idleTimeout = 30s;
  t.http2 = true;
  t.tls = std::move(opts.TLS);
  auto transport = http::Transport::New(std::move(t));
  netgate::Track(transport);
  return netgate::ProcessGate().RoundTripper(transport);
}

// The redirect follower sits outside the guarded transport, so the request for a redirect target
// passes the gate and the dialer like the first one.
std::shared_ptr<http::RoundTripper> newDownloadClient(DownloadClientOptions opts) {
  return std::make_shared<Redirecting>(newGuardedTransport(std::move(opts)));
}

}  // namespace sonavel::podcasts
