// The panel's key states as pictures: each rendered headless with pinned
// fonts, still motion and a fixed clock, and compared with a stored image
// (light English at scale 1, dark Russian at scale 2). Each also checks the
// measures its layout promises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;

// Draws one panel state per parameterised test and holds it against the picture stored for that
// state and look. A test builds GoldenRig from the current Variant, changes the model or the
// panel's hooks, calls Settle so that the layout comes to rest, then reads bounds and calls Check
// for the picture. Panel fields set after Settle need another Settle before the bounds show them.
// The last test measures row heights alone, without pictures.
struct Variant {
  const char* name;
  bool dark;
  float scale;
  const char* lang;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name in failures
// instead of the struct's bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
// Each name goes into a picture's path and a test's name, so it must be unique and hold only
// letters, digits and underscores.
constexpr Variant kVariants[] = {{"light_en_1", false, 1, "en"}, {"dark_ru_2", true, 2, "ru"}};

using Shell = Commanded<RecHistoryEditor, RecHistoryRestorer, RecStationAdder, RecStreamChecker,
                        RecHintDismisser>;

// A panel of the seed stations in the variant's look.
struct GoldenRig : PanelRig {
  // Refers to GoogleTest's own parameter, which outlives the test body; a temporary Variant here
  // would dangle.
  const Variant& v;
  explicit GoldenRig(Commands* cmd, const Variant& variant)
      : PanelRig(cmd, {.size = {360, 620},
                       .language = variant.lang,
                       .theme = variant.dark ? tk::Theme::Dark() : tk::Theme::Light()}),
        v(variant) {
    tk::Preferences p;
    p.textScale = variant.scale;
    p.reduceMotion = true;
    p.dark = variant.dark;
    h.SetPrefs(p);
    model = ModelOf(SeedStations());
    panel.OnClose = [] {};
  }
  // Eight favourites of several genres.
  void Favourites(int n = 8) {
    std::vector<std::string> ids;
    const auto& all = SeedStations();
    // Steps of 37 wrapped by the list's size: 100 stations would give indices 0, 37, 74, 11, 48,
    // 85, 22, 59. A size of 74 would repeat index 0 at i = 2, and an empty list would divide by
    // zero.
    for (int i = 0; i < n; ++i) ids.push_back(all[size_t(i * 37 % all.size())].ID);
    model.Favorites = app::SharedList<std::string>(ids);
  }
  void Settle() {
    Build();
    h.Frame();
    h.Render();  // the list's anchors measure their tops
    // Lays out again with the tops just measured; bounds read before this frame could still be the
    // earlier ones.
    h.Frame();
  }
  void Check(std::string_view scene) {
    // Scene "home" in the first look gives testdata/panel_home_light_en_1.png.
    std::string path = "testdata/panel_" + std::string(scene) + "_" + v.name + ".png";
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), path)) << path;
    // The close button 6 from the top and the right, in every state.
    framework::Rect close = Find("close-panel").Bounds();
    EXPECT_EQ(close.y, 6) << path;
    // 360 is the rig's width, so a right edge at 354 leaves 6. The margin is not multiplied by the
    // text scale.
    EXPECT_EQ(360 - (close.x + close.w), 6) << path;
  }
  float k() const { return v.scale; }
};

class PanelGoldenTest : public ::testing::TestWithParam<Variant> {};

TEST_P(PanelGoldenTest, HomeWithTheGenreCloud) {
  FakeCommands cmd;
  GoldenRig r(&cmd, GetParam());
  ASSERT_TRUE(r.h.Ready()) << r.h.Error().Text();
  r.panel.tabInit = true;  // not the first frame: no Discover tab chosen
  r.Settle();
  // The hero grows by less than the text scale: 250.6 at scale 2, not 332. The tolerance is there
  // because 250.6 has no exact binary form.
  EXPECT_NEAR(r.Find("hero").Bounds().h, r.k() == 1 ? 166 : 250.6, 0.01);
  EXPECT_TRUE(r.Has("genre-group:acoustic-folk-academic"));
  r.Check("home");
}

TEST_P(PanelGoldenTest, MyWithEightFavouritesOnePlaying) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.Favourites();
  Play(r.model, r.model.Favorites[2]);
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r.Settle();
  const std::string first = "row:" + r.model.Favorites[0];
  EXPECT_EQ(r.Find(first).Bounds().h, 52 * r.k());
  EXPECT_NEAR(r.Find("hero").Bounds().h, r.k() == 1 ? 166 : 250.6, 0.01);
  r.Check("my");
}

