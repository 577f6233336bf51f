// The panel of the whole program on a private X server as a person and a
// screen reader use it: the message box about the missing tray answered by
// a screen reader's press, and the panel (a popup past the window manager)
// typed into after a click, with openbox managing the other windows as a
// desktop does. Screenshots go to $SONAVEL_TEST_SHOTS when it names a
// folder.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "buildinfo/buildinfo.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "desktop/cmd/sonavel/tray_host_road.h"
#include "library/partition.h"
#include "testing/xwindows.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::startup {
namespace {

using namespace road;
namespace dbus = base::dbus;

class PanelRoad : public AtspiRoad {
 protected:
  // A desktop's tray host on the session bus of `d`: a StatusNotifier
  // watcher that takes every item.
  void trayHost(Device& d) {
    auto host = FakeTrayHost::Start(d.bus());
    ASSERT_TRUE(host.has_value()) << host.error().Text();
    tray_.emplace(std::move(*host));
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

  // A favourite of the user's own on loopback, never approved, which opens
  // the panel on its My tab; its identifier.
  std::string nearFavourite(Device& d,
                            const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort()) + "/near.mp3";
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    if (!store) return "";
    auto cs = (*store)->SaveCustomStation({.Name = "Near", .InputURL = url});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    if (!cs) return "";
    EXPECT_TRUE((*store)->AddFavorite(cs->ID, {.Name = "Near"}).has_value());
    for (const auto& [k, v] : settings) EXPECT_TRUE((*store)->SetSetting(k, v).has_value()) << k;
    EXPECT_TRUE((*store)->Close().has_value());
    return cs->ID;
  }

  // Whether `panel` is on the screen and holds the keyboard: its frame
  // says it is active and the X focus is on its window. Waits for both.
  void waitPanelHolds(Device& d, const std::string& panel, const std::string& after) {
    if (HasFailure()) return;
    const auto active = [](const json& n) {
      return n.value("role", "") == "frame" && hasState(n, "active") &&
             FindIn(n, [](const json& m) { return m.value("id", "") == "q"; }) != nullptr;
    };
    waitFor(d, active, "the panel holding the keyboard after " + after);
    bool shown = false, focused = false;
    std::string focus;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         !(shown && focused) && std::chrono::steady_clock::now() < giveUp;) {
      auto all = ::sonavel::testing::XdoSearch(
          x_->Display(), {"--onlyvisible", "--pid", std::to_string(d.prog->Pid())}, kLimit);
      shown = all && std::find(all->begin(), all->end(), panel) != all->end();
      auto f = xdo({"getwindowfocus"});
      focus = f && f->exitCode == 0 ? f->out : std::string();
      focused = focus == panel + "\n";
      if (!(shown && focused)) std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    EXPECT_TRUE(shown) << "the panel is not on the screen after " << after;
    EXPECT_TRUE(focused) << "the X focus is on " << focus << " after " << after
                         << ", not on the panel " << panel;
  }

  // Alt+F4 to the window of `d` titled `title`: the window manager's close.
  // On a loaded machine openbox now and then lets the press go by to the
  // focused window itself (which then reads a plain F4 with Alt held, and
  // nothing closes), and takes the next press as its close: a window still
  // there a while after the press is given the keys again, a few times. A
  // program that did not close on the window manager's request keeps its
  // window through all of them.
  void closeByWindowManager(Device& d, const std::string& title) {
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit))
        << "no window " << title << "; " << visibleWindows(d);
    const auto gone = [&](std::chrono::milliseconds limit) {
      return ::sonavel::testing::WaitForWindowCount(
          x_->Display(), title, [](int n) { return n == 0; }, limit);
    };
    bool closed = false;
    for (int press = 0; press < 3 && !closed; ++press) {
      ASSERT_NO_FATAL_FAILURE(keys(Win{&d, title}, {"alt+F4"}));
      closed = gone(press < 2 ? std::chrono::milliseconds(15s) : kLimit);
    }
    EXPECT_TRUE(closed) << title << " still on the screen after Alt+F4; " << visibleWindows(d);
  }

  std::optional<FakeTrayHost> tray_;
};

