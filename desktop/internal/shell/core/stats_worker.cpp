#include "shell/core/stats_worker.h"

#include <algorithm>

#include "artwork/scenes.h"
#include "base/task.h"
#include "catalog/genres.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

// ---- the recorder ----

void playbackStatsRecorder::observe(playback::State state, const std::string& stationID,
                                    const std::vector<std::string>& genreIDs, base::WallTime at,
                                    base::MonoTime mono) {
  if (started_ && state_ == playback::State::kPlaying && !stationID_.empty() && at > at_) {
    // The wall clock alone would count a suspend or a clock change as
    // listening; the monotonic time since the last sample bounds it.
    base::Duration ran = std::max<base::Duration>(mono - mono_, base::Duration::zero());
    base::WallTime start = std::max(at_, at - ran);
    if (start < at) sink_(stationID_, genreIDs_, start, at);
  }
  started_ = true;
  state_ = state;
  stationID_ = stationID;
  genreIDs_ = genreIDs;
  at_ = at;
  mono_ = mono;
}

void playbackStatsRecorder::restart(base::WallTime at, base::MonoTime mono) {
  at_ = at;
  mono_ = mono;
}

// ---- the snapshot ----

ui::UsageReport usageReport(const stats::Report& r) {
  ui::UsageReport out;
  out.Values = {.BytesReceived = r.Usage.BytesReceived,
                .PlayTimeSeconds = r.Usage.PlayTimeSeconds,
                .TrackChanges = r.Usage.TrackChanges,
                .StationCount = r.Usage.StationCount,
                .GenreCount = r.Usage.GenreCount};
  for (const stats::DayUsage& d : r.Days) {
    out.Days.push_back({.Day = d.Day,
                        .BytesReceived = d.BytesReceived,
                        .PlayTimeSeconds = d.PlayTimeSeconds,
                        .TrackChanges = d.TrackChanges});
  }
  out.PlayTimeNanos = r.PlayTimeNanos;
  for (const stats::GenreUsage& g : r.Genres) {
    out.Genres.push_back({.ID = g.ID,
                          .En = catalog::GenreName(g.ID, "en"),
                          .Ru = catalog::GenreName(g.ID, "ru"),
                          .Scene = artwork::GenreScene(g.ID, {}),
                          .Nanos = g.Nanos});
  }
  return out;
}

// ---- the worker ----

statsWorker::statsWorker(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : base::SystemClock()),
      playback_([c = o_.collector](std::string_view id, const std::vector<std::string>& genres,
                                   base::WallTime start, base::WallTime end) {
        c->RecordPlayingInterval(id, genres, start, end);
      }) {}

statsWorker::~statsWorker() {
  std::scoped_lock l(evMu_);
  stopped_ = true;
  for (auto& [_, t] : timers_) t.Stop();
}

std::shared_ptr<statsWorker> statsWorker::Start(Options o) {
  auto w = std::make_shared<statsWorker>(std::move(o));
  bool playing = false;
  {
    std::scoped_lock l(w->mu_);
    w->recordLocked();
    w->refreshLocked();
    playing = w->playing_;
  }
  {
    std::scoped_lock l(w->evMu_);
    w->started_ = true;
    w->sampling_ = playing;
    if (playing) w->armTickerLocked(1s, kTick1);
    w->armTickerLocked(5s, kTick5);
    w->armTickerLocked(15s, kTick15);
  }
  base::StartTask("shell.statsWorker", [w] { w->run(); });
  return w;
}

void statsWorker::armTicker(base::Duration period, unsigned ev) {
  std::scoped_lock l(evMu_);
  // A ticker stopped while its call was on the way stays stopped.
  bool wanted = ev == kTick1 ? sampling_ : !resting_;
  if (wanted) armTickerLocked(period, ev);
}

