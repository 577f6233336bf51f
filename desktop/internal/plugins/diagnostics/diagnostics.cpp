/*
 * Declares the diagnostics plugin and reports its two flags as true just while it runs. Start and
 * Stop, reached through the hooks of Lifecycle, set running_ under mu_. Values reads it under the
 * same lock, so both flags agree in each result.
 */
#include "plugins/diagnostics/diagnostics.h"

namespace sonavel::plugins::diagnostics {

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.diagnostics", .Version = "1.0.0", .Active = true};
  p.Data = {{.ID = "diagnostics.privacySection", .Type = pluginhost::ValueBool},
            {.ID = "diagnostics.systemCheckCard", .Type = pluginhost::ValueBool}};
  p.Widgets = pluginhost::GroupWidgets("sonavel.diagnostics.", {"privacy", "systemCheck"});
  return p;
}

pluginhost::Lifecycle Plugin::Lifecycle() {
  // The hooks hold a bare pointer to this plugin, so it must outlive them.
  return {.Start = [this](const base::Context& ctx) { return Start(ctx); },
          .Stop = [this](const base::Context& ctx) { return Stop(ctx); }};
}

base::Result<void> Plugin::Start(const base::Context&) {
  std::scoped_lock lock(mu_);
  running_ = true;
  return base::Ok();
}

base::Result<void> Plugin::Stop(const base::Context&) {
  std::scoped_lock lock(mu_);
  running_ = false;
  return base::Ok();
}

pluginhost::ValueMap Plugin::Values() {
  std::scoped_lock lock(mu_);
  return {{"diagnostics.privacySection", pluginhost::BoolValue(running_)},
          {"diagnostics.systemCheckCard", pluginhost::BoolValue(running_)}};
}

}  // namespace sonavel::plugins::diagnostics
