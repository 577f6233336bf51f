/*
 * Runs the lifetime of the account controller and its signed-in side: session end, device list,
 * revokes and sign-out, and turns service errors into problems for the screens. A command changes
 * state under `mu`, releases it, calls `changed` and hands the service call to `go`; the finishing
 * step takes `mu` again, and device loads and revokes first check that their result still belongs
 * to the current session or action. Methods ending in `Locked` expect `mu` to be held, while
 * `changed`, `emitEvent` and Manager calls need it free. `lifeMu` separately guards `closed` and
 * `running`, through which `close` waits for work in progress.
 */
#include "account/controller.h"

#include <algorithm>
#include <tuple>

#include "account/controller_internal.h"
#include "base/task.h"

namespace sonavel::account {

using namespace std::chrono_literals;

namespace {

// One limit spans the token and the request together: a token that takes 5 s to obtain leaves 40 s
// for the call itself.
constexpr base::Duration kCallLimit = 45s;

// Gives zero when the error carries no account `Error`, so a zero wait tells the screens that no
// waiting time is known.
base::Duration RetryAfterOf(const base::Error& err) {
  const Error* e = AsError(err);
  return e ? e->RetryAfter : base::Duration{0};
}

}  // namespace

// An error without a kind matches no list, so callers that also accept success test `!err`
// separately.
bool isKind(const base::Error& err, std::initializer_list<Kind> kinds) {
  std::optional<Kind> k = KindOf(err);
  return k && std::find(kinds.begin(), kinds.end(), *k) != kinds.end();
}

ProblemWait problemOf(const base::Error& err, bool verifying) {
  std::optional<Kind> k = KindOf(err);
  if (!k) return {ProblemOther};
  switch (*k) {
    case KindUnauthorized:
      return {ProblemPINRejected};
    case KindNotFound:
      return {ProblemUnavailable};
    case KindRateLimited:
      return {ProblemRateLimited, RetryAfterOf(err)};
    case KindUnavailable:
      // With a RetryAfter of 30 s this gives {ProblemPINBusy, 30s} during a PIN check and
      // {ProblemUnavailable, 30s} otherwise.
      return {verifying ? ProblemPINBusy : ProblemUnavailable, RetryAfterOf(err)};
    case KindNoAnswer: {
      const Error* e = AsError(err);
      // `NotSent` is tested before `verifying`: a request that never left has the same meaning in
      // both cases, whereas an unanswered PIN check may still have reached the service.
      if (e && e->NotSent) return {ProblemNotSent};
      return {verifying ? ProblemPINNoAnswer : ProblemUnreachable};
    }
    default:
      return {ProblemOther};
  }
}

// Differs from `problemOf` in two ways: KindUnauthorized falls to ProblemOther, as no PIN is being
// judged, and KindNoAnswer gives ProblemUnreachable even when `NotSent` is set.
ProblemWait actionProblem(const base::Error& err) {
  std::optional<Kind> k = KindOf(err);
  if (!k) return {ProblemOther};
  switch (*k) {
    case KindNotFound:
      return {ProblemUnavailable};
    case KindRateLimited:
      return {ProblemRateLimited, RetryAfterOf(err)};
    case KindUnavailable:
      return {ProblemUnavailable, RetryAfterOf(err)};
    case KindNoAnswer:
      return {ProblemUnreachable};
    case KindLinkQuota:
      return {ProblemLinkQuota};
    default:
      return {ProblemOther};
  }
}

// ---- Core: life, tasks and timers ----

Controller::Core::Core(Config c) : cfg(std::move(c)), manager(*cfg.Manager) {
  // The clock is settled first because the defaults for `Now` and `AfterFunc` capture it.
  // Deadlines use this clock even when the caller supplies its own `Now`.
  clock = cfg.Clock ? cfg.Clock : &base::SystemClock();
  cfg.Clock = clock;
  if (!cfg.Now) cfg.Now = [c = clock] { return c->Now(); };
  if (!cfg.AfterFunc) {
    cfg.AfterFunc = [c = clock](base::Duration d, std::function<void()> fn) -> StopFunc {
      base::Timer t = c->AfterFunc(d, std::move(fn));
      return [t]() mutable { t.Stop(); };
    };
  }
  if (!cfg.StartTask) {
    cfg.StartTask = [](std::function<void()> fn) { base::StartTask("account", std::move(fn)); };
  }
  // Null when there is no service or when it does not implement FeatureService, so it must be
  // tested before use.
  features = dynamic_cast<FeatureService*>(cfg.Service);
  std::tie(root, cancelRoot) = base::WithCancel(base::Context::Background());
}

// Counts one piece of work in, or refuses once `close` has begun. Each successful call needs
// exactly one `leave`, or `close` waits for ever.
bool Controller::Core::enter() {
  std::scoped_lock l(lifeMu);
  if (closed) return false;
  ++running;
  return true;
}

void Controller::Core::leave() {
  std::scoped_lock l(lifeMu);
  if (--running == 0) idle.notify_all();
}

// Counts the task before handing it over, so `close` also waits for one that is queued but not yet
// running. The wrapper holds a shared pointer to the Core, which is why task bodies may capture a
// plain `this`, and why the Core still exists while `leave` finishes.
void Controller::Core::go(std::function<void()> fn) {
  if (!enter()) return;
  cfg.StartTask([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->leave();
  });
}

StopFunc Controller::Core::after(base::Duration d, std::function<void(Core&)> fn) {
  // A weak reference: a pending timer must not keep a closed controller alive.
  std::weak_ptr<Core> weak = weak_from_this();
  return cfg.AfterFunc(d, [weak, fn = std::move(fn)] {
    std::shared_ptr<Core> self = weak.lock();
    // Stopping a timer may come too late for a callback that has already fired; `enter` then turns
    // it away once the controller is closed.
    if (!self || !self->enter()) return;
    fn(*self);
    self->leave();
  });
}

// The order matters: `closed` refuses new work, cancelling `root` cuts short the calls under way,
// and only then does it wait for the count to reach zero. Neither mutex is held while the
// Manager's callbacks are removed. It must not run inside one of the controller's own tasks or
// callbacks, since that work would be waiting for itself.
void Controller::Core::close() {
  {
    std::scoped_lock l(lifeMu);
    closed = true;
  }
  cancelRoot();
  {
    std::scoped_lock l(mu);
    if (stopTimer) stopTimer();
    stopLinkTimersLocked();
  }
  manager.SetOnEnded({});
  manager.SetOnCode({});
  std::unique_lock l(lifeMu);
  idle.wait(l, [&] { return running == 0; });
}

std::pair<base::Context, base::CancelFunc> Controller::Core::callContext() {
  return base::WithTimeout(root, *clock, kCallLimit);
}

// ---- Shared steps ----

bool Controller::Core::isClosed() {
  std::scoped_lock l(lifeMu);
  return closed;
}

void Controller::Core::changed() {
  if (cfg.Changed && !isClosed()) cfg.Changed();
}

// Copies the listeners under `mu` and calls them without it, so a listener may call `View`. The
// account code is read at this moment: an event sent after the code was cleared carries an empty
// one.
void Controller::Core::emitEvent(SessionEvent ev) {
  std::function<void(const SessionEvent&)> onSession, obs;
  {
    std::scoped_lock l(mu);
    ev.AccountCode = code;
    onSession = cfg.OnSession;
    obs = observer;
  }
  if (isClosed()) return;
  if (onSession) onSession(ev);
  if (obs) obs(ev);
}

void Controller::Core::resetFlowLocked() {
  ++flow;
  busy = false;
  problem = ProblemNone;
  wait = base::Duration{0};
  email.clear();
  resendAt = {};
  if (stopTimer) stopTimer();
  stopTimer = nullptr;
}

void Controller::Core::stopLinkTimersLocked() {
  if (mx.stopPoll) mx.stopPoll();
  if (mx.stopExpiry) mx.stopExpiry();
  mx.stopPoll = nullptr;
  mx.stopExpiry = nullptr;
}

void Controller::Core::resetManageLocked() {
  stopLinkTimersLocked();
  // The generations survive the reset and move on, so no old step can match again. With `actGen`
  // at 7 a running revoke holds 7 and finds 8 afterwards; restarting from zero could bring 7 back.
  uint64_t linkGen = mx.linkGen, actGen = mx.actGen;
  mx = manageState{};
  mx.linkGen = linkGen + 1;
  mx.actGen = actGen + 1;
}

bool Controller::Core::actionGuardLocked() const {
  return cfg.Manage && signedIn && !busy && !mx.reauth;
}

// Runs the call through the Manager's `WithAccess`, which may repeat it with another token, so
// `call` must tolerate running twice and should assign its results, not append them.
base::Error Controller::Core::bearerCall(
    const std::function<base::Error(const base::Context&, std::string_view)>& call) {
  auto [ctx, cancel] = callContext();
  base::Error err =
      manager.WithAccess(ctx, [&](std::string_view token) { return call(ctx, token); });
  cancel();
  return err;
}

// Fetches a token once and returns the call's error unchanged, so a KindUnauthorized reaches the
// caller, where `problemOf` reads it as a rejected PIN.
base::Error Controller::Core::pinCall(
    const std::function<base::Error(const base::Context&, std::string_view)>& call) {
  auto [ctx, cancel] = callContext();
  auto token = manager.AccessToken(ctx);
  base::Error err = token ? call(ctx, token->Reveal()) : token.error();
  cancel();
  return err;
}

// Returns true for KindSignedOut even if the session was already ended here, so the caller drops
// its result either way. Errors without a kind count as not dead.
bool Controller::Core::handleDead(const base::Error& err, Notice notice, bool local) {
  if (KindOf(err) != KindSignedOut) return false;
  bool active;
  {
    std::scoped_lock l(mu);
    active = signedIn;
  }
  if (active) endSession(notice, local);
  return true;
}

void Controller::Core::endSession(Notice notice, bool local) {
  base::Result<void> ended = base::Ok();
  // Runs before `mu` is taken because the Manager may call back into this object, and `mu` cannot
  // be locked twice by one thread.
  if (local) ended = manager.EndLocally();
  if (cfg.Flag) cfg.Flag->Set(false);
  std::string old;
  {
    std::scoped_lock l(mu);
    if (!signedIn) {
      // Ended already (the service refused the session, or another task
      // got there first): a second end is no news, except that a deletion
      // learnt afterwards still tells the user and the listeners so.
      if (notice != NoticeDeleted || mx.notice == NoticeDeleted || endedAccountID.empty()) return;
      old = endedAccountID;
      mx.notice = NoticeDeleted;
      if (!ended) problem = ProblemSecretStore;
    } else {
      old = accountID;
      accountID.clear();
      endedAccountID = old;
      resetFlowLocked();
      resetManageLocked();
      clearStepLocked();
      signedIn = false;
      code.clear();
      persisted = true;
      busy = false;
      step = StepIdle;
      problem = ProblemNone;
      wait = base::Duration{0};
      // Set after `resetManageLocked`, which would otherwise wipe the notice along with the rest
      // of `mx`.
      mx.notice = notice;
      if (!ended) problem = ProblemSecretStore;
    }
  }
  emitEvent({.Kind = notice == NoticeDeleted ? SessionDeleted : SessionEnded, .AccountID = old});
  changed();
}

// ---- The Manager's callbacks ----

void Controller::Core::managerEnded(const std::string& id) {
  bool match;
  {
    std::scoped_lock l(mu);
    // Comparing the ID keeps a late callback about an earlier account from ending the present
    // session.
    match = signedIn && accountID == id;
  }
  if (match) endSession(NoticeSessionEnded, false);
}

void Controller::Core::managerCode(const std::string& id, const std::string& newCode) {
  {
    std::scoped_lock l(mu);
    if (!signedIn || accountID != id || code == newCode) return;
    code = newCode;
  }
  emitEvent({.Kind = SessionCodeChanged, .AccountID = id});
  changed();
}

// ---- Devices ----

void Controller::Core::loadDevices() {
  if (!cfg.Manage) return;
  {
    std::scoped_lock l(mu);
    ++devLoading;
  }
  runLoadDevices();
}

void Controller::Core::runLoadDevices() {
  // Taken before the call: if the user signs out or another session begins meanwhile, the epoch
  // differs and the list is discarded.
  uint64_t epoch = manager.Epoch();
  std::vector<Device> list;
  base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
    auto r = cfg.Manage->Devices(ctx, token);
    if (!r) return r.error();
    list = std::move(*r);
    return base::Error();
  });
  if (!handleDead(err, NoticeSessionEnded, false) && manager.Epoch() == epoch) {
    {
      std::scoped_lock l(mu);
      if (signedIn) {
        if (err) {
          // The previous list stays in place, so the screens keep showing it beside the problem.
          problem = ProblemDevicesLoad;
        } else {
          std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
            // A current device seen at 10:00 comes before others seen at 12:00 and 11:00, which
            // follow in that order. Equal times keep the service's order.
            if (a.Current != b.Current) return a.Current;
            return a.LastSeenAt > b.LastSeenAt;
          });
          mx.devices = std::move(list);
          mx.devicesLoaded = true;
          // Clears only the problem of an earlier load; one left by another action stays visible.
          if (problem == ProblemDevicesLoad) problem = ProblemNone;
        }
      }
    }
    changed();
  }
  {
    std::scoped_lock l(mu);
    // A counter, not a flag: a refresh may still be running when a revoke reloads the list, taking
    // it from 1 to 2, and loading ends only at 0.
    if (devLoading > 0) --devLoading;
  }
  changed();
}

