#include "pluginsupervisor/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/queue.h"
#include "base/sync.h"
#include "base/task.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/role.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/proc.h"

namespace sonavel::pluginsupervisor {

namespace {

using namespace std::chrono_literals;
using pluginruntime::Frame;

constexpr base::Duration kFailureWindow = 10min;
constexpr base::Duration kPoolKillGrace = 750ms;
constexpr size_t kTokenRoom = 8;

bool QuarantinesAtOnce(std::string_view reason) {
  return reason == "protocol" || reason == "invalid_output" || reason == "quota_exceeded" ||
         reason == "permission_denied" || reason == "helper-changed";
}

std::string TurnCode(std::string_view reason) {
  return reason == "turn-deadline" || reason == "deadline_exceeded" ? "deadline_exceeded"
                                                                    : "dependency_unavailable";
}

}  // namespace

Limits DefaultLimits() { return {2s, 10s, 2s, 250ms, 100ms, 500ms}; }

std::string_view String(State s) {
  switch (s) {
    case State::kIdle:
      return "idle";
    case State::kStarting:
      return "starting";
    case State::kReady:
      return "ready";
    case State::kRestartWait:
      return "restart-wait";
    case State::kQuarantined:
      return "quarantined";
    case State::kStopped:
      return "stopped";
    case State::kReleased:
      return "released";
  }
  return "unknown";
}

std::string Error::Text() const { return fmt::format("pluginsupervisor: {} ({})", Code, Reason); }

base::Error Refusal(std::string_view code, std::string_view reason) {
  return base::Error::Of(Error{std::string(code), std::string(reason)});
}

// ---- the loop ----

namespace {

struct turnReq {
  uint64_t inc = 0;
  std::string event;
  std::mutex mu;
  bool taken = false;      // guarded by mu
  bool abandoned = false;  // guarded by mu
  base::Queue<base::Result<Frame>> reply{1};

  // The loop takes the request unless its caller has given up.
  bool Take() {
    std::scoped_lock lock(mu);
    if (abandoned) return false;
    taken = true;
    return true;
  }
  void Answer(base::Result<Frame> r) { base::Ignore(reply.TryPush(std::move(r))); }
};

struct wakeMsg {
  uint64_t token;
};
struct idleMsg {
  uint64_t token;
};
struct channelMsg {};
struct cmdMsg {
  std::function<void()> fn;
  std::shared_ptr<base::Queue<int>> handled;
};

using msg = std::variant<std::shared_ptr<turnReq>, procEvent, wakeMsg, idleMsg, channelMsg, cmdMsg>;

}  // namespace

// The loop's inbox, shared with readers, forwarders and timer callbacks that
// may outlive the supervisor object.
struct inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<msg> q;     // guarded by mu
  size_t wakes = 0;      // wake tokens queued; guarded by mu
  size_t idles = 0;      // idle tokens queued; guarded by mu
  bool closing = false;  // guarded by mu

  void Put(msg m) {
    std::scoped_lock lock(mu);
    if (std::holds_alternative<wakeMsg>(m)) {
      if (wakes >= kTokenRoom) return;
      ++wakes;
    } else if (std::holds_alternative<idleMsg>(m)) {
      if (idles >= kTokenRoom) return;
      ++idles;
    }
    q.push_back(std::move(m));
    cv.notify_one();
  }
};

class loop : public std::enable_shared_from_this<loop> {
 public:
  loop(Config cfg, Limits lim, std::string prepare)
      : cfg_(std::move(cfg)),
        lim_(lim),
        clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
        prepare_(std::move(prepare)),
        digest_(base::crypto::Sha256Hex(std::span<const uint8_t>(cfg_.Module))),
        box_(std::make_shared<inbox>()) {
    auto [closing, signal] = base::WithCancel(base::Context::Background());
    closingCtx_ = closing;
    signalClosing_ = signal;
    auto [done, finish] = base::WithCancel(base::Context::Background());
    doneCtx_ = done;
    finish_ = finish;
  }

  void Run();
  void Command(std::function<void()> fn);
  base::Result<Frame> TurnIn(const base::Context& ctx, uint64_t inc, std::string_view event);
  void Close();