TEST_P(PanelGoldenTest, SearchFocusedWithSixHistoryEntries) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.Favourites();
  r.model.History =
      app::SharedList<std::string>({"jazz", "bbc", "rock fm", "classic", "news", "ёлка"});
  // The next Build takes up this request, so it must come before Settle.
  r.panel.FocusSearch();
  r.Settle();
  EXPECT_TRUE(r.Has("hist:ёлка") == false) << "five rows first";
  // History rows stay 40 high at both scales, while station rows grow with k.
  EXPECT_EQ(r.Find("hist:jazz").Bounds().h, 40);
  EXPECT_EQ(r.Find("hero").Bounds().h, 0) << "searching with nothing current";
  r.Check("search");
}

TEST_P(PanelGoldenTest, ResultsForJazzWithTheMatchMarked) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.Favourites();
  r.panel.query = "jazz";
  r.Settle();
  EXPECT_EQ(r.Find("hero").Bounds().h, 0) << "a search scene with nothing current";
  r.Check("results");
}

TEST_P(PanelGoldenTest, EditModeMidDrag) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.Favourites();
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r.panel.edit = true;
  r.Settle();
  const std::string id = r.model.Favorites[2];
  framework::Rect g = r.Find("grip:" + id).Bounds();
  framework::Point at{g.x + g.w / 2, g.y + g.h / 2};
  // 31.2 up at scale 1 and 62.4 at scale 2, so the same share of a row is crossed in both looks.
  float dy = -0.6f * 52 * r.k();  // up into the row above: the line above it
  r.h.PointerDown(at);
  r.h.MoveTo({at.x, at.y + dy / 2});
  r.h.MoveTo({at.x, at.y + dy});
  ASSERT_EQ(r.panel.dragID, id);
  EXPECT_TRUE(r.Has("ghost"));
  EXPECT_TRUE(r.Has("dropline"));
  // The picture is taken with the pointer still down; after PointerUp the drag would be over.
  r.Check("drag");
  EXPECT_EQ(r.Find("dropline").Bounds().y, r.Find("erow:" + r.model.Favorites[1]).Bounds().y - 1);
  r.h.PointerUp({at.x, at.y + dy});
  // The favourite at index 2 is dropped on the line above index 1, so its new index is 1.
  EXPECT_THAT(cmd.calls, ::testing::Contains("MoveFavorite " + id + " 1"));
}

TEST_P(PanelGoldenTest, AddFormAfterAFailedCheck) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.panel.AddCheck = [] {
    return AddCheck{"http://radio.example/live.mp3", addFailed, "Connection refused", ""};
  };
  r.Settle();
  r.panel.openAddForm();
  // Set after openAddForm and followed by a second Settle, so that the open form is drawn with the
  // address whose check failed.
  r.panel.formURL = "http://radio.example/live.mp3";
  r.panel.formFocus = false;
  r.Settle();
  EXPECT_TRUE(r.Find("addgo").Disabled());
  EXPECT_TRUE(r.Has("addunchecked"));
  r.Check("addform");
}

TEST_P(PanelGoldenTest, ListViewWithSevenFavourites) {
  Shell cmd;
  GoldenRig r(&cmd, GetParam());
  r.Favourites(7);
  r.panel.PanelView = [] { return std::string("list"); };
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r.Settle();
  float k = r.k();
  // At scale 1 this is 56 + 52 + 6 + 336 = 450, within the limits. At scale 2 it is 112 + 104 + 6
  // + 672 = 894, cut to 640.
  float want = std::clamp(56 * k + 52 * k + 6 + 48 * k * 7, 420.0f, 640.0f);
  EXPECT_EQ(r.panel.WantedHeight(), want);
  if (k == 1) {
    EXPECT_EQ(r.panel.WantedHeight(), 114 + 48 * 7);
  }
  EXPECT_EQ(r.Find("row:" + r.model.Favorites[0]).Bounds().h, 48 * k);
  r.Check("list");
}

INSTANTIATE_TEST_SUITE_P(Looks, PanelGoldenTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) {
                           // Makes test names end in the look, as in
                           // HomeWithTheGenreCloud/dark_ru_2, instead of an index.
                           return std::string(i.param.name);
                         });

TEST(PanelMeasureTest, RowPitchByLayoutDensityAndScale) {
  struct Case {
    bool list, compact;
    float scale, want;
  } cases[] = {{false, false, 1, 52}, {false, true, 1, 40},   {true, false, 1, 48},
               {true, true, 1, 36},   {false, false, 2, 104}, {true, true, 1.5f, 54}};
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    tk::Preferences p;
    p.textScale = c.scale;
    r.h.SetPrefs(p);
    r.model = ModelOf(SeedStations(), {SeedStations()[0].ID, SeedStations()[1].ID});
    if (c.list) r.panel.PanelView = [] { return std::string("list"); };
    bool compact = c.compact;
    r.panel.CompactList = [compact] { return compact; };
    r.Build();
    EXPECT_EQ(r.Find("row:" + SeedStations()[0].ID).Bounds().h, c.want)
        << c.list << c.compact << c.scale;
  }
}

}  // namespace
}  // namespace sonavel::ui
