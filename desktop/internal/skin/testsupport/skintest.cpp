/*
 * Runs skin tests over a registry backed by a fake application, using either hand-made archives or
 * the built-in skins. A test first creates the core, because its registry feeds both loading and
 * compiling. File maps then become archive bytes, the option helper supplies the registry and
 * version for loading them, and the built-in path chains load, registration and compile. The
 * fixtures keep no global state, so what one test registers stays in its own core.
 */
#include "skin/testsupport/skintest.h"

#include <fstream>
#include <sstream>

#include "base/compress/compress.h"
#include "buildinfo/buildinfo.h"
#include "desktop/resources/resources.h"

namespace sonavel::skin::skintest {

std::unique_ptr<Core> Core::New() {
  // The application is created before the adapter that is built on it. If the adapter cannot be
  // made the result is null, so callers must test the pointer before using the registry.
  auto c = std::unique_ptr<Core>(new Core());
  c->app_ = std::make_shared<shell::composition::fakes::FullApp>();
  auto a = shell::composition::Adapter::New(c->app_);
  if (!a) return nullptr;
  c->adapter_ = std::move(*a);
  return c;
}

void Core::RegisterPackage(const Package& pkg) {
  // An ID the registry already knows is left alone, so compiling the same built-in skin twice on
  // one core registers it once.
  if (Registry().Plugin(pkg.Manifest.id)) return;
  base::Ignore(Registry().Register({pluginhost::Plugin{
      .ID = pkg.Manifest.id, .Version = pkg.Manifest.version, .Active = true}}));
}

// Failure has no error value of its own: if adding a member or finishing the archive fails, the
// result is an empty string.
std::string Zip(const Files& files) {
  base::compress::ZipWriter z;
  for (const auto& [name, data] : files) {
    if (auto r = z.Add(name, data); !r) return "";
  }
  auto out = z.Finish();
  return out ? *out : "";
}

// The parts depend on each other. The button's playback.toggle must stay listed under uses, the
// surface's home page must match the file under pages, and 320 by 240 must not drop below the 200
// by 100 minimum.
Files MinimalPackage() {
  return {
      {"manifest.json", R"({"schemaVersion":1,"id":"example.skin","version":"1.2.0","revision":3,
        "pluginAPI":1,"minAppVersion":"1.0.0","name":"Example","publisher":"Example",
        "license":"MIT","capabilities":["ui.compose","playback.read","playback.control"],
        "uses":{"data":["playback.state","volume.value","surface.width"],
                "commands":["playback.toggle","volume.set"]},
        "contributions":{"skins":["demo"],"pages":["home"]}})"},
      {"skin.json", R"({"schemaVersion":1,"id":"demo","pluginAPI":1,
        "theme":{"extends":"sonavel.default","tokens":{"panel.background":"#101010","panel.text":"#F0F0F0"}},
        "surfaces":[{"id":"main","kind":"flyout","homePage":"home","allowedPages":["home"],
          "initialSize":{"width":320,"height":240},"minSize":{"width":200,"height":100}}]})"},
      {"pages/home.json", R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[
        {"root":{"type":"column","id":"body","children":[
          {"type":"text","id":"hello","text":"Hello"},
          {"type":"button","id":"play","label":"Play",
           "onPress":[{"action":"command","id":"playback.toggle"}]}]}}]})"},
      {"LICENSE.txt", "MIT"},
      {"strings/en.json", R"({"demo.title":"Demo"})"},
  };
}

// The options hold a pointer to the registry, not a copy, so the registry must outlive them.
LoadOptions Options(const pluginhost::Registry& reg) {
  return {.Registry = &reg, .AppVersion = std::string(buildinfo::kVersion)};
}

base::Result<std::shared_ptr<const Package>> LoadBuiltIn(std::string_view name,
                                                         const pluginhost::Registry& reg) {
  SONAVEL_ASSIGN_OR_RETURN(std::string zip, resources::SkinPackage(name));
  LoadOptions o = Options(reg);
  o.BuiltIn = true;
  o.Distributed = true;
  SONAVEL_ASSIGN_OR_RETURN(Package pkg, LoadPackage(zip, o));
  return std::make_shared<const Package>(std::move(pkg));
}

base::Result<PlanPtr> CompileBuiltIn(std::string_view name, Core& core,
                                     const std::vector<Override>& overrides) {
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Package> pkg, LoadBuiltIn(name, core.Registry()));
  // Registration comes before compiling so that the plugin is already known and active when the
  // compiler consults the registry.
  core.RegisterPackage(*pkg);
  Compiler c(&core.Registry());
  return c.Compile(pkg, overrides, pkg->Manifest.capabilities);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace sonavel::skin::skintest
