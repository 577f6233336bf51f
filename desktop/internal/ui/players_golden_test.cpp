// The player views' key states as pictures: rendered headless with pinned
// fonts, still motion and a fixed clock, compared with stored images (light
// English at scale 1, dark Russian at scale 2), each with the measures its
// layout promises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/encode.h"
#include "framework/testkit/golden.h"
#include "framework/ui/access.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using playback::Stage;
using playback::State;
using std::chrono::seconds;

// One look in which each scene is drawn. `name` ends both the golden's file name and the test's
// name, and `scale` is applied as the text scale, so the panel stays 360 × 620 while its text
// doubles.
struct Variant {
  const char* name;
  bool dark;
  float scale;
  const char* lang;
};
// GoogleTest finds this by argument-dependent lookup, so a failing parameter prints as "dark_ru_2"
// and not as a dump of bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
constexpr Variant kVariants[] = {{"light_en_1", false, 1, "en"}, {"dark_ru_2", true, 2, "ru"}};

// The recorders inherit `CallLog` virtually, so however many of them a shell combines there is one
// `calls` list, with the calls in the order they were made.
struct RecSeek : virtual CallLog, seekAter {
  void SeekAt(uint64_t, base::Duration) override { calls.push_back("SeekAt"); }
};
struct RecSpeed : virtual CallLog, speedSetter {
  void SetSpeed(double) override { calls.push_back("SetSpeed"); }
};
// No golden test looks at queue calls, so the bodies stay empty; the type is here to give `Shell`
// the queueCommands interface.
struct RecQueue : virtual CallLog, queueCommands {
  void ClearQueue() override {}
  void QueueEpisodeLast(const std::string&) override {}
  void QueueEpisodeNext(const std::string&) override {}
  void RemoveFromQueue(const std::string&) override {}
};
struct RecSharer : virtual CallLog, stationSharer {
  void ShareStation(const std::string&, const std::string& url, const std::string&) override {
    calls.push_back("ShareStation " + url);
  }
};
using Shell = Commanded<RecGenRetrier, RecSeek, RecSpeed, RecQueue, RecFileSkipper>;

// Keeps a reference to the variant. `GetParam()` refers to a parameter that outlives the test
// body; a temporary passed here would dangle, since `k()` and `Check` read it later.
struct Rig : PanelRig {
  const Variant& v;
  Rig(Commands* cmd, const Variant& variant)
      : PanelRig(cmd, {.size = {360, 620},
                       .language = variant.lang,
                       .theme = variant.dark ? tk::Theme::Dark() : tk::Theme::Light()}),
        v(variant) {
    tk::Preferences p;
    p.textScale = variant.scale;
    // With motion reduced, a picture does not depend on how far an animation has got when it is
    // rendered.
    p.reduceMotion = true;
    p.dark = variant.dark;
    h.SetPrefs(p);
    // The model must be filled before the favourites, which are set on top of it.
    model = ModelOf(SeedStations());
    std::vector<std::string> favs;
    // Every 37th station: indexes 0, 37, 74, 111, 148 and 185, so the seed list needs at least 186
    // entries.
    for (int i = 0; i < 6; i++) favs.push_back(SeedStations()[size_t(i * 37)].ID);
    model.Favorites = app::SharedList<std::string>(favs);
    model.Recent = {favs[1], favs[2], favs[3]};
    // An empty handler is enough to get the close button drawn; with a null one the panel leaves
    // the button out.
    panel.OnClose = [] {};
    panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
    // A fixed wall clock for the dates.
    panel.Wall = [] {
      // Noon on 16 March 2026 at offset zero. Dates shown in the pictures count from here, so
      // moving it changes the goldens that show one.
      return zonedTime{
          std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year_month_day{
              std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{16}})) +
              std::chrono::hours(12),
          std::chrono::seconds(0)};
    };
  }
  float k() const { return v.scale; }
  // Builds the view from the current model and hooks, then steps twice with a render between, so
  // that what one frame sets off is settled in the next. Call it after changing the model and
  // before `Expand`, which does not build.
  void Settle() {
    Build();
    h.Frame();
    h.Render();
    h.Frame();
  }
  // Ctrl+L opens the expanded player. It needs a view that `Settle` has already built, with the
  // player still collapsed.
  void Expand() {
    h.PressKey('l', tk::kModCtrl);
    h.Frame();
    h.Render();
    h.Frame();
  }
  // The scene and the variant make the path: "side" in the second variant is
  // testdata/players_side_dark_ru_2.png. A mismatch is an EXPECT, so a test with two scenes still
  // compares the second.
  void Check(std::string_view scene) {
    std::string path = "testdata/players_" + std::string(scene) + "_" + v.name + ".png";
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), path)) << path;
  }
  void PlayStream() {
    // The second favourite, seed station 37. It is in `Recent` as well.
    Play(model, model.Favorites[1]);
    model.Playback.Stage = Stage::kPlaying;
    model.Playback.Title = "Miles Davis - So What";
  }
  void PlayEpisode() {
    FileNow file;
    file.Kind = fileEpisode;
    file.ID = "ep-1";
    file.Title = "Tones and how to hear them";
    file.Show = "The Test Show";
    file.ShowKey = "show-1";
    file.Published = panel.Wall();
    // Three days before the fixed clock, so the episode is dated 13 March on whatever day the test
    // runs.
    file.Published.At -= std::chrono::hours(24 * 3);
    file.Position = seconds(10);
    file.Duration = seconds(60);
    file.State = State::kPlaying;
    file.Link = "https://example.org/ep/1";
    using contracts::podcasts::Block;
    using contracts::podcasts::Run;
    file.Blocks = {
        Block{.Kind = "p", .Runs = {Run{.Text = "A tone at 0:45, then silence."}}},
        Block{
            .Kind = "li", .List = "ol", .Number = 1, .Runs = {Run{.Text = "First", .Bold = true}}},
        Block{.Kind = "li",
              .List = "ol",
              .Depth = 1,
              .Number = 2,
              .Runs = {Run{.Text = "Nested "},
                       Run{.Text = "notes",
                           .Link =
                               contracts::podcasts::Link{"https://example.org/n", "example.org"}}}},
    };
    // Starts from a playing station under generation 21; the lines below turn that playback into a
    // local episode.
    Play(model, model.Favorites[1], State::kPlaying, 21);
    model.Playback.Kind = playback::ContentKind::kEpisode;
    model.Playback.Local = true;
    model.Playback.Stage = Stage::kPlaying;
    // Position and duration exist twice, in the snapshot and in the file the hook returns. Both
    // copies must agree, or the picture would mix two states.
    model.Playback.Position = file.Position;
    model.Playback.Duration = file.Duration;
    // Captured by value, because `file` is gone by the time the panel calls the hook.
    panel.File = [file] { return std::optional<FileNow>(file); };
  }
};

