/*
 * Decides whether a parsed package may be used, by checking its meaning against the plugin
 * registry and its own declarations. The package check drives the rest: schema version and
 * reserved names first, then the uses lists against the registry and the granted capabilities,
 * then pages, widgets and surfaces. Node trees are walked recursively, and each node passes
 * through the reserved-name, expression, style and action checks. The first failure ends the whole
 * run and comes back with a code, a path and a message. Nothing in the package is changed, and
 * later steps rely on what earlier ones have established.
 */
#include "skin/validate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/format.h"
#include "skin/expr.h"
#include "skin/json.h"
#include "skin/overrides.h"

namespace sonavel::skin {

namespace {

using Tokens = std::map<std::string, std::string>;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both ends are included. NaN and the infinities fail, so a number that passes can be used in
// layout or drawing arithmetic.
bool inRange(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

base::Error styleError(std::string_view path, std::string msg) {
  return Invalid(kInvalidStyle, path, std::move(msg));
}

// A non-empty condition must compile, analysis inputs refused.
base::Result<void> compiles(std::string_view src, const pluginhost::Registry& reg,
                            std::string_view path) {
  // An absent condition is legal and passes before the expression compiler is called.
  if (src.empty()) return base::Ok();
  // The compiled expression is dropped here; only whether it compiled matters, and the compiler's
  // own message becomes the error text.
  auto e = CompileExpression(src, reg, false);
  if (!e) return Invalid(kInvalidExpression, path, e.error());
  return base::Ok();
}

// Takes several names that share one path and stops at the first reserved one. Empty names are
// skipped, so callers can pass optional fields without testing them. The message does not repeat
// the offending name.
base::Result<void> rejectHostOwned(std::string_view path,
                                   std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!n.empty() && HostOwned(n)) {
      return Invalid(kHostOwned, path, "the name is reserved for host controls");
    }
  }
  return base::Ok();
}

base::Result<void> rejectHostOwnedList(std::string_view path,
                                       const std::vector<std::string>& names) {
  for (const std::string& n : names) SONAVEL_RETURN_IF_ERROR(rejectHostOwned(path, {n}));
  return base::Ok();
}

// Covers names held in the manifest, in the map keys and in the surfaces. It does not look inside
// node trees; validateNode does that through rejectHostOwnedNode as it visits them.
base::Result<void> rejectHostOwnedPackage(const Package& pkg) {
  const Uses& u = pkg.Manifest.uses;
  for (const auto* list :
       {&u.data, &u.commands, &u.widgets, &u.pages, &u.windows, &u.themes, &u.icons}) {
    SONAVEL_RETURN_IF_ERROR(rejectHostOwnedList("manifest.json", *list));
  }
  const Contributions& c = pkg.Manifest.contributions;
  for (const auto* list : {&c.skins, &c.widgets, &c.pages, &c.windows}) {
    SONAVEL_RETURN_IF_ERROR(rejectHostOwnedList("manifest.json", *list));
  }
  for (const auto& [id, page] : pkg.Pages) {
    // Both the map key and the ID inside the document are tested, since the two are separate
    // strings and either could hold a reserved name.
    SONAVEL_RETURN_IF_ERROR(rejectHostOwned("pages/" + id + ".json", {id, page.id}));
  }
  for (const auto& [id, w] : pkg.Widgets) {
    SONAVEL_RETURN_IF_ERROR(rejectHostOwned("widgets/" + id + ".json", {id, w.id}));
  }
  for (const auto& [id, w] : pkg.Windows) {
    SONAVEL_RETURN_IF_ERROR(rejectHostOwned("windows/" + id + ".json", {id}));
  }
  // Shared by the skin's surfaces and the package's windows, which have the same type, so that
  // home and allowed pages get the same test in both.
  auto surface = [](const Surface& s) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(rejectHostOwned("surface", {s.id, s.homePage}));
    return rejectHostOwnedList("surface", s.allowedPages);
  };
  for (const Surface& s : pkg.Skin.surfaces) SONAVEL_RETURN_IF_ERROR(surface(s));
  for (const Surface* s : sortedWindows(pkg.Windows)) SONAVEL_RETURN_IF_ERROR(surface(*s));
  return base::Ok();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Checks where a node's value comes from. A value without a binding has nothing to look up.
// Registry data must also be listed under uses.data, so a known but undeclared binding gives
// kPermissionDenied while an unknown one gives kUnknownContribution.
base::Result<void> validateValue(const Package& pkg, const pluginhost::Registry& reg,
                                 std::string_view path, bool analysisAllowed, const Value& v) {
  if (v.Bind.empty()) return base::Ok();
  // The analysis prefix is handled before the registry lookup, so these bindings need no entry
  // under uses. They depend only on the node: the same binding passes on a widget whose descriptor
  // has analysis inputs and fails on a text node.
  if (v.Bind.size() > 8 && v.Bind.starts_with("analysis.")) {
    if (analysisAllowed) return base::Ok();
    return Invalid(kInvalidExpression, path, "analysis binding outside native input");
  }
  if (reg.Data(v.Bind)) {
    if (!contains(pkg.Manifest.uses.data, v.Bind)) {
      return Invalid(kPermissionDenied, path,
                     fmt::format("data binding {} is absent from uses", base::Quote(v.Bind)));
    }
    return base::Ok();
  }
  return Invalid(kUnknownContribution, path,
                 fmt::format("unknown data binding {}", base::Quote(v.Bind)));
}

// The action's kind selects the check, and a kind not handled here falls through to
// kInvalidPackage. Reserved names in the action's fields have been refused by then, because
// validateNode calls rejectHostOwnedNode first.
base::Result<void> validateAction(const Package& pkg, const pluginhost::Registry& reg,
                                  std::string_view path, const Action& a) {
  const std::string& kind = a.action;
  if (kind == "back" || kind == "openPage" || kind == "resetOwnLayout") return base::Ok();
  if (kind == "command") {
    // The declaration is tested before the registry, so a command missing from both is reported as
    // kPermissionDenied, not as unknown. Its capability is not looked at here because checkUses
    // has already compared it for the listed commands.
    if (!contains(pkg.Manifest.uses.commands, a.id)) {
      return Invalid(kPermissionDenied, path,
                     fmt::format("command {} is absent from uses", base::Quote(a.id)));
    }
    if (!reg.Command(a.id)) {
      return Invalid(kUnknownContribution, path,
                     fmt::format("unknown command {}", base::Quote(a.id)));
    }
    return base::Ok();
  }
  if (kind == "openWindow" || kind == "closeWindow") {
    // A window shipped in the package needs no declaration; one from elsewhere must be listed
    // under uses.windows.
    if (!pkg.Windows.contains(a.window) && !contains(pkg.Manifest.uses.windows, a.window)) {
      return Invalid(kPermissionDenied, path,
                     fmt::format("window {} is absent from uses", base::Quote(a.window)));
    }
    return base::Ok();
  }
  if (kind == "setOwnSetting") {
    if (!contains(pkg.Manifest.capabilities, "settings.own")) {
      return Invalid(kPermissionDenied, path, "settings.own is required");
    }
    return base::Ok();
  }
  return Invalid(kInvalidPackage, path, fmt::format("unknown action {}", base::Quote(kind)));
}

// Validates one node and then everything below it. All nodes of a tree report the path of their
// file, so an error tells which document failed but not which node, unless the message quotes a
// name.
base::Result<void> validateNode(const Package& pkg, const pluginhost::Registry& reg,
                                std::string_view path, const Node& n) {
  // Runs before the widget lookup so that a reserved widget name is reported as kHostOwned and not
  // as an unknown contribution.
  SONAVEL_RETURN_IF_ERROR(rejectHostOwnedNode(path, n));
  if (!n.id.empty() && !pluginhost::ValidInstanceID(n.id)) {
    return Invalid(kInvalidLayout, path, fmt::format("invalid instance ID {}", base::Quote(n.id)));
  }
  SONAVEL_RETURN_IF_ERROR(compiles(n.when, reg, path));
  SONAVEL_RETURN_IF_ERROR(compiles(n.enabledWhen, reg, path));
  // Worked out afresh for each node and not passed down, so a child of an analysis widget gets no
  // right to analysis bindings from its parent.
  bool analysis = false;
  if (n.type == "widget") {
    // A widget defined in this package skips the use check. Any other must be accepted by the
    // registry for this package ID and its declared uses.
    if (!pkg.Widgets.contains(n.widget)) {
      auto r = reg.ValidateUse(pkg.Manifest.id, n.widget, "", ToUse(pkg.Manifest.uses));
      if (!r) return Invalid(kUnknownContribution, path, r.error().Text());
    }
    // Must run before the value check, which takes the flag. The flag stays false when the
    // registry does not know the widget.
    if (auto d = reg.Widget(n.widget)) analysis = !d->Analysis.empty();
  }
  if (n.value) SONAVEL_RETURN_IF_ERROR(validateValue(pkg, reg, path, analysis, *n.value));
  SONAVEL_RETURN_IF_ERROR(validateNodeStyle(pkg, path, n));
  if (!n.icon.empty()) {
    const auto& icons = HostIcons();
    if (std::find(icons.begin(), icons.end(), n.icon) == icons.end()) {
      return Invalid(kAssetInvalid, path, fmt::format("unknown host icon {}", base::Quote(n.icon)));
    }
  }
  for (const Effect& e : n.effects) SONAVEL_RETURN_IF_ERROR(compiles(e.while_, reg, path));
  if (!n.asset.empty() && !pkg.Assets.contains(n.asset)) {
    return Invalid(kAssetInvalid, path,
                   fmt::format("unknown local asset {}", base::Quote(n.asset)));
  }
  for (const Action& a : n.onPress) SONAVEL_RETURN_IF_ERROR(validateAction(pkg, reg, path, a));
  for (const Action& a : n.onChange) SONAVEL_RETURN_IF_ERROR(validateAction(pkg, reg, path, a));
  // Nested nodes live in three places: children, tab roots and the node shown for the empty state.
  // A new place that can hold nodes must be walked here too, or its content would go unchecked. A
  // tab without a root is skipped.
  for (const Node& c : n.children) SONAVEL_RETURN_IF_ERROR(validateNode(pkg, reg, path, c));
  for (const Tab& t : n.tabs) {
    if (t.root) SONAVEL_RETURN_IF_ERROR(validateNode(pkg, reg, path, *t.root));
  }
  if (n.empty) SONAVEL_RETURN_IF_ERROR(validateNode(pkg, reg, path, *n.empty));
  return base::Ok();
}

base::Result<void> validatePageOrLocal(const Package& pkg, const pluginhost::Registry& reg,
                                       const std::string& page) {
  // A page of the package wins without asking the registry. Other pages need the registry to
  // accept them under the manifest's uses, and the error path is always the plain word surface,
  // for windows as well.
  if (pkg.Pages.contains(page)) return base::Ok();
  auto r = reg.ValidateUse(pkg.Manifest.id, page, "", ToUse(pkg.Manifest.uses));
  if (!r) return Invalid(kUnknownContribution, "surface", r.error().Text());
  return base::Ok();
}

base::Result<void> validateSurface(const Package& pkg, const pluginhost::Registry& reg,
                                   const Surface& s) {
  if (!pluginhost::ValidLocalID(s.id))
    return Invalid(kInvalidLayout, "surface", "invalid surface ID");
  // Width and height are compared separately and equality passes. With a minimum of 200 by 100, an
  // initial 320 by 240 is accepted, while 320 by 90 fails on height alone.
  if (s.initialSize.width < s.minSize.width || s.initialSize.height < s.minSize.height) {
    return Invalid(kInvalidLayout, "surface", "initial size is below minimum");
  }
  SONAVEL_RETURN_IF_ERROR(validatePageOrLocal(pkg, reg, s.homePage));
  for (const std::string& p : s.allowedPages)
    SONAVEL_RETURN_IF_ERROR(validatePageOrLocal(pkg, reg, p));
  // This close policy is tied to the analysis.read capability, so a package must request that
  // capability before a surface may name the policy.
  if (s.closePolicy == "hideAndStopAnalysis" &&
      !contains(pkg.Manifest.capabilities, "analysis.read")) {
    return Invalid(kPermissionDenied, "surface", "analysis.read is required");
  }
  return base::Ok();
}

// Each entry of one uses list: known to the registry, capability held.
template <class Lookup>
base::Result<void> checkUses(const std::vector<std::string>& list,
                             const std::set<std::string>& caps, std::string_view path,
                             std::string_view noun, Lookup lookup) {
  for (const std::string& id : list) {
    // The lookup has three outcomes. No value means the registry does not know the ID, an empty
    // string means it is known and needs no capability, and other text names the capability that
    // must be in caps.
    std::optional<std::string> capability = lookup(id);
    if (!capability) {
      return Invalid(kUnknownContribution, path,
                     fmt::format("unknown {} {}", noun, base::Quote(id)));
    }
    if (!capability->empty() && !caps.contains(*capability)) {
      return Invalid(kPermissionDenied, path, fmt::format("missing capability for {}", id));
    }
  }
  return base::Ok();
}

}  // namespace

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The views point at string literals; an entry made from a temporary string would dangle.
const std::vector<std::string_view>& BuiltinTokens() {
  static const std::vector<std::string_view> kTokens = {"panel.background",
                                                        "panel.surface",
                                                        "panel.text",
                                                        "panel.muted",
                                                        "panel.separator",
                                                        "control.accent",
                                                        "control.accentText",
                                                        "control.hover",
                                                        "control.pressed",
                                                        "control.focus",
                                                        "control.disabled",
                                                        "status.live",
                                                        "status.success",
                                                        "status.warning",
                                                        "status.danger",
                                                        "meter.normal",
                                                        "meter.peak",
                                                        "meter.clip",
                                                        "meter.scale",
                                                        "meter.needle",
                                                        "visualizer.foreground",
                                                        "visualizer.secondary",
                                                        "visualizer.background",
                                                        "window.fallback"};
  return kTokens;
}

