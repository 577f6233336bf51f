/*
 * Exercises the adapter against the real bundled manifests, small handwritten ones, and fake
 * applications, sources and hosts. Tests of a whole adapter build it through Adapter::New, mostly
 * by way of Make, while the fault and leniency tests call buildCorePlugins with their own maps.
 * The snapshot test is one sequence in which each step relies on the revision and sources left by
 * the step before, so its steps cannot be reordered freely. The lifecycle test adds a router and a
 * supervisor to run the hooks and send commands to successive hosts.
 */
#include "shell/composition/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/resources/resources.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "plugins/appearance/appearance.h"
#include "plugins/player/player.h"
#include "shell/composition/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::shell::composition {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Must stay in ascending byte order, because the first test compares it directly with the order of
// the built list. "sonavel.library" sorts before "sonavel.libraryTransfer" as its prefix. The
// lifecycle test also starts the supervisor with this list.
const std::vector<std::string> kCore = {
    "sonavel.appearance", "sonavel.artwork",         "sonavel.audioAnalysis", "sonavel.catalog",
    "sonavel.data",       "sonavel.diagnostics",     "sonavel.discover",      "sonavel.equalizer",
    "sonavel.library",    "sonavel.libraryTransfer", "sonavel.localMusic",    "sonavel.nowPlaying",
    "sonavel.player",     "sonavel.search",          "sonavel.streamInfo"};

// Uses EXPECT because ASSERT needs a function returning void. A failure therefore comes back as
// null, and callers have to assert the pointer before using it.
std::unique_ptr<Adapter> Make(std::shared_ptr<Application> app, std::vector<Option> opts = {}) {
  base::Result<std::unique_ptr<Adapter>> a = Adapter::New(std::move(app), std::move(opts));
  EXPECT_THAT(a, IsOk());
  return a ? std::move(*a) : nullptr;
}

TEST(AdapterTest, RegistersTheFifteenCorePlugins) {
  auto app = std::make_shared<fakes::FullApp>();
  std::unique_ptr<Adapter> a = Make(app);
  ASSERT_TRUE(a);
  pluginhost::Registry& r = a->Registry();
  for (const std::string& id : kCore) {
    std::shared_ptr<const pluginhost::Plugin> p = r.Plugin(id);
    ASSERT_TRUE(p) << id;
    EXPECT_TRUE(p->Active) << id;
    EXPECT_TRUE(p->Bundled) << id;
    EXPECT_EQ(p->Version, "1.0.0") << id;
  }
  // Every listed ID was found above, so a count of 15 rules out an extra plugin.
  EXPECT_EQ(r.Current()->plugins.size(), 15u);
  std::shared_ptr<const pluginhost::Plugin> appearance = r.Plugin("sonavel.appearance");
  // The pages carry the plugin ID in front; the second is the page "appearance" of the plugin
  // "sonavel.appearance", not a doubled prefix.
  EXPECT_THAT(appearance->Pages,
              ElementsAre("sonavel.appearance.home", "sonavel.appearance.appearance"));
  EXPECT_THAT(appearance->Windows, ElementsAre("sonavel.appearance.settings"));
  EXPECT_EQ(appearance->Aliases.at("sonavel.home"), "sonavel.appearance.home");
  EXPECT_EQ(appearance->Aliases.at("icon.play"), "sonavel.appearance.play");
  // Asks by alias instead of by qualified name, so the registry's handling of aliases is checked
  // along with their presence in the descriptor.
  EXPECT_THAT(r.ValidateUse("sonavel.appearance", "sonavel.home", "", {}), IsOk());
  EXPECT_THAT(r.ValidateUse("sonavel.appearance", "icon.play", "", {}), IsOk());
  EXPECT_EQ(r.Plugin("sonavel.equalizer")->Aliases.at("sonavel.equalizer"),
            "sonavel.equalizer.equalizer");
  // Dependencies come from the manifests.
  ASSERT_EQ(r.Plugin("sonavel.libraryTransfer")->Dependencies.size(), 1u);
  EXPECT_EQ(r.Plugin("sonavel.libraryTransfer")->Dependencies[0].ID, "sonavel.library");
  // The own data keys.
  EXPECT_EQ(r.Data("station.favorite")->Capability, "library.read");
  EXPECT_EQ(r.Data("surface.compact")->Type, pluginhost::ValueBool);

  // The same manifests with plain builders: the list comes in identifier order.
  auto manifests = resources::ListCorePlugins();
  ASSERT_THAT(manifests, IsOk());
  std::map<std::string, Builder> builders;
  for (const std::string& id : kCore) {
    // An ID is all a builder must supply here; the version and contributions come from the
    // manifest.
    builders[id] = [id] { return pluginhost::Plugin{.ID = id}; };
  }
  auto list = buildCorePlugins(*manifests, builders);
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> ids;
  // The order comes from the manifest map, not from the order in which builders were added.
  for (const auto& p : *list) ids.push_back(p.ID);
  EXPECT_THAT(ids, ElementsAreArray(kCore));
}

