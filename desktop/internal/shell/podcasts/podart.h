// The podcast pictures the screens and now playing draw: show covers from
// the product API's podcast artwork address (revalidated with entity tags
// after a day, backing off after failures as the answer asks), and the
// images feeds give single episodes, from any https host through the
// guarded artwork fetcher. Both answer from memory at once (or with
// nothing), start at most one download per key, and poke the views when a
// new picture arrives. Nothing is written to disk.
//
//   auto shows = newPodArt({.client = artClient, .changed = [&] { shell.Changed(); },
//                           .allow = ..., .feedURL = ...});
//   panel.PodArt = [shows](const std::string& a) { return shows->get(a); };
//   auto eps = newEpisodeArt({.fetcher = newEpisodeFetcher({}), .changed = ...});
//
// Threads: get runs on any thread and never waits for the network (the
// lock covers map work only); downloads run on "shell.podart" and
// "shell.episodeart" tasks, at most four per cache at once. changed and the
// delayed refresh run after the lock is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "artwork/bytes.h"
#include "artwork/fetcher.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/transport.h"
#include "base/url/url.h"

namespace sonavel::shell {

// The podcast art HTTP client: a transport (start-up's download transport,
// tracked by the network gate) and an overall limit per download.
struct podArtClient {
  std::shared_ptr<base::http::RoundTripper> transport;
  base::Duration timeout = std::chrono::seconds(20);
};
// Start-up's client over `transport`; null without one.
std::shared_ptr<podArtClient> newArtClient(std::shared_ptr<base::http::RoundTripper> transport);

// What a show-art download does with a redirect to `next` after `made`
// requests: follow it to https on the API host; keep the redirect answer as
// the result after more than 3 requests; refuse any other target.
enum class artRedirect { follow, keep, refuse };
artRedirect podArtRedirect(const base::url::URL& next, int made);

// The fetcher of episode images: 15 s, 2 MiB, 10,240,000 pixels, any host;
// `hooks` carries only the test hooks (Resolve, BlockedAddr, TLS, Clock).
artwork::Fetcher newEpisodeFetcher(artwork::FetchOptions hooks);

struct podArtOptions {
  std::shared_ptr<podArtClient> client;
  std::function<void()> changed;
  // Starts a download; empty: the task "shell.podart".
  std::function<void(std::function<void()>)> spawn;
  base::Clock* clock = nullptr;  // null: the system clock
  // The cover permission of a show key, and the public feed address of a
  // cached show ("" when none); either may be empty.
  std::function<bool(const base::Context&, const std::string& showKey)> allow;
  std::function<std::string(const base::Context&, const std::string& showKey)> feedURL;
  // The parent of every load's limits: a load under way ends early once it
  // is done (the owner's close).
  base::Context ctx = base::Context::Background();
};

// Heterogeneous look-up of addresses by string_view.
struct addressHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

class podArt : public std::enable_shared_from_this<podArt> {
 public:
  explicit podArt(podArtOptions o);
  // The picture of a podcast cover address of the product API, or nothing.
  // After close, from memory only.
  artwork::Bytes get(std::string_view address);
  // The owner's end: starts no download and arms no redraw after a backoff
  // from here on, stops those armed, and waits for one that is telling
  // `changed` now. Downloads under way are the spawner's to end (they may
  // still call `changed`). Never from `changed`.
  void close();

  // What one request brought (tests read it through load's effect).
  struct result {
    int status = 0;  // 0: failure
    artwork::Bytes data;
    std::string etag;
    std::optional<base::Duration> retryAfter;
  };

 private:
  struct entry {
    artwork::Bytes data;
    std::string etag;
    base::WallTime fetched{};
    base::WallTime until{};
    int waits = 0;
  };
  void load(const std::string& key, const std::string& tag);
  result fetch(const std::string& key, const std::string& tag);
  result fetchDerived(const std::string& key, result first);
  entry& entryFor(const std::string& key);  // under mu_

  void armRedraw(base::Duration d);
  void redraw();  // a backoff's timer

  podArtOptions o_;
  base::Clock& clock_;
  std::counting_semaphore<4> slots_{4};
  std::mutex mu_;
  std::condition_variable redrawn_;  // with mu_: a backoff's redraw ended
  std::map<std::string, entry> m_;   // guarded by mu_
  std::deque<std::string> order_;    // guarded by mu_
  std::set<std::string> pending_;    // guarded by mu_
  // Cover address to show key (at most 1024, then started afresh).
  std::unordered_map<std::string, std::string, addressHash, std::equal_to<>>
      keys_;                          // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::vector<base::Timer> redraws_;  // guarded by mu_; the armed ones
  int redrawing_ = 0;                 // guarded by mu_; redraws telling `changed`
};
std::shared_ptr<podArt> newPodArt(podArtOptions o);

struct episodeArtOptions {
  std::optional<artwork::Fetcher> fetcher;
  std::function<void()> changed;
  // Starts a download; empty: the task "shell.episodeart".
  std::function<void(std::function<void()>)> spawn;
  base::Clock* clock = nullptr;
  // Whether episode images are wanted; empty: always.
  std::function<bool()> gate;
  // As podArtOptions' ctx.
  base::Context ctx = base::Context::Background();
};

class episodeArt : public std::enable_shared_from_this<episodeArt> {
 public:
  explicit episodeArt(episodeArtOptions o);
  // The image of an episode image address, or nothing.
  artwork::Bytes get(std::string_view address);

 private:
  struct entry {
    artwork::Bytes data;
    base::WallTime until{};
  };
  void load(const std::string& address);

  episodeArtOptions o_;
  base::Clock& clock_;
  std::counting_semaphore<4> slots_{4};
  std::mutex mu_;
  std::map<std::string, entry> m_;  // guarded by mu_
  std::deque<std::string> order_;   // guarded by mu_
  std::set<std::string> pending_;   // guarded by mu_
};
std::shared_ptr<episodeArt> newEpisodeArt(episodeArtOptions o);

}  // namespace sonavel::shell
