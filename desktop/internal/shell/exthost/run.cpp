// The runs of external plugins and their state store.
#include "shell/exthost/run.h"

#include "diag/task.h"

namespace sonavel::shell {

using namespace std::chrono_literals;
using pluginsupervisor::State;

// Drives one plugin run from launch to stop, and serves the plugin's stored state with errors
// mapped to router refusals. init connects authority, broker, supervisor and router, then starts
// the loop. Supervisor reports are queued on q_ and handled by that loop: a ready process leads to
// begin, which binds a session, marks the run live and posts the started event, while other states
// take the run down. Quarantine blocks a run until retryHelper clears it, and stop ends the loop
// before the last cleanup.
std::string startedWithProvider(std::string_view provider) {
  // Provider ids are letters, digits and hyphens: they need no escaping.
  return R"({"kind":"started","provider":")" + std::string(provider) + "\"}";
}

class extRun::visualSinkFor final : public pluginrouter::VisualSink {
 public:
  visualSinkFor(ExternalHost& h, std::string pkg) : h_(h), pkg_(std::move(pkg)) {}
  void Visual(const pluginrouter::VisualOutcome& o) override { h_.deliverVisual(pkg_, o); }

 private:
  ExternalHost& h_;
  const std::string pkg_;
};

// winState is declared before rtReady_, live_ and q_, so its two callbacks may run only after it
// is constructed in full along with those members. Until init stores the router, posting is
// refused with "no-run".
extRun::extRun(ExternalHost& h, Principal principal, const extPlan& plan)
    : host(h),
      p(std::move(principal)),
      key(plan.key),
      visual(plan.visual),
      providers(plan.providers),
      window(plan.window),
      win(plan.win),
      winState(
          plan.window, plan.win, plan.window && h.windowOpen(p.PackageID),
          [this](std::string_view ev) -> base::Result<void> {
            pluginrouter::Router* r = rtReady_.load();
            if (r == nullptr) {
              return std::unexpected(pluginrouter::Refusal("dependency_unavailable", "no-run"));
            }
            return r->Post(ev);
          },
          [this] { demand(); }) {
  if (providers.size() > 1) style_ = providers.front();
}

extRun::~extRun() { stop(); }

base::Result<void> extRun::init(const extPlan& plan, std::shared_ptr<extPorts> ports) {
  auth_ = pluginauthority::Authority::New(host.m_.Grants(), host.emit_,
                                          [this](const pluginbroker::Principal& bp) {
                                            // The broker is built from *auth_ and so does not
                                            // exist yet while the authority is being made; hence
                                            // the test.
                                            if (br_) br_->Forget(bp);
                                          });
  br_ = pluginbroker::Broker::New(*auth_);
  const ExternalHostConfig& cfg = host.cfg_;
  auto sup = pluginsupervisor::Supervisor::New({
      .HelperPath = cfg.HelperPath,
      .Args = cfg.HelperArgs,
      .Module = std::vector<uint8_t>(plan.module.begin(), plan.module.end()),
      .Services = plan.services,
      .Limits = cfg.Limits,
      .Clock = cfg.Clock,
      .Emit = host.emit_,
      .OnState = [this](State s) { onState(s); },
      .Pool = cfg.Pool,
      .IdleRelease = cfg.IdleRelease,
      .Busy = [this] { return busy(); },
  });
  if (!sup) return sup.error();
  sup_ = std::move(*sup);
  pluginrouter::Config rc{
      .Turns = sup_.get(),
      .Authority = auth_.get(),
      .Broker = br_.get(),
      .State = host.state_.get(),
      .Provider = cfg.Provider,
      .VisualStartRate = cfg.VisualStartRate,
      .Emit = host.emit_,
      .OnDisable = [this] { quarantine(); },
      .CPUBudget = 2500ms,
  };
  if (visual) {
    vsink_ = std::make_unique<visualSinkFor>(host, p.PackageID);
    rc.Visual = vsink_.get();
  }
  if (ports) {
    if (ports->ui) {
      ports->ui->setMedia(p, plan.media);
      if (auto d = ports->ui->declare(p, plan.data); !d) {
        sup_->Close();
        return d.error();
      }
      ui_ = ports->ui;
      rc.UI = ui_.get();
    }
    // The run keeps only ui_ as a shared pointer. These three are bare pointers, so the host's
    // extPorts must outlive the router's use of them.
    rc.Locale = ports->loc.get();
    rc.Geo = ports->geo.get();
    rc.Catalog = ports->cat.get();
  }
  rt_ = pluginrouter::Router::New(std::move(rc));
  rtReady_.store(rt_.get());
  // Tells stop that there is a loop to wait for. After a failed init it is still false, and
  // waiting on done_ would hang. Reports queued before this point are handled once the loop runs,
  // when rt_ exists.
  loopStarted_ = true;
  diag::StartTask("shell.externalLoop", [this] { loop(); });
  return {};
}