void Controller::Core::revokeDevice(std::string id) {
  bool self = false;
  uint64_t gen = 0;
  {
    std::scoped_lock l(mu);
    if (!cfg.Manage || !signedIn || busy || mx.reauth) return;
    // For this device `busy` is left unset and the lock released first, because `signOut` does
    // nothing while busy and locks `mu` itself.
    self = id == mx.deviceID;
    if (!self) {
      if (!devicePattern().FullMatch(id)) return;
      busy = true;
      problem = ProblemNone;
      wait = base::Duration{0};
      gen = mx.actGen;
    }
  }
  if (self) {
    signOut();
    return;
  }
  changed();
  go([this, id = std::move(id), gen] {
    base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
      auto r = cfg.Manage->RevokeDevice(ctx, id, token);
      return r ? base::Error() : r.error();
    });
    {
      std::scoped_lock l(mu);
      // `cancelManage` or a session end moved the generation on and cleared `busy` already;
      // touching it now could disturb a newer action.
      if (mx.actGen != gen) return;
    }
    if (handleDead(err, NoticeSessionEnded, false)) return;
    // These outcomes leave the device gone or its fate unknown, so the list is fetched again
    // before judging. A refusal such as KindRateLimited changes nothing and needs no reload.
    if (!err || isKind(err, {KindNoAnswer, KindBadResponse, KindServerError, KindNotFound})) {
      loadDevices();
    }
    {
      std::scoped_lock l(mu);
      // Checked again because `mu` was free during the reload, which can itself find the session
      // dead and end it.
      if (mx.actGen != gen || !signedIn) return;
      busy = false;
      if (!err || isKind(err, {KindNotFound})) {
        // gone already: nothing to show
      } else if (isKind(err, {KindNoAnswer, KindBadResponse, KindServerError})) {
        bool listed = std::any_of(mx.devices.begin(), mx.devices.end(),
                                  [&](const Device& d) { return d.ID == id; });
        // A lost answer does not mean a failed revoke. If the fresh list lacks the device, the
        // revoke worked and no problem is shown; if the reload failed, the old list still has it
        // and ProblemRevokeNoAnswer is reported.
        problem = listed ? ProblemRevokeNoAnswer : ProblemNone;
      } else {
        ProblemWait pw = actionProblem(err);
        problem = pw.Problem;
        wait = pw.Wait;
      }
    }
    changed();
  });
}

