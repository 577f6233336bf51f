#include "framework/app/window.h"

#include <SDL2/SDL_syswm.h>
#include <cairo.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "framework/app/application.h"
#include "framework/app/x11.h"
#include "framework/atspi/bridge.h"
#include "framework/paint/canvas.h"
#include "framework/ui/access.h"

namespace sonavel::framework::app {

namespace {

bool NativeX11(SDL_Window* w, Display** d, ::Window* xw) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  *d = info.info.x11.display;
  *xw = info.info.x11.window;
  return true;
}

// How long showing a window waits for the window manager to map it.
constexpr std::chrono::milliseconds kMapWait{250};

// A MapNotify of the window `arg` points at, left in the queue for SDL.
Bool NoteMapNotify(Display*, XEvent* e, XPointer arg) {
  auto* seen = reinterpret_cast<std::pair<::Window, bool>*>(arg);
  if (e->type == MapNotify && e->xmap.window == seen->first) seen->second = true;
  return False;
}

// Asks for the window to be mapped and waits, until `wait` has passed, for
// the X server to have mapped it (with a window manager: for the manager to
// map it). True once it is mapped. The MapNotify stays queued, so SDL still
// learns of the map from it.
bool MapWithin(Display* d, ::Window xw, std::chrono::milliseconds wait) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, xw, &a) && a.map_state != IsUnmapped) return true;
  XMapRaised(d, xw);
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A round trip: the map itself, without a window manager, is done by now.
    if (XGetWindowAttributes(d, xw, &a) && a.map_state != IsUnmapped) return true;
    std::pair<::Window, bool> seen{xw, false};
    XEvent unused;
    XCheckIfEvent(d, &unused, NoteMapNotify, reinterpret_cast<XPointer>(&seen));
    if (seen.second) return true;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Whatever the server sends next (the MapNotify among it) ends the wait.
    pollfd p{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, int(left.count()));
  }
}

uint32_t Mods(uint16_t m) {
  uint32_t out = 0;
  if (m & KMOD_SHIFT) out |= ui::kModShift;
  if (m & KMOD_CTRL) out |= ui::kModCtrl;
  if (m & KMOD_ALT) out |= ui::kModAlt;
  if (m & KMOD_GUI) out |= ui::kModSuper;
  return out;
}

// Pixels per wheel notch when the device reports whole notches.
constexpr float kNotch = 40;

// The toolkit's key codes are SDL's.
static_assert(ui::key::Escape == SDLK_ESCAPE && ui::key::Enter == SDLK_RETURN &&
              ui::key::Tab == SDLK_TAB && ui::key::Backspace == SDLK_BACKSPACE &&
              ui::key::Delete == SDLK_DELETE && ui::key::Space == SDLK_SPACE);
static_assert(ui::key::Left == SDLK_LEFT && ui::key::Right == SDLK_RIGHT &&
              ui::key::Up == SDLK_UP && ui::key::Down == SDLK_DOWN && ui::key::Home == SDLK_HOME &&
              ui::key::End == SDLK_END && ui::key::PageUp == SDLK_PAGEUP &&
              ui::key::PageDown == SDLK_PAGEDOWN && ui::key::F10 == SDLK_F10 &&
              ui::key::Menu == SDLK_APPLICATION && ui::key::KeypadEnter == SDLK_KP_ENTER);

