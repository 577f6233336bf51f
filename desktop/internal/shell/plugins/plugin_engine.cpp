/*
 * Joins a composition adapter, a command router, a skin render engine and a plugin supervisor into
 * one host for skins and built-in plugins. The constructor wires the popular and library parts,
 * initPluginEngine builds the engine and the skin activator over the adapter, and startPlugins
 * runs the supervisor on an adapter and router obtained the same way. Both come from the shell's
 * facade when it offers them, otherwise from private ones kept under mu_. Page and window requests
 * from skins and plugins are posted through ports_.Post, so that engine_ and the window map are
 * touched where that port runs its work.
 */
#include "shell/plugins/plugin_engine.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "desktop/resources/resources.h"
#include "library/store.h"
#include "plugins/search/search.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/facades.h"
#include "shell/core/fault.h"
#include "ui/builtin/builtin.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace fw = framework;
using namespace std::chrono_literals;

namespace {

// Position in this list is start position. A core plugin missing from it still starts, but ahead
// of every listed one, so a plugin that depends on a listed one has to be added here.
const std::vector<std::string>& startOrder() {
  static const std::vector<std::string> ids = {
      "sonavel.library", "sonavel.catalog",    "sonavel.search",     "sonavel.libraryTransfer",
      "sonavel.artwork", "sonavel.nowPlaying", "sonavel.discover",   "sonavel.equalizer",
      "sonavel.player",  "sonavel.streamInfo", "sonavel.appearance", "sonavel.audioAnalysis"};
  return ids;
}

// Surface ID of the panel: page navigation targets it, and openPluginWindow refuses it so that the
// main surface is not opened as a separate skin window.
constexpr std::string_view kMain = "main";

}  // namespace

