/*
 * Turns a loaded skin package, layout overrides and capability grants into a Plan and answers
 * queries on it. Compile fills the surfaces, applies the overrides to its own copy of the pages,
 * then lets compileNode walk the tree of each variant and stops at the first refusal. Plan::Page
 * later picks the first variant whose predicate holds on a snapshot and returns a CompiledPage
 * that points into the plan. The compiler's package, grants and expansion set are working state of
 * the running compile, so two compiles on one Compiler must not overlap.
 */
#include "skin/compiler.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "skin/json.h"
#include "skin/validate.h"

namespace sonavel::skin {

namespace {

// Depth starts at 0 for a variant's root, so levels 0 to 31 are accepted. The expansion of a
// composed widget takes a level of its own.
constexpr int kMaxDepth = 32;
// All variants of a page draw on one page budget, while the plan budget runs on across pages: four
// pages of 500 nodes just fit into 2000.
constexpr int kMaxPageNodes = 512;
constexpr int kMaxPlanNodes = 2000;
constexpr size_t kMaxActions = 8;

bool hasName(const Text& t) { return !t.Literal.empty() || !t.Key.empty(); }

// A boolean predicate, or a refusal with `what` and the compile error.
base::Result<ExpressionPtr> predicate(const std::string& src, const pluginhost::Registry& reg,
                                      std::string_view path, std::string_view what) {
  // An empty source yields a null pointer without an error, and the code that evaluates conditions
  // reads null as "no condition".
  if (src.empty()) return ExpressionPtr();
  auto e = CompileExpression(src, reg, false);
  if (!e) return Invalid(kInvalidExpression, path, fmt::format("{}: {}", what, e.error().Text()));
  // The type is settled here because later evaluation reads the Bool field of the result without
  // looking at its type.
  if ((*e)->Type() != pluginhost::ValueBool) {
    return Invalid(kInvalidExpression, path, fmt::format("{}: expression is not boolean", what));
  }
  return *e;
}

base::Result<void> validateDimension(const std::optional<Dimension>& d, std::string_view path) {
  if (!d) return base::Ok();
  auto finite = [](double v) { return std::isfinite(v); };
  // This has to come before the range checks: comparisons with NaN are false, so a NaN percentage
  // would pass both "below 0" and "above 100".
  if (!finite(d->value) || !finite(d->weight) || (d->min && !finite(*d->min)) ||
      (d->max && !finite(*d->max))) {
    return Invalid(kInvalidLayout, path, "non-finite dimension");
  }
  // The bounds differ by kind: a fill needs a weight above 0, a percentage may be 0 or 100
  // exactly, and a fixed size may be 0.
  if ((d->kind == "fill" && d->weight <= 0) ||
      (d->kind == "percent" && (d->value < 0 || d->value > 100)) ||
      (d->kind == "fixed" && d->value < 0)) {
    return Invalid(kInvalidLayout, path, "invalid dimension constraints");
  }
  if (d->min && d->max && *d->min > *d->max)
    return Invalid(kInvalidLayout, path, "minimum exceeds maximum");
  if (d->kind != "hug" && d->kind != "fill" && d->kind != "fixed" && d->kind != "percent") {
    return Invalid(kInvalidLayout, path, "unknown dimension kind");
  }
  return base::Ok();
}

// The node without what compiles into CompiledNode::Children.
skin::Node stripped(const Node& n) {
  skin::Node out = n;
  out.children.clear();
  out.empty.reset();
  // Only the roots go; the tab entries themselves stay, so their other fields can still be read
  // from the compiled node.
  for (Tab& t : out.tabs) t.root.reset();
  return out;
}

bool surfaceAllows(const Surface& s, std::string_view page, std::string_view prefix) {
  if (page == s.homePage) return true;
  for (std::string_view p : s.allowedPages) {
    // Allowed pages may be listed bare or qualified, while the caller has already cut the prefix
    // from the page. With the prefix "a.", both "list" and "a.list" admit the page "list".
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
    if (p == page) return true;
  }
  return false;
}

void focusWalk(const CompiledNode& n, const pluginhost::Snapshot& snap,
               std::vector<std::string>& out) {
  // A hidden node takes its whole subtree out of the focus order, since the walk stops before
  // reaching the children.
  if (n.Node.Hidden || !nodeVisible(n, snap)) return;
  const std::string& t = n.Node.type;
  // The result is a list of instance IDs, so a focusable node without an ID cannot appear in it. A
  // node comes before its own descendants.
  if (!n.Node.id.empty() && (t == "widget" || t == "button" || t == "slider" || t == "tabs")) {
    out.push_back(n.Node.id);
  }
  if (!n.Node.focusOrder.empty()) {
    for (const CompiledNode* c : orderedChildren(n)) focusWalk(*c, snap, out);
  } else {
    for (const auto& c : n.Children) focusWalk(*c, snap, out);
  }
}

}  // namespace

// ---- CompiledPage ----

const std::string& CompiledPage::PageID() const {
  // The accessor returns a reference, so the empty value needs static storage to outlive the call.
  static const std::string kNone;
  return page_ ? page_->id : kNone;
}

const std::string& CompiledPage::VariantName() const {
  static const std::string kNone;
  return selected_ ? selected_->name : kNone;
}

std::vector<std::string> CompiledPage::FocusOrder() const {
  std::vector<std::string> out;
  if (const CompiledNode* root = Root()) focusWalk(*root, snapshot_, out);
  return out;
}

// ---- Plan ----

base::Result<CompiledPage> Plan::Page(std::string_view surfaceID, std::string_view pageID,
                                      const pluginhost::Snapshot& snapshot) const {
  auto s = surfaces_.find(std::string(surfaceID));
  if (s == surfaces_.end()) return Invalid(kUnknownContribution, surfaceID, "unknown surface");
  std::string page(pageID.empty() ? std::string_view(s->second.homePage) : pageID);
  const std::string prefix = pkg_->Manifest.id + ".";
  // Pages are stored under their bare IDs, so a qualified ID must lose the package prefix before
  // the lookup and the permission check.
  if (page.starts_with(prefix)) page.erase(0, prefix.size());
  auto p = pages_.find(page);
  if (p == pages_.end() || !surfaceAllows(s->second, page, prefix)) {
    return Invalid(kUnknownContribution, page, "page is absent or not allowed");
  }
  // Variants are tried in their declared order and the first match wins, so a narrower condition
  // has to stand before a broader one.
  for (const compiledVariant& v : p->second.variants) {
    bool selected = !v.when;
    if (!selected) {
      auto r = Eval(v.when.get(), snapshot);
      // A predicate that fails to evaluate ends the call; it does not count as false, and no later
      // variant is tried.
      if (!r) return Invalid(kInvalidExpression, page, r.error());
      selected = r->Bool;
    }
    if (selected) {
      CompiledPage out;
      // The page and variant pointers set next point into this plan's own map, so the result must
      // share ownership of the plan. shared_from_this requires a plan already held by a
      // shared_ptr, which Compile sees to.
      out.plan_ = shared_from_this();
      out.page_ = &p->second;
      out.selected_ = &v;
      out.snapshot_ = snapshot;
      return out;
    }
  }
  // Compile refuses a page whose last variant has a predicate, so a compiled page ends in a
  // variant that matches any snapshot.
  return Invalid(kInvalidLayout, page, "no page variant matched");
}

std::optional<skin::Surface> Plan::Surface(std::string_view id) const {
  auto it = surfaces_.find(std::string(id));
  if (it == surfaces_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Plan::SurfaceIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : surfaces_) out.push_back(id);
  return out;
}

const skin::Asset* Plan::Asset(std::string_view id) const {
  auto it = pkg_->Assets.find(std::string(id));
  return it == pkg_->Assets.end() ? nullptr : &it->second;
}

std::vector<std::string> Plan::AssetIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, a] : pkg_->Assets) out.push_back(id);
  return out;
}