// Names are compared exactly, case included, by validateNode. Removing one makes packages that use
// it fail with kAssetInvalid.
const std::vector<std::string_view>& HostIcons() {
  static const std::vector<std::string_view> kIcons = {
      "play",     "pause", "prev", "next",    "stop",   "star", "starf", "heart", "heartf", "share",
      "external", "vol",   "mute", "sliders", "search", "left", "right", "x",     "more"};
  return kIcons;
}

// Carries over all the uses lists but not the capabilities, which checkUses compares separately.
pluginhost::Use ToUse(const Uses& u) {
  return {.Data = u.data,
          .Commands = u.commands,
          .Widgets = u.widgets,
          .Pages = u.pages,
          .Windows = u.windows,
          .Themes = u.themes,
          .Icons = u.icons};
}

// Accepts a token reference or a literal of # with six or eight hex digits. "#101010" passes and
// "#FFF" fails on its length of four. For a token only the name is looked up, first among the
// built-in ones and then in the package's theme; the value behind it is not examined here.
bool ValidColor(std::string_view color, const Tokens& tokens) {
  if (color.starts_with("token:")) {
    const std::string_view name = color.substr(6);
    const auto& builtin = BuiltinTokens();
    if (std::find(builtin.begin(), builtin.end(), name) != builtin.end()) return true;
    return tokens.contains(std::string(name));
  }
  // The length test also guards the next line, which would otherwise read the first character of
  // an empty string.
  if (color.size() != 7 && color.size() != 9) return false;
  if (color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), isHex);
}

