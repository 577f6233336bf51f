// The panel's frame: the scene rule, the wanted height, the Space rule,
// announcements, the rows of the My scene, the composition's measures and
// the command fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "plugins/player/player.h"
#include "ui/screens.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives a headless panel through PanelRig and checks what it decides: scene, wanted height, keys,
// announcements, rows and empty states. A test fills the model, sets hooks and fields on the
// panel, calls Build, then reads bounds, the accessibility outline or the commands recorded by a
// fake. Where the decision lies inside the frame, a test replaces panel.screens with a subclass
// that records it. Hooks often capture locals by reference, so a changed local takes effect at the
// next Build.
std::vector<catalog::Station> Few(int n) {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    // Even indices are jazz and odd ones rock, with ids from st_0 and names from Station 0, so
    // name order equals id order up to ten stations.
    out.push_back(Station("st_" + std::to_string(i), "Station " + std::to_string(i),
                          i % 2 ? "rock" : "jazz"));
  }
  return out;
}

// The scene a panel in this state chooses, seen through a screens object
// that records it.
struct SceneProbe : screens {
  // Points into the test's own variable, which must stay alive while the panel builds frames.
  int* scene;
  explicit SceneProbe(int* s) : scene(s) {}
  void heroSteps(Panel&, frame& f) override { *scene = f.scene; }
};

TEST(SceneRuleTest, ChoosesTheSceneInOrder) {
  // Each row is a whole panel state and the scene expected from it. The queries show that letters
  // count and blanks do not: " j a " has two letters and gives results, a tab-padded j has one and
  // stays in My.
  struct Case {
    const char* what;
    int favorites;
    bool seen;
    bool playing;
    std::string query;
    bool filter;
    int tab;
    // False stands for a panel that has not had its first frame. With nothing saved and the
    // welcome unseen, that frame picks the Discover tab; the last row has the same state with true
    // and gets the home scene and no tab.
    bool tabInit;
    int want;
    int wantTab;
  } cases[] = {
      {"first start, nothing, welcome unseen", 0, false, false, "", false, tabNone, false,
       sceneStart, tabStart},
      {"first start with favourites", 2, false, false, "", false, tabNone, false, sceneMy, tabNone},
      {"nothing saved, welcome seen", 0, true, false, "", false, tabNone, true, sceneMy, tabNone},
      {"a playing station counts as content", 0, false, true, "", false, tabNone, true, sceneMy,
       tabNone},
      {"one letter", 2, true, false, "j", false, tabNone, true, sceneMy, tabNone},
      {"two letters apart", 2, true, false, " j a ", false, tabNone, true, sceneResults, tabNone},
      {"one letter and tabs", 2, true, false, "\tj\t ", false, tabNone, true, sceneMy, tabNone},
      {"a filter alone", 2, true, false, "", true, tabNone, true, sceneResults, tabNone},
      {"the Discover tab", 2, true, false, "", false, tabStart, true, sceneStart, tabStart},
      {"nothing, welcome unseen, later frame", 0, false, false, "", false, tabNone, true, sceneHome,
       tabNone},
  };
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    // No scene is expected to be -1, so a frame that never reached heroSteps fails the comparison.
    int scene = -1;
    r.panel.screens = std::make_unique<SceneProbe>(&scene);
    std::vector<std::string> favs;
    for (int i = 0; i < c.favorites; ++i) favs.push_back("st_" + std::to_string(i));
    // Four stations against at most two favourites keep st_3 outside the favourites, so playing it
    // is content of its own.
    r.model = ModelOf(Few(4), favs);
    if (c.playing) Play(r.model, "st_3");
    // A plain local for the lambda to copy, so the hook does not refer to the table row.
    bool seen = c.seen;
    r.panel.Welcome = [seen] { return WelcomeState{.Seen = seen}; };
    r.panel.query = c.query;
    if (c.filter) r.panel.filters.genre = "jazz";
    r.panel.tab = c.tab;
    r.panel.tabInit = c.tabInit;
    r.Build();
    EXPECT_EQ(scene, c.want) << c.what;
    EXPECT_EQ(r.panel.tab, c.wantTab) << c.what;
  }
}

