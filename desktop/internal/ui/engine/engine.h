// The skin render engine: draws the active skin plan into the toolkit every
// frame, one surface at a time ("main" in the main window, each skin window
// in its own), evaluates the plan's conditions on a capability-filtered
// copy of the data snapshot, runs the actions of buttons, sliders, native
// widgets and skin menus through the command router and the navigator (or
// the shell's host actions), and hosts the native widget renderers, keeping
// a failing renderer from taking the rest of the surface with it.
//
//   engine::Engine eng(adapter.Registry(), [&] { return adapter.Snapshot(); });
//   eng.SetRouter(&shellRouter);                       // optional
//   builtin::Register(eng, &panel, panelView);         // the built-in renderers
//   eng.SetHostActions(host);
//   eng.SetAnalysisProvider(feed);
//   SONAVEL_RETURN_IF_ERROR(eng.SetPlan(plan));        // from the activator
//   window.SetView([&](ui::Ctx& c) { c.Root().Children([&] { eng.View(c); }); });
//
// Until the first SetPlan every surface draws an empty box keyed
// "safe-empty"; so does a surface whose visibility was set false
// (SetSurfaceVisible), which then has no analysis subscriptions either.
// A surface the plan lacks, or a page it does not allow, shows "The
// interface could not be displayed." and reports to OnRenderError.
//
// Element keys: a node's key is surface + "/" + page + "/" + its id; hidden
// nodes add "/hidden", grid rows "/" and the index of their first child, a
// tab strip "/tabs", a button's label "/label", a spin "/spin"; a native
// widget's box is surface + page + id + "/native" (or "/recovered" after
// its renderer failed). Per-key state (scroll offsets, tab indices, spins)
// lasts for the engine's life, across plans.
//
// A command started by a press carries the generation of the data drawn
// before the press began, even when the data changed while it was held.
//
// Threads: everything but SetPlan runs on the UI thread (registration at
// start-up included). SetPlan may run on another task; the active plan and
// the filtered snapshot are atomic references, and `mu_` guards the bitmap
// table and the registered fonts. The snapshot source and the analysis
// provider are called on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audioanalysis/snapshot.h"
#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/ui/ctx.h"
#include "pluginhost/navigator.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "skin/compiler.h"
#include "skin/model.h"

namespace sonavel::ui::engine {

namespace tk = framework::ui;
using framework::Color;
using framework::image::Bitmap;
using framework::image::VectorImage;

// What a native renderer receives for one frame.
struct WidgetFrame {
  pluginhost::FocusReference Instance;  // surface, page and the node's id
  skin::Node Node;                      // the node as declared
  pluginhost::Snapshot Snapshot;        // the filtered snapshot
  // The analysis result of the node's source; valid only until Render
  // returns (copy what a paint callback needs).
  const audioanalysis::Snapshot* Analysis = nullptr;
  std::map<std::string, skin::Value> Properties;
  std::function<std::string(std::string_view key)> Localize;
  std::function<std::optional<framework::image::Bitmap>(std::string_view assetID)> Bitmap;
  std::function<int()> ListEdge;
  // Runs actions as the node's own would, with the generation of this frame.
  std::function<void(const std::vector<skin::Action>&)> Emit;
  // The colour of "token:" + name.
  std::function<framework::Color(std::string_view token)> Color;
};

// The shell's window and own-setting actions.
class HostActions {
 public:
  virtual ~HostActions() = default;
  virtual void CloseWindow(std::string_view windowID) = 0;
  virtual void OpenWindow(std::string_view windowID) = 0;
  virtual void ResetOwnLayout() = 0;
  virtual void SetOwnSetting(std::string_view packageID, std::string_view key,
                             const skin::Value& value) = 0;
};

class NativeRenderer {
 public:
  virtual ~NativeRenderer() = default;
  virtual void Render(tk::Ctx& c, const WidgetFrame& frame) = 0;
};

// A plain function as a NativeRenderer.
class NativeRendererFunc : public NativeRenderer {
 public:
  explicit NativeRendererFunc(std::function<void(tk::Ctx&, const WidgetFrame&)> fn)
      : fn_(std::move(fn)) {}
  void Render(tk::Ctx& c, const WidgetFrame& frame) override { fn_(c, frame); }

