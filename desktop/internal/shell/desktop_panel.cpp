// The Desktop's panel window: its window mode file, its placement beside
// the tray icon or where it was left, its height, showing and hiding it.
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
#include "base/task.h"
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

namespace {

constexpr float kPanelW = 360;
constexpr int kPanelH = 620;

std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- the panel window configurations ----

fw::app::WindowOptions panelWindowOptions(bool windowed) {
  fw::app::WindowOptions w;
  w.title = "Sonavel";
  w.size = {kPanelW, static_cast<float>(kPanelH)};
  w.hidden = true;
  w.maximizable = false;
  w.fullscreenable = false;
  if (windowed) {
    w.minSize = fw::Size{kPanelW, 360};
    w.maxSize = fw::Size{kPanelW, 100000};
    w.resizable = true;
    w.minimizable = true;
  } else {
    w.frameless = true;
    w.resizable = false;
    w.minimizable = false;
    w.alwaysOnTop = true;
    w.skipTaskbar = true;
    w.transparent = true;
    w.kind = fw::app::WindowKind::Popup;
  }
  return w;
}

// ---- placement ----

fw::Point clampInto(fw::Point p, fw::Size size, fw::Rect area) {
  // Whole pixels of room: a fraction left over (a scaled work area) would
  // round the far edge past the area's.
  float x = std::max(area.x, std::min(p.x, area.x + std::floor(std::max(area.w - size.w, 0.f))));
  float y = std::max(area.y, std::min(p.y, area.y + std::floor(std::max(area.h - size.h, 0.f))));
  return {x, y};
}

std::optional<fw::Point> parsePanelPos(const std::map<std::string, std::string>& settings) {
  auto x = settings.find("panelX");
  auto y = settings.find("panelY");
  if (x == settings.end() || y == settings.end()) return std::nullopt;
  auto px = parseInt(x->second);
  auto py = parseInt(y->second);
  if (!px || !py) return std::nullopt;
  return fw::Point{static_cast<float>(*px), static_cast<float>(*py)};
}

fw::Point popupBesideIcon(fw::Rect icon, fw::Size size, fw::Rect area) {
  float x = icon.x + icon.w - size.w;
  float y = icon.y + icon.h + 5;
  if (y + size.h > area.y + area.h) y = icon.y - size.h - 5;
  return clampInto({x, y}, size, area);
}

int fitHeight(float wanted, float workHeight) {
  int h = kPanelH;
  if (wanted > 0) h = static_cast<int>(std::floor(wanted + 0.5f));
  // The window never shrinks under its first height.
  if (h < kPanelH) h = kPanelH;
  if (workHeight > 0 && h > kPanelH) {
    h = std::min(h, std::max(static_cast<int>(workHeight) - 40, kPanelH));
  }
  // A work area lower than the first height (a small screen, a large
  // scale): the panel is as tall as the work area, never taller.
  if (workHeight > 0 && h > workHeight) h = static_cast<int>(std::floor(workHeight));
  return h;
}

// ---- the panel window ----

void Desktop::MessageBoxShown(bool shown) {
  if (shown) {
    if (boxes_++ > 0 || !win_ || panelWindowed_ || !win_->IsVisible()) return;
    if (tray_ && !shell_.panelPinned.load()) {
      // It would close when the box takes the keyboard: it steps aside
      // with its state kept (no dismissal of its pop-overs) and returns.
      backAfterBoxes_ = true;
      shell_.panelOpen.store(false);
      win_->Hide();
      if (o_.panelShown) o_.panelShown(false);
    } else {
      backAfterBoxes_ = panelKeys_;
      lowerWindow(win_->NativeHandle());
    }
    return;
  }
  if (boxes_ == 0 || --boxes_ > 0) return;
  const bool back = std::exchange(backAfterBoxes_, false);
  if (!back || !win_ || quitting_.load()) return;
  if (!win_->IsVisible()) {
    // Where it was: the window keeps its place while hidden.
    shell_.panelOpen.store(true);
    win_->Show();
    if (o_.panelShown) o_.panelShown(true);
  }
  win_->Focus();
  returned_ = windowManagerRuns();
}

void Desktop::lendKeyboard() {
  if (win_ && !panelWindowed_ && win_->IsVisible()) lent_ = true;
}

void Desktop::windowHidden(const fw::app::Window* going) {
  if (!lent_ || !win_ || quitting_.load()) return;
  // Another of them still shows: the window manager gives it the keyboard.
  if (settingsWin_ && settingsWin_->anyShown(going)) return;
  lent_ = false;
  if (boxes_ > 0) {
    // A message box is still up: the panel comes back after it.
    backAfterBoxes_ = true;
    return;
  }
  if (!win_->IsVisible()) {
    // Where it was: the window keeps its place while hidden.
    shell_.panelOpen.store(true);
    win_->Show();
    if (o_.panelShown) o_.panelShown(true);
  }
  // It stepped under the window that took the keyboard.
  win_->Raise();
  win_->Focus();
  returned_ = windowManagerRuns();
}

bool Desktop::fallbackTookKeyboard() const {
  return returned_ && boxes_ == 0 && !lent_ && keyboardWithNoClient();
}

void Desktop::view(fw::ui::Ctx& c) {
  if (c.KeyPressed('q', fw::ui::kModPrimary)) {
    RequestQuit();
    return;
  }
  if (c.KeyPressed('w', fw::ui::kModPrimary)) hideOnUI();
  if (ui::engine::Engine* e = o_.plugins ? o_.plugins->engine() : nullptr) {
    e->View(c);
  } else {
    panel_->View(c);
  }
  fitPanel();
  if (o_.afterFrame && win_) o_.afterFrame(*win_);
  if (!painted_) {
    painted_ = true;
    // Posted: the frame reaches the screen after the view returns.
    if (o_.firstFrame) post(o_.firstFrame);
    // Links from browsers and other programs reach this program through
    // the desktop's scheme handler. Its tools run once the panel is on the
    // screen, so the first frame never waits for them.
    base::StartTask("shell.urlscheme", [entry = o_.schemeEntry] {
      if (auto r = fw::links::RegisterScheme(entry, "sonavel"); !r) {
        fault("urlscheme", "internal", r.error());
      }
    });
  }
}

void Desktop::fitPanel() {
  if (!win_) return;
  float work = 0;
  for (const auto& d : fw_->Displays()) {
    if (d.primary) {
      work = d.workArea.h;
      break;
    }
  }
  if (panelH_ == 0) panelH_ = kPanelH;
  // Pinned, the height stays as it is, but never beyond the work area.
  int h = shell_.panelPinned.load() ? fitHeight(static_cast<float>(panelH_), work)
                                    : fitHeight(panel_->WantedHeight(), work);
  // A work area too low for the framed panel's first height and the title
  // bar and borders its window manager adds (a small screen, a large scale):
  // the window leaves them room, as a framed window the screen cannot hold
  // is fitted when it is made, so its lower edge and resize grip stay on it.
  const float framed = work - static_cast<float>(fw::app::kFrameRoom.h) / fw_->Scale();
  if (panelWindowed_ && work > 0 && framed < kPanelH) {
    h = std::min(h, std::max(1, static_cast<int>(std::floor(framed))));
  }
  if (h != panelH_) {
    panelH_ = h;
    win_->SetSize({kPanelW, static_cast<float>(h)});
    keepInside();
  }
}

void Desktop::keepInside() {
  if (!win_ || panelWindowed_ || !win_->IsVisible()) return;
  const fw::Point at = win_->Position();
  fw::Rect area = fw_->NearestDisplay(at).workArea;
  if (area.w <= 0 || area.h <= 0) return;
  const fw::Point in = clampInto(at, {kPanelW, static_cast<float>(panelH_)}, area);
  if (in != at) win_->SetPosition(in);
}

void Desktop::loadPanelPos() {
  if (!shell_.Store) return;
  if (auto p = parsePanelPos(shell_.Store->Settings())) {
    std::scoped_lock lock(posMu_);
    panelPos_ = *p;
    posSet_ = true;
  }
}

void Desktop::persistPanelPos() {
  if (!shell_.Store || !win_) return;
  fw::Point at = win_->Position();
  {
    std::scoped_lock lock(posMu_);
    if (posSet_ && at == panelPos_) return;
    panelPos_ = at;
    posSet_ = true;
  }
  auto store = shell_.Store;
  shell_.writes().Do([store, at] {
    auto x = store->SetSetting("panelX", std::to_string(static_cast<int>(at.x)));
    if (!x) {
      fault("panelPos", "internal", x.error());
      return;
    }
    if (auto y = store->SetSetting("panelY", std::to_string(static_cast<int>(at.y))); !y) {
      fault("panelPos", "internal", y.error());
    }
  });
}

void Desktop::placePopup() {
  fw::Size size = win_->GetSize();
  // Never taller than the work area it is placed in (a small screen, a
  // large scale); the frames' fitting keeps it so.
  auto fit = [&](fw::Rect area) {
    if (panelH_ == 0) panelH_ = static_cast<int>(std::lround(size.h));
    const int h = fitHeight(static_cast<float>(panelH_), area.h);
    if (h != panelH_ && area.h > 0) {
      panelH_ = h;
      size.h = static_cast<float>(h);
      win_->SetSize(size);
    }
    return area;
  };
  std::optional<fw::Point> saved;
  {
    std::scoped_lock lock(posMu_);
    if (posSet_) saved = panelPos_;
  }
  auto primary = [&]() -> std::optional<fw::app::DisplayInfo> {
    for (const auto& d : fw_->Displays()) {
      if (d.primary) return d;
    }
    return std::nullopt;
  };
  if (saved) {
    fw::app::DisplayInfo d = fw_->NearestDisplay(*saved);
    fw::Rect area;
    if (d.bounds.w != 0 || d.bounds.h != 0) {
      area = d.workArea;
    } else if (auto pd = primary()) {
      area = pd->workArea;
    }
    fit(area);
    win_->SetPosition(clampInto(*saved, size, area));
    return;
  }
  if (tray_) {
    fw::Rect icon = tray_->Bounds();
    if (icon.w != 0 && icon.h != 0) {
      fw::Point centre{std::trunc(icon.x + icon.w / 2), std::trunc(icon.y + icon.h / 2)};
      fw::Rect area = fit(fw_->NearestDisplay(centre).workArea);
      win_->SetPosition(popupBesideIcon(icon, size, area));
      return;
    }
    if (auto pd = primary()) {
      fw::Rect a = fit(pd->workArea);
      win_->SetPosition(clampInto({a.x + a.w - size.w - 8, a.y + 8}, size, a));
    }
    return;
  }
  centre();
}

void Desktop::centre() {
  fw::Size size = win_->GetSize();
  fw::Rect area;
  for (const auto& d : fw_->Displays()) {
    if (d.primary) {
      area = d.workArea;
      break;
    }
  }
  if (area.h > 0) {
    if (panelH_ == 0) panelH_ = static_cast<int>(std::lround(size.h));
    if (const int h = fitHeight(static_cast<float>(panelH_), area.h); h != panelH_) {
      panelH_ = h;
      size.h = static_cast<float>(h);
      win_->SetSize(size);
    }
  }
  win_->Center();
  // The middle of a screen whose work area is about as tall as the panel
  // may lie under a desktop panel.
  if (area.w > 0 && area.h > 0) {
    const fw::Point at = win_->Position();
    const fw::Point in = clampInto(at, size, area);
    if (in != at) win_->SetPosition(in);
  }
}

void Desktop::showOnUI(bool centered) {
  if (!win_) return;
  if (panelWindowed_) {
    if (!windowPlaced_) {
      windowPlaced_ = true;
      win_->Center();
    }
    shell_.panelOpen.store(true);
    win_->Show();
    win_->Focus();
    if (o_.plugins) o_.plugins->refreshPopular();
    shell_.discoverPanelOpened();
    if (o_.panelShown) o_.panelShown(true);
    return;
  }
  if (centered) {
    centre();
  } else {
    placePopup();
  }
  shell_.panelOpen.store(true);
  win_->Show();
  // Shown, the popup asks for the keyboard. A message box that opens
  // before the server's answer (the notice about the missing tray comes
  // with the first showing) gives it back when it closes: nobody else
  // would, the window manager never focuses the popup.
  panelKeys_ = true;
  // Shown again, it comes up over what it stepped under.
  win_->Raise();
  if (o_.plugins) o_.plugins->refreshPopular();
  shell_.discoverPanelOpened();
  if (o_.panelShown) o_.panelShown(true);
}

void Desktop::hideOnUI() {
  // Closed by the person: it stays closed after the windows it opened.
  lent_ = false;
  returned_ = false;
  retaking_ = false;
  shell_.panelOpen.store(false);
  if (panel_) panel_->Dismiss();
  if (win_) win_->Hide();
  if (o_.panelShown) o_.panelShown(false);
}

void Desktop::show() {
  post([this] { showOnUI(false); });
}
void Desktop::OpenPlaylist() {
  post([this] {
    showOnUI(false);
    if (panel_) panel_->ShowPlaylistTab();
    if (win_) win_->Invalidate();
  });
}
void Desktop::showCentered() {
  post([this] { showOnUI(true); });
}
void Desktop::hide() {
  post([this] { hideOnUI(); });
}
void Desktop::toggle() {
  post([this] {
    if (win_ && win_->IsVisible()) {
      hideOnUI();
    } else {
      showOnUI(false);
    }
  });
}

void Desktop::onActivate(bool hasVisibleWindows) {
  bool dock = panelWindowed_ || (shell_.Settings && shell_.Settings->Bool("dockIcon"));
  if (!dock) {
    toggle();
  } else if (!hasVisibleWindows) {
    showCentered();
  }
}

}  // namespace sonavel::shell
