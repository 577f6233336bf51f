// The local files list on the headless harness: the middle ellipsis, the
// switch to the Files segment, keys, activation, following the playing row,
// the header and the empty state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::CallLog;

// Stands in for the command object and implements each local interface that the panel asks for.
// Actions are only logged, in order, and change no state, so a test sets rows, shuffle and folder
// itself to show what the panel does next.
struct FakeLocal : virtual CallLog,
                   localLister,
                   localFolderNamer,
                   localFolderRevealer,
                   localShuffler,
                   localSelecter,
                   localFavoriter,
                   musicFolderOpener {
  // Starts as an empty list, which the panel treats as present; nullopt would mean that there is
  // no local list.
  std::optional<std::vector<localRow>> rows = std::vector<localRow>{};
  bool shuffle = false;
  std::string folder;
  std::optional<app::SharedList<localRow>> LocalRows() override {
    if (!rows) return std::nullopt;
    return app::SharedList<localRow>(*rows);
  }
  std::string LocalFolderName() override { return folder; }
  void RevealLocalFolder() override { calls.push_back("RevealLocalFolder"); }
  bool LocalShuffle() override { return shuffle; }
  void SetLocalShuffle(bool on) override {
    calls.push_back(std::string("SetLocalShuffle ") + (on ? "on" : "off"));
  }
  void LocalSelect(int i) override { calls.push_back("LocalSelect " + std::to_string(i)); }
  void ToggleLocalFavorite(int i) override {
    calls.push_back("ToggleLocalFavorite " + std::to_string(i));
  }
  void OpenMusicFolder() override { calls.push_back("OpenMusicFolder"); }
};
using LocalCommands = testsupport::Commanded<FakeLocal, testsupport::RecGenToggler>;

// Builds n rows with at most one playing; the default of -1 matches no index, so none plays. Even
// rows have no album, which covers the secondary line with and without its separator.
std::vector<localRow> rowsOf(int n, int playing = -1) {
  std::vector<localRow> out;
  for (int i = 0; i < n; ++i) {
    localRow r;
    r.Index = i;
    r.Display = "Track " + std::to_string(i);
    r.Artist = "Band";
    r.Album = i % 2 ? "Album" : "";
    r.Playing = i == playing;
    r.Current = i == playing;
    out.push_back(r);
  }
  return out;
}

TEST(MiddleEllipsisTest, Columns) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  // One column over the limit of 30, while s30 fits exactly, so the pair pins the boundary between
  // cutting and leaving alone.
  std::string s31 = "abcdefghijklmnopqrstuvwxyz01234";  // 31 columns
  std::string s30 = s31.substr(0, 30);
  const std::vector<Case> cases = {
      {s31, 30, "abcdefghijklmn...stuvwxyz01234"},  // 14 + ... + 13
      {s30, 30, s30},
      {s31, 3, s31},
      // Wide characters count 2 and are never split: 16 of them are 32
      // columns; the head takes 7 (14 columns), the tail 6 (12 columns).
      {"一二三四五六七八九十壹贰叁肆伍陆", 30, "一二三四五六七...壹贰叁肆伍陆"},
      {"", 30, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(middleEllipsis(c.in, c.max), c.want) << c.in;
}

// The playing list appears twice, once within the five second hold and once after it. Only the
// second appearance may move the panel to the Files segment.
TEST(LocalListTest, FirstPlayingListSwitchesToFilesOnceAfterTheHold) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
  r.panel.keepTabUntil = r.h.Now() + std::chrono::seconds(5);
  cmd.rows = rowsOf(3, 1);
  r.Build();
  EXPECT_NE(r.panel.mySeg, 3) << "the hold keeps the tab";
  cmd.rows = std::vector<localRow>{};
  r.Build();
  // Six seconds pass the five second hold set above.
  r.h.Advance(std::chrono::seconds(6));
  cmd.rows = rowsOf(3, 1);
  r.Build();
  EXPECT_EQ(r.panel.tab, tabMy);
  EXPECT_EQ(r.panel.mySeg, 3);
  // The segment has changed during the previous build, so one more build draws the rows and header
  // checked below.
  r.Build();
  EXPECT_TRUE(r.Has("localhead"));
  EXPECT_TRUE(r.Has("lrow:1"));
  EXPECT_EQ(r.Find("lrow:1").Label(), "Track 1, Playing");
  EXPECT_TRUE(r.Has("myseg:files"));
}

// With no rows the list offers the button for opening a folder. ElementsAre also proves that the
// click caused that one call and nothing else.
TEST(LocalListTest, EmptyListShowsTheOpenButtonAndNoHeader) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  r.Build();
  r.Build();
  EXPECT_FALSE(r.Has("localhead"));
  ASSERT_TRUE(r.Has("local:open"));
  r.h.Click("local:open");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenMusicFolder"));
}

