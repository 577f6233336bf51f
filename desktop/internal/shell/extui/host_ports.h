// What the plugin windows and the visualizer need of the external plugin
// host: the interfaces the host implements, so the window side builds and
// tests without it.
//
//   class ExternalHost : public shell::extWindowHost, public shell::visualHost, ... {};
//   shell::extWindows wins(host, cfg);       // the plugin windows
//   shell::visualizer viz({.Host = &host});  // the visualizer controller
//
// Errors are the router's wire errors pluginrouter::Error {Code, Rule}.
//
// Threads: the host takes its own lock in each call and calls back (hooks,
// sinks) only after releasing it; callers hold none of their locks except
// where the visualizer's notes say so (its lock before the host's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pluginrouter/router.h"
#include "pluginruntime/visual.h"
#include "shell/extui/ext_ui.h"
#include "shell/extui/host_types.h"
#include "shell/extui/window_requests.h"

namespace sonavel::shell {

// The plugin host as the plugin windows use it.
class extWindowHost {
 public:
  virtual ~extWindowHost() = default;
  // A run of the package exists and is not quarantined.
  virtual bool PackageOn(const std::string& pkg) = 0;
  // Tells the plugin its window opened or closed; "dependency_unavailable"
  // when no run of the package exists.
  virtual base::Result<void> PostWindow(const std::string& pkg, bool open) = 0;
  // Delivers a user action; the host checks it against the view. The value
  // is its JSON text ("" for none, see actionValueJSON).
  virtual base::Result<void> UIAction(std::string_view pkg, std::string_view view, uint64_t epoch,
                                      uint64_t rev, std::string_view target,
                                      std::string_view action, std::string_view value) = 0;
  // Every view any running plugin publishes.
  virtual std::vector<ExtView> Views() = 0;
  // The window declaration of the package's run.
  virtual std::optional<ExtWindow> Window(const std::string& pkg) = 0;
  // One declaration per package whose run declares a window and is not
  // quarantined, in no fixed order.
  virtual std::vector<ExtWindow> WindowItems() = 0;
};

// A visualRouter that is the router itself.
class routerVisual final : public visualRouter {
 public:
  explicit routerVisual(std::shared_ptr<pluginrouter::Router> r) : r_(std::move(r)) {}
  base::Result<void> BeginVisual() override { return r_->BeginVisual(); }
  void EndVisual() override { r_->EndVisual(); }
  base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame f) override {
    return r_->InvokeVisual(std::move(f));
  }
  base::Result<void> RetryVisual() override { return r_->RetryVisual(); }
  int VisualRate() const override { return r_->VisualRate(); }

 private:
  std::shared_ptr<pluginrouter::Router> r_;
};

// The plugin host as the visualizer controller uses it.
class visualHost {
 public:
  virtual ~visualHost() = default;
  // Switches the plugin off in the plugin manager.
  virtual base::Result<void> DisableVisual(const std::string& pkg) = 0;
  virtual void SetVisualProvider(const std::string& pkg, const std::string& provider) = 0;
  // Running, not quarantined visualizer packages, sorted, once each.
  virtual std::vector<std::string> VisualPackages() = 0;
  // The providers in declaration order; none without a visual run.
  virtual std::optional<std::vector<std::string>> VisualProviders(const std::string& pkg) = 0;
  // None without a visual run or when it is quarantined; else the run is
  // demanded too.
  virtual std::shared_ptr<visualRouter> VisualRouter(const std::string& pkg) = 0;
};
// Optional on a visualHost: lifts a run's quarantine and starts it again.
class visualRetryHelper {
 public:
  virtual ~visualRetryHelper() = default;
  virtual void RetryVisualHelper(const std::string& pkg) = 0;
};

// Where the host hands visual outcomes (from router tasks).
using visualSinkFunc =
    std::function<void(const std::string& pkg, const pluginrouter::VisualOutcome&)>;

}  // namespace sonavel::shell
