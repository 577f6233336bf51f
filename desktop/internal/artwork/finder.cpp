/*
 * Finds cover art for an artist and title, asking iTunes first and MusicBrainz when that fails.
 * Find is the centre: findITunes gets a song from match and then its picture, while
 * findMusicBrainz walks the matched releases until one has a picture. Both share the images_
 * cache, keyed by image address. Its entries hold picture fields alone, and source and names are
 * added to a copy after the cache step. LocalCover decides whether a local track may be searched
 * for at all.
 */
#include "artwork/finder.h"

#include "base/http/transport.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "netgate/netgate.h"

namespace sonavel::artwork {

namespace {

using namespace std::chrono_literals;

// 200 MiB, measured in image bytes: Put is given the size of the data as the weight of an entry.
constexpr int64_t kImageBytes = 209715200;
constexpr base::Duration kImageLife = 24h * 30;
// Applies to artist and title separately, so 1.0 and 0.84 is no match while 0.85 and 0.85 is.
constexpr double kSame = 0.85;

// A missing image: the next candidate may do better. Time-outs and other
// statuses are not.
bool noImage(const base::Error& err) {
  return StatusOf(err) == 404 || base::Is(err, ErrNotAccepted) || base::Is(err, ErrTooManyPixels) ||
         base::Is(err, ErrTooLarge);
}

Cover ImageFields(const FetchedImage& img) {
  Cover c;
  c.Data = img.Data;
  c.Type = img.Type;
  c.Width = img.Width;
  c.Height = img.Height;
  c.Hash = img.Hash;
  return c;
}

}  // namespace

// The initialisers build on one another: now_ and tm_ read cfg_, and images_ takes now_. Members
// are initialised in the order of their declaration, so that order must be kept.
Finder::Finder(FinderConfig c)
    : cfg_(std::move(c)),
      now_(cfg_.Now ? *cfg_.Now : base::SystemClock()),
      tm_(cfg_.Text ? *cfg_.Text : lookup::DefaultTextMatch()),
      images_(kImageBytes, now_) {
  // ITunes and Images get defaults and are used without a null check afterwards. MusicBrainz gets
  // none, and when absent Find stops after iTunes.
  if (!cfg_.ITunes) cfg_.ITunes = std::make_shared<ITunes>(ITunesConfig{.Clock = &now_});
  if (!cfg_.Images) cfg_.Images = NewFetcher({.Timeout = 3s, .AllowHost = imageHostOK});
}

base::Result<Cover> Finder::Find(const base::Context& ctx, std::string_view artist,
                                 std::string_view title) {
  auto it = findITunes(ctx, artist, title);
  if (it) return it;
  // Once the context is done a second search could not finish, so the iTunes error is returned.
  if (!cfg_.MusicBrainz || ctx.Done()) return it.error();
  auto mb = findMusicBrainz(ctx, artist, title);
  if (mb) return mb;
  // MusicBrainz knowing nothing leaves the iTunes answer (a rate limit too).
  return base::Is(mb.error(), ErrNoCover) ? it.error() : mb.error();
}

base::Result<Cover> Finder::image(const base::Context& ctx, const std::string& address) {
  if (auto hit = images_.Get(address)) return *hit;
  SONAVEL_ASSIGN_OR_RETURN(FetchedImage img, cfg_.Images->Fetch(ctx, address));
  Cover c = ImageFields(img);
  // Failures are not stored, so a missing picture is asked for again next time.
  images_.Put(address, c, int64_t(c.Data.size()), kImageLife);
  return c;
}

base::Result<Cover> Finder::findITunes(const base::Context& ctx, std::string_view artist,
                                       std::string_view title) {
  SONAVEL_ASSIGN_OR_RETURN(lookup::Match m, match(ctx, artist, title));
  Cover c;
  if (auto hit = images_.Get(m.ArtworkURL)) {
    c = *hit;
  } else {
    auto img = cfg_.Images->Fetch(ctx, m.ArtworkURL);
    // The fallback is tried when the large picture is missing or unusable. After a time-out or a
    // 500 it is not, and that error is returned.
    if (!img && !m.FallbackURL.empty() && noImage(img.error())) {
      img = cfg_.Images->Fetch(ctx, m.FallbackURL);
    }
    if (!img) return img.error();
    c = ImageFields(*img);
    // Kept under the large address even when the fallback served it.
    images_.Put(m.ArtworkURL, c, int64_t(c.Data.size()), kImageLife);
  }
  c.Source = m.Source;
  c.StoreURL = m.StoreURL;
  c.TrackID = m.TrackID;
  c.Artist = m.Artist;
  c.Title = m.Title;
  return c;
}

base::Result<Cover> Finder::findMusicBrainz(const base::Context& ctx, std::string_view artist,
                                            std::string_view title) {
  SONAVEL_ASSIGN_OR_RETURN(lookup::MBMatch m, cfg_.MusicBrainz->Search(ctx, artist, title));
  for (const std::string& release : m.Releases) {
    std::string address = cfg_.MusicBrainz->CoverURL(release);
    if (address.empty()) continue;
    auto img = image(ctx, address);
    if (!img) {
      if (noImage(img.error())) continue;
      // Leaving here on a time-out also skips noCover below, so a passing failure is not recorded
      // as "no cover".
      return img.error();
    }
    Cover c = *img;
    c.Source = "coverartarchive";
    c.Release = release;
    // Release ids are hexadecimal, so lowering A to F gives one spelling. The address above was
    // built from the original one.
    for (char& ch : c.Release)
      if (ch >= 'A' && ch <= 'F') ch = char(ch - 'A' + 'a');
    c.Artist = m.Artist;
    c.Title = m.Title;
    return c;
  }
  cfg_.MusicBrainz->noCover(artist, title);
  return ErrNoCover;
}

bool Finder::same(std::string_view artist, std::string_view title, const std::string& foundArtist,
                  const std::string& foundTitle) const {
  return tm_.Similarity(artist, foundArtist) >= kSame && tm_.Similarity(title, foundTitle) >= kSame;
}

base::Result<lookup::Match> Finder::match(const base::Context& ctx, std::string_view artist,
                                          std::string_view title) {
  std::string searchArtist(artist), searchTitle(title);
  if (cfg_.Proxy) {
    ProxyResult p = cfg_.Proxy->Match(ctx, artist, title);
    if (!p.Err) {
      // The proxy's answer is not taken on its word: the track is looked up and its names
      // compared. On a mismatch the normal search runs instead.
      auto l = cfg_.ITunes->Lookup(ctx, p.Match.TrackID);
      if (l && same(artist, title, l->Artist, l->Title)) {
        // The weaker of the two decides: 0.95 and 0.88 give 0.88.
        l->Confidence =
            std::min(tm_.Similarity(artist, l->Artist), tm_.Similarity(title, l->Title));
        return l;
      }
      // A search would meet the same limit, so it is not attempted.
      if (!l && base::Is(l.error(), ErrRateLimited)) return l.error();
    } else if (base::Is(p.Err, ErrNoCover)) {
      std::string_view na = base::unicode::TrimWhiteSpace(p.Match.NormArtist);
      std::string_view nt = base::unicode::TrimWhiteSpace(p.Match.NormTitle);
      // Both names are replaced or neither, so a normalised name is never paired with a raw one.
      if (!na.empty() && !nt.empty()) {
        searchArtist = std::string(na);
        searchTitle = std::string(nt);
      }
    }
  }
  SONAVEL_ASSIGN_OR_RETURN(lookup::Match m, cfg_.ITunes->Search(ctx, searchArtist, searchTitle));
  // Always judged against the names asked for, not the normalised ones.
  if (!same(artist, title, m.Artist, m.Title)) return ErrNoCover;
  return m;
}

void Finder::ClearCache() {
  images_.Clear();
  cfg_.ITunes->ClearCache();
  if (cfg_.MusicBrainz) cfg_.MusicBrainz->ClearCache();
}

void Finder::Warm(const base::Context& ctx) {
  auto u = base::url::Parse(kITunesBase);
  if (!u) return;
  std::string host = u->Hostname();
  // Stops before the name lookup when the gate refuses, since the lookup would itself use the
  // network.
  if (!netgate::Check("tcp", host + ":443")) return;
  auto [wctx, cancel] = base::WithTimeout(ctx, now_, 6s);
  // The result is dropped; a failure here costs nothing but the head start.
  base::Ignore(base::http::SystemResolver(6s)(wctx, host));
  cancel();
}

base::Result<Cover> Finder::LocalCover(const base::Context& ctx, const LocalQuery& q) {
  std::string_view artist = base::unicode::TrimWhiteSpace(q.Artist);
  std::string_view title = base::unicode::TrimWhiteSpace(q.Title);
  if (!q.HasEmbedded && q.Search && !artist.empty() && !title.empty()) {
    if (ctx.Done()) return ctx.Err();
    return Find(ctx, artist, title);
  }
  // Reached with an embedded picture, or with search on but a blank name: both give ErrNoCover.
  // ErrCoverSearchOff is left for search switched off without an embedded picture.
  if (q.HasEmbedded || q.Search) return ErrNoCover;
  return ErrCoverSearchOff;
}

}  // namespace sonavel::artwork
