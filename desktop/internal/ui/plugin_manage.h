// The installed-plugins page of the settings window ("plugins" section):
// the add button, the UI skin block, one card per installed plugin with
// its state, access and actions (turn on or off, try again, review or
// revoke access, documentation, remove with an inline confirmation), the
// plugin panels (views published by plugins without a window of their
// own), and the trusted publisher keys, each of which can be dropped after
// a confirmation.
//
//   ui::Plugins plugins([&] { return shellPluginsModel(); }, &pluginsCmds);
//   plugins.Body(c, s, k, pal);                    // the settings window's section
//
// Optional capabilities of the command object (dynamic_cast): SkinCommands
// (the skin block), PluginDocsOpener ("Documentation" buttons) and
// PluginViewCommands (actions of the plugin panels).
//
// Thread safety: UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/ui/ctx.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "ui/focus_handover.h"
#include "ui/palette.h"
#include "ui/plugin_views.h"
#include "ui/texts.h"

namespace sonavel::ui {

using PluginRef = shell::PluginRef;
using PluginRow = shell::PluginRow;
using PluginPublisher = shell::PluginPublisher;

struct PluginsModel {
  std::vector<PluginRow> Rows;              // by package identifier
  std::vector<PluginPublisher> Publishers;  // the user's key store order
  std::vector<PluginView> Views;            // for the plugin panels
};

class PluginsCommands {
 public:
  virtual ~PluginsCommands() = default;
  virtual void Import() = 0;
  virtual void Remove(const PluginRef& ref) = 0;
  virtual void Retry(const PluginRef& ref) = 0;
  virtual void ReviewAccess(const PluginRef& ref) = 0;
  virtual void Revoke(const PluginRef& ref) = 0;
  virtual void SetEnabled(const PluginRef& ref, bool on) = 0;
  virtual void StopTrusting(const std::string& keyID) = 0;
};
class SkinCommands {
 public:
  virtual ~SkinCommands() = default;
  virtual void DefaultSkin() = 0;
  virtual void InstallSkin() = 0;
};
class PluginDocsOpener {
 public:
  virtual ~PluginDocsOpener() = default;
  virtual void OpenDocumentation(const PluginRef& ref) = 0;
};

class Plugins {
 public:
  Plugins(std::function<PluginsModel()> model, PluginsCommands* cmd)
      : model(std::move(model)), cmd(cmd) {}

  // Draws the page (the settings window's palette and text scale).
  void Body(tk::Ctx& c, const strs& s, float k, const Palette& pal);
  // The "Plugin panels" section; nothing without a panel view.
  void views(tk::Ctx& c, const strs& s, float k, const PluginsModel& m, const Palette& pal);

  std::function<PluginsModel()> model;
  PluginsCommands* cmd;
  std::optional<PluginRef> confirmRemove;
  std::string confirmKey;
  viewEditor editor;

 private:
  void row(tk::Ctx& c, const strs& s, float k, const PluginRow& r, const Palette& pal);
  void access(tk::Ctx& c, const strs& s, float k, const PluginRow& r, const Palette& pal);
  void actions(tk::Ctx& c, const strs& s, const PluginRow& r, const Palette& pal);
  void publishers(tk::Ctx& c, const strs& s, float k, const PluginsModel& m, const Palette& pal);
  // The focus as a removal or a publisher question opens and closes.
  void questionsFocus(tk::Ctx& c, const PluginsModel& m);

  focusHandOver removeFocus_, trustFocus_;
};

}  // namespace sonavel::ui
