/*
 * Checks the descriptor's ids and key types, then follows the two keys from false to true and back
 * while a real registry and supervisor drive the plugin. The same descriptor is registered and
 * started, so its id has to match the one the lifecycle hooks are attached to.
 */
#include "plugins/diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "testing/matchers.h"

namespace sonavel::plugins::diagnostics {
namespace {

using ::sonavel::testing::IsOk;

// The size test comes first, so a surplus key fails as well as a wrong value.
bool Both(Plugin& p, bool want) {
  pluginhost::ValueMap v = p.Values();
  return v.size() == 2 && v.at("diagnostics.privacySection") == pluginhost::BoolValue(want) &&
         v.at("diagnostics.systemCheckCard") == pluginhost::BoolValue(want);
}

TEST(DiagnosticsTest, KeysFollowTheLifecycle) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.diagnostics");
  ASSERT_EQ(d.Data.size(), 2u);
  EXPECT_EQ(d.Data[0].ID, "diagnostics.privacySection");
  EXPECT_EQ(d.Data[1].ID, "diagnostics.systemCheckCard");
  for (const auto& k : d.Data) {
    EXPECT_EQ(k.Type, pluginhost::ValueBool);
    EXPECT_EQ(k.Capability, "");
    EXPECT_FALSE(k.GenerationScoped);
  }
  ASSERT_EQ(d.Widgets.size(), 2u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.diagnostics.privacy");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.diagnostics.systemCheck");

  // Started and stopped by the supervisor with the hooks the adapter installs.
  Plugin diag;
  // Checked before the start too, which shows that the later true comes from the supervisor
  // calling the Start hook.
  EXPECT_TRUE(Both(diag, false));
  pluginhost::Registry registry;
  d.Bundled = true;
  ASSERT_THAT(registry.Register({d}), IsOk());
  ASSERT_THAT(registry.SetLifecycle("sonavel.diagnostics", diag.Lifecycle()), IsOk());
  pluginhost::CommandRouter router(registry);
  pluginhost::Supervisor sup(registry, router);
  ASSERT_THAT(sup.Start(base::Context::Background(), {"sonavel.diagnostics"}), IsOk());
  EXPECT_TRUE(Both(diag, true));
  ASSERT_THAT(sup.Stop(base::Context::Background()), IsOk());
  EXPECT_TRUE(Both(diag, false));
}

}  // namespace
}  // namespace sonavel::plugins::diagnostics
