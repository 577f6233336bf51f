// The built-in plugin "sonavel.diagnostics": the group widgets of the
// privacy settings section and the system check card, and two data keys
// telling whether they are available: both true exactly while the plugin
// runs.
//
//   diagnostics::Plugin diag;
//   registry.Register({diagnostics::Descriptor()});
//   registry.SetLifecycle("sonavel.diagnostics", diag.Lifecycle());
//   values.merge(diag.Values());
//
// Threads: every operation may be called from any thread; one mutex guards
// the running flag.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::diagnostics {

// "sonavel.diagnostics": the widgets "sonavel.diagnostics.privacy" and
// "sonavel.diagnostics.systemCheck" and the Boolean data keys
// "diagnostics.privacySection" and "diagnostics.systemCheckCard".
pluginhost::Plugin Descriptor();

class Plugin {
 public:
  Plugin() = default;  // not running

  // {Start, no Ready, Stop}; both succeed.
  pluginhost::Lifecycle Lifecycle();
  base::Result<void> Start(const base::Context& ctx);
  base::Result<void> Stop(const base::Context& ctx);
  // Both keys, true while running.
  pluginhost::ValueMap Values();

 private:
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
};

}  // namespace sonavel::plugins::diagnostics
