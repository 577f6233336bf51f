/*
 * Feeds one actor its events turn by turn and carries out what it answers. Post, fire, complete
 * and refuse put items on one queue; the run task takes them in order, runs a turn for each and
 * passes the frame to route, which admits the effects and executes them, and their outcomes go
 * back on the queue. mu_ guards the queue, its counters, the timers and the invocations; methods
 * ending in Locked expect it held. inst_ changes with each Begin and inc_ follows the supervisor's
 * incarnation, so leftovers of an earlier instance can be recognised and dropped.
 */
#include "pluginrouter/router.h"

#include <span>

#include <fmt/format.h>

#include "diag/builders.h"
#include "diag/log.h"
#include "pluginbroker/request.h"
#include "pluginrouter/encode.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::pluginrouter {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 1048576;
constexpr size_t kMaxInvocations = 64;
// Held back from the frame limit when a posted body is measured.
constexpr size_t kFrameWrapper = 68;
constexpr base::Duration kLogWindow = 60s;
constexpr int kLogBudget = 16;

const std::string kDiscoverPublisher = "sonavel-bundled";
const std::string kDiscoverPackage = "sonavel.discover";

// Kinds the host may post. The router makes timer.fired and request.completed itself and queues
// them without this check, so a host cannot post them.
bool HostEventKind(std::string_view k) {
  return k == "stop" || k == "window" || k == "started" || k == "ui.action" || k == "state.page" ||
         k == "panel.opened" || k == "locale.changed" || k == "provider.invoke" ||
         k == "settings.changed";
}

bool ConfigEvent(std::string_view k) {
  return k == "started" || k == "panel.opened" || k == "locale.changed" || k == "settings.changed";
}

// Reduces wire codes to the log's codes; whatever is not listed, such as busy, is logged as
// internal.
std::string_view LogCode(std::string_view code) {
  if (code == "cancelled" || code == "stale_context") return "canceled";
  if (code == "deadline_exceeded") return "connectionTimeout";
  if (code == "permission_denied") return "accessDenied";
  return "internal";
}

}  // namespace

// normalize lives with the answers; the locale check of Post needs it too.
LocaleFacts normalize(const LocaleFacts& f);

std::string Error::Text() const { return fmt::format("pluginrouter: {} ({})", Code, Rule); }

base::Error Refusal(std::string_view code, std::string_view rule) {
  return base::Error::Of(Error{std::string(code), std::string(rule)});
}

