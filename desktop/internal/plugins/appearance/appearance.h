// The built-in plugin "sonavel.appearance": three commands through which a
// skin opens and closes windows and stores its own settings in the shell,
// and the group widgets of the current panel, the package manager and the
// layout editor.
//
//   registry.Register({appearance::Descriptor([&] { return shell.AppearanceHost(); })});
//
// Every command first looks the host up: while the plugin is stopped (its
// Stop hook ran) or the host function gives no host, the command fails with
// "appearance host unavailable" and nothing else happens. "settings.setOwn"
// always stores under the package that invoked it, whatever key it names.
//
// Threads: commands run on the router caller's thread; the stopped flag is
// atomic, written by the hooks. The host does its own locking.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pluginhost/plugin.h"

namespace sonavel::plugins::appearance {

// The shell's window and settings host.
class Host {
 public:
  virtual ~Host() = default;
  virtual void CloseWindow(std::string_view windowID) = 0;
  virtual void OpenWindow(std::string_view windowID) = 0;
  virtual void SetOwnSetting(std::string_view ownerPackageID, std::string_view key,
                             const pluginhost::Value& value) = 0;
};

// The current host, or null while there is none.
using HostFunc = std::function<std::shared_ptr<Host>()>;

// "sonavel.appearance": the commands "window.open", "window.close"
// ("windows.open") and "settings.setOwn" ("settings.own"), three group
// widgets, and Start and Stop hooks over a stopped flag of this descriptor
// alone.
pluginhost::Plugin Descriptor(HostFunc host);

}  // namespace sonavel::plugins::appearance
