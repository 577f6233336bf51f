/*
 * Keeps one window object per package in a map and rebuilds its model from the views the host
 * holds. Data flows from the host through the model into the video controller, then to the real
 * window by a redraw; user actions and video reports flow back as host calls carrying the view's
 * epoch and revision. Opening creates the entry, a reconcile refreshes or closes it, and closing
 * takes it out of the map before tearing it down. Full screen, picture in picture and the
 * keep-awake hang on that same entry, so they end with it.
 */
#include "shell/plugins/ext_windows.h"

#include <algorithm>
#include <cmath>

#include "shell/core/fault.h"

namespace sonavel::shell {

namespace {

constexpr std::string_view kAwakeReason = "Sonavel is playing a video";

// Empty for an error that carries no router code, so such an error matches none of the silenced
// codes and is reported.
std::string wireCode(const base::Error& err) {
  const pluginrouter::Error* e = pluginrouter::AsError(err);
  return e ? e->Code : std::string();
}

// A value that is neither text nor a boolean becomes the empty alternative, which is how an action
// without a value travels.
ExtActionValue actionValueOf(const ui::PluginViewValue& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return std::monostate{};
}

}  // namespace

RouteRect routeRectOf(float x, float y, float w, float h) {
  // Finiteness comes first because NaN fails the size comparison below and would slip through, as
  // would an infinite width. A negative x or y is kept: (-5, 10, 40, 20) comes back unchanged,
  // while (5, 10, 0, 20) gives the zero rectangle.
  for (float f : {x, y, w, h}) {
    if (!std::isfinite(f)) return {};
  }
  if (w <= 0 || h <= 0) return {};
  return {x, y, w, h};
}

std::vector<menuEntry> windowMenuEntries(std::vector<ExtWindow> items,
                                         const std::function<void(const std::string&)>& open) {
  // Sorts the function's own copy. The order is by byte, so "Zoo" comes before "apple"; the
  // package breaks ties, which keeps equal labels in a stable place between rebuilds.
  std::ranges::sort(items, [](const ExtWindow& a, const ExtWindow& b) {
    if (a.Label != b.Label) return a.Label < b.Label;
    return a.Package < b.Package;
  });
  // Cut after sorting, so with ten windows the two last by label drop out, whatever order they
  // arrived in.
  if (items.size() > 8) items.resize(8);
  std::vector<menuEntry> out;
  out.reserve(items.size());
  for (const ExtWindow& it : items) {
    // The callback and the package are captured by value, since the entry is clicked long after
    // this call has returned.
    out.push_back({.Label = it.Label + "\u2026", .Click = [open, pkg = it.Package] {
                     if (open) open(pkg);
                   }});
  }
  return out;
}

ui::PluginView pluginViewOf(const ExtView& v) {
  ui::PluginView out{
      .Package = v.Package, .ID = v.ID, .Type = v.Type, .Revision = v.Revision, .Epoch = v.Epoch};
  out.Rows.reserve(v.Rows.size());
  for (const ExtRow& r : v.Rows) out.Rows.push_back({r.ID, r.Title, r.Subtitle, r.Value, r.Info});
  out.Widgets.reserve(v.Widgets.size());
  for (const ExtWidget& w : v.Widgets) {
    ui::PluginViewWidget uw{
        .ID = w.ID, .Kind = w.Kind, .Label = w.Label, .Value = w.Value, .On = w.On};
    for (const ExtOption& o : w.Options) uw.Options.push_back({o.ID, o.Label});
    out.Widgets.push_back(std::move(uw));
  }
  // Video stays null for a view without one, and that null is the test for a video view elsewhere.
  // Copies of the resulting view share this one immutable video object.
  if (v.Video) {
    const ExtVideo& x = *v.Video;
    out.Video = std::make_shared<const ui::PluginVideoView>(
        ui::PluginVideoView{.URL = x.URL,
                            .Title = x.Title,
                            .Paused = x.Paused,
                            .StartAt = x.StartAt,
                            .HasStartAt = x.HasStartAt,
                            .HasPrevious = x.HasPrevious,
                            .HasNext = x.HasNext,
                            .Rate = x.Rate,
                            .HasRate = x.HasRate});
  }
  return out;
}

std::vector<ui::PluginView> pluginViews(extWindowHost* host) {
  std::vector<ui::PluginView> out;
  if (!host) return out;
  for (const ExtView& v : host->Views()) {
    // The declared window is looked up per view, so a package's panels leave the page as soon as
    // it declares a window.
    if (v.Video || host->Window(v.Package)) continue;
    out.push_back(pluginViewOf(v));
  }
  return out;
}

void pluginViewAction(extWindowHost* host, const std::string& pkg, const std::string& view,
                      uint64_t epoch, uint64_t rev, const std::string& target,
                      const std::string& action, const ui::PluginViewValue& value,
                      const std::function<void()>& redraw) {
  if (!host) return;
  base::Result<void> r =
      host->UIAction(pkg, view, epoch, rev, target, action, actionValueJSON(actionValueOf(value)));
  if (!r && wireCode(r.error()) != "stale_context")
    shell::fault("pluginview", "internal", r.error());
  // Runs after a failure too, so the page shows the current views even when the action met a
  // replaced one.
  if (redraw) redraw();
}

// ---- extWin ----

extWin::extWin(extWindows& ctl, std::string pkg, std::string title)
    : ctl_(ctl), pkg_(std::move(pkg)), title_(std::move(title)) {}

ui::PluginWindowModel extWin::Model() const {
  ui::PluginWindowModel m = model_;
  m.FullScreen = fullScreen_;
  return m;
}

ui::PluginWindowCommands* extWin::Commands() { return &ctl_; }

// Only records what the real window has already done; calling SetFullScreen from here would send
// the change back to its source.
void extWin::fullScreenChanged(bool on) {
  fullScreen_ = on;
  ctl_.syncAwake(this);
  if (h_) h_->Invalidate();
}

// ---- extWindows ----

extWindows::extWindows(extWindowHost& host, extWindowsConfig cfg)
    : host_(host), cfg_(std::move(cfg)) {}

// Call CloseAll first: destruction alone posts no close notice to the host and runs no held
// keep-awake release.
extWindows::~extWindows() = default;

extWin* extWindows::window(const std::string& pkg) {
  auto it = open_.find(pkg);
  return it == open_.end() ? nullptr : it->second.get();
}

// Unlike extWin::Model, this returns the stored model as it is, so FullScreen is false even while
// the window fills the screen.
ui::PluginWindowModel extWindows::Model(const std::string& pkg) const {
  auto it = open_.find(pkg);
  return it == open_.end() ? ui::PluginWindowModel{} : it->second->model_;
}

void extWindows::fault(std::string_view op, const base::Error& err) {
  if (cfg_.Fault) cfg_.Fault(op, err);
}

ui::PluginWindowModel extWindows::buildModel(const ExtWindow& decl) {
  ui::PluginWindowModel m{.Package = decl.Package, .Title = decl.Title};
  std::map<std::string, const ExtView*> byID;
  // The map below points into this local vector, so it has to live until the models are copied
  // out.
  const std::vector<ExtView> views = host_.Views();
  for (const ExtView& v : views) {
    if (v.Package == decl.Package) byID[v.ID] = &v;  // the later one wins
  }
  // The declaration sets the order and the host only fills it: with a, b, c declared and c, a
  // published, the window shows a, c. Unpublished ids are skipped until a later reconcile finds
  // them.
  for (const std::string& id : decl.Views) {
    if (auto it = byID.find(id); it != byID.end()) m.Views.push_back(pluginViewOf(*it->second));
  }
  return m;
}

void extWindows::Open(const std::string& pkg) {
  if (!host_.PackageOn(pkg)) return;
  std::optional<ExtWindow> decl = host_.Window(pkg);
  if (!decl) return;
  extWin* w = window(pkg);
  // A second Open reuses the window and its stored model, but still posts the notice, applies the
  // video and brings the window to the front.
  if (!w) {
    auto nw = std::make_unique<extWin>(*this, pkg, decl->Title);
    nw->video_ = std::make_unique<ui::PluginVideoController>(cfg_.OpenVideo, this);
    w = nw.get();
    // Entered in the map before NewWindow runs, so a lookup by package made while the real window
    // is being built already finds it. The raw pointer stays valid because only ownership moves.
    open_.emplace(pkg, std::move(nw));
    w->model_ = buildModel(*decl);
    if (cfg_.NewWindow) w->h_ = cfg_.NewWindow(*w);
  }
  if (base::Result<void> r = host_.PostWindow(pkg, true); !r) fault("pluginwindow", r.error());
  w->video_->Apply(w->model_);
  if (w->h_) {
    w->h_->Show();
    w->h_->Focus();
    w->h_->Invalidate();
  }
}

void extWindows::Reconcile() {
  // Works from a copy of the keys because close erases from the map, which would invalidate a
  // running iterator; each package is then looked up again in case it has gone meanwhile.
  std::vector<std::string> pkgs;
  for (const auto& [pkg, w] : open_) pkgs.push_back(pkg);  // the map is sorted
  for (const std::string& pkg : pkgs) {
    extWin* w = window(pkg);
    if (!w) continue;
    std::optional<ExtWindow> decl = host_.Window(pkg);
    if (!decl || !host_.PackageOn(pkg)) {
      close(pkg);
      continue;
    }
    w->model_ = buildModel(*decl);
    // The title stays the one the window was opened with, even if the plugin now declares another.
    w->model_.Title = w->title_;
    w->video_->Apply(w->model_);
    // Comes after the new model is stored and applied, since the health check reads both the
    // model's video view and the controller's state.
    reconcilePiP(*w);
    if (w->h_) w->h_->Invalidate();
  }
}

void extWindows::videoChanged() {
  std::vector<std::string> pkgs;
  for (const auto& [pkg, w] : open_) pkgs.push_back(pkg);
  for (const std::string& pkg : pkgs) {
    extWin* w = window(pkg);
    if (!w) continue;
    const ui::PluginVideoState st = w->video_->State();
    // Packs the five flags into one number for a cheap comparison: open, ready and playing give 1
    // + 2 + 4 = 7, and a pause gives 3. A fresh window starts at 0, so a video that has not opened
    // causes no report.
    const unsigned seen = unsigned(st.Open) | unsigned(st.Ready) << 1 | unsigned(st.Playing) << 2 |
                          unsigned(st.Ended) << 3 | unsigned(st.Failed) << 4;
    if (seen == w->videoSeen_) continue;
    w->videoSeen_ = seen;
    // Reported here, not only when the window draws: the plugin hears it
    // even when no frame follows.
    w->video_->Poll();
    if (w->h_) w->h_->Invalidate();
    if (w->pip_) w->pip_->Invalidate();
  }
}

void extWindows::close(const std::string& pkg) {
  auto it = open_.find(pkg);
  if (it == open_.end()) return;
  // Taken out of the map first, so a callback during the teardown finds no window for this package
  // and a nested close returns at once.
  std::unique_ptr<extWin> w = std::move(it->second);
  open_.erase(it);
  if (w->release_) std::exchange(w->release_, nullptr)();
  // No redraw is asked for, as the main window is about to close as well.
  closePiP(*w, false, true);
  w->video_->Close();
  if (base::Result<void> r = host_.PostWindow(pkg, false);
      !r && wireCode(r.error()) != "dependency_unavailable") {
    fault("pluginwindow", r.error());
  }
  if (w->h_) w->h_->Close();
}

void extWindows::CloseAll() {
  std::vector<std::string> pkgs;
  for (const auto& [pkg, w] : open_) pkgs.push_back(pkg);
  for (const std::string& pkg : pkgs) close(pkg);
}

void extWindows::send(const std::string& pkg, const std::string& view, uint64_t epoch, uint64_t rev,
                      const std::string& target, const std::string& action,
                      const ExtActionValue& value) {
  base::Result<void> r =
      host_.UIAction(pkg, view, epoch, rev, target, action, actionValueJSON(value));
  if (!r && wireCode(r.error()) != "stale_context") fault("pluginview", r.error());
}

void extWindows::PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                                  uint64_t rev, const std::string& target,
                                  const std::string& action, const ui::PluginViewValue& value) {
  send(pkg, view, epoch, rev, target, action, actionValueOf(value));
}

