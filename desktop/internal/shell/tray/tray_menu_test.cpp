// The tray menu's entries, signature and native form from model snapshots.

#include "shell/tray/tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/fakes_test.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Implements menuActions alone, so the casts to the optional interfaces fail and the entries that
// depend on them stay out of the menu. Calls land in `got` as text, in the order they were made.
class recordingActions final : public menuActions {
 public:
  void Quit() override { got.push_back("Quit"); }
  void Select(const std::string& id) override { got.push_back("Select " + id); }
  void SetSleepTimer(base::Duration d) override {
    // duration_cast cuts down to whole minutes, so 30min is recorded as "Sleep 30" and 90s would
    // be "Sleep 1".
    got.push_back("Sleep " +
                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()));
  }
  // The int conversion truncates: 0.5 gives "Volume 50", but 0.29 would give 28, since 0.29 * 100
  // falls just below 29 in floating point.
  void SetVolume(double v) override { got.push_back("Volume " + std::to_string(int(v * 100))); }
  void Show() override { got.push_back("Show"); }
  void SkipToLive() override { got.push_back("SkipToLive"); }
  void Toggle() override { got.push_back("Toggle"); }
  void ToggleMute() override { got.push_back("ToggleMute"); }
  std::vector<std::string> got;
};

// Stations get the name "Name " plus their identifier, while favourites are bare identifiers
// without names. Playback and the current station keep their defaults, so a test that needs
// something playing must set it.
app::Model model(std::vector<std::string> stations, std::vector<std::string> favs = {}) {
  app::Model m;
  std::vector<catalog::Station> st;
  for (auto& id : stations) st.push_back(testfakes::St(id, "Name " + id));
  m.Stations = app::SharedList<catalog::Station>(std::move(st));
  m.Favorites = app::SharedList<std::string>(std::move(favs));
  return m;
}

// Flattens the top level only: separators become "-" and submenus are not entered, so one
// ElementsAre checks both the order and the grouping.
std::vector<std::string> labels(const std::vector<menuEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Kind == entryKind::kSeparator ? "-" : e.Label);
  return out;
}

// Returns the first top-level entry with this label, or null. The pointer leads into `es` and
// dangles once that vector is reassigned or destroyed, so look the entry up again after a rebuild.
const menuEntry* find(const std::vector<menuEntry>& es, std::string_view label) {
  for (const auto& e : es) {
    if (e.Label == label) return &e;
  }
  return nullptr;
}

TEST(TrayMenu, AnEmptyLibraryHasNoStationGroupAndNoStepping) {
  recordingActions a;
  auto es = buildMenu(a, {}, {model({}), menuLabelsFor("en")});
  // The station group is empty here, and separators go only between non-empty groups, so a single
  // "-" stands between the sleep timer and the Open item.
  EXPECT_THAT(labels(es), ElementsAre("Play", "Previous station", "Next station", "Volume",
                                      "Sleep timer", "-", "Open Sonavel", "-", "Quit Sonavel"));
  // With no station to act on, playing and stepping stay listed but disabled, which keeps the
  // first rows in place.
  EXPECT_TRUE(find(es, "Play")->Disabled);
  EXPECT_TRUE(find(es, "Next station")->Disabled);
  EXPECT_EQ(find(es, "Quit Sonavel")->Accel, "CmdOrCtrl+Q");
}