// The clock is taken from cfg_ because cfg has been moved from by then. Two separate contexts are
// made: base_ covers fetches and, through its child turnCtx_, turns, while quit_ ends the waits of
// the run task.
Router::Router(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      created_(clock_.Monotonic()) {
  auto [b, bc] = base::WithCancel(base::Context::Background());
  base_ = b;
  baseCancel_ = bc;
  auto [q, qc] = base::WithCancel(base::Context::Background());
  quit_ = q;
  quitCancel_ = qc;
  auto [t, tc] = base::WithCancel(base_);
  turnCtx_ = t;
  turnCancel_ = tc;
  cpu_.window = cfg_.CPUWindow > base::Duration::zero() ? cfg_.CPUWindow : 10s;
  resetCPULocked();
  vis_.pacer.start = vis_.pacer.level = startLevel();
  vis_.pacer.since = now();
}

std::unique_ptr<Router> Router::New(Config cfg) {
  std::unique_ptr<Router> r(new Router(std::move(cfg)));
  Router* self = r.get();
  // The task starts only after the constructor is done, so run finds every member set up. This is
  // also why the constructor can call resetCPULocked without the lock.
  r->tasks_.Start("plugin.router", [self] { self->run(); });
  return r;
}

Router::~Router() { Stop(); }

base::Duration Router::now() const { return clock_.Monotonic() - created_; }

void Router::signal() { wake_.Notify(); }

void Router::emit(std::string_view code, std::string_view kind) {
  diag::Event e = diag::Fault({.Code = std::string(LogCode(code)),
                               .Kind = std::string(kind),
                               .Retryable = false,
                               .Attempt = 0,
                               .Component = "plugin.router"});
  if (cfg_.Emit) {
    cfg_.Emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

void Router::log(std::string_view code, std::string_view kind) {
  {
    std::scoped_lock lock(logMu_);
    base::Duration t = now();
    // The window opens with the first entry and is fixed, not sliding: the 17th entry within 60
    // seconds is dropped, and the first one after that opens a new window with a fresh budget.
    if (!logOpen_ || t - logStart_ >= kLogWindow) {
      logOpen_ = true;
      logStart_ = t;
      logCount_ = 0;
    }
    if (logCount_ >= kLogBudget) return;
    ++logCount_;
  }
  emit(code, kind);
}

// ---- Begin, Post, Stop ----

base::Result<void> Router::Begin(std::shared_ptr<pluginauthority::Session> session) {
  if (!session) return Refusal("stale_context", "session");
  // Asked before mu_ is taken, so the supervisor is not called under the router's lock.
  uint64_t inc = cfg_.Turns ? cfg_.Turns->Incarnation() : 0;
  std::shared_ptr<pluginauthority::Session> prev;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) {
      // Closed below, outside the lock.
      prev = session;
      // Emptying session marks the refusal for the code after the lock. The session is still
      // closed there, so the caller need not do it when Begin fails.
      session.reset();
    } else {
      prev = sess_;
      sess_ = session;
      inc_ = inc;
      disabled_ = false;
      running_ = false;
      // From here on, host events, timers and turns of the previous instance no longer match
      // inst_.
      ++inst_;
      // Ends the turn still running for the previous instance; the new instance needs a fresh
      // context, since a cancelled one stays cancelled.
      turnCancel_();
      auto [t, tc] = base::WithCancel(base_);
      turnCtx_ = t;
      turnCancel_ = tc;
      stopTimersLocked();
      invokes_.clear();
      resetCPULocked();
      vis_.call.reset();
      // Must come after inst_, inc_ and disabled_ are set, because liveLocked judges the queued
      // items by them.
      filterLocked();
    }
  }
  if (!session) {
    prev->Close();
    return Refusal("cancelled", "stopped");
  }
  // Beginning again with the same session must not close it.
  if (prev && prev != session) prev->Close();
  signal();
  return base::Ok();
}

base::Result<pluginruntime::Event> Router::checkHostEvent(std::string_view body) const {
  if (body.size() + kFrameWrapper > pluginruntime::kMaxFrameBody) {
    return Refusal("invalid_output", "host-event");
  }
  base::Result<pluginruntime::Event> e = pluginruntime::CheckEvent(body);
  if (!e || !HostEventKind(e->Kind)) return Refusal("invalid_output", "host-event");
  return e;
}

base::Error Router::checkConfigEventLocked(const pluginruntime::Event& e) {
  const Principal& p = sess_->Principal();
  // A started event is open to every actor; the other configuration events go only to the bundled
  // discover package, and only once it is running.
  if (e.Kind != "started") {
    if (p.PublisherKeyID != kDiscoverPublisher || p.PackageID != kDiscoverPackage) {
      return Refusal("permission_denied", "D14");
    }
    if (!running_) return Refusal("invalid_output", "D12");
  }
  // Revisions must not go backwards within an incarnation; a new one starts again from 0.
  if (inc_ != eventInc_) {
    eventInc_ = inc_;
    eventRev_ = 0;
  }
  // Only started may leave out the revision; one that is given must equal the authority's current
  // revision.
  if (!(e.Kind == "started" && !e.HasConfigRevision)) {
    if (e.ConfigRevision != cfg_.Authority->ConfigRevision(p)) {
      return Refusal("stale_context", "config");
    }
  }
  if (e.ConfigRevision < eventRev_) return Refusal("stale_context", "D13");
  if (e.Kind == "locale.changed") {
    if (!cfg_.Locale) return Refusal("dependency_unavailable", "locale");
    LocaleFacts f = normalize(cfg_.Locale->Facts(p));
    // A country or language that was not set by hand is compared as auto, so an event naming the
    // detected country is refused.
    std::string country = f.CountrySource == "manual" ? f.Country : "auto";
    std::string language = f.LanguageSource == "manual" ? f.Language : "auto";
    if (e.Country != country || e.Language != language) {
      return Refusal("invalid_output", "host-event");
    }
  }
  // An empty error means the event is accepted; Post tests it as a condition.
  return {};
}

base::Result<void> Router::Post(std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(pluginruntime::Event e, checkHostEvent(body));
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return Refusal("cancelled", "stopped");
    if (!sess_) return Refusal("dependency_unavailable", "no-instance");
    if (disabled_) return Refusal("quota_exceeded", "disabled");
    // A full queue refuses the host's event and leaves the actor running, unlike an event from
    // fire or refuse, which disables it. The 64th event fits, the 65th is refused.
    if (count_ + 1 > kMaxQueued || bytes_ + body.size() > kMaxQueuedBytes) {
      return Refusal("busy", "queue");
    }
    item it{.body = std::string(body), .inst = inst_, .counted = true};
    const std::string& k = e.Kind;
    if (k == "stop") {
      running_ = false;
    } else if (k == "window" && !running_) {
      return Refusal("invalid_output", "H4");
    } else if (k == "ui.action" && !running_) {
      return Refusal("invalid_output", "E12");
    } else if (k == "provider.invoke") {
      if (e.Role == "visualizer") return Refusal("invalid_output", "V3");
      // An id stays taken until its result or failure arrives, so a second invoke with the same id
      // is refused as busy.
      if (invokes_.contains(e.InvocationID) || invokes_.size() >= kMaxInvocations) {
        return Refusal("busy", "invocations");
      }
      it.invoke = e.InvocationID;
      // Both the revision the host named and the authority's revision at this moment are kept, for
      // deliver to use when the result comes back.
      invokes_[e.InvocationID] = {e.ConfigRevision,
                                  cfg_.Authority->ConfigRevision(sess_->Principal())};
    } else if (ConfigEvent(k)) {
      if (base::Error err = checkConfigEventLocked(e)) return err;
      if (k == "panel.opened") {
        for (const item& q : queue_) {
          // An equal panel.opened still waiting in the queue makes this one redundant, so Post
          // succeeds without queueing it. The value is stored plus one so that revision 0 becomes
          // 1 and differs from items that are no panel event.
          if (!q.completion && q.inst == inst_ && q.panelRev == e.ConfigRevision + 1) {
            return base::Ok();
          }
        }
        it.panelRev = e.ConfigRevision + 1;
      }
      running_ = true;
      eventRev_ = e.ConfigRevision;
    }
    queue_.push_back(std::move(it));
    ++count_;
    bytes_ += body.size();
  }
  signal();
  return base::Ok();
}

