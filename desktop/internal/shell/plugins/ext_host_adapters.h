// The external plugin host joined to the plugin windows and the visualizer:
// the host seen as the windows' extWindowHost and the visualizer's
// visualHost, the plugin UI data its ports build, and the desktop side of
// both made over one host.
//
//   auto host = shell::NewExternalHost(pm, {..., .UIData = shell::newExtUIData});
//   auto ed = shell::newExtDesktop(*host, {.App = app, .MenuRefresh = ...,
//                                          .Settings = store, .System = sys});
//   desktopOptions.extPlugins = ed;   // the windows open on the host's runs
//
// Threads: the adapters forward to the host, which takes its own lock.
#pragma once

#include <functional>
#include <memory>

#include "shell/plugins/ext_desktop.h"
#include "shell/exthost/host.h"
#include "shell/extui/host_ports.h"

namespace sonavel::shell {

// The plugin UI data store for ExternalHostConfig::UIData: `changed` runs
// after published values change.
std::shared_ptr<extUIData> newExtUIData(std::function<void()> changed);

// The host as the plugin windows use it. Views come from the host's UI
// data (none without ports or with a store of another kind).
std::unique_ptr<extWindowHost> extWindowHostOf(std::shared_ptr<ExternalHost> host);
// The host as the visualizer uses it (with the retry of a quarantined run).
std::unique_ptr<visualHost> visualHostOf(std::shared_ptr<ExternalHost> host);

// The plugin windows and the visualizer over `host`: `p`'s Windows,
// Visuals and the three host hooks are set here (given ones are replaced);
// the adapters live as long as the result.
std::shared_ptr<extDesktop> newExtDesktop(std::shared_ptr<ExternalHost> host, extDesktopPorts p);

}  // namespace sonavel::shell
