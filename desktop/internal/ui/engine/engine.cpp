/*
 * Turns a compiled skin plan into toolkit elements each frame and runs the actions the user sets
 * off. SetPlan decodes the plan's images and registers its fonts, then publishes the plan. After
 * that, ViewSurface picks a page, takes one filtered snapshot and walks the node tree through
 * renderNode and element, handing widgets with a registered renderer to safeNative. Tabs, scroll
 * offsets and spin angles outlive a frame in maps keyed by surface, page and node. Clicks go
 * through runActions to the navigator, the command router or the host, and commands carry the
 * generation of the frame the user was looking at.
 */
#include "ui/engine/engine.h"

#include <algorithm>
#include <cmath>

#include "base/context.h"
#include "base/format.h"
#include "base/json/number.h"
#include "framework/image/decode.h"
#include "framework/text/fonts.h"
#include "framework/ui/painter.h"
#include "skin/geometry.h"
#include "skin/json.h"
#include "ui/engine/styles.h"

namespace sonavel::ui::engine {

namespace {

namespace image = framework::image;
namespace paint = framework::paint;

// The name must match a grant exactly; there are no prefixes or wildcards.
bool granted(const skin::Plan& plan, std::string_view cap) {
  const auto& g = plan.Grants();
  return std::find(g.begin(), g.end(), cap) != g.end();
}

// An expression that can't be evaluated counts as false, so a node with a failing EnabledWhen is
// drawn disabled and a spin with a failing condition stands still.
bool evalTrue(const skin::Expression* e, const pluginhost::Snapshot& snap) {
  auto v = skin::Eval(e, snap);
  return v && v->Bool;
}

}  // namespace

// One surface's frame.
struct Engine::frameCtx {
  // Held by reference, so a frameCtx must not outlive the ViewSurface call that builds it.
  tk::Ctx& c;
  skin::PlanPtr plan;
  std::string surface;
  std::string page;
  // Already filtered by the plan's grants. Taken once per frame, so that conditions and values in
  // the whole tree are judged against the same state.
  pluginhost::Snapshot snap;
  std::set<std::string> fonts;
  skin::RenderPreferences prefs;

  // Surface "main", page "home" and node "play" give "main/home/play". The key also indexes tabs_,
  // scroll_ and spinning_, so a node with a changed id starts with fresh state.
  std::string key(const skin::CompiledNode& n) const {
    return surface + "/" + page + "/" + n.Node.id;
  }
  // The result points into this frameCtx's font set and must not be kept beyond it.
  TextEnv textEnv() const { return {.textScale = prefs.TextScale, .fonts = &fonts}; }
};

// bitmaps_ starts as an empty table rather than null, because bitmap() dereferences it without a
// check even before the first plan.
Engine::Engine(const pluginhost::Registry& registry, SnapshotSource source)
    : registry_(registry),
      source_(std::move(source)),
      ownRouter_(std::make_unique<pluginhost::CommandRouter>(registry)),
      router_(ownRouter_.get()),
      navigator_("sonavel.home"),
      preferences_([] { return skin::RenderPreferences{}; }),
      bitmaps_(std::make_shared<const std::map<std::string, Bitmap, std::less<>>>()) {
  // Reads the member, since the parameter was moved from in the initializer list.
  router_->SetSnapshot(source_);
}

// Null is ignored, which keeps router_ usable at all times. The router is not owned here and must
// live as long as the engine may invoke it. It gets the snapshot source before it takes over.
void Engine::SetRouter(pluginhost::CommandRouter* router) {
  if (!router) return;
  router->SetSnapshot(source_);
  router_ = router;
}

// An empty function is ignored, so preferences_ can be called without a check.
void Engine::SetPreferences(std::function<skin::RenderPreferences()> prefs) {
  if (prefs) preferences_ = std::move(prefs);
}

// A later registration under the same id replaces the earlier one. The renderer must not be null:
// element() dereferences whatever it finds here.
void Engine::RegisterRenderer(std::string widgetID, std::shared_ptr<NativeRenderer> r) {
  renderers_.insert_or_assign(std::move(widgetID), std::move(r));
}

// The id is copied into contained_ first, because the next call moves it away. The mark makes
// safeNative put the renderer's elements inside the node's own box.
void Engine::RegisterContainedRenderer(std::string widgetID, std::shared_ptr<NativeRenderer> r) {
  contained_.insert(widgetID);
  RegisterRenderer(std::move(widgetID), std::move(r));
}

// A surface never mentioned here counts as visible. A hidden one draws an empty box and asks for
// no analysis.
void Engine::SetSurfaceVisible(std::string_view surfaceID, bool visible) {
  visible_.insert_or_assign(std::string(surfaceID), visible);
}

// Returns a copy made under the lock, so the caller can read it while SetPlan adds families.
std::set<std::string> Engine::RegisteredFonts() const {
  std::scoped_lock lock(mu_);
  return fonts_;
}

void Engine::report(const base::Error& e) const {
  if (OnRenderError) OnRenderError(e);
}

// Images are decoded into a local table first, so a bad one returns an error while the previous
// plan and its bitmaps are still in place. A bad font is only reported and the plan is still
// taken.
base::Result<void> Engine::SetPlan(skin::PlanPtr plan) {
  if (!plan) return base::Error::New("render-error: nil plan");
  auto table = std::make_shared<std::map<std::string, Bitmap, std::less<>>>();
  // A full 4096 by 4096 image has 16,777,216 pixels, which is under the pixel limit.
  const image::Limits limits{.maxWidth = 4096, .maxHeight = 4096, .maxPixels = 32000000};
  for (const std::string& id : plan->AssetIDs()) {
    const skin::Asset* a = plan->Asset(id);
    auto bm = image::Decode(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(a->Data->data()), a->Data->size()),
                            limits);
    if (!bm) return base::Errorf("asset-invalid: {}: {}", id, bm.error());
    table->emplace(id, std::move(*bm));
  }
  for (const std::string& id : plan->FontIDs()) {
    const std::string family = plan->FontFamily(id);
    {
      // The lock covers just the lookup, not the registration below. Families stay in fonts_
      // across plans, so a name registered once is not registered again, even if a later plan
      // brings it too.
      std::scoped_lock lock(mu_);
      if (fonts_.contains(family)) continue;
    }
    const skin::Font* f = plan->Font(id);
    auto r = framework::text::RegisterFont(
        family, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f->Data->data()),
                                         f->Data->size()));
    if (!r) {
      // The family stays out of fonts_, so text styling is not told that it is there.
      report(base::Errorf("font-invalid: {}: {}", id, r.error()));
      continue;
    }
    std::scoped_lock lock(mu_);
    fonts_.insert(family);
  }
  {
    // The table is swapped whole; a reader that already took the old pointer goes on with the old
    // table.
    std::scoped_lock lock(mu_);
    bitmaps_ = std::move(table);
  }
  // Stored after the bitmaps, so that a frame which loads the new plan finds its images.
  active_.store(plan);
  for (const std::string& id : plan->SurfaceIDs()) {
    const skin::Surface s = *plan->Surface(id);
    navigator_.AddSurface(id, s.homePage, s.allowedPages);
  }
  return base::Ok();
}

// Removes the values the plan has no grant for. The result is cached and reused while plan,
// revision and generation all stay the same, as this is called several times per frame and per
// action. Without a plan the snapshot passes unfiltered.
pluginhost::Snapshot Engine::FilteredSnapshot() {
  pluginhost::Snapshot src = source_ ? source_() : pluginhost::Snapshot();
  skin::PlanPtr plan = active_.load();
  if (!plan) return src;
  std::shared_ptr<const filteredSnapshot> cached = filtered_.load();
  if (cached && cached->plan == plan && cached->revision == src.Revision &&
      cached->generation == src.Generation) {
    return cached->snapshot;
  }
  pluginhost::ValueMap values = src.Values();
  // A value goes only if its key is registered with a capability and the plan lacks that grant;
  // unregistered keys and keys without a capability stay.
  std::erase_if(values, [&](const auto& kv) {
    auto d = registry_.Data(kv.first);
    return d && !d->Capability.empty() && !granted(*plan, d->Capability);
  });
  auto f = std::make_shared<filteredSnapshot>();
  f->plan = plan;
  f->revision = src.Revision;
  f->generation = src.Generation;
  f->snapshot = pluginhost::NewSnapshot(src.Revision, src.Generation, std::move(values));
  // Stored once it is completely filled, so another reader gets either the old entry or a finished
  // new one.
  filtered_.store(f);
  return f->snapshot;
}

