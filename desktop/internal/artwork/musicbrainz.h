// The MusicBrainz provider: the cover finder's fallback. Searches
// recordings by artist and title, picks a recording and up to three
// releases, and names each release's front image on the Cover Art Archive.
//
// At most one request starts per second: a request waits for its slot when
// that is at most 2.5 s away and is refused otherwise; every request is
// refused for 60 s after the service answered 503 or 429. There is no
// retry. Hits are kept for 30 days, misses for 24 hours. Titles that join
// several songs with "/" are also tried part by part.
//
//   artwork::MusicBrainz mb({});
//   SONAVEL_ASSIGN_OR_RETURN(lookup::MBMatch m, mb.Search(ctx, "Artist", "Song"));
//   std::string front = mb.CoverURL(m.Releases[0]);
//
// Thread safety: Search may run on several tasks at once; the pacing lock
// is never held while waiting or requesting.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "artwork/errors.h"
#include "artwork/fetcher.h"
#include "artwork/lookup/musicbrainz.h"
#include "artwork/remote.h"
#include "artwork/ttl_cache.h"

namespace sonavel::artwork {

// The MusicBrainz web service, the Cover Art Archive and the Internet
// Archive that serves the archive's images.
inline constexpr std::string_view kMusicBrainzBase = "https://musicbrainz.org";
inline constexpr std::string_view kCoverArtArchiveBase = "https://coverartarchive.org";
inline constexpr std::string_view kInternetArchiveDomain = "archive.org";

// Exactly the MusicBrainz web-service host.
bool mbHostOK(std::string_view host);
// The image hosts of the cover finder: the iTunes image server's domain,
// exactly the Cover Art Archive's host, the Internet Archive's domain.
bool imageHostOK(std::string_view host);

using SleepFunc = std::function<base::Result<void>(const base::Context&, base::Duration)>;

struct MusicBrainzConfig {
  std::string Base;                         // empty: kMusicBrainzBase
  std::string CAA;                          // empty: kCoverArtArchiveBase
  std::optional<artwork::Fetcher> Fetcher;  // absent: 6 s, only mbHostOK
  artwork::Remote* Remote = nullptr;        // the provider-module path; may be null
  base::Clock* Clock = nullptr;             // null: the system clock
  SleepFunc Sleep;                          // empty: waits on Clock or until ctx ends
  const lookup::TextMatch* Text = nullptr;  // null: the program's comparison
};

class MusicBrainz {
 public:
  explicit MusicBrainz(MusicBrainzConfig config = {});

  // Errors: ErrNoCover (blank input, nothing found, a remembered miss),
  // ErrRateLimited (pacing, cool-down, or "…: HTTP 503/429"), the context's
  // error during a wait, the fetcher's errors, the module's failures.
  base::Result<lookup::MBMatch> Search(const base::Context& ctx, std::string_view artist,
                                       std::string_view title);
  // The front image of a release, or "" for an identifier of another form.
  std::string CoverURL(std::string_view releaseID) const;
  // The pair has no cover: its hit is dropped and a 24-hour miss recorded.
  void noCover(std::string_view artist, std::string_view title);
  void ClearCache();

 private:
  std::string key(std::string_view artist, std::string_view title) const;
  base::Result<void> admit(const base::Context& ctx);
  void cool();
  base::Result<lookup::MBMatch> query(const base::Context& ctx, std::string_view artist,
                                      std::string_view variant);
  base::Result<lookup::MBMatch> finishRemote(std::string_view artist, std::string_view variant,
                                             const Invocation& inv);
  base::Result<lookup::MBMatch> mbMatch(std::string_view artist, std::string_view variant,
                                        const remoteAnswer& a) const;

  struct Empty {};
  const std::string base_, caa_;
  const Fetcher f_;
  base::Clock& now_;
  const SleepFunc sleep_;
  artwork::Remote* const remote_;
  const lookup::TextMatch& tm_;
  ttlCache<lookup::MBMatch> pos_;
  ttlCache<Empty> neg_;
  std::mutex mu_;
  base::MonoTime next_{};     // guarded by mu_
  base::MonoTime coolEnd_{};  // guarded by mu_
};

}  // namespace sonavel::artwork
