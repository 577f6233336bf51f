#include "framework/app/application.h"

#include <SDL2/SDL_syswm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "framework/app/display_loss.h"
#include "framework/app/x11.h"
#include "framework/atspi/bridge.h"

namespace sonavel::framework::app {

namespace {

float ScaleFromEnvironment() {
  for (const char* var : {"SONAVEL_SCALE", "GDK_SCALE"}) {
    if (const char* v = std::getenv(var)) {
      float f = std::strtof(v, nullptr);
      if (f >= 0.5f && f <= 8) return f;
    }
  }
  return 0;
}

// What the X server says before any window exists.
struct XProbe {
  bool ok = false;
  bool compositor = false;
  unsigned long argbVisual = 0;
  float scale = 0;
};

XProbe ProbeX() {
  XProbe p;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return p;
  p.ok = true;
  p.compositor = x11::CompositorRunning(d);
  p.argbVisual = x11::ArgbVisual(d);
  p.scale = x11::XftScale(d);
  XCloseDisplay(d);
  return p;
}

}  // namespace

void KeepRunningOnDisplayLoss(::_XDisplay* d) {
  if (d) x11::KeepRunningOnDisplayLoss(d);
}

base::Result<std::unique_ptr<Application>> Application::Create(AppOptions o) {
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Frames are painted by cairo in memory and shown through X shared
  // memory. Left to itself SDL shows them through an OpenGL texture: it
  // loads the GL driver for nothing (a software one brings LLVM: about
  // 100 MiB resident) and, at a window's first frame, replaces the X window
  // it has just mapped with one of a GL visual (the window flashes, and
  // whoever looked it up holds a window that is gone). A value the user set
  // in SDL_FRAMEBUFFER_ACCELERATION wins over this one.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return base::Errorf("{}: {}", ErrNoDisplay, SDL_GetError());
  }
  // After SDL's video start, which installs a handler that ends in Xlib's
  // exit: a request about a window that went away meanwhile must not end
  // the program.
  x11::KeepRunningOnXErrors();
  bool a11y = o.accessibility;
  std::string name = o.name;
  std::unique_ptr<Application> app(new Application(std::move(o)));
  const char* off = std::getenv("NO_AT_BRIDGE");
  if (a11y && !(off && std::string_view(off) == "1")) app->StartAccessibility(name);
  return app;
}

