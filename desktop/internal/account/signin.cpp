// Availability, the restore at start, and PIN sign-in (also its use for a
// re-authentication, which actions.cpp finishes).
#include <algorithm>

#include "account/controller.h"
#include "account/controller_internal.h"

namespace sonavel::account {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kCheckEvery = 10min;
constexpr base::Duration kMinResend = 1s;
constexpr base::Duration kMaxResend = 300s;

}  // namespace

// ---- Availability and restore ----

void Controller::Core::checkAvailability() {
  {
    std::scoped_lock l(mu);
    base::WallTime t = now();
    // Checks are spaced by their start: after one at 12:00, a call at 12:09 returns here and one
    // at 12:10 goes on. Without a Service nothing is checked.
    if (!cfg.Service || (checkedAt && t - *checkedAt < kCheckEvery)) return;
    // Stamped under the lock before the work is queued, so two callers at once cannot both start a
    // check.
    checkedAt = t;
  }
  go([this] { runCheck(); });
}

void Controller::Core::runCheck() {
  auto [ctx, cancel] = callContext();
  account::Features f;
  base::Error err;
  if (features) {
    auto r = features->Features(ctx);
    if (r) {
      f = *r;
    } else {
      err = r.error();
    }
  } else {
    auto r = cfg.Service->AccountOffered(ctx);
    if (r) {
      f.Account = *r;
    } else {
      err = r.error();
    }
  }
  cancel();
  if (err) return;  // the next check comes 10 minutes after this one started
  bool first;
  std::function<void(const account::Features&)> onFeatures;
  {
    std::scoped_lock l(mu);
    offered = f.Account;
    syncOffer = f.AccountSync;
    // True only for the first check that finds accounts offered. restored is set under the same
    // lock, so an offer that goes away and returns does not run restore() again.
    first = f.Account && !restored;
    if (f.Account) restored = true;
    onFeatures = cfg.OnFeatures;
  }
  if (onFeatures && !isClosed()) onFeatures(f);
  if (first) restore();
  changed();
}

void Controller::Core::restore() {
  // A Flag that is unset ends the restore before the session manager is asked for anything; with
  // no Flag configured the manager decides alone.
  if (cfg.Flag && !cfg.Flag->Has()) {
    dropStep();
    return;
  }
  std::optional<Session> sess = manager.Current();
  if (!sess) {
    if (cfg.Flag) cfg.Flag->Set(false);
    dropStep();
    return;
  }
  auto [ctx, cancel] = callContext();
  auto token = manager.AccessToken(ctx);
  cancel();
  // Reads the session again in case the token call replaced it; if nothing is there now, the
  // earlier copy stays in use.
  if (auto again = manager.Current()) sess = std::move(again);
  if (!token && KindOf(token.error()) == KindSignedOut) {
    if (cfg.Flag) cfg.Flag->Set(false);
    dropStep();
    return;
  }
  // Any other token error, no answer included, still restores: later calls
  // fail with their own problems.
  bool stored = manager.Persisted();
  std::optional<LinkStepRecord> record = loadStep();
  bool activated = false;
  {
    std::scoped_lock l(mu);
    // The token call ran without the lock, so a PIN or link sign-in may have finished meanwhile.
    // Its state then stands, and no second event is sent.
    if (!signedIn) {
      signedIn = true;
      endedAccountID.clear();
      code = sess->AccountCode;
      accountID = sess->AccountID;
      persisted = stored;
      mx.deviceID = sess->DeviceID;
      restoreStepLocked(record);
      activated = true;
    }
  }
  if (activated) {
    emitEvent({.Kind = SessionSignedIn, .AccountID = sess->AccountID, .Restored = true});
  }
  loadDevices();
}

// ---- PIN sign-in ----

void Controller::Core::armResendLocked(base::Duration d) {
  // Called with mu held. The earlier timer is stopped first, so one resend timer runs at a time;
  // when it fires, changed() lets listeners see that a resend is due.
  resendAt = now() + d;
  if (stopTimer) stopTimer();
  stopTimer = after(d, [](Core& c) { c.changed(); });
}

// Called with mu held. The request itself runs later without the lock and carries the flow number
// it began under; if flow has moved on when the answer comes, the answer is dropped and no field
// is touched.
void Controller::Core::startPINRequestLocked(std::string address) {
  busy = true;
  problem = ProblemNone;
  wait = base::Duration{0};
  uint64_t at = flow;
  go([this, at, address = std::move(address)] {
    auto [ctx, cancel] = callContext();
    auto r = cfg.Service->RequestPIN(ctx, address);
    cancel();
    {
      std::scoped_lock l(mu);
      if (flow != at) return;
      busy = false;
      if (!r) {
        ProblemWait pw = problemOf(r.error(), false);
        problem = pw.Problem;
        wait = pw.Wait;
        if (wait > base::Duration{0}) armResendLocked(wait);
      } else {
        // Stored only after the service took the request, so ResendPIN repeats an address that has
        // already worked once.
        email = address;
        step = StepPIN;
        problem = ProblemNone;
        // The first clamp bounds the number before it is converted to a Duration, the second sets
        // the real limits: 0 becomes 1 s, 30 stays 30 s, 900 becomes 300 s.
        base::Duration d = std::chrono::seconds(std::clamp<int64_t>(r->ResendAfter, 0, 1 << 20));
        armResendLocked(std::clamp(d, kMinResend, kMaxResend));
      }
    }
    changed();
  });
}

