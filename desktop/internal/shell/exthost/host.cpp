// Planning and reconciling of the external plugin host.
#include "shell/exthost/host.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/json/decode.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "diag/task.h"
#include "library/store.h"
#include "shell/exthost/archive.h"
#include "shell/exthost/run.h"
#include "shell/extui/window_requests.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

library::PluginPrincipal libPrincipal(const Principal& p) {
  return {p.PublisherKeyID, p.PackageID};
}

// The data types a plugin window can show as views. Planning drops a window's data id of another
// type from the view list without blocking the package.
bool viewType(std::string_view t) {
  return t == "widgets/1" || t == "list.rows/1" || t == "video.player/1";
}

// Ids kept for the host's own data: "host" and "host-clock" match, "hosting" does not. A package
// that declares one is blocked with "manifest".
bool hostOwned(std::string_view id) { return id == "host" || id.starts_with("host-"); }

// Reads a table of service name to major version. A null value counts as not listed, and a
// repeated name takes the later value. On an error the entries read so far stay in out, so the
// caller must not use them.
base::Result<void> readServices(json::Value v, std::map<std::string, int>& out) {
  if (!v.IsObject()) return base::Error(json::ErrWrongType);
  for (json::Member m : v.Members()) {
    if (m.Val.IsNull()) continue;
    auto n = json::ReadInt64(m.Val);
    if (!n) return n.error();
    out.insert_or_assign(std::string(m.Name()), static_cast<int>(*n));
  }
  return {};
}

}  // namespace

// ---- the manifest summary ----

base::Result<extManifest> parseExtManifest(std::string_view manifest) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, lenientParse(manifest));
  extManifest m;
  json::ObjectReader r(doc.Root(), kLenient);
  // An error among the services is kept here while the rest is still read. It is returned after
  // r.Finish, whose own error comes first.
  base::Error bad;
  if (auto s = r.Find("services")) {
    json::ObjectReader sr(*s, kLenient, "services");
    if (auto req = sr.Find("requires")) {
      if (auto e = readServices(*req, m.requires_); !e) bad = e.error();
    }
    if (auto opt = sr.Find("optional")) {
      if (auto e = readServices(*opt, m.optional); !e) bad = e.error();
    }
    if (auto e = sr.Finish(); !e) bad = e.error();
  }
  r.Optional("permissions", m.permissions);
  // Only the number of endpoints is needed, for the shape check. A missing list leaves it at zero,
  // while a value that is not a list is an error.
  if (auto eps = r.Find("endpoints")) {
    if (!eps->IsArray()) return base::Error(json::ErrWrongType);
    m.endpoints = static_cast<int>(eps->Size());
  }
  r.OptionalObject("contributions", [&](json::ObjectReader& cr) {
    cr.OptionalArray("providers",
                     [&](json::Value v, const std::string& path) -> base::Result<void> {
                       json::ObjectReader pr(v, kLenient, path);
                       std::string role;
                       pr.Optional("role", role);
                       SONAVEL_RETURN_IF_ERROR(pr.Finish());
                       // Keeps the first of equal roles: visualizer, discovery, visualizer gives
                       // visualizer, discovery.
                       if (std::find(m.roles.begin(), m.roles.end(), role) == m.roles.end()) {
                         m.roles.push_back(role);
                       }
                       return {};
                     });
    // Presence is enough here; the window's contents are read by parseExtWindow during planning.
    if (cr.Find("window")) m.hasWindow = true;
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  if (bad) return bad;
  return m;
}

base::Result<void> applyDescriptors(extManifest& m, std::string_view contract) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, lenientParse(contract));
  std::vector<pluginruntime::ProviderShape> providers;
  int data = 0;
  int settings = 0;
  json::ObjectReader r(doc.Root(), kLenient);
  r.OptionalArray("providers", [&](json::Value v, const std::string& path) -> base::Result<void> {
    json::ObjectReader pr(v, kLenient, path);
    pluginruntime::ProviderShape s;
    pr.Optional("id", s.ID)
        .Optional("role", s.Role)
        .Optional("request", s.Request)
        .Optional("result", s.Result);
    SONAVEL_RETURN_IF_ERROR(pr.Finish());
    providers.push_back(std::move(s));
    return {};
  });
  if (auto d = r.Find("data")) {
    if (!d->IsArray()) return base::Error(json::ErrWrongType);
    data = static_cast<int>(d->Size());
  }
  if (auto s = r.Find("settings")) {
    if (!s->IsArray()) return base::Error(json::ErrWrongType);
    settings = static_cast<int>(s->Size());
  }
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  // The results were gathered in locals and reach the summary only now, after the last check that
  // can fail. That is how an error leaves m as it was.
  m.providers = std::move(providers);
  m.dataCount = data;
  m.settingsCount = settings;
  return {};
}

