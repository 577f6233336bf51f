// The consent window: where the user decides about a signed plugin package
// before it is added or updated, and re-approves the access of an
// installed plugin. It shows the publisher with its key's fingerprint and
// trust, what the plugin asks to do, where it may connect and play video
// from, and what it adds to the desktop; then the progress, success or
// failure of the commit.
//
//   ui::Consent consent([&] { return pm.State(); }, &consentCmds);
//   window.SetView([&](tk::Ctx& c) { consent.View(c); });
//
// The view owns no plugin state: the plugin manager keeps the one open
// review and the view reads a copy of it every frame.
//
// Thread safety: UI thread only.
#pragma once

#include <functional>

#include "framework/ui/ctx.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The review of the plugin manager, as the window reads it.
using ConsentModel = shell::ImportState;
using ConsentPermission = shell::ConsentPermission;
using PluginMedia = shell::PluginMedia;

class ConsentCommands {
 public:
  virtual ~ConsentCommands() = default;
  // Starts the commit of the open review in the background.
  virtual void Allow() = 0;
  // Drops the open review and hides the window.
  virtual void Cancel() = 0;
};

class Consent {
 public:
  Consent(std::function<ConsentModel()> model, ConsentCommands* cmd)
      : model(std::move(model)), cmd(cmd) {}

  void View(tk::Ctx& c);

  std::function<ConsentModel()> model;
  ConsentCommands* cmd;

 private:
  void body(tk::Ctx& c, const strs& s, float k, const ConsentModel& m, const Palette& pal);
  void review(tk::Ctx& c, const strs& s, float k, const ConsentModel& m, const Palette& pal);
  void buttons(tk::Ctx& c, const strs& s, const ConsentModel& m, const Palette& pal);
};

// The window's title for a review.
std::string consentTitle(const ConsentModel& m, const strs& s);

}  // namespace sonavel::ui
