// Favourites ordering, sorting, grouping and moves, the rows of unavailable
// favourites, and drag reorder with edge scrolling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> IDsOf(const rowList& rows) {
  std::vector<std::string> out;
  for (const catalog::Station* s : rows) out.push_back(s->ID);
  return out;
}

std::vector<catalog::Station> Few(int n, std::string genre = "jazz") {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Station("st_" + std::to_string(i), "Station " + std::to_string(i), genre));
  }
  return out;
}

std::vector<std::string> IDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("st_" + std::to_string(i));
  return out;
}

TEST(FavoritesOrderTest, MergeTheOrderThenTheRest) {
  std::vector<catalog::Station> st = Few(3);
  rowList favs = {&st[0], &st[1], &st[2]};
  std::vector<app::LocalFavorite> locals = {{"lf_a", "a.mp3", "", "Song A", false},
                                            {"lf_b", "b.mp3", "", "Song B", false}};
  std::deque<catalog::Station> made;
  rowList out = mergedFavorites(
      favs, locals, std::vector<std::string>{"lf_b", "st_2", "gone", "st_2", "st_0"}, made);
  EXPECT_THAT(IDsOf(out), ElementsAre("lf_b", "st_2", "st_0", "st_1", "lf_a"));
  EXPECT_EQ(out[0]->Name, "Song B") << "a local favourite is named by its title";
}

