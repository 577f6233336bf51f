/*
 * Answers song searches from memory where it can and otherwise from the provider module or over
 * HTTP. A search goes through the caches, then admission, then the module; HTTP is used only when
 * the module did not handle the request. Both paths store hits and misses under the same key, and
 * both start the cool-down on a 403 or 429. Lookups share the admission step but skip the caches.
 */
#include "artwork/itunes.h"

#include "base/http/message.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/url/url.h"

namespace sonavel::artwork {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHitLife = 24h * 30, kMissLife = 24h, kCoolDown = 60s;
constexpr int64_t kAnswerCap = 1 << 20;

std::string_view Trim(std::string_view s) { return base::unicode::TrimWhiteSpace(s); }

// The request paths appended later begin with "/", so a slash left here would be doubled.
std::string TrimBase(std::string b) {
  while (b.ends_with('/')) b.pop_back();
  return b;
}

// Reaches exactly the Search API's host, whatever base it is given: a base
// elsewhere needs a fetcher of its own.
Fetcher DefaultFetcher() {
  std::string host;
  if (auto u = base::url::Parse(kITunesBase)) host = u->Hostname();
  return NewFetcher({.Timeout = 6s, .AllowHost = [host](std::string_view h) { return h == host; }});
}

bool isTimeout(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::http::ErrTimeout);
}

}  // namespace

bool coverHostOK(std::string_view host) { return lookup::CoverHostOK(host); }

// The clock and the text comparison are held by reference and must outlive this object. Each
// cached answer is stored with a weight of 1, against limits of 512 for hits and 2048 for misses.
ITunes::ITunes(ITunesConfig c)
    : base_(TrimBase(c.Base.empty() ? std::string(kITunesBase) : std::move(c.Base))),
      f_(c.Fetcher ? std::move(*c.Fetcher) : DefaultFetcher()),
      now_(c.Clock ? *c.Clock : base::SystemClock()),
      lim_(20, 3s, now_),
      hostOK_(c.HostOK ? std::move(c.HostOK) : lookup::HostTest(coverHostOK)),
      remote_(c.Remote),
      tm_(c.Text ? *c.Text : lookup::DefaultTextMatch()),
      pos_(512, now_),
      neg_(2048, now_) {}

// The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
// "c" and "a" with "bc".
std::string ITunes::Key(std::string_view artist, std::string_view title) const {
  return tm_.MatchKey(Trim(artist)) + "\x1f" + tm_.MatchKey(Trim(title));
}

void ITunes::ClearCache() {
  pos_.Clear();
  neg_.Clear();
}

base::Result<void> ITunes::admit() {
  std::scoped_lock lock(mu_);
  // Tested before the limiter, so a request refused during the cool-down uses up none of the
  // budget.
  if (now_.Monotonic() < coolEnd_) return ErrRateLimited;
  if (!lim_.Allow()) return ErrRateLimited;
  return base::Ok();
}

// Takes `mu_` itself, so it must not be called with the lock held. A further refusal starts the 60
// s afresh.
void ITunes::cool() {
  std::scoped_lock lock(mu_);
  coolEnd_ = now_.Monotonic() + kCoolDown;
}

base::Result<lookup::ITunesResponse> ITunes::get(const base::Context& ctx,
                                                 const std::string& address) {
  lookup::ITunesResponse doc;
  auto r = f_.GetJSONLimit(ctx, address, doc, kAnswerCap);
  // Retried only while the caller still waits; the document is cleared so nothing from the first
  // try remains. The retry does not pass through admit again.
  if (!r && !ctx.Done() && isTimeout(r.error())) {
    doc = {};
    r = f_.GetJSONLimit(ctx, address, doc, kAnswerCap);
  }
  if (r) return doc;
  if (int code = StatusOf(r.error()); code == 403 || code == 429) {
    cool();
    return base::Errorf("{}: HTTP {}", ErrRateLimited, code);
  }
  return r.error();
}

