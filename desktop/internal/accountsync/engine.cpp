/*
 * Keeps one account session in step with the service. A cycle, run by one caller at a time under
 * the slot, pulls pages into the store, then pushes queued operations and statistics; a lost
 * stream is first rebuilt from a snapshot. Run repeats cycles as the flags notify, kick and tick
 * are raised, waiting out back-off between retryable failures. Errors travel up as results, and
 * fail turns them into the shared status, which also tells runCycles whether to retry, wait for a
 * trigger or stop. Three locks split the state: mu for status and attempt, sigMu for the flags,
 * slotMu for busy.
 */
#include "accountsync/engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "accountsync/engine_internal.h"
#include "base/task.h"
#include "library/errors.h"

namespace sonavel::accountsync {

using namespace std::chrono_literals;
using library::SyncSession;

namespace {

constexpr base::Duration kDefaultDebounce = 2s;
constexpr base::Duration kDefaultInterval = 300s;
constexpr int kMaxPages = 1000;
constexpr int kMaxBatches = 50;
constexpr std::string_view kFamily = "desktop";

// Returns a jitter value in [0, 1] whatever Rand yields: 1.7 becomes 1, while -3 and NaN become 0.
// The 0.5 of an unset Rand makes the factors in backoff and Run exactly 1.
double draw(const Config& c) {
  if (!c.Rand) return 0.5;
  double r = c.Rand();
  if (!(r >= 0)) return 0;  // NaN too
  return std::min(r, 1.0);
}

// A repeating poll timer on the engine's clock; stopped when Run returns.
struct Ticker : std::enable_shared_from_this<Ticker> {
  std::mutex mu;
  base::Timer timer;  // guarded by mu
  bool stopped = false;
  void Arm(base::Clock& clock, base::Duration period, std::function<void()> fire) {
    std::scoped_lock l(mu);
    // A callback already running when Stop is called still reaches Arm after fire(); this check
    // keeps it from starting the timer again.
    if (stopped) return;
    // The callback holds only a weak reference, so a pending timer does not keep the Ticker alive.
    // The Ticker must be owned by a shared_ptr: otherwise this reference is empty and the callback
    // returns without firing.
    std::weak_ptr<Ticker> weak = weak_from_this();
    timer = clock.AfterFunc(period, [weak, &clock, period, fire] {
      auto self = weak.lock();
      if (!self) return;
      fire();
      self->Arm(clock, period, fire);
    });
  }
  void Stop() {
    std::scoped_lock l(mu);
    stopped = true;
    timer.Stop();
  }
};

}  // namespace

// Without jitter (r = 0.5) attempts 0, 1, 2, 3 give 1, 2, 4 and 8 s. Attempt 9 doubles 256 s to
// 512 s and is held to 300 s. Jitter comes after that cap, so the delay can reach 360 s; a hint of
// 7200 s counts as 3600 s.
base::Duration backoff(int attempt, base::Duration hint, double r) {
  base::Duration base = 1s;
  for (int i = 0; i < attempt && base < 300s; ++i) base *= 2;
  base = std::min<base::Duration>(base, 300s);
  auto delay =
      base::Duration(static_cast<int64_t>(static_cast<double>(base.count()) * (0.8 + 0.4 * r)));
  hint = std::min<base::Duration>(hint, 3600s);
  return std::max(delay, hint);
}

// ---- Impl basics ----

Engine::Impl::Impl(Config c) : cfg(std::move(c)), clock(cfg.Now ? *cfg.Now : base::SystemClock()) {}

void Engine::Impl::set(const std::function<void(accountsync::Status&)>& change) {
  {
    std::scoped_lock l(mu);
    // Runs with mu held, so a change must not call Status or set, and callers fetch the store's
    // counts beforehand. Changed is called once the lock is gone.
    change(status);
  }
  if (cfg.Changed) cfg.Changed();
}

void Engine::Impl::signal(bool Impl::*flag) {
  // The flag is written under the lock the waiters test it with, so a signal arriving between a
  // waiter's test and its sleep is not lost.
  std::scoped_lock l(sigMu);
  this->*flag = true;
  sigCv.NotifyAll();
}

base::Result<void> Engine::Impl::takeSlot(const base::Context& ctx) {
  std::unique_lock l(slotMu);
  // When the context ends first, this returns without the slot, and the caller must not call
  // freeSlot.
  SONAVEL_RETURN_IF_ERROR(slotCv.Wait(ctx, l, [&] { return !busy; }));
  busy = true;
  return base::Ok();
}

void Engine::Impl::freeSlot() {
  std::scoped_lock l(slotMu);
  busy = false;
  slotCv.NotifyAll();
}

// Counting is best effort: an error or exception gives nullopt, and copyCounts then leaves the
// previous numbers in the status instead of failing the cycle.
std::optional<library::SyncStatus> Engine::Impl::counts() {
  try {
    auto st = cfg.Store->SyncStatus(cfg.Session);
    if (st) return *st;
  } catch (...) {
  }
  return std::nullopt;
}

namespace {
void copyCounts(accountsync::Status& s, const std::optional<library::SyncStatus>& c) {
  if (!c) return;
  s.Pending = c->Pending;
  s.InFlight = c->InFlight;
  s.Recovery = c->Recovery;
  s.InitialDone = c->InitialPullDone;
}
}  // namespace

// ---- one cycle ----

base::Result<void> Engine::Impl::runCycle(const base::Context& ctx) {
  // Time spent waiting here counts against the caller's context. An error at this point leaves the
  // status and the cycle count untouched.
  SONAVEL_RETURN_IF_ERROR(takeSlot(ctx));
  set([](accountsync::Status& s) {
    s.State = StateSyncing;
    s.Problem.clear();
    s.RetryAt = {};
  });
  base::Result<void> r;
  try {
    r = cycle(ctx);
  } catch (...) {
    // An exception must not skip freeSlot below, or later cycles would wait for the slot until
    // their contexts ended. runCycles takes this error as a reason to end the loop.
    r = base::Error(ErrInternalFailure);
  }
  if (!r) {
    set([](accountsync::Status& s) { ++s.Cycles; });
    // The status is published before the slot is freed, so the next cycle's StateSyncing cannot be
    // overwritten by this one's outcome. Changed therefore runs with the slot held and must not
    // wait for a Cycle.
    fail(r.error());
    freeSlot();
    return r;
  }
  {
    std::scoped_lock l(mu);
    // Only a successful cycle restarts the back-off; cancelled and non-retryable ones leave the
    // number of attempts as it was.
    attempt = 0;
  }
  auto c = counts();
  set([&](accountsync::Status& s) {
    ++s.Cycles;
    copyCounts(s, c);
    s.State = StateIdle;
  });
  freeSlot();
  return base::Ok();
}

void Engine::Impl::fail(const base::Error& err) {
  // Cancellation is not a failure of the sync: the state goes back to idle with no problem shown
  // and no retry planned.
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    set([](accountsync::Status& s) {
      s.State = StateIdle;
      s.Problem.clear();
      s.RetryAt = {};
    });
    return;
  }
  if (base::Is(err, library::ErrStaleSession)) {
    set([](accountsync::Status& s) {
      s.State = StateStopped;
      s.Problem = "session_ended";
      s.RetryAt = {};
    });
    return;
  }
  // An error that no branch below recognizes keeps these values. StateFailed, like StateBlocked,
  // plans no retry, but Run stays alive and tries again on its next trigger.
  accountsync::State state = StateFailed;
  std::string problem = "local_storage";
  base::Duration hint{0};
  if (const Error* e = AsService(err)) {
    const std::string& c = e->Code;
    hint = e->RetryAfter;
    if (c == "unavailable" || c == "rate_limited") {
      state = StateRetrying;
      problem = "unavailable";
    } else if (c == "unauthorized") {
      state = StateStopped;
      problem = "unauthorized";
    } else if (c == "quota_exceeded") {
      problem = "quota_exceeded";
    } else if (c == "resync_required" || c == "snapshot_expired") {
      state = StateBlocked;
      problem = "resync_required";
    } else if (c == "upgrade_required" || c == "operation_id_reused") {
      state = StateBlocked;
      problem = c;
    } else {
      problem = "unavailable";
    }
  } else if (base::Is(err, ErrUnknownResult) || base::Is(err, ErrInvalidPull) ||
             base::Is(err, ErrInvalidSnapshot)) {
    state = StateRetrying;
    problem = "network";
    hint = base::Duration{0};
  }
  auto c = counts();
  base::WallTime retryAt{};
  if (state == StateRetrying) {
    std::scoped_lock l(mu);
    // The attempt number is used before it is raised, so the first failure in a row waits about 1
    // s and the second about 2 s.
    retryAt = clock.Now() + backoff(attempt, hint, draw(cfg));
    ++attempt;
  }
  set([&](accountsync::Status& s) {
    copyCounts(s, c);
    s.State = state;
    s.Problem = problem;
    s.RetryAt = retryAt;
  });
}

