// The cover finder: given the artist and title a station plays, which
// cover goes with them.
//
// iTunes first (optionally helped by the match proxy), MusicBrainz with the
// Cover Art Archive second; the chosen image is downloaded through the
// guarded image fetcher and kept for 30 days (up to 200 MiB) by address, so
// one image serves every track that names it.
//
//   artwork::Finder finder({.MusicBrainz = std::make_shared<artwork::MusicBrainz>()});
//   SONAVEL_ASSIGN_OR_RETURN(artwork::Cover c, finder.Find(ctx, "Artist", "Song"));
//
// Thread safety: Find, LocalCover, ClearCache and Warm may run on several
// tasks at once. Two searches for one track may both download its image;
// the later store wins.
#pragma once

#include <memory>
#include <optional>

#include "artwork/cover.h"
#include "artwork/errors.h"
#include "artwork/fetcher.h"
#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "artwork/proxy.h"
#include "artwork/ttl_cache.h"

namespace sonavel::artwork {

// What the track-cover enricher searches with.
class CoverFinder {
 public:
  virtual ~CoverFinder() = default;
  // Errors: ErrNoCover, ErrRateLimited and whatever the search met.
  virtual base::Result<Cover> Find(const base::Context& ctx, std::string_view artist,
                                   std::string_view title) = 0;
};

// The cover lookup of a local music file.
struct LocalQuery {
  bool Search = false;       // cover search is allowed
  bool HasEmbedded = false;  // the file has its own picture
  std::string Artist, Title;
};

struct FinderConfig {
  std::shared_ptr<artwork::Proxy> Proxy;              // may be null
  std::shared_ptr<artwork::ITunes> ITunes;            // null: a default ITunes
  std::shared_ptr<artwork::MusicBrainz> MusicBrainz;  // null: no fallback
  std::optional<Fetcher> Images;                      // absent: 3 s, default caps, imageHostOK
  base::Clock* Now = nullptr;                         // null: the system clock
  const lookup::TextMatch* Text = nullptr;            // null: the program's comparison
};

class Finder final : public CoverFinder {
 public:
  explicit Finder(FinderConfig config = {});

  // The cover; on failure no cover. Errors: the iTunes failure (also when
  // MusicBrainz then finds nothing, a rate limit included); a MusicBrainz
  // failure other than ErrNoCover; ErrNoCover when every release lacks a
  // front image.
  base::Result<Cover> Find(const base::Context& ctx, std::string_view artist,
                           std::string_view title) override;
  // A local file: searches only when allowed, the file has no picture and
  // both names are given. Errors: ErrNoCover (it has its own picture, or
  // search is allowed but names are missing), ErrCoverSearchOff, the
  // context's, Find's.
  base::Result<Cover> LocalCover(const base::Context& ctx, const LocalQuery& q);
  // Empties the image cache and both providers' answer caches.
  void ClearCache();
  // Within 6 s, when the network gate allows it, resolves the iTunes Search
  // API's host name once so the first search does not wait for it.
  void Warm(const base::Context& ctx);

 private:
  base::Result<Cover> findITunes(const base::Context& ctx, std::string_view artist,
                                 std::string_view title);
  base::Result<Cover> findMusicBrainz(const base::Context& ctx, std::string_view artist,
                                      std::string_view title);
  base::Result<lookup::Match> match(const base::Context& ctx, std::string_view artist,
                                    std::string_view title);
  bool same(std::string_view artist, std::string_view title, const std::string& foundArtist,
            const std::string& foundTitle) const;
  base::Result<Cover> image(const base::Context& ctx, const std::string& address);

  FinderConfig cfg_;
  base::Clock& now_;
  const lookup::TextMatch& tm_;
  ttlCache<Cover> images_;
};

}  // namespace sonavel::artwork
