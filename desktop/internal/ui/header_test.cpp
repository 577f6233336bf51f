// The header's search field and options button, the volume button and the
// list view's layout and window height.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/screens.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// The ids match those of IDs(n), so the two together make a model whose saved ids all have a
// station.
std::vector<catalog::Station> Few(int n) {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Station("st_" + std::to_string(i), "Station " + std::to_string(i)));
  }
  return out;
}

std::vector<std::string> IDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("st_" + std::to_string(i));
  return out;
}

// Covers the four pairs of podcasts and view in English, then other languages. Korean is neither
// of the two languages written out in searchHint, so that row checks the lookup of a further
// translation.
TEST(SearchFieldTest, PlaceholderByPodcastsAndView) {
  struct Case {
    bool podcasts, list;
    std::string lang, want;
  } cases[] = {
      {true, true, "en", "Search stations and podcasts"},
      {true, false, "en", "Radio and podcasts…"},
      {false, true, "en", "Search stations, genres, cities"},
      {false, false, "en", "Search stations…"},
      {true, true, "ru", "Поиск станций и подкастов"},
      {false, false, "ru", "Найти станции…"},
      {true, false, "ko", "라디오 및 팟캐스트…"},
  };
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.h.SetLanguage(c.lang);
    bool pods = c.podcasts;
    r.panel.Podcasts = [pods] { return pods; };
    if (c.list) r.panel.PanelView = [] { return std::string("list"); };
    r.Build();
    EXPECT_EQ(r.Find("q").Label(), c.want);
    EXPECT_EQ(r.h.ByLabel(c.want).size(), 2u) << "the field and the drawn placeholder";
  }
}

// One session in order: each step starts from the state the previous one left, so moving a step
// changes what the later ones check.
TEST(SearchFieldTest, TypingEnterEscapeClearButtonAndTip) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), IDs(3));
  r.Build();
  EXPECT_TRUE(r.Find("sf").Description().empty()) << "no shortcut: no description";
  EXPECT_FALSE(r.Has("clr"));
  r.panel.SearchShortcut = [] { return std::string("Ctrl+Alt+S"); };
  r.h.Click("q");
  r.h.Frame();
  EXPECT_EQ(r.Find("sf").Description(), "Search stations… (Ctrl+Alt+S)");
  EXPECT_TRUE(r.Has("clr")) << "focused, even empty";
  // The 2 px border is set only while the input has the focus.
  EXPECT_EQ(r.Find("sf").Style().border.top, 2);
  r.h.Type("jazz");
  r.h.Frame();
  EXPECT_EQ(r.h.ByLabel("Search stations…").size(), 1u) << "the drawn placeholder went";
  r.h.PressKey(tk::key::Enter);
  // Exactly one call: typing the four letters records nothing, only Enter does.
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch jazz"));
  // Sets filters, scope and picker directly, so that Escape has more than the typed text to reset.
  r.panel.filters.country = "DE";
  r.panel.scope = scopeStations;
  r.panel.picking = filterGenre;
  r.panel.pickQuery = "ro";
  r.h.PressKey(tk::key::Escape);
  // Escape only notes that the focus should go; the next frame moves it.
  r.h.Frame();
  EXPECT_EQ(r.panel.query, "");
  EXPECT_FALSE(r.panel.filters.any());
  EXPECT_EQ(r.panel.scope, scopeAll);
  EXPECT_EQ(r.panel.picking, 0);
  EXPECT_EQ(r.panel.pickQuery, "");
  EXPECT_NE(r.h.Focused(), "q");
  EXPECT_FALSE(r.Has("clr")) << "neither focused nor filtered";
  // With an empty query and no focus, a filter alone must bring the clear button back.
  r.panel.filters.genre = "jazz";
  r.h.Frame();
  EXPECT_TRUE(r.Has("clr"));
  r.h.Click("clr");
  EXPECT_FALSE(r.panel.filters.any());
}

TEST(SearchFieldTest, ALongQueryFadesOnlyWhileNotFocused) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.Build();
  r.h.Click("q");
  r.h.Type("a very long query that does not fit into the field at all");
  r.h.Frame();
  EXPECT_FALSE(r.Has("qfade"));
  // Takes the focus away without clearSearch, which would empty the query and leave nothing to
  // fade. The first frame moves the focus, the second builds the field without it.
  r.panel.blurNext = true;
  r.h.Frame();
  r.h.Frame();
  EXPECT_TRUE(r.Has("qfade"));
  EXPECT_EQ(r.Find("qfade").Bounds().w, 22);
}

