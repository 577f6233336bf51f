// A top-level window (SDL2 on X11) showing the frames of its view.
//
//   app::WindowOptions o{.title = "Sonavel", .size = {360, 640}, .frameless = true,
//                        .transparent = true, .skipTaskbar = true, .stateKey = "panel"};
//   SONAVEL_ASSIGN_OR_RETURN(app::Window* w, application.CreateWindow(o));
//   w->SetView([&](ui::Ctx& c) { panel.View(c); });
//   w->onCloseRequest = [&] { return !formDirty; };   // refuse while a form is open
//   w->Show();
//
// Frames: a frame is built and painted when the window was invalidated,
// when a frame requested by the view or a painter is due, when input
// arrives, and at the window's animation rate while one is set. Logical
// pixels: sizes and positions are divided by the window's scale.
//
// Transparency: a transparent window gets a visual with per-pixel alpha
// when a compositor runs (`Transparent()` is then true and the view may
// round its corners); otherwise it is opaque and square.
//
// Input: SDL's pointer, wheel, key, text and input-method events become the
// toolkit's input events for the next frame (logical pixels); the window
// gives the toolkit the desktop clipboard and the input method's candidate
// position, and shows the pointer shape the last frame asks for.
//
// Thread safety: UI thread only, except Invalidate and RequestFrameAt, which
// any thread may call while the window exists (other threads should go
// through Application::Invalidate(id), which survives the window closing).
#pragma once

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/geom/geom.h"
#include "framework/image/bitmap.h"
#include "framework/ui/frame.h"
#include "framework/ui/store.h"

namespace sonavel::framework::app {

class Application;

// A popup is shown past the window manager (override-redirect under X11),
// which therefore never gives it the keyboard: it takes the keyboard itself
// when it is shown and when it is pressed.
enum class WindowKind { Normal, Utility, Popup };

struct WindowOptions {
  std::string title;
  Size size{360, 640};  // logical pixels
  std::optional<Size> minSize, maxSize;
  std::optional<Point> position;  // none: centred on the primary display
  bool hidden = false;            // created without showing
  bool frameless = false;
  bool transparent = false;  // per-pixel alpha when a compositor runs
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  WindowKind kind = WindowKind::Normal;
  // Window controls the user gets; each can be switched off.
  bool resizable = true, minimizable = true, maximizable = true, fullscreenable = true;
  // Placement is restored from and saved under this key (empty: not kept).
  std::string stateKey;
  std::optional<ui::Theme> theme;  // none: the application's theme
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  uint32_t Id() const { return id_; }
  // The X11 window (for tools and tests that look at the real window).
  unsigned long NativeHandle() const;

  void SetView(ui::View view);
  // A new frame soon. Any thread (see the header comment).
  void Invalidate();
  // Frames at this rate until set to 0.
  void KeepAnimating(int fps);

  void Show();
  void Hide();
  bool IsVisible() const;
  void Raise();
  void Focus();
  void Center();
  void SetTitle(const std::string& title);
  Point Position() const;
  void SetPosition(Point p);
  Size GetSize() const;
  void SetSize(Size s);
  void SetMinSize(Size s);
  void SetMaxSize(Size s);
  // Ignored when the window was made without full-screen control.
  void SetFullscreen(bool on);
  bool IsFullscreen() const;
  // Closes the window without asking onCloseRequest; the object is destroyed
  // once the current event has been handled.
  void Close();

  float Scale() const { return scale_; }
  bool Transparent() const { return transparent_; }
  void SetTheme(const ui::Theme& t);
  ui::Store& Store() { return store_; }
  // The last painted frame, or null before the first.
  const ui::Frame* LastFrame() const { return frame_ ? &*frame_ : nullptr; }

  // Events, called on the UI thread. onCloseRequest returns false to refuse.
  std::function<bool()> onCloseRequest;
  std::function<void()> onClose, onFocus, onBlur;
  std::function<void(Point)> onMove;
  std::function<void(Size)> onResize;
  std::function<void(bool)> onFullscreen;
  // The window was shown, hidden, minimised or restored.
  std::function<void()> onShow, onHide, onMinimize, onRestore;
  // A frame was put on the screen; `ms` is what building, laying out and
  // painting it took.
  std::function<void(double ms)> onPainted;

 private:
  friend class Application;
  Window(Application& app, SDL_Window* w, const WindowOptions& o, float scale, bool transparent);

  // Called by the application on the UI thread.
  bool FrameDue(ui::Time now) const;
  std::optional<ui::Time> NextDeadline() const;
  void RenderFrame(ui::Time now);
  void HandleEvent(const SDL_Event& e);
  void SavePlacement();
  void RestorePlacement();
  bool DragHit(Point p) const;
  Point PointerOnScreen(Point local) const;
  void DragTo(Point local);
  void NotePointer(unsigned long xwindow, Point screen, Point local);
  void InstallHost();
  void PublishAccessibility(int pw, int ph);
  void ApplyCursor();
  // Calls off a map the window manager was asked for and has not done.
  void withdrawPendingMap();

  Application& app_;
  SDL_Window* win_;
  uint32_t id_;
  WindowOptions opts_;
  float scale_;
  bool transparent_;
  ui::View view_;
  ui::Store store_;
  std::optional<ui::Frame> frame_;
  // The pixel hash of the frame the server shows (none when it shows
  // nothing of ours: before the first frame, after a show or an expose).
  std::optional<uint64_t> onScreen_;
  ui::Theme theme_;
  bool fullscreen_ = false;
  bool closing_ = false;
  // Asked for while the window manager had not mapped the window yet (an
  // unmapped window takes neither): done when the window shows.
  bool focusOnShow_ = false, maximizeOnShow_ = false;
  int fps_ = 0;
  std::optional<ui::Time> lastFrameAt_;
  // Manual window drag from a drag region (works with and without a window manager).
  bool dragArmed_ = false, dragging_ = false;
  Point dragStartMouse_, dragStartWindow_;  // device pixels on the screen
  // The window's place when the server sent the pointer event being handled
  // (on X11, from that X event); else as the last move event reported it.
  Point knownPos_;
  // The pointer on the screen in the X event behind the SDL event being
  // handled, while `pointerFresh_`.
  Point pointerScreen_;
  bool pointerFresh_ = false;

  std::map<ui::Cursor, SDL_Cursor*> cursors_;
  ui::Cursor cursor_ = ui::Cursor::Default;
  bool pointerHidden_ = false;

  std::atomic<bool> dirty_{true};
  mutable std::mutex mu_;
  std::optional<ui::Time> requested_;  // guarded by mu_
};

}  // namespace sonavel::framework::app
