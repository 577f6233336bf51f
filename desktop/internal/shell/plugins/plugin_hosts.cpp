// The plugin engine's side of the runtime hosts: the external plugins'
// ports, their values in the data snapshot, the start with the plugins and
// the stop within the quit's deadline.
#include "diag/log.h"
#include "shell/composition/app_bridge.h"
#include "shell/core/fault.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/wasmdiscover/runner.h"

namespace sonavel::shell {

namespace {

// The installed plugins' values and key types for the data snapshot.
class externalValues final : public composition::External, public composition::ExternalTypes {
 public:
  explicit externalValues(std::shared_ptr<ExternalHost> h) : h_(std::move(h)) {}
  pluginhost::ValueMap Values() override { return h_->Values().value_or(pluginhost::ValueMap{}); }
  std::optional<pluginhost::ValueType> KeyType(std::string_view key) override {
    return h_->KeyType(key);
  }

 private:
  std::shared_ptr<ExternalHost> h_;
};

}  // namespace

// The engine's own configuration wins; else what the shell's options set.
std::shared_ptr<ExternalHost> PluginEngine::externalHost() {
  return cfg_.External ? cfg_.External : shell_.extHost;
}

std::shared_ptr<RoleHost> PluginEngine::roleHost() {
  return cfg_.Roles ? cfg_.Roles : shell_.roleHost;
}

void PluginEngine::preparePorts() {
  std::shared_ptr<ExternalHost> ext = externalHost();
  std::optional<ExternalPortSources> sources = cfg_.ExternalPorts;
  if (!sources && shell_.extPorts) sources = *shell_.extPorts;
  if (!ext || !sources) return;
  ExternalPortSources src = *sources;
  if (src.Settings == nullptr || src.Stations == nullptr) {
    auto bridge = composition::NewAppBridge(app_);
    if (src.Settings == nullptr) {
      portSettings_ = bridge->PopularSettings();
      src.Settings = portSettings_.get();
    }
    if (src.Stations == nullptr) {
      portStations_ = bridge->PopularStations();
      src.Stations = portStations_.get();
    }
  }
  // Plugin data or views changed: the panel's refresh throttle and the
  // plugin windows redraw from the next snapshot.
  ext->SetPorts([this] { shell_.Changed(); }, src);
  ext->SetKeyTypesChanged([this] { post([this] { retrySavedSkin(); }); });
}

void PluginEngine::retrySavedSkin() {
  if (!activator_ || !actStore_) return;
  const skin::PlanPtr before = activator_->ActivePlan();
  if (auto r = activator_->RetrySaved(actStore_.get(), cfg_.Packages.get()); !r) {
    fault("pluginload", "internal", r.error());
    return;
  }
  if (activator_->ActivePlan() != before) shell_.Changed();
}

void PluginEngine::startHosts(composition::Adapter& adapter) {
  preparePorts();
  if (auto ext = externalHost()) {
    adapter.SetExternal(std::make_shared<externalValues>(ext));
    ext->Start();
  }
  if (auto roles = roleHost()) roles->Start();
  if (auto* runner = dynamic_cast<wasmRunner*>(popular_->wasm().get())) runner->start();
}

void PluginEngine::stopHosts(const base::Context& ctx) {
  std::vector<std::shared_ptr<doneSignal>> stops;
  if (auto w = std::dynamic_pointer_cast<wasmRunner>(popular_->wasm())) {
    stops.push_back(w->stopAsync());
  }
  if (auto ext = externalHost()) stops.push_back(ext->stopAsync());
  if (auto roles = roleHost()) stops.push_back(roles->stopAsync());
  for (const auto& s : stops) {
    if (!s->wait(ctx)) {
      fault("pluginstop", "internal", {});
      return;
    }
  }
}

}  // namespace sonavel::shell