Application::Application(AppOptions o)
    : uiThread_(std::this_thread::get_id()),
      clock_(std::move(o.clock)),
      language_(std::move(o.language)),
      prefs_(o.prefs),
      theme_(std::move(o.theme)),
      placements_(!o.persistPlacements      ? std::string()
                  : o.placementFile.empty() ? PlacementStore::DefaultPath()
                                            : o.placementFile) {
  scale_ = o.scale > 0 ? o.scale : ScaleFromEnvironment();
  if (scale_ <= 0) {
    XProbe p = ProbeX();
    scale_ = p.scale > 0 ? p.scale : 1;
  }
  wakeEvent_ = SDL_RegisterEvents(1);
  SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
  // The X events themselves: only they say where a window was when a
  // pointer event was sent (see Window::PointerOnScreen).
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

// Requests of screen readers arrive on the bridge's bus thread and are
// posted to the window's next frame.
void Application::StartAccessibility(const std::string& name) {
  a11y_ = atspi::Bridge::Start({.appName = name,
                                .request =
                                    [this](uint32_t window, ui::AccessRequest r) {
                                      Post([this, window, r = std::move(r)]() mutable {
                                        if (Window* w = FindWindow(window)) {
                                          w->Store().Extension<ui::Interaction>().QueueAccess(
                                              std::move(r));
                                          w->Invalidate();
                                        }
                                      });
                                    },
                                // Frames built before the bridge was up were not shown to anyone.
                                .onActive = [this] { InvalidateAll(); }});
}

Application::~Application() {
  // First: its bus thread posts work here.
  a11y_.reset();
  for (auto& [id, w] : windows_) w->SavePlacement();
  base::Ignore(placements_.Save());
  windows_.clear();
  {
    std::scoped_lock lock(mu_);
    quit_ = true;
    posted_.clear();
  }
  // SDL video stays initialised for the rest of the process: quitting it
  // unloads the X libraries SDL opened, whose caches then show up as leaks
  // of unknown modules, and a later Application would open them again.
}

void Application::Quit(int code) {
  std::deque<std::function<void()>> dropped;
  std::map<uint64_t, std::function<void()>> observers;
  {
    std::scoped_lock lock(mu_);
    if (quit_) return;
    quit_ = true;
    code_ = code;
    dropped.swap(posted_);
    observers.swap(quitObservers_);
  }
  dropped.clear();  // waiting PostAndWait callers learn that their work will not run
  for (auto& [id, fn] : observers) fn();
  SDL_Event e{};
  e.type = wakeEvent_;
  SDL_PushEvent(&e);
}

uint64_t Application::AddQuitObserver(std::function<void()> fn) {
  {
    std::scoped_lock lock(mu_);
    if (!quit_) {
      quitObservers_.emplace(++nextObserver_, std::move(fn));
      return nextObserver_;
    }
  }
  fn();
  return 0;
}

void Application::RemoveQuitObserver(uint64_t id) {
  std::function<void()> fn;  // released outside the lock
  std::scoped_lock lock(mu_);
  if (auto it = quitObservers_.find(id); it != quitObservers_.end()) {
    fn = std::move(it->second);
    quitObservers_.erase(it);
  }
}

void Application::Post(std::function<void()> fn) {
  {
    std::scoped_lock lock(mu_);
    if (quit_) return;
    posted_.push_back(std::move(fn));
  }
  SDL_Event e{};
  e.type = wakeEvent_;
  SDL_PushEvent(&e);
}

base::Result<void> Application::PostAndWait(std::function<void()> fn) {
  if (OnUiThread()) {
    fn();
    return base::Ok();
  }
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ran = false;
  };
  // Signals the waiter when the posted function is destroyed, run or not.
  struct Notify {
    std::shared_ptr<Waiter> w;
    ~Notify() {
      std::scoped_lock lock(w->mu);
      w->done = true;
      w->cv.notify_all();
    }
  };
  auto w = std::make_shared<Waiter>();
  auto n = std::make_shared<Notify>();
  n->w = w;
  Post([fn = std::move(fn), n]() mutable {
    fn();
    std::scoped_lock lock(n->w->mu);
    n->w->ran = true;
  });
  n.reset();
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  if (!w->ran) return ErrQuit;
  return base::Ok();
}

uint64_t Application::After(ui::Duration delay, std::function<void()> fn) {
  const ui::Time at = Now() + std::max(delay, ui::Duration::zero());
  uint64_t id = 0;
  {
    std::scoped_lock lock(mu_);
    if (quit_) return 0;
    id = ++nextDue_;
    due_.emplace(std::pair{at, id}, std::move(fn));
  }
  // The UI thread looks at what is due before each wait; another thread's
  // tick may come due before the wait the UI thread is in ends.
  if (!OnUiThread()) {
    SDL_Event e{};
    e.type = wakeEvent_;
    SDL_PushEvent(&e);
  }
  return id;
}

void Application::CancelAfter(uint64_t id) {
  std::function<void()> fn;  // released outside the lock
  std::scoped_lock lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->first.second == id) {
      fn = std::move(it->second);
      due_.erase(it);
      return;
    }
  }
}

void Application::RunDue(ui::Time now) {
  for (;;) {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      if (due_.empty() || quit_ || due_.begin()->first.first > now) return;
      fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
    }
    fn();
  }
}

void Application::RunPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      if (posted_.empty() || quit_) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

