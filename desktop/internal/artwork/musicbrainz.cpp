/*
 * Looks up a cover match for an artist and title, with caching and request pacing. Search consults
 * the two caches, then runs query for each title variant until one matches. Each query passes
 * admit, then goes to the remote module or, if that does not handle it, to the web service. Both
 * routes start the shared cool-down on 503 or 429 and report a plain miss as ErrNoCover, which is
 * what lets Search go on to the next variant.
 */
#include "artwork/musicbrainz.h"

#include <algorithm>
#include <charconv>

#include "artwork/lookup/itunes.h"

#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace sonavel::artwork {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHitLife = 24h * 30, kMissLife = 24h, kCoolDown = 60s;
constexpr base::Duration kSpacing = 1s, kLongestWait = 2500ms;
constexpr int64_t kAnswerCap = 4 << 20;

// The paths added later begin with a slash, so one left here would be doubled.
std::string TrimBase(std::string b) {
  while (b.ends_with('/')) b.pop_back();
  return b;
}

std::string HostOf(std::string_view address) {
  auto u = base::url::Parse(address);
  return u ? u->Hostname() : "";
}

// The dot check keeps to label boundaries: "img.archive.org" is in "archive.org", "notarchive.org"
// is not. The size test comes first so that the index cannot wrap below zero.
bool InDomain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The limit counts bytes, not characters.
bool ShortText(std::string_view s) { return base::utf8::Valid(s) && s.size() <= 1024; }

}  // namespace

// Compares with the built-in base, not the configured one, so a Base on another host needs its own
// Fetcher too.
bool mbHostOK(std::string_view host) { return host == HostOf(kMusicBrainzBase); }

bool imageHostOK(std::string_view host) {
  return lookup::CoverHostOK(host) || host == HostOf(kCoverArtArchiveBase) ||
         InDomain(host, kInternetArchiveDomain);
}

// Clock, Text and Remote are kept by reference or pointer and must outlive this object. Members
// initialise in declaration order, so now_ has to stay declared before the caches that take it.
MusicBrainz::MusicBrainz(MusicBrainzConfig c)
    : base_(TrimBase(c.Base.empty() ? std::string(kMusicBrainzBase) : std::move(c.Base))),
      caa_(TrimBase(c.CAA.empty() ? std::string(kCoverArtArchiveBase) : std::move(c.CAA))),
      f_(c.Fetcher ? std::move(*c.Fetcher) : NewFetcher({.Timeout = 6s, .AllowHost = mbHostOK})),
      now_(c.Clock ? *c.Clock : base::SystemClock()),
      sleep_(c.Sleep ? std::move(c.Sleep)
                     : SleepFunc([this](const base::Context& ctx, base::Duration d) {
                         return base::Sleep(ctx, now_, d);
                       })),
      remote_(c.Remote),
      tm_(c.Text ? *c.Text : lookup::DefaultTextMatch()),
      pos_(512, now_),
      neg_(2048, now_) {}

// The separator keeps pairs apart that would otherwise join alike, such as "ab" + "c" and "a" +
// "bc". Texts with equal match keys share one entry.
std::string MusicBrainz::key(std::string_view artist, std::string_view title) const {
  return tm_.MatchKey(artist) + "\x1f" + tm_.MatchKey(title);
}

// Pacing is untouched: taken slots and a running cool-down still apply.
void MusicBrainz::ClearCache() {
  pos_.Clear();
  neg_.Clear();
}

std::string MusicBrainz::CoverURL(std::string_view releaseID) const {
  if (!lookup::IsMBID(releaseID)) return "";
  std::string id(releaseID);
  // IsMBID has already limited letters to hex digits, so A to F is the whole range to lower.
  for (char& ch : id)
    if (ch >= 'A' && ch <= 'F') ch = char(ch - 'A' + 'a');
  return caa_ + "/release/" + id + "/front-500";
}

void MusicBrainz::noCover(std::string_view artist, std::string_view title) {
  // Trims as Search does, so both arrive at the same key.
  std::string k = key(base::unicode::TrimWhiteSpace(artist), base::unicode::TrimWhiteSpace(title));
  pos_.Remove(k);
  neg_.Put(k, {}, 1, kMissLife);
}

// Reserves a start time under the lock and waits after releasing it. With four calls at once on an
// idle object, the first goes now, the next two wait 1 s and 2 s, and the fourth would need 3 s
// and is refused. A refusal takes no slot.
base::Result<void> MusicBrainz::admit(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  base::Duration wait;
  {
    std::scoped_lock lock(mu_);
    base::MonoTime now = now_.Monotonic();
    if (now < coolEnd_) return ErrRateLimited;
    // Taking the later of the two means idle time earns no burst of requests.
    base::MonoTime slot = std::max(next_, now);
    wait = slot - now;
    if (wait > kLongestWait) return ErrRateLimited;
    // The slot stays taken even when its wait is cancelled.
    next_ = slot + kSpacing;
  }
  if (wait > base::Duration::zero()) return sleep_(ctx, wait);
  return base::Ok();
}

void MusicBrainz::cool() {
  std::scoped_lock lock(mu_);
  // Each new 503 or 429 restarts the full period from now.
  coolEnd_ = now_.Monotonic() + kCoolDown;
}

