/*
 * Runs two bundled modules, one for artwork and one for title normalizing, each under its own
 * authority, supervisor and router. Launching builds these parts and a queue loop; supervisor
 * states pass through that queue, and a ready state binds a session and marks the run live.
 * Callers reach a module through the run's invoker, which first asks whether the run is ready, and
 * results return through a counting sink. Stopping marks the run under its mutex, so a launch
 * still under way gives up at its next check. No mutex is held while another component is called
 * to start, close or stop.
 */
#include "shell/rolehost/rolehost.h"

#include <utility>

#include "base/crypto/hash.h"
#include "base/sync.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "diag/task.h"
#include "metadata/text/text.h"
#include "pluginbroker/broker.h"
#include "pluginmodules/modules.h"
#include "pluginroles/roles.h"
#include "pluginrouter/router.h"
#include "shell/pluginmgr/manifests.h"

namespace sonavel::shell {

using namespace std::chrono_literals;
using pluginsupervisor::State;

// The role name is also the key in the host's map. Empty permissions, services and endpoints mean
// the module gets none, and without endpoints no broker is made for it.
std::vector<roleSpec> roleSpecs() {
  return {
      {.role = "artwork",
       .module = "artwork.wasm",
       .principal = {"sonavel-bundled", "sonavel.artwork"},
       .perms = pluginroles::ArtworkPermissions(),
       .services = pluginroles::ArtworkServices(),
       .endpoints = pluginroles::ArtworkEndpoints()},
      {.role = "title-normalizer",
       .module = "title-normalizer.wasm",
       .principal = {"sonavel-bundled", "sonavel.titlenormalizer"},
       .perms = {},
       .services = {},
       .endpoints = {}},
  };
}

// One role module's run; it is its own authority's grant store.
class roleRun final : public pluginauthority::GrantStore,
                      public std::enable_shared_from_this<roleRun> {
 public:
  class countSink;

  roleRun(RoleHost& host, roleSpec spec);
  ~roleRun() override { stop(); }

  base::Result<std::optional<pluginauthority::Record>> ApprovedGrant(
      const pluginauthority::Principal& p) override;
  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal& p,
                                                   std::string_view digest) override;

  base::Result<void> launch();
  bool ready();
  void demand();
  void onState(State s);
  void begin();
  void quarantine();
  void stop();
  void forget(const pluginbroker::Principal& p);

  // A plain reference: the host must outlive the run's work, which is why the call wrappers
  // further down hold the host as well as the run.
  RoleHost& host;
  const roleSpec spec;
  std::unique_ptr<pluginauthority::Authority> auth;
  std::unique_ptr<pluginroles::Invoker> inv;
  // `live` follows the supervisor's state, `quarantined` is never cleared once set, and `demanded`
  // is true while a start waits in the queue. They are atomic because callers read them without
  // the mutex.
  std::atomic<bool> live{false}, quarantined{false}, demanded{false};
  std::atomic<uint64_t> handled{0};

 private:
  // Starts and state changes run here one at a time, in the order they were pushed.
  wasmQueue q_;
  doneSignal done_;
  std::unique_ptr<countSink> sink_;
  std::mutex mu_;
  std::string digest_;                                 // guarded by mu_
  std::shared_ptr<pluginsupervisor::Supervisor> sup_;  // guarded by mu_
  std::shared_ptr<pluginrouter::Router> rt_;           // guarded by mu_
  std::shared_ptr<pluginbroker::Doer> br_;             // guarded by mu_
  // A call before the launch (a title right after start) asked for the
  // process: the launch starts it.
  bool demandEarly_ = false;  // guarded by mu_
  // Set once the loop task is about to start. Stopping waits for the loop only then, since
  // otherwise nothing would close `done_`.
  bool loop_ = false;         // guarded by mu_
  bool stopped_ = false;      // guarded by mu_
};

// The router's provider sink of a role: counts results, then hands them on.
class roleRun::countSink final : public pluginrouter::ProviderSink,
                                 public pluginrouter::ProviderFailer {
 public:
  explicit countSink(roleRun& r) : r_(r) {}
  void ProviderResult(const pluginauthority::Principal& p, uint64_t invocation, uint64_t rev,
                      std::string_view result) override {
    // Counted before the result is handed on, so a caller that has its answer finds it included.
    // Failures are not counted.
    r_.handled.fetch_add(1);
    r_.inv->ProviderResult(p, invocation, rev, result);
  }
  void ProviderFailed(const pluginauthority::Principal& p, uint64_t invocation,
                      std::string_view code) override {
    r_.inv->ProviderFailed(p, invocation, code);
  }

 private:
  roleRun& r_;
};

