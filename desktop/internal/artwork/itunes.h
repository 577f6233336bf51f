// The iTunes provider: finds a song on the iTunes Search API by artist and
// title (`Search`) or by track identifier (`Lookup`).
//
// It keeps its own budget (20 requests at once, then one per 3 s; every
// request refused for 60 s after the service answered 403 or 429), retries
// once after a time-out, remembers hits for 30 days and misses for 24 hours,
// and accepts only cover addresses on the image server's domain and store
// pages on Apple's. With a `Remote`, requests go to the artwork role module
// when it can take them.
//
//   artwork::ITunes itunes({});                        // the real service
//   SONAVEL_ASSIGN_OR_RETURN(lookup::Match m, itunes.Search(ctx, "Artist", "Song"));
//
// Thread safety: Search and Lookup may run on several tasks at once; no lock
// is held during a request. Two tasks missing the same key both ask; the
// later store wins.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "artwork/errors.h"
#include "artwork/fetcher.h"
#include "artwork/lookup/itunes.h"
#include "artwork/remote.h"
#include "artwork/ttl_cache.h"

namespace sonavel::artwork {

// The iTunes Search API's origin.
inline constexpr std::string_view kITunesBase = "https://itunes.apple.com";

// The iTunes image server's domain or a name below it.
bool coverHostOK(std::string_view host);

struct ITunesConfig {
  std::string Base;                         // without a trailing "/"; empty: kITunesBase
  std::optional<artwork::Fetcher> Fetcher;  // absent: 6 s, only the Search API's host
  base::Clock* Clock = nullptr;             // null: the system clock
  artwork::Remote* Remote = nullptr;        // the provider-module path; may be null
  lookup::HostTest HostOK;                  // cover hosts; empty: coverHostOK
  const lookup::TextMatch* Text = nullptr;  // null: the program's comparison
};

class ITunes {
 public:
  explicit ITunes(ITunesConfig config = {});

  // Errors: ErrNoCover (blank input, no acceptable result, a remembered
  // miss), ErrRateLimited (budget, cool-down, or "…: HTTP 403/429"), the
  // fetcher's errors, ErrProviderResultRejected and the module's failures.
  base::Result<lookup::Match> Search(const base::Context& ctx, std::string_view artist,
                                     std::string_view title);
  // By identifier; not cached. Errors: as Search (ErrNoCover for an
  // identifier of 0 or less, sending nothing).
  base::Result<lookup::Match> Lookup(const base::Context& ctx, int64_t trackID);
  // Empties the hit and miss caches; budget and cool-down stay.
  void ClearCache();

  // The search key: match keys of the trimmed artist and title, joined by
  // U+001F.
  std::string Key(std::string_view artist, std::string_view title) const;

 private:
  base::Result<void> admit();
  void cool();
  base::Result<lookup::ITunesResponse> get(const base::Context& ctx, const std::string& address);
  base::Error failure(const remoteAnswer& a);
  base::Result<lookup::Match> match(std::string_view artist, std::string_view title, int64_t wanted,
                                    const remoteAnswer& a) const;
  base::Result<lookup::Match> finishSearch(const std::string& key, std::string_view artist,
                                           std::string_view title, const Invocation& inv);
  base::Result<lookup::Match> finishLookup(int64_t wanted, const Invocation& inv);

  struct Empty {};
  const std::string base_;
  const Fetcher f_;
  base::Clock& now_;
  limiter lim_;
  const lookup::HostTest hostOK_;
  Remote* const remote_;
  const lookup::TextMatch& tm_;
  ttlCache<lookup::Match> pos_;
  ttlCache<Empty> neg_;
  std::mutex mu_;
  base::MonoTime coolEnd_{};  // guarded by mu_
};

}  // namespace sonavel::artwork