TEST(TrayMenu, StationSteppingWrapsAndUsesFavouritesOnlyFromTwoOn) {
  recordingActions a;
  // One favourite playing: the whole station list.
  auto m = model({"a", "b", "c"}, {"b"});
  // One favourite is too few to step through, even though it is the one playing, so the walk falls
  // back to all stations.
  m.Playback.StationID = "b";
  m.Playback.State = playback::State::kPlaying;
  EXPECT_THAT(steppingList(m), ElementsAre("a", "b", "c"));
  m.Favorites = app::SharedList<std::string>(std::vector<std::string>{"c", "b"});
  // The walk follows the order of the favourites (c, b), not the order of the station list (b, c).
  EXPECT_THAT(steppingList(m), ElementsAre("c", "b"));
  EXPECT_EQ(neighbor({"a", "b", "c"}, "c", +1), "a");
  EXPECT_EQ(neighbor({"a", "b", "c"}, "a", -1), "c");
  // For an unknown current station the step direction does not matter: -1 also gives the first
  // entry rather than the last.
  EXPECT_EQ(neighbor({"a", "b", "c"}, "zz", -1), "a");
  EXPECT_EQ(neighbor({}, "a", 1), "");

  // The list is now {c, b} with b playing. Next wraps from the end to c and previous moves back
  // one to c, so both clicks select the same station.
  auto es = buildMenu(a, {}, {m, menuLabelsFor("en")});
  find(es, "Next station")->Click();
  find(es, "Previous station")->Click();
  EXPECT_THAT(a.got, ElementsAre("Select c", "Select c"));
}

TEST(TrayMenu, VolumeAndSleepChecks) {
  recordingActions a;
  auto m = model({"a"});
  // A volume slightly off a round step still ticks a row, here the second one.
  m.Volume = 0.748;
  auto es = volumeAndSleep(a, {m, menuLabelsFor("en")});
  std::vector<bool> checks;
  for (const auto& e : es[0].Sub) checks.push_back(e.Checked);
  EXPECT_THAT(checks, ElementsAre(false, true, false, false, false, false));

  // The third row is the 50% one and would match, but muting takes the tick away from it and ticks
  // just the last row.
  m.Volume = 0.5;
  m.Muted = true;
  es = volumeAndSleep(a, {m, menuLabelsFor("en")});
  checks.clear();
  for (const auto& e : es[0].Sub) checks.push_back(e.Checked);
  EXPECT_THAT(checks, ElementsAre(false, false, false, false, false, true));

  // The time left is rounded up to whole minutes: 61s shows 2 and 500ms shows 1, so a running
  // timer never reads as 0 min. At zero the suffix disappears.
  struct Case {
    base::Duration left;
    std::string label;
  } cases[] = {{61s, "Sleep timer · 2 min"}, {500ms, "Sleep timer · 1 min"}, {0s, "Sleep timer"}};
  for (const auto& c : cases) {
    m.Playback.SleepIn = c.left;
    es = volumeAndSleep(a, {m, menuLabelsFor("en")});
    EXPECT_EQ(es[1].Label, c.label);
    // The first row stands for no timer and is ticked only when no time is left. The rows with a
    // duration stay unticked even while a timer runs.
    EXPECT_EQ(es[1].Sub[0].Checked, c.left <= 0s);
    for (size_t i = 1; i < es[1].Sub.size(); ++i) EXPECT_FALSE(es[1].Sub[i].Checked);
  }
  // `es` still holds the entries of the loop's last pass. Its third sleep row sets 30 minutes.
  es[1].Sub[2].Click();
  EXPECT_THAT(a.got, ElementsAre("Sleep 30"));
}

TEST(TrayMenu, ALanChannelPlaysWithoutAStationAndDoesNotStep) {
  recordingActions a;
  auto m = model({"a", "b"});
  // A LAN channel has no station identifier, so Play has to be enabled by the kind of content. The
  // previous and next rows are gone although two stations exist.
  m.Playback.Kind = playback::ContentKind::kLanChannel;
  m.Playback.Track.Title = "Song";
  m.Playback.Track.Artist = "Band";
  auto es = playbackGroup(a, {m, menuLabelsFor("en")});
  EXPECT_THAT(labels(es), ElementsAre("Play", "Band — Song", "Volume", "Sleep timer"));
  EXPECT_FALSE(es[0].Disabled);
  // The row with artist and title only informs; it is disabled.
  EXPECT_TRUE(es[1].Disabled);
}

