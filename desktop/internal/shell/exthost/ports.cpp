// The plugin ports of external plugins, the published values and the user
// actions that go back to a plugin; the visual providers.
#include "diag/log.h"
#include "shell/exthost/run.h"

namespace sonavel::shell {

// Builds the ports that the host's runs share, and carries published values, user actions and
// visual calls between the host's callers and its runs. SetPorts makes the ports once and links
// their change notices to uiDataHook_ and keyTypesHook_. The visual calls look a run up by package
// id through visualRun, then act on it or hand out a routerView that keeps it alive. Hooks and
// sinks are copied under mu_ and called after it is released, so they can call back into the host.
std::shared_ptr<extPorts> newExtPorts(
    std::function<void()> changed, std::function<void(diag::Event)> emit,
    const ExternalPortSources& src,
    const std::function<std::shared_ptr<extUIData>(std::function<void()>)>& uiData) {
  auto ports = std::make_shared<extPorts>();
  // geo is built on *loc and cat on a bare pointer to stationUI, so loc and stationUI must come
  // first. extPorts declares them in the same order, which destroys each after the one built on
  // it.
  ports->loc = std::make_unique<wasmLocale>(src.Facts, src.Settings, src.Now);
  ports->loc->refresh(true);
  if (uiData) ports->ui = uiData(changed);
  ports->geo = std::make_unique<wasmGeo>(*ports->loc, src.Settings, src.Client, src.Online, src.Now,
                                         std::function<void()>{});
  ports->stationUI = std::make_unique<wasmUI>(src.Stations, std::function<void()>{});
  ports->cat = std::make_unique<wasmCatalog>(src.Query, src.Stations, ports->stationUI.get(),
                                             std::move(emit), src.CatalogRevision);
  return ports;
}

void ExternalHost::SetPorts(std::function<void()> changed, ExternalPortSources sources) {
  std::shared_ptr<extUIData> ui;
  {
    std::scoped_lock lock(mu_);
    if (closed_ || ports_) return;
    // Weak, because the host owns the ports and the ports are given this callback: a strong
    // pointer could close a cycle that keeps the host alive.
    std::weak_ptr<ExternalHost> weak = weak_from_this();
    // The plugin windows follow published values too (their hook may come
    // after the ports).
    auto relay = [weak, changed = std::move(changed)] {
      if (changed) changed();
      if (auto h = weak.lock()) h->uiDataChanged();
    };
    ports_ = newExtPorts(std::move(relay), emit_, sources, cfg_.UIData);
    ui = ports_->ui;
  }
  if (ui) {
    std::weak_ptr<ExternalHost> weak = weak_from_this();
    ui->setOnKnown([weak] {
      if (auto h = weak.lock()) h->keyTypesChanged();
    });
  }
}

void ExternalHost::SetKeyTypesChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  keyTypesHook_ = std::move(fn);
}

// The relay made in SetPorts looks the hook up at each change, so a hook set later works from then
// on. Earlier changes are not replayed to it.
void ExternalHost::SetUIDataChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  uiDataHook_ = std::move(fn);
}

void ExternalHost::uiDataChanged() {
  std::function<void()> fn;
  {
    std::scoped_lock lock(mu_);
    fn = uiDataHook_;
  }
  if (fn) fn();
}

void ExternalHost::keyTypesChanged() {
  std::function<void()> fn;
  {
    std::scoped_lock lock(mu_);
    fn = keyTypesHook_;
  }
  if (fn) fn();
}

std::shared_ptr<extUIData> ExternalHost::UIData() {
  std::scoped_lock lock(mu_);
  return ports_ ? ports_->ui : nullptr;
}

std::optional<pluginhost::ValueMap> ExternalHost::Values() {
  auto ui = UIData();
  if (!ui) return std::nullopt;
  return ui->Values();
}

std::optional<pluginhost::ValueType> ExternalHost::KeyType(std::string_view key) {
  auto ui = UIData();
  if (!ui) return std::nullopt;
  return ui->KeyType(key);
}

