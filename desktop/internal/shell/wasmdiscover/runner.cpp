/*
 * Builds the discover runner and turns supervisor states, locale and settings calls and geo
 * answers into items on q_, which one loop task runs. Public setters check the flags and raise the
 * revision under mu_, then queue an event; the item looks at live_ when it runs and either posts
 * JSON to the router or asks for a process. A ready process leads through begin, which writes the
 * grant, binds, begins the router session and only then sets live_. failed_ and stopped_ are never
 * cleared, so a runner that failed or stopped stays out of use.
 */
#include "shell/wasmdiscover/runner.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "diag/task.h"
#include "pluginmodules/modules.h"
#include "pluginrouter/router.h"

namespace sonavel::shell {

using namespace std::chrono_literals;
using pluginsupervisor::State;

namespace {

bool twoCapitals(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

bool smallLetters(std::string_view s) {
  return (s.size() == 2 || s.size() == 3) &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Takes a by value because it sorts it; sortedB must already be in order. Duplicates count, so {x,
// x} does not equal {x}.
bool sortedEqual(std::vector<std::string> a, const std::vector<std::string>& sortedB) {
  std::sort(a.begin(), a.end());
  return a == sortedB;
}

const std::map<std::string, int>& discoverServices() {
  static const std::map<std::string, int> kServices = {{"sonavel.locale", 1},
                                                       {"sonavel.geo", 1},
                                                       {"sonavel.catalog", 1},
                                                       {"sonavel.timer", 1},
                                                       {"sonavel.ui", 1}};
  return kServices;
}

// The revision goes out as a JSON string: "started" with 3 gives
// {"kind":"started","configRevision":"3"}. Nothing is escaped, so kind must be a plain literal,
// and configEvent relies on the text ending in a single brace.
std::string configBody(std::string_view kind, uint64_t rev) {
  return R"({"kind":")" + std::string(kind) + R"(","configRevision":")" + std::to_string(rev) +
         "\"}";
}

}  // namespace

base::Result<void> approveBundled(pluginstate::GrantStore& grants, std::string_view digest) {
  SONAVEL_ASSIGN_OR_RETURN(auto g, grants.ApprovedGrant(kDiscoverPrincipal));
  // An exact match returns without a write, so the grant's revision stays the same over repeated
  // starts. Any endpoint, another origin or another digest leads to a new approval.
  if (g && g->Origin == pluginauthority::kOriginBundled && g->ContentDigest == digest &&
      g->EndpointIDs.empty() && sortedEqual(g->Permissions, wasmGrantPermissions())) {
    return {};
  }
  SONAVEL_ASSIGN_OR_RETURN(uint64_t rev, grants.Revision(kDiscoverPrincipal));
  SONAVEL_RETURN_IF_ERROR(grants.Approve({.Principal = kDiscoverPrincipal,
                                          .Origin = std::string(pluginauthority::kOriginBundled),
                                          .ContentDigest = std::string(digest),
                                          .Permissions = wasmGrantPermissions(),
                                          .EndpointIDs = {},
                                          .ExpectRevision = rev}));
  return {};
}

base::Result<std::shared_ptr<wasmRunner>> newWasmDiscover(
    std::shared_ptr<plugins::discover::Settings> settings,
    std::shared_ptr<plugins::discover::Stations> stations, WasmDiscoverConfig cfg,
    std::function<void()> changed, std::function<void()> onFail) {
  // Checked before anything is built, because Records is dereferenced further down to make the
  // grant store.
  if (cfg.Records == nullptr || cfg.HelperPath.empty()) return ErrWasmConfigIncomplete;
  std::string module = cfg.Module;
  if (module.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(module, pluginmodules::Load("discover.wasm"));
  }
  // The constructor is private, which rules out make_shared; this function is a friend and can
  // call new. From here on an early return destroys w, and its destructor runs the whole stop on a
  // half-built runner.
  std::shared_ptr<wasmRunner> w(new wasmRunner());
  // The digest is taken from the bytes that will run, so a different module no longer matches the
  // stored grant and gets a new one.
  w->digest_ = "sha256:" + base::crypto::Sha256Hex(module);
  base::Clock& now = cfg.Now ? *cfg.Now : base::SystemClock();
  w->bundled_ = std::make_unique<bundledManifest>(w->digest_);
  w->installed_ = std::make_unique<InstalledManifests>();
  w->installed_->FS = cfg.StateFS;
  w->manifests_ = std::make_unique<CompositeManifests>();
  w->manifests_->Bundled = w->bundled_.get();
  w->manifests_->Installed = w->installed_.get();
  w->grants_ = std::make_unique<pluginstate::GrantStore>(*cfg.Records, *w->manifests_, now);
  SONAVEL_RETURN_IF_ERROR(approveBundled(*w->grants_, w->digest_));
  if (cfg.StateFS != nullptr) {
    SONAVEL_ASSIGN_OR_RETURN(w->stateMgr_,
                             pluginstate::Manager::New(*cfg.StateFS, *cfg.Records,
                                                       {.Now = [c = &now] { return c->Now(); }}));
  }
  // cfg is moved from here on, so the lines below read w->cfg_. The reference now still holds, as
  // it names the clock itself and not the config's pointer.
  w->cfg_ = std::move(cfg);
  w->set_ = std::move(settings);
  w->stations_ = std::move(stations);
  w->onFail_ = std::move(onFail);
  // The callbacks hold a raw pointer: a shared_ptr kept by the runner's own members would be a
  // cycle and the destructor would never run.
  wasmRunner* raw = w.get();
  w->auth_ = pluginauthority::Authority::New(*w->grants_,
                                             [raw](diag::Event e) { raw->emit(std::move(e)); });
  w->loc_ = std::make_unique<wasmLocale>(w->cfg_.Facts, w->set_.get(), w->cfg_.Now);
  w->ui_ = std::make_unique<wasmUI>(w->stations_.get(), std::move(changed));
  w->cat_ =
      std::make_unique<wasmCatalog>(w->cfg_.Query, w->stations_.get(), w->ui_.get(),
                                    std::function<void(diag::Event)>{}, w->cfg_.CatalogRevision);
  w->geo_ = std::make_unique<wasmGeo>(*w->loc_, w->set_.get(), w->cfg_.Client, w->cfg_.Online,
                                      w->cfg_.Now, [raw] { raw->afterGeo(); });
  w->state_ = std::make_unique<wasmState>(w->stateMgr_.get());
  // The defaults replace the limits only as a whole. A caller who sets a single field keeps the
  // other fields as given, without defaults filled in.
  if (w->cfg_.Limits == pluginsupervisor::Limits{}) {
    w->cfg_.Limits = pluginsupervisor::DefaultLimits();
    w->cfg_.Limits.StopGrace = 200ms;
  }
  auto sup = pluginsupervisor::Supervisor::New({
      .HelperPath = w->cfg_.HelperPath,
      .Args = w->cfg_.HelperArgs,
      .Module = std::vector<uint8_t>(module.begin(), module.end()),
      .Services = discoverServices(),
      .Limits = w->cfg_.Limits,
      .Clock = w->cfg_.Clock,
      .Emit = [raw](diag::Event e) { raw->emit(std::move(e)); },
      .OnState = [raw](State s) { raw->onState(s); },
      .Pool = w->cfg_.Pool,
      .IdleRelease = w->cfg_.IdleRelease,
  });
  if (!sup) {
    // Returning destroys w, whose stop closes geo_ again, so close has to bear a second call.
    w->geo_->close();
    return sup.error();
  }
  w->sup_ = std::move(*sup);
  w->rt_ = pluginrouter::Router::New({
      .Turns = w->sup_.get(),
      .Authority = w->auth_.get(),
      .State = w->state_.get(),
      .UI = w->ui_.get(),
      .Locale = w->loc_.get(),
      .Geo = w->geo_.get(),
      .Catalog = w->cat_.get(),
      .Emit = [raw](diag::Event e) { raw->emit(std::move(e)); },
      .OnDisable = [raw] { raw->fail("router-disabled"); },
  });
  // The loop starts last: a state reported while the router is still being made waits in q_, so
  // begin never meets a null rt_. The flag is set first because it tells the stop whether there is
  // a loop to wait for.
  w->loopStarted_ = true;
  diag::StartTask("shell.wasmLoop", [raw] {
    while (auto item = raw->q_.next()) (*item)();
    raw->done_.close();
  });
  return w;
}

// The loop and stop tasks use the runner through a bare pointer, so its members must outlast both;
// the stop signal closes only after the loop has ended.
wasmRunner::~wasmRunner() { stopAsync()->wait(); }

void wasmRunner::emit(diag::Event e) {
  if (cfg_.Emit) {
    cfg_.Emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

void wasmRunner::start() {
  {
    std::scoped_lock lock(mu_);
    const bool skip = started_ || stopped_ || failed_;
    // Set even when the call is skipped, so a second start does nothing. A lazy runner only
    // records the start here, which is what lets demand through later.
    started_ = true;
    if (skip) return;
  }
  if (!cfg_.Lazy) sup_->Start();
}

bool wasmRunner::Active() {
  std::scoped_lock lock(mu_);
  return !failed_ && !stopped_;
}

bool wasmRunner::live() {
  std::scoped_lock lock(mu_);
  return live_;
}

void wasmRunner::demand() {
  {
    std::scoped_lock lock(mu_);
    // A runner that is not lazy had its process started by start, and a lazy one ignores demands
    // until start was called.
    if (!cfg_.Lazy || !started_ || stopped_ || failed_) return;
  }
  sup_->Start();
}

void wasmRunner::onState(State s) {
  q_.push([this, s] { handleState(s); });
}

void wasmRunner::handleState(State s) {
  switch (s) {
    case State::kStarting:
    case State::kRestartWait:
    // The process is gone or not up yet. With live_ false, later events ask for a process instead
    // of posting to it.
    case State::kReleased: {
      std::scoped_lock lock(mu_);
      live_ = false;
      break;
    }
    case State::kReady:
      begin();
      break;
    case State::kQuarantined:
      fail("quarantine");
      break;
    default:
      break;
  }
}

void wasmRunner::begin() {
  if (!Active()) return;
  // The library partition may have been switched in place since the grant
  // was written (a sign-in): write it again where it is missing.
  if (!approveBundled(*grants_, digest_)) {
    fail("bind");
    return;
  }
  auto sess = auth_->Bind(kDiscoverPrincipal, digest_);
  if (!sess) {
    fail("bind");
    return;
  }
  loc_->refresh(true);
  if (!rt_->Begin(*sess)) {
    fail("begin");
    return;
  }
  uint64_t rev = 0;
  {
    std::scoped_lock lock(mu_);
    // Looked at again because bind and Begin ran without mu_, and a stop or failure may have come
    // in meanwhile. The revision is read in the same locked section, so "started" includes every
    // change counted up to then.
    if (stopped_ || failed_) return;
    live_ = true;
    sess_ = *sess;
    rev = auth_->ConfigRevision(kDiscoverPrincipal);
  }
  post(configBody("started", rev));
}

void wasmRunner::post(const std::string& body) {
  auto r = rt_->Post(body);
  if (r) return;
  const pluginrouter::Error* e = pluginrouter::AsError(r.error());
  // These refusals, and errors that are not the router's, are passed over in silence. Others are
  // logged, and in neither case does the runner fail over.
  if (e == nullptr || e->Code == "cancelled" || e->Code == "stale_context" ||
      e->Code == "dependency_unavailable") {
    return;
  }
  emit(diag::Fault({.Code = "internal", .Kind = "post-" + e->Rule, .Component = "plugin.shell"}));
}

void wasmRunner::fail(std::string_view kind) {
  {
    std::scoped_lock lock(mu_);
    // Only the first failure gets past this point, and none does after a stop, so an orderly stop
    // reports no fault and calls no failover.
    if (failed_ || stopped_) return;
    failed_ = true;
  }
  emit(diag::Fault({.Code = "internal", .Kind = std::string(kind), .Component = "plugin.shell"}));
  ui_->reset();
  if (onFail_) onFail_();
  auto self = shared_from_this();
  // fail can run on the loop task, and the stop waits for that loop to end, so nothing here may
  // wait for the stop. The captured reference keeps the runner until stopAsync has been called.
  diag::StartTask("shell.wasmStop", [self] { self->stopAsync(); });
}

// mu_ must be held: reading and writing are two calls, and two callers without the lock could both
// read 4 and both write 5.
uint64_t wasmRunner::bumpLocked() {
  const uint64_t r = auth_->ConfigRevision(kDiscoverPrincipal) + 1;
  auth_->SetConfigRevision(kDiscoverPrincipal, r);
  return r;
}

void wasmRunner::Refresh() {
  q_.push([this] {
    bool live = false;
    {
      std::scoped_lock lock(mu_);
      live = live_;
    }
    // Active is asked as well because neither fail nor the stop clears live_. Opening the panel
    // changes no setting, so the current revision is sent without raising it.
    if (live && Active()) {
      loc_->refresh(false);
      post(configBody("panel.opened", auth_->ConfigRevision(kDiscoverPrincipal)));
      return;
    }
    demand();
  });
}

void wasmRunner::SettingsChanged() {
  uint64_t rev = 0;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || failed_) return;
    rev = bumpLocked();
  }
  // Pushed after mu_ is released, so two callers may queue 8 before 7; the router then refuses 7
  // as outdated.
  q_.push([this, rev] { configEvent("settings.changed", rev, true); });
}

void wasmRunner::afterGeo() {
  uint64_t rev = 0;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || failed_) return;
    rev = bumpLocked();
  }
  q_.push([this, rev] { configEvent("settings.changed", rev, false); });
}

base::Result<void> wasmRunner::SetLocale(std::string_view country, std::string_view language) {
  // Bad input is refused before the lock and before any write, so it leaves settings and revision
  // alone, even on a stopped runner.
  const bool countryOK = country == "auto" || (twoCapitals(country) && geo::KnownCountry(country));
  const bool languageOK = language == "auto" || smallLetters(language);
  if (!countryOK || !languageOK) return plugins::discover::ErrInvalidLocale;
  base::Error first;
  uint64_t rev = 0;
  {
    std::scoped_lock lock(mu_);
    if (stopped_ || failed_) return plugins::discover::ErrStopped;
    auto write = [&](std::string_view key, std::string_view value) -> bool {
      base::Result<void> r =
          value == "auto" ? set_->DeleteSetting(key) : set_->SetSetting(key, value);
      if (!r) first = r.error();
      return static_cast<bool>(r);
    };
    bool ok = set_ != nullptr;
    if (!ok) first = base::Error::New("discover: no settings port");
    std::optional<std::string> storedCountry;
    // Must be read before the write below, which deletes the key when country is "auto".
    if (ok) storedCountry = set_->Setting(geo::kSettingCountry);
    if (ok) ok = write(geo::kSettingCountry, country);
    if (ok) ok = write(geo::kSettingLanguage, language);
    // Going back to "auto" from a stored country such as "DE" also deletes the kSettingAuto value.
    // Without a stored country that value stays. Passing "auto" to write selects its delete
    // branch.
    if (ok && country == "auto" && storedCountry && twoCapitals(*storedCountry)) {
      write(geo::kSettingAuto, "auto");
    }
    // Raised even when a write failed, since the country may be stored although the language was
    // not. The event is queued for the same reason, and the error is returned after it.
    rev = bumpLocked();
  }
  q_.push([this, rev] { configEvent("locale.changed", rev, true); });
  if (first) return first;
  return {};
}

void wasmRunner::configEvent(std::string_view kind, uint64_t rev, bool refresh) {
  bool live = false;
  {
    std::scoped_lock lock(mu_);
    live = live_;
  }
  // The event itself is dropped here; the process that demand starts gets the current revision
  // with "started".
  if (!live || !Active()) {
    demand();
    return;
  }
  if (refresh) loc_->refresh(true);
  std::string body = configBody(kind, rev);
  if (kind == "locale.changed") {
    // The facts are read when the item runs, not when the change was asked for. A value counts as
    // chosen only if its source is "manual"; for a chosen DE and no chosen language, the closing
    // brace is replaced to end in "country":"DE","language":"auto"}.
    pluginrouter::LocaleFacts f = loc_->Facts(kDiscoverPrincipal);
    const std::string c = f.CountrySource == "manual" ? f.Country : "auto";
    const std::string l = f.LanguageSource == "manual" ? f.Language : "auto";
    body.pop_back();
    body += R"(,"country":")" + c + R"(","language":")" + l + "\"}";
  }
  post(body);
}