base::Result<std::map<std::string, std::string>> contributionData(std::string_view contract) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, lenientParse(contract));
  std::map<std::string, std::string> out;
  bool dup = false;
  json::ObjectReader r(doc.Root(), kLenient);
  r.OptionalArray("data", [&](json::Value v, const std::string& path) -> base::Result<void> {
    json::ObjectReader dr(v, kLenient, path);
    std::string id, type;
    dr.Optional("id", id).Optional("type", type);
    SONAVEL_RETURN_IF_ERROR(dr.Finish());
    // A duplicate id is only noted here so that the reading goes on; a decoding error found by
    // Finish is then reported in preference to ErrDuplicateDataID.
    if (!out.emplace(std::move(id), std::move(type)).second) dup = true;
    return {};
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  if (dup) return ErrDuplicateDataID;
  return out;
}

// Decides from its arguments alone and returns at the first check that fails, so the order of the
// checks settles which reason a package with several problems gets: roles, shape, required
// services, permissions, then each role's profile.
servicePlan externalPlan(const std::vector<std::string>& granted, bool ports,
                         const extManifest& m) {
  std::vector<std::string> roles = m.roles;
  // A package with a window but no provider is judged as a discovery plugin. Only the local list
  // changes; m.roles stays empty.
  if (roles.empty() && m.hasWindow) roles = {"discovery"};
  if (roles.empty()) return {.reason = "role-missing"};
  if (!pluginruntime::CheckPackageShape({.Requires = m.requires_,
                                         .Optional = m.optional,
                                         .Permissions = m.permissions,
                                         .Endpoints = m.endpoints,
                                         .Providers = m.providers,
                                         .Data = m.dataCount,
                                         .Settings = m.settingsCount})) {
    return {.reason = "shape"};
  }
  std::map<std::string, int> offered = {
      {"sonavel.state", 1}, {"sonavel.network", 1}, {"sonavel.timer", 1}};
  std::set<std::string> allowed = {"state.own", "network.request"};
  // Analysis belongs to visualizers. Another package that requires "sonavel.analysis" ends with
  // "service", and one that merely asks for "analysis.read" ends with "permission".
  if (std::find(m.roles.begin(), m.roles.end(), "visualizer") != m.roles.end()) {
    offered["sonavel.analysis"] = 1;
    allowed.insert("analysis.read");
  }
  if (ports) {
    for (const char* s : {"sonavel.locale", "sonavel.geo", "sonavel.catalog", "sonavel.ui"}) {
      offered[s] = 1;
    }
    for (const char* p :
         {"locale.read", "geo.resolve", "catalog.query", "ui.publish", "media.play"}) {
      allowed.insert(p);
    }
  }
  servicePlan out;
  for (const auto& [name, major] : m.requires_) {
    auto it = offered.find(name);
    // Majors must be equal, not just high enough: with "sonavel.timer" offered at 1, a package
    // requiring 2 is blocked.
    if (it == offered.end() || it->second != major) return {.reason = "service"};
    out.services[name] = major;
  }
  for (const auto& [name, major] : m.optional) {
    auto it = offered.find(name);
    // An optional service that cannot be served does not block the package. It is entered with 0
    // rather than left out, so the plan still names it.
    out.services[name] = it != offered.end() && it->second == major ? major : 0;
  }
  // Both what the manifest asks for and what was granted must lie within the allowed set. Without
  // ports, "geo.resolve" in either list blocks the package.
  for (const auto* list : {&m.permissions, &granted}) {
    for (const std::string& p : *list) {
      if (!allowed.contains(p)) return {.reason = "permission"};
    }
  }
  for (const std::string& role : roles) {
    if (!pluginruntime::CheckRoleProfile(role, out.services, granted)) return {.reason = "role"};
  }
  return out;
}

// ---- the host ----

ExternalHost::ExternalHost(PluginManager& m, ExternalHostConfig cfg)
    : m_(m),
      cfg_(std::move(cfg)),
      windows_(std::make_unique<extWindowSet>()),
      stopDone_(std::make_shared<doneSignal>()) {
  // The defaults replace the limits only as a whole. A configuration that sets just one of them is
  // taken as it stands, with the others unfilled.
  if (cfg_.Limits == pluginsupervisor::Limits{}) {
    cfg_.Limits = {.Start = 2s,
                   .Compile = 10s,
                   .Init = 2s,
                   .Turn = 250ms,
                   .KillGrace = 100ms,
                   .StopGrace = 200ms};
  }
  emit_ = cfg_.Emit ? cfg_.Emit : [](diag::Event e) { diag::Emit(std::move(e)); };
  state_ = std::make_unique<extState>(m_.StateManager());
}

// Defined here because the header only declares extWindowSet, and its unique_ptr needs the
// complete type to delete it. The destructor does not call stopAsync; that is left to the owner.
ExternalHost::~ExternalHost() = default;

base::Result<std::shared_ptr<ExternalHost>> NewExternalHost(PluginManager& m,
                                                            ExternalHostConfig cfg) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is needed from
  // the start, as Start and FollowPartitions take pointers from the host itself.
  std::shared_ptr<ExternalHost> h(new ExternalHost(m, std::move(cfg)));
  // The manager keeps the hooks, so they hold the host weakly and do not prolong its life. Once
  // the host is gone, the first hook answers false and the second does nothing.
  std::weak_ptr<ExternalHost> weak = h;
  m.SetHostHooks(
      [weak](const Principal& p) {
        auto s = weak.lock();
        return s && s->Quarantined(p);
      },
      [weak](const Principal& p) {
        if (auto s = weak.lock()) s->Apply(p);
      });
  return h;
}