TEST(AdapterTest, ManifestsAgreeWithTheRegisteredPlugins) {
  std::unique_ptr<Adapter> a = Make(std::make_shared<fakes::FullApp>());
  ASSERT_TRUE(a);
  // Pins the capabilities of these five plugins only. An empty list is still a check: search has
  // to carry a "capabilities" member with nothing in it, while a plugin missing from this map is
  // not checked at all.
  const std::map<std::string, std::vector<std::string>> capabilities = {
      {"sonavel.nowPlaying", {"playback.read", "library.read"}},
      {"sonavel.library", {"library.read", "library.control"}},
      {"sonavel.libraryTransfer", {"library.control"}},
      {"sonavel.search", {}},
      {"sonavel.streamInfo", {"playback.read"}},
  };
  for (const std::string& id : kCore) {
    SCOPED_TRACE(id);
    auto bytes = resources::CorePluginManifest(id);
    ASSERT_THAT(bytes, IsOk());
    // A second JSON library reads the manifest, independently of decodeManifest. Its lookups are
    // exact, so a member spelled "Version" would satisfy the adapter's lenient reader but make
    // at() throw here.
    nlohmann::json m = nlohmann::json::parse(*bytes);
    EXPECT_EQ(m.at("version"), "1.0.0");
    EXPECT_EQ(m.at("revision"), 0);
    if (auto it = capabilities.find(id); it != capabilities.end()) {
      EXPECT_EQ(m.at("capabilities").get<std::vector<std::string>>(), it->second);
    }
    // Every data key, command and widget a manifest says it uses is there.
    pluginhost::Use declared;
    if (m.contains("uses")) {
      const nlohmann::json& u = m.at("uses");
      // A list the manifest leaves out counts as empty, so its loop below has nothing to check.
      auto list = [&](const char* key) {
        return u.contains(key) ? u.at(key).get<std::vector<std::string>>()
                               : std::vector<std::string>();
      };
      declared = {
          .Data = list("dataKeys"), .Commands = list("commands"), .Widgets = list("widgets")};
    }
    for (const auto* l : {&declared.Data, &declared.Commands, &declared.Widgets}) {
      for (const std::string& used : *l) {
        // The manifest's own lists are passed as the declared use, so each name is validated on
        // the terms its plugin states for itself.
        EXPECT_THAT(a->Registry().ValidateUse(id, used, "", declared), IsOk()) << used;
      }
    }
  }
}