// Allows one rebuild per cycle. If the second pass again asks for a resync, its error goes out to
// fail, which sets StateBlocked rather than looping over snapshots.
base::Result<void> Engine::Impl::cycle(const base::Context& ctx) {
  auto r = pass(ctx);
  if (!r && (HasCode(r.error(), "resync_required") || HasCode(r.error(), "snapshot_expired"))) {
    SONAVEL_RETURN_IF_ERROR(resync(ctx));
    return pass(ctx);
  }
  return r;
}

base::Result<base::Secret> Engine::Impl::bearer(const base::Context& ctx) {
  auto b = cfg.Credentials->Bearer(ctx);
  if (!b) {
    if (base::Is(b.error(), ErrCredentialsUnavailable)) return ServiceError("unavailable");
    return ServiceError("unauthorized");
  }
  // Credentials may by now belong to another account; going on would mix its data with this
  // session's partition. The error stops the engine.
  if (b->AccountID != cfg.Session.AccountID) return ServiceError("unauthorized");
  return std::move(b->Token);
}

// The first epoch seen is stored, and a later different one becomes resync_required, which cycle
// answers with a snapshot. An empty epoch is not compared.
base::Result<void> Engine::Impl::checkEpoch(const std::string& epoch) {
  if (epoch.empty()) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(std::string stored, cfg.Store->SyncEpoch(cfg.Session));
  if (stored.empty()) return cfg.Store->SetSyncEpoch(cfg.Session, epoch);
  if (stored != epoch) return ServiceError("resync_required");
  return base::Ok();
}