void ExternalHost::fault(std::string_view kind) {
  emit_(diag::Fault({.Code = "internal", .Kind = std::string(kind), .Component = "plugin.shell"}));
}

void ExternalHost::Start() {
  // The task holds the host until Reconcile has returned, even if the owner lets go of it
  // meanwhile.
  auto self = shared_from_this();
  diag::StartTask("shell.externalStart", [self] { self->Reconcile(); });
}

void ExternalHost::FollowPartitions(library::Store* store) {
  if (store == nullptr) return;
  std::weak_ptr<ExternalHost> weak = weak_from_this();
  store->OnPartitionSwitch([weak] {
    if (auto h = weak.lock()) h->Start();
  });
}

void ExternalHost::Reconcile() {
  auto recs = m_.Records().PluginActivations();
  if (!recs) {
    // Without the list nothing can be called stale, so the present runs and blocks stay as they
    // are and a waiting Refresh keeps waiting.
    fault("external-list");
    return;
  }
  std::set<Principal> seen;
  for (const auto& r : *recs) {
    if (r.Principal.PublisherKeyID == pluginauthority::kBundledPublisher) continue;
    Principal p{r.Principal.PublisherKeyID, r.Principal.PackageID};
    // Records of any status count as seen; Apply decides whether the package should run.
    seen.insert(p);
    Apply(p);
  }
  // The principals are collected under mu_ and applied after its release, because Apply takes mu_
  // itself and would deadlock. For a package without a record the plan is empty, so Apply stops
  // its run and clears its block.
  std::vector<Principal> stale;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [p, run] : runs_) {
      if (!seen.contains(p)) stale.push_back(p);
    }
    for (const auto& [p, reason] : blocked_) {
      if (!seen.contains(p) && std::find(stale.begin(), stale.end(), p) == stale.end()) {
        stale.push_back(p);
      }
    }
  }
  for (const Principal& p : stale) Apply(p);
  bool refresh = false;
  {
    // Both flags change under one lock, so no request is lost: a Refresh before this point has
    // left refreshWaiting_ set, and a later one finds the runs itself.
    std::scoped_lock lock(mu_);
    reconciled_ = true;
    refresh = std::exchange(refreshWaiting_, false);
  }
  if (refresh) Refresh();
}