base::Result<void> ExternalHost::UIAction(std::string_view packageID, std::string_view key,
                                          uint64_t epoch, uint64_t revision,
                                          std::string_view target, std::string_view action,
                                          std::string_view value) {
  std::shared_ptr<extRun> found;
  std::shared_ptr<extUIData> ui;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [p, r] : runs_) {
      if (p.PackageID != packageID) continue;
      // Runs are kept per principal, which also holds a publisher key, so two publishers can each
      // have a run under one package id. The action names only the id, so two matches are refused
      // rather than sent to either.
      if (found) return pluginrouter::Refusal("invalid_output", "ui");
      found = r;
    }
    if (ports_) ui = ports_->ui;
  }
  // demand only queues a start and does not wait for it. An action for a lazy run whose process
  // was released is refused below unless the run gets live in time; a later one can then succeed.
  if (found) found->demand();
  // Quarantine does not clear the live flag, so both are tested.
  if (ui && found && found->isLive() && !found->quarantined()) {
    SONAVEL_ASSIGN_OR_RETURN(std::string body,
                             ui->Action(found->p, key, epoch, revision, target, action, value));
    return found->post(body);
  }
  return pluginrouter::Refusal("dependency_unavailable", "ui");
}

// ---- visual providers ----

namespace {

// The controller's router of one package; in lazy mode every frame first
// demands the run, whose process may have been released while idle.
class routerView final : public visualRouter {
 public:
  routerView(std::shared_ptr<extRun> r, bool demand) : r_(std::move(r)), demand_(demand) {}
  base::Result<void> BeginVisual() override { return r_->router()->BeginVisual(); }
  void EndVisual() override { r_->router()->EndVisual(); }
  base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame frame) override {
    if (demand_) r_->demand();
    return r_->router()->InvokeVisual(std::move(frame));
  }
  base::Result<void> RetryVisual() override { return r_->router()->RetryVisual(); }
  int VisualRate() const override { return r_->router()->VisualRate(); }

 private:
  std::shared_ptr<extRun> r_;  // keeps the run (and its router) alive
  const bool demand_;
};

}  // namespace

void ExternalHost::SetVisualSink(VisualSink sink) {
  std::scoped_lock lock(mu_);
  visualSink_ = std::move(sink);
}

void ExternalHost::SetVisualChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  visualHook_ = std::move(fn);
}

void ExternalHost::SetPackagesChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  packagesHook_ = std::move(fn);
}

// A run calls this when it is quarantined, once for its window and once for its visual. A package
// with both runs the hooks twice, so they must bear repeats.
void ExternalHost::visualChanged() {
  std::function<void()> v, pk;
  {
    std::scoped_lock lock(mu_);
    v = visualHook_;
    pk = packagesHook_;
  }
  if (v) v();
  if (pk) pk();
}

void ExternalHost::deliverVisual(const std::string& pkg, const pluginrouter::VisualOutcome& o) {
  VisualSink sink;
  {
    std::scoped_lock lock(mu_);
    sink = visualSink_;
  }
  if (sink) sink(pkg, o);
}

// Returns quarantined runs too, since RetryVisualHelper and DisableVisual must reach them.
// VisualRouter tests for quarantine itself.
std::shared_ptr<extRun> ExternalHost::visualRun(std::string_view packageID) {
  std::scoped_lock lock(mu_);
  for (const auto& [p, r] : runs_) {
    if (p.PackageID == packageID && r->visual) return r;
  }
  return nullptr;
}

std::vector<std::string> ExternalHost::VisualPackages() {
  // The set sorts the ids and folds the runs of two publishers under one package id into one
  // entry.
  std::set<std::string> out;
  std::scoped_lock lock(mu_);
  for (const auto& [p, r] : runs_) {
    if (r->visual && !r->quarantined()) out.insert(p.PackageID);
  }
  return {out.begin(), out.end()};
}

std::optional<std::vector<std::string>> ExternalHost::VisualProviders(std::string_view packageID) {
  auto r = visualRun(packageID);
  if (!r) return std::nullopt;
  return r->providers;
}

void ExternalHost::SetVisualProvider(std::string_view packageID, std::string_view providerID) {
  if (auto r = visualRun(packageID)) r->setStyle(providerID);
}

std::shared_ptr<visualRouter> ExternalHost::VisualRouter(std::string_view packageID) {
  auto r = visualRun(packageID);
  if (!r || r->quarantined()) return nullptr;
  r->demand();
  return std::make_shared<routerView>(r, cfg_.Lazy);
}

void ExternalHost::RetryVisualHelper(std::string_view packageID) {
  if (auto r = visualRun(packageID)) r->retryHelper();
}

base::Result<void> ExternalHost::DisableVisual(std::string_view packageID) {
  auto r = visualRun(packageID);
  // Without a visual run there is nothing to turn off, which counts as success. Otherwise the run
  // supplies the publisher key id that goes with the package id.
  if (!r) return {};
  return m_.SetEnabled(r->p.PublisherKeyID, r->p.PackageID, false);
}

}  // namespace sonavel::shell
