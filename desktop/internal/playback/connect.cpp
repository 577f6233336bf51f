// The asynchronous half of the coordinator: a connect opens the content on a
// task of its own, the opened session is handed to the output through a
// watching wrapper, and what the session reports (first audio, its end)
// comes back through update; failures are classified, reported and retried
// with a jittered back-off that gives up after two minutes of outage.
#include <algorithm>
#include <exception>

#include "audioout/output.h"
#include "base/url/url.h"
#include "contracts/flakeid/flakeid.h"
#include "diag/builders.h"
#include "netgate/netgate.h"
#include "playback/internal.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

namespace {

// Measured from the start of the outage, with the next delay counted in.
constexpr Duration kGiveUp = 120s;
// Caps the jittered delay; a longer wait asked for by the server still wins over it.
constexpr Duration kMaxDelay = 30s;
// A session that played at least this long before it broke opens a new outage, with a new clock
// and attempt count.
constexpr Duration kFreshOutage = 10s;
constexpr Duration kLookupLimit = 5s;
// Indexed by attempt - 1: the first retry is immediate, the sixth waits 15 s before jitter, and
// later ones use 30 s.
constexpr Duration kRetryTable[] = {0s, 1s, 2s, 4s, 8s, 15s};

// A one-shot slot for an error: the first put wins; the taker may wait on
// its context. Put never blocks and allocates nothing (the error's node is
// shared).
class latch {
 public:
  // The context serves as a waitable event here: its cancellation means that the slot is filled.
  latch() {
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    fire_ = f;
  }
  // The order matters: full_ picks one writer, err_ is written, ready_ publishes it, and only then
  // are waiters woken. Fired earlier, a waiter could wake and find the slot still empty.
  bool put(const base::Error& e) {
    if (full_.exchange(true)) return false;
    err_ = e;
    ready_.store(true, std::memory_order_release);
    fire_();
    return true;
  }
  std::optional<base::Error> take() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return err_;
  }
  const base::Context& done() const { return ctx_; }

 private:
  std::atomic<bool> full_{false};
  std::atomic<bool> ready_{false};
  base::Error err_;  // written once before ready_
  base::Context ctx_;
  base::CancelFunc fire_;
};

// Waits until one of the contexts ends; returns its index (the lowest of
// those already ended).
size_t WaitAny(std::initializer_list<base::Context> cs) {
  struct St {
    std::mutex mu;
    std::condition_variable cv;
    size_t which = SIZE_MAX;
  };
  // Shared with the callbacks, so one that runs late still finds its mutex and condition variable
  // after this function has returned.
  auto st = std::make_shared<St>();
  std::vector<base::DoneRegistration> regs;
  size_t i = 0;
  for (const base::Context& c : cs) {
    regs.push_back(c.OnDone([st, i] {
      std::scoped_lock lock(st->mu);
      st->which = std::min(st->which, i);
      st->cv.notify_all();
    }));
    ++i;
  }
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->which != SIZE_MAX; });
  size_t w = st->which;
  // Released before the registrations are stopped, since a callback still in progress needs this
  // mutex to finish.
  lock.unlock();
  for (base::DoneRegistration& r : regs) r.Stop();
  return w;
}

std::string HostPort(const base::url::URL& u) { return netgate::hostPort(u); }

}  // namespace

