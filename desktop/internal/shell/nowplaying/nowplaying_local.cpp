#include <memory>
#include <utility>

#include "base/task.h"
#include "shell/nowplaying/nowplaying.h"

namespace sonavel::shell {

void NowPlaying::useLocal(localNowPorts p) {
  p.tracker = tracker_.get();
  p.chain = chain_.get();
  // A new local track drops the previous cover in the chain; the enricher
  // searches nothing itself while a local file plays.
  p.onTrack = [this](const metadata::Track& t) { enricher_->OnTrack(t); };
  p.update = [this](const std::string& station, const std::string& album, uint64_t gen, int phase) {
    plugin_->Update({.StationID = station,
                     .StationName = album,
                     .Gen = gen,
                     .Phase = static_cast<plugins::nowplaying::Phase>(phase)});
  };
  if (!p.finder && cfg_.Finder) {
    p.finder = [f = cfg_.Finder](const base::Context& ctx, const std::string& artist,
                                 const std::string& title) { return f->Find(ctx, artist, title); };
  }
  if (!p.coverSearchOff) p.coverSearchOff = [prefs = cfg_.Prefs] { return !prefs->CoverSearch(); };
  if (!p.spawn)
    // The cover step holds the tracker and the chain it reaches, so a step
    // still running at quit never outlives them.
    p.spawn = [tracker = tracker_, chain = chain_](std::function<void()> fn) {
      base::StartTask("shell.nowplaying.spawn", [tracker, chain, fn = std::move(fn)] { fn(); });
    };
  if (p.clock == nullptr) p.clock = cfg_.Clock;
  // The sync task alone calls the hook; the branch keeps its state there.
  auto local = std::make_shared<localNowSync>(std::move(p));
  SyncLocal = [local](const app::Model& m) { return local->syncLocal(m); };
}

}  // namespace sonavel::shell
