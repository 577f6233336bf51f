// The sensitive signed-in actions: e-mail change, account deletion, and the
// re-authentication the service may demand before them (and before a link
// approval), after which the waiting action runs once more.
#include "account/controller.h"
#include "account/controller_internal.h"

namespace sonavel::account {

namespace {
// A default base::Error tests false, so the finish functions below read success as `!err`.
base::Error ErrorOf(const base::Result<void>& r) { return r ? base::Error() : r.error(); }
}  // namespace

// ---- Deletion ----

void Controller::Core::deleteAccount(bool afterReauth) {
  // The work has three parts: check and snapshot under mu, the service call in a task, then
  // finishDelete with the outcome. ConfirmDelete passes false for afterReauth and resume passes
  // true, which limits a deletion to one round of re-authentication: a second demand is shown as a
  // problem instead of opening the PIN flow again.
  uint64_t gen;
  {
    std::scoped_lock l(mu);
    if (!actionGuardLocked() || mx.mode != ModeDelete) return;
    // Ties the answer to this opening of the dialog, since StartDelete raises actGen. If a
    // deletion starts at 4 and the dialog is opened again as 5, the late answer of 4 no longer
    // matches and leaves the new dialog's state alone.
    gen = mx.actGen;
    busy = true;
    problem = ProblemNone;
    wait = base::Duration{0};
  }
  changed();
  go([this, gen, afterReauth] {
    // Read before the call, so that a session replaced meanwhile shows as a changed epoch. Read
    // afterwards, it would match the new session and the old answer would act on it.
    uint64_t epoch = manager.Epoch();
    base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
      return ErrorOf(cfg.Manage->DeleteAccount(ctx, token));
    });
    finishDelete(gen, epoch, afterReauth, err);
  });
}

void Controller::Core::finishDelete(uint64_t gen, uint64_t epoch, bool afterReauth,
                                    const base::Error& err) {
  // Both checks stand before the success branch, so a deletion answered for an earlier epoch
  // cannot end the session that followed it.
  if (handleDead(err, NoticeSessionEnded, true) || manager.Epoch() != epoch) return;
  if (!err) {
    // The account is gone, whether or not the dialog is still open.
    endSession(NoticeDeleted, true);
    return;
  }
  // None of these kinds tells whether the deletion took effect, so the account is probed rather
  // than the deletion repeated. busy stays set during the probe, because this branch returns
  // before clearing it.
  if (isKind(err, {KindNoAnswer, KindBadResponse, KindServerError})) {
    rereadAfterDelete(gen, epoch);
    return;
  }
  {
    std::scoped_lock l(mu);
    if (mx.actGen != gen || mx.mode != ModeDelete) return;
    busy = false;
    if (isKind(err, {KindReauthRequired}) && !afterReauth) {
      // Parks the deletion and opens the sign-in steps at the e-mail step. mx.mode stays
      // ModeDelete, which deleteAccount(true) needs to pass its own mode check when resumed.
      mx.reauth = reauthState{.act = actionDelete};
      resetFlowLocked();
      step = StepEmail;
    } else if (isKind(err, {KindReauthRequired})) {
      problem = ProblemReauthStillRequired;
    } else {
      ProblemWait pw = actionProblem(err);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  changed();
}

// The deletion's answer was lost: whether the account still answers tells
// what happened.
void Controller::Core::rereadAfterDelete(uint64_t gen, uint64_t epoch) {
  // The device list is only a probe: its contents are dropped and the error alone decides.
  base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
    auto r = cfg.Manage->Devices(ctx, token);
    return r ? base::Error() : r.error();
  });
  if (KindOf(err) == KindSignedOut) {
    // The session can no longer be refreshed: the account is taken as gone.
    endSession(NoticeDeleted, true);
    return;
  }
  if (manager.Epoch() != epoch) return;
  std::string id;
  {
    std::scoped_lock l(mu);
    if (mx.actGen != gen || mx.mode != ModeDelete) return;
    busy = false;
    // With no error the account still answers, so it exists. Another failure, such as a second
    // KindNoAnswer, leaves the outcome unknown.
    problem = err ? ProblemDeleteUnknown : ProblemDeleteNoAnswerExists;
    // Copied under mu because the event goes out after the lock is released.
    id = accountID;
  }
  if (err) emitEvent({.Kind = SessionDeleteUnknown, .AccountID = id});
  changed();
}

// ---- E-mail change ----

