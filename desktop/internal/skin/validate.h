// Semantic validation of a loaded package: what spans documents and what
// the package asks of the registry. LoadPackage runs it last; the first
// failure refuses the package.
//
//   SONAVEL_RETURN_IF_ERROR(skin::validatePackageSemantics(pkg, registry));
//   skin::ValidColor("token:panel.text", pkg.Skin.theme.tokens)   // true
//   skin::HostOwned("skin.HOST-panel")                           // true
//
// In order: the skin document's version; names reserved for host controls
// anywhere in the package; the manifest's uses against the registry and its
// capabilities; every page (version, variants, conditions, nodes), every
// composed widget, every surface. Each node is checked for its instance ID,
// conditions, widget reference, value binding, style, icon, effects, asset
// and actions, then its children, tab roots and placeholder.
//
// Failures are ValidationErrors (json.h) with the classes and messages of
// the rules below; compile errors of conditions keep their own text.
//
// Threads: pure functions reading the package and the registry's current
// epoch; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"
#include "skin/model.h"

namespace sonavel::skin {

struct Override;

// The 24 theme tokens any package may name with "token:".
const std::vector<std::string_view>& BuiltinTokens();
// The 19 host icon names a node's icon may take.
const std::vector<std::string_view>& HostIcons();

// The manifest's uses as the registry takes them.
pluginhost::Use ToUse(const Uses& u);

base::Result<void> validatePackageSemantics(const Package& pkg, const pluginhost::Registry& reg);

// "#RRGGBB", "#RRGGBBAA" (either case), or "token:" and a built-in token or
// a key of the package's own theme tokens.
bool ValidColor(std::string_view color, const std::map<std::string, std::string>& tokens);

// A dot-separated part of the name is "host" or begins with "host-", in any
// letter case.
bool HostOwned(std::string_view name);
// The node's id and widget, then for each action of onPress and onChange
// its id, window and page: "host-owned", the path, "the name is reserved
// for host controls". Children are not visited.
base::Result<void> rejectHostOwnedNode(std::string_view path, const Node& node);
// Whether the override's surface, page, target, destination, or payload
// members "widget", "instance" or "key" (string or number literals) are
// reserved.
bool overrideHostOwned(const Override& o);

// The window documents ordered by ID.
std::vector<const Surface*> sortedWindows(const std::map<std::string, Surface>& windows);

// The style checks (class "invalid-style" unless noted).
base::Result<void> validateFill(const Fill& f, std::string_view path,
                                const std::map<std::string, std::string>& tokens);
base::Result<void> validateBorder(const Border& b, std::string_view path,
                                  const std::map<std::string, std::string>& tokens);
base::Result<void> validateShadows(const std::vector<Shadow>& s, std::string_view path,
                                   const std::map<std::string, std::string>& tokens);
base::Result<void> validateSurfaceStyle(const SurfaceStyle& s, std::string_view path,
                                        const std::map<std::string, std::string>& tokens);
base::Result<void> validateNodeStyle(const Package& pkg, std::string_view path, const Node& n);

}  // namespace sonavel::skin