// Draws the volume button where the player would.
struct VolumeProbe : screens {
  void heroTop(Panel& p, frame& f) override {
    // volumeButton leaves the click to its caller, so the probe raises the volume by one step
    // itself.
    if (p.volumeButton(f, "vol").Clicked()) p.stepVolume(f, 0.05);
  }
};

// Checks both ways a pending volume ends: by timeout and by the model's report. The fake commands
// only log the call, so the model's volume changes just where the test sets it.
TEST(VolumeButtonTest, ShowsTheSentValueUntilTheModelCatchesUp) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.screens = std::make_unique<VolumeProbe>();
  r.model = ModelOf(Few(1), IDs(1));
  Play(r.model, "st_0");
  r.model.Volume = 0.5;
  r.Build();
  EXPECT_EQ(r.Find("vol").Label(), "Volume 50%");
  r.h.Click("vol");
  EXPECT_THAT(cmd.calls, ElementsAre("SetVolume 0.55"));
  r.h.Frame();
  EXPECT_EQ(r.Find("vol").Label(), "Volume 55%") << "pending";
  // The limit is strictly more than one second, hence 1001 ms and not 1000.
  r.h.Advance(milliseconds(1001));
  r.h.Frame();
  EXPECT_EQ(r.Find("vol").Label(), "Volume 50%") << "after 1 s the model's value";
  // Sends 0.55 again, from the model's 0.5. This time the model follows at once, so the pending
  // value ends with no time passing.
  r.h.Click("vol");
  r.model.Volume = 0.55;
  r.h.Frame();
  EXPECT_EQ(r.Find("vol").Label(), "Volume 55%");
  EXPECT_FALSE(r.panel.volPending) << "the model reported it";
  tk::Wheel down;
  down.dy = 3;
  // wheelVolume needs a frame, which exists only while the interface is being built. The second,
  // empty wheel has dy 0 and must send nothing, so the last call is still the step from 0.55 to
  // 0.50.
  r.h.Build([&](tk::Ctx& c) {
    frame f = MakeFrame(c, r.model, BasePalette(false));
    EXPECT_TRUE(r.panel.wheelVolume(f, down));
    EXPECT_FALSE(r.panel.wheelVolume(f, tk::Wheel{}));
  });
  EXPECT_EQ(cmd.calls.back(), "SetVolume 0.50");
}

TEST(VolumeButtonTest, LabelByVolumeAndMute) {
  struct Case {
    double volume;
    bool muted;
    std::string label;
  } cases[] = {{0, false, "Volume 0%"},
               {0.5, true, "Volume 0%"},
               {0.499, false, "Volume 50%"},
               {0.5, false, "Volume 50%"},
               {1, false, "Volume 100%"}};
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.panel.screens = std::make_unique<VolumeProbe>();
    r.model = ModelOf(Few(1), IDs(1));
    Play(r.model, "st_0");
    r.model.Volume = c.volume;
    r.model.Muted = c.muted;
    r.Build();
    EXPECT_EQ(r.Find("vol").Label(), c.label) << c.volume;
  }
}

// Seven saved rows give 114 + 48 × 7 = 450. Six would give 402 and are raised to 420; eleven would
// give 642 and are cut to 640. With a current station the base is 272: four rows make 464, and
// eight would make 656, cut to 640. The other scenes want 640 whatever their rows.
TEST(ListViewTest, WantedHeightByRows) {
  struct Case {
    int scene;
    int rows;
    bool current;
    float want;
  } cases[] = {
      {sceneMy, 7, false, 450},   {sceneMy, 6, false, 420},   {sceneMy, 3, false, 420},
      {sceneMy, 11, false, 640},  {sceneMy, 4, true, 464},    {sceneMy, 8, true, 640},
      {sceneHome, 2, false, 640}, {sceneStart, 0, true, 640},
  };
  for (const Case& c : cases) {
    testkit::Harness h({.size = {360, 620}});
    h.Build([&](tk::Ctx& ctx) {
      app::Model m;
      if (c.current) m.Current = Station("st_0", "x");
      frame f = MakeFrame(ctx, m, BasePalette(false), true);
      f.scene = c.scene;
      f.favCount = c.rows;
      EXPECT_EQ(f.wantedHeight(c.rows), c.want) << c.scene << " " << c.rows << " " << c.current;
    });
  }
}

