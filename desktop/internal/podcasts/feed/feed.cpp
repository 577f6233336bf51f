/*
 * Fetches a podcast feed over https, follows redirects by its own rules, and turns a parsed feed
 * into episode rows for the store. Fetcher::New fills in defaults and builds a transport whose
 * proxy and dial hooks call back into State. Fetch puts one time limit around State::fetch, which
 * loops over the redirects, reads and parses the body, and reports failures under a code. The two
 * hooks share a thread-local proxy choice, so the choice has to be made on the same thread as the
 * dial and before it. Episodes is separate from fetching and needs only a parsed feed and the show
 * key.
 */
#include "podcasts/feed/feed.h"

#include <fmt/format.h>

#include <set>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/json/write.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "contracts/podcasts/identity.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::podcasts::feed {

namespace http = base::http;
namespace url = base::url;
namespace netaddr = base::netaddr;
namespace pod = contracts::podcasts;
using namespace std::chrono_literals;

std::string Error::Text() const { return "podcast feed: " + Code + ": " + Err.Text(); }

namespace {

// Five redirects are followed and a sixth fails, so one fetch sends at most six feed requests.
constexpr int kMaxRedirects = 5;
constexpr std::string_view kAccept =
    "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8, */*;q=0.5";

base::Error fail(std::string_view code, base::Error cause) {
  return base::Error::Of(Error{std::string(code), std::move(cause)});
}
base::Error fail(std::string_view code, std::string_view msg) {
  return fail(code, base::Error::New(std::string(msg)));
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "1080";  // socks, as the transport dials it
}

// The host:port the transport dials for a proxy URL.
std::string dialAddress(const url::URL& proxy) {
  // The port is filled in because the result is compared as text with the address being dialled.
  // An http proxy URL without a port gets 80; left bare, it would not match, and a proxy on a
  // private address would be refused.
  std::string port = proxy.Port();
  if (port.empty()) port = defaultPort(proxy.scheme);
  return netaddr::JoinHostPort(proxy.Hostname(), port);
}

// The proxy the current request's hook chose. Both transport hooks of one
// request run on the thread of that request, the proxy choice before the
// dial, so the allowance lives exactly as long as the request's own dial
// and cannot be borrowed by another request (the transport pools
// connections to a proxy apart from direct ones).
struct ProxyChoice {
  // The State that made the choice. Fetchers used on one thread share the variable, and this keeps
  // one from using the other's allowance.
  const void* owner = nullptr;
  std::string address;  // empty: direct
};
thread_local ProxyChoice tChoice;

}  // namespace

// Owned by the Fetcher. The transport's hooks hold it weakly.
struct Fetcher::State {
  Options o;
  std::shared_ptr<http::RoundTripper> client;

  bool blocked(const netaddr::Addr& a) const { return o.Guard(a); }

  base::Result<std::optional<url::URL>> chooseProxy(const url::URL& target) {
    // Starts each choice as direct, so that a proxy address left by an earlier request on this
    // thread cannot let a dial through.
    tChoice = ProxyChoice{this, ""};
    // No proxy variables in the environment: no proxy function at all.
    if (!o.Proxy) return std::optional<url::URL>();
    auto p = o.Proxy(target);
    if (p && p->has_value()) tChoice.address = dialAddress(**p);
    return p;
  }

  // The chosen proxy passes whatever its peer address is, since a proxy may well sit on a private
  // network. Any other peer has to satisfy the guard, and one without a valid address is refused.
  base::Result<void> control(std::string_view address, const netaddr::AddrPort& peer) const {
    if (tChoice.owner == this && !tChoice.address.empty() && tChoice.address == address) {
      return base::Ok();
    }
    if (peer.addr.IsValid() && !blocked(peer.addr)) return base::Ok();
    return base::Errorf("{}: {}", ErrDestinationBlocked, base::S(peer.String(), 64));
  }

  base::Result<Result> fetch(const base::Context& ctx, const Request& req) const;
};