const skin::Font* Plan::Font(std::string_view id) const {
  auto it = pkg_->Fonts.find(std::string(id));
  return it == pkg_->Fonts.end() ? nullptr : &it->second;
}

std::vector<std::string> Plan::FontIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, f] : pkg_->Fonts) out.push_back(id);
  return out;
}

std::string Plan::FontFamily(std::string_view fontID) const {
  // The package ID keeps equal font IDs of different skins apart: the font "digits" of
  // "sonavel.analog" becomes "sonavel.skin.sonavel.analog.digits".
  return "sonavel.skin." + pkg_->Manifest.id + "." + std::string(fontID);
}

std::string Plan::Token(std::string_view name) const {
  const auto& tokens = pkg_->Skin.theme.tokens;
  auto it = tokens.find(std::string(name));
  return it == tokens.end() ? "" : it->second;
}

std::string Plan::Localize(std::string_view locale, std::string_view key) const {
  auto lookup = [&](std::string_view loc) -> std::string {
    auto t = pkg_->Strings.find(std::string(loc));
    if (t == pkg_->Strings.end()) return "";
    auto s = t->second.find(std::string(key));
    return s == t->second.end() ? "" : s->second;
  };
  // An empty translation counts as missing and falls back to English, just as an unknown locale or
  // key does.
  if (std::string s = lookup(locale); !s.empty()) return s;
  return lookup("en");
}