TEST_F(PanelRoad, TheTrayMessageBoxAnswersAScreenReadersPress) {
  answerTrayBox_ = false;
  Device d{.name = "box"};
  ASSERT_NO_FATAL_FAILURE(start(d, false));
  json ok = waitFor(
      d, [](const json& n) { return named(n, "OK") && n.value("role", "") == "push button"; },
      "the box's OK button");
  ASSERT_FALSE(ok.is_null());
  // What a screen reader reads of the box says why in words, not in the
  // session bus's own error.
  json box = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "alert" && named(n, "Sonavel cannot show its tray icon");
      },
      "the box as an alert");
  ASSERT_FALSE(box.is_null());
  const json* detail =
      FindIn(box, [](const json& n) { return n.value("id", "") == "msgbox-detail"; });
  ASSERT_NE(detail, nullptr) << box.dump(1);
  EXPECT_TRUE(detail->value("text", "").ends_with("\n\nReason: tray: no system tray"))
      << detail->dump(1);
  EXPECT_EQ(FindIn(box,
                   [](const json& n) {
                     for (const char* k : {"name", "description", "text"}) {
                       if (n.value(k, "").find("org.freedesktop") != std::string::npos) return true;
                     }
                     return false;
                   }),
            nullptr)
      << box.dump(1);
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
  // The popup made room for the question: it is off the screen, and the
  // program's one window on it is the question's.
  bool away = false;
  std::string question;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !away && std::chrono::steady_clock::now() < giveUp;) {
    auto shown = ::sonavel::testing::XdoSearch(
        x_->Display(), {"--onlyvisible", "--pid", std::to_string(d.prog->Pid())}, kLimit);
    away = shown && std::find(shown->begin(), shown->end(), panel) == shown->end();
    if (away && !shown->empty()) question = shown->front();
  }
  EXPECT_TRUE(away) << "the popup over the question";
  ASSERT_FALSE(question.empty()) << "the question's window";
  shot("asked-question");
  // What the server does with both windows from the answer on, in its
  // order: looked at afterwards, both orders end alike.
  using Seen = ::sonavel::testing::XNotices;
  auto seen = Seen::Start(x_->Display(), {panel, question});
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  ASSERT_NO_FATAL_FAILURE(press(d, "Cancel"));
  waitGone(d, "Cancel");
  // The popup is back with the keyboard while the question is still on
  // the screen. Were the question gone first, the window manager would
  // give the keyboard to a window of its own choice once the popup had
  // taken it, and the popup would close on that.
  const auto left = [&] {
    const int hidden = (*seen)->IndexOf(Seen::Kind::Hidden, question);
    return hidden >= 0 ? hidden : (*seen)->IndexOf(Seen::Kind::Destroyed, question);
  };
  EXPECT_TRUE((*seen)->WaitFor(
      [&](const auto&) {
        return left() >= 0 && (*seen)->IndexOf(Seen::Kind::Shown, panel) >= 0 &&
               (*seen)->IndexOf(Seen::Kind::KeyboardIn, panel) >= 0;
      },
      kLimit))
      << "the question never left, or the popup never came back with the keyboard: "
      << (*seen)->Text();
  const int gone = left(), mapped = (*seen)->IndexOf(Seen::Kind::Shown, panel),
            keyboard = (*seen)->IndexOf(Seen::Kind::KeyboardIn, panel);
  EXPECT_TRUE(gone >= 0 && mapped >= 0 && mapped < gone && keyboard >= 0 && keyboard < gone)
      << "the question left the screen before the popup (" << panel << ") was back with the "
      << "keyboard; the server's order: " << (*seen)->Text();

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

// The question before a station of the local network plays speaks the
// language the panel shows, whether it comes from the locale or from the
// settings' language.
struct Spoken {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;       // beside the program's
  std::vector<std::pair<std::string, std::string>> settings;  // in the library
  friend void PrintTo(const Spoken& l, std::ostream* os) { *os << l.name; }
};

class PanelLanguageRoad : public PanelRoad, public ::testing::WithParamInterface<Spoken> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }
};