// Works even while busy, and keeps the device list, unlike `resetManageLocked`. The link's ID is
// saved before `mx.host` is reset, since the rejection is sent later from a task; its result is
// ignored because the screen has already closed.
void Controller::Core::cancelManage() {
  std::string reject;
  {
    std::scoped_lock l(mu);
    if (!signedIn || mx.reauth || !cfg.Manage) return;
    if (mx.host && (mx.link.Phase == LinkShown || mx.link.Phase == LinkClaimed)) {
      reject = mx.host->id;
    }
    stopLinkTimersLocked();
    ++mx.linkGen;
    ++mx.actGen;
    mx.mode = ModeNone;
    mx.link = LinkView{};
    mx.host.reset();
    mx.parked = false;
    mx.stage = StageNone;
    clearStepLocked();
    mx.emailPhase = EmailEnterAddress;
    mx.newEmail.clear();
    mx.notice = NoticeNone;
    busy = false;
    problem = ProblemNone;
    wait = base::Duration{0};
  }
  changed();
  if (reject.empty()) return;
  go([this, reject] {
    base::Ignore(bearerCall([&](const base::Context& ctx, std::string_view token) {
      auto r = cfg.Manage->DecideLink(ctx, reject, false, token);
      return r ? base::Error() : r.error();
    }));
  });
}

