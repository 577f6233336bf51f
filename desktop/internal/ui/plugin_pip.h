// The picture-in-picture window of a plugin window: only the picture, a top
// bar with a drag grip and two buttons that bring the video back, and a
// bottom bar with previous, play, next and a seek slider. It draws through
// its own `PluginWindow` (same model function, command object and video
// controller as the plugin window, its own bar state), so playback goes on
// unchanged when the video moves between the two windows.
//
//   ui::PluginWindow pw(model, &ext, &video);      // the window's second instance
//   ui::PluginPiP pip(&pw, model);
//   pipWindow.SetView([&](tk::Ctx& c) { pip.View(c); });
//
// Pressing the picture and moving it 4 units or more (Manhattan) moves the
// window by the pointer's motion (`MoveVideoPiP`); a shorter press is a
// click, which toggles playback. Escape, a double-click on the picture or
// the grip, and both top buttons go back to the plugin window (at most one
// `ToggleVideoPiP` per frame).
//
// Thread safety: UI thread only.
#pragma once

#include <functional>

#include "framework/ui/ctx.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {

class PluginPiP {
 public:
  PluginPiP(PluginWindow* win, std::function<PluginWindowModel()> model)
      : win(win), model(std::move(model)) {}

  void View(tk::Ctx& c);

  PluginWindow* win;
  std::function<PluginWindowModel()> model;
  bool pressed = false;
  bool dragging = false;
  float anchorX = 0, anchorY = 0;
  float lastX = 0, lastY = 0;

 private:
  void stage(tk::Ctx& c, const strs& s, float k, const PluginView& v, const PluginVideoState& st);
  void drag(tk::Ctx& c, tk::El pic, const PluginView& v);
  void topBar(tk::Ctx& c, const strs& s, float k, const barState& b);
  void bottomBar(tk::Ctx& c, const strs& s, float k, const PluginView& v,
                 const PluginVideoState& st, const barState& b);
  void back();
  bool backDone_ = false;
  std::string pkg_;
};

}  // namespace sonavel::ui