// Tests each dot-separated part, ignoring ASCII case. "acme.Host-bar" is reserved because its
// second part lowers to "host-bar", while "hostess" and "my.ghost" are not, since a part must
// equal "host" or start with "host-".
bool HostOwned(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    std::string part(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start));
    for (char& c : part) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (part == "host" || part.starts_with("host-")) return true;
    if (dot == std::string_view::npos) return false;
    // After a trailing dot the start equals the length, which substr permits. The last part is
    // then empty, matches nothing and ends the loop.
    start = dot + 1;
  }
}

// Looks at this node and its actions only, without descending; a caller that needs a whole tree
// must call it per node, as validateNode does.
base::Result<void> rejectHostOwnedNode(std::string_view path, const Node& n) {
  SONAVEL_RETURN_IF_ERROR(rejectHostOwned(path, {n.id, n.widget}));
  for (const auto* list : {&n.onPress, &n.onChange}) {
    for (const Action& a : *list)
      SONAVEL_RETURN_IF_ERROR(rejectHostOwned(path, {a.id, a.window, a.page}));
  }
  return base::Ok();
}

// Applies the same naming rule to a layout override. Besides the four direct fields, names can sit
// in the payload, so the literal strings under widget, instance and key are tested as well.
bool overrideHostOwned(const Override& o) {
  for (std::string_view n : {std::string_view(o.Surface), std::string_view(o.Page),
                             std::string_view(o.Target), std::string_view(o.Destination)}) {
    if (!n.empty() && HostOwned(n)) return true;
  }
  for (std::string_view key : {"widget", "instance", "key"}) {
    const std::string n = literalString(o.Payload, key);
    if (!n.empty() && HostOwned(n)) return true;
  }
  return false;
}

