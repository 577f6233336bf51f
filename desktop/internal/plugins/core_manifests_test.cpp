// The core manifests of the built-in plugins, read from the program's
// embedded resources, against what the plugins declare: their texts and
// capabilities, and that every descriptor, overlaid with its manifest as the
// composition does, registers, resolves, starts and honours the manifest's
// declared uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/resources/resources.h"
#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "plugins/analysis/analysis.h"
#include "plugins/appearance/appearance.h"
#include "plugins/artwork/artwork.h"
#include "plugins/catalog/catalog.h"
#include "plugins/diagnostics/diagnostics.h"
#include "plugins/discover/discover.h"
#include "plugins/equalizer/equalizer.h"
#include "plugins/player/player.h"
#include "testing/matchers.h"

namespace sonavel::plugins {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;

// A failed read is recorded but doesn't stop the test. The caller then gets a null value, on which
// at() throws, so the test can't go on with an empty manifest. Malformed JSON throws in the parse.
json Manifest(const std::string& id) {
  base::Result<std::string> bytes = resources::CorePluginManifest(id);
  EXPECT_THAT(bytes, IsOk()) << id;
  return bytes ? json::parse(*bytes) : json();
}

// A missing key gives an empty list, the same as a key with an empty array. An entry that is not a
// string throws.
std::vector<std::string> Strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key)) {
    for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
  }
  return out;
}

// The descriptor as the composition overlays it with its manifest.
pluginhost::Plugin Overlay(pluginhost::Plugin p, const json& m) {
  // The descriptor was passed by value, so the caller's own stays as the plugin declared it. Keys
  // are read with at(), so a manifest without one of them throws instead of leaving a default.
  p.Bundled = true;
  p.Active = true;
  p.Version = m.at("version").get<std::string>();
  p.Revision = m.at("revision").get<uint64_t>();
  for (const auto& d : m.at("dependencies")) {
    // Dependencies are added to those the descriptor already has, while the contribution lists
    // below replace theirs.
    p.Dependencies.push_back({d.at("id").get<std::string>(), d.at("range").get<std::string>()});
  }
  const json& c = m.at("contributions");
  // Contributions are written without the plugin's ID: "equalizer" in the manifest of
  // "sonavel.equalizer" becomes "sonavel.equalizer.equalizer".
  auto prefixed = [&](const char* key) {
    std::vector<std::string> out;
    for (const std::string& id : Strings(c, key)) out.push_back(p.ID + "." + id);
    return out;
  };
  p.Pages = prefixed("pages");
  p.Windows = prefixed("windows");
  p.Themes = prefixed("themes");
  p.Icons = prefixed("icons");
  // Aliases are taken as written, without the prefix: the names may lie outside the plugin's own,
  // such as "icon.play", and the targets are already full IDs.
  for (const auto& [alias, target] : m.at("aliases").items()) {
    p.Aliases[alias] = target.get<std::string>();
  }
  return p;
}