// Each case differs from a working manifest and builder pair in one respect, so the expected text
// belongs to one particular check in buildCorePlugins.
TEST(AdapterTest, ManifestFaults) {
  const std::string good = R"({"id":"a.one","version":"1.0.0","revision":3})";
  // Makes a builder that returns the given ID whatever key it is stored under; the last case uses
  // this to put "a.two" under "a.one".
  auto plain = [](std::string id) { return [id] { return pluginhost::Plugin{.ID = id}; }; };
  struct Case {
    const char* name;
    std::map<std::string, std::string> manifests;
    std::map<std::string, Builder> builders;
    // For decoding failures this is only the fixed front part of the text, since the rest comes
    // from the JSON reader.
    std::string want;  // the error; empty: success
  } cases[] = {
      {"a manifest without a builder",
       {{"a.one", good}, {"b.two", R"({"id":"b.two","version":"1.0.0"})"}},
       {{"a.one", plain("a.one")}},
       "no host adapter for bundled plugin b.two"},
      {"a builder without a manifest is left out",
       {{"a.one", good}},
       {{"a.one", plain("a.one")}, {"z.none", [] { return pluginhost::Plugin{}; }}},
       ""},
      {"a manifest that does not parse",
       {{"a.one", "{\"id\":"}},
       {{"a.one", plain("a.one")}},
       "parse manifest for a.one: "},
      {"a member of the wrong type",
       {{"a.one", R"({"id":"a.one","revision":"3"})"}},
       {{"a.one", plain("a.one")}},
       "parse manifest for a.one: "},
      {"another manifest ID",
       {{"a.one", R"({"id":"a.other"})"}},
       {{"a.one", plain("a.one")}},
       "bundled plugin directory a.one has manifest ID a.other"},
      {"a builder returning another ID",
       {{"a.one", good}},
       {{"a.one", plain("a.two")}},
       "builder of bundled plugin a.one returns ID a.two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildCorePlugins(c.manifests, c.builders);
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk());
      // One entry shows that "z.none" was skipped; had its builder been used, its empty ID would
      // have failed the ID check.
      ASSERT_EQ(got->size(), 1u);
    } else {
      EXPECT_THAT(got, ErrorHasText(HasSubstr(c.want)));
      // Avoids reading error() from a result that holds a value; the failed expectation above has
      // already been recorded.
      if (got) continue;
      // Stricter than the substring match: the text has to stand at the very start, with no other
      // prefix before it.
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    }
  }
}

TEST(AdapterTest, ManifestsReadLeniently) {
  // Extra members, names in other letter cases and a repeated member (the
  // last wins) decode as if written plainly.
  std::string doc = R"({
    "schemaVersion": 1, "ID": "a.one", "Version": "0.9.0", "version": "1.2.3",
    "REVISION": 7, "name": "A", "capabilities": ["x"], "uses": {"data": ["y"]},
    "Dependencies": [{"ID": "b.two", "Range": ">=1.0.0", "note": 1}],
    "contributions": {"Pages": ["home"], "windows": ["w"], "themes": [], "icons": ["i"],
                      "widgets": ["ignored"], "skins": []},
    "aliases": {"a.home": "a.one.home", "a.home": "a.one.w"},
    "settings": []})";
  // The builder fills fields that the manifest also sets, to show which survive: the dependency is
  // kept, while the page and the alias are replaced.
  std::map<std::string, Builder> builders = {{"a.one", [] {
                                                return pluginhost::Plugin{
                                                    .ID = "a.one",
                                                    .Dependencies = {{"c.three", "*"}},
                                                    .Pages = {"replaced"},
                                                    .Aliases = {{"x.y", "replaced"}}};
                                              }}};
  auto got = buildCorePlugins({{"a.one", doc}}, builders);
  ASSERT_THAT(got, IsOk());
  const pluginhost::Plugin& p = got->at(0);
  // "Version" and "version" are the same member once case is folded, so the later "1.2.3" beats
  // "0.9.0".
  EXPECT_EQ(p.Version, "1.2.3");
  EXPECT_EQ(p.Revision, 7u);
  EXPECT_TRUE(p.Bundled && p.Active);
  // buildCorePlugins sets Bundled and Active but leaves this flag as the builder returned it.
  EXPECT_FALSE(p.BuiltIn);
  ASSERT_EQ(p.Dependencies.size(), 2u);
  // The builder's dependency comes first and the manifest's is appended after it.
  EXPECT_EQ(p.Dependencies[0].ID, "c.three");
  EXPECT_EQ(p.Dependencies[1].ID, "b.two");
  EXPECT_EQ(p.Dependencies[1].Range, ">=1.0.0");
  EXPECT_THAT(p.Pages, ElementsAre("a.one.home"));
  EXPECT_THAT(p.Windows, ElementsAre("a.one.w"));
  EXPECT_THAT(p.Icons, ElementsAre("a.one.i"));
  // Comparing the whole map proves two things: the builder's "x.y" is gone, and the repeated
  // "a.home" took its last target.
  EXPECT_EQ(p.Aliases, (std::map<std::string, std::string>{{"a.home", "a.one.w"}}));
}

