/*
 * Drives plugin windows through a rig that joins them to the scripted host, fake window handles
 * and one scripted video engine. A test registers a run, publishes documents into the host's data
 * store, calls the windows, and then reads the logs of handle calls, notices, delivered actions,
 * faults and keep-awake holds. The logs keep growing, so a test clears one when earlier entries
 * would blur the step it checks. Tray entries, plugin page panels and route rectangles are checked
 * as free functions, without going through the windows object.
 */
#include "shell/plugins/ext_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/plugins/ext_windows_testhost.h"
#include "testing/matchers.h"
#include "ui/plugin_test_fakes.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;

const Principal kP{"key-a", "org.example.tv"};

// Writes into a log it does not own, so the vector must outlive the handle. A handle logs the
// calls it gets and changes no other state.
struct fakeWindow final : extWindowHandle {
  std::vector<std::string>* log;
  explicit fakeWindow(std::vector<std::string>* l) : log(l) {}
  void Close() override { log->push_back("close"); }
  void Focus() override { log->push_back("focus"); }
  void Hide() override { log->push_back("hide"); }
  void Invalidate() override { log->push_back("invalidate"); }
  void SetFullScreen(bool on) override { log->push_back(on ? "full" : "windowed"); }
  void Show() override { log->push_back("show"); }
};
// Shares the main window's log, with a "pip " prefix. One list therefore shows the order between
// the two handles, as in "pip close" before "close".
struct fakePiP final : extPiPHandle {
  std::vector<std::string>* log;
  explicit fakePiP(std::vector<std::string>* l) : log(l) {}
  void Close() override { log->push_back("pip close"); }
  void Focus() override { log->push_back("pip focus"); }
  void Invalidate() override { log->push_back("pip invalidate"); }
  // The casts drop fractions, so tests move by whole numbers: 3 and -2 give "pip move 3,-2".
  void MoveBy(float dx, float dy) override {
    log->push_back("pip move " + std::to_string(static_cast<int>(dx)) + "," +
                   std::to_string(static_cast<int>(dy)));
  }
  void Show() override { log->push_back("pip show"); }
};

// The callbacks capture this and write into the rig's members. The windows are declared last and
// so destroyed first, while the host, logs and engine state still exist for anything they call on
// the way out.
struct rig {
  scriptedHost host;
  std::vector<std::string> log;  // window handle calls
  std::vector<std::string> faults;
  std::vector<std::string> awake;  // "take", "release"
  // Shared with the engines handed to the windows, so a test can change the player's state after a
  // video is opened and can read it after the window is gone.
  std::shared_ptr<ui::scripted> engine = std::make_shared<ui::scripted>();
  int windowsMade = 0;
  std::unique_ptr<extWindows> wins;