void Controller::Core::signOut() {
  std::string old;
  {
    std::scoped_lock l(mu);
    if (busy || !signedIn) return;
    ++flow;
    stopLinkTimersLocked();
    // Outdates link steps at once, without waiting for the reset that follows the Manager's
    // answer.
    ++mx.linkGen;
    busy = true;
    problem = ProblemNone;
    old = accountID;
  }
  changed();
  go([this, old] {
    // The Manager bounds its own steps (5 s for a token, 10 s for the revoke).
    auto ended = manager.SignOut(root);
    if (cfg.Flag) cfg.Flag->Set(false);
    {
      std::scoped_lock l(mu);
      busy = false;
      signedIn = false;
      code.clear();
      persisted = true;
      resetManageLocked();
      clearStepLocked();
      step = StepIdle;
      accountID.clear();
      if (!ended) problem = ProblemSecretStore;
    }
    emitEvent({.Kind = SessionSignedOut, .AccountID = old});
    changed();
  });
}

// ---- Controller ----

Controller::Controller(Config cfg) : core_(std::make_shared<Core>(std::move(cfg))) {
  // The Manager outlives the controller, so its callbacks hold only a weak reference; `enter`
  // makes `close` wait for one already running.
  std::weak_ptr<Core> weak = core_;
  core_->manager.SetOnEnded([weak](const std::string& id) {
    if (auto c = weak.lock(); c && c->enter()) {
      c->managerEnded(id);
      c->leave();
    }
  });
  core_->manager.SetOnCode([weak](const std::string& id, const std::string& code) {
    if (auto c = weak.lock(); c && c->enter()) {
      c->managerCode(id, code);
      c->leave();
    }
  });
}