TEST(TrayMenu, FavouritesListTheFirstTenWithTheirNames) {
  recordingActions a;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("s" + std::to_string(i));
  auto m = model(ids, ids);
  // A name given to the favourite wins over its station's own "Name s1".
  m.FavoriteNames["s1"] = {.Name = "Renamed"};
  m.Playback.StationID = "s1";
  // The tick follows the selected station and does not need it to be playing: paused is enough.
  m.Playback.State = playback::State::kPaused;
  auto es = stationGroup(a, {m, menuLabelsFor("en")});
  // The library has twelve stations as well, yet the group is a single entry, the favourites
  // submenu.
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Label, "Favorites");
  ASSERT_EQ(es[0].Sub.size(), 10u);
  EXPECT_EQ(es[0].Sub[1].Label, "Renamed");
  EXPECT_TRUE(es[0].Sub[1].Checked);
  EXPECT_FALSE(es[0].Sub[0].Checked);
}

// Each shown favourite takes its name from the last source that has one: a
// name given to it, else its station's (the last station listed with the
// identifier), else the catalog's menu row; none gives an empty label.
TEST(TrayMenu, FavouritesTakeTheNameOfTheLastSourceThatHasOne) {
  recordingActions a;
  auto m = model({"a", "b", "f"}, {"a", "b", "c", "d", "e", "f"});
  // The list is copied, extended and wrapped again to add a second station "b". The later one must
  // supply the label, so "b" reads "B again" and not "Name b".
  std::vector<catalog::Station> st(m.Stations.begin(), m.Stations.end());
  st.push_back(testfakes::St("b", "B again"));
  m.Stations = app::SharedList<catalog::Station>(std::move(st));
  // Only "c" depends on this source. The rows for "a" and "f" are here to lose, to a given name
  // and to a station's name.
  m.CatalogMenu = app::SharedList<catalog::Station>(std::vector<catalog::Station>{
      testfakes::St("c", "Menu c"), testfakes::St("a", "Menu a"), testfakes::St("f", "Menu f")});
  m.FavoriteNames["a"] = {.Name = "Given a"};
  // An empty given name counts as none: "b" falls through to its station, and "e", which no other
  // source knows, ends up with an empty label.
  m.FavoriteNames["b"] = {.Name = ""};
  m.FavoriteNames["e"] = {.Name = ""};
  auto es = stationGroup(a, {m, menuLabelsFor("en")});
  ASSERT_EQ(es.size(), 1u);
  struct Case {
    std::string id, label;
  } cases[] = {{"a", "Given a"}, {"b", "B again"}, {"c", "Menu c"},
               {"d", ""},        {"e", ""},        {"f", "Name f"}};
  // Fatal on a mismatch, because the loop below indexes Sub by the position in `cases`.
  ASSERT_EQ(es[0].Sub.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The target stays the identifier even where the label is empty, so such a row can still be
    // told apart.
    EXPECT_EQ(es[0].Sub[i].Target, cases[i].id);
    EXPECT_EQ(es[0].Sub[i].Label, cases[i].label) << cases[i].id;
  }
}

TEST(TrayMenu, RussianLabels) {
  recordingActions a;
  // There are no favourites, so the station group shows the submenu of all stations instead.
  auto es = buildMenu(a, {}, {model({"a"}), menuLabelsFor("ru")});
  EXPECT_THAT(labels(es), ElementsAre("Играть", "Предыдущая станция", "Следующая станция",
                                      "Громкость", "Таймер сна", "-", "Станции", "-",
                                      "Открыть Sonavel", "-", "Выйти из Sonavel"));
}

