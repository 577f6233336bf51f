// Device links: the host side (create, show, poll for a claim, approve or
// reject) and the claim side (redeem, poll for the decision, complete), and
// the persisted stage of a host link.
#include "account/controller.h"
#include "account/controller_internal.h"

namespace sonavel::account {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kPollEvery = 3s;
// How far a saved link step may lie from now and still be told about.
constexpr base::Duration kStepAhead = 60s;
constexpr base::Duration kStepAge = 300s;

bool Running(LinkPhase p) { return p == LinkCreating || p == LinkShown || p == LinkClaimed; }
bool Finished(LinkPhase p) {
  return p == LinkApproved || p == LinkRejected || p == LinkEnded || p == LinkFailed;
}
// The poll errors that only delay the next round.
bool Transient(const base::Error& err) {
  return isKind(err, {KindRateLimited, KindNoAnswer, KindUnavailable, KindServerError});
}

base::Error ErrorOf(const base::Result<void>& r) { return r ? base::Error() : r.error(); }

}  // namespace

// ---- Host side ----

void Controller::Core::startLinkHost() {
  uint64_t gen = 0;
  {
    std::scoped_lock l(mu);
    bool usable = cfg.Manage && signedIn && !mx.reauth;
    if (usable && mx.mode == ModeLinkHost && mx.parked && Running(mx.link.Phase)) {
      mx.parked = false;  // the running link comes back to the screen
    } else if (usable && !busy &&
               (mx.mode == ModeNone || (mx.mode == ModeLinkHost && Finished(mx.link.Phase)))) {
      stopLinkTimersLocked();
      gen = ++mx.linkGen;
      mx.host.reset();
      mx.mode = ModeLinkHost;
      mx.link = LinkView{.Phase = LinkCreating};
      mx.notice = NoticeNone;
      mx.parked = false;
      mx.stage = StageCreated;
      saveStepLocked();
      busy = true;
      problem = ProblemNone;
      wait = base::Duration{0};
    } else {
      return;
    }
  }
  changed();
  if (gen == 0) return;
  go([this, gen] {
    uint64_t epoch = manager.Epoch();
    std::optional<LinkCreated> created;
    base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
      auto r = cfg.Manage->CreateLink(ctx, token);
      if (!r) return r.error();
      created = std::move(*r);
      return base::Error();
    });
    finishCreate(gen, epoch, err, std::move(created));
  });
}

void Controller::Core::finishCreate(uint64_t gen, uint64_t epoch, const base::Error& err,
                                    std::optional<LinkCreated> created) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !signedIn) return;
    busy = false;
    if (err || !created) {
      mx.parked = false;
      mx.link.Phase = LinkFailed;
      ProblemWait pw = actionProblem(err);
      problem = pw.Problem;
      wait = pw.Wait;
      clearStepLocked();
    } else {
      base::WallTime expires = created->ExpiresAt;
      mx.host = hostedLink{.id = created->ID,
                           .token = std::move(created->Token),
                           .url = std::move(created->URL),
                           .expires = expires};
      mx.link = LinkView{.Phase = LinkShown, .ExpiresAt = expires};
      saveStepLocked();
      armPollLocked(gen, &Core::pollHost);
      // The link ends at its expiry even between polls.
      base::Duration left = expires - now();
      if (left > base::Duration{0}) {
        mx.stopExpiry = after(left, [gen](Core& c) { c.pollHost(gen); });
      }
    }
  }
  changed();
}

void Controller::Core::armPollLocked(uint64_t gen, void (Core::*step)(uint64_t)) {
  if (mx.stopPoll) mx.stopPoll();
  mx.stopPoll = after(kPollEvery, [gen, step](Core& c) { (c.*step)(gen); });
}

void Controller::Core::pollHost(uint64_t gen) {
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !mx.host || mx.link.Phase != LinkShown || !signedIn) return;
    if (now() < mx.host->expires) {
      go([this, gen] {
        uint64_t epoch = manager.Epoch();
        std::vector<LinkPending> pending;
        base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
          auto r = cfg.Manage->PendingLinks(ctx, token);
          if (!r) return r.error();
          pending = std::move(*r);
          return base::Error();
        });
        finishPoll(gen, epoch, err, pending);
      });
      return;
    }
    if (mx.parked) {
      closeLinkLocked();
    } else {
      mx.link.Phase = LinkEnded;
      endHostLocked();
    }
  }
  changed();
}