void ExternalHost::Apply(const Principal& p) {
  std::scoped_lock applyLock(applyMu_);
  // Planning reads and verifies files and takes mu_ for a moment itself, so it runs before mu_ is
  // taken here. applyMu_ keeps a second Apply from acting on an older plan.
  planResult pr = plan(p);
  std::shared_ptr<extRun> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (auto it = runs_.find(p); it != runs_.end()) old = it->second;
    if (pr.plan) {
      // The same code under the same grant keeps running undisturbed. A new grant revision changes
      // the key and restarts the run, as does quarantine even with an equal key.
      if (old && old->key == pr.plan->key && !old->quarantined()) return;
      // The old run leaves the table before it is stopped, so until the new one is entered lookups
      // find no run and State reports stopped.
      runs_.erase(p);
      blocked_.erase(p);
    } else {
      runs_.erase(p);
      // No plan and no reason means that the package is not meant to run, for instance because it
      // is not active. That is no fault, so an earlier block is forgotten.
      if (!pr.reason.empty()) {
        blocked_[p] = pr.reason;
      } else {
        blocked_.erase(p);
      }
    }
  }
  if (!pr.plan) {
    if (old) {
      old->stop();
      visualChanged();
    }
    if (!pr.reason.empty()) fault("external-" + pr.reason);
    return;
  }
  // The old run's stop returns before the new run is launched, both outside mu_.
  if (old) old->stop();
  auto launched = launch(p, *pr.plan);
  if (!launched) {
    {
      std::scoped_lock lock(mu_);
      blocked_[p] = "launch";
    }
    fault("external-launch");
    return;
  }
  std::shared_ptr<extRun> run = std::move(*launched);
  {
    std::unique_lock lock(mu_);
    // stopAsync does not wait for applyMu_, so the host may have closed during the launch. Its
    // list of runs then lacks this one, which has to be stopped here or would outlive the host's
    // stop.
    if (closed_) {
      lock.unlock();
      run->stop();
      return;
    }
    runs_[p] = run;
  }
  if (!cfg_.Lazy) run->startProcess();
  visualChanged();
}

// Three outcomes: a plan, a block reason, or neither when the package is not active or has no
// approved grant. A failed lookup is a reason ("records"), so that it is not mistaken for a
// missing package.
ExternalHost::planResult ExternalHost::plan(const Principal& p) {
  auto rec = m_.Records().PluginActivation(libPrincipal(p));
  if (!rec) return {.reason = "records"};
  if (!*rec || (*rec)->Status != library::kPluginActive) return {};
  const library::PluginActivationRecord& act = **rec;
  auto grant = m_.Grants().ApprovedGrant(p);
  if (!grant) return {.reason = "records"};
  if (!*grant) return {};
  const pluginauthority::Record& g = **grant;
  // The grant must be for exactly the code that is active. If the record moves to a new digest
  // while the grant still names the old one, the package is blocked.
  if (g.Origin != pluginauthority::kOriginExternal || g.ContentDigest != act.CodeDigest) {
    return {.reason = "grant-digest"};
  }
  auto v = verifyInstalled(act.CodeDigest);
  // A package that verifies is not enough: it must also be the one recorded, with the same id,
  // publisher key and digest.
  if (!v || v->PackageID != p.PackageID || v->PublisherKeyID != p.PublisherKeyID ||
      v->ContentDigest != act.CodeDigest) {
    return {.reason = "verify"};
  }
  auto manifestBytes = v->File("manifest.json");
  if (!manifestBytes) return {.reason = "manifest"};
  auto man = parseExtManifest(*manifestBytes);
  if (!man) return {.reason = "manifest"};
  std::shared_ptr<extPorts> ports;
  {
    // The copied pointer keeps the ports alive through the planning without holding mu_ while
    // their UI data is called below.
    std::scoped_lock lock(mu_);
    ports = ports_;
  }
  auto contract = v->File("contracts/contributions.json");
  if (!contract) return {.reason = "manifest"};
  auto data = contributionData(*contract);
  // The contract must be added to the summary before externalPlan, whose shape check uses the
  // providers and both counts.
  if (!data || !applyDescriptors(*man, *contract)) return {.reason = "manifest"};
  auto win = parseExtWindow(*manifestBytes);
  if (!win) return {.reason = "manifest"};
  servicePlan sp = externalPlan(g.Permissions, ports != nullptr, *man);
  if (!sp.reason.empty()) return {.reason = sp.reason};
  for (const auto& [id, type] : *data) {
    if (hostOwned(id)) return {.reason = "manifest"};
  }
  if (ports && ports->ui) {
    if (!ports->ui->know(p.PackageID, *data)) return {.reason = "manifest"};
  }
  extPlan out;
  out.key = {act.CodeDigest, g.GrantRevision};
  if (auto mod = v->File("module.wasm")) out.module = std::string(*mod);
  out.services = std::move(sp.services);
  out.data = *data;
  out.visual = std::find(man->roles.begin(), man->roles.end(), "visualizer") != man->roles.end();
  for (const auto& s : man->providers) {
    if (s.Role == "visualizer") out.providers.push_back(s.ID);
  }
  out.window = win->window;
  out.win.Package = p.PackageID;
  out.win.Label = win->label;
  out.win.Title = win->title;
  // Keeps the window's own order and skips ids that the contract does not declare.
  for (const std::string& id : win->dataIDs) {
    auto it = out.data.find(id);
    if (it != out.data.end() && viewType(it->second)) out.win.Views.push_back(id);
  }
  // Media needs both sides: the manifest has to request it and the grant has to contain
  // "media.play".
  out.media.granted = win->mediaRequested && std::find(g.Permissions.begin(), g.Permissions.end(),
                                                       "media.play") != g.Permissions.end();
  out.media.origins = win->origins;
  return {.plan = std::move(out)};
}

base::Result<pluginpkg::Verified> ExternalHost::verifyInstalled(std::string_view digest) {
  SONAVEL_ASSIGN_OR_RETURN(std::string zip, installedArchive(m_.FS(), digest));
  // The rebuilt archive stores its members uncompressed, so its headers come
  // on top of up to 32 MiB of files: an installed package within the size
  // rule must not fail the archive limit that was meant for the import.
  pluginpkg::packageLimits limits = pluginpkg::kPackageLimits;
  // The allowance for headers grows with the member limit at 396 bytes each (30 + 46 + 320): a
  // limit of 100 members would add 39600 bytes, and the final 22.
  limits.MaxArchiveBytes =
      static_cast<int64_t>(kInstalledPackageLimit) + limits.MaxMembers * (30 + 46 + 2 * 160) + 22;
  return pluginpkg::verifyWith(zip, limits, m_.trust(std::nullopt, false));
}

// The returned pointer keeps the run usable after mu_ is released, even if Apply removes it from
// the table meanwhile.
std::shared_ptr<extRun> ExternalHost::run(const Principal& p) {
  std::scoped_lock lock(mu_);
  auto it = runs_.find(p);
  return it == runs_.end() ? nullptr : it->second;
}

// Through the manager's hook this covers two cases: a package that planning or launching blocked,
// and a run that was quarantined later. Blocked tells of the first case only.
bool ExternalHost::Quarantined(const Principal& p) {
  std::scoped_lock lock(mu_);
  if (auto it = blocked_.find(p); it != blocked_.end() && !it->second.empty()) return true;
  auto it = runs_.find(p);
  return it != runs_.end() && it->second->quarantined();
}

