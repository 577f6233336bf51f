// The system-check card and the text button: the card turns the model's
// system findings that need attention into entries with install hints per
// system (from the shell's SystemHints hook), a copyable command and the
// footer's "Later" and "Check again"; `sysIssues`, `sysCard` and `sysItem`
// are methods of Panel (panel.h). `textButton` is the generic text button of
// every screen.
//
//   if (ui::textButton(c, "Save", /*primary=*/true, pal, "save").Clicked()) Save();
//
// UI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/model.h"
#include "framework/ui/ctx.h"
#include "ui/commands.h"
#include "ui/palette.h"

namespace sonavel::ui {

// One install hint for one system.
struct SystemHint {
  std::string System;   // the system's display name
  std::string Command;  // install command; may be empty
  std::string Text;     // instruction; may be empty
  bool NeedsRestart = false;
};

// One card entry.
struct sysIssue {
  app::SystemFinding finding;
  std::vector<SystemHint> hints;
  int pick = -1;  // the chosen hint, -1 without hints
};

// The eight command prefixes ("sudo ", "dism ", "apt ", "dnf ", "pacman ",
// "zypper ", "flatpak ", "brew "): a hint starting with one is a command.
bool isCommand(std::string_view hint);

// A text button 26 × text scale high; primary: Accent (88 % while hovered)
// with AccentText, else Field (Press while hovered) with Text. `key` is its
// element key (its hover is asked while it is built, so the key is given
// here; empty: the position's derived key).
framework::ui::El textButton(framework::ui::Ctx& c, std::string_view label, bool primary,
                             const Palette& p, std::string_view key = {});

}  // namespace sonavel::ui