void Controller::Core::requestEmail(std::string address, bool afterReauth) {
  // The address arrives normalized from SubmitNewEmail. A resumed request brings back the same
  // string from reauthState, so it is not normalized again here.
  uint64_t gen;
  {
    std::scoped_lock l(mu);
    // The phase is not checked: an address submitted again asks for a new PIN.
    if (!actionGuardLocked() || mx.mode != ModeEmailChange) return;
    gen = mx.actGen;
    busy = true;
    problem = ProblemNone;
    wait = base::Duration{0};
  }
  changed();
  go([this, gen, address = std::move(address), afterReauth] {
    uint64_t epoch = manager.Epoch();
    base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
      auto r = cfg.Manage->RequestEmailChange(ctx, address, token);
      return r ? base::Error() : r.error();
    });
    finishEmailRequest(gen, epoch, address, afterReauth, err);
  });
}

void Controller::Core::finishEmailRequest(uint64_t gen, uint64_t epoch, const std::string& address,
                                          bool afterReauth, const base::Error& err) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    if (mx.actGen != gen || mx.mode != ModeEmailChange) return;
    busy = false;
    if (!err) {
      // The phase and address change only once the service has accepted the request. If a repeated
      // request fails, the earlier address stays pending with its PIN step.
      mx.emailPhase = EmailConfirmPIN;
      mx.newEmail = address;
    } else if (isKind(err, {KindReauthRequired}) && !afterReauth) {
      // The address travels with the parked action, since mx.newEmail is written only on success.
      mx.reauth = reauthState{.act = actionEmailChange, .email = address};
      resetFlowLocked();
      step = StepEmail;
    } else if (isKind(err, {KindReauthRequired})) {
      problem = ProblemReauthStillRequired;
    } else {
      ProblemWait pw = actionProblem(err);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  changed();
}

void Controller::Core::confirmNewEmail(std::string_view typed) {
  uint64_t gen = 0;
  std::string address;
  std::optional<std::string> pin;
  {
    std::scoped_lock l(mu);
    if (!actionGuardLocked() || mx.mode != ModeEmailChange || mx.emailPhase != EmailConfirmPIN) {
      return;
    }
    // A malformed PIN stops here as a form problem and no task is started. gen and address are
    // filled only on the other branch.
    pin = NormalizePIN(typed);
    if (!pin) {
      problem = ProblemPINForm;
      wait = base::Duration{0};
    } else {
      gen = mx.actGen;
      // Copied under mu: the task must send the PIN with the address it was requested for, even if
      // mx.newEmail is cleared later.
      address = mx.newEmail;
      busy = true;
      problem = ProblemNone;
      wait = base::Duration{0};
    }
  }
  changed();
  if (!pin) return;
  go([this, gen, address = std::move(address), pin = std::move(*pin)]() mutable {
    uint64_t epoch = manager.Epoch();
    // The current token, once: a PIN is never sent twice by the program.
    base::Error err = pinCall([&](const base::Context& ctx, std::string_view token) {
      return ErrorOf(cfg.Manage->ConfirmEmailChange(ctx, address, pin, token));
    });
    base::SecureWipe(pin);
    finishEmailConfirm(gen, epoch, err);
  });
}

void Controller::Core::finishEmailConfirm(uint64_t gen, uint64_t epoch, const base::Error& err) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    if (mx.actGen != gen || mx.mode != ModeEmailChange) return;
    busy = false;
    if (!err) {
      mx.mode = ModeNone;
      mx.emailPhase = EmailEnterAddress;
      mx.newEmail.clear();
      mx.notice = NoticeEmailChanged;
    } else if (isKind(err, {KindUnauthorized})) {
      // handleDead has already passed on this error, so it is taken as a refusal of the PIN, not
      // as the end of the session.
      problem = ProblemPINRejected;
      wait = base::Duration{0};
    } else if (isKind(err, {KindNoAnswer, KindBadResponse, KindServerError})) {
      problem = ProblemPINNoAnswer;  // the PIN may have been used
      wait = base::Duration{0};
    } else if (isKind(err, {KindConflict})) {
      problem = ProblemEmailChangeRefused;
      wait = base::Duration{0};
    } else {
      ProblemWait pw = actionProblem(err);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  changed();
  // Reached only when the change was applied to the dialog that asked for it, and after mu is
  // released.
  if (!err) loadDevices();
}

// ---- Re-authentication ----