TEST(CoreManifestsTest, TextsAndDeclarations) {
  // Each dependency is held as one string, the ID and the version range with a space between, so
  // that a whole list compares at once.
  struct Want {
    std::string id, name, description;
    std::vector<std::string> capabilities;
    std::vector<std::string> dependencies;
  };
  const std::vector<Want> wants = {
      {"sonavel.player",
       "Sonavel Player",
       "Playback state, transport commands, and volume control.",
       {"playback.read", "playback.control"},
       {}},
      {"sonavel.discover",
       "Sonavel Discover",
       "Popular stations and country or language pickers.",
       {"library.read"},
       {}},
      {"sonavel.equalizer",
       "Sonavel Equalizer",
       "Equalizer settings, curve, sliders, and presets.",
       {"settings.own"},
       {}},
      {"sonavel.catalog",
       "Sonavel Catalog",
       "Station catalog genres and station rows.",
       {"library.read"},
       {}},
      {"sonavel.artwork",
       "Sonavel Artwork",
       "Track cover providers, the image fallback chain, and cover search.",
       {},
       {}},
      {"sonavel.appearance",
       "Sonavel Appearance",
       "Skin, presets, layout editor, and package manager.",
       {"ui.compose", "settings.own", "windows.open"},
       {"sonavel.player >=1.0.0 <2.0.0"}},
      {"sonavel.audioAnalysis",
       "Sonavel Audio Analysis",
       "VU, peak, spectrum, and waveform measurements.",
       {"analysis.read"},
       {"sonavel.player >=1.0.0 <2.0.0"}},
      {"sonavel.diagnostics",
       "Sonavel Diagnostics",
       "Privacy settings section and system check card.",
       {},
       {}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    json m = Manifest(w.id);
    // The ID inside the manifest must match the one it was looked up by, since the overlay takes
    // the ID from the descriptor and never reads this field.
    EXPECT_EQ(m.at("id"), w.id);
    EXPECT_EQ(m.at("name"), w.name);
    EXPECT_EQ(m.at("description"), w.description);
    // Compared as vectors, so the order in the manifest counts too.
    EXPECT_EQ(Strings(m, "capabilities"), w.capabilities);
    std::vector<std::string> deps;
    for (const auto& d : m.at("dependencies")) {
      // Joined the way the table writes it, for example "sonavel.player >=1.0.0 <2.0.0".
      deps.push_back(d.at("id").get<std::string>() + " " + d.at("range").get<std::string>());
    }
    EXPECT_EQ(deps, w.dependencies);
  }
  json discover = Manifest("sonavel.discover");
  EXPECT_EQ(Strings(discover.at("uses"), "dataKeys"), std::vector<std::string>{"station.present"});
  EXPECT_EQ(Strings(Manifest("sonavel.catalog").at("uses"), "dataKeys"),
            std::vector<std::string>{"station.present"});
  json eq = Manifest("sonavel.equalizer");
  EXPECT_EQ(Strings(eq.at("contributions"), "windows"), std::vector<std::string>{"equalizer"});
  // A braced list of pairs that start with a string becomes a JSON object, so this is one alias
  // mapped to one target. The alias equals the plugin's own ID, and the target is the prefixed
  // form of the window above.
  EXPECT_EQ(eq.at("aliases"), json({{"sonavel.equalizer", "sonavel.equalizer.equalizer"}}));
  json app = Manifest("sonavel.appearance");
  EXPECT_EQ(app.at("aliases"), json({{"sonavel.home", "sonavel.appearance.home"},
                                     {"sonavel.settings", "sonavel.appearance.settings"},
                                     {"sonavel.default", "sonavel.appearance.default"},
                                     {"icon.play", "sonavel.appearance.play"},
                                     {"icon.favorite", "sonavel.appearance.favorite"},
                                     {"icon.pause", "sonavel.appearance.pause"},
                                     {"icon.volume", "sonavel.appearance.volume"}}));
}

TEST(CoreManifestsTest, OverlaidDescriptorsRegisterResolveAndStart) {
  // The player gets a null port: this test only takes its descriptor and runs its lifecycle hooks.
  auto port = std::shared_ptr<player::Port>();
  player::Plugin playerPlugin(port);
  discover::Plugin popular({});
  equalizer::Plugin eq({.Factory = dsp::FactoryPresets()});
  artwork::Plugin art({});
  diagnostics::Plugin diag;
  // The plugin objects above are declared first and so outlive the hooks stored here; those of
  // diag, for one, point back to it. An empty second member marks a plugin without hooks.
  std::vector<std::pair<pluginhost::Plugin, pluginhost::Lifecycle>> built = {
      {playerPlugin.Descriptor(), playerPlugin.Lifecycle()},
      {discover::Descriptor(), popular.Lifecycle()},
      {equalizer::Descriptor(), eq.Lifecycle()},
      {catalog::Descriptor(), {}},
      {artwork::Descriptor(), art.Lifecycle()},
      {appearance::Descriptor({}), {}},
      {analysis::Descriptor(), {}},
      {diagnostics::Descriptor(), diag.Lifecycle()},
  };
  pluginhost::Registry registry;
  std::vector<pluginhost::Plugin> all;
  std::vector<std::string> ids;
  for (auto& [p, hooks] : built) {
    ids.push_back(p.ID);
    // Each descriptor is paired with the manifest of its own ID, so an ID without an embedded
    // manifest fails here.
    all.push_back(Overlay(p, Manifest(p.ID)));
  }
  ASSERT_THAT(registry.Register(all), IsOk());
  // Hooks are attached by ID once the plugins are registered. Those with neither Start nor Stop
  // are passed over and must still become ready below.
  for (auto& [p, hooks] : built) {
    if (hooks.Start || hooks.Stop) {
      ASSERT_THAT(registry.SetLifecycle(p.ID, hooks), IsOk());
    }
  }
  auto order = registry.Resolve(ids);
  ASSERT_THAT(order, IsOk());
  // The player comes before the two plugins that depend on it.
  std::vector<std::string> resolved;
  for (const auto& p : *order) resolved.push_back(p.ID);
  // The IDs went in by order of building, yet come out alphabetically except for the player, which
  // is moved to the front by the two dependencies on it.
  EXPECT_THAT(resolved,
              ElementsAre("sonavel.player", "sonavel.appearance", "sonavel.artwork",
                          "sonavel.audioAnalysis", "sonavel.catalog", "sonavel.diagnostics",
                          "sonavel.discover", "sonavel.equalizer"));

  // The appearance plugin may use what its manifest declares.
  json app = Manifest("sonavel.appearance");
  const json& uses = app.at("uses");
  pluginhost::Use declared{.Data = Strings(uses, "dataKeys"),
                           .Commands = Strings(uses, "commands"),
                           .Widgets = Strings(uses, "widgets")};
  // Walks the three lists by pointer, asking for one ID at a time with the whole declaration, so a
  // failure names the ID concerned.
  for (const auto* list : {&declared.Data, &declared.Commands, &declared.Widgets}) {
    for (const std::string& id : *list) {
      EXPECT_THAT(registry.ValidateUse("sonavel.appearance", id, "", declared), IsOk()) << id;
    }
  }
  for (const char* alias : {"sonavel.home", "sonavel.settings", "sonavel.default", "icon.play",
                            "icon.favorite", "icon.pause", "icon.volume", "sonavel.equalizer"}) {
    // The loop mixes aliases of different kinds, so each is declared under pages, windows, themes
    // and icons at once. The user "skin.x" is not among the plugins registered here.
    EXPECT_THAT(registry.ValidateUse(
                    "skin.x", alias, "",
                    {.Pages = {alias}, .Windows = {alias}, .Themes = {alias}, .Icons = {alias}}),
                IsOk())
        << alias;
  }

  pluginhost::CommandRouter router(registry);
  pluginhost::Supervisor sup(registry, router);
  ASSERT_THAT(sup.Start(base::Context::Background(), ids), IsOk());
  // Checked for every plugin, including those that have no hooks to run.
  for (const std::string& id : ids) EXPECT_EQ(sup.State(id), pluginhost::LifecycleReady) << id;
  // This value is true only after the plugin's Start has run, so it shows that the supervisor
  // really called the attached hook and didn't just mark the state.
  EXPECT_TRUE(diag.Values().at("diagnostics.privacySection").Bool);
  ASSERT_THAT(sup.Stop(base::Context::Background()), IsOk());
  // Comes after Stop and before popular goes out of scope.
  popular.Wait();
}

}  // namespace
}  // namespace sonavel::plugins