TEST(SceneRuleTest, FocusedFieldEditModeAndWelcomeFlags) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(4), {"st_0", "st_1"});
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  // Puts the search field in the tree, so that the Click below has something to find.
  r.Build();
  r.panel.edit = true;
  r.h.Click("q");
  EXPECT_EQ(r.h.Focused(), "q");
  // Focus moves at the click, but the scene is chosen when a frame is built, so edit mode ends
  // only here.
  r.h.Frame();
  EXPECT_TRUE(r.Has("histscroll")) << "the search-focused scene";
  EXPECT_FALSE(r.panel.edit) << "edit mode ends outside the My scene";
}

TEST(PanelTest, WantedHeightDismissAndEntryPoints) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  // Zero before the first frame: without a pull or a measured height the panel asks for nothing.
  EXPECT_EQ(r.panel.WantedHeight(), 0);
  r.panel.pullH = 100;
  // With wantH still unset the pull is added to a base of 620: 620 + 100.
  EXPECT_EQ(r.panel.WantedHeight(), 720);
  r.panel.wantH = 450;
  // Once wantH is known it replaces that base: 450 + 100.
  EXPECT_EQ(r.panel.WantedHeight(), 550);
  // Two controls are opened by hand to show that one Dismiss closes both, whichever of their
  // fields marks them open.
  r.panel.volCtl = {"vol", true, true};
  r.panel.speedCtl.openKey = "speed";
  r.panel.Dismiss();
  EXPECT_FALSE(r.panel.volCtl.shown);
  EXPECT_TRUE(r.panel.volCtl.openKey.empty());
  EXPECT_TRUE(r.panel.speedCtl.openKey.empty());

  r.model = ModelOf(Few(2), {"st_0"});
  r.panel.pullH = 0;
  r.panel.FocusSearch();
  r.Build();
  EXPECT_EQ(r.h.Focused(), "q");
  // The request is used up by the frame that gives the focus; left set, it would pull the focus
  // back on later frames.
  EXPECT_FALSE(r.panel.focusNext);
}

TEST(PanelTest, SpaceTogglesUnlessTypedFocusedOrTheSheetShows) {
  struct Case {
    const char* what;
    std::string query;
    bool focus;
    playback::State state;
    bool closed;
    bool want;
  } cases[] = {
      {"idle field", "", false, playback::State::kPlaying, false, true},
      {"text in the field", "jazz", false, playback::State::kPlaying, false, false},
      {"field focused", "", true, playback::State::kPlaying, false, false},
      {"failure sheet showing", "", false, playback::State::kFailed, false, false},
      {"failure sheet closed", "", false, playback::State::kFailed, true, true},
  };
  for (const Case& c : cases) {
    Commanded<RecGenToggler> cmd;
    PanelRig r(&cmd);
    r.model = ModelOf(Few(3), {"st_0"});
    // The 42 is the generation of this playback. The command must carry it, and the failure sheet
    // is matched by it.
    Play(r.model, "st_0", c.state, 42);
    r.panel.query = c.query;
    // The key pairs generation and station, so the sheet counts as closed for this failure only.
    if (c.closed) r.panel.sheetClosed = {42, "st_0"};
    r.Build();
    if (c.focus) r.h.Click("q");
    // Drops what the build and the click may have recorded, leaving only calls made by the key.
    cmd.calls.clear();
    r.h.PressKey(tk::key::Space);
    EXPECT_EQ(cmd.Called("ToggleAt 42"), c.want) << c.what;
    // The command object offers ToggleAt, so the plain Toggle must not be used, not even beside
    // it.
    EXPECT_FALSE(cmd.Called("Toggle")) << c.what;
  }
}