namespace {

// The code of a transport failure.
base::Error transportError(const base::Context& ctx, const base::Error& err, bool upgraded) {
  // Timeouts are tested first and blocked destinations second, so neither is reported as kHTTPOnly
  // for an upgraded address. Only what remains is taken to mean that the host does not serve
  // https.
  if ((ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded)) ||
      base::Is(err, http::ErrTimeout)) {
    return fail(kTimeout, err);
  }
  if (base::Is(err, ErrDestinationBlocked)) return fail(kUnavailable, err);
  return fail(upgraded ? kHTTPOnly : kUnavailable, err);
}

// 304 is left out on purpose: it ends the loop and is handled as "not modified".
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when the host is an IP literal the guard refuses.
bool literalBlocked(const url::URL& u, const Fetcher::State& s) {
  // Host names do not parse and pass here; their addresses are judged at the dial. A literal needs
  // this check of its own because behind a proxy the dial hook sees the proxy's address and not
  // the target's.
  auto a = netaddr::Addr::Parse(u.Hostname());
  return a.has_value() && s.blocked(*a);
}

}  // namespace

base::Result<Result> Fetcher::State::fetch(const base::Context& ctx, const Request& req) const {
  // Trimming affects only the address that is requested. The stored text in req.FeedURL stays as
  // it is for the parser and for the comparison with MovedTo.
  auto parsed = url::Parse(base::unicode::TrimWhiteSpace(req.FeedURL));
  if (!parsed || parsed->Hostname().empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https")) {
    return fail(kUnavailable, "feed URL is not an http or https URL");
  }
  url::URL current = *std::move(parsed);
  // A stored http address is tried over https from the first request on. The flag is kept because
  // it changes what later failures mean.
  const bool upgraded = current.scheme == "http";
  if (upgraded) current.scheme = "https";
  const std::string first = current.String();

  bool allPermanent = true;
  int hops = 0;
  http::Response resp;
  for (;;) {
    if (literalBlocked(current, *this)) return fail(kUnavailable, ErrDestinationBlocked);
    http::Request hr{.url = current.String()};
    if (!o.UserAgent.empty()) hr.headers.Set("User-Agent", o.UserAgent);
    hr.headers.Set("Accept", std::string(kAccept));
    // The validators belong to the stored address, so redirect targets are asked without them.
    if (hops == 0) {
      if (!req.ETag.empty()) hr.headers.Set("If-None-Match", req.ETag);
      if (!req.LastModified.empty()) hr.headers.Set("If-Modified-Since", req.LastModified);
    }
    auto sent = client->RoundTrip(ctx, std::move(hr));
    if (!sent) return transportError(ctx, sent.error(), upgraded);
    resp = std::move(*sent);
    if (!isRedirect(resp.status)) break;

    std::string location = resp.headers.Get("Location");
    resp.body.Close();
    if (location.empty()) return fail(kUnavailable, "redirect without Location");
    if (hops == kMaxRedirects) return fail(kUnavailable, "too many redirects");
    // A relative Location is resolved against the address that sent it, not against the first one.
    auto next = current.Resolve(location);
    if (!next || next->Hostname().empty()) return fail(kUnavailable, "bad redirect target");
    if (next->scheme != "https") return fail(kHTTPOnly, "redirect to a plain http address");
    // One temporary hop makes the whole chain temporary: 301 then 308 can report a move, 301 then
    // 302 cannot.
    allPermanent = allPermanent && (resp.status == 301 || resp.status == 308);
    ++hops;
    current = *std::move(next);
  }

  Result out;
  out.FinalURL = current.String();
  out.ETag = resp.headers.Get("ETag");
  out.LastModified = resp.headers.Get("Last-Modified");
  // A move is reported for an upgraded address that answers without redirects, or for a chain of
  // permanent ones, and only if the result differs from what is stored.
  if ((out.FinalURL != first || upgraded) && (hops == 0 || allPermanent) &&
      out.FinalURL != req.FeedURL) {
    out.MovedTo = out.FinalURL;
  }

  const int status = resp.status;
  // Returns before the body is read, so Feed stays empty, while a move found on the way is still
  // reported.
  if (status == 304) {
    out.NotModified = true;
    return out;
  }
  // After an upgrade, a 404 or 410 over https says nothing certain about the http address, so it
  // falls through to kHTTPOnly instead of declaring the feed gone.
  if (!upgraded && status == 404) return fail(kNotFound, fmt::format("HTTP status {}", status));
  if (!upgraded && status == 410) return fail(kGone, fmt::format("HTTP status {}", status));
  if (status < 200 || status > 299) {
    return fail(upgraded ? kHTTPOnly : kUnavailable, fmt::format("HTTP status {}", status));
  }
  // A declared length above the limit is refused without reading. The limit given to ReadAll
  // catches bodies that declare none.
  if (resp.contentLength > kMaxBody) return fail(kTooLarge, "declared length above the limit");
  auto body = resp.body.ReadAll(kMaxBody);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge))
      return fail(kTooLarge, "body above the limit");
    // Passes false because the server has already answered over https, so a broken body cannot
    // mean that it lacks https.
    return transportError(ctx, body.error(), false);
  }
  // The address exactly as stored: the parser derives the show identity from it.
  auto feed = o.Parse(*body, req.FeedURL);
  if (!feed) {
    if (const auto* fe = base::As<pod::FeedError>(feed.error()))
      return fail(fe->Code, feed.error());
    return fail(kUnavailable, feed.error());
  }
  out.Feed = std::move(*feed);
  return out;
}