void Engine::Impl::remote(const library::RemoteChanges& rc) {
  if (!cfg.OnRemote) return;
  if (rc.Favorites || rc.Tracks || rc.Preferences || rc.LastStation || rc.Continue || rc.Podcasts ||
      !rc.Stations.empty() || rc.StatsGeneration > 0)
    cfg.OnRemote(rc);
}

base::Result<void> Engine::Impl::pass(const base::Context& ctx) {
  const SyncSession& s = cfg.Session;
  SONAVEL_ASSIGN_OR_RETURN(base::Secret token, bearer(ctx));
  SONAVEL_ASSIGN_OR_RETURN(std::string cursor, cfg.Store->SyncCursor(s));
  for (int i = 0; i < kMaxPages; ++i) {
    SONAVEL_ASSIGN_OR_RETURN(Page p, cfg.Transport->Pull(ctx, token, cursor));
    // Must come before ApplyPage, so that events of a different stream are not written over this
    // partition.
    SONAVEL_RETURN_IF_ERROR(checkEpoch(p.StreamEpoch));
    // NextCursor is copied while the events and records are moved, because the loop still needs it
    // to ask for the following page.
    library::PageData d{std::move(p.Events), std::move(p.Records), p.NextCursor};
    SONAVEL_ASSIGN_OR_RETURN(library::RemoteChanges rc, cfg.Store->ApplyPage(s, d));
    remote(rc);
    if (rc.StatsGeneration > 0) SONAVEL_RETURN_IF_ERROR(observeResetTo(rc.StatsGeneration));
    if (p.HasMore) {
      cursor = std::move(p.NextCursor);
      continue;
    }
    SONAVEL_RETURN_IF_ERROR(cfg.Store->MarkInitialPullComplete(s));
    if (cfg.Claim && !claimDone) {
      SONAVEL_RETURN_IF_ERROR(cfg.Store->InitializeFromGuest(s, *cfg.Claim));
      if (cfg.CompleteClaim) SONAVEL_RETURN_IF_ERROR(cfg.CompleteClaim());
      // Set only after both steps succeed: if CompleteClaim fails, the next pass calls
      // InitializeFromGuest again with the same claim.
      claimDone = true;
    }
    SONAVEL_RETURN_IF_ERROR(preparePodcasts());
    SONAVEL_RETURN_IF_ERROR(pushOutbox(ctx));
    return pushStats(ctx);
  }
  // Reached when 1000 pages in a row all announced more; the error is a retryable one, so a later
  // cycle goes on from the store's cursor.
  return ServiceError("unavailable");
}

base::Result<void> Engine::Impl::preparePodcasts() {
  // Reprojection is done once per engine, and again only after an error; the backfill runs in each
  // pass that gets this far, ahead of pushOutbox.
  if (!reprojected) {
    SONAVEL_RETURN_IF_ERROR(cfg.Store->ReprojectPodcasts(cfg.Session));
    reprojected = true;
  }
  SONAVEL_RETURN_IF_ERROR(cfg.Store->PodcastBackfill(cfg.Session));
  return base::Ok();
}

// Sends batches until PreparePush has nothing left. After 50 rounds it returns Ok, leaving the
// remainder to a later cycle; rounds spent on a refused batch count too.
base::Result<void> Engine::Impl::pushOutbox(const base::Context& ctx) {
  const SyncSession& s = cfg.Session;
  int limit = 100;
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    SONAVEL_ASSIGN_OR_RETURN(library::PushBatch b, cfg.Store->PreparePush(s, cfg.NewOpID, limit));
    if (b.Body.empty()) return base::Ok();
    SONAVEL_ASSIGN_OR_RETURN(base::Secret token, bearer(ctx));
    // Recorded before the request goes out, so a send whose answer is lost still leaves its trace
    // in the store.
    SONAVEL_RETURN_IF_ERROR(cfg.Store->RecordSendAttempt(s, b.OperationIDs));
    auto resp = cfg.Transport->Push(ctx, token, b.Body);
    if (!resp) {
      if (!HasCode(resp.error(), "invalid_operation")) return resp.error();
      const Error* e = AsService(resp.error());
      std::string faulty;
      // The named operation is trusted only if it is part of this batch; a batch of one needs no
      // name.
      if (std::find(b.OperationIDs.begin(), b.OperationIDs.end(), e->OperationID) !=
          b.OperationIDs.end()) {
        faulty = e->OperationID;
      } else if (b.OperationIDs.size() == 1) {
        faulty = b.OperationIDs[0];
      }
      if (faulty.empty()) {
        // With no culprit known, the following batches hold one operation each, so the next
        // refusal points at its only member. The limit stays 1 until this call returns.
        limit = 1;
      } else {
        SONAVEL_RETURN_IF_ERROR(cfg.Store->QuarantineOperation(s, faulty, "invalid_operation"));
      }
      continue;
    }
    SONAVEL_RETURN_IF_ERROR(checkEpoch(resp->StreamEpoch));
    if (resp->Results.empty() && resp->Rejected.empty() && !resp->Err)
      return base::Error(ErrUnknownResult);
    // Accepted results are applied before the rejections are looked at, so an error returned below
    // does not lose them.
    for (const library::PushResult& r : resp->Results)
      SONAVEL_RETURN_IF_ERROR(cfg.Store->ApplyPushResult(s, r));
    // Holds the first rejection that can be neither deferred nor quarantined. The loop still
    // handles the others before it is returned.
    base::Error remembered;
    for (const Rejection& rj : resp->Rejected) {
      if (rj.Code == "kind_disabled") {
        SONAVEL_RETURN_IF_ERROR(cfg.Store->DeferPodcastOperation(s, rj.OperationID));
      } else if (rj.Code == "invalid_operation") {
        SONAVEL_RETURN_IF_ERROR(
            cfg.Store->QuarantineOperation(s, rj.OperationID, "invalid_operation"));
      } else if (!remembered) {
        remembered = ServiceError(rj.Code, base::Duration{0}, rj.OperationID);
      }
    }
    if (remembered) return remembered;
    if (resp->Incomplete && resp->Err) return base::Error::Of(*resp->Err);
  }
  return base::Ok();
}

// Collects the whole snapshot in memory and applies it in one call, so a download broken off
// halfway leaves the store as it was. If the snapshot expires between pages, a new one is
// requested once; a second expiry gives the retryable "unavailable".
base::Result<void> Engine::Impl::resync(const base::Context& ctx) {
  for (int attemptNo = 0; attemptNo < 2; ++attemptNo) {
    SONAVEL_ASSIGN_OR_RETURN(base::Secret token, bearer(ctx));
    SONAVEL_ASSIGN_OR_RETURN(Manifest m, cfg.Transport->CreateSnapshot(ctx, token));
    library::Snapshot snap;
    snap.StreamEpoch = m.StreamEpoch;
    snap.Upper = m.Upper;
    snap.Cursor = m.NextCursor;
    bool expired = false;
    for (size_t i = 0; i < m.Pages.size(); ++i) {
      auto bytes = cfg.Transport->SnapshotPage(ctx, token, m.SnapshotID, static_cast<int64_t>(i));
      if (!bytes) {
        if (HasCode(bytes.error(), "snapshot_expired")) {
          expired = true;
          break;
        }
        return bytes.error();
      }
      SONAVEL_ASSIGN_OR_RETURN(SnapshotPageData page,
                               CheckPage(static_cast<int64_t>(i), *bytes, kFamily, m));
      std::move(page.Favorites.begin(), page.Favorites.end(), std::back_inserter(snap.Favorites));
      std::move(page.Records.begin(), page.Records.end(), std::back_inserter(snap.Records));
    }
    if (expired) continue;
    SONAVEL_ASSIGN_OR_RETURN(library::RemoteChanges rc,
                             cfg.Store->ApplySnapshot(cfg.Session, snap));
    remote(rc);
    if (rc.StatsGeneration > 0) return observeResetTo(rc.StatsGeneration);
    return base::Ok();
  }
  return ServiceError("unavailable");
}

// ---- the loop ----

base::Result<void> Engine::Impl::retryWait(const base::Context& ctx, base::Duration d) {
  if (cfg.Wait) return cfg.Wait(ctx, d);
  std::unique_lock l(sigMu);
  // Cleared before the timer is armed; clearing it afterwards could erase the firing of a very
  // short delay.
  timerFired = false;
  l.unlock();
  std::weak_ptr<Impl> weak = weak_from_this();
  base::Timer t = clock.AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->signal(&Impl::timerFired);
  });
  l.lock();
  // A kick cuts the wait short and is used up by the retry that follows. Notify and tick do not
  // end it; their flags stay set for Run.
  auto r = sigCv.Wait(ctx, l, [&] { return timerFired || kick; });
  timerFired = false;
  kick = false;
  l.unlock();
  // The callback takes sigMu in signal, so the timer is stopped with that lock released.
  t.Stop();
  return r;
}

// Returns true when Run should wait for its next trigger, after a success or a failure with no
// planned retry, and false when Run must end.
bool Engine::Impl::runCycles(const base::Context& ctx) {
  for (;;) {
    auto r = runCycle(ctx);
    accountsync::Status st;
    {
      std::scoped_lock l(mu);
      st = status;
    }
    if (ctx.Done() || st.State == StateStopped || (!r && base::Is(r.error(), ErrInternalFailure)))
      return false;
    if (r || st.State != StateRetrying) return true;
    base::Duration d = st.RetryAt - clock.Now();
    if (d > base::Duration{0}) {
      if (!retryWait(ctx, d)) return false;
    }
    if (ctx.Done()) return false;
  }
}

// ---- Engine ----

Engine::Engine(Config cfg) {
  if (cfg.Debounce <= base::Duration{0}) cfg.Debounce = kDefaultDebounce;
  if (cfg.Interval <= base::Duration{0}) cfg.Interval = kDefaultInterval;
  if (cfg.Transport && cfg.Credentials) {
    // Done before cfg is moved into Impl, so that all cycles use the wrapped transport.
    if (auto rej = std::dynamic_pointer_cast<TokenRejecter>(cfg.Credentials)) {
      cfg.Transport =
          NewRefreshingTransport(cfg.Transport, cfg.Credentials, rej, cfg.Session.AccountID);
    }
  }
  impl_ = std::make_shared<Impl>(std::move(cfg));
  impl_->status.State = StateIdle;
}

