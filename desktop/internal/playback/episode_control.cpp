// The episode slot of the coordinator: playing, restoring and failing an
// episode, skipping, speed, stop-at-end, the position and duration shown, and
// the ordered saving of positions to the shell's sink.
#include <algorithm>

#include "diag/task.h"
#include "playback/internal.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

// ---- commands ----

void Coordinator::PlayEpisode(const Episode& ep, Duration start) {
  impl_->update([&] {
    impl_->playEpisode(ep, start);
    return true;
  });
}
base::Error Coordinator::PlayEpisodeAt(uint64_t g, const Episode& ep, Duration start) {
  return impl_->updateAt(g, [&] {
    impl_->playEpisode(ep, start);
    return std::pair{true, base::Error()};
  });
}
std::pair<uint64_t, bool> Coordinator::RestoreEpisode(const Episode& ep, Duration pos) {
  std::pair<uint64_t, bool> out{0, false};
  impl_->update([&] {
    if (!impl_->restoreEpisode(ep, pos)) return false;
    // Read inside the update, so no other command can come between the restore and the generation
    // handed back.
    out = {impl_->gen, true};
    return true;
  });
  return out;
}
void Coordinator::FailEpisode(const Episode& ep, const std::string& code) {
  impl_->update([&] {
    impl_->failEpisode(ep, code);
    return true;
  });
}
base::Error Coordinator::SkipAt(uint64_t g, Duration delta) {
  return impl_->updateAt(g, [&] { return std::pair{false, impl_->skip(delta)}; });
}
void Coordinator::SetRate(double speed) {
  impl_->update([&] {
    impl_->setRate(speed);
    return false;
  });
}
void Coordinator::SetSleepAtEnd(bool on) {
  impl_->update([&] {
    impl_->setSleepAtEnd(on);
    return true;
  });
}
void Coordinator::SetPositionSink(EpisodePositionSink* sink) { impl_->saver->setSink(sink); }

// ---- operations (mu held) ----

void Impl::playEpisode(const Episode& ep, Duration start) {
  // Must come first: it saves the position of the episode being left, which is taken from epPos
  // when no session is open, and epPos is overwritten below.
  leaveContent();
  episode = episodeRequest{ep, false, std::nullopt};
  // Playback starts 3 s early, but not before the beginning: a start of 10 s gives 7 s, and 2 s
  // gives 0.
  epPos = std::max(start - 3s, Duration::zero());
  epDur = Duration::zero();
  restart();
}

bool Impl::restoreEpisode(const Episode& ep, Duration pos) {
  // A restore only fills an empty, idle coordinator, so it cannot replace content chosen in the
  // meantime.
  if (!station.empty() || stage != Stage::kIdle || local || live || episode) return false;
  episode = episodeRequest{ep, true, std::nullopt};
  // The position is kept as given, without the 3 s step back of playEpisode.
  epPos = std::max(pos, Duration::zero());
  epDur = Duration::zero();
  halt(Stage::kPausedDisconnected);
  return true;
}

void Impl::failEpisode(const Episode& ep, const std::string& code) {
  leaveContent();
  episode = episodeRequest{ep, false, std::nullopt};
  epPos = epDur = Duration::zero();
  failed({code, false, 0, Duration::zero()});
}

base::Error Impl::skip(Duration delta) {
  if (!episode) return ErrNotSeekable;
  // Counts from the position shown, so quick skips add up: while a seek to 60 s is pending, a skip
  // of 30 s goes to 90 s, if the episode is that long.
  return seek(episodePosition() + delta);
}

void Impl::setRate(double r) {
  // The clamped rate is stored in any case; it is passed on only if an episode session is open and
  // the slot does not hold a track.
  rate = ClampRate(r);
  if (!isTrack()) {
    if (auto* es = dynamic_cast<episodeSession*>(sess.get())) es->SetRate(rate);
  }
}

void Impl::setSleepAtEnd(bool on) {
  if (!on) {
    sleepAtEnd = false;
    return;
  }
  // Without an episode the request is ignored and a running sleep timer is left alone. With one,
  // stopping at the end replaces the timer.
  if (!episode) return;
  cancelSleepTimer();
  sleepAtEnd = true;
}

void Impl::leaveEpisode() {
  if (!episode) return;
  capture();
  // Has to happen before the reset, since saveEpisode does nothing without an episode.
  saveEpisode(SaveReason::kSwitch, false);
  episode.reset();
  epDur = Duration::zero();
  sleepAtEnd = false;
}

void Impl::leaveContent() {
  leaveEpisode();
  station.clear();
  url.clear();
  local.reset();
  live.reset();
}

void Impl::capture() {
  // Without a session epPos and epDur are the only record, so they are left as they are.
  if (!episode || !sess) return;
  epDur = episodeDuration();
  epPos = episodePosition();
}

Duration Impl::episodeDuration() {
  // The session's own duration wins, then the last one captured, then the one given with the
  // episode. If the episode says 60 s and the session 58 s, the answer is 58 s, and a capture
  // keeps it once the session is gone.
  if (auto* es = dynamic_cast<episodeSession*>(sess.get())) {
    Duration d = es->ContentDuration();
    if (d > Duration::zero()) return d;
  }
  if (epDur > Duration::zero()) return epDur;
  if (episode) return episode->ep.Duration;
  return Duration::zero();
}

Duration Impl::episodePosition() {
  Duration p = epPos;
  auto* es = dynamic_cast<episodeSession*>(sess.get());
  auto* sv = dynamic_cast<seekVoice*>(voice.get());
  if (es && sv) {
    auto [content, epoch] = es->ContentPosition(sv->Position());
    // Sound from before the seek may still be playing. Until the voice reaches the seek's epoch
    // the target is shown, so the position does not jump back; after that the pending mark is
    // cleared.
    if (seekPending && epoch < seekEpoch) {
      p = seekTarget;
    } else {
      seekPending = false;
      p = content;
    }
  }
  Duration d = episodeDuration();
  if (d > Duration::zero() && d < p) p = d;
  return std::max(p, Duration::zero());
}

void Impl::saveEpisode(SaveReason r, bool ended) {
  if (!episode || episode->track) return;
  // Once the session is gone, the captured position is the one to save.
  Duration pos = sess ? episodePosition() : epPos;
  // Numbers the saves in the order they were made. It also advances when the saver drops the
  // entry.
  ++saveSeq;
  saver->push({.Key = episode->ep.Key,
               .Position = pos,
               .Duration = episodeDuration(),
               .Ended = ended,
               .SleepStop = ended && sleepAtEnd,
               .Reason = r,
               .Gen = gen,
               .Seq = saveSeq});
}

void Impl::stopSaveTimer() {
  if (saveTimer) {
    saveTimer();
    saveTimer = nullptr;
  }
}

void Impl::startSaveTimer() {
  stopSaveTimer();
  if (!episode || episode->track) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t g = gen;
  saveTimer = cfg.AfterFunc(10s, [weak, g] {
    auto self = weak.lock();
    if (!self) return;
    self->update([&] {
      // The callback may already be waiting for the lock when the timer is stopped, so it checks
      // that its generation is still playing and that a timer is still set.
      if (g == self->gen && self->stage == Stage::kPlaying && self->saveTimer) {
        self->saveEpisode(SaveReason::kTick, false);
        self->startSaveTimer();
      }
      return false;
    });
  });
}

void Impl::episodeEnded() {
  if (isChannel()) {
    episode->track->ch->ended(now());
    restart();
    return;
  }
  capture();
  // An ended episode counts as heard in full: a last position of 59.8 s out of 60 s becomes 60 s.
  // saveEpisode reads epPos only when sess is gone, hence the save after retire().
  if (Duration d = episodeDuration(); d > Duration::zero()) epPos = d;
  retire();
  saveEpisode(SaveReason::kEnd, true);
  // Cleared only after the save, which reads it for SleepStop.
  sleepAtEnd = false;
  episode->rewind = false;
  halt(Stage::kIdle);
  trackFinished(base::io::ErrEOF);
}

// ---- the position saver ----

void positionSaver::setSink(EpisodePositionSink* sink) {
  std::scoped_lock lock(mu_);
  sink_ = sink;
}

void positionSaver::push(EpisodePosition p) {
  std::scoped_lock lock(mu_);
  if (!sink_ || closed_) return;
  queue_.push_back(std::move(p));
  // One drain task runs at a time, which keeps the saves in order; it will pick up this entry as
  // well.
  if (running_) return;
  running_ = true;
  diag::StartTask("playback.positions", [self = shared_from_this()] { self->drain(); });
}

void positionSaver::drain() {
  for (;;) {
    EpisodePosition p;
    EpisodePositionSink* sink;
    {
      std::scoped_lock lock(mu_);
      // The empty check and the clearing of running_ share one lock, so a push either is seen by
      // this task or starts a new one. If the sink was removed, the entries left are discarded.
      if (queue_.empty() || !sink_) {
        queue_.clear();
        running_ = false;
        done_.notify_all();
        return;
      }
      p = std::move(queue_.front());
      queue_.pop_front();
      sink = sink_;
    }
    // Called without the lock, so a slow sink does not hold up push.
    sink->SaveEpisodePosition(p);
  }
}

void positionSaver::close() {
  std::scoped_lock lock(mu_);
  // Only new entries are refused; those already queued are still delivered.
  closed_ = true;
}

void positionSaver::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !running_ || gaveUp_; });
}

void positionSaver::giveUp() {
  std::scoped_lock lock(mu_);
  // Releases those in wait() without stopping the drain task.
  gaveUp_ = true;
  done_.notify_all();
}

}  // namespace sonavel::playback
