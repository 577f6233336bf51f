// Counted requests: the redirect policy applied hop by hop, the connect
// time-out, the response status test, and document reading.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "diag/redact.h"
#include "streamio/internal.h"

namespace sonavel::streamio::internal {

namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxDocument = 1 << 20;

// Exchange follows these only with a Location header; without one the response is returned as it
// is, and Connect turns its status into an HTTPError.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The http client's request error with the address redacted: its text names
// the request URL, which may carry credentials or query secrets.
base::Error Redacted(const base::Error& err, const url::URL& u) {
  auto causes = err.Causes();
  base::Error inner = causes.size() == 1 ? causes[0] : err;
  return http::RequestError("GET", diag::RedactURL(u.String()), inner);
}

}  // namespace

// The caller's fields go in first and the Set calls come after, so they cannot replace
// Icy-MetaData, User-Agent or the Basic value. Episode requests get neither the caller's fields
// nor the Basic pair.
http::Headers Walker::Headers(const url::URL& u, const HopSpec& spec) const {
  http::Headers h;
  if (!spec.episode) {
    if (IsOrigin(u)) {
      for (const http::HeaderField& f : o_.Header.Fields()) h.Del(f.name);
      for (const http::HeaderField& f : o_.Header.Fields()) h.Add(f.name, f.value);
    }
    if (o_.Basic) {
      h.Del("Authorization");
      if (IsOrigin(u)) {
        h.Set("Authorization",
              "Basic " + base::Base64Encode(o_.Basic->User + ":" + o_.Basic->Password));
      }
    }
    h.Set("Icy-MetaData", "1");
  }
  h.Set("User-Agent", std::string(kUserAgent));
  if (spec.episode) {
    // Sent even for offset 0, as "bytes=0-", which is why Connect accepts 206 for episodes. With
    // If-Range, a server whose copy has changed answers 200 with the whole body instead of a part.
    h.Set("Range", fmt::format("bytes={}-", spec.offset));
    if (!spec.validator.empty()) h.Set("If-Range", spec.validator);
  }
  return h;
}

base::Result<void> Walker::CheckRedirect(url::URL& next, http::Headers& h,
                                         const std::vector<url::URL>& via) const {
  // via already holds the hop that has just answered, so its size is the number of redirects so
  // far: 10 passes and the 11th is refused.
  if (via.size() > size_t(kMaxRedirects)) {
    return base::Errorf("{}: more than {}", media::ErrRedirectRefused, kMaxRedirects);
  }
  if (next.scheme != "http" && next.scheme != "https") {
    return base::Errorf("{}: scheme {}", media::ErrRedirectRefused, base::Q(next.scheme, 16));
  }
  // One https hop anywhere in the chain rules out http from then on, unless allowDowngrade is set.
  if (!t_.allowDowngrade && next.scheme == "http" &&
      std::any_of(via.begin(), via.end(), [](const url::URL& v) { return v.scheme == "https"; })) {
    return base::Errorf("{}: https to http", media::ErrRedirectRefused);
  }
  h.Del("Referer");
  if (o_.Basic) next.user.reset();
  // Leaving the origin is remembered through via: a chain that goes to another host and back still
  // loses its credentials on the return.
  bool left = !IsOrigin(next) ||
              std::any_of(via.begin(), via.end(), [&](const url::URL& v) { return !IsOrigin(v); });
  if (left) {
    h.Del("Authorization");
    h.Del("Cookie");
    h.Del("Proxy-Authorization");
    next.user.reset();
  }
  if (!IsOrigin(next)) {
    for (const http::HeaderField& f : o_.Header.Fields()) h.Del(f.name);
  }
  return base::Ok();
}

