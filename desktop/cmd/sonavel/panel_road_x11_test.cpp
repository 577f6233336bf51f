// The panel of the whole program on a private X server as a person and a
// screen reader use it: the message box about the missing tray answered by
// a screen reader's press, and the panel (a popup past the window manager)
// typed into after a click, with openbox managing the other windows as a
// desktop does. Screenshots go to $SONAVEL_TEST_SHOTS when it names a
// folder.

#include <string>

#include "desktop/cmd/sonavel/atspi_road.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::startup {
namespace {

using namespace road;

class PanelRoad : public AtspiRoad {};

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

}  // namespace
}  // namespace sonavel::startup
