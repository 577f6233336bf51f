// The tray icon: a StatusNotifierItem with a com.canonical.dbusmenu menu,
// served on the session bus by the program itself.
//
//   auto t = tray::NewStatusNotifierTray({.bus = &session, .png = icon,
//                                         .tooltip = "Sonavel", .post = post});
//   if (!t) return explainNoTray(t.error());          // ErrNoTray: nobody shows trays
//   (*t)->OnClick([&] { shell.Toggle(); });
//   (*t)->SetMenu(BuildMenu(model));                  // replaces the whole menu
//   (*t)->SetIcon(nextFramePng);                      // as often as every 250 ms
//
// The shell sees the `Tray` interface only; its tests use a fake.
//
// A StatusNotifierItem has no place on the screen that the program can
// learn, so `Bounds` is the empty rectangle and callers place their windows
// by their own rule. The dark appearance is the desktop's (see
// Options::dark); on this desktop trays follow the system theme.
//
// Threads: every method may be called from any thread. Click and menu
// callbacks and the appearance listener run through `Options::post` (the UI
// thread); bus requests are answered on the connection's bus thread and
// never wait for the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"
#include "framework/geom/geom.h"
#include "framework/tray/menu.h"

namespace sonavel::framework::tray {

// No StatusNotifierWatcher on the session bus: the desktop shows no trays.
inline const base::ErrorId ErrNoTray{"tray: no system tray"};
// The icon bytes are not a PNG the tray can show (or larger than 256 × 256).
inline const base::ErrorId ErrBadIcon{"tray: bad icon"};
// The tray was destroyed.
inline const base::ErrorId ErrDestroyed{"tray: destroyed"};

class Tray {
 public:
  virtual ~Tray() = default;
  // Errors: ErrBadIcon, ErrDestroyed, bus errors.
  virtual base::Result<void> SetIcon(std::string_view png) = 0;
  // Errors: ErrDestroyed, bus errors.
  virtual base::Result<void> SetToolTip(std::string_view text) = 0;
  // Replaces the whole menu. Errors: ErrDestroyed, bus errors.
  virtual base::Result<void> SetMenu(std::vector<MenuItem> items) = 0;
  // The icon was activated (clicked). Replaces the previous listener.
  virtual void OnClick(std::function<void()> fn) = 0;
  // Whether the tray's panel is dark.
  virtual bool DarkAppearance() const = 0;
  // The panel's appearance changed. Replaces the previous listener.
  virtual void OnAppearanceChanged(std::function<void()> fn) = 0;
  // The icon's place on the screen: always empty here.
  virtual Rect Bounds() const = 0;
  // Removes the icon from the desktop; later calls fail with ErrDestroyed.
  virtual void Destroy() = 0;
};

using PostFn = std::function<void(std::function<void()>)>;

struct Options {
  // The session bus; required, and must outlive the tray.
  const base::dbus::Connection* bus = nullptr;
  std::string id = "sonavel";
  std::string title = "Sonavel";
  std::string png;  // the first icon; may be empty
  std::string tooltip;
  PostFn post;  // empty: callbacks run on the bus thread
  // The desktop's dark appearance, and a way to hear of its changes: `watch`
  // is called once with a function to call on every change. Both may be empty
  // (light, never changes).
  std::function<bool()> dark;
  std::function<void(std::function<void()>)> watchDark;
};

// Exports the item and its menu and registers them with the watcher.
// Errors: ErrNoTray, ErrBadIcon, bus errors.
base::Result<std::unique_ptr<Tray>> NewStatusNotifierTray(Options o);

// An icon in the form StatusNotifierItem carries: width, height and ARGB32
// pixels in network byte order, straight alpha.
struct Pixmap {
  int width = 0, height = 0;
  std::string argb;
};
// Decodes a PNG of at most 256 × 256 pixels. Errors: ErrBadIcon.
base::Result<Pixmap> PixmapFromPng(std::string_view png);

}  // namespace sonavel::framework::tray