void Controller::Core::runReauth(uint64_t at, std::string address, std::string pin) {
  // Runs on the calling thread. The token is fetched separately from the service call so that
  // finishReauth can tell a token failure from a refusal of the PIN or address.
  uint64_t epoch = manager.Epoch();
  auto [ctx, cancel] = callContext();
  auto token = manager.AccessToken(ctx);
  if (!token) {
    cancel();
    finishReauth(at, epoch, token.error(), true, std::nullopt);
    return;
  }
  // Stands as the answer when cfg.Manage is null.
  base::Result<Reauth> r = NewError(KindBadRequest);
  if (cfg.Manage) r = cfg.Manage->Reauthenticate(ctx, address, pin, token->Reveal());
  cancel();
  base::SecureWipe(pin);
  if (!r) {
    finishReauth(at, epoch, r.error(), false, std::nullopt);
  } else {
    finishReauth(at, epoch, base::Error(), false, *r);
  }
}

void Controller::Core::finishReauth(uint64_t at, uint64_t epoch, const base::Error& err,
                                    bool tokenError, const std::optional<Reauth>& reauth) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    // flow does here what actGen does for the dialogs: an answer for a flow since reset, or with
    // no action waiting, is dropped.
    if (flow != at || !mx.reauth) return;
    if (err) {
      // The re-authentication stays open for another try.
      busy = false;
      // The second argument is true when the error came from the re-authentication itself and
      // false when no token could be had.
      ProblemWait pw = problemOf(err, !tokenError);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  if (err) {
    changed();
    return;
  }
  // Must come before resume, so that the repeated action runs with the new authentication time
  // already recorded.
  bool recorded = manager.SetAuthTime(epoch, reauth->AuthTime, reauth->DeviceID, reauth->AccountID);
  std::optional<reauthState> waiting;
  {
    std::scoped_lock l(mu);
    if (!recorded) {
      // Another session or account: the fresh PIN proves nothing here.
      busy = false;
      problem = ProblemOther;
    } else if (mx.reauth) {
      // mu was released in between, so mx.reauth is tested again. Moving from an optional leaves
      // it engaged, hence the reset: without it the re-authentication would still look open.
      waiting = std::move(mx.reauth);
      mx.reauth.reset();
      resetFlowLocked();
      step = StepIdle;
    }
  }
  changed();
  // Called without the lock, because the resumed actions take mu themselves.
  if (waiting) resume(*waiting);
}

void Controller::Core::resume(const reauthState& st) {
  switch (st.act) {
    case actionApproveLink:
      decideLink(true, true);
      break;
    case actionEmailChange:
      requestEmail(st.email, true);
      break;
    case actionDelete:
      deleteAccount(true);
      break;
  }
}

// ---- Controller: actions ----

void Controller::StartDelete() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    // An action opens only from ModeNone, so it cannot displace another open one.
    if (!c.actionGuardLocked() || c.mx.mode != ModeNone) return;
    ++c.mx.actGen;
    c.mx.mode = ModeDelete;
    c.mx.notice = NoticeNone;
    c.problem = ProblemNone;
    c.wait = base::Duration{0};
  }
  core_->changed();
}

void Controller::ConfirmDelete() { core_->deleteAccount(false); }

void Controller::StartEmailChange() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.actionGuardLocked() || c.mx.mode != ModeNone) return;
    ++c.mx.actGen;
    c.mx.mode = ModeEmailChange;
    c.mx.emailPhase = EmailEnterAddress;
    c.mx.newEmail.clear();
    c.mx.notice = NoticeNone;
    c.problem = ProblemNone;
    c.wait = base::Duration{0};
  }
  core_->changed();
}

void Controller::SubmitNewEmail(std::string_view typed) {
  // Normalized before any state is touched: a good address goes to requestEmail, a bad one becomes
  // a problem without a service call.
  auto address = NormalizeEmail(typed);
  if (address) {
    core_->requestEmail(std::move(*address), false);
    return;
  }
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    // Stricter than requestEmail: during the PIN step a malformed address changes nothing, while a
    // valid one asks for a new PIN.
    if (!c.actionGuardLocked() || c.mx.mode != ModeEmailChange ||
        c.mx.emailPhase != EmailEnterAddress) {
      return;
    }
    c.problem =
        base::Is(address.error(), ErrNonASCIIEmail) ? ProblemEmailNotASCII : ProblemEmailInvalid;
    c.wait = base::Duration{0};
  }
  core_->changed();
}

void Controller::BackEmailChange() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.actionGuardLocked() || c.mx.mode != ModeEmailChange ||
        c.mx.emailPhase != EmailConfirmPIN) {
      return;
    }
    // Steps back within the same dialog, so the mode and actGen stay as they are.
    c.mx.emailPhase = EmailEnterAddress;
    c.mx.newEmail.clear();
    c.problem = ProblemNone;
    c.wait = base::Duration{0};
  }
  core_->changed();
}

void Controller::ConfirmNewEmail(std::string_view pin) { core_->confirmNewEmail(pin); }

}  // namespace sonavel::account