void Router::stopTimersLocked() {
  for (auto& [id, reg] : timers_) reg.timer.Stop();
  timers_.clear();
}

void Router::Stop() {
  std::shared_ptr<pluginauthority::Session> sess;
  std::vector<base::Timer> timers;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) {
      sess = nullptr;
    } else {
      stopped_ = true;
      vis_.call.reset();
      queue_.clear();
      count_ = 0;
      bytes_ = 0;
      // The handles are copied before stopTimersLocked clears the map, because they are waited for
      // below, without the lock. Waiting under mu_ would deadlock with a callback that is waiting
      // for mu_ in fire.
      for (auto& [id, reg] : timers_) timers.push_back(reg.timer);
      stopTimersLocked();
      turnCancel_();
      sess = sess_;
    }
  }
  // A timer callback may be running on the clock's thread: it touches the
  // router, so it must be over before the router can go.
  for (base::Timer& t : timers) t.StopAndWait();
  if (sess) sess->Close();
  baseCancel_();
  quitCancel_();
  // Both contexts are cancelled first, or the run task and open fetches might not end. Forget
  // comes after the wait, when no fetch task uses the broker any more. A second Stop has no
  // session to close but still waits here.
  base::Ignore(tasks_.Wait());
  if (sess) {
    if (auto* f = dynamic_cast<pluginbroker::Forgetter*>(cfg_.Broker)) {
      f->Forget(sess->Principal().Broker());
    }
  }
}

// ---- the queue and the run task ----

