// Start-up's plugin steps over real folders, a real library partition and
// the real plugin manager: where the plugin host is found, the idle time,
// the pool, the manager's options and the discover options by route.
#include "plugin_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "app/fakes_test.h"
#include "base/encoding.h"
#include "library/partition.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A name that is not in the map reads as an empty string, so the code under test cannot tell an
// unset variable from an empty one.
getenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(PluginIdle, AcceptsOnlyThirtySecondsToADay) {
  struct Case {
    std::string value;
    base::Duration want;
  };
  // The 5min results cover two paths. "0", "-1m", "29s" and "25h" parse but lie out of range; "5",
  // "10 minutes" and "2d" fail on the unit. "999999999h" is about 3.6e21 ns, above the parser's
  // 1e20 limit, so it is refused before the conversion to an integer.
  const Case cases[] = {
      {"", 5min},      {"30s", 30s},         {"24h", 24h},  {" 90s ", 90s},       {"1h30m", 90min},
      {"1.5h", 90min}, {"29s", 5min},        {"25h", 5min}, {"0", 5min},          {"-1m", 5min},
      {"5", 5min},     {"10 minutes", 5min}, {"2d", 5min},  {"999999999h", 5min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(pluginIdle(envOf({{"SONAVEL_PLUGIN_IDLE", c.value}})), c.want);
  }
}

// Lays out bin and libexec/sonavel side by side, as resourceDirOf expects of an installed program.
// Neither folder holds a plugin host until a test calls host().
class HostDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    exeDir_ = dir_.MakeDir("bin");
    resDir_ = dir_.MakeDir("libexec/sonavel");
  }
  // One byte of content is enough, because the lookup asks only whether the path is a regular
  // file.
  void host(const fs::path& d) {
    dir_.Write(fs::relative(d / kPluginHostName, dir_.Path()).string(), "x");
  }
  std::vector<fs::path> dirs() { return {exeDir_, resDir_}; }

  testing::TempDir dir_;
  fs::path exeDir_, resDir_;
};

TEST_F(HostDirs, TheProgramsFolderThenTheResourcesFolder) {
  // The executable is never written: the folders are derived from its path alone.
  fs::path exe = exeDir_ / "sonavel";
  EXPECT_THAT(wasmHelperDirs(exe, resourceDirOf(exe)), ElementsAre(exeDir_, resDir_));
  EXPECT_THAT(wasmHelperDirs(exe, {}), ElementsAre(exeDir_));
  // An empty path and, below, an error both count as no resources folder, just like the missing
  // function above.
  EXPECT_THAT(wasmHelperDirs(exe, [] { return base::Result<fs::path>(fs::path()); }),
              ElementsAre(exeDir_));
  EXPECT_THAT(
      wasmHelperDirs(
          exe,
          [] { return base::Result<fs::path>(std::unexpected(base::Error::New("no resources"))); }),
      ElementsAre(exeDir_));
}

// The steps build on each other: each one changes the folders that the next lookup sees, so their
// order matters.
TEST_F(HostDirs, FindsTheFirstRegularFileUnlessTurnedOff) {
  auto none = envOf({});
  EXPECT_EQ(wasmRuntimeEnabled(none, true, true, dirs()), std::nullopt);
  host(resDir_);
  // The program's folder is still empty here, so the search has to go on to the second folder.
  EXPECT_EQ(wasmRuntimeEnabled(none, true, true, dirs()), (resDir_ / kPluginHostName).string());
  // A folder of that name beside the program is skipped.
  fs::create_directory(exeDir_ / kPluginHostName);
  EXPECT_EQ(wasmRuntimeEnabled(none, true, true, dirs()), (resDir_ / kPluginHostName).string());
  // The folder must go first, since host() writes a file at the same path.
  fs::remove(exeDir_ / kPluginHostName);
  host(exeDir_);
  // Both folders hold a host now, so this shows that the earlier one wins and that a leading empty
  // path is passed over.
  EXPECT_EQ(wasmRuntimeEnabled(none, true, true, {fs::path(), exeDir_, resDir_}),
            (exeDir_ / kPluginHostName).string());
  // A link to the program counts.
  fs::path linked = dir_.MakeDir("linked");
  fs::create_symlink(exeDir_ / kPluginHostName, linked / kPluginHostName);
  // The answer is the link's own path, not the path of the file it points to.
  EXPECT_EQ(wasmRuntimeEnabled(none, true, true, {linked}), (linked / kPluginHostName).string());

  // Both folders still hold a host, so from here on an empty answer can come only from the flags
  // or the variable.
  EXPECT_EQ(wasmRuntimeEnabled(none, false, true, dirs()), std::nullopt);
  EXPECT_EQ(wasmRuntimeEnabled(none, true, false, dirs()), std::nullopt);
  for (const char* off : {"inproc", " InProc ", "INPROC\n"}) {
    SCOPED_TRACE(off);
    auto env = envOf({{"SONAVEL_PLUGIN_RUNTIME", off}});
    EXPECT_EQ(wasmRuntimeEnabled(env, true, true, dirs()), std::nullopt);
    // The pool and the pin go through the same lookup, so the variable turns them off too.
    EXPECT_EQ(newSharedRuntime(env, dirs()), nullptr);
    EXPECT_EQ(pinHelper(env, dirs()).path, "");
  }
  // Only the exact word turns the host off; another spelling leaves the lookup running.
  EXPECT_NE(wasmRuntimeEnabled(envOf({{"SONAVEL_PLUGIN_RUNTIME", "in-proc"}}), true, true, dirs()),
            std::nullopt);
}

TEST_F(HostDirs, PinsAndPoolsTheFoundHost) {
  auto env = envOf({{"SONAVEL_PLUGIN_IDLE", "45s"}});
  EXPECT_EQ(newSharedRuntime(env, dirs()), nullptr);
  pinnedHelper none = pinHelper(env, dirs());
  EXPECT_EQ(none.path, "");
  // Finding no host is not an error, so the caller has nothing to report.
  EXPECT_FALSE(none.err);
  EXPECT_EQ(newRoleHost(nullptr, {}), nullptr);

  host(exeDir_);
  pinnedHelper pin = pinHelper(env, dirs());
  EXPECT_EQ(pin.path, (exeDir_ / kPluginHostName).string());
  EXPECT_FALSE(pin.err) << pin.err.Text();
  auto rt = newSharedRuntime(env, dirs());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->helper, pin.path);
  // 45s lies inside the accepted range, so it is used instead of the 5 minute default.
  EXPECT_EQ(rt->idle, 45s);
  ASSERT_NE(rt->pool, nullptr);
  EXPECT_EQ(rt->pool->Pid(), 0) << "no process before a host needs one";
  EXPECT_NE(newRoleHost(rt.get(), {}), nullptr);
  rt->close();
  // A default-made runtime has no pool, and closing it must do nothing.
  sharedRuntime{}.close();
}

TEST(PluginManagerOptions, NeedsAStoreAndAFolder) {
  testing::TempDir dir;
  auto store = library::OpenGuestPartition(dir / "partitions");
  ASSERT_THAT(store, ::sonavel::testing::IsOk());
  // Each of these two calls leaves out one of the required inputs, and either gap alone gives no
  // options.
  EXPECT_TRUE(pluginManagerOptions({.Dir = dir / "plugins"}).Options.empty());
  EXPECT_TRUE(pluginManagerOptions({.Store = store->get()}).Options.empty());

  // No plugin host: the manager alone.
  pluginManagerWired m =
      pluginManagerOptions({.Store = store->get(), .Dir = dir / "plugins", .Version = "1.0.0"});
  ASSERT_NE(m.Manager, nullptr);
  EXPECT_EQ(m.External, nullptr);
  ASSERT_EQ(m.Options.size(), 1u);
  auto a = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  auto sh = shell::New(*a, m.Options);
  // The shell must hold the very manager that m owns, which is why m has to outlive it.
  EXPECT_EQ(sh->pluginMgr, &m.Manager->Manager());
  EXPECT_EQ(sh->extHost, nullptr);

  // With a plugin host: the manager and its external host.
  pluginManagerWired both = pluginManagerOptions(
      {.Store = store->get(), .Dir = dir / "plugins", .Version = "1.0.0", .Helper = "/bin/false"});
  // The helper only has to be non-empty for this step: pluginManagerOptions takes the path as
  // given and does not search for it.
  ASSERT_NE(both.External, nullptr);
  ASSERT_EQ(both.Options.size(), 2u);
  auto sh2 = shell::New(*a, both.Options);
  EXPECT_EQ(sh2->extHost, both.External);
  // Waits until the external host has stopped, before the manager and store it works on go out of
  // scope.
  both.External->stopAsync()->wait();
}

