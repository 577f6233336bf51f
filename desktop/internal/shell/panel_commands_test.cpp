/*
 * Checks PanelCommands through the narrow ui interfaces it is cast to, so a call travels the same
 * way as one from a view. The PanelCommandsParts fixture joins a real library database, an App, a
 * Shell and the content parts, and its tests make a change, flush the shell's write queue, then
 * read the library or model. The later tests build the object with few parts or none, and replace
 * the shell's hooks with lambdas that record what reached them. Those hooks stand where a browser,
 * mail program or login item would be, so the checks compare recorded values.
 */
#include "shell/panel_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/adapters.h"
#include "base/files/files.h"
#include "library/store.h"
#include "shell/content/favorites.h"
#include "shell/content/history.h"
#include "shell/content_bridges.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The panel's capabilities, asked for as the views ask (a cast of the one
// command object), reach the parts start-up made over a real library store.
class PanelCommandsParts : public ::testing::Test {
 protected:
  // The order matters: the App needs lib_ behind it, the Shell is built on the App, and
  // shell_->Store must be set before the settings controller and the search history, which are
  // both handed that pointer. The command object comes last because it takes the finished parts.
  void SetUp() override {
    // The opened store is turned into a shared one because the App's library, the shell's store
    // and the tests' direct checks all use the same database.
    library::Opened opened = library::Open(dir_ / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    player_ = std::make_shared<testfakes::FakePlayer>();
    app_ = app::App::New({testfakes::St("st_1", "One"), testfakes::St("st_2", "Two")}, player_);
    app_->SetLibrary(std::make_shared<app::StoreLibrary>(lib_));
    shell_ = New(*app_, {WithClock(clock_)});
    shell_->AttachUI(ui_.Make());
    shell_->Store = NewLibraryStore(lib_);
    shell_->Settings =
        std::make_shared<SettingsController>(shell_->Store, nullptr, SettingsHooks{});
    shell_->Settings->Load();
    cb_ = std::make_shared<contentBridges>(
        *shell_, *app_, contentBridgesConfig{.stateDir = dir_ / "state", .clock = &clock_});
    // The lambda holds its own shared pointer, so the bridges live as long as the hook that calls
    // them.
    shell_->SetEnrich([cb = cb_](app::Model& m) { cb->enrich->enrich(m); });
    history_ = std::make_shared<searchHistory>(searchHistoryConfig{
        .store = shell_->Store, .writes = &shell_->writes(), .app = app_.get()});
    cmds_ = std::make_unique<PanelCommands>(
        *shell_,
        PanelCommandParts{.app = app_.get(),
                          .favs = cb_->favs,
                          .customs = cb_->customs,
                          .local = cb_->local,
                          .history = history_,
                          .openSettings = [this](const std::string& s) { opened_.push_back(s); }});
  }
  // Taken down in reverse of the build: cmds_ was given *shell_, and shell_ was given *app_, so
  // each user goes before what it uses.
  void TearDown() override {
    cmds_.reset();
    shell_.reset();
    app_->Quit();
  }
  // Hands out the base pointer, so that a test has to reach a capability through ui::ask, which
  // yields null for an interface the object does not implement.
  ui::Commands* cmd() { return cmds_.get(); }

  testfakes::Faults faults_;
  // Members are destroyed in reverse order of declaration, so the directory outlives lib_, whose
  // database file lies in it.
  testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<testfakes::FakePlayer> player_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  testfakes::TestUI ui_;
  std::shared_ptr<contentBridges> cb_;
  std::shared_ptr<searchHistory> history_;
  std::unique_ptr<PanelCommands> cmds_;
  std::vector<std::string> opened_;
};

TEST_F(PanelCommandsParts, FavouriteRenameRemoveAndUndoReachTheLibrary) {
  cmd()->ToggleFavorite("st_1");
  // Library changes pass through the shell's write queue; without the flush the next line could
  // read the state from before the toggle.
  shell_->writes().Flush();
  ASSERT_TRUE(app_->Model().IsFavorite("st_1"));

  auto* renamer = ui::ask<ui::favoriteRenamer>(cmd());
  ASSERT_NE(renamer, nullptr);
  renamer->RenameFavorite("st_1", "Morning");
  shell_->writes().Flush();
  EXPECT_EQ(shell_->Model().FavoriteNames["st_1"].Name, "Morning");

  ui::ask<ui::favoriteRemover>(cmd())->RemoveFavorite("st_1");
  shell_->writes().Flush();
  EXPECT_FALSE(app_->Model().IsFavorite("st_1"));
  ui::ask<ui::favoriteRestorer>(cmd())->UndoRemoveFavorite("st_1");
  shell_->writes().Flush();
  EXPECT_TRUE(app_->Model().IsFavorite("st_1"));
  // The name given before the removal applies again after the undo, rather than the station's own
  // "One".
  EXPECT_EQ(shell_->Model().FavoriteNames["st_1"].Name, "Morning");
}

TEST_F(PanelCommandsParts, CustomStationFormAddsAndEditsThroughTheCommandObject) {
  auto* adder = ui::ask<ui::stationAdder>(cmd());
  ASSERT_NE(adder, nullptr);
  // The form's result tests false on success and true when there is a refusal to show, hence
  // EXPECT_FALSE for a good address and EXPECT_TRUE for a bad one.
  EXPECT_FALSE(adder->AddStation("https://radio.example/live", "Example FM", "", true));
  auto recs = lib_->CustomStations();
  ASSERT_EQ(recs.size(), 1u);
  // A copy, because recs is assigned anew after the edit and a reference into it would dangle.
  const std::string id = recs[0].ID;
  EXPECT_EQ(recs[0].Name, "Example FM");

  // The form's refusal comes back to the form; nothing is stored.
  EXPECT_TRUE(adder->AddStation("not an address", "Bad", "", true));
  auto* editor = ui::ask<ui::stationEditorOpts>(cmd());
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->EditStationWith(id, "https://radio.example/live2", "Example Two", "", {}));
  recs = lib_->CustomStations();
  // Still one record: the refused address added none, and the edit changed the existing station
  // instead of adding a second.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Name, "Example Two");
  EXPECT_EQ(recs[0].InputURL, "https://radio.example/live2");
}

