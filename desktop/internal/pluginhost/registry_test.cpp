/*
 * Pins down the behaviour of the plugin registry and the ID grammars and snapshots it rests on.
 * Most tests register a few small plugins and then compare lookups, or the exact text of an error,
 * with what is expected. The helpers build plain active built-in plugins, which a test then
 * extends or spoils in one respect. Several tests rely on a refused registration leaving the
 * registry as it was, because they go on using the same registry and the same IDs. The last test
 * runs readers against a writer to show that a change becomes visible as a whole.
 */
#include "pluginhost/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::pluginhost {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// Registration refuses a command without an Invoke, so every command built by Cmd carries this
// one, which succeeds and does nothing.
base::Result<void> Nothing(const base::Context&, const Invocation&) { return base::Ok(); }

// The capability defaults to empty, which is how a command that demands none is described.
CommandDescriptor Cmd(std::string id, std::string capability = "") {
  return {.ID = std::move(id), .Capability = std::move(capability), .Invoke = Nothing};
}

// BuiltIn and Active are both set, so a test about external or inactive plugins has to clear the
// flag itself. The fixed version 1.0.0 is what dependency ranges such as "^1.0.0" are matched
// against.
Plugin P(std::string id, std::vector<Dependency> deps = {}) {
  return {.ID = std::move(id),
          .Version = "1.0.0",
          .BuiltIn = true,
          .Active = true,
          .Dependencies = std::move(deps)};
}

// Keeps the order of the input, so ElementsAre on the result checks the start order and not just
// membership.
std::vector<std::string> IDs(const std::vector<Plugin>& plugins) {
  std::vector<std::string> out;
  for (const Plugin& p : plugins) out.push_back(p.ID);
  return out;
}

// Read together, the rows say that a plugin ID has two words or more, a local ID exactly one, an
// instance ID at most eight, and a contribution ID any of these. The limit of 128 bytes holds for
// all four.
TEST(IdentifierTest, Grammars) {
  struct Case {
    std::string id;
    bool plugin, local, instance, contribution;
  };
  // The flags follow the field order: plugin, local, instance, contribution. At the length limit,
  // 126 letters plus ".b" make 128 bytes and pass, while 127 plus ".b" make 129 and fail in every
  // column.
  const std::vector<Case> cases = {
      {"a", false, true, true, true},
      {"ab", false, true, true, true},
      {"a.b", true, false, true, true},
      {"sonavel.player", true, false, true, true},
      {"x-1.y-2.z", true, false, true, true},
      {"a.b.c.d.e.f.g.h", true, false, true, true},     // eight words
      {"a.b.c.d.e.f.g.h.i", true, false, false, true},  // nine
      {"1a.b", false, false, false, false},
      {"a..b", false, false, false, false},
      {"a.b.", false, false, false, false},
      {".a", false, false, false, false},
      {"a_b", false, false, false, false},
      {"a.-b", false, false, false, false},
      {"", false, false, false, false},
      {std::string(126, 'a') + ".b", true, false, true, true},  // 128 bytes
      {std::string(127, 'a') + ".b", false, false, false, false},
      {std::string(128, 'a'), false, true, true, true},
      {std::string(129, 'a'), false, false, false, false},
  };
  for (const Case& c : cases) {
    // All rows share the four checks below, so the trace is what tells which ID failed.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidPluginID(c.id), c.plugin);
    EXPECT_EQ(ValidLocalID(c.id), c.local);
    EXPECT_EQ(ValidInstanceID(c.id), c.instance);
    EXPECT_EQ(ValidContributionID(c.id), c.contribution);
  }
}

TEST(SnapshotTest, ValuesIsACopy) {
  // A default snapshot is usable as it stands: revision 0 and no values, but already API version
  // 1.
  Snapshot empty;
  EXPECT_EQ(empty.APIVersion, 1);
  EXPECT_EQ(empty.Revision, 0u);
  EXPECT_TRUE(empty.Values().empty());

  ValueMap m{{"volume.value", NumberValue(0.5)}};
  // The first argument is the revision and the second the generation. The two numbers differ so
  // that a swap would show.
  Snapshot s = NewSnapshot(3, 9, m);
  m["volume.value"] = NumberValue(1);  // the snapshot kept its own copy
  EXPECT_EQ(s.Revision, 3u);
  EXPECT_EQ(s.Generation, 9u);
  ValueMap copy = s.Values();
  // Changes one existing key and adds a new one. If Values handed out the snapshot's own map, the
  // reads below would give 0.1 and find volume.muted.
  copy["volume.value"] = NumberValue(0.1);
  copy["volume.muted"] = BoolValue(true);
  ASSERT_TRUE(s.Value("volume.value"));
  EXPECT_EQ(s.Value("volume.value")->Number, 0.5);
  EXPECT_FALSE(s.Value("volume.muted"));
}