void Controller::Core::finishPoll(uint64_t gen, uint64_t epoch, const base::Error& err,
                                  const std::vector<LinkPending>& pending) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !mx.host || mx.link.Phase != LinkShown) return;
    if (err) {
      if (Transient(err)) {
        armPollLocked(gen, &Core::pollHost);
      } else {
        mx.parked = false;
        mx.link.Phase = LinkFailed;
        ProblemWait pw = actionProblem(err);
        problem = pw.Problem;
        wait = pw.Wait;
        endHostLocked();
      }
    } else {
      auto it = std::find_if(pending.begin(), pending.end(),
                             [&](const LinkPending& p) { return p.ID == mx.host->id; });
      if (it == pending.end()) {
        armPollLocked(gen, &Core::pollHost);
      } else {
        mx.parked = false;  // a parked link comes back to the screen for the decision
        mx.stage = StageClaimed;
        mx.link = LinkView{.Phase = LinkClaimed,
                           .Code = it->ComparisonCode,
                           .Label = it->DeviceLabel,
                           .ExpiresAt = mx.link.ExpiresAt};
        stopLinkTimersLocked();
        saveStepLocked();
        // Claimed: the secret has served its purpose.
        mx.host->token.Wipe();
        mx.host->url = LinkText();
      }
    }
  }
  changed();
}

void Controller::Core::decideLink(bool approve, bool afterReauth) {
  uint64_t gen;
  std::string id;
  {
    std::scoped_lock l(mu);
    if (!actionGuardLocked() || mx.mode != ModeLinkHost || !mx.host) return;
    if (!(mx.link.Phase == LinkClaimed || (!approve && mx.link.Phase == LinkShown))) return;
    id = mx.host->id;
    gen = mx.linkGen;
    busy = true;
    problem = ProblemNone;
    wait = base::Duration{0};
  }
  changed();
  go([this, gen, id, approve, afterReauth] {
    uint64_t epoch = manager.Epoch();
    base::Error err = bearerCall([&](const base::Context& ctx, std::string_view token) {
      return ErrorOf(cfg.Manage->DecideLink(ctx, id, approve, token));
    });
    finishDecide(gen, epoch, approve, afterReauth, id, err);
  });
}

void Controller::Core::finishDecide(uint64_t gen, uint64_t epoch, bool approve, bool afterReauth,
                                    const std::string& linkID, const base::Error& err) {
  if (handleDead(err, NoticeSessionEnded, false) || manager.Epoch() != epoch) return;
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !mx.host) return;
    busy = false;
    mx.parked = false;
    if (!err) {
      if (approve) {
        mx.link.Phase = LinkApproved;
        mx.stage = StageApproved;
      } else {
        mx.link.Phase = LinkRejected;
      }
      endHostLocked();
    } else if (approve && isKind(err, {KindReauthRequired})) {
      if (afterReauth) {
        problem = ProblemReauthStillRequired;
      } else {
        // The link stays claimed while the user proves the account again.
        mx.reauth = reauthState{.act = actionApproveLink, .linkID = linkID};
        resetFlowLocked();
        step = StepEmail;
      }
    } else if (isKind(err, {KindNotFound, KindConflict})) {
      mx.link.Phase = LinkEnded;  // gone, or decided elsewhere
      endHostLocked();
    } else {
      ProblemWait pw = actionProblem(err);
      problem = pw.Problem;
      wait = pw.Wait;
    }
  }
  changed();
}

void Controller::Core::endHostLocked() {
  stopLinkTimersLocked();
  mx.host.reset();
  clearStepLocked();
}

void Controller::Core::closeLinkLocked() {
  endHostLocked();
  ++mx.linkGen;
  mx.mode = ModeNone;
  mx.link = LinkView{};
  mx.parked = false;
  mx.stage = StageNone;
  problem = ProblemNone;
  wait = base::Duration{0};
}

// ---- Claim side ----

