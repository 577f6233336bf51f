// Everything a request goes through before curl sees it: URL and header
// checks, the proxy choice, the dialer's check and name resolution.
#include <cctype>

#include "base/dns/dns.h"
#include "base/format.h"
#include "base/http/internal.h"
#include "base/unicode/idna.h"

namespace sonavel::base::http {
namespace {

using internal::Plan;

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Header values may hold any byte but the control characters (a tab aside):
// a CR or LF would let a value start a header of its own.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

Result<void> CheckMessage(const Request& req) {
  if (!IsToken(req.method)) return Errorf("{}: method {}", ErrBadRequest, Q(req.method, 32));
  for (const auto& f : req.headers.Fields()) {
    if (!IsToken(f.name)) return Errorf("{}: header name {}", ErrBadRequest, Q(f.name, 64));
    if (!IsFieldValue(f.value)) {
      return Errorf("{}: value of header {}", ErrBadRequest, Q(f.name, 64));
    }
  }
  return Ok();
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "1080";  // socks
}

Result<url::URL> ParseTarget(std::string_view text, Schemes schemes) {
  auto u = url::Parse(text);
  if (!u.has_value()) return Errorf("{}: {}", ErrBadURL, u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Errorf("{}: unsupported protocol scheme {}", ErrBadURL, Q(u->scheme, 16));
  }
  if (!u->opaque.empty() || u->host.empty() || u->Hostname().empty()) {
    return Errorf("{}: no host", ErrBadURL);
  }
  if (std::any_of(u->host.begin(), u->host.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // A name in another script (a station on "радио.рф") goes out in the
    // ASCII form that resolvers, certificates and the Host header know:
    // "xn--80aimyg.xn--p1ai".
    auto ascii = unicode::ToASCII(u->Hostname());
    if (!ascii || ascii->empty() || std::any_of(ascii->begin(), ascii->end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x80;
        })) {
      return Errorf("{}: host has no ASCII form", ErrBadURL);
    }
    const std::string port = u->Port();
    u->host = port.empty() ? *std::move(ascii) : *ascii + ":" + port;
  }
  if (schemes == Schemes::kHttpsOnly && u->scheme != "https") {
    return Errorf("{}: {}", ErrSchemeNotAllowed, Q(u->scheme, 16));
  }
  return *std::move(u);
}

// The proxy as curl gets it: a scheme it will not resolve names for, and
// the port written out (curl's own default would be 1080 for every scheme).
Result<std::string> ProxyText(url::URL p, std::string_view port) {
  std::string scheme = p.scheme;
  if (scheme == "socks4") scheme = "socks4a";
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks4a" && scheme != "socks5h") {
    return Errorf("{}: scheme {}", ErrBadProxy, Q(p.scheme, 16));
  }
  std::string host = p.Hostname();
  for (unsigned char c : host) {
    if (c >= 0x80) return Errorf("{}: host is not ASCII", ErrBadProxy);
  }
  std::string out = scheme + "://";
  if (p.user) out += p.user->String() + "@";
  out += netaddr::JoinHostPort(host, port);
  return out;
}

// A lookup failure in the shape "dial tcp: lookup HOST: REASON". The dns
// error stays reachable by Is but its text, which quotes the host, is not
// repeated.
Error LookupError(std::string_view host, const Error& err) {
  std::string reason = "server misbehaving";
  std::vector<Error> causes{ErrLookup, err};
  if (Is(err, dns::ErrNotFound)) {
    reason = "no such host";
  } else if (Is(err, dns::ErrTimeout) || Is(err, ErrTimeout)) {
    reason = "i/o timeout";
    causes.emplace_back(ErrTimeout);
  }
  return Error::Wrapping(fmt::format("dial tcp: lookup {}: {}", host, reason), std::move(causes));
}

Result<void> SetDial(internal::Dialing& d, std::string host, std::string_view port) {
  SONAVEL_ASSIGN_OR_RETURN(d.port, netaddr::ParsePort(port));
  d.address = netaddr::JoinHostPort(host, port);
  d.host = std::move(host);
  return Ok();
}

std::string LaneKey(const Plan& p) {
  std::string host = p.target.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = p.target.Port();
  if (port.empty()) port = DefaultPort(p.target.scheme);
  return p.proxy.value_or("") + "|" + p.target.scheme + "://" + netaddr::JoinHostPort(host, port);
}

// Steps 1 to 3 of a request (see transport.h).
Result<void> Prepare(Plan& p, const Transport::Hooks& hooks, Schemes schemes) {
  SONAVEL_RETURN_IF_ERROR(CheckMessage(p.req));
  SONAVEL_ASSIGN_OR_RETURN(p.target, ParseTarget(p.req.url, schemes));
  url::URL wire = p.target;
  wire.fragment.clear();
  wire.rawFragment.clear();
  p.curlURL = wire.String();
  p.address = p.target.Redacted();
  SONAVEL_RETURN_IF_ERROR(internal::CheckCurlReading(p.target, p.curlURL));

  std::optional<url::URL> proxy;
  if (hooks.proxy) {
    SONAVEL_ASSIGN_OR_RETURN(proxy, hooks.proxy(p.target));
  }
  const url::URL& dialURL = proxy ? *proxy : p.target;
  if (proxy && proxy->Hostname().empty()) return Errorf("{}: no host", ErrBadProxy);
  std::string port = dialURL.Port();
  if (port.empty()) port = DefaultPort(dialURL.scheme);
  SONAVEL_RETURN_IF_ERROR(SetDial(p.dial, dialURL.Hostname(), port));
  p.dial.viaProxy = proxy.has_value();
  if (proxy) {
    SONAVEL_ASSIGN_OR_RETURN(p.proxy, ProxyText(*proxy, port));
    SONAVEL_RETURN_IF_ERROR(internal::CheckCurlProxyReading(p.dial.host, port, *p.proxy));
  }

  p.dial.dialer = hooks.dialer;
  return p.dial.dialer->Check("tcp", p.dial.address);
}

}  // namespace

