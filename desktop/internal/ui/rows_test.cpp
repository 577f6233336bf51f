// Station rows, the station menu, and the art of rows (logos, hues and the
// lazy window).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "contracts/flakeid/flakeid.h"
#include "framework/testkit/encode.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives a Panel through a test harness and checks what it draws: row separators and labels, edit
// mode, frame pacing, the error sheet, the station menu and the row art. Most tests take one path:
// a model made from Few and IDs, a change to the panel's state, a Build, then a look at elements
// by key or a comparison of the commands recorded in cmd.calls. Input shows its effect in the next
// frame, so tests draw again before they look up elements it should have changed. The art tests
// replace the decode runner, which lets them decide when a picture is ready.
std::vector<catalog::Station> Few(int n, std::string genre = "jazz") {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    catalog::Station s = Station("st_" + std::to_string(i), "Station " + std::to_string(i), genre);
    s.GenreIDs = {genre};
    out.push_back(s);
  }
  return out;
}

// The ids are those Few gives its stations, so ModelOf(Few(n), IDs(n)) makes every station a
// favourite, in station order.
std::vector<std::string> IDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("st_" + std::to_string(i));
  return out;
}

// Encodes an opaque picture of a single colour. The art tests recognise a logo by its width of 8,
// so the size passed here matters to their checks.
artwork::Bytes Png(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  // Four bytes for each pixel: an 8 by 8 picture takes 256 bytes, and the loop below moves on by
  // 4.
  std::vector<uint8_t> px(size_t(w * h * 4));
  for (size_t i = 0; i < px.size(); i += 4)
    px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  std::vector<uint8_t> png = framework::testkit::EncodePng(w, h, px);
  return artwork::Bytes(std::string(png.begin(), png.end()));
}

// The separator line drawn at the top of a row; transparent when none.
Color LineOf(const testkit::Element& row) {
  for (const testkit::Element& c : row.Children()) {
    // Recognises the line by its shape alone: a direct child, placed absolutely and exactly 1
    // high. A separator of another height would be taken for none.
    if (c.Style().position == tk::Position::Absolute && c.Bounds().h == 1) return c.Background();
  }
  // The default colour has alpha 0, which is what the tests compare with for "no line".
  return Color{};
}

// An element of the subtree carries the label.
bool HasLabel(const testkit::Element& e, std::string_view label) {
  // The whole label must be equal, not a part of it; the element itself counts too, then its
  // children, depth first.
  if (e.Label() == label) return true;
  for (const testkit::Element& c : e.Children()) {
    if (HasLabel(c, label)) return true;
  }
  return false;
}

// Each line belongs to the top of its row, so the line above the playing st_2 is its own and the
// line below it is that of st_3. Of five rows only 1 and 4 keep one.
TEST(StationRowTest, NoSeparatorAboveOrBelowTheCurrentRow) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(5), IDs(5));
  Play(r.model, "st_2");
  r.Build();
  std::vector<Color> got;
  for (int i = 0; i < 5; ++i) got.push_back(LineOf(r.Find("row:st_" + std::to_string(i))));
  EXPECT_EQ(got[0].a, 0) << "the first row";
  EXPECT_GT(got[1].a, 0);
  EXPECT_EQ(got[2].a, 0) << "the current row";
  EXPECT_EQ(got[3].a, 0) << "right after it";
  EXPECT_EQ(got[4], got[1]) << "Sep";
}

