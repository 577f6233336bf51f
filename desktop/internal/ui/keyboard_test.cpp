// The panel's keys and its two hint cards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/screens.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tk::kModPrimary;

// Even numbers get jazz and odd ones rock, so sorting by genre changes the order: four stations
// become st_0, st_2, st_1, st_3.
std::vector<catalog::Station> Genres(int n) {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Station("st_" + std::to_string(i), "Station " + std::to_string(i),
                          i % 2 ? "rock" : "jazz"));
  }
  return out;
}

// Yields the same IDs as `Genres`, so passing both to `ModelOf` with equal counts makes every
// station a favourite in list order.
std::vector<std::string> IDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("st_" + std::to_string(i));
  return out;
}

// The rows are the Jazz title, st_0, st_2, the Rock title, st_1, st_3, at indexes 0 to 5. Down
// from st_2 aims at 3, finds a title and goes on to 4. Up from st_0 aims at 0, also a title, runs
// off the list at -1 and leaves the selection alone.
TEST(KeyboardTest, UpAndDownStepOverGroupTitles) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(4), IDs(4));
  r.panel.favSort = sortGenre;  // Jazz: st_0 st_2, Rock: st_1 st_3
  r.Build();
  struct Step {
    int32_t key;
    std::string want;
  } steps[] = {
      {tk::key::Down, "st_0"},                           // the first row that is not a title
      {tk::key::Up, "st_0"},                             // the title above ends the move: kept
      {tk::key::Down, "st_2"}, {tk::key::Down, "st_1"},  // over "genre:Rock"
      {tk::key::Down, "st_3"}, {tk::key::Down, "st_3"},  // the last row stays
      {tk::key::Up, "st_1"},
  };
  // The steps share one panel, so each expected row depends on the presses before it.
  for (const Step& s : steps) {
    r.h.PressKey(s.key);
    EXPECT_EQ(r.panel.sel, s.want);
  }
  EXPECT_TRUE(r.Find("row:st_1").Selected());
  // With no selection Up aims at the last index, 5, instead of one above the current row.
  r.panel.sel.clear();
  r.h.PressKey(tk::key::Up);
  EXPECT_EQ(r.panel.sel, "st_3") << "Up with no selection takes the last";
}

// Enter and Ctrl+Enter act on the selected row, and a local favourite takes another path than a
// station: starring it off goes through `RemoveLocalFavorite`, a capability that the recording
// commands must offer here.
TEST(KeyboardTest, EnterPlaysAndCtrlEnterStars) {
  Commanded<RecLocalFavActions> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(3), IDs(3));
  r.model.LocalFavorites =
      app::SharedList<app::LocalFavorite>({{"lf_1", "song.mp3", "Album", "Song", false}});
  // The local favourite stands second, so one Down from st_0 reaches it.
  r.model.FavoriteOrder = app::SharedList<std::string>({"st_0", "lf_1", "st_1", "st_2"});
  r.panel.Podcasts = [] { return true; };  // the segment chips: the All segment
  r.Build();
  r.h.PressKey(tk::key::Enter);
  EXPECT_THAT(cmd.calls, IsEmpty()) << "no selection: nothing";
  r.h.PressKey(tk::key::Down);
  r.h.PressKey(tk::key::Enter);
  // Modifiers are compared exactly, so this press does not also count as a plain Enter and select
  // the station again.
  r.h.PressKey(tk::key::Enter, kModPrimary);
  r.h.PressKey(tk::key::Down);
  EXPECT_EQ(r.panel.sel, "lf_1");
  r.h.PressKey(tk::key::Enter, kModPrimary);
  EXPECT_THAT(cmd.calls,
              ElementsAre("Select st_0", "ToggleFavorite st_0", "RemoveLocalFavorite lf_1"));
}

// With the focus in the field, Enter is delivered to "q" and the panel picks it out of the frame's
// key presses. It marks the key as taken, so the field does not record the query a second time.
TEST(KeyboardTest, EnterOnResultsRecordsTheQueryFirstAlsoFromTheField) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  std::vector<catalog::Station> st = Genres(3);
  // The other two stations match "ja" only through their jazz genre, which gives the ranking
  // something to decide.
  st[1].Name = "Jazz Radio";
  r.model = ModelOf(st);
  r.Build();
  r.h.Click("q");
  r.h.Type("ja");
  r.h.Frame();
  // Without a result row the Down key would select nothing and the checks below would say little.
  ASSERT_TRUE(r.Has("row:st_1"));
  r.h.PressKey(tk::key::Down);
  EXPECT_EQ(r.h.Focused(), "q") << "the field keeps the focus";
  r.h.PressKey(tk::key::Enter);
  // The name match ranks above the genre match: it is the first row.
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch ja", "Select st_1"));
  cmd.calls.clear();
  r.panel.sel.clear();
  // The panel handles Enter only with a selected row, so here the field records the query and no
  // station is chosen.
  r.h.PressKey(tk::key::Enter);
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch ja")) << "no selection: the field records";
}

TEST(KeyboardTest, CtrlArrowsStepFavouritesWithoutWrapButtonsWrap) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(3), IDs(3));
  r.Build();
  r.h.PressKey(tk::key::Down, kModPrimary);
  r.h.PressKey(tk::key::Up, kModPrimary);
  // The fake records `Select` without changing the current station, so both presses start from
  // nothing: Down takes index 0 and Up takes the last, 2.
  EXPECT_THAT(cmd.calls, ElementsAre("Select st_0", "Select st_2")) << "nothing playing";
  EXPECT_EQ(r.panel.stepName, "Station 2");
  // Stepping moves no focus, so the name is announced for a screen reader.
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Station 0", "Station 2"));
  cmd.calls.clear();
  Play(r.model, "st_0");
  r.Build();
  r.h.PressKey(tk::key::Up, kModPrimary);
  // From index 0 the target is -1; without wrapping an index outside the list ends the step before
  // any command.
  EXPECT_THAT(cmd.calls, IsEmpty()) << "no wrap on the first favourite";
  r.h.PressKey(tk::key::Down, kModPrimary);
  EXPECT_THAT(cmd.calls, ElementsAre("Select st_1"));

  // The header's step button wraps.
  struct Steps : screens {
    void heroTop(Panel& p, frame& f) override { p.stepButton(f, "prev", -1, 28, f.pal.Text); }
  };
  r.panel.screens = std::make_unique<Steps>();
  cmd.calls.clear();
  r.Build();
  r.h.Click("prev");
  // st_0 is still current, and with wrapping the target is ((-1 % 3) + 3) % 3 = 2. Adding n is
  // needed because the remainder of a negative number is negative in C++.
  EXPECT_THAT(cmd.calls, ElementsAre("Select st_2"));
  EXPECT_EQ(r.Find("prev").Description(), "Previous favorite (Ctrl+↑)");
  r.model.Favorites = app::SharedList<std::string>({"st_0"});
  r.Build();
  // The only favourite is already playing, so a step could lead nowhere.
  EXPECT_TRUE(r.Find("prev").Disabled()) << "one favourite";
  r.model.Playback.Kind = playback::ContentKind::kLanChannel;
  r.Build();
  EXPECT_FALSE(r.Has("prev")) << "a LAN channel has no step buttons";
}

