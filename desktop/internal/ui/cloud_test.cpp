// The genre cloud: collapsed groups, counts, tiles and their click, the
// loading state, and the windowed scroll box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;

// One genre of each of six groups, and a seventh tag in the rock group.
std::shared_ptr<catalog::Facets> SixGroups() {
  auto f = std::make_shared<catalog::Facets>();
  f->Revision = "r1";
  // rock and indie add up to 1234, and rock alone has 1000, so both the header's plain number and
  // the tile's separated one have four digits to show the difference.
  f->Genres = {{"rock", 1000}, {"indie", 234}, {"jazz", 50}, {"pop", 40},
               {"house", 30},  {"latin", 20},  {"news", 10}};
  return f;
}

// A panel with one station whose genre counts come from SixGroups, not from that station. The
// command object is passed by pointer and must outlive the rig.
struct CloudRig : PanelRig {
  explicit CloudRig(Commands* cmd) : PanelRig(cmd) {
    model = ModelOf({Station("st_1", "One")});
    model.Catalog = SixGroups();
    // Home: nothing saved and the welcome not yet seen.
    panel.tabInit = true;
  }
};

TEST(GenreCloudTest, FirstTwoGroupsOpenCountsAndTiles) {
  FakeCommands cmd;
  CloudRig r(&cmd);
  r.Build();
  std::vector<std::string> headers;
  // The ids are gathered in catalog order, so the match below proves which groups have a header,
  // not where it stands on screen. Groups without a counted genre have none.
  for (const catalog::GenreGroup& g : catalog::GenreGroups()) {
    if (r.Has("genre-group:" + g.ID)) headers.push_back(g.ID);
  }
  EXPECT_THAT(headers, ElementsAre("afro-american-soul", "rock-alternative", "electronic",
                                   "hip-hop-urban-pop", "afro-caribbean-latin", "other"));
  EXPECT_EQ(r.Find("genre-group:rock-alternative").Label(), "Rock and Alternative · 1234")
      << "no digit separator in the header";
  EXPECT_EQ(r.h.ByLabel("1,000").size(), 1u) << "the tile's count has one";
  EXPECT_TRUE(r.Has("tag:jazz")) << "first group open";
  EXPECT_TRUE(r.Has("tag:rock")) << "second group open";
  EXPECT_FALSE(r.Has("tag:pop")) << "later groups collapsed";
  // An odd number of tags leaves one tile at the left of the last line.
  EXPECT_EQ(r.Find("tline:rock").Children().size(), 2u);
  EXPECT_EQ(r.Find("tline:jazz").Children().size(), 1u);
  // The 12 is the column's left padding; the width is half of what 360 leaves after both paddings
  // and the gap, 164.
  EXPECT_EQ(r.Find("tag:jazz").Bounds().x, 12);
  EXPECT_EQ(r.Find("tag:jazz").Bounds().w, (360 - 24 - 8) / 2);

  // Opening a group keeps it open when the station list is replaced.
  r.h.Click("genre-group:electronic");
  // The click only flips the group's state; the tiles appear in the frame after it.
  r.h.Frame();
  EXPECT_TRUE(r.Has("tag:house"));
  r.model.Stations = app::SharedList<catalog::Station>({Station("st_2", "Two")});
  r.model.Catalog = SixGroups();
  r.Build();
  EXPECT_TRUE(r.Has("tag:house"));
  // The other direction: a group that started open by default closes.
  r.h.Click("genre-group:rock-alternative");
  r.h.Frame();
  EXPECT_FALSE(r.Has("tag:rock"));
}

// The filter holds the genre's key while the search history gets the translated name, and the text
// typed before is cleared.
TEST(GenreCloudTest, ATileStartsAGenreSearch) {
  FakeCommands cmd;
  CloudRig r(&cmd);
  r.h.SetLanguage("ru");
  r.panel.query = "x";
  r.Build();
  r.h.Click("tag:jazz");
  EXPECT_EQ(r.panel.filters.genre, "jazz");
  EXPECT_EQ(r.panel.query, "");
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch Джаз"));
  r.h.Frame();
  // Either a result row or the empty message will do, since the test is about leaving the cloud
  // and not about what the search finds.
  EXPECT_TRUE(r.Has("row:st_1") || r.h.ByLabel("Станции не найдены").size() ||
              r.h.ByText("Станции не найдены").size())
      << "the results scene";
}

TEST(GenreCloudTest, LoadingTheCatalogOrAnEmptyCloud) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.tabInit = true;
  r.panel.ListState = [] { return ListState{.Loading = true}; };
  r.Build();
  EXPECT_EQ(r.h.ByLabel("Loading the catalog…").size(), 1u);
  // Clears the hook, so this build also covers a panel that has none. With no stations and no
  // genres, neither the loading line nor a header is left.
  r.panel.ListState = {};
  r.Build();
  EXPECT_TRUE(r.h.ByLabel("Loading the catalog…").empty());
  EXPECT_FALSE(r.Has("genre-group:other"));
}

TEST(GenreCloudTest, TheScrollBoxBuildsOnlyItsVisibleRows) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf({Station("st_1", "One")});
  auto f = std::make_shared<catalog::Facets>();
  f->Revision = "many";
  for (const catalog::Genre& g : catalog::Genres()) f->Genres.push_back({g.ID, 5});
  r.model.Catalog = f;
  // Set before the first build, so the default that collapses later groups doesn't apply and the
  // content is far taller than the box.
  for (const catalog::GenreGroup& g : catalog::GenreGroups()) r.panel.genreCollapsed[g.ID] = false;
  r.Build();
  // Clicking the search field brings up the cloud in its own scroll box.
  r.h.Click("q");
  r.h.Frame();
  ASSERT_TRUE(r.Has("cloudscroll"));
  r.h.Frame();
  float extent = r.panel.cloudScroll.max.y;
  ASSERT_GT(extent, 0);
  EXPECT_TRUE(r.Has("tag:easy-listening"));
  EXPECT_FALSE(r.Has("tag:variety"));
  // Jumps to the end by writing the offset directly, so the window must move from the first rows
  // to the last.
  r.panel.cloudScroll.offset.y = extent;
  r.h.Frame();
  r.h.Frame();
  EXPECT_FALSE(r.Has("tag:easy-listening")) << "the first lines are a spacer now";
  EXPECT_TRUE(r.Has("tag:variety"));
  // At the top the spacer is below the built rows, at the end above them; both layouts must add up
  // to the same height.
  EXPECT_EQ(r.panel.cloudScroll.max.y, extent) << "the content height stays";
}

}  // namespace
}  // namespace sonavel::ui
