// The settings window on the headless harness: the section table and its
// visibility, the rows of each kind, the smaller pages, the statistics page
// with its chart and share picker, and the formatting helpers.
#include "ui/settings.h"
#include "ui/podtext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/encode.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/ui/interact.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every capability, recording each call.
struct allCmds : SettingsCommands,
                 pluginsAvailability,
                 panelPinner,
                 shortcutSetter,
                 settingsExporter,
                 settingsImporter,
                 historyClearer,
                 downloadsManager,
                 diagnosticsCommands,
                 systemChecker,
                 statsCommands,
                 statsShareCommands,
                 statsSharePreviews {
  // Entries stand in call order as plain text, so one ElementsAre checks the calls, their
  // arguments and their order. PluginsAvailable and SharePreview add no entry, which keeps frame
  // building from filling the log.
  std::vector<std::string> calls;
  bool plugins = true;
  // Looked up by template name alone; the period and the metric passed to SharePreview do not
  // matter here.
  std::map<std::string, std::shared_ptr<const std::string>> previews;
  // Hands over the log and leaves it empty, so the next check sees only the calls made since this
  // one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  void SetBool(const std::string& k, bool on) override {
    calls.push_back("SetBool " + k + " " + (on ? "true" : "false"));
  }
  void SetChoice(const std::string& k, const std::string& v) override {
    calls.push_back("SetChoice " + k + " " + v);
  }
  bool PluginsAvailable() override { return plugins; }
  void SetPanelPinned(bool on) override { calls.push_back(on ? "Pin" : "Unpin"); }
  void SetShortcutEnabled(const std::string& a, bool on) override {
    calls.push_back("Shortcut " + a + " " + (on ? "on" : "off"));
  }
  void ExportSettings() override { calls.push_back("Export"); }
  void ImportSettings() override { calls.push_back("Import"); }
  void ClearHistoryAndCache() override { calls.push_back("Clear"); }
  void ManageDownloads() override { calls.push_back("Manage"); }
  void DeleteLogs() override { calls.push_back("DeleteLogs"); }
  void OpenLogFolder() override { calls.push_back("OpenLogFolder"); }
  void PrepareReport(const std::string& sid) override { calls.push_back("Prepare " + sid); }
  void CheckSystem() override { calls.push_back("CheckSystem"); }
  void ResetStatistics() override { calls.push_back("ResetStatistics"); }
  void ShareStatistics(const std::string& p, const std::string& m, const std::string& t) override {
    calls.push_back("Share " + p + " " + m + " " + t);
  }
  // A null result stands for a preview that is not there yet; the picker then shows its
  // placeholder.
  std::shared_ptr<const std::string> SharePreview(const std::string&, const std::string&,
                                                  const std::string& t) override {
    auto it = previews.find(t);
    return it == previews.end() ? nullptr : it->second;
  }
};

// Only the two required commands.
struct plainCmds : SettingsCommands {
  // There is no take() here: the log grows for the life of the object, and popularCmds appends its
  // own entries to it.
  std::vector<std::string> calls;
  void SetBool(const std::string& k, bool on) override {
    calls.push_back("SetBool " + k + " " + (on ? "true" : "false"));
  }
  void SetChoice(const std::string& k, const std::string& v) override {
    calls.push_back("SetChoice " + k + " " + v);
  }
};
// One optional capability without its counterpart, to show that the export and import buttons
// depend on separate interfaces.
struct exportOnly : plainCmds, settingsExporter {
  void ExportSettings() override {}
};

// The helper takes seconds before bytes, but the aggregate wants bytes first. Swapping the two in
// the braces would still compile and would exchange listening time and traffic in the statistics
// tests.
UsageDay day(std::string d, int64_t secs, int64_t bytes = 0) {
  return {std::move(d), bytes, secs, 0};
}

// Turns a zero-based day number into a date by taking off whole months: 0 is 2026-12-01, 31 is
// 2027-01-01, and 60 leaves 29 after December, giving 2027-01-30. The tables hold 90 days, so i
// must lie between 0 and 89.
std::string isoDay(int i) {
  // Days of December 2026 and on into 2027, enough for 61 in a row.
  static const int kLen[] = {31, 31, 28};
  // The three tables are read with the same index, so a further month needs an entry in each of
  // them.
  static const int kMonth[] = {12, 1, 2};
  static const int kYear[] = {2026, 2027, 2027};
  int m = 0;
  while (i >= kLen[m]) i -= kLen[m++];
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", kYear[m], kMonth[m], i + 1);
  return buf;
}

// Values rise with the day: with the default of 60, day 0 has 60 seconds, day 1 has 120 and day 29
// has 1800. The last day is therefore the maximum, and the sum of a group is easy to work out by
// hand.
std::vector<UsageDay> days(int n, int64_t secs = 60) {
  std::vector<UsageDay> out;
  for (int i = 0; i < n; ++i) out.push_back(day(isoDay(i), secs * (i + 1), 1000 * (i + 1)));
  return out;
}

// Time and traffic are summed from the days so that the totals agree with the chart. The three
// counts are fixed, whatever days are given, and tests that need other counts overwrite them
// afterwards.
UsageReport reportOf(std::vector<UsageDay> ds) {
  UsageReport r;
  r.Days = std::move(ds);
  for (const UsageDay& d : r.Days) {
    r.Values.PlayTimeSeconds += d.PlayTimeSeconds;
    r.Values.BytesReceived += d.BytesReceived;
  }
  r.Values.TrackChanges = 22;
  r.Values.StationCount = 3;
  r.Values.GenreCount = 2;
  return r;
}

// Joins a harness, a model and the Settings under test. A test changes m or set, calls build and
// then looks at the elements. The model callback holds this, so a rig must not be copied or moved,
// and a command object passed in must outlive it; the tests declare theirs first.
struct rig {
  // Tall enough by default that every page fits without scrolling.
  explicit rig(SettingsCommands* cmd = nullptr, testkit::Options o = {.size = {720, 2400}})
      : h(o), set([this] { return m; }, cmd ? cmd : &all) {
    // The platform decides which rows appear: GeneralRowsFollowTheModelAndCapabilities relies on
    // linux having no dock rows.
    m.Platform = "linux";
    m.Version = "1.2.3";
  }
  // Settings asks for the model through the callback, so a change to m is seen only once a frame
  // is built after it.
  void build() {
    h.Build([this](framework::ui::Ctx& c) { set.View(c); });
  }
  bool has(std::string_view key) const { return h.Find(key).Exists(); }
  // Returns the keys of the children in drawing order, dividers included;
  // OpenFallbackAndVisibility looks at the roles itself to tell the dividers apart.
  std::vector<std::string> sidebar() const {
    std::vector<std::string> out;
    for (const testkit::Element& e : h.Find("sections").Children()) out.push_back(e.Key());
    return out;
  }

  // Members are initialised in this order and destroyed in reverse. Settings receives the address
  // of all and a callback that reads m, so both have to stand before set.
  allCmds all;
  SettingsModel m;
  testkit::Harness h;
  Settings set;
};

