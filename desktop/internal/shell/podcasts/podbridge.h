// The podcasts bridge: the shell's view of the podcast service. Every list
// the podcast screens show (subscriptions, continue, new, up next, the
// downloads with their counters) is rebuilt from the service on one
// background task whenever the service reports a change, and published as a
// whole, with the bridge's states, as one shared view that nobody changes
// after publication: the screens take a reference to it every frame and
// copy nothing.
//
//   auto pod = std::make_shared<podBridge>(svc, sink);   // or WithPodcasts(svc, sink)
//   pod->changed = [&] { refresh.Poke(); };
//   pod->reload();                                       // the first rebuild
//   std::shared_ptr<const ui::PodView> v = pod->shared(); // every frame
//
// Threads: snapshot on the UI thread; reload from any thread (the service's
// change listener among them); rebuilds and the episode sink's hooks on
// "shell.podcasts" tasks. `mu_` guards the published view and the states
// the commands change; it is never held across a service call. The hooks
// below are set before the first reload and not changed afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "podcasts/service.h"
#include "shell/tray/tray_episode.h"
#include "ui/status.h"

namespace sonavel::shell {

class EpisodeSink;

// The error codes of the podcast screens: "notfound", "rate", "down",
// "offline", a feed fetch code passed through, or "" for no error.
std::string errCode(const base::Error& err);
// The plain text of episode notes, cut to `limit` bytes on a character
// boundary with "…" appended when longer.
std::string notesText(std::string_view html, size_t limit);
// An episode image address the screens may fetch: https, at most 2048
// bytes, with a host and without user information; else "".
std::string episodeImageURL(std::string_view address);
// The show-key text of a page opened by feed address until it is stored.
inline constexpr std::string_view kPendingPage = "pending";
// The category cache of a state folder ("podcast-categories.json"): empty
// without a usable one; written through a temporary file.
inline constexpr std::string_view kCategoriesFile = "podcast-categories.json";
std::vector<ui::PodCategory> readCategories(const std::filesystem::path& folder);
void writeCategories(const std::filesystem::path& folder, const std::vector<ui::PodCategory>& list);
// A directory show as the screens list it.
ui::PodShow hitView(const podcasts::api::Show& h);
// A podcast speed setting as a factor: 1 unless it parses above 0.
double parseSpeed(std::string_view text);

class podBridge : public std::enable_shared_from_this<podBridge> {
 public:
  // `svc` must outlive the bridge; `sink` may be null. Registers the change
  // listener (every event requests a rebuild) and binds the sink's hooks.
  podBridge(podcasts::Service& svc, EpisodeSink* sink);
  ~podBridge();
  podBridge(const podBridge&) = delete;
  podBridge& operator=(const podBridge&) = delete;

  // Removes the change listener and lets no further task or sink call in;
  // waits (within a bound) for those under way, which may still reach the
  // Shell through the hooks. The Shell calls it before it goes; the
  // destructor does it too.
  void close();

  // Whether the bridge is still open to calls, counted until leave(); a call
  // that entered is waited for by close(). Shared with the sink's hooks,
  // which may outlive the bridge.
  struct liveness {
    bool enter();
    void leave();
    void close(base::Duration bound);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool closed_ = false;
  };
  const std::shared_ptr<liveness>& life() const { return life_; }

  // ---- hooks (set before the first reload) ----

  // Starts a background task; StartTask "shell.podcasts" by default.
  std::function<void(std::function<void()>)> spawn;
  // A view changed: the shell pokes its refresh throttle. Never blocks.
  std::function<void()> changed;
  // The subscription count changed: the shell pokes its menu throttle.
  std::function<void()> menuChanged;
  std::function<bool()> hideExplicit;
  std::function<double()> defaultSpeed;
  // Whether the network is up; unset: never offline.
  std::function<bool()> online;
  // Free bytes for downloads; unset: not asked.
  std::function<int64_t()> freeSpace;
  // Plays an episode by key (the shell's PlayEpisode); used by the queue.
  std::function<void(const std::string& key)> playEpisode;
  // Called between the rebuild loop's last look at the request flag and the
  // end of the running mark (tests).
  std::function<void()> afterLoop;
  // The clock of the bridge's time limits.
  base::Clock* clock = &base::SystemClock();

  // ---- the view ----

  // Marks the views stale and makes sure one rebuild task runs.
  void reload();
  // One rebuild (normally on the reload task).
  void rebuild();
  // The published view with the bridge's states; never fails. The same
  // object until something in it changes (or the network or the directory
  // comes or goes).
  std::shared_ptr<const ui::PodView> shared();
  // A copy of it.
  ui::PodView snapshot();
  // The episodes to continue, for the tray menu.
  std::vector<PodMenuItem> started();
  // The number of subscriptions at the last rebuild.
  int subs() const { return subs_.load(); }

  // ---- builders (also used by the commands) ----

  std::map<std::string, ui::PodDownload> downloadMap(const base::Context& ctx, ui::PodView* v);
  ui::PodEpisode episodeView(const std::map<std::string, ui::PodDownload>* dl,
                             const podcasts::store::EpisodeRow& row) const;
  ui::PodShow showView(const podcasts::store::Show& show) const;

  // ---- positions, queue and speeds ----

  // The episode sink's switch report: a new back offer.
  void onSwitch(const std::string& key, const std::string& title, base::Duration pos);
  // The episode sink's end report: plays the queue's next entry unless the
  // sleep timer ended the episode.
  void advanceQueue(const std::string& key, bool sleepStop);
  // The speed of a show: its stored one when above 0, else the default.
  double speedOf(const base::Context& ctx, std::string_view showKey);

  // ---- pages, search and downloads (the shell's commands call these) ----

  // Opens a show page by key: loading at once, the loaded page later.
  void openShow(const std::string& key);
  void closeShow();
  // Opens the show of a feed address ("pending" until it is stored).
  void openFeedURL(const std::string& address);
  // Loads a show page; `fetch` also refreshes the show from its feed or the
  // directory. Installed only while the page is still open for the key.
  void loadPage(const base::Context& ctx, const std::string& key, bool fetch);
  // Searches the directory; a newer search cancels this one and drops its result.
  void searchIn(const std::string& query, int cat);
  // Deletes a download, keeping its undo (the latest per episode).
  void deleteDownload(const std::string& key);
  void undoDeleteDownload(const std::string& key);
  // Unsubscribes; deletes the show's finished and failed downloads and
  // cancels the others.
  void unsubscribeAndDelete(const std::string& key);
  // A background step with a 20 s context; its error is ignored.
  void op(std::function<void(const base::Context&, podcasts::Service&)> step);

  // ---- the playing episode's details (podnow.cpp) ----

  // The player views' facts of the playing episode; none unless an episode
  // plays. A new episode starts its details' load; until then only the
  // snapshot's facts show. `imagesOff` empties the episode's own art.
  std::optional<ui::FileNow> file(const playback::Snapshot& snap, bool imagesOff);
  void loadCurrent(const std::string& key);
  // The playing episode's show key and show artwork address, and its feed
  // address; empty for any other key.
  std::pair<std::string, std::string> showFacts(const std::string& key);
  std::string feedURL(const std::string& key);
  // The playing episode's show key and whether it is followed.
  std::pair<std::string, bool> currentShow();
  // The answer to a subscription change of a show.
  void subscribedChanged(const std::string& showKey, bool on);

  // ---- the episode page and the art caches' hooks (podwire.cpp) ----

  // Loads an episode's page on a task; nothing shows before it is loaded.
  void openEpisode(const std::string& key);
  void closeEpisode();
  void loadEpisodePage(const base::Context& ctx, const std::string& key);
  // Whether a show's cover may be asked for: not for a cached show whose
  // feed address is not a public one (a read error says no).
  bool coverAllowed(const base::Context& ctx, const std::string& showKey);
  // The public feed address of a cached show; "" otherwise.
  std::string coverFeedURL(const base::Context& ctx, const std::string& showKey);
  // The playing episode's show cover address and its own image address;
  // both empty for any other key.
  std::pair<std::string, std::string> artOf(const std::string& key);
  // The episode sink given at construction (may be null).
  EpisodeSink* sink() const { return sink_; }

  // ---- categories and trending (podcats.cpp) ----

  // Loads the categories, showing the cached ones of `stateDir` at once.
  void loadCategories(const std::filesystem::path& stateDir);
  // Loads the trending shows; a newer request cancels this one.
  void loadTrending(const std::string& lang, int cat);
  // Directory shows as screen shows marked subscribed; remembers the records.
  base::Result<std::vector<ui::PodShow>> resolveHits(const base::Context& ctx,
                                                     const std::vector<podcasts::api::Show>& shows);

  podcasts::Service& service() { return svc_; }
  void go(std::function<void()> fn);

 private:
  // Something the view shows changed: the next shared() composes anew, and
  // the shell hears of it. Takes no lock of its own (some callers hold mu_).
  void notify();

  podcasts::Service& svc_;
  EpisodeSink* const sink_;
  std::function<void()> unsub_;
  const std::shared_ptr<liveness> life_ = std::make_shared<liveness>();

  std::mutex mu_;
  std::shared_ptr<const ui::PodView> view_ = std::make_shared<ui::PodView>();  // guarded by mu_
  std::vector<PodMenuItem> started_;                                           // guarded by mu_
  ui::PodBack back_;                                                           // guarded by mu_
  uint64_t backSeq_ = 0;                                                       // guarded by mu_
  // Guarded by mu_: the open show page and its key, the directory records,
  // the search with its cancel, the undo functions of deleted downloads.
  std::optional<ui::PodPage> page_;
  std::string pageKey_;
  std::map<std::string, podcasts::api::Show> hits_;
  ui::PodSearch search_;
  std::function<void()> searchCancel_;
  std::map<std::string, podcasts::Service::UndoFunc> undo_;
  // The playing episode's details (guarded by mu_).
  struct curEpisode {
    std::string key;
    ui::zonedTime published;
    std::string notes, showKey, feedURL;
    bool subscribed = false;
    std::string artURL, epArt, link;
    std::vector<contracts::podcasts::Block> blocks;
    std::vector<ui::PodEpisode> more;
  } cur_;
  ui::PodCategories cats_;                // guarded by mu_
  ui::PodTrending trend_;                 // guarded by mu_
  std::function<void()> trendCancel_;     // guarded by mu_
  std::optional<ui::PodEpisode> epPage_;  // guarded by mu_
  // The composed view handed out until something in it changes.
  std::shared_ptr<const ui::PodView> composed_;  // guarded by mu_
  std::atomic<bool> stale_{true};

  // The list notes of episodes by key, with the notes they came from.
  std::string listNotes(const std::string& key, const std::string& html) const;
  mutable std::mutex notesMu_;
  // Guarded by notesMu_: episode key to (notes HTML, list text).
  mutable std::map<std::string, std::pair<std::string, std::string>> notes_;

  std::atomic<int> subs_{0};
  std::atomic<bool> dirty_{false}, running_{false};
};

// An episode of the continue-listening list (possibly from another device
// and never stored here).
struct continueEpisode {
  std::string Key, Title, Sub, FeedURL;  // Sub: the show's title
  int64_t LenMS = 0, PosMS = 0;
};

// The episodes of the continue list as a start position and a playback
// episode; none without one.
struct lastEpisode {
  base::Duration Start{0};
  playback::Episode Ep;
};
std::optional<lastEpisode> LastEpisode(podcasts::Service* svc, base::Clock& clock);

// The duration of a row: the feed's when the row has one, else the stored
// state's, else 0.
base::Duration rowDuration(const podcasts::store::EpisodeRow& row);

}  // namespace sonavel::shell
