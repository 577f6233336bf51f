/*
 * Drives PluginEngine over a fake player: restoring the active skin, its menu tree, windows, own
 * settings, and the start and stop of the built-in plugins on both command routes. The fixture
 * makes the App, then Make builds the shell and the engine on it; tests that need a library call
 * OpenLibrary first, because Make hands the shell a store only when one is open. After that
 * initPluginEngine brings up the skin side and startPlugins the plugin side, and either can be
 * used without the other. Faults raised on the way are read back from one recorder as short
 * strings. Plain value and ordering helpers and the panel's commands are covered beside it.
 */
#include "shell/plugins/plugin_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "desktop/resources/resources.h"
#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "shell/panel_commands.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using testfakes::FakePlayer;
using testfakes::Faults;
using testfakes::St;
using ::testing::ElementsAre;

// Ids outside the start order come first, sorted by bytes, and the known ones follow in start
// order whatever the map's own order is. Here data and zeta are the extras; library, player and
// audioAnalysis then keep their start positions, although audioAnalysis sorts before both by
// bytes.
TEST(BundledPluginIDsTest, ExtrasFirstInByteOrderThenTheStartOrder) {
  std::map<std::string, std::string> core = {{"sonavel.player", "{}"},
                                             {"sonavel.zeta", "{}"},
                                             {"sonavel.data", "{}"},
                                             {"sonavel.library", "{}"},
                                             {"sonavel.audioAnalysis", "{}"}};
  EXPECT_THAT(bundledPluginIDsOf(core),
              ElementsAre("sonavel.data", "sonavel.zeta", "sonavel.library", "sonavel.player",
                          "sonavel.audioAnalysis"));
  // The start order adds nothing by itself: an id that is not in the map is not listed.
  EXPECT_TRUE(bundledPluginIDsOf({}).empty());
  // The real list is pinned whole, so adding, removing or moving a bundled plugin must be matched
  // here. The extras are data, diagnostics and localMusic; the start order begins at library.
  EXPECT_THAT(
      bundledPluginIDs(),
      ElementsAre("sonavel.data", "sonavel.diagnostics", "sonavel.localMusic", "sonavel.library",
                  "sonavel.catalog", "sonavel.search", "sonavel.libraryTransfer", "sonavel.artwork",
                  "sonavel.nowPlaying", "sonavel.discover", "sonavel.equalizer", "sonavel.player",
                  "sonavel.streamInfo", "sonavel.appearance", "sonavel.audioAnalysis"));
}

// Only literals convert. A number arrives as its text, so "42" has to come out as the number 42,
// while null, a binding and an event all give the empty host value.
TEST(SkinValueTest, LiteralsBecomeHostValues) {
  using pluginhost::Value;
  auto lit = [](skin::Any a) { return skin::Value{.Literal = std::move(a)}; };
  struct Case {
    std::string name;
    skin::Value in;
    Value want;
  };
  const std::vector<Case> cases = {
      {"bool", lit(skin::Any::OfBool(true)), pluginhost::BoolValue(true)},
      {"real", lit(skin::Any::OfReal(0.25)), pluginhost::NumberValue(0.25)},
      {"text", lit(skin::Any::OfString("hi")), pluginhost::StringValue("hi")},
      {"number text", lit({.kind = skin::Any::Kind::kNumber, .Text = "42"}),
       pluginhost::NumberValue(42)},
      {"null", lit({.kind = skin::Any::Kind::kNull}), Value{}},
      {"a binding", skin::Value{.Bind = "volume.value"}, Value{}},
      {"an event", skin::Value{.Event = "value"}, Value{}},
  };
  for (const Case& c : cases) EXPECT_EQ(skinValueToHost(c.in), c.want) << c.name;
}