void extWindows::PluginVideoEvent(const std::string& pkg, const std::string& view, uint64_t epoch,
                                  uint64_t rev, const std::string& event) {
  extWin* w = window(pkg);
  // The view's id is passed twice because the video view is itself the target of the event. The
  // keep-awake is evaluated afterwards, and a null window is harmless there.
  send(pkg, view, epoch, rev, view, event, std::monostate{});
  syncAwake(w);
}

void extWindows::PluginVideoProgress(const std::string& pkg, const std::string& view,
                                     uint64_t epoch, uint64_t rev, int64_t position,
                                     int64_t duration) {
  base::Result<void> r = host_.UIAction(pkg, view, epoch, rev, view, "progress",
                                        actionValueJSON(PlayerProgress{position, duration}));
  if (r) return;
  const std::string c = wireCode(r.error());
  if (c == "cancelled" || c == "stale_context" || c == "invalid_output" ||
      c == "dependency_unavailable") {
    return;
  }
  fault("pluginview", r.error());
}

void extWindows::PluginVideoRate(const std::string& pkg, const std::string& view, uint64_t epoch,
                                 uint64_t rev, double rate) {
  send(pkg, view, epoch, rev, view, "rate", rate);
}

void extWindows::ToggleFullScreen(const std::string& pkg) {
  extWin* w = window(pkg);
  if (!w) return;
  w->fullScreen_ = !w->fullScreen_;
  if (w->h_) w->h_->SetFullScreen(w->fullScreen_);
  syncAwake(w);
}

