// The skin compiler and its product, the Plan: one loaded package, the
// user's stored layout overrides and the granted capabilities joined into
// the render-ready form of a skin. The plan selects the variant of a page
// that fits the current data snapshot and answers the render engine's
// questions (surfaces, tokens, strings, assets, fonts, menus, focus order).
//
//   skin::Compiler compiler(registry);
//   SONAVEL_ASSIGN_OR_RETURN(skin::PlanPtr plan, compiler.Compile(pkg, overrides, grants));
//   SONAVEL_ASSIGN_OR_RETURN(skin::CompiledPage page, plan->Page("main", "", snapshot));
//   for (const std::string& id : page.FocusOrder()) ...
//
// Compile, in order: theme contrast (panel.text on panel.background at
// least 4.5:1); surfaces (window documents replace skin surfaces of the
// same ID); a private copy of the pages; overrides migrated through the
// manifest's aliases, resets reduced, each applied or set aside as an
// OverrideIssue; then every page in ascending ID order: each variant's
// predicate (boolean), each node (depth below 32, at most 512 nodes a page
// and 2000 a plan, unique instance IDs per variant, conditions, dimensions,
// anchors, accessible names of buttons and sliders, one child per scroll,
// slot child bounds, native widgets and their capability and label,
// composed widgets expanded with their instance IDs prefixed, at most 8
// actions a list), and an unconditional last variant. The first refusal is
// a ValidationError (json.h) and yields no plan; override problems never
// refuse.
//
// Threads: a Compiler serves one compile at a time. A Plan is immutable and
// may be read from any number of threads; so may a CompiledPage.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "skin/expr.h"
#include "skin/model.h"
#include "skin/overrides.h"

namespace sonavel::skin {

struct CompiledNode {
  // The node as declared after overrides, without its children, tab roots
  // and placeholder (those are compiled into Children).
  skin::Node Node;
  ExpressionPtr When;         // absent: none
  ExpressionPtr EnabledWhen;  // absent: none
  // A composed widget's expansion first, then the declared children, the
  // tab roots, and the placeholder last.
  std::vector<std::unique_ptr<CompiledNode>> Children;
  std::optional<pluginhost::WidgetDescriptor> Native;
  std::vector<ExpressionPtr> EffectWhile;  // one per effect; null: no condition
};

struct compiledVariant {
  std::string name;
  ExpressionPtr when;  // null: unconditional
  std::unique_ptr<CompiledNode> root;
};

struct compiledPage {
  std::string id;
  std::vector<compiledVariant> variants;
};

struct ResolvedTheme {
  std::map<std::string, std::string> Tokens;
  bool Opaque = false;
  bool Static = false;
  bool HighContrast = false;
  double TextScale = 1;  // at least 1
  bool RTL = false;
};

struct Rect;
class Plan;

// A page of a surface with the variant selected for one snapshot. Holds
// its plan alive.
class CompiledPage {
 public:
  CompiledPage() = default;
  const CompiledNode* Root() const { return selected_ ? selected_->root.get() : nullptr; }
  const std::string& PageID() const;
  const std::string& VariantName() const;
  const pluginhost::Snapshot& Snapshot() const { return snapshot_; }
  // Instance IDs of the focusable nodes in keyboard order.
  std::vector<std::string> FocusOrder() const;
  // geometry.h.
  base::Result<std::vector<Rect>> Layout(const pluginhost::Snapshot& snapshot, double width,
                                         double height) const;

 private:
  friend class Plan;
  std::shared_ptr<const Plan> plan_;
  const compiledPage* page_ = nullptr;
  const compiledVariant* selected_ = nullptr;
  pluginhost::Snapshot snapshot_;
};

class Plan : public std::enable_shared_from_this<Plan> {
 public:
  // The page of the surface (empty: its home page) and its variant for the
  // snapshot. Errors: "unknown-contribution" at the surface ID ("unknown
  // surface") or at the page ID ("page is absent or not allowed");
  // "invalid-expression" at the page ID for a predicate that fails.
  base::Result<CompiledPage> Page(std::string_view surfaceID, std::string_view pageID,
                                  const pluginhost::Snapshot& snapshot) const;

  std::optional<skin::Surface> Surface(std::string_view id) const;
  std::vector<std::string> SurfaceIDs() const;
  const skin::Asset* Asset(std::string_view id) const;
  std::vector<std::string> AssetIDs() const;
  const skin::Font* Font(std::string_view id) const;
  std::vector<std::string> FontIDs() const;
  // "sonavel.skin." + manifest ID + "." + font ID.
  std::string FontFamily(std::string_view fontID) const;
  // The skin theme's value of the token; "" when none.
  std::string Token(std::string_view name) const;
  // The locale's string when not empty, else the "en" string, else "".
  std::string Localize(std::string_view locale, std::string_view key) const;
  std::vector<MenuItem> Menus() const;
  std::vector<OverrideIssue> OverrideIssues() const { return issues_; }
  const std::vector<std::string>& PresetOrder() const { return presetOrder_; }
  pluginhost::Caller Caller() const;
  ResolvedTheme ResolveTheme(const RenderPreferences& prefs) const;
  const Package& Pkg() const { return *pkg_; }
  const pluginhost::Registry& Registry() const { return *registry_; }
  const std::vector<std::string>& Grants() const { return grants_; }

 private:
  friend class Compiler;
  Plan() = default;
  std::vector<std::string> grants_;
  std::shared_ptr<const Package> pkg_;
  const pluginhost::Registry* registry_ = nullptr;
  std::map<std::string, compiledPage> pages_;
  std::map<std::string, skin::Surface> surfaces_;
  std::vector<OverrideIssue> issues_;
  std::vector<std::string> presetOrder_;
};

using PlanPtr = std::shared_ptr<const Plan>;

class Compiler {
 public:
  explicit Compiler(const pluginhost::Registry* registry) : registry_(registry) {}

  base::Result<PlanPtr> Compile(std::shared_ptr<const Package> pkg,
                                const std::vector<Override>& overrides,
                                const std::vector<std::string>& grants);

 private:
  struct counts {
    int page = 0;
    int plan = 0;
  };
  base::Result<std::unique_ptr<CompiledNode>> compileNode(const std::string& path, int depth,
                                                          counts& n, std::set<std::string>& ids,
                                                          const Node& node);
  void applyOverrides(Plan& plan, std::map<std::string, PageDocument>& pages,
                      const std::vector<Override>& overrides);

  const pluginhost::Registry* registry_;
  const Package* pkg_ = nullptr;
  std::vector<std::string> grants_;
  std::set<std::string> expanding_;
};

// Whether the node is visible on the snapshot: no predicate, or one that
// evaluates to true (an evaluation error hides it).
bool nodeVisible(const CompiledNode& node, const pluginhost::Snapshot& snapshot);

// The children in focus order: those named by focusOrder first (the last of
// several sharing an ID), then the rest in order.
std::vector<const CompiledNode*> orderedChildren(const CompiledNode& node);

// WCAG 2 relative luminance of "#RRGGBB" or "#RRGGBBAA" (alpha ignored).
// Errors: "invalid color".
base::Result<double> colorLuminance(std::string_view color);
double contrastRatio(double a, double b);
base::Result<void> validateThemeContrast(const std::map<std::string, std::string>& tokens);

// Every non-empty ID in the tree (children, tab roots, placeholder) becomes
// prefix + "." + ID.
void prefixComposedIDs(Node& node, std::string_view prefix);

}  // namespace sonavel::skin