std::string ExternalHost::Blocked(const Principal& p) {
  std::scoped_lock lock(mu_);
  auto it = blocked_.find(p);
  return it == blocked_.end() ? std::string() : it->second;
}

bool ExternalHost::Live(const Principal& p) {
  auto r = run(p);
  return r && r->isLive() && !r->quarantined();
}

int ExternalHost::State(const Principal& p) {
  auto r = run(p);
  return r ? r->supervisorState() : static_cast<int>(pluginsupervisor::State::kStopped);
}

// The table is keyed by publisher and package together, so a package id alone needs a scan, and
// one usable run is enough.
bool ExternalHost::PackageOn(std::string_view packageID) {
  std::scoped_lock lock(mu_);
  for (const auto& [p, r] : runs_) {
    if (p.PackageID == packageID && !r->quarantined()) return true;
  }
  return false;
}

void ExternalHost::Refresh() {
  std::vector<std::shared_ptr<extRun>> runs;
  {
    std::scoped_lock lock(mu_);
    // The request is noted even if some runs exist already: those are asked now, and Reconcile
    // asks again when it ends so that the later ones are included.
    if (!reconciled_) refreshWaiting_ = true;
    for (const auto& [p, r] : runs_) {
      if (!r->visual) runs.push_back(r);
    }
  }
  for (auto& r : runs) r->demand();
}

std::shared_ptr<doneSignal> ExternalHost::stopAsync() {
  std::call_once(stopOnce_, [this] {
    std::vector<std::shared_ptr<extRun>> runs;
    std::shared_ptr<extPorts> ports;
    {
      std::scoped_lock lock(mu_);
      // Closing and collecting happen under one lock. A run that Apply has entered is in the list,
      // and an Apply that comes later sees closed_ and does not enter one.
      closed_ = true;
      for (auto& [p, r] : runs_) runs.push_back(std::move(r));
      runs_.clear();
      ports = ports_;
    }
    // The task captures the runs, the ports and the signal but not the host, so it can finish
    // after the host is gone.
    diag::StartTask("shell.externalStop", [runs, ports, done = stopDone_] {
      {
        base::TaskGroup group;
        // The stops run side by side, so the wait is about that of the slowest: sixteen stops of
        // 200 ms need roughly 200 ms instead of 3.2 s.
        for (const auto& r : runs) group.Start("shell.externalStopRun", [r] { r->stop(); });
        base::Ignore(group.Wait());
      }
      // The ports close only after the last run has ended, since a run may use them until then.
      // The signal follows, so whoever waits on it finds both done.
      if (ports) ports->close();
      done->close();
    });
  });
  return stopDone_;
}

bool ExternalHost::windowOpen(std::string_view packageID) { return windows_->isOpen(packageID); }

base::Result<void> ExternalHost::PostWindow(std::string_view packageID, bool open) {
  std::vector<std::shared_ptr<extRunWindow>> runs;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [p, r] : runs_) {
      // The run's window side lives as long as the run it belongs to.
      if (p.PackageID == packageID) runs.emplace_back(r, &r->winState);
    }
  }
  // Called without mu_. The list may be empty, or hold several runs when publishers share a
  // package id; postWindow settles both cases.
  return postWindow(*windows_, std::string(packageID), open, runs);
}

std::optional<ExtWindow> ExternalHost::Window(std::string_view packageID) {
  std::scoped_lock lock(mu_);
  for (const auto& [p, r] : runs_) {
    if (p.PackageID == packageID && r->window) return r->win;
  }
  return std::nullopt;
}

std::vector<ExtWindow> ExternalHost::WindowItems() {
  std::vector<ExtWindow> out;
  // The views point into the keys of runs_, which stay in place because mu_ is held until the
  // return.
  std::set<std::string_view> seen;
  std::scoped_lock lock(mu_);
  for (const auto& [p, r] : runs_) {
    // The id is marked as seen only after the other two tests, so a quarantined run does not hide
    // a usable run with the same package id.
    if (!r->window || r->quarantined() || !seen.insert(p.PackageID).second) continue;
    out.push_back(r->win);
  }
  return out;
}

}  // namespace sonavel::shell