Controller::~Controller() { core_->close(); }

std::unique_ptr<Controller> NewController(Config cfg) {
  return std::make_unique<Controller>(std::move(cfg));
}

// An event whose listeners were copied just before may still reach the old listener after this
// returns.
void Controller::SetListeners(std::function<void(const SessionEvent&)> onSession,
                              std::function<void(const account::Features&)> onFeatures) {
  std::scoped_lock l(core_->mu);
  core_->cfg.OnSession = std::move(onSession);
  core_->cfg.OnFeatures = std::move(onFeatures);
}

void Controller::SetSessionObserver(std::function<void(const SessionEvent&)> observer) {
  std::scoped_lock l(core_->mu);
  core_->observer = std::move(observer);
}

account::Manager& Controller::Manager() { return core_->manager; }

account::View Controller::View() const {
  const Core& c = *core_;
  std::scoped_lock l(c.mu);
  account::View v;
  v.Offered = c.offered;
  // During a re-authentication the stored step shows through, so the screens see StepEmail or
  // StepPIN although the user is signed in.
  v.Step = c.signedIn && !c.mx.reauth ? StepSignedIn : c.step;
  v.Busy = c.busy;
  v.Problem = c.problem;
  v.Wait = c.wait;
  v.Email = c.email;
  v.ResendAt = c.resendAt;
  v.Code = c.code;
  v.Persisted = c.persisted;
  v.Mode = c.mx.mode;
  v.LinkParked = c.mx.parked;
  v.Reauth = c.mx.reauth.has_value();
  v.Devices = c.mx.devices;
  v.DevicesLoaded = c.mx.devicesLoaded;
  v.DevicesLoading = c.devLoading > 0;
  v.CurrentDeviceID = c.mx.deviceID;
  v.Link = c.mx.link;
  v.Link.Stage = c.mx.stage;
  // The address leaves the host record only while the link is shown; in any other phase this line
  // adds none.
  if (c.mx.host && c.mx.link.Phase == LinkShown) v.Link.URL = c.mx.host->url;
  v.EmailPhase = c.mx.emailPhase;
  v.NewEmail = c.mx.newEmail;
  v.Notice = c.mx.notice;
  return v;
}

bool Controller::AccountSyncOffered() const {
  std::scoped_lock l(core_->mu);
  return core_->offered && core_->syncOffer;
}

std::optional<std::string> Controller::SignedInAccount() const {
  std::scoped_lock l(core_->mu);
  if (!core_->signedIn) return std::nullopt;
  return core_->accountID;
}

void Controller::SignOut() { core_->signOut(); }

void Controller::RefreshDevices() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Manage || !c.signedIn || c.busy || c.devLoading > 0) return;
    // Raised under the same lock as the test, so a second request finds it above zero and is
    // dropped. It calls `runLoadDevices` directly because `loadDevices` would count the load
    // twice.
    ++c.devLoading;
  }
  core_->changed();
  core_->go([c = core_.get()] { c->runLoadDevices(); });
}

void Controller::RevokeDevice(std::string_view deviceID) {
  core_->revokeDevice(std::string(deviceID));
}

void Controller::CancelManage() { core_->cancelManage(); }

}  // namespace sonavel::account
