// The windows that running plugins declare: at most one per package, each
// showing the views its plugin publishes now, routing the user's actions and
// the video player's reports back to the plugin, following the running
// packages, keeping the display awake while a plugin video plays in full
// screen, with a picture-in-picture window for its video and one tray entry
// per plugin window.
//
//   shell::extWindows wins(host, {.NewWindow = newExtWindow, .OpenVideo = ui::OpenVideoURL,
//                                 .Fault = faultOf, .NewPiP = newExtPiP,
//                                 .KeepAwake = keepAwake});
//   wins.Open("org.example.weather");             // the tray entry "Weather…"
//   wins.Reconcile();                             // the plugins or their views changed
//   wins.CloseAll();                              // quit
//
// Reports the host answers with an expected code stay silent: "stale_context"
// for every action (the user acted on a view the plugin has replaced), and
// for progress also "cancelled", "invalid_output" and
// "dependency_unavailable"; "dependency_unavailable" when a closed window's
// plugin has already stopped. Other failures go to Fault with "pluginview"
// (actions, video reports) or "pluginwindow" (open and close notices); the
// window state never changes because of them.
//
// Threads: UI thread only (the tray entries and the reconcile notice are
// moved there by the caller). The host takes its own lock; no lock of this
// object exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/extui/host_ports.h"
#include "shell/tray/tray_menu.h"
#include "ui/plugin_video.h"
#include "ui/plugin_window.h"

namespace sonavel::shell {

class extWindows;
class extWin;

// The real window of a plugin window.
class extWindowHandle {
 public:
  virtual ~extWindowHandle() = default;
  virtual void Close() = 0;
  virtual void Focus() = 0;
  virtual void Hide() = 0;
  virtual void Invalidate() = 0;
  virtual void SetFullScreen(bool on) = 0;
  virtual void Show() = 0;
};
// Optional on a window handle: the native window (0 when none).
class nativeWindowHandle {
 public:
  virtual ~nativeWindowHandle() = default;
  virtual uintptr_t NativeHandle() = 0;
};
// The picture-in-picture window.
class extPiPHandle {
 public:
  virtual ~extPiPHandle() = default;
  virtual void Close() = 0;
  virtual void Focus() = 0;
  virtual void Invalidate() = 0;
  virtual void MoveBy(float dx, float dy) = 0;
  virtual void Show() = 0;
};

// The anchor rectangle of an AirPlay route picker.
struct RouteRect {
  double X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const RouteRect&) const = default;
};
// A platform's AirPlay route picker (none on Linux).
class airPlayPicker {
 public:
  virtual ~airPlayPicker() = default;
  virtual bool Available() = 0;
  virtual base::Result<void> Show(uintptr_t window, RouteRect at, uintptr_t player) = 0;
};

// The picker's anchor: the zero rectangle for a non-finite value or an
// empty size, else the values unchanged.
RouteRect routeRectOf(float x, float y, float w, float h);

// The tray entries of plugin windows: sorted by label then package, the
// first 8, each "<label>…" calling `open` with its package.
std::vector<menuEntry> windowMenuEntries(std::vector<ExtWindow> items,
                                         const std::function<void(const std::string&)>& open);

// A published view in the window toolkit's form (a deep copy).
ui::PluginView pluginViewOf(const ExtView& v);

// The panels of the plugins page: the host's views without a video, of
// packages that declare no window of their own (none without a host).
std::vector<ui::PluginView> pluginViews(extWindowHost* host);
// A panel's action: delivered through the host; "stale_context" is silent,
// any other failure the fault "pluginview"; then `redraw`. Blocking: run it
// in the task "shell.pluginViewAction". Nothing without a host.
void pluginViewAction(extWindowHost* host, const std::string& pkg, const std::string& view,
                      uint64_t epoch, uint64_t rev, const std::string& target,
                      const std::string& action, const ui::PluginViewValue& value,
                      const std::function<void()>& redraw);

struct extWindowsConfig {
  std::function<std::unique_ptr<extWindowHandle>(extWin&)> NewWindow;
  ui::VideoOpener OpenVideo;
  std::function<void(std::string_view op, const base::Error&)> Fault;  // absent: dropped
  std::function<std::unique_ptr<extPiPHandle>(extWin&)> NewPiP;        // absent: no PiP
  std::shared_ptr<airPlayPicker> AirPlay;                              // absent on Linux
  std::function<void(std::function<void()>)> RunMain;  // runs on the UI thread and waits
  // Keeps display and system awake; returns the release (absent: never).
  std::function<std::function<void()>(std::string_view reason)> KeepAwake;
};

