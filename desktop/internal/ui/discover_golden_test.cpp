// The search and discovery screens' key states as pictures (light English
// at scale 1, dark Russian at scale 2; pinned fonts, still motion, fixed
// clock): the results with a genre row, the filter chips with the genre
// picker open, podcast search hits with the best match, a category page's
// overview, the start page with its popular block and categories, the
// popular block's popover, the consent card, the rename dialog refusing a
// name and the station information sheet with the stream's quality line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "ui/discover_shelves.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;

struct Variant {
  const char* name;
  bool dark;
  float scale;
  const char* lang;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
constexpr Variant kVariants[] = {{"light_en_1", false, 1, "en"}, {"dark_ru_2", true, 2, "ru"}};

struct Rig : PanelRig {
  const Variant& v;
  discoverScreens* ds = nullptr;
  PodView pod;
  CategoryView cats;
  explicit Rig(const Variant& variant)
      : PanelRig(nullptr, {.size = {360, 620},
                           .language = variant.lang,
                           .theme = variant.dark ? tk::Theme::Dark() : tk::Theme::Light()}),
        v(variant) {
    tk::Preferences p;
    p.textScale = variant.scale;
    p.reduceMotion = true;
    p.dark = variant.dark;
    h.SetPrefs(p);
    model = ModelOf(SeedStations());
    auto s = std::make_unique<discoverScreens>();
    ds = s.get();
    panel.screens = std::move(s);
    panel.OnClose = [] {};
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    panel.Pod = [this] { return std::optional<PodView>(pod); };
    panel.Categories = [this] { return std::optional<CategoryView>(cats); };
  }
  void Settle() {
    Build();
    h.Frame();
    h.Render();
    h.Frame();
  }
  void Check(std::string_view scene) {
    std::string path = "testdata/discover_" + std::string(scene) + "_" + v.name + ".png";
    EXPECT_TRUE(framework::testkit::MatchesGolden(h.Render(), path)) << path;
  }
};

class DiscoverGoldenTest : public ::testing::TestWithParam<Variant> {};

TEST_P(DiscoverGoldenTest, FilterChipsWithTheGenrePickerOpen) {
  Rig r(GetParam());
  r.panel.query = "radio";
  r.panel.filters = filterSet{}.with(filterCountry, "DE").with(filterLanguage, "de");
  r.panel.picking = filterGenre;
  r.panel.pickQuery = "ro";
  r.Settle();
  r.Check("picker");
}

// The local ranking's results for "jazz": the genre row heads its tier,
// the stations follow.
TEST_P(DiscoverGoldenTest, ResultsWithGenreRows) {
  Rig r(GetParam());
  r.panel.query = "jazz";
  r.Settle();
  EXPECT_TRUE(r.Has("grow:jazz"));
  r.Check("results");
}

TEST_P(DiscoverGoldenTest, PodcastHitsWithTheBestMatch) {
  Rig r(GetParam());
  r.panel.Podcasts = [] { return true; };
  r.panel.scope = scopePodcasts;
  r.panel.query = "jazz";
  r.ds->podQSent = "jazz";
  r.pod.Search = {.Query = "jazz",
                  .Available = true,
                  .Hits = {{.Key = "s1",
                            .Title = "Jazz Tales",
                            .Author = "Ann Lee",
                            .Subscribed = true,
                            .Episodes = 120},
                           {.Key = "s2",
                            .Title = "The Jazz Hour",
                            .Author = "WBGO",
                            .Explicit = true,
                            .Episodes = 3},
                           {.Key = "s3", .Title = "Night Music", .Author = ""}}};
  r.Settle();
  r.Check("podsearch");
}

TEST_P(DiscoverGoldenTest, CategoryPageOverview) {
  Rig r(GetParam());
  r.panel.Podcasts = [] { return true; };
  r.panel.SourceCategories = [] { return true; };
  r.pod.Search.Available = true;
  r.cats.PodcastsOffered = true;
  auto page = std::make_shared<CategoryPage>();
  page->ID = "news";
  page->Total = 30;
  const auto& seed = SeedStations();
  for (size_t i = 0; i < 6; i++) page->Stations.push_back(seed[i * 11]);
  page->Podcasts = {.Lang = "",
                    .Shows = {{.Key = "a", .Title = "Morning Brief"},
                              {.Key = "b", .Title = "World Desk"},
                              {.Key = "c", .Title = "Long Reads"}},
                    .More = true};
  r.cats.Page = page;
  r.Build();
  r.h.Build([&](tk::Ctx& c) {
    frame f = MakeFrame(c, r.model, BasePalette(r.v.dark));
    r.ds->openCategory(r.panel, f, "news");
  });
  r.ds->pg.at = tk::Time{};  // in place at once
  r.Settle();
  r.Check("category");
}

// The start page as it opens: chips, the popular block from the model, the
// categories shelf with counts, a feed shelf.
void StartPage(Rig& r) {
  r.panel.tab = tabStart;
  r.panel.SourceCategories = [] { return true; };
  const auto& seed = SeedStations();
  std::vector<catalog::Station> pop;
  for (size_t i = 0; i < 6; i++) pop.push_back(seed[i * 7]);
  r.model.Popular = {.Stations = app::SharedList<catalog::Station>(std::move(pop)),
                     .Header = 2,
                     .Country = "DE",
                     .Source = "server"};
  r.cats.Ready = true;
  r.cats.Radio = {{"news", 40}, {"sports", 12}, {"culture", 9}};
  DiscoverShelf jazz;
  jazz.ID = "g1";
  jazz.Template = "T1";
  jazz.Chip = "radio";
  jazz.Title = {.Key = "T1", .Args = {{"genre", "jazz"}}};
  for (size_t i = 0; i < 6; i++) {
    jazz.Items.push_back({.Kind = "station", .Key = seed[100 + i * 5].ID});
  }
  r.panel.Feed = [jazz] { return DiscoverFeed{.Source = "device", .Shelves = {jazz}}; };
}

TEST_P(DiscoverGoldenTest, StartPage) {
  Rig r(GetParam());
  StartPage(r);
  r.Settle();
  r.Check("start");
}

TEST_P(DiscoverGoldenTest, PopularPopoverOpen) {
  Rig r(GetParam());
  StartPage(r);
  r.ds->popOpen = true;
  r.Settle();
  r.Check("popover");
}

TEST_P(DiscoverGoldenTest, ConsentCard) {
  Rig r(GetParam());
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r.panel.tab = tabStart;
  r.Settle();
  r.Check("consent");
}

TEST_P(DiscoverGoldenTest, RenameRefusesALongName) {
  Rig r(GetParam());
  const auto& seed = SeedStations();
  r.model = ModelOf(seed, {seed[3].ID});
  r.Build();
  r.h.Build([&](tk::Ctx& c) {
    frame f = MakeFrame(c, r.model, BasePalette(r.v.dark));
    r.ds->startRename(r.panel, f, seed[3]);
  });
  r.panel.renameText = std::string(101, 'x');
  r.panel.renameFocus = false;
  r.Settle();
  r.Check("rename");
}

TEST_P(DiscoverGoldenTest, StationInformationSheet) {
  Rig r(GetParam());
  catalog::Station st = SeedStations()[5];
  st.Homepage = "https://station.example/";
  st.City = "Berlin";
  st.Quality = "MP3 128k";
  std::vector<catalog::Station> list = SeedStations();
  list[5] = st;
  r.model = ModelOf(list);
  Play(r.model, st.ID);
  // The stream's own facts replace the catalog's quality text.
  r.panel.Info = [] { return Info{.Format = "MP3", .Bitrate = 128}; };
  r.panel.infoOpen = true;
  r.Settle();
  EXPECT_EQ(r.Find("infoquality").Text(), "MP3 · 128 kbps");
  r.Check("info");
}

INSTANTIATE_TEST_SUITE_P(Looks, DiscoverGoldenTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel::ui