// The pointers refer to entries of the given map, so they must not be used after the map is
// destroyed or an entry is erased. A temporary map must not be passed.
std::vector<const Surface*> sortedWindows(const std::map<std::string, Surface>& windows) {
  std::vector<const Surface*> out;
  out.reserve(windows.size());
  for (const auto& [id, s] : windows) out.push_back(&s);
  return out;  // the map is ordered by ID already
}

base::Result<void> validateFill(const Fill& f, std::string_view path, const Tokens& tokens) {
  // The two sides are equal when both color and gradient are given and when neither is, which are
  // the two refused cases. Past this test an empty color guarantees a gradient, so the dereference
  // further down needs no check of its own.
  if (f.color.empty() == !f.gradient.has_value()) {
    return styleError(path, "fill needs exactly one of color and gradient");
  }
  if (!f.color.empty()) {
    if (!ValidColor(f.color, tokens)) return styleError(path, "invalid fill color");
    return base::Ok();
  }
  const Gradient& g = *f.gradient;
  if (g.kind != "linear" && g.kind != "radial") {
    return styleError(path, "gradient kind must be linear or radial");
  }
  if (!inRange(g.angle, -360, 360)) return styleError(path, "gradient angle out of range");
  if (g.stops.size() < 2 || g.stops.size() > 8)
    return styleError(path, "gradient needs 2 to 8 stops");
  double previous = 0;
  for (const GradientStop& s : g.stops) {
    // Positions must not decrease, but equal ones are allowed, which permits a hard edge. Stops at
    // 0, 0.5, 0.5 and 1 pass; 0, 0.6 and 0.4 fail at the third.
    if (!inRange(s.at, 0, 1) || s.at < previous || !ValidColor(s.color, tokens)) {
      return styleError(path, "invalid gradient stop");
    }
    previous = s.at;
  }
  return base::Ok();
}

