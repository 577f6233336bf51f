// The coordinator's construction, its commands, the core operations of the
// stage machine (restart, halt, retire) and the snapshot.
#include "playback/coordinator.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/dns/dns.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "diag/task.h"
#include "playback/internal.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultPauseDeadline = 15min;

// The context's limits carry over to the lookup: its descriptor lets a cancel interrupt a resolve
// in progress, and its remaining time becomes an absolute steady-clock deadline, since the
// resolver takes a point in time and not a span.
LookupIPFunc SystemLookup() {
  return [](const base::Context& ctx,
            const std::string& host) -> base::Result<std::vector<base::netaddr::Addr>> {
    base::dns::Cancel cancel;
    if (base::Result<int> fd = ctx.Fd(); fd) cancel.fd = *fd;
    if (std::optional<Duration> left = ctx.Remaining()) {
      cancel.deadline = std::chrono::steady_clock::now() + *left;
    }
    // Never destroyed: a connect task may still resolve while the process exits.
    static const base::dns::Resolver* const resolver = new base::dns::Resolver();
    return resolver->LookupHost(host, base::dns::Family::kAny, cancel);
  };
}

// The returned function keeps its generator behind a shared pointer, so copies of it draw from one
// sequence. The lock is needed because a draw changes the generator and callers may be on
// different threads. Values lie in 0 up to but not including 1.
std::function<double()> DefaultJitter() {
  struct Rng {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  auto rng = std::make_shared<Rng>();
  return [rng] {
    std::scoped_lock lock(rng->mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng->gen);
  };
}

// Fills only what the owner left unset. A zero duration counts as unset, so zero cannot be used to
// switch off the notify interval or the pause deadline.
void FillDefaults(Config& c) {
  if (!c.AfterFunc) c.AfterFunc = ClockAfterFunc(base::SystemClock());
  if (!c.Now) c.Now = ClockNow(base::SystemClock());
  if (!c.Jitter) c.Jitter = DefaultJitter();
  if (!c.Notify) c.Notify = [] {};
  if (c.NotifyInterval == Duration::zero()) c.NotifyInterval = 100ms;
  if (c.PauseDeadline == Duration::zero()) c.PauseDeadline = kDefaultPauseDeadline;
  if (!c.Emit) c.Emit = [](diag::Event e) { diag::Emit(std::move(e)); };
  if (!c.LookupIP) c.LookupIP = SystemLookup();
}

bool In(Stage s, std::initializer_list<Stage> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

std::unique_ptr<Coordinator> New(Config cfg) {
  FillDefaults(cfg);
  auto impl = std::make_shared<Impl>(std::move(cfg));
  impl->stageAt = impl->now();
  impl->saver->setSink(impl->cfg.Positions);
  if (impl->cfg.Stats) {
    impl->sampler_ = sampler::newSampler(*impl->cfg.Stats, impl->cfg.Emit, impl->cfg.AfterFunc);
  }
  impl->notifier = std::make_shared<throttle>(impl->cfg.NotifyInterval, impl->cfg.AfterFunc,
                                              impl->cfg.Now, impl->cfg.Notify);
  if (impl->cfg.System) {
    // The monitor gets a weak reference, so its subscription does not keep the coordinator's state
    // alive, and an event that arrives after that state is gone does nothing.
    std::weak_ptr<Impl> weak = impl;
    impl->unwatch = impl->cfg.System->Watch([weak](SystemEvent ev) {
      if (auto self = weak.lock())
        self->update([&] {
          self->handleSystem(ev);
          return false;
        });
    });
  }
  return std::unique_ptr<Coordinator>(new Coordinator(std::move(impl)));
}

// Tasks and timers may still share the state after this object goes, so the destructor has to stop
// playback itself and cannot leave it to the destruction of the state.
Coordinator::~Coordinator() { Close(); }

void Impl::startTask(const char* name, std::function<void()> fn) {
  diag::StartTask(name, std::move(fn));
}

// ---- commands ----

void Coordinator::Play(const std::string& stationID, const std::string& url) {
  impl_->update([&] {
    impl_->play(stationID, url);
    return true;
  });
}
base::Error Coordinator::PlayAt(uint64_t g, const std::string& stationID, const std::string& url) {
  return impl_->updateAt(g, [&] {
    impl_->play(stationID, url);
    return std::pair{true, base::Error()};
  });
}
void Coordinator::Pause() {
  impl_->update([&] {
    impl_->pause();
    return false;
  });
}
base::Error Coordinator::PauseAt(uint64_t g) {
  return impl_->updateAt(g, [&] {
    impl_->pause();
    return std::pair{false, base::Error()};
  });
}
void Coordinator::Resume() {
  impl_->update([&] {
    impl_->resume();
    return false;
  });
}
base::Error Coordinator::ResumeAt(uint64_t g) {
  return impl_->updateAt(g, [&] {
    impl_->resume();
    return std::pair{false, base::Error()};
  });
}
void Coordinator::Stop() {
  impl_->update([&] {
    impl_->stop();
    return true;
  });
}
base::Error Coordinator::StopAt(uint64_t g) {
  return impl_->updateAt(g, [&] {
    impl_->stop();
    return std::pair{true, base::Error()};
  });
}
void Coordinator::SkipToLive() {
  impl_->update([&] { return impl_->skipToLive(); });
}
base::Error Coordinator::SkipToLiveAt(uint64_t g) {
  return impl_->updateAt(g, [&] { return std::pair{impl_->skipToLive(), base::Error()}; });
}
base::Error Coordinator::SeekAt(uint64_t g, Duration pos) {
  // The error from seek travels back as the second half of the pair, so the caller sees either a
  // stale generation or ErrNotSeekable.
  return impl_->updateAt(g, [&] { return std::pair{false, impl_->seek(pos)}; });
}

std::pair<uint64_t, bool> Coordinator::Restore(const std::string& stationID,
                                               const std::string& url) {
  std::pair<uint64_t, bool> out{0, false};
  impl_->update([&] {
    Impl& c = *impl_;
    // Stopping leaves the station's id in place, so a station that was played and then stopped
    // still counts as loaded here, although the stage is idle again.
    if (!c.station.empty() || c.stage != Stage::kIdle || c.local || c.live || c.episode) {
      return false;
    }
    c.station = stationID;
    c.url = url;
    c.halt(Stage::kPausedDisconnected);
    // Read after halt, which raises the generation; an earlier read would hand the caller a number
    // that is already stale.
    out = {c.gen, true};
    return true;
  });
  return out;
}

base::Result<uint64_t> Coordinator::RestoreAt(uint64_t g, const std::string& stationID,
                                              const std::string& url) {
  // Stays 0 when the command does not run. After Close, updateAt reports no error, so the caller
  // then gets generation 0 as a successful result.
  uint64_t out = 0;
  base::Error err = impl_->updateAt(g, [&] {
    Impl& c = *impl_;
    // The test is on the stage, not on how it was reached: a station that was paused while
    // connecting can be replaced in the same way as a restored one.
    if (c.stage != Stage::kPausedDisconnected || c.local || c.live || c.episode) {
      return std::pair{false, base::Error(ErrNoRestoredStation)};
    }
    c.station = stationID;
    c.url = url;
    c.halt(Stage::kPausedDisconnected);
    out = c.gen;
    return std::pair{true, base::Error()};
  });
  if (err) return err;
  return out;
}

void Coordinator::PlayLocal(const std::string& id, const std::string& title, OpenFunc open,
                            EndedFunc ended) {
  impl_->update([&] {
    impl_->playLocal(id, title, std::move(open), std::move(ended));
    return true;
  });
}
base::Error Coordinator::PlayLocalAt(uint64_t g, const std::string& id, const std::string& title,
                                     OpenFunc open, EndedFunc ended) {
  return impl_->updateAt(g, [&] {
    impl_->playLocal(id, title, std::move(open), std::move(ended));
    return std::pair{true, base::Error()};
  });
}

void Coordinator::SetVolume(double v) {
  impl_->update([&] {
    impl_->setVolume(v);
    return false;
  });
}

std::shared_ptr<audioanalysis::Tap> Coordinator::AnalysisTap() {
  // The tap belongs to the current session, and every restart or halt drops that session, so
  // callers should ask again after a change of generation.
  std::scoped_lock lock(impl_->mu);
  return impl_->sess ? impl_->sess->AnalysisTap() : nullptr;
}

void Coordinator::SetSleepTimer(Duration d) {
  impl_->update([&] {
    impl_->setSleepTimer(d);
    return true;
  });
}

void Coordinator::HandleSystem(SystemEvent ev) {
  impl_->update([&] {
    impl_->handleSystem(ev);
    return false;
  });
}

void Coordinator::SetAdmission(std::function<bool(const std::string&)> admit) {
  // The hooks have a mutex of their own, so replacing one does not wait for a command that holds
  // the coordinator's.
  std::scoped_lock lock(impl_->hooksMu);
  impl_->admit = std::move(admit);
}
void Coordinator::SetCredentials(std::shared_ptr<CredentialSource> creds) {
  std::scoped_lock lock(impl_->hooksMu);
  impl_->creds = std::move(creds);
}
void Coordinator::SetLocalNetworkGate(std::shared_ptr<LocalNetworkGate> gate) {
  std::scoped_lock lock(impl_->hooksMu);
  impl_->gate = std::move(gate);
}

void Coordinator::SetPauseDeadline(Duration d) {
  std::scoped_lock lock(impl_->mu);
  impl_->cfg.PauseDeadline = d == Duration::zero() ? kDefaultPauseDeadline : d;
}

void Coordinator::Close() { impl_->close(); }

Snapshot Coordinator::Snapshot() { return impl_->snapshot(); }

// ---- core operations (mu held) ----

void Impl::retire() {
  // Releases everything the current play holds but leaves the stage and the generation alone;
  // restart and halt build on it. It tolerates a play at any point: no task, no retry, no session
  // or no voice.
  if (cancel) {
    (*cancel)();
    cancel.reset();
  }
  if (retry) {
    retry();
    // Clearing matters as much as cancelling: the snapshot takes a set retry to mean that a
    // reconnect is scheduled and works out RetryIn from it.
    retry = nullptr;
  }
  retryAt = {};
  stopSaveTimer();
  seekPending = false;
  stalled = false;
  waitNet = false;
  if (voice) {
    voice->Close();  // the output closes its source, which is the session
  } else if (sess) {
    // Reached when a session has no output yet. With a voice, closing here as well would close the
    // session twice.
    base::Ignore(sess->Close());
  }
  sess = nullptr;
  voice = nullptr;
  facts = {};
}

void Impl::restart() {
  retire();
  // An end that was held back while paused belongs to the old play; left in place, a later resume
  // would finish the new one with it.
  if (local) local->pending.reset();
  title.clear();
  fail = {};
  delay = Duration::zero();
  attempt = 0;
  broken.reset();
  waitNet = false;
  onWake = false;
  connect();
  // The title was cleared above. A local file's title comes from its request and not from the
  // stream, so it is put back here, which also covers a restart by resume.
  if (local) title = local->title;
}

// Ends the current play and settles in a stage without a connection. The generation rises after
// the old play is released, so results still on their way from it no longer match.
void Impl::halt(Stage s) {
  retire();
  ++gen;
  setStage(s);
  title.clear();
  delay = Duration::zero();
  attempt = 0;
  broken.reset();
  waitNet = false;
  onWake = false;
  // A failure survives only a halt into kFailed, where the snapshot still has to report its code
  // and status.
  if (s != Stage::kFailed) fail = {};
}

void Impl::play(const std::string& id, const std::string& u) {
  leaveEpisode();
  local.reset();
  live.reset();
  station = id;
  url = u;
  // The event goes out before restart takes the new generation, so it names the coming one: at
  // generation 7 it carries 8.
  emit(diag::PlayRequest(gen + 1, id, diag::NewURL(u), 0, ""));
  restart();
}

void Impl::playLocal(const std::string& id, const std::string& t, OpenFunc open, EndedFunc ended) {
  leaveEpisode();
  live.reset();
  // The file's id takes the station's place, so resume and skipToLive restart a local file by the
  // same test as a station; the local request tells the two apart.
  station = id;
  url.clear();
  local = localRequest{std::move(open), std::move(ended), t, std::nullopt};
  restart();
  title = t;
}

void Impl::stop() {
  // The position is captured and saved before halt, which closes the session and voice it depends
  // on.
  capture();
  saveEpisode(SaveReason::kStop, false);
  halt(Stage::kIdle);
  // Halt leaves the sleep timer running, so a pause or a failure does not lose it; only an
  // explicit stop or close cancels it this way.
  cancelSleepTimer();
}

void Impl::pause() {
  // A channel is never held paused on an open connection: a pause drops it, and resume connects
  // anew.
  if (isChannel()) {
    if (In(stage, {Stage::kConnecting, Stage::kBuffering, Stage::kPlaying, Stage::kReconnecting})) {
      halt(Stage::kPausedDisconnected);
    }
    return;
  }
  switch (stage) {
    case Stage::kConnecting:
    case Stage::kReconnecting:
      halt(Stage::kPausedDisconnected);
      return;
    case Stage::kBuffering:
      // A station that is still buffering is dropped, while a local file or an episode keeps its
      // session and can go on from where it was.
      if (!local && !episode) {
        halt(Stage::kPausedDisconnected);
        return;
      }
      sess->Pause();
      voice->Pause();
      setStage(Stage::kPausedConnected);
      saveEpisode(SaveReason::kPause, false);
      return;
    case Stage::kPlaying:
      sess->Pause();
      voice->Pause();
      setStage(Stage::kPausedConnected);
      stopSaveTimer();
      saveEpisode(SaveReason::kPause, false);
      return;
    default:
      return;
  }
}

void Impl::resume() {
  switch (stage) {
    case Stage::kIdle:
    case Stage::kPausedDisconnected:
    case Stage::kFailed:
      if (!station.empty() || live) {
        restart();
      } else if (episode) {
        // The step back is taken once per flag and stops at the start: 100 s becomes 97 s, 2 s
        // becomes 0.
        if (episode->rewind) {
          epPos = std::max(epPos - 3s, Duration::zero());
          episode->rewind = false;
        }
        Duration d = episodeDuration();
        // An episode within its last second starts over: with 600 s in all, 599 s or more becomes
        // 0. An unknown length (0) skips this. The step back comes first, so 600 s with the flag
        // set resumes at 597 s.
        if (d > Duration::zero() && epPos >= d - 1s) epPos = Duration::zero();
        restart();
      }
      return;
    case Stage::kPausedConnected: {
      // The file ended while it was paused, and its result was kept until now. It is copied out
      // first, because localFinished may start or clear other content.
      if (local && local->pending) {
        base::Error e = *local->pending;
        local->pending.reset();
        localFinished(e);
        return;  // the stage changed: announced at once
      }
      auto [ok, behind] = sess->Resume();
      // The session can no longer go on from its pause, so the play starts again with a fresh
      // connection.
      if (!ok) {
        restart();
        return;
      }
      voice->Play();
      setStage(Stage::kPlaying);
      delay = behind;
      playedAt = now();
      startSaveTimer();
      return;
    }
    case Stage::kReconnecting:
      retryNow();
      return;
    default:
      return;
  }
}

// Idle is excluded, so this cannot start a stopped player; a failed or paused one does restart.
bool Impl::skipToLive() {
  if ((!station.empty() || live) && stage != Stage::kIdle) restart();
  return false;
}

// Length in frames over the sample rate, divided as doubles to keep fractions: 66150 frames at
// 44100 Hz give 1.5 s. Content without a known length gives no value, which also makes it
// unseekable.
std::optional<Duration> Impl::duration() {
  if (!local || !sess) return std::nullopt;
  int64_t len = sess->Len();
  int rate = sess->SampleRate();
  if (len <= 0 || rate <= 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(len) / rate));
}

base::Error Impl::seek(Duration target) {
  if (episode) {
    if (isChannel()) return ErrNotSeekable;
    return moveEpisode(target, true);
  }
  std::optional<Duration> d = duration();
  // The cast gives null both when there is no voice and when the voice cannot seek; either way the
  // caller gets ErrNotSeekable.
  auto* sv = dynamic_cast<seekVoice*>(voice.get());
  if (local && d && sv && !local->pending &&
      In(stage, {Stage::kBuffering, Stage::kPlaying, Stage::kPausedConnected})) {
    sv->Seek(std::clamp(target, Duration::zero(), *d));
    return {};
  }
  return ErrNotSeekable;
}

base::Error Impl::moveEpisode(Duration target, bool save) {
  target = std::max(target, Duration::zero());
  Duration d = episodeDuration();
  if (d > Duration::zero()) target = std::min(target, d);
  if (sess) {
    auto* es = dynamic_cast<episodeSession*>(sess.get());
    auto* sv = dynamic_cast<seekVoice*>(voice.get());
    if (!es || !es->Seekable() || !sv ||
        !In(stage, {Stage::kBuffering, Stage::kPlaying, Stage::kPausedConnected})) {
      return ErrNotSeekable;
    }
    // The epoch is read before the seek, while the position still belongs to the old content. The
    // seek then expects the next one, 5 after 4, so positions from before it can be told apart.
    // The largest value stays as it is and does not wrap to 0.
    uint64_t epoch = es->ContentPosition(sv->Position()).second;
    seekTarget = target;
    seekPending = true;
    seekEpoch = epoch == UINT64_MAX ? epoch : epoch + 1;
    sv->Seek(target);
    epPos = target;
  } else {
    epPos = target;
    // Without a session only the stored position moves. The flag is cleared so that resume starts
    // exactly at the chosen place and not 3 s before it.
    episode->rewind = false;
  }
  if (save) saveEpisode(SaveReason::kSeek, false);
  return {};
}

// Only stations are subject to the admission hook; local files, live bodies and episodes pass
// without asking it.
bool Impl::admitted() {
  if (local || live || episode) return true;
  std::function<bool(const std::string&)> a;
  {
    std::scoped_lock lock(hooksMu);
    // The hook is copied so that it runs without this lock and may itself replace the hooks.
    a = admit;
  }
  return !a || a(station);
}

void Impl::refuse() {
  failure f{"stationRemoved", false};
  emitError(f, "admission", ErrNotAvailable);
  failed(f);
}

void Impl::setVolume(double v) {
  // NaN is tested first because clamp would let it through. The value is kept even without a
  // voice, and the snapshot reports it: 1.7 is stored as 1.
  volume = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
  if (voice) voice->SetVolume(volume);
}

Snapshot Impl::snapshot() {
  std::scoped_lock lock(mu);
  // One reading of the clock serves both countdowns below, so they refer to the same moment.
  Instant n = now();
  Snapshot s;
  switch (stage) {
    case Stage::kIdle:
      s.State = State::kIdle;
      break;
    case Stage::kConnecting:
    case Stage::kBuffering:
      // A connect that follows a break still shows as reconnecting; restart and halt clear the
      // mark, so one the user asked for shows as connecting.
      s.State = broken ? State::kReconnecting : State::kConnecting;
      break;
    case Stage::kPlaying:
      s.State = State::kPlaying;
      break;
    case Stage::kPausedConnected:
    case Stage::kPausedDisconnected:
      s.State = State::kPaused;
      break;
    case Stage::kReconnecting:
      s.State = State::kReconnecting;
      break;
    case Stage::kFailed:
      s.State = State::kFailed;
      break;
  }
  s.Gen = gen;
  s.Stage = stage;
  s.StationID = station;
  s.Title = title;
  s.Attempt = attempt;
  s.WaitingForNetwork = waitNet;
  s.Volume = volume;
  s.Delay = delay;
  s.Stream = facts;
  s.Local = local.has_value();
  s.Code = fail.Code;
  s.Status = fail.Status;
  s.Err = KindOf(fail.Code);
  s.Action = ActionOf(fail.Code);
  if (live) s.Channel = live->info;
  if (local) {
    s.Kind = ContentKind::kLocalTrack;
  } else if (isChannel()) {
    s.Kind = ContentKind::kLanChannel;
  } else if (isTrack()) {
    s.Kind = ContentKind::kLanTrack;
  } else if (live) {
    s.Kind = ContentKind::kLanChannel;
  } else if (episode) {
    s.Kind = ContentKind::kEpisode;
  }
  s.Rate = 1.0;
  // A stall changes only the reported state; the stage stays kPlaying, and pause still treats it
  // as playing.
  if (stalled && stage == Stage::kPlaying) s.State = State::kBuffering;
  if (episode) {
    s.Episode = {episode->ep.Key, episode->ep.Title, episode->ep.Show};
    s.Rate = rate;
    s.SleepAtEnd = sleepAtEnd;
    // LAN tracks and channels run on the episode's machinery, so the episode fields filled above
    // are taken back and the speed is shown as 1.
    if (episode->track) {
      s.Episode = {};
      s.Rate = 1.0;
      if (episode->track->t) s.Track = episode->track->t->Info;
    }
    s.Position = episodePosition();
    s.Duration = episodeDuration();
    auto* es = dynamic_cast<episodeSession*>(sess.get());
    // With no session a seek just moves the stored position, so the episode counts as seekable;
    // with one, the session decides.
    s.Seekable = !sess || (es && es->Seekable());
    if (isChannel()) {
      auto [info, cur] = episode->track->ch->snapshot();
      s.Channel = info;
      s.Track = cur;
      s.Seekable = false;
    }
  } else if (std::optional<Duration> d = duration()) {
    s.Duration = *d;
    s.Seekable = true;
    if (auto* sv = dynamic_cast<seekVoice*>(voice.get())) {
      s.Position = std::clamp(sv->Position(), Duration::zero(), *d);
    }
  }
  if (retry) s.RetryIn = std::max(retryAt - n, Duration::zero());
  if (sleepEnd) s.SleepIn = std::max(sleepAt - n, Duration::zero());
  return s;
}

void Impl::close() {
  {
    std::scoped_lock lock(mu);
    // A second call returns here, so the destructor may follow an explicit Close.
    if (closed) return;
    capture();
    saveEpisode(SaveReason::kStop, false);
    halt(Stage::kIdle);
    cancelSleepTimer();
    closed = true;
    saver->close();
  }
  // The sink gets two seconds, on the coordinator's clock.
  StopFunc stopWaiting = cfg.AfterFunc(2s, [saver = saver] { saver->giveUp(); });
  // Waits outside the mutex, so snapshots and late tasks are not blocked by a slow position sink.
  saver->wait();
  stopWaiting();
  if (sampler_) sampler_->close();
  notifier->stop();
  if (unwatch) unwatch();
}

}  // namespace sonavel::playback
