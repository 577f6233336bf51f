// The desktop's side of the windows of sandboxed plugins: the controllers
// are made once the built-in plugins run, and the panel's visualizer item
// follows the visualizer's availability.
#include "shell/desktop.h"
#include "shell/panel_commands.h"

namespace sonavel::shell {

void Desktop::wireExtPlugins() {
  extDesktop& ed = *o_.extPlugins;
  // Start-up made the plugin side before the application object existed.
  ed.bindDesktop({.App = fw_.get(),
                  .MenuRefresh = [this] { post([this] { rebuildMenu(); }); },
                  .Quitting = [this] { return quitting_.load(); },
                  .Settings = shell_.Store,
                  .Generation = [this] { return app_.Model().Playback.Gen; },
                  .Analysis = [this]() -> analysisFeed* {
                    return o_.plugins ? o_.plugins->analysis() : nullptr;
                  },
                  .System = o_.system,
                  .Locale = [this] { return life_->ShownLocale(); },
                  // A picture in picture's close waits on the application.
                  .StartTask =
                      [this](std::string name, std::function<void()> fn) {
                        tasks_.Start(std::move(name), std::move(fn));
                      }});
  ed.prepareVisualizer();
  ed.prepareExtWindows();
  if (auto* pc = dynamic_cast<PanelCommands*>(o_.panelCommands)) {
    pc->visualizerAvailable = [&ed] { return ed.VisualizerAvailable(); };
    pc->openVisualizer = [&ed] { ed.OpenVisualizer(); };
  }
}

}  // namespace sonavel::shell
