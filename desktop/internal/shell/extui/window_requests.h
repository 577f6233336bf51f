// Telling a running plugin whether its window is open: the "window" events
// {"kind":"window","state":"open"|"closed"}, the open set that outlives
// runs, and each run's side that orders open states with the run becoming
// live, so the plugin sees every open state exactly once and in order.
//
//   extWindowSet open;                                    // one per host
//   auto w = std::make_shared<extRunWindow>(declares, decl, open.isOpen(pkg),
//                                           [&](std::string_view ev) { return rt->Post(ev); },
//                                           [&] { run->demand(); });
//   w->markLive();                                        // the run has begun
//   // PostWindow of the host: the runs of the package, found under its lock
//   auto r = postWindow(open, pkg, /*open=*/true, runsOfPackage);
//
// Errors (the router's wire errors): {invalid_output, ui} when two runs
// carry the package id, {dependency_unavailable, no-run} without a run,
// {invalid_output, H4} when the run declares no window, else the router's
// error for the posted event. The open set changes before these errors
// (a close always leaves it), except for two runs, which change nothing.
//
// Threads: any thread. extWindowSet has its own lock; a run's winMu orders
// setWindow with markLive; neither is held while the other is taken.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/extui/host_types.h"

namespace sonavel::shell {

// The packages whose window is open, across runs.
class extWindowSet {
 public:
  bool isOpen(std::string_view pkg) const;
  void set(const std::string& pkg, bool open);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> open_;  // guarded by mu_
};

// The window side of one run.
class extRunWindow {
 public:
  using Post = std::function<base::Result<void>(std::string_view event)>;
  // `post` hands an event to the run's router; `demand` asks a run started
  // on demand to start (nothing for others).
  extRunWindow(bool declares, ExtWindow win, bool openAtLaunch, Post post,
               std::function<void()> demand);

  bool declares() const { return declares_; }
  const ExtWindow& window() const { return win_; }
  bool windowOpen() const { return open_.load(); }
  bool live() const { return live_.load(); }
  void setQuarantined(bool on) { quarantined_.store(on); }
  bool quarantined() const { return quarantined_.load(); }

  // Stores the state; posts it when live and not quarantined, else demands
  // the run on open. A close before the run is live posts nothing.
  base::Result<void> setWindow(bool open);
  // The run began: live, and an open window is announced (result ignored).
  void markLive();
  // The run ended (its next begin calls markLive again).
  void markDown();

 private:
  const bool declares_;
  const ExtWindow win_;
  const Post post_;
  const std::function<void()> demand_;
  std::mutex winMu_;  // orders open_ and live_ with the events they cause
  std::atomic<bool> open_;
  std::atomic<bool> live_{false};
  std::atomic<bool> quarantined_{false};
};

// {"kind":"window","state":"open"} or "closed".
std::string windowEvent(bool open);

// PostWindow over the runs that carry the package id (found by the host
// under its own lock, which is no longer held).
base::Result<void> postWindow(extWindowSet& set, const std::string& pkg, bool open,
                              const std::vector<std::shared_ptr<extRunWindow>>& runs);

}  // namespace sonavel::shell