TEST(SettingsTableTest, SectionsAndRows) {
  std::vector<std::string> ids;
  std::vector<size_t> counts;
  for (const settingSection& s : settingSections()) {
    ids.emplace_back(s.id);
    counts.push_back(s.rows.size());
  }
  EXPECT_THAT(ids, ElementsAre("general", "discover", "playback", "library", "server", "podcasts",
                               "account", "shortcuts", "equalizer", "plugins", "advanced",
                               "statistics", "about"));
  // Counts match the ids above by position: general has 13 rows, discover 2, playback 7, podcasts
  // 5, equalizer 2 and advanced 5. Zero marks a section with no rows in the table. A new section
  // or row has to be entered here too.
  EXPECT_THAT(counts, ElementsAre(13, 2, 7, 0, 0, 5, 0, 0, 2, 0, 5, 0, 0));
  EXPECT_TRUE(isSettingSection("statistics"));
  // Ids are compared with case, and the empty string is no section.
  EXPECT_FALSE(isSettingSection("General"));
  EXPECT_FALSE(isSettingSection(""));
}

TEST(SettingsFrameTest, OpenFallbackAndVisibility) {
  rig r;
  ASSERT_TRUE(r.h.Ready()) << r.h.Error().Text();
  r.set.Open("statistics");
  r.build();
  EXPECT_TRUE(r.has("statistics"));
  // An id outside the table is refused by Open itself, so the section stays as it was. This
  // differs from the next case, where the id is known but its section is not available.
  r.set.Open("nope");
  r.build();
  EXPECT_EQ(r.set.section, "statistics");
  // Not offered: back to "general" from the next frame on.
  r.set.Open("account");
  r.build();
  EXPECT_EQ(r.set.section, "general");
  EXPECT_TRUE(r.has("row:launchAtLogin"));
  // No LAN view: neither LAN section; without a body no plugins section.
  auto side = r.sidebar();
  EXPECT_THAT(side, ::testing::Not(::testing::Contains("sec:library")));
  EXPECT_THAT(side, ::testing::Not(::testing::Contains("sec:plugins")));
  EXPECT_THAT(side, ::testing::Not(::testing::Contains("sec:podcasts")));
  r.m.Podcasts.On = true;
  r.m.Account.Offered = true;
  // The plugins section needs two things: a body to draw and PluginsAvailable returning true. Here
  // the first is supplied while the second already holds; further down the second is withdrawn
  // with the body still in place.
  r.set.WithPluginsBody([](framework::ui::Ctx& c, const strs&, float, const Palette&) {
    c.Text("plugins body").Key("pluginsbody");
  });
  r.build();
  side = r.sidebar();
  EXPECT_THAT(side, ::testing::Contains("sec:podcasts"));
  EXPECT_THAT(side, ::testing::Contains("sec:account"));
  EXPECT_THAT(side, ::testing::Contains("sec:plugins"));
  r.all.plugins = false;
  r.build();
  EXPECT_THAT(r.sidebar(), ::testing::Not(::testing::Contains("sec:plugins")));
  // The dividers: right before "statistics" and "about", nowhere else.
  std::vector<std::string> order;
  // Dividers are replaced by a bar, so the comparison pins their places without depending on their
  // keys.
  for (const testkit::Element& e : r.h.Find("sections").Children())
    order.push_back(e.Role() == framework::ui::Role::Separator ? "|" : e.Key());
  EXPECT_THAT(order, ElementsAre("sec:general", "sec:discover", "sec:playback", "sec:podcasts",
                                 "sec:account", "sec:shortcuts", "sec:equalizer", "sec:advanced",
                                 "|", "sec:statistics", "|", "sec:about"));
}

TEST(SettingsFrameTest, TextScaleSizesSidebarAndRootFont) {
  struct row {
    float pref, width, font;
  };
  // The root font is 13 times the scale, and a preference of 0 counts as 1. A preference of 5
  // gives 39, which is 13 times 3, so the scale is capped. The sidebar follows another rule: it
  // stays at 200 for 0.5, and grows to 300 at scale 2 and 400 at the cap.
  for (row c :
       {row{0.5f, 200, 6.5f}, row{0, 200, 13}, row{1, 200, 13}, row{2, 300, 26}, row{5, 400, 39}}) {
    SCOPED_TRACE(c.pref);
    rig r;
    r.h.SetPrefs({.textScale = c.pref});
    r.build();
    EXPECT_EQ(r.h.Find("sections").Bounds().w, c.width);
    EXPECT_EQ(r.h.Root().FontSize(), c.font);
  }
}

TEST(SettingsFrameTest, DiagShowsReadsOnlyABooleanFalse) {
  rig r;
  // With no snapshot source set, the card is shown.
  EXPECT_TRUE(r.set.diagShows("diagnostics.systemCheckCard"));
  struct row {
    std::optional<pluginhost::Value> v;
    bool want;
  };
  for (const row& c :
       {row{std::nullopt, true}, row{pluginhost::StringValue("false"), true},
        row{pluginhost::NumberValue(0), true}, row{pluginhost::BoolValue(true), true},
        row{pluginhost::BoolValue(false), false}}) {
    // The value is copied into the callback because Settings keeps the callback after this loop
    // step has ended, until the next step replaces it.
    r.set.WithPluginSnapshot([v = c.v] {
      pluginhost::ValueMap vals;
      // The first case leaves the key out altogether, which is not the same as storing a value of
      // another type; both count as shown.
      if (v) vals["diagnostics.systemCheckCard"] = *v;
      return pluginhost::NewSnapshot(1, 0, vals);
    });
    EXPECT_EQ(r.set.diagShows("diagnostics.systemCheckCard"), c.want);
  }
}

TEST(SettingsRowsTest, GeneralRowsFollowTheModelAndCapabilities) {
  // Declared before the rig, which stores a pointer to it; being destroyed in reverse order, the
  // rig goes first.
  plainCmds plain;
  rig r(&plain);
  r.build();
  // Linux: no dock rows; no pinner: no "Keep panel open".
  EXPECT_FALSE(r.has("row:dockIcon"));
  EXPECT_FALSE(r.has("row:menuBarText"));
  EXPECT_FALSE(r.has("row:panelPinned"));
  EXPECT_TRUE(r.has("row:windowMode"));
  // An unknown stored choice: an empty selection.
  r.m.Choices["coverColors"] = "sepia";
  r.build();
  // The name and the colon remain and nothing follows them: the stored value is neither displayed
  // raw nor replaced by a default.
  EXPECT_EQ(r.h.Find("coverColors").Label(), "Colors from cover: ");
  r.h.Click("compactList");
  // The model holds no entry for compactList, so the switch starts off and the click asks for
  // true. The stub only records, so m itself does not change.
  EXPECT_THAT(plain.calls, ElementsAre("SetBool compactList true"));
}

