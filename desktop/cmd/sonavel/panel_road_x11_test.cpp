// The panel of the whole program on a private X server as a person and a
// screen reader use it: the message box about the missing tray answered by
// a screen reader's press, and the panel (a popup past the window manager)
// typed into after a click, with openbox managing the other windows as a
// desktop does. Screenshots go to $SONAVEL_TEST_SHOTS when it names a
// folder.

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dbus/connection.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "library/partition.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::startup {
namespace {

using namespace road;
namespace dbus = base::dbus;

class PanelRoad : public AtspiRoad {
 protected:
  // The buses of `d` without the program: what start() brings up first.
  void startBuses(Device& d) {
    auto a = ::sonavel::testing::AtspiStack::Start();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    d.a11y.emplace(std::move(*a));
    ::chmod(d.runtime.Path().c_str(), 0700);
  }

  // The program of `d` (its buses up) with a window manager already
  // managing the screen; start() counts windows on the root, which the
  // manager's frames hide.
  void launch(Device& d) {
    auto p = ::sonavel::testing::ChildPeer::Start(command(d), {.output = "painted"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    d.prog.emplace(std::move(*p));
    ++running_;
  }

  // A desktop's tray host on the session bus of `d`: a StatusNotifier
  // watcher that takes every item.
  void trayHost(Device& d) {
    auto host = dbus::Connection::OpenAddress(d.bus());
    ASSERT_TRUE(host.has_value()) << host.error().Text();
    host_.emplace(std::move(*host));
    auto obj = host_->AddObject("/StatusNotifierWatcher", [](const dbus::Message& m) {
      if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
      return dbus::Reply::Return();
    });
    ASSERT_TRUE(obj.has_value()) << obj.error().Text();
    watcher_ = std::move(*obj);
    auto got = host_->RequestName("org.kde.StatusNotifierWatcher", 4);
    ASSERT_TRUE(got.has_value() && *got == 1u);
  }

  // The other visible window of `d` titled like the panel: a message box.
  std::string boxBeside(Device& d, const std::string& panel) {
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--all", "--onlyvisible", "--pid", std::to_string(d.prog->Pid()), "--name", "^Sonavel$"},
        kLimit);
    if (!all) return "";
    for (const std::string& w : *all)
      if (w != panel) return w;
    return "";
  }

  std::string geometry(const std::string& id) {
    auto r = xdo({"getwindowgeometry", id});
    return r && r->exitCode == 0 ? r->out : std::string();
  }

  std::optional<dbus::Connection> host_;
  std::optional<dbus::ObjectExport> watcher_;
};

TEST_F(PanelRoad, TheTrayMessageBoxAnswersAScreenReadersPress) {
  answerTrayBox_ = false;
  Device d{.name = "box"};
  ASSERT_NO_FATAL_FAILURE(start(d, false));
  json ok = waitFor(
      d, [](const json& n) { return named(n, "OK") && n.value("role", "") == "push button"; },
      "the box's OK button");
  ASSERT_FALSE(ok.is_null());
  shot("box-asked");
  // The press alone closes the box: no key, no pointer.
  ASSERT_NO_FATAL_FAILURE(press(d, "OK"));
  waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "application" &&
               FindIn(n, [](const json& m) { return m.value("id", "") == "msgbox-button:0"; }) ==
                   nullptr;
      },
      "the box closed");
  shot("box-answered");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// With a window manager, which never gives a popup the keyboard, the panel
// takes it itself: a click in its search field and typing reach the field
// with nothing else giving the panel the focus, and a second start that
// shows it again gives it the keyboard back. The options button beside the
// search still takes its clicks.
TEST_F(PanelRoad, ThePopupPanelTakesTheKeyboardWhenClickedAndShown) {
  Device d{.name = "popup"};
  ASSERT_NO_FATAL_FAILURE(start(d, false));
  // The window manager comes after the start (it would frame the box,
  // which start() counts by the windows on the root); it takes what it
  // manages and the keyboard, which leaves the panel without it.
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  const auto panelFrame = [](bool active) {
    return [active](const json& n) {
      return n.value("role", "") == "frame" && hasState(n, "active") == active &&
             FindIn(n, [](const json& m) { return m.value("id", "") == "q"; }) != nullptr;
    };
  };
  waitFor(d, panelFrame(false), "the panel without the keyboard");
  json q = waitFor(
      d, [](const json& n) { return n.value("id", "") == "q" && n.contains("extents"); },
      "the search field");
  ASSERT_FALSE(q.is_null());
  const json& e = q["extents"];
  auto r = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The panel's window holds the keyboard before anything is typed.
  waitFor(d, panelFrame(true), "the panel holding the keyboard");
  r = xdo({"type", "--clearmodifiers", "jazz"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  json typed = waitFor(
      d, [](const json& n) { return n.value("id", "") == "q" && n.value("text", "") == "jazz"; },
      "\"jazz\" in the search field");
  EXPECT_FALSE(typed.is_null());
  shot("popup-typed");

  // The search put the header at the panel's top, beside the floating
  // close button: a click on the options button opens the settings, it
  // does not close the panel.
  json opts = waitFor(
      d, [](const json& n) { return n.value("id", "") == "opts" && n.contains("extents"); },
      "the options button");
  ASSERT_FALSE(opts.is_null());
  const json& o = opts["extents"];
  r = xdo({"mousemove", std::to_string(o.value("x", 0) + o.value("width", 0) / 2),
           std::to_string(o.value("y", 0) + o.value("height", 0) / 2), "click", "1"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  waitFor(
      d, [](const json& n) { return n.value("role", "") == "frame" && named(n, "Settings"); },
      "the settings window");
  shot("popup-options");

  // The settings window holds the keyboard now. A second start shows the
  // panel, which takes the keyboard as it shows.
  waitFor(d, panelFrame(false), "the panel without the keyboard");
  auto again = ::sonavel::testing::RunProgram(command(d), kLimit);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->exitCode, 0) << again->err;
  waitFor(d, panelFrame(true), "the panel holding the keyboard after a second start");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Without a tray the panel stays open and lies past the window manager:
// the window that takes the keyboard from it, the notice about the missing
// tray and then the settings window, is never under it.
TEST_F(PanelRoad, AWindowHoldingTheKeyboardIsNeverUnderThePanel) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "stack"};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(launch(d));
  json ok = waitFor(
      d, [](const json& n) { return named(n, "OK") && n.value("role", "") == "push button"; },
      "the notice's OK button");
  ASSERT_FALSE(ok.is_null());
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  const std::string box = boxBeside(d, panel);
  ASSERT_FALSE(box.empty()) << "the notice's window";
  EXPECT_TRUE(waitAbove(box, panel)) << "the notice under the panel";
  shot("stack-notice");
  ASSERT_NO_FATAL_FAILURE(press(d, "OK"));
  waitGone(d, "OK");

  ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+comma"}));
  json settings = waitFor(
      d, [](const json& n) { return n.value("role", "") == "frame" && named(n, "Settings"); },
      "the settings window");
  ASSERT_FALSE(settings.is_null());
  const std::string win = window(d, "Settings");
  ASSERT_FALSE(win.empty());
  EXPECT_TRUE(waitAbove(win, panel)) << "the settings window under the panel";
  shot("stack-settings");
  // A second start shows the panel again: it comes up.
  auto again = ::sonavel::testing::RunProgram(command(d), kLimit);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(waitAbove(panel, win)) << "the panel shown again under the settings";
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Without a tray the notice about it takes the keyboard as the panel first
// shows. Answered by its key, it gives the keyboard back to the panel,
// which the window manager never would (the panel lies past it): a screen
// reader hears the panel come back, and the next keys, given to nobody in
// particular, move the focus in the panel with a focus event.
TEST_F(PanelRoad, TheAnsweredNoticeGivesThePanelTheKeyboardBack) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "back"};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(launch(d));
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) {
                     return n.value("id", "") == "msgbox-button:0" && hasState(n, "focused");
                   },
                   "the notice's focused OK")
                   .is_null());
  // The listener names the program, so it starts once the program is on
  // the accessibility bus; what it must hear comes after the answer.
  auto heard = d.a11y->Listen({"--app", "sonavel", "--events", "window:activate,focus:", "--count",
                               "100000", "--timeout", "600"});
  ASSERT_TRUE(heard.has_value()) << heard.error().Text();
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  const std::string box = boxBeside(d, panel);
  ASSERT_FALSE(box.empty()) << "the notice's window";
  auto r = xdo({"windowfocus", "--sync", box, "key", "Return"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  waitGone(d, "OK");
  const auto panelFrame = [](const json& n) {
    return n.value("role", "") == "frame" && hasState(n, "active") &&
           FindIn(n, [](const json& m) { return m.value("id", "") == "q"; }) != nullptr;
  };
  ASSERT_FALSE(waitFor(d, panelFrame, "the panel holding the keyboard again").is_null());
  auto focusNow = xdo({"getwindowfocus"});
  ASSERT_TRUE(focusNow.has_value()) << focusNow.error().Text();
  EXPECT_EQ(focusNow->out, panel + "\n") << "the X focus is not on the panel";
  shot("back-panel");

  // Keys with no window named: they land where the X focus is.
  r = xdo({"key", "--clearmodifiers", "Tab"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  json first = waitFor(
      d,
      [&](const json& n) {
        return hasState(n, "focused") && !n.value("id", "").empty() &&
               !n.value("id", "").starts_with("msgbox");
      },
      "an element of the panel with the focus after Tab");
  ASSERT_FALSE(first.is_null());
  const std::string id = first.value("id", "");
  auto said = [&] { return ::sonavel::testing::AtspiStack::EventsSoFar(*heard); };
  bool activated = false, focused = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !(activated && focused) && std::chrono::steady_clock::now() < giveUp;) {
    for (const json& e : said()) {
      activated |= e.value("type", "") == "window:activate" && e.value("role", "") == "frame" &&
                   e.value("name", "") == "Sonavel";
      // Only after the panel came back: the notice's own button is said
      // before.
      focused |= activated && e.value("type", "").starts_with("focus") && e.value("id", "") == id;
    }
    if (!(activated && focused)) std::this_thread::sleep_for(50ms);  // polling, not a bound
  }
  EXPECT_TRUE(activated) << "the panel's window never said it came back\n" << heard->Stdout();
  EXPECT_TRUE(focused) << "no focus event for " << id << "\n" << heard->Stdout();
  ASSERT_NO_FATAL_FAILURE(quit(d));
  heard->Stop();
}

// With a tray the popup closes when another window takes the keyboard. The
// question before a station of the local network plays takes it: the popup
// makes room for it and, answered, is back where it was, as it was.
TEST_F(PanelRoad, ThePopupIsBackAfterTheLocalNetworkQuestion) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "asked"};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  // A favourite of the user's own on loopback, never approved.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort()) + "/near.mp3";
  std::string id;
  {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto cs = (*store)->SaveCustomStation({.Name = "Near", .InputURL = url});
    ASSERT_TRUE(cs.has_value()) << cs.error().Text();
    ASSERT_TRUE((*store)->AddFavorite(cs->ID, {.Name = "Near"}).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
    id = cs->ID;
  }
  ASSERT_NO_FATAL_FAILURE(launch(d));
  json row = waitFor(
      d, [&](const json& n) { return n.value("id", "") == "row:" + id && n.contains("extents"); },
      "the favourite's row");
  ASSERT_FALSE(row.is_null());
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  const std::string placed = geometry(panel);
  const json& e = row["extents"];
  auto r = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  json cancel = waitFor(
      d, [](const json& n) { return named(n, "Cancel") && n.value("role", "") == "push button"; },
      "the question's Cancel button");
  ASSERT_FALSE(cancel.is_null());
  EXPECT_FALSE(waitText(d, "Play a station on your local network?").is_null());
  // The popup made room for the question: it is off the screen.
  bool away = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !away && std::chrono::steady_clock::now() < giveUp;) {
    auto shown = ::sonavel::testing::XdoSearch(
        x_->Display(), {"--onlyvisible", "--pid", std::to_string(d.prog->Pid())}, kLimit);
    away = shown && std::find(shown->begin(), shown->end(), panel) == shown->end();
  }
  EXPECT_TRUE(away) << "the popup over the question";
  shot("asked-question");
  ASSERT_NO_FATAL_FAILURE(press(d, "Cancel"));
  waitGone(d, "Cancel");

  // Back where it was, on the same tab (the refused station now leads
  // its Continue shelf).
  json back = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "frame" && FindIn(n, [&](const json& m) {
                 return m.value("id", "") == "tab:fav" && hasState(m, "selected");
               });
      },
      "the panel back on its My tab");
  EXPECT_FALSE(back.is_null());
  // A hidden window keeps its accessible tree, so the tab says nothing of
  // the popup being on the screen: it is back once the server shows it
  // where it was (mapped, it may still be on its way there).
  std::string now;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       now != placed && std::chrono::steady_clock::now() < giveUp;) {
    now = geometry(window(d, "Sonavel"));
  }
  EXPECT_EQ(now, placed) << "the popup back elsewhere";
  // And it stays: a popup that lost the keyboard to the box's going would
  // close a moment after it came back. Two seconds give any late focus
  // change of the box's end time to arrive.
  std::this_thread::sleep_for(2s);
  auto shown = ::sonavel::testing::XdoSearch(
      x_->Display(), {"--onlyvisible", "--pid", std::to_string(d.prog->Pid())}, kLimit);
  ASSERT_TRUE(shown.has_value()) << shown.error().Text();
  EXPECT_NE(std::find(shown->begin(), shown->end(), panel), shown->end())
      << "the popup closed after it came back";
  auto focusNow = xdo({"getwindowfocus"});
  ASSERT_TRUE(focusNow.has_value()) << focusNow.error().Text();
  EXPECT_EQ(focusNow->out, panel + "\n") << "the popup came back without the keyboard";
  shot("asked-back");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup
