// Player commands: each reads the player's snapshot, decides, and calls the
// player or one of its optional capabilities, never with the App's mutex
// held. The forms taking a generation refuse a stale one instead of acting
// on newer playback.

#include <charconv>
#include <chrono>

#include "app/app.h"
#include "app/internal.h"

namespace sonavel::app {

using playback::State;

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSkipBack = -15s;
constexpr base::Duration kSkipForward = 30s;

// Content the player resumes by itself when idle or failed, rather than a
// station to look up again.
bool ResumesItself(const playback::Snapshot& s) {
  return s.Local || s.Kind == playback::ContentKind::kEpisode ||
         s.Kind == playback::ContentKind::kLanTrack || s.Kind == playback::ContentKind::kLanChannel;
}

// The shortest decimal text that reads back as the same double, never in
// exponent form.
std::string VolumeText(double v) {
  // Fixed form gives 1e-7 as "0.0000001". A value such as 1e-70 needs more than 64 characters, so
  // to_chars reports an error and the text becomes "0".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

// Works as a toggle when the station is the current one and active, and otherwise starts it. The
// playable test comes first, so a taken-down station is not even paused through here.
void App::Select(const std::string& id) {
  std::optional<catalog::Station> st = FullStation(id);
  if (!playable(st)) return;
  playback::Snapshot snap = player_->Snapshot();
  // An idle or failed player has nothing to toggle, so the same station is started afresh below.
  if (snap.StationID == id && snap.State != State::kIdle && snap.State != State::kFailed) {
    toggleWith(snap);
    return;
  }
  if (refuseOffline(st->StreamURL)) return;
  player_->Play(st->ID, st->StreamURL);
}

void App::Toggle() { toggleWith(player_->Snapshot()); }

// Works on the caller's snapshot, so that Select decides and acts on one and the same state.
// Connecting and reconnecting are stopped rather than paused; idle and failed leave the switch to
// find something to start.
void App::toggleWith(const playback::Snapshot& snap) {
  switch (snap.State) {
    case State::kConnecting:
    case State::kReconnecting:
      player_->Stop();
      return;
    case State::kPlaying:
    case State::kBuffering:
      player_->Pause();
      return;
    case State::kPaused:
      player_->Resume();
      return;
    case State::kIdle:
    case State::kFailed:
      break;
  }
  // Must come before the station lookup, which is meant for catalog stations. If nothing was ever
  // played, the lookup finds no playable station and the call does nothing.
  if (ResumesItself(snap)) {
    player_->Resume();
    return;
  }
  std::optional<catalog::Station> st = FullStation(snap.StationID);
  if (!playable(st) || refuseOffline(st->StreamURL)) return;
  player_->Play(st->ID, st->StreamURL);
}

base::Error App::ToggleAt(uint64_t gen) {
  playback::Snapshot snap = player_->Snapshot();
  // Checked here so that a stale caller gets the error in every state, even where no player call
  // would follow. The generation is still passed on below, because playback can change after the
  // snapshot.
  if (snap.Gen != gen) return playback::ErrStaleGeneration;
  auto* tp = dynamic_cast<togglePlayer*>(player_.get());
  if (!tp) {
    Toggle();
    return {};
  }
  switch (snap.State) {
    case State::kConnecting:
    case State::kReconnecting:
      return tp->StopAt(gen);
    case State::kPlaying:
    case State::kBuffering:
      return tp->PauseAt(gen);
    case State::kPaused:
      return tp->ResumeAt(gen);
    case State::kIdle:
    case State::kFailed:
      break;
  }
  if (ResumesItself(snap)) return tp->ResumeAt(gen);
  std::optional<catalog::Station> st = FullStation(snap.StationID);
  // Having nothing to play counts as success; an offline refusal is handed back as an error.
  if (!playable(st)) return {};
  if (base::Error err = refuseOffline(st->StreamURL)) return err;
  return tp->PlayAt(gen, st->ID, st->StreamURL);
}

void App::Stop() {
  cancelLANLoad();
  player_->Stop();
}

void App::SetVolume(double v) {
  // Written as a negated test because each comparison with NaN is false: "v < 0" and "v > 1" would
  // both let it through. So -0.2 and NaN become 0, and 1.7 becomes 1.
  if (!(v >= 0)) v = 0;  // also NaN
  if (v > 1) v = 1;
  {
    std::scoped_lock lock(mu_);
    volume_ = v;
    muted_ = false;
  }
  // Off the lock and off this thread: a busy library never holds up the
  // panel, the control socket or the quit.
  settings_->Set("playbackVolume", VolumeText(v));
  player_->SetVolume(v);
}

void App::ToggleMute() {
  double v;
  {
    std::scoped_lock lock(mu_);
    // volume_ is left alone while muted, so the second toggle can send the old level again. After
    // 0.3 the player gets 0, then 0.3.
    muted_ = !muted_;
    v = muted_ ? 0 : volume_;
  }
  player_->SetVolume(v);
}

void App::FlushSettings() { settings_->Flush(); }

void App::Quit() {
  popLatest_.Cancel();
  cancelLANLoad();
  player_->Close();
}

void App::SkipToLive() {
  if (auto* ls = dynamic_cast<liveSkipper*>(player_.get())) ls->SkipToLive();
}

void App::SetSleepTimer(base::Duration d) {
  if (auto* st = dynamic_cast<sleepTimer*>(player_.get())) st->SetSleepTimer(d);
}

// A failed player goes through toggleWith, so an episode or local file resumes while a station is
// looked up again. States other than reconnecting and failed are left as they are.
void App::Retry() {
  playback::Snapshot snap = player_->Snapshot();
  if (snap.State == State::kReconnecting) {
    player_->Resume();
  } else if (snap.State == State::kFailed) {
    toggleWith(snap);
  }
}

base::Error App::RetryAt(uint64_t gen) {
  playback::Snapshot snap = player_->Snapshot();
  if (snap.Gen != gen) return playback::ErrStaleGeneration;
  auto* gp = dynamic_cast<genPlayer*>(player_.get());
  if (snap.State == State::kReconnecting) {
    if (gp) return gp->ResumeAt(gen);
    player_->Resume();
    return {};
  }
  // Nothing to retry is a success, but the generation was compared first, so a stale call is
  // reported in these states too.
  if (snap.State != State::kFailed) return {};
  std::optional<catalog::Station> st = FullStation(snap.StationID);
  if (!playable(st)) return {};
  if (base::Error err = refuseOffline(st->StreamURL)) return err;
  if (gp) return gp->PlayAt(gen, st->ID, st->StreamURL);
  player_->Play(st->ID, st->StreamURL);
  return {};
}

// A genPlayer makes the generation check itself. Otherwise it is made here, and the call succeeds
// even when the player cannot skip to live.
base::Error App::SkipToLiveAt(uint64_t gen) {
  if (auto* gp = dynamic_cast<genPlayer*>(player_.get())) return gp->SkipToLiveAt(gen);
  if (player_->Snapshot().Gen != gen) return playback::ErrStaleGeneration;
  SkipToLive();
  return {};
}

void App::PauseIfPlaying() {
  // Buffering does not count as playing here, unlike in toggleWith.
  if (player_->Snapshot().State == State::kPlaying) player_->Pause();
}

void App::SetSystemFindings(std::vector<SystemFinding> findings) {
  std::scoped_lock lock(mu_);
  system_ = SharedList<SystemFinding>(std::move(findings));
}

base::Error App::SeekAt(uint64_t gen, base::Duration pos) {
  // The generation is left for the player to check; without the capability the answer is
  // ErrNotSeekable, whatever the generation.
  if (auto* sp = dynamic_cast<seekPlayer*>(player_.get())) return sp->SeekAt(gen, pos);
  return playback::ErrNotSeekable;
}

// ---- episodes ----

void App::PlayEpisode(const playback::Episode& ep, base::Duration start) {
  auto* ep_ = dynamic_cast<episodePlayer*>(player_.get());
  if (!ep_) return;
  // A downloaded episode skips the offline test altogether, so it plays offline and counts no
  // refusal.
  if (ep.File.empty() && refuseOffline(ep.URL)) return;
  ep_->PlayEpisode(ep, start);
}

bool App::FailEpisode(const playback::Episode& ep, const std::string& code) {
  auto* f = dynamic_cast<episodeFailer*>(player_.get());
  if (!f) return false;
  f->FailEpisode(ep, code);
  return true;
}

std::pair<uint64_t, bool> App::RestoreEpisode(const playback::Episode& ep, base::Duration pos) {
  if (auto* p = dynamic_cast<episodePlayer*>(player_.get())) return p->RestoreEpisode(ep, pos);
  return {0, false};
}

base::Error App::SkipBackAt(uint64_t gen) {
  if (auto* p = dynamic_cast<episodePlayer*>(player_.get())) return p->SkipAt(gen, kSkipBack);
  return playback::ErrNotSeekable;
}

base::Error App::SkipForwardAt(uint64_t gen) {
  if (auto* p = dynamic_cast<episodePlayer*>(player_.get())) return p->SkipAt(gen, kSkipForward);
  return playback::ErrNotSeekable;
}

void App::SetPlaybackRate(double rate) {
  if (auto* p = dynamic_cast<episodePlayer*>(player_.get())) p->SetRate(rate);
}

void App::SetSleepAtEndOfEpisode(bool on) {
  if (auto* p = dynamic_cast<episodePlayer*>(player_.get())) p->SetSleepAtEnd(on);
}

// ---- the last station and other streams ----

bool App::RestoreLastStation(const std::string& id) {
  auto* r = dynamic_cast<restorer*>(player_.get());
  if (!r) return false;
  std::optional<catalog::Station> st = FullStation(id);
  if (!playable(st) || st->StreamURL.empty()) return false;
  restoreState prev;
  {
    std::scoped_lock lock(mu_);
    prev = restore_;
  }
  // The station is already prepared, so the player is not asked a second time.
  if (prev.id == st->ID) return true;
  uint64_t gen;
  // Replacing an earlier preparation names its generation, so the player can refuse if playback
  // has moved on. With one station prepared as 100, the next calls RestoreAt with 100 and records
  // the generation it gets back.
  if (!prev.id.empty()) {
    base::Result<uint64_t> got = r->RestoreAt(prev.gen, st->ID, st->StreamURL);
    if (!got) {
      // These errors mean the record no longer matches the player. Clearing it lets the next call
      // use a plain Restore; this call still fails. Other errors keep the record.
      if (base::Is(got.error(), playback::ErrStaleGeneration) ||
          base::Is(got.error(), playback::ErrNoRestoredStation)) {
        std::scoped_lock lock(mu_);
        restore_ = {};
      }
      return false;
    }
    gen = *got;
  } else {
    auto [g, ok] = r->Restore(st->ID, st->StreamURL);
    if (!ok) return false;
    gen = g;
  }
  std::scoped_lock lock(mu_);
  restore_ = {st->ID, gen};
  dropCacheLocked();
  return true;
}

bool App::IsRestored(const playback::Snapshot& s) const {
  std::scoped_lock lock(mu_);
  // The test for an empty id keeps a snapshot without a station from matching when nothing is
  // prepared.
  return !restore_.id.empty() && restore_.id == s.StationID && restore_.gen == s.Gen;
}

void App::OtherStream(const std::string& id) {
  std::optional<catalog::Station> st = FullStation(id);
  if (!playable(st)) return;
  std::vector<std::string> urls;
  // Keeps the first of equal addresses and drops empty ones, so the primary address, if there is
  // one, has index 0.
  auto add = [&urls](const std::string& u) {
    if (u.empty()) return;
    for (const std::string& have : urls) {
      if (have == u) return;
    }
    urls.push_back(u);
  };
  add(st->StreamURL);
  for (const catalog::Stream& s : st->Streams) add(s.URL);
  if (urls.size() < 2) return;
  size_t next;
  {
    std::scoped_lock lock(mu_);
    // A station not switched before starts at 0, the primary address. With three addresses the
    // calls pick 1, 2, 0; the remainder also brings an old index back into range if the list has
    // become shorter.
    int& idx = streamIdx_[st->ID];
    next = (static_cast<size_t>(idx) + 1) % urls.size();
    idx = static_cast<int>(next);
  }
  // The index has already moved on, so after a refusal the next call tries the following address.
  if (refuseOffline(urls[next])) return;
  player_->Play(st->ID, urls[next]);
}

}  // namespace sonavel::app