// A skin with tray menu entries: a parent of order 2 with children of
// orders 1 and 3, a hidden parent's child, a keyed label only in English,
// a checked entry and a malformed condition.
std::string menuSkin() {
  // Starts from a valid minimal package and replaces single files, so that the menu is what
  // differs from a skin known to load.
  skin::skintest::Files f = skin::skintest::MinimalPackage();
  f["menus.json"] = R"({"schemaVersion":1,"items":[
    {"id":"parent","label":"Parent","order":2,"action":{"action":"command","id":"playback.toggle"}},
    {"id":"late","parent":"parent","label":"Late","order":3,"action":{"action":"command","id":"playback.toggle"}},
    {"id":"early","parent":"parent","label":"Early","order":1,"action":{"action":"command","id":"playback.toggle"}},
    {"id":"hidden","label":"Hidden","order":4,"availableWhen":"false","action":{"action":"command","id":"playback.toggle"}},
    {"id":"orphan","parent":"hidden","label":"Orphan","order":5,"action":{"action":"command","id":"playback.toggle"}},
    {"id":"keyed","label":{"string":"demo.title"},"order":6,"checkedWhen":"true","action":{"action":"command","id":"playback.toggle"}},
    {"id":"broken","label":"Broken","order":7,"availableWhen":"((","action":{"action":"command","id":"playback.toggle"}}]})";
  // The Russian strings exist but lack demo.title. With the fixture's locale "ru" the keyed label
  // therefore has to fall back to another language instead of showing its key.
  f["strings/ru.json"] = R"({"demo.other":"Другое"})";
  return skin::skintest::Zip(f);
}

// Members are destroyed in reverse order of declaration, so the engine goes before the shell and
// the shell before the library and the App they were built from. Keep that order when adding a
// member.
class PluginEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    player_ = std::make_shared<FakePlayer>();
    app_ = app::App::New({St("a", "Alpha"), St("b", "Beta")}, player_);
  }
  // A shell on the route given and its plugin side.
  void Make(std::string route, PluginEngineConfig cfg = {}) {
    // The route picks the facade: the tests find a switchFacade behind "registry", while "legacy"
    // leaves registryRoute() false.
    auto f = NewCommandFacade(*app_, route);
    ASSERT_THAT(f, IsOk());
    shell_ = New(*app_, {WithCommands(*f)});
    shell_->Version = "1.0.0";
    // The store is set before the engine is constructed. Without OpenLibrary it stays unset, and
    // the engine then has no activation store.
    if (lib_) shell_->Store = NewLibraryStore(lib_);
    pe_ = std::make_unique<PluginEngine>(*shell_, *app_, std::move(cfg));
  }
  void OpenLibrary() {
    library::Opened o = library::Open((dir_ / "library.db").string());
    ASSERT_FALSE(o.err) << o.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(o.store));
  }
  // The callbacks read and write the fixture, so a change to locale_ is seen at the next call, and
  // opened_ lists just the windows that the engine passed on to the shell.
  PluginEnginePorts Ports() {
    return {.Locale = [this] { return locale_; },
            .OpenBuiltIn =
                [this](std::string_view id) {
                  opened_.emplace_back(id);
                  return true;
                }};
  }
  // Flattens a menu tree into one string per top entry, calling itself for submenus. A checked
  // entry gets "*", and children go in brackets with a comma after each, the last one too: Parent
  // with Early and Late becomes "Parent[Early,Late,]".
  static std::vector<std::string> Labels(const std::vector<menuEntry>& es) {
    std::vector<std::string> out;
    for (const menuEntry& e : es) {
      std::string s = e.Label;
      if (e.Checked) s += "*";
      if (!e.Sub.empty()) {
        s += "[";
        for (const std::string& c : Labels(e.Sub)) s += c + ",";
        s += "]";
      }
      out.push_back(s);
    }
    return out;
  }

  Faults faults_;
  testing::TempDir dir_;
  std::shared_ptr<FakePlayer> player_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<library::Store> lib_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<PluginEngine> pe_;
  std::string locale_ = "ru";
  std::vector<std::string> opened_;
};

