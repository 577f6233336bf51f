// The built-in plugin "sonavel.player": the owner of the transport commands.
// Every play, pause, stop, retry, go-live, volume, mute, sleep-timer,
// station-stepping and page-navigation action that the shell's command
// facade or a skin sends through the command router ends in one of its
// commands; a station click is "playback.select" with a "station" argument
// of type ValueStationRef, which becomes the bare station ID handed to the
// application through the Port.
//
//   player::Plugin player(std::make_shared<AppPort>(app), [&] { return shell.Navigator(); });
//   SONAVEL_RETURN_IF_ERROR(registry.Register({player.Descriptor()}));
//   values.merge(player.Values({.State = "playing", .Generation = gen, .Volume = 0.8}));
//
// The plugin holds no playback state: the composition adapter converts the
// application's playback state into a Model and merges Values into each
// data snapshot. The only state is the stopped flag, set by the Stop hook
// and cleared by the Start hook: while set, every command fails with
// ErrStopped and "playback.sleepAvailable" reads false.
//
// Command failures: a stale generation becomes the router's "stale_context"
// class; an operation the application lacks becomes {"unavailable", …, "the
// host does not support the command"}; a "station" argument that is not a
// station reference {"invalid-arguments", …, "station is not a station
// reference (KIND)"} with the contract's error kind; the navigation commands
// fail with "navigation host unavailable" while no navigator is set; other
// port errors pass unchanged.
//
// Threads: the plugin takes no lock. Commands run on the router caller's
// thread (the UI thread for the command facade); Values runs wherever the
// adapter builds its snapshot. The port and the navigator do their own
// locking. The descriptor's functions share the plugin's state, so they stay
// valid after the Plugin object is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::player {

inline const base::ErrorId ErrStopped{"player plugin stopped"};
// The port's answer when a call's generation is not the current one.
inline const base::ErrorId ErrStaleGeneration{"player: stale generation"};
// The port's answer for an operation the application does not offer.
inline const base::ErrorId ErrUnsupported{"player: the host does not support the command"};

// What the adapter knows of playback, for Values.
struct Model {
  std::string
      State;  // "idle", "connecting", "playing", "paused", "reconnecting", "failed", "buffering"
  uint64_t Generation = 0;
  std::string Title;
  base::Duration Delay{0};    // behind live
  base::Duration SleepIn{0};  // left on the sleep timer; 0 or less: none
  double Volume = 0;          // 0 to 1
  bool Muted = false;
};

// The application, as the composition adapter offers it.
class Port {
 public:
  virtual ~Port() = default;
  // Pauses when something plays; ErrUnsupported when the application cannot.
  virtual base::Result<void> PauseIfPlaying() = 0;
  // ErrStaleGeneration (possibly wrapped) for another generation.
  virtual base::Result<void> RetryAt(uint64_t generation) = 0;
  // Plays the station (or toggles the current one); ErrUnsupported.
  virtual base::Result<void> Select(std::string_view stationID) = 0;
  // 0 cancels; ErrUnsupported without a sleep timer.
  virtual base::Result<void> SetSleepTimer(base::Duration d) = 0;
  virtual base::Result<void> SetVolume(double volume) = 0;
  virtual base::Result<void> SkipToLiveAt(uint64_t generation) = 0;
  virtual base::Result<void> Stop() = 0;
  virtual base::Result<void> ToggleAt(uint64_t generation) = 0;
  virtual base::Result<void> ToggleMute() = 0;
};

// Optional on the same port object, looked for at each call: steps through
// the favourites, wrapping at both ends.
class StationStepper {
 public:
  virtual ~StationStepper() = default;
  virtual base::Result<void> StepStation(int delta) = 0;
};

// The shell's page navigation.
class Navigator {
 public:
  virtual ~Navigator() = default;
  virtual void Back() = 0;
  virtual void OpenPage(std::string_view pageID) = 0;
};

// The current navigator, or null while the shell has none.
using NavigatorSource = std::function<std::shared_ptr<Navigator>()>;

class Plugin {
 public:
  // Not stopped. Without a navigator source there is never a navigator.
  explicit Plugin(std::shared_ptr<Port> port, NavigatorSource nav = {});

  // "sonavel.player" with its ten data keys, thirteen commands and six
  // widgets; every command first refuses with ErrStopped while stopped, and
  // the hooks are those of Lifecycle.
  pluginhost::Plugin Descriptor() const;
  // Start clears the stopped flag, Stop sets it; both succeed. No Ready.
  pluginhost::Lifecycle Lifecycle() const;
  // Values(model) plus "playback.sleepAvailable", true while not stopped.
  pluginhost::ValueMap Values(const Model& m) const;

 private:
  struct State {
    std::shared_ptr<Port> port;
    NavigatorSource nav;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<State> s_;  // immutable pointer; shared with the descriptor's functions
};

// The nine playback and volume values of a model (all keys but
// "playback.sleepAvailable"). A plain function.
pluginhost::ValueMap Values(const Model& m);

// The remaining sleep time rounded to whole seconds (half up): "m:ss" below
// an hour, else "h:mm:ss"; empty for 0 or less. 59.5 s gives "1:00".
std::string SleepCountdown(base::Duration d);

// The sleep timer's choices in menu order: 0 (off), 15, 30, 60 and 90
// minutes. Each call gives the caller its own copy.
std::vector<base::Duration> SleepPresets();

}  // namespace sonavel::plugins::player