TEST(KeyboardTest, VolumeMuteAddFormSettingsAndCopy) {
  struct Case {
    double volume;
    int32_t key;
    std::string want;
  } cases[] = {
      {0.98, ']', "SetVolume 1.00"},
      {0.03, '[', "SetVolume 0.00"},
      {0.5, ']', "SetVolume 0.55"},
      {0.5, '0', "ToggleMute"},
  };
  for (const Case& c : cases) {
    // A new panel for each case keeps the recorded calls apart.
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Genres(2), IDs(2));
    r.model.Volume = c.volume;
    r.Build();
    r.h.PressKey(c.key, kModPrimary);
    EXPECT_THAT(cmd.calls, ElementsAre(c.want)) << c.volume << " " << char(c.key);
  }

  FakeCommands plain;
  PanelRig r(&plain);
  r.model = ModelOf(Genres(2), IDs(2));
  r.Build();
  r.h.PressKey(',', kModPrimary);
  // The plain fake does not implement the settings interface, so the lookup yields null and the
  // key does nothing.
  EXPECT_THAT(plain.calls, IsEmpty()) << "no settings capability: ignored";
  r.h.PressKey('c', kModPrimary);
  EXPECT_EQ(r.h.Clipboard(), "") << "an empty title copies nothing";
  r.model.Playback.Title = "Artist - Song";
  // The key handler reads the title from the frame's model, so the changed model needs a new
  // frame.
  r.Build();
  r.h.PressKey('c', kModPrimary);
  EXPECT_EQ(r.h.Clipboard(), "Artist - Song");
  r.h.PressKey('n', kModPrimary);
  EXPECT_EQ(r.panel.form, 1);
  EXPECT_TRUE(r.Has("addurl"));
  // Opening the form also moves the focus to its address field, ready for typing.
  EXPECT_EQ(r.h.Focused(), "addurl");

  Commanded<RecSettingsOpener> withSettings;
  PanelRig r2(&withSettings);
  r2.Build();
  r2.h.PressKey(',', kModPrimary);
  // The trailing space is followed by the empty argument the key passes to `OpenSettings`.
  EXPECT_THAT(withSettings.calls, ElementsAre("OpenSettings "));
}

// One Escape undoes one thing: first the form, then the search text or filters, and only with
// nothing left to undo does it ask to close the panel. Changing the order of these branches would
// make one press lose more than the user meant.
TEST(KeyboardTest, EscapeChain) {
  Commanded<RecPanelCloser> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(2), IDs(2));
  r.Build();
  r.panel.openAddForm();
  // Set behind the open form, so the first Escape could clear it by mistake.
  r.panel.query = "jazz";
  r.h.Frame();
  r.h.PressKey(tk::key::Escape);
  EXPECT_EQ(r.panel.form, 0);
  EXPECT_EQ(r.panel.query, "jazz") << "only the form closes";
  r.h.PressKey(tk::key::Escape);
  EXPECT_EQ(r.panel.query, "");
  EXPECT_THAT(cmd.calls, IsEmpty()) << "clearing the search keeps the panel open";
  // A filter without any text or focus still counts as a search to clear.
  r.panel.filters.country = "DE";
  r.h.Frame();
  r.h.PressKey(tk::key::Escape);
  EXPECT_FALSE(r.panel.filters.any());
  r.h.PressKey(tk::key::Escape);
  // This is the first command of the whole chain; the earlier presses changed only panel state.
  EXPECT_THAT(cmd.calls, ElementsAre("ClosePanel"));

  FakeCommands shellLike;  // no panelCloser, as the shell
  PanelRig r2(&shellLike);
  r2.Build();
  r2.h.PressKey(tk::key::Escape);
  // Without a `panelCloser` the chain ends quietly.
  EXPECT_THAT(shellLike.calls, IsEmpty());
}