TEST_F(PluginEngineTest, WithoutAnActivationStoreTheBuiltInSkinIsActive) {
  Make("registry");
  pe_->initPluginEngine(Ports());
  ASSERT_NE(pe_->engine(), nullptr);
  ASSERT_NE(pe_->activator(), nullptr);
  EXPECT_EQ(pe_->activationStore(), nullptr);
  EXPECT_EQ(pe_->activator()->ActiveState().PackageID, "sonavel.current");
  ASSERT_NE(pe_->engine()->ActivePlan(), nullptr);
  // The engine draws and the activator decides, so both must hold the same plan after the start.
  EXPECT_EQ(pe_->engine()->ActivePlan()->Pkg().Manifest.id,
            pe_->activator()->ActivePlan()->Pkg().Manifest.id);
  // The meters' feed has its one subscriber until the quit closes it.
  ASSERT_NE(pe_->analysis(), nullptr);
  EXPECT_EQ(pe_->analysis()->Subscribers(), 1);
  pe_->closeAnalysis();
  // Closing does not remove the feed: analysis() still returns it, and it answers with null.
  EXPECT_EQ(pe_->analysis()->Snapshot(audioanalysis::Source::kPostEQ, 0), nullptr);
  EXPECT_THAT(faults_.Take(), ::testing::IsEmpty());
}

// The package and its activation record must both be in place before initPluginEngine, which does
// the restoring.
TEST_F(PluginEngineTest, ASavedSkinIsRestoredFromItsStoredPackage) {
  OpenLibrary();
  const std::string pkg = skin::skintest::Zip(skin::skintest::MinimalPackage());
  // One hash of the zipped bytes names the stored version and stands in the activation record. The
  // two must agree, as the record is what leads to the package.
  const std::string hash = base::crypto::Sha256Hex(pkg);
  auto packages = std::make_shared<FSPackageStorage>(dir_ / "packages");
  ASSERT_THAT(packages->WriteVersion("example.skin", hash, pkg), IsOk());
  // This store serves only to write the record. The engine is not given it and has to find the
  // activation through the shell's library.
  auto store = NewLibraryActivationStore(lib_.get());
  ASSERT_THAT(store->SaveActivation(
                  {.PackageID = "example.skin",
                   .Version = "1.2.0",
                   .Revision = 3,
                   .ContentHash = hash,
                   .Publisher = "Example",
                   .ApprovedCapabilities = {"ui.compose", "playback.read", "playback.control"}}),
              IsOk());
  Make("registry", {.Packages = packages});
  pe_->initPluginEngine(Ports());
  ASSERT_NE(pe_->activator(), nullptr);
  EXPECT_EQ(pe_->activator()->ActiveState().PackageID, "example.skin");
  EXPECT_EQ(pe_->engine()->ActivePlan()->Pkg().Manifest.id, "example.skin");
  EXPECT_THAT(faults_.Take(), ::testing::IsEmpty());
}

TEST_F(PluginEngineTest, SkinMenuEntriesFormTheirTree) {
  Make("registry");
  pe_->initPluginEngine(Ports());
  ASSERT_NE(pe_->activator(), nullptr);
  // A package becomes active in two steps, Preview and then ApplyPreview; the menu is read after
  // the second.
  ASSERT_THAT(pe_->activator()->Preview(menuSkin(), {}, true), IsOk());
  ASSERT_THAT(pe_->activator()->ApplyPreview(), IsOk());
  // Of seven entries two remain on top. Early (1) sorts before Late (3) inside Parent, orphan goes
  // with its hidden parent, broken is left out because its condition does not parse, and keyed
  // shows as "Demo" with its check mark.
  EXPECT_THAT(Labels(pe_->pluginMenuEntries()), ElementsAre("Parent[Early,Late,]", "Demo*"));
  // The malformed condition is reported once, however often the menu is built.
  EXPECT_THAT(Labels(pe_->pluginMenuEntries()), ElementsAre("Parent[Early,Late,]", "Demo*"));
  EXPECT_THAT(faults_.Take(), ElementsAre("menuexpr:invalidInput"));

  // A click runs the skin's action through the router: the App toggles.
  player_->Set(playback::State::kPlaying, "a", 1);
  auto entries = pe_->pluginMenuEntries();
  // Index 1 is the keyed entry, after Parent. The player was set to playing first, so the toggle
  // must arrive as a pause.
  ASSERT_TRUE(entries[1].Click);
  entries[1].Click();
  EXPECT_THAT(player_->Calls(), ::testing::Contains("Pause"));
}