// Edit mode draws the same stations under other keys, erow: in place of row:, so the absence of
// row:st_0 shows that the normal row is not drawn as well.
TEST(StationRowTest, EditModeRowsArePlainWithGripAndStarOnly) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), IDs(3));
  r.panel.edit = true;
  r.panel.sel = "st_1";
  // This is a request, not the focus itself: it names a row that should take the focus once it is
  // drawn as a normal row.
  r.panel.focusRowID = "st_0";
  r.Build();
  EXPECT_FALSE(r.Has("row:st_0"));
  ASSERT_TRUE(r.Has("erow:st_0"));
  EXPECT_EQ(r.Find("erow:st_0").Role(), tk::Role::Group) << "not a button";
  EXPECT_THAT(r.Find("erow:st_0").Label(), ::testing::HasSubstr("Station 0"))
      << "the grip and star inside are read as the station's";
  EXPECT_TRUE(r.Has("grip:st_0"));
  EXPECT_EQ(r.Find("grip:st_0").Label(), "Reorder");
  EXPECT_TRUE(r.Has("star:st_1"));
  EXPECT_FALSE(r.Has("play:st_1")) << "the star only, even when selected";
  EXPECT_EQ(r.panel.focusRowID, "st_0") << "the focus request waits for the end of edit mode";
  r.h.Click("erow:st_2");
  EXPECT_THAT(cmd.calls, ElementsAre()) << "cannot be clicked";
  // Leaving edit mode brings row:st_0 back, so the next Build can serve the waiting request and
  // clear it. A request left set would pull the focus back on later frames.
  r.panel.edit = false;
  r.Build();
  EXPECT_EQ(r.h.Focused(), "row:st_0");
  EXPECT_TRUE(r.panel.focusRowID.empty());
}

// The playing row's bars and the connecting row's spinner keep moving while
// shown, at a pace of their own: a window with no vertical sync would
// otherwise be drawn as fast as the processor allows.
TEST(StationRowTest, ThePlayingBarsAndTheSpinnerAskForTheNextFrameAtTheirPace) {
  for (playback::State st : {playback::State::kPlaying, playback::State::kConnecting}) {
    SCOPED_TRACE(int(st));
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Few(2), IDs(2));
    Play(r.model, "st_0", st);
    for (int i = 0; i < 5; ++i) {  // past the first frames' own motion
      r.Build();
      r.h.Render();
      r.h.Advance(std::chrono::seconds(1));
    }
    // The loop moved the clock after its last drawing, so one more frame is drawn at the present
    // time and the gap is measured from that one.
    r.Build();
    r.h.Render();
    std::optional<tk::Time> next = r.h.NextFrameAt();
    ASSERT_TRUE(next) << "it keeps moving";
    // Never sooner than a 60 Hz screen shows a frame, never so late that
    // the motion stutters.
    const auto gap = *next - r.h.Now();
    // A sixtieth of a second is about 16.7 ms, so the gap has to lie between that and 100 ms.
    EXPECT_GE(gap, std::chrono::duration_cast<tk::Duration>(std::chrono::seconds(1)) / 60)
        << "the next frame is asked for at once: drawn as fast as the processor allows";
    EXPECT_LE(gap, std::chrono::milliseconds(100)) << "too slow to be seen moving";
  }
}

TEST(StationRowTest, RenamedFavouriteShowsItsNameAndTheOriginal) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(2), IDs(2));
  // The third field marks a name as the user's own. With true "Morning" replaces the station's
  // name; with false, as for st_1, the stored name is ignored.
  r.model.FavoriteNames["st_0"] = {"Morning", "Station 0", true};
  r.model.FavoriteNames["st_1"] = {"Not mine", "Station 1", false};
  Play(r.model, "st_0");
  r.Build();
  // The parts come in a fixed order: shown name, playback state, favourite, original name. The
  // last is there only for a renamed station.
  EXPECT_EQ(r.Find("row:st_0").Label(), "Morning, Playing, Favorite, Original name: Station 0");
  EXPECT_EQ(r.Find("row:st_0").Description(), "Original name: Station 0");
  EXPECT_EQ(r.Find("row:st_1").Label(), "Station 1, Favorite") << "no custom flag";
}

