// The documentation window of an installed plugin: headings, paragraphs
// and lists with bold, code and link runs, and the package's online
// documentation address. No address opens directly: a link or the online
// button first opens a confirmation panel showing the site name and the
// full address (flagging "xn--" names), and the address goes to the system
// browser only after the user confirms and only when `docAddressOK` accepts
// it.
//
//   ui::PluginDocs docs([&] { return stored; }, &docsCmds, opener.get());
//   docs.Reset();                                  // each time it is shown for a plugin
//   window.SetView([&](tk::Ctx& c) { docs.View(c); });
//
// Thread safety: UI thread only.
#pragma once

#include <functional>
#include <string>

#include "framework/links/links.h"
#include "framework/ui/ctx.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

using PluginDocsModel = shell::PluginDocsModel;
using DocBlock = shell::DocBlock;
using DocSpan = shell::DocSpan;

class PluginDocsCommands {
 public:
  virtual ~PluginDocsCommands() = default;
  // Hides the documentation window.
  virtual void Close() = 0;
};

class PluginDocs {
 public:
  PluginDocs(std::function<PluginDocsModel()> model, PluginDocsCommands* cmd,
             framework::links::Opener* links)
      : model(std::move(model)), cmd(cmd), links(links) {}

  void View(tk::Ctx& c);
  // Forgets a pending confirmation.
  void Reset() { pending.clear(); }

  std::function<PluginDocsModel()> model;
  PluginDocsCommands* cmd;
  framework::links::Opener* links;  // the system browser; null opens nothing
  std::string pending;              // the address waiting for confirmation

 private:
  void body(tk::Ctx& c, const strs& s, float k, const PluginDocsModel& m, const Palette& pal);
  void inlines(tk::Ctx& c, const std::string& key, const std::vector<DocSpan>& spans,
               const Palette& pal);
  void confirm(tk::Ctx& c, const strs& s, float k, const Palette& pal);
};

}  // namespace sonavel::ui