  // Passing false leaves the picture-in-picture factory empty.
  explicit rig(bool pip = true) {
    wins = std::make_unique<extWindows>(
        host,
        extWindowsConfig{
            .NewWindow = [this](extWin&) -> std::unique_ptr<extWindowHandle> {
              ++windowsMade;
              return std::make_unique<fakeWindow>(&log);
            },
            .OpenVideo =
                [this](const std::string&) -> base::Result<std::unique_ptr<ui::VideoEngine>> {
              // A new engine object wraps the same scripted state, so flags set before a video is
              // opened, such as ready or failed, also hold for the next engine.
              return std::make_unique<ui::fakeEngine>(engine);
            },
            .Fault = [this](std::string_view op, const base::Error&) { faults.emplace_back(op); },
            .NewPiP = pip ? std::function<std::unique_ptr<extPiPHandle>(extWin&)>(
                                [this](extWin&) { return std::make_unique<fakePiP>(&log); })
                          : nullptr,
            .KeepAwake = [this](std::string_view reason) -> std::function<void()> {
              EXPECT_EQ(reason, "Sonavel is playing a video");
              awake.push_back("take");
              // The returned function gives the hold back. Logging both ends in one list shows a
              // double take or a lost release as a break in the take, release pattern.
              return [this] { awake.push_back("release"); };
            }});
  }
  // Sets up the three things a window draws on: the run, the window declaration with its view
  // order, and the view types in the store. The order of views is what the model must follow; the
  // map of types carries no order of its own.
  void run(const std::string& pkg, std::vector<std::string> views,
           std::map<std::string, std::string> types) {
    Principal p{"key", pkg};
    host.runs[pkg] = p;
    host.decls[pkg] = ExtWindow{pkg, "Label " + pkg, "Title " + pkg, std::move(views)};
    // With no types the package still has a window, but the store is told of no views. A test can
    // declare them later, while the window is open.
    if (!types.empty()) {
      EXPECT_THAT(host.ui.declare(p, types), IsOk());
    }
  }
  // Goes to the store and does not tell the windows. The package needs an entry in the host's runs
  // first, since at() throws without one.
  void publish(const std::string& pkg, const std::string& id, uint64_t rev,
               const std::string& doc) {
    EXPECT_THAT(host.ui.Publish(host.runs.at(pkg), id, rev, doc), IsOk()) << id;
  }
};

// The id is pasted in unescaped, so it must be plain text without quotes or backslashes.
std::string rows(std::string_view id) {
  return R"({"rows":[{"id":")" + std::string(id) + R"(","title":"Row"}]})";
}
// Tests grant this origin and the mp4 type through setMedia before they publish the document.
const char* kVideo = R"({"url":"https://media.example.org/a.mp4","title":"Clip","paused":false})";

// Takes away one condition at a time: no run, then a run with no declaration, then a declared
// package in quarantine. The window is made once none of these stands in the way.
TEST(ExtWindows, OpenNeedsARunningPackageWithAWindow) {
  rig r;
  r.wins->Open("org.example.tv");
  EXPECT_EQ(r.windowsMade, 0);
  r.host.runs["org.example.tv"] = kP;  // runs, declares no window
  r.wins->Open("org.example.tv");
  EXPECT_EQ(r.windowsMade, 0);
  EXPECT_FALSE(r.wins->IsOpen("org.example.tv"));
  r.host.decls["org.example.tv"] = {"org.example.tv", "TV", "TV Guide", {"list"}};
  // Quarantine makes PackageOn false while the run and the declaration stay in place, so this step
  // tests that check apart from the two before it.
  r.host.quarantined.insert("org.example.tv");
  r.wins->Open("org.example.tv");
  EXPECT_EQ(r.windowsMade, 0);
  r.host.quarantined.clear();

  r.wins->Open("org.example.tv");
  EXPECT_EQ(r.windowsMade, 1);
  EXPECT_THAT(r.log, ElementsAre("show", "focus", "invalidate"));
  EXPECT_EQ(r.wins->Model("org.example.tv").Title, "TV Guide");
  // Again: no second window, the open notice again, raised again.
  r.wins->Open("org.example.tv");
  EXPECT_EQ(r.windowsMade, 1);
  // Two notices for two successful opens also shows that the three refused attempts posted
  // nothing.
  EXPECT_THAT(r.host.posted, ElementsAre("org.example.tv open", "org.example.tv open"));
  EXPECT_THAT(r.faults, IsEmpty());
}

