// The About window on the headless harness with recording commands.
#include "ui/about.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the About window through the texts it shows and the commands it sends. The text table
// calls updateLine and updateDownloadLabel directly; the other tests change the model of a
// fixture, build a frame and then read or click elements by key. The command structs record calls
// as words in the order they arrive. They differ in the interfaces they implement, which is what
// the window looks at when it decides on the update block and the links. A changed model, language
// or command object shows after the next build.
struct both : aboutUpdates, aboutLinks {
  std::vector<std::string> calls;
  void CheckForUpdates() override { calls.push_back("check"); }
  void OpenUpdateDownload() override { calls.push_back("download"); }
  void OpenAboutLink(const std::string& n) override { calls.push_back("link " + n); }
};
// Has no aboutUpdates part, so the update block must stay away even when the model has update
// checks enabled.
struct linksOnly : aboutLinks {
  std::vector<std::string> calls;
  void OpenAboutLink(const std::string& n) override { calls.push_back("link " + n); }
};
// Offers neither capability: links are drawn, and a click on one has nobody to go to.
struct nothing : aboutCommands {};

TEST(AboutTextTest, UpdateLineAndDownloadLabel) {
  const strs& en = stringsFor("en");
  const strs& ru = stringsFor("ru");
  using S = UpdateState;
  struct row {
    bool enabled;
    S state;
    const char* latest;
    bool managed;
    const char *line, *download, *lineRu;
  };
  // Two rows isolate the flags. Managed = true keeps the line "Version 2.0.0 is available." but
  // empties the download label, and Enabled = false empties both although the state is Available.
  const row rCases[] = {
      {true, S::None, "", false, "", "", ""},
      {true, S::Checking, "", false, "Checking for updates…", "", "Проверка обновлений…"},
      {true, S::UpToDate, "1.2.0", false, "Sonavel is up to date (latest: 1.2.0).", "",
       "У вас последняя версия (актуальная: 1.2.0)."},
      {true, S::UpToDate, "", false, "Sonavel is up to date.", "", "У вас последняя версия."},
      {true, S::Available, "2.0.0", false, "Version 2.0.0 is available.", "Download 2.0.0",
       "Доступна версия 2.0.0."},
      {true, S::Available, "2.0.0", true, "Version 2.0.0 is available.", "",
       "Доступна версия 2.0.0."},
      {false, S::Available, "2.0.0", false, "", "", ""},
      {true, S::Failed, "", false, "Could not check for updates.", "",
       "Не удалось проверить обновления."}};
  for (const row& r : rCases) {
    SCOPED_TRACE(r.line);
    // Aggregate initialization: the values must stay in the order in which UpdateStatus declares
    // its fields.
    UpdateStatus u{r.enabled, r.state, r.latest, r.managed};
    EXPECT_EQ(updateLine(u, en), r.line);
    EXPECT_EQ(updateDownloadLabel(u, en), r.download);
    EXPECT_EQ(updateLine(u, ru), r.lineRu);
  }
  EXPECT_EQ(updateDownloadLabel({true, S::Available, "2.0.0", false}, ru), "Скачать 2.0.0");
  // A composed line with a version has no Korean entry: English.
  EXPECT_EQ(updateLine({true, S::Available, "2.0.0", false}, stringsFor("ko")),
            "Version 2.0.0 is available.");
}

// The model callback captures this and returns a copy of m, so a test edits f.m and calls build()
// to see the change. The captured pointer also means a fixture must stay where it was constructed.
struct fixture {
  AboutModel m{"1.4.2", {true, UpdateState::UpToDate, "1.4.2", false}};
  About about{[this] { return m; }};
  testkit::Harness x;
  explicit fixture(testkit::Options o = {.size = {360, 460}}) : x(o) {}
  void build() {
    x.Build([this](framework::ui::Ctx& c) { about.View(c); });
  }
};

TEST(AboutTest, ContentOrderActionsAndLinks) {
  fixture f;
  both cmd;
  f.about.WithCommands(&cmd);
  f.build();
  framework::Rect icon = f.x.Find("abouticon").Bounds();
  EXPECT_EQ(icon.w, 72);
  EXPECT_EQ(f.x.Find("abouticon").Label(), "Sonavel app icon");
  EXPECT_LT(icon.y, f.x.Find("aboutname").Bounds().y);
  EXPECT_EQ(f.x.Find("aboutversion").Text(), "Version 1.4.2");
  EXPECT_EQ(f.x.Find("aboutupdate").Text(), "Sonavel is up to date (latest: 1.4.2).");
  EXPECT_EQ(f.x.Find("aboutlink:website").Label(), "Website: sonavel.invalid");
  f.x.Click("aboutcheck");
  EXPECT_THAT(cmd.calls, ElementsAre("check"));
  // Clearing here lets the next check prove that the click during Checking added nothing.
  cmd.calls.clear();

  // While a check runs, a click on the check action must not start a second one.
  f.m.Update.State = UpdateState::Checking;
  f.build();
  f.x.Click("aboutcheck");
  EXPECT_THAT(cmd.calls, IsEmpty());
  f.m.Update = {true, UpdateState::Available, "2.0.0", false};
  f.build();
  EXPECT_EQ(f.x.Find("aboutdownload").Label(), "Download 2.0.0");
  f.x.Click("aboutdownload");
  EXPECT_THAT(cmd.calls, ElementsAre("download"));
  cmd.calls.clear();

  // Tab and Enter open each link.
  std::vector<std::string> opened;
  // Enter is pressed on links alone, so focus stops such as the download action add no calls.
  // Leaving the loop at the support link keeps it from being opened twice; the limit of 8 ends the
  // loop if focus never gets there, and the list below then lacks "link support".
  for (int i = 0; i < 8; ++i) {
    f.x.PressKey(framework::ui::key::Tab);
    if (f.x.Focused().starts_with("aboutlink:")) f.x.PressKey(framework::ui::key::Enter);
    if (f.x.Focused() == "aboutlink:support") break;
  }
  EXPECT_THAT(cmd.calls,
              ElementsAre("link website", "link licenses", "link privacy", "link support"));
}