TEST_P(PanelLanguageRoad, TheLocalNetworkQuestionSpeaksThePanelsLanguage) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "question-" + GetParam().name};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  const std::string id = nearFavourite(d, GetParam().settings);
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(launch(d));
  // The panel in Russian before the click: the tab of the favourites.
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) {
                     return n.value("id", "") == "tab:fav" && n.value("name", "").find("Моё") == 0;
                   },
                   "the My tab in Russian")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "row:" + id));
  json cancel = waitFor(
      d, [](const json& n) { return named(n, "Отмена") && n.value("role", "") == "push button"; },
      "the question's Cancel button in Russian",
      [](const json& t) {
        const json* b =
            FindIn(t, [](const json& n) { return n.value("id", "") == "msgbox-button:0"; });
        return b ? "its first button: " + b->value("name", "") : std::string("no question");
      });
  ASSERT_FALSE(cancel.is_null());
  EXPECT_FALSE(waitText(d, "Включить станцию из локальной сети?").is_null());
  EXPECT_FALSE(waitFor(
                   d,
                   [](const json& n) {
                     return named(n, "Включить") && n.value("role", "") == "push button";
                   },
                   "the question's Play button in Russian")
                   .is_null());
  shot("question-" + GetParam().name);
  ASSERT_NO_FATAL_FAILURE(press(d, "Отмена"));
  waitGone(d, "Отмена");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(
    Russian, PanelLanguageRoad,
    ::testing::Values(Spoken{"locale", {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}}, {}},
                      Spoken{"setting", {}, {{"language", "ru"}}}),
    [](const ::testing::TestParamInfo<Spoken>& i) { return i.param.name; });

// At a scale of 1.25 on a 1366 × 768 screen the panel's first height (620)
// is taller than the screen: the panel is as tall as the work area and lies
// inside it, beside the tray and, without one, in the middle.
class PanelSmallScreenRoad : public PanelRoad, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PanelRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_.reset();
    auto x = framework::testkit::Xvfb::Start({.width = 1366, .height = 768});
    ASSERT_TRUE(x.has_value()) << x.error().Text();
    x_.emplace(std::move(*x));
  }
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    env.push_back({"SONAVEL_SCALE", "1.25"});
    return env;
  }
  // The numbers after `key` in `text` ("Position: 906,31 (screen: 0)").
  static std::vector<int> numbersAfter(const std::string& text, const std::string& key) {
    std::vector<int> out;
    size_t at = text.find(key);
    if (at == std::string::npos) return out;
    std::string rest = text.substr(at + key.size());
    rest = rest.substr(0, rest.find('\n'));
    for (size_t i = 0; i < rest.size();) {
      if (std::isdigit(static_cast<unsigned char>(rest[i]))) {
        size_t used = 0;
        out.push_back(std::stoi(rest.substr(i), &used));
        i += used;
      } else {
        ++i;
      }
    }
    return out;
  }
};

TEST_P(PanelSmallScreenRoad, ThePanelStaysInsideTheWorkArea) {
  const bool tray = GetParam();
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = tray ? "small-tray" : "small-notray"};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  if (tray) {
    ASSERT_NO_FATAL_FAILURE(trayHost(d));
  }
  ASSERT_NO_FATAL_FAILURE(launch(d));
  if (!tray) {
    ASSERT_NO_FATAL_FAILURE(press(d, "OK"));
    waitGone(d, "OK");
  }
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) { return n.value("id", "") == "q" && n.contains("extents"); },
                   "the search field")
                   .is_null());
  auto area = ::sonavel::testing::RunProgram(
      {.argv = {"xprop", "-root", "_NET_WORKAREA"}, .env = {{"DISPLAY", x_->Display()}}}, kLimit);
  ASSERT_TRUE(area.has_value() && area->exitCode == 0);
  const std::vector<int> wa = numbersAfter(area->out, "=");
  ASSERT_GE(wa.size(), 4u) << area->out;
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  // The panel settles at its place and height after its first frames.
  std::string g;
  bool inside = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !inside && std::chrono::steady_clock::now() < giveUp;) {
    g = geometry(panel);
    const std::vector<int> at = numbersAfter(g, "Position:"), size = numbersAfter(g, "Geometry:");
    inside = at.size() >= 2 && size.size() >= 2 && at[0] >= wa[0] && at[1] >= wa[1] &&
             at[0] + size[0] <= wa[0] + wa[2] && at[1] + size[1] <= wa[1] + wa[3];
    if (!inside) std::this_thread::sleep_for(50ms);  // polling, not a bound
  }
  shot(d.name);
  EXPECT_TRUE(inside) << "the panel at\n" << g << "outside the work area " << area->out;
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Trays, PanelSmallScreenRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "BesideTheTray" : "WithoutTray";
                         });

// The panel's texts in each language, at a text scale where the My tab's
// chips no longer fit across: the chips that do not fit scroll into view,
// so the last one ("Files") is shown whole and chosen; the My tab's tooltip
// stays inside the panel (its text wraps inside the box: the toolkit's
// overlay test).
struct Scaled {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string tab;  // the My tab's name
  friend void PrintTo(const Scaled& s, std::ostream* os) { *os << s.name; }
};

