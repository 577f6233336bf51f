// The built-in plugin "sonavel.nowPlaying": what the listener hears on a
// station. The shell's now-playing bridge calls Update with the station,
// its raw stream title, the playback generation and the playback phase each
// time it synchronises; the plugin then
//
//   - normalises the raw title into artist and title (the Normalizer of its
//     Config, else the native stream-title parser);
//   - feeds it to the current-track Tracker it shares with the bridge, which
//     decides whether a new track began;
//   - keeps the last 10 recognised tracks;
//   - publishes seven data keys (Values, merged into every data snapshot);
//   - reports station, title, artist, artwork and playback state to the
//     desktop media session (Session);
//   - shows a desktop notification when a new track starts, at most one per
//     20 seconds, when the user asked for them and the panel is closed.
//
//   nowplaying::Plugin np({.Tracker = tracker, .Notifier = notifier,
//                          .NotifyOnTrack = [&] { return prefs.TrackNotices(); }});
//   registry.SetLifecycle("sonavel.nowPlaying", np.Lifecycle());
//   np.SetSession(mediaSession);
//   np.Update({.StationID = id, .StationName = name, .Title = raw, .Gen = gen,
//              .Phase = nowplaying::PhasePlaying});
//   values.merge(np.Values());
//
// While stopped, Update does nothing and Values shows empty texts, false and
// 0; the history stays in memory and shows again after the next Start. The
// station's identity and the last raw title survive a stop.
//
// Failures never fail an Update: media-session errors reach Fault once per
// distinct text with the word "mediasession" (stale-generation refusals,
// ErrStaleGeneration, never); notification errors reach Fault with the word
// "notification", once per failed notification.
//
// Threads: two locks. `upd_` makes Update one-at-a-time and guards the
// update state; `mu` (inside the shared state) guards the session, the
// running flag, the history and the presentation. Lock order: upd_ before
// mu; mu is held only for copies and is never held while a port, the
// tracker, OnTrack, Image or Fault runs. Values, Recent, SetSession, Start
// and Stop take only mu and may run on any thread. Notifications are
// delivered by a function handed to Spawn, with no lock held; it keeps what
// it needs alive, so it may run after the plugin is gone (and then does
// nothing, the plugin counting as stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/bytes.h"
#include "artwork/chain.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "metadata/tracker.h"
#include "pluginhost/plugin.h"
#include "plugins/nowplaying/normalizer.h"

namespace sonavel::plugins::nowplaying {

// A Session refuses a call of a generation older than its own with this
// (or an error wrapping it).
inline const base::ErrorId ErrStaleGeneration{"stale generation"};

// The playback phase the bridge passes.
enum Phase : int {
  PhaseIdle = 0,  // also any value not listed
  PhaseConnecting = 1,
  PhasePlaying = 2,
  PhasePaused = 3,
  PhaseReconnecting = 4,
  PhaseFailed = 5,
};

// The media-session state.
enum State : int {
  StateStopped = 0,
  StatePlaying = 1,
  StatePaused = 2,
  StateBuffering = 3,
};

// Connecting and reconnecting: buffering; playing; paused; everything else
// stopped.
State StateOf(Phase p);

// One update from the bridge.
struct Input {
  std::string StationID;
  std::string StationName;
  std::string Title;  // the raw stream title
  std::string StationDisplayName;
  uint64_t Gen = 0;
  nowplaying::Phase Phase = PhaseIdle;

  // The display name when not empty, else the station's name.
  const std::string& shown() const {
    return StationDisplayName.empty() ? StationName : StationDisplayName;
  }
};

// One history line.
struct Entry {
  std::string Artist, Title;
  std::string Station;  // the shown station name at the time
  base::WallTime At{};
  bool operator==(const Entry&) const = default;
};

// What the media session is told.
struct Content {
  std::string Station, Title, Artist;
  ::sonavel::artwork::Bytes Artwork;  // an encoded cover, logo or site icon; else empty
};

// One desktop notification.
struct Notice {
  std::string ID;     // station ID ":" the track's identity key
  std::string Group;  // station ID
  std::string Title;
  std::string Subtitle;
  std::string Body;
  bool operator==(const Notice&) const = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Result<void> Notify(const Notice& n) = 0;
};

// The desktop media session. Errors: ErrStaleGeneration for an old
// generation; any other failure.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<void> SetNowPlaying(uint64_t gen, const Content& c) = 0;
  virtual base::Result<void> SetPlaybackState(uint64_t gen, State s) = 0;
};

