/*
 * Sends one JSON request per call to the service's feed address and returns the raw answer text,
 * leaving the decoding to the caller. The address is worked out once, when NewHTTPRemote builds
 * the object, while the token is asked for in Post and not stored. Failures come back as distinct
 * errors, so a caller can tell a refused token, a server without a feed and a failed exchange
 * apart.
 */
#include <chrono>

#include "base/http/message.h"
#include "discoverfeed/wire.h"

namespace sonavel::discoverfeed {

namespace http = base::http;

namespace {
constexpr base::Duration kExchangeLimit = std::chrono::seconds(30);
}  // namespace

base::Result<std::string> endpointOf(std::string_view apiBase, std::string_view path) {
  auto u = base::url::Parse(apiBase);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return ErrBaseNotHTTPS;
  // Built from an empty URL, so a query or fragment of the base is dropped.
  base::url::URL e;
  e.scheme = u->scheme;
  e.host = u->host;
  e.authority = true;
  // Trailing slashes go first, so a base path "/api/" and "/v1/discover/feed" join as
  // "/api/v1/discover/feed".
  std::string_view p = u->path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  e.path = std::string(p) + std::string(path);
  return e.String();
}

HTTPRemote::HTTPRemote(base::url::URL base, std::shared_ptr<http::RoundTripper> transport,
                       std::string userAgent, TokenSource token, RejectFunc reject,
                       base::Clock& clock)
    : endpoint_(base.String()),
      transport_(std::move(transport)),
      userAgent_(std::move(userAgent)),
      token_(std::move(token)),
      reject_(std::move(reject)),
      clock_(clock) {}

base::Result<std::shared_ptr<HTTPRemote>> NewHTTPRemote(
    std::string_view apiBase, std::shared_ptr<http::RoundTripper> transport, std::string userAgent,
    TokenSource token, RejectFunc reject, base::Clock* clock) {
  SONAVEL_ASSIGN_OR_RETURN(std::string endpoint, endpointOf(apiBase, "/v1/discover/feed"));
  SONAVEL_ASSIGN_OR_RETURN(base::url::URL u, base::url::Parse(endpoint));
  if (!transport) transport = http::DefaultTransport();
  return std::make_shared<HTTPRemote>(std::move(u), std::move(transport), std::move(userAgent),
                                      std::move(token), std::move(reject),
                                      clock ? *clock : base::SystemClock());
}

base::Result<std::string> HTTPRemote::Post(const base::Context& ctx, std::string_view body) {
  if (!token_) return ErrTokenRefused;
  base::Result<base::Secret> token = token_(ctx);
  // A failing source and an empty token end here too, before a request exists, so nothing is sent
  // without a token.
  if (!token || token->Reveal().empty()) return ErrTokenRefused;

  http::Request req{.method = "POST", .url = endpoint_, .body = std::string(body)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  std::string bearer = "Bearer " + std::string(token->Reveal());
  req.headers.Set("Authorization", bearer);
  base::SecureWipe(bearer);
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);

  // The limit covers reading the body as well, so on an answer cancel() has to wait until the body
  // is read and closed.
  auto [c, cancel] = base::WithTimeout(ctx, clock_, kExchangeLimit);
  base::Result<http::Response> resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    // Asks the caller's ctx, not the derived c: a caller's cancel gives its own error, while
    // running out of the 30 seconds counts as ErrTransport.
    if (ctx.Done()) return ctx.Err();
    return ErrTransport;
  }
  const int status = resp->status;
  base::Result<std::string> out = std::string();
  if (status == 200) {
    auto all = resp->body.ReadAll(static_cast<int64_t>(kMaxAnswer));
    if (all) {
      out = std::move(*all);
    } else if (base::Is(all.error(), http::ErrBodyTooLarge)) {
      out = base::Error(ErrTooLarge);
    } else {
      out = base::Error(ErrRead);
    }
  } else if (status == 404) {
    out = base::Error(ErrNoServerFeed);
  } else if (status == 401) {
    // Passes on the very token that was sent, so the receiver knows which one the service refused.
    if (reject_) reject_(token->Reveal());
    out = base::Error(ErrTokenRefused);
  } else {
    // Redirects end here as well: a 302 is reported as a status, not followed.
    out = base::Errorf("{} {}", ErrStatus, status);
  }
  resp->body.Close();
  cancel();
  return out;
}

}  // namespace sonavel::discoverfeed
