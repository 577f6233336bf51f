// The About window: icon, name and version, the state of update checks with
// "Check for Updates…" and the download action, four links and two
// attribution notes. `aboutContent` is also drawn by the settings window's
// "about" section with that window's palette and command object.
//
//   ui::About about([&] { return shell.AboutSnapshot(); });
//   about.WithCommands(&settingsCmds);      // offers aboutUpdates and aboutLinks
//   window.SetView([&](tk::Ctx& c) { about.View(c); });
//
// The command object is asked at run time for its capabilities: without
// update actions the update block is absent; without a link opener the
// links show and do nothing.
//
// Thread safety: the view and its actions run on the UI thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/ui/ctx.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

// Nothing to show, checking, up to date, newer version available, check
// failed. The shell, which fills it, spells the same states with a k.
enum class UpdateState : int {
  None = 0,
  Checking,
  UpToDate,
  Available,
  Failed,
  kNone = None,
  kChecking = Checking,
  kUpToDate = UpToDate,
  kAvailable = Available,
  kFailed = Failed,
};

// The shell's state of update checks, as the About window and the settings
// show it.
struct UpdateStatus {
  bool Enabled = false;  // update checks are available
  UpdateState State = UpdateState::None;
  std::string Latest;    // the newest version known
  bool Managed = false;  // the self-updater installs updates: no download offered
  bool operator==(const UpdateStatus&) const = default;
};

// What the About window reads of the settings window's snapshot.
struct AboutModel {
  std::string Version;
  UpdateStatus Update;
};

// A command object the About window can be given; the capabilities below
// are found at run time.
class aboutCommands {
 public:
  virtual ~aboutCommands() = default;
};
class aboutUpdates : public virtual aboutCommands {
 public:
  virtual void CheckForUpdates() = 0;
  virtual void OpenUpdateDownload() = 0;
};
class aboutLinks : public virtual aboutCommands {
 public:
  virtual void OpenAboutLink(const std::string& name) = 0;
};

// The product site's host without scheme or path ("sonavel.example").
std::string siteHost();

// The update line and the download label of a status (possibly empty).
std::string updateLine(const UpdateStatus& u, const strs& s);
std::string updateDownloadLabel(const UpdateStatus& u, const strs& s);

// The content column.
void aboutContent(framework::ui::Ctx& c, std::string_view version, const UpdateStatus& u,
                  const strs& s, const Palette& pal, aboutLinks* links, aboutUpdates* updates);
// One link-style action; returns whether it was clicked while enabled. A
// `link` opens a page, and is a link to screen readers; the others (the
// update check and download) act in place, and are buttons.
bool aboutAction(framework::ui::Ctx& c, std::string_view key, std::string_view text, bool enabled,
                 const Palette& pal, bool link = false);

class About {
 public:
  explicit About(std::function<AboutModel()> model) : model_(std::move(model)) {}
  About& WithCommands(aboutCommands* cmd) {
    cmd_ = cmd;
    return *this;
  }
  void View(framework::ui::Ctx& c);

 private:
  std::function<AboutModel()> model_;
  aboutCommands* cmd_ = nullptr;
  bool hadKeyboard_ = false;  // the window had the keyboard in the last frame
  framework::ui::ScrollState scroll_;
};

}  // namespace sonavel::ui