class PanelFitRoad : public PanelRoad, public ::testing::WithParamInterface<Scaled> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }
};

// Whether the extents `in` hold the extents `e` whole.
bool holds(const json& in, const json& e) {
  const int x = in.value("x", 0), y = in.value("y", 0);
  return e.value("x", 0) >= x && e.value("y", 0) >= y &&
         e.value("x", 0) + e.value("width", 0) <= x + in.value("width", 0) &&
         e.value("y", 0) + e.value("height", 0) <= y + in.value("height", 0);
}

TEST_P(PanelFitRoad, TheMyTabsChipsAndTooltipStayInsideThePanel) {
  Device d{.name = "fit-" + GetParam().name};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  // A music server of the local network named (nothing answers there): the
  // Library chip joins All, Radio, Podcasts and Files.
  const std::string server = "https://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort());
  ASSERT_FALSE(nearFavourite(d, {{"lan.server", server}}).empty());
  ASSERT_NO_FATAL_FAILURE(launch(d));
  const auto byID = [](std::string id) {
    return [id](const json& n) { return n.value("id", "") == id && n.contains("extents"); };
  };
  const json frame = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "frame" && n.contains("extents") &&
               FindIn(n, [](const json& m) { return m.value("id", "") == "q"; }) != nullptr;
      },
      "the panel");
  ASSERT_FALSE(frame.is_null());
  const json& panel = frame["extents"];
  const json strip = waitFor(d, byID("myseg"), "the chips of the My tab");
  ASSERT_FALSE(strip.is_null());
  shot(d.name + "-chips");
  // The strip scrolls (a wheel turned sideways over it) until the last chip
  // is in view, whole.
  json files = waitFor(d, byID("myseg:files"), "the Files chip");
  ASSERT_FALSE(files.is_null());
  const json& se = strip["extents"];
  for (int turns = 0; turns < 40 && !holds(panel, files["extents"]); ++turns) {
    auto wheel = xdo({"mousemove", std::to_string(se.value("x", 0) + se.value("width", 0) / 2),
                      std::to_string(se.value("y", 0) + se.value("height", 0) / 2), "click", "7"});
    ASSERT_TRUE(wheel.has_value()) << wheel.error().Text();
    files = waitFor(d, byID("myseg:files"), "the Files chip");
    ASSERT_FALSE(files.is_null());
  }
  EXPECT_TRUE(holds(panel, files["extents"]))
      << "the Files chip at " << files["extents"].dump() << " outside the panel " << panel.dump();
  ASSERT_TRUE(clickUntil(d, "myseg:files", "selected"));
  EXPECT_FALSE(waitFor(d, byID("local:open"), "the local files screen").is_null());
  shot(d.name + "-files-chosen");

  // The pointer at rest on the My tab: its tooltip, with its text inside.
  const json tab = waitFor(d, byID("tab:fav"), "the My tab");
  ASSERT_FALSE(tab.is_null());
  EXPECT_EQ(tab.value("name", "").find(GetParam().tab), 0u) << tab.value("name", "");
  const json& te = tab["extents"];
  auto rest = xdo({"mousemove", std::to_string(te.value("x", 0) + te.value("width", 0) / 2),
                   std::to_string(te.value("y", 0) + te.value("height", 0) / 2)});
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  const json tip = waitFor(
      d, [](const json& n) { return n.value("role", "") == "tool tip" && n.contains("extents"); },
      "the My tab's tooltip");
  ASSERT_FALSE(tip.is_null());
  shot(d.name + "-tooltip");
  const json& box = tip["extents"];
  EXPECT_TRUE(holds(panel, box)) << "the tooltip at " << box.dump() << " outside the panel "
                                 << panel.dump();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PanelFitRoad,
    ::testing::Values(
        Scaled{"en", {{"SONAVEL_SCALE", "1.25"}}, "My"},
        Scaled{
            "ru", {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}, {"SONAVEL_SCALE", "1.25"}}, "Моё"},
        Scaled{
            "ru2", {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}, {"SONAVEL_SCALE", "2"}}, "Моё"}),
    [](const ::testing::TestParamInfo<Scaled>& i) { return i.param.name; });

