// The library composition plugins' wiring over the real composition adapter
// and registry, with the search plugin over a scripted index.
#include "shell/libplugins/libplugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "plugins/search/search.h"
#include "shell/composition/app_bridge.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Finds nothing but notes each query text, so a test can tell whether a search got as far as the
// index.
class scriptedIndex final : public plugins::search::Index {
 public:
  base::Result<std::vector<plugins::search::IndexHit>> Search(
      const base::Context&, const plugins::search::IndexQuery& q) override {
    queries.push_back(q.Text);
    return std::vector<plugins::search::IndexHit>{};
  }
  std::vector<std::string> queries;
};

// Accepts each search and keeps it in order, duplicates included, so repeated commits can be
// counted.
struct memoryHistory final : plugins::search::History {
  base::Result<void> AddSearch(std::string_view q) override {
    added.emplace_back(q);
    return {};
  }
  std::vector<std::string> added;
};

// Builds a wiring with only the search plugin set; the other three stay null, so wiring and
// hooking pass them over. The flag fixes the route's answer for the rig's whole life.
struct Rig {
  explicit Rig(bool registry) : core(skin::skintest::Core::New()) {
    // The pointer shares ownership of the core but points at its App, so the core lives as long as
    // the search source holds the App.
    auto app = std::shared_ptr<composition::fakes::FullApp>(core, &core->App());
    // index and history are already made at this point, since their member initialisers run before
    // the constructor body.
    search = std::make_shared<composition::SearchPlugin>(std::make_shared<plugins::search::Plugin>(
        index, composition::NewSearchSource(app), history));
    wiring = std::make_unique<LibraryWiring>(libPlugins{.search = search},
                                             [registry] { return registry; });
  }
  std::shared_ptr<skin::skintest::Core> core;
  std::shared_ptr<scriptedIndex> index = std::make_shared<scriptedIndex>();
  std::shared_ptr<memoryHistory> history = std::make_shared<memoryHistory>();
  std::shared_ptr<composition::SearchPlugin> search;
  std::unique_ptr<LibraryWiring> wiring;
};

// Stop and Start are taken from the registry and not from the plugin, which proves that
// libraryHooks installed them there.
TEST(LibraryWiringTest, StoppingSearchClosesItsGateAndForgetsTheQuery) {
  Rig r(true);
  ASSERT_THAT(r.wiring->libraryHooks(r.core->Adapter()), IsOk());
  EXPECT_EQ(r.wiring->PluginSearch(), r.search.get());
  ASSERT_THAT(r.search->Commit("jazz"), IsOk());
  auto plugin = r.core->Registry().Plugin("sonavel.search");
  ASSERT_TRUE(plugin && plugin->Lifecycle.Stop);
  ASSERT_THAT(plugin->Lifecycle.Stop(base::Context::Background()), IsOk());
  EXPECT_THAT(panelSearch(base::Context::Background(), *r.search, "jazz", "en", 1, 10, 0, {}),
              ErrorIs(composition::ErrPluginStopped));
  ASSERT_THAT(plugin->Lifecycle.Start(base::Context::Background()), IsOk());
  ASSERT_THAT(r.search->Commit("jazz"), IsOk());
  // The same query is committed on both sides of the stop, and both commits reach the history.
  EXPECT_THAT(r.history->added, ElementsAre("jazz", "jazz")) << "the stop forgot the last query";
  EXPECT_THAT(panelSearch(base::Context::Background(), *r.search, "rock", "en", 1, 10, 0, {}),
              IsOk());
  // "jazz" was refused at the closed gate and never reached the index; only "rock", searched after
  // the restart, did.
  EXPECT_THAT(r.index->queries, ElementsAre("rock"));
}

// With the route off, hooking succeeds without doing anything, and the lookups answer null or
// empty although the search plugin exists.
TEST(LibraryWiringTest, TheLegacyRouteHooksNothing) {
  Rig r(false);
  ASSERT_THAT(r.wiring->libraryHooks(r.core->Adapter()), IsOk());
  EXPECT_EQ(r.wiring->PluginSearch(), nullptr);
  EXPECT_THAT(r.wiring->UnavailableFavorites("en"), IsEmpty());
  auto plugin = r.core->Registry().Plugin("sonavel.search");
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->Lifecycle.Stop) << "no gate hook was installed";
}

// "jazz" is recorded while wired and "rock" after unwiring, so each must turn up in exactly one of
// the two histories.
TEST(LibraryWiringTest, AfterAFailedStartHistoryGoesToTheStore) {
  Rig r(true);
  auto app = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  r.wiring->wireLibraryPlugins(*app);
  app->RecordSearch("jazz");
  EXPECT_THAT(r.history->added, ElementsAre("jazz"));
  EXPECT_EQ(app->Model().History.size(), 0u) << "the plugin recorded it, not the App";

  r.wiring->unwireLibraryPlugins(*app);
  app->RecordSearch("rock");
  EXPECT_THAT(r.history->added, ElementsAre("jazz"));
  ASSERT_EQ(app->Model().History.size(), 1u);
  EXPECT_EQ(app->Model().History[0], "rock");
}

// Wiring with the route off must leave the App's own recording in place, so "jazz" lands in its
// model and not in the plugin's history.
TEST(LibraryWiringTest, TheLegacyRouteLeavesTheAppAlone) {
  Rig r(false);
  auto app = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  r.wiring->wireLibraryPlugins(*app);
  app->RecordSearch("jazz");
  EXPECT_THAT(r.history->added, IsEmpty());
  EXPECT_EQ(app->Model().History.size(), 1u);
}

TEST(LibraryWiringTest, PanelScopesAndOptions) {
  // The last three pairs lie outside the panel's 1 to 5 and must fall back to 0.
  const std::vector<std::pair<int, int>> scopes = {{1, 1}, {2, 2}, {3, 4}, {4, 5},
                                                   {5, 6}, {0, 0}, {6, 0}, {-1, 0}};
  for (auto [in, want] : scopes) EXPECT_EQ(panelScope(in), want) << in;
  const std::vector<std::vector<std::string>> options = {
      {"germany", "de"}, {"austria", "at"}, {"denmark", "dk"}};
  // An empty query keeps each option in its given order.
  EXPECT_THAT(matchOptions(options, ""), ElementsAre(0, 1, 2));
  // Germany matches by its key "de" and denmark by the start of its name; austria has neither, so
  // position 1 is left out.
  EXPECT_THAT(matchOptions(options, "de"), ElementsAre(0, 2));
  EXPECT_THAT(matchOptions(options, "zz"), IsEmpty());
}

}  // namespace
}  // namespace sonavel::shell
