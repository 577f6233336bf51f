/*
 * Fills the shell's and the content bridges' hooks with small closures, so that events such as a
 * favourite change or a sign-in reach the part that handles them. Those that go to the shell hold
 * it by reference, so it must outlive them; the podcast bridge, the content bridges and the
 * desktop notifier are held by shared pointer and live at least as long as the closures. Ports
 * that may still be unset are tested at each call.
 */
#include "shell_hooks.h"

#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "discoverfeed/guest.h"
#include "feature_latches.h"
#include "podcasts/service.h"
#include "podcover/podcover.h"
#include "shell/core/discoverfeed.h"
#include "shell/account/accountsync_host.h"
#include "shell/content/lastcontent.h"
#include "shell/content/lastplayed.h"
#include "shell/podcasts/podbridge.h"
#include "shell/nowplaying/notifier.h"
#include "shell/reports/telemetry.h"

namespace sonavel::startup {

void wirePodcastShell(shell::Shell& s, podcastShellPorts p) {
  std::shared_ptr<base::http::RoundTripper> art = std::move(p.ArtTransport);
  if (!art) art = podcasts::newGuardedTransport();
  s.wirePodcastPorts({.StateDir = p.ProgCfg,
                      .DownloadsDir = p.ProgCfg / "Downloads",
                      .Online = std::move(p.Online),
                      .ArtTransport = std::move(art)});
}

void fillBridgeHooks(shell::contentBridgesConfig& c, shell::Shell& s) {
  // The bridge is made with the shell's options and never replaced.
  std::shared_ptr<shell::podBridge> pod = s.pod;
  // Without a bridge both functions stay as the caller left them; showArt needs none and is set
  // either way.
  if (pod) {
    c.podcastFeeds.showFacts = [pod](const std::string& key) { return pod->showFacts(key); };
    c.podcastFeeds.feedURL = [pod](const std::string& key) { return pod->feedURL(key); };
  }
  c.podcastFeeds.showArt = [](const std::string& showKey) { return podcover::URL(showKey); };
  auto wakeSync = [&s] {
    // The cast gives null both for an unset port and for one of another type, and the wake is then
    // skipped.
    if (auto* l = dynamic_cast<shell::lastStationSync*>(s.AccountSync.get())) {
      l->NotifyLocalChange();
    }
  };
  c.notifySync = wakeSync;
  c.featureUsed = [&s](const std::string& feature) {
    if (s.Telemetry) s.Telemetry->FeatureUsed(feature);
  };
  // No wake here: a favourite added, removed, restored, moved or renamed
  // while signed in is queued by the library, whose local-change observer
  // wakes account sync for every such write (the account-sync host's).
  c.favoriteChanged = [&s](const std::string& stationID, bool added) {
    s.favoriteChanged(stationID, added);
  };
}

void wireDiscoverSignals(shell::Shell& s, std::shared_ptr<shell::contentBridges> bridges) {
  if (bridges && bridges->played) {
    std::shared_ptr<shell::contentBridges> b = std::move(bridges);
    s.LastPlayed = [b] {
      std::vector<shell::lastPlayedEntry> out;
      for (const shell::lastPlayedRecord& r : b->played->list()) {
        // Other kinds, such as "file", are dropped and the order is kept: station, file, episode
        // gives two entries.
        if (r.Kind != "station" && r.Kind != "episode") continue;
        out.push_back({.Kind = r.Kind, .Key = r.Key, .ShowKey = r.ShowKey, .FeedURL = r.FeedURL});
      }
      return out;
    };
  }
  s.PodcastSyncGate = [&s] { return s.PodcastSyncOpen(); };
  s.Usage.noteSignedIn = [&s] {
    if (auto up = s.guestUploader()) up->NoteSignedIn();
  };
}

std::function<void()> wirePodcastSync(shell::Shell& s) {
  podcastSyncLatch().setSink([&s](bool open) { s.SetPodcastSync(open); });
  // Until this runs, the latch holds a closure with a reference to the shell.
  return [] { podcastSyncLatch().setSink({}); };
}

std::shared_ptr<plugins::nowplaying::Notifier> trackNotifier(
    std::shared_ptr<shell::Prefs> prefs, std::shared_ptr<framework::notify::Notifier> desktop,
    std::function<void()> showPanel) {
  if (!desktop) return nullptr;
  return std::make_shared<shell::systemNotifier>(
      std::move(prefs),
      [desktop](const framework::notify::Notification& n, std::function<void()> click) {
        return desktop->Show(n, std::move(click));
      },
      [desktop](std::string_view id) { (void)desktop->Close(id); },
      [show = std::move(showPanel)] {
        // show is copied into the task, so later clicks find it intact; when it is empty a click
        // does nothing.
        if (show) base::StartTask("shell.show", show);
      });
}

}  // namespace sonavel::startup