TEST(PanelTest, ToggleRetryAndToastsFallBack) {
  // Offers none of the optional interfaces, so a retry also ends in the plain Toggle and a toast
  // gets an empty function as its close handler.
  FakeCommands plain;
  Panel p1(nullptr, &plain);
  p1.toggle(3);
  p1.retry(3);
  EXPECT_THAT(plain.calls, ElementsAre("Toggle", "Toggle"));
  EXPECT_FALSE(p1.toastClosed("unfav"));

  Commanded<RecRetrier, RecToastCloser> some;
  Panel p2(nullptr, &some);
  p2.retry(4);
  // toastClosed returns a function; the command is sent when that function is called, not when it
  // is made.
  p2.toastClosed("histclear")();
  EXPECT_THAT(some.calls, ElementsAre("Retry", "ToastClosed histclear"));

  // Offers both ways to retry, and the one that carries the generation wins over the plain one.
  Commanded<RecGenRetrier, RecRetrier, RecGenToggler> all;
  Panel p3(nullptr, &all);
  p3.retry(5);
  p3.toggle(5);
  EXPECT_THAT(all.calls, ElementsAre("RetryAt 5", "ToggleAt 5"));
}

TEST(PanelTest, BadgeChangesAreAnnouncedButNotTheFirst) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(2), {"st_0"});
  Play(r.model, "st_0", playback::State::kConnecting);
  r.Build();
  // Taking the announcements also empties the list, so each later check sees only what was said
  // since the one before.
  EXPECT_TRUE(r.h.TakeAnnouncements().empty()) << "the first badge";
  Play(r.model, "st_0", playback::State::kPlaying);
  r.Build();
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("LIVE"));
  // The same state built again says nothing: only a change of the badge speaks.
  r.Build();
  EXPECT_TRUE(r.h.TakeAnnouncements().empty());
}

// What plays is the player's text for a screen reader, and a new title of
// the stream is said once: not again on later frames, nor when it comes
// back after a moment without one.
// An episode that starts is said by its title, once, however its state
// and the stream's own title move on; the next episode by its own.
TEST(PanelTest, AStartingEpisodeIsAnnouncedByItsTitleOnce) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(2), {"st_0"});
  Play(r.model, "st_0", playback::State::kConnecting);
  r.model.Playback.Kind = playback::ContentKind::kEpisode;
  // Captured by reference, so each step changes what the hook returns at the next Build.
  FileNow now{.Kind = fileEpisode, .ID = "ep1", .Title = "Episode One", .Show = "The Show"};
  r.panel.File = [&now] { return std::optional<FileNow>(now); };
  struct Step {
    const char* id;
    const char* title;
    playback::State state;
    std::vector<std::string> said;
  };
  const Step steps[] = {
      {"ep1", "Episode One", playback::State::kConnecting, {"Episode One"}},
      {"ep1", "Episode One", playback::State::kPlaying, {}},
      {"ep2", "Второй выпуск", playback::State::kConnecting, {"Второй выпуск"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    now.ID = s.id;
    now.Title = s.title;
    now.State = s.state;
    r.model.Playback.State = s.state;
    // A title from the stream itself is present in every step, and saying it in place of the
    // episode's own would fail the comparison.
    r.model.Playback.Title = "ID3 title";
    r.Build();
    // The second build of an unchanged state would double the announcement if it were tied to
    // frames and not to a new episode.
    r.Build();
    std::vector<std::string> said = r.h.TakeAnnouncements();
    // The badge of the episode's state may be said beside it.
    std::erase_if(said, [](const std::string& t) { return t.starts_with("Podcast"); });
    EXPECT_EQ(said, s.said);
  }
}

TEST(PanelTest, TheStreamTitleIsReadableAndEachNewOneAnnouncedOnce) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(2), {"st_0"});
  Play(r.model, "st_0", playback::State::kPlaying);
  r.Build();
  // Takes away anything said while starting, so that the steps begin with an empty list.
  r.h.TakeAnnouncements();
  struct Step {
    const char* title;
    std::vector<std::string> said;
  };
  // The blank step matters: the panel must keep the last title said across the gap, or the fourth
  // step would repeat it.
  const Step steps[] = {
      {"Nina Simone - Sinnerman", {"Nina Simone - Sinnerman"}},
      {"Nina Simone - Sinnerman", {}},
      {"", {}},
      {"Nina Simone - Sinnerman", {}},
      {"Miles Davis - So What", {"Miles Davis - So What"}},
  };
  for (const Step& s : steps) {
    r.model.Playback.Title = s.title;
    r.Build();
    r.Build();
    EXPECT_EQ(r.h.TakeAnnouncements(), s.said) << s.title;
  }
  const std::string tree = r.h.AccessOutline();
  // Spoken as one string, the title is shown as two: the part after the dash on its own line, and
  // the artist beside the station's name.
  EXPECT_THAT(tree, HasSubstr("text \"LIVE\""));
  EXPECT_THAT(tree, HasSubstr("text \"So What\""));
  EXPECT_THAT(tree, HasSubstr("text \"Miles Davis · Station 0\""));
}