// A station request where no mail program is set: the real xdg-open finds
// none (and no browser: BROWSER names a program that fails) and ends with
// an error. The program says so, and its offer puts the support address
// and the request's text on the clipboard.
struct Mailing {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string openMail, noProgram, copy;
  friend void PrintTo(const Mailing& m, std::ostream* os) { *os << m.name; }
};

class PanelMailRoad : public PanelRoad, public ::testing::WithParamInterface<Mailing> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    env.push_back({"BROWSER", "false"});
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }
};

TEST_P(PanelMailRoad, ARequestWithoutAMailProgramOffersItsAddressAndText) {
  if (!::sonavel::testing::RequireProgram("xdg-open")) GTEST_SKIP() << "no xdg-open";
  if (!::sonavel::testing::RequireProgram("xclip")) GTEST_SKIP() << "no xclip";
  const Mailing& m = GetParam();
  Device d{.name = "mail-" + m.name};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  ASSERT_NO_FATAL_FAILURE(launch(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opt:request"));
  ASSERT_FALSE(
      waitFor(
          d,
          [](const json& n) { return n.value("id", "") == "reqfield" && hasState(n, "focused"); },
          "the request field with the focus")
          .is_null());
  const std::string wish = "Radio Tonewave Bremen";
  type(Win{&d, "Sonavel"}, wish);
  ASSERT_FALSE(waitFor(
                   d,
                   [&](const json& n) {
                     return n.value("id", "") == "reqfield" && n.value("text", "") == wish;
                   },
                   "the request typed")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "reqsend"));
  ASSERT_NO_FATAL_FAILURE(press(d, m.openMail));
  // xdg-open ends with its error; the second box says what happened.
  ASSERT_FALSE(waitText(d, m.noProgram).is_null()) << d.prog->Stderr();
  shot(d.name + "-no-mail-program");
  ASSERT_NO_FATAL_FAILURE(press(d, m.copy));
  waitGone(d, m.copy);
  std::string copied;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       copied.find(wish) == std::string::npos && std::chrono::steady_clock::now() < giveUp;) {
    copied = clipboard();
    if (copied.find(wish) == std::string::npos) std::this_thread::sleep_for(50ms);  // polling
  }
  EXPECT_THAT(copied, ::testing::HasSubstr(std::string(buildinfo::kSupportAddress)));
  EXPECT_THAT(copied, ::testing::HasSubstr(wish));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PanelMailRoad,
    ::testing::Values(
        Mailing{"en", {}, "Open mail", "No mail program opened", "Copy address and text"},
        Mailing{"ru",
                {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                "Открыть почту",
                "Почтовая программа не открылась",
                "Скопировать адрес и текст"}),
    [](const ::testing::TestParamInfo<Mailing>& i) { return i.param.name; });

// The Discover page's Podcasts chip where the podcast directory cannot be
// reached (nothing answers at the service's address): the page says why,
// and that a feed's address in the search field opens its show, which the
// field then offers.
struct Directory {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string why, openFeed;
  friend void PrintTo(const Directory& d, std::ostream* os) { *os << d.name; }
};

class PanelDirectoryRoad : public PanelRoad, public ::testing::WithParamInterface<Directory> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }
};

TEST_P(PanelDirectoryRoad, ThePodcastsChipSaysWhyItIsEmptyAndWhatToDo) {
  const Directory& m = GetParam();
  Device d{.name = "directory-" + m.name};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  ASSERT_NO_FATAL_FAILURE(launch(d));
  ASSERT_TRUE(clickUntil(d, "disc:pods", "selected"));
  ASSERT_FALSE(waitText(d, m.why).is_null());
  shot(d.name + "-podcasts");
  // A feed's address in the search field.
  const std::string feed = "https://feeds.example.org/tone-talk.xml";
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "q"));
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) { return n.value("id", "") == "q" && hasState(n, "focused"); },
                   "the search field with the focus")
                   .is_null());
  type(Win{&d, "Sonavel"}, feed);
  EXPECT_FALSE(waitNamed(d, m.openFeed).is_null());
  shot(d.name + "-feed-pasted");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, PanelDirectoryRoad,
                         ::testing::Values(Directory{"en",
                                                     {},
                                                     "paste its feed address into the search field",
                                                     "Open podcast feed"},
                                           Directory{"ru",
                                                     {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                                                     "вставьте адрес его ленты в поле поиска",
                                                     "Открыть ленту подкаста"}),
                         [](const ::testing::TestParamInfo<Directory>& i) { return i.param.name; });