bool Router::liveLocked(const item& it) const {
  if (stopped_ || disabled_) return false;
  // Outcomes belong to the incarnation, so they survive a Begin that leaves it unchanged; host and
  // timer events belong to the instance and do not.
  if (it.completion) return it.inc == inc_;
  if (it.visual) {
    return it.visual == vis_.call && it.visual->epoch == vis_.epoch && vis_.active &&
           it.inst == inst_;
  }
  return it.inst == inst_;
}

void Router::filterLocked() {
  std::deque<item> kept;
  // The counters are rebuilt from the items that stay, so they cannot drift from the queue.
  count_ = 0;
  bytes_ = 0;
  for (item& it : queue_) {
    if (!liveLocked(it)) continue;
    if (it.counted) {
      ++count_;
      bytes_ += it.body.size();
    }
    kept.push_back(std::move(it));
  }
  queue_.swap(kept);
}

bool Router::take(item& out, turn& t) {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (stopped_) return false;
      while (!queue_.empty()) {
        item it = std::move(queue_.front());
        queue_.pop_front();
        if (it.counted) {
          --count_;
          bytes_ -= it.body.size();
        }
        if (!liveLocked(it)) continue;
        // The turn's identity is taken under the same lock as the liveness check, so a Begin in
        // between cannot pair an old item with a new session.
        t = turn{sess_, inc_, inst_, turnCtx_};
        out = std::move(it);
        return true;
      }
    }
    if (!wake_.Wait(quit_)) return false;
  }
}

std::string turnErrorCode(const base::Error& err) {
  // The supervisor's code is preferred, then a router refusal's; an empty code counts as none.
  if (const pluginsupervisor::Error* s = pluginsupervisor::AsError(err); s && !s->Code.empty()) {
    return s->Code;
  }
  if (const Error* r = AsError(err); r && !r->Code.empty()) return r->Code;
  return "dependency_unavailable";
}

void Router::run() {
  for (;;) {
    // Waits before an item is taken, so that during the pause the event stays in the queue, where
    // Begin or Stop can still remove it.
    if (!throttle()) return;
    item it;
    turn t;
    if (!take(it, t)) return;
    if (it.visual && !visualAdmitQueued(it.visual)) continue;
    base::Duration start = now();
    base::Result<pluginruntime::Frame> f = cfg_.Turns->TurnIn(t.ctx, t.inc, it.body);
    // A failed turn is charged as well, since this comes before the result is looked at. Visual
    // turns are not charged here.
    if (!it.visual) charge(start);
    if (it.visual) {
      visualDone(it.visual, t, f);
      continue;
    }
    if (!f) {
      std::string code = turnErrorCode(f.error());
      log(code, "turn-error");
      failInvocation(t, code, it);
    } else if (f->Kind == "turn.failed") {
      std::string code = f->Error ? f->Error->Code : "invalid_output";
      log(code, "turn-failed");
      failInvocation(t, code, it);
    } else {
      route(*f, t);
    }
  }
}

void Router::failInvocation(const turn& t, std::string_view code, const item& it) {
  // 0 marks an item that is not an invocation.
  if (it.invoke == 0) return;
  bool live;
  {
    std::scoped_lock lock(mu_);
    live = invokes_.contains(it.invoke) && !stopped_ && !disabled_ && t.inst == inst_;
    invokes_.erase(it.invoke);
  }
  if (!live) return;
  // Called after mu_ is released; a provider that does not implement ProviderFailer is simply not
  // told.
  if (auto* f = dynamic_cast<ProviderFailer*>(cfg_.Provider)) {
    f->ProviderFailed(principal(t), it.invoke, code);
  }
}

namespace {

// Service and operation are compared as a pair, so a known operation under the wrong service is
// refused. Timers need no port and are always routable.
bool Routable(const Config& c, const pluginruntime::Effect& e) {
  const std::string pair = e.Service + " " + e.Op;
  if (pair == "sonavel.ui ui.publish") return c.UI != nullptr;
  if (pair == "sonavel.geo geo.resolve") return c.Geo != nullptr;
  if (pair == "sonavel.timer timer.set" || pair == "sonavel.timer timer.cancel") return true;
  if (pair == "sonavel.state state.get" || pair == "sonavel.state state.cas" ||
      pair == "sonavel.state state.delete") {
    return c.State != nullptr;
  }
  if (pair == "sonavel.locale locale.get") return c.Locale != nullptr;
  if (pair == "sonavel.catalog catalog.popular") return c.Catalog != nullptr;
  if (pair == "sonavel.network network.request") return c.Broker != nullptr;
  return false;
}

}  // namespace