// A station played behind live with a sleep timer: each label in the
// words of the language's own table.
TEST(TrayMenu, PlayingBehindLiveWithASleepTimerInEachLanguage) {
  struct Case {
    std::string locale, pause, goLive, sleep;
  } cases[] = {
      {"en", "Pause", "Go live", "Sleep timer · 5 min"},
      {"ru", "Пауза", "В эфир", "Таймер сна · 5 мин"},
      {"ko", "일시 정지", "실시간", "취침 타이머 · 5 분"},
      {"zh-Hans", "暂停", "直播", "睡眠定时器 · 5 分钟"},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each language, so that `got` holds just this pass's click.
    recordingActions a;
    auto m = model({"a"});
    m.Current = m.Stations[0];
    m.Playback.StationID = "a";
    m.Playback.State = playback::State::kPlaying;
    // Being 65s behind live while playing is what brings up the go-live row directly below Pause.
    m.Playback.Delay = 65s;
    // 4min 10s is rounded up, hence the 5 in the expected labels.
    m.Playback.SleepIn = 4min + 10s;
    auto es = playbackGroup(a, {m, menuLabelsFor(c.locale)});
    ASSERT_GE(es.size(), 2u) << c.locale;
    EXPECT_EQ(es[0].Label, c.pause) << c.locale;
    EXPECT_EQ(es[1].Label, c.goLive) << c.locale;
    // Calling an empty std::function throws, so the action is checked before it is run.
    ASSERT_TRUE(es[1].Click) << c.locale;
    es[1].Click();
    EXPECT_THAT(a.got, ElementsAre("SkipToLive")) << c.locale;
    EXPECT_NE(find(es, c.sleep), nullptr) << c.locale;
  }
}

// Every optional capability, switchable, recording what it was asked.
class fullActions final : public menuActions,
                          public playlistActions,
                          public lanStepper,
                          public windowActions,
                          public visualActions,
                          public aboutActions,
                          public updateMenuActions,
                          public updateWindowOwner {
 public:
  void Quit() override { got.push_back("Quit"); }
  void Select(const std::string& id) override { got.push_back("Select " + id); }
  // This call and the other empty overrides leave no trace in `got`, so tests using this class
  // cannot see volume, sleep, toggle or go-live clicks.
  void SetSleepTimer(base::Duration) override {}
  void SetVolume(double) override {}
  void Show() override { got.push_back("Show"); }
  void SkipToLive() override {}
  void Toggle() override {}
  void ToggleMute() override {}
  std::pair<bool, bool> LocalNav() override { return nav; }
  void OpenPlaylist() override { got.push_back("OpenPlaylist"); }
  bool PlaylistAvailable() override { return playlist; }
  void StepLocal(int step) override { got.push_back("StepLocal " + std::to_string(step)); }
  void LANNext() override { got.push_back("LANNext"); }
  void LANPrevious() override { got.push_back("LANPrevious"); }
  void OpenEqualizer() override { got.push_back("OpenEqualizer"); }
  void OpenSettings(const std::string& s) override { got.push_back("OpenSettings(" + s + ")"); }
  void OpenVisualizer() override { got.push_back("OpenVisualizer"); }
  bool VisualizerAvailable() override { return visualizer; }
  void OpenAbout() override { got.push_back("OpenAbout"); }
  void CheckForUpdates() override { got.push_back("CheckForUpdates"); }
  bool UpdateCheckAvailable() override { return updates; }
  bool UpdateWindowOwned() override { return owned; }

  // First is whether a previous track exists, second whether a next one does: by default only Next
  // track is enabled.
  std::pair<bool, bool> nav{false, true};
  // The first three decide whether an entry is built, so changing them needs a rebuild. `owned` is
  // asked at the click and takes effect on entries that already exist.
  bool playlist = true, visualizer = true, updates = true, owned = false;
  std::vector<std::string> got;
};

// The ASSERT macros return from this helper only, not from the calling test, so the test runs on
// after a failure here.
void click(const std::vector<menuEntry>& es, std::string_view label) {
  const menuEntry* e = find(es, label);
  ASSERT_NE(e, nullptr) << label;
  ASSERT_TRUE(e->Click) << label;
  e->Click();
}