// The spoken label and the visible subtitle differ on purpose in the table: reconnecting is spoken
// as "Connecting" but shown as "Reconnecting…", and a paused row shows its genre.
TEST(StationRowTest, CurrentRowByPlaybackState) {
  struct Case {
    playback::State state;
    std::string label, sub;
    bool retry, playButton;
  } cases[] = {
      {playback::State::kConnecting, "Station 0, Connecting, Favorite", "Connecting…", false,
       false},
      {playback::State::kReconnecting, "Station 0, Connecting, Favorite", "Reconnecting…", false,
       false},
      {playback::State::kFailed, "Station 0, Failed, Favorite", "Stream unavailable", true, false},
      {playback::State::kPaused, "Station 0, Paused, Favorite", "Jazz", false, false},
  };
  for (const Case& c : cases) {
    Commanded<RecGenRetrier> cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Few(2), IDs(2));
    Play(r.model, "st_0", c.state, 11);
    // The error is set in every case, so the retry button must depend on the failed state and not
    // on an error being present.
    r.model.Playback.Err = playback::ErrorKind::kNotFound;
    r.Build();
    testkit::Element row = r.Find("row:st_0");
    EXPECT_EQ(row.Label(), c.label);
    // The subtitle is an element inside the row, so it is searched for in the subtree and not in
    // the row's own label.
    EXPECT_TRUE(HasLabel(row, c.sub)) << "subtitle " << c.sub;
    EXPECT_EQ(r.Has("retry"), c.retry);
    if (c.retry) {
      // The failure's error sheet covers the panel; the row's retry is
      // there once the user closed it.
      ASSERT_TRUE(r.Has("errsheet"));
      r.h.Click("errclose");
      r.Build();
      EXPECT_FALSE(r.Has("errsheet"));
      r.h.Click("retry");
      // The 11 given to Play above comes back in the command, which ties the retry to the playback
      // that failed.
      EXPECT_THAT(cmd.calls, ElementsAre("RetryAt 11"));
    }
  }
}

// The error sheet's close button closes it whatever failed: a LAN track or
// channel has a stand-in current item but no station in the snapshot, and
// its sheet, which covers the whole panel, stayed.
TEST(StationRowTest, TheErrorSheetClosesWhateverFailed) {
  struct Case {
    const char* what;
    playback::ContentKind kind;
    std::string current, stationID;
  } cases[] = {
      {"station", playback::ContentKind::kStation, "st_0", "st_0"},
      {"LAN track", playback::ContentKind::kLanTrack, "lan:track:t1", ""},
      {"LAN channel", playback::ContentKind::kLanChannel, "lan:channel:ch_a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Few(2), IDs(2));
    // Starts from a failed station; the lines below then overwrite the fields that tell the cases
    // apart, so they have to come after this call.
    Play(r.model, "st_0", playback::State::kFailed, 11);
    r.model.Current = Station(c.current, "Song");
    r.model.Playback.Kind = c.kind;
    r.model.Playback.StationID = c.stationID;
    r.model.Playback.Err = playback::ErrorKind::kNotFound;
    r.Build();
    ASSERT_TRUE(r.Has("errsheet"));
    r.h.Click("errclose");
    r.Build();
    EXPECT_FALSE(r.Has("errsheet"));
  }
}

// ElementsAre compares the order too: the search must be recorded before the station is selected
// or starred.
TEST(StationRowTest, ResultsRecordTheQueryBeforePlayingOrStarring) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  std::vector<catalog::Station> st = Few(3);
  // The one name that contains the query; the other stations are found through their genre, jazz.
  st[1].Name = "Jazz Groove";
  r.model = ModelOf(st, {"st_2"});
  // The spaces around the word are kept in the recorded command, hence the two spaces after
  // RecordSearch in the expected text.
  r.panel.query = " jazz ";
  r.Build();
  r.h.Click("row:st_1");
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch  jazz ", "Select st_1"));
  cmd.calls.clear();
  r.h.Hover("row:st_1");
  // Lets the hover last and draws again, so that the row's buttons are there when the star is
  // clicked.
  r.h.Advance(milliseconds(200));
  r.h.Frame();
  r.h.Click("star:st_1");
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch  jazz ", "ToggleFavorite st_1"));
  // A favourite that is not hovered shows the mark; hovered, the buttons.
  EXPECT_TRUE(r.Has("favmark:st_2"));
  EXPECT_EQ(r.Find("favmark:st_2").Label(), "Favorite");
  r.h.Hover("row:st_2");
  r.h.Advance(milliseconds(200));
  r.h.Frame();
  EXPECT_FALSE(r.Has("favmark:st_2"));
  EXPECT_TRUE(r.Has("play:st_2"));
  EXPECT_EQ(r.Find("play:st_2").Label(), "Play Station 2");
}