void Controller::Core::runVerify(uint64_t at, std::string address, std::string pin) {
  auto [ctx, cancel] = callContext();
  auto r = cfg.Service->Verify(ctx, address, pin, cfg.DeviceLabel, cfg.DeviceAttributes);
  cancel();
  base::SecureWipe(pin);
  {
    std::scoped_lock l(mu);
    if (flow != at) return;
    // On success busy stays set, which keeps Verify and ResendPIN shut until finishSignIn takes
    // over.
    if (!r) {
      busy = false;
      ProblemWait pw = problemOf(r.error(), true);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  if (!r) {
    changed();
    return;
  }
  finishSignIn(*r);
}

// The end of a PIN sign-in or of a completed link claim: the session begins.
void Controller::Core::finishSignIn(const Tokens& tokens) {
  // Begin comes first because its result, whether the session was stored, feeds both the Flag and
  // persisted. A session that was not stored still signs in, but with the Flag cleared a later
  // restore() stops early.
  bool stored = manager.Begin(tokens);
  if (cfg.Flag) cfg.Flag->Set(stored);
  {
    std::scoped_lock l(mu);
    stopLinkTimersLocked();
    ++mx.linkGen;
    mx.claim.reset();
    mx.link = LinkView{};
    resetFlowLocked();
    step = StepIdle;
    signedIn = true;
    endedAccountID.clear();
    code = tokens.AccountCode;
    persisted = stored;
    accountID = tokens.AccountID;
    mx.notice = NoticeNone;
    mx.deviceID = tokens.DeviceID;
  }
  emitEvent({.Kind = SessionSignedIn, .AccountID = tokens.AccountID});
  changed();
  loadDevices();
}

// ---- Controller: sign-in ----

void Controller::CheckAvailability() { core_->checkAvailability(); }

void Controller::StartSignIn() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.offered || c.signedIn || c.step != StepIdle) return;
    // A new number makes answers to requests of an earlier flow fail their flow check.
    ++c.flow;
    c.step = StepEmail;
    c.problem = ProblemNone;
    c.wait = base::Duration{0};
    c.mx.notice = NoticeNone;
  }
  core_->changed();
}

void Controller::Cancel() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    // Giving up a re-authentication leaves signedIn alone, so the session goes on. Outside one, a
    // signed-in controller has nothing to cancel and returns without a change notice.
    if (c.mx.reauth) {
      c.mx.reauth.reset();
      c.resetFlowLocked();
      c.step = StepIdle;
    } else if (c.signedIn) {
      return;
    } else {
      c.stopLinkTimersLocked();
      ++c.mx.linkGen;
      c.mx.claim.reset();
      c.mx.link = LinkView{};
      c.resetFlowLocked();
      c.step = StepIdle;
    }
  }
  core_->changed();
}

void Controller::Back() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    // While signed in, the PIN step is open only during a re-authentication; RequestPIN, ResendPIN
    // and Verify test the same.
    if (c.step != StepPIN || (c.signedIn && !c.mx.reauth)) return;
    c.resetFlowLocked();
    c.step = StepEmail;
  }
  core_->changed();
}

void Controller::RequestPIN(std::string_view address) {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Service || c.busy || c.step != StepEmail || (c.signedIn && !c.mx.reauth)) return;
    auto e = NormalizeEmail(address);
    if (e) {
      c.startPINRequestLocked(std::move(*e));
    } else {
      c.problem =
          base::Is(e.error(), ErrNonASCIIEmail) ? ProblemEmailNotASCII : ProblemEmailInvalid;
      c.wait = base::Duration{0};
    }
  }
  core_->changed();
}

void Controller::ResendPIN() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Service || c.busy || c.step != StepPIN || (c.signedIn && !c.mx.reauth) ||
        c.email.empty() || c.now() < c.resendAt) {
      return;
    }
    c.startPINRequestLocked(c.email);
  }
  core_->changed();
}

void Controller::Verify(std::string_view pin) {
  uint64_t at = 0;
  std::string address;
  std::optional<std::string> digits;
  bool reauth = false;
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Service || c.busy || c.step != StepPIN || (c.signedIn && !c.mx.reauth)) return;
    digits = NormalizePIN(pin);
    if (!digits) {
      c.problem = ProblemPINForm;
      c.wait = base::Duration{0};
    } else {
      c.busy = true;
      c.problem = ProblemNone;
      c.wait = base::Duration{0};
      // Copied under the lock, so the queued work uses the flow, address and mode that were
      // current when the PIN was entered.
      at = c.flow;
      address = c.email;
      reauth = c.mx.reauth.has_value();
    }
  }
  core_->changed();
  if (!digits) return;
  core_->go([c = core_.get(), at, address = std::move(address), pin = std::move(*digits), reauth] {
    if (reauth) {
      c->runReauth(at, address, pin);
    } else {
      c->runVerify(at, address, pin);
    }
  });
}

}  // namespace sonavel::account