// The results' footer, in each language: where its two links fit on one
// line a "·" stands between them; where the second goes to a line of its
// own no separator opens that line.
TEST_P(PanelDirectoryRoad, TheResultsFooterOpensNoLineWithItsSeparator) {
  Device d{.name = "footer-" + GetParam().name};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  ASSERT_NO_FATAL_FAILURE(trayHost(d));
  ASSERT_NO_FATAL_FAILURE(launch(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "q"));
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) { return n.value("id", "") == "q" && hasState(n, "focused"); },
                   "the search field with the focus")
                   .is_null());
  type(Win{&d, "Sonavel"}, "Deutschlandfunk");
  // The two links as a screen reader finds them; the separator is drawn
  // text only, looked for on the screen in the few pixels before the second
  // link on its line.
  const auto link = [&](std::string id) {
    return waitFor(
        d, [&](const json& n) { return n.value("id", "") == id && n.contains("extents"); },
        "the footer's link " + id);
  };
  const json add = link("sfadd"), req = link("sfreq");
  ASSERT_FALSE(add.is_null() || req.is_null());
  shot(d.name);
  ::sonavel::testing::TempDir tmp;
  const std::string png = (tmp.Path() / "screen.png").string();
  auto took = ::sonavel::testing::RunProgram(
      {.argv = {"import", "-window", "root", png}, .env = {{"DISPLAY", x_->Display()}}}, kLimit);
  ASSERT_TRUE(took.has_value() && took->exitCode == 0);
  const json& r = req["extents"];
  const std::string before = "10x" + std::to_string(r.value("height", 0) - 8) + "+" +
                             std::to_string(r.value("x", 0) - 10) + "+" +
                             std::to_string(r.value("y", 0) + 4);
  auto darkest = ::sonavel::testing::RunProgram(
      {.argv = {"convert", png, "-crop", before, "+repage", "-colorspace", "gray", "-format",
                "%[fx:minima.intensity]", "info:"}},
      kLimit);
  ASSERT_TRUE(darkest.has_value() && darkest->exitCode == 0);
  const bool dot = std::stod(darkest->out) < 0.8;
  const bool wrapped = r.value("y", 0) > add["extents"].value("y", 0) + 4;
  EXPECT_EQ(dot, !wrapped) << "before the second link (" << before << ") the darkest is "
                           << darkest->out << "; " << add.dump() << " " << req.dump();
  EXPECT_EQ(wrapped, GetParam().name == "ru") << add.dump() << " " << req.dump();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Every window the panel opens takes the keyboard from it: the folder
// dialog of the local files, the settings, the equalizer and About. Each
// answered or closed (the dialog by Escape, the windows by the window
// manager's Alt+F4), the panel is back on the screen and holds the
// keyboard, with a tray (where the popup steps aside) and without one
// (where it steps under the window).
class PanelLendsRoad : public PanelRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(PanelLendsRoad, ThePanelIsBackAfterEveryWindowItOpened) {
  if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
  const bool tray = GetParam();
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = tray ? "lend-tray" : "lend-notray"};
  ASSERT_NO_FATAL_FAILURE(startBuses(d));
  if (tray) {
    ASSERT_NO_FATAL_FAILURE(trayHost(d));
  }
  ASSERT_FALSE(nearFavourite(d).empty());
  ASSERT_NO_FATAL_FAILURE(launch(d));
  if (!tray) {
    ASSERT_NO_FATAL_FAILURE(press(d, "OK"));
    waitGone(d, "OK");
  }
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  waitPanelHolds(d, panel, "the start");

  // The folder dialog, cancelled. The window manager's own hand-over of
  // the keyboard, as the dialog of another program goes, can come after
  // the panel took it back.
  {
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:files"));
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "local:open"));
    auto chooser = ::sonavel::testing::XdoSearch(
        x_->Display(), {"--sync", "--onlyvisible", "--class", "zenity"}, kLimit);
    ASSERT_TRUE(chooser.has_value() && !chooser->empty()) << d.prog->Stderr();
    shot(d.name + "-folder");
    auto esc =
        xdo({"windowfocus", "--sync", chooser->front(), "key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(esc.has_value()) << esc.error().Text();
    waitPanelHolds(d, panel, "the folder dialog");
    shot(d.name + "-after-folder");
  }

  // The settings, from the panel's key.
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+comma"}));
  ASSERT_NO_FATAL_FAILURE(closeByWindowManager(d, "Settings"));
  waitPanelHolds(d, panel, "the settings");
  shot(d.name + "-after-settings");

  // The equalizer and About, from the options menu (a right click on the
  // gear beside the search).
  for (const auto& [item, title] : std::vector<std::pair<std::string, std::string>>{
           {"opt:equalizer", "Equalizer"}, {"opt:about", "About Sonavel"}}) {
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
    ASSERT_NO_FATAL_FAILURE(clickOn(d, item));
    ASSERT_NO_FATAL_FAILURE(closeByWindowManager(d, title));
    waitPanelHolds(d, panel, title);
    shot(d.name + "-after-" + item.substr(4));
  }
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Trays, PanelLendsRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "WithTray" : "WithoutTray";
                         });

