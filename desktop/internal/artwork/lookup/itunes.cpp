/*
 * Turns iTunes answers into matches. DecodeLenient fills an ITunesResponse; Pick or Find then
 * walks its results and passes candidates through BuildITunes, which refuses unsuitable addresses
 * and empty names and rewrites the cover's size. Pick also scores artist and title and sets
 * Confidence, while Find goes by identifier and leaves it 0.
 */
#include "artwork/lookup/itunes.h"

#include "artwork/lookup/common.h"
#include "base/json/decode.h"
#include "base/regex/regex.h"
#include "base/unicode/case.h"
#include "base/url/url.h"

namespace sonavel::artwork::lookup {

namespace {

namespace json = base::json;

// The character before the suffix must be a dot: "music.apple.com" is in "apple.com", while
// "notapple.com" has a "t" there and is not. `domain` must be lower-case already, as just the host
// is lowered.
bool InDomain(std::string_view host, std::string_view domain) {
  std::string h = base::unicode::ToLower(host);
  return h == domain || (h.size() > domain.size() && h.ends_with(domain) &&
                         h[h.size() - domain.size() - 1] == '.');
}

// https, no user information, a host name the test allows.
std::optional<base::url::URL> SafeURL(std::string_view text, const HostTest& ok) {
  auto u = base::url::Parse(text);
  if (!u || u->scheme != "https" || u->user) return std::nullopt;
  std::string host = u->Hostname();
  if (host.empty() || !ok(host)) return std::nullopt;
  return *u;
}

std::optional<Match> Build(const ITunesResult& r, const HostTest& ok) {
  return BuildITunes(r.trackId, r.artistName, r.trackName, r.collectionName, r.artworkUrl100,
                     r.trackViewUrl, ok);
}

}  // namespace

bool CoverHostOK(std::string_view host) { return InDomain(host, kITunesImageDomain); }

std::optional<Match> BuildITunes(int64_t trackID, std::string_view artist, std::string_view title,
                                 std::string_view album, std::string_view coverURL,
                                 std::string_view storeURL, const HostTest& hostOK) {
  // Either branch gives a temporary, whose life the reference extends to the end of the function.
  const HostTest& coverOK = hostOK ? hostOK : HostTest(CoverHostOK);
  auto cover = SafeURL(coverURL, coverOK);
  auto store = SafeURL(storeURL, [](std::string_view h) { return InDomain(h, kAppleWebDomain); });
  if (!cover || !store || trackID <= 0 || artist.empty() || title.empty()) return std::nullopt;
  // Compiled once and deliberately not destroyed, so it stays usable during program exit.
  static const base::regex::Regex& kSize = *new base::regex::Regex(R"(\d+x\d+bb)");
  Match m;
  m.TrackID = trackID;
  m.Artist = std::string(artist);
  m.Title = std::string(title);
  m.Album = std::string(album);
  base::url::URL big = *cover;
  // The rewrite touches the path alone; a size in the query, such as "?s=100x100bb", stays as
  // given.
  big.path = kSize.ReplaceAllLiteral(cover->path, "600x600bb");
  m.ArtworkURL = big.String();
  std::string given = cover->String();
  if (given != m.ArtworkURL) m.FallbackURL = given;
  m.StoreURL = store->String();
  return m;
}

std::optional<Match> ITunesResponse::Pick(std::string_view artist, std::string_view title,
                                          const HostTest& hostOK, const TextMatch& tm) const {
  std::optional<Match> best;
  // Skipped results use up the window too, so a 26th result is not looked at even if the first 25
  // are unusable.
  for (size_t i = 0; i < results.size() && i < kLookAt; ++i) {
    auto m = Build(results[i], hostOK);
    if (!m) continue;
    double score = std::min(tm.Similarity(artist, m->Artist), tm.Similarity(title, m->Title));
    if (score < kMinScore) continue;
    if (!best || score > best->Confidence) {
      m->Confidence = score;
      best = std::move(m);
    }
  }
  return best;
}

std::optional<Match> ITunesResponse::Find(int64_t trackID, const HostTest& hostOK) const {
  for (size_t i = 0; i < results.size() && i < kLookAt; ++i) {
    if (results[i].trackId != trackID) continue;
    // A result with the right identifier but unusable fields does not end the search; a later one
    // may still serve.
    if (auto m = Build(results[i], hostOK)) return m;
  }
  return std::nullopt;
}

// Adds to out.results without clearing it, and an error midway leaves the results read before it
// in place.
base::Result<void> DecodeLenient(json::Value v, ITunesResponse& out) {
  json::ObjectReader r(v, Lenient());
  r.OptionalArray("results", [&](json::Value e, const std::string& path) -> base::Result<void> {
    ITunesResult x;
    json::ObjectReader er(e, Lenient(), path);
    er.Optional("trackId", x.trackId)
        .Optional("artistName", x.artistName)
        .Optional("trackName", x.trackName)
        .Optional("collectionName", x.collectionName)
        .Optional("artworkUrl100", x.artworkUrl100)
        .Optional("trackViewUrl", x.trackViewUrl);
    SONAVEL_RETURN_IF_ERROR(er.Finish());
    out.results.push_back(std::move(x));
    return base::Ok();
  });
  return r.Finish();
}

}  // namespace sonavel::artwork::lookup