base::Result<void> validateBorder(const Border& b, std::string_view path, const Tokens& tokens) {
  // A width of 0 is legal, yet the color must still be valid even then.
  if (!inRange(b.width, 0, 16) || !ValidColor(b.color, tokens))
    return styleError(path, "invalid border");
  return base::Ok();
}

base::Result<void> validateShadows(const std::vector<Shadow>& list, std::string_view path,
                                   const Tokens& tokens) {
  if (list.size() > 2) return styleError(path, "at most two shadows");
  for (const Shadow& s : list) {
    // Offsets may go either way and spread may shrink the shadow, but blur cannot be negative.
    if (!inRange(s.x, -64, 64) || !inRange(s.y, -64, 64) || !inRange(s.blur, 0, 64) ||
        !inRange(s.spread, -32, 32) || !ValidColor(s.color, tokens)) {
      return styleError(path, "invalid shadow");
    }
  }
  return base::Ok();
}

base::Result<void> validateSurfaceStyle(const SurfaceStyle& s, std::string_view path,
                                        const Tokens& tokens) {
  if (s.fill) SONAVEL_RETURN_IF_ERROR(validateFill(*s.fill, path, tokens));
  if (s.border) SONAVEL_RETURN_IF_ERROR(validateBorder(*s.border, path, tokens));
  SONAVEL_RETURN_IF_ERROR(validateShadows(s.shadow, path, tokens));
  // Opacity is optional, so an explicit 0 is a real value and distinct from no opacity at all.
  if (s.opacity && !inRange(*s.opacity, 0, 1)) return styleError(path, "opacity out of range");
  return base::Ok();
}