std::vector<MenuItem> Plan::Menus() const { return pkg_->Menus.items; }

pluginhost::Caller Plan::Caller() const {
  return {
      .PackageID = pkg_->Manifest.id, .Capabilities = grants_, .Use = ToUse(pkg_->Manifest.uses)};
}

ResolvedTheme Plan::ResolveTheme(const RenderPreferences& prefs) const {
  // The text scale can enlarge but not shrink: a preference of 0.8 gives 1, while 1.5 stays 1.5.
  return {.Tokens = pkg_->Skin.theme.tokens,
          .Opaque = prefs.ReduceTransparency,
          .Static = prefs.ReduceMotion,
          .HighContrast = prefs.HighContrast,
          .TextScale = prefs.TextScale < 1 ? 1 : prefs.TextScale,
          .RTL = prefs.RTL};
}

// ---- Compiler ----

void Compiler::applyOverrides(Plan& plan, std::map<std::string, PageDocument>& pages,
                              const std::vector<Override>& overrides) {
  const std::string skinID = pkg_->Skin.id.empty() ? "" : pkg_->Manifest.id + "." + pkg_->Skin.id;
  static const std::set<std::string> kOperations = {
      "hide",      "move",       "show",        "remove",       "reorder",
      "addWidget", "setVariant", "setProperty", "resetSubtree", "setPresetOrder"};
  std::set<std::string> seen;
  for (const Override& o : overrides) {
    // The first override with a given ID wins. Later ones with the same ID, and those without an
    // ID, are skipped without an issue being recorded.
    if (o.ID.empty() || !seen.insert(o.ID).second) continue;
    auto issue = [&](std::string cls, std::string reason) {
      plan.issues_.push_back(
          {.OperationID = o.ID, .Class = std::move(cls), .Reason = std::move(reason)});
    };
    // The base skin is compared only when both the override and the package name one; if either is
    // empty, the override is accepted for this skin.
    if (o.SchemaVersion != 1 || !kOperations.contains(o.Operation) ||
        !(o.BaseSkin.empty() || pkg_->Skin.id.empty() || o.BaseSkin == skinID)) {
      issue(std::string(kOverrideQuarantined), "unsupported operation or base skin");
      continue;
    }
    if (overrideHostOwned(o)) {
      issue(std::string(kHostOwned), "target is host-owned");
      continue;
    }
    // A preset order belongs to the plan and not to a page, so it is handled before the page loop.
    // Each such override replaces the previous order, so the last one stands.
    if (o.TargetKind == "surface" && o.Operation == "setPresetOrder") {
      if (plan.surfaces_.contains(o.Surface)) {
        plan.presetOrder_ = literalStrings(o.Payload, "order");
      } else {
        issue("orphan", "surface is absent");
      }
      continue;
    }
    bool named = false, applied = false;
    base::Error err;
    for (auto& [id, page] : pages) {
      // An override without a page is tried on every page; otherwise the page may be given bare or
      // qualified with the manifest ID. One page that takes it is enough to keep it from being an
      // orphan.
      if (!(o.Page.empty() || o.Page == id || o.Page == pkg_->Manifest.id + "." + id)) continue;
      named = true;
      ApplyResult r = applyOverride(page, o);
      applied = applied || r.applied;
      if (r.err) err = r.err;
    }
    if (!named || !applied) {
      issue("orphan", "target is absent");
    } else if (err) {
      issue(std::string(kOverrideQuarantined), err.Text());
    }
  }
}