// Each plugin breaks one rule, and the full message is compared because it has to name the plugin,
// the kind of contribution and the ID at fault.
TEST(RegistryTest, DescriptorChecks) {
  struct Case {
    const char* name;
    Plugin plugin;
    std::string want;
  };
  Plugin badVersion = P("a.b");
  badVersion.Version = "1.0";
  // A data ID needs more than the contribution grammar asks for: a single word passes
  // ValidContributionID but is refused here.
  Plugin oneWordData = P("a.b");
  oneWordData.Data = {{.ID = "volume"}};
  // The plugin is built in, and the ext. prefix is kept from it although "ext.thing" is well
  // formed.
  Plugin extData = P("a.b");
  extData.Data = {{.ID = "ext.thing"}};
  Plugin twoData = P("a.b");
  twoData.Data = {{.ID = "x.y"}, {.ID = "x.y"}};
  // Data and commands share one set of IDs. The message blames the command, so the data entry is
  // the one that claimed "x.y" first.
  Plugin cmdAsData = P("a.b");
  cmdAsData.Data = {{.ID = "x.y"}};
  cmdAsData.Commands = {Cmd("x.y")};
  // The ID is fine and only Invoke is absent, yet the refusal uses the same wording as a bad or
  // repeated ID.
  Plugin noInvoke = P("a.b");
  noInvoke.Commands = {{.ID = "x.run"}};
  // Same clash between commands and widgets; here the command holds the ID and the widget is
  // blamed.
  Plugin widgetAsCmd = P("a.b");
  widgetAsCmd.Commands = {Cmd("x.y")};
  widgetAsCmd.Widgets = {{.ID = "x.y"}};
  const std::vector<Case> cases = {
      {"bad id", P("player"), R"(invalid plugin ID "player")"},
      {"bad version", badVersion, R"(plugin a.b: invalid strict SemVer "1.0")"},
      {"one-word data", oneWordData, R"(plugin a.b: invalid or duplicate data ID "volume")"},
      {"ext data", extData,
       R"(plugin a.b: data ID "ext.thing" uses the ext. prefix of external plugins)"},
      {"twice", twoData, R"(plugin a.b: invalid or duplicate data ID "x.y")"},
      {"command as data", cmdAsData, R"(plugin a.b: invalid or duplicate command ID "x.y")"},
      {"no invoke", noInvoke, R"(plugin a.b: invalid or duplicate command ID "x.run")"},
      {"widget as command", widgetAsCmd, R"(plugin a.b: invalid or duplicate widget ID "x.y")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each row, since nearly all rows reuse the plugin ID a.b.
    Registry r;
    EXPECT_THAT(r.Register({c.plugin}), ErrorHasText(c.want));
    // A refused plugin must not be found afterwards, even when only one of its contributions was
    // wrong.
    EXPECT_FALSE(r.Plugin(c.plugin.ID));
  }
}

// One bad plugin sinks the whole call, both for clashes inside the call and for clashes with what
// is registered already.
TEST(RegistryTest, RegisterIsAllOrNothing) {
  Registry r;
  Plugin a = P("a.one");
  a.Commands = {Cmd("a.run")};
  // Only the third entry repeats an ID, but the first two, and the command of the first, must stay
  // out as well.
  EXPECT_THAT(r.Register({a, P("b.two"), P("a.one")}),
              ErrorHasText(R"(duplicate plugin ID "a.one")"));
  EXPECT_FALSE(r.Plugin("a.one"));
  EXPECT_FALSE(r.Plugin("b.two"));
  EXPECT_FALSE(r.Command("a.run"));

  // The same descriptor now goes in, which shows that the failed call left no claim on a.one or
  // a.run behind.
  ASSERT_THAT(r.Register({a}), IsOk());
  EXPECT_THAT(r.Register({P("a.one")}), ErrorHasText(R"(duplicate plugin ID "a.one")"));

  // A second owner of an ID names the first owner first; the sorted order
  // decides who is first within one call.
  Plugin z = P("z.last");
  // A page is given as a bare ID, but it lives in the same space as commands, so it collides with
  // the command a.run.
  z.Pages = {"a.run"};
  Plugin c = P("c.mid");
  c.Pages = {"shared.page"};
  Plugin d = P("d.mid");
  d.Windows = {"shared.page"};
  EXPECT_THAT(r.Register({z}),
              ErrorHasText(R"(duplicate contribution ID "a.run" owned by a.one and z.last)"));
  // Passed as d, c on purpose: the message still names c.mid first, so it does not depend on the
  // order of the arguments.
  EXPECT_THAT(r.Register({d, c}),
              ErrorHasText(R"(duplicate contribution ID "shared.page" owned by c.mid and d.mid)"));
  EXPECT_FALSE(r.Plugin("c.mid"));
}

// Covers how an alias is looked up, which capability it asks for, which aliases are refused, and
// chains of aliases.
TEST(RegistryTest, Aliases) {
  Registry r;
  Plugin owner = P("sonavel.equalizer");
  owner.Windows = {"sonavel.equalizer.equalizer"};
  owner.Commands = {Cmd("eq.reset", "settings.own")};
  // The first alias has the same text as the plugin's own ID and is accepted, so a plugin ID does
  // not occupy a contribution ID.
  owner.Aliases = {{"sonavel.equalizer", "sonavel.equalizer.equalizer"}, {"eq.clear", "eq.reset"}};
  ASSERT_THAT(r.Register({owner}), IsOk());

  // An alias answers only to ValidateUse, under its own ID.
  EXPECT_TRUE(r.Command("eq.reset"));
  EXPECT_FALSE(r.Command("eq.clear"));
  // Lists the alias IDs only, not their targets, which is what the next two checks tell apart.
  Use uses{.Commands = {"eq.clear"}, .Windows = {"sonavel.equalizer"}};
  EXPECT_THAT(r.ValidateUse("skin.a", "eq.clear", "", uses), IsOk());
  // Declaring eq.clear does not cover eq.reset, although both lead to the same command.
  EXPECT_THAT(r.ValidateUse("skin.a", "eq.reset", "", uses),
              ErrorHasText(R"(contribution "eq.reset" is not declared in uses)"));
  // A window asks for windows.open, and its alias inherits that demand.
  EXPECT_THAT(r.ValidateUse("skin.a", "sonavel.equalizer", "windows.open", uses), IsOk());
  EXPECT_THAT(
      r.ValidateUse("skin.a", "sonavel.equalizer", "settings.own", uses),
      ErrorHasText(R"(contribution "sonavel.equalizer" requires capability "windows.open")"));
  // The alias takes the capability of its target: eq.clear leads to eq.reset, which was registered
  // with settings.own.
  EXPECT_THAT(r.ValidateUse("skin.a", "eq.clear", "windows.open", uses),
              ErrorHasText(R"(contribution "eq.clear" requires capability "settings.own")"));

  struct Case {
    std::map<std::string, std::string> aliases;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"x.alias", "no.such"}},
       R"(plugin x.y: alias "x.alias" targets unknown contribution "no.such")"},
      {{{"eq.reset", "sonavel.equalizer"}},
       R"(duplicate contribution ID "eq.reset" owned by sonavel.equalizer and x.y)"},
      {{{"x..bad", "eq.reset"}}, R"(plugin x.y: invalid alias "x..bad" -> "eq.reset")"},
      {{{"x.alias", "bad target"}}, R"(plugin x.y: invalid alias "x.alias" -> "bad target")"},
  };
  for (const Case& c : cases) {
    // Every row registers x.y in the registry that holds the equalizer. This works only because
    // refused calls leave nothing; otherwise the second row would report a duplicate plugin ID
    // instead.
    Plugin p = P("x.y");
    p.Aliases = c.aliases;
    EXPECT_THAT(r.Register({p}), ErrorHasText(c.want));
  }
  // An alias may stand for an alias, or for the plugin's own contribution.
  Plugin chain = P("x.y");
  chain.Icons = {"x.y.play"};
  // Two steps for the first one: icon.a leads to sonavel.equalizer, itself an alias of the window
  // sonavel.equalizer.equalizer.
  chain.Aliases = {{"icon.a", "sonavel.equalizer"}, {"icon.play", "x.y.play"}};
  ASSERT_THAT(r.Register({chain}), IsOk());
  // The uses entry sits under Windows, the kind found at the end of the chain, despite the
  // icon-like name.
  EXPECT_THAT(r.ValidateUse("skin.a", "icon.a", "", {.Windows = {"icon.a"}}), IsOk());
}