std::shared_ptr<Fetcher> Fetcher::New(Options o) {
  if (!o.Guard)
    o.Guard = [](const netaddr::Addr& a) { return streamio::destfilter::IsBlockedAddr(a); };
  // Zero and negative limits both select the default.
  if (o.HeaderTimeout <= base::Duration::zero()) o.HeaderTimeout = 10s;
  if (o.TotalTimeout <= base::Duration::zero()) o.TotalTimeout = 30s;
  if (!o.Proxy) o.Proxy = http::ProxyFromEnvironment();
  if (!o.Parse)
    o.Parse = [](std::string_view b, std::string_view u) { return pod::ParseFeed(b, u); };
  if (!o.Clock) o.Clock = &base::SystemClock();

  auto s = std::make_shared<State>();
  // The options are moved here, so the lines below have to read them through s->o.
  s->o = std::move(o);
  // State owns the client, which leads to the transport and its hooks. A strong pointer in the
  // hooks would close that circle and keep all of it alive for good.
  std::weak_ptr<State> weak = s;

  http::TransportOptions t;
  t.schemes = http::Schemes::kHttpsOnly;
  t.proxy = [weak](const url::URL& target) -> base::Result<std::optional<url::URL>> {
    auto st = weak.lock();
    if (!st) return std::optional<url::URL>();
    return st->chooseProxy(target);
  };
  // If State is already gone, the proxy hook answers "direct" but the dial is refused, so nothing
  // connects unchecked.
  t.dialer = netgate::Dial(
      http::ControlDialer([weak](std::string_view, std::string_view address,
                                 const netaddr::AddrPort& peer) -> base::Result<void> {
        auto st = weak.lock();
        if (!st) return base::Errorf("{}: {}", ErrDestinationBlocked, base::S(peer.String(), 64));
        return st->control(address, peer);
      }));
  t.resolve = s->o.Resolve;
  t.dialTimeout = 10s;  // the connect and the TLS handshake
  t.headerTimeout = s->o.HeaderTimeout;
  t.maxIdleConns = 8;
  t.idleTimeout = 30s;
  t.http2 = true;
  t.tls = s->o.TLSConfig;
  t.clock = s->o.Clock;
  auto transport = http::Transport::New(std::move(t));
  netgate::Track(transport);
  s->client = netgate::ProcessGate().RoundTripper(transport);
  return std::shared_ptr<Fetcher>(new Fetcher(std::move(s)));
}

Fetcher::~Fetcher() = default;

