// What a screen reader hears of the search and Discover screens: the
// panel's tree published over AT-SPI and read back with pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/atspi/bridge.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "ui/discover_shelves.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace atspi = framework::atspi;
using ::sonavel::testing::AtspiStack;
using namespace std::chrono_literals;

// Goes to the bridge as its application name and to the client as `--app`, so the tree read back
// is the one this bridge published.
constexpr char kApp[] = "search-test";

// Searches depth first, starting with n itself, for a node whose whole name equals the text; a
// part of a name does not match. A node without "children" is a leaf.
bool named(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return true;
  auto kids = n.find("children");
  if (kids == n.end()) return false;
  for (const nlohmann::json& c : *kids) {
    if (named(c, name)) return true;
  }
  return false;
}

class SearchAtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = AtspiStack::Start();
    // Only a missing AT-SPI stack skips the tests. Any other start error fails at the assertion
    // below, so a broken setup does not pass as a skip.
    if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    a11y_.emplace(std::move(*a));
    bridge_ = atspi::Bridge::Start(
        {.appName = kApp, .busAddress = a11y_->BusAddress(), .request = [](uint32_t, auto) {}});
    ASSERT_TRUE(bridge_->WaitSettled(20s)) << "the bridge did not register";
  }
  nlohmann::json publish(testsupport::PanelRig& r) {
    atspi::WindowSnapshot s;
    s.window = 3;
    s.title = "Sonavel";
    s.screen = {0, 0, 360, 620};
    s.active = true;
    s.root = r.h.AccessTree();
    s.announcements = r.h.TakeAnnouncements();
    bridge_->Publish(std::move(s));
    bridge_->Sync();
    auto t = a11y_->Client({"tree", "--app", kApp});
    // An EXPECT, because ASSERT macros return without a value and this method has to return the
    // tree.
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nlohmann::json();
  }
  // Declared before the bridge, which was given this stack's bus address: members go in reverse
  // order, so the bridge ends while the stack still exists.
  std::optional<AtspiStack> a11y_;
  std::unique_ptr<atspi::Bridge> bridge_;
};

TEST_F(SearchAtspiTest, FilterChipsScopeGenreRowsAndAPlayingTileAreRead) {
  testsupport::PanelRig r(nullptr);
  auto screens = std::make_unique<discoverScreens>();
  discoverScreens* ds = screens.get();
  r.panel.screens = std::move(screens);
  r.panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  r.model = testsupport::ModelOf(testsupport::SeedStations());
  r.panel.query = "jazz";
  r.panel.filters = filterSet{}.with(filterCountry, "US");
  r.Build();
  nlohmann::json t = publish(r);
  EXPECT_TRUE(named(t, "Remove filter United States")) << t.dump(1);
  EXPECT_TRUE(named(t, "Add filter"));

  // Without a filter the genre row leads, read with its count.
  r.panel.filters = {};
  r.panel.FocusSearch();
  r.Build();
  r.Build();
  t = publish(r);
  EXPECT_TRUE(named(t, "Search scope: All"));
  // Stays false when the panel holds no "grow:" button, so a missing genre row fails the test too.
  // Only the first such row is compared: its label in the panel must turn up as a name in the
  // published tree.
  bool genreRow = false;
  for (const auto& e : r.h.ByRole(framework::ui::Role::Button)) {
    if (e.Key().starts_with("grow:")) {
      genreRow = named(t, e.Label());
      break;
    }
  }
  EXPECT_TRUE(genreRow) << "a genre row is read by its name and count";

  // A Discover tile of the playing station.
  const catalog::Station& first = testsupport::SeedStations().front();
  // The tile's name should carry the playing state, so the station is set playing first. The query
  // is emptied and the tab switched to leave the search results for Discover.
  testsupport::Play(r.model, first.ID);
  r.panel.query.clear();
  r.panel.tab = tabStart;
  DiscoverFeed feed;
  DiscoverShelf shelf{.ID = "T1:x", .Template = "T1", .Chip = "radio"};
  shelf.Title.Key = "T1";
  // Six seed stations fill the shelf, and index 0 is the playing one, so its tile should be there
  // to find.
  for (size_t i = 0; i < 6; i++) {
    shelf.Items.push_back({.Kind = "station", .Key = testsupport::SeedStations()[i].ID});
  }
  feed.Shelves = {shelf};
  // The feed is captured by value, so each call answers the same shelves whatever happens to the
  // local variable.
  r.panel.Feed = [feed] { return feed; };
  r.panel.blurNext = true;
  r.Build();
  r.Build();
  t = publish(r);
  EXPECT_TRUE(named(t, "Play " + first.Name + ", now playing")) << t.dump(1).substr(0, 4000);
  (void)ds;
}

}  // namespace
}  // namespace sonavel::ui