TEST(TrayMenu, WindowAndAppGroupsFollowTheCapabilities) {
  fullActions a;
  // The extra entry joins the group of Music folder, after it, rather than getting a separator of
  // its own.
  auto es = buildMenu(a, {{.Label = "Skin entry"}}, {model({"a"}), menuLabelsFor("en")});
  EXPECT_THAT(labels(es),
              ElementsAre("Play", "Previous station", "Next station", "Volume", "Sleep timer", "-",
                          "Stations", "-", "Music folder", "Skin entry", "-", "Equalizer…",
                          "Visualizer", "Settings…", "Open Sonavel", "-", "Check for Updates…",
                          "About Sonavel", "Quit Sonavel"));
  // The menu asks for no particular section, so the recorded argument is empty.
  click(es, "Settings…");
  // While the update window is not owned, the check goes to the About window, which is why
  // "OpenAbout" is recorded first.
  click(es, "Check for Updates…");
  a.owned = true;  // the self-updater's own window takes the check
  click(es, "Check for Updates…");
  click(es, "Music folder");
  EXPECT_THAT(a.got, ElementsAre("OpenSettings()", "OpenAbout", "CheckForUpdates", "OpenPlaylist"));

  // The entries built earlier are unaffected by these switches; the menu is built again below.
  // About has no switch and must remain.
  a.visualizer = a.updates = a.playlist = false;
  es = buildMenu(a, {}, {model({"a"}), menuLabelsFor("en")});
  EXPECT_EQ(find(es, "Visualizer"), nullptr);
  EXPECT_EQ(find(es, "Check for Updates…"), nullptr);
  EXPECT_EQ(find(es, "Music folder"), nullptr);
  EXPECT_NE(find(es, "About Sonavel"), nullptr);
}

TEST(TrayMenu, TrackSteppingForLocalFilesAndLANTracks) {
  fullActions a;
  auto m = model({"a", "b"});
  // A local file adds the track rows next to the station rows instead of replacing them.
  m.Playback.Local = true;
  auto es = playbackGroup(a, {m, menuLabelsFor("en")});
  EXPECT_THAT(labels(es), ElementsAre("Play", "Previous station", "Next station", "Previous track",
                                      "Next track", "Volume", "Sleep timer"));
  EXPECT_TRUE(find(es, "Previous track")->Disabled) << "no previous track";
  EXPECT_FALSE(find(es, "Next track")->Disabled);
  click(es, "Next track");

  // A LAN track steps through the LAN queue; with nothing after it, Next is off.
  m.Playback.Local = false;
  m.Playback.Kind = playback::ContentKind::kLanTrack;
  // The model shares this object, so the push to the queue below is seen by the next build without
  // setting m.LAN again.
  auto lan = std::make_shared<app::LANModel>();
  m.LAN = lan;
  es = playbackGroup(a, {m, menuLabelsFor("en")});
  EXPECT_THAT(labels(es),
              ElementsAre("Play", "Previous track", "Next track", "Volume", "Sleep timer"));
  EXPECT_TRUE(find(es, "Next track")->Disabled);
  // Previous stays enabled with an empty queue; only Next depends on what is up next.
  EXPECT_FALSE(find(es, "Previous track")->Disabled);
  lan->Queue.UpNext.push_back({});
  es = playbackGroup(a, {m, menuLabelsFor("en")});
  EXPECT_FALSE(find(es, "Next track")->Disabled);
  click(es, "Next track");
  click(es, "Previous track");
  // The same label reaches different actions: StepLocal for a local file, the LAN queue's own
  // steps for a LAN track.
  EXPECT_THAT(a.got, ElementsAre("StepLocal 1", "LANNext", "LANPrevious"));
}

TEST(TrayMenu, RussianWindowLabels) {
  fullActions a;
  auto es = buildMenu(a, {}, {model({"a"}), menuLabelsFor("ru")});
  for (const char* l :
       {"Эквалайзер…", "Настройки…", "О Sonavel", "Проверить обновления…", "Папка с музыкой"}) {
    EXPECT_NE(find(es, l), nullptr) << l;
  }
}