// At a scale of 2 on a 1366 × 768 screen the settings, equalizer and About
// windows are larger than the screen at their own sizes: each opens inside
// the work area, its title bar and its lower edge on the screen.
class PanelLargeScaleRoad : public PanelSmallScreenRoad {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelRoad::serviceEnv();
    env.push_back({"SONAVEL_SCALE", "2"});
    return env;
  }
  // Starts `d`'s program without a tray host and answers the notice that
  // says so.
  void startPastTheNotice(Device& d) {
    ASSERT_NO_FATAL_FAILURE(startBuses(d));
    ASSERT_NO_FATAL_FAILURE(launch(d));
    ASSERT_NO_FATAL_FAILURE(press(d, "OK"));
    waitGone(d, "OK");
  }
  // The work area as the window manager gives it (x, y, width, height), or
  // an xprop failure.
  std::vector<int> workArea(std::string& seen) {
    auto area = ::sonavel::testing::RunProgram(
        {.argv = {"xprop", "-root", "_NET_WORKAREA"}, .env = {{"DISPLAY", x_->Display()}}}, kLimit);
    seen = area && area->exitCode == 0 ? area->out : std::string();
    return numbersAfter(seen, "=");
  }
  // Whether the frame the window manager put around the window (its title
  // bar above, its borders) lies inside the work area `wa`: xwininfo gives
  // the window's place on the screen and its place in the frame, whose
  // borders are as wide at the right and the bottom as at the left. The
  // window manager frames and places a window after it maps, so this waits
  // for it, at most kLimit. `seen` tells what was last seen.
  bool staysInside(const std::string& id, const std::vector<int>& wa, std::string& seen) {
    const auto inside = [&] {
      auto info = ::sonavel::testing::RunProgram(
          {.argv = {"xwininfo", "-id", id, "-frame"}, .env = {{"DISPLAY", x_->Display()}}}, kLimit);
      seen = info && info->exitCode == 0 ? info->out : std::string();
      const std::vector<int> ax = numbersAfter(seen, "Absolute upper-left X:"),
                             ay = numbersAfter(seen, "Absolute upper-left Y:"),
                             rx = numbersAfter(seen, "Relative upper-left X:"),
                             ry = numbersAfter(seen, "Relative upper-left Y:"),
                             w = numbersAfter(seen, "Width:"), h = numbersAfter(seen, "Height:");
      if (wa.size() < 4 || ax.size() != 1 || ay.size() != 1 || rx.size() != 1 || ry.size() != 1 ||
          w.size() != 1 || h.size() != 1) {
        return false;
      }
      const int left = ax[0] - rx[0], top = ay[0] - ry[0];
      const int right = ax[0] + w[0] + rx[0], bottom = ay[0] + h[0] + rx[0];
      return left >= wa[0] && top >= wa[1] && right <= wa[0] + wa[2] && bottom <= wa[1] + wa[3];
    };
    bool fits = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         !fits && std::chrono::steady_clock::now() < giveUp;) {
      fits = inside();
      if (!fits) std::this_thread::sleep_for(100ms);  // polling, not a bound
    }
    return fits;
  }
};