// The native stream-title parser as a Normalizer.
std::shared_ptr<Normalizer> NativeNormalizer();

// Every field but Tracker may be left empty.
struct Config {
  std::shared_ptr<nowplaying::Normalizer> Normalizer;  // empty: NativeNormalizer
  std::shared_ptr<metadata::Tracker> Tracker;          // required; shared with the bridge
  std::function<::sonavel::artwork::Image()> Image;    // empty: no artwork is sent
  std::shared_ptr<nowplaying::Notifier> Notifier;      // empty: no notifications
  std::function<bool()> NotifyOnTrack;                 // empty: no notifications
  std::function<bool()> PanelOpen;                     // empty: treated as closed
  std::string HostOS;                                  // "darwin", "linux"…
  std::function<base::WallTime()> Now;                 // empty: the system clock
  // Runs a function in the background; empty: a task "nowplaying.notify".
  std::function<void(std::function<void()>)> Spawn;
  std::function<void(const metadata::Track&)> OnTrack;  // every new track
  // Failures: ("mediasession" or "notification", the error).
  std::function<void(std::string_view op, const base::Error&)> Fault;
};

// "sonavel.nowPlaying" 1.0.0, active: the data keys "station.name",
// "track.present", "track.artist", "track.title", "track.artwork",
// "history.recent", "history.count" (capability "playback.read") and the
// group widgets "sonavel.nowPlaying.cover", ".metadata", ".history". No
// commands, no hooks (Lifecycle gives them).
pluginhost::Plugin Descriptor();

class Plugin {
 public:
  // Not running, no session, an empty history.
  explicit Plugin(Config cfg);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // {Start, no Ready, Stop}; the plugin must outlive their use.
  pluginhost::Lifecycle Lifecycle();
  // Running; never fails.
  base::Result<void> Start(const base::Context& ctx);
  // Stopped, the presentation cleared (the history stays); never fails.
  base::Result<void> Stop(const base::Context& ctx);
  // The media session, or none.
  void SetSession(std::shared_ptr<Session> s);
  void Update(const Input& in);
  // The seven data keys.
  pluginhost::ValueMap Values() const;
  // The history, newest first.
  std::vector<Entry> Recent() const;
  // The configured normaliser's answer; the artist dropped for an empty,
  // talk or junk parse.
  metadata::Parsed Normalize(std::string_view raw, std::string_view station) const;

 private:
  struct presentation {
    std::string station, artist, title;
    uint64_t gen = 0;
  };
  // What notification tasks share with the plugin.
  struct shared {
    std::mutex mu;
    std::shared_ptr<Session> session;  // guarded by mu
    bool running = false;              // guarded by mu
    std::vector<Entry> recent;         // guarded by mu; oldest first, at most 10
    presentation view;                 // guarded by mu
  };

  void remember(const metadata::Track& t, const std::string& station);
  void present(const Input& in);
  void publish(const Input& in);
  void report(const base::Result<void>& r);
  void notify(const std::string& station, const metadata::Track& t);

  const Config cfg_;  // after defaults; immutable
  const std::shared_ptr<shared> s_ = std::make_shared<shared>();

  std::mutex upd_;
  uint64_t gen_ = 0;             // guarded by upd_
  std::string station_;          // guarded by upd_
  std::string lastTitle_;        // guarded by upd_
  base::WallTime lastNotify_{};  // guarded by upd_; the zero time: none yet
  std::string lastErr_;          // guarded by upd_
};

}  // namespace sonavel::plugins::nowplaying