// Checks the looks of one node against the theme tokens and fonts of its package. Children are
// left to validateNode, which calls this once per node it visits.
base::Result<void> validateNodeStyle(const Package& pkg, std::string_view path, const Node& n) {
  const Tokens& tokens = pkg.Skin.theme.tokens;
  if (n.fill) SONAVEL_RETURN_IF_ERROR(validateFill(*n.fill, path, tokens));
  if (n.border) SONAVEL_RETURN_IF_ERROR(validateBorder(*n.border, path, tokens));
  SONAVEL_RETURN_IF_ERROR(validateShadows(n.shadow, path, tokens));
  if (n.textStyle) {
    const TextStyle& t = *n.textStyle;
    if (!t.font.empty() && !pkg.Fonts.contains(t.font)) {
      return Invalid(kFontInvalid, path, fmt::format("unknown font {}", base::Quote(t.font)));
    }
    // Zero counts as not set for size and line height, since both lie outside their ranges. Letter
    // spacing needs no such exception, as 0 lies within -4 to 16.
    if ((t.size != 0 && !inRange(t.size, 6, 96)) || !inRange(t.letterSpacing, -4, 16) ||
        (t.lineHeight != 0 && !inRange(t.lineHeight, 0.8, 3))) {
      return styleError(path, "text size, spacing, or line height out of range");
    }
    // Only whole hundreds from 100 to 900 pass, with 0 for not set; 450 fails because it leaves a
    // remainder of 50.
    if (t.weight != 0 && (t.weight < 100 || t.weight > 900 || t.weight % 100 != 0)) {
      return styleError(path, "invalid font weight");
    }
    if (!t.color.empty() && !ValidColor(t.color, tokens))
      return styleError(path, "invalid text color");
    if (!t.align.empty() && t.align != "start" && t.align != "center" && t.align != "end") {
      return styleError(path, "invalid text align");
    }
  }
  if (n.states) {
    if (n.type != "button" && n.type != "slider") {
      return styleError(path, "states apply to button and slider only");
    }
    for (const auto* s :
         {&n.states->hover, &n.states->pressed, &n.states->focus, &n.states->disabled}) {
      // Each state is optional, and those present get the same fill, border, shadow and opacity
      // checks.
      if (*s) SONAVEL_RETURN_IF_ERROR(validateSurfaceStyle(**s, path, tokens));
    }
  }
  for (const Effect& e : n.effects) {
    // The period is limited only for spin; other kinds pass this loop whatever their period is.
    if (e.kind == "spin" && (e.period < 1000 || e.period > 60000)) {
      return styleError(path, "spin period must be 1000 to 60000 ms");
    }
  }
  return base::Ok();
}