TEST_F(PanelCommandsParts, SearchHistoryClearAndUndo) {
  cmd()->RecordSearch("jazz");
  cmd()->RecordSearch("rock");
  shell_->writes().Flush();
  // Newest first: "rock" was recorded after "jazz".
  ASSERT_THAT(lib_->History(), ElementsAre("rock", "jazz"));
  auto* h = ui::ask<ui::historyEditor>(cmd());
  ASSERT_NE(h, nullptr);
  h->ClearSearches();
  shell_->writes().Flush();
  EXPECT_THAT(lib_->History(), IsEmpty());
  // The argument is empty, so the two searches that return, in their old order, come from what was
  // kept at the clear and not from the caller.
  ui::ask<ui::historyRestorer>(cmd())->RestoreSearches({});
  shell_->writes().Flush();
  EXPECT_THAT(lib_->History(), ElementsAre("rock", "jazz"));
}

TEST_F(PanelCommandsParts, WindowsOpenThroughTheDesktopHooks) {
  ui::ask<ui::settingsOpener>(cmd())->OpenSettings("library");
  EXPECT_THAT(opened_, ElementsAre("library"));
  // No visualizer opener made: the control reads as unavailable.
  EXPECT_FALSE(ui::ask<ui::visualizerOpener>(cmd())->VisualizerAvailable());
  // Escape with nothing to clear leaves the panel where it is: the shell
  // offers no way for the panel to close itself.
  EXPECT_EQ(ui::ask<ui::panelCloser>(cmd()), nullptr);
}

// Without the parts (the skin engine's and tests' smaller objects) every
// capability is a harmless no-op, and the form reports that nothing was
// stored instead of claiming success.
TEST(PanelCommandsBare, MissingPartsDoNothingAndTheFormSaysSo) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("a", "Alpha")}, player);
  auto sh = New(*a, {});
  PanelCommands cmds(*sh);
  ui::Commands* c = &cmds;
  // True here is the form's refusal, the same sense as in the tests with parts.
  EXPECT_TRUE(ui::ask<ui::stationAdder>(c)->AddStation("https://x.example/", "X", "", true));
  ui::ask<ui::favoriteRenamer>(c)->RenameFavorite("a", "A");
  ui::ask<ui::historyEditor>(c)->ClearSearches();
  ui::ask<ui::streamChecker>(c)->CheckStreamURL("https://x.example/");
  ui::ask<ui::settingsOpener>(c)->OpenSettings("general");
  ui::ask<ui::genRetrier>(c)->RetryAt(1);
  EXPECT_FALSE(ui::ask<ui::visualizerOpener>(c)->VisualizerAvailable());
  sh.reset();
  a->Quit();
}

