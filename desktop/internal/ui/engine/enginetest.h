// Test rigs of the render engine and the built-in widgets: the real core
// registry and router, an engine over the adapter's snapshot (or a
// snapshot the test sets), and packages made from a page's root node.
//
//   enginetest::Rig rig;
//   ASSERT_THAT(rig.Install(enginetest::Package(R"({"type":"text","id":"t","text":"Hi"})")),
//   IsOk()); testkit::Harness h({.size = {320, 240}}); h.Build(rig.View());
//
// Thread safety: one test thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/testkit/harness.h"
#include "skin/testsupport/skintest.h"
#include "ui/engine/engine.h"

namespace sonavel::ui::enginetest {

namespace testkit = framework::testkit;
using skin::skintest::Files;

// A package "example.skin" whose surface "main" shows the page "home" with
// this root node and may also show "other" (an empty box); `caps` and
// `uses` are the manifest's members as JSON.
inline Files Package(
    std::string_view root,
    std::string_view caps = R"(["ui.compose","playback.read","playback.control"])",
    std::string_view uses = R"({"data":["playback.state","volume.value","surface.width"],
                         "commands":["playback.toggle","volume.set"]})") {
  Files f = skin::skintest::MinimalPackage();
  f["manifest.json"] = R"({"schemaVersion":1,"id":"example.skin","version":"1.2.0","pluginAPI":1,
      "minAppVersion":"1.0.0","name":"Example","capabilities":)" +
                       std::string(caps) + R"(,"uses":)" + std::string(uses) +
                       R"(,"contributions":{"skins":["demo"],"pages":["home","other"]}})";
  f["skin.json"] = R"({"schemaVersion":1,"id":"demo","pluginAPI":1,
      "theme":{"tokens":{"panel.background":"#101010","panel.text":"#F0F0F0"}},
      "surfaces":[{"id":"main","kind":"flyout","homePage":"home","allowedPages":["home","other"],
        "initialSize":{"width":320,"height":240}}]})";
  f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[{"root":)" +
                         std::string(root) + "}]}";
  f["pages/other.json"] =
      R"({"schemaVersion":1,"id":"other","pluginAPI":1,"variants":[{"root":{"type":"box","id":"o"}}]})";
  return f;
}

class Rig {
 public:
  Rig() : core(skin::skintest::Core::New()) {
    eng = std::make_unique<engine::Engine>(
        core->Registry(), [this] { return source ? source() : core->Adapter().Snapshot(); });
  }

  // Loads, compiles with the manifest's capabilities (or `grants`),
  // registers the package's plugin and installs the plan.
  base::Result<skin::PlanPtr> Install(const Files& files,
                                      std::optional<std::vector<std::string>> grants = {}) {
    skin::LoadOptions opts = skin::skintest::Options(core->Registry());
    opts.MayReplace = [](std::string_view) { return true; };  // installed again in one test
    SONAVEL_ASSIGN_OR_RETURN(skin::Package pkg,
                             skin::LoadPackage(skin::skintest::Zip(files), opts));
    return InstallPackage(std::make_shared<const skin::Package>(std::move(pkg)), std::move(grants));
  }
  base::Result<skin::PlanPtr> InstallPackage(std::shared_ptr<const skin::Package> pkg,
                                             std::optional<std::vector<std::string>> grants = {}) {
    core->RegisterPackage(*pkg);
    skin::Compiler c(&core->Registry());
    SONAVEL_ASSIGN_OR_RETURN(skin::PlanPtr plan,
                             c.Compile(pkg, {}, grants ? *grants : pkg->Manifest.capabilities));
    SONAVEL_RETURN_IF_ERROR(eng->SetPlan(plan));
    return plan;
  }
  base::Result<skin::PlanPtr> InstallBuiltIn(std::string_view name) {
    SONAVEL_ASSIGN_OR_RETURN(auto pkg, skin::skintest::LoadBuiltIn(name, core->Registry()));
    return InstallPackage(pkg);
  }

  framework::ui::View View(std::string surface = "main", std::string page = "") {
    return [this, surface, page](framework::ui::Ctx& c) { eng->ViewSurface(c, surface, page); };
  }

  // The adapter's surface size preferences (the "surface.*" keys).
  void SetSurface(double w, double h) {
    shell::composition::Preferences p;
    p.SurfaceWidth = w;
    p.SurfaceHeight = h;
    core->Adapter().SetPreferences(p);
  }

  std::unique_ptr<skin::skintest::Core> core;
  std::function<pluginhost::Snapshot()> source;  // empty: the adapter's snapshot
  std::unique_ptr<engine::Engine> eng;
};

}  // namespace sonavel::ui::enginetest