TEST_F(PluginEngineTest, WindowsOfNeitherTheSkinNorTheShellAreIgnored) {
  Make("registry");
  pe_->initPluginEngine(Ports());
  pe_->OpenWindow("nobody.window");
  pe_->OpenWindow("sonavel.settings");
  pe_->OpenWindow("main");
  // The skin declares none of the three, and only the settings window is passed on to the shell;
  // "main" is dropped just like the unknown name.
  EXPECT_THAT(opened_, ElementsAre("sonavel.settings"));
}

// Settings go straight to the library, so initPluginEngine is not needed here. An image is stored
// as its reference text, and an empty value as a JSON null.
TEST_F(PluginEngineTest, OwnSettingsAreStoredAsJSONOfTheirKind) {
  OpenLibrary();
  Make("registry");
  pe_->SetOwnSetting("example.skin", "flag", pluginhost::BoolValue(true));
  pe_->SetOwnSetting("example.skin", "level", pluginhost::NumberValue(0.5));
  pe_->SetOwnSetting("example.skin", "art", pluginhost::ImageValue("playback:3"));
  pe_->SetOwnSetting("example.skin", "none", pluginhost::Value{});
  pe_->SetOwnSetting("example.skin", "apiToken", pluginhost::StringValue("x"));  // refused
  auto got = lib_->UIPackageSettings("example.skin");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->at("flag"), nlohmann::json(true));
  EXPECT_EQ(got->at("level"), nlohmann::json(0.5));
  EXPECT_EQ(got->at("art"), nlohmann::json("playback:3"));
  // at() throws on a missing key, so this tells a stored null from a setting that was never
  // written, which is the apiToken case below.
  EXPECT_TRUE(got->at("none").is_null());
  EXPECT_FALSE(got->contains("apiToken"));
}

TEST_F(PluginEngineTest, TheBuiltInPluginsStartOnTheRegistryRoute) {
  Make("registry");
  pe_->initPluginEngine(Ports());
  pe_->startPlugins();
  ASSERT_NE(pe_->supervisor(), nullptr);
  EXPECT_EQ(pe_->supervisor()->State("sonavel.player"), pluginhost::LifecycleReady);
  // The facade's concrete type is reached by a cast because Degraded is not asked through the
  // shell's interface. Not degraded means that commands take the registry's path.
  auto* sw = dynamic_cast<switchFacade*>(&shell_->facade());
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->Degraded());
  // The diagnostics plugin's flags, as the settings window reads them.
  EXPECT_EQ(pe_->pluginSnapshot().Value("diagnostics.systemCheckCard"),
            pluginhost::BoolValue(true));
  pe_->stopPlugins();
  EXPECT_NE(pe_->supervisor()->State("sonavel.player"), pluginhost::LifecycleReady);
  // A stopped plugin's flag reads false again; its last value must not linger in the snapshot.
  EXPECT_EQ(pe_->pluginSnapshot().Value("diagnostics.systemCheckCard"),
            pluginhost::BoolValue(false));
  EXPECT_THAT(faults_.Take(), ::testing::IsEmpty());
}

// One failing start hook is enough to degrade the whole facade, and the player must still get its
// commands.
TEST_F(PluginEngineTest, AFailingPluginStartDegradesTheFacade) {
  pluginhost::Lifecycle failing{.Start = [](const base::Context&) -> base::Result<void> {
    return std::unexpected(base::Error::New("artwork broke"));
  }};
  Make("registry", {.Artwork = failing});
  pe_->startPlugins();
  auto* sw = dynamic_cast<switchFacade*>(&shell_->facade());
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->Degraded());
  // The registry's adapter is still the facade's, but commands go to the App.
  EXPECT_NE(sw->Adapter(), nullptr);
  shell_->facade().Select("b");
  EXPECT_THAT(player_->Calls(), ::testing::Contains("Play b"));
  // The three legacy plugins were started alone.
  EXPECT_EQ(pe_->supervisor()->State("sonavel.nowPlaying"), pluginhost::LifecycleReady);
  std::vector<std::string> f = faults_.Take();
  EXPECT_FALSE(f.empty());
  // The number of reports is left open; what matters is that there is at least one and that all
  // are of this kind.
  for (const auto& e : f) EXPECT_EQ(e, "pluginstart:internal");
}

// The equalizer's controller comes with the settings, after the engine was
// made: its hooks are the ones in place when the plugins start.
TEST_F(PluginEngineTest, TheEqualizersHooksAreTakenWhenThePluginsStart) {
  // The getter shares this optional, which is still empty when Make builds the engine. Had the
  // engine asked for the hooks then, it would have received none and calls would stay empty.
  auto late = std::make_shared<std::optional<pluginhost::Lifecycle>>();
  std::vector<std::string> calls;
  Make("registry", {.Equalizer = [late] { return *late; }});
  *late = pluginhost::Lifecycle{.Start = [&calls](const base::Context&) -> base::Result<void> {
                                  calls.push_back("start");
                                  return base::Ok();
                                },
                                .Stop = [&calls](const base::Context&) -> base::Result<void> {
                                  calls.push_back("stop");
                                  return base::Ok();
                                }};
  pe_->startPlugins();
  EXPECT_EQ(pe_->supervisor()->State("sonavel.equalizer"), pluginhost::LifecycleReady);
  EXPECT_THAT(calls, ::testing::ElementsAre("start"));
  // The hooks refer to the local calls vector while the engine belongs to the fixture, so the
  // plugins are stopped before this body ends.
  pe_->stopPlugins();
  EXPECT_THAT(calls, ::testing::ElementsAre("start", "stop"));
  EXPECT_THAT(faults_.Take(), ::testing::IsEmpty());
}

// The adapter is made on first request and then kept, so both calls give the same object, and
// asking twice for its router gives the same router.
TEST_F(PluginEngineTest, TheLegacyRouteMakesOnePrivateAdapter) {
  Make("legacy");
  EXPECT_FALSE(pe_->registryRoute());
  auto a1 = pe_->pluginAdapter();
  auto a2 = pe_->pluginAdapter();
  ASSERT_THAT(a1, IsOk());
  ASSERT_THAT(a2, IsOk());
  EXPECT_EQ(a1->get(), a2->get());
  // Its snapshot is the settings window's: the diagnostics plugin not started.
  EXPECT_EQ(pe_->pluginSnapshot().Value("diagnostics.systemCheckCard"),
            pluginhost::BoolValue(false));
  EXPECT_EQ(pe_->pluginRouter(**a1), pe_->pluginRouter(**a1));
  // No provider on this route: the popular block is the model's.
  EXPECT_EQ(pe_->popularSnapshot(), nullptr);
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// Each command depends on the one before: a is switched on and off again, and b must already be a
// favourite when it is moved to index 0.
TEST(PanelCommandsTest, FavouriteTogglesRunInOrderOnTheWriteQueue) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("a", "Alpha"), testfakes::St("b", "Beta")}, player);
  auto sh = New(*a, {});
  PanelCommands cmds(*sh);
  cmds.ToggleFavorite("a");
  cmds.ToggleFavorite("b");
  cmds.ToggleFavorite("a");
  cmds.MoveFavorite("b", 0);
  // The commands only queue their writes. Without the flush the checks could read the model before
  // the toggles have run.
  sh->writes().Flush();
  EXPECT_FALSE(a->Model().IsFavorite("a"));
  EXPECT_TRUE(a->Model().IsFavorite("b"));
  cmds.Select("b");
  EXPECT_THAT(player->Calls(), ::testing::Contains("Play b"));
}

}  // namespace
}  // namespace sonavel::shell