void statsWorker::armTickerLocked(base::Duration period, unsigned ev) {
  if (stopped_) return;
  std::weak_ptr<statsWorker> weak = weak_from_this();
  // Each ticker re-arms itself when it fires, so handling a tick does not
  // stretch the period; a tick the task has not taken yet absorbs the next.
  // The task stops a ticker that is no longer wanted (see settle).
  timers_[ev] = clock_.AfterFunc(period, [weak, period, ev] {
    auto self = weak.lock();
    if (!self) return;
    self->post(ev);
    self->armTicker(period, ev);
  });
}

void statsWorker::post(unsigned ev) {
  std::scoped_lock l(evMu_);
  pending_ |= ev;
  evCv_.notify_all();
}

void statsWorker::armMidnightLocked() {
  if (stopped_) return;
  base::WallTime now = clock_.Now();
  auto next = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  std::weak_ptr<statsWorker> weak = weak_from_this();
  timers_[kMidnight] = clock_.AfterFunc(next - now, [weak] {
    if (auto self = weak.lock()) self->post(kMidnight);
  });
}

void statsWorker::settle(unsigned ev, bool playing) {
  std::scoped_lock l(evMu_);
  if (stopped_) return;
  switch (ev) {
    case kTick1:
      // A sample that finds nothing playing ends the 1 s sampling until the
      // next notice; one that finds a station playing starts it.
      if (playing && !sampling_) {
        sampling_ = true;
        armTickerLocked(1s, kTick1);
      } else if (!playing && sampling_) {
        sampling_ = false;
        timers_[kTick1].Stop();
      }
      break;
    case kTick15:
      // The flush has written what the last playing seconds left: with no
      // sampling and no notice in the whole round there is nothing to flush
      // or rebuild until something changes, or the day does.
      if (!sampling_ && !noticed_ && !resting_) {
        resting_ = true;
        timers_[kTick5].Stop();
        timers_[kTick15].Stop();
        armMidnightLocked();
      }
      noticed_ = false;
      break;
    case kMidnight:
      if (resting_) armMidnightLocked();
      break;
    default:
      break;
  }
}

void statsWorker::Wake() {
  std::scoped_lock l(evMu_);
  // The worker's own refresh sends a change notice too: that one is no news.
  if (stopped_ || !started_ || std::this_thread::get_id() == self_) return;
  noticed_ = true;
  if (sampling_) return;
  pending_ |= kTick1;
  evCv_.notify_all();
  if (resting_) {
    resting_ = false;
    timers_[kMidnight].Stop();
    armTickerLocked(5s, kTick5);
    armTickerLocked(15s, kTick15);
  }
}

void statsWorker::RequestReset() { post(kReset); }

void statsWorker::idle() {
  std::unique_lock l(evMu_);
  evCv_.wait(l, [&] { return ended_ || (pending_ == 0 && !busy_); });
}

void statsWorker::run() {
  {
    std::scoped_lock l(evMu_);
    self_ = std::this_thread::get_id();
  }
  for (;;) {
    unsigned ev = 0;
    {
      std::unique_lock l(evMu_);
      busy_ = false;
      evCv_.notify_all();
      evCv_.wait(l, [&] { return pending_ != 0; });
      // One event at a time, in this order.
      for (unsigned e : {kStop, kReset, kTick15, kTick5, kTick1, kMidnight}) {
        if (pending_ & e) {
          ev = e;
          break;
        }
      }
      if (ev == kStop) {
        pending_ &= ~unsigned(kStop);
        ended_ = true;
        stopped_ = true;
        for (auto& [_, t] : timers_) t.Stop();
        evCv_.notify_all();
        return;
      }
      pending_ &= ~ev;
      busy_ = true;
    }
    std::scoped_lock l(mu_);
    switch (ev) {
      case kReset:
        resetLocked();
        break;
      case kMidnight:
        refreshLocked();
        break;
      case kTick15:
        if (auto r = o_.collector->Flush(library::kBusyTimeout, &closing_); r) {
          flushErr_ = base::Error();
        } else {
          flushErr_ = r.error();
        }
        refreshLocked();
        break;
      case kTick5:
        refreshLocked();
        break;
      default:
        recordLocked();
        break;
    }
    settle(ev, playing_);
  }
}