  std::atomic<int> state{static_cast<int>(State::kIdle)};
  std::atomic<uint64_t> current{0};

  void StartCmd() {
    State s = Get();
    if (s == State::kIdle || s == State::kReleased) startIncarnation();
  }
  void RetryCmd() {
    if (Get() != State::kQuarantined) return;
    failures_.clear();
    startIncarnation();
  }

 private:
  State Get() const { return static_cast<State>(state.load()); }
  void Set(State s);
  void emitError(std::string_view kind, bool retryable, int64_t attempt);

  void startIncarnation();
  void onEvent(procEvent ev);
  void onTurn(const std::shared_ptr<turnReq>& r);
  void onWake(uint64_t token);
  void onIdle(uint64_t token);
  void onChannel();
  base::Error transfer();
  void letGo(std::string_view code, std::string_view reason);
  void failed(const std::string& reason);
  void peerExit();
  void noteUse();
  void armIdle(base::Duration d);
  void shutdown();
  Deliver deliverer();

  const Config cfg_;
  const Limits lim_;
  base::Clock& clock_;
  const std::string prepare_;
  const std::string digest_;
  std::shared_ptr<inbox> box_;
  base::Context closingCtx_;
  base::CancelFunc signalClosing_;
  base::Context doneCtx_;
  base::CancelFunc finish_;
  std::once_flag closeOnce_;

 public:
  base::TaskGroup tasks;

 private:
  // Loop task only.
  std::shared_ptr<proc> cur_;
  std::shared_ptr<turnReq> pending_;
  std::vector<base::MonoTime> failures_;
  uint64_t starts_ = 0;
  uint64_t wakeToken_ = 0;
  base::Timer wakeTimer_;
  base::MonoTime lastUse_{};
  uint64_t idleToken_ = 0;
  base::Timer idleTimer_;
  bool idleArmed_ = false;
  bool waitingChannel_ = false;
  uint64_t waiterToken_ = 0;

  friend class Supervisor;
};

void loop::Set(State s) {
  state.store(static_cast<int>(s));
  if (cfg_.OnState) cfg_.OnState(s);
}

void loop::emitError(std::string_view kind, bool retryable, int64_t attempt) {
  diag::Event e = diag::Fault({.Code = "internal",
                               .Kind = std::string(kind),
                               .Retryable = retryable,
                               .Attempt = attempt,
                               .Component = "plugin.supervisor"});
  if (cfg_.Emit) {
    cfg_.Emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

Deliver loop::deliverer() {
  std::shared_ptr<inbox> box = box_;
  return [box](procEvent ev) { box->Put(std::move(ev)); };
}

void loop::Run() {
  for (;;) {
    msg m;
    {
      std::unique_lock lock(box_->mu);
      box_->cv.wait(lock, [&] { return box_->closing || !box_->q.empty(); });
      if (box_->closing) break;
      m = std::move(box_->q.front());
      box_->q.pop_front();
      if (std::holds_alternative<wakeMsg>(m)) --box_->wakes;
      if (std::holds_alternative<idleMsg>(m)) --box_->idles;
    }
    if (auto* r = std::get_if<std::shared_ptr<turnReq>>(&m)) {
      onTurn(*r);
    } else if (auto* ev = std::get_if<procEvent>(&m)) {
      onEvent(std::move(*ev));
    } else if (auto* w = std::get_if<wakeMsg>(&m)) {
      onWake(w->token);
    } else if (auto* i = std::get_if<idleMsg>(&m)) {
      onIdle(i->token);
    } else if (std::holds_alternative<channelMsg>(m)) {
      onChannel();
    } else if (auto* c = std::get_if<cmdMsg>(&m)) {
      c->fn();
      base::Ignore(c->handled->TryPush(1));
    }
  }
  shutdown();
  // Requests still queued were never taken: their callers see the closing.
  {
    std::scoped_lock lock(box_->mu);
    box_->q.clear();
  }
  finish_();
}

void loop::Command(std::function<void()> fn) {
  if (closingCtx_.Done()) return;
  auto handled = std::make_shared<base::Queue<int>>(1);
  box_->Put(cmdMsg{std::move(fn), handled});
  base::Ignore(handled->Pop(doneCtx_));
}

void loop::startIncarnation() {
  Set(State::kStarting);
  base::Result<std::shared_ptr<proc>> p;
  if (cfg_.Pool) {
    base::Duration grace = std::max(lim_.KillGrace, kPoolKillGrace);
    std::shared_ptr<inbox> box = box_;
    waiterToken_ = 0;
    p = cfg_.Pool->open(
        tasks, deliverer(), clock_, grace, [box] { box->Put(channelMsg{}); }, &waiterToken_);
    if (!p && base::Is(p.error(), ErrNoChannel)) {
      // A full pool is not the actor's failure: wait for a free channel.
      waitingChannel_ = true;
      return;
    }
  } else {
    if (base::Result<void> pin = checkWith(cfg_.HelperPath); !pin) {
      p = pin.error();
    } else {
      base::Result<std::shared_ptr<OSProc>> os =
          OSProc::Spawn(cfg_.HelperPath, cfg_.Args, kDedicatedMemLimit, tasks);
      if (!os) {
        p = os.error();
      } else {
        auto q = std::make_shared<proc>(clock_, lim_.KillGrace);
        q->os = *os;
        base::files::Fd out = q->os->TakeOut();
        Deliver d = deliverer();
        tasks.Start("plugin.reader", [q, fd = std::make_shared<base::files::Fd>(std::move(out)),
                                      d]() mutable { readDedicated(q, std::move(*fd), d); });
        p = q;
      }
    }
  }
  if (!p) {
    failed(base::Is(p.error(), ErrHelperChanged) ? "helper-changed" : "spawn");
    return;
  }
  waitingChannel_ = false;
  cur_ = *p;
  cur_->incarnation = ++starts_;
  current.store(cur_->incarnation);
  cur_->arm(lim_.Start, "start-deadline");
  std::vector<uint8_t> nonce(16);
  base::Ignore(base::crypto::RandomFill(nonce));
  if (!cur_->send(pluginruntime::EncodeHello(base::Base64Encode(nonce)))) failed("host-frame");
}

void loop::onChannel() {
  if (!waitingChannel_ || Get() != State::kStarting || cur_) return;
  startIncarnation();
}

base::Error loop::transfer() {
  const std::vector<uint8_t>& m = cfg_.Module;
  if (auto r =
          cur_->send(pluginruntime::EncodeModuleBegin(static_cast<int64_t>(m.size()), digest_));
      !r) {
    return r.error();
  }
  for (size_t off = 0; off < m.size(); off += pluginruntime::kMaxChunkBytes) {
    size_t n = std::min(pluginruntime::kMaxChunkBytes, m.size() - off);
    if (auto r = cur_->send(pluginruntime::EncodeModuleChunk(static_cast<int64_t>(off),
                                                             std::span(m).subspan(off, n)));
        !r) {
      return r.error();
    }
  }
  if (auto r = cur_->send(pluginruntime::EncodeModuleEnd()); !r) return r.error();
  return {};
}

void loop::onEvent(procEvent ev) {
  if (!cur_ || ev.p != cur_) return;
  if (ev.err) {
    if (ev.reason == "peer-exit") {
      peerExit();
    } else if (ev.reason == "shared-exit") {
      if (!pending_ && Get() == State::kReady) {
        peerExit();
      } else {
        failed("exit");
      }
    } else {
      failed(ev.reason);
    }
    return;
  }
  base::Result<Frame> f = cur_->session.Accept(pluginruntime::Direction::kHelper, ev.body);
  if (!f) {
    failed("protocol");
    return;
  }
  const std::string& kind = f->Kind;
  if (kind == "fatal") {
    failed(f->Error ? f->Error->Code : "protocol");
  } else if (kind == "ready") {
    cur_->disarm();
    cur_->arm(lim_.Compile + lim_.Init, "load-deadline");
    if (base::Error e = transfer()) failed("host-frame");
  } else if (kind == "module.loaded") {
    cur_->disarm();
    if (!cur_->send(prepare_)) {
      failed("host-frame");
      return;
    }
    Set(State::kReady);
    noteUse();
  } else if (kind == "turn.result" || kind == "turn.failed") {
    cur_->disarm();
    // The use is noted before the answer leaves, so that a caller who moves
    // the clock next finds it recorded.
    noteUse();
    if (pending_) {
      pending_->Answer(std::move(*f));
      pending_.reset();
    }
  }
}

void loop::onTurn(const std::shared_ptr<turnReq>& r) {
  if (!r->Take()) return;
  State s = Get();
  if (s == State::kStopped) {
    r->Answer(Refusal("cancelled", "closed"));
    return;
  }
  if (s != State::kReady || !cur_) {
    r->Answer(Refusal("dependency_unavailable", String(s)));
    return;
  }
  if (r->inc != 0 && r->inc != cur_->incarnation) {
    r->Answer(Refusal("stale_context", "incarnation"));
    return;
  }
  if (pending_) {
    r->Answer(Refusal("busy", "turn-outstanding"));
    return;
  }
  std::string frame = pluginruntime::EncodeTurn(++cur_->turns, r->event);
  if (!cur_->session.Accept(pluginruntime::Direction::kMain, frame)) {
    r->Answer(Refusal("invalid_output", "host-frame"));
    failed("host-frame");
    return;
  }
  pending_ = r;
  base::Duration grace = cur_->sh ? std::max(lim_.KillGrace, kPoolKillGrace) : lim_.KillGrace;
  cur_->arm(lim_.Turn + grace, "turn-deadline");
  cur_->write(frame);
}

void loop::letGo(std::string_view code, std::string_view reason) {
  if (cur_) {
    cur_->abandon();
    cur_.reset();
  }
  current.store(0);
  if (pending_) {
    pending_->Answer(Refusal(code, reason));
    pending_.reset();
  }
}

void loop::failed(const std::string& reason) {
  letGo(TurnCode(reason), reason);
  base::MonoTime now = clock_.Monotonic();
  std::erase_if(failures_, [&](base::MonoTime t) { return now - t >= kFailureWindow; });
  failures_.push_back(now);
  const auto n = static_cast<int64_t>(failures_.size());
  bool retryable = !QuarantinesAtOnce(reason) && n < 3;
  emitError(reason, retryable, n);
  if (!retryable) {
    Set(State::kQuarantined);
    return;
  }
  // The wake is armed before the state is shown, so whoever sees
  // "restart-wait" can count on the restart being scheduled. The wake runs on
  // this loop, so it cannot overtake the state change.
  uint64_t token = ++wakeToken_;
  std::shared_ptr<inbox> box = box_;
  wakeTimer_.Stop();
  wakeTimer_ = clock_.AfterFunc(n == 1 ? 1s : 5s, [box, token] { box->Put(wakeMsg{token}); });
  Set(State::kRestartWait);
}

void loop::peerExit() {
  letGo("dependency_unavailable", "peer-exit");
  emitError("peer-exit", true, 0);
  if (cfg_.IdleRelease <= base::Duration::zero()) {
    uint64_t token = ++wakeToken_;
    std::shared_ptr<inbox> box = box_;
    wakeTimer_.Stop();
    wakeTimer_ = clock_.AfterFunc(1s, [box, token] { box->Put(wakeMsg{token}); });
    Set(State::kRestartWait);
  } else {
    Set(State::kReleased);
  }
}

void loop::onWake(uint64_t token) {
  if (Get() == State::kRestartWait && token == wakeToken_) startIncarnation();
}

void loop::noteUse() {
  if (cfg_.IdleRelease <= base::Duration::zero()) return;
  lastUse_ = clock_.Monotonic();
  if (!idleArmed_) armIdle(cfg_.IdleRelease);
}

void loop::armIdle(base::Duration d) {
  uint64_t token = ++idleToken_;
  std::shared_ptr<inbox> box = box_;
  idleTimer_.Stop();
  idleTimer_ = clock_.AfterFunc(d, [box, token] { box->Put(idleMsg{token}); });
  idleArmed_ = true;
}

void loop::onIdle(uint64_t token) {
  if (token != idleToken_) return;
  idleArmed_ = false;
  if (Get() != State::kReady || !cur_) return;
  if (pending_ || (cfg_.Busy && cfg_.Busy())) {
    armIdle(cfg_.IdleRelease);
    return;
  }
  base::Duration left = cfg_.IdleRelease - (clock_.Monotonic() - lastUse_);
  if (left > base::Duration::zero()) {
    armIdle(left);
    return;
  }
  cur_->stop(lim_.StopGrace);
  cur_.reset();
  current.store(0);
  Set(State::kReleased);
}

void loop::shutdown() {
  wakeTimer_.Stop();
  idleTimer_.Stop();
  if (waitingChannel_ && cfg_.Pool && waiterToken_ != 0) cfg_.Pool->unwait(waiterToken_);
  if (pending_) {
    pending_->Answer(Refusal("cancelled", "closed"));
    pending_.reset();
  }
  if (cur_) {
    cur_->stop(lim_.StopGrace);
    cur_.reset();
  }
  current.store(0);
  Set(State::kStopped);
}

base::Result<Frame> loop::TurnIn(const base::Context& ctx, uint64_t inc, std::string_view event) {
  if (ctx.Done()) return Refusal("cancelled", "context");
  if (closingCtx_.Done() || Get() == State::kStopped) return Refusal("cancelled", "closed");
  auto r = std::make_shared<turnReq>();
  r->inc = inc;
  r->event = std::string(event);
  box_->Put(r);
  auto [wait, cancel] = base::WithCancel(ctx);
  base::DoneRegistration reg = closingCtx_.OnDone(cancel);
  base::Result<base::Result<Frame>> got = r->reply.Pop(wait);
  reg.Stop();
  cancel();
  if (got) return std::move(*got);
  {
    std::scoped_lock lock(r->mu);
    if (!r->taken) r->abandoned = true;
  }
  // An answer may have raced the ending: it wins.
  if (auto late = r->reply.TryPop()) return std::move(*late);
  if (ctx.Done()) return Refusal("cancelled", "context");
  return Refusal("cancelled", "closed");
}

void loop::Close() {
  std::call_once(closeOnce_, [&] {
    signalClosing_();
    std::scoped_lock lock(box_->mu);
    box_->closing = true;
    box_->cv.notify_all();
  });
  doneCtx_.Wait();
  base::Ignore(tasks.Wait());
}

// ---- Supervisor ----

base::Result<std::unique_ptr<Supervisor>> Supervisor::New(Config cfg) {
  if (cfg.Module.empty() ||
      static_cast<int64_t>(cfg.Module.size()) > pluginruntime::kMaxModuleBytes)
    return Refusal("invalid_output", "config-module");
  for (const auto& [name, major] : cfg.Services) {
    if (major < 0) return Refusal("invalid_output", "config-services");
  }
  if (!cfg.Role.empty() && !pluginruntime::CheckRoleProfile(cfg.Role, cfg.Services, {})) {
    return Refusal("permission_denied", "config-role");
  }
  std::string prepare = pluginruntime::EncodePrepare(cfg.Services);
  if (!pluginruntime::CheckFrame(pluginruntime::Direction::kMain, prepare)) {
    return Refusal("invalid_output", "config-services");
  }
  Limits lim = cfg.Limits == Limits{} ? DefaultLimits() : cfg.Limits;
  auto l = std::make_shared<loop>(std::move(cfg), lim, std::move(prepare));
  l->tasks.Start("plugin.supervisor", [l] { l->Run(); });
  return std::unique_ptr<Supervisor>(new Supervisor(l));
}

Supervisor::Supervisor(std::shared_ptr<loop> l) : loop_(std::move(l)) {}

Supervisor::~Supervisor() { Close(); }

void Supervisor::Start() {
  loop* l = loop_.get();
  loop_->Command([l] { l->StartCmd(); });
}

void Supervisor::Retry() {
  loop* l = loop_.get();
  loop_->Command([l] { l->RetryCmd(); });
}

State Supervisor::GetState() const { return static_cast<State>(loop_->state.load()); }

uint64_t Supervisor::Incarnation() const { return loop_->current.load(); }

base::Result<Frame> Supervisor::TurnIn(const base::Context& ctx, uint64_t incarnation,
                                       std::string_view event) {
  return loop_->TurnIn(ctx, incarnation, event);
}

void Supervisor::Close() { loop_->Close(); }

}  // namespace sonavel::pluginsupervisor