base::Result<Window*> Application::CreateWindow(const WindowOptions& o) {
  XProbe probe = ProbeX();
  bool transparent = o.transparent && probe.compositor && probe.argbVisual != 0;
  if (transparent) {
    std::string id = std::to_string(probe.argbVisual);
    SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, id.c_str());
  }
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (o.frameless) flags |= SDL_WINDOW_BORDERLESS;
  if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (o.alwaysOnTop) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  if (o.skipTaskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  if (o.kind == WindowKind::Utility) flags |= SDL_WINDOW_UTILITY;
  if (o.kind == WindowKind::Popup) flags |= SDL_WINDOW_POPUP_MENU;
  int w = std::max(1, int(std::lround(o.size.w * scale_)));
  int h = std::max(1, int(std::lround(o.size.h * scale_)));
  int x = o.position ? int(std::lround(o.position->x * scale_)) : int(SDL_WINDOWPOS_CENTERED);
  int y = o.position ? int(std::lround(o.position->y * scale_)) : int(SDL_WINDOWPOS_CENTERED);
  WindowOptions fitted = o;
  // A framed window the screen cannot hold at this scale (a large scale on
  // a small screen) would open with its title bar and its lower edge off
  // the screen, out of a person's reach: it opens as large as the work area
  // less room for the window manager's frame, at the area's top (a window
  // manager adds its title bar above or moves the window down by it), and
  // its smallest size shrinks with it; its content scrolls.
  SDL_Rect area{};
  if (!o.frameless && !o.position && o.kind == WindowKind::Normal &&
      SDL_GetDisplayUsableBounds(0, &area) == 0 && area.w > kFrameRoom.w && area.h > kFrameRoom.h &&
      (w > area.w - kFrameRoom.w || h > area.h - kFrameRoom.h)) {
    w = std::min(w, area.w - kFrameRoom.w);
    h = std::min(h, area.h - kFrameRoom.h);
    x = area.x + (area.w - w) / 2;
    y = area.y;
    if (fitted.minSize) {
      fitted.minSize = Size{std::min(fitted.minSize->w, float(w) / scale_),
                            std::min(fitted.minSize->h, float(h) / scale_)};
    }
  }
  SDL_Window* sw = SDL_CreateWindow(o.title.c_str(), x, y, w, h, flags);
  SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, "");
  if (!sw) return base::Errorf("{}: {}", ErrWindow, SDL_GetError());
  if (!displayGuarded_) {
    // SDL's connection, which only a window names.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(sw, &info) && info.subsystem == SDL_SYSWM_X11) {
      x11::KeepRunningOnDisplayLoss(info.info.x11.display);
      displayGuarded_ = true;
    }
  }
  std::unique_ptr<Window> win(new Window(*this, sw, fitted, scale_, transparent));
  Window* raw = win.get();
  windows_[raw->Id()] = std::move(win);
  if (!o.hidden) raw->Show();
  return raw;
}

Window* Application::FindWindow(uint32_t id) {
  auto it = windows_.find(id);
  return it == windows_.end() || it->second->closing_ ? nullptr : it->second.get();
}

void Application::Invalidate(uint32_t id) {
  {
    std::scoped_lock lock(mu_);
    invalid_.push_back(id);
  }
  SDL_Event e{};
  e.type = wakeEvent_;
  SDL_PushEvent(&e);
}

void Application::InvalidateAll() { Invalidate(0); }

std::vector<DisplayInfo> Application::Displays() const {
  std::vector<DisplayInfo> out;
  int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect b{}, u{};
    if (SDL_GetDisplayBounds(i, &b) != 0) continue;
    if (SDL_GetDisplayUsableBounds(i, &u) != 0) u = b;
    auto logical = [this](const SDL_Rect& r) {
      return Rect{r.x / scale_, r.y / scale_, r.w / scale_, r.h / scale_};
    };
    const char* name = SDL_GetDisplayName(i);
    // SDL lists the primary output first on X11. Its display name is the
    // monitor's EDID name, so the output name is read from XRandR.
    out.push_back({i, name ? name : "", outputName(i, b), logical(b), logical(u), i == 0, scale_});
  }
  return out;
}

std::string Application::outputName(int i, const SDL_Rect& b) const {
  std::scoped_lock lock(outputsMu_);
  if (size_t(i) >= outputs_.size()) outputs_.resize(size_t(i) + 1);
  OutputName& o = outputs_[size_t(i)];
  if (!o.read || o.x != b.x || o.y != b.y || o.w != b.w || o.h != b.h) {
    o = {.read = true, .x = b.x, .y = b.y, .w = b.w, .h = b.h};
    o.name = x11::OutputAt(nullptr, b.x, b.y, b.w, b.h);
  }
  return o.name;
}

void Application::forgetOutputs() {
  std::scoped_lock lock(outputsMu_);
  outputs_.clear();
}

DisplayInfo Application::NearestDisplay(Point p) const {
  std::vector<DisplayInfo> all = Displays();
  if (all.empty()) return {};
  const DisplayInfo* best = &all[0];
  float bestDist = -1;
  for (const DisplayInfo& d : all) {
    if (d.bounds.Contains(p)) return d;
    float dx = std::max({d.bounds.x - p.x, 0.f, p.x - d.bounds.Right()});
    float dy = std::max({d.bounds.y - p.y, 0.f, p.y - d.bounds.Bottom()});
    float dist = dx * dx + dy * dy;
    if (bestDist < 0 || dist < bestDist) {
      bestDist = dist;
      best = &d;
    }
  }
  return *best;
}

void Application::SetLanguage(std::string lang) {
  language_ = std::move(lang);
  for (auto& [id, w] : windows_) w->Invalidate();
}

void Application::SetPreferences(const ui::Preferences& p) {
  prefs_ = p;
  for (auto& [id, w] : windows_) w->Invalidate();
}

void Application::NoteNativeEvent(const SDL_SysWMmsg& m) {
  if (m.subsystem != SDL_SYSWM_X11) return;
  // Every X event comes as one of these: a key event made from another
  // (one the input method filtered, a release SDL folded into a repeat)
  // never meets a later SDL key event.
  lastKey_.reset();
  if (atspi::KeyEvent k; x11::KeyEventOf(m.msg.x11.event, &k)) {
    lastKey_ = std::move(k);
    return;
  }
  if (x11::RandRNotice(m.msg.x11.event)) {
    forgetOutputs();
    return;
  }
  x11::PointerPlace p;
  if (!x11::PointerEventPlace(m.msg.x11.event, &p)) return;
  for (auto& [id, w] : windows_) {
    w->NotePointer(p.window, {float(p.rootX), float(p.rootY)}, {float(p.x), float(p.y)});
  }
}

void Application::Dispatch(const SDL_Event& e) {
  uint32_t id = 0;
  switch (e.type) {
    case SDL_QUIT:
      if (onQuitRequested) onQuitRequested();
      return;
    case SDL_SYSWMEVENT:
      // SDL queues an X event's own copy just before the events made from it.
      if (e.syswm.msg) NoteNativeEvent(*e.syswm.msg);
      return;
    case SDL_DISPLAYEVENT:
      forgetOutputs();
      return;
    case SDL_WINDOWEVENT:
      id = e.window.windowID;
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        focused_ = id;
      } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST && focused_ == id) {
        focused_ = 0;
      }
      break;
    case SDL_MOUSEMOTION:
      id = e.motion.windowID;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      id = e.button.windowID;
      break;
    case SDL_MOUSEWHEEL:
      id = e.wheel.windowID;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      id = e.key.windowID;
      if (KeptByScreenReader(e)) return;
      break;
    case SDL_TEXTINPUT:
      id = e.text.windowID;
      break;
    case SDL_TEXTEDITING:
      id = e.edit.windowID;
      break;
    default:
      return;
  }
  if (Window* w = FindWindow(id)) w->HandleEvent(e);
}