base::Result<PlanPtr> Compiler::Compile(std::shared_ptr<const Package> pkg,
                                        const std::vector<Override>& overrides,
                                        const std::vector<std::string>& grants) {
  if (!pkg || !registry_)
    return Invalid(kInvalidLayout, "package", "package and registry are required");
  // This raw pointer serves only the running compile, during which the caller's shared_ptr keeps
  // the package alive. The plan stores a shared_ptr of its own.
  pkg_ = pkg.get();
  grants_ = grants;
  expanding_.clear();
  // The constructor is private and open to Compiler as a friend, which std::make_shared could not
  // use.
  std::shared_ptr<Plan> plan(new Plan());
  plan->grants_ = grants;
  plan->pkg_ = pkg;
  plan->registry_ = registry_;
  SONAVEL_RETURN_IF_ERROR(validateThemeContrast(pkg->Skin.theme.tokens));
  for (const Surface& s : pkg->Skin.surfaces) plan->surfaces_.insert_or_assign(s.id, s);
  // Windows go in after the skin's surfaces because insert_or_assign lets the later entry win.
  // Both must be in place before the overrides, which look surfaces up in the plan.
  for (const auto& [id, w] : pkg->Windows) plan->surfaces_.insert_or_assign(id, w);
  std::map<std::string, PageDocument> pages = pkg->Pages;  // a deep copy
  auto migrated = MigrateOverrides(overrides, pkg->Manifest.aliases);
  if (!migrated) return Invalid(kOverrideQuarantined, "aliases", migrated.error());
  applyOverrides(*plan, pages, reduceResetOperations(*migrated));

  counts n;
  for (const auto& [id, page] : pages) {
    n.page = 0;
    compiledPage cp{.id = id};
    const std::string path = "pages/" + id + ".json";
    for (const PageVariant& v : page.variants) {
      ExpressionPtr when;
      if (!v.when.empty()) {
        SONAVEL_ASSIGN_OR_RETURN(
            when, predicate(v.when, *registry_, path + "#/variants", "invalid variant predicate"));
      }
      // A fresh set for each variant lets two variants of a page use the same instance ID, while a
      // repeat within one tree is refused.
      std::set<std::string> ids;
      SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<CompiledNode> root,
                               compileNode(path, 0, n, ids, v.root));
      cp.variants.push_back({.name = v.name, .when = std::move(when), .root = std::move(root)});
    }
    if (cp.variants.empty() || cp.variants.back().when) {
      return Invalid(kInvalidLayout, path, "final variant must be unconditional");
    }
    plan->pages_.insert_or_assign(id, std::move(cp));
  }
  return PlanPtr(std::move(plan));
}

base::Result<std::unique_ptr<CompiledNode>> Compiler::compileNode(const std::string& path,
                                                                  int depth, counts& n,
                                                                  std::set<std::string>& ids,
                                                                  const Node& node) {
  if (depth >= kMaxDepth) {
    return Invalid(kResourceLimit, path, fmt::format("layout depth exceeds {}", kMaxDepth));
  }
  SONAVEL_RETURN_IF_ERROR(rejectHostOwnedNode(path, node));
  // The counters rise before the comparison, so the 512th node of a page passes and the 513th is
  // refused. Nodes from expanded composed widgets count too.
  if (++n.page > kMaxPageNodes || ++n.plan > kMaxPlanNodes) {
    return Invalid(kResourceLimit, path, "layout node budget exhausted");
  }
  if (!node.id.empty()) {
    if (!pluginhost::ValidInstanceID(node.id) || !ids.insert(node.id).second) {
      return Invalid(kDuplicateID, path,
                     fmt::format("duplicate or invalid instance ID {}", base::Quote(node.id)));
    }
  }
  auto out = std::make_unique<CompiledNode>();
  out->Node = stripped(node);
  SONAVEL_ASSIGN_OR_RETURN(out->When, predicate(node.when, *registry_, path, "invalid when"));
  SONAVEL_ASSIGN_OR_RETURN(out->EnabledWhen,
                           predicate(node.enabledWhen, *registry_, path, "invalid enabledWhen"));
  for (const Effect& e : node.effects) {
    SONAVEL_ASSIGN_OR_RETURN(ExpressionPtr w,
                             predicate(e.while_, *registry_, path, "invalid effect condition"));
    // Null entries are pushed as well, so that the index of a condition stays equal to the index
    // of its effect.
    out->EffectWhile.push_back(std::move(w));
  }
  SONAVEL_RETURN_IF_ERROR(validateDimension(node.width, path));
  SONAVEL_RETURN_IF_ERROR(validateDimension(node.height, path));
  if (node.anchor) {
    const Anchor& a = *node.anchor;
    // Two edges already fix a size, so an explicit size on top is one constraint too many: left 10
    // and right 10 are fine, but not together with a width.
    if ((a.left && a.right && a.width) || (a.top && a.bottom && a.height)) {
      return Invalid(kInvalidLayout, path, "absolute anchor is overconstrained");
    }
  }
  if ((node.type == "button" || node.type == "slider") && !hasName(node.label)) {
    return Invalid(kInvalidLayout, path, "interactive node has no accessible name");
  }
  if (node.type == "scroll" && node.children.size() != 1) {
    return Invalid(kInvalidLayout, path, "scroll requires one child");
  }
  // A maximum of 0 or less means no upper bound; the minimum applies in either case.
  if (node.type == "slot" &&
      ((node.maxChildren > 0 && static_cast<int64_t>(node.children.size()) > node.maxChildren) ||
       static_cast<int64_t>(node.children.size()) < node.minChildren)) {
    return Invalid(kInvalidLayout, path, "slot child count is outside its bounds");
  }
  const int below = depth + 1;
  if (node.type == "widget") {
    // The registry is asked first, so a native widget takes precedence over a composed widget of
    // the same name in the package.
    if (auto d = registry_->Widget(node.widget)) {
      if (!d->Capability.empty() &&
          std::find(grants_.begin(), grants_.end(), d->Capability) == grants_.end()) {
        return Invalid(kPermissionDenied, path,
                       fmt::format("widget {} needs capability {}", node.widget, d->Capability));
      }
      out->Native = *d;
      if (d->LabelRequired && !hasName(node.label)) {
        return Invalid(kInvalidLayout, path, "native widget requires a label");
      }
    } else {
      auto w = pkg_->Widgets.find(node.widget);
      if (w == pkg_->Widgets.end()) {
        return Invalid(kUnknownContribution, path,
                       fmt::format("unknown widget {}", base::Quote(node.widget)));
      }
      // The set holds the widgets being expanded on the current path, not all those used so far.
      // The same widget may therefore stand twice side by side, but may not contain itself,
      // directly or through another.
      if (expanding_.contains(node.widget)) {
        return Invalid(kInvalidLayout, path,
                       fmt::format("composed widget cycle at {}", node.widget));
      }
      expanding_.insert(node.widget);
      // The package is shared and const, so the IDs are prefixed on a copy. Under the instance
      // "player", an inner "title" becomes "player.title"; a composed widget "info" inside becomes
      // "player.info", and its own "title" then "player.info.title".
      Node copy = w->second.root;
      prefixComposedIDs(copy, node.id);
      auto expanded = compileNode(path, below, n, ids, copy);
      // The name leaves the set before the error check, so both outcomes restore the state the
      // caller had.
      expanding_.erase(node.widget);
      if (!expanded) return expanded.error();
      out->Children.push_back(std::move(*expanded));
    }
  }
  if (node.onPress.size() > kMaxActions || node.onChange.size() > kMaxActions) {
    return Invalid(kResourceLimit, path, "too many actions");
  }
  for (const Node& c : node.children) {
    SONAVEL_ASSIGN_OR_RETURN(auto child, compileNode(path, below, n, ids, c));
    out->Children.push_back(std::move(child));
  }
  for (const Tab& t : node.tabs) {
    if (!t.root) continue;
    SONAVEL_ASSIGN_OR_RETURN(auto child, compileNode(path, below, n, ids, *t.root));
    out->Children.push_back(std::move(child));
  }
  if (node.empty) {
    SONAVEL_ASSIGN_OR_RETURN(auto child, compileNode(path, below, n, ids, *node.empty));
    out->Children.push_back(std::move(child));
  }
  return out;
}