// One Values() overrides all three bases, so the same class fits each setter. It does not
// implement ExternalTypes, so attaching it as the external source leaves the registry without
// types for "ext." keys.
class ValueSource final : public NowPlaying, public Discover, public External {
 public:
  pluginhost::ValueMap Values() override {
    std::scoped_lock lock(mu);
    return values;
  }
  void Set(pluginhost::ValueMap v) {
    std::scoped_lock lock(mu);
    values = std::move(v);
  }
  std::mutex mu;
  pluginhost::ValueMap values;
};

// Supplies a type but no values, which separates the registry's key lookup from what a snapshot
// contains.
class TypedExternal final : public External, public ExternalTypes {
 public:
  pluginhost::ValueMap Values() override { return {}; }
  std::optional<pluginhost::ValueType> KeyType(std::string_view key) override {
    // A single known key is enough to tell a typed answer from an unknown key such as
    // "ext.weather.wind".
    if (key == "ext.weather.temp") return pluginhost::ValueNumber;
    return std::nullopt;
  }
};

TEST(AdapterTest, SnapshotValuesAndRevisions) {
  auto app = std::make_shared<fakes::FullApp>();
  std::unique_ptr<Adapter> a = Make(app);
  ASSERT_TRUE(a);
  pluginhost::Snapshot s1 = a->Snapshot();
  EXPECT_EQ(s1.APIVersion, 1);
  EXPECT_EQ(s1.Revision, 1u);
  // Nothing has been set on the fake yet, so this is the model's starting generation.
  EXPECT_EQ(s1.Generation, 0u);
  EXPECT_EQ(s1.Value("station.present"), pluginhost::BoolValue(false));
  EXPECT_EQ(s1.Value("station.favorite"), pluginhost::BoolValue(false));
  EXPECT_EQ(s1.Value("ui.locale"), pluginhost::StringValue("en"));
  EXPECT_EQ(s1.Value("ui.textScale"), pluginhost::NumberValue(1));
  EXPECT_EQ(s1.Value("playback.state"), pluginhost::StringValue("idle"));
  EXPECT_EQ(s1.Value("stream.codec"), pluginhost::StringValue(""));
  EXPECT_EQ(s1.Value("diagnostics.privacySection"), pluginhost::BoolValue(false));
  // 11 own keys, 10 from the player, 2 for the stream and 2 for diagnostics make 25.
  // "station.favorite" is written twice but counts once.
  EXPECT_EQ(s1.Values().size(), 11u + 10u + 2u + 2u);
  // Nothing changed: the same revision.
  EXPECT_EQ(a->Snapshot().Revision, 1u);

  // A current favourite: both true; a new revision, the generation carried.
  app->Set("st_1", {"st_0", "st_1"}, 9);
  pluginhost::Snapshot s2 = a->Snapshot();
  EXPECT_EQ(s2.Revision, 2u);
  EXPECT_EQ(s2.Generation, 9u);
  EXPECT_EQ(s2.Value("station.present"), pluginhost::BoolValue(true));
  EXPECT_EQ(s2.Value("station.favorite"), pluginhost::BoolValue(true));
  // The generation appears twice: as a number on the snapshot itself, and as text among the
  // player's values.
  EXPECT_EQ(s2.Value("playback.generation"), pluginhost::StringValue("9"));
  app->Set("st_2", {"st_0", "st_1"}, 9);
  // "st_2" is current but not among the favourites. This snapshot also uses up revision 3,
  // although nothing here reads it.
  EXPECT_EQ(a->Snapshot().Value("station.favorite"), pluginhost::BoolValue(false));

  // Preferences: a text scale of 0 reads 1.
  a->SetPreferences({.Locale = "ru", .Dark = true, .TextScale = 0, .SurfaceWidth = 320});
  pluginhost::Snapshot s3 = a->Snapshot();
  EXPECT_EQ(s3.Value("ui.textScale"), pluginhost::NumberValue(1));
  EXPECT_EQ(s3.Value("ui.locale"), pluginhost::StringValue("ru"));
  EXPECT_EQ(s3.Value("ui.dark"), pluginhost::BoolValue(true));
  EXPECT_EQ(s3.Value("surface.width"), pluginhost::NumberValue(320));
  // Counted from the start: 1 for the first snapshot, 2 for "st_1", 3 for "st_2" and 4 for the new
  // preferences. An extra snapshot after a change earlier in this test would shift the number.
  EXPECT_EQ(s3.Revision, 4u);

  // Sources: later ones win; only new "ext." keys are taken from outside.
  auto np = std::make_shared<ValueSource>();
  np->Set({{"track.title", pluginhost::StringValue("Song")},
           {"popular.tier", pluginhost::NumberValue(1)}});
  auto disc = std::make_shared<ValueSource>();
  disc->Set({{"popular.tier", pluginhost::NumberValue(2)}});
  auto ext = std::make_shared<ValueSource>();
  // Two keys have the prefix and pass. "track.title" lacks it and is also taken; "weather.temp"
  // lacks it and is free, so its absence below can only come from the prefix rule.
  ext->Set({{"ext.weather.temp", pluginhost::NumberValue(21)},
            {"ext.track.title", pluginhost::StringValue("x")},
            {"track.title", pluginhost::StringValue("Hijacked")},
            {"weather.temp", pluginhost::NumberValue(1)}});
  a->SetNowPlaying(np);
  a->SetDiscover(disc);
  a->SetExternal(ext);
  pluginhost::Snapshot s4 = a->Snapshot();
  EXPECT_EQ(s4.Value("track.title"), pluginhost::StringValue("Song"));
  EXPECT_EQ(s4.Value("popular.tier"), pluginhost::NumberValue(2));
  EXPECT_EQ(s4.Value("ext.weather.temp"), pluginhost::NumberValue(21));
  // The prefix is part of the key, so this one stands beside "track.title" without touching it.
  EXPECT_EQ(s4.Value("ext.track.title"), pluginhost::StringValue("x"));
  EXPECT_FALSE(s4.Value("weather.temp"));
  // An "ext." key a source already wrote is not replaced.
  np->Set({{"ext.weather.temp", pluginhost::NumberValue(5)}});
  // Now playing is merged before the external source, so its 5 stays and the external 21 is not
  // inserted.
  EXPECT_EQ(a->Snapshot().Value("ext.weather.temp"), pluginhost::NumberValue(5));
  // A cleared source contributes nothing from the next snapshot on.
  a->SetNowPlaying(nullptr);
  EXPECT_FALSE(a->Snapshot().Value("track.title"));

  // The registry answers "ext." keys only while the source knows types.
  EXPECT_FALSE(a->Registry().Data("ext.weather.temp"));
  // SetExternal finds ExternalTypes on this object by a dynamic cast and installs the resolver.
  a->SetExternal(std::make_shared<TypedExternal>());
  ASSERT_TRUE(a->Registry().Data("ext.weather.temp"));
  EXPECT_EQ(a->Registry().Data("ext.weather.temp")->Type, pluginhost::ValueNumber);
  EXPECT_FALSE(a->Registry().Data("ext.weather.wind"));
  // A null source has no types either, so the same call that detaches it also clears the resolver.
  a->SetExternal(nullptr);
  EXPECT_FALSE(a->Registry().Data("ext.weather.temp"));
}

