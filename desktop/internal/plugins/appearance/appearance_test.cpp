/*
 * Runs the descriptor's commands through a real registry and router against a host that records
 * its calls as text. Fixture wires these together; its `wired` switch and the descriptor's hooks
 * are the two ways to take the host away. Tests compare the recorded list as a whole, so a call
 * that should have been refused but reached the host shows up as an extra entry.
 */
#include "plugins/appearance/appearance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "testing/matchers.h"

namespace sonavel::plugins::appearance {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// One list for all three methods keeps the order of calls across them.
class RecordingHost final : public Host {
 public:
  std::vector<std::string> calls;
  void CloseWindow(std::string_view w) override { calls.push_back("close " + std::string(w)); }
  void OpenWindow(std::string_view w) override { calls.push_back("open " + std::string(w)); }
  void SetOwnSetting(std::string_view owner, std::string_view key,
                     const pluginhost::Value& v) override {
    // The type number is recorded beside the text, so a value that arrived with the right text but
    // another type is noticed.
    calls.push_back("set " + std::string(owner) + " " + std::string(key) + "=" + v.String + " (" +
                    std::to_string(v.Type) + ")");
  }
};

// The host lambda captures `this`, so a Fixture must stay where it was built. Members are
// initialized in declaration order: the registry has to precede the router built from it.
struct Fixture {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  bool wired = true;
  pluginhost::Plugin descriptor =
      Descriptor([this]() -> std::shared_ptr<Host> { return wired ? host : nullptr; });
  pluginhost::Registry registry;
  pluginhost::CommandRouter router{registry};
  pluginhost::Caller skinA{.PackageID = "skin.a",
                           .Capabilities = {"windows.open", "settings.own"},
                           .Use = {.Commands = {"window.open", "window.close", "settings.setOwn"}}};
  Fixture() {
    // Registers a copy of `descriptor`. Tests still control it through the member's hooks, because
    // both copies share the stopped flag.
    EXPECT_THAT(registry.Register({descriptor,
                                   {.ID = "skin.a", .Version = "1.0.0", .Active = true},
                                   {.ID = "skin.b", .Version = "1.0.0", .Active = true}}),
                IsOk());
  }
  pluginhost::Result Call(const pluginhost::Caller& c, std::string_view cmd,
                          pluginhost::ValueMap args) {
    return router.Invoke(base::Context::Background(), c, cmd, args, 0);
  }
};

TEST(AppearanceTest, Descriptor) {
  // An empty host function is enough here, as building the descriptor does not call it.
  pluginhost::Plugin d = Descriptor({});
  EXPECT_EQ(d.ID, "sonavel.appearance");
  EXPECT_EQ(d.Version, "1.0.0");
  ASSERT_EQ(d.Commands.size(), 3u);
  EXPECT_EQ(d.Commands[0].ID, "window.open");
  EXPECT_EQ(d.Commands[0].Capability, "windows.open");
  EXPECT_EQ(d.Commands[1].ID, "window.close");
  EXPECT_EQ(d.Commands[2].ID, "settings.setOwn");
  EXPECT_EQ(d.Commands[2].Capability, "settings.own");
  for (const auto& c : d.Commands) {
    EXPECT_FALSE(c.Asynchronous || c.Debounced || c.GenerationRequired || c.Available);
  }
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.appearance.currentPanel");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.appearance.packageManager");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.appearance.layoutEditor");
  EXPECT_EQ(d.Widgets[2].Role, "group");
  // Ready is left unset on purpose of the check: this plugin has only the two hooks that write its
  // flag.
  EXPECT_TRUE(d.Lifecycle.Start && d.Lifecycle.Stop && !d.Lifecycle.Ready);
}

TEST(AppearanceTest, CommandsReachTheHost) {
  Fixture f;
  EXPECT_THAT(
      f.Call(f.skinA, "window.open", {{"window", pluginhost::StringValue("sonavel.settings")}}).Err,
      IsOk());
  EXPECT_THAT(
      f.Call(f.skinA, "window.close", {{"window", pluginhost::StringValue("sonavel.settings")}})
          .Err,
      IsOk());
  // Stored under the invoking package, whatever key it names.
  pluginhost::Caller skinB = f.skinA;
  // Only the identity changes; capabilities and permitted commands stay those of skin.a, so the
  // owner recorded below can come only from PackageID.
  skinB.PackageID = "skin.b";
  EXPECT_THAT(f.Call(skinB, "settings.setOwn",
                     {{"key", pluginhost::StringValue("skin.a.theme")},
                      {"value", pluginhost::StationRefValue("{}")}})
                  .Err,
              IsOk());
  // In the last entry the owner is skin.b although the key begins with "skin.a", and the (5) is
  // the type of the station reference, passed on unchanged.
  EXPECT_THAT(f.host->calls, ElementsAre("open sonavel.settings", "close sonavel.settings",
                                         "set skin.b skin.a.theme={} (5)"));

  // One argument declaration: without "window" the router refuses first.
  pluginhost::Result r = f.Call(f.skinA, "window.close", {});
  EXPECT_EQ(r.Err.Text(), "invalid-arguments: window.close: missing argument window");
  // Still the three calls from above: the refused command did not reach the host.
  EXPECT_EQ(f.host->calls.size(), 3u);
}

TEST(AppearanceTest, NoHostWhileStoppedOrUnwired) {
  Fixture f;
  pluginhost::ValueMap args{{"window", pluginhost::StringValue("x.y")}};
  // Stops the fixture's own descriptor, while the router runs the registered copy; the refusals
  // below depend on the flag being shared.
  ASSERT_THAT(f.descriptor.Lifecycle.Stop(base::Context::Background()), IsOk());
  for (const char* cmd : {"window.open", "window.close"}) {
    EXPECT_THAT(f.Call(f.skinA, cmd, args).Err, ErrorHasText("appearance host unavailable"));
  }
  // Both arguments are present, so the refusal comes from the host lookup and not from the
  // argument check.
  EXPECT_THAT(
      f.Call(f.skinA, "settings.setOwn",
             {{"key", pluginhost::StringValue("k")}, {"value", pluginhost::StringValue("v")}})
          .Err,
      ErrorHasText("appearance host unavailable"));
  ASSERT_THAT(f.descriptor.Lifecycle.Start(base::Context::Background()), IsOk());
  EXPECT_THAT(f.Call(f.skinA, "window.open", args).Err, IsOk());
  // The plugin is running again, so this covers the other cause: a host function that returns
  // null.
  f.wired = false;
  EXPECT_THAT(f.Call(f.skinA, "window.open", args).Err,
              ErrorHasText("appearance host unavailable"));
  // Of the five commands so far, only the one between Start and the unwiring got through.
  EXPECT_THAT(f.host->calls, ElementsAre("open x.y"));

  // Each descriptor has its own stopped flag.
  pluginhost::Plugin other = Descriptor({});
  // Stopping this second descriptor must leave the fixture's commands working; a flag shared by
  // all descriptors would make the last call fail.
  ASSERT_THAT(other.Lifecycle.Stop(base::Context::Background()), IsOk());
  f.wired = true;
  EXPECT_THAT(f.Call(f.skinA, "window.open", args).Err, IsOk());
}

}  // namespace
}  // namespace sonavel::plugins::appearance
