/*
 * Decides whether the roles, services and permissions a plugin declares fit together. CheckRole
 * and CheckRoleProfile look a role up in one constant table, while CheckPackageShape applies
 * separate rules for visualizers and does not read that table. The analysis service and permission
 * are named in both places, so a change to them has to be made twice. Each check returns the first
 * refusal it meets.
 */
#include "pluginruntime/role.h"

#include <algorithm>
#include <array>
#include <set>

#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

// The sets are upper limits: a plugin may use fewer entries, but none outside them.
struct RoleProfile {
  std::string_view role;
  std::set<std::string_view> services;
  std::set<std::string_view> permissions;
};

const std::array<RoleProfile, 4>& Roles() {
  static const auto* roles = new std::array<RoleProfile, 4>{{
      {"discovery",
       {"sonavel.locale", "sonavel.geo", "sonavel.catalog", "sonavel.timer", "sonavel.ui",
        "sonavel.state", "sonavel.network"},
       {"locale.read", "geo.resolve", "catalog.query", "state.own", "ui.publish", "network.request",
        "media.play"}},
      {"artwork", {"sonavel.network"}, {"network.request"}},
      {"title-normalizer", {}, {}},
      {"visualizer", {"sonavel.analysis"}, {"analysis.read"}},
  }};
  return *roles;
}

// Returns null for an unknown role. The pointer stays valid because the table is never freed.
const RoleProfile* Find(std::string_view role) {
  for (const RoleProfile& p : Roles()) {
    if (p.role == role) return &p;
  }
  return nullptr;
}

constexpr std::string_view kFrameFormat = "visual.frame/1";
constexpr std::string_view kDrawFormat = "visual.draw/1";

}  // namespace

base::Result<void> CheckRole(std::string_view role) {
  if (!Find(role)) return Refusal("role", "FPL-CORE-06");
  return base::Ok();
}

base::Result<void> CheckRoleProfile(std::string_view role,
                                    const std::map<std::string, int>& services,
                                    const std::vector<std::string>& permissions) {
  const RoleProfile* p = Find(role);
  if (!p) return Refusal("role", "FPL-CORE-06");
  for (const auto& [name, major] : services) {
    // A service with major 0 is skipped: "sonavel.ui" at 0 passes for "artwork", at 1 it is
    // refused.
    if (major > 0 && !p->services.contains(name)) return Refusal("role", "FPL-CORE-06/service");
  }
  for (const std::string& perm : permissions) {
    if (!p->permissions.contains(perm)) return Refusal("role", "FPL-CORE-06/permission");
  }
  return base::Ok();
}

base::Result<void> CheckPackageShape(const PackageShape& p) {
  bool visualizer = false;
  for (const ProviderShape& pr : p.Providers) {
    // Both formats are reserved for visualizers, so one of them on another role is enough for a
    // refusal.
    bool touches = pr.Request == kFrameFormat || pr.Result == kDrawFormat;
    if (pr.Role == "visualizer") {
      if (pr.Request != kFrameFormat || pr.Result != kDrawFormat) return Refusal("schema", "V2");
      visualizer = true;
    } else if (touches) {
      return Refusal("schema", "V2");
    }
  }
  bool analysisPermission =
      std::find(p.Permissions.begin(), p.Permissions.end(), "analysis.read") != p.Permissions.end();
  // Without a visualizer the package may not name the analysis service, even as optional, nor its
  // permission.
  if (!visualizer) {
    if (p.Requires.contains("sonavel.analysis") || p.Optional.contains("sonavel.analysis") ||
        analysisPermission) {
      return Refusal("semantic", "V1");
    }
    return base::Ok();
  }
  // Tested before the roles, so nine providers of mixed roles give "schema" and not "semantic".
  if (p.Providers.size() > 8) return Refusal("schema", "V2");
  for (const ProviderShape& pr : p.Providers) {
    if (pr.Role != "visualizer") return Refusal("semantic", "V2");
  }
  if (p.Data > 0 || p.Settings > 0) return Refusal("semantic", "V2");
  auto req = p.Requires.find("sonavel.analysis");
  // A visualizer package requires the analysis service at major 1 and its permission, and nothing
  // else.
  bool exact = p.Requires.size() == 1 && req != p.Requires.end() && req->second == 1 &&
               p.Optional.empty() && p.Permissions.size() == 1 && analysisPermission &&
               p.Endpoints == 0;
  if (!exact) return Refusal("semantic", "V1");
  return base::Ok();
}

}  // namespace sonavel::pluginruntime
