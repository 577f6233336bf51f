// The local branch of the now-playing refresh: while a local music file
// plays, now playing shows its tags instead of a stream title and its
// embedded cover (or one found online) instead of a station logo.
//
//   localNowSync local({.playing = [&] { return ctl->Playing(); },
//                       .cover = [&](auto id) { return cache.Cover(id); },
//                       .tracker = &tracker, .chain = &chain, ...});
//   // in NowPlaying::sync, after the episode and LAN branches declined:
//   if (snap.Local && local.configured() && local.syncLocal(model)) return;
//
// syncLocal is the `syncLocal` hook of now playing: repeated refreshes of
// the same track cost a Playing call, a plugin update and one key
// comparison. A new track is observed by the tracker (source rank 3) and
// its cover resolved in the background: the embedded cover (at most
// 16,777,216 pixels, else no cover and no search), else, when cover search
// is on, a finder is set and the track has artist and title, an online
// search within 15 s. A cover is applied only while the tracker still names
// that track, so a late result for an earlier track is dropped; a new
// resolution cancels the previous one.
//
// Threads: syncLocal on the now-playing task; the resolution on tasks the
// `spawn` port starts; `mu_` guards only the cancel function.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "app/model.h"
#include "artwork/chain.h"
#include "artwork/cover.h"
#include "base/clock.h"
#include "base/context.h"
#include "metadata/tracker.h"
#include "plugins/localmusic/queue.h"
#include "shell/nowplaying/local_covers.h"

namespace sonavel::shell {

inline constexpr int64_t kLocalCoverMaxPixels = 16'777'216;

struct localNowPorts {
  // The local music controller's current track.
  std::function<std::pair<plugins::localmusic::Track, bool>()> playing;
  // The embedded cover through the cover cache.
  std::function<base::Result<localCover>(std::string_view trackID)> cover;
  metadata::Tracker* tracker = nullptr;  // required
  artwork::Chain* chain = nullptr;       // required
  // The enricher's OnTrack (may be empty).
  std::function<void(const metadata::Track&)> onTrack;
  // The now-playing plugin's update: station, station name, generation,
  // phase (may be empty).
  std::function<void(const std::string&, const std::string&, uint64_t, int)> update;
  // The cover finder (empty: none configured).
  std::function<base::Result<artwork::Cover>(const base::Context&, const std::string& artist,
                                             const std::string& title)>
      finder;
  // True while cover search is switched off (empty: on).
  std::function<bool()> coverSearchOff;
  // Runs work on the now-playing task runner (empty: diag::StartTask).
  std::function<void(std::function<void()>)> spawn;
  base::Clock* clock = nullptr;  // the 15 s deadline's; the system clock when null
};

class localNowSync {
 public:
  explicit localNowSync(localNowPorts p) : p_(std::move(p)) {}

  // Whether it handled the refresh (a current local track that is the
  // snapshot's station).
  bool syncLocal(const app::Model& m);
  void resolveLocalCover(const std::string& station, uint64_t gen, uint64_t seq,
                         const plugins::localmusic::Track& t);

 private:
  const localNowPorts p_;
  // The now-playing task only.
  uint64_t gen_ = 0;
  std::string station_;
  std::string localKey_;
  std::mutex mu_;
  base::CancelFunc cancel_;  // guarded by mu_
};

// The phase the now-playing plugin reports: connecting 1, playing 2,
// paused 3, reconnecting 4, failed 5; anything else 0.
int localPhase(playback::State s);

}  // namespace sonavel::shell