// A 300 px picture in two colours: a square of `b` on `a`.
artwork::Bytes Picture(Color a, Color b) {
  std::vector<uint8_t> px(300 * 300 * 4);
  for (int y = 0; y < 300; y++) {
    for (int x = 0; x < 300; x++) {
      // Strict bounds: the inner square covers 76 to 224 on both axes, 149 px a side.
      bool in = x > 75 && x < 225 && y > 75 && y < 225;
      Color c = in ? b : a;
      uint8_t* p = &px[size_t((y * 300 + x) * 4)];
      // Alpha is written as 255 whatever the two colours carry, so the picture is opaque.
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  std::vector<uint8_t> png = testkit::EncodePng(300, 300, px);
  return artwork::Bytes(std::string(png.begin(), png.end()));
}

// Runs the decode caches' jobs at once, so a picture shows in the next frame.
void Inline(decodeCache& cache) {
  // Must be set before the build that first asks for the picture; otherwise the job goes to the
  // cache's usual runner and the golden may be taken without the art.
  cache.setRunner([](std::function<void()> job) { job(); });
}

class PlayersGoldenTest : public ::testing::TestWithParam<Variant> {};

TEST_P(PlayersGoldenTest, FullStreamPlayer) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  ASSERT_TRUE(r.h.Ready()) << r.h.Error().Text();
  r.PlayStream();
  r.Settle();
  r.Expand();
  ASSERT_TRUE(r.Has("sfull"));
  // The current page's dot is the wide one, 14 against 6. The sizes hold at both text scales.
  EXPECT_EQ(r.Find("pgdot0:bar").Bounds().w, 14);
  EXPECT_EQ(r.Find("pgdot1:bar").Bounds().w, 6);
  EXPECT_EQ(r.Find("pgdot0:bar").Bounds().h, 6);
  r.Check("stream_full");
}

TEST_P(PlayersGoldenTest, FullFilePlayerWithTheHoverTip) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  r.PlayEpisode();
  r.Settle();
  r.Expand();
  framework::Rect s = r.Find("ffull-seek").Bounds();
  // Three quarters along the slider of a 60 s episode, so the tip stands at about 0:45.
  r.h.MoveTo({s.x + s.w * 0.75f, s.y + s.h / 2});
  r.h.Frame();
  EXPECT_TRUE(r.Has("seektip"));
  r.Check("file_full");
}

