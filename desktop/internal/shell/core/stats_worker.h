// The listening statistics worker: samples the application model once a
// second and turns what plays into listening statistics (play intervals per
// station and its genres, track changes) through the statistics collector,
// rebuilds the usage snapshot the settings window and the share cards read
// every 5 s, flushes the collector every 15 s and carries out resets. A
// rebuild publishes (and sends its change notice) only when the figures
// differ from the last snapshot's, so an idle program's open windows do not
// repaint every 5 s for nothing.
//
// While nothing plays the sampling pauses: a second with no station playing
// adds nothing, so once a sample finds none the 1 s ticker is not re-armed,
// and once a flush has written the last of it (a quiet 15 s round with no
// notice in between) the 5 s and 15 s tickers stop too, leaving only a timer
// for the next UTC midnight (when today's window moves). `Wake`, which the
// shell calls on every change notice, samples at once and starts the tickers
// again from then.
//
//   auto w = statsWorker::Start({.collector = c, .model = [&] { return app.Model(); },
//                                .changed = [&] { shell.Changed(); }, .clock = &clock});
//   std::shared_ptr<const ui::Usage> u = w->Snapshot();   // any thread, never waits
//   w->RequestReset();                                     // one pending request absorbs more
//   w->close();                                            // the quit path
//
// An interval is never longer than the monotonic time between its two
// samples: a suspend (monotonic time stops) or a wall-clock jump while a
// station plays adds at most the time the program really ran.
//
// Failures: collector errors never stop the worker; a failed flush or reset
// shows its text in the snapshot's Error until the next good flush, a
// failed period query shows its text and leaves that period empty.
//
// Threads: the task "shell.statsWorker" is the only writer of the sampling
// state; one mutex covers it and every collector call of the worker.
// Snapshot and RequestReset from any thread; close once from any thread but
// the worker's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/model.h"
#include "base/clock.h"
#include "base/error.h"
#include "playback/types.h"
#include "stats/collector.h"
#include "ui/usage.h"

namespace sonavel::shell {

// Turns one sample a second into play intervals.
class playbackStatsRecorder {
 public:
  using Sink =
      std::function<void(std::string_view stationID, const std::vector<std::string>& genreIDs,
                         base::WallTime start, base::WallTime end)>;
  explicit playbackStatsRecorder(Sink sink) : sink_(std::move(sink)) {}

  // The first sample only starts the recorder. Every later one records the
  // time since the previous sample for the previous station and genres when
  // that sample was playing a station and the new wall time is later; the
  // interval ends at `at` and lasts at most the monotonic time since the
  // previous sample.
  void observe(playback::State state, const std::string& stationID,
               const std::vector<std::string>& genreIDs, base::WallTime at, base::MonoTime mono);
  // Forgets the time before now (a reset): the next interval starts here.
  void restart(base::WallTime at, base::MonoTime mono);

 private:
  Sink sink_;
  playback::State state_ = playback::State::kIdle;
  std::string stationID_;
  std::vector<std::string> genreIDs_;
  base::WallTime at_{};
  base::MonoTime mono_{};
  bool started_ = false;
};

// A period report as the settings window shows it: values, days and the
// genres with their names and scenes (the per-station times are left out).
ui::UsageReport usageReport(const stats::Report& r);

class statsWorker : public std::enable_shared_from_this<statsWorker> {
 public:
  struct Options {
    stats::Collector* collector = nullptr;  // required; must outlive the worker
    std::function<app::Model()> model;      // required
    std::function<void()> changed;          // may be empty
    base::Clock* clock = nullptr;           // the tickers' and samples' clock; null: system
  };

  // Takes a first sample, builds the first snapshot and starts the task.
  static std::shared_ptr<statsWorker> Start(Options o);
  explicit statsWorker(Options o);
  ~statsWorker();
  statsWorker(const statsWorker&) = delete;
  statsWorker& operator=(const statsWorker&) = delete;

  // The latest snapshot (Ready set); never null after Start.
  std::shared_ptr<const ui::Usage> Snapshot() const { return cache_.load(); }
  // Asks for a reset without blocking; a pending request absorbs further ones.
  void RequestReset();
  // Stops the task once and waits for it; then takes a pending reset, a
  // final sample and a flush, and refreshes the snapshot. A flush or reset
  // the task is waiting to write (the library file locked by another
  // connection) gives up at once, and the final one waits for the file at
  // most kCloseWait, so a locked library does not hold up the quit; the
  // counts it could not write are lost with the run.
  void close();
  static constexpr std::chrono::milliseconds kCloseWait{250};

  // A change notice: what plays may have changed. Samples at once when the
  // sampling paused; otherwise keeps the tickers from stopping at the next
  // flush. Cheap, from any thread; a notice the worker's own snapshot
  // refresh sends is not counted.
  void Wake();

  // Blocks until every tick and request given so far has been handled
  // (tests drive the clock with it).
  void idle();

 private:
  enum event : unsigned {
    kStop = 1,
    kReset = 2,
    kTick15 = 4,
    kTick5 = 8,
    kTick1 = 16,
    kMidnight = 32,
  };
  void run();
  void post(unsigned ev);
  void armTicker(base::Duration period, unsigned ev);
  void armTickerLocked(base::Duration period, unsigned ev);
  void armMidnightLocked();
  // After an event: which tickers go on (see the header's comment).
  void settle(unsigned ev, bool playing);
  void recordLocked();
  void refreshLocked();
  void resetLocked();

  const Options o_;     // immutable
  base::Clock& clock_;  // immutable
  std::atomic<std::shared_ptr<const ui::Usage>> cache_;

  std::mutex evMu_;  // guards the event fields below
  std::condition_variable evCv_;
  unsigned pending_ = 0;                    // guarded by evMu_
  bool busy_ = false;                       // guarded by evMu_: the task handles an event
  bool ended_ = false;                      // guarded by evMu_: the task has left its loop
  bool started_ = false;                    // guarded by evMu_: the task was started
  std::map<unsigned, base::Timer> timers_;  // guarded by evMu_: one per ticker
  bool stopped_ = false;                    // guarded by evMu_: no ticker re-arms
  bool sampling_ = true;                    // guarded by evMu_: the 1 s ticker runs
  bool resting_ = false;                    // guarded by evMu_: only the midnight timer runs
  bool noticed_ = false;                    // guarded by evMu_: a notice since the last flush
  std::thread::id self_;                    // guarded by evMu_: the task's thread
  std::once_flag closeOnce_;
  std::atomic<bool> closing_{false};  // set by close: the task's writes stop waiting

  std::mutex mu_;  // the sampling state and every collector call
  playbackStatsRecorder playback_;
  uint64_t lastGen_ = 0;   // guarded by mu_
  std::string lastTitle_;  // guarded by mu_
  bool playing_ = false;   // guarded by mu_: the last sample found a station playing
  base::Error flushErr_;   // guarded by mu_
};

}  // namespace sonavel::shell