TEST(TrayMenu, TheSignatureIgnoresActions) {
  recordingActions a;
  auto m1 = model({"a", "b"});
  auto m2 = model({"a", "c"});  // a different station behind the same name
  // model() named the second station "Name c"; this list renames it "Name b", so only the
  // identifier differs from m1.
  std::vector<catalog::Station> st = {testfakes::St("a", "Name a"), testfakes::St("c", "Name b")};
  m2.Stations = app::SharedList<catalog::Station>(std::move(st));
  auto s1 = menuSignature(buildMenu(a, {}, {m1, menuLabelsFor("en")}));
  EXPECT_EQ(s1, menuSignature(buildMenu(a, {}, {m2, menuLabelsFor("en")})));
  // An entry reads kind|label|checked|disabled, followed by its submenu in parentheses, which are
  // written even when it is empty: X is plain (0) and ticked, and Y sits inside it.
  EXPECT_EQ(menuSignature({{.Label = "X", .Checked = true, .Sub = {{.Label = "Y"}}}}),
            "0|X|true|false(0|Y|false|false())");
}

// Behind unchanged labels the rows may name other stations; their targets
// tell, so that a click on the older menu is not run.
TEST(TrayMenu, TargetsNameWhatRowsActOn) {
  recordingActions a;
  auto m1 = model({"a", "b"});
  auto m2 = model({"a", "c"});
  std::vector<catalog::Station> st = {testfakes::St("a", "Name a"), testfakes::St("c", "Name b")};
  m2.Stations = app::SharedList<catalog::Station>(std::move(st));
  auto e1 = buildMenu(a, {}, {m1, menuLabelsFor("en")});
  auto e2 = buildMenu(a, {}, {m2, menuLabelsFor("en")});
  // Equal signatures are the precondition: they show that the targets, and nothing in the
  // signature, tell the two menus apart.
  ASSERT_EQ(menuSignature(e1), menuSignature(e2));
  const menuEntry* rows1 = find(e1, "Stations");
  const menuEntry* rows2 = find(e2, "Stations");
  ASSERT_TRUE(rows1 && rows2);
  ASSERT_EQ(rows1->Sub.size(), 2u);
  EXPECT_EQ(rows1->Sub[0].Target, rows2->Sub[0].Target);
  EXPECT_EQ(rows1->Sub[1].Target, "b");
  EXPECT_EQ(rows2->Sub[1].Target, "c");
  // The other items name nothing: a step goes to the neighbour of the
  // moment it is clicked.
  EXPECT_EQ(find(e1, "Next station")->Target, "");
  EXPECT_EQ(find(e1, "Quit Sonavel")->Target, "");
  EXPECT_EQ(find(e1, "Volume")->Sub[0].Target, "");
}

TEST(TrayMenu, NativeItemsReportTheirPath) {
  recordingActions a;
  auto es = buildMenu(a, {}, {model({"a", "b"}), menuLabelsFor("en")});
  std::vector<std::vector<size_t>> clicks;
  auto items = nativeItems(es, [&](std::vector<size_t> p) { clicks.push_back(p); });
  // Separators become items too, so an index means the same row in both lists and a path stays
  // valid for entryAt.
  ASSERT_EQ(items.size(), es.size());
  // Play, the two station steps, Volume and Sleep timer take indexes 0 to 4, so 5 is the first
  // separator.
  EXPECT_EQ(items[5].type, framework::tray::ItemType::kSeparator);
  // Volume → 50%.
  ASSERT_EQ(items[3].submenu.size(), 6u);
  EXPECT_EQ(items[3].submenu[2].type, framework::tray::ItemType::kCheckbox);
  // The native click only reports the path {3, 2}: Volume, then its third row. The action runs
  // later, when the entry found at that path is clicked.
  items[3].submenu[2].click();
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_THAT(clicks[0], ElementsAre(3u, 2u));
  const menuEntry* e = entryAt(es, clicks[0]);
  ASSERT_NE(e, nullptr);
  e->Click();
  EXPECT_THAT(a.got, ElementsAre("Volume 50"));
  // An index past the end gives null rather than reading out of range.
  EXPECT_EQ(entryAt(es, {99}), nullptr);
}

}  // namespace
}  // namespace sonavel::shell