// The item keys of the station menu opened on a row.
std::vector<std::string> MenuOf(PanelRig& r, const std::string& rowKey) {
  r.h.RightClick(rowKey);
  r.h.Frame();
  std::vector<std::string> out;
  // Asks for a fixed list of keys, so the result follows this list's order and not the menu's. A
  // new menu entry goes unnoticed until its key is added here.
  for (std::string k : {"smenu:rename", "smenu:edit", "smenu:top", "smenu:up", "smenu:down",
                        "smenu:similar", "smenu:fav"}) {
    // Cutting 6 characters removes "smenu:". The favourite entry also carries its label, because
    // its key is the same for adding and removing: "fav=Add to favorites".
    if (r.Has(k)) out.push_back(k.substr(6) + (k == "smenu:fav" ? "=" + r.Find(k).Label() : ""));
  }
  // Closes the menu, so that it does not stay open over whatever the caller does next.
  r.h.PressKey(tk::key::Escape);
  return out;
}

// The move entries need manual order, no search and a neighbour to move past. Of three favourites
// the first gets only down, the middle one top, up and down, the last top and up; a single one
// gets none.
TEST(StationMenuTest, EntriesByStationTabAndCapabilities) {
  std::string cs = contracts::flakeid::Format("cs", 123456789);
  // The two command objects differ in the interfaces they implement. With bare, the rename and
  // edit entries must be left out, not shown without effect.
  Commanded<RecFavoriteRenamer, RecStationEditor> full;
  FakeCommands bare;
  struct Case {
    const char* what;
    Commands* cmd;
    std::vector<std::string> favorites;
    std::string row;
    bool results, edit;
    int sort;
    std::vector<std::string> want;
  } cases[] = {
      {"catalog station, not a favourite",
       &full,
       {"st_0"},
       "st_1",
       true,
       false,
       sortManual,
       {"similar", "fav=Add to favorites"}},
      {"first favourite on My",
       &full,
       {"st_0", "st_1", "st_2"},
       "st_0",
       false,
       false,
       sortManual,
       {"rename", "down", "similar", "fav=Remove from favorites"}},
      {"middle favourite",
       &full,
       {"st_0", "st_1", "st_2"},
       "st_1",
       false,
       false,
       sortManual,
       {"rename", "top", "up", "down", "similar", "fav=Remove from favorites"}},
      {"last favourite",
       &full,
       {"st_0", "st_1", "st_2"},
       "st_2",
       false,
       false,
       sortManual,
       {"rename", "top", "up", "similar", "fav=Remove from favorites"}},
      {"sorted by name",
       &full,
       {"st_0", "st_1"},
       "st_1",
       false,
       false,
       sortName,
       {"rename", "similar", "fav=Remove from favorites"}},
      {"without a renamer",
       &bare,
       {"st_0", "st_1"},
       "st_0",
       false,
       false,
       sortManual,
       {"down", "similar", "fav=Remove from favorites"}},
      {"a custom station",
       &full,
       {},
       cs,
       true,
       false,
       sortManual,
       {"edit", "fav=Add to favorites"}},
      {"a custom station, no editor",
       &bare,
       {},
       cs,
       true,
       false,
       sortManual,
       {"fav=Add to favorites"}},
      {"a single favourite",
       &full,
       {"st_0"},
       "st_0",
       false,
       false,
       sortManual,
       {"rename", "similar", "fav=Remove from favorites"}},
  };
  for (const Case& c : cases) {
    PanelRig r(c.cmd);
    std::vector<catalog::Station> st = Few(3);
    catalog::Station custom = Station(cs, "My stream", "");
    st.push_back(custom);
    r.model = ModelOf(st, c.favorites);
    // A query switches the panel to results, which also hold stations that are not favourites. The
    // custom station is called "My stream", so it needs a query of its own; "station" finds the
    // others.
    if (c.results) r.panel.query = c.row == cs ? "my stream" : "station";
    r.panel.favSort = c.sort;
    r.Build();
    EXPECT_EQ(MenuOf(r, "row:" + c.row), c.want) << c.what;
  }
}

