// The program's own four skins load as the activator loads them (built in,
// distributed, this program's version), validate and compile against the
// real registry of the core plugins with their own capabilities.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"

namespace sonavel::skin {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BuiltinSkinsTest, EveryBuiltInSkinLoadsAndCompiles) {
  auto core = skintest::Core::New();
  ASSERT_TRUE(core);
  for (std::string_view name : {"analog", "current", "minimal", "visualizer"}) {
    SCOPED_TRACE(name);
    auto plan = skintest::CompileBuiltIn(name, *core);
    // ASSERT ends the whole test at the first skin that fails, because the lines below dereference
    // the plan. Skins later in the list are then not checked in that run.
    ASSERT_THAT(plan, IsOk());
    EXPECT_THAT((*plan)->OverrideIssues(), IsEmpty());
    EXPECT_EQ((*plan)->Pkg().Manifest.id, "sonavel." + std::string(name));
    EXPECT_TRUE((*plan)->Surface("main").has_value());
  }
}

// Each skin is tried one unit below its switching width and exactly on it: analog is compact at
// 479 and receiver at 480, minimal is narrow at 279 and wide at 280. A breakpoint moved in a skin
// document needs both of its rows changed.
TEST(BuiltinSkinsTest, CompactVariantsFollowTheSurfaceWidth) {
  auto core = skintest::Core::New();
  ASSERT_TRUE(core);
  struct Case {
    std::string skin;
    double width;
    std::string variant;
  };
  for (const Case& c : std::vector<Case>{{"analog", 479, "compact"},
                                         {"analog", 480, "receiver"},
                                         {"minimal", 279, "narrow"},
                                         {"minimal", 280, "wide"}}) {
    SCOPED_TRACE(c.skin + " " + std::to_string(c.width));
    auto plan = skintest::CompileBuiltIn(c.skin, *core);
    ASSERT_THAT(plan, IsOk());
    auto snap =
        pluginhost::NewSnapshot(1, 1, {{"surface.width", pluginhost::NumberValue(c.width)}});
    // The empty page ID selects the surface's home page, so the cases name no page of their own.
    auto page = (*plan)->Page("main", "", snap);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->VariantName(), c.variant);
  }
}

TEST(BuiltinSkinsTest, TheVisualizerHasItsWindowWithTheSamePage) {
  auto core = skintest::Core::New();
  ASSERT_TRUE(core);
  auto plan = skintest::CompileBuiltIn("visualizer", *core);
  ASSERT_THAT(plan, IsOk());
  // ElementsAre checks the order as well. The IDs are read out of a std::map, so they arrive
  // sorted, whatever order the package declares them in.
  EXPECT_THAT((*plan)->SurfaceIDs(), ElementsAre("main", "visualizerWindow"));
  auto w = (*plan)->Surface("visualizerWindow");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->homePage, "visualizer");
  EXPECT_EQ(w->closePolicy, "hideAndStopAnalysis");
  EXPECT_EQ(w->initialSize.width, 960);
  EXPECT_EQ((*plan)->Pkg().Qualified("visualizerWindow"), "sonavel.visualizer.visualizerWindow");
}

}  // namespace
}  // namespace sonavel::skin