// ---- shared helpers ----

bool nodeVisible(const CompiledNode& node, const pluginhost::Snapshot& snapshot) {
  if (!node.When) return true;
  auto v = Eval(node.When.get(), snapshot);
  // A failed evaluation hides the node here, whereas a failed variant predicate makes Plan::Page
  // return an error.
  return v && v->Bool;
}

std::vector<const CompiledNode*> orderedChildren(const CompiledNode& node) {
  std::map<std::string_view, const CompiledNode*> last;
  // A later child overwrites an earlier one with the same ID. The keys are views into the child
  // nodes, so the nodes must not change while the map is in use.
  for (const auto& c : node.Children) last[c->Node.id] = c.get();
  std::set<std::string_view> taken;
  std::vector<const CompiledNode*> out;
  for (const std::string& id : node.Node.focusOrder) {
    auto it = last.find(id);
    // Names in the focus order that match no child, or that repeat, are skipped. For children a,
    // b, c and the order c, x, c, the result is c, a, b.
    if (it == last.end() || taken.contains(id)) continue;
    taken.insert(it->first);
    out.push_back(it->second);
  }
  for (const auto& c : node.Children) {
    if (!taken.contains(c->Node.id)) out.push_back(c.get());
  }
  return out;
}

base::Result<double> colorLuminance(std::string_view color) {
  if ((color.size() != 7 && color.size() != 9) || color[0] != '#') {
    return base::Error::New("invalid color");
  }
  auto channel = [&](size_t at) -> base::Result<double> {
    int v = 0;
    for (size_t i = at; i < at + 2; ++i) {
      const char c = color[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return base::Error::New("invalid color");
    }
    const double x = v / 255.0;
    // Undoes the sRGB transfer curve, which is linear near black: the channel value 10 (about
    // 0.039) is divided, while 11 (about 0.043) takes the power branch.
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  SONAVEL_ASSIGN_OR_RETURN(double r, channel(1));
  SONAVEL_ASSIGN_OR_RETURN(double g, channel(3));
  SONAVEL_ASSIGN_OR_RETURN(double b, channel(5));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

double contrastRatio(double a, double b) {
  // Taking the larger luminance as numerator makes the argument order irrelevant. Black and white
  // give 1.05 / 0.05 = 21, and equal colors give 1.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

base::Result<void> validateThemeContrast(const std::map<std::string, std::string>& tokens) {
  auto bg = tokens.find("panel.background");
  auto fg = tokens.find("panel.text");
  // The check applies only when both tokens have a value; a theme that leaves one out is accepted.
  if (bg == tokens.end() || fg == tokens.end() || bg->second.empty() || fg->second.empty()) {
    return base::Ok();
  }
  auto a = colorLuminance(bg->second);
  auto b = colorLuminance(fg->second);
  // A color that cannot be parsed is refused with the same message as a contrast that is too low.
  if (!a || !b || contrastRatio(*a, *b) < 4.5) {
    return Invalid(kInvalidLayout, "skin.json#/theme/tokens",
                   "required text contrast is below 4.5:1");
  }
  return base::Ok();
}

void prefixComposedIDs(Node& node, std::string_view prefix) {
  // A node without an ID stays without one, but its descendants are still visited and prefixed.
  if (!node.id.empty()) node.id = std::string(prefix) + "." + node.id;
  for (Node& c : node.children) prefixComposedIDs(c, prefix);
  for (Tab& t : node.tabs) {
    if (t.root) prefixComposedIDs(*t.root, prefix);
  }
  if (node.empty) prefixComposedIDs(*node.empty, prefix);
}

}  // namespace sonavel::skin
