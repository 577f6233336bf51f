// The matching rules of iTunes answers, shared by the HTTP path and the
// provider-module path so both judge answers alike.
//
//   lookup::ITunesResponse doc;                       // decoded leniently
//   if (auto m = doc.Pick(artist, title)) use(m->ArtworkURL, m->FallbackURL);
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/lookup/text.h"
#include "base/error.h"
#include "base/json/scan.h"

namespace sonavel::artwork::lookup {

// The iTunes image server's domain (cover addresses) and the Apple web
// domain (store pages).
inline constexpr std::string_view kITunesImageDomain = "mzstatic.com";
inline constexpr std::string_view kAppleWebDomain = "apple.com";

using HostTest = std::function<bool(std::string_view host)>;

// A song found on iTunes.
struct Match {
  int64_t TrackID = 0;
  std::string Artist, Title, Album;
  std::string ArtworkURL;   // the cover at 600 × 600
  std::string FallbackURL;  // the cover as given, when the rewrite changed it; else ""
  std::string StoreURL;
  double Confidence = 0;  // a search: the smaller similarity; a lookup: 0
  std::string Source = "itunes";
  bool operator==(const Match&) const = default;
};

// One result of an answer; missing members read as 0 or "".
struct ITunesResult {
  int64_t trackId = 0;
  std::string artistName, trackName, collectionName, artworkUrl100, trackViewUrl;
};

// The answer of a search or a lookup.
struct ITunesResponse {
  std::vector<ITunesResult> results;

  // The best of the first 25 acceptable results whose artist and title
  // similarities both reach 0.85 (the first of equal scores wins).
  std::optional<Match> Pick(std::string_view artist, std::string_view title,
                            const HostTest& hostOK = {},
                            const TextMatch& tm = DefaultTextMatch()) const;
  // The first of the first 25 acceptable results with this identifier.
  std::optional<Match> Find(int64_t trackID, const HostTest& hostOK = {}) const;
};

// Lenient decoding (unknown members ignored, names of any case).
base::Result<void> DecodeLenient(base::json::Value v, ITunesResponse& out);

// A match when the cover address is https without user information on an
// allowed host (absent test: CoverHostOK), the store page https without user
// information on the Apple web domain, the identifier above 0 and artist and
// title not empty. Every "<n>x<n>bb" of the cover's path becomes "600x600bb".
std::optional<Match> BuildITunes(int64_t trackID, std::string_view artist, std::string_view title,
                                 std::string_view album, std::string_view coverURL,
                                 std::string_view storeURL, const HostTest& hostOK = {});

// The iTunes image server's domain or a name below it.
bool CoverHostOK(std::string_view host);

}  // namespace sonavel::artwork::lookup