TEST(FavoritesOrderTest, SortByNameAndByRecentListening) {
  std::vector<catalog::Station> st = {Station("a", "Zeta"), Station("b", "ёлка"),
                                      Station("c", "Alpha"), Station("d", "Ёлка"),
                                      Station("e", "Beta")};
  rowList in = {&st[0], &st[1], &st[2], &st[3], &st[4]};
  auto name = [](const catalog::Station& s) { return s.ID == "e" ? std::string("Omega") : s.Name; };
  EXPECT_THAT(IDsOf(sortFavorites(in, sortName, {}, name)), ElementsAre("c", "e", "a", "b", "d"))
      << "bytes of the folded names: Ёлка and ёлка equal, in their order; e by its own name";
  EXPECT_THAT(IDsOf(sortFavorites(in, sortRecent, {"d", "x", "a"}, name)),
              ElementsAre("d", "a", "b", "c", "e"));
  EXPECT_THAT(IDsOf(sortFavorites(in, sortManual, {"d"}, name)),
              ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(IDsOf(sortFavorites(in, sortGenre, {"d"}, name)),
              ElementsAre("a", "b", "c", "d", "e"));
}

TEST(FavoritesOrderTest, GroupByGenreOtherLast) {
  std::vector<catalog::Station> st = {Station("a", "A", "rock"), Station("b", "B", "Zydeco"),
                                      Station("c", "C", "  "),   Station("d", "D", "jazz"),
                                      Station("e", "E", "rock"), Station("lf", "Song", "jazz")};
  rowList in = {&st[0], &st[1], &st[2], &st[3], &st[4], &st[5]};
  std::deque<catalog::Station> made;
  auto local = [](const catalog::Station& s) { return s.ID == "lf"; };
  rowList out = groupByGenre(in, "en", "Other", local, made);
  EXPECT_THAT(IDsOf(out), ElementsAre("genre:Jazz", "d", "genre:Rock", "a", "e", "genre:Zydeco",
                                      "b", "genre:Other", "c", "lf"));
  EXPECT_EQ(out[0]->Name, "Jazz");
  rowList ru = groupByGenre(in, "ru", "Другое", local, made);
  EXPECT_EQ(ru.back()->ID, "lf");
  EXPECT_EQ(IDsOf(ru)[IDsOf(ru).size() - 3], "genre:Другое");
}

TEST(FavoritesOrderTest, BeforeAt) {
  std::vector<std::string_view> ids = {"a", "b", "c", "d"};
  struct Case {
    std::string id;
    int index;
    std::string want;
  } cases[] = {{"a", 0, "b"},  {"a", 2, "d"}, {"a", 3, ""}, {"d", 0, "a"},
               {"c", -1, "a"}, {"b", 9, ""},  {"x", 1, "b"}};
  for (const Case& c : cases) EXPECT_EQ(beforeAt(ids, c.id, c.index), c.want) << c.id << c.index;
}

TEST(FavoritesMoveTest, MoveEntriesAndTheBeforeRuleWithLocalFavourites) {
  Commanded<RecFavoriteBeforeMover> cmd;
  PanelRig r(&cmd);
  r.panel.Podcasts = [] { return true; };  // segment chips: the All segment
  r.model = ModelOf(Few(4), IDs(4));
  r.model.LocalFavorites =
      app::SharedList<app::LocalFavorite>({{"lf_1", "song.mp3", "", "Song", false}});
  r.model.FavoriteOrder = app::SharedList<std::string>({"st_0", "st_1", "st_2", "lf_1", "st_3"});
  r.Build();
  r.h.RightClick("row:st_2");  // the third row
  r.h.Frame();
  r.h.Click("smenu:down");
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavoriteBefore st_2 st_3")) << "the fifth row";
  cmd.calls.clear();
  r.h.RightClick("row:st_2");
  r.h.Frame();
  r.h.Click("smenu:top");
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavoriteBefore st_2 st_0"));
  // The second-to-last row moved down goes last.
  cmd.calls.clear();
  r.model.FavoriteOrder = app::SharedList<std::string>({"st_0", "st_1", "st_2", "st_3", "lf_1"});
  r.Build();
  r.h.RightClick("row:st_3");
  r.h.Frame();
  r.h.Click("smenu:down");
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavoriteBefore st_3 "));
}

// The rows of My on the screen, top to bottom (the list builds only those
// near its view).
std::vector<std::string> RowsShown(const PanelRig& r, int stations) {
  std::vector<std::pair<float, std::string>> at;
  auto take = [&](const std::string& key, const std::string& id) {
    testkit::Element e = r.Find(key);
    if (e.Exists()) at.emplace_back(e.Bounds().y, id);
  };
  for (int i = 0; i < stations; ++i) {
    const std::string id = "st_" + std::to_string(i);
    take("row:" + id, id);
  }
  take("lfav:lf_1", "lf_1");
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (const auto& [y, id] : at) out.push_back(id);
  return out;
}

// The panel built on the All segment and scrolled 800 px down My.
void buildScrolled(PanelRig& r) {
  r.panel.Podcasts = [] { return true; };  // segment chips: the All segment
  r.Build();
  r.h.Frame();
  r.h.Scroll("list", 0, 800);
  r.h.Frame();
}

TEST(FavoritesMoveTest, ACommonOrderChangedWhileScrolledShowsWhatAFreshListShows) {
  auto orderWith = [](int at) {
    std::vector<std::string> ids = IDs(40);
    ids.insert(ids.begin() + at, "lf_1");
    return app::SharedList<std::string>(std::move(ids));
  };
  FakeCommands cmd;
  PanelRig kept(&cmd);
  kept.model = ModelOf(Few(40), IDs(40));
  kept.model.LocalFavorites =
      app::SharedList<app::LocalFavorite>({{"lf_1", "song.mp3", "", "Song", false}});
  kept.model.FavoriteOrder = orderWith(20);
  buildScrolled(kept);
  const std::vector<std::string> before = RowsShown(kept, 40);
  ASSERT_THAT(before, ::testing::Contains("lf_1"));
  ASSERT_NE(before.front(), "st_0") << "scrolled";
  // The same favourites, a new order (the local file moved three rows down).
  kept.model.FavoriteOrder = orderWith(23);
  kept.h.Frame();
  kept.h.Frame();

  PanelRig fresh(&cmd);
  fresh.model = kept.model;
  buildScrolled(fresh);
  const std::vector<std::string> want = RowsShown(fresh, 40);
  EXPECT_NE(want, before);
  EXPECT_EQ(RowsShown(kept, 40), want);
}

TEST(FavoritesMoveTest, ALocalFavouriteRetitledWhileScrolledShowsWhatAFreshListShows) {
  // The local favourites as the shell hands them after the file's record
  // changed: a new list, the same identifier, a new title.
  auto locals = [](const std::string& title) {
    return app::SharedList<app::LocalFavorite>({{"lf_1", title, "", title, false}});
  };
  // The rows on the screen, each with what a person and the screen reader
  // are told of it.
  auto shown = [](const PanelRig& r) {
    std::vector<std::string> out;
    for (const std::string& id : RowsShown(r, 40)) {
      out.push_back(id + " " + r.Find((id == "lf_1" ? "lfav:" : "row:") + id).Label());
    }
    return out;
  };
  struct Case {
    const char* name;
    int sort;
  } cases[] = {{"manual: the row's text", sortManual}, {"by name: the row's place", sortName}};
  for (const Case& c : cases) {
    auto scrolled = [&c](PanelRig& r) {
      r.panel.favSort = c.sort;
      buildScrolled(r);
    };
    FakeCommands cmd;
    PanelRig kept(&cmd);
    kept.model = ModelOf(Few(40), IDs(40));
    kept.model.LocalFavorites = locals("Station 15a");
    std::vector<std::string> order = IDs(40);
    order.insert(order.begin() + 20, "lf_1");
    kept.model.FavoriteOrder = app::SharedList<std::string>(std::move(order));
    scrolled(kept);
    const std::vector<std::string> before = shown(kept);
    ASSERT_THAT(RowsShown(kept, 40), ::testing::Contains("lf_1")) << c.name;
    ASSERT_NE(RowsShown(kept, 40).front(), "st_0") << c.name << ": scrolled";

    kept.model.LocalFavorites = locals("Station 2a");
    kept.h.Frame();
    kept.h.Frame();

    PanelRig fresh(&cmd);
    fresh.model = kept.model;
    scrolled(fresh);
    const std::vector<std::string> want = shown(fresh);
    EXPECT_NE(want, before) << c.name;
    EXPECT_EQ(shown(kept), want) << c.name;
  }
}

TEST(FavoritesMoveTest, WithoutLocalFavouritesTheIndexIsSent) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), IDs(3));
  r.model.LocalFavorites = {};
  r.Build();
  r.h.RightClick("row:st_2");
  r.h.Frame();
  r.h.Click("smenu:up");
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavorite st_2 1"));
}