bool Application::KeptByScreenReader(const SDL_Event& e) {
  std::optional<atspi::KeyEvent> k = std::exchange(lastKey_, std::nullopt);
  if (!a11y_ || !k || k->pressed != (e.type == SDL_KEYDOWN)) return false;
  // SDL queues the text a press types right behind the press (one X event
  // makes both): the input method's text, which the keysym may not say.
  SDL_Event next;
  const bool typed = k->pressed &&
                     SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
                     next.type == SDL_TEXTINPUT && next.text.windowID == e.key.windowID;
  if (typed) {
    k->text = next.text.text;
    k->isText = true;
  }
  if (!a11y_->NotifyKey(*k)) return false;
  if (typed) SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
  return true;
}

void Application::DestroyClosed() {
  bool closed = false;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second->closing_) {
      std::unique_ptr<Window> w = std::move(it->second);
      it = windows_.erase(it);
      closed = true;
      if (w->onClose) w->onClose();
    } else {
      ++it;
    }
  }
  if (closed && windows_.empty() && onAllWindowsClosed) onAllWindowsClosed();
}

void Application::UpdateActive() {
  bool active = focused_ != 0 && FindWindow(focused_) != nullptr;
  if (active == active_) return;
  active_ = active;
  if (onActiveChanged) onActiveChanged(active);
}

bool Application::HasVisibleWindows() const {
  for (const auto& [id, w] : windows_) {
    if (!w->closing_ && w->IsVisible()) return true;
  }
  return false;
}

int Application::Run() {
  for (;;) {
    if (!displayLost_ && x11::DisplayLost()) {
      displayLost_ = true;
      if (onDisplayLost) {
        onDisplayLost();
      } else {
        Quit(1);
      }
    }
    RunPosted();
    RunDue(Now());
    std::vector<uint32_t> invalid;
    {
      std::scoped_lock lock(mu_);
      if (quit_) break;
      invalid.swap(invalid_);
    }
    for (uint32_t id : invalid) {
      for (auto& [wid, w] : windows_) {
        if (id == 0 || id == wid) w->Invalidate();
      }
    }
    ui::Time now = Now();
    std::optional<ui::Time> next;
    for (auto& [id, w] : windows_) {
      if (w->closing_ || displayLost_) continue;
      if (w->FrameDue(now)) w->RenderFrame(now);
      if (auto d = w->NextDeadline(); d && (!next || *d < *next)) next = *d;
    }
    {
      // After the frames: a view may have asked for a tick too.
      std::scoped_lock lock(mu_);
      if (!due_.empty() && (!next || due_.begin()->first.first < *next)) {
        next = due_.begin()->first.first;
      }
    }
    // Without a server nothing wakes the wait but the quit's own event; a
    // quit the handler posts is looked for again soon.
    if (displayLost_ && (!next || *next > now + std::chrono::milliseconds(10))) {
      next = now + std::chrono::milliseconds(10);
    }
    SDL_Event e;
    int timeout = -1;
    if (next) {
      // Rounded up, so the wait does not end just before the deadline and
      // come round once more for the rest of the millisecond; and as long as
      // the deadline is away: every other thread's news (posts, invalidation,
      // quit) arrives as an event and ends the wait early.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Now()).count();
      timeout = int(std::clamp<long long>(ms, 0, std::numeric_limits<int>::max()));
    }
    bool got = timeout < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, timeout);
    while (got) {
      Dispatch(e);
      got = SDL_PollEvent(&e);
    }
    // After the whole batch, so that focus moving between our own windows
    // (lost on one, gained on the other) is no change; before the closed
    // windows go, so that losing the focus is told before all windows closed.
    UpdateActive();
    DestroyClosed();
  }
  std::scoped_lock lock(mu_);
  return code_;
}

}  // namespace sonavel::framework::app