void Controller::Core::submitLink(std::string_view pasted) {
  uint64_t gen = 0;
  std::optional<std::string> token;
  {
    std::scoped_lock l(mu);
    if (!cfg.Manage || signedIn || busy || step != StepLinkEnter) return;
    token = ParseLinkInput(pasted);
    if (!token) {
      problem = ProblemNotALink;
      wait = base::Duration{0};
    } else {
      gen = ++mx.linkGen;
      busy = true;
      problem = ProblemNone;
      wait = base::Duration{0};
    }
  }
  changed();
  if (!token) return;
  go([this, gen, token = base::Secret::Take(std::move(*token))] {
    auto [ctx, cancel] = callContext();
    auto r = cfg.Manage->RedeemLink(ctx, token.Reveal(), cfg.DeviceLabel, cfg.DeviceAttributes);
    cancel();
    finishRedeem(gen, std::move(r));
  });
}

void Controller::Core::finishRedeem(uint64_t gen, base::Result<LinkClaim> claim) {
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || signedIn) return;
    busy = false;
    if (!claim) {
      const base::Error& err = claim.error();
      const Error* e = AsError(err);
      wait = base::Duration{0};
      if (isKind(err, {KindUnauthorized})) {
        problem = ProblemLinkInvalid;
      } else if (isKind(err, {KindUnavailable})) {
        problem = ProblemLinkBusy;
        wait = e ? e->RetryAfter : base::Duration{0};
      } else if (e && e->NotSent) {
        problem = ProblemNotSent;
      } else if (isKind(err, {KindNoAnswer, KindBadResponse, KindServerError})) {
        problem = ProblemLinkNoAnswer;
      } else {
        ProblemWait pw = actionProblem(err);
        problem = pw.Problem;
        wait = pw.Wait;
      }
    } else {
      mx.claim = claimedLink{
          .id = claim->ID, .pollSecret = std::move(claim->PollSecret), .expires = claim->ExpiresAt};
      mx.link = LinkView{.Phase = LinkAwaitingApproval,
                         .Code = claim->ComparisonCode,
                         .ExpiresAt = claim->ExpiresAt};
      step = StepLinkWait;
      armPollLocked(gen, &Core::pollClaim);
    }
  }
  changed();
}

void Controller::Core::pollClaim(uint64_t gen) {
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !mx.claim || step != StepLinkWait ||
        mx.link.Phase != LinkAwaitingApproval) {
      return;
    }
    if (now() < mx.claim->expires) {
      go([this, gen, id = mx.claim->id, secret = mx.claim->pollSecret] {
        auto [ctx, cancel] = callContext();
        auto r = cfg.Manage->LinkState(ctx, id, secret.Reveal());
        cancel();
        finishClaimPoll(gen, std::move(r));
      });
      return;
    }
    claimResultLocked(LinkEnded, ProblemNone);
  }
  changed();
}

void Controller::Core::finishClaimPoll(uint64_t gen, base::Result<account::LinkState> state) {
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || !mx.claim || step != StepLinkWait) return;
    if (!state) {
      const base::Error& err = state.error();
      if (Transient(err)) {
        armPollLocked(gen, &Core::pollClaim);
      } else if (isKind(err, {KindUnauthorized, KindNotFound})) {
        claimResultLocked(LinkEnded, ProblemNone);
      } else {
        claimResultLocked(LinkFailed, actionProblem(err).Problem);
      }
    } else if (state->Status == "expired" || state->Status == "consumed") {
      claimResultLocked(LinkEnded, ProblemNone);
    } else if (state->Status == "rejected") {
      claimResultLocked(LinkRejected, ProblemNone);
    } else if (state->Status == "approved") {
      stopLinkTimersLocked();
      mx.link.Phase = LinkCompleting;
      busy = true;
      go([this, gen, id = mx.claim->id, secret = mx.claim->pollSecret] {
        auto [ctx, cancel] = callContext();
        auto r = cfg.Manage->CompleteLink(ctx, id, secret.Reveal());
        cancel();
        finishComplete(gen, std::move(r));
      });
    } else {
      armPollLocked(gen, &Core::pollClaim);  // "pending", "claimed": not decided yet
    }
  }
  changed();
}

void Controller::Core::claimResultLocked(LinkPhase phase, account::Problem p) {
  stopLinkTimersLocked();
  mx.claim.reset();
  mx.link = LinkView{.Phase = phase};
  step = StepLinkResult;
  busy = false;
  problem = p;
  wait = base::Duration{0};
}