TEST(StationMenuTest, ChosenEntriesAct) {
  Commanded<RecFavoriteRemover, RecFavoriteRestorer, RecToastCloser> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), IDs(3));
  r.Build();
  r.h.RightClick("row:st_1");
  r.h.Frame();
  // st_1 stands at index 1, so moving up asks for index 0. The commands are only recorded and the
  // model stays as it was, so the same row can be used again below.
  r.h.Click("smenu:up");
  r.h.RightClick("row:st_1");
  r.h.Frame();
  r.h.Click("smenu:fav");
  EXPECT_THAT(cmd.calls, ElementsAre("MoveFavorite st_1 0", "RemoveFavorite st_1"));
  // The undo toast.
  r.h.Frame();
  // The button is found by the text the user sees, and the click then uses whatever key that
  // element has.
  auto undo = r.h.ByLabel("Undo");
  ASSERT_FALSE(undo.empty());
  r.h.Click(undo.front().Key());
  EXPECT_TRUE(cmd.Called("UndoRemoveFavorite st_1"));
  EXPECT_TRUE(cmd.Called("ToastClosed unfav"));
  // Find similar: the genre filter, the query cleared, the name recorded.
  cmd.calls.clear();
  r.h.RightClick("row:st_2");
  r.h.Frame();
  r.h.Click("smenu:similar");
  // The filter holds the genre's id in lower case, while the recorded search holds the name as
  // shown, "Jazz".
  EXPECT_EQ(r.panel.filters.genre, "jazz");
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch Jazz"));
}

// The toast's close button shows only a cross, so its name is all that a
// screen reader has to speak.
TEST(StationMenuTest, TheUndoToastsCloseButtonIsNamedInTheInterfaceLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "Close"}, {"ru", "Закрыть"}, {"ko", "닫기"}, {"zh-Hans", "关闭"}};
  for (const auto& [lang, want] : cases) {
    Commanded<RecFavoriteRemover, RecFavoriteRestorer, RecToastCloser> cmd;
    PanelRig r(&cmd);
    // Set before the first Build, so that no text is made in another language.
    r.h.SetLanguage(lang);
    r.model = ModelOf(Few(3), IDs(3));
    r.Build();
    r.h.RightClick("row:st_1");
    r.h.Frame();
    r.h.Click("smenu:fav");
    r.h.Frame();
    ASSERT_TRUE(r.Has("toast:unfav:close")) << lang;
    EXPECT_EQ(r.h.Find("toast:unfav:close").Label(), want) << lang;
  }
}