TEST(PanelTest, MyRowsPutThePlayingStationFirstOutsideEditMode) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  // Favourites are stored against name order and the playing st_4 is not among them, so each rule
  // about order leaves its own mark on the rows.
  r.model = ModelOf(Few(5), {"st_1", "st_0"});
  Play(r.model, "st_4");
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.panel.favSort = sortName;
  r.Build();
  auto top = [&](std::string_view key) { return r.Find(key).Bounds().y; };
  EXPECT_LT(top("row:st_4"), top("row:st_0"));
  EXPECT_LT(top("row:st_0"), top("row:st_1")) << "sorted by name";
  r.panel.edit = true;
  r.Build();
  EXPECT_FALSE(r.Has("erow:st_4")) << "edit mode: favourites only";
  // Dragging changes the stored order, so edit mode shows that order and not the sorted one.
  EXPECT_LT(top("erow:st_1"), top("erow:st_0")) << "the manual order whatever the sort";
}

TEST(PanelTest, CompositionMeasures) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), {"st_0", "st_1", "st_2"});
  Play(r.model, "st_1");
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  tk::Preferences reduced;
  // Without motion the hero takes its new height at once, so this test needs no running clock.
  reduced.reduceMotion = true;
  r.h.SetPrefs(reduced);
  r.panel.OnClose = [] {};
  r.Build();
  r.h.Frame();
  EXPECT_EQ(r.Find("hero").Bounds().h, 166);
  framework::Rect close = r.Find("close-panel").Bounds();
  EXPECT_EQ(close.y, 6);
  EXPECT_EQ(360 - (close.x + close.w), 6);
  EXPECT_EQ(r.Find("row:st_0").Bounds().h, 52);
  EXPECT_FALSE(r.Find("list").Style().radius.topLeft > 0) << "square without Rounded";
  r.panel.Rounded = true;
  r.Build();
  EXPECT_EQ(r.h.Root().Style().radius.topLeft, 12);

  // The rows begin below the hero, the 52 k header and the pinned rows.
  float pinned = 28 + 28;  // tabs and the sort line
  // 166 + 52 + 56 = 274 at scale 1.
  EXPECT_EQ(r.Find("row:st_0").Bounds().y, 166 + 52 + pinned);

  // Search focused with nothing current: the hero is gone.
  r.model.Current.reset();
  r.model.Playback = {};
  r.h.Click("q");
  r.h.Frame();
  EXPECT_EQ(r.Find("hero").Bounds().h, 0);

  // At scale 2 the base height is 250.6 and rows are 104.
  tk::Preferences big = reduced;
  big.textScale = 2;
  r.h.SetPrefs(big);
  // Leaves the search scene; with the query or focus kept, the hero would not return to its full
  // height.
  r.panel.clearSearch();
  Play(r.model, "st_1");
  r.Build();
  r.h.Frame();
  EXPECT_NEAR(r.Find("hero").Bounds().h, 250.6, 0.01);
  // 52 × 2: rows follow the text scale in full, while the hero goes from 166 to only 250.6.
  EXPECT_EQ(r.Find("row:st_0").Bounds().h, 104);
}

TEST(PanelTest, HeroCollapsesTo72WhenSearchingWithACurrentStation) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(3), {"st_0"});
  Play(r.model, "st_0");
  r.Build();
  // Motion is on in this test, so the clock must run before heights are read; a bound taken
  // straight after a change could fall mid-way.
  r.h.RunFor(milliseconds(300));
  EXPECT_EQ(r.Find("hero").Bounds().h, 166);
  r.h.Click("q");
  r.h.RunFor(milliseconds(300));
  EXPECT_EQ(r.Find("hero").Bounds().h, 72);
  // Nothing current, welcome not seen: the full hero with the application
  // image; seen: the 72 band.
  r.panel.clearSearch();
  r.model.Current.reset();
  r.model.Playback = {};
  r.h.RunFor(milliseconds(300));
  EXPECT_EQ(r.Find("hero").Bounds().h, 166);
  // The only change between 166 and 72 here is the welcome flag, as the station and the search are
  // already cleared.
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.h.RunFor(milliseconds(300));
  EXPECT_EQ(r.Find("hero").Bounds().h, 72);
}

TEST(PanelTest, SleepCountdownFromThePluginSnapshot) {
  struct Probe : screens {
    std::string* sleep;
    explicit Probe(std::string* s) : sleep(s) {}
    // Reads the finished status line from the frame, before any drawing could shorten or hide it.
    void heroSteps(Panel&, frame& f) override { *sleep = f.st.Sleep; }
  };
  FakeCommands cmd;
  PanelRig r(&cmd);
  std::string sleep = "unset";
  r.panel.screens = std::make_unique<Probe>(&sleep);
  r.model = ModelOf(Few(1), {"st_0"});
  Play(r.model, "st_0");
  r.Build();
  EXPECT_EQ(sleep, "") << "no snapshot hook";
  std::string countdown = "4:59";
  // Reads countdown at each call, so assigning the string and building again is enough to move the
  // line on.
  r.panel.PluginSnapshot = [&] {
    return pluginhost::NewSnapshot(
        1, 7, {{"playback.sleepCountdown", pluginhost::StringValue(countdown)}});
  };
  r.Build();
  EXPECT_EQ(sleep, "Sleep in 4:59");
  // The plugin gives only the time; the words around it come from the panel and follow its
  // language.
  r.h.SetLanguage("ru");
  r.Build();
  EXPECT_EQ(sleep, "Сон через 4:59");
  countdown = "";
  r.Build();
  // The snapshot still holds the key here, so it is the empty value and not a missing key that
  // removes the line.
  EXPECT_EQ(sleep, "") << "an empty countdown: no line";
}

