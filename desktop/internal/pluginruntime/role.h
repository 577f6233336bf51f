// Role profiles and the visualizer rules of a package's shape.
//
// A sandboxed plugin serves in one of four roles ("discovery", "artwork",
// "title-normalizer", "visualizer"); each role may require only its own
// services and ask only for its own permissions. Only a visualizer may touch
// the analysis service and the visual formats, and a visualizer package may
// do nothing else.
//
//   SONAVEL_RETURN_IF_ERROR(pluginruntime::CheckRoleProfile(
//       "artwork", {{"sonavel.network", 1}}, {"network.request"}));
//   SONAVEL_RETURN_IF_ERROR(pluginruntime::CheckPackageShape({
//       .Requires = {{"sonavel.analysis", 1}}, .Permissions = {"analysis.read"},
//       .Providers = {{"viz", "visualizer", "visual.frame/1", "visual.draw/1"}}}));
//
// Thread safety: pure functions over fixed tables; call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginruntime {

// Accepts exactly the four role names (case-sensitive).
// Errors: {"role", "FPL-CORE-06"}.
base::Result<void> CheckRole(std::string_view role);

// The role, then every service of major version above 0 (versions of 0 or
// less are not judged), then every permission.
// Errors: {"role", "FPL-CORE-06"} unknown role; {"role", "FPL-CORE-06/service"}
// a service outside the profile; {"role", "FPL-CORE-06/permission"} a
// permission outside it. Services are judged before permissions.
base::Result<void> CheckRoleProfile(std::string_view role,
                                    const std::map<std::string, int>& services,
                                    const std::vector<std::string>& permissions);

// One provider a package declares.
struct ProviderShape {
  std::string ID;
  std::string Role;
  std::string Request;  // request format, e.g. "visual.frame/1"
  std::string Result;   // result format, e.g. "visual.draw/1"
};

// A package's declarations as the shape check sees them.
struct PackageShape {
  std::map<std::string, int> Requires;  // required services -> major version
  std::map<std::string, int> Optional;  // optional services -> major version
  std::vector<std::string> Permissions;
  int Endpoints = 0;
  std::vector<ProviderShape> Providers;
  int Data = 0;      // data descriptors
  int Settings = 0;  // settings descriptors
};

// The visualizer rules.
// Errors: {"schema", "V2"} a visualizer provider whose formats are not exactly
// "visual.frame/1" -> "visual.draw/1", another role's provider using either
// format, or a visualizer package with more than 8 providers;
// {"semantic", "V2"} a visualizer package with a provider of another role, or
// with data or settings descriptors; {"semantic", "V1"} the analysis service
// or permission in a package that is not a visualizer, or a visualizer package
// that asks for anything but exactly "sonavel.analysis" 1 and "analysis.read"
// (no optional service, no endpoint).
base::Result<void> CheckPackageShape(const PackageShape& p);

}  // namespace sonavel::pluginruntime
