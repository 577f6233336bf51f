// Test fixtures of the skin components: the real registry of the core
// plugins (the composition adapter over a fake application), archives built
// from file maps with the base ZIP writer, a small valid package to vary,
// and the built-in skins loaded and compiled as the activator would.
//
//   auto core = skintest::Core::New();
//   skintest::Files f = skintest::MinimalPackage();
//   f["pages/home.json"] = ...;
//   auto pkg = skin::LoadPackage(skintest::Zip(f), skintest::Options(core->Registry()));
//
// Thread safety: one test thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/composition/adapter.h"
#include "shell/composition/fakes_test.h"
#include "skin/compiler.h"
#include "skin/reader.h"

namespace sonavel::skin::skintest {

using Files = std::map<std::string, std::string>;

// The composition adapter of the 15 core plugins over a fake application
// with every capability; the skin packages' plugins are registered on it
// as the activator would.
class Core {
 public:
  static std::unique_ptr<Core> New();
  pluginhost::Registry& Registry() { return adapter_->Registry(); }
  shell::composition::Adapter& Adapter() { return *adapter_; }
  shell::composition::fakes::FullApp& App() { return *app_; }
  // Registers an active plugin under the package's ID (once), so that its
  // skin may call commands.
  void RegisterPackage(const Package& pkg);

 private:
  std::shared_ptr<shell::composition::fakes::FullApp> app_;
  std::unique_ptr<shell::composition::Adapter> adapter_;
};

// The archive of the files, in the map's order.
std::string Zip(const Files& files);

// A valid, non-distributed package "example.skin" with skin "demo", one
// surface "main" on page "home" holding a column with a text and a button.
Files MinimalPackage();

// Registry, the program's version; neither distributed nor built in.
LoadOptions Options(const pluginhost::Registry& reg);

// A built-in skin as the activator loads it: BuiltIn and Distributed, the
// program's version.
base::Result<std::shared_ptr<const Package>> LoadBuiltIn(std::string_view name,
                                                         const pluginhost::Registry& reg);
// Loaded, registered and compiled with its own capabilities granted.
base::Result<PlanPtr> CompileBuiltIn(std::string_view name, Core& core,
                                     const std::vector<Override>& overrides = {});

// A font file from the system's font folders; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace sonavel::skin::skintest
