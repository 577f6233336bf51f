// The settings controller over a real library store: what loads, what
// changes store, which hooks run in which order, and that none runs under
// the controller's lock.

#include "shell/core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string OnOff(bool on) { return on ? "true" : "false"; }

// Each test gets its own database in a temporary directory. Hooks append texts to calls_, which
// tests compare with the expected order, while values are planted and checked straight through
// lib_, past the controller. Members are destroyed in reverse order, so the store pointers go
// before dir_.
class SettingsTest : public ::testing::Test {
 protected:
  // The assertions end the test here if the database does not open, before a null store could be
  // used.
  void SetUp() override {
    library::Opened opened = library::Open(dir_ / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    // Wraps the same library object that lib_ holds, so what the controller writes can be read
    // back through lib_ at once.
    store_ = NewLibraryStore(lib_);
  }

  // Has to run before Load, because the controller reads the store only there.
  void Stored(std::map<std::string, std::string> kv) {
    for (auto& [k, v] : kv) ASSERT_TRUE(lib_->SetSetting(k, v)) << k;
  }
  std::string StoredValue(const std::string& key) { return lib_->Setting(key).value_or("<none>"); }

  // Runs inside the hooks. The probe needs a second thread, because locking a std::mutex again on
  // the thread that owns it is undefined behaviour.
  void Rec(std::string call) {
    // The controller's lock must be free: another thread reads a setting.
    auto read = std::async(std::launch::async, [this] { return ctl_->Bool("compactList"); });
    bool free = read.wait_for(30s) == std::future_status::ready;
    // This is the fixture's own mutex, not the controller's; it guards the list of calls.
    std::scoped_lock lock(mu_);
    if (!free) underLock_ = true;
    calls_.push_back(std::move(call));
  }

  // A controller whose hooks record their calls.
  std::unique_ptr<SettingsController> New() {
    // The lambdas capture the fixture, so a controller made here must not outlive the test that
    // made it.
    SettingsHooks h;
    // Records the call before it fails, so a test can see that the attempt was made.
    h.OpenAtLogin = [this](bool on) -> base::Result<void> {
      Rec("OpenAtLogin(" + OnOff(on) + ")");
      if (failLogin_) return base::Error::New("links: autostart folder read-only");
      return base::Ok();
    };
    h.DockIcon = [this](bool on) { Rec("DockIcon(" + OnOff(on) + ")"); };
    h.PauseDeadline = [this](base::Duration d) {
      // Minus one nanosecond cast to minutes truncates to 0, so without this branch a passed
      // deadline would be recorded as "PauseDeadline(0)".
      if (d < base::Duration::zero()) return Rec("PauseDeadline(past)");
      Rec("PauseDeadline(" +
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + ")");
    };
    h.Language = [this](const std::string& t) { Rec("Language(" + t + ")"); };
    h.Changed = [this] { Rec("Changed"); };
    h.Analytics = [this](bool on) { Rec("Analytics(" + OnOff(on) + ")"); };
    h.LocalControl = [this](bool on) { Rec("LocalControl(" + OnOff(on) + ")"); };
    h.AutoUpdate = [this](bool on) { Rec("AutoUpdate(" + OnOff(on) + ")"); };
    h.DownloadLogos = [this](bool on) { Rec("DownloadLogos(" + OnOff(on) + ")"); };
    h.SettingChanged = [this](const std::string& n) { Rec("SettingChanged(" + n + ")"); };
    h.DiscoverPersonalize = [this] { Rec("DiscoverPersonalize"); };
    h.VolumeLeveling = [this](const std::string& m) { Rec("VolumeLeveling(" + m + ")"); };
    // Reading is not recorded, so WindowModeRead never shows up in the expected call lists.
    h.WindowModeRead = [this] { return deviceFile_; };
    // Updates the pretend device file as well, so a later Load in the same test would see the mode
    // just written.
    h.WindowModeWrite = [this](const std::string& m) {
      deviceFile_ = m;
      Rec("WindowModeWrite(" + m + ")");
    };
    h.WindowModeRestart = [this] { Rec("WindowModeRestart"); };
    // Store and Prefs are shared by all controllers of one test, so what one of them leaves behind
    // reaches the next unless the test removes it.
    auto c = std::make_unique<SettingsController>(store_, prefs_, h);
    // A borrowed pointer to the newest controller, used by Rec. The constructor runs no hooks, so
    // it is set before Rec can need it.
    ctl_ = c.get();
    return c;
  }
  // Empties the list as it returns it, so each call gives only what happened since the last one.
  // Tests call it right after Load and drop the result to leave Load's hooks out.
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

  // Take gives the raised faults as texts of event and kind, such as "loginitem:internal".
  testfakes::Faults faults_;
  testing::TempDir dir_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Prefs> prefs_ = std::make_shared<Prefs>();
  SettingsController* ctl_ = nullptr;
  std::string deviceFile_;
  // While set, the OpenAtLogin hook returns an error.
  bool failLogin_ = false;
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool underLock_ = false;
};

// Store, Prefs and all hooks are missing here, so each call passes through the controller's null
// checks. The reads before Load come from the tables, since the maps are still empty.
TEST_F(SettingsTest, DefaultsBeforeLoadAndWithoutAStore) {
  SettingsController bare(nullptr, nullptr, {});
  EXPECT_TRUE(bare.Bool("autoUpdate"));
  EXPECT_FALSE(bare.Bool("nope"));
  EXPECT_EQ(bare.Choice("language"), "system");
  EXPECT_EQ(bare.Choice("podSpeed"), "1");
  EXPECT_EQ(bare.Choice("nope"), "");
  bare.Load();
  bare.SetBool("compactList", true);  // goes nowhere, kept in memory
  EXPECT_TRUE(bare.Bool("compactList"));
  EXPECT_EQ(bare.PanelPull(), 0.0f);
}

// The key decides how a case is checked: "pull" reads the panel height, a key with a bool default
// reads Bool, and any other reads Choice.
struct LoadCase {
  const char* name;
  std::map<std::string, std::string> stored;
  std::string device;
  std::string key;
  std::string want;  // "true"/"false" for bools, the value for choices, the pull height
};

// Pairs accepted texts with near misses. "1.0" is a valid number but not a text speedChoices
// produces, so the default "1" loads, while "1.5" matches exactly. A height of 4000 is refused
// because the upper bound itself is excluded.
TEST_F(SettingsTest, WhatLoads) {
  const LoadCase cases[] = {
      {"yes is no bool", {{"launchAtLogin", "yes"}}, "", "launchAtLogin", "false"},
      {"1 is true", {{"launchAtLogin", "1"}}, "", "launchAtLogin", "true"},
      {"F is false", {{"autoUpdate", "F"}}, "", "autoUpdate", "false"},
      {"True is true", {{"compactList", "True"}}, "", "compactList", "true"},
      {"de is no language", {{"language", "de"}}, "", "language", "system"},
      {"ru is one", {{"language", "ru"}}, "", "language", "ru"},
      {"List is not list", {{"panelView", "List"}}, "", "panelView", "cover"},
      {"list is", {{"panelView", "list"}}, "", "panelView", "list"},
      {"speed 1.5", {{"podSpeed", "1.5"}}, "", "podSpeed", "1.5"},
      {"speed 1.0", {{"podSpeed", "1.0"}}, "", "podSpeed", "1"},
      {"pull 4000", {{"panelPullH", "4000"}}, "", "pull", "0"},
      {"pull -3", {{"panelPullH", "-3"}}, "", "pull", "0"},
      {"pull 0.5", {{"panelPullH", "0.5"}}, "", "pull", "0.5"},
      {"pull text", {{"panelPullH", "tall"}}, "", "pull", "0"},
      {"device file wins",
       {{"windowMode", "popup"}, {"dockIcon", "false"}},
       "window",
       "windowMode",
       "window"},
      {"window mode forces the dock icon",
       {{"windowMode", "popup"}, {"dockIcon", "false"}},
       "window",
       "dockIcon",
       "true"},
      {"device file of nonsense", {{"windowMode", "window"}}, "fullscreen", "windowMode", "window"},
  };
  for (const LoadCase& c : cases) {
    // Written past the controller, which would refuse most of the bad texts.
    for (auto& [k, v] : c.stored) ASSERT_TRUE(lib_->SetSetting(k, v)) << c.name;
    deviceFile_ = c.device;
    auto ctl = New();
    ctl->Load();
    std::string got;
    if (c.key == "pull") {
      float p = ctl->PanelPull();
      // 0.5 is exact in binary, so comparing with == is sound here. Any other height is printed in
      // full, so a wrong value shows in the failure message.
      got = p == 0 ? "0" : p == 0.5f ? "0.5" : std::to_string(p);
    } else if (settingDefault(c.key)) {
      got = OnOff(ctl->Bool(c.key));
    } else {
      got = ctl->Choice(c.key);
    }
    EXPECT_EQ(got, c.want) << c.name;
    // The cases share one database, so a text left behind would change what the next case loads.
    for (auto& [k, v] : c.stored) ASSERT_TRUE(lib_->DeleteSetting(k));
  }
  // The dock icon that window mode forced on is not stored.
  EXPECT_EQ(StoredValue("dockIcon"), "<none>");
}

// The stored values differ from the defaults wherever that makes a hook run or its argument
// change. Dock icon and login item have to be on, or Load would skip their hooks. The two Prefs
// switches are set directly and so leave no entry in the list.
TEST_F(SettingsTest, LoadAppliesEveryHookInOrderAndRaisesNoNotice) {
  Stored({{"language", "ru"},
          {"coverSearch", "false"},
          {"notifyTrack", "true"},
          {"pauseDisconnect", "5"},
          {"volumeLeveling", "album"},
          {"dockIcon", "true"},
          {"launchAtLogin", "true"},
          {"localControl", "false"}});
  auto ctl = New();
  ctl->Load();
  EXPECT_THAT(Calls(), ElementsAre("Language(ru)", "DownloadLogos(true)", "Analytics(false)",
                                   "LocalControl(false)", "AutoUpdate(true)", "PauseDeadline(5)",
                                   "VolumeLeveling(album)", "DockIcon(true)", "OpenAtLogin(true)"));
  // The switches were set without their callback storing anything.
  EXPECT_FALSE(prefs_->CoverSearch());
  EXPECT_TRUE(prefs_->NotifyOnTrack());
  // From now on the callback stores them.
  prefs_->SetCoverSearch(true);
  // Prefs was changed directly here, not through SetBool, so both the store and the controller
  // must have learned of it from the callback.
  EXPECT_EQ(StoredValue("coverSearch"), "true");
  EXPECT_TRUE(ctl->Bool("coverSearch"));
  EXPECT_FALSE(underLock_);
}

// The act runs on a controller that has already loaded the stored texts, and only hooks raised by
// the act are compared.
struct SetCase {
  const char* name;
  std::map<std::string, std::string> stored;
  std::string device;
  std::function<void(SettingsController&)> act;
  std::vector<std::string> calls;           // the hooks after Load, in order
  std::map<std::string, std::string> want;  // stored values afterwards ("<none>": absent)
};

// Refused changes must leave both the call list and the store untouched, while accepted ones must
// show their exact hook order. An empty list therefore also proves that no change notice was
// raised.
TEST_F(SettingsTest, ChangesTheirHooksAndWhatIsStored) {
  // In "window mode again" the loaded mode is already "window", so no restart follows; from popup
  // the restart falls between the two notices. The first notice belongs to the nested dock icon
  // change and the second to the mode itself. "0" is an allowed pause choice and reaches its hook
  // as a passed deadline, while "2" is not in the list and does nothing.
  const SetCase cases[] = {
      {"dock icon off in window mode",
       {{"windowMode", "window"}},
       "",
       [](SettingsController& c) { c.SetBool("dockIcon", false); },
       {},
       {{"dockIcon", "<none>"}}},
      {"dock icon on",
       {},
       "",
       [](SettingsController& c) { c.SetBool("dockIcon", true); },
       {"DockIcon(true)", "SettingChanged(dock_icon)", "Changed"},
       {{"dockIcon", "true"}}},
      {"unknown key",
       {},
       "",
       [](SettingsController& c) { c.SetBool("sparkles", true); },
       {},
       {{"sparkles", "<none>"}}},
      {"pause deadline 2",
       {},
       "",
       [](SettingsController& c) { c.SetChoice("pauseDisconnect", "2"); },
       {},
       {{"pauseDisconnect", "<none>"}}},
      {"speed 1.0",
       {},
       "",
       [](SettingsController& c) { c.SetChoice("podSpeed", "1.0"); },
       {},
       {{"podSpeed", "<none>"}}},
      {"pause deadline 0",
       {},
       "",
       [](SettingsController& c) { c.SetChoice("pauseDisconnect", "0"); },
       {"PauseDeadline(past)", "SettingChanged(pause_disconnect)", "Changed"},
       {{"pauseDisconnect", "0"}}},
      {"window mode again",
       {{"windowMode", "window"}},
       "window",
       [](SettingsController& c) { c.SetChoice("windowMode", "window"); },
       {"WindowModeWrite(window)", "DockIcon(true)", "SettingChanged(dock_icon)", "Changed",
        "Changed"},
       {{"windowMode", "window"}, {"dockIcon", "true"}}},
      {"window mode from popup",
       {},
       "",
       [](SettingsController& c) { c.SetChoice("windowMode", "window"); },
       {"WindowModeWrite(window)", "DockIcon(true)", "SettingChanged(dock_icon)", "Changed",
        "WindowModeRestart", "Changed"},
       {{"windowMode", "window"}}},
      {"language system",
       {{"language", "ru"}},
       "",
       [](SettingsController& c) { c.SetChoice("language", "system"); },
       {"Language()", "SettingChanged(interface_language)", "Changed"},
       {{"language", "system"}}},
      {"analytics on",
       {},
       "",
       [](SettingsController& c) { c.SetBool("analytics", true); },
       {"Analytics(true)", "Changed"},
       {{"analytics", "true"}}},
      {"auto update off",
       {},
       "",
       [](SettingsController& c) { c.SetBool("autoUpdate", false); },
       {"AutoUpdate(false)", "SettingChanged(update_check)", "Changed"},
       {{"autoUpdate", "false"}}},
      {"local control off",
       {},
       "",
       [](SettingsController& c) { c.SetBool("localControl", false); },
       {"LocalControl(false)", "Changed"},
       {{"localControl", "false"}}},
      {"discover",
       {},
       "",
       [](SettingsController& c) { c.SetBool("discover.aiShelves", true); },
       {"DiscoverPersonalize", "Changed"},
       {{"discover.aiShelves", "true"}}},
      {"an inert choice",
       {},
       "",
       [](SettingsController& c) { c.SetChoice("proxy", "manual"); },
       {"SettingChanged(proxy)", "Changed"},
       {{"proxy", "manual"}}},
      {"an inert switch",
       {},
       "",
       [](SettingsController& c) { c.SetBool("resumeAfterSleep", false); },
       {"SettingChanged(resume_after_sleep)", "Changed"},
       {{"resumeAfterSleep", "false"}}},
      {"cover search through Prefs",
       {},
       "",
       [](SettingsController& c) { c.SetBool("coverSearch", false); },
       {"SettingChanged(cover_search)", "Changed"},
       {{"coverSearch", "false"}}},
      {"pull height",
       {},
       "",
       [](SettingsController& c) { c.SetPanelPull(312.5f); },
       {},
       {{"panelPullH", "312.5"}}},
  };
  for (const SetCase& c : cases) {
    for (auto& [k, v] : c.stored) ASSERT_TRUE(lib_->SetSetting(k, v)) << c.name;
    deviceFile_ = c.device;
    // A new controller for each case keeps values held in memory from carrying over.
    auto ctl = New();
    ctl->Load();
    (void)Calls();
    c.act(*ctl);
    EXPECT_EQ(Calls(), c.calls) << c.name;
    for (auto& [k, v] : c.want) EXPECT_EQ(StoredValue(k), v) << c.name << ": " << k;
    // Destroyed before the clean-up and before the next controller, so its destructor clears the
    // callback on the shared Prefs first and cannot remove the one the next Load installs.
    ctl.reset();
    // Lists every key the cases above store or plant. A new case that writes another key needs it
    // added here, or its value leaks into the cases after it.
    for (const char* k : {"windowMode", "dockIcon", "language", "pauseDisconnect", "analytics",
                          "autoUpdate", "localControl", "discover.aiShelves", "proxy",
                          "resumeAfterSleep", "coverSearch", "panelPullH"}) {
      (void)lib_->DeleteSetting(k);
    }
  }
  EXPECT_FALSE(underLock_);
  // No case makes a store write or login item fail, so a fault here means that some write was
  // refused unexpectedly.
  EXPECT_THAT(faults_.Take(), IsEmpty());
}

TEST_F(SettingsTest, ALoginItemThatCannotBeSetIsStoredAsTheOpposite) {
  auto ctl = New();
  ctl->Load();
  (void)Calls();
  // Set only after Load, so the failure meets the user's change and not the start.
  failLogin_ = true;
  ctl->SetBool("launchAtLogin", true);
  // There is no SettingChanged entry, because the failed branch returns before the report.
  EXPECT_THAT(Calls(), ElementsAre("OpenAtLogin(true)", "Changed"));
  EXPECT_EQ(StoredValue("launchAtLogin"), "false");
  EXPECT_FALSE(ctl->Bool("launchAtLogin"));
  EXPECT_THAT(faults_.Take(), ElementsAre("loginitem:internal"));
}

// Nothing is stored, so the defaults apply: dock icon and login item are off and get the explicit
// off calls that Load alone leaves out. The default pause choice "0" appears as a passed deadline
// and "system" as an empty language tag. The notice must come last, after every hook has been
// applied.
TEST_F(SettingsTest, ReloadSwitchesOffWhatIsOff) {
  auto ctl = New();
  ctl->Load();
  (void)Calls();
  ctl->Reload();
  EXPECT_THAT(Calls(), ElementsAre("Language()", "DownloadLogos(true)", "Analytics(false)",
                                   "LocalControl(true)", "AutoUpdate(true)", "PauseDeadline(past)",
                                   "VolumeLeveling(off)", "DockIcon(false)", "OpenAtLogin(false)",
                                   "Changed"));
}

TEST_F(SettingsTest, AFailedStoreWriteKeepsTheValueAndIsReported) {
  // Refuses every write and has nothing stored, so Load falls back to the defaults and the only
  // fault comes from the change below.
  class failing final : public SettingsStore {
   public:
    base::Result<void> SetSetting(std::string_view, std::string_view) override {
      return base::Error::New("library: database is locked");
    }
    std::map<std::string, std::string> Settings() override { return {}; }
  };
  SettingsController ctl(std::make_shared<failing>(), prefs_, {});
  ctl.Load();
  ctl.SetChoice("panelView", "list");
  // The new value stays in memory although it was not written, so the window keeps showing what
  // the user chose.
  EXPECT_EQ(ctl.Choice("panelView"), "list");
  EXPECT_THAT(faults_.Take(), ElementsAre("settings:internal"));
}

TEST_F(SettingsTest, ShortcutsThroughTheAttachedManager) {
  // A manager whose rows follow its switches; it reads a setting as it
  // answers, which would hang were it called under the controller's lock.
  class manager final : public ShortcutSwitch {
   public:
    explicit manager(std::function<void(std::string)> rec) : rec_(std::move(rec)) {}
    void SetEnabled(std::string_view action, bool on) override {
      rec_("SetEnabled(" + std::string(action) + "," + OnOff(on) + ")");
      // Only the row with the matching action changes, so the model read later shows whether the
      // right action arrived.
      for (ShortcutRow& r : rows_) {
        if (r.Action == action) r.On = on;
      }
    }
    std::vector<ShortcutRow> Rows() override {
      rec_("Rows");
      return rows_;
    }
    // The second row has a conflict and no keys, which checks that the controller passes rows on
    // as they are.
    std::vector<ShortcutRow> rows_ = {{.Action = "playPause", .Keys = "Ctrl+Alt+P", .On = true},
                                      {.Action = "showPanel", .Conflict = true}};

   private:
    std::function<void(std::string)> rec_;
  };
  auto ctl = New();
  ctl->Load();
  (void)Calls();
  // Nothing attached: nothing to switch, no notice, no rows.
  ctl->SetShortcutEnabled("playPause", false);
  // Without a manager the method returns before the change notice.
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(ctl->Model("linux", "1.0.0").Shortcuts, IsEmpty());

  auto m = std::make_shared<manager>([this](std::string c) { Rec(std::move(c)); });
  ctl->SetShortcuts(m);
  ctl->SetShortcutEnabled("playPause", false);
  SettingsModel model = ctl->Model("linux", "1.0.0");
  // Attaching leaves no entry of its own. "Rows" comes last because the manager is asked for its
  // rows only when Model is called.
  EXPECT_THAT(Calls(), ElementsAre("SetEnabled(playPause,false)", "Changed", "Rows"));
  EXPECT_THAT(model.Shortcuts,
              ElementsAre(ShortcutRow{.Action = "playPause", .Keys = "Ctrl+Alt+P", .On = false},
                          ShortcutRow{.Action = "showPanel", .Conflict = true}));
  EXPECT_EQ(model.Platform, "linux");
  EXPECT_TRUE(model.Bools.at("autoUpdate"));
  EXPECT_EQ(model.Choices.at("language"), "system");
  EXPECT_FALSE(underLock_);

  ctl->SetShortcuts(nullptr);
  // The manager itself is still alive through m, so the empty list shows that the controller has
  // let go of it.
  EXPECT_THAT(ctl->Model("linux", "1.0.0").Shortcuts, IsEmpty());
}

TEST_F(SettingsTest, TablesAndHelpers) {
  // "1" leads out of numeric order because the first entry is the default, and it must not appear
  // again between "0.9" and "1.1".
  EXPECT_THAT(speedChoices(),
              ElementsAre("1", "0.5", "0.6", "0.7", "0.8", "0.9", "1.1", "1.2", "1.3", "1.4", "1.5",
                          "1.6", "1.7", "1.8", "1.9", "2", "2.1", "2.2", "2.3", "2.4", "2.5", "2.6",
                          "2.7", "2.8", "2.9", "3"));
  EXPECT_EQ(pauseDeadline("1"), 1min);
  EXPECT_EQ(pauseDeadline("30"), 30min);
  EXPECT_EQ(pauseDeadline("60"), 60min);
  // "0", "61" and "-5" are numbers outside 1 to 60, "x" and the empty text hold no number, and
  // "5m" has text left over. All of them end in the same negative value.
  for (const char* t : {"0", "61", "-5", "x", "", "5m"}) {
    EXPECT_EQ(pauseDeadline(t), base::Duration(-1)) << t;
  }
  // Pins the interface languages and their order, so adding a locale means updating this list.
  EXPECT_THAT(settingChoices("language"), ElementsAre("system", "en", "ru", "ko", "zh-Hans"));
  EXPECT_EQ(settingEvent("hideRegion"), "hide_unavailable_in_region");
  // Analytics has no event name, which is why the controller gives that switch a branch of its own
  // when reporting.
  EXPECT_EQ(settingEvent("analytics"), "");
}

// The shell's snapshot feeds the About window as it is: the version, and
// the update status in the shell's own spelling of the states.
TEST_F(SettingsTest, TheModelFeedsTheAboutWindow) {
  // The expected texts are the English ones. The two kAvailable rows with the first flag set
  // differ only in the last flag, which takes the download label away, and the row whose first
  // flag is false shows nothing at all.
  struct row {
    UpdateStatus update;
    const char *line, *download;
  };
  const row rCases[] = {
      {{true, UpdateState::kChecking, "", false}, "Checking for updates…", ""},
      {{true, UpdateState::kAvailable, "2.0.0", false},
       "Version 2.0.0 is available.",
       "Download 2.0.0"},
      {{true, UpdateState::kAvailable, "2.0.0", true}, "Version 2.0.0 is available.", ""},
      {{true, UpdateState::kUpToDate, "1.0.0", false},
       "Sonavel is up to date (latest: 1.0.0).",
       ""},
      {{true, UpdateState::kFailed, "", false}, "Could not check for updates.", ""},
      {{false, UpdateState::kAvailable, "2.0.0", false}, "", ""},
  };
  auto ctl = New();
  ctl->Load();
  const ui::strs& en = ui::stringsFor("en");
  for (const row& r : rCases) {
    SCOPED_TRACE(r.line);
    SettingsModel m = ctl->Model("linux", "1.0.0");
    // The controller leaves this field alone, so the test fills it in the shell's place before
    // building the About model.
    m.Update = r.update;
    ui::AboutModel a = aboutModel(m);
    EXPECT_EQ(a.Version, "1.0.0");
    EXPECT_EQ(a.Update, r.update);
    EXPECT_EQ(ui::updateLine(a.Update, en), r.line);
    EXPECT_EQ(ui::updateDownloadLabel(a.Update, en), r.download);
  }
}

}  // namespace
}  // namespace sonavel::shell