// Goes through the reasons for a missing update block one at a time: first a command object
// without update actions while the model has checks enabled, later a full command object with
// Enabled = false.
TEST(AboutTest, CapabilitiesDecideWhatShows) {
  fixture f;
  linksOnly links;
  f.about.WithCommands(&links);
  f.build();
  EXPECT_FALSE(f.x.Find("aboutcheck").Exists());
  EXPECT_FALSE(f.x.Find("aboutupdate").Exists());
  f.x.Click("aboutlink:privacy");
  EXPECT_THAT(links.calls, ElementsAre("link privacy"));

  // The window keeps the raw pointer, so a command object has to live for as long as frames are
  // built or clicked with it.
  nothing none;
  f.about.WithCommands(&none);
  f.build();
  f.x.Click("aboutlink:privacy");  // shows, does nothing
  EXPECT_TRUE(f.x.Find("aboutlink:support").Exists());

  both cmd;
  f.about.WithCommands(&cmd);
  f.m.Update.Enabled = false;
  f.build();
  EXPECT_FALSE(f.x.Find("aboutcheck").Exists());

  f.x.SetLanguage("ru");
  f.build();
  // The label follows the language, but the name sent with the command stays "privacy".
  f.x.Click("aboutlink:privacy");
  EXPECT_EQ(f.x.Find("aboutlink:privacy").Label(), "Политика конфиденциальности");
  EXPECT_THAT(cmd.calls, ElementsAre("link privacy"));
}

// At a scale of 2 on a 1366 × 768 screen the window is fitted into the work
// area (720 × 704 pixels, 360 × 352 of the window's own units), smaller than
// its content: the content scrolls and the wheel brings its last note in.
TEST(AboutTest, AWindowSmallerThanItsContentScrollsToItsLastNote) {
  const std::string last = "Обложки: Cover Art Archive. Права остаются у правообладателей.";
  fixture f(testkit::Options{.size = {360, 352}, .scale = 2});
  both cmd;
  f.about.WithCommands(&cmd);
  f.m.Update.State = UpdateState::Failed;
  f.x.SetLanguage("ru");
  f.build();
  // ASSERT rather than EXPECT, because the next line indexes the result.
  ASSERT_EQ(f.x.ByText(last).size(), 1u);
  // Proves that the note starts below the visible 352 units; otherwise the checks after scrolling
  // would pass without any scrolling.
  EXPECT_GT(f.x.ByText(last)[0].Bounds().Bottom(), 352) << "the note fits without scrolling";
  f.x.Scroll("aboutscroll", 0, 400);
  f.build();
  const framework::Rect note = f.x.ByText(last)[0].Bounds();
  // Together these two bounds require the whole note inside the view, neither cut off below nor
  // pushed out above.
  EXPECT_LE(note.Bottom(), 352);
  EXPECT_GE(note.y, 0);

  // A window that holds the content shows it centred, unscrolled.
  fixture fits(testkit::Options{.size = {360, 460}});
  fits.build();
  const framework::Rect icon = fits.x.Find("abouticon").Bounds();
  const framework::Rect note1 =
      fits.x.ByText("Covers: Cover Art Archive. Rights stay with the holders.")[0].Bounds();
  // Compares the free space above the icon with that below the last note, after taking 28 off each
  // edge. An icon at y = 60 leaves 32, so the note has to end at 400, give or take 1.
  EXPECT_NEAR(icon.y - 28, 460 - 28 - note1.Bottom(), 1) << "centred vertically";
}

TEST(AboutGoldenTest, PerUpdateState) {
  struct state {
    const char* name;
    UpdateState update;
    const char* latest;
    bool dark;
    const char* lang;
    float scale;
  };
  const state stCases1[] = {
      {"uptodate-light-en-1", UpdateState::UpToDate, "1.4.2", false, "en", 1},
      {"checking-light-en-1", UpdateState::Checking, "", false, "en", 1},
      {"available-dark-ru-1", UpdateState::Available, "2.0.0", true, "ru", 1},
      {"failed-dark-en-1", UpdateState::Failed, "", true, "en", 1},
      {"available-light-en-2", UpdateState::Available, "2.0.0", false, "en", 2}};
  for (const state& st : stCases1) {
    SCOPED_TRACE(st.name);
    // Window and text grow together: a scale of 2 gives 720 × 920, so the content keeps its
    // proportions. A new fixture for each row carries no scroll or focus over.
    fixture f(testkit::Options{.size = {360.f * st.scale, 460.f * st.scale}});
    both cmd;
    f.about.WithCommands(&cmd);
    f.m.Update = {true, st.update, st.latest, false};
    f.x.SetLanguage(st.lang);
    f.x.SetTheme(st.dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
    f.x.SetPrefs({.textScale = st.scale, .dark = st.dark});
    f.build();
    // The icon follows the text scale: 72 wide at 1, 144 at 2.
    EXPECT_EQ(f.x.Find("abouticon").Bounds().w, 72 * st.scale);
    EXPECT_TRUE(
        testkit::MatchesGolden(f.x.Render(), "testdata/about-" + std::string(st.name) + ".png"));
  }
}

}  // namespace
}  // namespace sonavel::ui