// via grows by one on each pass, so the limit in CheckRedirect ends the loop after at most 11
// calls of RoundTrip.
base::Result<Hop> Walker::Exchange(const base::Context& ctx, url::URL u, const HopSpec& spec) {
  const url::URL first = u;
  const http::Headers initial = Headers(u, spec);
  http::Headers headers = initial;
  std::vector<url::URL> via;
  for (;;) {
    http::Request req{.method = "GET", .url = u.String(), .headers = headers};
    auto resp = client_->RoundTrip(ctx, std::move(req));
    if (!resp) {
      // An ICY status line reaches this point as a client error, and Fallback then takes over with
      // the current hop's address and headers. A context that is already done skips this, so its
      // error is returned instead.
      if (!spec.episode && base::Is(resp.error(), http::ErrICYStatusLine) && !ctx.Done()) {
        SONAVEL_ASSIGN_OR_RETURN(Hop h, Fallback(ctx, u, first, headers));
        h.redirects = int(via.size());
        return h;
      }
      // The client builds the request from the address; an address it
      // cannot send (a host with no ASCII form) never will be: no retry.
      if (base::Is(resp.error(), http::ErrBadURL)) {
        return base::Errorf("{}: {}", media::ErrInvalidURL, Redacted(resp.error(), u));
      }
      return Redacted(resp.error(), u);
    }
    std::string location = resp->headers.Get("Location");
    if (IsRedirect(resp->status) && !location.empty()) {
      resp->body.Close();
      auto next = u.Resolve(location);
      if (!next) return base::Errorf("{}: bad Location header", media::ErrRedirectRefused);
      via.push_back(u);
      // Each hop starts again from the initial headers, and CheckRedirect strips them according to
      // the whole chain. That is why u must be in via before the call.
      headers = initial;
      SONAVEL_RETURN_IF_ERROR(CheckRedirect(*next, headers, via));
      u = *std::move(next);
      continue;
    }
    Hop h;
    h.status = resp->status;
    h.headers = std::move(resp->headers);
    h.contentLength = resp->contentLength;
    h.body = std::make_unique<HTTPBody>(std::move(resp->body));
    h.finalURL = u;
    h.redirects = int(via.size());
    return h;
  }
}

// One timer spans the whole Exchange, redirects included, rather than each hop. On success the hop
// takes cancel with it, since its body is still read under cctx; on each failure path cancel is
// called here.
base::Result<Hop> Walker::Connect(const base::Context& ctx, const url::URL& u,
                                  const HopSpec& spec) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Timer timer = t_.clock->AfterFunc(o_.ConnectTimeout, [fired, cancel = cancel] {
    fired->store(true);
    cancel();
  });
  base::Result<Hop> r = Exchange(cctx, u, spec);
  bool stopped = timer.Stop();
  // A timer that could not be stopped has cancelled cctx or is about to, so even a good response
  // is dropped. The caller's own cancellation is reported ahead of the time-out.
  if (!stopped || fired->load()) {
    if (r) r->body.reset();
    cancel();
    if (ctx.Done()) return ctx.Err();
    return media::ErrConnectTimeout;
  }
  if (!r) {
    cancel();
    if (ctx.Done()) return ctx.Err();
    return r.error();
  }
  bool ok = r->status == 200 || (spec.episode && r->status == 206);
  if (!ok) {
    int status = r->status;
    r->body.reset();
    cancel();
    return media::MakeHTTPError(status);
  }
  r->cancel = cancel;
  return r;
}

base::Result<std::string> Walker::ReadDoc(io::Reader& r, const base::CancelFunc& cancel) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Timer timer = t_.clock->AfterFunc(t_.docTimeout, [fired, cancel] {
    fired->store(true);
    cancel();
  });
  std::string doc;
  std::array<std::byte, 16 << 10> buf;
  base::Error err;
  for (;;) {
    io::ReadResult res = r.Read(buf);
    // Bytes are kept before the error is looked at, since one read can bring both. The size is
    // tested after the append, so a document of exactly 1048576 bytes passes.
    doc.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (doc.size() > kMaxDocument) {
      err = media::Derived(media::errDocumentTooLarge);
      break;
    }
    if (res.err) {
      // The flag tells a read ended by this timer from other failures. An end of file counts as
      // success even if the timer has just fired.
      if (!io::IsEOF(res.err))
        err = fired->load() ? media::Derived(media::errDocumentTimeout) : res.err;
      break;
    }
  }
  timer.Stop();
  if (err) return err;
  return doc;
}

}  // namespace sonavel::streamio::internal