base::Result<lookup::MBMatch> MusicBrainz::Search(const base::Context& ctx, std::string_view artist,
                                                  std::string_view title) {
  artist = base::unicode::TrimWhiteSpace(artist);
  title = base::unicode::TrimWhiteSpace(title);
  if (artist.empty() || title.empty()) return ErrNoCover;
  // The key uses the whole title, so a hit found through one part is remembered for the full
  // title.
  const std::string k = key(artist, title);
  // Misses are checked before hits, so a recorded miss wins if both caches hold the key.
  if (neg_.Get(k)) return ErrNoCover;
  if (auto hit = pos_.Get(k)) return *hit;
  // Each variant takes its own slot; a title with three usable parts can cost four requests.
  for (const std::string& variant : lookup::TitleVariants(title, tm_)) {
    auto m = query(ctx, artist, variant);
    if (m) {
      pos_.Put(k, *m, 1, kHitLife);
      return m;
    }
    // Other errors end the search and are not cached, so a rate limit or network failure is not
    // remembered as a miss for a day.
    if (!base::Is(m.error(), ErrNoCover)) return m.error();
  }
  neg_.Put(k, {}, 1, kMissLife);
  return ErrNoCover;
}

base::Result<lookup::MBMatch> MusicBrainz::query(const base::Context& ctx, std::string_view artist,
                                                 std::string_view variant) {
  // Comes before the choice of route, so module calls are paced as well.
  SONAVEL_RETURN_IF_ERROR(admit(ctx));
  Invocation inv = invokeRemote(
      ctx, remote_,
      {{"op", "mb.query"}, {"artist", std::string(artist)}, {"title", std::string(variant)}});
  if (inv.handled) return finishRemote(artist, variant, inv);

  base::url::Values q;
  for (auto& [k, v] : lookup::MBSearchQuery(artist, variant)) q.Add(k, v);
  lookup::MBResponse doc;
  auto r = f_.GetJSONLimit(ctx, base_ + "/ws/2/recording?" + q.Encode(), doc, kAnswerCap);
  if (!r) {
    if (int code = StatusOf(r.error()); code == 503 || code == 429) {
      cool();
      return base::Errorf("{}: HTTP {}", ErrRateLimited, code);
    }
    return r.error();
  }
  auto m = lookup::PickRecording(doc.recordings, artist, variant, tm_);
  // Translated so that Search treats it as a miss; any other error would stop the remaining
  // variants.
  if (!m && base::Is(m.error(), lookup::ErrNoMatchingRecording)) return ErrNoCover;
  return m;
}

base::Result<lookup::MBMatch> MusicBrainz::finishRemote(std::string_view artist,
                                                        std::string_view variant,
                                                        const Invocation& inv) {
  if (inv.err) return inv.err;
  // The callback returns true just for 503 and 429, after starting the same cool-down as the HTTP
  // route.
  base::Error e = answerFailure(inv.answer, [this](int code) {
    if (code != 503 && code != 429) return false;
    cool();
    return true;
  });
  if (e) return e;
  if (inv.answer.status == "not_found") return ErrNoCover;
  return mbMatch(artist, variant, inv.answer);
}

// Holds a module's answer to the form and thresholds of a local match; one bad field rejects the
// whole answer.
base::Result<lookup::MBMatch> MusicBrainz::mbMatch(std::string_view artist,
                                                   std::string_view variant,
                                                   const remoteAnswer& a) const {
  if (a.releases.empty() || a.releases.size() > 3 || a.credits.size() > 16)
    return ErrProviderResultRejected;
  for (size_t i = 0; i < a.releases.size(); ++i) {
    const std::string& id = a.releases[i];
    // Upper case is refused, not converted, which keeps the promise of MBMatch and lets the
    // duplicate check compare exactly.
    bool lower = std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
    if (!lookup::IsMBID(id) || !lower) return ErrProviderResultRejected;
    // Searches just the ids before this one, so an id never matches itself.
    if (std::find(a.releases.begin(), a.releases.begin() + std::ptrdiff_t(i), id) !=
        a.releases.begin() + std::ptrdiff_t(i))
      return ErrProviderResultRejected;
  }
  if (!ShortText(a.artist) || !ShortText(a.title)) return ErrProviderResultRejected;
  for (const std::string& c : a.credits)
    if (!ShortText(c)) return ErrProviderResultRejected;
  auto parsed = decimalNumber(a.confidence);
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!parsed || !(*parsed >= 0.85 && *parsed <= 1)) return ErrProviderResultRejected;
  const double confidence = *parsed;
  // Similarity is computed here again, whatever confidence was reported. One close credit is
  // enough for the artist: 0.6 for the full text and 0.9 for a credit gives 0.9. The title must
  // reach 0.85 on its own.
  double artistScore = tm_.Similarity(artist, a.artist);
  for (const std::string& c : a.credits)
    artistScore = std::max(artistScore, tm_.Similarity(artist, c));
  if (artistScore < 0.85 || tm_.Similarity(variant, a.title) < 0.85)
    return ErrProviderResultRejected;
  return lookup::MBMatch{a.artist, a.title, confidence, a.releases, a.credits};
}

}  // namespace sonavel::artwork