TEST(RowArtTest, LogosOnlyNearTheWindowDecodedOnce) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  // Runs each decode at once on the calling thread, so the result never depends on timing.
  r.panel.logoCache().setRunner([](std::function<void()> job) { job(); });
  r.model = ModelOf(Few(60), IDs(60));
  std::set<std::string> asked;
  std::map<std::string, int> calls;
  r.panel.Logo = [&](const catalog::Station& s) {
    asked.insert(s.ID);
    ++calls[s.ID];
    if (s.ID == "st_25") return artwork::Bytes(std::string("not a picture"));
    return Png(8, 8, 200, 30, 30);
  };
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  // With rows 52 high this is 1040, twenty rows down.
  r.panel.scroll.offset.y = 20 * 52;  // the list opens scrolled
  r.Build();
  r.h.Frame();
  // Rows 3 above the view's top are too far; rows below 620 plus two rows too.
  float top = r.panel.listTopPrev;
  float view = r.panel.scroll.offset.y;
  for (const std::string& id : asked) {
    // Skips "st_" to get the row's number from its id.
    int i = std::stoi(id.substr(3));
    float rowTop = top + float(i) * 52;
    // Two rows of margin are allowed on each side. If the list began at 0, a view at 1040 and 620
    // high would allow rows 17 to 33: row 17 ends at 936, row 33 starts at 1716, and the limits
    // are 936 and 1764.
    EXPECT_GE(rowTop + 52, view - 2 * 52) << id;
    EXPECT_LE(rowTop, view + 620 + 2 * 52) << id;
  }
  EXPECT_FALSE(asked.empty());
  // Four rows above the first visible one, which is always outside the margin: with the list at 0
  // this is row 16, ending at 884, short of 936.
  int tooHigh = int((view - top) / 52) - 4;
  EXPECT_FALSE(asked.contains("st_" + std::to_string(tooHigh)));
  // The corrupt logo was decoded once and is remembered as none.
  r.panel.scroll.offset.y = 17 * 52;
  r.h.Frame();
  r.h.Frame();
  // The counter is of calls to the Logo hook, so 1 means that the bytes were not even asked for
  // again.
  EXPECT_EQ(calls["st_25"], 1);
  // peek tells two cases apart: an entry without a bitmap is a logo known to be unusable, while no
  // entry would mean it was never tried.
  EXPECT_TRUE(r.panel.logoCache().peek("st_25"));
  EXPECT_FALSE(r.panel.logoCache().peek("st_25")->bitmap);
}

TEST(RowArtTest, ALateLogoShowsTheFrameAfterItArrives) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.panel.logoCache().setRunner([](std::function<void()> job) { job(); });
  r.model = ModelOf(Few(1), IDs(1));
  bool ready = false;
  r.panel.Logo = [&](const catalog::Station&) {
    // Empty bytes mean "not yet". Unlike a corrupt picture they must not be remembered as a final
    // answer, or the logo would never appear.
    return ready ? Png(8, 8, 30, 200, 30) : artwork::Bytes();
  };
  r.Build();
  auto images = [&] {
    int n = 0;
    for (const testkit::Element& e : r.Find("row:st_0").Children()) {
      for (const testkit::Element& g : e.Children()) {
        const tk::ImageContent* img = g.Node()->Image();
        // The comparison adds 1 or 0; the width tells the logo, 8, from the genre scene, 56.
        n += img && img->bitmap.Width() == 8;  // the logo, not the scene thumbnail
      }
    }
    return n;
  };
  EXPECT_EQ(images(), 0) << "no bytes yet: genre art";
  ready = true;
  // The first Build fetches and decodes the logo, the second is sure to draw it.
  r.Build();
  r.Build();
  EXPECT_EQ(images(), 1);
}

TEST(RowArtTest, ALogoStillDecodingLeavesTheSceneAndTheFrameGoesOn) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  std::vector<std::function<void()>> held;  // decodes that have not run yet
  // Keeps the jobs instead of running them, which holds every decode in the pending state until
  // the test lets it go.
  r.panel.logoCache().setRunner([&](std::function<void()> job) { held.push_back(std::move(job)); });
  r.model = ModelOf(Few(2), IDs(2));
  r.panel.Logo = [](const catalog::Station&) { return Png(8, 8, 30, 30, 200); };
  r.Build();
  r.Build();
  // Two frames of two rows still give 2 jobs and not 4: a decode that is under way must not be
  // started again.
  EXPECT_EQ(held.size(), 2u) << "one decode per logo, started and not waited for";
  auto logoWidth = [&] {
    for (const testkit::Element& e : r.Find("row:st_0").Children()) {
      for (const testkit::Element& g : e.Children()) {
        if (const tk::ImageContent* img = g.Node()->Image()) return img->bitmap.Width();
      }
    }
    return 0;
  };
  EXPECT_EQ(logoWidth(), 56) << "the genre scene meanwhile";
  // Finishing the jobs does not change what is already drawn; the next Build picks the logos up.
  for (auto& job : held) job();
  r.Build();
  EXPECT_EQ(logoWidth(), 8) << "the logo once it landed";
}