TEST(PanelCommandsWelcomeTest, ConsentLoginItemAndPrivacyLink) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("a", "Alpha")}, player);
  auto sh = New(*a, {});
  std::vector<bool> login;
  bool refuse = false;
  SettingsHooks hooks;
  // The value is logged before the refusal is decided, so login also holds attempts that failed.
  // refuse is captured by reference, which lets the test switch it between calls.
  hooks.OpenAtLogin = [&](bool on) -> base::Result<void> {
    login.push_back(on);
    if (refuse) return base::Errorf("login item refused");
    return {};
  };
  sh->Settings = std::make_shared<SettingsController>(nullptr, nullptr, hooks);
  sh->Settings->Load();
  std::vector<std::string> opened;
  sh->openURL = [&](const std::string& u) { opened.push_back(u); };
  PanelCommands cmds(*sh);
  ui::Commands* panelSide = &cmds;

  auto* consent = dynamic_cast<ui::consenter*>(panelSide);
  ASSERT_NE(consent, nullptr);
  consent->SetAnalyticsConsent(true);
  EXPECT_TRUE(sh->Settings->Bool("analytics"));
  // Answering the question also marks it as asked, apart from which answer was given.
  EXPECT_TRUE(sh->Settings->Bool("consentAsked"));
  consent->SetAnalyticsConsent(false);
  EXPECT_FALSE(sh->Settings->Bool("analytics"));

  auto* setter = dynamic_cast<ui::boolSetter*>(panelSide);
  ASSERT_NE(setter, nullptr);
  setter->SetBool("launchAtLogin", true);
  EXPECT_TRUE(sh->Settings->Bool("launchAtLogin"));
  refuse = true;
  setter->SetBool("launchAtLogin", false);
  EXPECT_TRUE(sh->Settings->Bool("launchAtLogin")) << "a refused login item keeps the old value";
  // Both attempts reached the hook: true was accepted and stored, false was logged and then
  // refused, which is why the setting still reads true.
  EXPECT_THAT(login, ::testing::ElementsAre(true, false));
  setter->SetBool("noSuchSwitch", true);
  EXPECT_FALSE(sh->Settings->Bool("noSuchSwitch"));

  // Without a podcast bridge the directory requests do nothing.
  auto* directory = dynamic_cast<ui::podDiscoverer*>(panelSide);
  ASSERT_NE(directory, nullptr);
  directory->LoadPodcastCategories();
  directory->LoadPodcastTrending("de", 0);

  auto* links = dynamic_cast<ui::linkOpener*>(panelSide);
  ASSERT_NE(links, nullptr);
  links->OpenAboutLink("privacy");
  links->OpenAboutLink("nonsense");
  // Two links were asked for and one opened: an unknown name reaches no hook.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("/privacy/")) << opened[0];
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The mails of the error sheet and the options menu: asked first, opened
// through their mailto address only when confirmed; a station the list does
// not hold is named by its id.
TEST(PanelCommandsMail, ConfirmedMailsOpenDeclinedOnesDoNot) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("st_1", "Jazz FM")}, player);
  auto sh = New(*a, {});
  // Fixes the language, since the dialog texts are compared in English below.
  sh->locale = [] { return std::string("en"); };
  sh->Version = "1.2.3";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked, opened;
  // Plays the user's answer: it declines when the detail holds "decline me", so the station
  // request's text must reach the detail for the refusal to happen.
  sh->confirmMail = [&](const std::string& message, const std::string& detail,
                        const std::string& yes, const std::string& no) {
    std::scoped_lock lock(mu);
    asked.push_back(message + "|" + yes + "|" + no);
    cv.notify_all();
    return detail.find("decline me") == std::string::npos;
  };
  sh->openMail = [&](const std::string& address) {
    std::scoped_lock lock(mu);
    opened.push_back(address);
    cv.notify_all();
    return true;
  };
  PanelCommands cmds(*sh);
  ui::Commands* c = &cmds;

  ui::ask<ui::requester>(c)->RequestStation("decline me");
  {
    std::unique_lock lock(mu);
    // Waits on asked, not opened, because a declined mail never gets to openMail. It also settles
    // the order, so asked[0] belongs to the request.
    cv.wait(lock, [&] { return asked.size() == 1; });
  }
  ui::ask<ui::problemReporter>(c)->ReportProblem("st_9", "timeout");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened.size() == 1; });
  }
  EXPECT_EQ(asked[0], "Send this report?|Open mail|Cancel");
  ASSERT_EQ(opened.size(), 1u) << "the declined request opened nothing";
  EXPECT_TRUE(opened[0].starts_with("mailto:")) << opened[0];
  EXPECT_NE(opened[0].find("st_9"), std::string::npos) << opened[0];
  EXPECT_EQ(opened[0].find(' '), std::string::npos) << "spaces are encoded";

  ui::ask<ui::appProblemReporter>(c)->ReportAppProblem();
  {
    std::unique_lock lock(mu);
    // The wait is itself the check: the test goes on only once a second address has been opened.
    cv.wait(lock, [&] { return opened.size() == 2; });
  }
  // The shell was declared before the mutex, condition variable and lists that its hooks capture,
  // so left alone it would outlive them.
  sh.reset();
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The error sheet's "Other stream" and "Change address" over the real App:
// the station's addresses cycle in catalog order, duplicates and empty
// entries left out; a station with nothing else to offer plays nothing.
TEST(PanelCommandsStreams, OtherStreamCyclesTheAppsAddressesChangeAddressOnlyRecords) {
  testfakes::Faults faults;
  catalog::Station multi = testfakes::St("st_m", "Multi");
  multi.StreamURL = "http://radio.example/a";
  // Five entries make a cycle of three: a, b and c. The empty one is dropped and the second b
  // counts once.
  multi.Streams = {{.URL = "http://radio.example/a"},
                   {.URL = "http://radio.example/b"},
                   {.URL = ""},
                   {.URL = "http://radio.example/b"},
                   {.URL = "http://radio.example/c"}};
  catalog::Station same = testfakes::St("st_s", "Same");
  same.Streams = {{.URL = same.StreamURL}};
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({multi, same, testfakes::St("st_1", "One")}, player);
  auto sh = New(*a, {});
  PanelCommands cmds(*sh, {.app = a.get()});
  ui::Commands* c = &cmds;

  auto* picker = ui::ask<ui::streamPicker>(c);
  ASSERT_NE(picker, nullptr);
  for (int i = 0; i < 4; ++i) picker->OtherStream("st_m");
  // The cycle starts from the primary address a, so the first call plays b, then c, then wraps to
  // a, and the fourth plays b again.
  EXPECT_THAT(player->URLs(), ElementsAre("http://radio.example/b", "http://radio.example/c",
                                          "http://radio.example/a", "http://radio.example/b"));
  EXPECT_EQ(a->Model().Playback.StationID, "st_m");
  // Select plays the primary address and keeps the cycle where it was.
  cmds.Select("st_1");
  picker->OtherStream("st_m");
  // The four calls stopped at b, so c is next; a cycle begun anew would have given b.
  EXPECT_EQ(player->URLs().back(), "http://radio.example/c");

  const size_t before = player->Calls().size();
  picker->OtherStream("st_s");     // its alternatives repeat the primary
  picker->OtherStream("st_1");     // one address
  picker->OtherStream("missing");  // not in the list
  EXPECT_EQ(player->Calls().size(), before);
  // No fault has been reported up to here, so the one awaited below comes from ChangeAddress.
  EXPECT_THAT(faults.Take(), IsEmpty());

  auto* changer = ui::ask<ui::addressChanger>(c);
  ASSERT_NE(changer, nullptr);
  changer->ChangeAddress("st_m");
  EXPECT_THAT(faults.TakeWhen(1), ElementsAre("changeaddress:internal"));
  // The request leaves its mark as a fault entry alone: the player gets no call and the station
  // keeps its address.
  EXPECT_EQ(player->Calls().size(), before);
  EXPECT_EQ(a->FullStation("st_m")->StreamURL, "http://radio.example/a");

  // Without the App the sheet's action is a no-op.
  PanelCommands bare(*sh);
  ui::ask<ui::streamPicker>(static_cast<ui::Commands*>(&bare))->OtherStream("st_m");
  EXPECT_EQ(player->Calls().size(), before);
  sh.reset();
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