void Router::route(const pluginruntime::Frame& f, const turn& t) {
  if (f.Effects.empty() && !f.Provider) return;
  invocation inv;
  if (f.Provider) {
    bool found;
    {
      std::scoped_lock lock(mu_);
      auto it = invokes_.find(f.Provider->InvocationID);
      // An answer is accepted only for an invocation posted to the current instance; otherwise
      // none of the turn's effects run either.
      found = it != invokes_.end() && t.inst == inst_;
      if (found) inv = it->second;
    }
    if (!found) {
      reject(f.Effects, "invalid_output", "invocation", "", t);
      return;
    }
  }
  // All effects are checked before any is admitted: one without a route gets the whole turn
  // refused, so no turn is half executed for that reason.
  for (const pluginruntime::Effect& e : f.Effects) {
    if (!Routable(cfg_, e)) {
      reject(f.Effects, "unsupported_service", "route", "", t);
      return;
    }
  }
  base::Result<std::vector<pluginauthority::Admission>> ad =
      cfg_.Authority->AdmitTurn(t.sess, f.Effects, cfg_.BindGeneration);
  if (!ad) {
    if (const pluginauthority::Error* e = pluginauthority::AsError(ad.error())) {
      reject(f.Effects, e->Code, e->Rule, e->Path, t);
    } else {
      reject(f.Effects, "dependency_unavailable", "admit", "", t);
    }
    return;
  }
  if (f.Provider) {
    {
      std::scoped_lock lock(mu_);
      // Removed before delivery, so a later frame with the same id is refused as an unknown
      // invocation.
      invokes_.erase(f.Provider->InvocationID);
    }
    deliver(*f.Provider, inv, t);
  }
  // Admission i belongs to effect i.
  for (size_t i = 0; i < ad->size(); ++i) {
    const pluginauthority::Admission& a = (*ad)[i];
    if (a.Ticket && roomForOutcome(f.Effects[i])) {
      execute(a.Ticket, t, f.Effects[i]);
      continue;
    }
    if (a.Ticket) a.Ticket->Release();
    // The ticket of this effect is already released; the rest of the span lets refuse release the
    // later ones if it disables the actor. With 8 effects and i = 2, those are the tickets at 3 to
    // 7.
    if (!refuse(t.inc, errorEvent(f.Effects[i].RequestID, "busy"), std::span(*ad).subspan(i + 1))) {
      return;
    }
  }
}

// Outcomes count toward the queue's limits like every other event: tickets
// of timers, state and UI effects are freed at once, so without this an
// actor answering each outcome with several effects grows the queue without
// bound. A network request reserves its place until its outcome is queued.
bool Router::roomForOutcome(const pluginruntime::Effect& e) {
  std::scoped_lock lock(mu_);
  // 60 queued events and 3 open fetches leave room for one more; with 4 fetches there is none. The
  // size of an outcome is not known yet, so the byte limit is only checked for being reached
  // already.
  if (count_ + fetching_ + 1 > kMaxQueued || bytes_ >= kMaxQueuedBytes) return false;
  if (e.Op == "network.request") ++fetching_;
  return true;
}

void Router::reject(const std::vector<pluginruntime::Effect>& effects, std::string_view code,
                    std::string_view, std::string_view path, const turn& t) {
  log(code, "turn-rejected");
  for (const pluginruntime::Effect& e : effects) {
    std::string p;
    if (!path.empty() && e.Op == "network.request" && e.Args) {
      const pluginruntime::Value* ep = e.Args->Get("endpoint");
      // The path goes only to the request it speaks of: endpoints.search is reported to a request
      // for the endpoint search, while the turn's other effects get the code alone.
      if (ep && ep->String() && path == "endpoints." + *ep->String()) p = std::string(path);
    }
    if (!refuse(t.inc, errorEvent(e.RequestID, code, p))) return;
  }
}

void Router::deliver(const pluginruntime::ProviderResult& pr, const invocation& inv,
                     const turn& t) {
  if (!cfg_.Provider) return;
  base::Result<void> r =
      cfg_.Authority->CommitResult(t.sess, inv.authCfg, [&]() -> base::Result<void> {
        {
          std::scoped_lock lock(mu_);
          if (stopped_ || disabled_ || t.inst != inst_) {
            return pluginauthority::Refusal("stale_context", "instance");
          }
        }
        std::string result;
        if (pr.Result) {
          appendValue(result, pluginruntime::Value(pr.Result));
        } else {
          // A result without a value reaches the provider as an empty object.
          result = "{}";
        }
        cfg_.Provider->ProviderResult(principal(t), pr.InvocationID, inv.cfgRev, result);
        return base::Ok();
      });
  if (!r) {
    const pluginauthority::Error* e = pluginauthority::AsError(r.error());
    log(e ? e->Code : "stale_context", "result-refused");
  }
}

void Router::commit(const std::shared_ptr<pluginauthority::Ticket>& ticket, uint64_t requestID,
                    const turn& t, const std::function<std::string()>& producer) {
  // The producer runs inside the authority's commit, so a local effect such as a state write
  // happens only when the authority calls back. A refusal is answered with an error event instead,
  // so the request does not stay open.
  base::Result<void> r = cfg_.Authority->Commit(ticket, [&]() -> base::Result<void> {
    complete(t.inc, producer());
    return base::Ok();
  });
  if (!r) {
    const pluginauthority::Error* e = pluginauthority::AsError(r.error());
    std::string code = e ? e->Code : "stale_context";
    log(code, "commit-refused");
    complete(t.inc, errorEvent(requestID, code));
  }
}

void Router::complete(uint64_t inc, std::string event) {
  {
    std::scoped_lock lock(mu_);
    // An outcome for an earlier incarnation is dropped, as the guest that asked is no longer
    // there.
    if (stopped_ || disabled_ || inc != inc_) return;
    // Never refused: room was checked before the effect ran.
    bytes_ += event.size();
    ++count_;
    queue_.push_back(
        item{.body = std::move(event), .inc = inc, .completion = true, .counted = true});
  }
  signal();
}

bool Router::refuse(uint64_t inc, std::string event,
                    std::span<const pluginauthority::Admission> unused) {
  {
    std::scoped_lock lock(mu_);
    // True although nothing was queued: the caller must go on, because the turn's remaining
    // tickets still have to be released or used.
    if (stopped_ || disabled_ || inc != inc_) return true;
    if (count_ + 1 > kMaxQueued || bytes_ + event.size() > kMaxQueuedBytes) {
      disableLocked();
    } else {
      bytes_ += event.size();
      ++count_;
      queue_.push_back(
          item{.body = std::move(event), .inc = inc, .completion = true, .counted = true});
      // An empty event tells the code below that it was queued. A moved-from string has no defined
      // content, so it is cleared explicitly.
      event.clear();
    }
  }
  if (!event.empty()) {
    // Disabled: the tickets the turn will not use go back to the authority
    // before anyone hears of it.
    for (const pluginauthority::Admission& a : unused) {
      if (a.Ticket) a.Ticket->Release();
    }
    overflowed();
    return false;
  }
  signal();
  return true;
}

void Router::disableLocked() {
  // Stays set until the next Begin; meanwhile Post refuses and late outcomes are dropped. The
  // caller tells the host once mu_ is released.
  disabled_ = true;
  vis_.call.reset();
  queue_.clear();
  count_ = 0;
  bytes_ = 0;
  stopTimersLocked();
  invokes_.clear();
  turnCancel_();
}

void Router::overflowed() {
  // Goes through emit, not log, so a used-up log budget cannot hide that the actor was disabled.
  emit("internal", "overflow");
  if (cfg_.OnDisable) cfg_.OnDisable();
}

}  // namespace sonavel::pluginrouter
