// The match proxy: an optional helper of the cover finder that asks the
// product's service API to normalise a stream's artist and title and to
// name the iTunes track that goes with them. The program configures none;
// tests and future configurations do.
//
//   artwork::Proxy proxy({.Base = std::string(buildinfo::kServiceOrigin)});
//   artwork::ProxyResult r = proxy.Match(ctx, "artist", "title");
//   if (!r.Err) lookup(r.Match.TrackID);
//   else if (base::Is(r.Err, ErrNoCover)) search(r.Match.NormArtist, r.Match.NormTitle);
//
// Thread safety: Match may run on several tasks at once.
#pragma once

#include <optional>
#include <string>

#include "artwork/errors.h"
#include "artwork/fetcher.h"
#include "artwork/lookup/itunes.h"
#include "artwork/remote.h"

namespace sonavel::artwork {

struct ProxyMatch {
  std::string NormArtist, NormTitle;
  int64_t TrackID = 0;
  std::string ArtworkURL;
  double Confidence = 0;
};

// A match, or a failure that may still carry the normalised names (with
// ErrNoCover).
struct ProxyResult {
  ProxyMatch Match;
  base::Error Err;
};

struct ProxyConfig {
  std::string Base;                         // the service API; empty: kServiceAPI
  std::optional<artwork::Fetcher> Fetcher;  // absent: 3 s, only the service API's host
  lookup::HostTest HostOK;                  // cover hosts; empty: the iTunes image domain
  artwork::Remote* Remote = nullptr;        // the provider-module path; may be null
};

class Proxy {
 public:
  explicit Proxy(ProxyConfig config = {});

  // Errors (in Err): ErrRateLimited (429), ErrNoCover (400, or no usable
  // match: then with the names), ErrProxyUnavailable joined with the cause.
  ProxyResult Match(const base::Context& ctx, std::string_view artist, std::string_view title);

 private:
  const std::string base_;
  const Fetcher f_;
  const lookup::HostTest hostOK_;
  artwork::Remote* const remote_;
};

// The reading of a module's answer to "proxy.match".
ProxyResult proxyResult(const base::Error& invocationErr, const remoteAnswer& a,
                        const lookup::HostTest& hostOK);

}  // namespace sonavel::artwork