pluginhost::ValueMap wasmRunner::Values() { return ui_->Values(); }

std::shared_ptr<doneSignal> wasmRunner::stopAsync() {
  std::call_once(stopOnce_, [this] {
    {
      std::scoped_lock lock(mu_);
      stopped_ = true;
    }
    // The stop runs on its own task but must not keep the runner alive past
    // its owner: it holds what it closes, and the destructor waits for it.
    diag::StartTask("shell.wasmStop", [this, done = stopDone_] {
      // Closing the queue drops waiting items, but one already running goes on, so ui_ is reset
      // only after the loop has ended. The null checks serve a runner whose construction broke
      // off.
      q_.close();
      if (geo_) geo_->close();
      if (sup_) sup_->Close();
      if (rt_) rt_->Stop();
      if (loopStarted_) done_.wait();
      if (ui_) ui_->reset();
      // The last step, as the destructor may finish once this closes. The task owns its own
      // reference to the signal, which therefore outlives the runner.
      done->close();
    });
  });
  return stopDone_;
}

base::Result<void> wasmRunner::stop(const base::Context& ctx) { return stopAsync()->wait(ctx); }

wasmFactory wasmDiscoverOption(WasmDiscoverConfig cfg,
                               std::shared_ptr<plugins::discover::Settings> settings,
                               std::shared_ptr<plugins::discover::Stations> stations,
                               std::function<void()> changed) {
  // Each call copies cfg, so the factory can be used repeatedly. The pointers in cfg are not owned
  // and must outlive the runners. The runner is handed over without being started.
  return [cfg = std::move(cfg), settings = std::move(settings), stations = std::move(stations),
          changed = std::move(changed)](
             std::function<void()> failover) -> base::Result<std::shared_ptr<wasmDiscover>> {
    SONAVEL_ASSIGN_OR_RETURN(
        auto w, newWasmDiscover(settings, stations, cfg, changed, std::move(failover)));
    return std::shared_ptr<wasmDiscover>(std::move(w));
  };
}

}  // namespace sonavel::shell