// One open plugin window.
class extWin {
 public:
  extWin(extWindows& ctl, std::string pkg, std::string title);
  extWin(const extWin&) = delete;
  extWin& operator=(const extWin&) = delete;

  // The stored model with the live full-screen flag: the window view's model.
  ui::PluginWindowModel Model() const;
  ui::PluginVideoController& Video() { return *video_; }
  ui::PluginWindowCommands* Commands();
  const std::string& package() const { return pkg_; }
  const std::string& title() const { return title_; }
  bool fullScreen() const { return fullScreen_; }
  // The real window entered or left full screen.
  void fullScreenChanged(bool on);
  extPiPHandle* pip() const { return pip_.get(); }
  extWindowHandle* handle() const { return h_.get(); }

 private:
  friend class extWindows;
  extWindows& ctl_;
  const std::string pkg_;
  const std::string title_;
  ui::PluginWindowModel model_;  // FullScreen always false here
  std::unique_ptr<ui::PluginVideoController> video_;
  std::unique_ptr<extWindowHandle> h_;
  bool fullScreen_ = false;
  std::function<void()> release_;  // the keep-awake held
  std::unique_ptr<extPiPHandle> pip_;
  unsigned videoSeen_ = 0;  // the video state at the last videoChanged pass
};

class extWindows final : public ui::PluginWindowCommands,
                         public ui::PluginVideoProgressEvents,
                         public ui::PluginWindowFullScreen,
                         public ui::PluginWindowPiP,
                         public ui::PluginWindowPiPMove,
                         public ui::PluginWindowAirPlay {
 public:
  // `host` must outlive this object.
  extWindows(extWindowHost& host, extWindowsConfig cfg);
  ~extWindows() override;

  void Open(const std::string& pkg);
  void Reconcile();
  void CloseAll();
  void close(const std::string& pkg);
  bool IsOpen(const std::string& pkg) const { return open_.contains(pkg); }
  // The stored model of the package's window, or an empty one.
  ui::PluginWindowModel Model(const std::string& pkg) const;
  extWin* window(const std::string& pkg);

  // ---- what the window views call ----
  void PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& target, const std::string& action,
                        const ui::PluginViewValue& value) override;
  void PluginVideoEvent(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& event) override;
  void PluginVideoProgress(const std::string& pkg, const std::string& view, uint64_t epoch,
                           uint64_t rev, int64_t position, int64_t duration) override;
  void PluginVideoRate(const std::string& pkg, const std::string& view, uint64_t epoch,
                       uint64_t rev, double rate) override;
  void ToggleFullScreen(const std::string& pkg) override;

  // ---- picture in picture and the route menu ----
  bool VideoPiPActive(const std::string& pkg) override;
  void ToggleVideoPiP(const std::string& pkg) override;
  void MoveVideoPiP(const std::string& pkg, float dx, float dy) override;
  bool AirPlayAvailable(const std::string& pkg) override;
  void ShowAirPlayMenu(const std::string& pkg, const ui::PluginAnchor& at) override;
  // The picture-in-picture window closed by itself (redraw, no second close).
  void pipClosed(extWin& w, extPiPHandle* which);

  // The keep-awake state of one window, evaluated now.
  void syncAwake(extWin* w);
  // A video player's state may have changed (its own threads said so):
  // each window whose video now loads, plays, pauses, ends or fails
  // otherwise than at the last pass reports it to its plugin and redraws.
  void videoChanged();

 private:
  ui::PluginWindowModel buildModel(const ExtWindow& decl);
  void send(const std::string& pkg, const std::string& view, uint64_t epoch, uint64_t rev,
            const std::string& target, const std::string& action, const ExtActionValue& value);
  void fault(std::string_view op, const base::Error& err);
  // The first video view of the window's stored model.
  static const ui::PluginView* videoOf(const extWin& w);
  bool videoHealthy(extWin& w);
  void enterPiP(extWin& w);
  void closePiP(extWin& w, bool redraw, bool closeIt);
  void reconcilePiP(extWin& w);

  extWindowHost& host_;
  const extWindowsConfig cfg_;
  std::map<std::string, std::unique_ptr<extWin>> open_;  // UI thread
};

}  // namespace sonavel::shell
