// The role host through the shared pool of the real plugin host program,
// with the modules the program ships.
#include "shell/rolehost/rolehost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/queue.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;

// Waits until `cond` holds. The role host offers no event for a process
// becoming ready, so this looks again after each short pause; the guard
// only turns a hang into a failure.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Faults {
  std::function<void(diag::Event)> sink() {
    return [this](diag::Event e) {
      // Only the hosts' own faults: the router and supervisor log their
      // own, for example a turn cancelled by the stop.
      if (e.Ev != "error" || e.Attr("component") != std::optional<diag::AttrValue>("plugin.shell"))
        return;
      auto k = e.Attr("kind");
      if (k && std::holds_alternative<std::string>(*k)) {
        base::Ignore(q.TryPush(std::get<std::string>(*k)));
      }
    };
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto k = q.TryPop()) out.push_back(*k);
    return out;
  }
  base::Queue<std::string> q{4096};
};

TEST(RoleHost, LazyCallsFallBackFirstThenReachTheModules) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Faults faults;
  auto roles = NewRoleHost(
      {.HelperPath = SONAVEL_PLUGIN_HOST, .Emit = faults.sink(), .Pool = pool, .Lazy = true});
  auto titles = roles->Normalizer();
  auto before = roles->grantOf("title-normalizer");
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->ContentDigest, "");
  roles->startAll();
  auto after = roles->grantOf("artwork");
  ASSERT_TRUE(after && *after);
  EXPECT_THAT((*after)->ContentDigest, ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
  EXPECT_EQ((*after)->EndpointIDs, (std::vector<std::string>{"itunes-search", "itunes-lookup",
                                                             "mb-recording", "proxy-match"}));
  EXPECT_FALSE(roles->Live("title-normalizer"));
  EXPECT_EQ(pool->Pid(), 0) << "a lazy host starts no process by itself";

  // The first call finds no process: the parser answers and the process starts.
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
  EXPECT_EQ(roles->Handled("title-normalizer"), 0u);
  ASSERT_TRUE(eventually([&] { return roles->Live("title-normalizer"); }));

  // The next call is the module's.
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
  EXPECT_EQ(roles->Handled("title-normalizer"), 1u);

  // A killed host process: the role is not live, and the parser answers.
  const pid_t pid = pool->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !roles->Live("title-normalizer"); }));
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Title, "One More Time");
  EXPECT_EQ(roles->Handled("title-normalizer"), 1u);
  EXPECT_FALSE(roles->Quarantined("title-normalizer"));

  auto done = roles->stopAsync();
  EXPECT_EQ(roles->stopAsync(), done);
  done->wait();
  EXPECT_FALSE(roles->Live("title-normalizer"));
  EXPECT_THAT(faults.drain(), ::testing::Not(::testing::Contains("role-launch")));
  pool->Close();
}

// The first title can come before the roles are launched (right after the
// program starts): the parser answers it, and the launch starts the process.
TEST(RoleHost, ACallBeforeTheLaunchStartsTheProcessAtTheLaunch) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Faults faults;
  auto roles = NewRoleHost(
      {.HelperPath = SONAVEL_PLUGIN_HOST, .Emit = faults.sink(), .Pool = pool, .Lazy = true});
  auto titles = roles->Normalizer();
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
  roles->startAll();
  ASSERT_TRUE(eventually([&] { return roles->Live("title-normalizer"); }));
  EXPECT_EQ(titles->Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
  EXPECT_EQ(roles->Handled("title-normalizer"), 1u);
  roles->stopAsync()->wait();
  pool->Close();
}

TEST(RoleHost, UnknownRolesAndDefaultLimits) {
  auto roles = NewRoleHost({.HelperPath = SONAVEL_PLUGIN_HOST});
  EXPECT_FALSE(roles->Live("visualizer"));
  EXPECT_FALSE(roles->Quarantined("visualizer"));
  EXPECT_EQ(roles->Handled("visualizer"), 0u);
  const pluginsupervisor::Limits want{.Start = 2s,
                                      .Compile = 10s,
                                      .Init = 2s,
                                      .Turn = 250ms,
                                      .KillGrace = 100ms,
                                      .StopGrace = 200ms};
  EXPECT_EQ(roles->limits(), want);
  roles->stopAsync()->wait();
  // After the stop nothing launches.
  roles->startAll();
  auto g = roles->grantOf("artwork");
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->ContentDigest, "");
}

// Not lazy, dedicated processes: a host program that cannot run makes every
// start fail, and the supervisor's third failure quarantines each role once.
TEST(RoleHost, ARoleThatKeepsFailingIsQuarantinedOnce) {
  base::FakeClock clock;
  Faults faults;
  auto roles = NewRoleHost({.HelperPath = "/bin/false", .Clock = &clock, .Emit = faults.sink()});
  roles->startAll();
  std::vector<std::string> seen;
  int quarantines = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& k : faults.drain()) {
      if (k == "role-quarantine") ++quarantines;
      seen.push_back(k);
    }
    clock.Advance(10s);
    return roles->Quarantined("artwork") && roles->Quarantined("title-normalizer");
  }));
  for (int i = 0; i < 5; ++i) clock.Advance(10s);
  roles->stopAsync()->wait();
  for (auto& k : faults.drain()) {
    if (k == "role-quarantine") ++quarantines;
  }
  EXPECT_EQ(quarantines, 2) << ::testing::PrintToString(seen);
  EXPECT_FALSE(roles->Live("artwork"));
}

}  // namespace
}  // namespace sonavel::shell