// Views are published in the order third, first, and "second" is never published. The model must
// hold first and third: the declared order, with the unpublished view left out and no gap.
TEST(ExtWindows, ModelFollowsTheDeclarationOrder) {
  rig r;
  r.run("p", {"first", "second", "third"},
        {{"first", "list.rows/1"}, {"second", "list.rows/1"}, {"third", "list.rows/1"}});
  r.publish("p", "third", 1, rows("c"));
  r.publish("p", "first", 1, rows("a"));
  r.wins->Open("p");
  ui::PluginWindowModel m = r.wins->Model("p");
  ASSERT_EQ(m.Views.size(), 2u);
  EXPECT_EQ(m.Views[0].ID, "first");
  EXPECT_EQ(m.Views[1].ID, "third");
  EXPECT_EQ(m.Views[0].Rows[0].ID, "a");
  EXPECT_FALSE(m.FullScreen);

  // Two views of the package with one id: the later one in the host's list.
  ExtView dup{.Package = "p", .ID = "first", .Type = "list.rows/1", .Revision = 9};
  dup.Rows.push_back({"z", "Later", "", "", false});
  // The host appends extra views after the store's own, so the list holds row "a" first and row
  // "z" second for the same id, and "z" must win.
  r.host.extraViews.push_back(dup);
  r.wins->Reconcile();
  EXPECT_EQ(r.wins->Model("p").Views[0].Rows[0].ID, "z");
}

TEST(ExtWindows, ReconcileClosesStoppedPackages) {
  rig r;
  r.run("a", {"l"}, {{"l", "list.rows/1"}});
  r.run("b", {"l"}, {{"l", "list.rows/1"}});
  r.wins->Open("a");
  r.wins->Open("b");
  r.host.runs.erase("a");          // stopped: the closed notice finds no run
  r.host.quarantined.insert("b");  // quarantined: the host still has the run
  // Set after both windows are open, so their open notices succeed and the faults below come from
  // closing.
  r.host.postError = "busy";
  r.log.clear();
  r.wins->Reconcile();
  EXPECT_FALSE(r.wins->IsOpen("a"));
  EXPECT_FALSE(r.wins->IsOpen("b"));
  EXPECT_THAT(r.log, ElementsAre("close", "close"));
  // "dependency_unavailable" for a, "busy" for b.
  EXPECT_THAT(r.faults, ElementsAre("pluginwindow"));
}

TEST(ExtWindows, ActionsReachThePluginAndStaleOnesAreSilent) {
  rig r;
  r.run("p", {"list"}, {{"list", "list.rows/1"}});
  r.publish("p", "list", 1, rows("r1"));
  r.wins->Open("p");
  // A copy taken before the republish, so it keeps revision 1 and can later play the part of a
  // click on an outdated view.
  const ui::PluginView v = r.wins->Model("p").Views[0];
  r.wins->PluginViewAction("p", "list", v.Epoch, v.Revision, "r1", "press", {});
  ASSERT_EQ(r.host.actions.size(), 1u);
  EXPECT_EQ(r.host.actions[0],
            R"({"kind":"ui.action","id":"list","revision":"1","target":"r1","action":"press"})");
  // The plugin republishes; a click on the view as it was is stale: silent.
  r.publish("p", "list", 2, rows("r1"));
  r.wins->PluginViewAction("p", "list", v.Epoch, v.Revision, "r1", "press", {});
  EXPECT_EQ(r.host.actions.size(), 1u);
  EXPECT_THAT(r.faults, IsEmpty());
  // A refused action is a fault; the window stays.
  r.wins->PluginViewAction("p", "list", v.Epoch, 2, "nope", "press", {});
  EXPECT_THAT(r.faults, ElementsAre("pluginview"));
  EXPECT_TRUE(r.wins->IsOpen("p"));
}

