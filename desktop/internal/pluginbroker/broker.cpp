/*
 * Carries out a plugin's request as one HTTPS GET and reports failures as refusals with a kind and
 * a rule. Do asks the authorizer for the endpoint, runs it through validateEndpoint and
 * requestURL, and takes a transport from a table keyed by principal, endpoint id and origin. The
 * resolve and dial hooks installed in that transport filter addresses later, while RoundTrip runs,
 * and their refusals come back through Classify. Two kinds of lock are used: mu_ guards the table,
 * and each entry's own mutex guards its count of running requests.
 */
#include "pluginbroker/broker.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/dns/dns.h"
#include "base/http/message.h"
#include "base/regex/regex.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::pluginbroker {

namespace {

using namespace std::chrono_literals;
namespace http = base::http;

constexpr base::Duration kTotal = 10s;
constexpr base::Duration kResolve = 2s;
constexpr size_t kMaxTransports = 256;
constexpr int kConnsPerHost = 4;
constexpr int64_t kMaxBody = 131072;
constexpr size_t kMaxURL = 2048;

bool Matches(std::string_view pattern, std::string_view s) {
  // Patterns are fixed: compile each once.
  static std::mutex mu;
  // Nothing is evicted, so pass only literals, as the callers here do; patterns built from input
  // would make the map grow without bound. std::less<> allows a lookup by string_view without
  // building a string.
  static std::map<std::string, std::unique_ptr<base::regex::Regex>, std::less<>> cache;
  std::scoped_lock lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    it = cache
             .emplace(std::string(pattern),
                      std::make_unique<base::regex::Regex>(std::string(pattern)))
             .first;
  }
  return it->second->FullMatch(s);
}

// Keeps empty pieces and returns at least one: "a//b" gives "a", "", "b", and an empty input gives
// one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Appends to `out`, byte by byte, so a multi-byte character becomes several escapes: "é" is C3 A9
// in UTF-8 and gives "%C3%A9". A space turns into '+', which is why a real plus must become "%2B".
void FormEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A colon can only mean an IPv6 literal here, and that needs brackets to keep its colons apart
// from the port.
std::string HostPort(std::string_view host) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:443", host)
                                                  : fmt::format("{}:443", host);
}

// The guarded dial: the address dialled, and every numeric address just
// before a connection is made to it. The network gate wraps it (transport()).
class GuardedDialer final : public http::Dialer {
 public:
  explicit GuardedDialer(std::string host) : host_(std::move(host)) {}
  base::Result<void> Check(std::string_view network, std::string_view address) override {
    // This stage still sees the name: a transport built for one host refuses to dial any other
    // host or port.
    if (network != "tcp" || address != HostPort(host_)) return Refusal("blocked-address", "dial");
    return base::Ok();
  }
  base::Result<void> Control(std::string_view, std::string_view,
                             const base::netaddr::AddrPort& peer) override {
    // Looks at the numeric peer itself, so the filter also holds for the address really being
    // connected to, not just for the list the resolver hook approved earlier.
    if (peer.port != 443 || !peer.addr.IsValid() ||
        streamio::destfilter::IsBlockedAddr(peer.addr)) {
      return Refusal("blocked-address", "dial");
    }
    return base::Ok();
  }

 private:
  const std::string host_;
};

LookupFunc SystemLookup() {
  return [](const base::Context& ctx, std::string_view,
            std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
    base::dns::Resolver r;
    return r.LookupHost(host, base::dns::Family::kAny, ctx);
  };
}

// The order matters. Refusals made by the hooks pass through unchanged. The contexts come next,
// because a request that was cancelled or ran out of time may surface as some other transport
// error. Only then is the error itself mapped, with "connect" for whatever is left.
base::Error Classify(const base::Error& err, const base::Context& caller,
                     const base::Context& ctx) {
  if (const Error* b = AsError(err)) return base::Error::Of(*b);
  if (ctx.Done() || caller.Done()) {
    if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return Refusal("deadline", "total");
    return Refusal("cancelled");
  }
  if (base::Is(err, http::ErrTLS)) return Refusal("transport", "tls");
  if (base::Is(err, http::ErrHeadersTooLarge)) return Refusal("too-large", "headers");
  // The header timeout equals kTotal, so it is reported as the same deadline.
  if (base::Is(err, http::ErrHeaderTimeout)) return Refusal("deadline", "total");
  return Refusal("transport", "connect");
}

const std::string& UserAgent() {
  static const std::string ua = fmt::format("Sonavel/1 ( {} )", buildinfo::kProductURL);
  return ua;
}

}  // namespace

// ---- rules ----

