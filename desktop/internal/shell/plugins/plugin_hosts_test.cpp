// The plugin engine starts the runtime hosts with the built-in plugins and
// stops them within the quit's deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/exthost/host.h"
#include "shell/fakes_test.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

// No event tells that a host's start task got to a run; this looks again
// after short pauses, the guard only ends a hang.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PluginHostsTest, StartWithThePluginsAndStopWithinTheQuitDeadline) {
  testutil::Env env;
  auto b = testutil::PackageBuilder();
  env.Install(b);
  const Principal p{b.Key.ID, b.Manifest["id"].get<std::string>()};
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  auto ext = NewExternalHost(
      *env.pm,
      {.HelperPath = SONAVEL_PLUGIN_HOST, .Emit = [](diag::Event) {}, .Pool = pool, .Lazy = true});
  ASSERT_TRUE(ext);
  auto roles = NewRoleHost(
      {.HelperPath = SONAVEL_PLUGIN_HOST, .Emit = [](diag::Event) {}, .Pool = pool, .Lazy = true});
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({testfakes::St("a", "Alpha")}, player);
  auto facade = NewCommandFacade(*app, "registry");
  ASSERT_THAT(facade, IsOk());
  // The hosts come through the shell's options.
  auto shell = New(*app, {WithCommands(*facade), WithExternalHost(*ext), WithRoleHost(roles)});
  PluginEngine pe(*shell, *app, {});

  EXPECT_EQ((*ext)->State(p), static_cast<int>(pluginsupervisor::State::kStopped));
  pe.startPlugins();
  // The reconciliation ran: the lazy run exists without a process.
  ASSERT_TRUE(eventually(
      [&] { return (*ext)->State(p) == static_cast<int>(pluginsupervisor::State::kIdle); }));
  // The roles started: a title asks the normaliser, whose process starts.
  auto titles = roles->Normalizer();
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
  // A title asked before the role's run was launched demands nothing, so
  // the next titles ask again, as the stream's later titles do.
  ASSERT_TRUE(eventually([&] {
    (void)titles->Normalize("Daft Punk - One More Time", "");
    return roles->Live("title-normalizer");
  }));

  pe.stopPlugins();
  EXPECT_TRUE((*ext)->stopAsync()->closed());
  EXPECT_TRUE(roles->stopAsync()->closed());
  EXPECT_EQ((*ext)->State(p), static_cast<int>(pluginsupervisor::State::kStopped));
  EXPECT_FALSE(roles->Live("title-normalizer"));
  pool->Close();
}

}  // namespace
}  // namespace sonavel::shell