TEST(SettingsRowsTest, PinAnnouncesAndPickingStoresTheValue) {
  rig r;
  r.build();
  r.h.Click("panelPinned");
  // Pinning goes through the panelPinner interface and not through SetBool, so a single entry is
  // expected.
  EXPECT_THAT(r.all.take(), ElementsAre("Pin"));
  EXPECT_THAT(r.h.TakeAnnouncements(), ElementsAre("Panel stays open"));
  r.set.Open("playback");
  r.m.Choices["streamQuality"] = "auto";
  r.build();
  EXPECT_EQ(r.h.Find("streamQuality").Label(), "Stream quality: Auto");
  r.h.Click("streamQuality");
  // The menu items are searched by their visible label because the test does not assume their
  // keys. The loop stops after the click, since the elements left in the list belong to the menu
  // as it was before the pick.
  for (const testkit::Element& e : r.h.ByRole(framework::ui::Role::RadioMenuItem))
    if (e.Label() == "Save data") {
      r.h.Click(e.Key());
      break;
    }
  // What is stored is the value save, not the label Save data, so rewording or translating the
  // label cannot alter saved settings.
  EXPECT_THAT(r.all.take(), ElementsAre("SetChoice streamQuality save"));
  // All seven playback rows.
  for (const char* k : {"onLaunch", "resumeAfterSleep", "pauseDisconnect", "streamQuality",
                        "volumeLeveling", "smoothFade", "hideRegion"})
    EXPECT_TRUE(r.has(std::string("row:") + k)) << k;
}

TEST(SettingsRowsTest, HintsUpdaterRowsAndPodcastSpeed) {
  rig r;
  r.set.Open("advanced");
  r.build();
  EXPECT_FALSE(r.has("row:autoDownload"));
  EXPECT_THAT(r.h.Find("row:autoUpdate").AllText(), HasSubstr("every six hours"));
  // The same row has two hints: checks every six hours when updates are not managed, once a day
  // when they are. The autoDownload row exists only in the managed case.
  r.m.Update.Managed = true;
  r.build();
  EXPECT_TRUE(r.has("row:autoDownload"));
  EXPECT_THAT(r.h.Find("row:autoUpdate").AllText(),
              HasSubstr("Checks once a day. A new version opens the update window."));

  r.set.Open("discover");
  r.build();
  EXPECT_THAT(r.h.Find("row:discover.personalize").AllText(), ::testing::Not(HasSubstr("Uses")));
  // The model has no stored value for this key, so the checked state comes from the row's own
  // default.
  EXPECT_TRUE(r.h.Find("discover.personalize").Checked()) << "defaultOn";
  // An account code alone brings in the hint about listening; the switch itself is there either
  // way.
  r.m.Account.Code = "AB12";
  r.build();
  EXPECT_THAT(r.h.Find("row:discover.personalize").AllText(), HasSubstr("Uses your listening"));

  r.m.Podcasts.On = true;
  r.set.Open("podcasts");
  // Text that is no number, zero, a negative number and an empty value fall back to speed 1, so a
  // damaged setting cannot show an unusable speed.
  for (const char* stored : {"abc", "0", "-2", ""}) {
    r.m.Choices["podSpeed"] = stored;
    r.build();
    EXPECT_EQ(r.h.Find("set-podSpeed").Description(), "Playback speed 1×") << stored;
  }
  r.m.Choices["podSpeed"] = "1.5";
  r.build();
  EXPECT_EQ(r.h.Find("set-podSpeed").Description(), "Playback speed 1.5×");
  // Neither podBack nor podForward is in the model's choices, so these are the defaults of the two
  // rows.
  EXPECT_THAT(r.h.Find("row:podBack").AllText(), HasSubstr("15 s"));
  EXPECT_THAT(r.h.Find("row:podForward").AllText(), HasSubstr("30 s"));
}

TEST(SettingsPagesTest, ShortcutsBackupAndReset) {
  rig r;
  // After the id and the keys come two flags, whether the shortcut is on and whether it conflicts.
  // saveTrack is in the model but gets no row on the page.
  r.m.Shortcuts = {{"playPause", "Ctrl+Alt+P", true, false},
                   {"saveTrack", "Ctrl+S", true, false},
                   {"volumeDown", "", false, true}};
  r.set.Open("shortcuts");
  r.build();
  EXPECT_TRUE(r.has("sc:playPause"));
  EXPECT_FALSE(r.has("sc:saveTrack"));
  EXPECT_EQ(r.h.Find("sckeys:volumeDown").Text(), "Not set");
  // The label uses the minus sign U+2212, not the hyphen on the keyboard; the two look alike but
  // do not compare equal.
  EXPECT_EQ(r.h.Find("scon:volumeDown").Label(), "Volume \u2212");
  EXPECT_TRUE(r.has("scconflict:volumeDown"));
  EXPECT_FALSE(r.has("scconflict:playPause"));
  r.h.Click("scon:playPause");
  EXPECT_THAT(r.all.take(), ElementsAre("Shortcut playPause off"));

  r.set.Open("advanced");
  r.build();
  EXPECT_TRUE(r.has("backupexport"));
  EXPECT_TRUE(r.has("backupimport"));
  r.h.Click("clearhistory");
  // The open question is kept in Settings and not in the page, so going to another section and
  // back must neither close it nor answer it.
  r.set.Open("general");
  r.build();
  r.set.Open("advanced");
  r.build();
  EXPECT_TRUE(r.has("clearconfirm")) << "the question stays open";
  r.h.Click("clearno");
  r.build();
  EXPECT_FALSE(r.has("clearconfirm"));
  // Asking and then cancelling has sent nothing; only the click on clearyes further down reaches
  // the commands.
  EXPECT_THAT(r.all.take(), IsEmpty());
  r.h.Click("clearhistory");
  r.build();
  r.h.Click("clearyes");
  EXPECT_THAT(r.all.take(), ElementsAre("Clear"));
  EXPECT_FALSE(r.set.confirmClear);

  // The backup buttons and the clear button appear by capability: with an exporter alone there is
  // one button, and with neither exporter nor importer the whole backup block is gone.
  exportOnly one;
  rig e(&one);
  e.set.Open("advanced");
  e.build();
  EXPECT_TRUE(e.has("backupexport"));
  EXPECT_FALSE(e.has("backupimport"));
  EXPECT_FALSE(e.has("clearhistory"));
  plainCmds none;
  rig n(&none);
  n.set.Open("advanced");
  n.build();
  EXPECT_FALSE(n.has("backup"));
}