// With a listing of sonavel.artwork, sonavel.diagnostics and sonavel.library the result is
// diagnostics, library, artwork: diagnostics is not in the fixed order and goes first, the other
// two follow in that order rather than in byte order.
std::vector<std::string> bundledPluginIDsOf(const std::map<std::string, std::string>& core) {
  const auto& order = startOrder();
  std::vector<std::string> out;
  for (const auto& [id, manifest] : core) {  // the map's order is byte order
    if (std::find(order.begin(), order.end(), id) == order.end()) out.push_back(id);
  }
  // Walks the fixed order, not the listing, so listed plugins that the resources do not carry drop
  // out here.
  for (const std::string& id : order) {
    if (core.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> bundledPluginIDs() {
  auto core = resources::ListCorePlugins();
  if (!core) return {};
  return bundledPluginIDsOf(*core);
}

const std::vector<std::string>& legacyRestartIDs() {
  static const std::vector<std::string> ids = {"sonavel.equalizer", "sonavel.nowPlaying",
                                               "sonavel.diagnostics"};
  return ids;
}

pluginhost::Value skinValueToHost(const skin::Value& v) {
  using K = skin::Any::Kind;
  const skin::Any& l = v.Literal;
  switch (l.kind) {
    case K::kBool:
      return pluginhost::BoolValue(l.Bool);
    case K::kReal:
      return pluginhost::NumberValue(l.Real);
    case K::kString:
      return pluginhost::StringValue(l.Text);
    case K::kNumber: {
      // from_chars stops at the first character it cannot use and the outcome is ignored: "12.5"
      // gives 12.5, "12abc" gives 12, and "abc" leaves the 0 set here. It does not depend on the
      // process locale, so the decimal sign is a point.
      double d = 0;
      // A number the reader kept as text; one that does not read gives 0.
      (void)std::from_chars(l.Text.data(), l.Text.data() + l.Text.size(), d);
      return pluginhost::NumberValue(d);
    }
    default:
      return {};
  }
}

// The result is a complete JSON document, because SetOwnSetting parses it straight back. Text is
// quoted and escaped by dump, and a number that is NaN or infinite comes out as null, as JSON has
// no form for it.
std::string ownSettingJSON(const pluginhost::Value& v) {
  switch (v.Type) {
    case pluginhost::ValueBool:
      return nlohmann::json(v.Bool).dump();
    case pluginhost::ValueNumber:
      return nlohmann::json(v.Number).dump();
    // Images and station references carry their payload in String as well, so they are stored as
    // plain text and their kind is not kept.
    case pluginhost::ValueString:
    case pluginhost::ValueImage:
    case pluginhost::ValueStationRef:
      return nlohmann::json(v.String).dump();
    default:
      return "null";
  }
}

// The adapter's host: forwards to the plugin side while it lives.
class PluginEngine::hostProxy final : public composition::Host {
 public:
  explicit hostProxy(PluginEngine* pe) : pe_(pe) {}
  void Back() override {
    if (auto* p = pe_.load()) p->Back();
  }
  void CloseWindow(std::string_view id) override {
    if (auto* p = pe_.load()) p->CloseWindow(id);
  }
  void OpenPage(std::string_view id) override {
    if (auto* p = pe_.load()) p->OpenPage(id);
  }
  void OpenWindow(std::string_view id) override {
    if (auto* p = pe_.load()) p->OpenWindow(id);
  }
  void ResetOwnLayout() override {}
  void SetOwnSetting(std::string_view pkg, std::string_view key,
                     const pluginhost::Value& value) override {
    if (auto* p = pe_.load()) p->SetOwnSetting(pkg, key, value);
  }
  // From here on each forwarder finds null and does nothing, so an adapter that still holds the
  // proxy no longer reaches the engine.
  void Detach() { pe_.store(nullptr); }

 private:
  // Atomic because plugin commands may come from any task while the destructor clears the pointer
  // on another thread.
  std::atomic<PluginEngine*> pe_;
};

// The engine's host actions: the same operations, a skin value converted.
class PluginEngine::hostActions final : public ui::engine::HostActions {
 public:
  // There is no detach step as in hostProxy: this object is handed to the render engine, which
  // PluginEngine itself owns.
  explicit hostActions(PluginEngine& pe) : pe_(pe) {}
  void CloseWindow(std::string_view id) override { pe_.CloseWindow(id); }
  void OpenWindow(std::string_view id) override { pe_.OpenWindow(id); }
  void ResetOwnLayout() override { pe_.ResetOwnLayout(); }
  void SetOwnSetting(std::string_view pkg, std::string_view key,
                     const skin::Value& value) override {
    // Converting first lets skins and plugins share one path to the store, with one set of rules
    // for the JSON form.
    pe_.SetOwnSetting(pkg, key, skinValueToHost(value));
  }

 private:
  PluginEngine& pe_;
};

// The now-playing plugin's keys in every data snapshot.
class PluginEngine::nowPlayingValues final : public composition::NowPlaying {
 public:
  // Only a reference is held, as the configuration passes a raw pointer; the plugin has to live as
  // long as the adapter may ask for its values.
  explicit nowPlayingValues(plugins::nowplaying::Plugin& p) : p_(p) {}
  pluginhost::ValueMap Values() override { return p_.Values(); }

 private:
  plugins::nowplaying::Plugin& p_;
};

// The callbacks wired below ask for the route and the adapter when they are called instead of
// keeping today's answer, so a later change of the facade reaches them. The parameter cfg is moved
// from here; the body has to read cfg_.
PluginEngine::PluginEngine(Shell& s, app::App& a, PluginEngineConfig cfg)
    : shell_(s), app_(a), cfg_(std::move(cfg)), host_(std::make_shared<hostProxy>(this)) {
  // stopPlugins dereferences the clock without a check, so a missing one is filled in here.
  if (!cfg_.Clock) cfg_.Clock = &base::SystemClock();
  popular_ = std::make_unique<PopularWiring>(PopularConfig{
      .Discover = cfg_.Discover,
      .RegistryRoute = [this] { return registryRoute(); },
      .Adapter = [this]() -> composition::Adapter* {
        // The pointer handed out does not own the adapter; a private one stays alive through
        // pluginAd_. Null tells the wiring that no adapter could be made.
        auto ad = pluginAdapter();
        return ad ? ad->get() : nullptr;
      },
      .WasmConfigured = static_cast<bool>(cfg_.NewWasm),
      .NewWasm = cfg_.NewWasm,
      .Refresh = [this] { shell_.Changed(); },
      .Wake = [this] { shell_.Changed(); },
  });
  library_ = std::make_unique<LibraryWiring>(cfg_.Library, [this] { return registryRoute(); });

  // What New of the shell does once the now-playing bridge exists.
  if (auto ad = pluginAdapter()) {
    if (cfg_.NowPlaying) (*ad)->SetNowPlaying(std::make_shared<nowPlayingValues>(*cfg_.NowPlaying));
    popular_->wireDiscover(
        **ad, [this](std::function<void()> fn) { app_.SetPopularSettingsChanged(std::move(fn)); });
  }
  library_->wireLibraryPlugins(app_);
}

PluginEngine::~PluginEngine() {
  // Comes first, so that a command arriving during the rest of the teardown finds no engine behind
  // the proxy.
  host_->Detach();
  std::shared_ptr<composition::Adapter> ad;
  {
    // The pointer is copied and the lock released before the work below, because pluginRouter
    // takes mu_ itself and the mutex is not recursive.
    std::scoped_lock lock(mu_);
    ad = pluginAd_;
  }
  if (adapter_) {
    adapter_->SetHost(nullptr);
    // The router outlives the engine that gave it its data source.
    if (engine_) {
      if (auto rt = pluginRouter(*adapter_)) {
        // The new source owns the adapter through a shared pointer, so the router can go on asking
        // for data after this object's own references are gone.
        rt->SetSnapshot([ad = adapter_] { return ad->Snapshot(); });
      }
    }
  }
  // The two differ when, for example, the constructor made a private adapter and the facade
  // offered its own by the time of initPluginEngine. The private one then has to be released
  // separately.
  if (ad && ad != adapter_) ad->SetHost(nullptr);
}

// Asks the facade anew on each call and keeps nothing, so that callers such as the panel search
// notice a changed route at their next query.
bool PluginEngine::registryRoute() {
  auto* p = dynamic_cast<adapterProvider*>(&shell_.facade());
  return p != nullptr && p->Adapter() != nullptr;
}

// The facade's adapter wins even when a private one already exists. The private one is made while
// mu_ is held, so two threads asking at once get the same object. On an error the macro returns
// before anything is stored, and the next call tries again.
base::Result<std::shared_ptr<composition::Adapter>> PluginEngine::pluginAdapter() {
  if (auto* p = dynamic_cast<adapterProvider*>(&shell_.facade())) {
    if (auto ad = p->Adapter()) return ad;
  }
  std::scoped_lock lock(mu_);
  if (pluginAd_) return pluginAd_;
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<composition::Adapter> made,
                           composition::Adapter::New(composition::NewAppBridge(app_)));
  pluginAd_ = std::shared_ptr<composition::Adapter>(std::move(made));
  return pluginAd_;
}

// Unlike pluginAdapter this never makes an adapter, so reading flags early has no side effect. The
// snapshot itself is taken outside the lock, which covers only the copy of the pointer.
pluginhost::Snapshot PluginEngine::pluginSnapshot() {
  if (auto* p = dynamic_cast<adapterProvider*>(&shell_.facade())) {
    if (auto ad = p->Adapter()) return ad->Snapshot();
  }
  std::shared_ptr<composition::Adapter> ad;
  {
    std::scoped_lock lock(mu_);
    ad = pluginAd_;
  }
  return ad ? ad->Snapshot() : pluginhost::Snapshot();
}

// The first call decides: the private router is bound to the registry of the adapter passed then,
// and later calls return that router whatever adapter they bring.
std::shared_ptr<pluginhost::CommandRouter> PluginEngine::pluginRouter(
    composition::Adapter& adapter) {
  if (auto* p = dynamic_cast<routerProvider*>(&shell_.facade())) {
    if (auto r = p->Router()) return r;
  }
  std::scoped_lock lock(mu_);
  if (!pluginRt_) {
    pluginRt_ = std::make_shared<pluginhost::CommandRouter>(adapter.Registry());
    pluginRt_->SetSnapshot([&adapter] { return adapter.Snapshot(); });
  }
  return pluginRt_;
}

std::string PluginEngine::locale() {
  std::string l = ports_.Locale ? ports_.Locale() : std::string();
  return l.empty() ? std::string("en") : l;
}

// Without a Post port the work runs at once on the calling thread, so the caller then has to be on
// the UI thread already.
void PluginEngine::post(std::function<void()> fn) {
  if (ports_.Post) {
    ports_.Post(std::move(fn));
  } else {
    fn();
  }
}

// ---- the skin engine ----

composition::Preferences PluginEngine::renderPreferences() {
  composition::Preferences p;
  p.Locale = locale();
  p.TextScale = 1;
  // Asked in two steps, since the port may be absent and its answer may be empty; in both cases
  // the default of Preferences stands. The panel size below follows the same rule.
  if (ports_.Dark) {
    if (auto d = ports_.Dark()) p.Dark = *d;
  }
  if (ports_.PanelSize) {
    if (auto sz = ports_.PanelSize()) {
      p.SurfaceWidth = sz->w;
      p.SurfaceHeight = sz->h;
    }
  }
  p.SurfaceCompact = ports_.CompactList && ports_.CompactList();
  return p;
}

// The engine, activator and activation store are built in locals and moved into the members only
// at the end. An early return therefore leaves engine_ null on a first call, and the shell goes on
// drawing the native panel. The ports are kept even then.
void PluginEngine::initPluginEngine(PluginEnginePorts ports) {
  // Stored first, because renderPreferences, locale and the panel registration below read ports_.
  ports_ = std::move(ports);
  auto ad = pluginAdapter();
  if (!ad) {
    fault("pluginadapter", "internal", ad.error());
    return;
  }
  std::shared_ptr<composition::Adapter> adapter = *ad;
  // The adapter gets the proxy and not this object, so that the destructor can cut the connection
  // with one Detach.
  adapter->SetHost(host_);
  adapter->SetPreferences(renderPreferences());

  auto eng = std::make_unique<ui::engine::Engine>(adapter->Registry(),
                                                  [adapter] { return adapter->Snapshot(); });
  // The engine hands the router its own (unfiltered) data source.
  if (auto rt = pluginRouter(*adapter)) eng->SetRouter(rt.get());
  // A function rather than a value, so the engine sees the preferences of the moment it asks. Only
  // motion, transparency, contrast and text scale pass this way; locale, dark mode and surface
  // size were given to the adapter above.
  eng->SetPreferences([this] {
    composition::Preferences p = renderPreferences();
    skin::RenderPreferences r;
    r.ReduceMotion = p.ReduceMotion;
    r.ReduceTransparency = p.ReduceTransparency;
    r.HighContrast = p.HighContrast;
    r.TextScale = p.TextScale;
    r.RTL = false;
    return r;
  });
  // A skin that cannot show its surface says so in the interface language.
  eng->SetRenderErrorText([](std::string_view lang) {
    return ui::Translate(lang, ui::engine::kRenderErrorText, "Не удалось показать интерфейс.");
  });
  // The built-in widgets are registered in both cases; without a panel they get null and an empty
  // view function.
  if (ports_.Panel) {
    ui::Panel* panel = ports_.Panel;
    ui::builtin::Register(*eng, panel, [panel](framework::ui::Ctx& c) { panel->View(c); });
  } else {
    ui::builtin::Register(*eng, nullptr, {});
  }
  eng->SetHostActions(std::make_shared<hostActions>(*this));

  // The meters read the analysis of whatever session plays now.
  analysis_ = std::make_unique<analysisFeed>([this]() -> std::shared_ptr<audioanalysis::Tap> {
    // The player is looked up at each request, so the tap of a new session is found without
    // another subscription. No player means a null tap.
    auto player = app_.Player();
    return player ? player->AnalysisTap() : nullptr;
  });
  analysis_->Subscribe();
  // Only the exact name "postVolume" selects the reading after the volume; any other name, an
  // empty one included, reads after the equalizer.
  eng->SetAnalysisProvider([feed = analysis_.get()](std::string_view source, uint64_t gen) {
    return feed->Snapshot(source == "postVolume" ? audioanalysis::Source::kPostVolume
                                                 : audioanalysis::Source::kPostEQ,
                          gen);
  });

  auto skinBytes = cfg_.DefaultSkin ? cfg_.DefaultSkin() : resources::SkinPackage("current");
  if (!skinBytes) {
    fault("bundledskin", "internal", skinBytes.error());
    return;
  }
  library::Store* lib = nullptr;
  // The shell's store may be of a type without a library. The activation store then stays null,
  // and the activator and LoadSaved are given that null.
  if (auto* u = dynamic_cast<uiLibrary*>(shell_.Store.get())) lib = u->Library();
  std::unique_ptr<LibraryActivationStore> store;
  if (lib != nullptr) store = NewLibraryActivationStore(lib);
  // The plan setter needs a bare pointer because eng is moved into engine_ further down; moving a
  // unique_ptr does not move the engine, so the address stays right.
  ui::engine::Engine* e = eng.get();
  auto act = Activator::New(
      adapter->Registry(), [e](skin::PlanPtr plan) { return e->SetPlan(std::move(plan)); },
      shell_.Version.empty() ? std::string("0.0.0") : shell_.Version, *skinBytes, store.get());
  if (!act) {
    fault("activator", "internal", act.error());
    return;
  }
  // A saved skin that fails to load is reported but does not end the setup: the engine and the
  // activator made from the default skin bytes are kept.
  if (auto r = (*act)->LoadSaved(*skinBytes, store.get(), cfg_.Packages.get()); !r) {
    fault("pluginload", "internal", r.error());
  }

  // Reached only when the adapter, the skin bytes and the activator are all there. The skin bytes
  // are moved last, since both activator calls above read them.
  adapter_ = adapter;
  engine_ = std::move(eng);
  activator_ = std::move(*act);
  actStore_ = std::move(store);
  defaultSkin_ = std::move(*skinBytes);
  pluginWindows_.clear();
  // Besides conditions compiled against an earlier registry this drops the null entries that
  // evalMenuBool stores while there is no adapter.
  menuExprCache_.clear();
  // Has to follow the assignments above: it borrows activator_ and copies from defaultSkin_.
  // Without dialogs or package storage skinImport_ stays null, which is what importAvailable
  // reports and what turns ImportPackage and ResetSkin into no-ops.
  if (ports_.Dialogs && cfg_.Packages) {
    skinImport_ = std::make_unique<SkinImport>(SkinImportPorts{
        .Dialogs = ports_.Dialogs.get(),
        .Activator = activator_.get(),
        .Storage = cfg_.Packages.get(),
        .Locale = [this] { return locale(); },
        .StartTask = ports_.StartTask,
        .Post = [this](std::function<void()> fn) { post(std::move(fn)); },
        .Changed = [this] { shell_.Changed(); },
        .DefaultSkin = defaultSkin_,
        .Refreshed = [this] { shell_.Changed(); },
    });
  }
}

void PluginEngine::ImportPackage() {
  if (skinImport_) skinImport_->ImportPackage();
}

void PluginEngine::ResetSkin() {
  if (skinImport_) skinImport_->ResetSkin();
}

void PluginEngine::OpenPage(std::string_view pageID) {
  // The ID is copied into the closure, because the view's text may be gone when the posted work
  // runs. The window actions below do the same.
  post([this, page = std::string(pageID)] {
    if (!engine_) return;
    (void)engine_->Navigator().OpenPage(kMain, page, "");
    if (ports_.InvalidatePanel) ports_.InvalidatePanel();
  });
}

void PluginEngine::Back() {
  post([this] {
    if (!engine_) return;
    engine_->Navigator().Back(kMain);
    if (ports_.InvalidatePanel) ports_.InvalidatePanel();
  });
}

void PluginEngine::OpenWindow(std::string_view windowID) {
  post([this, id = std::string(windowID)] {
    // The skin goes first, so a plan with a surface named "sonavel.settings" replaces the built-in
    // settings window.
    if (openPluginWindow(id)) return;
    // Only these three names are passed on to the built-in windows; any other unknown ID is
    // ignored without a fault.
    if ((id == "sonavel.settings" || id == "sonavel.equalizer" || id == "sonavel.about") &&
        ports_.OpenBuiltIn) {
      ports_.OpenBuiltIn(id);
    }
  });
}

bool PluginEngine::openPluginWindow(std::string_view windowID) {
  if (!engine_) return false;
  skin::PlanPtr plan = engine_->ActivePlan();
  if (!plan) return false;
  std::optional<skin::Surface> surface = plan->Surface(windowID);
  if (!surface || windowID == kMain) return false;
  // A window is made once for each ID and then reused, so its title, sizes and resizability stay
  // those of the plan and locale at its first opening.
  auto it = pluginWindows_.find(windowID);
  if (it == pluginWindows_.end()) {
    if (!ports_.App) return false;
    std::string title = surface->title.Literal;
    // A literal title wins here and the key is used only when there is none; for menu labels in
    // pluginMenuEntries it is the other way round.
    if (title.empty() && !surface->title.Key.empty()) {
      title = plan->Localize(locale(), surface->title.Key);
    }
    fw::app::WindowOptions o;
    o.title = title;
    o.size = {static_cast<float>(surface->initialSize.width),
              static_cast<float>(surface->initialSize.height)};
    o.minSize = fw::Size{static_cast<float>(surface->minSize.width),
                         static_cast<float>(surface->minSize.height)};
    o.resizable = surface->resizable;
    // Created hidden and shown at the end, when its view and close handler are in place.
    o.hidden = true;
    o.stateKey = std::string(windowID);
    auto w = ports_.App->CreateWindow(o);
    if (!w) {
      fault("pluginwindow", "internal", w.error());
      // Still true, since the ID did name a plugin window: false would make OpenWindow fall back
      // to a built-in one of the same name. Nothing was cached, so the next request tries again.
      return true;
    }
    fw::app::Window* win = *w;
    // Reads engine_ at each draw instead of capturing the engine, and draws nothing when there is
    // none.
    win->SetView([this, id = std::string(windowID)](fw::ui::Ctx& c) {
      if (engine_) engine_->ViewSurface(c, id, "");
    });
    // Outside of quitting a close request only hides the window, which keeps the pointer in
    // pluginWindows_ usable for the next opening.
    win->onCloseRequest = [this, win] {
      if (ports_.Quitting && ports_.Quitting()) return true;
      win->Hide();
      return false;
    };
    it = pluginWindows_.emplace(std::string(windowID), win).first;
  }
  fw::app::Window* win = it->second;
  win->Show();
  win->Focus();
  if (ports_.FocusApp) ports_.FocusApp();
  return true;
}

fw::app::Window* PluginEngine::pluginWindow(std::string_view windowID) {
  auto it = pluginWindows_.find(windowID);
  return it == pluginWindows_.end() ? nullptr : it->second;
}

void PluginEngine::CloseWindow(std::string_view windowID) {
  post([this, id = std::string(windowID)] {
    // Looks at the windows made so far and not at the active plan, so a window opened under an
    // earlier plan can still be hidden. A built-in window is tried only when no skin window has
    // this ID.
    if (auto* w = pluginWindow(id)) {
      w->Hide();
      return;
    }
    if ((id == "sonavel.settings" || id == "sonavel.equalizer" || id == "sonavel.about") &&
        ports_.CloseBuiltIn) {
      ports_.CloseBuiltIn(id);
    }
  });
}

// Not posted, unlike the window actions: the store is written on the calling thread. Without a
// library behind the shell's store the value is dropped silently.
void PluginEngine::SetOwnSetting(std::string_view packageID, std::string_view key,
                                 const pluginhost::Value& value) {
  auto* u = dynamic_cast<uiLibrary*>(shell_.Store.get());
  library::Store* lib = u ? u->Library() : nullptr;
  if (lib == nullptr) return;
  nlohmann::json j = nlohmann::json::parse(ownSettingJSON(value));
  // The store refuses empty names and secret-looking keys; nobody is told.
  (void)lib->SetUIPackageSetting(packageID, key, 1, j);
}

// ---- skin menu entries ----

bool PluginEngine::evalMenuBool(const std::string& expr, const pluginhost::Snapshot& snap) {
  // Each expression text is compiled once. A failed compilation is cached as null too, so a broken
  // condition raises one fault instead of one at every building of the menu.
  auto it = menuExprCache_.find(expr);
  if (it == menuExprCache_.end()) {
    skin::ExpressionPtr compiled;
    if (adapter_) {
      auto c = skin::CompileExpression(expr, adapter_->Registry(), false);
      if (c) {
        compiled = *c;
      } else {
        fault("menuexpr", "invalidInput", c.error());
      }
    }
    it = menuExprCache_.emplace(expr, compiled).first;
  }
  if (!it->second) return false;
  auto v = skin::Eval(it->second.get(), snap);
  // Only a boolean true counts. A failed evaluation, a number or a text reads as false, so a
  // faulty availableWhen hides its item and a faulty checkedWhen leaves it unchecked.
  return v && v->Type == pluginhost::ValueBool && v->Bool;
}

std::vector<menuEntry> PluginEngine::pluginMenuEntries() {
  if (!engine_ || !adapter_) return {};
  skin::PlanPtr plan = engine_->ActivePlan();
  if (!plan) return {};
  std::vector<skin::MenuItem> items = plan->Menus();
  if (items.empty()) return {};
  const std::string loc = locale();
  // One snapshot serves all conditions, so the entries of one menu agree with each other even if
  // the data changes meanwhile.
  const pluginhost::Snapshot snap = adapter_->Snapshot();
  // Stable, so items of equal order keep the plan's sequence: A with 20, B with 10 and C with 10
  // become B, C, A.
  std::stable_sort(
      items.begin(), items.end(),
      [](const skin::MenuItem& a, const skin::MenuItem& b) { return a.order < b.order; });

  // The entry of each ID is the last item of that ID in sorted order.
  std::map<std::string, menuEntry> byID;
  std::map<std::string, std::string> parentOf;
  std::vector<std::string> order;  // the sorted places, an ID at each of its items
  for (const skin::MenuItem& it : items) {
    // A skipped item gets no entry at all, which is how its children lose their parent further
    // down.
    if (!it.availableWhen.empty() && !evalMenuBool(it.availableWhen, snap)) continue;
    menuEntry e;
    e.Label = it.label.Literal;
    if (!it.label.Key.empty()) e.Label = plan->Localize(loc, it.label.Key);
    if (!it.checkedWhen.empty()) {
      e.Kind = entryKind::kCheck;
      e.Checked = evalMenuBool(it.checkedWhen, snap);
    }
    // The click keeps a bare engine pointer and its own copy of the action, so the entries must
    // not be used once that engine is gone.
    ui::engine::Engine* eng = engine_.get();
    e.Click = [eng, action = it.action] {
      if (auto r = eng->RunMenuAction(action); !r) fault("menuaction", "internal", r.error());
    };
    byID[it.id] = std::move(e);
    parentOf[it.id] = it.parent;
    order.push_back(it.id);
  }

  // Children hang under their parent; an item whose parent is missing or
  // was skipped goes with its children.
  std::function<bool(const std::string&, std::set<std::string>&)> rooted =
      [&](const std::string& id, std::set<std::string>& seen) {
        const std::string& p = parentOf[id];
        if (p.empty()) return true;
        if (!byID.contains(p) || !seen.insert(p).second) return false;
        return rooted(p, seen);
      };
  std::function<menuEntry(const std::string&, int)> build = [&](const std::string& id, int depth) {
    // A copy and not a move, because byID has to stay whole: an ID that stands twice in order is
    // built twice.
    menuEntry e = byID[id];
    // Bounds the recursion. A root has depth 0, so an entry at depth 17 is still returned, but
    // without its children.
    if (depth > 16) return e;
    // Scanning the whole sorted list for each parent keeps siblings in menu order.
    for (const std::string& child : order) {
      if (parentOf[child] != id) continue;
      e.Sub.push_back(build(child, depth + 1));
    }
    return e;
  };
  std::vector<menuEntry> out;
  for (const std::string& id : order) {
    // Only items without a parent start a tree. An item below a missing parent, or in a circle of
    // parents, is reached from no root and so does not appear.
    if (!parentOf[id].empty()) continue;
    std::set<std::string> seen{id};
    if (!rooted(id, seen)) continue;
    out.push_back(build(id, 0));
  }
  return out;
}

// ---- the popular block and the panel's plugins ----

std::function<pluginhost::Snapshot()> PluginEngine::popularSnapshot() {
  return popular_->popularSnapshot();
}

app::PopularBlock PluginEngine::popularBlock() { return popular_->popularBlock(app_.Model()); }

void PluginEngine::wirePanelPlugins(ui::Panel& panel) {
  // An empty source leaves whatever snapshot function the panel already had.
  if (auto snap = popularSnapshot()) panel.PluginSnapshot = std::move(snap);
  // The built-in station search over the App's own index and stations, with
  // no history of its own.
  if (!localSearch_) {
    auto bridge = composition::NewAppBridge(app_);
    auto source = composition::NewSearchSource(bridge);
    // An aliasing shared pointer with an empty owner: it points at the App but owns nothing, so
    // its release never deletes the App.
    std::shared_ptr<app::SearchIndex> index(std::shared_ptr<void>(), &app_);
    localSearch_ =
        std::make_shared<composition::SearchPlugin>(std::make_shared<plugins::search::Plugin>(
            composition::NewIndexAdapter(index, source), source, nullptr));
  }
  const bool registry = registryRoute();
  std::shared_ptr<composition::SearchPlugin> chosen = cfg_.Library.search;
  // With a database catalog the local search steps in when the library has no search or the
  // registry route is absent. With the route but no database the library's search is used if there
  // is one. With neither, the next line leaves the panel as it is, the favourites hook included.
  if (app_.DatabaseCatalog() && (!chosen || !registry)) chosen = localSearch_;
  if (!registry && !app_.DatabaseCatalog()) return;
  if (chosen) {
    panel.PluginSearch = [this, chosen](
                             const base::Context& ctx,
                             const ui::SearchQuery& q) -> base::Result<std::vector<ui::SearchHit>> {
      // The route is checked again for each query, because it may fall away after the wiring; a
      // database catalog is then searched locally.
      composition::SearchPlugin& p =
          app_.DatabaseCatalog() && !registryRoute() ? *localSearch_ : *chosen;
      SONAVEL_ASSIGN_OR_RETURN(
          auto hits, panelSearch(ctx, p, q.Text, q.Lang, q.Scope, q.Limit, q.Offset, q.Codes));
      std::vector<ui::SearchHit> out;
      out.reserve(hits.size());
      for (PanelSearchHit& h : hits) {
        out.push_back({.Station = std::move(h.Station),
                       .GenreID = std::move(h.GenreID),
                       .GenreCount = h.GenreCount,
                       .Tier = h.Tier,
                       .DistanceKM = h.DistanceKM,
                       .Custom = h.Custom});
      }
      return out;
    };
    panel.MatchOptions = [](const std::vector<std::vector<std::string>>& options,
                            std::string_view query) { return matchOptions(options, query); };
  }
  if (cfg_.Library.catalog) {
    // Asked on every frame of the favourites: the rows are made again (a
    // walk through all favourites) only when the App's lists or the language
    // changed, so a frame costs a comparison however many favourites there are.
    struct kept {
      std::mutex mu;
      bool valid = false;
      uint64_t gen = 0;
      std::string lang;
      std::vector<ui::UnavailableRow> rows;
    };
    // The cache sits behind a shared pointer because std::function needs a copyable callable and a
    // struct with a mutex is not; copies of the function also share the same rows.
    panel.UnavailableFavorites = [this, k = std::make_shared<kept>()](const std::string& lang) {
      // If the generation reads 7 and the lists move to 8 during the walk, the rows are kept under
      // 7, and the next frame sees 8 and builds them again. Reading it afterwards would file old
      // rows under 8.
      uint64_t gen = app_.ListsGeneration();  // before the rows: a change meanwhile moves it
      std::scoped_lock lock(k->mu);
      if (k->valid && k->gen == gen && k->lang == lang) return k->rows;
      k->rows.clear();
      for (const UnavailableRow& r : library_->unavailableRows(lang)) {
        k->rows.push_back(
            {.ID = r.ID, .Name = r.Name, .Genre = r.Genre, .City = r.City, .Label = r.Label});
      }
      k->valid = true;
      k->gen = gen;
      k->lang = lang;
      return k->rows;
    };
  }
}

base::Result<void> PluginEngine::SetPopularLocale(const std::string& country,
                                                  const std::string& language) {
  if (popularSource* p = popular_->popular()) return p->SetLocale(country, language);
  return app_.SetPopularLocale(country, language);
}

void PluginEngine::resetSearchHistory() {
  if (cfg_.Library.search) cfg_.Library.search->ResetHistory();
}

void PluginEngine::refreshPopular() {
  // The external plugins are refreshed in either case; only one of the active provider and the
  // App's own block follows.
  if (auto ext = externalHost()) ext->Refresh();
  if (popularSource* p = popular_->popular()) {
    p->Refresh();
  } else {
    app_.RefreshPopular();
  }
}

// ---- the built-in plugins ----

base::Result<void> PluginEngine::setInjectedHooks(composition::Adapter& adapter) {
  // Passes on Start and Stop and leaves Ready empty. Local music does not go through this helper
  // and keeps its whole lifecycle.
  auto set = [&](std::string_view id, const pluginhost::Lifecycle& l) {
    return adapter.SetLifecycle(id, {.Start = l.Start, .Ready = {}, .Stop = l.Stop});
  };
  if (cfg_.LocalMusic)
    SONAVEL_RETURN_IF_ERROR(adapter.SetLifecycle("sonavel.localMusic", *cfg_.LocalMusic));
  if (cfg_.Artwork) SONAVEL_RETURN_IF_ERROR(set("sonavel.artwork", *cfg_.Artwork));
  if (cfg_.NowPlaying) {
    SONAVEL_RETURN_IF_ERROR(set("sonavel.nowPlaying", cfg_.NowPlaying->Lifecycle()));
  }
  if (std::optional<pluginhost::Lifecycle> eq = cfg_.Equalizer ? cfg_.Equalizer() : std::nullopt)
    SONAVEL_RETURN_IF_ERROR(set("sonavel.equalizer", *eq));
  // The first hook that fails ends the sequence and leaves the later ones unset; startPlugins then
  // returns before it makes a supervisor.
  SONAVEL_RETURN_IF_ERROR(popular_->discoverHooks(adapter));
  return library_->libraryHooks(adapter);
}

void PluginEngine::startPlugins() {
  if (started_) return;
  // Set before the work, so a start that fails is not tried again by a second call.
  started_ = true;
  auto ad = pluginAdapter();
  if (!ad) {
    fault("pluginstart", "internal", {});
    return;
  }
  composition::Adapter& adapter = **ad;
  popular_->prepareWasm();
  startHosts(adapter);
  // The lifecycles have to be on the adapter before the supervisor starts the plugins that use
  // them.
  if (auto r = setInjectedHooks(adapter); !r) {
    fault("pluginstart", "internal", {});
    return;
  }
  auto router = pluginRouter(adapter);
  supervisor_ = std::make_unique<pluginhost::Supervisor>(adapter.Registry(), *router);
  std::vector<std::string> ids = cfg_.PluginIDs ? cfg_.PluginIDs() : bundledPluginIDs();
  if (auto r = supervisor_->Start(base::Context::Background(), ids); !r) {
    fault("pluginstart", "internal", {});
    // The supervisor is kept after the failed start, since restartLegacyPlugins starts its plugins
    // on it and stopPlugins stops it. With a facade that cannot switch, nothing is restarted.
    if (auto* sw = dynamic_cast<switchFacade*>(&shell_.facade())) {
      sw->Degrade();
      library_->unwireLibraryPlugins(app_);
      restartLegacyPlugins();
    }
    return;
  }
}

void PluginEngine::restartLegacyPlugins() {
  if (!supervisor_) return;
  // One Start call for each ID, so a plugin that fails does not keep the next ones from being
  // tried.
  for (const std::string& id : legacyRestartIDs()) {
    if (auto r = supervisor_->Start(base::Context::Background(), {id}); !r) {
      fault("pluginstart", "internal", {});
    }
  }
}

void PluginEngine::stopPlugins() {
  if (stopped_) return;
  stopped_ = true;
  // One deadline covers both stops: with the default of 300 ms, a supervisor that takes 200 ms
  // leaves the hosts 100 ms.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), *cfg_.Clock, cfg_.StopDeadline);
  if (supervisor_) {
    if (auto r = supervisor_->Stop(ctx); !r) fault("pluginstop", "internal", {});
  }
  // Runs even when the supervisor was never made or failed to stop, and before cancel, which would
  // end the context the hosts are waiting on.
  stopHosts(ctx);
  cancel();
}

void PluginEngine::closeAnalysis() {
  // The feed is closed but not destroyed, because the engine's analysis provider holds a bare
  // pointer to it.
  if (analysis_) analysis_->Close();
}

}  // namespace sonavel::shell
