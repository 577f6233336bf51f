// A plugin manager over a real library partition and a real plugin folder,
// its records and files wrapped so that tests can fail chosen calls or run
// code in the middle of a commit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/partition.h"
#include "library/store.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "pluginstate/failing_test_util.h"
#include "pluginstate/manager.h"
#include "shell/pluginmgr/plugin_manager.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::testutil {

using pluginpkg::testsupport::MakeTestKey;
using pluginpkg::testsupport::PackageBuilder;
using pluginstate::testutil::Countdown;

// Records whose PluginCommit runs a hook first.
class HookRecords : public pluginstate::testutil::FailingRecords {
 public:
  using FailingRecords::FailingRecords;
  // Runs before FailCommit is looked at and before the wrapped records see the commit, so a test
  // can change state at the last moment even for a commit that is then refused. Empty means no
  // hook.
  std::function<void()> BeforeCommit;
  // While set, each PluginCommit returns this error and nothing reaches FailingRecords. It stays
  // in force until the test clears it.
  base::Error FailCommit;
  base::Result<void> PluginCommit(const library::PluginCommit& c) override {
    if (BeforeCommit) BeforeCommit();
    if (FailCommit) return std::unexpected(FailCommit);
    return FailingRecords::PluginCommit(c);
  }
};

// Builds the stack bottom up: store and folder, then the failing wrappers, then the state manager
// and key store, and last the PluginManager. That manager holds raw pointers to members and
// lambdas that capture this, so an Env must stay at one address for its whole life.
struct Env {
  explicit Env(std::string appVersion = "1.0.0") {
    plugins = dir.MakeDir("plugins");
    auto s = library::OpenGuestPartition(dir / "library");
    EXPECT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    records = std::make_unique<pluginstate::StoreRecords>(*store);
    osfs = std::make_unique<pluginstate::OSFS>(plugins);
    hooked = std::make_unique<HookRecords>(*records, recCalls);
    fs = std::make_unique<pluginstate::testutil::FailingFS>(*osfs, fsCalls);
    auto m = pluginstate::Manager::New(*fs, *hooked, {});
    EXPECT_TRUE(m) << m.error().Text();
    state = std::move(*m);
    auto k = KeyStore::New(plugins / "publishers.json");
    EXPECT_TRUE(k) << k.error().Text();
    keys = std::move(*k);
    // The manager gets the wrappers, not the plain records and files, so injected failures reach
    // it. Publishers reads catalog on each call, so a test may fill it after construction.
    pm = std::make_unique<PluginManager>(PluginManagerConfig{
        .Records = hooked.get(),
        .State = state.get(),
        .FS = fs.get(),
        .Keys = keys.get(),
        .AppVersion = std::move(appVersion),
        .Publishers = [this]() -> PublisherCatalog { return catalog; },
        .Apply = [this](const pluginauthority::Principal& p) { applied.push_back(p); }});
  }

  // Reviews and allows a package; the state after Allow.
  ImportState Install(const PackageBuilder& b) {
    ImportState st = pm->Begin(b.Build().Archive);
    EXPECT_EQ(st.Phase, kPhaseReview) << st.Failure;
    auto done = pm->Allow();
    EXPECT_TRUE(done) << done.error().Text();
    // When Allow fails, the manager's current state is returned instead, so the caller can still
    // inspect it.
    return done ? *done : pm->State();
  }

  // Reads through the plain records, past the wrapper, so a lookup neither uses up recCalls nor
  // trips a planned failure.
  std::optional<library::PluginActivationRecord> Record(const PackageBuilder& b) {
    auto r = records->PluginActivation({b.Key.ID, b.Manifest["id"].get<std::string>()});
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // Members are destroyed in reverse order: pm goes first, while all it points to still exists,
  // and dir outlives the store opened inside it.
  testing::TempDir dir;
  std::filesystem::path plugins;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<pluginstate::StoreRecords> records;
  std::unique_ptr<pluginstate::OSFS> osfs;
  // Separate counters let a test target a record call without counting file calls. Both must be
  // declared before the wrappers built on them.
  Countdown recCalls;
  Countdown fsCalls;
  std::unique_ptr<HookRecords> hooked;
  std::unique_ptr<pluginstate::testutil::FailingFS> fs;
  std::unique_ptr<pluginstate::Manager> state;
  std::unique_ptr<KeyStore> keys;
  PublisherCatalog catalog;
  std::vector<pluginauthority::Principal> applied;
  std::unique_ptr<PluginManager> pm;
};

// A package that reads the track and calls two servers (three endpoints).
inline void networkPackage(PackageBuilder& b) {
  b.Manifest["services"]["requires"]["sonavel.network"] = 1;
  b.Manifest["services"]["optional"]["sonavel.track"] = 1;
  b.Manifest["permissions"] = {"state.own", "track.read", "network.request"};
  auto ep = [](std::string id, std::string origin) {
    return nlohmann::json{
        {"id", std::move(id)}, {"origin", std::move(origin)},      {"path", "/v1/items"},
        {"method", "GET"},     {"query", nlohmann::json::array()}, {"response", "json"}};
  };
  // The origins run b, a, b, unsorted and with a repeat, so a list by server has to merge three
  // endpoints into two entries.
  b.Manifest["endpoints"] = {ep("search", "https://b.example.org"),
                             ep("list", "https://a.example.org"),
                             ep("more", "https://b.example.org")};
}

}  // namespace sonavel::shell::testutil