// Can be called repeatedly: the keep-awake is taken once when full screen and playing both hold,
// and released once when either ends. A pause in full screen releases it; a second pause finds
// release_ empty and does nothing.
void extWindows::syncAwake(extWin* w) {
  if (!w || !cfg_.KeepAwake) return;
  const bool playing = w->fullScreen_ && w->video_->State().Playing;
  if (playing) {
    if (!w->release_) w->release_ = cfg_.KeepAwake(kAwakeReason);
  } else if (w->release_) {
    // The exchange empties the field before the release runs, so it cannot be called twice.
    std::exchange(w->release_, nullptr)();
  }
}

// ---- picture in picture ----

const ui::PluginView* extWindows::videoOf(const extWin& w) {
  for (const ui::PluginView& v : w.model_.Views) {
    if (v.Video) return &v;
  }
  return nullptr;
}

bool extWindows::videoHealthy(extWin& w) {
  if (!videoOf(w)) return false;
  const ui::PluginVideoState st = w.video_->State();
  // Paused, ended or still loading counts as healthy; only a closed or failed video, or a model
  // without a video view, ends picture in picture.
  return st.Open && !st.Failed;
}

// Refused in full screen, and a factory that returns null leaves the window as it was.
void extWindows::enterPiP(extWin& w) {
  if (w.pip_ || !cfg_.NewPiP || w.fullScreen_) return;
  if (!videoHealthy(w)) return;
  w.pip_ = cfg_.NewPiP(w);
  if (!w.pip_) return;
  w.pip_->Show();
  w.pip_->Focus();
  if (w.h_) w.h_->Invalidate();
}