// Expanding or collapsing the player by a key moves the focus to the
// hero's cover button, which says how to go back, wherever it was before
// (nowhere, the search field, a row, a control of the expanded player); a
// key that changes nothing moves nothing.
TEST(KeyboardTest, CtrlLAndEscapeLeaveTheFocusOnTheCoverButton) {
  // `expands` tells whether Ctrl+L can open the player at all. Without a current station the
  // toggle leaves the state as it was, so no focus move is requested and the field keeps it.
  struct Case {
    std::string name;
    bool current;
    std::string from;  // clicked first ("" nothing)
    bool expands;
    std::string then;  // focused after Ctrl+L
  } cases[] = {
      {"nothing", true, "", true, "hcover"},
      {"the search field", true, "q", true, "hcover"},
      {"a row", true, "row:st_1", true, "hcover"},
      {"no current station", false, "q", false, "q"},
  };
  for (const Case& k : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Genres(3), IDs(3));
    if (k.current) Play(r.model, "st_0");
    r.Build();
    r.h.Frame();
    if (!k.from.empty()) r.h.Click(k.from);
    r.h.Frame();
    // Checks the starting point, since a failed click would make the later focus check pass for
    // the wrong reason.
    ASSERT_EQ(r.h.Focused(), k.from) << k.name;
    r.h.PressKey('l', kModPrimary);
    // The focus moves when a frame sees the change of state, not inside the key press itself.
    r.h.Frame();
    ASSERT_EQ(r.panel.heroExp.on, k.expands) << k.name;
    EXPECT_EQ(r.h.Focused(), k.then) << k.name;
    if (!k.expands) continue;
    EXPECT_EQ(r.Find("hcover").Label(), "Close the player (Ctrl+L)");
    // On to a control of the expanded player, then Escape.
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
    ASSERT_NE(r.h.Focused(), "hcover") << k.name;
    ASSERT_NE(r.h.Focused(), "") << k.name;
    r.h.PressKey(tk::key::Escape);
    r.h.Frame();
    EXPECT_FALSE(r.panel.heroExp.on) << k.name;
    EXPECT_EQ(r.h.Focused(), "hcover") << k.name;
    EXPECT_EQ(r.Find("hcover").Label(), "Open the player (Ctrl+L)");
  }
}

// The arrows need a current file of the episode kind, which the radio station does not give. The
// jumps are unequal: 15 seconds back and 30 forward.
TEST(KeyboardTest, LeftAndRightSkipOnlyInAnEpisode) {
  Commanded<RecFileSkipper> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(2), IDs(2));
  Play(r.model, "st_0");
  r.Build();
  r.h.PressKey(tk::key::Left);
  r.h.PressKey(tk::key::Right);
  EXPECT_THAT(cmd.calls, IsEmpty()) << "a radio station";
  // Reports an episode through the panel's hook, while the model still has the station playing.
  r.panel.File = [] { return FileNow{.Kind = fileEpisode, .ID = "ep1"}; };
  r.Build();
  r.h.PressKey(tk::key::Left);
  r.h.PressKey(tk::key::Right);
  EXPECT_THAT(cmd.calls, ElementsAre("SkipBy -15", "SkipBy 30"));
}

TEST(HintTest, FilterHintFromThirtyOneFavouriteRows) {
  // The two sides of the limit: 30 rows give no hint, 31 give one.
  for (int n : {30, 31}) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Genres(n), IDs(n));
    r.Build();
    EXPECT_EQ(r.h.ByLabel("Start typing to filter your favorites").size(), n == 31 ? 1u : 0u) << n;
  }
}

// The hint is marked as seen the moment it first appears, not when the user closes it. A flag in
// the panel then keeps it on screen for this run, and the stored flag keeps it away from later
// ones.
TEST(HintTest, ShortcutHintShowsInOneRunOnly) {
  Commanded<RecHintDismisser> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(2), IDs(2));
  bool hintSeen = false;
  // Captures the flag by reference, so the test can change what later frames read.
  r.panel.Welcome = [&] { return WelcomeState{.Seen = true, .ShortcutHintSeen = hintSeen}; };
  r.Build();
  ASSERT_TRUE(r.Has("hint"));
  EXPECT_EQ(r.Find("hint").Bounds().h, 112);
  // Sent by the first frame that draws the card, before any click.
  EXPECT_THAT(cmd.calls, ElementsAre("DismissShortcutHint"));
  hintSeen = true;  // the shell stored it: still shown in this run
  r.Build();
  EXPECT_TRUE(r.Has("hint"));
  EXPECT_THAT(r.Find("hint").AllText(), ::testing::HasSubstr("Ctrl+L opens Now Playing"));
  r.h.Click("hintok");
  r.h.Frame();
  EXPECT_FALSE(r.Has("hint"));
  // Closing the card only sets a flag in the panel; it sends no second dismissal.
  EXPECT_EQ(cmd.calls.size(), 1u);

  Commanded<RecHintDismisser> later;
  PanelRig r2(&later);
  r2.model = ModelOf(Genres(2), IDs(2));
  // A new panel has not shown the card itself, so the stored flag alone decides.
  r2.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r2.Build();
  EXPECT_FALSE(r2.Has("hint")) << "seen in an earlier run";

  FakeCommands none;
  PanelRig r3(&none);
  r3.model = ModelOf(Genres(2), IDs(2));
  r3.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r3.Build();
  EXPECT_FALSE(r3.Has("hint")) << "no hintDismisser";
}

// Moving the selection scrolls by the smallest amount that shows the row: down until its bottom
// meets the viewport's end, up until its top clears the sticky band.
TEST(KeyboardTest, SelectingARowOutOfViewScrollsItIn) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(40), IDs(40));
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  r.h.Frame();
  // Writing the selection directly does not scroll, so the Down press has to bring the row in.
  r.panel.sel = "st_20";
  r.h.Frame();
  r.h.PressKey(tk::key::Down);
  r.h.Frame();
  EXPECT_EQ(r.panel.sel, "st_21");
  framework::Rect row = r.Find("row:st_21").Bounds();
  // 620 is the viewport height `revealRow` uses when `f.list` is not set; the half pixel allows
  // for rounding.
  EXPECT_LE(row.y + row.h, 620.5f) << "revealed at the bottom";
  EXPECT_GE(row.y, 0);
  // Twenty-one steps lead from st_21 back to st_0.
  for (int i = 0; i < 21; ++i) r.h.PressKey(tk::key::Up);
  r.h.Frame();
  EXPECT_EQ(r.panel.sel, "st_0");
  framework::Rect top = r.Find("row:st_0").Bounds();
  // Below the sticky band: the collapsed hero (72), header and pinned rows.
  EXPECT_GE(top.y, 72 + 52 + 56 - 0.5f);
}

// The focused element shows where the keyboard is: a ring, or the search
// field's accent border, or the ring of a form field's row.
bool ShowsFocus(PanelRig& r) {
  // No focus at all counts as a failure, so a walk cannot pass by losing the keyboard.
  std::string key = r.h.Focused();
  if (key.empty()) return false;
  // The search field draws its focus on the surrounding element "sf", not on the input.
  if (key == "q") return r.Find("sf").Style().border.top == 2;
  testkit::Element e = r.Find(key);
  if (e.Style().ring > 0) return true;
  // A form field may leave the ring to its row, so the parent is checked when the element has
  // none.
  const tk::Node* n = e.Node();
  if (!n || n->parent == tk::kNoNode) return false;
  return r.h.Last().GetTree().At(n->parent).style.ring > 0;
}

// A whole session without the mouse: search, play, leave the search, pause, copy, step through the
// favourites, and open and close the add form. Each part starts from the focus and the selection
// the previous one left.
TEST(KeyboardWalkTest, OnlyKeysFromTheFieldToTheFormAndBack) {
  Commanded<RecGenToggler> cmd;
  PanelRig r(&cmd);
  std::vector<catalog::Station> st = Genres(4);
  st[0].Name = "Jazz Loopback";
  st[1].Name = "Jazz Loopback Two";
  r.model = ModelOf(st, {"st_0", "st_1"});
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ShortcutHintSeen = true}; };
  r.Build();
  // Tab reaches the search field.
  for (int i = 0; i < 5 && r.h.Focused() != "q"; ++i) {
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
    EXPECT_TRUE(ShowsFocus(r)) << r.h.Focused();
  }
  // The loop gives up after five Tabs, so this catches a field that was never reached.
  ASSERT_EQ(r.h.Focused(), "q");
  r.h.Type("ja");
  r.h.Frame();
  ASSERT_TRUE(r.Has("row:st_0")) << "results";
  r.h.PressKey(tk::key::Down);
  EXPECT_EQ(r.panel.sel, "st_0");
  r.h.PressKey(tk::key::Enter);
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch ja", "Select st_0"));
  // The fake does not start playback, so the test puts the result into the model. The 5 given here
  // must come back in the `ToggleAt` call below.
  Play(r.model, "st_0", playback::State::kPlaying, 5);
  r.model.Playback.Title = "Artist - Song";
  r.h.PressKey(tk::key::Escape);
  r.h.Frame();
  EXPECT_EQ(r.panel.query, "");
  // While the field had the focus, Space would be text; the player can take it only after Escape
  // has released the field.
  EXPECT_NE(r.h.Focused(), "q");
  r.h.PressKey(tk::key::Space);
  EXPECT_EQ(cmd.calls.back(), "ToggleAt 5");
  r.h.PressKey('c', kModPrimary);
  EXPECT_EQ(r.h.Clipboard(), "Artist - Song");
  cmd.calls.clear();
  r.h.PressKey(tk::key::Down, kModPrimary);
  Play(r.model, "st_1", playback::State::kPlaying, 6);
  r.Build();
  r.h.PressKey(tk::key::Down, kModPrimary);
  r.h.PressKey(tk::key::Up, kModPrimary);
  // Three presses give two commands: st_1 is the last of the two favourites, so the second Down
  // goes nowhere.
  EXPECT_THAT(cmd.calls, ElementsAre("Select st_1", "Select st_0"));
  // Ctrl+N: the add form, walked by Tab, every stop ringed; Escape closes.
  r.h.PressKey('n', kModPrimary);
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "addurl");
  std::vector<std::string> stops;
  for (int i = 0; i < 4; ++i) {
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
    stops.push_back(r.h.Focused());
    EXPECT_TRUE(ShowsFocus(r)) << r.h.Focused();
  }
  // The focus began on the address field, so these are the next four stops in order.
  EXPECT_THAT(stops, ElementsAre("addname", "adddesc", "addcancel", "formback"));
  r.h.PressKey(tk::key::Escape);
  EXPECT_EQ(r.panel.form, 0);
}

// Checks what a screen reader is told: the role and name of each control, with the playing and
// favourite states spoken as part of a row's name.
TEST(KeyboardWalkTest, TheAccessibilityTreeNamesTheControls) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Genres(3), {"st_0", "st_1"});
  Play(r.model, "st_0");
  r.panel.OnClose = [] {};
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  std::string tree = r.h.AccessOutline();
  for (std::string want : {
           "push button \"Open the player (Ctrl+L)\"",
           "entry \"Search stations…\"",
           "push button \"Options\"",
           "page tab \"Discover\"",
           "page tab \"My\"",
           "push button \"Sort\"",
           "push button \"Edit\"",
           "push button \"Station 0, Playing, Favorite\"",
           "push button \"Station 1, Favorite\"",
           "push button \"Close\"",
       }) {
    // Substrings leave the order and nesting of the tree free, so a layout change does not fail
    // the test.
    EXPECT_THAT(tree, ::testing::HasSubstr(want));
  }
  r.h.Hover("row:st_1");
  // The row's own buttons are looked for after the pointer has rested on it for 200 ms.
  r.h.Advance(std::chrono::milliseconds(200));
  r.h.Frame();
  // The outline is a plain string taken at one moment, so it is read again after the hover.
  tree = r.h.AccessOutline();
  EXPECT_THAT(tree, ::testing::HasSubstr("push button \"Play Station 1\""));
  EXPECT_THAT(tree, ::testing::HasSubstr("push button \"Remove from favorites\""));
}

}  // namespace
}  // namespace sonavel::ui