// Progress reports are held to a looser rule than events and rate changes: of these codes, just
// "busy" makes a fault for progress, while events and rate fault on everything here but
// "stale_context".
TEST(ExtWindows, ReportCodesThatStaySilent) {
  struct tc {
    const char* code;
    bool eventFault, progressFault;
  };
  for (const tc& c : std::vector<tc>{{"stale_context", false, false},
                                     {"busy", true, true},
                                     {"invalid_output", true, false},
                                     {"cancelled", true, false},
                                     {"dependency_unavailable", true, false}}) {
    SCOPED_TRACE(c.code);
    rig r;
    // The host returns this refusal before it looks up the run, so no package has to be set up and
    // the epoch and revision do not matter.
    r.host.actionError = c.code;
    r.wins->PluginVideoEvent("p", "v", 1, 1, "playing");
    EXPECT_EQ(r.faults.size(), c.eventFault ? 1u : 0u);
    r.faults.clear();
    r.wins->PluginVideoProgress("p", "v", 1, 1, 10, 20);
    EXPECT_EQ(r.faults.size(), c.progressFault ? 1u : 0u);
    r.faults.clear();
    r.wins->PluginVideoRate("p", "v", 1, 1, 1.5);
    EXPECT_EQ(r.faults.size(), c.eventFault ? 1u : 0u);
  }
}