void extWindows::closePiP(extWin& w, bool redraw, bool closeIt) {
  if (!w.pip_) return;
  // Detached before Close, so a pipClosed arriving from inside that call no longer matches, and
  // the redraw below already sees picture in picture as inactive.
  std::unique_ptr<extPiPHandle> p = std::move(w.pip_);
  if (closeIt) p->Close();
  if (redraw && w.h_) w.h_->Invalidate();
}

void extWindows::reconcilePiP(extWin& w) {
  if (!w.pip_) return;
  if (videoHealthy(w)) {
    w.pip_->Invalidate();
  } else {
    closePiP(w, true, true);
  }
}

void extWindows::pipClosed(extWin& w, extPiPHandle* which) {
  // Compares identities so that a late report from an earlier picture-in-picture window cannot
  // take down its successor.
  if (w.pip_.get() == which) closePiP(w, true, false);
}

bool extWindows::VideoPiPActive(const std::string& pkg) {
  extWin* w = window(pkg);
  return w && w->pip_;
}

void extWindows::ToggleVideoPiP(const std::string& pkg) {
  extWin* w = window(pkg);
  if (!w) return;
  if (w->pip_) {
    closePiP(*w, true, true);
  } else {
    enterPiP(*w);
  }
}

void extWindows::MoveVideoPiP(const std::string& pkg, float dx, float dy) {
  if (extWin* w = window(pkg); w && w->pip_) w->pip_->MoveBy(dx, dy);
}

bool extWindows::AirPlayAvailable(const std::string& pkg) {
  if (!cfg_.AirPlay || !cfg_.AirPlay->Available()) return false;
  extWin* w = window(pkg);
  if (!w) return false;
  // Native access is an optional side interface; the cast gives null both for a handle without it
  // and for no handle at all.
  auto* nh = dynamic_cast<nativeWindowHandle*>(w->h_.get());
  if (!nh || nh->NativeHandle() == 0) return false;
  return w->video_->NativePlayer() != 0;
}

void extWindows::ShowAirPlayMenu(const std::string& pkg, const ui::PluginAnchor& at) {
  if (!cfg_.AirPlay) return;
  // The window, its native handle and the player are looked up inside the task, not before it,
  // because they may have changed by the time it runs on the UI thread.
  auto run = [this, pkg, at] {
    extWin* w = window(pkg);
    if (!w) return;
    auto* nh = dynamic_cast<nativeWindowHandle*>(w->h_.get());
    const uintptr_t win = nh ? nh->NativeHandle() : 0;
    const uintptr_t player = w->video_->NativePlayer();
    if (win == 0 || player == 0) return;
    if (base::Result<void> r = cfg_.AirPlay->Show(win, routeRectOf(at.X, at.Y, at.W, at.H), player);
        !r) {
      fault("pluginairplay", r.error());
    }
  };
  if (cfg_.RunMain) {
    cfg_.RunMain(run);
  } else {
    run();
  }
}

}  // namespace sonavel::shell
