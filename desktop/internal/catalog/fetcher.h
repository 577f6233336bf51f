// The installer's network side: HTTPS only, a capped manifest read, a
// redirect policy and a time limit.
//
//   auto f = std::make_shared<HTTPFetcher>(origin + "/v1/catalog/manifest");
//   f->Client = transport;            // optional: http::DefaultTransport()
//
// Redirects are followed hop by hop: one to an address whose scheme is not
// https fails with ErrRedirectNotHTTPS; after five requests (the first and
// four redirects) the next redirect fails with ErrTooManyRedirects. Each
// request, its redirects and its whole body share one time limit (300 s by
// default) on `Clock`.
//
// Threads: a fetcher may be used from any thread; it keeps no state
// between calls. Its fields are set before it is shared.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http/transport.h"
#include "catalog/installer.h"

namespace sonavel::catalog {

inline const base::ErrorId ErrRedirectNotHTTPS{"redirect to a non-HTTPS URL"};
inline const base::ErrorId ErrTooManyRedirects{"too many redirects"};

class HTTPFetcher final : public Fetcher {
 public:
  explicit HTTPFetcher(std::string manifestURL) : ManifestURL(std::move(manifestURL)) {}

  std::string ManifestURL;
  // The client; null: http::DefaultTransport(), which the network gate
  // guards in the program.
  std::shared_ptr<base::http::RoundTripper> Client;
  // The limit for one request, redirects and body included.
  base::Duration Timeout = std::chrono::seconds(300);
  // The clock of the limit; null: the system clock.
  base::Clock* Clock = nullptr;

  // At most 65536 bytes of the manifest. Errors: "catalog: %q is not an
  // HTTPS URL", "catalog: <host>: HTTP <status>", the client's and the
  // redirect policy's errors, Failure "too-large" "manifest is longer than
  // 65536 bytes".
  base::Result<std::string> Manifest(const base::Context& ctx) override;
  // The response body as the stream. Errors: as Manifest, without the cap.
  base::Result<std::unique_ptr<base::compress::ByteSource>> Snapshot(const base::Context& ctx,
                                                                     std::string_view url) override;
};

// The catalog service's manifest address: its origin and
// "/v1/catalog/manifest". The origin is the build setting
// SONAVEL_CATALOG_ORIGIN, or the environment variable of that name when it
// holds an https origin (scheme, host, optional port, nothing else); any
// other value is ignored. Manifests are signed, so the origin decides only
// where they come from, never whether they are trusted.
std::string DefaultManifestURL();
// The same rule with the environment's value given (null: unset).
std::string manifestURLFor(const char* envOrigin);

}  // namespace sonavel::catalog