// A shell host with both capabilities, and one with none.
class NavigatingHost final : public Host,
                             public plugins::player::Navigator,
                             public plugins::appearance::Host {
 public:
  // Each override answers for Host and for any plugin interface that declares the same method, so
  // `calls` shows what arrived, not through which interface.
  void Back() override { calls.push_back("back"); }
  void CloseWindow(std::string_view id) override { calls.push_back("close " + std::string(id)); }
  void OpenPage(std::string_view id) override { calls.push_back("page " + std::string(id)); }
  void OpenWindow(std::string_view id) override { calls.push_back("open " + std::string(id)); }
  void ResetOwnLayout() override {}
  void SetOwnSetting(std::string_view, std::string_view, const pluginhost::Value&) override {}
  // Holds the calls in order of arrival. It has no lock, so it is read only after the commands
  // have returned.
  std::vector<std::string> calls;
};
// Implements Host alone, so the adapter's casts to Navigator and to the appearance host both give
// null.
class PlainHost final : public Host {
 public:
  void Back() override {}
  void CloseWindow(std::string_view) override {}
  void OpenPage(std::string_view) override {}
  void OpenWindow(std::string_view) override {}
  void ResetOwnLayout() override {}
  void SetOwnSetting(std::string_view, std::string_view, const pluginhost::Value&) override {}
};