// A paused station repaints nothing by itself; the sleep timer's countdown
// still goes on, each second, as the toolkit runs the frames the panel asks
// for and no other input comes.
TEST(PanelTest, SleepCountdownGoesOnWhilePaused) {
  using std::chrono::seconds;
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(1), {"st_0"});
  Play(r.model, "st_0", playback::State::kPaused);
  r.model.Playback.Stage = playback::Stage::kPausedConnected;
  const base::Duration set = seconds(299) + milliseconds(400);  // shows 4:59
  const tk::Time t0 = r.h.Now();
  // Counts from the fixed start and not frame by frame, so uneven steps between frames add up to
  // no error: ten seconds on, 289.4 s remain, which reads 4:49.
  auto leftAt = [&](tk::Time t) {
    return set - std::chrono::duration_cast<base::Duration>(t - t0);
  };
  r.model.Playback.SleepIn = set;
  // The composition's adapter computes the countdown from the model it reads.
  r.panel.PluginSnapshot = [&] {
    return pluginhost::NewSnapshot(
        1, 7,
        {{"playback.sleepCountdown",
          pluginhost::StringValue(plugins::player::SleepCountdown(r.model.Playback.SleepIn))}});
  };
  r.Build();
  // What a screen reader reads of the line over the hero.
  auto shows = [&](const std::string& text) {
    return r.h.AccessOutline().find("text \"" + text + "\"") != std::string::npos;
  };
  EXPECT_TRUE(shows("Sleep in 4:59")) << r.h.AccessOutline();
  ASSERT_TRUE(r.h.NextFrameAt());
  // The 2 ms over 0.9 s leave room for rounding; a frame asked for later would show the old second
  // too long.
  EXPECT_LE(*r.h.NextFrameAt() - t0, milliseconds(902)) << "the next second is 0.9 s away";
  // Ten seconds of the frames the panel asks for, and only those.
  const tk::Time end = t0 + seconds(10);
  // The bound ends the test if the panel keeps asking for a frame at the same moment.
  for (int frames = 0; frames < 1000; ++frames) {
    std::optional<tk::Time> next = r.h.NextFrameAt();
    // A panel that asks for no frame ends the loop early, and the old text then fails the check
    // below.
    if (!next || *next > end) break;
    // The clock and the remaining time move before Build, so the frame sees both at the same
    // moment.
    r.h.SetTime(*next);
    r.model.Playback.SleepIn = leftAt(*next);
    r.Build();
  }
  EXPECT_TRUE(shows("Sleep in 4:49")) << "the countdown stood still:\n" << r.h.AccessOutline();
  r.model.Playback.SleepIn = base::Duration::zero();
  r.Build();
  // Zero means no timer: the line goes away and does not stay at its last value.
  EXPECT_FALSE(shows("Sleep in 4:49"));
}

TEST(PanelTest, StatusActionsRunByLabel) {
  Commanded<RecGenRetrier, RecLiveSkipper> cmd;
  PanelRig r(&cmd);
  r.model = ModelOf(Few(2), {"st_0"});
  Play(r.model, "st_0", playback::State::kFailed, 9);
  // Marks the sheet of this very failure as closed, which gives Details something to undo.
  r.panel.sheetClosed = {9, "st_0"};
  struct Probe : screens {
    std::function<void(Panel&, frame&)> fn;
    void heroSteps(Panel& p, frame& f) override { fn(p, f); }
  };
  auto probe = std::make_unique<Probe>();
  // The panel owns the probe after the move; this pointer is valid only while panel.screens still
  // holds it.
  Probe* pr = probe.get();
  r.panel.screens = std::move(probe);
  // Must be set before Build, since heroSteps calls it and an empty std::function throws.
  pr->fn = [](Panel& p, frame& f) {
    p.runAction(f, "Details");
    p.runAction(f, "Retry");
    p.runAction(f, "Go live");
    p.runAction(f, "Something else");
  };
  r.Build();
  EXPECT_EQ(r.panel.sheetClosed, failureKey{}) << "Details reopens the error sheet";
  // Exactly two commands: Details changes only the panel, and an unknown label does nothing.
  EXPECT_THAT(cmd.calls, ElementsAre("RetryAt 9", "SkipToLive"));
}

// Marks what the seam was asked to draw.
struct Marks : screens {
  // The answers the panel gets about its plugin search; a test flips them between builds to move
  // from one empty state to the next.
  bool pending = false, failed = false;
  std::vector<std::string> drawn;
  bool searchPending(Panel&) override { return pending; }
  bool searchFailed(Panel&) override { return failed; }
  void retrySearch(Panel&) override { drawn.push_back("retry"); }
  void emptyResults(Panel&, frame&) override { drawn.push_back("emptyResults"); }
  void emptyFavorites(Panel&, frame&) override { drawn.push_back("emptyFavorites"); }
};

TEST(ListBodyTest, ResultsHeadingAndTheEmptyStates) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  std::vector<catalog::Station> st = Few(6);
  st[0].Name = "Jazz One";
  st[2].Name = "Jazz Two";
  st[4].Name = "Jazz Three";
  r.model = ModelOf(st);
  r.panel.query = "jazz";
  r.panel.scope = scopeStations;
  r.Build();
  // Stations 0, 2 and 4 match, by name and by genre alike. The heading carries the scope and the
  // count, and both follow the scope and language at the next build.
  EXPECT_EQ(r.h.ByLabel("RESULTS · RADIO · 3").size(), 1u);
  // A screen reader finds the count among the headings.
  EXPECT_THAT(r.h.AccessOutline(), HasSubstr("heading \"RESULTS · RADIO · 3\" (level 2)"));
  r.panel.scope = scopeAll;
  r.h.SetLanguage("ru");
  r.Build();
  EXPECT_EQ(r.h.ByLabel("РЕЗУЛЬТАТЫ · ВЕЗДЕ · 3").size(), 1u);

  // No hits: nothing while the plugin search runs; Failed and Retry after
  // it failed (with a catalog); else the empty results.
  auto marks = std::make_unique<Marks>();
  Marks* mk = marks.get();
  r.panel.screens = std::move(marks);
  // Finds nothing, so that the empty states depend only on the flags in Marks.
  r.panel.PluginSearch = [](const base::Context&, const SearchQuery&) {
    return base::Result<std::vector<SearchHit>>(std::vector<SearchHit>{});
  };
  r.h.SetLanguage("en");
  r.panel.query = "zzzz";
  mk->pending = true;
  r.Build();
  // While the search runs hits may still arrive, so neither the failure nor the empty state may be
  // drawn.
  EXPECT_TRUE(mk->drawn.empty());
  EXPECT_TRUE(r.h.ByLabel("Failed").empty());
  mk->pending = false;
  mk->failed = true;
  // The failure line needs a catalog as well as the failed flag; an empty one is enough.
  r.model.Catalog = std::make_shared<catalog::Facets>();
  r.Build();
  EXPECT_EQ(r.h.ByLabel("Failed").size(), 1u);
  r.h.Click("retryCatalogSearch");
  EXPECT_THAT(mk->drawn, ElementsAre("retry"));
  mk->failed = false;
  // Forgets the retry recorded above, so the next check sees only the last build.
  mk->drawn.clear();
  r.Build();
  EXPECT_THAT(mk->drawn, ElementsAre("emptyResults"));
}

TEST(ListBodyTest, EmptyFavouritesCardOrNothingFound) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  auto marks = std::make_unique<Marks>();
  Marks* mk = marks.get();
  r.panel.screens = std::move(marks);
  r.model = ModelOf(Few(2));
  // With the welcome seen, a panel without favourites stays in My, where the card belongs; unseen,
  // it would leave for another scene.
  r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  r.Build();
  // Also proves that the card is drawn once per build.
  EXPECT_THAT(mk->drawn, ElementsAre("emptyFavorites"));
  EXPECT_TRUE(r.h.ByText("No stations found").empty());
  // Unavailable favourites turn it into "No stations found" (UnavailableTest).
}

TEST(ListBodyTest, TabCaptionsInCapitalsOfTheLanguage) {
  EXPECT_EQ(tabCaps("Моё", "ru"), "МОЁ");
  EXPECT_EQ(tabCaps("My", "en"), "MY");
  // The language decides the capital: a Turkish i becomes İ, where English rules would give I.
  EXPECT_EQ(tabCaps("istanbul", "tr"), "İSTANBUL");
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.h.SetLanguage("ru");
  r.model = ModelOf(Few(2), {"st_0"});
  r.Build();
  // Capitals are for the eye only: the tab keeps its normal spelling as its label, and the
  // capitals are found as a separate text.
  EXPECT_EQ(r.Find("tab:fav").Label(), "Моё");
  EXPECT_TRUE(r.Find("tab:fav").Selected());
  EXPECT_EQ(r.h.ByLabel("МОЁ").size(), 1u);
  r.h.Click("tab:start");
  EXPECT_EQ(r.panel.tab, tabStart);
}

}  // namespace
}  // namespace sonavel::ui