void statsWorker::recordLocked() {
  app::Model m = o_.model();
  playing_ = m.Playback.State == playback::State::kPlaying;
  std::vector<std::string> genres;
  if (m.Current) genres = m.Current->GenreIDs;
  playback_.observe(m.Playback.State, m.Playback.StationID, genres, clock_.Now(),
                    clock_.Monotonic());
  if (m.Playback.Gen != lastGen_) {
    lastGen_ = m.Playback.Gen;
    lastTitle_.clear();
  }
  if (!m.Playback.Title.empty() && m.Playback.Title != lastTitle_) {
    lastTitle_ = m.Playback.Title;
    o_.collector->RecordTrackChange();
  }
}

void statsWorker::refreshLocked() {
  auto u = std::make_shared<ui::Usage>();
  u->Ready = true;
  if (flushErr_) u->Error = flushErr_.Text();
  ui::UsageReport* reports[] = {&u->Today, &u->Week, &u->Month, &u->AllTime};
  for (int p = 0; p < 4; ++p) {
    auto r = o_.collector->QueryReport(static_cast<stats::Period>(p));
    if (!r) {
      u->Error = r.error().Text();
      continue;
    }
    *reports[p] = usageReport(*r);
  }
  // A rebuild that finds the figures of the last snapshot changes nothing a
  // window shows: it is not published, and no window repaints for it.
  if (std::shared_ptr<const ui::Usage> old = cache_.load(); old && *old == *u) return;
  cache_.store(std::move(u));
  if (o_.changed) o_.changed();
}

void statsWorker::resetLocked() {
  auto r = closing_.load() ? o_.collector->Reset(kCloseWait)
                           : o_.collector->Reset(library::kBusyTimeout, &closing_);
  // No interval may reach back over the reset.
  if (r) playback_.restart(clock_.Now(), clock_.Monotonic());
  flushErr_ = r ? base::Error() : r.error();
  refreshLocked();
}

void statsWorker::close() {
  std::call_once(closeOnce_, [&] {
    closing_.store(true);
    {
      std::unique_lock l(evMu_);
      if (started_) {
        pending_ |= kStop;
        evCv_.notify_all();
        evCv_.wait(l, [&] { return ended_; });
      }
      stopped_ = true;
      for (auto& [_, t] : timers_) t.Stop();
    }
    bool reset = false;
    {
      std::scoped_lock l(evMu_);
      reset = (pending_ & kReset) != 0;
      pending_ = 0;
    }
    std::scoped_lock l(mu_);
    if (reset) resetLocked();
    recordLocked();
    auto r = o_.collector->Flush(kCloseWait);
    flushErr_ = r ? base::Error() : r.error();
    refreshLocked();
  });
}

}  // namespace sonavel::shell

// ---- the Shell's side ----

namespace sonavel::shell {

void Shell::StartStats() {
  std::scoped_lock l(statsMu_);
  if (!Stats || statsWork_) return;
  statsWork_ = statsWorker::Start({.collector = Stats.get(),
                                   .model = [this] { return app_.PlaybackModel(); },
                                   // While anything plays the figures move at every
                                   // rebuild, and only the settings window shows
                                   // them: a full change notice would have the panel
                                   // and the other windows repaint every 5 s for
                                   // nothing they show.
                                   .changed = [this] { statisticsChanged(); },
                                   .clock = clock_});
  statsWake_.store(statsWork_.get(), std::memory_order_release);
}

std::shared_ptr<statsWorker> Shell::statsWork() {
  std::scoped_lock l(statsMu_);
  return statsWork_;
}

void Shell::ResetStatistics() {
  if (auto w = statsWork()) w->RequestReset();
  Changed();
}

ui::Usage Shell::UsageSnapshot() {
  auto w = statsWork();
  if (!w) return {};
  auto u = w->Snapshot();
  return u ? *u : ui::Usage{};
}

void Shell::closeStats() {
  if (auto w = statsWork()) w->close();
}

}  // namespace sonavel::shell