SDL_SystemCursor SystemCursor(ui::Cursor c) {
  switch (c) {
    case ui::Cursor::Default:
      return SDL_SYSTEM_CURSOR_ARROW;
    case ui::Cursor::Hand:
      return SDL_SYSTEM_CURSOR_HAND;
    case ui::Cursor::Text:
      return SDL_SYSTEM_CURSOR_IBEAM;
    case ui::Cursor::Move:
    case ui::Cursor::Grab:
    case ui::Cursor::Grabbing:
      return SDL_SYSTEM_CURSOR_SIZEALL;
    case ui::Cursor::ResizeNS:
      return SDL_SYSTEM_CURSOR_SIZENS;
    case ui::Cursor::ResizeEW:
      return SDL_SYSTEM_CURSOR_SIZEWE;
    case ui::Cursor::NotAllowed:
      return SDL_SYSTEM_CURSOR_NO;
    case ui::Cursor::Crosshair:
      return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case ui::Cursor::Wait:
      return SDL_SYSTEM_CURSOR_WAIT;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

}  // namespace

Window::Window(Application& app, SDL_Window* w, const WindowOptions& o, float scale,
               bool transparent)
    : app_(app),
      win_(w),
      id_(SDL_GetWindowID(w)),
      opts_(o),
      scale_(scale),
      transparent_(transparent),
      theme_(o.theme ? *o.theme : app.Theme()) {
  if (o.minSize) SetMinSize(*o.minSize);
  if (o.maxSize) SetMaxSize(*o.maxSize);
  Display* d = nullptr;
  ::Window xw = 0;
  if (NativeX11(w, &d, &xw)) {
    x11::SetAllowedFunctions(d, xw, o.frameless, o.resizable, o.minimizable, o.maximizable);
  }
  RestorePlacement();
  int x = 0, y = 0;
  SDL_GetWindowPosition(w, &x, &y);
  knownPos_ = {float(x), float(y)};
  InstallHost();
}

Window::~Window() {
  if (atspi::Bridge* b = app_.Accessibility()) b->Remove(id_);
  // Without a server, SDL's hiding of a shown window waits for an unmap
  // that never comes: the window is left to the process's end.
  if (app_.DisplayLost()) return;
  for (auto& [shape, cur] : cursors_) SDL_FreeCursor(cur);
  SDL_DestroyWindow(win_);
}

// What the window offers the toolkit: the desktop's clipboard and the
// input method's candidate position.
void Window::InstallHost() {
  ui::Host& h = store_.Extension<ui::Host>();
  h.getClipboard = [] {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    SDL_free(t);
    return s;
  };
  h.setClipboard = [](const std::string& s) { SDL_SetClipboardText(s.c_str()); };
  h.setTextInputRect = [this](const Rect& r) {
    SDL_Rect sr{int(r.x * scale_), int(r.y * scale_), std::max(1, int(r.w * scale_)),
                std::max(1, int(r.h * scale_))};
    SDL_SetTextInputRect(&sr);
  };
}

// The pointer's shape and visibility as the last frame asks.
void Window::ApplyCursor() {
  const ui::Interaction& in = store_.Extension<ui::Interaction>();
  ui::Cursor shape = in.PointerShape();
  if (shape != cursor_) {
    auto it = cursors_.find(shape);
    if (it == cursors_.end()) {
      it = cursors_.emplace(shape, SDL_CreateSystemCursor(SystemCursor(shape))).first;
    }
    if (it->second) SDL_SetCursor(it->second);
    cursor_ = shape;
  }
  bool hide = in.PointerHidden();
  if (hide != pointerHidden_) {
    SDL_ShowCursor(hide ? SDL_DISABLE : SDL_ENABLE);
    pointerHidden_ = hide;
  }
}

unsigned long Window::NativeHandle() const {
  Display* d = nullptr;
  ::Window xw = 0;
  return NativeX11(win_, &d, &xw) ? xw : 0;
}

void Window::SetView(ui::View view) {
  view_ = std::move(view);
  Invalidate();
}

void Window::Invalidate() {
  dirty_ = true;
  SDL_Event e{};
  e.type = app_.wakeEvent_;
  SDL_PushEvent(&e);
}

void Window::KeepAnimating(int fps) {
  fps_ = std::max(0, fps);
  Invalidate();
}

void Window::Show() {
  if (app_.DisplayLost()) return;
  onScreen_.reset();
  // SDL's show waits for the window manager to map the window, with no
  // limit: a manager that is slow under load, or that keeps the window off
  // the screen, would hold the UI thread (every other window, the posted
  // work, the quit) for as long as it does. So the map is asked for here and
  // waited for a short while; SDL shows the window once it is mapped (its
  // own wait is then skipped), and otherwise learns of the map from its
  // MapNotify whenever the manager does map it.
  Display* d = nullptr;
  ::Window xw = 0;
  auto p = opts_.stateKey.empty() ? std::nullopt : app_.Placements().Get(opts_.stateKey);
  const bool maximize = p && p->maximized && opts_.maximizable;
  if (!(SDL_GetWindowFlags(win_) & SDL_WINDOW_SHOWN) && NativeX11(win_, &d, &xw) &&
      !MapWithin(d, xw, kMapWait)) {
    // Asked of the window once it is mapped (HandleEvent, on its showing).
    if (opts_.kind == WindowKind::Popup) focusOnShow_ = true;
    maximizeOnShow_ = maximize;
    Invalidate();
    return;
  }
  SDL_ShowWindow(win_);
  if (opts_.kind == WindowKind::Popup) SDL_SetWindowInputFocus(win_);
  if (maximize) SDL_MaximizeWindow(win_);
  Invalidate();
}

void Window::Hide() {
  SavePlacement();
  base::Ignore(app_.Placements().Save());
  withdrawPendingMap();
  focusOnShow_ = maximizeOnShow_ = false;
  if (!app_.DisplayLost()) SDL_HideWindow(win_);
  if (atspi::Bridge* b = app_.Accessibility()) b->Remove(id_);
}

void Window::withdrawPendingMap() {
  // A map that Show asked for and the window manager has not done yet: the
  // manager must not show the window after all.
  Display* d = nullptr;
  ::Window xw = 0;
  if (SDL_GetWindowFlags(win_) & SDL_WINDOW_SHOWN || !NativeX11(win_, &d, &xw)) return;
  XWithdrawWindow(d, xw, DefaultScreen(d));
  XFlush(d);
}

bool Window::IsVisible() const {
  Uint32 f = SDL_GetWindowFlags(win_);
  return (f & SDL_WINDOW_SHOWN) && !(f & SDL_WINDOW_HIDDEN) && !(f & SDL_WINDOW_MINIMIZED);
}

void Window::Raise() { SDL_RaiseWindow(win_); }
void Window::Focus() {
  // Not shown yet (the window manager holds its map): it takes the
  // keyboard when it shows.
  if (!(SDL_GetWindowFlags(win_) & SDL_WINDOW_SHOWN)) focusOnShow_ = true;
  SDL_RaiseWindow(win_);
  SDL_SetWindowInputFocus(win_);
}
void Window::Center() {
  int display = std::max(0, SDL_GetWindowDisplayIndex(win_));
  SDL_SetWindowPosition(win_, int(SDL_WINDOWPOS_CENTERED_DISPLAY(display)),
                        int(SDL_WINDOWPOS_CENTERED_DISPLAY(display)));
}
void Window::SetTitle(const std::string& t) { SDL_SetWindowTitle(win_, t.c_str()); }

Point Window::Position() const {
  int x = 0, y = 0;
  SDL_GetWindowPosition(win_, &x, &y);
  return {x / scale_, y / scale_};
}
void Window::SetPosition(Point p) {
  SDL_SetWindowPosition(win_, int(std::lround(p.x * scale_)), int(std::lround(p.y * scale_)));
}
Size Window::GetSize() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(win_, &w, &h);
  return {w / scale_, h / scale_};
}
void Window::SetSize(Size s) {
  SDL_SetWindowSize(win_, std::max(1, int(std::lround(s.w * scale_))),
                    std::max(1, int(std::lround(s.h * scale_))));
  Invalidate();
}
void Window::SetMinSize(Size s) {
  SDL_SetWindowMinimumSize(win_, int(std::lround(s.w * scale_)), int(std::lround(s.h * scale_)));
}
void Window::SetMaxSize(Size s) {
  SDL_SetWindowMaximumSize(win_, int(std::lround(s.w * scale_)), int(std::lround(s.h * scale_)));
}