// Walks the selection to both ends of four rows: 3 from nothing, still 3 after Down, then 2, 1, 0
// and 0 again for the four Ups.
TEST(LocalListTest, KeysSelectAndActivate) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  cmd.rows = rowsOf(4);
  r.Build();
  // The selection lives in lanScreens rather than in the panel, so the test reaches it through the
  // concrete type.
  auto& ls = static_cast<lanScreens&>(*r.panel.screens);
  r.h.PressKey(framework::ui::key::Up);
  EXPECT_TRUE(ls.localSelOn);
  EXPECT_EQ(ls.localSel, 3) << "Up with no selection takes the last row";
  r.h.PressKey(framework::ui::key::Down);
  EXPECT_EQ(ls.localSel, 3) << "Down on the last stays";
  r.h.PressKey(framework::ui::key::Up);
  r.h.PressKey(framework::ui::key::Up);
  r.h.PressKey(framework::ui::key::Up);
  r.h.PressKey(framework::ui::key::Up);
  EXPECT_EQ(ls.localSel, 0) << "Up on the first stays";
  r.Build();
  EXPECT_TRUE(r.Find("lrow:0").Selected());
  r.h.PressKey(framework::ui::key::Enter);
  EXPECT_THAT(cmd.calls, Contains("LocalSelect 0"));
}

// Row 2 is playing, so its click toggles with the playback's Gen of 9, while row 0 is selected by
// index. ElementsAre checks the order as well.
TEST(LocalListTest, ClickOnThePlayingRowToggles) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  cmd.rows = rowsOf(3, 2);
  r.model.Playback.Local = true;
  r.model.Playback.State = playback::State::kPlaying;
  r.model.Playback.Gen = 9;
  r.Build();
  r.h.Click("lrow:2");
  r.h.Click("lrow:0");
  EXPECT_THAT(cmd.calls, ElementsAre("ToggleAt 9", "LocalSelect 0"));
}

// The playing row moves from 0 to 120 and then to 150. The first move must scroll the list; the
// second must not, because the offset was changed in between.
TEST(LocalListTest, FollowsThePlayingRowUntilTheUserScrolls) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  cmd.rows = rowsOf(200, 0);
  r.Build();
  r.Build();
  cmd.rows = rowsOf(200, 120);
  r.Build();
  r.Build();
  float followed = r.panel.scroll.offset.y;
  EXPECT_GT(followed, 0) << "the playing row was brought into view";
  // An offset written directly differs from the one localReveal remembered, which is how it
  // recognises a scroll by the user.
  r.panel.scroll.offset.y = 10;  // the user scrolls back up
  cmd.rows = rowsOf(200, 150);
  r.Build();
  r.Build();
  EXPECT_EQ(r.panel.scroll.offset.y, 10) << "no follow after the user scrolled";
}

TEST(LocalListTest, HeaderTitleAndShuffle) {
  LocalCommands cmd;
  testsupport::PanelRig r(&cmd);
  r.panel.tab = tabMy;
  r.panel.mySeg = 3;
  cmd.rows = rowsOf(2);
  // At 46 columns the name is over the limit of 30 and becomes "Music from the...other's house",
  // with 14 columns before the dots and 13 after.
  cmd.folder = "Music from the attic of my grandmother's house";
  r.Build();
  r.Build();
  ASSERT_TRUE(r.Has("localfolder"));
  EXPECT_EQ(r.Find("localfolder").Label(), middleEllipsis(cmd.folder, 30));
  r.h.Click("localfolder");
  r.h.Click("shuffle");
  EXPECT_THAT(cmd.calls, ElementsAre("RevealLocalFolder", "SetLocalShuffle on"));
  // The fake logs the click without switching, so the label must stay as it was until the shuffle
  // field is set below.
  EXPECT_EQ(r.Find("shuffle").Label(), "Shuffle");
  cmd.shuffle = true;
  r.Build();
  EXPECT_EQ(r.Find("shuffle").Label(), "Shuffle, on");
}

// ---- local favourites ----

struct FavCase {
  std::string name;
  playback::State st;
  bool current;
  // The row's full label, and the only call that a click on it may log.
  std::string label, click;
};

// Covers both outcomes of a click: an active row that has not failed toggles the playback, and the
// others play the favourite by its ID. The idle row is current yet counts as inactive, so its
// label has no status.
TEST(LocalFavRowTest, LabelAndClickByState) {
  using playback::State;
  const std::vector<FavCase> cases = {
      {"idle current", State::kIdle, true, "Song, Favorite", "PlayLocalFavorite lf1"},
      {"playing", State::kPlaying, true, "Song, Playing, Favorite", "ToggleAt 4"},
      {"paused", State::kPaused, true, "Song, Paused, Favorite", "ToggleAt 4"},
      {"failed plays again", State::kFailed, true, "Song, Failed, Favorite",
       "PlayLocalFavorite lf1"},
      {"not current", State::kPlaying, false, "Song, Favorite", "PlayLocalFavorite lf1"},
  };
  for (const FavCase& c : cases) {
    testsupport::Commanded<FakeLocal, testsupport::RecLocalFavActions, testsupport::RecGenToggler>
        cmd;
    testsupport::PanelRig r(&cmd);
    r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
    r.model.LocalFavorites = app::SharedList<app::LocalFavorite>(
        {{.ID = "lf1", .Display = "Song", .Album = "Alb", .Title = "Song", .Current = c.current}});
    r.model.Current = testsupport::Station("lf1", "Song");  // local playback's current item
    r.model.Playback.Local = true;
    r.model.Playback.State = c.st;
    r.model.Playback.Gen = 4;
    r.model.Playback.Kind = playback::ContentKind::kLocalTrack;
    r.model.Playback.StationID = "lf1";  // a local track plays under its own ID
    r.panel.tab = tabMy;
    // Matches the Gen and StationID set above, so the sheet counts as closed for this playback and
    // the click can reach the row.
    r.panel.sheetClosed = {4, "lf1"};
    r.Build();
    ASSERT_TRUE(r.Has("lfav:lf1")) << c.name;
    EXPECT_EQ(r.Find("lfav:lf1").Label(), c.label) << c.name;
    r.h.Click("lfav:lf1");
    EXPECT_THAT(cmd.calls, ElementsAre(c.click)) << c.name;
  }
}

// Edit mode gives the row another key, which proves that the normal row is gone, and its star
// removes the favourite with a single click.
TEST(LocalFavRowTest, EditModeGripAndRemovingStar) {
  testsupport::Commanded<FakeLocal, testsupport::RecLocalFavActions> cmd;
  testsupport::PanelRig r(&cmd);
  r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
  r.model.LocalFavorites =
      app::SharedList<app::LocalFavorite>({{.ID = "lf1", .Display = "Song", .Title = "Song"}});
  r.panel.tab = tabMy;
  r.panel.edit = true;
  r.Build();
  r.Build();
  ASSERT_TRUE(r.Has("elfav:lf1"));
  EXPECT_FALSE(r.Has("lfav:lf1"));
  ASSERT_TRUE(r.Has("lfstar:lf1")) << "the remove star shows without hovering";
  r.h.Click("lfstar:lf1");
  EXPECT_THAT(cmd.calls, ElementsAre("RemoveLocalFavorite lf1"));
}

// ---- a failed local file ----

// A playing local file stands in as a station named after its album. The
// error sheet names that album; for a file without one it names the track
// the local list keeps as current (its title, else its file's name), since
// the failure has cleared the player's title. Never an empty name.
TEST(LocalFailureTest, TheErrorSheetNamesAFileWithoutAnAlbum) {
  struct Case {
    std::string lang, album, title, sheet;
  } cases[] = {
      {"en", "", "Night Tone", "Could not play Night Tone"},
      {"ru", "", "Night Tone", "Не удалось воспроизвести: Night Tone"},
      {"en", "", "", "Could not play night-tone"},
      {"en", "Attic", "Night Tone", "Could not play Attic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " album " + c.album + " title " + c.title);
    LocalCommands cmd;
    testsupport::PanelRig r(&cmd);
    r.h.SetLanguage(c.lang);
    localRow other, failed;
    other.Display = other.Title = "Other";
    failed.Index = 1;
    // Follows the rule for a file without a title: Display falls back to the file's name while
    // Title stays empty.
    failed.Display = c.title.empty() ? "night-tone" : c.title;
    failed.Title = c.title;
    failed.Album = c.album;
    failed.Current = true;  // failed: still the current track, no longer playing
    // The current row comes second, so a sheet that merely took the first row would say "Other"
    // and fail the test.
    cmd.rows = std::vector<localRow>{other, failed};
    // The station's name is the album, so it is empty in the first three cases and the sheet has
    // to find a name elsewhere.
    r.model.Current = testsupport::Station("t1", c.album);
    r.model.Playback.Local = true;
    r.model.Playback.Kind = playback::ContentKind::kLocalTrack;
    r.model.Playback.StationID = "t1";
    r.model.Playback.State = playback::State::kFailed;
    r.model.Playback.Stage = playback::Stage::kFailed;
    r.model.Playback.Code = "internalDecoderFailure";
    r.model.Playback.Gen = 4;
    r.Build();
    r.Build();
    ASSERT_TRUE(r.Has("errsheet"));
    EXPECT_EQ(r.Find("errsheet").Label(), c.sheet);
  }
}

}  // namespace
}  // namespace sonavel::ui
