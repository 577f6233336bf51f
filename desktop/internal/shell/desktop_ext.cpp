// The desktop's side of the windows of sandboxed plugins: the controllers
// are made once the built-in plugins run, and the panel's visualizer item
// follows the visualizer's availability.
#include "shell/desktop.h"
#include "shell/panel_commands.h"

namespace sonavel::shell {

void Desktop::wireExtPlugins() {
  extDesktop& ed = *o_.extPlugins;
  ed.prepareVisualizer();
  ed.prepareExtWindows();
  if (auto* pc = dynamic_cast<PanelCommands*>(o_.panelCommands)) {
    pc->visualizerAvailable = [&ed] { return ed.VisualizerAvailable(); };
    pc->openVisualizer = [&ed] { ed.OpenVisualizer(); };
  }
}

}  // namespace sonavel::shell