TEST(SettingsPagesTest, SystemCheckOrderAndDiagnostics) {
  rig r;
  // The flags after the name are, in order: important, missing, could not be checked. The last
  // field is the install hint. Together the four entries cover the four status texts.
  r.m.System = {{"A", false, true, false, "sudo apt install a"},
                {"B", true, true, false, "   "},
                {"C", false, false, false, ""},
                {"AAC decoder", true, true, true, "sudo apt install x"}};
  r.set.Open("advanced");
  r.build();
  std::vector<std::string> order;
  // Only keys with the full prefix, colon included, are rows of the list; syschkhint and
  // syschkstatus do not match. Cutting 7 characters, the length of the prefix, leaves the name.
  for (const testkit::Element& e : r.h.Find("page").Children())
    if (e.Key().starts_with("syschk:")) order.push_back(e.Key().substr(7));
  // Important entries that are missing come first, then A, which is only recommended, then C,
  // which is fine. B and AAC decoder rank the same and keep the order of the model. Being
  // unchecked changes the status text but not the place.
  EXPECT_THAT(order, ElementsAre("B", "AAC decoder", "A", "C"));
  EXPECT_EQ(r.h.Find("syschkstatus:B").Text(), "IMPORTANT");
  EXPECT_FALSE(r.has("syschkhint:B")) << "blank hint";
  EXPECT_EQ(r.h.Find("syschkstatus:AAC decoder").Text(), "NOT CHECKED");
  EXPECT_THAT(r.h.Find("syschk:AAC decoder").AllText(), HasSubstr("Could not check"));
  EXPECT_FALSE(r.has("syschkok:AAC decoder"));
  // The entry does carry a hint, but it is held back because nothing is known to be missing.
  EXPECT_FALSE(r.has("syschkhint:AAC decoder"));
  EXPECT_EQ(r.h.Find("syschkstatus:A").Text(), "RECOMMENDED");
  EXPECT_TRUE(r.has("syschkhint:A"));
  EXPECT_TRUE(r.has("syschkok:C"));
  EXPECT_EQ(r.h.Find("syschkstatus:C").Text(), "OK");
  // Running plugin, no crash rows: buttons, the heading and "No reports sent.".
  EXPECT_TRUE(r.has("diagprepare"));
  EXPECT_TRUE(r.has("nosent"));
  r.h.Click("sysagain");
  // This click only opens the question: the log below has a single DeleteLogs, sent by the click
  // on diagdeleteyes.
  r.h.Click("diagdelete");
  r.h.Click("diagdeleteyes");
  EXPECT_THAT(r.all.take(), ElementsAre("CheckSystem", "DeleteLogs"));

  // The diagnostics plugin stopped.
  r.set.WithPluginSnapshot([] {
    // Each key switches off its own part, the system check card and the privacy section, so both
    // have to be false to cover the two.
    return pluginhost::NewSnapshot(1, 0,
                                   {{"diagnostics.systemCheckCard", pluginhost::BoolValue(false)},
                                    {"diagnostics.privacySection", pluginhost::BoolValue(false)}});
  });
  // A crash is put in the model so that its missing row proves the section is off and not merely
  // empty. Opening the log folder and deleting the logs stay available without the plugin.
  r.m.Crashes = {{"sid1", std::chrono::system_clock::now()}};
  r.build();
  EXPECT_FALSE(r.has("syschkhead"));
  EXPECT_TRUE(r.has("diagoff"));
  EXPECT_TRUE(r.has("diagfolder"));
  EXPECT_TRUE(r.has("diagdelete"));
  EXPECT_FALSE(r.has("diagprepare"));
  EXPECT_FALSE(r.has("crash:sid1"));
  EXPECT_FALSE(r.has("senthead"));
}

TEST(SettingsPagesTest, PodcastCards) {
  rig r;
  // 1610612736 bytes are 1.5 times 1024 cubed, hence 1.5 GB. The fields are: section on, folder,
  // bytes used, sync. The folder is empty here, and its row is still drawn.
  r.m.Podcasts = {true, "", 1610612736, false};
  r.set.Open("podcasts");
  r.build();
  EXPECT_THAT(r.h.Find("podUsed").AllText(), HasSubstr("1.5 GB"));
  EXPECT_THAT(r.h.Find("podFolder").AllText(), HasSubstr("Folder"));
  EXPECT_THAT(r.h.Find("podSrcFeeds").Text(), HasSubstr("stay only on this computer."));
  EXPECT_FALSE(r.has("podSrcSync"));
  EXPECT_TRUE(r.has("podManage"));
  r.m.Podcasts.Sync = true;
  r.build();
  EXPECT_TRUE(r.has("podSrcSync"));
  plainCmds plain;
  rig p(&plain);
  p.m.Podcasts.On = true;
  p.set.Open("podcasts");
  p.build();
  // Without a downloads manager the card keeps its information and loses only the button.
  EXPECT_TRUE(p.has("podDLCard"));
  EXPECT_FALSE(p.has("podManage"));
}

// The sources card names Podcast Index as a link; a click on it opens the
// directory's site in the browser, a click on the rest of the text nothing.
TEST(SettingsPagesTest, PodcastSourcesLinkOpensTheDirectorysSite) {
  // Records the addresses asked for and reports success, so no browser is started by the test. The
  // other two methods do nothing because this card does not call them.
  struct opener : framework::links::Opener {
    base::Result<void> OpenURL(std::string_view url) override {
      urls.emplace_back(url);
      return {};
    }
    base::Result<void> OpenPath(std::string_view) override { return {}; }
    base::Result<void> ShowInFolder(std::string_view) override { return {}; }
    std::vector<std::string> urls;
  } links;
  rig r;
  r.m.Podcasts = {true, "", 0, false};
  r.set.Open("podcasts");
  // Settings stores a plain pointer. The opener is declared before the rig and so outlives it.
  r.set.Links = &links;
  r.build();
  testkit::Element text = r.h.Find("podSrcSearch");
  ASSERT_TRUE(text.Exists());
  // Sweeps the paragraph in steps of 6 units, because where the link lands depends on font and
  // wrapping. The step has to stay smaller than the link in both directions, or the sweep could
  // miss it. The bounds are measured once, so clicks must not move the text.
  auto clickAll = [&] {
    const framework::Rect b = text.Bounds();
    for (float y = b.y + 3; y < b.y + b.h; y += 6) {
      for (float x = b.x + 2; x < b.x + b.w; x += 6) {
        r.h.ClickAt({x, y});
        r.h.Frame();
      }
    }
  };
  clickAll();
  // This has to come first: Each also accepts an empty list, so without it a link that never opens
  // would pass.
  ASSERT_FALSE(links.urls.empty());
  EXPECT_THAT(links.urls, ::testing::Each(std::string("https://podcastindex.org")));
  const size_t opened = links.urls.size();
  // Without an opener the same clicks do nothing.
  r.set.Links = nullptr;
  clickAll();
  // The earlier sweep did open the link, so an unchanged count shows that it is the missing opener
  // that stops it and not a missed click.
  EXPECT_EQ(links.urls.size(), opened);
}