TEST(RegistryTest, SetLifecycle) {
  Registry r;
  Plugin ext = P("ext.pkg");
  ext.BuiltIn = false;
  Plugin bundled = P("sonavel.bundled");
  bundled.BuiltIn = false;
  // BuiltIn stays false here, so Bundled alone is enough for a plugin to be given hooks.
  bundled.Bundled = true;
  ASSERT_THAT(r.Register({ext, bundled}), IsOk());
  HookFunc hook = [](const base::Context&) { return base::Ok(); };
  EXPECT_THAT(r.SetLifecycle("no.such", {.Start = hook}),
              ErrorHasText(R"(set lifecycle: unknown plugin "no.such")"));
  // The plugin exists, so this is a different refusal from the unknown one above.
  EXPECT_THAT(r.SetLifecycle("ext.pkg", {.Start = hook}),
              ErrorHasText(R"(set lifecycle: plugin "ext.pkg" is not built in)"));
  ASSERT_THAT(r.SetLifecycle("sonavel.bundled", {.Start = hook, .Stop = hook}), IsOk());
  EXPECT_TRUE(r.Plugin("sonavel.bundled")->Lifecycle.Start);
  EXPECT_FALSE(r.Plugin("sonavel.bundled")->Lifecycle.Ready);
  // All three hooks are replaced: an absent one means none.
  ASSERT_THAT(r.SetLifecycle("sonavel.bundled", {.Ready = hook}), IsOk());
  EXPECT_FALSE(r.Plugin("sonavel.bundled")->Lifecycle.Start);
  EXPECT_TRUE(r.Plugin("sonavel.bundled")->Lifecycle.Ready);
}

// Registered data is answered by the registry itself; the resolver is for ext. keys alone, and not
// for all of those.
TEST(RegistryTest, DataAndTheExternalResolver) {
  Registry r;
  Plugin p = P("sonavel.player");
  p.Data = {{.ID = "volume.value", .Type = ValueNumber}};
  p.Widgets = {{.ID = "sonavel.player.playButton", .Capability = "playback.read"}};
  p.Commands = {Cmd("playback.stop")};
  ASSERT_THAT(r.Register({p}), IsOk());

  // Records each key that reaches the resolver, so the test can also tell which keys were turned
  // away before it.
  std::vector<std::string> asked;
  // Says yes to any key. A failed lookup while it is set is therefore the registry's own decision.
  auto resolver = [&](std::string_view key) -> std::optional<DataDescriptor> {
    asked.emplace_back(key);
    return DataDescriptor{.ID = std::string(key), .Type = ValueString};
  };
  EXPECT_FALSE(r.Data("ext.weather.now"));  // no resolver yet
  r.SetExternalData(resolver);

  ASSERT_TRUE(r.Data("volume.value"));
  EXPECT_EQ(r.Data("volume.value")->Type, ValueNumber);
  EXPECT_FALSE(r.Data("playback.stop"));  // a command, not data
  ASSERT_TRUE(r.Data("ext.weather.now"));
  EXPECT_EQ(r.Data("ext.weather.now")->Type, ValueString);
  // After the prefix, a word that is "host" or begins with "host-", in any letter case, is refused
  // without asking the resolver. "ext.hosted.x" below passes, as its word merely starts with the
  // same letters.
  for (const char* hostOwned : {"ext.host.x", "ext.a.HOST", "ext.Host-Name.x", "ext.b.host-"}) {
    EXPECT_FALSE(r.Data(hostOwned)) << hostOwned;
  }
  EXPECT_TRUE(r.Data("ext.hosted.x"));
  EXPECT_FALSE(r.Data("Ext.weather"));  // the prefix is case-sensitive
  EXPECT_FALSE(r.Data("weather.now"));
  // The key ext.weather.now appears twice because it was looked up twice, so answers are not
  // remembered. The lookup made before the resolver was set is absent.
  EXPECT_THAT(asked, ElementsAre("ext.weather.now", "ext.weather.now", "ext.hosted.x"));

  // A null resolver takes the old one away, and ext. keys are unknown again.
  r.SetExternalData(nullptr);
  EXPECT_FALSE(r.Data("ext.weather.now"));

  ASSERT_TRUE(r.Widget("sonavel.player.playButton"));
  EXPECT_EQ(r.Widget("sonavel.player.playButton")->Capability, "playback.read");
  // Lookups are by kind: the ID exists, but as data.
  EXPECT_FALSE(r.Widget("volume.value"));
}

// Resolve returns the candidates and what they depend on, dependencies first, or the reason why
// that cannot be done.
TEST(RegistryTest, ResolveOrdersDependenciesFirst) {
  Registry r;
  Plugin ext = P("ext.weather", {{"sonavel.player", "^1.0.0"}});
  ext.BuiltIn = false;
  Plugin inactive = P("sonavel.off");
  inactive.Active = false;
  Plugin oldDep = P("sonavel.v2");
  oldDep.Version = "2.0.0";
  // Registration accepts missing, inactive, cyclic and version-mismatched dependencies. They
  // become errors only when Resolve reaches them, so one registry can serve every case below.
  ASSERT_THAT(
      r.Register({P("sonavel.player"),
                  P("sonavel.appearance",
                    {{"sonavel.player", ">=1.0.0 <2.0.0"}, {"sonavel.analysis", ""}}),
                  P("sonavel.analysis", {{"sonavel.player", ""}}), P("sonavel.catalog"), ext,
                  P("needs.ext", {{"ext.weather", ""}}), P("needs.off", {{"sonavel.off", ""}}),
                  inactive, oldDep, P("needs.v1", {{"sonavel.v2", "^1.0.0"}}),
                  P("needs.ghost", {{"no.such", ""}}), P("cycle.a", {{"cycle.b", ""}}),
                  P("cycle.b", {{"cycle.a", ""}})}),
      IsOk());

  auto order = r.Resolve({});
  ASSERT_THAT(order, IsOk());
  EXPECT_TRUE(order->empty());

  // The appearance plugin needs player and analysis, and analysis needs player, which fixes the
  // first three places. The catalog needs nothing and comes last although it is named first.
  order = r.Resolve({"sonavel.catalog", "sonavel.appearance"});
  ASSERT_THAT(order, IsOk());
  EXPECT_THAT(IDs(*order), ElementsAre("sonavel.player", "sonavel.analysis", "sonavel.appearance",
                                       "sonavel.catalog"));

  // An external plugin is started only when it is a candidate.
  order = r.Resolve({"needs.ext", "ext.weather"});
  ASSERT_THAT(order, IsOk());
  // The player was not a candidate either, but it is built in and so is pulled in.
  EXPECT_THAT(IDs(*order), ElementsAre("sonavel.player", "ext.weather", "needs.ext"));

  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  // The cycle is reported at cycle.a although cycle.b is passed first. An inactive plugin gives
  // the same message whether it is a candidate itself or a dependency of one.
  const std::vector<Case> cases = {
      {{"sonavel.catalog", "sonavel.catalog"}, R"(duplicate candidate plugin "sonavel.catalog")"},
      {{"cycle.b", "cycle.a"}, "dependency cycle at cycle.a"},
      {{"needs.ext"}, "external dependency ext.weather is not in the candidate set"},
      {{"needs.off"}, "dependency owner sonavel.off is inactive"},
      {{"sonavel.off"}, "dependency owner sonavel.off is inactive"},
      {{"needs.v1"}, "plugin needs.v1 requires sonavel.v2 ^1.0.0, found 2.0.0"},
      {{"needs.ghost"}, "plugin needs.ghost requires missing no.such"},
      {{"no.such"}, "missing dependency no.such"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(r.Resolve(c.candidates), ErrorHasText(c.want)) << c.want;
  }
}

// Also fixes which refusal wins when several would apply.
TEST(RegistryTest, ValidateUse) {
  Registry r;
  Plugin player = P("sonavel.player");
  player.Data = {{.ID = "playback.state", .Capability = "playback.read"}};
  player.Commands = {Cmd("playback.toggle", "playback.control")};
  // Its theme is not listed in uses either, so the inactive owner is reported ahead of the missing
  // declaration.
  Plugin off = P("sonavel.off");
  off.Active = false;
  off.Themes = {"sonavel.off.dark"};
  ASSERT_THAT(r.Register({player, off}), IsOk());

  // Declares the data but not playback.toggle. The package skin.a is never registered, and
  // ValidateUse accepts it all the same.
  Use uses{.Data = {"playback.state"}};
  struct Case {
    std::string package, id, capability;
    std::string want;  // empty: allowed
  };
  // The owner is excused from the uses entry but not from the capability: the fifth row fails with
  // playback.read because the command wants playback.control.
  const std::vector<Case> cases = {
      {"skin.a", "no.such", "", R"(unknown contribution "no.such")"},
      {"skin.a", "sonavel.off.dark", "",
       R"(contribution "sonavel.off.dark" has an inactive owner)"},
      {"skin.a", "playback.toggle", "",
       R"(contribution "playback.toggle" is not declared in uses)"},
      {"sonavel.player", "playback.toggle", "", ""},  // the owner needs no uses entry
      {"sonavel.player", "playback.toggle", "playback.read",
       R"(contribution "playback.toggle" requires capability "playback.control")"},
      {"skin.a", "playback.state", "", ""},  // an empty grant is not compared
      {"skin.a", "playback.state", "playback.read", ""},
      {"skin.a", "playback.state", "ui.compose",
       R"(contribution "playback.state" requires capability "playback.read")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package + " " + c.id + " " + c.capability);
    base::Result<void> got = r.ValidateUse(c.package, c.id, c.capability, uses);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorHasText(c.want));
    }
  }
}

// Readers look through epochs while a writer registers plugins and replaces hooks. Inconsistent
// views are counted and not asserted in the threads, so the verdict falls after the join.
TEST(RegistryTest, ReadersSeeWholeEpochs) {
  Registry r;
  constexpr int kPlugins = 40;
  constexpr int kCommands = 16;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> looks{0};

  auto reader = [&] {
    while (!done.load()) {
      // One epoch is held for the whole pass. Asking the registry anew for each lookup could mix
      // two states and count a tear that is none.
      std::shared_ptr<const internal::epoch> e = r.Current();
      for (int i = 0; i < kPlugins; ++i) {
        std::string id = "p" + std::to_string(i) + ".plugin";
        const Plugin* p = e->plugin(id);
        int found = 0;
        for (int j = 0; j < kCommands; ++j) {
          // With 16 commands for each plugin, found may end at 0 or 16; a value such as 7 would
          // mean a half-published plugin.
          found +=
              e->command("p" + std::to_string(i) + ".c" + std::to_string(j), nullptr) != nullptr;
        }
        // A plugin and all its commands appear together, and its hooks
        // are either the registered ones or a whole replacement.
        if ((p == nullptr) != (found == 0) || (found != 0 && found != kCommands)) ++torn;
        // The writer sets Start and Stop together or clears both, so seeing exactly one of them
        // means a mix of two states.
        if (p && (!p->Lifecycle.Start) != (!p->Lifecycle.Stop)) ++torn;
      }
      // Counts finished passes, which the main thread waits for before it stops the readers.
      ++looks;
    }
  };
  std::vector<std::thread> readers;
  // The readers start before the first registration, so they can also meet the empty registry.
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  HookFunc hook = [](const base::Context&) { return base::Ok(); };
  for (int i = 0; i < kPlugins; ++i) {
    Plugin p = P("p" + std::to_string(i) + ".plugin");
    for (int j = 0; j < kCommands; ++j) {
      p.Commands.push_back(Cmd("p" + std::to_string(i) + ".c" + std::to_string(j)));
    }
    ASSERT_THAT(r.Register({p}), IsOk());
    // Each plugin goes from no hooks to both and back to none, which gives three published changes
    // for each of the 40 plugins.
    ASSERT_THAT(r.SetLifecycle(p.ID, {.Start = hook, .Stop = hook}), IsOk());
    ASSERT_THAT(r.SetLifecycle(p.ID, {}), IsOk());
  }
  while (looks.load() < 8) std::this_thread::yield();
  // Set only after at least eight full passes, so a torn count of zero cannot come from readers
  // that never ran.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last command of the last plugin, with both counts starting at zero: 40 plugins end at p39
  // and 16 commands at c15.
  EXPECT_TRUE(r.Command("p39.c15"));
}

}  // namespace
}  // namespace sonavel::pluginhost