TEST(ListViewTest, ThePanelAsksForItsHeight) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.PanelView = [] { return std::string("list"); };
  r.model = ModelOf(Few(7), IDs(7));
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  EXPECT_EQ(r.panel.WantedHeight(), 450) << "114 + 48 × 7";
  EXPECT_EQ(r.Find("row:st_0").Bounds().h, 48);
  // The pulled extra is added on top in both views: 450 + 100 here, 620 + 100 in the cover view
  // below.
  r.panel.pullH = 100;
  r.Build();
  EXPECT_EQ(r.panel.WantedHeight(), 550);
  r.panel.PanelView = {};
  r.Build();
  EXPECT_EQ(r.panel.WantedHeight(), 720) << "the cover view: 620 and the pulled extra";
  r.panel.pullH = 0;
  // Compact rows differ by view: 40 px in the cover view, 36 in the list view.
  r.panel.CompactList = [] { return true; };
  r.Build();
  EXPECT_EQ(r.Find("row:st_0").Bounds().h, 40);
  r.panel.PanelView = [] { return std::string("list"); };
  r.Build();
  EXPECT_EQ(r.Find("row:st_0").Bounds().h, 36);
}

TEST(ListViewTest, StickyBlockAndItsLine) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.PanelView = [] { return std::string("list"); };
  // Thirty rows of 48 px are 1440 px, far more than the window, so scrolling by 200 is possible.
  r.model = ModelOf(Few(30), IDs(30));
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  r.h.Frame();
  EXPECT_EQ(r.Find("stick").Bounds().y, 0);
  r.h.Scroll("list", 0, 200);
  r.h.Frame();
  EXPECT_EQ(r.Find("stick").Bounds().y, 0) << "stays at the top while the rows scroll";
  // The line is the block's last child; its alpha tells whether it shows.
  testkit::Element line = r.Find("stick").Children().back();
  EXPECT_GT(line.Background().a, 0) << "the line under it once scrolled";
}

TEST(ListViewTest, TheWelcomeIntroOnTheStartScene) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.PanelView = [] { return std::string("list"); };
  r.panel.Welcome = [] { return WelcomeState{.Seen = false, .ConsentAsked = true}; };
  r.Build();  // first start, nothing saved: the Discover tab with the welcome
  EXPECT_EQ(r.panel.tab, tabStart);
  EXPECT_EQ(r.h.ByLabel("Welcome to Sonavel").size(), 1u);
  EXPECT_EQ(r.h.ByLabel("Thousands of radio stations — right from the system tray").size(), 1u);
  EXPECT_EQ(r.panel.WantedHeight(), 640) << "the Start scene";
  // Once the welcome counts as seen, the same panel must drop it at the next build.
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
  r.Build();
  EXPECT_TRUE(r.h.ByLabel("Welcome to Sonavel").empty());
}

// Long scrolls must not carry the header away, with a station playing, in either view.
TEST(ListViewTest, TheStickyBlockStaysWhenScrolledFarInBothViews) {
  for (bool list : {false, true}) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    if (list) r.panel.PanelView = [] { return std::string("list"); };
    r.model = ModelOf(Few(200), IDs(200));
    Play(r.model, "st_1");  // the hero collapses to its 72 px band
    r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
    r.Build();
    r.h.Frame();
    r.h.Scroll("list", 0, 6000);
    EXPECT_GT(r.panel.scroll.offset.y, 5000) << list;
    // Read straight after the scroll, with no Frame call between, so a header that catches up one
    // frame late fails. In the cover view it sits under the 72 px band and the 6 px gap that
    // header() adds.
    EXPECT_EQ(r.h.Shown("header")->y, list ? 158 : 72 + 6) << "in the same frame";
    r.h.Render();
    EXPECT_EQ(r.h.Shown("header")->y, list ? 158 : 72 + 6) << list;
  }
}

TEST(ListViewTest, GenreTileColoursAndDimming) {
  FakeCommands cmd;
  Panel p(nullptr, &cmd);
  testkit::Harness h({.size = {360, 620}});
  catalog::Station rock = Station("st_r", "Rock", "rock");
  h.Build([&](tk::Ctx& c) {
    frame f = MakeFrame(c, app::Model{}, BasePalette(false), true);
    c.Row("tiles").Children([&] {
      // The flag is the dimmed look: the same tile at 0.4 opacity, which for the white text means
      // an alpha of 255 × 0.4 = 102.
      p.listTile(f, false, rock);
      p.listTile(f, true, rock);
    });
  });
  auto tiles = h.Find("tiles").Children();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].Background(), genreOf("rock").color) << "no logo hue: the genre's colour";
  EXPECT_EQ(tiles[1].Background(), withAlpha(genreOf("rock").color, 0.4f));
  EXPECT_EQ(tiles[1].Children().front().TextColor(), (Color{255, 255, 255, 102}));
  EXPECT_EQ(tiles[0].Bounds().w, 28);
}

}  // namespace
}  // namespace sonavel::ui