TEST_P(PlayersGoldenTest, ErrorSheetWithDetailsOpen) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  Play(r.model, r.model.Favorites[1], State::kFailed, 11);
  // The sheet needs both the failed state and the failed stage, plus the error and status that its
  // text and its technical details are made of.
  r.model.Playback.Stage = Stage::kFailed;
  r.model.Playback.Err = playback::ErrorKind::kNotFound;
  r.model.Playback.Status = 404;
  r.Settle();
  r.h.Click("errtech");
  r.h.Frame();
  r.h.Render();
  r.h.Frame();
  r.Check("sheet");
}

TEST_P(PlayersGoldenTest, ListPlayerExpandedAndCollapsed) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  r.panel.PanelView = [] { return std::string("list"); };
  r.PlayStream();
  r.Settle();
  // 158 at scale 1 and 158 + 24 = 182 at scale 2.
  EXPECT_EQ(r.Find("lhero").Bounds().h, 158 + 24 * (r.k() - 1));
  r.Check("list_full");
  // Entering the search shrinks the list view's player to its bar.
  r.panel.FocusSearch();
  r.Settle();
  // At scale 1, 24 + 36 = 60 equals the minimum; at scale 2 it is 24 + 72 = 96.
  EXPECT_EQ(r.Find("lhero").Bounds().h, std::max(60.0f, 24 + 36 * r.k()));
  r.Check("list_bar");
}

TEST_P(PlayersGoldenTest, VolumeAndSpeedPopovers) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  r.PlayEpisode();
  r.Settle();
  r.Expand();
  r.h.Click("ffull-speed");
  r.h.Frame();
  r.h.Render();
  r.h.Frame();
  ASSERT_TRUE(r.Has("ffull-speedbox"));
  r.Check("speed");
  // At twice the text the transport row is wider than the panel and the
  // volume button lies past its right edge.
  if (r.k() > 1) return;
  // Closes the speed popover first, so the volume picture shows one popover.
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  r.h.Click("fvol");
  r.h.Frame();
  r.h.Render();
  r.h.Frame();
  ASSERT_TRUE(r.Has("fvolbox"));
  r.Check("volume");
}

TEST_P(PlayersGoldenTest, SidePageWithNotesAndUpNext) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  r.PlayEpisode();
  PodView view;
  view.UpNext = {{.Key = "q1", .Title = "Next one"}, {.Key = "q2", .Title = "And then"}};
  r.panel.Pod = [view] { return std::optional<PodView>(view); };
  r.Settle();
  r.Expand();
  r.panel.pager.goTo(1, testkit::kStart);
  r.h.Frame();
  r.h.Render();
  r.h.Frame();
  ASSERT_TRUE(r.Has("sidepage"));
  EXPECT_TRUE(r.Has("upnext:q1"));
  r.Check("side");
}

// The Details page chosen by its tab from the keyboard keeps the focus on
// an element a screen reader reads, and each stop of its Tab cycle is one:
// never an element outside the tree or without a name.
TEST_P(PlayersGoldenTest, TheDetailsPageKeepsTheFocusOnReadElements) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  // One favourite: the compact player's "Next station" is disabled.
  r.PlayStream();
  // A copy, because the list it comes from is replaced on the next line.
  const std::string playing = r.model.Favorites[1];
  r.model.Favorites = app::SharedList<std::string>(std::vector<std::string>{playing});
  r.Settle();
  r.Expand();
  auto focusedNode = [&]() -> const tk::AccessNode* {
    // Static so that the returned pointer stays valid after the call. The next call overwrites the
    // tree, so a node from an earlier call must not be used after it.
    static tk::AccessNode tree;
    tree = r.h.AccessTree();
    std::function<const tk::AccessNode*(const tk::AccessNode&)> find =
        [&](const tk::AccessNode& n) -> const tk::AccessNode* {
      if (n.focused) return &n;
      for (const tk::AccessNode& c : n.children) {
        if (const tk::AccessNode* hit = find(c)) return hit;
      }
      return nullptr;
    };
    return find(tree);
  };
  std::string at;
  // Ends as soon as the Details tab has the focus, or after 40 Tabs, which the assertion below
  // then reports.
  for (int i = 0; i < 40 && at != "pgdot1"; ++i) {
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
    at = r.h.Focused();
  }
  ASSERT_EQ(at, "pgdot1") << "Tab never reached the Details tab";
  r.h.PressKey(tk::key::Enter);
  for (int i = 0; i < 4; ++i) r.h.Frame();
  ASSERT_TRUE(r.Has("sidepage"));
  std::vector<std::string> stops;
  for (int i = 0; i < 30; ++i) {
    const tk::AccessNode* n = focusedNode();
    ASSERT_NE(n, nullptr) << "after " << ::testing::PrintToString(stops) << " the focus ("
                          << r.h.Focused() << ") is on nothing a screen reader reads";
    EXPECT_FALSE(n->name.empty()) << n->key;
    stops.push_back(n->key);
    // The size check keeps the first stop from matching itself. After that, seeing it again means
    // the Tab cycle has closed.
    if (stops.size() > 1 && n->key == stops.front()) break;
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
  }
}