// Below one full MB the result is 0 MB, even at one byte less, while 1.5 MB is rounded up to 2.
// The unit is chosen before rounding: one byte short of 1 GB reads 1024 MB. GB values carry a
// decimal only when it is not zero, with a comma in Russian, and a negative size counts as 0.
TEST(PodcastSizeTest, FmtSize) {
  struct row {
    const char* lang;
    int64_t b;
    const char* want;
  };
  for (const row& c :
       {row{"en", 0, "0 MB"}, row{"en", 1048575, "0 MB"}, row{"en", 1572864, "2 MB"},
        row{"en", 1073741823, "1024 MB"}, row{"en", 1073741824, "1 GB"},
        row{"ru", 1610612736, "1,5 ГБ"}, row{"en", 11274289152, "10.5 GB"}, row{"en", -5, "0 MB"}})
    EXPECT_EQ(fmtSize(c.lang, c.b), c.want) << c.b;
}

TEST(UsageFormatTest, Helpers) {
  EXPECT_EQ(formatTraffic(1023), "1023 B");
  EXPECT_EQ(formatTraffic(1024), "1.00 KB");
  EXPECT_EQ(formatTraffic(1048576), "1.00 MB");
  EXPECT_EQ(formatTraffic(1073741824), "1.00 GB");
  EXPECT_EQ(formatDuration(59), "59s");
  EXPECT_EQ(formatDuration(60), "1m");
  EXPECT_EQ(formatDuration(3600), "1h 0m");
  // From one minute on the short form drops the seconds: 3725 seconds are 1h 2m here and 1h 2m 5s
  // in the exact form.
  EXPECT_EQ(formatDuration(3725), "1h 2m");
  EXPECT_EQ(formatDurationExact(0), "0s");
  EXPECT_EQ(formatDurationExact(65), "1m 5s");
  EXPECT_EQ(formatDurationExact(3725), "1h 2m 5s");
  EXPECT_EQ(usageDayLabel("2025-03-05"), "05.03.25");
  // A text that is not a real date in the strict form comes back unchanged. 2025-02-29 has the
  // right shape but does not exist, since 2025 is no leap year.
  for (const char* bad : {"2025-3-05", "yesterday", "2025-13-01", "2025-02-29", ""})
    EXPECT_EQ(usageDayLabel(bad), bad);
  // The last argument chooses between time and traffic, so both numbers can be passed at once.
  // When the end day equals the first day, the tooltip shows one date instead of a range.
  EXPECT_EQ(usagePointTooltip("2025-03-05", 2048, 65, "2025-03-06", true),
            "05.03.25 – 06.03.25: 1m 5s");
  EXPECT_EQ(usagePointTooltip("2025-03-05", 2048, 65, "2025-03-05", false),
            "05.03.25: 2048 B (2.00 KB)");
  EXPECT_EQ(usageBarHeight(0, 10, 72), 0);
  EXPECT_EQ(usageBarHeight(10, 10, 72), 72);
  // Heights are in proportion to the largest value: 5 of 10 in a chart of 72 gives 36.
  EXPECT_EQ(usageBarHeight(5, 10, 72), 36);
  EXPECT_EQ(usageDateLabelEvery(7), 1);
  // The step grows with the number of bars so that the dates do not crowd: 30 bars get a label at
  // every fifth, 31 at every sixth, and a week at each bar.
  EXPECT_EQ(usageDateLabelEvery(30), 5);
  EXPECT_EQ(usageDateLabelEvery(31), 6);
}

TEST(UsageFormatTest, ChartPointsGroupLongPeriods) {
  struct row {
    int n;
    size_t points;
    bool grouped;
  };
  // Up to 30 days each day has its own point. 31 days go in pairs, 15 pairs and one single day,
  // giving 16 points; 61 days go in threes, 20 groups and one single day, giving 21.
  for (row c : {row{0, 0, false}, row{1, 1, false}, row{30, 30, false}, row{31, 16, true},
                row{61, 21, true}}) {
    auto [pts, grouped] = usageChartPoints(days(c.n));
    EXPECT_EQ(pts.size(), c.points) << c.n;
    EXPECT_EQ(grouped, c.grouped) << c.n;
  }
  auto [pts, g] = usageChartPoints(days(61));
  EXPECT_EQ(pts.back().Day, pts.back().EndDay) << "a last group of one day";
  // The first group covers days 0 to 2, and its time is their sum, 360 seconds, not an average.
  EXPECT_EQ(pts.front().EndDay, isoDay(2));
  EXPECT_EQ(pts.front().PlayTimeSeconds, 60 + 120 + 180);
  auto [p31, g31] = usageChartPoints(days(31));
  EXPECT_THAT(usagePointTooltip(p31[0].Day, 0, p31[0].PlayTimeSeconds, p31[0].EndDay, true),
              HasSubstr("01.12.26 – 02.12.26"));
}

// A rig already on the statistics page with data in all four periods. Each period's length
// exercises another chart: one bar, a week, 30 single days, and 61 days that must be grouped.
struct statsRig : rig {
  explicit statsRig(framework::Size size = {720, 2400}) : rig(nullptr, {.size = size}) {
    m.Usage.Ready = true;
    m.Usage.Today = reportOf({day("2026-12-30", 3725, 4096)});
    m.Usage.Week = reportOf(days(7));
    m.Usage.Month = reportOf(days(30));
    m.Usage.AllTime = reportOf(days(61));
    set.Open("statistics");
  }
  std::vector<std::string> dateLabels() const {
    std::vector<std::string> out;
    // A date cell without a label has no children, so the result holds only the dates that are
    // drawn, not one entry per bar.
    for (const testkit::Element& cell : h.Find("usageDates").Children())
      for (const testkit::Element& e : cell.Children()) out.push_back(e.Text());
    return out;
  }
};

TEST(StatisticsPageTest, PeriodsMetricsAndChart) {
  statsRig r;
  r.build();
  EXPECT_EQ(r.h.Find("usageTime:value").Text(), "1h 2m");
  EXPECT_EQ(r.h.Find("usageSmall:tracks:value").Text(), "22");
  EXPECT_EQ(r.h.Find("usageChartTitle").Text(), "Time by day");
  EXPECT_EQ(r.h.Find("usageBar:2026-12-30").Bounds().w, 22);
  // A single day is its own maximum and therefore takes the full height of 72.
  EXPECT_EQ(r.h.Find("usageBar:2026-12-30").Bounds().h, 72);
  EXPECT_EQ(r.dateLabels().size(), 1u);

  r.h.Click("usagePeriod:month");
  r.build();
  // With 30 bars the width falls to 8, from 22 for a single one. The last day holds the largest
  // value, so it reaches full height.
  EXPECT_EQ(r.h.Find("usageBar:" + isoDay(0)).Bounds().w, 8);
  EXPECT_EQ(r.h.Find("usageBar:" + isoDay(29)).Bounds().h, 72);
  std::vector<std::string> want;
  // Every fifth day is labelled, and the last day is added although 29 is not a multiple of 5, so
  // the end of the period can be read off.
  for (int i : {0, 5, 10, 15, 20, 25, 29}) want.push_back(usageDayLabel(isoDay(i)));
  EXPECT_EQ(r.dateLabels(), want);

  r.h.Click("usagePeriod:alltime");
  r.build();
  // The title changes from day to period because 61 days are grouped, and it must do so for either
  // metric.
  EXPECT_EQ(r.h.Find("usageChartTitle").Text(), "Time by period");
  EXPECT_EQ(r.h.Find("usageBars").Children().size(), 21u);

  r.h.Click("usageMetricTraffic");
  r.build();
  EXPECT_EQ(r.h.Find("usageChartTitle").Text(), "Traffic by period");
  // Traffic without listening time: the chart of time has no values.
  r.m.Usage.Today = reportOf({day("2026-12-30", 0, 4096)});
  r.h.Click("usagePeriod:today");
  r.h.Click("usageMetricTime");
  r.build();
  EXPECT_TRUE(r.has("usageNoValues"));
  EXPECT_FALSE(r.has("usageBars"));
}