// The source handed to the output: forwards to the session, and reports the
// first error of Read (or of the output) once.
class watched final : public Source,
                      public framework::audio::StartGate,
                      public audioout::OutputFailureSink {
 public:
  watched(std::shared_ptr<Session> s, bool drainedSlot)
      : s_(std::move(s)), gate_(dynamic_cast<framework::audio::StartGate*>(s_.get())) {
    if (drainedSlot) drained_.emplace();
  }

  // The session's own answer; a session that cannot tell plays at once.
  bool AudioReady() noexcept override { return !gate_ || gate_->AudioReady(); }

  int Channels() const override { return s_->Channels(); }
  base::Error Close() override { return s_->Close(); }
  int64_t Len() const override { return s_->Len(); }
  int SampleRate() const override { return s_->SampleRate(); }
  base::Error SetPosition(int64_t frame) override { return s_->SetPosition(frame); }

  base::io::ReadResult Read(std::span<float> buf) override {
    base::io::ReadResult r = s_->Read(buf);
    // With a drained slot the error is only kept here: the source is read ahead of what is heard,
    // and reporting the end now would cut off the buffered tail. End() passes it on. Without the
    // slot it is reported at once.
    if (r.err && !done_.exchange(true)) {
      if (drained_) {
        drained_->put(r.err);
      } else {
        ended_.put(r.err);
      }
    }
    return r;
  }

  // The output played everything the source delivered.
  void End() {
    if (endOnce_.exchange(true)) return;
    // An end of playback without a stored error counts as a plain end of stream.
    base::Error err = base::io::ErrEOF;
    if (drained_) {
      if (std::optional<base::Error> e = drained_->take()) err = *e;
    }
    // A normal end may hide a reason that the session alone knows; if it reports one, that
    // replaces the end of stream, and the listener's side sees a failure instead of a finished
    // item.
    if (isEnd(err)) {
      if (auto* ee = dynamic_cast<endErrorReporter*>(s_.get())) {
        if (base::Error e = ee->EndError()) err = e;
      }
    }
    ended_.put(err);
  }

  // The output cannot play: the user sees it instead of endless buffering.
  void OutputFailed(const base::Error& err) override {
    // Goes straight to ended_, past the drained slot, because an output that cannot play may not
    // reach its end callback. The first report wins, so a later End() changes nothing.
    ended_.put(MakeSourceError(
        {.Code = std::string(audioout::kOutputUnavailableCode), .Retry = true, .Err = err}));
  }

  const latch& ended() const { return ended_; }
  Session& session() { return *s_; }

 private:
  // Must stay declared before gate_, whose initialiser reads it.
  std::shared_ptr<Session> s_;
  framework::audio::StartGate* const gate_;  // the session's, or null
  latch ended_;
  std::optional<latch> drained_;
  std::atomic<bool> done_{false};
  std::atomic<bool> endOnce_{false};
};

// ---- connect ----

namespace {

// What the connect task needs from the coordinator, copied before the task starts so that it does
// not read fields which may change meanwhile.
struct Choice {
  OpenFunc open;
  bool isStation = false;
  bool custom = false;
  std::shared_ptr<CredentialSource> creds;
  std::shared_ptr<LocalNetworkGate> gate;
  std::string station;
};

base::Error OfflineRefusal(const std::string& address) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  // An address that cannot be parsed is no offline matter; it gets no error here and is left to
  // the open.
  if (!u || u->Hostname().empty()) return {};
  base::Result<void> r = netgate::Check("tcp", HostPort(*u));
  return r ? base::Error() : r.error();
}

// (host, on the local network).
std::pair<std::string, bool> LocalNetworkHost(const base::Context& ctx, const LookupIPFunc& lookup,
                                              const std::string& address,
                                              const std::function<Instant()>&) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  if (!u || u->Hostname().empty()) return {"", false};
  std::string host = u->Hostname();
  // A literal address is judged directly, without a name lookup.
  if (base::Result<base::netaddr::Addr> ip = base::netaddr::Addr::Parse(host); ip) {
    return {host, streamio::IsBlockedAddr(*ip)};
  }
  // Asked before the lookup, so a refused network does not see a name query either.
  if (!netgate::Check("tcp", HostPort(*u))) return {host, false};
  auto [lctx, cancel] = base::WithTimeout(ctx, base::SystemClock(), kLookupLimit);
  base::Result<std::vector<base::netaddr::Addr>> addrs = lookup(lctx, host);
  cancel();
  if (!addrs || addrs->empty()) return {host, false};
  for (const base::netaddr::Addr& a : *addrs) {
    if (!streamio::IsBlockedAddr(a)) return {host, false};
  }
  return {host, true};
}

// (trusted, ok).
std::pair<bool, bool> LocalTrust(const base::Context& ctx, const LookupIPFunc& lookup,
                                 LocalNetworkGate* gate, uint64_t g, const std::string& station,
                                 const std::string& address, const std::function<Instant()>& now) {
  // Three outcomes: (true, true) opens with trust, (false, true) opens without it, as for a public
  // host or no gate, and (false, false) stops the connect. The user's earlier approval is checked
  // first, which spares the lookup and the question.
  if (!gate) return {false, true};
  try {
    if (gate->Approved(station, address)) return {true, true};
    auto [host, local] = LocalNetworkHost(ctx, lookup, address, now);
    if (!local) return {false, true};
    bool yes = gate->Confirm(ctx, {.Gen = g, .StationID = station, .URL = address, .Host = host});
    return {yes, yes};
  } catch (...) {
    // A gate that throws counts as a refusal, not as consent.
    return {false, false};
  }
}

std::optional<Credentials> Login(CredentialSource& src, const std::string& station,
                                 const std::string& address) {
  try {
    return src.StationCredentials(station, address);
  } catch (...) {
    // A store that throws is treated like one without a login, so the station is still opened.
    return std::nullopt;
  }
}

}  // namespace

void Impl::connect() {
  if (!admitted()) {
    refuse();
    return;
  }
  // The new number makes callbacks and tasks of earlier connects stale: they carry their own g and
  // are dropped when it no longer equals gen.
  const uint64_t g = ++gen;
  setStage(Stage::kConnecting);
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  cancel = cancelFn;

  // The callbacks handed to the session hold the coordinator weakly; as it keeps the session,
  // strong references could form a cycle.
  std::weak_ptr<Impl> weak = weak_from_this();
  OpenRequest req{.URL = url,
                  .Gen = g,
                  .OnTitle =
                      [weak, g](const std::string& t) {
                        if (auto self = weak.lock()) self->titled(g, t);
                      },
                  .OnDisconnect =
                      [weak, g] {
                        if (auto self = weak.lock()) {
                          // May run inside the session's Pause, under mu.
                          self->startTask("playback.disconnect",
                                          [self, g] { self->disconnected(g); });
                        }
                      },
                  .PauseDeadline = cfg.PauseDeadline};

  Choice ch;
  // The order decides when several kinds are set: a local item comes first, then an episode's
  // track, a live item, a plain episode, and a station last.
  if (local) {
    ch.open = local->open;
  } else if (episode && episode->track) {
    ch.open = episode->track->ch ? channelOpener(episode->track->ch) : trackOpener();
    // Remembers the position asked for, so that opened() can tell whether it was moved while the
    // open was running.
    openStart = epPos;
  } else if (live) {
    ch.open = live->open;
  } else if (episode) {
    EpisodeOpenRequest er{.Gen = g,
                          .Episode = episode->ep,
                          .Start = epPos,
                          .Rate = rate,
                          .OnStall = [weak, g](bool v) {
                            if (auto self = weak.lock()) self->stall(g, v);
                          }};
    // Adapts the episode opener to the common signature. The general request is ignored, since er
    // already holds the position, the rate and the stall callback.
    EpisodeOpenFunc openEp = cfg.OpenEpisode;
    ch.open = [openEp, er](const base::Context& c, const OpenRequest&) -> SessionResult {
      if (!openEp) return UnsupportedEpisodeMedia();
      return openEp(c, er);
    };
    openStart = epPos;
  } else {
    ch.open = cfg.Open;
    ch.isStation = true;
    ch.station = station;
    ch.custom = contracts::flakeid::Valid("cs", station);
    // The login source and the gate are copied as shared pointers under their own mutex, so
    // replacing them during the connect does not free the ones in use.
    std::scoped_lock lock(hooksMu);
    ch.creds = creds;
    ch.gate = gate;
  }

  auto self = shared_from_this();
  startTask("playback.connect", [self, ctx, req, g, ch]() mutable {
    if (ch.isStation) {
      if (base::Error e = OfflineRefusal(req.URL)) return self->opened(ctx, g, nullptr, e);
      // The station's server is asked at once when nothing needs the user
      // first (a catalog station, or a custom one whose address is
      // approved): the login lookup below (a secret store's round trips on
      // the session bus) goes on beside it, and the open takes that request
      // over unless a login is found, which goes with a request of its own.
      if (self->cfg.Prefetch) {
        try {
          // Here the flag means that an approval is needed and can be asked for. Such a station is
          // requested early only if it is already approved; a custom one without a gate is
          // requested early without trust.
          const bool trusted = ch.custom && ch.gate;
          if (!trusted || ch.gate->Approved(ch.station, req.URL)) {
            self->cfg.Prefetch({.URL = req.URL, .Gen = g, .TrustOrigin = trusted});
          }
        } catch (...) {
          // Without it the open asks the server itself.
        }
      }
      if (ch.custom) {
        auto [trusted, ok] = LocalTrust(ctx, self->cfg.LookupIP, ch.gate.get(), g, ch.station,
                                        req.URL, self->cfg.Now);
        if (!ok) return self->opened(ctx, g, nullptr, ErrLocalNotConfirmed);
        req.TrustOrigin = trusted;
        // The question or the lookup may have taken long. A connect cancelled meanwhile stops
        // here, before the login is fetched; the same test follows the login.
        if (ctx.Done()) return self->opened(ctx, g, nullptr, ctx.Err());
      }
      if (ch.creds) {
        req.Basic = Login(*ch.creds, ch.station, req.URL);
        if (ctx.Done()) return self->opened(ctx, g, nullptr, ctx.Err());
      }
    }
    if (!ch.open) return self->opened(ctx, g, nullptr, UnsupportedEpisodeMedia());
    SessionResult r = ch.open(ctx, req);
    if (r) return self->opened(ctx, g, std::move(*r), {});
    self->opened(ctx, g, nullptr, r.error());
  });
  // The sound server's connection is made while the content connects, its
  // task started after the content's so that the station is asked first.
  if (auto* po = dynamic_cast<preparedOutput*>(cfg.Output.get())) po->Prepare();
}

// Takes the result of a connect task under mu and either starts the output or settles the failure.
// The notifier is poked after mu is released.
void Impl::opened(const base::Context& ctx, uint64_t g, std::shared_ptr<Session> s,
                  base::Error err) {
  {
    std::unique_lock lock(mu);
    // The result came too late: a newer connect, a stop or a close has taken over. Nobody else
    // holds this session, so it is closed here, after the lock is released.
    if (g != gen || closed || stage != Stage::kConnecting) {
      lock.unlock();
      if (s) base::Ignore(s->Close());
      return;
    }
    // A success without a session would be dereferenced below, so it is turned into an error.
    if (!err && !s) err = base::Error::New("playback: open returned no session");
    if (base::Is(err, ErrLocalNotConfirmed)) {
      // A refused question is the user's own choice: playback goes idle, with no error report and
      // no retry.
      halt(Stage::kIdle);
    } else if (err) {
      if (cancel) (*cancel)();
      cancel.reset();
      if (local) {
        localFinished(err);
      } else {
        openFailed(err);
      }
    } else if (!admitted()) {
      // Admission was checked when the connect began, but it may have changed while the open ran.
      base::Ignore(s->Close());
      if (cancel) (*cancel)();
      cancel.reset();
      refuse();
    } else {
      // Local items and episodes end for good, so their end waits until the output has drained, if
      // it can tell. A station's end is a break, and is reported at once so that the reconnect can
      // begin.
      bool slotted = (local || episode) && dynamic_cast<endAwareOutput*>(cfg.Output.get());
      auto w = std::make_shared<watched>(s, slotted);
      sess = s;
      if (auto* fr = dynamic_cast<factsReporter*>(s.get())) facts = fr->Facts();
      if (cfg.Stats) cfg.Stats->SetGen(g);
      if (slotted) {
        // Held weakly, so the output's callback does not itself keep the wrapper alive.
        std::weak_ptr<watched> ww = w;
        voice = dynamic_cast<endAwareOutput*>(cfg.Output.get())->StartWithEnd(w, volume, [ww] {
          if (auto x = ww.lock()) x->End();
        });
      } else {
        voice = cfg.Output->Start(w, volume);
      }
      setStage(Stage::kBuffering);
      // The position was changed while the open was running: opened at 60 s and since moved to 90
      // s, the new session is moved to 90 s now. A channel has no such position to restore.
      if (episode && !isChannel() && epPos != openStart) base::Ignore(moveEpisode(epPos, false));
      auto self = shared_from_this();
      startTask("playback.watch", [self, ctx, g, w] {
        // The order of the contexts is the priority: a cancelled connect reports nothing, and a
        // session that both started and ended is first marked as started.
        size_t which = WaitAny({ctx, w->session().Started(), w->ended().done()});
        if (which == 0) return;
        if (which == 1) {
          self->update([&] {
            self->started(g);
            return false;
          });
          // An end that comes before the first audio skips this second wait, so started() is not
          // called for it.
          if (WaitAny({ctx, w->ended().done()}) == 0) return;
        }
        base::Error e = w->ended().take().value_or(base::Error());
        self->update([&] { return self->ended(g, e); });
      });
    }
  }
  notifier->poke(true);
}

// Runs at the first audio. It clears the shown failure but leaves broken set: a stream that plays
// for a moment and breaks again must not get a new two-minute allowance.
void Impl::started(uint64_t g) {
  if (g != gen || stage != Stage::kBuffering) return;
  if (isChannel()) episode->track->ch->played = true;
  setStage(Stage::kPlaying);
  playedAt = now();
  fail = {};
  retryAt = {};
  startSaveTimer();
}

bool Impl::ended(uint64_t g, base::Error err) {
  if (g != gen) return false;
  // While a local item is paused, its end is stored instead of acted on, so the pause is not
  // turned into a stop.
  if (local && stage == Stage::kPausedConnected) {
    local->pending = err;
    return false;
  }
  if (stage != Stage::kBuffering && stage != Stage::kPlaying) return false;
  if (local) {
    localFinished(err);
    return true;
  }
  if (episode) {
    if (isEnd(err)) {
      episodeEnded();
      return true;
    }
    // The position is captured and saved while the session is still there; retire() follows below.
    capture();
    saveEpisode(SaveReason::kError, false);
  }
  Stage was = stage;
  retire();
  // The delay was the report of the session that just ended; a reconnect
  // opens the stream anew at its live edge.
  delay = Duration::zero();
  failure f = classify(err);
  emitError(f, "session", err);
  if (!f.Retry) {
    failed(f);
    return false;
  }
  Instant t = now();
  // After 12 s of playing, a break starts a new outage with attempt 0. After 4 s the old outage
  // goes on, so a stream that keeps dropping still runs into the give-up limit.
  if (!broken || (was == Stage::kPlaying && t - playedAt >= kFreshOutage)) {
    broken = t;
    attempt = 0;
  }
  scheduleRetry(f);
  return false;
}

void Impl::localFinished(const base::Error& err) {
  // Copied before halt() or failed() run, so the report does not depend on what they leave of the
  // local item. It is called from a task, outside the coordinator's lock.
  EndedFunc cb = local ? local->ended : nullptr;
  if (isEnd(err)) {
    halt(Stage::kIdle);
  } else {
    failed(classify(err));
  }
  if (cb) {
    uint64_t g = gen;
    startTask("playback.ended", [cb, g, err] { cb(g, err); });
  }
}

// Decides between giving up and retrying. During an outage a retryable error is retried, but on a
// first open it normally fails at once, so the user learns about a bad station without a
// two-minute wait. The two cases below are the exceptions.
void Impl::openFailed(const base::Error& err) {
  failure f = classify(err);
  if (f.Code != "canceled") emitError(f, "open", err);
  if (f.Code == "canceled") {
    halt(Stage::kIdle);
    return;
  }
  if (!f.Retry) {
    failed(f);
    return;
  }
  // A missing network says nothing about the content, so even a first open waits for it.
  if (!broken && (offline || f.Code == "networkUnavailable")) {
    broken = now();
    scheduleRetry(f);
    return;
  }
  if (!broken && isTrack()) {
    // A track is retried on its first open if the server asks for a wait, by a delay or by status
    // 429 or 503, or if its channel has already played.
    bool wait = f.RetryAfter > Duration::zero() || f.Status == 429 || f.Status == 503;
    bool channelPlayed = episode->track->ch && episode->track->ch->played;
    if (wait || channelPlayed) {
      broken = now();
      scheduleRetry(f);
      return;
    }
  }
  if (broken) {
    scheduleRetry(f);
    return;
  }
  failed(f);
}

void Impl::scheduleRetry(failure f) {
  fail = f;
  setStage(Stage::kReconnecting);
  // Without a network no timer is set; waitNet marks the wait, and the give-up check is not
  // reached. The attempt becomes at least 1, so the next timed retry is the second, at about 1 s.
  if (offline || f.Code == "networkUnavailable") {
    attempt = std::max(attempt, 1);
    waitNet = true;
    fail.Code = "networkUnavailable";
    emit(diag::Retry(gen, attempt, Duration::zero(), "waitNetwork"));
    return;
  }
  ++attempt;
  Instant t = now();
  double x = cfg.Jitter();
  Duration base = attempt <= 6 ? kRetryTable[attempt - 1] : 30s;
  // The factor runs from 0.8 at x = 0 to 1.2 at x = 1, which keeps many players from reconnecting
  // in step. Attempt 4 has a base of 4 s, so x = 0.25 gives 3.6 s.
  auto delay = Duration(static_cast<int64_t>((0.8 + 0.4 * x) * double(base.count())));
  delay = std::min(delay, kMaxDelay);
  // Applied after the cap: a server that asks for 60 s gets 60 s, not 30.
  delay = std::max(delay, f.RetryAfter);
  // The wait itself counts: 100 s into the outage, a delay of 25 s would end at 125 s, so it fails
  // now instead of after a pointless wait.
  if ((t - broken.value_or(t)) + delay > kGiveUp) {
    failed(f);
    return;
  }
  emit(diag::Retry(gen, attempt, delay, f.Code));
  retryAt = t + delay;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t g = gen;
  retry = cfg.AfterFunc(delay, [weak, g] {
    auto self = weak.lock();
    if (!self) return;
    self->update([&] {
      // A timer may fire just as something else retries or stops. The number, the stage and the
      // still-set retry handle must all match, or the callback does nothing.
      if (g == self->gen && self->stage == Stage::kReconnecting && self->retry) self->retryNow();
      return false;
    });
  });
}

void Impl::retryNow() {
  if (retry) {
    retry();
    retry = nullptr;
  }
  retryAt = {};
  waitNet = false;
  // A retry outside an outage opens one, so a failure of this connect is retried by openFailed()
  // rather than final.
  if (!broken) broken = now();
  connect();
}

void Impl::failed(failure f) {
  halt(Stage::kFailed);
  // Written after halt(), so the failure shown is this one whatever halt() does to the field.
  fail = f;
  if (episode && episode->track && episode->track->ended) {
    EndedFunc cb = episode->track->ended;
    uint64_t g = gen;
    // Rebuilt from the classified fields, so the callback gets the code, status and retry advice
    // but not the original error's text.
    base::Error e = MakeSourceError(
        {.Code = f.Code, .Status = f.Status, .Retry = f.Retry, .RetryAfter = f.RetryAfter});
    startTask("playback.ended", [cb, g, e] { cb(g, e); });
  }
}

void Impl::setStage(Stage s) {
  // The same stage under a new number still counts as a transition, so a new connect gets its own
  // event and its own start time.
  if (s == stage && gen == stageGen) return;
  Instant t = now();
  emit(
      diag::Transition(gen, String(stage), String(s),
                       std::chrono::duration_cast<std::chrono::milliseconds>(t - stageAt).count()));
  stage = s;
  stageAt = t;
  stageGen = gen;
}

void Impl::emitError(const failure& f, std::string_view component, const base::Error& err) {
  if (f.Code == "offlineMode") return;
  base::Error e = err;
  // An episode's error text is kept out of the event; the code, kind and status still describe the
  // failure.
  if (episode && e) e = base::Error::New("playback: episode error (redacted)");
  emit(diag::Error(gen, {.Code = f.Code,
                         .Kind = std::string(String(KindOf(f.Code))),
                         .Status = f.Status,
                         .Retryable = f.Retry,
                         .Attempt = attempt,
                         .Component = std::string(component),
                         .Err = e}));
}

void Impl::stall(uint64_t g, bool v) {
  update([&] {
    // Drops reports of an earlier session and repeats of the current value.
    if (g != gen || !episode || stalled == v) return false;
    stalled = v;
    return true;
  });
}

void Impl::titled(uint64_t g, const std::string& text) {
  update([&] {
    // A title that arrives late from an earlier session must not replace the current one.
    if (g == gen) title = text;
    return false;
  });
}

void Impl::disconnected(uint64_t g) {
  update([&] {
    // Matters only while paused with the connection held; a session that is playing reports its
    // break through ended().
    if (g == gen && stage == Stage::kPausedConnected) halt(Stage::kPausedDisconnected);
    return false;
  });
}

}  // namespace sonavel::playback