base::Result<Result> Fetcher::Fetch(const base::Context& ctx, const Request& req) {
  // One limit covers all the hops and the reading of the body, not each request by itself.
  auto [fctx, cancel] = base::WithTimeout(ctx, *s_->o.Clock, s_->o.TotalTimeout);
  auto r = s_->fetch(fctx, req);
  cancel();
  if (r) return r;
  // Tests the caller's context, not the inner one. If the caller gave up, its own error is
  // returned without a feed code.
  if (ctx.Done()) return ctx.Err();
  if (base::As<Error>(r.error())) return r.error();
  return transportError(fctx, r.error(), false);
}

namespace {

// The row of one parsed episode under `key`; `in`'s texts are copied or,
// for an rvalue, moved.
template <class E>
store::Episode toRow(E&& in, std::string key, std::string_view showKey) {
  // Forwarding the same object repeatedly is sound because each line takes a different member, and
  // those read later, such as the transcripts, are never moved.
  store::Episode e;
  e.EpisodeKey = std::move(key);
  e.ShowKey = std::string(showKey);
  e.GUID = std::forward<E>(in).GUID;
  e.Title = std::forward<E>(in).Title;
  e.PublishedAt = in.PublishedAt;
  e.DurationS = in.DurationS;
  e.EnclosureURL = std::forward<E>(in).EnclosureURL;
  e.EnclosureType = std::forward<E>(in).EnclosureType;
  e.EnclosureLength = in.EnclosureLength;
  e.Season = in.Season;
  e.EpisodeNo = in.EpisodeNo;
  e.EpisodeType = std::forward<E>(in).EpisodeType;
  e.Explicit = in.Explicit;
  e.NotesHTML = std::forward<E>(in).NotesHTML;
  e.ImageURL = in.ImageURL.value_or("");
  e.ChaptersURL = in.ChaptersURL.value_or("");
  e.Link = std::forward<E>(in).Link;
  e.FeedOrder = in.FeedOrder;
  // The column holds a valid JSON array even if there are no transcripts or the writer fails.
  e.TranscriptsJSON = "[]";
  if (!in.Transcripts.empty()) {
    base::json::Writer w(base::json::Escaping::kHtmlSafe);
    w.BeginArray();
    for (const pod::Transcript& t : in.Transcripts) {
      w.BeginObject().Member("url", t.URL).Member("type", t.Type);
      // Empty fields are left out, so a transcript with neither gives an object with just "url"
      // and "type".
      if (!t.Language.empty()) w.Member("language", t.Language);
      if (!t.Rel.empty()) w.Member("rel", t.Rel);
      w.EndObject();
    }
    w.EndArray();
    if (auto text = w.Finish()) e.TranscriptsJSON = std::move(*text);
  }
  return e;
}

template <class F>
std::vector<store::Episode> rowsOf(F&& feed, std::string_view showKey) {
  std::vector<store::Episode> out;
  std::set<std::string> seen;
  out.reserve(feed.Episodes.size());
  for (auto& in : feed.Episodes) {
    // The key is made from the show key it is stored under, not taken from
    // the parser (which keyed it by the address it was given).
    auto key = pod::EpisodeKey(showKey, in.GUID, in.EnclosureURL);
    // Episodes whose key cannot be made are skipped, and of several with the same key the first
    // one wins. The result can therefore be shorter than the feed.
    if (!key || !seen.insert(*key).second) continue;
    // The loop variable is an lvalue even when the feed was passed as an rvalue, so the move has
    // to be asked for explicitly.
    if constexpr (std::is_rvalue_reference_v<F&&>) {
      out.push_back(toRow(std::move(in), std::move(*key), showKey));
    } else {
      out.push_back(toRow(in, std::move(*key), showKey));
    }
  }
  return out;
}

}  // namespace

std::vector<store::Episode> Episodes(const pod::Feed& feed, std::string_view showKey) {
  return rowsOf(feed, showKey);
}

// Takes the texts out of the feed instead of copying them, so the caller must not rely on the
// feed's episodes afterwards.
std::vector<store::Episode> Episodes(pod::Feed&& feed, std::string_view showKey) {
  return rowsOf(std::move(feed), showKey);
}

}  // namespace sonavel::podcasts::feed
