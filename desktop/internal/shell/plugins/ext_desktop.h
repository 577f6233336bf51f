// The plugin windows and the visualizer bound to the application
// framework's windows: the controllers made once with their services, the
// real windows with their fixed sizes and events (plugin window 560 × 640,
// picture in picture 360 × 203 at 24 px from the primary work area's
// bottom right corner and kept 16:9, visualizer 800 × 480), the tray
// entries, the visualizer's notice and style settings, and the quit steps.
//
//   shell::extDesktop ed({.App = app, .Windows = &hostWindows, .Visuals = &hostVisuals,
//                         .SetPackagesChanged = [&](auto fn) { host.SetPackagesChanged(fn); },
//                         .SetVisualSink = [&](auto fn) { host.SetVisualSink(fn); },
//                         .SetVisualChanged = [&](auto fn) { host.SetVisualChanged(fn); },
//                         .MenuRefresh = [&] { desktop.rebuildMenuSoon(); },
//                         .Store = shell.Store});
//   ed.prepareVisualizer();                   // startPlugins, UI thread, once a host exists
//   ed.prepareExtWindows();
//   menu = skinEntries + ed.extWindowMenuEntries();
//   ed.uiDataChanged();                       // the ports' changed callback
//   ed.quit();                                // CloseAll, then windowHidden
//
// Without a host for windows (or visuals) the controllers are not made:
// the tray entries are empty and the visualizer is unavailable.
//
// Threads: prepare*, the menu entries, the window factories and listeners
// on the UI thread; uiDataChanged and the packages hook from any task (they
// poke a 50 ms throttle that reconciles on the UI thread); the window
// handles from any thread (they move their work to the UI thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "framework/app/application.h"
#include "framework/system/system.h"
#include "shell/core/settings.h"
#include "shell/core/throttle.h"
#include "shell/plugins/ext_windows.h"
#include "shell/plugins/visualizer_ctl.h"
#include "shell/tray/tray_menu.h"

namespace sonavel::shell {

class analysisFeed;

// The work area of the display nearest `p`; the primary display's when
// that one has an empty size; empty without displays.
framework::Rect workAreaContaining(const std::vector<framework::app::DisplayInfo>& displays,
                                   framework::Point p);
// Where a picture-in-picture window `size` may go when dragged from `at` by
// (dx, dy): rounded half away from zero, kept inside the work area of the
// display under its centre; none for a zero move.
std::optional<framework::Point> pipMoveTarget(
    framework::Rect bounds, float dx, float dy,
    const std::function<framework::Rect(framework::Point)>& workArea);
// The 16:9 height for a width, or none when `size` is within 1 pixel of it.
std::optional<framework::Size> pipSnap(framework::Size size);
// The picture-in-picture window's first position: 24 px from the bottom
// right of the work area (0, 0 for an empty one).
framework::Point pipOrigin(framework::Rect workArea);

struct extDesktopPorts {
  framework::app::Application* App = nullptr;
  extWindowHost* Windows = nullptr;  // none: no plugin windows
  visualHost* Visuals = nullptr;     // none: no visualizer
  // The host's hooks: the running packages changed; visual outcomes; the
  // visual packages changed.
  std::function<void(std::function<void()>)> SetPackagesChanged;
  std::function<void(visualSinkFunc)> SetVisualSink;
  std::function<void(std::function<void()>)> SetVisualChanged;
  std::function<void()> MenuRefresh;  // pokes the tray menu rebuild
  std::function<bool()> Quitting;
  std::shared_ptr<Store> Settings;       // none: choices last for the run
  std::function<uint64_t()> Generation;  // the playback generation now
  std::function<analysisFeed*()> Analysis;
  framework::system::System* System = nullptr;  // keep-awake and reduced motion
  std::function<std::string()> Locale;          // the shown language
  ui::VideoOpener OpenVideo;                    // empty: ui::OpenVideoURL
  base::Clock* Clock = nullptr;                 // null: the system clock
  // Starts the tasks that reach App (a picture in picture's close): their
  // owner ends them before App goes. Empty: base::StartTask.
  std::function<void(std::string name, std::function<void()> fn)> StartTask;
};

class extDesktop {
 public:
  explicit extDesktop(extDesktopPorts p);
  ~extDesktop();
  extDesktop(const extDesktop&) = delete;
  extDesktop& operator=(const extDesktop&) = delete;

  // The desktop's own parts, known only once it runs (its application
  // object, tray, settings and playback): fills the ports left empty.
  void bindDesktop(extDesktopPorts d);
  void prepareExtWindows();
  void prepareVisualizer();
  std::vector<menuEntry> extWindowMenuEntries();
  bool VisualizerAvailable();
  void OpenVisualizer();
  // Plugin data or views changed.
  void uiDataChanged();
  // The quit steps: every plugin window closes, the visualizer's session ends.
  void quit();

  // The plugins page's panels and their actions (PluginWindowsOptions'
  // Views and ViewAction); `redraw` asks for the consent and settings
  // windows to redraw after an action. An action runs as the task
  // "shell.pluginViewAction" that `start` starts: its owner ends it before
  // what `redraw` reaches goes (the plugin window host outlives the owner).
  std::function<std::vector<ui::PluginView>()> pageViews();
  std::function<void(const std::string&, const std::string&, uint64_t, uint64_t, const std::string&,
                     const std::string&, const ui::PluginViewValue&)>
  pageAction(std::function<void()> redraw,
             std::function<void(std::string name, std::function<void()> fn)> start);

  extWindows* windows() { return wins_.get(); }
  // The framework windows last made for a package's plugin window and its
  // picture in picture (null when none or closed). UI thread.
  framework::app::Window* frameworkWindow(const std::string& pkg);
  framework::app::Window* pipWindow(const std::string& pkg);
  visualizer* viz() { return viz_.get(); }

  // The factories given to the controllers.
  std::unique_ptr<extWindowHandle> newExtWindow(extWin& w);
  std::unique_ptr<extPiPHandle> newExtPiP(extWin& w);
  std::unique_ptr<visualWindow> newVisualWindow(visualizer& v);

 private:
  void onUI(std::function<void()> fn);
  bool quitting() const { return p_.Quitting && p_.Quitting(); }

  // The native players' wake-up of the plugin windows: the players call
  // it on their own threads; one pass at a time is queued on the UI thread.
  struct videoWake {
    framework::app::Application* app = nullptr;
    std::atomic<bool> queued{false};
    extWindows* wins = nullptr;  // UI thread; null once the windows are gone
  };

  extDesktopPorts p_;
  base::Clock& clock_;
  std::shared_ptr<videoWake> videoWake_;
  std::unique_ptr<extWindows> wins_;
  std::unique_ptr<throttle> winRefresh_;
  std::unique_ptr<visualizer> viz_;
  std::unique_ptr<shellAnalysisOf> analysis_;
  // The visualizer's settings as read and chosen in this run (UI thread).
  std::map<std::string, bool> notices_;
  std::map<std::string, std::string> styles_;
  std::map<std::string, uint32_t> winIDs_, pipIDs_;  // UI thread
};

}  // namespace sonavel::shell