// A count's word takes the count's number form: one station is not
// "1 Stations", and Russian has three forms.
TEST(StatisticsPageTest, CountWordsTakeTheCountsForm) {
  // The Russian cases sit where the rule turns: 1, 21 and 101 take the first form, 3 and 22 the
  // second, 5, 11 and 112 the third. So 11 and 112 do not follow their last digit. English uses
  // the singular for 1 only, so 21 is plural.
  struct tc {
    std::string lang, which;
    int64_t n;
    std::string want;
  } cases[] = {
      {"en", "stations", 1, "Station"},     {"en", "stations", 0, "Stations"},
      {"en", "stations", 21, "Stations"},   {"en", "tracks", 1, "Track"},
      {"en", "genres", 2, "Genres"},        {"ru", "stations", 1, "Станция"},
      {"ru", "stations", 22, "Станции"},    {"ru", "stations", 11, "Станций"},
      {"ru", "stations", 101, "Станция"},   {"ru", "stations", 112, "Станций"},
      {"ru", "tracks", 3, "Трека"},         {"ru", "genres", 5, "Жанров"},
      {"ru", "genres", 21, "Жанр"},         {"ko", "stations", 1, "방송국"},
      {"zh", "genres", 2, stringsFor("zh").x().usageGenres},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(usageCountLabel(stringsFor(c.lang), c.which, c.n), c.want)
        << c.lang << " " << c.which << " " << c.n;
  }

  statsRig r;
  // The track count stays at 22 from reportOf, so the last check shows that each label follows its
  // own count.
  r.m.Usage.Today.Values.StationCount = 1;
  r.m.Usage.Today.Values.GenreCount = 1;
  r.build();
  EXPECT_EQ(r.h.Find("usageSmall:stations:label").Text(), "Station");
  EXPECT_EQ(r.h.Find("usageSmall:genres:label").Text(), "Genre");
  EXPECT_EQ(r.h.Find("usageSmall:tracks:label").Text(), "Tracks");
}

TEST(StatisticsPageTest, StatesOfTheBody) {
  statsRig r;
  r.m.Usage.Ready = false;
  r.build();
  EXPECT_TRUE(r.has("usageLoading"));
  EXPECT_TRUE(r.has("usageReset")) << "offered while loading";
  r.m.Usage.Ready = true;
  // The report still holds data, so this shows that an error takes precedence: neither chart nor
  // share button may appear beside it.
  r.m.Usage.Error = "disk I/O error";
  r.build();
  EXPECT_TRUE(r.has("usageError"));
  EXPECT_FALSE(r.has("usageChart"));
  EXPECT_FALSE(r.has("usageShare"));
  r.m.Usage.Error.clear();
  // Only this period is emptied while the others keep their days, which gives usageNoData. The
  // wholly empty report below gives usageEmpty instead.
  r.m.Usage.Today = {};
  r.build();
  EXPECT_TRUE(r.has("usageNoData"));
  EXPECT_FALSE(r.has("usageShare"));
  r.m.Usage = {.Ready = true};
  r.build();
  EXPECT_TRUE(r.has("usageEmpty"));
  // The first day of collection.
  r.m.Usage.Today = reportOf({day("2026-12-30", 10)});
  // The total consists of one single day, and that is what brings up the usageStarted note.
  r.m.Usage.AllTime = reportOf({day("2026-12-30", 10)});
  r.build();
  EXPECT_TRUE(r.has("usageStarted"));
  // Reset confirmation: Delete clears the flag before the request.
  r.h.Click("usageReset");
  r.build();
  EXPECT_TRUE(r.has("usageconfirm"));
  r.h.Click("usageResetYes");
  EXPECT_THAT(r.all.take(), ElementsAre("ResetStatistics"));
  r.build();
  EXPECT_FALSE(r.has("usageconfirm"));
}

TEST(StatisticsPageTest, KeyboardOverTheBars) {
  statsRig r;
  // Set directly instead of by a click, so that no period button has been pressed when the bars
  // are tested.
  r.set.usagePeriod = "week";
  r.build();
  // The click puts the focus on the first bar, so the arrow has a place to start from. Right leads
  // to day 1, whose 120 seconds read 2m 0s.
  r.h.Click("usageDay:" + isoDay(0));
  r.h.PressKey(framework::ui::key::Right);
  r.build();
  // A click does not show keyboard focus; an arrow does.
  EXPECT_EQ(r.h.Focused(), "usageDay:" + isoDay(1));
  EXPECT_EQ(r.h.Find("usageFocusedValue").Text(),
            "Selected point: " + usageDayLabel(isoDay(1)) + ": 2m 0s");
}

TEST(SharePickerTest, PickerPreviewsAndConfirm) {
  statsRig r;
  r.build();
  ASSERT_TRUE(r.has("usageShare"));
  r.h.Click("usageShare");
  r.build();
  EXPECT_FALSE(r.has("usageShare")) << "hidden while the picker is open";
  // Opening the picker selects a template by itself, so there is a valid choice before anything is
  // clicked.
  EXPECT_EQ(r.set.shareTemplate, "info");
  EXPECT_TRUE(r.has("sharePlaceholder:info"));
  EXPECT_EQ(r.h.Find("sharePlaceholder:genres").Bounds().w, 120);
  // A preview lands: shown without input, decoded once over many frames.
  std::vector<uint8_t> px(4 * 4 * 4, 200);
  auto png = testkit::EncodePng(4, 4, px);
  r.all.previews["info"] = std::make_shared<const std::string>(png.begin(), png.end());
  // Bytes that cannot be decoded: the template has to keep its placeholder, and the failure has to
  // be remembered.
  r.all.previews["genres"] = std::make_shared<const std::string>("not a png");
  r.build();
  r.build();
  r.build();
  EXPECT_TRUE(r.has("sharePreview:info"));
  EXPECT_TRUE(r.has("sharePlaceholder:genres"));
  // Two images over three frames give two decodes, one each. The broken one counts once as well:
  // trying it again in each frame would raise the number.
  EXPECT_EQ(r.set.previewDecodes(), 2);
  // Switching to a period without data hides it; it comes back still open.
  r.m.Usage.Week = {};
  r.h.Click("usagePeriod:week");
  r.build();
  EXPECT_FALSE(r.has("sharePicker"));
  r.h.Click("usagePeriod:today");
  r.build();
  EXPECT_TRUE(r.has("sharePicker"));
  r.h.Click("shareTemplate:genres");
  r.h.Click("shareConfirm");
  // The arguments are period, metric and template. The metric is still time, which the test never
  // changed.
  EXPECT_THAT(r.all.take(), ElementsAre("Share today time genres"));
  EXPECT_FALSE(r.set.sharePicker);
  EXPECT_TRUE(ValidShareTemplate("genres"));
  EXPECT_FALSE(ValidShareTemplate(""));
}

