// A real window under Xvfb, driven with xdotool (click, type, key), reaches
// the same handlers as the headless test context's injected input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/app/application.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/xwindows.h"

namespace sonavel::framework::app {
namespace {

using ::sonavel::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A small form whose handlers write what they saw into a log.
struct Form {
  // The text input edits this in place. While the loop runs it belongs to the UI thread; the test
  // reads it directly only after Run has returned.
  std::string name;
  bool fav = false;
  // Compared whole with Expected, so a missing, repeated or reordered event fails the test.
  std::vector<std::string> log;
  void View(ui::Ctx& c) {
    c.Root()
        .Padding(20)
        .Gap(12)
        .Align(ui::Align::Start)
        .Background(c.Theme().background)
        .Children([&] {
          ui::El in = c.TextInput("name", name).Label("Name").Width(300).Height(30).Padding(0, 6);
          in.Background(c.Theme().surface);
          if (in.FocusGained()) log.push_back("focus name");
          if (in.Submitted()) log.push_back("submit " + name);
          // fav already holds the new state when Changed reports: the first toggle turns false
          // into true and logs "fav on".
          if (c.Checkbox("fav", fav, "Favourite").Changed()) {
            log.push_back(fav ? "fav on" : "fav off");
          }
          if (c.TextButton("save", "Save", ui::ButtonKind::Primary).Clicked())
            log.push_back("save");
          if (c.KeyPressed('l', ui::kModPrimary)) log.push_back("ctrl+l");
        });
  }
};

// Mixes UTF-8 characters of one, two and three bytes: 9 characters in 14 bytes.
const char* kTyped = "Jazz é 한글";

// The order both tests drive the form in. The driver also takes its size, 5, as the count of
// entries to wait for.
std::vector<std::string> Expected() {
  return {"focus name", std::string("submit ") + kTyped, "fav on", "save", "ctrl+l"};
}

TEST(InputTest, HeadlessInjection) {
  testkit::Harness h({.size = {400, 300}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  Form f;
  h.Build([&](ui::Ctx& c) { f.View(c); });
  h.Click("name");
  h.Type(kTyped);
  h.PressKey(ui::key::Enter);
  // Moves the focus from the name field to the checkbox, so that Space toggles it instead of
  // typing into the name.
  h.PressKey(ui::key::Tab);
  h.PressKey(ui::key::Space);
  h.Click("save");
  h.PressKey('l', ui::kModCtrl);
  EXPECT_EQ(f.log, Expected());
  EXPECT_EQ(f.name, kTyped);
}

TEST(InputTest, RealWindowUnderXvfbReachesTheSameHandlers) {
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  auto xs = testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  const testkit::Xvfb* x = *xs;
  unsetenv("SONAVEL_SCALE");
  unsetenv("GDK_SCALE");
  // At scale 1 logical and device pixels agree, so element positions can go to xdotool
  // unconverted.
  auto created = Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "inputform", .size = {400, 300}, .position = Point{50, 60}, .frameless = true});
  ASSERT_THAT(w, IsOk());
  Form f;
  std::mutex mu;
  std::map<std::string, Point> centres;  // screen positions of elements, guarded by mu
  // Lets the driver follow progress without touching f.log, which the UI thread may be growing.
  std::atomic<int> logged = 0;
  (*w)->SetView([&](ui::Ctx& c) {
    f.View(c);
    logged = int(f.log.size());
  });
  (*w)->Show();
  // Must run on the UI thread, which owns the store and the window. With the window at (50, 60),
  // an element centred at (100, 40) is recorded at (150, 100). An element not laid out yet adds no
  // entry, so the driver repeats this until both are there.
  auto locate = [&] {
    std::scoped_lock lock(mu);
    ui::Interaction& in = (*w)->Store().Extension<ui::Interaction>();
    Point at = (*w)->Position();
    for (const char* k : {"name", "save"}) {
      if (auto r = in.LastRect(k)) centres[k] = at + r->Center();
    }
  };
  std::string display = x->Display();
  base::Result<::sonavel::testing::ProgramResult> clicked, typed, keyed;
  bool mapped = false;
  // Only a broken run takes this long; a loaded machine's takes seconds.
  const auto giveUp = std::chrono::steady_clock::now() + seconds(100);
  // Quitting with 99 makes Run return and fails the check for code 0, so a stuck run cannot hang
  // the test.
  std::jthread dog([&](std::stop_token st) {
    while (!st.stop_requested() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!st.stop_requested()) a.Quit(99);
  });
  std::thread driver([&] {
    auto xdo = [&](std::vector<std::string> args) {
      return ::sonavel::testing::Xdo(display, std::move(args), seconds(20));
    };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^inputform$"}));
    Point name, save;
    while (std::chrono::steady_clock::now() < giveUp) {
      // mu is locked only after this returns: locate takes it on the UI thread, and holding it
      // while waiting would deadlock.
      base::Ignore(a.PostAndWait(locate));
      std::scoped_lock lock(mu);
      if (centres.size() == 2) {
        name = centres["name"];
        save = centres["save"];
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    auto pos = [](Point p) {
      return std::vector<std::string>{std::to_string(int(p.x)), std::to_string(int(p.y))};
    };
    auto n = pos(name), s = pos(save);
    // The click also gives the window the keyboard (the X server's focus
    // follows the pointer when no window manager runs).
    clicked = xdo({"mousemove", "--sync", n[0], n[1], "click", "1"});
    // One character at a time, each awaited in the form; the ones off the
    // keymap are on it from here on.
    mapped = ::sonavel::testing::MapCharacters(display, "é한글");
    std::string_view rest = mapped ? kTyped : "";
    std::string sent;
    while (typed && !rest.empty()) {
      // Continuation bytes start with the bits 10, so é gives 2 and 한 gives 3; each character
      // reaches xdotool unsplit.
      size_t len = 1;
      while (len < rest.size() && (uint8_t(rest[len]) & 0xC0) == 0x80) ++len;
      const std::string ch(rest.substr(0, len));
      rest.remove_prefix(len);
      sent += ch;
      typed = xdo({"type", ch});
      bool arrived = false;
      while (typed && !arrived && std::chrono::steady_clock::now() < giveUp) {
        // Compares the whole text so far on the UI thread, so the next character is sent only once
        // this one is in the field.
        base::Ignore(a.PostAndWait([&] { arrived = f.name == sent; }));
        if (!arrived) std::this_thread::sleep_for(milliseconds(10));
      }
    }
    keyed = xdo({"key", "--delay", "60", "Return", "Tab", "space"});
    base::Ignore(xdo({"mousemove", "--sync", s[0], s[1], "click", "1"}));
    base::Ignore(xdo({"key", "ctrl+l"}));
    // Quitting earlier could end the loop before the last events reach the form.
    while (logged < int(Expected().size()) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    a.Post([&] { a.Quit(0); });
  });
  int code = a.Run();
  // After the join the driver's results can be read here without a lock.
  driver.join();
  dog.request_stop();
  if (!clicked || !typed || !keyed) GTEST_SKIP() << "xdotool unavailable";
  ASSERT_TRUE(mapped) << "no spare keys for the characters off the keymap";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.log, Expected());
  EXPECT_EQ(f.name, kTyped);
}

}  // namespace
}  // namespace sonavel::framework::app