TEST_P(PlayersGoldenTest, TopLineWithTheStoreChipAndShare) {
  // A smaller shell whose `RecSharer` supplies the share command that the "hshare" button stands
  // for.
  Commanded<RecGenRetrier, RecSharer> cmd;
  Rig r(&cmd, GetParam());
  r.PlayStream();
  artwork::Image img;
  img.Level = artwork::Level::Cover;
  img.Data = Picture(Color::Rgba(30, 60, 120, 255), Color::Rgba(230, 180, 40, 255));
  img.Hash = "c1";
  img.Badge = true;
  img.StoreURL = "https://music.apple.com/album/1";
  r.panel.Cover = [img] { return img; };
  // Before `Settle`, so the cover is decoded by the time the picture is taken.
  Inline(r.panel.coverCache());
  r.Settle();
  r.Expand();
  ASSERT_TRUE(r.Has("applechip"));
  ASSERT_TRUE(r.Has("hshare")) << "a catalog station has a share link";
  // The pill's height: max(24k, 28).
  if (r.Has("badge")) {
    // 28 at scale 1, where the minimum wins over 24, and 48 at scale 2.
    EXPECT_EQ(r.Find("badge").Bounds().h, std::max(24 * r.k(), 28.0f));
  }
  EXPECT_EQ(r.Find("applechip").Bounds().h, std::max(24 * r.k(), 28.0f));
  // The share button beside the close button, the chip clear of both.
  framework::Rect chip = r.Find("applechip").Bounds(), share = r.Find("hshare").Bounds();
  framework::Rect close = r.Find("close-panel").Bounds();
  EXPECT_EQ(share.y, 12);
  EXPECT_EQ(share.x + share.w + 6, close.x);
  // At least 8 px between the chip and the share button; the 0.01 absorbs float rounding.
  EXPECT_LE(chip.x + chip.w + 8, share.x + 0.01f);
  if (r.k() == 1) {
    EXPECT_FLOAT_EQ(chip.x, (360 - chip.w) / 2) << "centred where it fits";
  }
  r.Check("topline");
}

TEST_P(PlayersGoldenTest, EpisodeShowArtWash) {
  Shell cmd;
  Rig r(&cmd, GetParam());
  r.PlayEpisode();
  // The episode listed as a station, with its show's art and no cover.
  catalog::Station ep = Station("episode:ep-1", "The Test Show", "talk");
  std::vector<catalog::Station> all = SeedStations();
  all.push_back(ep);
  r.model.Stations = app::SharedList<catalog::Station>(all);
  // Replaces the favourite that `PlayEpisode` made current, so the kind and the local flag are set
  // again after it.
  Play(r.model, ep.ID, State::kPlaying, 21);
  r.model.Playback.Kind = playback::ContentKind::kEpisode;
  r.model.Playback.Local = true;
  // The hook owns its own copy of the file, so the file is read back, given an art address and
  // installed again.
  std::optional<FileNow> file = r.panel.File();
  file->ArtURL = "https://example.org/show.png";
  r.panel.File = [file] { return file; };
  artwork::Bytes art = Picture(Color::Rgba(150, 40, 90, 255), Color::Rgba(250, 240, 220, 255));
  // Returns the same picture for whatever address is asked, so nothing is fetched.
  r.panel.PodArt = [art](const std::string&) { return art; };
  Inline(r.panel.podArtCache());
  r.Settle();
  r.Expand();
  ASSERT_TRUE(r.Has("ffull"));
  r.Check("episode_wash");
}

// The variant's name becomes the test's suffix, as in
// Looks/PlayersGoldenTest.FullStreamPlayer/dark_ru_2. GoogleTest wants these names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Looks, PlayersGoldenTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel::ui