TEST(ExtWindows, VideoReportsCarryTheirValues) {
  rig r;
  r.run("p", {"v"}, {{"v", "video.player/1"}});
  r.host.ui.setMedia(r.host.runs.at("p"), {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "v", 1, kVideo);
  r.wins->Open("p");
  const uint64_t ep = r.wins->Model("p").Views[0].Epoch;
  r.wins->PluginVideoRate("p", "v", ep, 1, 1.25);
  r.wins->PluginVideoProgress("p", "v", ep, 1, 10, 20);
  // Two reports are sent by hand but three actions arrive. The leading "playing" is the window's
  // own report for the video it opened. A rate travels as a bare number, progress as an object
  // with position and duration.
  EXPECT_THAT(
      r.host.actions,
      ElementsAre(
          R"({"kind":"ui.action","id":"v","revision":"1","target":"v","action":"playing"})",
          R"({"kind":"ui.action","id":"v","revision":"1","target":"v","action":"rate","value":1.25})",
          R"({"kind":"ui.action","id":"v","revision":"1","target":"v","action":"progress","value":{"position":10,"duration":20}})"));
}

// The player's own threads say its state may have changed: the window
// reports and redraws only what changed since the last pass, with no frame
// drawn in between.
TEST(ExtWindows, APlayersChangeReachesThePluginWithoutAFrame) {
  rig r;
  r.run("p", {"v"}, {{"v", "video.player/1"}});
  r.host.ui.setMedia(r.host.runs.at("p"), {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "v", 1, kVideo);
  // Set before Open, so the engine starts out still loading.
  r.engine->ready = false;
  r.wins->Open("p");
  r.engine->playing = false;  // asked to play, still loading
  r.host.actions.clear();
  r.log.clear();
  // Returns the action names delivered since the last call and empties the list, so each check
  // sees just its own step.
  auto heard = [&] {
    std::vector<std::string> out;
    for (const std::string& a : r.host.actions) {
      auto at = a.find(R"("action":")");
      // The searched text is 10 characters long, so the name starts at at + 10. For
      // "action":"ended" with at = 0, the closing quote is at 15 and 15 - 10 - 0 = 5 characters
      // are taken.
      out.push_back(a.substr(at + 10, a.find('"', at + 10) - at - 10));
    }
    r.host.actions.clear();
    return out;
  };
  r.wins->videoChanged();  // first pass: the state as it stands
  r.log.clear();
  heard();
  r.wins->videoChanged();  // nothing new
  EXPECT_THAT(r.log, IsEmpty());
  r.engine->ready = true;  // loaded, not yet playing
  // Becoming ready redraws the window but sends the plugin no action; the next check would
  // otherwise hear more than "playing".
  r.wins->videoChanged();
  EXPECT_THAT(r.log, ElementsAre("invalidate"));
  r.engine->playing = true;
  r.wins->videoChanged();
  EXPECT_THAT(heard(), ElementsAre("playing"));
  r.engine->playing = false;
  r.engine->ended = true;
  r.wins->videoChanged();
  // A second pass over the same ended state must add neither an action nor a redraw. Stopping and
  // ending together count as "ended", with no "paused" beside it.
  r.wins->videoChanged();
  EXPECT_THAT(heard(), ElementsAre("ended"));
  // One redraw for each real change: ready, playing, ended.
  EXPECT_THAT(r.log, ElementsAre("invalidate", "invalidate", "invalidate"));
  r.engine->failed = true;
  // The toggle meets the failed player before the next pass does. The failure must still reach the
  // plugin, and once.
  r.wins->ToggleVideoPiP("p");
  r.log.clear();
  r.wins->videoChanged();
  EXPECT_THAT(heard(), ElementsAre("failed"));
  EXPECT_THAT(r.faults, IsEmpty());
}

// The hold is kept while the window is full screen and the video plays. Either condition ending
// releases it, whether through a player event, the window manager or closing the window.
TEST(ExtWindows, KeepAwakeWhileAFullScreenVideoPlays) {
  rig r;
  r.run("p", {"v"}, {});
  r.wins->Open("p");
  extWin* w = r.wins->window("p");
  ASSERT_NE(w, nullptr);
  // Toggling full screen twice while nothing plays never takes one.
  r.wins->ToggleFullScreen("p");
  r.wins->ToggleFullScreen("p");
  EXPECT_THAT(r.awake, IsEmpty());

  // An engine that plays (opened through the window's controller).
  r.host.decls["p"].Views = {"v"};
  ASSERT_THAT(r.host.ui.declare(r.host.runs.at("p"), {{"v", "video.player/1"}}), IsOk());
  r.host.ui.setMedia(r.host.runs.at("p"), {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "v", 1, kVideo);
  // The window was opened before the video existed, so this pass is what opens the player.
  r.wins->Reconcile();
  ASSERT_TRUE(w->Video().State().Open);
  r.engine->playing = true;
  r.wins->ToggleFullScreen("p");
  EXPECT_THAT(r.awake, ElementsAre("take"));
  r.engine->playing = false;
  // Changing the engine's flag calls nothing by itself; the event is what makes the window look
  // again and release.
  r.wins->PluginVideoEvent("p", "v", 1, 1, "paused");
  EXPECT_THAT(r.awake, ElementsAre("take", "release"));
  r.engine->playing = true;
  r.wins->PluginVideoEvent("p", "v", 1, 1, "playing");
  EXPECT_THAT(r.awake, ElementsAre("take", "release", "take"));
  w->fullScreenChanged(false);  // the window manager took it out of full screen
  EXPECT_THAT(r.awake, ElementsAre("take", "release", "take", "release"));
  w->fullScreenChanged(true);
  // Closing while full screen and playing must release the last hold, or the machine would be kept
  // awake with no window left.
  r.wins->close("p");
  EXPECT_THAT(r.awake, ElementsAre("take", "release", "take", "release", "take", "release"));
}

// Ten items go in, mostly in reverse, and eight entries come out. Sorting comes before the cut, so
// Label 8 and Label 9 are the ones dropped, whatever the input order.
TEST(ExtWindows, NineWindowsEightTrayEntries) {
  rig r;
  std::vector<ExtWindow> items;
  for (int i = 9; i >= 1; --i) {
    items.push_back({"pkg" + std::to_string(i), "Label " + std::to_string(i), "", {}});
  }
  items.push_back({"aaa", "Label 5", "", {}});  // same label: ordered by package
  std::vector<std::string> opened;
  std::vector<menuEntry> e =
      windowMenuEntries(items, [&](const std::string& pkg) { opened.push_back(pkg); });
  ASSERT_EQ(e.size(), 8u);
  std::vector<std::string> labels;
  for (const menuEntry& m : e) labels.push_back(m.Label);
  EXPECT_THAT(labels,
              ElementsAre("Label 1\u2026", "Label 2\u2026", "Label 3\u2026", "Label 4\u2026",
                          "Label 5\u2026", "Label 5\u2026", "Label 6\u2026", "Label 7\u2026"));
  // Labels 1 to 4 take indexes 0 to 3, so the two entries named Label 5 are at 4 and 5, with "aaa"
  // ahead of "pkg5". Clicking shows which package each one opens, which the equal labels cannot.
  e[4].Click();
  e[5].Click();
  EXPECT_THAT(opened, ElementsAre("aaa", "pkg5"));
  EXPECT_FALSE(e[0].Checked || e[0].Disabled || !e[0].Sub.empty() || !e[0].Accel.empty());
}

TEST(ExtWindows, ClosingSendsTheClosedNoticeAndClosesPiP) {
  rig r;
  r.run("p", {"v"}, {{"v", "video.player/1"}});
  r.host.ui.setMedia(r.host.runs.at("p"), {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "v", 1, kVideo);
  r.wins->Open("p");
  r.wins->ToggleVideoPiP("p");
  ASSERT_TRUE(r.wins->VideoPiPActive("p"));
  r.log.clear();
  r.wins->close("p");
  // The picture-in-picture window goes first, then the main window.
  EXPECT_THAT(r.log, ElementsAre("pip close", "close"));
  EXPECT_EQ(r.host.posted.back(), "p closed");
  EXPECT_TRUE(r.engine->closed);
}

TEST(ExtWindows, PictureInPictureRules) {
  rig r;
  r.run("p", {"a", "v"}, {{"a", "list.rows/1"}, {"v", "video.player/1"}});
  r.host.ui.setMedia(r.host.runs.at("p"), {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "a", 1, rows("x"));
  r.wins->Open("p");
  // No video view: nothing.
  r.wins->ToggleVideoPiP("p");
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  r.publish("p", "v", 1, kVideo);
  r.wins->Reconcile();
  // A failed engine: nothing; then the plugin publishes a working address.
  r.engine->failed = true;
  r.wins->ToggleVideoPiP("p");
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  // Cleared before the new address is published, because the next engine shares this state and
  // would otherwise start out failed.
  r.engine->failed = false;
  r.publish("p", "v", 2,
            R"({"url":"https://media.example.org/b.mp4","title":"Clip","paused":false})");
  r.wins->Reconcile();
  // Full screen prevents entering.
  r.wins->ToggleFullScreen("p");
  r.wins->ToggleVideoPiP("p");
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  r.wins->ToggleFullScreen("p");
  // Toggle twice: open, then close; the main window redraws both times.
  r.log.clear();
  r.wins->ToggleVideoPiP("p");
  EXPECT_TRUE(r.wins->VideoPiPActive("p"));
  r.wins->MoveVideoPiP("p", 3, -2);
  r.wins->ToggleVideoPiP("p");
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  // A move touches just the small window; opening and closing it also redraw the main one.
  EXPECT_THAT(r.log, ElementsAre("pip show", "pip focus", "invalidate", "pip move 3,-2",
                                 "pip close", "invalidate"));
  // Reconcile keeps a healthy one; the video gone closes it.
  r.wins->ToggleVideoPiP("p");
  r.log.clear();
  r.wins->Reconcile();
  EXPECT_THAT(r.log, ElementsAre("pip invalidate", "invalidate"));
}

TEST(ExtWindows, PictureInPictureClosesWithItsVideoAndByItself) {
  rig r;
  r.run("p", {"v"}, {{"v", "video.player/1"}});
  const Principal p = r.host.runs.at("p");
  r.host.ui.setMedia(p, {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("p", "v", 1, kVideo);
  r.wins->Open("p");
  r.wins->ToggleVideoPiP("p");
  // The plugin's run restarts without its video view: the next reconcile closes it.
  r.host.ui.reset(p);
  r.log.clear();
  r.wins->Reconcile();
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  // The first redraw belongs to closing the small window, the second to the reconcile pass.
  EXPECT_THAT(r.log, ElementsAre("pip close", "invalidate", "invalidate"));

  // The desktop closes it: cleared, the main window redraws, no second close.
  r.publish("p", "v", 1, kVideo);
  r.wins->Reconcile();
  r.wins->ToggleVideoPiP("p");
  extWin* w = r.wins->window("p");
  r.log.clear();
  // Reports a window that is already gone, so calling Close on its handle again would be wrong;
  // the log must show no "pip close".
  r.wins->pipClosed(*w, w->pip());
  EXPECT_FALSE(r.wins->VideoPiPActive("p"));
  EXPECT_THAT(r.log, ElementsAre("invalidate"));
  // With no small window open a move does nothing, not even a redraw, so the log stays as it was.
  r.wins->MoveVideoPiP("p", 5, 5);
  EXPECT_THAT(r.log, ElementsAre("invalidate"));
}

// With no picker set up, asking for the menu is quietly ignored: no redraw and no fault.
TEST(ExtWindows, AirPlayWithoutAPicker) {
  rig r;
  r.run("p", {"v"}, {});
  r.wins->Open("p");
  r.log.clear();
  EXPECT_FALSE(r.wins->AirPlayAvailable("p"));
  r.wins->ShowAirPlayMenu("p", {1, 2, 3, 4});
  EXPECT_THAT(r.log, IsEmpty());
  EXPECT_THAT(r.faults, IsEmpty());
}

// Two kinds of view are left out of the page: those of a package that declares its own window, and
// video views. Of the three published, one list remains.
TEST(ExtWindows, PluginsPagePanels) {
  rig r;
  r.run("withwin", {"l"}, {{"l", "list.rows/1"}});
  // Registered by hand rather than through run(), which would also declare a window and so take
  // the package off the page.
  r.host.runs["panel"] = {"key", "panel"};
  ASSERT_THAT(
      r.host.ui.declare(r.host.runs["panel"], {{"l", "list.rows/1"}, {"v", "video.player/1"}}),
      IsOk());
  r.host.ui.setMedia(r.host.runs["panel"], {true, {{"https://media.example.org", {"mp4"}}}});
  r.publish("withwin", "l", 1, rows("a"));
  r.publish("panel", "l", 1, rows("b"));
  r.publish("panel", "v", 1, kVideo);
  std::vector<ui::PluginView> v = pluginViews(&r.host);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Package, "panel");
  EXPECT_EQ(v[0].ID, "l");
  EXPECT_THAT(pluginViews(nullptr), IsEmpty());

  int redraws = 0;
  pluginViewAction(&r.host, "panel", "l", v[0].Epoch, v[0].Revision, "b", "press", {},
                   [&] { ++redraws; });
  EXPECT_EQ(redraws, 1);
  ASSERT_EQ(r.host.actions.size(), 1u);
  r.publish("panel", "l", 2, rows("b"));
  // Still carries revision 1 while the store holds 2. The redraw callback runs even though nothing
  // is delivered, so the page can show the newer view.
  pluginViewAction(&r.host, "panel", "l", v[0].Epoch, v[0].Revision, "b", "press", {},
                   [&] { ++redraws; });
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(r.host.actions.size(), 1u);  // stale: not delivered, no fault
}

// A size of zero or below, or a coordinate that is infinite or not a number, gives the empty
// rectangle as a whole, not one with single fields corrected.
TEST(ExtWindows, RouteRects) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(routeRectOf(10, 20, 0, 30), RouteRect{});
  EXPECT_EQ(routeRectOf(inf, 20, 5, 30), RouteRect{});
  EXPECT_EQ(routeRectOf(1, nan, 5, 30), RouteRect{});
  EXPECT_EQ(routeRectOf(1, 2, 5, -1), RouteRect{});
  // 1.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(routeRectOf(1.5f, 2, 5, 30), (RouteRect{1.5, 2, 5, 30}));
}

}  // namespace
}  // namespace sonavel::shell
