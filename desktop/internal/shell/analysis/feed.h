// The audio analysis feed: one analysis worker bound to whichever tap the
// current playback session offers, re-bound when playback moves to a new
// session, with the number of subscribers that want analysis, handing out
// the latest snapshot of a source for a playback generation.
//
//   shell::analysisFeed feed([&] { return player.AnalysisTap(); });
//   feed.Subscribe();                                     // the plugin engine, once
//   auto s = feed.Snapshot(audioanalysis::Source::kPostVolume, gen);
//   if (s) draw(*s);                                      // released when `s` goes
//   feed.Close();                                         // quit
//
// The feed follows playback lazily: the worker is (re)bound at the next
// Subscribe, Snapshot or Bind after the tap changed; subscribers carry over
// to each new worker. After Close, Snapshot finds nothing and the last tap's
// analysis is off. No operation fails.
//
// Locks: `mu_` is held across a bind, including the close of an old worker
// (which waits for its task); the snapshot lookup runs after it is released.
// Callers holding the visualizer's lock may call in; the feed never calls
// out while holding `mu_` except into the tap source and the worker. Any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "audioanalysis/snapshot.h"
#include "audioanalysis/tap.h"
#include "audioanalysis/worker.h"
#include "base/clock.h"

namespace sonavel::shell {

class analysisFeed {
 public:
  using TapSource = std::function<std::shared_ptr<audioanalysis::Tap>()>;
  explicit analysisFeed(TapSource source, base::Clock& clock = base::SystemClock());
  ~analysisFeed();
  analysisFeed(const analysisFeed&) = delete;
  analysisFeed& operator=(const analysisFeed&) = delete;

  void Subscribe();
  void Unsubscribe();
  // The latest snapshot of `source` for playback generation `gen`, retained
  // for the caller; null when none.
  audioanalysis::SnapshotPtr Snapshot(audioanalysis::Source source, uint64_t gen);
  void Bind();
  void Close();

  // For tests: the subscriber count, and the bound worker's (-1 without one).
  int Subscribers() const;
  int WorkerSubscribers() const;

 private:
  std::shared_ptr<audioanalysis::Worker> bindLocked();

  const TapSource source_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<audioanalysis::Tap> tap_;        // guarded by mu_
  std::shared_ptr<audioanalysis::Worker> worker_;  // guarded by mu_
  int subs_ = 0;                                   // guarded by mu_; never below 0
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace sonavel::shell
