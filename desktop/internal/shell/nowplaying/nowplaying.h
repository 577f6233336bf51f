// Now playing: keeps what depends on the item playing in line with the
// playback state — the art chain (logo, genre colour, track cover), the
// stream-title tracker and the cover enricher, the built-in now-playing
// plugin (the media session and track notifications for stations) — and
// turns the media session's commands (media keys, sound menus, playerctl)
// into actions on the shell's remote.
//
//   auto np = shell::NewNowPlaying({.Remote = shell->remote(), .Prefs = shell->Prefs,
//                                   .Logo = logos, .PanelOpen = [&] { ... },
//                                   .OnTrack = [&](auto& t) { shell->trackChanged(t); }});
//   shell->AttachNowPlaying(np);                 // Changed wakes it
//   np->Start([] { return platform::linux::OpenMediaSession({}); });   // main window exists
//   np->Close();                                 // quit, in a task of its own
//
// One task, "shell.nowplaying", sleeps until woken and then runs one sync;
// any number of wakes before it runs give one sync. The commands of the
// media session are read on "shell.nowplaying.commands" until the session
// closes its queue. Episodes, LAN items and local tracks are handled by the
// hooks SyncEpisode, SyncLAN and SyncLocal when set (each answers whether
// it took the item); without the first two, episodes and LAN items take
// their built-in paths (the show art, the LAN track on the session), and
// without SyncLocal local files take the station path.
//
// Threads: Wake, Close, Image and Current from any thread; the hooks are set
// before Start. `gen_`, `station_` and `logoLen_` belong to the sync task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/model.h"
#include "artwork/chain.h"
#include "artwork/enricher.h"
#include "artwork/finder.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "metadata/tracker.h"
#include "platform/mediasession/mediasession.h"
#include "plugins/nowplaying/nowplaying.h"
#include "shell/core/commands.h"
#include "shell/nowplaying/local_now.h"
#include "shell/nowplaying/nowplaying_items.h"
#include "shell/core/prefs.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

struct NowPlayingConfig {
  std::shared_ptr<shell::Remote> Remote;
  std::shared_ptr<artwork::CoverFinder> Finder;
  std::function<std::unique_ptr<plugins::nowplaying::Plugin>(plugins::nowplaying::Config)>
      NewPlugin;
  std::shared_ptr<shell::Prefs> Prefs;
  std::shared_ptr<plugins::nowplaying::Notifier> Notifier;
  std::function<artwork::Bytes(const catalog::Station&)> Logo;
  std::function<bool()> PanelOpen;
  std::string HostOS;  // empty: "linux"
  std::function<base::WallTime()> Now;
  base::Duration Debounce{0};  // 0 or less: 300 ms
  std::function<void()> OnImage;
  std::function<void(const metadata::Track&)> OnTrack;
  base::Clock* Clock = nullptr;  // the enricher's debounce; null: the system's
  // The playing episode's show art by episode key (the podcast bridge's);
  // empty: episodes show without it.
  std::function<artwork::Bytes(const std::string& episodeKey)> EpisodeArt;
};

// The media session's opener; empty: no session.
using SessionOpener =
    std::function<base::Result<std::shared_ptr<platform::mediasession::Session>>()>;

// The plugin's phase of a playback state.
plugins::nowplaying::Phase phaseOf(playback::State s);

class NowPlaying final : public NowPlayingPort, public std::enable_shared_from_this<NowPlaying> {
 public:
  // Made by NewNowPlaying: its tasks hold it.
  explicit NowPlaying(NowPlayingConfig cfg);
  ~NowPlaying() override;
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // The items other parts of the shell show; each answers true when it
  // took the model's item.
  std::function<bool(const app::Model&)> SyncEpisode, SyncLAN, SyncLocal;
  // Sets SyncLocal to the local branch over this object's tracker, chain,
  // enricher and plugin; `p` brings the local music controller's track, the
  // cover reader and, optionally, a finder (the configured one when empty).
  // Before Start.
  void useLocal(localNowPorts p);

  // Starts "shell.nowplaying": opens the session first (a failure is the
  // fault "mediasession"), then syncs after each wake.
  void Start(SessionOpener open);
  void Wake() override { wake_.Notify(); }
  // Once: the loop ends, the enricher stops, the session closes.
  void Close();

  std::pair<metadata::Track, bool> Current() override { return tracker_->Current(); }
  artwork::Image Image() const { return chain_->Image(); }
  plugins::nowplaying::Plugin& Plugin() { return *plugin_; }
  std::shared_ptr<metadata::Tracker> Tracker() const { return tracker_; }

  // One sync now (the task's step; tests call it directly).
  void sync();
  // One media-session command.
  void handle(platform::mediasession::CommandKind kind, uint64_t gen, base::Duration pos);

 private:
  bool handleEpisode(platform::mediasession::CommandKind kind, uint64_t gen, base::Duration pos);
  void loop(const base::Context& ctx, SessionOpener open);
  void setSession(std::shared_ptr<platform::mediasession::Session> s);

  NowPlayingConfig cfg_;
  std::shared_ptr<metadata::Tracker> tracker_;
  std::shared_ptr<artwork::Chain> chain_;
  std::unique_ptr<artwork::Enricher> enricher_;
  std::unique_ptr<plugins::nowplaying::Plugin> plugin_;
  std::atomic<bool> local_{false};

  base::Signal wake_;
  base::Context ctx_;
  base::CancelFunc stop_;
  std::once_flag once_;
  std::atomic<bool> started_{false};

  std::mutex sessMu_;
  std::shared_ptr<platform::mediasession::Session> session_;  // guarded by sessMu_

  // The sync task's.
  itemIdentity item_;
  uint64_t gen_ = 0;
  std::string station_;
  size_t logoLen_ = 0;
};

std::shared_ptr<NowPlaying> NewNowPlaying(NowPlayingConfig cfg);

}  // namespace sonavel::shell