// The authority comes before the invoker, which takes a pointer to it. The invoker is also
// declared later, so it is destroyed first and its pointer stays valid.
roleRun::roleRun(RoleHost& h, roleSpec s) : host(h), spec(std::move(s)) {
  sink_ = std::make_unique<countSink>(*this);
  auth = pluginauthority::Authority::New(*this, host.emit_,
                                         [this](const pluginbroker::Principal& p) { forget(p); });
  inv = pluginroles::Invoker::New({.Role = spec.role,
                                   .Authority = auth.get(),
                                   .Principal = spec.principal,
                                   .Ready = [this] { return ready(); },
                                   .Timeout = 12s});
}

base::Result<std::optional<pluginauthority::Record>> roleRun::ApprovedGrant(
    const pluginauthority::Principal& p) {
  // Another principal is no error here: the result succeeds and holds no record. Manifest() below
  // answers the same case with an error.
  if (p != spec.principal) return std::optional<pluginauthority::Record>();
  pluginauthority::Record r;
  r.Origin = std::string(pluginauthority::kOriginBundled);
  r.Principal = spec.principal;
  {
    std::scoped_lock lock(mu_);
    // Empty until launch has hashed the module. The rest of the record is built from the spec and
    // constants, so repeated calls differ at most in this digest.
    r.ContentDigest = digest_;
  }
  r.Permissions = spec.perms;
  for (const auto& e : spec.endpoints) r.EndpointIDs.push_back(e.ID);
  r.GrantRevision = 1;
  r.ApprovedAt =
      base::WallTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::November / 1));
  return std::optional<pluginauthority::Record>(std::move(r));
}

base::Result<pluginauthority::Manifest> roleRun::Manifest(const pluginauthority::Principal& p,
                                                          std::string_view) {
  if (p != spec.principal) return ErrNoManifest;
  return pluginauthority::Manifest{.Permissions = spec.perms, .Endpoints = spec.endpoints};
}

// The pointer is copied under the lock and used after it. A role without a broker has a null one,
// for which the cast gives null and nothing happens.
void roleRun::forget(const pluginbroker::Principal& p) {
  std::shared_ptr<pluginbroker::Doer> br;
  {
    std::scoped_lock lock(mu_);
    br = br_;
  }
  if (auto* f = dynamic_cast<pluginbroker::Forgetter*>(br.get())) f->Forget(p);
}

base::Result<void> roleRun::launch() {
  SONAVEL_ASSIGN_OR_RETURN(pluginmodules::Activation a,
                           pluginmodules::Activate(spec.module, spec.services, spec.perms));
  const std::string digest = "sha256:" + base::crypto::Sha256Hex(a.Module);
  {
    std::scoped_lock lock(mu_);
    // Checked here and again after the parts are built, because stop() can run in between. Both
    // times a stopped run counts as success, so no launch fault is reported.
    if (stopped_) return {};
    // Stored before the supervisor exists, because the ready state binds its session with this
    // digest.
    digest_ = digest;
  }
  const RoleHostConfig& cfg = host.cfg_;
  auto sup = pluginsupervisor::Supervisor::New({
      .HelperPath = cfg.HelperPath,
      .Args = cfg.HelperArgs,
      .Module = std::vector<uint8_t>(a.Module.begin(), a.Module.end()),
      .Services = spec.services,
      .Role = spec.role,
      .Limits = cfg.Limits,
      .Clock = cfg.Clock,
      .Emit = host.emit_,
      .OnState = [this](State s) { onState(s); },
      .Pool = cfg.Pool,
      .IdleRelease = cfg.IdleRelease,
  });
  if (!sup) return sup.error();
  std::shared_ptr<pluginsupervisor::Supervisor> s = std::move(*sup);
  std::shared_ptr<pluginbroker::Doer> br;
  if (!spec.endpoints.empty()) {
    if (cfg.Broker) {
      br = cfg.Broker(*auth);
    } else {
      br = pluginbroker::Broker::New(*auth);
    }
  }
  std::shared_ptr<pluginrouter::Router> rt = pluginrouter::Router::New({
      .Turns = s.get(),
      .Authority = auth.get(),
      .Broker = br.get(),
      .Provider = sink_.get(),
      .Emit = host.emit_,
      .OnDisable = [this] { quarantine(); },
  });
  bool early = false;
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      // stop() has already run and found no supervisor or router to close, so the new ones are
      // closed here, outside the lock.
      lock.unlock();
      s->Close();
      rt->Stop();
      return {};
    }
    // Published together under one lock, so begin() and demand() never see a half-built run.
    sup_ = s;
    rt_ = rt;
    br_ = br;
    loop_ = true;
    early = std::exchange(demandEarly_, false);
  }
  // The router is attached before the loop starts. Only the loop can make the run live, so no call
  // is let through to an invoker without a router.
  inv->Attach(rt.get());
  // States reported before this point wait in the queue. The loop ends when the queue is closed,
  // and closing `done_` then releases stop().
  diag::StartTask("shell.roleLoop", [this] {
    while (auto item = q_.next()) (*item)();
    done_.close();
  });
  // An eager host starts the process now. A lazy one waits for the first call, unless a call
  // already came before the launch and left `demandEarly_` set.
  if (!cfg.Lazy) {
    s->Start();
  } else if (early) {
    demand();
  }
  return {};
}

