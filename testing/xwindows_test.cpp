// The X clients' helpers on a real X server while another client keeps
// making and destroying windows: every search, tree walk and wait answers.
#include "testing/xwindows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace sonavel::testing {
namespace {

namespace testkit = framework::testkit;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kXlibBadWindow =
    "X Error of failed request:  BadWindow (invalid Window parameter)\n"
    "  Major opcode of failed request:  3 (X_GetWindowAttributes)\n"
    "  Resource id in failed request:  0x209a26\n";

TEST(WindowWentAway, ReadsTheXErrorThatEndedTheClient) {
  struct {
    const char* name;
    int exitCode;
    std::string err;
    bool gone;
  } cases[] = {
      {"Xlib, BadWindow", 1, kXlibBadWindow, true},
      {"Xlib, BadDrawable", 1,
       "X Error of failed request:  BadDrawable (invalid Pixmap or Window parameter)\n", true},
      {"Xlib, BadMatch", 1, "X Error of failed request:  BadMatch (invalid parameter attributes)\n",
       true},
      {"XCB, Bad Window", 1,
       "X Error: 3: Bad Window: 0x20c2de\n  Request Major code: 15\n"
       "xwininfo: error: Can't query window tree.\n",
       true},
      {"XCB, Bad Drawable", 1, "X Error: 9: Bad Drawable: 0x20c2de\n", true},
      {"another X error", 1,
       "X Error of failed request:  BadAccess (attempt to access private resource denied)\n",
       false},
      {"the word outside an X error", 1, "xdotool: BadWindow is not a window name\n", false},
      {"an X error, then an answer", 0, kXlibBadWindow, false},
      {"nothing found", 1, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowWentAway({.exitCode = c.exitCode, .err = c.err}), c.gone) << c.name;
  }
}

// Each run of the client appends a line to "runs": how often it ran.
TEST(RunXClient, RunsAgainOnlyWhileAWindowWentAwayAndAtMostSoOften) {
  TempDir dir;
  const std::string gone = std::string("printf '") + kXlibBadWindow + "' >&2; exit 1";
  struct {
    const char* name;
    std::string script;
    int runs, exitCode;
    std::string out;
  } cases[] = {
      {"a window went away every time", gone, kXClientAttempts, 1, ""},
      {"once, then answered",
       "if [ $(wc -l < runs) -ge 2 ]; then echo 4194305; exit 0; fi; "
       "echo 'X Error: 3: Bad Window: 0x400001' >&2; exit 1",
       2, 0, "4194305\n"},
      {"another failure", "echo 'Unknown command: serach' >&2; exit 1", 1, 1, ""},
      {"answered", "echo 4194305", 1, 0, "4194305\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "runs");
    auto r =
        RunXClient({.argv = {"sh", "-c", "echo run >> runs; " + c.script}, .workDir = dir.Path()});
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(r->exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    std::ifstream runs(dir / "runs");
    int n = 0;
    for (std::string line; std::getline(runs, line);) ++n;
    EXPECT_EQ(n, c.runs) << c.name;
  }
}

class XWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("xwininfo");
    auto x = testkit::Xvfb::Start({.width = 640, .height = 480});
    if (!x) GTEST_SKIP() << x.error().Text();
    x_.emplace(std::move(*x));
    d_ = XOpenDisplay(display().c_str());
    ASSERT_NE(d_, nullptr);
    steady_ = window("Steady", 100);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  const std::string& display() const { return x_->Display(); }
  // A mapped top-level window of this test's connection.
  Window window(const char* name, unsigned height, Window parent = 0) {
    Window w = XCreateSimpleWindow(d_, parent ? parent : DefaultRootWindow(d_), 10, 10, 200, height,
                                   0, 0, 0);
    if (name) XStoreName(d_, w, name);
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // The id a window had before it was destroyed.
  Window goneWindow() {
    Window w = window("Gone", 10);
    XDestroyWindow(d_, w);
    XSync(d_, False);
    return w;
  }

  std::optional<testkit::Xvfb> x_;
  Display* d_ = nullptr;
  Window steady_ = 0;
};

// Another client making, naming, mapping and destroying a window as fast as
// the server answers, until it goes away.
class Churn {
 public:
  explicit Churn(std::string display)
      : thread_([this, display = std::move(display)](std::stop_token st) { run(display, st); }) {}

 private:
  void run(const std::string& display, const std::stop_token& st) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    while (!st.stop_requested()) {
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
      XStoreName(d, w, "Churn");
      XMapWindow(d, w);
      XSync(d, False);
      XDestroyWindow(d, w);
      XSync(d, False);
    }
    XCloseDisplay(d);
  }
  std::jthread thread_;
};

TEST_F(XWindows, SearchesAndWalksAnswerWhileAnotherClientReplacesWindows) {
  const std::string steady = std::to_string(steady_);
  Churn churn(display());
  // The other client's windows do go away under a plain search (else this
  // test would prove nothing); the limit ends a broken run only.
  bool met = false;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!met && std::chrono::steady_clock::now() < giveUp) {
    auto plain = RunProgram({.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Steady$"},
                             .env = {{"DISPLAY", display()}}});
    ASSERT_THAT(plain, IsOk());
    met = WindowWentAway(*plain);
  }
  ASSERT_TRUE(met) << "no search met a window going away";

  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(XdoSearch(display(), {"--onlyvisible", "--name", "^Steady$"}),
                IsOkAndHolds(ElementsAre(steady)))
        << "search " << i;
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(XdoSearchTallest(display(), {"--onlyvisible", "--name", "^(Steady|Churn)$"}),
                IsOkAndHolds(steady))
        << "search " << i;
  }
  for (int i = 0; i < 20; ++i) {
    auto tree =
        RunXClient({.argv = {"xwininfo", "-root", "-tree"}, .env = {{"DISPLAY", display()}}});
    ASSERT_THAT(tree, IsOk());
    ASSERT_EQ(tree->exitCode, 0) << "walk " << i << ": " << tree->err;
    EXPECT_THAT(tree->out, HasSubstr("\"Steady\""));
  }
  // Our own walk skips the windows that go away (Xlib's default handler
  // would end this process).
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(WaitForWindows(display(), "Steady", 1)) << i;
}