namespace internal {

Result<void> Resolve(Pool& pool, const Context& ctx, Dialing& d) {
  if (netaddr::Addr::Parse(d.host).has_value()) return Ok();
  auto addrs = pool.options.resolve(ctx, d.host);
  if (ctx.Done()) return ctx.Err();
  if (!addrs.has_value()) return LookupError(d.host, addrs.error());
  if (addrs->empty()) return LookupError(d.host, dns::ErrNotFound);
  d.addrs = *std::move(addrs);
  return Ok();
}

}  // namespace internal

Result<Response> Transport::RoundTrip(const Context& ctx, Request req) {
  internal::Plan plan;
  std::string method = req.method;
  std::string rawURL = req.url;
  plan.req = std::move(req);
  // Until the URL parses, the text as given, escaped so that it cannot end
  // the quotes or the line.
  std::string address = Quote(rawURL);
  address = address.substr(1, address.size() - 2);
  auto fail = [&](const Error& cause) { return RequestError(method, address, cause); };
  auto prepared = Prepare(plan, GetHooks(), pool_->options.schemes);
  if (!plan.address.empty()) address = plan.address;
  if (!prepared) return fail(prepared.error());
  if (ctx.Done()) return fail(ctx.Err());

  std::string key = LaneKey(plan);
  std::unique_ptr<internal::Lane> lane = pool_->Acquire(key);
  if (!lane->Warm(key)) {
    if (auto r = internal::Resolve(*pool_, ctx, plan.dial); !r) return fail(r.error());
  }
  lane->key = key;

  Context headerCtx = ctx;
  CancelFunc cancelHeader;
  bool headerTimeout = pool_->options.headerTimeout > Duration::zero();
  if (headerTimeout) {
    std::tie(headerCtx, cancelHeader) =
        WithTimeout(ctx, pool_->clock, pool_->options.headerTimeout);
  }
  auto x = std::make_unique<internal::Exchange>(pool_, std::move(lane), ctx, std::move(plan));
  auto started = x->Start(headerCtx, headerTimeout);
  cancelHeader();
  if (!started) return fail(started.error());
  Response resp = x->TakeHead();
  resp.body = Body(std::move(x));
  return resp;
}

}  // namespace sonavel::base::http

namespace sonavel::base::http {

Result<std::unique_ptr<RawConn>> Transport::Connect(const Context& ctx, std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(url::URL target, ParseTarget(text, pool_->options.schemes));
  url::URL wire = target;
  wire.fragment.clear();
  wire.rawFragment.clear();
  std::string curlURL = wire.String();
  SONAVEL_RETURN_IF_ERROR(internal::CheckCurlReading(target, curlURL));
  internal::Dialing d;
  std::string port = target.Port();
  if (port.empty()) port = DefaultPort(target.scheme);
  SONAVEL_RETURN_IF_ERROR(SetDial(d, target.Hostname(), port));
  d.dialer = GetHooks().dialer;
  SONAVEL_RETURN_IF_ERROR(d.dialer->Check("tcp", d.address));
  if (ctx.Done()) return ctx.Err();
  SONAVEL_RETURN_IF_ERROR(internal::Resolve(*pool_, ctx, d));
  auto raw = std::make_unique<internal::Raw>(pool_, ctx, std::move(curlURL), std::move(d));
  SONAVEL_RETURN_IF_ERROR(raw->Open());
  return std::unique_ptr<RawConn>(new RawConn(std::move(raw)));
}

}  // namespace sonavel::base::http
