// What played last, kept across starts so the next start offers it again.
//
//   auto glue = newLastStationGlue(shell.Store, shell.writes(), accountPort);
//   glue->Observe(stationID, playing);        // every refresh
//   marker.observe(system_clock::now(), snapshot);
//   RestoreLastStation(shell, app, {.episodeLeads = ...});   // at start
//   glue->Quit();                             // early in the quit sequence
//   glue->sync([](lastStationSync& p) { p.FlushNow(300ms); });  // after the App quit
//
// The last-station glue feeds the account-sync watcher, which stores the
// playing station as the device's last station at once and queues it for
// the account after 30 s of listening (or at quit). The last-content marker
// ("lastcontent.json") says whether a station or an episode played last, so
// that a start restores only one of them. Nothing here reports to the user:
// a store without the operations switches the feature off, and file errors
// of the marker are ignored.
//
// Threads: Observe and observe on the UI thread; the watcher's store work on
// the shell's write queue; load and RestoreLastStation on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accountsync/watchers.h"
#include "base/clock.h"
#include "base/files/files.h"
#include "playback/types.h"
#include "shell/core/settings.h"
#include "shell/core/write_queue.h"

namespace sonavel::app {
class App;
}

namespace sonavel::shell {

class Shell;

// ---- the last-content marker ----

inline constexpr std::string_view kLastContentFile = "lastcontent.json";
// Larger files are not ours: they give no record.
inline constexpr size_t kLastContentMax = 4096;

// The whole file: {"kind":"station","at":1700000000} or
// {"kind":"episode","key":"…","at":…}.
struct lastContentRecord {
  std::string Kind;  // "station" or "episode"
  std::string Key;   // the episode key; empty for a station
  int64_t At = 0;    // when this kind of content began to lead, Unix seconds
  friend bool operator==(const lastContentRecord&, const lastContentRecord&) = default;
};

std::string encodeLastContent(const lastContentRecord& r);
// None unless the text is one JSON object whose "kind" is "station" or
// "episode" ("key" and "at" may be missing; a member of the wrong type
// refuses the whole).
std::optional<lastContentRecord> parseLastContent(std::string_view text);

class lastContent {
 public:
  // `ops` is a test seam for the file writes.
  explicit lastContent(std::filesystem::path path, const base::files::Ops* ops = nullptr);

  // The record in the file; none when it is missing, unreadable, larger
  // than kLastContentMax or not a record.
  std::optional<lastContentRecord> load() const;
  // Records what plays when its kind or episode changed since the last
  // record written (the time alone never rewrites the file). A local file,
  // a LAN track or channel, or anything not playing is not recorded. The
  // file is replaced through a temporary file (0600, the folder made 0700),
  // so a write cut off leaves the previous record.
  void observe(std::chrono::system_clock::time_point now, const playback::Snapshot& s);

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  const base::files::Ops* ops_;
  std::mutex mu_;
  lastContentRecord last_;  // guarded by mu_; empty until the first write
};

// ---- the last-station glue ----

// The device's own last station, kept by the library: an optional
// capability of the shell's Store.
class deviceLastStation {
 public:
  virtual ~deviceLastStation() = default;
  virtual std::optional<std::string> LastStation() = 0;
};

// What the account-sync host offers the last-station memory: an optional
// capability of the account-sync port.
class lastStationSync {
 public:
  virtual ~lastStationSync() = default;
  // Pushes pending account changes, waiting at most `d`.
  virtual void FlushNow(base::Duration d) = 0;
  // Wakes the sync engine without blocking.
  virtual void NotifyLocalChange() = 0;
};

// The current account-sync port's last-station side (null: none). Asked on
// each use: the port may change while the program runs.
using lastStationPort = std::function<std::shared_ptr<lastStationSync>()>;

class lastStationGlue {
 public:
  lastStationGlue(std::shared_ptr<accountsync::LastStationStore> store, writeQueue& q,
                  lastStationPort port, accountsync::AfterFunc after);
  // The playing station (playing: playing and not a local file).
  void Observe(const std::string& stationID, bool playing);
  // Stops the dwell timer and queues the last station seen unless the
  // account already confirmed it.
  void Quit();
  // Calls fn with the current port's last-station side, when it has one.
  void sync(const std::function<void(lastStationSync&)>& fn);

 private:
  lastStationPort port_;
  std::unique_ptr<accountsync::LastStationWatcher> watcher_;
};

// None unless the store offers the watcher's operations. `after` (empty:
// the system clock's timers) starts the 30 s dwell.
std::unique_ptr<lastStationGlue> newLastStationGlue(std::shared_ptr<Store> store, writeQueue& q,
                                                    lastStationPort port,
                                                    accountsync::AfterFunc after = {});

// ---- restoring the last station ----

struct lastStationRestore {
  // The podcast side restores its episode instead (empty: no podcasts).
  std::function<bool()> episodeLeads;
  // The recent stations, most recent first (empty: none).
  std::function<std::vector<std::string>()> recentIDs;
  // The App's side: pins the catalog rows of these stations, prepares the
  // station paused (whether it could), and the refresh after a success.
  std::function<void(const std::vector<std::string>&)> keepRows;
  std::function<bool(const std::string&)> restore;
  std::function<void()> restored;
};

// Prepares the device's last station paused; whether one was prepared.
// Nothing happens when an episode leads, the store lacks the device's last
// station or holds none, or the station cannot be prepared.
bool restoreLastStation(Store* store, const lastStationRestore& r);

// The same over the Shell's store and the App; a success pokes the refresh
// and wakes now playing (Changed).
bool RestoreLastStation(Shell& s, app::App& a, std::function<bool()> episodeLeads = {},
                        std::function<std::vector<std::string>()> recentIDs = {});

}  // namespace sonavel::shell
