// The keys pressed in the whole program as a screen reader hears them: a
// client that listens for keys as Orca does (synchronous, not global, so it
// hears only what the application tells the registry) is told of each press
// and release with its keysym, key code, modifiers, time and text, before
// the program acts on it; a key the client keeps for itself never reaches
// the program.

#include <string>
#include <vector>

#include "atspi_road.h"
// After the test headers, whose words Xlib's macros (None, Bool) would take.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sonavel::startup::road {
namespace {

class KeysRoad : public AtspiRoad {
 protected:
  // The program alone with its panel (the box about the missing tray
  // answered), and a key listener on its accessibility bus.
  void startListening(std::vector<std::string> consume = {}) {
    ASSERT_NO_FATAL_FAILURE(start(d_, false));
    ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
    std::vector<std::string> args = {"keys",   "--app",     "sonavel", "--count",
                                     "100000", "--timeout", "1200"};
    std::string kept;
    for (const std::string& k : consume) kept += (kept.empty() ? "" : ",") + k;
    if (!kept.empty()) args.insert(args.end(), {"--consume", kept});
    auto l = d_.a11y->Watch(std::move(args));
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    keys_.emplace(std::move(*l));
  }

  std::vector<json> heard() const { return ::sonavel::testing::AtspiStack::EventsSoFar(*keys_); }

  // Waits until the listener has heard a key `pred` accepts; that key.
  json waitHeard(const std::function<bool(const json&)>& pred, const std::string& what) {
    if (HasFailure()) return json();
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      for (const json& k : heard())
        if (pred(k)) return k;
      std::this_thread::sleep_for(50ms);  // polling the listener's output, not a bound
    }
    ADD_FAILURE() << "the listener never heard " << what << "; it heard " << json(heard()).dump(1)
                  << "\n"
                  << keys_->Stderr() << "\n"
                  << d_.prog->Stderr();
    return json();
  }
  json waitHeard(uint32_t keysym, bool pressed, const std::string& what) {
    return waitHeard(
        [&](const json& k) {
          return k.value("keysym", 0u) == keysym && k.value("pressed", !pressed) == pressed;
        },
        what);
  }

  // The search field reached by Tab from the panel's start.
  void toTheSearchField() {
    ASSERT_TRUE(tabTo(Win{&d_, "Sonavel"}, "q", 20)) << "Tab never reached the search field";
  }
  json searchField() {
    return waitFor(
        d_, [](const json& n) { return n.value("id", "") == "q"; }, "the search field");
  }

  // The X key code of `keysym` on the test's server.
  uint32_t keycodeOf(KeySym keysym) {
    Display* d = XOpenDisplay(x_->Display().c_str());
    if (!d) return 0;
    const uint32_t code = XKeysymToKeycode(d, keysym);
    XCloseDisplay(d);
    return code;
  }

  Device d_{.name = "A"};
  std::optional<::sonavel::testing::ChildPeer> keys_;
};

TEST_F(KeysRoad, AListenerHearsEveryKeyPressedInThePanelBeforeTheProgramActsOnIt) {
  ASSERT_NO_FATAL_FAILURE(startListening());
  const Win panel{&d_, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(toTheSearchField());
  json tab = waitHeard(XK_Tab, true, "Tab pressed");
  ASSERT_FALSE(tab.is_null());
  EXPECT_EQ(tab.value("text", ""), "Tab");
  EXPECT_FALSE(tab.value("is_text", true));
  EXPECT_EQ(tab.value("keycode", 0u), keycodeOf(XK_Tab));
  EXPECT_EQ(tab.value("modifiers", -1), 0);
  EXPECT_NE(tab.value("time", 0), 0);
  ASSERT_FALSE(waitHeard(XK_Tab, false, "Tab released").is_null());

  // Typed into the search field: the letters as text, the capital with
  // Shift held; the program still acts on them.
  ASSERT_NO_FATAL_FAILURE(type(panel, "jJ"));
  json j = waitHeard(XK_j, true, "j pressed");
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j.value("text", ""), "j");
  EXPECT_TRUE(j.value("is_text", false));
  EXPECT_EQ(j.value("modifiers", -1), 0);
  json capital = waitHeard(XK_J, true, "J pressed");
  ASSERT_FALSE(capital.is_null());
  EXPECT_EQ(capital.value("text", ""), "J");
  EXPECT_EQ(capital.value("modifiers", 0) & ShiftMask, ShiftMask);
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("id", "") == "q" && n.value("text", "") == "jJ" &&
                            hasState(n, "focused");
                   },
                   "\"jJ\" in the focused search field",
                   [&](const json&) { return elementByID(tree(d_), "q"); })
                   .is_null());

  // Insert, the screen reader's own modifier.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Insert"}));
  json insert = waitHeard(XK_Insert, true, "Insert pressed");
  ASSERT_FALSE(insert.is_null());
  EXPECT_EQ(insert.value("text", ""), "Insert");
  EXPECT_FALSE(insert.value("is_text", true));
  EXPECT_EQ(insert.value("keycode", 0u), keycodeOf(XK_Insert));
  ASSERT_FALSE(waitHeard(XK_Insert, false, "Insert released").is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// The listener keeps "k" for itself: typed between two letters it is heard
// but never reaches the search field, and the letters around it do.
TEST_F(KeysRoad, AKeyTheListenerConsumesNeverReachesTheProgram) {
  ASSERT_NO_FATAL_FAILURE(startListening({"k"}));
  const Win panel{&d_, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(toTheSearchField());
  ASSERT_NO_FATAL_FAILURE(type(panel, "jkl"));
  json k = waitHeard(XK_k, true, "k pressed");
  ASSERT_FALSE(k.is_null());
  EXPECT_TRUE(k.value("consumed", false));
  ASSERT_FALSE(waitHeard(XK_l, false, "l released").is_null());
  // The field has taken every key the listener let through once it holds
  // the last one.
  json q = waitFor(
      d_,
      [](const json& n) { return n.value("id", "") == "q" && n.value("text", "").ends_with("l"); },
      "the search field holding the last letter",
      [&](const json&) { return elementByID(tree(d_), "q"); });
  ASSERT_FALSE(q.is_null());
  EXPECT_EQ(q.value("text", ""), "jl");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

}  // namespace
}  // namespace sonavel::startup::road