TEST(PluginManagerOptions, AManagerThatCannotOpenIsAFault) {
  testing::TempDir dir;
  auto store = library::OpenGuestPartition(dir / "partitions");
  ASSERT_THAT(store, ::sonavel::testing::IsOk());
  // A 31-byte key among the trusted publishers.
  dir.Write("plugins/publishers.json",
            R"({"keys":[")" + base::Base64Encode(std::string(31, 'k')) + R"("]})");
  std::vector<diag::Event> faults;
  pluginManagerWired m =
      pluginManagerOptions({.Store = store->get(),
                            .Dir = dir / "plugins",
                            .Version = "1.0.0",
                            .Helper = "/bin/false",
                            .Emit = [&](diag::Event e) { faults.push_back(std::move(e)); }});
  EXPECT_EQ(m.Manager, nullptr);
  EXPECT_EQ(m.External, nullptr);
  EXPECT_TRUE(m.Options.empty());
  // The plugin folder exists here, so the recovery pass runs first. A single fault shows that it
  // reported nothing and that no external host was tried after the manager failed to open.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].Ev, "error");
  EXPECT_EQ(faults[0].Attr("component"), std::optional<diag::AttrValue>("pluginmanager"));
  EXPECT_EQ(faults[0].Code, "internal");
}

TEST(DiscoverOptions, FollowTheCommandRoute) {
  testing::TempDir dir;
  fs::path bin = dir.MakeDir("bin");
  dir.Write("bin/sonavel-plugin-host", "x");
  auto store = library::OpenGuestPartition(dir / "partitions");
  ASSERT_THAT(store, ::sonavel::testing::IsOk());
  auto a = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  for (const char* route : {"legacy", "registry"}) {
    SCOPED_TRACE(route);
    const bool registry = std::string_view(route) == "registry";
    auto facade = shell::NewCommandFacade(*a, route);
    ASSERT_THAT(facade, ::sonavel::testing::IsOk());
    // Empty sources are enough, since only the facade's route decides whether a plugin comes back.
    EXPECT_EQ(discoverOption(*a, **facade, {}) != nullptr, registry);
    wasmDiscoverInputs in{.Getenv = envOf({}),
                          .Facade = facade->get(),
                          .Dirs = {bin},
                          .Store = store->get(),
                          .PluginDir = dir / "plugins"};
    // The inputs are passed by value, so the call works on a copy and the same struct can be
    // changed and used again below.
    auto w = wasmDiscoverOption(in);
    EXPECT_EQ(w.has_value(), registry);
    if (w) {
      EXPECT_TRUE(static_cast<bool>(w->NewWasm));
      ASSERT_NE(w->StateFS, nullptr);
      struct stat st {};
      ASSERT_EQ(::stat((dir / "plugins").c_str(), &st), 0);
      // The legacy turn returns before touching the disk, so the folder is first made in the
      // registry turn, which is when its mode is set to owner only.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Without a store or without a plugin host there is no runner.
    in.Store = nullptr;
    EXPECT_FALSE(wasmDiscoverOption(in).has_value());
    in.Store = store->get();
    // The host lies one level down, in bin, and the lookup does not descend into subfolders.
    in.Dirs = {dir.Path()};
    EXPECT_FALSE(wasmDiscoverOption(in).has_value());
    // A plugin folder that cannot be made: no state folder.
    in.Dirs = {bin};
    // This path runs through a regular file, so creating the folder must fail.
    in.PluginDir = dir / "bin" / "sonavel-plugin-host" / "plugins";
    // On the legacy route there is no result to look at, so the check takes effect on the registry
    // route only.
    if (auto w2 = wasmDiscoverOption(in)) {
      EXPECT_EQ(w2->StateFS, nullptr);
    }
  }
}

// The test compares only the addresses of these objects, so what Normalize returns does not
// matter.
class fixedNormalizer final : public plugins::nowplaying::Normalizer {
 public:
  metadata::Parsed Normalize(std::string_view, std::string_view) override { return {}; }
};

TEST(NowPlayingFactory, AddsTheRoleNormalizerOnlyWhereNoneIsSet) {
  auto role = std::make_shared<fixedNormalizer>();
  auto own = std::make_shared<fixedNormalizer>();
  std::vector<std::shared_ptr<plugins::nowplaying::Normalizer>> seen;
  // Records the configuration's normaliser as the constructor receives it and returns no plugin,
  // since the test looks only at what was passed in.
  nowPlayingCtor record = [&](plugins::nowplaying::Config c) {
    seen.push_back(c.Normalizer);
    return std::unique_ptr<plugins::nowplaying::Plugin>();
  };
  nowPlayingFactory(role, record)({});
  plugins::nowplaying::Config mine;
  mine.Normalizer = own;
  nowPlayingFactory(role, record)(mine);
  // With no role normaliser the field is left as it was, here null.
  nowPlayingFactory(nullptr, record)({});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], role);
  EXPECT_EQ(seen[1], own) << "a normaliser the caller set stays";
  EXPECT_EQ(seen[2], nullptr);
  // Without a constructor of its own the plugin is made.
  EXPECT_NE(nowPlayingFactory(role)({}), nullptr);
}

}  // namespace
}  // namespace sonavel::startup
