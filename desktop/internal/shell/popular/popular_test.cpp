// The popular source switch with a scripted runner and a scripted built-in
// plugin, over the real composition adapter.
#include "shell/popular/popular.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::testing::IsEmpty;

// Counts the calls and answers with a header of its own, so a test can read from the data which
// provider served.
struct scriptedBuiltIn : builtInDiscover {
  int refreshes = 0, settings = 0, starts = 0;
  void Refresh() override { ++refreshes; }
  base::Result<void> SetLocale(std::string_view, std::string_view) override { return {}; }
  void SettingsChanged() override { ++settings; }
  pluginhost::ValueMap Values() override {
    return {{"popular.header", pluginhost::StringValue("built-in")}};
  }
  base::Result<void> Start(const base::Context&) override {
    ++starts;
    return {};
  }
  base::Result<void> Stop(const base::Context&) override {
    ++stops;
    return {};
  }
  int stops = 0;
};

struct scriptedRunner : wasmDiscover {
  // Clearing this only changes what Active reports. The failover callback does not follow by
  // itself; a test calls it by hand.
  bool active = true;
  int settings = 0;
  void Refresh() override {}
  base::Result<void> SetLocale(std::string_view, std::string_view) override { return {}; }
  void SettingsChanged() override { ++settings; }
  pluginhost::ValueMap Values() override {
    return {{"popular.header", pluginhost::StringValue("wasm")}};
  }
  bool Active() override { return active; }
};

// Builds a PopularWiring whose callbacks count or record their calls, over a real adapter. The
// callbacks hold this, so a Rig has to stay where it was made.
struct Rig {
  explicit Rig(bool registry = true, bool withDiscover = true, bool wasmCfg = true)
      : core(skin::skintest::Core::New()) {
    // Without it builtIn stays null, and so does the Discover entry of the configuration.
    if (withDiscover) builtIn = std::make_shared<scriptedBuiltIn>();
    pw = std::make_unique<PopularWiring>(PopularConfig{
        .Discover = builtIn,
        .RegistryRoute = [registry] { return registry; },
        .Adapter = [this] { return &core->Adapter(); },
        .WasmConfigured = wasmCfg,
        .NewWasm =
            [this](std::function<void()> failover) -> base::Result<std::shared_ptr<wasmDiscover>> {
          // Counted before the failure check, so made tells how often the factory was asked, not
          // how many runners came out.
          ++made;
          this->failover = std::move(failover);
          // Read at call time, so a test can set failNew after the Rig is built.
          if (failNew) return base::Error::New("bad config");
          return std::shared_ptr<wasmDiscover>(runner);
        },
        .Emit = [this](diag::Event e) { events.push_back(std::move(e)); },
        .Refresh = [this] { ++refreshed; },
        .Wake = [this] { ++woken; },
        .BlockFrom =
            [](const pluginhost::Snapshot& s, const app::Model&) {
              app::PopularBlock b;
              // Copies the header into Source, which shows that the block came from the adapter's
              // snapshot and not from the model.
              if (auto v = s.Value("popular.header")) b.Source = v->String;
              return b;
            }});
  }
  // Reads through the adapter, and so through the installed switch, instead of asking the wiring.
  // A missing value reads as an empty string.
  std::string header() {
    auto v = core->Adapter().Snapshot().Value("popular.header");
    return v ? v->String : "";
  }
  std::unique_ptr<skin::skintest::Core> core;
  std::shared_ptr<scriptedBuiltIn> builtIn;
  std::shared_ptr<scriptedRunner> runner = std::make_shared<scriptedRunner>();
  std::unique_ptr<PopularWiring> pw;
  std::function<void()> failover;
  std::function<void()> settingsHook;
  std::vector<diag::Event> events;
  bool failNew = false;
  int made = 0, refreshed = 0, woken = 0;
};

// Follows one wiring through its whole course: built-in plugin, runner, failover, built-in plugin
// again. The adapter is wired only once, so each change of header comes from the switch.
TEST(PopularSwitchTest, ValuesFollowTheActiveSource) {
  Rig r;
  r.pw->wireDiscover(r.core->Adapter(), [&](std::function<void()> f) { r.settingsHook = f; });
  ASSERT_TRUE(r.settingsHook);
  EXPECT_EQ(r.header(), "built-in");
  r.pw->prepareWasm();
  r.pw->prepareWasm();
  EXPECT_EQ(r.made, 1) << "a second prepareWasm makes no second runner";
  EXPECT_EQ(r.header(), "wasm");
  // The hook looks up the provider when it is called, so it reaches the runner although it was
  // installed before the runner existed.
  r.settingsHook();
  EXPECT_EQ(r.runner->settings, 1);
  EXPECT_EQ(r.builtIn->settings, 0);

  // The runner gives up: the built-in plugin starts once and serves.
  r.runner->active = false;
  r.failover();
  EXPECT_EQ(r.builtIn->starts, 1);
  EXPECT_EQ(r.refreshed, 1);
  EXPECT_EQ(r.woken, 1);
  EXPECT_EQ(r.header(), "built-in");
  r.settingsHook();
  EXPECT_EQ(r.builtIn->settings, 1);
  EXPECT_EQ(r.pw->popularBlock({}).Source, "built-in");
}

// Calls the registered Start three times: with no runner, with an active one and with an inactive
// one. The start count goes 1, 1, 2, since the hook decides anew at each call.
TEST(PopularSwitchTest, DiscoverHooksSkipTheStartWhileTheRunnerServes) {
  Rig r;
  ASSERT_THAT(r.pw->discoverHooks(r.core->Adapter()), ::sonavel::testing::IsOk());
  auto plugin = r.core->Registry().Plugin("sonavel.discover");
  ASSERT_TRUE(plugin && plugin->Lifecycle.Start && plugin->Lifecycle.Stop);
  const base::Context bg = base::Context::Background();
  ASSERT_THAT(plugin->Lifecycle.Start(bg), ::sonavel::testing::IsOk());
  EXPECT_EQ(r.builtIn->starts, 1) << "no runner yet";
  r.pw->prepareWasm();
  ASSERT_THAT(plugin->Lifecycle.Start(bg), ::sonavel::testing::IsOk());
  EXPECT_EQ(r.builtIn->starts, 1) << "the active runner serves";
  r.runner->active = false;
  ASSERT_THAT(plugin->Lifecycle.Start(bg), ::sonavel::testing::IsOk());
  EXPECT_EQ(r.builtIn->starts, 2);
  ASSERT_THAT(plugin->Lifecycle.Stop(bg), ::sonavel::testing::IsOk());
  EXPECT_EQ(r.builtIn->stops, 1);
}

// With the route off, the plugin and the WASM configuration are both present and still unused.
TEST(PopularSwitchTest, TheLegacyRouteWiresNothing) {
  Rig r(/*registry=*/false);
  r.pw->wireDiscover(r.core->Adapter(), [&](std::function<void()> f) { r.settingsHook = f; });
  EXPECT_FALSE(r.settingsHook);
  EXPECT_EQ(r.header(), "");
  r.pw->prepareWasm();
  // The factory is not even asked, because prepareWasm requires a usable built-in plugin first.
  EXPECT_EQ(r.made, 0);
  EXPECT_EQ(r.pw->popular(), nullptr);
  EXPECT_FALSE(r.pw->popularSnapshot());
  app::Model m;
  m.Popular.Source = "app";
  // With no snapshot source, the model's block comes back unchanged.
  EXPECT_EQ(r.pw->popularBlock(m).Source, "app");
}

// The runner depends on the built-in plugin, its fallback, so a WASM configuration alone creates
// nothing.
TEST(PopularSwitchTest, NoRunnerWithoutTheBuiltInPlugin) {
  Rig r(/*registry=*/true, /*withDiscover=*/false);
  r.pw->prepareWasm();
  EXPECT_EQ(r.made, 0);
  EXPECT_EQ(r.pw->popular(), nullptr);
  r.pw->popularSettingsChanged();  // goes nowhere
}

TEST(PopularSwitchTest, ARunnerThatCannotBeMadeCostsOneEvent) {
  Rig r;
  r.failNew = true;
  r.pw->prepareWasm();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Ev, "error");
  EXPECT_EQ(r.events[0].Code, "internal");
  EXPECT_EQ(r.pw->wasm(), nullptr);
  // After the failure the built-in plugin is still the provider, so the cost is the event and no
  // lost service.
  EXPECT_EQ(r.pw->popular(), r.builtIn.get());
}

}  // namespace
}  // namespace sonavel::shell
