// Start-up's hooks that lead back into the shell once it exists: the
// podcast ports with the art client, the content bridges' podcast feeds,
// sync wake and usage events, the discover feed's listening signals, and
// the podcast sync gate fed from the account's feature report, and the
// now-playing plugin's track notices on the desktop.
//
//   startup::wirePodcastShell(*sh, {.ProgCfg = cfg, .Online = online});
//   shell::contentBridgesConfig c{...};
//   startup::fillBridgeHooks(c, *sh);
//   auto bridges = std::make_shared<shell::contentBridges>(*sh, *a, std::move(c));
//   startup::wireDiscoverSignals(*sh, bridges);
//   armed.arm("podcastsync", startup::wirePodcastSync(*sh));
//
// Every hook reads the shell's ports when it is called, not when it is made:
// telemetry and the account-sync port are set after the bridges exist.
//
// Threads: the start-up thread, before Run. The hooks run where their
// callers say (the UI thread, the write queue, the feed's tasks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/http/transport.h"
#include "framework/notify/notify.h"
#include "plugins/nowplaying/nowplaying.h"
#include "shell/content_bridges.h"
#include "shell/core/shell.h"

namespace sonavel::startup {

struct podcastShellPorts {
  // The program's configuration folder (a relative "Sonavel" when the user
  // folder is unknown): the state folder, with "Downloads" in it.
  std::filesystem::path ProgCfg;
  // Whether the network is usable; empty: the shell's default.
  std::function<bool()> Online;
  // The art requests' transport; null: a new guarded transport (the
  // episode downloads' address test and network gate, following no
  // redirect, so the art loader's own redirect rules see each one).
  std::shared_ptr<base::http::RoundTripper> ArtTransport;
};

// Calls wirePodcastPorts with these ports: the folders, the network status,
// the art client (and the last episode restored when there are podcasts).
void wirePodcastShell(shell::Shell& s, podcastShellPorts p);

// The podcast bridge's feeds of the last played list (each empty texts
// without a bridge), the account-sync wake and the favourite and feature
// usage events; a favourite change also wakes account sync.
void fillBridgeHooks(shell::contentBridgesConfig& c, shell::Shell& s);

// The discover feed's last played list and podcast-sync signal, and the
// guest statistics' sign-in note. `bridges` may be null (no last played).
void wireDiscoverSignals(shell::Shell& s, std::shared_ptr<shell::contentBridges> bridges);

// Points the podcast sync latch at the shell's gate (a report that came
// already opens or closes it at once); the returned function takes the
// sink away again, before the shell goes.
std::function<void()> wirePodcastSync(shell::Shell& s);

// The now-playing plugin's notifier over the desktop's notifications: one
// track notice of the program on screen at a time, a click on it runs
// `showPanel` in a task of its own ("shell.show"), and a desktop that
// refuses notices switches them off in `prefs`. Null without `desktop`.
std::shared_ptr<plugins::nowplaying::Notifier> trackNotifier(
    std::shared_ptr<shell::Prefs> prefs, std::shared_ptr<framework::notify::Notifier> desktop,
    std::function<void()> showPanel);

}  // namespace sonavel::startup