TEST(RowArtTest, EpisodeArtHuesAndTheHeroArt) {
  FakeCommands cmd;
  Panel p(nullptr, &cmd);
  p.podArtCache().setRunner([](std::function<void()> job) { job(); });
  p.logoCache().setRunner([](std::function<void()> job) { job(); });
  catalog::Station ep = Station("episode:abc", "Episode", "");
  EXPECT_FALSE(p.logoBitmap(ep)) << "no file hook";
  p.PodArt = [](const std::string&) { return Png(4, 4, 10, 10, 200); };
  p.File = [] { return std::optional<FileNow>(); };
  EXPECT_FALSE(p.logoBitmap(ep)) << "no current file";
  p.File = [] { return FileNow{.Kind = fileEpisode, .ArtURL = "https://art.example/a.png"}; };
  // The first call only has to start the load, so its result is ignored; the second finds the
  // decoded picture in the cache.
  p.logoBitmap(ep);
  EXPECT_TRUE(p.logoBitmap(ep));

  catalog::Station rock = Station("st_r", "Rock", "rock");
  EXPECT_EQ(p.artOf(rock), genreOf("rock")) << "no logo hook: the genre's colour";
  p.Logo = [](const catalog::Station&) { return Png(8, 8, 220, 20, 20); };
  // Again a first call to load the logo, so that the next one can take its colour from it.
  p.artOf(rock);
  genre g = p.artOf(rock);
  auto [ok, hue] = p.hueOfLogo(rock);
  ASSERT_TRUE(ok);
  // Only the hue comes from the logo; saturation 55 and lightness 38 are fixed, and the glyph
  // stays that of the genre.
  EXPECT_EQ(g.color, hsl(hue, 55, 38, 1));
  EXPECT_EQ(g.glyph, genreOf("rock").glyph);
}

TEST(RowArtTest, StationArtLogoSceneAppImageOrTintedGlyph) {
  FakeCommands cmd;
  Panel p(nullptr, &cmd);
  p.logoCache().setRunner([](std::function<void()> job) { job(); });
  testkit::Harness h({.size = {360, 620}});
  catalog::Station custom = Station("cs_1", "Mine", "custom");
  catalog::Station rock = Station("st_r", "Rock", "rock");
  catalog::Station jazz = Station("st_j", "Jazz", "jazz");  // jazz has a genre scene
  catalog::Station logo = Station("st_l", "Logo", "rock");
  p.Logo = [](const catalog::Station& s) {
    return s.ID == "st_l" ? Png(8, 8, 10, 200, 10) : artwork::Bytes();
  };
  auto build = [&] {
    h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, app::Model{}, BasePalette(false));
      c.Row("arts").Children([&] {
        // The 50 and 9 are the art's size and corner radius, which the checks below read back as
        // Bounds and Style.
        for (const catalog::Station* s : {&custom, &rock, &jazz, &logo}) p.stationArt(f, 50, 9, *s);
      });
    });
  };
  build();
  // Built twice because the logo's decode starts in the first frame and its picture can be counted
  // on only in the next.
  build();
  auto arts = h.Find("arts").Children();
  // Stops the test here on a wrong count, since the lines below index all four.
  ASSERT_EQ(arts.size(), 4u);
  const tk::ImageContent* app = arts[0].Node()->Image();
  ASSERT_TRUE(app) << "custom without logo or scene: the application image";
  EXPECT_EQ(arts[0].Bounds().w, 50);
  // Every genre of the table has a scene picture, so the tinted glyph box
  // stands only for a scene that cannot be decoded.
  ASSERT_TRUE(arts[1].Node()->Image()) << "the genre scene";
  ASSERT_TRUE(arts[2].Node()->Image()) << "the genre scene";
  EXPECT_EQ(arts[2].Node()->Image()->bitmap.Width(), 56);
  ASSERT_TRUE(arts[3].Node()->Image()) << "the logo";
  EXPECT_EQ(arts[3].Node()->Image()->bitmap.Width(), 8);
  EXPECT_EQ(arts[3].Style().radius.topLeft, 9);
}

}  // namespace
}  // namespace sonavel::ui
