// The Desktop's tray: the icon and its animation, the menu built from the
// model and its clicks, and the hint when the desktop has no tray.
#include "shell/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/files/files.h"
#include "embedded/app_icon.h"
#include "framework/shortcuts/shortcuts.h"
#include "framework/ui/input.h"
#include "framework/ui/interact.h"
#include "shell/core/fault.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lansettings.h"
#include "shell/stacking.h"
#include "shell/tray/tray_episode.h"

namespace sonavel::shell {

namespace fw = framework;
using namespace std::chrono_literals;

// ---- the tray ----

void Desktop::startTrayIcon() {
  iconAnim_ = std::make_unique<iconAnimator>(iconAnimator::Ops{
      .setFrame =
          [this](int n) {
            auto png = trayFramePNG(trayDark("linux", tray_->DarkAppearance()), n);
            if (!png) {
              fault("tray", "internal", png.error());
              return;
            }
            if (auto r = tray_->SetIcon(*png); !r) fault("tray", "internal", r.error());
          },
      .setStatic = [this] { setStaticTrayIcon(); },
      // The shell never asks for reduced motion: the rings always run.
      .reduce = [] { return false; },
      // The ticks (four a second while playing) come from the UI loop's own
      // wait and wake that thread alone: a clock timer posting to it would
      // also wake the clock's thread, a callback thread and the X server,
      // which carries the post.
      .after =
          [this](base::Duration d, std::function<void()> fn) {
            auto* a = fwLive_.load();
            uint64_t id = a ? a->After(d, std::move(fn)) : 0;
            return std::function<void()>([this, id] {
              if (auto* a = fwLive_.load()) a->CancelAfter(id);
            });
          },
  });
  setTrayIcon();
  tray_->OnAppearanceChanged([this] { post([this] { setTrayIcon(); }); });
}

void Desktop::setTrayIcon() {
  if (!tray_) return;
  if (iconAnim_) {
    iconAnim_->Refresh();
  } else {
    setStaticTrayIcon();
  }
}

void Desktop::setStaticTrayIcon() {
  if (!tray_) return;
  auto png = trayIconPNG(trayDark("linux", tray_->DarkAppearance()), trayPaused_);
  if (!png) {
    fault("tray", "internal", png.error());
    return;
  }
  if (auto r = tray_->SetIcon(*png); !r) fault("tray", "internal", r.error());
}

std::vector<menuEntry> Desktop::menuEntries() {
  std::vector<menuEntry> skin;
  if (o_.plugins) skin = o_.plugins->pluginMenuEntries();
  if (o_.extPlugins) {
    std::ranges::move(o_.extPlugins->extWindowMenuEntries(), std::back_inserter(skin));
  }
  return buildMenu(*actions_, std::move(skin),
                   {shell_.Model(), menuLabelsFor(life_->ShownLocale())});
}

void Desktop::installMenu(const std::vector<menuEntry>& entries, std::string sig) {
  menuSig_ = std::move(sig);
  menuShown_ = entries;
  uint64_t gen = ++menuGen_;
  auto items = nativeItems(entries, [this, gen](std::vector<size_t> path) {
    // Click handlers run on the UI thread.
    menuClick(gen, path);
  });
  if (auto r = tray_->SetMenu(std::move(items)); !r) fault("tray", "internal", r.error());
}

void Desktop::rebuildMenu() {
  if (!tray_ || quitting_.load()) return;
  auto entries = menuEntries();
  std::string sig = menuSignature(entries);
  if (sig == menuSig_) return;
  installMenu(entries, std::move(sig));
}

void Desktop::menuClick(uint64_t gen, const std::vector<size_t>& path) {
  if (!tray_) return;
  // The menu on screen may be older than the model: a click acts only when
  // a fresh build has the same item in its place, and then with the fresh
  // build's action. The rest of the menu may have moved on (a station that
  // began to play, a new stream title): Quit, Settings and the other items
  // that still say and do the same are not lost to the throttled rebuild.
  auto fresh = menuEntries();
  std::string sig = menuSignature(fresh);
  // The same labels may act on something else by now (another station
  // behind a row, another neighbour behind a step): such a click is not
  // run.
  const menuEntry* shown = entryAt(menuShown_, path);
  const menuEntry* now = entryAt(fresh, path);
  const bool same = gen == menuGen_ && shown && now && shown->Label == now->Label &&
                    shown->Kind == now->Kind && shown->Target == now->Target;
  if (sig != menuSig_ && !quitting_.load()) installMenu(fresh, std::move(sig));
  if (same && now->Click && !now->Disabled) now->Click();
}

void Desktop::explainNoTray(const base::Error& err) {
  // Nobody shows trays here: the panel is the only way in, so it opens in
  // the middle of the screen, and the user is told why.
  showOnUI(true);
  if (!o_.dialogs) return;
  // Nobody showing trays is the whole reason a person needs; the bus's own
  // error under it went to the log with the fault.
  const std::string reason =
      base::Is(err, fw::tray::ErrNoTray) ? std::string(fw::tray::ErrNoTray.Text()) : err.Text();
  auto [message, detail] = trayFailureText(life_->ShownLocale(), reason);
  // Owned: the desktop's dialogs report the box to this desktop.
  tasks_.Start("shell.explainNoTray", [d = o_.dialogs, message = std::move(message),
                                       detail = std::move(detail)] {
    (void)d->Message(
        {.type = fw::dialogs::MessageType::kWarning, .message = message, .detail = detail});
  });
}

}  // namespace sonavel::shell
