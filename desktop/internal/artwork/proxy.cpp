/*
 * Gets normalised names and an iTunes track for a stream's artist and title by one of two paths
 * that end in the same ProxyResult. Match first offers the request to the provider module through
 * invokeRemote. If that handles it, proxyResult reads the answer, and HTTP is not tried even when
 * the answer is a failure. Otherwise Match sends a GET to the service API and reads the JSON with
 * DecodeLenient. Both paths put the cover address through UsableCover with the same host test.
 */
#include "artwork/proxy.h"

#include <charconv>

#include "artwork/logos.h"
#include "base/json/decode.h"
#include "base/unicode/case.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace sonavel::artwork {

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

struct proxyResponse {
  int64_t schemaVersion = 0;
  std::string artist, title;  // "normalized"
  bool hasMatch = false;
  int64_t itunesTrackID = 0;
  std::string artworkURL;
  double confidence = 0;
};

// The address must parse, use https, have no user part and name a host that `ok` accepts. An http
// address is refused even on an accepted host.
bool UsableCover(std::string_view address, const lookup::HostTest& ok) {
  auto u = base::url::Parse(address);
  return u && u->scheme == "https" && !u->user && ok(u->Hostname());
}

// Joining keeps both errors findable: base::Is matches ErrProxyUnavailable as well as the cause,
// and StatusOf still finds an HTTP code inside.
base::Error Unavailable(base::Error cause) {
  return base::JoinLines({base::Error(ErrProxyUnavailable), std::move(cause)});
}

// The limit counts bytes, not characters. An empty name passes.
bool Name(std::string_view s) { return base::utf8::Valid(s) && s.size() <= 1024; }

base::Result<void> DecodeLenient(json::Value v, proxyResponse& out) {
  json::ObjectReader r(v, LenientRead());
  r.Optional("schemaVersion", out.schemaVersion);
  r.OptionalObject("normalized", [&](json::ObjectReader& n) {
    n.Optional("artist", out.artist).Optional("title", out.title);
  });
  out.hasMatch = r.OptionalObject("match", [&](json::ObjectReader& m) {
    m.Optional("itunesTrackID", out.itunesTrackID)
        .Optional("artworkURL", out.artworkURL)
        .Optional("confidence", out.confidence);
  });
  return r.Finish();
}

}  // namespace

Proxy::Proxy(ProxyConfig c)
    : base_(c.Base.empty() ? std::string(kServiceAPI) : std::move(c.Base)),
      f_(c.Fetcher ? std::move(*c.Fetcher) : logoFetcher(base_)),
      hostOK_(c.HostOK ? std::move(c.HostOK) : lookup::HostTest(lookup::CoverHostOK)),
      remote_(c.Remote) {}

ProxyResult Proxy::Match(const base::Context& ctx, std::string_view artist,
                         std::string_view title) {
  Invocation inv = invokeRemote(
      ctx, remote_,
      {{"op", "proxy.match"}, {"artist", std::string(artist)}, {"title", std::string(title)}});
  if (inv.handled) return proxyResult(inv.err, inv.answer, hostOK_);

  base::url::Values q;
  q.Add("artist", std::string(artist));
  q.Add("title", std::string(title));
  proxyResponse doc;
  auto r = f_.GetJSONLimit(ctx, base_ + "/v1/artwork/match?" + q.EncodeInOrder(), doc, 1 << 20);
  if (!r) {
    int code = StatusOf(r.error());
    if (code == 429) return {.Err = ErrRateLimited};
    if (code == 400) return {.Err = ErrNoCover};
    return {.Err = Unavailable(r.error())};
  }
  // An answer without "schemaVersion" leaves the field at 0 and is refused here too.
  if (doc.schemaVersion != 1) return {.Err = ErrProxyUnavailable};
  ProxyMatch m{doc.artist, doc.title};
  if (doc.hasMatch && doc.itunesTrackID > 0 && UsableCover(doc.artworkURL, hostOK_)) {
    m.TrackID = doc.itunesTrackID;
    m.ArtworkURL = doc.artworkURL;
    m.Confidence = doc.confidence;
    return {.Match = m};
  }
  // Track 0 or a refused cover address still returns the names, so the caller can search with
  // them.
  return {.Match = m, .Err = ErrNoCover};
}

ProxyResult proxyResult(const base::Error& invocationErr, const remoteAnswer& a,
                        const lookup::HostTest& hostOK) {
  if (invocationErr) return {.Err = Unavailable(invocationErr)};
  if (a.status == "http") {
    if (!a.code) return {.Err = Unavailable(ErrProviderResultRejected)};
    if (*a.code == 400) return {.Err = ErrNoCover};
    if (*a.code == 429) return {.Err = ErrRateLimited};
    return {.Err = Unavailable(NewStatusError(int(*a.code)))};
  }
  if (a.status != "found" && a.status != "not_found") {
    return {.Err = Unavailable(ErrProviderResultRejected)};
  }
  if (!Name(a.normArtist) || !Name(a.normTitle)) {
    return {.Err = Unavailable(ErrProviderResultRejected)};
  }
  ProxyMatch m{a.normArtist, a.normTitle};
  if (a.status == "not_found") return {.Match = m, .Err = ErrNoCover};
  auto id = canonicalInt(a.trackId);
  auto confidence = decimalNumber(a.confidence);
  // A malformed number rejects the whole answer, while a well-formed "0" only means no cover: "09"
  // ends here, "0" at the last return.
  if (!id || !confidence) return {.Err = Unavailable(ErrProviderResultRejected)};
  if (*id > 0 && UsableCover(a.artworkURL, hostOK)) {
    m.TrackID = *id;
    m.ArtworkURL = a.artworkURL;
    m.Confidence = *confidence;
    return {.Match = m};
  }
  return {.Match = m, .Err = ErrNoCover};
}

}  // namespace sonavel::artwork