base::Result<lookup::Match> ITunes::Search(const base::Context& ctx, std::string_view artist,
                                           std::string_view title) {
  artist = Trim(artist);
  title = Trim(title);
  if (artist.empty() || title.empty()) return ErrNoCover;
  const std::string key = Key(artist, title);
  // Both caches come before admit, so remembered answers cost no budget and still work during a
  // cool-down.
  if (auto hit = pos_.Get(key)) return *hit;
  if (neg_.Get(key)) return ErrNoCover;
  SONAVEL_RETURN_IF_ERROR(admit());

  Invocation inv = invokeRemote(
      ctx, remote_,
      {{"op", "itunes.search"}, {"artist", std::string(artist)}, {"title", std::string(title)}});
  if (inv.handled) return finishSearch(key, artist, title, inv);

  base::url::Values q;
  q.Add("entity", "song");
  q.Add("limit", "5");
  q.Add("media", "music");
  q.Add("term", std::string(artist) + " " + std::string(title));
  SONAVEL_ASSIGN_OR_RETURN(lookup::ITunesResponse doc, get(ctx, base_ + "/search?" + q.Encode()));
  if (auto m = doc.Pick(artist, title, hostOK_, tm_)) {
    pos_.Put(key, *m, 1, kHitLife);
    return *m;
  }
  // Reached only after a readable answer without an acceptable song. Failures have returned
  // earlier and are not remembered as misses.
  neg_.Put(key, {}, 1, kMissLife);
  return ErrNoCover;
}

base::Result<lookup::Match> ITunes::Lookup(const base::Context& ctx, int64_t trackID) {
  if (trackID <= 0) return ErrNoCover;
  SONAVEL_RETURN_IF_ERROR(admit());
  Invocation inv =
      invokeRemote(ctx, remote_, {{"op", "itunes.lookup"}, {"id", std::to_string(trackID)}});
  if (inv.handled) return finishLookup(trackID, inv);

  base::url::Values q;
  q.Add("entity", "song");
  q.Add("id", std::to_string(trackID));
  SONAVEL_ASSIGN_OR_RETURN(lookup::ITunesResponse doc, get(ctx, base_ + "/lookup?" + q.Encode()));
  if (auto m = doc.Find(trackID, hostOK_)) return *m;
  return ErrNoCover;
}

// ---- the provider-module path ----

base::Error ITunes::failure(const remoteAnswer& a) {
  return answerFailure(a, [this](int code) {
    if (code != 403 && code != 429) return false;
    cool();
    return true;
  });
}

// Rebuilds the match from the module's fields instead of passing them on. `wanted` above 0 means a
// lookup, where the identifier must agree; 0 means a search, where the names are judged.
base::Result<lookup::Match> ITunes::match(std::string_view artist, std::string_view title,
                                          int64_t wanted, const remoteAnswer& a) const {
  auto id = canonicalID(a.trackId);
  if (!id || (wanted > 0 && *id != wanted)) return ErrProviderResultRejected;
  const std::string& cover = a.fallbackURL.empty() ? a.artworkURL : a.fallbackURL;
  auto m = lookup::BuildITunes(*id, a.artist, a.title, a.album, cover, a.storeURL, hostOK_);
  if (!m) return ErrProviderResultRejected;
  // The module's pair must be exactly the rewrite made here.
  if (!a.fallbackURL.empty() && (m->ArtworkURL != a.artworkURL || m->FallbackURL != a.fallbackURL))
    return ErrProviderResultRejected;
  if (wanted > 0) return *m;
  // The weaker side decides: 0.95 for the artist and 0.80 for the title give 0.80, which is
  // refused.
  double score = std::min(tm_.Similarity(artist, m->Artist), tm_.Similarity(title, m->Title));
  if (score < 0.85) return ErrProviderResultRejected;
  m->Confidence = score;
  return *m;
}

base::Result<lookup::Match> ITunes::finishSearch(const std::string& key, std::string_view artist,
                                                 std::string_view title, const Invocation& inv) {
  if (inv.err) return inv.err;
  if (base::Error e = failure(inv.answer)) return e;
  if (inv.answer.status == "not_found") {
    neg_.Put(key, {}, 1, kMissLife);
    return ErrNoCover;
  }
  SONAVEL_ASSIGN_OR_RETURN(lookup::Match m, match(artist, title, 0, inv.answer));
  pos_.Put(key, m, 1, kHitLife);
  return m;
}

base::Result<lookup::Match> ITunes::finishLookup(int64_t wanted, const Invocation& inv) {
  if (inv.err) return inv.err;
  if (base::Error e = failure(inv.answer)) return e;
  if (inv.answer.status == "not_found") return ErrNoCover;
  // The empty names are never compared: Lookup has already refused identifiers below 1, so match
  // returns before scoring.
  return match("", "", wanted, inv.answer);
}

}  // namespace sonavel::artwork