// The entry point of the semantic check. The order matters: reserved names are refused before any
// lookup, and the uses lists are settled before the node trees, whose data and command checks only
// ask whether a name is listed.
base::Result<void> validatePackageSemantics(const Package& pkg, const pluginhost::Registry& reg) {
  // A schemaVersion of 0 skips this test, including the pluginAPI comparison. Any other value must
  // be 1, together with a pluginAPI of 1.
  if (pkg.Skin.schemaVersion != 0 && (pkg.Skin.schemaVersion != 1 || pkg.Skin.pluginAPI != 1)) {
    return Invalid(kUnsupportedSchema, "skin.json", "unsupported schema or plugin API");
  }
  SONAVEL_RETURN_IF_ERROR(rejectHostOwnedPackage(pkg));
  const std::set<std::string> caps(pkg.Manifest.capabilities.begin(),
                                   pkg.Manifest.capabilities.end());
  const Uses& u = pkg.Manifest.uses;
  SONAVEL_RETURN_IF_ERROR(checkUses(u.data, caps, "manifest.json#/uses/data", "data",
                                    [&](const std::string& id) -> std::optional<std::string> {
                                      auto d = reg.Data(id);
                                      if (!d) return std::nullopt;
                                      return d->Capability;
                                    }));
  SONAVEL_RETURN_IF_ERROR(checkUses(u.commands, caps, "manifest.json#/uses/commands", "command",
                                    [&](const std::string& id) -> std::optional<std::string> {
                                      auto d = reg.Command(id);
                                      if (!d) return std::nullopt;
                                      return d->Capability;
                                    }));
  SONAVEL_RETURN_IF_ERROR(checkUses(u.widgets, caps, "manifest.json#/uses/widgets", "widget",
                                    [&](const std::string& id) -> std::optional<std::string> {
                                      auto d = reg.Widget(id);
                                      if (!d) return std::nullopt;
                                      return d->Capability;
                                    }));
  const pluginhost::Use use = ToUse(u);
  // These lists have no capability lookup of their own here, so the registry's use check judges
  // each entry.
  for (const auto* list : {&u.pages, &u.windows, &u.themes, &u.icons}) {
    for (const std::string& id : *list) {
      auto r = reg.ValidateUse(pkg.Manifest.id, id, "", use);
      if (!r) return Invalid(kUnknownContribution, "manifest.json#/uses", r.error().Text());
    }
  }
  for (const auto& [id, page] : pkg.Pages) {
    const std::string path = "pages/" + id + ".json";
    // The empty test must come before back(), which is undefined on an empty vector. Requiring the
    // last variant to have no condition guarantees a fallback: "surface.width > 300" followed by
    // an unconditional variant passes, the reverse order does not.
    if (page.schemaVersion != 1 || page.pluginAPI != 1 || page.variants.empty() ||
        !page.variants.back().when.empty()) {
      return Invalid(kInvalidLayout, path, "version or final unconditional variant is invalid");
    }
    for (const PageVariant& v : page.variants) {
      SONAVEL_RETURN_IF_ERROR(compiles(v.when, reg, path));
      SONAVEL_RETURN_IF_ERROR(validateNode(pkg, reg, path, v.root));
    }
  }
  for (const auto& [id, w] : pkg.Widgets) {
    const std::string path = "widgets/" + id + ".json";
    if (w.schemaVersion != 1 || w.pluginAPI != 1) {
      return Invalid(kUnsupportedSchema, path, "unsupported schema or plugin API");
    }
    SONAVEL_RETURN_IF_ERROR(validateNode(pkg, reg, path, w.root));
  }
  for (const Surface& s : pkg.Skin.surfaces) SONAVEL_RETURN_IF_ERROR(validateSurface(pkg, reg, s));
  // Windows go through the same check as the skin's surfaces, in ID order, so the same package
  // reports the same first error each time.
  for (const Surface* s : sortedWindows(pkg.Windows))
    SONAVEL_RETURN_IF_ERROR(validateSurface(pkg, reg, *s));
  return base::Ok();
}

}  // namespace sonavel::skin
