/*
 * Fetches the catalog manifest and snapshot over HTTPS and works out the manifest address.
 * Manifest and Snapshot both go through Get, which checks the address, follows redirects itself
 * and hands back a BodyStream for a 200 response. The time limit started in Get passes to that
 * stream, so it also covers the reading of the body; Manifest drains the stream under a size cap,
 * while Snapshot leaves the reading to its caller.
 */
#include "catalog/fetcher.h"

#include <cstdlib>

#include "base/format.h"
#include "base/http/message.h"
#include "base/url/url.h"
#include "catalog/failure.h"

namespace sonavel::catalog {
namespace {

namespace http = base::http;
namespace url = base::url;

constexpr int kMaxRequests = 5;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A response whose body is read under the request's own time limit, which
// ends when the stream goes.
class BodyStream final : public base::compress::ByteSource {
 public:
  BodyStream(http::Response resp, base::CancelFunc cancel)
      : resp_(std::move(resp)), cancel_(std::move(cancel)) {}
  ~BodyStream() override {
    // The body is closed before its context is cancelled, and the cancel function must run here
    // because Get does not call it on success.
    resp_.body.Close();
    cancel_();
  }
  base::Result<size_t> Read(std::span<char> out) override { return resp_.body.Read(out); }

 private:
  http::Response resp_;
  base::CancelFunc cancel_;
};

base::Result<url::URL> HTTPSURL(std::string_view address) {
  auto u = url::Parse(address);
  if (!u || u->scheme != "https" || u->host.empty()) {
    return base::Error::New(fmt::format("catalog: {} is not an HTTPS URL", base::Q(address)));
  }
  return std::move(*u);
}

base::Result<std::unique_ptr<BodyStream>> Get(const HTTPFetcher& f, const base::Context& parent,
                                              std::string_view address) {
  SONAVEL_ASSIGN_OR_RETURN(url::URL target, HTTPSURL(address));
  std::shared_ptr<http::RoundTripper> client = f.Client ? f.Client : http::DefaultTransport();
  base::Clock& clock = f.Clock != nullptr ? *f.Clock : base::SystemClock();
  // Created once, outside the loop, so all hops draw on the same limit instead of each starting a
  // new one.
  auto [ctx, cancel] = base::WithTimeout(parent, clock, f.Timeout);
  std::string current = target.String();
  for (int requests = 1;; ++requests) {
    auto resp = client->RoundTrip(ctx, http::Request{.url = current});
    if (!resp) {
      cancel();
      return resp.error();
    }
    // A redirect status without a Location header falls through to the plain HTTP status error
    // below.
    if (IsRedirect(resp->status) && resp->headers.Has("Location")) {
      resp->body.Close();
      SONAVEL_ASSIGN_OR_RETURN(url::URL here, url::Parse(current));
      // Location may be relative, so it is resolved against the address of the current hop, not
      // the first one.
      auto next = here.Resolve(resp->headers.Get("Location"));
      if (!next) {
        cancel();
        return http::RequestError("GET", current, next.error());
      }
      std::string nextText = next->String();
      base::Error refused;
      // The scheme is checked before the count, so a fifth response that redirects to http reports
      // ErrRedirectNotHTTPS. With an https target, requests is 5 there and ErrTooManyRedirects
      // stops a sixth request.
      if (next->scheme != "https")
        refused = ErrRedirectNotHTTPS;
      else if (requests >= kMaxRequests)
        refused = ErrTooManyRedirects;
      if (refused) {
        cancel();
        return http::RequestError("GET", nextText, refused);
      }
      current = std::move(nextText);
      continue;
    }
    if (resp->status != 200) {
      resp->body.Close();
      cancel();
      SONAVEL_ASSIGN_OR_RETURN(url::URL here, url::Parse(current));
      return base::Error::New(fmt::format("catalog: {}: HTTP {}", here.host, resp->status));
    }
    return std::make_unique<BodyStream>(std::move(*resp), cancel);
  }
}

}  // namespace

base::Result<std::string> HTTPFetcher::Manifest(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(auto body, Get(*this, ctx, ManifestURL));
  std::string out;
  char buf[16384];
  while (out.size() <= kMaxManifestBytes) {
    // Asks for up to one byte beyond the cap, which tells a manifest of exactly 65536 bytes from a
    // longer one. At 65536 bytes read, want is 1: a read of 0 returns the text, and one more byte
    // ends the loop with "too-large".
    size_t want = std::min(sizeof(buf), kMaxManifestBytes + 1 - out.size());
    SONAVEL_ASSIGN_OR_RETURN(size_t n, body->Read(std::span<char>(buf, want)));
    if (n == 0) return out;
    out.append(buf, n);
  }
  return fail("too-large", "manifest is longer than {} bytes", kMaxManifestBytes);
}

base::Result<std::unique_ptr<base::compress::ByteSource>> HTTPFetcher::Snapshot(
    const base::Context& ctx, std::string_view address) {
  SONAVEL_ASSIGN_OR_RETURN(auto body, Get(*this, ctx, address));
  return std::unique_ptr<base::compress::ByteSource>(std::move(body));
}

std::string manifestURLFor(const char* envOrigin) {
  std::string origin = SONAVEL_CATALOG_ORIGIN;
  if (envOrigin != nullptr) {
    auto u = url::Parse(envOrigin);
    // The manifest path is appended directly to the origin, so a value that carries a path, query
    // or fragment of its own would give a wrong address.
    if (u && u->scheme == "https" && !u->host.empty() && u->path.empty() && u->rawQuery.empty() &&
        u->fragment.empty() && !u->user) {
      origin = envOrigin;
    }
  }
  return origin + "/v1/catalog/manifest";
}

std::string DefaultManifestURL() { return manifestURLFor(std::getenv("SONAVEL_CATALOG_ORIGIN")); }

}  // namespace sonavel::catalog
