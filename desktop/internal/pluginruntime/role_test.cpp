/*
 * Runs two tables of cases, one over CheckRoleProfile and one over CheckPackageShape, and adds two
 * direct calls of CheckRole. A row holds its input and the refusal it should meet, or a null
 * pointer where the input must be accepted, and the loop under the table picks the matcher by that
 * pointer. Shape rows don't spell out the starting package: each one begins with the accepted
 * package that Visualizer builds and then edits or replaces it. Rows share no state, so their
 * order doesn't matter.
 */
#include "pluginruntime/role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;

struct ProfileCase {
  const char* name;
  const char* role;
  std::map<std::string, int> services;
  std::vector<std::string> permissions;
  const char* rule;  // nullptr: accepted
};

TEST(CheckRoleProfileTest, Table) {
  const ProfileCase cases[] = {
      {"unknown role", "painter", {}, {}, "FPL-CORE-06"},
      {"capital V", "Visualizer", {}, {}, "FPL-CORE-06"},
      {"artwork", "artwork", {{"sonavel.network", 1}}, {"network.request"}, nullptr},
      {"artwork asks ui.publish",
       "artwork",
       {{"sonavel.network", 1}},
       {"network.request", "ui.publish"},
       "FPL-CORE-06/permission"},
      {"artwork requires ui", "artwork", {{"sonavel.ui", 1}}, {}, "FPL-CORE-06/service"},
      {"artwork lists ui at 0", "artwork", {{"sonavel.ui", 0}}, {}, nullptr},
      {"service before permission",
       "artwork",
       {{"sonavel.ui", 1}},
       {"ui.publish"},
       "FPL-CORE-06/service"},
      {"title-normalizer bare", "title-normalizer", {}, {}, nullptr},
      {"title-normalizer with a service",
       "title-normalizer",
       {{"sonavel.state", 1}},
       {},
       "FPL-CORE-06/service"},
      {"title-normalizer with a permission",
       "title-normalizer",
       {},
       {"state.own"},
       "FPL-CORE-06/permission"},
      {"discovery plays media",
       "discovery",
       {{"sonavel.catalog", 1}, {"sonavel.ui", 2}},
       {"media.play", "catalog.query"},
       nullptr},
      {"artwork plays media", "artwork", {}, {"media.play"}, "FPL-CORE-06/permission"},
      {"visualizer", "visualizer", {{"sonavel.analysis", 1}}, {"analysis.read"}, nullptr},
      {"discovery reads analysis",
       "discovery",
       {{"sonavel.analysis", 1}},
       {},
       "FPL-CORE-06/service"},
  };
  for (const ProfileCase& c : cases) {
    // All rows run inside one test, so this trace is what names the row that failed.
    SCOPED_TRACE(c.name);
    auto r = CheckRoleProfile(c.role, c.services, c.permissions);
    if (c.rule) {
      EXPECT_THAT(r, IsRefusal("role", c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
  EXPECT_THAT(CheckRole("visualizer"), IsOk());
  // The trailing space must count: a name is compared whole, without trimming.
  EXPECT_THAT(CheckRole("discovery "), IsRefusal("role", "FPL-CORE-06"));
}

// A package that meets all the visualizer rules. The first row of the table checks it unchanged,
// so a refusal in a later row comes from that row's own change.
PackageShape Visualizer() {
  return PackageShape{.Requires = {{"sonavel.analysis", 1}},
                      .Permissions = {"analysis.read"},
                      .Providers = {{"viz", "visualizer", "visual.frame/1", "visual.draw/1"}}};
}

struct ShapeCase {
  const char* name;
  // Gets the row's own copy by reference, so it may edit one member or assign a whole new package.
  std::function<void(PackageShape&)> mutate;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

TEST(CheckPackageShapeTest, Table) {
  const ShapeCase cases[] = {
      {"pure visualizer", [](PackageShape&) {}, nullptr, ""},
      {"one more permission", [](PackageShape& p) { p.Permissions.push_back("ui.publish"); },
       "semantic", "V1"},
      {"analysis at major 2", [](PackageShape& p) { p.Requires["sonavel.analysis"] = 2; },
       "semantic", "V1"},
      {"an endpoint", [](PackageShape& p) { p.Endpoints = 1; }, "semantic", "V1"},
      {"an optional service", [](PackageShape& p) { p.Optional["sonavel.ui"] = 1; }, "semantic",
       "V1"},
      {"a data descriptor", [](PackageShape& p) { p.Data = 1; }, "semantic", "V2"},
      {"a settings descriptor", [](PackageShape& p) { p.Settings = 1; }, "semantic", "V2"},
      {"an artwork provider too",
       [](PackageShape& p) {
         // The viz provider stays, so this is still a visualizer package. The new provider uses
         // neither visual format, which leaves the mixed roles as the ground for refusal.
         p.Providers.push_back({"art", "artwork", "art.query/1", "art.result/1"});
       },
       "semantic", "V2"},
      {"nine visualizer providers",
       [](PackageShape& p) {
         // One provider is there already, so eight copies make nine, one above the limit of 8.
         // Pushing an element of the same vector is allowed even when the vector has to grow.
         for (int i = 0; i < 8; ++i) p.Providers.push_back(p.Providers[0]);
       },
       "schema", "V2"},
      {"eight visualizer providers",
       [](PackageShape& p) {
         // 1 + 7 = 8 providers, the largest number accepted.
         for (int i = 0; i < 7; ++i) p.Providers.push_back(p.Providers[0]);
       },
       nullptr, ""},
      {"visualizer with another result",
       [](PackageShape& p) { p.Providers[0].Result = "visual.draw/2"; }, "schema", "V2"},
      {"discovery with the frame format",
       [](PackageShape& p) {
         // Assigning a new package drops the visualizer provider, so the request format alone must
         // cause the refusal.
         p = PackageShape{.Providers = {{"d", "discovery", "visual.frame/1", "discovery.state/1"}}};
       },
       "schema", "V2"},
      {"artwork with the draw format",
       [](PackageShape& p) {
         p = PackageShape{.Providers = {{"a", "artwork", "q/1", "visual.draw/1"}}};
       },
       "schema", "V2"},
      {"plain package asks analysis.read",
       [](PackageShape& p) { p = PackageShape{.Permissions = {"analysis.read"}}; }, "semantic",
       "V1"},
      {"plain package with optional analysis",
       [](PackageShape& p) {
         p = PackageShape{.Optional = {{"sonavel.analysis", 1}}};
       },
       "semantic", "V1"},
      {"plain discovery package",
       [](PackageShape& p) {
         // Endpoints, data and settings, each refused in the visualizer rows above, must pass once
         // no visualizer is declared.
         p = PackageShape{.Requires = {{"sonavel.ui", 1}},
                          .Permissions = {"ui.publish"},
                          .Endpoints = 2,
                          .Providers = {{"d", "discovery", "q/1", "discovery.state/1"}},
                          .Data = 3,
                          .Settings = 1};
       },
       nullptr, ""},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's change can't reach the next.
    PackageShape p = Visualizer();
    c.mutate(p);
    auto r = CheckPackageShape(p);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

}  // namespace
}  // namespace sonavel::pluginruntime
