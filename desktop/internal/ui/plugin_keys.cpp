// The arrow-key seeking of the plugin window and its picture-in-picture
// window.
#include "ui/plugin_window.h"

namespace sonavel::ui {

void PluginWindow::seekKeys(tk::Ctx& c) {
  if (video == nullptr || editor.textFocus || chrome.focus) return;
  PluginVideoState st = video->State();
  if (!st.Open || st.Failed) return;
  VideoDuration by{};
  if (c.KeyPressed(tk::key::Left)) {
    by = -std::chrono::seconds(5);
  } else if (c.KeyPressed(tk::key::Right)) {
    by = std::chrono::seconds(5);
  } else {
    return;
  }
  video->SeekBy(by);
  chrome.keyAt = c.Now();
  c.RequestFrame();
}

}  // namespace sonavel::ui