// More than a test: on a lazy host a call that finds the run not live also asks for the process.
// That call is still refused, and a later one finds the module up.
bool roleRun::ready() {
  if (live.load() && !quarantined.load()) return true;
  if (host.cfg_.Lazy && !quarantined.load()) demand();
  return false;
}

void roleRun::demand() {
  std::shared_ptr<pluginsupervisor::Supervisor> s;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return;
    if (!sup_) {
      demandEarly_ = true;
      return;
    }
    s = sup_;
  }
  // A start is already queued, so a burst of calls pushes one start instead of many.
  if (demanded.exchange(true)) return;
  q_.push([this, s] {
    // Cleared before Start, so that a demand arriving during the start is queued and not lost.
    demanded.store(false);
    s->Start();
  });
}

// Only queues the change, so the supervisor's callback does not wait for session work.
void roleRun::onState(State st) {
  q_.push([this, st] {
    if (st == State::kReady) {
      begin();
    } else if (st == State::kQuarantined) {
      quarantine();
    } else {
      // Any other state takes the run out of service until the next ready state; it is not a
      // quarantine.
      live.store(false);
    }
  });
}

void roleRun::begin() {
  std::string digest;
  std::shared_ptr<pluginrouter::Router> rt;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || !rt_) return;
    digest = digest_;
    rt = rt_;
  }
  auto sess = auth->Bind(spec.principal, digest);
  // A module that gets no session, or whose router refuses it, is quarantined and not tried again.
  // The run goes live last, when both steps have succeeded.
  if (!sess || !rt->Begin(*sess)) {
    quarantine();
    return;
  }
  live.store(true);
}

void roleRun::quarantine() {
  live.store(false);
  // The exchange lets the first caller alone report the fault, even if the router's disable
  // callback and the loop arrive together.
  if (quarantined.exchange(true)) return;
  host.fault("role-quarantine");
}

void roleRun::stop() {
  std::shared_ptr<pluginsupervisor::Supervisor> s;
  std::shared_ptr<pluginrouter::Router> rt;
  bool loop = false;
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    s = sup_;
    rt = rt_;
    loop = loop_;
  }
  live.store(false);
  // The queue is closed before the parts, so state changes caused by closing them start no new
  // work.
  q_.close();
  auth->Revoke(spec.principal);
  if (s) s->Close();
  if (rt) rt->Stop();
  // Waited for last and without the mutex: an item still running may need `mu_`, as begin() does,
  // and would otherwise block forever.
  if (loop) done_.wait();
}

// ---- the host ----

RoleHost::RoleHost(RoleHostConfig cfg)
    : cfg_(std::move(cfg)), stopDone_(std::make_shared<doneSignal>()) {
  // Has to be set before the runs are created, because their authorities take it in their
  // constructor.
  emit_ = cfg_.Emit ? cfg_.Emit : [](diag::Event e) { diag::Emit(std::move(e)); };
  // Defaults apply only when the limits are wholly untouched. A caller who sets any one field
  // keeps all of its own values, including the stop grace.
  if (cfg_.Limits == pluginsupervisor::Limits{}) {
    cfg_.Limits = pluginsupervisor::DefaultLimits();
    cfg_.Limits.StopGrace = 200ms;
  }
}

RoleHost::~RoleHost() {
  std::map<std::string, std::shared_ptr<roleRun>, std::less<>> runs;
  {
    std::scoped_lock lock(mu_);
    // Taken out under the lock and stopped outside it, because stopping waits for each run's loop.
    runs.swap(runs_);
  }
  for (auto& [role, r] : runs) r->stop();
}

std::shared_ptr<RoleHost> NewRoleHost(RoleHostConfig cfg) {
  std::shared_ptr<RoleHost> h(new RoleHost(std::move(cfg)));
  for (roleSpec& s : roleSpecs()) {
    // Copied first: the arguments of emplace may be evaluated in any order, and the move would
    // leave the name empty.
    const std::string role = s.role;
    h->runs_.emplace(role, std::make_shared<roleRun>(*h, std::move(s)));
  }
  return h;
}

void RoleHost::fault(std::string_view kind) {
  emit_(diag::Fault({.Code = "internal", .Kind = std::string(kind), .Component = "plugin.shell"}));
}

std::shared_ptr<roleRun> RoleHost::run(std::string_view role) {
  std::scoped_lock lock(mu_);
  auto it = runs_.find(role);
  return it == runs_.end() ? nullptr : it->second;
}

namespace {

// The call interfaces hold the run alive while the caller keeps them.
class remoteOf final : public artwork::Remote {
 public:
  // `inner_` is built from the run's invoker, so `r_` must be declared before it and must not be
  // null. Destruction goes the other way round and drops the inner object first.
  remoteOf(std::shared_ptr<RoleHost> h, std::shared_ptr<roleRun> r)
      : h_(std::move(h)), r_(std::move(r)), inner_(pluginroles::ArtworkRemote(*r_->inv)) {}
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view request) override {
    return inner_->Invoke(ctx, request);
  }

 private:
  std::shared_ptr<RoleHost> h_;
  std::shared_ptr<roleRun> r_;
  std::unique_ptr<artwork::Remote> inner_;
};

class normalizerOf final : public plugins::nowplaying::Normalizer {
 public:
  // Titles that the module cannot normalize go to the local parser. The limit of 400 ms is far
  // below the invoker's general 12 s.
  normalizerOf(std::shared_ptr<RoleHost> h, std::shared_ptr<roleRun> r)
      : h_(std::move(h)),
        r_(std::move(r)),
        inner_(*r_->inv, {.Fallback =
                              [](std::string_view raw, std::string_view station) {
                                return metadata::text::Parse(raw, station);
                              },
                          .Timeout = 400ms}) {}
  metadata::text::Parsed Normalize(std::string_view raw, std::string_view station) override {
    return inner_.Normalize(raw, station);
  }

 private:
  std::shared_ptr<RoleHost> h_;
  std::shared_ptr<roleRun> r_;
  pluginroles::Normalizer inner_;
};

}  // namespace

// Needs a host owned by a shared pointer, and a role name that is in the list, since the wrapper
// uses the run at once.
std::unique_ptr<artwork::Remote> RoleHost::ArtworkRemote() {
  return std::make_unique<remoteOf>(shared_from_this(), run("artwork"));
}

std::unique_ptr<plugins::nowplaying::Normalizer> RoleHost::Normalizer() {
  return std::make_unique<normalizerOf>(shared_from_this(), run("title-normalizer"));
}

void RoleHost::Start() {
  auto self = shared_from_this();
  // The task holds the host, so it cannot be destroyed while launches are under way.
  diag::StartTask("shell.roleStart", [self] { self->startAll(); });
}

void RoleHost::startAll() {
  for (const roleSpec& s : roleSpecs()) {
    std::shared_ptr<roleRun> r;
    {
      std::scoped_lock lock(mu_);
      // Checked anew for every role, so a stop during one launch keeps the following roles from
      // launching.
      if (closed_) return;
      auto it = runs_.find(s.role);
      if (it != runs_.end()) r = it->second;
    }
    if (!r) continue;
    // A role that fails to launch is reported, and the loop goes on to the next one.
    if (auto l = r->launch(); !l) fault("role-launch");
  }
}

bool RoleHost::Live(std::string_view role) {
  auto r = run(role);
  return r && r->live.load() && !r->quarantined.load();
}

bool RoleHost::Quarantined(std::string_view role) {
  auto r = run(role);
  return r && r->quarantined.load();
}

uint64_t RoleHost::Handled(std::string_view role) {
  auto r = run(role);
  return r ? r->handled.load() : 0;
}

base::Result<std::optional<pluginauthority::Record>> RoleHost::grantOf(std::string_view role) {
  auto r = run(role);
  // An unknown role gives a successful result without a record, the same answer as for a foreign
  // principal.
  if (!r) return std::optional<pluginauthority::Record>();
  return r->ApprovedGrant(r->spec.principal);
}

std::shared_ptr<doneSignal> RoleHost::stopAsync() {
  // The first call starts the teardown; later ones get the same signal, which stays closed once
  // everything has stopped.
  std::call_once(stopOnce_, [this] {
    std::vector<std::shared_ptr<roleRun>> runs;
    {
      std::scoped_lock lock(mu_);
      // Set under the same lock that copies the runs: startAll() sees it before its next launch,
      // and a launch already running is caught by the run's own stopped flag.
      closed_ = true;
      for (auto& [role, r] : runs_) runs.push_back(r);
    }
    diag::StartTask("shell.roleStop", [runs, done = stopDone_] {
      {
        // The runs stop side by side, so one slow module does not delay the others. The signal
        // closes only after the group has been waited for.
        base::TaskGroup group;
        for (const auto& r : runs) group.Start("shell.roleStopRun", [r] { r->stop(); });
        base::Ignore(group.Wait());
      }
      done->close();
    });
  });
  return stopDone_;
}

}  // namespace sonavel::shell