TEST(AdapterTest, LifecyclesAndAHostSetLater) {
  auto app = std::make_shared<fakes::FullApp>();
  // Captured by reference in the hook, so it is declared before the adapter and outlives it.
  int started = 0;
  std::unique_ptr<Adapter> a =
      Make(app, {WithLifecycle("sonavel.nowPlaying", {.Start = [&](const base::Context&) {
                                 ++started;
                                 return base::Ok();
                               }})});
  ASSERT_TRUE(a);
  // The router and the supervisor refer to the adapter's registry. Declared after the adapter,
  // they are destroyed before it.
  pluginhost::CommandRouter router(a->Registry());
  router.SetSnapshot([&] { return a->Snapshot(); });
  pluginhost::Supervisor sup(a->Registry(), router);
  ASSERT_THAT(sup.Start(base::Context::Background(), kCore), IsOk());
  // The hook passed as an option ran once, which shows that New stored it under the right plugin.
  EXPECT_EQ(started, 1);
  // Stream info and diagnostics run: their values while started.
  {
    // The model is changed directly here, not through Set, so the test takes the fake's mutex
    // itself.
    std::scoped_lock lock(app->mu);
    app->model.Playback.Stream = {"mp3", "audio/mpeg"};
  }
  pluginhost::Snapshot s = a->Snapshot();
  EXPECT_EQ(s.Value("stream.codec"), pluginhost::StringValue("mp3"));
  EXPECT_EQ(s.Value("diagnostics.systemCheckCard"), pluginhost::BoolValue(true));

  pluginhost::Caller caller{.PackageID = "sonavel.appearance",
                            .Capabilities = {"windows.open"},
                            .Use = {.Commands = {"navigation.back", "navigation.openPage"}}};
  // Keeps only the error of the outcome, which is all the checks below look at.
  auto invoke = [&](std::string_view cmd, pluginhost::ValueMap args = {}) {
    return router.Invoke(base::Context::Background(), caller, cmd, args, 0).Err;
  };
  // No host has been set, so the player's navigator lookup yields null and the command fails
  // instead of crashing.
  EXPECT_THAT(invoke("navigation.back"), ErrorHasText("navigation host unavailable"));
  a->SetHost(std::make_shared<PlainHost>());
  // A host that is no Navigator gives the same text as a missing one, because both end as a null
  // pointer.
  EXPECT_THAT(invoke("navigation.back"), ErrorHasText("navigation host unavailable"));
  // This command goes through the appearance plugin, whose lookup makes its own cast, so the
  // second kind of host is checked separately.
  EXPECT_THAT(invoke("window.open", {{"window", pluginhost::StringValue("sonavel.settings")}}),
              ErrorHasText(HasSubstr("appearance host unavailable")));
  auto host = std::make_shared<NavigatingHost>();
  a->SetHost(host);
  // The same router and plugins now succeed: the host is looked up per command, so nothing has to
  // be registered or started again.
  EXPECT_THAT(invoke("navigation.back"), IsOk());
  EXPECT_THAT(invoke("navigation.openPage", {{"page", pluginhost::StringValue("sonavel.home")}}),
              IsOk());
  EXPECT_THAT(invoke("window.open", {{"window", pluginhost::StringValue("sonavel.settings")}}),
              IsOk());
  // The host receives the names as the caller wrote them: "sonavel.home" arrives unchanged, not as
  // "sonavel.appearance.home".
  EXPECT_THAT(host->calls, ElementsAre("back", "page sonavel.home", "open sonavel.settings"));
  ASSERT_THAT(sup.Stop(base::Context::Background()), IsOk());
  // The model still holds "mp3", so the empty codec shows that the stop hook reached the adapter's
  // own stream info plugin. Snapshots keep working after the stop.
  EXPECT_EQ(a->Snapshot().Value("stream.codec"), pluginhost::StringValue(""));
}

// The hooks are empty because only the ID matters: it is refused before any hook could run, and
// New passes the registry's error on without a prefix.
TEST(AdapterTest, AnOptionForAnUnknownPluginFailsNew) {
  auto got =
      Adapter::New(std::make_shared<fakes::BareApp>(), {WithLifecycle("sonavel.nothing", {})});
  EXPECT_THAT(got, ErrorHasText(HasSubstr("set lifecycle: unknown plugin")));
}

}  // namespace
}  // namespace sonavel::shell::composition