// Key states as pictures: four sections in light English at 1× and dark
// Russian at 2×.
TEST(SettingsGoldenTest, Sections) {
  struct look {
    const char* name;
    bool dark;
    const char* lang;
    float scale;
  };
  for (const char* section : {"general", "playback", "advanced", "statistics"}) {
    for (look l : {look{"light-en-1x", false, "en", 1}, look{"dark-ru-2x", true, "ru", 2}}) {
      // For example, testdata/settings-general-light-en-1x.png. The names are built from the
      // section and the look, so renaming either needs the picture renamed too.
      const std::string path = std::string("testdata/settings-") + section + "-" + l.name + ".png";
      SCOPED_TRACE(path);
      // Smaller than the default rig, so the picture shows a window's worth of the page and not
      // its full length.
      statsRig r({720, 520});
      r.h.SetScale(l.scale);
      r.h.SetLanguage(l.lang);
      r.h.SetTheme(l.dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
      r.m.Update = {true, UpdateState::UpToDate, "1.2.3", false};
      r.m.Choices = {
          {"panelView", "cover"},    {"coverColors", "tint"},     {"windowMode", "popup"},
          {"language", "system"},    {"onLaunch", "nothing"},     {"pauseDisconnect", "5"},
          {"streamQuality", "auto"}, {"volumeLeveling", "album"}, {"proxy", "system"}};
      r.m.Bools = {{"showLogos", true},        {"coverSearch", true},     {"downloadLogos", true},
                   {"resumeAfterSleep", true}, {"smoothFade", true},      {"autoUpdate", true},
                   {"localControl", true},     {"crashReportOffer", true}};
      r.m.System = {{"AAC decoder", true, true, false, "sudo apt install gstreamer1.0-libav"},
                    {"Secret Service", false, false, false, ""}};
      // statsRig has opened the statistics page, so the section must be chosen here, after
      // construction and before the first frame.
      r.set.Open(section);
      r.set.usagePeriod = "week";
      r.build();
      r.build();
      EXPECT_TRUE(testkit::MatchesGolden(r.h.Render(), path));
    }
  }
}

}  // namespace
}  // namespace sonavel::ui

namespace sonavel::ui {
namespace {

// A page opens at its top, whatever offset the page before was left at;
// coming back to that page starts at its top as well.
TEST(SettingsKeyboardTest, AnotherSectionStartsAtItsTop) {
  // The height of 520 is needed: at the default 2400 the page fits and nothing could scroll.
  rig r(nullptr, {.size = {720, 520}});
  r.set.Open("advanced");
  r.build();
  const float top = r.h.Shown("proxy")->y;
  for (int i = 0; i < 10; ++i) r.h.Scroll("content", 0, 200);
  // Makes sure the page really moved by more than 100. Without it the later checks would also pass
  // if scrolling did nothing.
  ASSERT_LT(r.h.Shown("proxy")->y, top - 100);
  r.h.Click("sec:general");
  r.build();
  ASSERT_EQ(r.set.section, "general");
  const float generalTop = r.h.Shown("launchAtLogin")->y;
  // The first rows of two different pages are compared, which works because both pages begin at
  // the same height.
  EXPECT_NEAR(generalTop, top, 1);
  r.h.Click("sec:advanced");
  r.build();
  EXPECT_NEAR(r.h.Shown("proxy")->y, top, 1);
}

// The settings open on Advanced, its sidebar item clicked, then Up: the
// keyboard is in the sidebar, one item above.
void upFromAdvanced(rig& r) {
  r.set.Open("advanced");
  r.build();
  r.h.Click("sec:advanced");
  r.h.PressKey(framework::ui::key::Up);
  r.build();
}

// A screen reader presses a section's item without moving the keyboard
// focus there first; the item that still has the focus must not take the
// page back on the next frame.
TEST(SettingsKeyboardTest, ASectionPressedByAScreenReaderStaysWhileAnotherHasTheFocus) {
  rig r;
  upFromAdvanced(r);
  ASSERT_EQ(r.set.section, "equalizer");
  ASSERT_EQ(r.h.Focused(), "sec:equalizer");
  // The request is only queued here and is handled while a frame is built, without a pointer press
  // or a key.
  r.h.Store().Extension<framework::ui::Interaction>().QueueAccess(
      {.kind = framework::ui::AccessRequest::Kind::Activate, .key = "sec:about"});
  // One frame would handle the press; the others are there to catch the old item pulling the page
  // back later.
  for (int i = 0; i < 3; ++i) r.build();
  EXPECT_EQ(r.set.section, "about");
  EXPECT_EQ(r.h.Focused(), "sec:about") << "the press takes the focus with it";
  r.h.PressKey(framework::ui::key::Up);
  r.build();
  // Above about stands a divider, which the arrow passes over.
  EXPECT_EQ(r.set.section, "statistics") << "the arrows still lead the page";
}

TEST(SettingsKeyboardTest, SidebarArrowsThenTabIntoThePage) {
  rig r;
  upFromAdvanced(r);
  EXPECT_EQ(r.set.section, "equalizer");
  // Four steps lead from equalizer over shortcuts, playback and discover to general. Offering
  // another section by default would change this number.
  for (int i = 0; i < 4; ++i) r.h.PressKey(framework::ui::key::Up);
  r.build();
  EXPECT_EQ(r.set.section, "general");
  r.h.PressKey(framework::ui::key::Tab);
  r.build();
  // A single Tab leaves the sidebar from the chosen item and lands on the page's first control;
  // the other items are no stops on the way.
  EXPECT_EQ(r.h.Focused(), "launchAtLogin");
  r.h.PressKey(' ');
  EXPECT_THAT(r.all.take(), ElementsAre("SetBool launchAtLogin true"));
}

}  // namespace
}  // namespace sonavel::ui

namespace sonavel::ui {
namespace {

TEST(SettingsKeyboardTest, LanguagePickerTypedAndChosenWithEnter) {
  rig r;
  r.build();
  r.h.Click("language:field");
  r.h.Frame();
  // The typed Cyrillic letters narrow the list to Russian. The frame after typing must come before
  // Down, so that the arrow moves in the narrowed list; what Enter stores is the code ru.
  r.h.Type("рус");
  r.h.Frame();
  r.h.PressKey(framework::ui::key::Down);
  r.h.PressKey(framework::ui::key::Enter);
  EXPECT_THAT(r.all.take(), ElementsAre("SetChoice language ru"));
}

}  // namespace
}  // namespace sonavel::ui