TEST(FavoritesHeaderTest, SortMenuAndEditSwitch) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), IDs(3));
  r.Build();
  ASSERT_TRUE(r.Has("favhead"));
  EXPECT_EQ(r.Find("favhead").Bounds().h, 24) << "28 k − 4 without the chip strip";
  EXPECT_EQ(r.Find("favsort").Label(), "Sort");
  EXPECT_EQ(r.Find("favsort").Description(), "Sort favorites");
  r.h.Click("favsort");
  r.h.Frame();
  EXPECT_TRUE(r.Find("sort:0").Checked());
  r.h.Click("sort:3");
  EXPECT_EQ(r.panel.favSort, sortGenre);
  r.h.Frame();
  EXPECT_TRUE(r.Has("gtitle:Jazz"));
  r.h.Click("edit");
  EXPECT_TRUE(r.panel.edit);
  r.h.Frame();
  EXPECT_TRUE(r.Find("favsort").Disabled());
  EXPECT_EQ(r.Find("edit").Label(), "Done");
  EXPECT_EQ(r.Find("edit").Description(), "Finish editing");
  EXPECT_FALSE(r.Has("gtitle:Jazz")) << "edit mode keeps the manual order";
}

TEST(UnavailableTest, RowsAfterTheStationsOutsideEditMode) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(1), {});
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  std::string asked;
  r.panel.UnavailableFavorites = [&](const std::string& lang) {
    asked = lang;
    return std::vector<UnavailableRow>{{"st_x", "Gone FM", "rock", "", "Not available"},
                                       {"st_y", "Old Radio", "zzz", "Oslo", "Not available"}};
  };
  r.h.SetLanguage("ru");
  r.Build();
  EXPECT_EQ(asked, "ru");
  ASSERT_TRUE(r.Has("gone:st_x"));
  EXPECT_EQ(r.Find("gone:st_x").Label(), "Gone FM, Not available");
  EXPECT_EQ(r.Find("gone:st_x").Style().border.top, 0) << "the very first row of the list";
  EXPECT_EQ(r.Find("gone:st_y").Style().border.top, 1);
  EXPECT_EQ(r.h.ByLabel("Not available").size(), 1u) << "an empty city: the label alone";
  EXPECT_EQ(r.h.ByLabel("Not available · Oslo").size(), 1u);
  EXPECT_EQ(r.h.ByLabel("Станции не найдены").size() + r.h.ByText("Станции не найдены").size(), 1u)
      << "no stations, but unavailable ones: nothing found";
  r.model.Favorites = app::SharedList<std::string>({"st_0"});
  r.panel.edit = true;
  asked.clear();
  r.Build();
  EXPECT_TRUE(r.panel.edit);
  EXPECT_TRUE(asked.empty()) << "not asked in edit mode";
}

// Drags row `key` by dy in frames of the harness and releases it.
void DragBy(PanelRig& r, std::string_view key, float dy) {
  r.h.Drag(key, {0, dy}, 4);
  r.h.Frame();
}

TEST(DragTest, HalfARowMovesOnePlace) {
  struct Case {
    float rows;
    std::vector<std::string> want;
  } cases[] = {
      {0.49f, {}},
      {0.5f, {"MoveFavorite st_2 3"}},
      {-0.49f, {}},
      {-0.5f, {"MoveFavorite st_2 1"}},
      {9, {"MoveFavorite st_2 4"}},   // far below: the last place
      {-9, {"MoveFavorite st_2 0"}},  // far above: the first
  };
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Few(5), IDs(5));
    r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
    r.Build();
    DragBy(r, "row:st_2", c.rows * 52);
    EXPECT_EQ(cmd.calls, c.want) << c.rows;
    EXPECT_TRUE(r.panel.dragID.empty());
  }
}

TEST(DragTest, GhostDropLineAndTheLeadRow) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(6), {"st_0", "st_1", "st_2"});
  Play(r.model, "st_5");  // shown first, not a favourite: favLead 1
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  framework::Rect row = r.Find("row:st_1").Bounds();  // index 2 of the list
  framework::Point at{row.x + row.w / 2, row.y + row.h / 2};
  r.h.PointerDown(at);
  r.h.MoveTo({at.x, at.y - 60});
  r.h.MoveTo({at.x, at.y - 140});
  ASSERT_EQ(r.panel.dragID, "st_1");
  EXPECT_EQ(r.panel.dragPtrY, at.y - 140) << "the pointer's own place, not a grip's";
  ASSERT_TRUE(r.Has("ghost"));
  EXPECT_EQ(r.Find("ghost").Bounds().y, r.Find("row:st_5").Bounds().y)
      << "the copy stops at the first row";
  EXPECT_TRUE(r.Has("dropline"));
  EXPECT_EQ(r.Find("dropline").Bounds().y, r.Find("row:st_5").Bounds().y - 1) << "above it";
  r.h.PointerUp({at.x, at.y - 140});
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavorite st_1 0")) << "the top of the favourites";
}

TEST(DragTest, EdgeScrollingSpeedsAndLimits) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  struct Case {
    float ptr, stick, y;
    milliseconds gap;
    float wantY;
  } cases[] = {
      {620, 100, 1000, milliseconds(16), 1000 + 900 * 0.016f},        // the bottom edge
      {620 - 28, 100, 1000, milliseconds(16), 1000 + 450 * 0.016f},   // 28 px above it
      {300, 100, 1000, milliseconds(16), 1000},                       // outside the zones
      {620, 100, 1000, std::chrono::seconds(5), 1000 + 900 * 0.05f},  // a long gap: 50 ms
      {620, 100, 4990, milliseconds(16), 5000},                       // not past the end
      {100, 100, 1000, milliseconds(16), 1000 - 900 * 0.016f},        // the top zone
      {130, 100, 5, milliseconds(16), 0},                             // never above 0
  };
  for (const Case& c : cases) {
    r.h.Build([&](tk::Ctx& ctx) {
      frame f = MakeFrame(ctx, app::Model{}, BasePalette(false));
      r.panel.scroll.offset.y = c.y;
      r.panel.scroll.max.y = 5000;
      r.panel.dragPtrY = c.ptr;
      r.panel.stickBottom = c.stick;
      r.panel.dragDY = 0;
      r.panel.dragAt = f.now - c.gap;
      r.panel.dragAutoScroll(f);
    });
    EXPECT_NEAR(r.panel.scroll.offset.y, c.wantY, 0.01) << c.ptr << " " << c.y;
    EXPECT_NEAR(r.panel.dragDY, c.wantY - c.y, 0.01) << "the drop slot follows the content";
  }
}