void extRun::loop() {
  while (auto item = q_.next()) (*item)();
  done_.close();
}

void extRun::onState(State s) {
  q_.push([this, s] {
    // Any report re-arms demand. After an idle release, for instance, the report clears live_ and
    // demanded_, and the next visual frame can queue a new start.
    demanded_.store(false);
    if (s == State::kReady) {
      begin();
      return;
    }
    live_.store(false);
    winState.markDown();
    if (s == State::kQuarantined) quarantine();
  });
}

void extRun::begin() {
  // A begin that was already queued can be reached after stop has set its mark.
  if (isStopped()) return;
  auto sess = auth_->Bind(p, key.digest);
  if (!sess) {
    quarantine();
    return;
  }
  if (ui_) ui_->reset(p);
  if (auto b = rt_->Begin(*sess); !b) {
    quarantine();
    return;
  }
  // Live before the plugin hears "started": whatever it publishes in that
  // turn finds its run live.
  live_.store(true);
  base::Ignore(rt_->Post(startedBody()));
  // An open window is announced after "started", once per session.
  winState.markLive();
}

std::string extRun::startedBody() {
  std::scoped_lock lock(mu_);
  // With providers "bars" and "wave" and style_ "wave" the body is
  // {"kind":"started","provider":"wave"}. With the single provider "viz" style_ starts empty and
  // the plain body is sent.
  if (visual && providers.size() > 1 && !style_.empty()) return startedWithProvider(style_);
  return std::string(kStartedBody);
}

void extRun::demand() {
  if (!host.cfg_.Lazy) return;
  if (live_.load() || quarantined() || isStopped()) return;
  // Folds repeated demands into one start: of ten frames that arrive while the process is
  // starting, the first queues Start and the others see true and return, until a state report
  // clears the flag.
  if (demanded_.exchange(true)) return;
  q_.push([this] { sup_->Start(); });
}

void extRun::startProcess() {
  if (sup_) sup_->Start();
}

bool extRun::busy() {
  if (winState.windowOpen()) return true;
  pluginrouter::Router* r = rtReady_.load();
  return r != nullptr && r->PendingTimers() > 0;
}

void extRun::setStyle(std::string_view provider) {
  std::string body;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || provider == style_) return;
    // Kept even when the run is not live, so that the next begin announces it. A live plugin gets
    // stop and then started. The body is built here because startedBody would lock mu_ a second
    // time.
    style_ = std::string(provider);
    body = visual && providers.size() > 1 && !provider.empty() ? startedWithProvider(provider)
                                                               : std::string(kStartedBody);
  }
  if (live_.load() && !quarantined()) {
    base::Ignore(rt_->Post(kStopBody));
    base::Ignore(rt_->Post(body));
  }
}

void extRun::quarantine() {
  // Only the first caller goes on. The flag is set before the hooks run, so a hook that asks for
  // VisualPackages no longer finds this package.
  if (quarantinedFlag_.exchange(true)) return;
  winState.setQuarantined(true);
  host.fault("external-quarantine");
  if (window) host.visualChanged();
  if (visual) {
    if (rt_) rt_->EndVisual();
    host.deliverVisual(p.PackageID, {.Seq = 0, .Rate = 0, .Quarantined = true});
    host.visualChanged();
  }
}

void extRun::retryHelper() {
  bool expected = true;
  if (!quarantinedFlag_.compare_exchange_strong(expected, false)) return;
  winState.setQuarantined(false);
  // Here the quarantine came from the router or from a failed begin, not from the supervisor, so
  // only a new session is needed. It is queued because begin belongs on the loop. Otherwise the
  // supervisor retries, and its ready report leads to begin.
  if (sup_->GetState() != State::kQuarantined) {
    q_.push([this] { begin(); });
    return;
  }
  sup_->Retry();
}

bool extRun::isStopped() {
  std::scoped_lock lock(mu_);
  return stopped_;
}

int extRun::supervisorState() const {
  return sup_ ? static_cast<int>(sup_->GetState()) : static_cast<int>(State::kStopped);
}

base::Result<void> extRun::post(std::string_view body) { return rt_->Post(body); }

void extRun::stop() {
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      // Released before the wait, since the loop may need mu_ in isStopped to finish. For the same
      // reason of waiting, stop must not be called from a queued item: the loop would wait for its
      // own end.
      lock.unlock();
      if (loopStarted_) done_.wait();
      return;
    }
    stopped_ = true;
  }
  q_.close();
  // The members are tested because init may have failed halfway, for example with auth_ made but
  // no sup_ or rt_.
  if (auth_) auth_->Revoke(p);
  if (sup_) sup_->Close();
  if (rt_) rt_->Stop();
  if (loopStarted_) done_.wait();
  // Cleared only after the loop has ended, because a begin still running there could set it to
  // true again.
  live_.store(false);
  winState.markDown();
  if (ui_) ui_->forget(p);
}

// ---- launch ----

base::Result<std::shared_ptr<extRun>> ExternalHost::launch(const Principal& p,
                                                           const extPlan& plan) {
  std::shared_ptr<extPorts> ports;
  {
    std::scoped_lock lock(mu_);
    ports = ports_;
  }
  // Built without holding mu_, as the constructor calls back into the host. A run launched before
  // SetPorts has null ports and stays without them.
  auto run = std::make_shared<extRun>(*this, p, plan);
  if (auto r = run->init(plan, ports); !r) {
    {
      // Nothing runs yet; the stop only marks the run and releases what
      // init made.
      run->stop();
    }
    return r.error();
  }
  return run;
}

// ---- the state store ----

namespace {

base::Error stateError(std::string_view code) { return pluginrouter::Refusal(code, "state"); }

base::Error mapState(const base::Error& err) {
  if (base::Is(err, pluginstate::ErrStateRevision)) return stateError("state_conflict");
  if (base::Is(err, pluginstate::ErrStateLimit)) return stateError("quota_exceeded");
  if (base::Is(err, pluginstate::ErrInvalidKey)) return stateError("invalid_output");
  return stateError("dependency_unavailable");
}

}  // namespace

base::Result<pluginstate::Session> extState::session(const Principal& p) {
  if (m_ == nullptr) return stateError("dependency_unavailable");
  auto s = m_->Session({p.PublisherKeyID, p.PackageID});
  if (!s) return stateError("dependency_unavailable");
  return *s;
}

base::Result<pluginrouter::StateStore::Value> extState::Get(const Principal& p,
                                                            std::string_view key) {
  SONAVEL_ASSIGN_OR_RETURN(pluginstate::Session s, session(p));
  auto v = s.Get(key);
  if (!v) return mapState(v.error());
  // A key with no record is no error: the plugin gets a default Value.
  if (!*v) return Value{};
  return Value{.Bytes = (*v)->Value, .Revision = static_cast<uint64_t>((*v)->Revision)};
}

base::Result<uint64_t> extState::CAS(const Principal& p, std::string_view key, uint64_t expected,
                                     std::string_view value, std::string_view) {
  SONAVEL_ASSIGN_OR_RETURN(pluginstate::Session s, session(p));
  auto r = s.Put(key, value, static_cast<int64_t>(expected));
  if (!r) return mapState(r.error());
  return static_cast<uint64_t>(*r);
}

base::Result<uint64_t> extState::Delete(const Principal& p, std::string_view key, uint64_t expected,
                                        std::string_view) {
  SONAVEL_ASSIGN_OR_RETURN(pluginstate::Session s, session(p));
  auto v = s.Get(key);
  if (!v) return mapState(v.error());
  // A missing key is a conflict too, whatever was expected. With revision 4 stored, expecting 3 is
  // refused, while expecting 4 deletes the key and returns 4.
  if (!*v || static_cast<uint64_t>((*v)->Revision) != expected) {
    return stateError("state_conflict");
  }
  if (auto d = s.Delete(key); !d) return mapState(d.error());
  return expected;
}

}  // namespace sonavel::shell
