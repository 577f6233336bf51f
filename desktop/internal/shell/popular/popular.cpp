/*
 * Chooses, at every call, who supplies the popular stations: the WASM runner while it is active,
 * otherwise the built-in plugin if the registry route is on, otherwise nobody. The adapter holds a
 * small switch object that asks popular() for each read, so a change of provider needs no
 * rewiring. A runner that gives up calls failoverDiscover, which starts the built-in plugin and
 * then triggers a refresh and a wake. Wiring and lifecycle hooks keep a plain pointer to
 * PopularWiring, so it must outlive them.
 */
#include "shell/popular/popular.h"

#include <utility>

#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::shell {

namespace {

// Forwards each call unchanged and shares ownership, so the plugin lives at least as long as this
// source.
class discoverPluginSource final : public builtInDiscover {
 public:
  explicit discoverPluginSource(std::shared_ptr<plugins::discover::Plugin> p) : p_(std::move(p)) {}
  void Refresh() override { p_->Refresh(); }
  base::Result<void> SetLocale(std::string_view country, std::string_view language) override {
    return p_->SetLocale(country, language);
  }
  void SettingsChanged() override { p_->SettingsChanged(); }
  pluginhost::ValueMap Values() override { return p_->Values(); }
  base::Result<void> Start(const base::Context& ctx) override { return p_->Start(ctx); }
  base::Result<void> Stop(const base::Context& ctx) override { return p_->Stop(ctx); }

 private:
  const std::shared_ptr<plugins::discover::Plugin> p_;
};

// The adapter's discover source: whatever provider is active at each call.
class popularSwitch final : public composition::Discover {
 public:
  explicit popularSwitch(PopularWiring* s) : s_(s) {}
  pluginhost::ValueMap Values() override {
    popularSource* p = s_->popular();
    return p != nullptr ? p->Values() : pluginhost::ValueMap{};
  }

 private:
  PopularWiring* const s_;
};

}  // namespace

std::shared_ptr<builtInDiscover> DiscoverPluginSource(
    std::shared_ptr<plugins::discover::Plugin> p) {
  if (!p) return nullptr;
  return std::make_shared<discoverPluginSource>(std::move(p));
}

PopularWiring::PopularWiring(PopularConfig cfg) : cfg_(std::move(cfg)) {}

builtInDiscover* PopularWiring::discoverPlugin() {
  // The route is asked each time, so the answer can change between calls.
  if (!cfg_.Discover || !cfg_.RegistryRoute || !cfg_.RegistryRoute()) return nullptr;
  return cfg_.Discover.get();
}

// Hands out a copy made under the lock, so the caller can use the runner after the lock is
// released.
std::shared_ptr<wasmDiscover> PopularWiring::wasm() const {
  std::scoped_lock lock(mu_);
  return wasm_;
}

popularSource* PopularWiring::popular() {
  // The plain pointer stays valid after w is gone because wasm_ keeps its own reference.
  if (auto w = wasm(); w && w->Active()) return w.get();
  return discoverPlugin();
}

void PopularWiring::popularSettingsChanged() {
  if (popularSource* p = popular()) p->SettingsChanged();
}

void PopularWiring::wireDiscover(
    composition::Adapter& adapter,
    const std::function<void(std::function<void()>)>& setSettingsHook) {
  if (discoverPlugin() == nullptr) return;
  adapter.SetDiscover(std::make_shared<popularSwitch>(this));
  if (setSettingsHook) setSettingsHook([this] { popularSettingsChanged(); });
}

void PopularWiring::prepareWasm() {
  if (!cfg_.WasmConfigured || discoverPlugin() == nullptr || wasm() || !cfg_.NewWasm) return;
  // Called without mu_, which is not recursive, so code run by the factory may itself ask for the
  // runner.
  auto made = cfg_.NewWasm([this] { failoverDiscover(); });
  if (!made) {
    diag::Event e =
        diag::Fault({.Code = "internal", .Kind = "wasm-config", .Component = "plugin.shell"});
    if (cfg_.Emit) {
      cfg_.Emit(std::move(e));
    } else {
      diag::Emit(std::move(e));
    }
    // wasm_ stays null, so the built-in plugin goes on serving and a later call tries again.
    return;
  }
  std::scoped_lock lock(mu_);
  wasm_ = std::move(*made);
}

void PopularWiring::failoverDiscover() {
  if (builtInDiscover* d = discoverPlugin()) {
    // A failed start is ignored; the refresh and the wake below still happen.
    base::Ignore(d->Start(base::Context::Background()));
  }
  if (cfg_.Refresh) cfg_.Refresh();
  if (cfg_.Wake) cfg_.Wake();
}

base::Result<void> PopularWiring::discoverHooks(composition::Adapter& adapter) {
  // Looks at the plugin itself, not at the route, so the hooks are set even while the registry
  // route is off.
  if (!cfg_.Discover) return {};
  pluginhost::Lifecycle hooks;
  hooks.Start = [this](const base::Context& ctx) -> base::Result<void> {
    // The runner serves while it is active; the plugin starts on failover.
    if (auto w = wasm(); w && w->Active()) return {};
    return cfg_.Discover->Start(ctx);
  };
  hooks.Stop = [d = cfg_.Discover](const base::Context& ctx) { return d->Stop(ctx); };
  return adapter.SetLifecycle("sonavel.discover", std::move(hooks));
}

std::function<pluginhost::Snapshot()> PopularWiring::popularSnapshot() {
  // An empty function tells popularBlock to use the model's own block.
  if (discoverPlugin() == nullptr || !cfg_.Adapter) return {};
  composition::Adapter* a = cfg_.Adapter();
  if (a == nullptr) return {};
  return [a] { return a->Snapshot(); };
}

app::PopularBlock PopularWiring::popularBlock(const app::Model& m) {
  auto snap = popularSnapshot();
  if (snap && cfg_.BlockFrom) return cfg_.BlockFrom(snap(), m);
  return m.Popular;
}

}  // namespace sonavel::shell