// A row held at the bottom edge scrolls the list at a display's pace: each
// frame asks for the next one 1/60 s on, and for none at once beside it
// (rows coming into view need no frame of their own), and a second of them
// scrolls as far as a second did before, 900 px at the edge itself. Held
// still away from the edges, or at the end of the list, no frame is asked.
TEST(DragTest, ARowHeldAtTheEdgeAsksForFramesAtTheDisplaysPace) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(200), IDs(200));
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  r.h.Render();
  r.h.Frame();
  framework::Rect row = r.Find("row:st_3").Bounds();
  framework::Point at{row.x + row.w / 2, row.y + row.h / 2};
  r.h.PointerDown(at);
  r.h.MoveTo({at.x, at.y + 20});
  ASSERT_EQ(r.panel.dragID, "st_3");
  r.h.Advance(std::chrono::seconds(2));  // past the press's own animation
  r.h.Frame();
  r.h.Render();
  EXPECT_FALSE(r.h.NextFrameAt()) << "held still away from the edges";

  r.h.MoveTo({at.x, 620});  // the window's bottom: the full speed
  r.h.Frame();              // the one frame any input gets at once
  const float from = r.panel.scroll.offset.y;
  tk::Duration held{};
  int paced = 0, atOnce = 0;
  while (held < std::chrono::seconds(1)) {
    r.h.Render();
    std::optional<tk::Time> next = r.h.NextFrameAt();
    ASSERT_TRUE(next) << "it keeps scrolling after " << held.count() << " ns";
    const tk::Duration gap = *next - r.h.Now();
    if (gap <= tk::Duration::zero()) {
      // A frame at once beside the paced one: the list's window of rows
      // mistaking the scroll the drag made in this frame for a list that
      // moved within its view.
      ++atOnce;
    } else {
      ++paced;
      ASSERT_GE(gap, std::chrono::milliseconds(16)) << "after " << held.count() << " ns";
      ASSERT_LE(gap, std::chrono::milliseconds(17));
      r.h.Advance(gap);
      held += gap;
    }
    ASSERT_LT(atOnce, 1000) << "frames at once, never at a pace";
    r.h.Frame();
  }
  EXPECT_GE(paced, 60);
  EXPECT_LE(paced, 61);
  EXPECT_EQ(atOnce, 0) << "frames asked for at once beside the paced ones";
  const float perSecond =
      (r.panel.scroll.offset.y - from) / std::chrono::duration<float>(held).count();
  EXPECT_NEAR(perSecond, 900, 1);

  r.panel.scroll.offset.y = r.panel.scroll.max.y;  // at the end
  r.h.Frame();
  r.h.Advance(std::chrono::seconds(2));  // past the scroll bar's linger
  r.h.Frame();
  r.h.Render();
  EXPECT_FALSE(r.h.NextFrameAt()) << "nothing left to scroll";
  r.h.PointerUp({at.x, 620});
}

TEST(DragTest, TwoHundredFavouritesBuildOnlyTheRowsInView) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(200), IDs(200));
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  r.h.Render();
  r.h.Frame();
  auto rowsBuilt = [&] {
    int n = 0;
    for (int i = 0; i < 200; ++i) n += r.Has("row:st_" + std::to_string(i));
    return n;
  };
  int built = rowsBuilt();
  EXPECT_GE(built, 620 / 52);
  EXPECT_LE(built, 620 / 52 + 2 * 6 + 2);
  // The two spacers keep the content exact: hero band, header, tabs and sort
  // line, the filter hint, 200 rows and the bottom padding.
  float content = 72 + 52 + 56 + 20.2f + 200 * 52 + 6;
  EXPECT_NEAR(r.panel.scroll.max.y, content - 620, 0.5);

  // A row being dragged lives on when the list scrolls away from it.
  framework::Rect row = r.Find("row:st_3").Bounds();
  framework::Point at{row.x + row.w / 2, row.y + row.h / 2};
  r.h.PointerDown(at);
  r.h.MoveTo({at.x, at.y + 20});
  ASSERT_EQ(r.panel.dragID, "st_3");
  r.panel.scroll.offset.y = 150 * 52;
  r.h.MoveTo({at.x, at.y + 24});
  r.h.MoveTo({at.x, at.y + 26});
  EXPECT_TRUE(r.Has("row:st_3"));
  EXPECT_TRUE(r.Has("row:st_150"));
  EXPECT_FALSE(r.Has("row:st_60"));
  EXPECT_NEAR(r.panel.scroll.max.y, content - 620, 0.5);
}