void Window::SetFullscreen(bool on) {
  if (!opts_.fullscreenable) return;
  SDL_SetWindowFullscreen(win_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}
bool Window::IsFullscreen() const {
  return (SDL_GetWindowFlags(win_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
}

void Window::Close() {
  if (closing_) return;
  SavePlacement();
  base::Ignore(app_.Placements().Save());
  closing_ = true;
  withdrawPendingMap();
  if (!app_.DisplayLost()) SDL_HideWindow(win_);
  if (atspi::Bridge* b = app_.Accessibility()) b->Remove(id_);
}

void Window::SetTheme(const ui::Theme& t) {
  theme_ = t;
  Invalidate();
}

void Window::SavePlacement() {
  if (opts_.stateKey.empty() || closing_) return;
  bool maximized = (SDL_GetWindowFlags(win_) & SDL_WINDOW_MAXIMIZED) != 0;
  Placement p{{Position().x, Position().y, GetSize().w, GetSize().h}, maximized};
  if (maximized) {
    // Keep the restored size of a maximised window.
    if (auto old = app_.Placements().Get(opts_.stateKey)) p.bounds = old->bounds;
  }
  app_.Placements().Put(opts_.stateKey, p);
}

void Window::RestorePlacement() {
  if (opts_.stateKey.empty()) return;
  auto p = app_.Placements().Get(opts_.stateKey);
  if (!p) return;
  // Only where it is still visible: displays may have gone since.
  bool onScreen = false;
  const DisplayInfo* home = nullptr;  // the display showing most of it
  float most = 0;
  const std::vector<DisplayInfo> displays = app_.Displays();
  for (const DisplayInfo& d : displays) {
    Rect r = d.bounds.Intersect(p->bounds);
    if (r.w >= 40 && r.h >= 20) onScreen = true;
    if (r.w * r.h > most) most = r.w * r.h, home = &d;
  }
  if (!onScreen) return;
  Size s = p->bounds.GetSize();
  if (opts_.minSize) s = {std::max(s.w, opts_.minSize->w), std::max(s.h, opts_.minSize->h)};
  if (!opts_.resizable) s = GetSize();
  Point at = p->bounds.Origin();
  // Kept at a smaller scale or on a larger screen, a framed window would
  // come back with its title bar or its edges off the screen, out of a
  // person's reach: it is fitted into the work area as a new window the
  // screen cannot hold is (Application::CreateWindow).
  if (home != nullptr && !opts_.frameless && opts_.kind == WindowKind::Normal) {
    const Rect a = home->workArea;
    const float roomW = kFrameRoom.w / scale_, roomH = kFrameRoom.h / scale_;
    if (opts_.resizable && a.w > roomW && a.h > roomH) {
      s = {std::min(s.w, a.w - roomW), std::min(s.h, a.h - roomH)};
    }
    at.x = std::clamp(at.x, a.x, std::max(a.x, a.x + a.w - s.w));
    at.y = std::clamp(at.y, a.y, std::max(a.y, a.y + a.h - s.h));
  }
  if (opts_.resizable) SetSize(s);
  SetPosition(at);
}

bool Window::FrameDue(ui::Time now) const {
  if (!IsVisible()) return false;
  if (dirty_) return true;
  auto d = NextDeadline();
  return d && *d <= now;
}

std::optional<ui::Time> Window::NextDeadline() const {
  if (!IsVisible()) return std::nullopt;
  std::optional<ui::Time> next;
  auto take = [&](std::optional<ui::Time> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  {
    std::scoped_lock lock(mu_);
    take(requested_);
  }
  if (frame_) take(frame_->NextFrameAt());
  if (fps_ > 0 && lastFrameAt_) {
    take(*lastFrameAt_ + std::chrono::duration_cast<ui::Duration>(std::chrono::seconds(1)) / fps_);
  }
  return next;
}

namespace {

// A hash of the surface's pixels and size (four lanes of 64-bit words, so
// that a frame of a few megabytes costs a fraction of a millisecond).
uint64_t PixelHash(const SDL_Surface& s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {uint64_t(s.w) << 32 | uint32_t(s.h), uint64_t(s.pitch), 1, 2};
  const size_t row = size_t(s.w) * size_t(s.format->BytesPerPixel);
  for (int y = 0; y < s.h; ++y) {
    const auto* p = static_cast<const unsigned char*>(s.pixels) + size_t(y) * size_t(s.pitch);
    size_t i = 0;
    for (; i + 32 <= row; i += 32) {
      for (int k = 0; k < 4; ++k) {
        uint64_t w;
        std::memcpy(&w, p + i + 8 * size_t(k), 8);
        lane[k] = (lane[k] ^ w) * kMul;
        lane[k] ^= lane[k] >> 29;
      }
    }
    for (; i < row; ++i) lane[0] = (lane[0] ^ p[i]) * kMul;
  }
  uint64_t h = 0;
  for (uint64_t l : lane) h = (h ^ l) * kMul ^ (h >> 31);
  return h;
}

}  // namespace

void Window::RenderFrame(ui::Time now) {
  const auto began = std::chrono::steady_clock::now();
  dirty_ = false;
  {
    std::scoped_lock lock(mu_);
    requested_.reset();
  }
  lastFrameAt_ = now;
  int pw = 0, ph = 0;
  SDL_GetWindowSize(win_, &pw, &ph);
  ui::Env env;
  env.size = {pw / scale_, ph / scale_};
  env.scale = scale_;
  env.now = now;
  env.language = app_.Language();
  env.prefs = app_.Preferences();
  env.theme = theme_;
  env.transparent = transparent_;
  frame_.reset();
  frame_.emplace(ui::BuildFrame(store_, env, view_ ? view_ : ui::View([](ui::Ctx&) {})));
  // A key pressed again waits for a frame of its own, made at once.
  if (store_.HasEvents()) Invalidate();
  ApplyCursor();
  PublishAccessibility(pw, ph);

  SDL_Surface* s = SDL_GetWindowSurface(win_);
  if (!s) return;
  Uint32 fmt = s->format->format;
  bool direct = fmt == SDL_PIXELFORMAT_RGB888 || fmt == SDL_PIXELFORMAT_ARGB8888;
  SDL_Surface* target = s;
  if (!direct) {
    // Unusual visuals: paint in cairo's layout, then let SDL convert.
    target = SDL_CreateRGBSurfaceWithFormat(0, s->w, s->h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!target) return;
  }
  SDL_LockSurface(target);
  cairo_surface_t* cs = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(target->pixels),
      transparent_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, target->w, target->h, target->pitch);
  cairo_t* cr = cairo_create(cs);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (transparent_) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    Color bg = theme_.background;
    cairo_set_source_rgb(cr, bg.r / 255.0, bg.g / 255.0, bg.b / 255.0);
  }
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale_, scale_);
  {
    paint::Canvas canvas(cr, scale_);
    ui::PaintFrame(*frame_, canvas);
  }
  cairo_destroy(cr);
  cairo_surface_flush(cs);
  cairo_surface_destroy(cs);
  SDL_UnlockSurface(target);
  if (!direct) {
    SDL_BlitSurface(target, nullptr, s, nullptr);
    SDL_FreeSurface(target);
  }
  // A frame whose pixels are the ones on the screen already (a change
  // notice that changed nothing the window shows) is not sent again.
  uint64_t pixels = PixelHash(*s);
  if (onScreen_ == pixels) return;
  SDL_UpdateWindowSurface(win_);
  onScreen_ = pixels;
  if (onPainted) {
    onPainted(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                  .count());
  }
}

// What screen readers see of this frame. The announcements are taken every
// frame, so that they never pile up while no screen reader listens.
void Window::PublishAccessibility(int pw, int ph) {
  std::vector<std::string> said = store_.Extension<ui::Announcements>().Take();
  atspi::Bridge* b = app_.Accessibility();
  if (!b || !b->Active()) return;
  // A window that closed or hid was taken away from screen readers: a frame
  // it still draws must not bring it back (shown again, activated again).
  if (closing_ || (SDL_GetWindowFlags(win_) & SDL_WINDOW_HIDDEN)) return;
  atspi::WindowSnapshot s;
  s.window = id_;
  const char* title = SDL_GetWindowTitle(win_);
  s.title = title ? title : "";
  int x = 0, y = 0;
  SDL_GetWindowPosition(win_, &x, &y);
  s.screen = {float(x), float(y), float(pw), float(ph)};
  s.scale = scale_;
  s.active = (SDL_GetWindowFlags(win_) & SDL_WINDOW_INPUT_FOCUS) != 0;
  ui::Interaction& in = store_.Extension<ui::Interaction>();
  s.root = ui::BuildAccessTree(frame_->GetTree(), &in);
  s.announcements = std::move(said);
  b->Publish(std::move(s));
}

// The pointer on the screen at the time of an event: its position in the
// window plus where the window was when the event was sent. Neither SDL's
// global mouse state (not refreshed while a button is held) nor its current
// window position (already ahead of queued events) can say that, and SDL's
// move events come late or not at all for moves the program asked for: a
// motion sent after the window moved would be placed from its old place. The
// X event behind each pointer event carries its root position, which the
// application notes just before the SDL events made from it are handled.
// (SDL's button events carry the last motion's place in the window, which
// may be from before a move: only the X event's root position is sure.)
Point Window::PointerOnScreen(Point local) const {
  if (pointerFresh_) return pointerScreen_;
  return {knownPos_.x + local.x, knownPos_.y + local.y};
}

// An X pointer event for `xwindow`. SDL may replace the X window behind an
// SDL window (when it sets up rendering), so the current one is asked for
// each time.
void Window::NotePointer(unsigned long xwindow, Point screen, Point local) {
  Display* d = nullptr;
  ::Window xw = 0;
  if (!NativeX11(win_, &d, &xw) || xw != xwindow) return;
  knownPos_ = {screen.x - local.x, screen.y - local.y};
  pointerScreen_ = screen;
  pointerFresh_ = true;
}

// Moves the window so that the pointer keeps its place in it.
void Window::DragTo(Point local) {
  Point now = PointerOnScreen(local);
  float dx = now.x - dragStartMouse_.x, dy = now.y - dragStartMouse_.y;
  if (!dragging_ && std::hypot(dx, dy) < 4) return;
  dragging_ = true;
  SDL_SetWindowPosition(win_, int(dragStartWindow_.x + dx), int(dragStartWindow_.y + dy));
}

// The deepest drawn element under p (later siblings and higher z on top)
// decides: the window drags when it or an ancestor is a drag region.
bool Window::DragHit(Point p) const {
  if (!frame_) return false;
  const ui::Tree& t = frame_->GetTree();
  std::function<ui::NodeId(ui::NodeId)> deepest = [&](ui::NodeId id) -> ui::NodeId {
    const ui::Node& n = t.At(id);
    if (n.style.hidden || n.style.passThroughAll) return ui::kNoNode;
    std::vector<ui::NodeId> kids;
    t.ForChildren(id, [&](ui::NodeId c) { kids.push_back(c); });
    std::stable_sort(kids.begin(), kids.end(),
                     [&](ui::NodeId a, ui::NodeId b) { return t.At(a).style.z < t.At(b).style.z; });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (ui::NodeId hit = deepest(*it); hit != ui::kNoNode) return hit;
    }
    return n.rect.Contains(p) && !n.style.passThrough ? id : ui::kNoNode;
  };
  for (ui::NodeId n = deepest(t.Root()); n != ui::kNoNode; n = t.At(n).parent) {
    if (t.At(n).style.dragRegion) return true;
  }
  return false;
}