TEST_F(PanelLargeScaleRoad, TheWindowsThePanelOpensFitTheScreen) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "large-scale"};
  ASSERT_NO_FATAL_FAILURE(startPastTheNotice(d));
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  waitPanelHolds(d, panel, "the start");
  std::string area;
  const std::vector<int> wa = workArea(area);
  ASSERT_GE(wa.size(), 4u) << area;
  const auto check = [&](const std::string& title) {
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit))
        << "no window " << title << "; " << visibleWindows(d);
    const std::string id = window(d, title);
    ASSERT_FALSE(id.empty());
    std::string seen;
    const bool fits = staysInside(id, wa, seen);
    shot(d.name + "-" + title);
    EXPECT_TRUE(fits) << title << " outside the work area " << area << ":\n" << seen;
    ASSERT_NO_FATAL_FAILURE(closeByWindowManager(d, title));
    waitPanelHolds(d, panel, title);
  };
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+comma"}));
  ASSERT_NO_FATAL_FAILURE(check("Settings"));
  for (const auto& [item, title] : std::vector<std::pair<std::string, std::string>>{
           {"opt:equalizer", "Equalizer"}, {"opt:about", "About Sonavel"}}) {
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
    ASSERT_NO_FATAL_FAILURE(clickOn(d, item));
    ASSERT_NO_FATAL_FAILURE(check(title));
  }
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The framed panel (the "window" mode) at that scale: its first height is
// taller than the work area less its window manager's title bar; the window
// and its frame lie inside the work area, its lower edge and its resize grip
// on the screen.
TEST_F(PanelLargeScaleRoad, TheFramedPanelFitsTheScreen) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "large-scale-framed"};
  std::filesystem::create_directories(d.config());
  {
    std::ofstream mode(d.config() / "window-mode");
    mode << "window\n";
    ASSERT_TRUE(mode.good());
  }
  ASSERT_NO_FATAL_FAILURE(startPastTheNotice(d));
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", 1, kLimit))
      << visibleWindows(d);
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  std::string area, seen;
  const std::vector<int> wa = workArea(area);
  ASSERT_GE(wa.size(), 4u) << area;
  const bool fits = staysInside(panel, wa, seen);
  shot(d.name);
  EXPECT_TRUE(fits) << "the framed panel outside the work area " << area << ":\n" << seen;
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// In Russian, with the line of an update check, the About window's texts run
// longer than the window fitted into the work area at that scale: its last
// note lies below the window's edge until the wheel over the window brings
// it in.
class PanelLargeScaleRussianRoad : public PanelLargeScaleRoad {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = PanelLargeScaleRoad::serviceEnv();
    env.push_back({"LANG", "ru_RU.UTF-8"});
    env.push_back({"LANGUAGE", "ru"});
    return env;
  }
};

TEST_F(PanelLargeScaleRussianRoad, TheAboutWindowScrollsToItsLastNote) {
  ui::wmDesktop desk = ui::withWindowManager(&*x_);
  if (!desk.error.empty()) GTEST_SKIP() << desk.error;
  Device d{.name = "large-scale-ru"};
  ASSERT_NO_FATAL_FAILURE(startPastTheNotice(d));
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  waitPanelHolds(d, panel, "the start");
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opt:about"));
  const std::string title = "О Sonavel";
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit))
      << "no window " << title << "; " << visibleWindows(d);
  const json win = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "frame" && n.value("name", "") == title &&
               n.contains("extents");
      },
      "the About window");
  ASSERT_FALSE(win.is_null());
  const json& box = win["extents"];
  // An update check asked for here (one that cannot reach the update site
  // fails) adds its line above the links.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "aboutcheck"));
  ASSERT_FALSE(waitFor(
                   d,
                   [](const json& n) {
                     return n.value("id", "") == "aboutupdate" && !n.value("name", "").empty();
                   },
                   "the update check's line")
                   .is_null());
  const std::string last = "Обложки: Cover Art Archive. Права остаются у правообладателей.";
  const auto note = [&] {
    return waitFor(
        d, [&](const json& n) { return n.value("name", "") == last && n.contains("extents"); },
        "the About window's last note");
  };
  json n = note();
  ASSERT_FALSE(n.is_null());
  for (int turns = 0; turns < 20 && !holds(box, n["extents"]); ++turns) {
    auto wheel =
        xdo({"mousemove", std::to_string(box.value("x", 0) + box.value("width", 0) / 2),
             std::to_string(box.value("y", 0) + box.value("height", 0) / 2), "click", "5"});
    ASSERT_TRUE(wheel.has_value()) << wheel.error().Text();
    n = note();
    ASSERT_FALSE(n.is_null());
  }
  shot(d.name + "-about");
  EXPECT_TRUE(holds(box, n["extents"]))
      << "the last note at " << n["extents"].dump() << " outside the window " << box.dump();
  ASSERT_NO_FATAL_FAILURE(closeByWindowManager(d, title));
  waitPanelHolds(d, panel, title);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup
