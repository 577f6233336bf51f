// The built-in local-music plugin: one chosen music folder as a list, one
// track playing at a time, list order or shuffle rounds without repeats
// (with a back history), advancing by itself when a track ends, and the
// flags the local files list shows.
//
//   auto c = localmusic::NewController(host, [&] { shell.Refresh(); });
//   c->Restore();                  // the list and state saved last time
//   c->Choose();                   // the folder dialog; plays the first track
//   c->Next(); c->SetShuffle(true); c->Select(4);
//   localmusic::Snapshot s = c->Snapshot();     // for the list view
//
// The controller touches no file and decodes nothing: the folder dialog, the
// scan, the player and the settings store are the `Host`'s (in the program,
// the composition's local-music host over the music folder and the playback
// coordinator). Optional host capabilities (`TagsNotifier`, `Restorer`,
// `FolderOpener`) are tested at run time; an absent one switches its feature
// off.
//
// Plays carry two tickets: the playback generation the host reports (a play
// request of an older generation is refused by the player) and the queue
// generation of the move (an end report of an older play, or of a queue a new
// list replaced, changes nothing).
//
// Thread safety: every method may be called from any thread. Lock order: the
// controller's mutex, then its queue's (the queue's picker runs with both
// held). `Generation`, `Folder` and `PlayAt` of the host are called with the
// controller's mutex held, so the host must not call back into the
// controller from them; `Choose`, `OpenFolder`, `Restore` and `Save` of the
// host and the change callback are called with no lock held. The host and
// the change callback must outlive the controller.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pluginhost/plugin.h"
#include "plugins/localmusic/queue.h"

namespace sonavel::plugins::localmusic {

// The host's player refused a play of an outdated generation; tested by
// identity through wrapping.
inline const base::ErrorId ErrStaleGeneration{"localmusic: stale playback generation"};
// PlayFile on a host that cannot open a folder.
inline const base::ErrorId ErrCannotOpenFolder{"localmusic: the host cannot open a folder"};
// PlayFile found no file of that name in the freshly opened folder.
inline const base::ErrorId ErrTrackNotFound{"localmusic: track not found"};

// What is handed to the host for saving. The file name survives a new scan;
// the track ID does not.
struct Saved {
  std::string Current;  // the current track's file name, empty for none
  bool Shuffle = false;
};

// Called once when a play ends: with the generation the play was started
// with and base::io::ErrEOF when it played to its end, another error when it
// failed.
using DoneFunc = std::function<void(uint64_t gen, base::Error err)>;

class Host {
 public:
  virtual ~Host() = default;
  // Asks the user for a folder and returns its tracks in list order;
  // nullopt when the user cancelled.
  virtual base::Result<std::optional<std::vector<Track>>> Choose() = 0;
  // The playback generation a play request must carry now.
  virtual uint64_t Generation() = 0;
  // Starts `t` when `gen` is still current. Errors: ErrStaleGeneration (or
  // a wrapping of it), any refusal to start. `done` runs later, once, on
  // another task, never before PlayAt returns.
  virtual base::Error PlayAt(uint64_t gen, const Track& t, DoneFunc done) = 0;
};

// Optional: tag updates read in the background.
class TagsNotifier {
 public:
  virtual ~TagsNotifier() = default;
  virtual void SetTagsHandler(std::function<void(std::vector<Track>)> handler) = 0;
};

// Optional: the list and state saved earlier.
class Restorer {
 public:
  virtual ~Restorer() = default;
  struct Restored {
    std::optional<std::vector<Track>> Tracks;  // nullopt: nothing saved
    Saved State;
  };
  virtual base::Result<Restored> Restore() = 0;
  virtual void Save(const Saved& s) = 0;
};

// Optional: opening a folder by path.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // The open folder's path, empty when none.
  virtual std::string Folder() = 0;
  virtual base::Result<std::vector<Track>> OpenFolder(const std::string& path) = 0;
};

// The plugin's registry record: "sonavel.localMusic" 1.0.0, active; no data
// keys, commands or widgets. The hooks come from the controller's Lifecycle.
pluginhost::Plugin Descriptor();

struct Lifecycle {
  std::function<base::Error(const base::Context&)> Start, Ready, Stop;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // Use NewController.
  Controller(Host& host, std::function<void()> changed);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Loads the saved list and state (nothing plays); nothing when the user
  // already chose a folder or the host keeps nothing. Errors: the host's.
  base::Error Restore();
  // The open folder's path (empty without a FolderOpener host).
  std::string Folder();
  // The folder dialog; a chosen folder is loaded and its first track plays.
  // Errors: the host's, the play's.
  base::Error Choose();
  // Plays the file `name` of `folder`, opening the folder first unless it is
  // the loaded one. Errors: ErrCannotOpenFolder, the host's, ErrTrackNotFound,
  // the play's.
  base::Error PlayFile(const std::string& folder, const std::string& name);
  base::Error Select(int index);
  base::Error Next();
  base::Error Previous();
  void SetShuffle(bool on);
  // Replaces the random draw (n → an index meant to lie in [0, n)); empty
  // restores the default.
  void SetRand(std::function<int(int)> rnd);
  // The current track when the plugin runs and a track is current.
  std::pair<Track, bool> Playing();
  localmusic::Snapshot Snapshot();
  // The file name of the current track while one plays or waits to play
  // (Snapshot's Active with a Current), else nullopt; asked on every frame,
  // so it copies one name, not the list.
  std::optional<std::string> ActiveName();
  // What the rows of the list (Rows of Snapshot) are made of: the list's
  // load or tag update, its current track and whether that one is active.
  // Asked on every frame, so it copies nothing; while it stays equal the
  // rows made earlier still hold.
  struct RowsKey {
    uint64_t list = 0;
    int current = -1;
    bool active = false;
    bool operator==(const RowsKey&) const = default;
  };
  RowsKey RowsVersion();
  // Snapshot's Shuffle and the track at `index` (nullopt outside the list),
  // for what a frame asks of one track or flag without copying the list.
  bool Shuffle();
  std::optional<Track> TrackAt(int index);
  // New tags for the same files; false when the list differs.
  bool UpdateTracks(const std::vector<Track>& tracks);
  // Start and Stop hooks for the plugin registry (no Ready hook).
  localmusic::Lifecycle Lifecycle();

 private:
  enum class Step { kNext, kPrevious };
  void LoadLocked(const std::vector<Track>& tracks);
  base::Error PlayLocked(uint64_t gen, const Move& m);
  void HistoryLocked(int index);
  std::pair<int, bool> PickNextLocked();
  int FindLocked(const std::string& name) const;
  base::Error MoveBy(Step step);
  base::Error FinishMove(int index, bool history);
  void Ended(const std::shared_ptr<Queue>& q, uint64_t qgen, uint64_t gen, const base::Error& err);
  void Persist();
  void Changed();
  void Stop();
  void Start();
  bool InList(int i) const { return i >= 0 && i < static_cast<int>(tracks_.size()); }

  Host& host_;                     // immutable
  std::function<void()> changed_;  // immutable; may be empty

  std::mutex mu_;
  std::shared_ptr<Queue> queue_;  // guarded by mu_; null: no list or stopped
  std::vector<Track> tracks_;     // guarded by mu_
  uint64_t tracksRev_ = 0;        // guarded by mu_; one more at each change of tracks_
  bool hasList_ = false;          // guarded by mu_: a list was loaded
  int current_ = -1;              // guarded by mu_
  bool failed_ = false;           // guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  bool active_ = false;           // guarded by mu_
  bool shuffle_ = false;          // guarded by mu_
  std::function<int(int)> rnd_;   // guarded by mu_
  std::mt19937_64 prng_;          // guarded by mu_; the default draw
  std::vector<bool> played_;      // guarded by mu_
  std::deque<int> history_;       // guarded by mu_; at most 1000
};

// A controller over `host` (which must outlive it). When the host is a
// TagsNotifier, tag updates go to UpdateTracks.
std::shared_ptr<Controller> NewController(Host& host, std::function<void()> changed);

}  // namespace sonavel::plugins::localmusic