namespace sonavel::ui {
namespace {

// Records the request and then refuses it, so the test covers both the arguments sent and a
// failure that the row does not show.
struct popularCmds : plainCmds, popularLocaleSetter {
  base::Result<void> SetPopularLocale(const std::string& country,
                                      const std::string& language) override {
    calls.push_back("Popular " + country + " " + language);
    return base::Errorf("app: invalid popular country or language");
  }
};

// One German and one French station: the pickers take their options from these when no facets are
// given, which is why typing Germ finds a country.
app::SharedList<catalog::Station> popularStations() {
  catalog::Station de;
  de.ID = "st_de";
  de.Name = "Berlin";
  de.CountryCode = "DE";
  de.Languages = {"de"};
  catalog::Station fr;
  fr.ID = "st_fr";
  fr.Name = "Paris";
  fr.CountryCode = "FR";
  fr.Languages = {"fr"};
  return app::SharedList<catalog::Station>({de, fr});
}

// The row that closes "general": both pickers, and a pick sends the other
// choice as it stands; a refusal is not shown.
TEST(SettingsPopularRowTest, PickingACountryKeepsTheLanguage) {
  popularCmds cmds;
  rig r(&cmds);
  r.set.WithPopular([] { return app::PopularBlock{.Header = 4, .ManualLanguage = "fr"}; },
                    popularStations);
  r.build();
  ASSERT_TRUE(r.has("row:popular"));
  EXPECT_THAT(r.h.Find("row:popular").AllText(),
              HasSubstr("Country and language for recommendations"));
  ASSERT_TRUE(r.has("pick:popcountry"));
  ASSERT_TRUE(r.has("pick:poplanguage"));
  r.h.Click("popcountry:field");
  r.h.Frame();
  r.h.Type("Germ");
  r.h.Frame();
  r.h.PressKey(framework::ui::key::Down);
  r.h.PressKey(framework::ui::key::Enter);
  // The country is the one picked, and fr comes from the block's manual language. Sending only the
  // changed half would lose the other choice.
  EXPECT_THAT(cmds.calls, ElementsAre("Popular DE fr"));
  r.h.Frame();
  EXPECT_TRUE(r.has("row:popular"));
}

// Without the setter, the block or the station list the row is not drawn;
// the facets, when given, replace the station list's countries.
TEST(SettingsPopularRowTest, AbsentWithoutItsPartsAndFacetsGiveTheOptions) {
  {
    rig r;  // every capability but the popular setter
    r.set.WithPopular([] { return app::PopularBlock{}; }, popularStations);
    r.build();
    EXPECT_FALSE(r.has("row:popular"));
  }
  {
    // The opposite case to the one above: the setter is there, but neither the block nor the
    // stations were supplied.
    popularCmds cmds;
    rig r(&cmds);
    r.build();
    EXPECT_FALSE(r.has("row:popular"));
  }
  popularCmds cmds;
  rig r(&cmds);
  auto facets = std::make_shared<catalog::Facets>();
  facets->Revision = "r1";
  // Japan is in neither of the two stations, so finding it proves that the options come from the
  // facets.
  facets->Countries = {"JP"};
  facets->Languages = {"ja"};
  r.set.WithPopular([] { return app::PopularBlock{}; }, popularStations)
      .WithCatalogFacets([facets] { return facets; });
  r.build();
  r.h.Click("popcountry:field");
  r.h.Frame();
  r.h.Type("Japan");
  r.h.Frame();
  r.h.PressKey(framework::ui::key::Down);
  r.h.PressKey(framework::ui::key::Enter);
  // The block here has no manual language, and the unchosen half is then sent as auto.
  EXPECT_THAT(cmds.calls, ElementsAre("Popular JP auto"));
}

// The clearing question takes away the button that had the focus at each
// step: the one that takes its place gets it, by the pointer and by keys.
TEST(SettingsKeyboardTest, TheClearingQuestionKeepsTheFocusOnItsButtons) {
  namespace key = framework::ui::key;
  rig r;
  r.set.Open("advanced");
  r.build();
  enum class Do { ClickAsk, Enter, BackTab, ClickNo };
  // The steps form one continuous run: each starts from the focus and the question the step before
  // left behind, so their order cannot be changed and none can be taken out alone.
  struct Step {
    Do act;
    std::string focused;
    bool asking;
  } steps[] = {
      {Do::ClickAsk, "clearno", true},       // asked: its Cancel
      {Do::Enter, "clearhistory", false},    // Cancel by Enter: the button that asked
      {Do::Enter, "clearno", true},          // asked again by Enter
      {Do::ClickNo, "clearhistory", false},  // Cancel by a click
      {Do::Enter, "clearno", true},
      {Do::BackTab, "clearyes", true},     // Shift+Tab: the other answer
      {Do::Enter, "clearhistory", false},  // cleared
  };
  int i = 0;
  for (const Step& st : steps) {
    if (st.act == Do::ClickAsk) r.h.Click("clearhistory");
    if (st.act == Do::ClickNo) r.h.Click("clearno");
    if (st.act == Do::Enter) r.h.PressKey(key::Enter);
    if (st.act == Do::BackTab) r.h.PressKey(key::Tab, framework::ui::kModShift);
    // The buttons are exchanged when a frame is built, so focus and question are read only after
    // it.
    r.build();
    EXPECT_EQ(r.h.Focused(), st.focused) << "step " << i;
    EXPECT_EQ(r.has("clearconfirm"), st.asking) << "step " << i;
    ++i;
  }
  // Enter is pressed at four steps, but only the last one lands on clearyes. One single entry
  // shows that the focus never sat on the wrong button.
  EXPECT_THAT(r.all.take(), ElementsAre("Clear"));
}

// The window being shown puts the focus on the current section's item
// when nothing in it has the focus; what has it keeps it.
TEST(SettingsKeyboardTest, ShowingTheWindowFocusesTheCurrentSection) {
  // An empty before means that nothing has the focus when the window is shown.
  struct Case {
    std::string section, before, want;
  } cases[] = {
      {"general", "", "sec:general"},
      {"advanced", "", "sec:advanced"},
      {"general", "launchAtLogin", "launchAtLogin"},
  };
  for (const Case& k : cases) {
    rig r;
    r.set.Open(k.section);
    r.build();
    if (!k.before.empty()) r.h.Click(k.before);
    r.build();
    ASSERT_EQ(r.h.Focused(), k.before) << k.section;
    // The click that sets the focus also flips the switch and leaves an entry. It is thrown away
    // here so that the final check speaks only about Shown.
    r.all.take();
    // The focus moves in the frame built after this call, so build has to follow before it is
    // read.
    r.set.Shown();
    r.build();
    EXPECT_EQ(r.h.Focused(), k.want) << k.section << " " << k.before;
    EXPECT_EQ(r.set.section, k.section) << "the focus alone does not change the page";
    EXPECT_THAT(r.all.take(), IsEmpty());
  }
}

}  // namespace
}  // namespace sonavel::ui