void Controller::Core::finishComplete(uint64_t gen, base::Result<Tokens> tokens) {
  {
    std::scoped_lock l(mu);
    if (mx.linkGen != gen || signedIn) return;
    if (!tokens) claimResultLocked(LinkFailed, ProblemLinkNoAnswer);
  }
  if (!tokens) {
    changed();
    return;
  }
  finishSignIn(*tokens);
}

// ---- The persisted link step ----

void Controller::Core::saveStepLocked() {
  queueStepLocked(LinkStepRecord{.Stage = mx.stage,
                                 .SavedAt = now(),
                                 .ExpiresAt = mx.host ? mx.host->expires : base::WallTime{}});
}

void Controller::Core::clearStepLocked() { queueStepLocked(std::nullopt); }

void Controller::Core::queueStepLocked(std::optional<LinkStepRecord> record) {
  if (!cfg.LinkSteps) return;
  uint64_t seq = ++stepSeq;
  // Writes may run in any order; a write that lost the race to a newer one
  // is skipped, so the store ends with the last queued state.
  go([this, seq, record] {
    std::scoped_lock l(stepMu);
    if (seq <= stepDone) return;
    stepDone = seq;
    if (record) {
      cfg.LinkSteps->Save(*record);
    } else {
      cfg.LinkSteps->Clear();
    }
  });
}

std::optional<LinkStepRecord> Controller::Core::loadStep() {
  if (!cfg.LinkSteps) return std::nullopt;
  return cfg.LinkSteps->Load();
}

void Controller::Core::dropStep() {
  std::scoped_lock l(mu);
  clearStepLocked();
}

void Controller::Core::restoreStepLocked(const std::optional<LinkStepRecord>& record) {
  if (!record) return;
  clearStepLocked();
  base::Duration age = now() - record->SavedAt;
  bool recent = age >= -kStepAhead && age <= kStepAge;
  bool told = record->Stage == StageCreated || record->Stage == StageCopied ||
              record->Stage == StageClaimed;
  if (!cfg.Manage || mx.mode != ModeNone || !told || !recent) return;
  // The program ended while a device was being linked: say so, with the
  // steps reached; the link itself is gone.
  mx.mode = ModeLinkHost;
  mx.stage = record->Stage;
  mx.parked = false;
  mx.link = LinkView{.Phase = LinkEnded, .Restarted = true};
}

// ---- Controller: device links ----

void Controller::StartLinkHost() { core_->startLinkHost(); }

std::optional<LinkCopy> Controller::LinkForCopy() const {
  std::scoped_lock l(core_->mu);
  const manageState& mx = core_->mx;
  if (!mx.host || mx.host->url.Empty() || mx.link.Phase != LinkShown ||
      !(core_->now() < mx.host->expires)) {
    return std::nullopt;
  }
  return LinkCopy{.URL = mx.host->url, .ExpiresAt = mx.host->expires};
}

void Controller::MarkLinkCopied() {
  {
    std::scoped_lock l(core_->mu);
    manageState& mx = core_->mx;
    if (!mx.host || mx.mode != ModeLinkHost || mx.link.Phase != LinkShown ||
        mx.stage == StageCopied) {
      return;
    }
    mx.stage = StageCopied;
    core_->saveStepLocked();
  }
  core_->changed();
}

void Controller::ApproveLink() { core_->decideLink(true, false); }
void Controller::RejectLink() { core_->decideLink(false, false); }

void Controller::ParkLinkHost() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Manage || !c.signedIn || c.mx.reauth || c.mx.mode != ModeLinkHost) return;
    if (Running(c.mx.link.Phase)) {
      c.mx.parked = true;  // the link goes on in the background
    } else {
      c.closeLinkLocked();
    }
  }
  core_->changed();
}

void Controller::StartLinkClaim() {
  {
    std::scoped_lock l(core_->mu);
    Core& c = *core_;
    if (!c.cfg.Manage || !c.offered || c.signedIn || c.busy ||
        (c.step != StepIdle && c.step != StepLinkResult)) {
      return;
    }
    c.stopLinkTimersLocked();
    ++c.mx.linkGen;
    c.mx.claim.reset();
    c.mx.link = LinkView{};
    c.resetFlowLocked();
    c.step = StepLinkEnter;
    c.mx.notice = NoticeNone;
  }
  core_->changed();
}

void Controller::SubmitLink(std::string_view pasted) { core_->submitLink(pasted); }

}  // namespace sonavel::account