// Copies the table pointer under the lock and searches outside it; the copy keeps the table alive
// if SetPlan swaps it meanwhile.
std::optional<Bitmap> Engine::bitmap(std::string_view asset) const {
  std::shared_ptr<const std::map<std::string, Bitmap, std::less<>>> table;
  {
    std::scoped_lock lock(mu_);
    table = bitmaps_;
  }
  auto it = table->find(asset);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// Gives the generation a click belongs to: that of the last drawn frame, not the current one. If a
// button was drawn at 7 and pressed, frames at 8 and 9 leave drawnGen_ at 7 while held_ is set,
// and the release is sent with 7. Zero means nothing has been drawn yet, and the snapshot's own
// generation serves.
uint64_t Engine::clickGeneration(bool pressed, const pluginhost::Snapshot& snap) {
  if (pressed) held_ = true;
  if (uint64_t g = drawnGen_.load()) return g;
  return snap.Generation;
}

void Engine::ViewSurface(tk::Ctx& c, std::string_view surfaceID, std::string_view pageID) {
  // Cleared before drawing; the sliders and buttons set it again through clickGeneration while
  // they are pressed.
  held_ = false;
  skin::PlanPtr plan = active_.load();
  auto vis = visible_.find(surfaceID);
  if (!plan || (vis != visible_.end() && !vis->second)) {
    c.Box("safe-empty");
    return;
  }
  auto failed = [&](const base::Error& e) {
    report(e);
    std::string text = renderErrorText_ ? renderErrorText_(c.Language()) : std::string();
    if (text.empty()) text = kRenderErrorText;
    c.Box("render-error").Children([&] { c.Text(text); });
  };
  std::optional<skin::Surface> surface = plan->Surface(surfaceID);
  if (!surface) {
    failed(base::Error::New(fmt::format("unknown surface {}", base::Quote(surfaceID))));
    return;
  }
  std::string page(pageID);
  // The page comes from the caller, else from the navigator, else from the surface's home page.
  if (page.empty()) page = navigator_.CurrentPage(surfaceID);
  if (page.empty()) page = surface->homePage;
  frameCtx f{.c = c,
             .plan = plan,
             .surface = std::string(surfaceID),
             .page = page,
             .snap = FilteredSnapshot(),
             .fonts = RegisteredFonts(),
             .prefs = preferences_()};
  auto cp = plan->Page(surfaceID, page, f.snap);
  if (!cp) {
    failed(cp.error());
    return;
  }
  renderNode(f, cp->Root(), true);
  // Must follow renderNode: clicks handled during the drawing still need the previous frame's
  // generation. A held press keeps the old number until it ends.
  if (!held_) drawnGen_.store(f.snap.Generation);
}

// A literal is used only when there is no key; a key without an active plan gives empty text.
std::string Engine::text(const skin::Text& t, std::string_view language) const {
  if (t.Key.empty()) return t.Literal;
  skin::PlanPtr plan = active_.load();
  return plan ? plan->Localize(language, t.Key) : "";
}

void Engine::children(frameCtx& f, const skin::CompiledNode& n) {
  for (const auto& child : n.Children) renderNode(f, child.get());
}

void Engine::renderNode(frameCtx& f, const skin::CompiledNode* n, bool root) {
  const std::string key = n ? f.key(*n) : f.surface + "/" + f.page + "/";
  // A null, hidden or invisible node leaves an empty box in its place, and its children are not
  // visited.
  if (!n || n->Node.Hidden || !skin::nodeVisible(*n, f.snap)) {
    f.c.Box(key + "/hidden");
    return;
  }
  const bool enabled = !n->EnabledWhen || evalTrue(n->EnabledWhen.get(), f.snap);
  tk::El e = element(f, *n, key, enabled);
  // A page spans its surface, as the page geometry lays its root out; the
  // node's own sizes still apply.
  if (root) e.Width(tk::Pct(100)).Height(tk::Pct(100));
  ApplyAlign(e, n->Node);
  ApplyStyle(e, f.plan.get(), f.c.Theme(), enabled, n->Node, f.textEnv());
  // Comes after the skin's style, so the node's own sizes, padding and radius are set last.
  applyNodeStyle(e, n->Node);
  applySpin(f.c, e, key, *n, f.snap);
}

// Builds the element for the node's type, and its children with it; renderNode then adds
// alignment, style and effects. An unknown type becomes a plain box with its children.
tk::El Engine::element(frameCtx& f, const skin::CompiledNode& n, const std::string& key,
                       bool enabled) {
  tk::Ctx& c = f.c;
  const skin::Node& node = n.Node;
  const std::string& type = node.type;
  const float gap = static_cast<float>(node.gap);
  const std::string& lang = c.Language();
  if (type == "row") return c.Row(key).Gap(gap).Children([&] { children(f, n); });
  if (type == "column" || type == "slot")
    return c.Column(key).Gap(gap).Children([&] { children(f, n); });
  if (type == "grid") {
    // At least one column, since a step of zero would never end the loop below. Five children in
    // two columns give rows keyed 0, 2 and 4, the last with one child.
    const size_t cols = node.columns > 0 ? static_cast<size_t>(node.columns) : 1;
    return c.Column(key).Gap(gap).Children([&] {
      for (size_t i = 0; i < n.Children.size(); i += cols) {
        c.Row(key + "/" + std::to_string(i)).Gap(gap).Children([&] {
          for (size_t k = i; k < std::min(i + cols, n.Children.size()); ++k) {
            renderNode(f, n.Children[k].get());
          }
        });
      }
    });
  }
  if (type == "tabs") {
    return c.Column(key).Children([&] {
      std::vector<std::string> labels;
      for (const skin::Tab& t : node.tabs) labels.push_back(text(t.label, lang));
      // A new key starts at 0, the first tab. The reference goes to the control, so the choice
      // lasts between frames.
      int& index = tabs_[key];
      // The tab list is named by the node's label when the skin gives one.
      c.Tabs(key + "/tabs", index, labels).Label(text(node.label, lang));
      // Labels and children are separate lists, so the index is checked against the children. Just
      // the chosen child is rendered.
      if (index >= 0 && static_cast<size_t>(index) < n.Children.size()) {
        renderNode(f, n.Children[static_cast<size_t>(index)].get());
      }
    });
  }
  if (type == "text") {
    const std::string t = text(node.text, lang);
    return c.Text(t).Key(key).Label(t);
  }
  if (type == "image") {
    const std::string label = text(node.label, lang);
    // An icon takes precedence: if it can't be found, the result is an empty labelled box and the
    // asset is not tried.
    if (!node.icon.empty()) {
      std::optional<VectorImage> svg = icons_ ? icons_(node.icon) : std::nullopt;
      if (svg) return c.Icon(*svg, 24).Key(key).Label(label);
      return c.Box(key).Label(label);
    }
    if (std::optional<Bitmap> bm = bitmap(node.asset)) {
      tk::El img = c.Image(*bm).Key(key).Label(label);
      if (node.fit == "cover") img.Fit(paint::Fit::Cover);
      if (node.fit == "fill") img.Fit(paint::Fit::Fill);
      if (node.fit == "none") img.Fit(paint::Fit::None);
      return img;
    }
    return c.Box(key).Label(label);
  }
  if (type == "meter") {
    // Values outside 0 to 1 are clamped, so the bar stays within its box: 0.25 in a box 200 wide
    // fills 50, and 1.7 fills all 200.
    const double fraction =
        std::clamp(numberValue(node.value ? &*node.value : nullptr, f.snap), 0.0, 1.0);
    const Color accent = c.Theme().accent;
    return c.Box(key)
        .Label(text(node.label, lang))
        .Paint([=](tk::Painter& p, const framework::Rect& r) {
          p.FillRect({r.x, r.y, static_cast<float>(fraction) * r.w, r.h}, accent);
        });
  }
  if (type == "scroll") {
    auto& state = scroll_[key];
    // Created on first use and held by pointer, so the state keeps its address and offset from
    // frame to frame.
    if (!state) state = std::make_unique<tk::ScrollState>();
    return c.Scroll(key, *state).Children([&] { children(f, n); });
  }
  if (type == "slider") {
    const double lo = node.min.value_or(0), hi = node.max ? *node.max : 1;
    // Read from the snapshot each frame; the engine keeps no slider position of its own.
    float v = static_cast<float>(numberValue(node.value ? &*node.value : nullptr, f.snap));
    tk::El s = c.Slider(key, v, {.min = static_cast<float>(lo), .max = static_cast<float>(hi)})
                   .Label(text(node.label, lang))
                   .Disabled(!enabled)
                   .Padding(0, 9);  // the pointer maps onto the drawn track
    // Called even when nothing changed, because it also records the press that freezes the
    // generation.
    const uint64_t gen = clickGeneration(s.Pressed(), f.snap);
    // The new value travels as the event, which commandValue puts into arguments that ask for
    // "value". The result can be dropped, as runActions has already passed any error to
    // OnActionError.
    if (enabled && s.Changed()) base::Ignore(runActions(node.onChange, f.surface, f.page, v, gen));
    DrawSlider(s, f.plan.get(), c.Theme(), v, lo, hi);
    return s;
  }
  if (type == "widget") {
    auto r = renderers_.find(node.widget);
    if (r != renderers_.end()) return safeNative(f, *r->second, n);
    // Without a registered renderer, the widget's children are drawn in its place.
    return c.Box(key).Children([&] { children(f, n); });
  }
  if (type == "button") {
    const std::string label = text(node.label, lang);
    tk::El b = c.Button(key).Label(label).Disabled(!enabled);
    const uint64_t gen = clickGeneration(b.Pressed(), f.snap);
    if (b.Clicked()) base::Ignore(runActions(node.onPress, f.surface, f.page, std::nullopt, gen));
    b.Children([&] {
      if (!n.Children.empty()) {
        children(f, n);
      } else {
        c.Text(label).Key(key + "/label");
      }
    });
    return b;
  }
  return c.Box(key).Children([&] { children(f, n); });
}

// Runs a native renderer so that an exception costs one widget, not the frame. The returned
// element is the one renderNode sizes and styles.
tk::El Engine::safeNative(frameCtx& f, NativeRenderer& r, const skin::CompiledNode& n) {
  tk::Ctx& c = f.c;
  const skin::Node& node = n.Node;
  audioanalysis::SnapshotPtr analysis;  // released when this call ends
  if (n.Native && !n.Native->Analysis.empty() && analysis_) {
    analysis = analysis_(node.source.empty() ? "postEQ" : node.source, f.snap.Generation);
  }
  // Fixed while drawing, so actions emitted later still carry this frame's generation. Passing
  // false leaves held_ alone.
  const uint64_t gen = clickGeneration(false, f.snap);
  // Language, plan, theme and names are copied for the callbacks below, which therefore hold no
  // reference to the frameCtx.
  const std::string lang = c.Language();
  skin::PlanPtr plan = f.plan;
  const tk::Theme theme = c.Theme();
  const std::string surface = f.surface, page = f.page;
  WidgetFrame frame{
      .Instance = {.SurfaceID = surface, .PageID = page, .InstanceID = node.id},
      .Node = node,
      .Snapshot = f.snap,
      .Analysis = analysis.get(),
      .Properties = node.properties,
      .Localize = [plan, lang](std::string_view key) { return plan->Localize(lang, key); },
      .Bitmap = [this](std::string_view id) { return bitmap(id); },
      .ListEdge = [this, surface, page] { return stationListEdge(surface, page); },
      .Emit =
          [this, surface, page, gen](const std::vector<skin::Action>& actions) {
            base::Ignore(runActions(actions, surface, page, std::nullopt, gen));
          },
      .Color =
          [plan, theme](std::string_view token) {
            return ResolveColor(plan.get(), theme, "token:" + std::string(token));
          }};
  const std::string base = surface + page + node.id;
  std::optional<tk::El> result;
  std::string why;
  auto built = c.Contain([&] {
    try {
      // A contained renderer draws inside the box; any other draws first and is followed by an
      // empty box that takes the node's size and style.
      if (contained_.contains(node.widget)) {
        result = c.Box(base + "/native").Children([&] { r.Render(c, frame); });
      } else {
        r.Render(c, frame);
        result = c.Box(base + "/native");
      }
    } catch (const std::exception& e) {
      // The message is noted for the report, then the exception goes on, so that Contain sees the
      // failure.
      why = e.what();
      throw;
    } catch (...) {
      why = "unknown failure";
      throw;
    }
  });
  if (!built) {
    report(base::Error::New(fmt::format("render-error: {}: {}", node.widget, why)));
    // Replaces whatever was set before the failure, so result holds an element on both paths.
    result = c.Box(base + "/recovered");
  }
  return *result;
}

void Engine::applyNodeStyle(tk::El e, const skin::Node& n) const {
  auto size = [&](const std::optional<skin::Dimension>& d, bool width) {
    if (!d) return;
    const float v = static_cast<float>(d->value);
    if (d->kind == "fixed") {
      width ? e.Width(v) : e.Height(v);
    } else if (d->kind == "percent") {
      width ? e.Width(tk::Pct(v)) : e.Height(tk::Pct(v));
    } else if (d->kind == "fill") {
      // Fill ignores which side it was given for and grows along the parent's direction. With
      // weights 1 and 2 and no gap, 300 units are split into 100 and 200.
      e.Grow(static_cast<float>(d->weight)).Basis(0);
    }
  };
  size(n.width, true);
  size(n.height, false);
  // Any other number of entries leaves the padding as the style set it.
  if (n.padding.size() == 4) {
    e.Padding(framework::Insets{static_cast<float>(n.padding[0]), static_cast<float>(n.padding[1]),
                                static_cast<float>(n.padding[2]),
                                static_cast<float>(n.padding[3])});
  }
  if (n.anchor) {
    const skin::Anchor& a = *n.anchor;
    // Takes the node out of the normal flow; the anchor's width and height are set after the
    // node's own sizes.
    e.Absolute();
    if (a.left) e.Left(static_cast<float>(*a.left));
    if (a.top) e.Top(static_cast<float>(*a.top));
    if (a.right) e.Right(static_cast<float>(*a.right));
    if (a.bottom) e.Bottom(static_cast<float>(*a.bottom));
    if (a.width) e.Width(static_cast<float>(*a.width));
    if (a.height) e.Height(static_cast<float>(*a.height));
  }
  if (n.clip) e.Clip();
  if (n.radius > 0) e.Radius(static_cast<float>(n.radius));
  // Reduced transparency drops blur; reduced motion drops rotate and translate, while scale and
  // opacity stay. An effect without its value is skipped, and spin is left to applySpin.
  const skin::RenderPreferences prefs = preferences_();
  for (const skin::Effect& fx : n.effects) {
    if (fx.kind == "blur" && fx.radius && !prefs.ReduceTransparency)
      e.Blur(static_cast<float>(*fx.radius));
    if (fx.kind == "scale" && fx.scale) e.Scale(static_cast<float>(*fx.scale));
    if (fx.kind == "rotate" && fx.degrees && !prefs.ReduceMotion)
      e.Rotate(static_cast<float>(*fx.degrees));
    if (fx.kind == "opacity" && fx.opacity) e.Opacity(static_cast<float>(*fx.opacity));
    if (fx.kind == "translate" && fx.x && fx.y && !prefs.ReduceMotion) {
      e.Translate(static_cast<float>(*fx.x), static_cast<float>(*fx.y));
    }
  }
}

void Engine::applySpin(tk::Ctx& c, tk::El e, const std::string& key, const skin::CompiledNode& n,
                       const pluginhost::Snapshot& snap) {
  for (size_t i = 0; i < n.Node.effects.size(); ++i) {
    const skin::Effect& fx = n.Node.effects[i];
    if (fx.kind != "spin") continue;
    bool running = true;
    // EffectWhile runs parallel to effects by index; a missing or null condition means the spin
    // runs all the time.
    if (i < n.EffectWhile.size() && n.EffectWhile[i]) {
      running = evalTrue(n.EffectWhile[i].get(), snap);
    }
    // Set even when the spin is stopped, so a paused node keeps the angle it had reached.
    e.Rotate(static_cast<float>(spin(c, key + "/spin", fx.period, running)));
  }
}

// Advances the angle by the time since the last frame. The period is in milliseconds per turn: at
// 4000, a step of 33 ms adds 0.033 * 360 * 1000 / 4000 = 2.97 degrees.
double Engine::spin(tk::Ctx& c, const std::string& key, int64_t period, bool running) {
  spinState& s = spinning_[key];
  if (running && !preferences_().ReduceMotion && period > 0) {
    const tk::Time now = c.Now();
    if (s.last) {
      const auto elapsed = now - *s.last;
      // A gap over 250 ms, as after the node was not drawn for a while, adds nothing, so the angle
      // does not jump.
      if (elapsed > tk::Duration::zero() && elapsed <= std::chrono::milliseconds(250)) {
        const double secs = std::chrono::duration<double>(elapsed).count();
        s.angle = std::fmod(s.angle + secs * 360 * 1000 / static_cast<double>(period), 360);
      }
    }
    s.last = now;
    // Asked for only while running, at about 30 frames a second, so a stopped spin costs no
    // frames.
    c.RequestFrameAfter(std::chrono::milliseconds(33));
    return s.angle;
  }
  // Forgets the time, so that the pause is not counted when the spin resumes.
  s.last.reset();
  return s.angle;
}

// The event value comes first, then the bound value, then the literal. A binding with no value in
// the snapshot, such as one filtered out, falls back to the literal.
pluginhost::Value Engine::commandValue(const skin::Value& v, std::optional<double> event,
                                       const pluginhost::Snapshot& snap) {
  if (v.Event == "value" && event) return pluginhost::NumberValue(*event);
  if (!v.Bind.empty()) {
    if (auto found = snap.Value(v.Bind)) return *found;
  }
  const skin::Any& lit = v.Literal;
  switch (lit.kind) {
    case skin::Any::Kind::kBool:
      return pluginhost::BoolValue(lit.Bool);
    case skin::Any::Kind::kReal:
      return pluginhost::NumberValue(lit.Real);
    case skin::Any::Kind::kString:
      return pluginhost::StringValue(lit.Text);
    case skin::Any::Kind::kNumber:
      // A number read from a document keeps its decimal text.
      return pluginhost::StringValue(lit.Text);
    default:
      return {};
  }
}

// Falls back from binding to literal as commandValue does; a null value, another kind of literal
// or unreadable number text gives 0.
double Engine::numberValue(const skin::Value* v, const pluginhost::Snapshot& snap) {
  if (!v) return 0;
  if (!v->Bind.empty()) {
    if (auto found = snap.Value(v->Bind)) return found->Number;
  }
  if (v->Literal.kind == skin::Any::Kind::kReal) return v->Literal.Real;
  if (v->Literal.kind == skin::Any::Kind::kNumber) {
    return base::json::ParseDouble(v->Literal.Text).value_or(0);
  }
  return 0;
}

// Runs the actions in order and stops at the first error; those already done are not undone.
base::Result<void> Engine::runActions(const std::vector<skin::Action>& actions,
                                      std::string_view surface, std::string_view /*page*/,
                                      std::optional<double> event, uint64_t gen) {
  skin::PlanPtr plan = active_.load();
  if (!plan) return base::Ok();
  const pluginhost::Caller caller = plan->Caller();
  // Taken before the loop, so the arguments of a later command do not see changes made by an
  // earlier one.
  const pluginhost::Snapshot snap = FilteredSnapshot();
  auto fail = [&](base::Error e) -> base::Result<void> {
    if (OnActionError) OnActionError(e);
    return e;
  };
  for (const skin::Action& a : actions) {
    if (a.action == "back") {
      navigator_.Back(surface);
    } else if (a.action == "command") {
      pluginhost::ValueMap args;
      for (const auto& [name, value] : a.args) args.emplace(name, commandValue(value, event, snap));
      pluginhost::Result r = router_->Invoke(base::Context::Background(), caller, a.id, args, gen);
      if (r.Err) return fail(r.Err);
    } else if (a.action == "openPage") {
      auto r = navigator_.OpenPage(surface, a.page.empty() ? a.id : a.page, "");
      if (!r) return fail(r.error());
    } else if (a.action == "openWindow" || a.action == "closeWindow") {
      // Without a host or the grant the action is skipped without an error, and the list goes on.
      if (host_ && granted(*plan, "windows.open")) {
        a.action == "openWindow" ? host_->OpenWindow(a.window) : host_->CloseWindow(a.window);
      }
    } else if (a.action == "setOwnSetting") {
      if (host_ && a.value && granted(*plan, "settings.own")) {
        host_->SetOwnSetting(plan->Pkg().Manifest.id, a.key, *a.value);
      }
    } else if (a.action == "resetOwnLayout") {
      if (host_) host_->ResetOwnLayout();
    }
  }
  return base::Ok();
}

// Menu actions belong to no drawn surface, so navigation goes to "main" and there is no event
// value. Errors are returned to the caller and not passed to OnActionError.
base::Result<void> Engine::RunMenuAction(const skin::Action& a) {
  const uint64_t gen = clickGeneration(false, FilteredSnapshot());
  skin::PlanPtr plan = active_.load();
  if (!plan) return base::Ok();
  if (a.action == "back") {
    navigator_.Back("main");
  } else if (a.action == "command") {
    pluginhost::ValueMap args;
    const pluginhost::Snapshot snap = FilteredSnapshot();
    for (const auto& [name, value] : a.args)
      args.emplace(name, commandValue(value, std::nullopt, snap));
    pluginhost::Result r =
        router_->Invoke(base::Context::Background(), plan->Caller(), a.id, args, gen);
    if (r.Err) return r.Err;
  } else if (a.action == "openPage") {
    return navigator_.OpenPage("main", a.page.empty() ? a.id : a.page, "");
  } else if (a.action == "openWindow" || a.action == "closeWindow") {
    if (host_ && granted(*plan, "windows.open")) {
      a.action == "openWindow" ? host_->OpenWindow(a.window) : host_->CloseWindow(a.window);
    }
  }
  return base::Ok();
}

// Lists the analysis inputs of the page's visible native nodes as "id:input", sorted and without
// duplicates: node "bars" with input "levels" gives "bars:levels". The page id is used as given,
// with no fallback to the current page.
std::vector<std::string> Engine::AnalysisSubscriptions(std::string_view surfaceID,
                                                       std::string_view pageID) {
  skin::PlanPtr plan = active_.load();
  auto vis = visible_.find(surfaceID);
  if (!plan || (vis != visible_.end() && !vis->second)) return {};
  const pluginhost::Snapshot snap = FilteredSnapshot();
  auto cp = plan->Page(surfaceID, pageID, snap);
  if (!cp) return {};
  std::set<std::string> out;
  // The lambda receives itself as self to recurse. It skips the same hidden nodes as renderNode,
  // but does visit the children of unselected tabs.
  auto walk = [&](auto& self, const skin::CompiledNode* n) -> void {
    if (!n || n->Node.Hidden || !skin::nodeVisible(*n, snap)) return;
    if (n->Native) {
      for (const std::string& input : n->Native->Analysis) out.insert(n->Node.id + ":" + input);
    }
    for (const auto& c : n->Children) self(self, c.get());
  };
  walk(walk, cp->Root());
  return {out.begin(), out.end()};
}

// Computed anew on each call from the current snapshot. Without a plan, a page or a positive
// surface size the answer is kEdgeNone.
int Engine::stationListEdge(std::string_view surface, std::string_view page) {
  skin::PlanPtr plan = active_.load();
  if (!plan) return skin::kEdgeNone;
  const pluginhost::Snapshot snap = FilteredSnapshot();
  auto cp = plan->Page(surface, page, snap);
  if (!cp) return skin::kEdgeNone;
  auto w = snap.Value("surface.width");
  auto h = snap.Value("surface.height");
  if (!w || !h || w->Number <= 0 || h->Number <= 0) return skin::kEdgeNone;
  auto edge = skin::StationListEdge(*cp, snap, w->Number, h->Number);
  return edge ? *edge : skin::kEdgeNone;
}

}  // namespace sonavel::ui::engine