void Window::HandleEvent(const SDL_Event& e) {
  using Kind = ui::InputEvent::Kind;
  ui::InputEvent ev;
  ev.time = app_.Now();
  bool input = true;
  switch (e.type) {
    case SDL_WINDOWEVENT:
      input = false;
      if (e.window.event == SDL_WINDOWEVENT_SHOWN) {
        if (maximizeOnShow_) SDL_MaximizeWindow(win_);
        if (focusOnShow_) {
          SDL_RaiseWindow(win_);
          SDL_SetWindowInputFocus(win_);
        }
        focusOnShow_ = maximizeOnShow_ = false;
        if (onShow) onShow();
      }
      if (e.window.event == SDL_WINDOWEVENT_HIDDEN && onHide) onHide();
      if (e.window.event == SDL_WINDOWEVENT_MINIMIZED && onMinimize) onMinimize();
      if (e.window.event == SDL_WINDOWEVENT_RESTORED && onRestore) onRestore();
      switch (e.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
          // The server's copy of the window is gone: the next frame goes out
          // whatever it holds.
          onScreen_.reset();
          Invalidate();
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          onScreen_.reset();
          Invalidate();
          bool fs = IsFullscreen();
          if (fs != fullscreen_) {
            fullscreen_ = fs;
            if (onFullscreen) onFullscreen(fs);
          }
          if (onResize) onResize(GetSize());
          break;
        }
        case SDL_WINDOWEVENT_MOVED:
          knownPos_ = {float(e.window.data1), float(e.window.data2)};
          if (onMove) onMove(Position());
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          store_.PushEvent({.kind = Kind::FocusGained, .time = ev.time});
          if (onFocus) onFocus();
          Invalidate();
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          store_.PushEvent({.kind = Kind::FocusLost, .time = ev.time});
          if (onBlur) onBlur();
          Invalidate();
          break;
        case SDL_WINDOWEVENT_LEAVE:
          store_.PushEvent({.kind = Kind::PointerLeave, .time = ev.time});
          Invalidate();
          break;
        case SDL_WINDOWEVENT_CLOSE:
          if (onCloseRequest && !onCloseRequest()) break;
          Close();
          break;
        default:
          break;
      }
      break;
    case SDL_MOUSEMOTION:
      ev.kind = Kind::PointerMove;
      ev.pos = {e.motion.x / scale_, e.motion.y / scale_};
      if (dragArmed_ && (e.motion.state & SDL_BUTTON_LMASK)) {
        DragTo({float(e.motion.x), float(e.motion.y)});
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      ev.kind = e.type == SDL_MOUSEBUTTONDOWN ? Kind::PointerDown : Kind::PointerUp;
      ev.pos = {e.button.x / scale_, e.button.y / scale_};
      ev.button = e.button.button == SDL_BUTTON_LEFT     ? 1
                  : e.button.button == SDL_BUTTON_MIDDLE ? 2
                  : e.button.button == SDL_BUTTON_RIGHT  ? 3
                                                         : int(e.button.button);
      ev.clicks = e.button.clicks;
      if (ev.kind == Kind::PointerDown && opts_.kind == WindowKind::Popup &&
          !(SDL_GetWindowFlags(win_) & SDL_WINDOW_INPUT_FOCUS)) {
        SDL_SetWindowInputFocus(win_);
      }
      if (ev.kind == Kind::PointerDown && ev.button == 1 && DragHit(ev.pos)) {
        dragArmed_ = true;
        dragging_ = false;
        dragStartMouse_ = PointerOnScreen({float(e.button.x), float(e.button.y)});
        dragStartWindow_ = knownPos_;
      }
      if (ev.kind == Kind::PointerUp && ev.button == 1) {
        // The release is where the drag ends, even when no motion there was
        // seen.
        if (dragging_) DragTo({float(e.button.x), float(e.button.y)});
        dragArmed_ = dragging_ = false;
      }
      break;
    case SDL_MOUSEWHEEL: {
      ev.kind = Kind::Wheel;
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      ev.pos = {mx / scale_, my / scale_};
      float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.f : 1.f;
      float px = e.wheel.preciseX * flip, py = e.wheel.preciseY * flip;
      ev.precise = px != std::trunc(px) || py != std::trunc(py);
      // SDL: positive y scrolls away from the user (content moves towards its start).
      ev.dx = px * kNotch;
      ev.dy = -py * kNotch;
      ev.mods = Mods(SDL_GetModState());
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      ev.kind = e.type == SDL_KEYDOWN ? Kind::KeyDown : Kind::KeyUp;
      ev.key = e.key.keysym.sym;
      ev.mods = Mods(e.key.keysym.mod);
      ev.repeat = e.key.repeat != 0;
      break;
    case SDL_TEXTINPUT:
      ev.kind = Kind::TextInput;
      ev.text = e.text.text;
      break;
    case SDL_TEXTEDITING:
      ev.kind = Kind::TextEditing;
      ev.text = e.edit.text;
      ev.editCursor = e.edit.start;
      ev.editLength = e.edit.length;
      break;
    default:
      input = false;
      break;
  }
  // The next SDL event has an X event of its own, or none.
  pointerFresh_ = false;
  if (input) {
    store_.PushEvent(std::move(ev));
    Invalidate();
  }
}

}  // namespace sonavel::framework::app