// Each change is made only after a count that could not have seen it, so a
// wait that did not wake on the server's notice would wait out its limit.
TEST_F(XWindows, AWaitWakesOnARenameAMapAndAnUnmapAnywhereInTheTree) {
  // A window manager's frame around an unnamed window, and a second one.
  const Window frame = window(nullptr, 120), inner = window("Before", 100, frame);
  Window second = 0;
  std::vector<int> seen;
  EXPECT_TRUE(WaitForWindowCount(display(), "Pair", [&](int n) {
    seen.push_back(n);
    if (seen.size() == 1) {
      XStoreName(d_, inner, "Pair");
      XSync(d_, False);
    } else if (n == 1 && second == 0) {
      second = window("Pair", 50);
    }
    return n == 2;
  }));
  EXPECT_EQ(seen.front(), 0);
  ASSERT_NE(second, Window(0));
  seen.clear();
  EXPECT_TRUE(WaitForWindowCount(display(), "Pair", [&](int n) {
    seen.push_back(n);
    if (seen.size() == 1) {
      XUnmapWindow(d_, frame);  // its child is no longer viewable
      XDestroyWindow(d_, second);
      XSync(d_, False);
    }
    return n == 0;
  }));
  EXPECT_EQ(seen.front(), 2);
}

TEST_F(XWindows, XdoOnWindowLooksTheWindowUpAgainWhenItWasReplaced) {
  const std::string gone = std::to_string(goneWindow()), steady = std::to_string(steady_);
  auto name = [](const std::string& id) { return std::vector<std::string>{"getwindowname", id}; };
  int looks = 0;
  auto r = XdoOnWindow(
      display(), [&] { return ++looks == 1 ? gone : steady; }, name);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out, "Steady\n");
  EXPECT_EQ(looks, 2);
  EXPECT_THAT(XdoOnWindow(
                  display(), [] { return std::string(); }, name),
              ErrorHasText(HasSubstr("no window for xdotool getwindowname ?")));
}

TEST_F(XWindows, TheTallestWindowSkipsOneThatWentAway) {
  const std::string tall = std::to_string(window("Tall", 300));
  EXPECT_EQ(TallestWindow(display(), {std::to_string(goneWindow()), std::to_string(steady_), tall}),
            tall);
  EXPECT_EQ(TallestWindow(display(), {std::to_string(goneWindow())}), "");
}

// Two clients' requests about two windows, told in the order the server
// did them; a window gone before the watch starts is not watched.
TEST_F(XWindows, NoticesKeepTheServersOrderOfTwoClientsRequests) {
  const Window a = window("A", 100), b = window("B", 100);
  XUnmapWindow(d_, b);
  XSync(d_, False);
  const std::string ia = std::to_string(a), ib = std::to_string(b);
  auto seen = XNotices::Start(display(), {ia, ib, std::to_string(goneWindow())});
  ASSERT_THAT(seen, IsOk());
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_NE(other, nullptr);
  XMapWindow(other, b);
  XSync(other, False);
  XSetInputFocus(other, b, RevertToParent, CurrentTime);
  XSync(other, False);
  XUnmapWindow(d_, a);
  XSync(d_, False);
  XSetInputFocus(other, PointerRoot, RevertToParent, CurrentTime);
  XSync(other, False);
  XDestroyWindow(d_, a);
  XSync(d_, False);
  EXPECT_TRUE((*seen)->WaitFor(
      [&](const auto&) { return (*seen)->IndexOf(XNotices::Kind::Destroyed, ia) >= 0; }, 30s))
      << (*seen)->Text();
  EXPECT_EQ((*seen)->Text(), "shown " + ib + ", focus in " + ib + ", hidden " + ia +
                                 ", focus out " + ib + ", destroyed " + ia);
  EXPECT_EQ((*seen)->IndexOf(XNotices::Kind::Hidden, ia), 2);
  EXPECT_EQ((*seen)->IndexOf(XNotices::Kind::Hidden, ib), -1);
  XCloseDisplay(other);
}

int passedOn = 0;  // errors the handler before the trap saw
int countPassedOn(Display*, XErrorEvent*) {
  ++passedOn;
  return 0;
}

TEST_F(XWindows, ATrapTakesTheErrorsOfItsConnectionOnlyAndOnlyWhileItLives) {
  const Window gone = goneWindow();
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_NE(other, nullptr);
  XErrorHandler was = XSetErrorHandler(countPassedOn);
  passedOn = 0;
  XWindowAttributes a{};
  {
    XErrorTrap trap(d_);
    EXPECT_EQ(XGetWindowAttributes(d_, gone, &a), 0);
    XSelectInput(d_, gone, StructureNotifyMask);  // answered at the trap's XSync
    EXPECT_EQ(trap.Errors(), 2);
    EXPECT_EQ(XGetWindowAttributes(other, gone, &a), 0);
    EXPECT_EQ(passedOn, 1);
  }
  EXPECT_EQ(XGetWindowAttributes(d_, gone, &a), 0);
  EXPECT_EQ(passedOn, 2);
  XSetErrorHandler(was);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace sonavel::testing