 private:
  std::function<void(tk::Ctx&, const WidgetFrame&)> fn_;
};

// (source, generation) → the latest analysis snapshot of that generation
// with one reference for the caller, or null.
using AnalysisProvider =
    std::function<audioanalysis::SnapshotPtr(std::string_view source, uint64_t generation)>;
using IconSource = std::function<std::optional<VectorImage>(std::string_view name)>;
using SnapshotSource = std::function<pluginhost::Snapshot()>;

// The text a failed surface shows.
inline constexpr std::string_view kRenderErrorText = "The interface could not be displayed.";

class Engine {
 public:
  // A navigator with the fallback page "sonavel.home" and no surfaces, its
  // own command router over `registry` reading `source`, default
  // preferences (text scale 1).
  Engine(const pluginhost::Registry& registry, SnapshotSource source);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Installs a plan: decodes its images (4096 pixels a side, 32,000,000 in
  // all) and registers its fonts with the toolkit, then publishes it and
  // adds its surfaces to the navigator. Errors: "render-error: nil plan";
  // "asset-invalid: %s: %w" for an image that does not decode (the
  // previous plan stays). A font that does not register is reported to
  // OnRenderError and the plan is installed.
  base::Result<void> SetPlan(skin::PlanPtr plan);
  skin::PlanPtr ActivePlan() const { return active_.load(); }
  pluginhost::Navigator& Navigator() { return navigator_; }
  pluginhost::CommandRouter& Router() { return *router_; }

  // Uses the shell's router (which must outlive the engine) and gives it
  // the unfiltered source; null is ignored.
  void SetRouter(pluginhost::CommandRouter* router);
  void SetIconSource(IconSource icons) { icons_ = std::move(icons); }
  void SetHostActions(std::shared_ptr<HostActions> host) { host_ = std::move(host); }
  void SetAnalysisProvider(AnalysisProvider p) { analysis_ = std::move(p); }
  // An empty function is ignored.
  void SetPreferences(std::function<skin::RenderPreferences()> prefs);
  // The text a failed surface shows in a language ("ru"); without one, or
  // when it gives nothing, kRenderErrorText.
  void SetRenderErrorText(std::function<std::string(std::string_view language)> text) {
    renderErrorText_ = std::move(text);
  }
  skin::RenderPreferences Preferences() const { return preferences_(); }

  void RegisterRenderer(std::string widgetID, std::shared_ptr<NativeRenderer> r);
  void RegisterContainedRenderer(std::string widgetID, std::shared_ptr<NativeRenderer> r);

  // False suppresses the surface; true, or no call, draws it.
  void SetSurfaceVisible(std::string_view surfaceID, bool visible);

  void View(tk::Ctx& c) { ViewSurface(c, "main", ""); }
  void ViewSurface(tk::Ctx& c, std::string_view surfaceID, std::string_view pageID);

  // "instance:input" for every native widget input of the page, sorted.
  std::vector<std::string> AnalysisSubscriptions(std::string_view surfaceID,
                                                 std::string_view pageID);

  base::Result<void> RunMenuAction(const skin::Action& action);

  // The capability-filtered snapshot every condition and widget sees.
  pluginhost::Snapshot FilteredSnapshot();
  // The family names of the fonts registered so far.
  std::set<std::string> RegisteredFonts() const;

  std::function<void(const base::Error&)> OnActionError;
  std::function<void(const base::Error&)> OnRenderError;

 private:
  struct filteredSnapshot {
    skin::PlanPtr plan;
    uint64_t revision = 0, generation = 0;
    pluginhost::Snapshot snapshot;
  };
  struct spinState {
    double angle = 0;
    std::optional<tk::Time> last;
  };
  struct frameCtx;  // one surface's frame (engine.cpp)

  void renderNode(frameCtx& f, const skin::CompiledNode* n, bool root = false);
  tk::El element(frameCtx& f, const skin::CompiledNode& n, const std::string& key, bool enabled);
  void children(frameCtx& f, const skin::CompiledNode& n);
  tk::El safeNative(frameCtx& f, NativeRenderer& r, const skin::CompiledNode& n);
  // The generation a command started now carries: the one drawn before a
  // press began, else the given frame's.
  uint64_t clickGeneration(bool pressed, const pluginhost::Snapshot& snap);
  base::Result<void> runActions(const std::vector<skin::Action>& actions, std::string_view surface,
                                std::string_view page, std::optional<double> event, uint64_t gen);
  pluginhost::Value commandValue(const skin::Value& v, std::optional<double> event,
                                 const pluginhost::Snapshot& snap);
  double numberValue(const skin::Value* v, const pluginhost::Snapshot& snap);
  int stationListEdge(std::string_view surface, std::string_view page);
  std::optional<Bitmap> bitmap(std::string_view asset) const;
  std::string text(const skin::Text& t, std::string_view language) const;
  void report(const base::Error& e) const;

  void applyNodeStyle(tk::El e, const skin::Node& n) const;
  void applySpin(tk::Ctx& c, tk::El e, const std::string& key, const skin::CompiledNode& n,
                 const pluginhost::Snapshot& snap);
  double spin(tk::Ctx& c, const std::string& key, int64_t period, bool running);

  const pluginhost::Registry& registry_;
  SnapshotSource source_;
  std::atomic<std::shared_ptr<const filteredSnapshot>> filtered_;
  std::atomic<skin::PlanPtr> active_;
  std::unique_ptr<pluginhost::CommandRouter> ownRouter_;
  pluginhost::CommandRouter* router_;  // ownRouter_ or the shell's
  pluginhost::Navigator navigator_;
  std::function<skin::RenderPreferences()> preferences_;

  // UI thread only.
  std::map<std::string, std::shared_ptr<NativeRenderer>, std::less<>> renderers_;
  std::set<std::string, std::less<>> contained_;
  std::map<std::string, bool, std::less<>> visible_;
  std::map<std::string, std::unique_ptr<tk::ScrollState>, std::less<>> scroll_;
  std::map<std::string, int, std::less<>> tabs_;
  std::map<std::string, spinState, std::less<>> spinning_;
  IconSource icons_;
  std::function<std::string(std::string_view)> renderErrorText_;
  AnalysisProvider analysis_;
  std::shared_ptr<HostActions> host_;
  bool held_ = false;

  std::atomic<uint64_t> drawnGen_{0};

  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, Bitmap, std::less<>>> bitmaps_;  // guarded by mu_
  std::set<std::string> fonts_;                                                // guarded by mu_
};

}  // namespace sonavel::ui::engine
