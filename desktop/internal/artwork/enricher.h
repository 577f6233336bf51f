// The track-cover enricher: the news that a new song plays becomes its
// cover on screen.
//
// Its owner feeds it every track the stream-title tracker reports. For each
// new track it tells the chain at once (so the previous cover disappears);
// for a real song with a confident artist and title it waits a short
// debounce, asks the cover finder, and hands the cover to the chain if the
// track is still the current one. At most one search is alive: a newer
// track cancels the older search.
//
//   artwork::Enricher enricher({.Tracker = tracker, .Chain = chain, .Finder = finder,
//                               .Enabled = [&] { return coverSearchOn; },
//                               .OnError = [](const base::Error& e) { diag::Emit(...); }});
//   if (auto [track, started] = tracker->Observe(o); started) enricher.OnTrack(track);
//   enricher.Close();
//
// Thread safety: OnTrack and Close may be called from any thread; one mutex
// orders them and is never held while calling the chain or the finder.
// Each search runs in its own task; an older one may briefly outlive its
// cancellation, but only the newest holds a live context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "artwork/chain.h"
#include "artwork/finder.h"
#include "base/clock.h"
#include "base/context.h"
#include "metadata/tracker.h"

namespace sonavel::artwork {

struct EnricherConfig {
  std::shared_ptr<const metadata::Tracker> Tracker;  // asked whether a result is still current
  std::shared_ptr<CoverSink> Chain;
  std::shared_ptr<CoverFinder> Finder;
  base::Duration Debounce{0};     // 0 or less: 300 ms
  std::function<bool()> Enabled;  // absent: always; asked under the enricher's lock
  std::function<void(const base::Error&)> OnError;  // failures worth reporting
  base::Clock* Clock = nullptr;                     // the debounce's clock; null: the system's
};

class Enricher {
 public:
  explicit Enricher(EnricherConfig config);
  // Closes.
  ~Enricher();
  Enricher(const Enricher&) = delete;
  Enricher& operator=(const Enricher&) = delete;

  // A track report; repeated reports of the current track change nothing.
  void OnTrack(const metadata::Track& track);
  // Stops for good: the running search is cancelled, later tracks ignored.
  void Close();

 private:
  struct Shared;
  static void Search(const std::shared_ptr<Shared>& s, const base::Context& ctx, metadata::Track t);

  std::shared_ptr<Shared> s_;  // immutable pointer; shared with the search tasks
  std::mutex mu_;
  base::CancelFunc cancel_;  // guarded by mu_
  metadata::Ref last_;       // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace sonavel::artwork