base::Result<std::string> validateEndpoint(const Endpoint& e) {
  if (e.Method != "GET") return Refusal("policy", "method");
  if (e.Origin.size() > 261 ||
      !Matches(
          R"(^https://([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$)",
          e.Origin)) {
    return Refusal("policy", "origin");
  }
  std::string host = e.Origin.substr(8);
  if (base::netaddr::Addr::Parse(host)) return Refusal("policy", "origin");
  // One to eight segments, each a literal or a whole-segment {name}. A literal starts with a
  // letter or digit, so "." and ".." cannot be declared.
  if (e.Path.size() > 512 ||
      !Matches(R"(^(/([A-Za-z0-9][A-Za-z0-9._~-]{0,63}|\{[a-z][A-Za-z0-9_]{0,31}\})){1,8}$)",
               e.Path)) {
    return Refusal("policy", "path");
  }
  std::vector<std::string> names;
  for (const std::string& seg : Split(e.Path.substr(1), '/')) {
    if (seg.starts_with("{")) names.push_back(seg.substr(1, seg.size() - 2));
  }
  // Sorting puts equal names side by side for adjacent_find. Names must be distinct because
  // requestURL compares the number of filled segments with the number of values given: "/{q}/{q}"
  // would fill two segments from one value.
  std::sort(names.begin(), names.end());
  if (names.size() > 4 || std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return Refusal("policy", "path");
  }
  // An empty kind is accepted and handled like "json" in Do.
  if (!e.Response.empty() && e.Response != "json" && e.Response != "text") {
    return Refusal("policy", "response-kind");
  }
  if (e.Query.size() > 8) return Refusal("policy", "query");
  std::vector<std::string> keys;
  for (const QueryParam& q : e.Query) {
    if (!Matches("^[a-z][A-Za-z0-9_]{0,31}$", q.Key) ||
        std::find(keys.begin(), keys.end(), q.Key) != keys.end() ||
        (q.Type != "string" && q.Type != "country" && q.Type != "integer" &&
         q.Type != "language")) {
      return Refusal("policy", "query");
    }
    keys.push_back(q.Key);
  }
  return host;
}

bool validValue(std::string_view type, std::string_view v) {
  if (type == "string") {
    if (v.empty() || v.size() > 256 || !base::utf8::Valid(v)) return false;
    for (size_t i = 0; i < v.size();) {
      // Checks decoded characters, not bytes: the control character U+0085 is stored as C2 85, and
      // byte 85 may also be part of a harmless letter. Decoding can rely on the validity check
      // above.
      base::utf8::Decoded d = base::utf8::DecodeRune(v.substr(i));
      if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
      i += d.width;
    }
    return true;
  }
  // Eighteen digits always fit in a signed 64-bit integer. Leading zeros are allowed.
  if (type == "integer") return Matches("^-?[0-9]{1,18}$", v);
  if (type == "country") return Matches("^[A-Z]{2}$", v);
  if (type == "language") return Matches("^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$", v);
  return false;
}

base::Result<std::string> requestURL(const std::string& host, const Endpoint& e, const Request& r) {
  std::string path;
  size_t filled = 0;
  for (const std::string& seg : Split(e.Path.substr(1), '/')) {
    path += '/';
    if (!seg.starts_with("{")) {
      path += seg;
      continue;
    }
    auto it = r.Path.find(seg.substr(1, seg.size() - 2));
    // "." and ".." match the character pattern, so they are refused by name; as segments they
    // would change which path is meant.
    if (it == r.Path.end() || it->second == "." || it->second == ".." ||
        !Matches("^[A-Za-z0-9._~-]{1,128}$", it->second)) {
      return Refusal("policy", "path-value");
    }
    path += it->second;
    ++filled;
  }
  // Every placeholder has found its value by now, so a different count means the request carries a
  // value that the path does not use.
  if (filled != r.Path.size()) return Refusal("policy", "path-value");
  if (r.Query.size() > 8) return Refusal("policy", "query");
  std::string query;
  for (const auto& [key, value] : r.Query) {  // a std::map: ascending byte order
    auto decl = std::find_if(e.Query.begin(), e.Query.end(),
                             [&](const QueryParam& q) { return q.Key == key; });
    if (decl == e.Query.end() || !validValue(decl->Type, value)) return Refusal("policy", "query");
    if (!query.empty()) query += '&';
    FormEscape(query, key);
    query += '=';
    FormEscape(query, value);
  }
  std::string url = "https://" + host + path + (query.empty() ? "" : "?" + query);
  // Measured after escaping, where one byte of a value can take three.
  if (url.size() > kMaxURL) return Refusal("policy", "url-size");
  return url;
}

// Accepts the type alone or with charset as its single parameter: 'text/html; charset="UTF-8"'
// passes, while "text/html;" and a second parameter do not. With no charset given the answer is
// still true, and Do checks the body's bytes itself.
bool checkTextContentType(const std::vector<std::string>& values) {
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  size_t semi = v.find(';');
  std::string type = Lower(Trim(v.substr(0, semi)));
  if (type != "text/html" && type != "text/plain") return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = v.substr(semi + 1);
  if (rest.find(';') != std::string_view::npos) return false;
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  if (Lower(Trim(rest.substr(0, eq))) != "charset") return false;
  std::string_view value = Trim(rest.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return Lower(value) == "utf-8";
}

// ---- the broker ----

struct Broker::entry {
  // Shared with running requests, which keep the entry alive after Forget has dropped it from the
  // table.
  std::shared_ptr<http::Transport> t;
  std::mutex mu;
  base::CondVar free;
  int active = 0;  // guarded by mu
};

// The clock is kept by reference, so one passed in the options must outlive the broker.
Broker::Broker(Authorizer& auth, Options opts)
    : auth_(auth),
      opts_(std::move(opts)),
      clock_(opts_.Clock ? *opts_.Clock : base::SystemClock()) {}

std::unique_ptr<Broker> Broker::New(Authorizer& auth, Options opts) {
  // Filled in before construction, because opts_ is const afterwards.
  if (!opts.Resolver) opts.Resolver = SystemLookup();
  return std::unique_ptr<Broker>(new Broker(auth, std::move(opts)));
}

Broker::~Broker() { CloseIdle(); }

// Finds or creates under one lock, so two requests with the same key cannot each build a
// transport.
base::Result<std::shared_ptr<Broker::entry>> Broker::transport(const identity& key,
                                                               const std::string& host) {
  std::scoped_lock lock(mu_);
  if (auto it = transports_.find(key); it != transports_.end()) return it->second;
  // Checked after the lookup: a full table refuses new keys but still serves those it has. Entries
  // leave only through Forget.
  if (transports_.size() >= kMaxTransports) return Refusal("busy", "transports");
  http::TransportOptions o;
  o.schemes = http::Schemes::kHttpsOnly;
  o.proxy = {};
  // The gate checks before anything is resolved, and tracks each connection
  // so that offline mode closes it even while its answer is still coming.
  o.dialer = netgate::Dial(std::make_shared<GuardedDialer>(host));
  LookupFunc lookup = opts_.Resolver;
  base::Clock* clock = &clock_;
  o.resolve = [lookup, clock](
                  const base::Context& ctx,
                  std::string_view h) -> base::Result<std::vector<base::netaddr::Addr>> {
    // Two seconds for the lookup, but never beyond what the request's own context has left.
    auto [limited, cancel] = base::WithTimeout(ctx, *clock, kResolve);
    base::Result<std::vector<base::netaddr::Addr>> addrs = lookup(limited, "ip", h);
    cancel();
    if (!addrs) {
      // Tells the two limits apart: if the request itself has ended, its own error goes back and
      // Classify names it; if only the lookup's two seconds ran out, that is a DNS failure.
      if (ctx.Done()) return ctx.Err();
      return Refusal("dns", "dns");
    }
    if (addrs->empty() || addrs->size() > 16) return Refusal("dns", "dns");
    // One blocked address refuses the whole answer; it is not merely skipped in favour of the
    // others.
    for (const base::netaddr::Addr& a : *addrs) {
      if (streamio::destfilter::IsBlockedAddr(a)) return Refusal("blocked-address", "dns-answer");
    }
    return addrs;
  };
  o.dialTimeout = 10s;  // 5 s to connect and 5 s for the handshake
  o.headerTimeout = kTotal;
  o.maxIdleConns = 2;
  o.idleTimeout = 90s;
  o.maxHeaderBytes = 16384;
  o.tls.caPem = opts_.RootsPEM;
  // HTTP/2 could carry several requests on one connection. Without it each running request needs
  // its own, which lets the count in entry::active limit connections.
  o.http2 = false;
  o.clock = &clock_;
  auto e = std::make_shared<entry>();
  e->t = http::Transport::New(std::move(o));
  netgate::Track(e->t);
  transports_[key] = e;
  return e;
}

base::Result<Response> Broker::Do(const base::Context& ctx, const Principal& p, const Request& r) {
  if (ctx.Done()) {
    return base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? Refusal("deadline", "total")
                                                          : Refusal("cancelled");
  }
  std::optional<Endpoint> e = auth_.Endpoint(ctx, p, r.EndpointID);
  // The authorizer's answer must also carry the id that was asked for.
  if (!e || e->ID != r.EndpointID) return Refusal("permission", "grant");
  SONAVEL_ASSIGN_OR_RETURN(std::string host, validateEndpoint(*e));
  SONAVEL_ASSIGN_OR_RETURN(std::string url, requestURL(host, *e, r));
  // The origin is part of the key because the dialer is bound to one host: an endpoint declared
  // with a new origin gets a new transport.
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<entry> t, transport({p, e->ID, e->Origin}, host));
  // The clock starts before the wait for a slot, so a request that waits 3 s has 7 s left for
  // everything else.
  auto [rctx, cancel] = base::WithTimeout(ctx, clock_, kTotal);
  struct Done {
    base::CancelFunc cancel;
    ~Done() { cancel(); }
  } done{cancel};

  // One connection each: at most four at once per transport.
  {
    std::unique_lock lock(t->mu);
    if (base::Result<void> w = t->free.Wait(rctx, lock, [&] { return t->active < kConnsPerHost; });
        !w) {
      return Classify(w.error(), ctx, rctx);
    }
    ++t->active;
  }
  // Gives the slot back on every return below. Locals are destroyed in reverse order, so the
  // response goes first, then the slot is freed, then the context is cancelled; `t` outlives the
  // raw pointer held here.
  struct Slot {
    entry* e;
    ~Slot() {
      std::scoped_lock lock(e->mu);
      --e->active;
      e->free.NotifyOne();
    }
  } slot{t.get()};

  const bool text = e->Response == "text";
  http::Request req{.method = "GET", .url = url};
  req.headers.Add("Accept", text ? "text/html, text/plain" : "application/json");
  req.headers.Add("Accept-Encoding", "identity");
  req.headers.Add("User-Agent", UserAgent());
  base::Result<http::Response> resp = t->t->RoundTrip(rctx, std::move(req));
  if (!resp) {
    if (base::Is(resp.error(), http::ErrBadURL)) return Refusal("policy", "origin");
    return Classify(resp.error(), ctx, rctx);
  }
  // Covers every 3xx status, 304 included. Other statuses, such as 404 or 500, are returned to the
  // plugin in Status.
  if (resp->status >= 300 && resp->status <= 399) return Refusal("redirect", "redirect");
  std::string enc = resp->headers.Get("Content-Encoding");
  // The request asked for no encoding; an answer encoded anyway is refused and never decoded, so
  // the size limit applies to the very bytes handed over.
  if (!enc.empty() && Lower(enc) != "identity") return Refusal("response", "content-encoding");
  if (text && !checkTextContentType(resp->headers.Values("Content-Type"))) {
    return Refusal("response", "content-type");
  }
  // An announced length over the limit is refused before any of the body is read; the limit given
  // to ReadAll handles the rest. Exactly 131072 bytes is still allowed.
  if (resp->contentLength > kMaxBody) return Refusal("too-large", "body");
  base::Result<std::string> body = resp->body.ReadAll(kMaxBody);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) return Refusal("too-large", "body");
    return Classify(body.error(), ctx, rctx);
  }
  if (static_cast<int64_t>(body->size()) > kMaxBody) return Refusal("too-large", "body");
  if (text && !base::utf8::Valid(*body)) return Refusal("response", "utf8");

  Response out{.Status = resp->status, .Body = std::move(*body)};
  static constexpr std::string_view kKept[] = {
      "Content-Type", "Content-Language", "Cache-Control", "Expires", "Age", "Date",
      "ETag",         "Last-Modified",    "Retry-After"};
  for (std::string_view name : kKept) {
    std::vector<std::string> values = resp->headers.Values(name);
    // Only the first value of a header is kept. An empty one or one over 1024 bytes is left out
    // without failing the request.
    if (values.empty() || values[0].empty() || values[0].size() > 1024) continue;
    out.Header[std::string(name)] = {values[0]};
  }
  return out;
}

void Broker::Forget(const Principal& p) {
  std::scoped_lock lock(mu_);
  for (auto it = transports_.begin(); it != transports_.end();) {
    if (it->first.p == p) {
      it->second->t->CloseIdleConnections();
      // erase returns the next valid iterator, so the loop advances only in the other branch.
      it = transports_.erase(it);
    } else {
      ++it;
    }
  }
}

void Broker::CloseIdle() {
  std::scoped_lock lock(mu_);
  // The entries stay in the table, so Transports() does not change and later requests reuse them.
  for (auto& [key, e] : transports_) e->t->CloseIdleConnections();
}

size_t Broker::Transports() const {
  std::scoped_lock lock(mu_);
  return transports_.size();
}

}  // namespace sonavel::pluginbroker
