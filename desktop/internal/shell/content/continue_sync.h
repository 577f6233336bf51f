// Continue-listening sync: the account's continue list kept in step with
// the local last played list.
//
//   auto cs = newContinueSync({.Store = store, .List = lp, .Notify = wakeSync,
//                              .Changed = [&] { shell.Changed(); },
//                              .Do = [&](auto fn) { shell.writes().Do(fn); }});
//   store->SetContinueObserver([cs](library::ContinueEvent e) { cs->onEvent(e); });
//   cs->observe(snapshot);                 // every refresh
//   auto shelf = cs->shelf();              // the panel's Continue shelf
//   cs->quit();                            // in the quit sequence
//
// The local list is queued in the account-sync ledger (only while a sync
// session is attached): after an item has played 30 s without interruption
// (unless the account already has it first), after a tracked episode's
// position moved by 15 s or more, when a session is attached or detached
// or the partition switched, after a clear, and at quit. A queued list
// wakes the sync engine (Notify) without blocking. When the account
// confirms a pushed list, the local times take the confirmed ones.
//
// shelf() merges the local records with the confirmed list: the newer of
// two records of one item wins (the local one on equal times), the later
// saved position wins, records at or before the later clear time are
// dropped, newest first (then kind, then key, in byte order).
//
// Threads: observe and shelf on the UI thread; queue and the watcher's work
// through Do (the shell's write queue); onEvent on the thread that changed
// the store. The mutex guards only the confirmed list and the tracked
// episode; store, list and callback calls run with it released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accountsync/watchers.h"
#include "contracts/account-sync/continue.h"
#include "library/sync.h"
#include "playback/types.h"
#include "shell/content/lastplayed.h"
#include "shell/content/store_caps.h"

namespace sonavel::shell {

struct continueSyncConfig {
  std::shared_ptr<continueStore> Store;  // required
  lastPlayed* List = nullptr;            // required; outlives the object
  std::function<void()> Notify;          // after a successful queue
  std::function<void()> Changed;         // the shelf may have changed
  accountsync::DoFunc Do;                // empty: run at once
  std::function<int64_t()> Now;          // Unix seconds; empty: the system clock
  accountsync::AfterFunc After;          // empty: the system clock's timers
};

// Local record ↔ contract entry.
std::optional<lastPlayedRecord> recordOfEntry(const contracts::accountsync::ContinueEntry& e);

class continueSync : public std::enable_shared_from_this<continueSync> {
 public:
  explicit continueSync(continueSyncConfig cfg);

  void observe(const playback::Snapshot& s);
  std::vector<lastPlayedRecord> shelf();
  void clear();
  void quit();
  void onEvent(library::ContinueEvent e);

  // The watcher's write: `kind`/`id` played 30 s.
  void write(const std::string& kind, const std::string& id);
  // Queues the local list when a session is attached.
  void queue();
  std::pair<std::optional<contracts::accountsync::ContinueList>, bool> confirmed();
  void reload();

 private:
  friend std::shared_ptr<continueSync> newContinueSync(continueSyncConfig cfg);
  struct epTrack {
    std::string key;
    int64_t posMS = 0;
    bool playing = false;
  };
  void run(std::function<void()> fn);
  void trackPosition(const playback::Snapshot& s);
  bool movePosition(const std::string& key, int64_t posMS);
  int64_t now();

  continueSyncConfig cfg_;
  std::unique_ptr<accountsync::ContinueWatcher> watcher_;
  std::mutex mu_;
  std::optional<contracts::accountsync::ContinueList> conf_;  // guarded by mu_
  epTrack ep_;                                                // guarded by mu_
};

// Builds the object (shared: the watcher's callbacks and the store's
// observer hold it) and loads the confirmed list once.
std::shared_ptr<continueSync> newContinueSync(continueSyncConfig cfg);

}  // namespace sonavel::shell