Engine::~Engine() = default;

const Config& Engine::config() const { return impl_->cfg; }

// Makes a single try without the retry loop of runCycles, though a retryable failure still sets
// RetryAt and lengthens the next back-off.
base::Result<void> Engine::Cycle(const base::Context& ctx) { return impl_->runCycle(ctx); }

void Engine::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  Impl& e = *impl_;
  auto ticker = std::make_shared<Ticker>();
  std::weak_ptr<Impl> weak = impl_;
  if (e.cfg.Tick) {
    base::StartTask("accountsync.tick", [weak, q = e.cfg.Tick, ctx = ctx] {
      for (;;) {
        auto t = q->Pop(ctx);
        if (!t) return;
        // Held weakly and only for one signal, so the task does not keep the engine alive while it
        // waits in Pop. The cancel in done ends that wait.
        auto self = weak.lock();
        if (!self) return;
        self->signal(&Impl::tick);
      }
    });
  } else {
    // Spreads the polls of many clients: 300 s becomes 270 to 330 s, drawn once and kept for this
    // Run.
    auto period =
        std::chrono::duration_cast<base::Duration>(e.cfg.Interval * (0.9 + 0.2 * draw(e.cfg)));
    ticker->Arm(e.clock, period, [weak] {
      if (auto self = weak.lock()) self->signal(&Impl::tick);
    });
  }
  auto done = [&] {
    ticker->Stop();
    cancel();
  };
  if (!e.runCycles(ctx)) return done();
  for (;;) {
    std::unique_lock l(e.sigMu);
    if (!e.sigCv.Wait(ctx, l, [&] { return e.notify || e.kick || e.tick; })) return done();
    // One flag is consumed per round, notify first. Others raised meanwhile stay set and bring
    // another round.
    if (e.notify) {
      e.notify = false;
      l.unlock();
      // Collects a burst of local changes into one cycle. A kick does not shorten this sleep, but
      // its flag survives it.
      if (!base::Sleep(ctx, e.clock, e.cfg.Debounce)) return done();
      l.lock();
      e.notify = false;  // the signals of the quiet period are dropped
    } else if (e.tick) {
      e.tick = false;
    } else {
      e.kick = false;
    }
    l.unlock();
    if (!e.runCycles(ctx)) return done();
  }
}

void Engine::Flush(base::Duration timeout) {
  struct Done {
    std::mutex mu;
    base::CondVar cv;
    bool over = false;
  };
  auto done = std::make_shared<Done>();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), impl_->clock, timeout);
  // The task owns its own references to Impl and Done, so neither depends on the caller's objects.
  // If another cycle keeps the slot past the timeout, this one ends without having started.
  base::StartTask("accountsync.flush", [impl = impl_, ctx = ctx, done] {
    (void)impl->runCycle(ctx);
    std::scoped_lock l(done->mu);
    done->over = true;
    done->cv.NotifyAll();
  });
  std::unique_lock l(done->mu);
  (void)done->cv.Wait(ctx, l, [&] { return done->over; });
  // A cycle cut off by the timeout still holds the store and the transport;
  // whoever closes them after Flush must not race its last writes. The
  // cancellation ends a stalled request at once, so this wait is short.
  cancel();
  (void)done->cv.Wait(base::Context::Background(), l, [&] { return done->over; });
}

void Engine::Notify() { impl_->signal(&Impl::notify); }
// Unlike Notify, this skips the debounce and also ends a running back-off wait.
void Engine::Kick() { impl_->signal(&Impl::kick); }
void Engine::Foreground() { Kick(); }
void Engine::NetworkUp() { Kick(); }

Status Engine::Status() const {
  std::scoped_lock l(impl_->mu);
  return impl_->status;
}

base::Result<void> Engine::ResetStatistics(const base::Context& ctx) {
  try {
    return impl_->resetStatistics(ctx);
  } catch (...) {
    return base::Error(ErrInternalFailure);
  }
}

}  // namespace sonavel::accountsync
