// The windowing half's rules without a display: the window-mode file, the
// popup's placement, the fitted height and the quit guard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/clock.h"
#include "shell/desktop.h"
#include "shell/fakes_test.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using framework::Point;
using framework::Rect;
using framework::Size;
using namespace std::chrono_literals;

// Binary mode writes the text byte for byte, which the size limit cases rely on. The temporary
// stream closes at the end of the statement, so the file is complete before the next read. Only
// the file is created: its folder must exist already.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Blanks and newlines around the word are dropped, but they count towards the 32 bytes: 26 spaces
// plus the six letters of "window" still pass, one space more gives "". Case matters, and a longer
// word such as "windows" is no match.
TEST(WindowModeFile, ReadsOnlyTheTwoWordsWithinThirtyTwoBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"window\n", "window"},
      {"  window \n\n", "window"},
      {"popup", "popup"},
      {"Window\n", ""},
      {std::string(26, ' ') + "window", "window"},  // 32 bytes
      {std::string(27, ' ') + "window", ""},        // 33 bytes
      {"windows\n", ""},
      {"", ""},
  };
  // Each case gets its own folder, so no file of an earlier case can be read.
  for (const auto& c : cases) {
    ::sonavel::testing::TempDir dir;
    put(dir.Path() / "window-mode", c.text);
    EXPECT_EQ(readWindowModeFile(dir.Path()), c.want) << "[" << c.text << "]";
  }
  ::sonavel::testing::TempDir empty;
  // A missing file and an empty folder path read the same as an unknown word: "", not an error.
  EXPECT_EQ(readWindowModeFile(empty.Path()), "");
  EXPECT_EQ(readWindowModeFile(""), "");
}

TEST(WindowModeFile, WritesThroughARenameWithPrivateModes) {
  ::sonavel::testing::TempDir dir;
  // Neither level exists yet, so the write has to create both of them.
  fs::path folder = dir.Path() / "cfg" / "Sonavel";
  ASSERT_TRUE(writeWindowModeFile(folder, "window").has_value());
  EXPECT_EQ(readWindowModeFile(folder), "window");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "window-mode").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeWindowModeFile(folder, "popup").has_value());
  EXPECT_EQ(readWindowModeFile(folder), "popup");
  std::ifstream in(folder / "window-mode");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The exact bytes matter here: "popup\n" is shorter than the earlier "window\n", so a write over
  // the old content without truncation would leave a tail.
  EXPECT_EQ(all, "popup\n");
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(WindowModeFile, AnotherModeOrNoFolderIsAnInvalidArgumentAndWritesNothing) {
  ::sonavel::testing::TempDir dir;
  for (std::string_view mode : {"Window", "", "full"}) {
    auto r = writeWindowModeFile(dir.Path() / "x", mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "invalid argument");
  }
  // The mode is checked before anything is created, so a refused write doesn't even leave the
  // folder.
  EXPECT_FALSE(fs::exists(dir.Path() / "x"));
  auto r = writeWindowModeFile("", "window");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid argument");
}

TEST(WindowModeFile, NoFileAndNoSettingGivePopup) {
  ::sonavel::testing::TempDir dir;
  EXPECT_EQ(windowModeSetting(dir.Path(), nullptr), "popup");
  EXPECT_EQ(windowModeSetting("", nullptr), "popup");
  put(dir.Path() / "window-mode", "window\n");
  // With no setting to ask, the file's word decides; "popup" is only the fallback.
  EXPECT_EQ(windowModeSetting(dir.Path(), nullptr), "window");
}

// True gives the framed window, false the popup. Both start hidden, and the popup has no minimum
// size because it can't be resized.
TEST(PanelWindow, TheTwoConfigurations) {
  auto w = panelWindowOptions(true);
  EXPECT_EQ(w.title, "Sonavel");
  EXPECT_EQ(w.size, (Size{360, 620}));
  EXPECT_EQ(w.minSize, (Size{360, 360}));
  EXPECT_FALSE(w.frameless);
  EXPECT_TRUE(w.hidden);
  EXPECT_FALSE(w.alwaysOnTop);
  EXPECT_FALSE(w.maximizable);
  auto p = panelWindowOptions(false);
  EXPECT_TRUE(p.frameless);
  EXPECT_TRUE(p.hidden);
  EXPECT_TRUE(p.alwaysOnTop);
  EXPECT_TRUE(p.skipTaskbar);
  EXPECT_TRUE(p.transparent);
  EXPECT_FALSE(p.resizable);
  EXPECT_FALSE(p.minSize.has_value());
}

TEST(Placement, ClampKeepsTheWindowInsideTheWorkArea) {
  Rect area{0, 30, 1920, 1050};
  Size win{360, 620};
  EXPECT_EQ(clampInto({100, 100}, win, area), (Point{100, 100}));
  // The largest origin is the area's far edge less the window: 1920 - 360 = 1560 across and 30 +
  // 1050 - 620 = 460 down.
  EXPECT_EQ(clampInto({1800, 900}, win, area), (Point{1560, 460}));
  EXPECT_EQ(clampInto({-50, 0}, win, area), (Point{0, 30}));
  // Larger than the area: pinned to its top left corner.
  EXPECT_EQ(clampInto({500, 500}, {2000, 2000}, area), (Point{0, 30}));
  // A second display to the right keeps its own origin.
  EXPECT_EQ(clampInto({5000, -10}, win, {1920, 0, 1280, 1024}), (Point{2840, 0}));
}

