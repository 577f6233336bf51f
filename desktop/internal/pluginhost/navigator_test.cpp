/*
 * Drives the navigator through its public calls and checks the page and focus that it reports
 * after each step. The fallback is "sonavel.home" while surfaces use other home names, so a result
 * shows which of the two was chosen. Each test builds its own navigator, and within a test the
 * steps depend on the stack left by the earlier ones.
 */
#include "pluginhost/navigator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::pluginhost {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

TEST(NavigatorTest, NewSurfaceShowsHomeAndBackKeepsIt) {
  Navigator nav("sonavel.home");
  nav.AddSurface("main", "home", {"a", "b"});
  EXPECT_EQ(nav.CurrentPage("main"), "home");
  nav.Back("main");
  EXPECT_EQ(nav.CurrentPage("main"), "home");
  EXPECT_EQ(nav.Focus("main"), (FocusReference{"main", "home", ""}));
}

TEST(NavigatorTest, PagesStackEvenWhenOpenedTwice) {
  Navigator nav("sonavel.home");
  nav.AddSurface("main", "home", {"a", "b"});
  ASSERT_THAT(nav.OpenPage("main", "a", ""), IsOk());
  ASSERT_THAT(nav.OpenPage("main", "b", ""), IsOk());
  ASSERT_THAT(nav.OpenPage("main", "a", ""), IsOk());
  std::vector<std::string> seen;
  // The stack is [home, a, b, a]. Three calls to Back unwind it to home, and the fourth finds one
  // page left and changes nothing, which is why home is seen twice.
  for (int i = 0; i < 4; ++i) {
    seen.push_back(nav.CurrentPage("main"));
    nav.Back("main");
  }
  seen.push_back(nav.CurrentPage("main"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "home", "home"}));
}

TEST(NavigatorTest, OpeningTheCurrentPageOnlyMovesTheFocus) {
  Navigator nav("sonavel.home");
  nav.AddSurface("main", "home", {"a"});
  ASSERT_THAT(nav.OpenPage("main", "a", "row1"), IsOk());
  ASSERT_THAT(nav.OpenPage("main", "a", "row2"), IsOk());
  EXPECT_EQ(nav.Focus("main"), (FocusReference{"main", "a", "row2"}));
  nav.Back("main");
  EXPECT_EQ(nav.CurrentPage("main"), "home");  // one push only
  // Going back keeps the left page's focus entry.
  ASSERT_THAT(nav.OpenPage("main", "a", "row3"), IsOk());
  // The new instance replaces the "row2" entry that Back had left in place.
  EXPECT_EQ(nav.Focus("main").InstanceID, "row3");
}

TEST(NavigatorTest, RedefiningASurface) {
  Navigator nav("sonavel.home");
  nav.AddSurface("main", "home", {"a", "b", "c"});
  ASSERT_THAT(nav.OpenPage("main", "a", "x"), IsOk());
  ASSERT_THAT(nav.OpenPage("main", "b", "y"), IsOk());
  ASSERT_THAT(nav.OpenPage("main", "c", "z"), IsOk());

  // The current page stays allowed: the allowed part of the stack and focus survive.
  nav.AddSurface("main", "home", {"a", "c"});
  EXPECT_EQ(nav.Focus("main"), (FocusReference{"main", "c", "z"}));
  nav.Back("main");
  // The stack went from [home, a, b, c] to [home, a, c], so one step back lands on a, with the
  // focus "x" it had before the redefinition.
  EXPECT_EQ(nav.Focus("main"), (FocusReference{"main", "a", "x"}));
  nav.Back("main");
  EXPECT_EQ(nav.CurrentPage("main"), "home");
  EXPECT_THAT(nav.OpenPage("main", "b", ""),
              ErrorHasText(R"(page "b" is not allowed on surface "main")"));

  // The current page is no longer allowed: back to [home].
  ASSERT_THAT(nav.OpenPage("main", "c", "z"), IsOk());
  // The stack is [home, c] and c is not in the new list, so nothing carries over, not even the
  // focus "z". Back then has only "start" to stay on.
  nav.AddSurface("main", "start", {"a"});
  EXPECT_EQ(nav.Focus("main"), (FocusReference{"main", "start", ""}));
  nav.Back("main");
  EXPECT_EQ(nav.CurrentPage("main"), "start");
}

TEST(NavigatorTest, RemovingPages) {
  Navigator nav("sonavel.home");
  nav.AddSurface("main", "home", {"a"});
  nav.AddSurface("side", "a", {"home"});
  ASSERT_THAT(nav.OpenPage("side", "home", "f"), IsOk());
  // The side surface now holds [a, home, a], with home in the middle, so the removal has to reach
  // below the top.
  ASSERT_THAT(nav.OpenPage("side", "a", ""), IsOk());

  // Removing the home page of a surface showing only home leaves the fallback.
  nav.RemovePage("home");
  EXPECT_EQ(nav.CurrentPage("main"), "sonavel.home");
  EXPECT_EQ(nav.CurrentPage("side"), "a");
  nav.Back("side");
  EXPECT_EQ(nav.CurrentPage("side"), "a");  // every occurrence went
  EXPECT_THAT(nav.OpenPage("main", "home", ""),
              ErrorHasText(R"(page "home" is not allowed on surface "main")"));

  // Emptying a stack whose home is still allowed refills it with home.
  ASSERT_THAT(nav.OpenPage("main", "a", ""), IsOk());
  nav.AddSurface("other", "h", {"p"});
  ASSERT_THAT(nav.OpenPage("other", "p", ""), IsOk());
  nav.RemovePage("p");
  EXPECT_EQ(nav.CurrentPage("other"), "h");
}

TEST(NavigatorTest, UnknownSurfaces) {
  Navigator nav("sonavel.home");
  EXPECT_EQ(nav.CurrentPage("nowhere"), "sonavel.home");
  EXPECT_EQ(nav.Focus("nowhere"), (FocusReference{"nowhere", "sonavel.home", ""}));
  EXPECT_THAT(nav.OpenPage("nowhere", "sonavel.home", ""),
              ErrorHasText(R"(page "sonavel.home" is not allowed on surface "nowhere")"));
  // Neither call creates the surface or fails: Back finds no entry, and RemovePage has no surfaces
  // to visit. Even the fallback page can't be opened on an undefined surface, as the refusal above
  // shows.
  nav.Back("nowhere");
  nav.RemovePage("x");
  EXPECT_EQ(nav.CurrentPage("nowhere"), "sonavel.home");
}

}  // namespace
}  // namespace sonavel::pluginhost
