/*
 * Binds plugin windows, their picture in picture and the visualizer to framework windows. The two
 * prepare steps build the controllers and give them factories; a factory creates a hidden
 * framework window, wires its events back to the controller and returns a handle that holds only
 * the window's id. Handle calls look the window up again on the UI thread, so a call after the
 * close does nothing. Notices of changed packages and plugin data meet in one throttle, while
 * player changes arrive through the shared videoWake. Ports such as App, System and Generation are
 * read or copied while preparing, so bindDesktop has to come first.
 */
#include "shell/plugins/ext_desktop.h"

#include <cmath>

#include "diag/task.h"
#include "shell/core/fault.h"
#include "ui/plugin_pip.h"
#include "ui/plugin_window.h"
#include "ui/visualizer_window.h"

namespace sonavel::shell {

namespace fw = framework;
namespace app = framework::app;

namespace {

// Runs on the UI thread: at once there, else posted and waited for.
void runUI(app::Application* a, const std::function<void()>& fn) {
  // Without an application `fn` is dropped, not run: callers that fill a captured variable keep
  // its starting value.
  if (!a) return;
  // Waiting on the UI thread for a posted job would block the very thread that has to run it,
  // hence the direct call.
  if (a->OnUiThread()) {
    fn();
  } else {
    (void)a->PostAndWait(fn);
  }
}

// A framework window by id: gone once it closed.
struct winRef {
  // Not owned: the application has to outlive every copy of this reference.
  app::Application* a;
  uint32_t id;
  void with(const std::function<void(app::Window&)>& fn) const {
    // The lookup runs inside the UI thread job, so the window cannot close between being found and
    // being used. Capturing `fn` by reference relies on runUI waiting for the job.
    runUI(a, [&] {
      if (app::Window* w = a->FindWindow(id)) fn(*w);
    });
  }
};

class frameworkExtWindow final : public extWindowHandle, public nativeWindowHandle {
 public:
  explicit frameworkExtWindow(winRef w) : w_(w) {}
  void Show() override {
    w_.with([](app::Window& w) { w.Show(); });
  }
  void Hide() override {
    w_.with([](app::Window& w) { w.Hide(); });
  }
  void Focus() override {
    w_.with([](app::Window& w) {
      w.Focus();
      w.Raise();
    });
  }
  void Invalidate() override {
    w_.with([](app::Window& w) { w.Invalidate(); });
  }
  void SetFullScreen(bool on) override {
    w_.with([on](app::Window& w) { w.SetFullscreen(on); });
  }
  void Close() override {
    w_.with([](app::Window& w) { w.Close(); });
  }
  uintptr_t NativeHandle() override {
    // Stays 0 when the window is already gone.
    uintptr_t h = 0;
    w_.with([&](app::Window& w) { h = w.NativeHandle(); });
    return h;
  }

 private:
  winRef w_;
};

class frameworkPiPWindow final : public extPiPHandle {
 public:
  frameworkPiPWindow(winRef w, std::function<fw::Rect(fw::Point)> workArea,
                     std::function<void(std::string, std::function<void()>)> start)
      : w_(w), workArea_(std::move(workArea)), start_(std::move(start)) {}
  void Show() override {
    w_.with([](app::Window& w) { w.Show(); });
  }
  void Focus() override {
    w_.with([](app::Window& w) { w.Focus(); });
  }
  void Invalidate() override {
    w_.with([](app::Window& w) { w.Invalidate(); });
  }
  // The close never waits: the caller may be the window's own listener.
  void Close() override {
    // The job holds a copy of the reference, not `this`, because the handle may be destroyed
    // before the task runs. Only that task then waits for the UI thread.
    winRef w = w_;
    std::function<void()> job = [w] { w.with([](app::Window& x) { x.Close(); }); };
    if (start_) {
      start_("shell.pipClose", std::move(job));
    } else {
      diag::StartTask("shell.pipClose", std::move(job));
    }
  }
  void MoveBy(float dx, float dy) override {
    w_.with([&](app::Window& w) {
      // Position and size are read in the same UI thread job that sets the new position, so each
      // step of a drag starts from where the window is now.
      const fw::Point at = w.Position();
      const fw::Size sz = w.GetSize();
      if (auto to = pipMoveTarget({at.x, at.y, sz.w, sz.h}, dx, dy, workArea_)) w.SetPosition(*to);
    });
  }

