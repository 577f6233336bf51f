// Dwell watchers: what plays for 30 s without interruption is worth
// synchronising. `ContinueWatcher` hands the item to its host's write
// function (the continue-listening list); `LastStationWatcher` stores the
// playing station locally at once and queues it as the account's last
// station after the dwell, or at quit.
//
//   accountsync::LastStationWatcher w({.Store = ledger, .Do = writeQueue, .Notify = notify});
//   w.Observe(stationID, playing);      // on every refresh of the playback state
//   w.Quit();                           // early in the quit sequence
//
// Neither touches the network. Store work runs through `Do` (the shell's
// serial write queue), never under the watcher's lock.
//
// Thread safety: Observe (UI thread), the dwell timers (the clock's
// threads) and Quit may run at once; a generation makes a stale timer
// harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "accountsync/store.h"
#include "base/clock.h"

namespace sonavel::accountsync {

// Starts a one-shot timer; returns its stop function.
using AfterFunc = std::function<std::function<void()>(base::Duration, std::function<void()>)>;
using DoFunc = std::function<void(std::function<void()>)>;

// A timer on `clock`.
AfterFunc ClockAfter(base::Clock& clock);

struct ContinueConfig {
  std::function<void(const std::string& kind, const std::string& id)> Write;
  std::function<void()> Quit;
  AfterFunc After;  // unset: the system clock's timers
  DoFunc Do;        // unset: runs the function directly
};

class ContinueWatcher {
 public:
  explicit ContinueWatcher(ContinueConfig cfg);
  ~ContinueWatcher();
  // kind "episode" or "station" with its ID, empty texts for anything else.
  void Observe(const std::string& kind, const std::string& id, bool playing);
  void Quit();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

struct LastStationConfig {
  std::shared_ptr<LastStationStore> Store;  // required
  AfterFunc After;
  DoFunc Do;
  std::function<void()> Notify;  // a last-station change was queued
};

class LastStationWatcher {
 public:
  explicit LastStationWatcher(LastStationConfig cfg);
  ~LastStationWatcher();
  void Observe(const std::string& stationID, bool playing);
  void Quit();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace sonavel::accountsync