// My's rows are kept between frames and made again when the favourites or
// what plays change. After each change, made while the list is scrolled far
// down with a row selected, the panel shows and reads out what a panel that
// never saw the list before shows, and Down selects the same row.
TEST(KeptRowsTest, AChangeWhileScrolledShowsWhatAFreshListShows) {
  auto favs = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("st_" + std::to_string(i));
    return out;
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Step {
    std::string what;
    std::function<void(app::Model&)> change;
  } steps[] = {
      {"nothing changed", [](app::Model&) {}},
      {"reversed",
       [&](app::Model& m) {
         std::vector<std::string> ids = favs(0, 300);
         std::reverse(ids.begin(), ids.end());
         m.Favorites = app::SharedList<std::string>(std::move(ids));
       }},
      {"the first fifty removed",
       [&](app::Model& m) { m.Favorites = app::SharedList<std::string>(favs(50, 300)); }},
      {"a station that is none of them plays", [](app::Model& m) { Play(m, "st_390"); }},
      {"its record changes, not its identifier",
       [](app::Model& m) { m.Current->Name = "Station 390 again"; }},
      {"a favourite plays", [](app::Model& m) { Play(m, "st_130"); }},
      {"added at the top",
       [&](app::Model& m) {
         m.Favorites = app::SharedList<std::string>(with(favs(300, 360), favs(50, 300)));
       }},
      {"the playing one removed",
       [&](app::Model& m) {
         m.Favorites = app::SharedList<std::string>(with(favs(300, 360), favs(131, 300)));
       }},
      {"stopped", [](app::Model& m) { m.Playback.State = playback::State::kIdle; }},
  };
  FakeCommands cmd;
  PanelRig kept(&cmd);
  kept.model = ModelOf(Few(400), favs(0, 300));
  kept.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  kept.Build();
  kept.h.Frame();
  kept.panel.scroll.offset.y = 120 * 52;
  kept.h.Frame();
  kept.h.PressKey(tk::key::Down);
  ASSERT_FALSE(kept.panel.sel.empty());
  for (const Step& s : steps) {
    s.change(kept.model);
    kept.h.Frame();
    kept.h.Frame();  // the list's new length reaches its scroll limit
    FakeCommands cmd2;
    PanelRig fresh(&cmd2);
    fresh.model = kept.model;
    fresh.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
    fresh.panel.sel = kept.panel.sel;
    fresh.panel.scroll.offset.y = kept.panel.scroll.offset.y;
    fresh.Build();
    fresh.h.Frame();
    ASSERT_EQ(kept.panel.scroll.offset.y, fresh.panel.scroll.offset.y) << s.what;
    EXPECT_EQ(kept.h.AccessOutline(), fresh.h.AccessOutline()) << s.what;
    // The rows in order: the current station in front when it is none of
    // the favourites, then the favourites in their own order.
    std::vector<std::string> shown;
    const app::Model& m = kept.model;
    if (m.Current && !m.IsFavorite(m.Current->ID)) shown.push_back(m.Current->ID);
    shown.insert(shown.end(), m.Favorites.begin(), m.Favorites.end());
    // A selected row that went leaves nothing selected: Down then starts
    // at the first row.
    const auto at = std::find(shown.begin(), shown.end(), kept.panel.sel);
    ASSERT_TRUE(at != shown.end() || kept.panel.sel.empty()) << s.what;
    int want = at == shown.end() ? -1 : int(at - shown.begin());
    for (int32_t key : {tk::key::Down, tk::key::Up, tk::key::Up}) {
      want =
          key == tk::key::Down ? std::min(want + 1, int(shown.size()) - 1) : std::max(want - 1, 0);
      kept.h.PressKey(key);
      fresh.h.PressKey(key);
      EXPECT_EQ(kept.panel.sel, shown[size_t(want)]) << s.what << ", key " << key;
      EXPECT_EQ(fresh.panel.sel, shown[size_t(want)]) << s.what << ", key " << key;
    }
    EXPECT_EQ(kept.h.AccessOutline(), fresh.h.AccessOutline()) << s.what;
  }
}

}  // namespace
}  // namespace sonavel::ui