 private:
  winRef w_;
  std::function<fw::Rect(fw::Point)> workArea_;
  std::function<void(std::string, std::function<void()>)> start_;
};

// Offers no close: the window's own close request hides it, and the same window is shown again
// later.
class frameworkVisualWindow final : public visualWindow {
 public:
  explicit frameworkVisualWindow(winRef w) : w_(w) {}
  void Show() override {
    w_.with([](app::Window& w) { w.Show(); });
  }
  void Hide() override {
    w_.with([](app::Window& w) { w.Hide(); });
  }
  void Focus() override {
    w_.with([](app::Window& w) {
      w.Focus();
      w.Raise();
    });
  }
  void Invalidate() override {
    w_.with([](app::Window& w) { w.Invalidate(); });
  }
  void SetFullScreen(bool on) override {
    w_.with([on](app::Window& w) { w.SetFullscreen(on); });
  }

 private:
  winRef w_;
};

}  // namespace

// Picks the display containing `p`, else the one with the smallest squared distance. With displays
// spanning x 0 to 1000 and 1000 to 1800, the point (5000, 100) is 4000 and 3200 away, so the
// second one wins.
fw::Rect workAreaContaining(const std::vector<app::DisplayInfo>& displays, fw::Point p) {
  if (displays.empty()) return {};
  const app::DisplayInfo* best = nullptr;
  double bestD = 0;
  for (const app::DisplayInfo& d : displays) {
    if (d.bounds.Contains(p)) {
      best = &d;
      break;
    }
    // The gap along one axis: positive on either side of the display, 0 between its edges. Squares
    // are enough for comparing, so no root is taken.
    const double dx = std::max({d.bounds.x - p.x, 0.f, p.x - d.bounds.Right()});
    const double dy = std::max({d.bounds.y - p.y, 0.f, p.y - d.bounds.Bottom()});
    const double dist = dx * dx + dy * dy;
    // The strict comparison keeps the earlier display on a tie.
    if (!best || dist < bestD) best = &d, bestD = dist;
  }
  // If no display is marked primary either, the chosen display's own work area is still returned.
  if (best->bounds.Empty()) {
    for (const app::DisplayInfo& d : displays) {
      if (d.primary) return d.workArea;
    }
  }
  return best->workArea;
}

std::optional<fw::Point> pipMoveTarget(fw::Rect b, float dx, float dy,
                                       const std::function<fw::Rect(fw::Point)>& workArea) {
  // -0.5 becomes -1 and 0.4 becomes 0; a move that rounds to 0 on both axes gives no target.
  const float rx = std::round(dx), ry = std::round(dy);  // halves away from zero
  if (rx == 0 && ry == 0) return std::nullopt;
  const float wx = b.x + rx, wy = b.y + ry;
  // The display is chosen by the window's centre after the move, which is what lets a drag cross
  // to another display. A 360 × 203 window going to (103, 100) is looked up at (283, 201).
  const fw::Rect a =
      workArea ? workArea({wx + std::floor(b.w / 2), wy + std::floor(b.h / 2)}) : fw::Rect{};
  // The inner max covers a window larger than the area: the range shrinks to nothing and the
  // window is pinned to the left or top edge. In a 1280 wide area at x 0, a 360 wide window asked
  // to go to 5100 stops at 920, and a 2000 wide one lands on 0.
  const float nx = std::max(a.x, std::min(wx, a.x + std::max(0.f, a.w - b.w)));
  const float ny = std::max(a.y, std::min(wy, a.y + std::max(0.f, a.h - b.h)));
  return fw::Point{nx, ny};
}

std::optional<fw::Size> pipSnap(fw::Size s) {
  const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
  if (w <= 0) return std::nullopt;
  // Integer division rounds down: 360 gives 202, while the window is created 203 high. The 1 pixel
  // tolerance below leaves that size alone; 480 × 200 becomes 480 × 270.
  const int want = w * 9 / 16;
  if (std::abs(h - want) <= 1) return std::nullopt;
  return fw::Size{static_cast<float>(w), static_cast<float>(want)};
}

fw::Point pipOrigin(fw::Rect a) {
  if (a.w <= 0 || a.h <= 0) return {0, 0};
  // 384 is the 360 width plus the 24 margin, 227 the 203 height plus 24. An area of 1280 × 1000 at
  // the origin gives (896, 773); one too small for the window gives its own top left corner.
  return {std::max(a.x, a.x + a.w - 384), std::max(a.y, a.y + a.h - 227)};
}

// `clock_` is bound from the already moved-in `p_`, so `p_` has to stay declared before it.
extDesktop::extDesktop(extDesktopPorts p)
    : p_(std::move(p)), clock_(p_.Clock ? *p_.Clock : base::SystemClock()) {}

extDesktop::~extDesktop() {
  // A pass already posted to the UI thread shares videoWake and can run after this object is gone;
  // the null pointer makes it do nothing. The pointer is not atomic and is read on the UI thread.
  if (videoWake_) videoWake_->wins = nullptr;
}

// A port that is already set wins. The hosts, their hooks, the video opener and the clock are not
// taken from `d`, so they have to come with the constructor.
void extDesktop::bindDesktop(extDesktopPorts d) {
  if (!p_.App) p_.App = d.App;
  if (!p_.MenuRefresh) p_.MenuRefresh = std::move(d.MenuRefresh);
  if (!p_.Quitting) p_.Quitting = std::move(d.Quitting);
  if (!p_.Settings) p_.Settings = std::move(d.Settings);
  if (!p_.Generation) p_.Generation = std::move(d.Generation);
  if (!p_.Analysis) p_.Analysis = std::move(d.Analysis);
  if (!p_.System) p_.System = d.System;
  if (!p_.Locale) p_.Locale = std::move(d.Locale);
  if (!p_.StartTask) p_.StartTask = std::move(d.StartTask);
}

void extDesktop::onUI(std::function<void()> fn) { runUI(p_.App, fn); }

void extDesktop::prepareExtWindows() {
  // A second call changes nothing, so the controller and its hooks are set up once.
  if (!p_.Windows || wins_) return;
  ui::VideoOpener openVideo = p_.OpenVideo;
  if (!openVideo && p_.App) {
    // A playing video redraws its window by itself, picture by picture; a
    // player that loads, starts, ends or fails between two frames has to
    // wake the window, or it shows (and the plugin hears) the old state
    // until something else draws it.
    videoWake_ = std::make_shared<videoWake>();
    videoWake_->app = p_.App;
    // The players hold only a weak reference, so a late callback finds nothing once the last owner
    // is gone.
    std::weak_ptr<videoWake> weak = videoWake_;
    framework::video::PlayerOptions po;
    po.onChange = [weak] {
      std::shared_ptr<videoWake> w = weak.lock();
      // Only the first change of a burst posts a pass; the others see the flag set and return.
      if (!w || w->queued.exchange(true)) return;
      w->app->Post([w] {
        // Cleared before the work, so a change that arrives during videoChanged queues another
        // pass and is not lost.
        w->queued = false;
        if (w->wins) w->wins->videoChanged();
      });
    };
    openVideo = ui::VideoOpenerWith(std::move(po));
  }
  extWindowsConfig cfg{
      .NewWindow = [this](extWin& w) { return newExtWindow(w); },
      .OpenVideo = openVideo ? std::move(openVideo) : ui::VideoOpener(ui::OpenVideoURL),
      .Fault = [](std::string_view op, const base::Error&) { fault(op, "internal", {}); },
      .NewPiP = [this](extWin& w) { return newExtPiP(w); },
      .RunMain = [this](std::function<void()> fn) { onUI(std::move(fn)); },
  };
  if (p_.System) {
    cfg.KeepAwake = [sys = p_.System](std::string_view reason) -> std::function<void()> {
      auto r = sys->KeepAwake(reason, /*display=*/true);
      // When keeping awake fails, the caller still gets a function it can call, one that does
      // nothing.
      return r ? *r : std::function<void()>([] {});
    };
  }
  wins_ = std::make_unique<extWindows>(*p_.Windows, std::move(cfg));
  if (videoWake_) videoWake_->wins = wins_.get();
  // Made after `wins_`, which its callback uses unchecked, and declared after it, so it is
  // destroyed first.
  winRefresh_ = std::make_unique<throttle>(clock_, std::chrono::milliseconds(50),
                                           [this] { onUI([this] { wins_->Reconcile(); }); });
  if (p_.SetPackagesChanged) {
    // Registered last because the hook uses `winRefresh_` unchecked and may be called from another
    // task as soon as it is set.
    p_.SetPackagesChanged([this] {
      if (p_.MenuRefresh) p_.MenuRefresh();
      winRefresh_->Poke();
    });
  }
}

void extDesktop::uiDataChanged() {
  if (winRefresh_) winRefresh_->Poke();
}

std::vector<menuEntry> extDesktop::extWindowMenuEntries() {
  if (!p_.Windows || !wins_) return {};
  // Each entry keeps its own copy of the package name, as it is clicked long after this call.
  return windowMenuEntries(p_.Windows->WindowItems(), [this](const std::string& pkg) {
    onUI([this, pkg] { wins_->Open(pkg); });
  });
}

std::unique_ptr<extWindowHandle> extDesktop::newExtWindow(extWin& w) {
  if (!p_.App) return nullptr;
  // The view reads the model and the video through references to `w`, so `w` has to outlive the
  // window's drawing.
  auto view =
      std::make_shared<ui::PluginWindow>([&w] { return w.Model(); }, w.Commands(), &w.Video());
  auto made = p_.App->CreateWindow({.title = w.title(),
                                    .size = {560, 640},
                                    .minSize = fw::Size{360, 320},
                                    .hidden = true,
                                    .stateKey = "plugin:" + w.package()});
  if (!made) {
    fault("pluginwindow", "internal", made.error());
    return nullptr;
  }
  app::Window* win = *made;
  win->SetView([view](fw::ui::Ctx& c) { view->View(c); });
  win->onFullscreen = [&w](bool on) { w.fullScreenChanged(on); };
  const std::string pkg = w.package();
  // A later window of the same package overwrites the id. After a close the old id stays here, and
  // the lookup by id then finds no window.
  winIDs_[pkg] = win->Id();
  win->onCloseRequest = [this, pkg] {
    // While the controller has the package open, it does the closing itself and the framework's
    // own close is refused. Once the package is no longer open there, the request goes through.
    if (!wins_ || !wins_->IsOpen(pkg)) return true;
    wins_->close(pkg);  // closes the window too
    return false;
  };
  return std::make_unique<frameworkExtWindow>(winRef{p_.App, win->Id()});
}

std::unique_ptr<extPiPHandle> extDesktop::newExtPiP(extWin& w) {
  if (!p_.App) return nullptr;
  fw::Rect area;
  // Without a primary display the area stays empty and the window starts at (0, 0).
  for (const app::DisplayInfo& d : p_.App->Displays()) {
    if (d.primary) area = d.workArea;
  }
  const fw::Point at = pipOrigin(area);
  auto pw =
      std::make_shared<ui::PluginWindow>([&w] { return w.Model(); }, w.Commands(), &w.Video());
  // PluginPiP gets a plain pointer to `pw`, which is why the view function below captures `pw` as
  // well: that keeps it alive as long as the drawing.
  auto pip = std::make_shared<ui::PluginPiP>(pw.get(), [&w] { return w.Model(); });
  fw::ui::Theme theme = p_.App->Theme();
  theme.background = fw::Color::Rgba(0, 0, 0, 255);
  auto made = p_.App->CreateWindow({.title = w.title(),
                                    .size = {360, 203},
                                    .minSize = fw::Size{240, 135},
                                    .position = at,
                                    .hidden = true,
                                    .frameless = true,
                                    .transparent = true,
                                    .alwaysOnTop = true,
                                    .skipTaskbar = true,
                                    .kind = app::WindowKind::Utility,
                                    .minimizable = false,
                                    .maximizable = false,
                                    .fullscreenable = false,
                                    .stateKey = "plugin-pip:" + w.package(),
                                    .theme = theme});
  if (!made) return nullptr;
  app::Window* win = *made;
  const bool rounded = win->Transparent();
  win->SetView([pw, pip, rounded](fw::ui::Ctx& c) {
    // With a compositor the corners are rounded on black; else square.
    if (rounded) c.Root().Radius(12);
    pip->View(c);
  });
  // SetSize can raise onResize again, and this flag ends that recursion. It is shared so that
  // copies of the callback see the same value.
  auto resizing = std::make_shared<bool>(false);
  const uint32_t id = win->Id();
  pipIDs_[w.package()] = id;
  app::Application* a = p_.App;
  win->onResize = [a, id, resizing](fw::Size) {
    if (*resizing) return;
    app::Window* self = a->FindWindow(id);
    if (!self) return;
    if (auto snap = pipSnap(self->GetSize())) {
      *resizing = true;
      self->SetSize(*snap);
      *resizing = false;
    }
  };
  // The displays are asked anew on each move, so a changed work area counts at once.
  auto handle = std::make_unique<frameworkPiPWindow>(
      winRef{p_.App, id}, [a](fw::Point pt) { return workAreaContaining(a->Displays(), pt); },
      p_.StartTask);
  extPiPHandle* raw = handle.get();
  const std::string pkg = w.package();
  win->onCloseRequest = [this, pkg, raw] {
    // `raw` serves as an identity: a late close of an earlier picture in picture does not clear a
    // newer one of the same package.
    if (extWin* ew = wins_ ? wins_->window(pkg) : nullptr; ew && ew->pip() == raw) {
      wins_->pipClosed(*ew, raw);
    }
    return true;
  };
  return handle;
}

void extDesktop::prepareVisualizer() {
  if (!p_.Visuals || viz_) return;
  analysis_ = std::make_unique<shellAnalysisOf>(p_.Analysis);
  visualizerConfig cfg{
      .Host = p_.Visuals,
      .Analysis = analysis_.get(),
      .Generation = p_.Generation,
      .Clock = p_.Clock,
      .NoticeSeen =
          [this](const std::string& pkg) {
            // Only a seen notice is settled by the cache; while it is unseen, the settings are
            // read again on each call.
            if (!notices_[pkg] && p_.Settings) {
              auto all = p_.Settings->Settings();
              if (auto it = all.find("visualizer.notice." + pkg);
                  it != all.end() && it->second == "1") {
                notices_[pkg] = true;
              }
            }
            return notices_[pkg];
          },
      .MarkNotice =
          [this](const std::string& pkg) {
            notices_[pkg] = true;
            if (p_.Settings) (void)p_.Settings->SetSetting("visualizer.notice." + pkg, "1");
          },
      .StyleOf =
          [this](const std::string& pkg) {
            // The first answer is kept, whether a style was stored or not, so the settings are
            // read once per package.
            if (auto it = styles_.find(pkg); it != styles_.end()) return it->second;
            std::string s;
            if (p_.Settings) {
              auto all = p_.Settings->Settings();
              if (auto it = all.find("visualizer.style." + pkg); it != all.end()) s = it->second;
            }
            styles_[pkg] = s;
            return s;
          },
      .StoreStyle =
          [this](const std::string& pkg, const std::string& prov) {
            // Kept in memory first, so the choice holds for this run without a settings store or
            // when saving fails.
            styles_[pkg] = prov;
            if (p_.Settings) (void)p_.Settings->SetSetting("visualizer.style." + pkg, prov);
          },
      .NewWindow = [this](visualizer& v) { return newVisualWindow(v); },
  };
  if (p_.System) cfg.ReducedMotion = [sys = p_.System] { return sys->Prefs().reducedMotion; };
  viz_ = std::make_unique<visualizer>(std::move(cfg));
  // Set after `viz_` exists, since the sink uses it unchecked.
  if (p_.SetVisualSink) {
    p_.SetVisualSink([this](const std::string& pkg, const pluginrouter::VisualOutcome& o) {
      viz_->Visual(pkg, o);
    });
  }
  if (p_.SetVisualChanged) {
    p_.SetVisualChanged([this] {
      if (p_.MenuRefresh) p_.MenuRefresh();
    });
  }
}

std::unique_ptr<visualWindow> extDesktop::newVisualWindow(visualizer& v) {
  if (!p_.App) return nullptr;
  // The title's language is fixed here, when the window is created; the Locale port goes before
  // the application's language.
  const std::string lang = p_.Locale ? p_.Locale() : p_.App->Language();
  auto view = std::make_shared<ui::Visualizer>([&v] { return v.Model(); }, v);
  auto made = p_.App->CreateWindow({.title = ui::VisualizerTitle(lang),
                                    .size = {800, 480},
                                    .minSize = fw::Size{400, 240},
                                    .hidden = true,
                                    .stateKey = "visualizer"});
  if (!made) return nullptr;
  app::Window* win = *made;
  win->SetView([view](fw::ui::Ctx& c) { view->View(c); });
  win->onShow = [&v] { v.windowShown(); };
  win->onRestore = [&v] { v.windowShown(); };
  win->onHide = [&v] { v.windowHidden(); };
  win->onMinimize = [&v] { v.windowHidden(); };
  win->onFullscreen = [&v](bool on) { v.fullScreenChanged(on); };
  const uint32_t id = win->Id();
  app::Application* a = p_.App;
  win->onCloseRequest = [this, &v, a, id] {
    // The session ends on every close request, whether the window then goes or is only hidden.
    v.windowHidden();
    if (quitting()) return true;
    // Hiding is posted so that it runs after this handler has returned, and the window is looked
    // up by id because it may be gone by then. Refusing the close keeps the window for the next
    // opening.
    a->Post([a, id] {
      if (app::Window* self = a->FindWindow(id)) self->Hide();
    });
    return false;
  };
  return std::make_unique<frameworkVisualWindow>(winRef{p_.App, id});
}

std::function<std::vector<ui::PluginView>()> extDesktop::pageViews() {
  // Captures the host, not this object, so the function stays usable after extDesktop is gone as
  // long as the host lives.
  return [host = p_.Windows] { return pluginViews(host); };
}

std::function<void(const std::string&, const std::string&, uint64_t, uint64_t, const std::string&,
                   const std::string&, const ui::PluginViewValue&)>
extDesktop::pageAction(std::function<void()> redraw,
                       std::function<void(std::string, std::function<void()>)> start) {
  return [host = p_.Windows, redraw, start](
             const std::string& pkg, const std::string& view, uint64_t epoch, uint64_t rev,
             const std::string& target, const std::string& action, const ui::PluginViewValue& v) {
    if (!host || !start) return;
    // Copies all arguments, because the task can run after the caller's references have ended.
    start("shell.pluginViewAction",
          [=] { pluginViewAction(host, pkg, view, epoch, rev, target, action, v, redraw); });
  };
}

app::Window* extDesktop::frameworkWindow(const std::string& pkg) {
  auto it = winIDs_.find(pkg);
  return it == winIDs_.end() || !p_.App ? nullptr : p_.App->FindWindow(it->second);
}

app::Window* extDesktop::pipWindow(const std::string& pkg) {
  auto it = pipIDs_.find(pkg);
  return it == pipIDs_.end() || !p_.App ? nullptr : p_.App->FindWindow(it->second);
}

bool extDesktop::VisualizerAvailable() { return viz_ && viz_->Available(); }

void extDesktop::OpenVisualizer() {
  if (VisualizerAvailable()) viz_->Open();
}

void extDesktop::quit() {
  if (wins_) wins_->CloseAll();
  // Ends the session only; the visualizer's window is left to its close request, which goes
  // through once quitting() is true.
  if (viz_) viz_->windowHidden();
}

}  // namespace sonavel::shell