// The x is the icon's right edge less the popup's width, 1800 + 24 - 360 = 1464. Below the icon
// the y is 4 + 24 + 5 = 33. For the icon at 1910 the x would be 1574, which is clamped to 1920 -
// 360 = 1560.
TEST(Placement, BesideTheTrayIcon) {
  Rect area{0, 0, 1920, 1050};
  Size win{360, 620};
  // At the top: below the icon, right edges aligned.
  EXPECT_EQ(popupBesideIcon({1800, 4, 24, 24}, win, area), (Point{1464, 33}));
  // At the bottom: above it, 5 pixels apart.
  EXPECT_EQ(popupBesideIcon({1800, 1052, 24, 24}, win, area), (Point{1464, 1052 - 620 - 5}));
  // At the right screen edge: never out of the work area.
  EXPECT_EQ(popupBesideIcon({1910, 4, 24, 24}, win, area), (Point{1560, 33}));
}

// Negative values are valid. A missing, empty, fractional or partly numeric coordinate voids the
// whole position, so no half of a pair is used.
TEST(Placement, BothStoredCoordinatesMustBeIntegers) {
  EXPECT_EQ(parsePanelPos({{"panelX", "12"}, {"panelY", "-40"}}), (Point{12, -40}));
  EXPECT_FALSE(parsePanelPos({{"panelX", "12"}}).has_value());
  EXPECT_FALSE(parsePanelPos({{"panelX", "12"}, {"panelY", "4.5"}}).has_value());
  EXPECT_FALSE(parsePanelPos({{"panelX", ""}, {"panelY", "4"}}).has_value());
  EXPECT_FALSE(parsePanelPos({{"panelX", "1x"}, {"panelY", "4"}}).has_value());
}

// The wanted height is capped at the work height less 40 (700 in 700 gives 660), then raised to at
// least 620 (700 in 640 gives 600, so 620). A work height of 0 sets no cap, and one under 620
// becomes the height itself, without its fraction. A wanted 680.5 becomes 681.
TEST(Fit, HeightFollowsTheContentWithinTheWorkArea) {
  struct Case {
    float wanted, work;
    int want;
  } cases[] = {
      {700, 700, 660},  {700, 640, 620},      {0, 1000, 620},      {700, 0, 700},
      {500, 1000, 620}, {0 + 700, 2000, 700}, {680.5f, 1000, 681}, {-3, 1000, 620},
      {0, 590.4f, 590}, {700, 614.4f, 614},  // lower than the first height: never taller
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitHeight(c.wanted, c.work), c.want) << c.wanted << " in " << c.work;
  }
}

// The fake clock moves only through Advance, so both sides of the deadline are tested exactly:
// nothing at 999 ms, one call at 1 s.
TEST(QuitGuard, FiresOnceWithStatusZeroAfterTheDelay) {
  base::FakeClock clock;
  std::vector<int> got;
  auto stop = armQuitGuard(clock, 1s, [&](int s) { got.push_back(s); });
  clock.Advance(999ms);
  EXPECT_TRUE(got.empty());
  clock.Advance(1ms);
  EXPECT_EQ(got, std::vector<int>{0});
  clock.Advance(10s);
  EXPECT_EQ(got.size(), 1u);

  bool fired = false;
  auto stop2 = armQuitGuard(clock, 1s, [&](int) { fired = true; });
  // Calling the returned function before the deadline disarms the guard.
  stop2();
  clock.Advance(2s);
  EXPECT_FALSE(fired);
}

TEST(Tray, TooltipNamesTheStationAndItsTitleWhilePlaying) {
  app::Model m;
  EXPECT_EQ(toolTipFor("en", m), "Sonavel");
  m.Current = testfakes::St("st_1", "One");
  m.Playback.StationID = "st_1";
  m.Playback.Title = "Song";
  m.Playback.State = playback::State::kPaused;
  EXPECT_EQ(toolTipFor("en", m), "One");  // paused: the name alone
  m.Playback.State = playback::State::kPlaying;
  EXPECT_EQ(toolTipFor("en", m), "One — Song");
  // The user's own name for a favourite, looked up by station id, wins over the station's name.
  m.FavoriteNames["st_1"] = {.Name = "Mine"};
  EXPECT_EQ(toolTipFor("en", m), "Mine — Song");
  m.Playback.Local = true;
  m.Playback.Title = "track.flac";
  // A local file shows its title alone, although a current station is still set.
  EXPECT_EQ(toolTipFor("en", m), "track.flac");
}

TEST(Pin, ARunStartsUnpinnedAndOnlyAChangePokesTheRefresh) {
  base::FakeClock clock;
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("st_1", "One")}, player);
  testfakes::TestUI ui;
  // The shell runs on the fake clock, so its delayed refresh comes due only when the test advances
  // it.
  auto s = New(*a, {WithClock(clock)});
  s->AttachUI(ui.Make());
  EXPECT_FALSE(s->panelPinned.load());
  EXPECT_FALSE(SetPanelPinned(*s, false));  // unchanged: nothing poked
  clock.Advance(200ms);
  // The wait is twice the 100 ms that suffice for the real change below, so an empty queue shows
  // that no refresh was scheduled.
  EXPECT_EQ(ui.Pending(), 0u);
  EXPECT_TRUE(SetPanelPinned(*s, true));
  EXPECT_TRUE(s->panelPinned.load());
  clock.Advance(100ms);
  EXPECT_EQ(ui.Run(), 1u);  // one refresh
  // The shell was built on the app, so it goes first.
  s.reset();
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
