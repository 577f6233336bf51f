// The application against a real X server (Xvfb started by each test).
#include "framework/app/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"

namespace sonavel::framework::app {

// app_test_x11.cpp: a client message to a window destroyed just before,
// over a connection of this process; false when the display does not open.
bool sendToAGoneWindow(const std::string& display);
// The window that has the keyboard (X's input focus), asked over a
// connection of its own; 0 when the display does not open.
unsigned long inputFocus(const std::string& display);

namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = testkit::SharedXvfb();
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    x_ = *x;
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    dir_ = std::filesystem::temp_directory_path() / ("sonavel-app-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<Application> MakeApp(AppOptions o = {}) {
    if (o.placementFile.empty()) o.placementFile = (dir_ / "windows.json").string();
    auto a = Application::Create(std::move(o));
    EXPECT_THAT(a, IsOk());
    return a ? std::move(*a) : nullptr;
  }

  // Quits the application with 99 if the test has not finished in 20 s.
  std::jthread Watchdog(Application& a) {
    return std::jthread([&a](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, st, seconds(20), [] { return false; })) {
        if (!st.stop_requested()) a.Quit(99);
      }
    });
  }

  const testkit::Xvfb* x_ = nullptr;
  std::filesystem::path dir_;
};

// A process that never makes an application holds no SDL (nor the
// Wayland, GBM, ALSA and PulseAudio libraries it brings); the first
// application opens it, and SDL's own answer (here: no display to open)
// comes back as from a library linked with the program.
TEST(SdlLibrary, IsOpenedByTheFirstApplication) {
  // In a process of its own: the other tests of this program open it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::sonavel::testing::Mapped("libSDL2")) {
          std::fputs("SDL mapped before any application\n", stderr);
          std::exit(1);
        }
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ::setenv("DISPLAY", "/nonexistent/sonavel-test:0", 1);
        auto a = Application::Create({.persistPlacements = false});
        if (a.has_value()) {
          std::fputs("an application without a display\n", stderr);
          std::exit(2);
        }
        // The sentinel's text, then SDL's reason.
        const std::string bare = base::Errorf("{}: ", ErrNoDisplay).Text();
        const std::string why = a.error().Text();
        if (!base::Is(a.error(), ErrNoDisplay) || why.size() <= bare.size()) {
          std::fprintf(stderr, "not SDL's answer: %s\n", why.c_str());
          std::exit(3);
        }
        if (!::sonavel::testing::Mapped("libSDL2")) {
          std::fputs("SDL not mapped after an application\n", stderr);
          std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AppTest, PostAndWaitFromOtherThreadsAndInline) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  std::thread::id ranOn;
  bool inlineRan = false;
  base::Result<void> first, afterQuit;
  std::thread worker([&] {
    first = a->PostAndWait([&] {
      ranOn = std::this_thread::get_id();
      // Already on the UI thread: runs at once, nested.
      base::Ignore(a->PostAndWait([&] { inlineRan = true; }));
    });
    a->Quit(7);
    afterQuit = a->PostAndWait([] {});
  });
  EXPECT_EQ(a->Run(), 7);
  worker.join();
  EXPECT_THAT(first, IsOk());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(inlineRan);
  EXPECT_THAT(afterQuit, ErrorIs(ErrQuit));
}

// Ticks run on the UI thread in the order they come due (equal times in
// the order asked), a cancelled one never runs, and one asked on the UI
// thread comes from the loop's own wait: no event is pushed for it (every
// pushed event travels through the X server and back). One asked on
// another thread wakes the loop.
TEST_F(AppTest, TicksComeFromTheLoopsOwnWait) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  std::atomic<int> pushed = 0;
  auto count = [](void* n, SDL_Event* e) -> int {
    if (e->type >= SDL_USEREVENT) ++*static_cast<std::atomic<int>*>(n);
    return 1;
  };
  SDL_AddEventWatch(count, &pushed);
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<std::string> ran;  // UI thread only
  int pushedBefore = -1, pushedAfter = -1;
  std::thread::id otherRanOn;
  std::thread other;
  a->Post([&] {
    pushedBefore = pushed.load();
    a->After(milliseconds(30), [&] { ran.push_back("b"); });
    a->After(milliseconds(10), [&] { ran.push_back("a"); });
    a->After(milliseconds(30), [&] { ran.push_back("c"); });
    a->CancelAfter(a->After(milliseconds(20), [&] { ran.push_back("cancelled"); }));
    a->After(milliseconds(60), [&] {
      pushedAfter = pushed.load();
      other = std::thread([&] {
        a->After(milliseconds(0), [&] {
          otherRanOn = std::this_thread::get_id();
          a->Quit(3);
        });
      });
    });
  });
  EXPECT_EQ(a->Run(), 3);
  if (other.joinable()) other.join();
  SDL_DelEventWatch(count, &pushed);
  EXPECT_THAT(ran, ::testing::ElementsAre("a", "b", "c"));
  EXPECT_EQ(pushedAfter, pushedBefore) << "events pushed for ticks asked on the UI thread";
  EXPECT_EQ(otherRanOn, ui);
}

// Xlib's default handler, which SDL chains to, would end the process here.
TEST_F(AppTest, AnXErrorAboutAGoneWindowDoesNotEndTheProgram) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  ::testing::internal::CaptureStderr();
  const bool sent = sendToAGoneWindow(x_->Display());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent);
  EXPECT_THAT(said, ::testing::HasSubstr("X error ignored: BadWindow"));
  a->Post([&] { a->Quit(5); });
  EXPECT_EQ(a->Run(), 5);
}

TEST_F(AppTest, FramesFollowInvalidationAndRequests) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow({.title = "frames", .size = {120, 80}});
  ASSERT_THAT(w, IsOk());
  std::atomic<int> frames = 0;
  std::atomic<bool> invalidated = false;
  // Joined before the application goes: it may still be inside Invalidate
  // when the frame it asked for has quit the loop.
  std::thread invalidator;
  (*w)->SetView([&](ui::Ctx& c) {
    int n = ++frames;
    c.Root().Background(Color::Rgb(200, 10, 10));
    if (n < 3) c.RequestFrameAfter(milliseconds(20));  // frames 2 and 3 come from requests
    if (n == 3) {
      uint32_t id = (*w)->Id();
      invalidator = std::thread([&a, &invalidated, id] {
        invalidated = true;
        a->Invalidate(id);  // from another thread
      });
    }
    if (n == 4) a->Quit(0);
  });
  EXPECT_EQ(a->Run(), 0);
  if (invalidator.joinable()) invalidator.join();
  EXPECT_EQ(frames, 4);
  EXPECT_TRUE(invalidated);
  ASSERT_NE((*w)->LastFrame(), nullptr);
  EXPECT_EQ((*w)->LastFrame()->GetEnv().size, (Size{120, 80}));
}

// A frame whose pixels are those on the screen already is not sent to the
// server again; one that differs is, and so is the first after the window
// was shown anew (the server kept nothing of it).
TEST_F(AppTest, FramesThatChangeNothingStayOffTheScreen) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow({.title = "quiet", .size = {120, 80}});
  ASSERT_THAT(w, IsOk());
  int puts = 0;               // UI thread only
  std::map<int, int> before;  // view number: the frames sent before it
  (*w)->onPainted = [&](double) { ++puts; };
  (*w)->SetView([&](ui::Ctx& c) {
    int n = static_cast<int>(before.size()) + 1;
    before[n] = puts;
    // The first ten views let the window's own show and expose pass.
    c.Root().Background(n >= 14 ? Color::Rgb(10, 200, 10) : Color::Rgb(200, 10, 10));
    if (n < 17) c.RequestFrameAfter(milliseconds(50));
    if (n == 17) {
      a->Post([&] {
        (*w)->Hide();
        (*w)->Show();
      });
    }
    if (n == 18) a->Quit(0);
  });
  EXPECT_EQ(a->Run(), 0);
  ASSERT_EQ(before.size(), 18u);
  EXPECT_EQ(before[14], before[11]) << "views 11 to 13 changed nothing";
  EXPECT_EQ(before[15], before[14] + 1) << "view 14 changed the colour";
  EXPECT_EQ(before[18], before[15]) << "views 15 to 17 changed nothing";
  EXPECT_EQ(puts, before[18] + 1) << "the first frame after a show is sent";
}

// The X window mapped at Show is the one its frames are painted in: SDL's
// OpenGL path would replace it at the first frame, under the feet of anyone
// who looked it up (a test, a window manager, a screen reader).
TEST_F(AppTest, AShownWindowKeepsItsXWindowThroughItsFrames) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow({.title = "kept", .size = {120, 80}});
  ASSERT_THAT(w, IsOk());
  const unsigned long shown = (*w)->NativeHandle();
  ASSERT_NE(shown, 0u);
  int frames = 0;  // UI thread only
  std::promise<void> third;
  (*w)->SetView([&](ui::Ctx& c) {
    c.Root().Background(Color::Rgb(10, 200, 10));
    if (++frames < 3) c.RequestFrameAfter(milliseconds(20));
    if (frames == 3) third.set_value();
  });
  base::Result<std::vector<std::string>> found;
  unsigned long painted = 0;
  std::thread driver([&] {
    // The third view comes after two frames were shown; then the window
    // as the server has it.
    third.get_future().wait();
    base::Ignore(a->PostAndWait([&] { painted = (*w)->NativeHandle(); }));
    found = ::sonavel::testing::XdoSearch(x_->Display(), {"--onlyvisible", "--name", "^kept$"});
    a->Post([&] { a->Quit(0); });
  });
  EXPECT_EQ(a->Run(), 0);
  driver.join();
  EXPECT_EQ(painted, shown);
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(*found, ::testing::ElementsAre(std::to_string(shown)));
}

// A window manager that holds a window's map past what showing it waits:
// the keyboard asked for meanwhile (a message box takes it as it opens)
// goes to the window once the manager maps it, with no second request.
TEST_F(AppTest, TheKeyboardAskedForWhileTheMapIsHeldComesWhenTheWindowShows) {
  auto wm = ::sonavel::testing::HeldMaps::Start(x_->Display());
  ASSERT_TRUE(wm.has_value()) << wm.error().Text();
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow({.title = "held", .size = {120, 80}, .hidden = true});
  ASSERT_THAT(w, IsOk());
  (*w)->SetView([](ui::Ctx& c) { c.Root().Background(Color::Rgb(10, 10, 200)); });
  const unsigned long xw = (*w)->NativeHandle();
  bool heldBack = false, shown = false;
  unsigned long focus = 0;
  std::thread driver([&] {
    base::Ignore(a->PostAndWait([&] {
      (*w)->Show();
      (*w)->Focus();
      heldBack = !(*w)->IsVisible();
    }));
    EXPECT_TRUE((*wm)->WaitHeld(1));
    (*wm)->Release();
    for (const auto giveUp = std::chrono::steady_clock::now() + seconds(15);
         std::chrono::steady_clock::now() < giveUp;) {
      focus = inputFocus(x_->Display());
      if (focus == xw) break;
      std::this_thread::sleep_for(milliseconds(20));  // polling the server, not a bound
    }
    base::Ignore(a->PostAndWait([&] { shown = (*w)->IsVisible(); }));
    a->Post([&] { a->Quit(0); });
  });
  EXPECT_EQ(a->Run(), 0);
  driver.join();
  ASSERT_TRUE(heldBack) << "the window showed at once: the manager held nothing";
  EXPECT_TRUE(shown);
  EXPECT_EQ(focus, xw) << "the keyboard is elsewhere after the window showed";
}

TEST_F(AppTest, CloseRequestsCanBeRefused) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow({.title = "closing", .size = {100, 100}});
  ASSERT_THAT(w, IsOk());
  uint32_t id = (*w)->Id();
  auto askToClose = [id] {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    e.window.windowID = id;
    SDL_PushEvent(&e);
  };
  int asked = 0;
  bool closed = false, existedAfterRefusal = false;
  (*w)->onCloseRequest = [&] {
    if (++asked > 1) return true;
    // Refused: the window stays; ask once more from the next turn of the loop.
    a->Post([&] {
      existedAfterRefusal = a->FindWindow(id) != nullptr;
      askToClose();
    });
    return false;
  };
  (*w)->onClose = [&] {
    closed = true;
    a->Quit(0);
  };
  askToClose();
  EXPECT_EQ(a->Run(), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(existedAfterRefusal);
  EXPECT_TRUE(closed);
  EXPECT_EQ(a->FindWindow(id), nullptr);
}

TEST_F(AppTest, DisplaysAndScale) {
  auto a = MakeApp({.scale = 2});
  ASSERT_NE(a, nullptr);
  auto ds = a->Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_TRUE(ds[0].primary);
  // Logical pixels at scale 2.
  EXPECT_EQ(ds[0].bounds, (Rect{0, 0, testkit::kSharedScreen.width / 2.0f,
                                testkit::kSharedScreen.height / 2.0f}));
  EXPECT_EQ(a->NearestDisplay({5000, -40}).index, 0);
  auto w = a->CreateWindow({.title = "hidpi", .size = {100, 80}, .hidden = true});
  ASSERT_THAT(w, IsOk());
  EXPECT_FALSE((*w)->IsVisible());
  int pw = 0, ph = 0;
  SDL_GetWindowSize(SDL_GetWindowFromID((*w)->Id()), &pw, &ph);
  EXPECT_EQ(pw, 200);
  EXPECT_EQ(ph, 160);
  EXPECT_EQ((*w)->GetSize(), (Size{100, 80}));
}

TEST_F(AppTest, PlacementsAreRestoredWhereTheyStillShow) {
  {
    auto a = MakeApp();
    ASSERT_NE(a, nullptr);
    auto w = a->CreateWindow({.title = "placed", .size = {300, 200}, .stateKey = "panel"});
    ASSERT_THAT(w, IsOk());
    (*w)->SetPosition({120, 80});
    (*w)->SetSize({320, 210});
    (*w)->Hide();  // saves
    a->Placements().Put("gone", {{5000, 5000, 100, 100}, false});
    ASSERT_THAT(a->Placements().Save(), IsOk());
  }
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto w =
      a->CreateWindow({.title = "placed", .size = {300, 200}, .hidden = true, .stateKey = "panel"});
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ((*w)->Position(), (Point{120, 80}));
  EXPECT_EQ((*w)->GetSize(), (Size{320, 210}));
  // A placement that no display shows any more is not used.
  auto off = a->CreateWindow({.title = "off",
                              .size = {100, 100},
                              .position = Point{10, 10},
                              .hidden = true,
                              .stateKey = "gone"});
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ((*off)->Position(), (Point{10, 10}));
}

// A framed window kept at scale 1 comes back at scale 2 inside the work
// area, which the kept size and place would overrun by far (its title bar
// and lower edge out of reach); a frameless one keeps what was saved.
TEST_F(AppTest, APlacementKeptAtASmallerScaleComesBackOnTheScreen) {
  {
    auto a = MakeApp();
    ASSERT_NE(a, nullptr);
    a->Placements().Put("settings", {{400, 250, 600, 500}, false});
    a->Placements().Put("popup", {{100, 50, 300, 200}, false});
    ASSERT_THAT(a->Placements().Save(), IsOk());
  }
  auto a = MakeApp({.scale = 2});
  ASSERT_NE(a, nullptr);
  const Rect area = a->Displays().at(0).workArea;
  auto w = a->CreateWindow({.title = "settings",
                            .size = {300, 200},
                            .hidden = true,
                            .resizable = true,
                            .stateKey = "settings"});
  ASSERT_THAT(w, IsOk());
  const Point at = (*w)->Position();
  const Size size = (*w)->GetSize();
  EXPECT_GE(at.x, area.x);
  EXPECT_GE(at.y, area.y);
  EXPECT_LE(at.x + size.w, area.x + area.w) << at.x << " + " << size.w;
  EXPECT_LE(at.y + size.h, area.y + area.h) << at.y << " + " << size.h;
  auto f = a->CreateWindow({.title = "popup",
                            .size = {300, 200},
                            .hidden = true,
                            .frameless = true,
                            .stateKey = "popup"});
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ((*f)->Position(), (Point{100, 50}));
}

TEST_F(AppTest, TransparentWindowsNeedACompositor) {
  {
    // No compositor: an opaque, square window; the view is told so.
    auto a = MakeApp();
    ASSERT_NE(a, nullptr);
    auto w = a->CreateWindow({.title = "plain",
                              .size = {80, 80},
                              .hidden = true,
                              .frameless = true,
                              .transparent = true});
    ASSERT_THAT(w, IsOk());
    EXPECT_FALSE((*w)->Transparent());
  }
  auto comp = testkit::Child::Spawn({"xcompmgr"}, {"DISPLAY=" + x_->Display()});
  if (!comp) GTEST_SKIP() << "xcompmgr unavailable: " << comp.error().Text();
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  // The compositor announces itself by owning a selection; wait for it.
  for (int i = 0; i < 500; ++i) {
    auto w =
        a->CreateWindow({.title = "probe", .size = {10, 10}, .hidden = true, .transparent = true});
    ASSERT_THAT(w, IsOk());
    bool yes = (*w)->Transparent();
    (*w)->Close();
    if (yes) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto w =
      a->CreateWindow({.title = "glass", .size = {80, 80}, .frameless = true, .transparent = true});
  ASSERT_THAT(w, IsOk());
  ASSERT_TRUE((*w)->Transparent()) << "no ARGB visual chosen under xcompmgr";
  bool told = false;
  (*w)->SetView([&](ui::Ctx& c) {
    told = c.Transparent();
    c.Root().Radius(12).Clip().Background(Color::Rgba(20, 20, 20, 230));
    a->Post([&] { a->Quit(0); });
  });
  EXPECT_EQ(a->Run(), 0);
  EXPECT_TRUE(told);
}

TEST_F(AppTest, DragRegionsMoveTheWindowAndDoubleClicksArrive) {
  auto a = MakeApp();
  ASSERT_NE(a, nullptr);
  auto dog = Watchdog(*a);
  auto w = a->CreateWindow(
      {.title = "drag", .size = {200, 150}, .position = Point{100, 100}, .frameless = true});
  ASSERT_THAT(w, IsOk());
  std::atomic<int> doubleClicks = 0, frames = 0;
  (*w)->SetView([&](ui::Ctx& c) {
    ++frames;
    for (const ui::InputEvent& e : c.Events()) {
      // Below the title: presses that start drags may count as double clicks.
      if (e.kind == ui::InputEvent::Kind::PointerDown && e.clicks == 2 && e.pos.y > 30) {
        ++doubleClicks;
      }
    }
    c.Root().Children(
        [&] { c.Box("title").Height(30).DragRegion().Background(Color::Rgb(0, 0, 0)); });
  });
  std::string display = x_->Display();
  base::Result<::sonavel::testing::ProgramResult> quick, slow, slowEnd, clicked;
  bool quickLanded = false, slowFollowed = false;
  std::thread driver([&] {
    auto xdo = [&](std::vector<std::string> args) {
      return ::sonavel::testing::Xdo(display, std::move(args), seconds(10));
    };
    auto waitFor = [](const std::atomic<int>& v) {
      for (int i = 0; i < 1000 && v == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    };
    // Whether the window reaches `p` within 10 s, as the UI thread sees it.
    auto reaches = [&](Point p) {
      for (int i = 0; i < 1000; ++i) {
        auto at = std::make_shared<std::promise<Point>>();
        std::future<Point> got = at->get_future();
        a->Post([&, at] { at->set_value((*w)->Position()); });
        if (got.wait_for(seconds(10)) != std::future_status::ready) return false;  // stopped
        Point now = got.get();
        if (now == p) return true;
        std::this_thread::sleep_for(milliseconds(10));
      }
      return false;
    };
    waitFor(frames);
    // Waits until the X server shows the window.
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^drag$"}));
    // A quick drag: its last motion and the release may come in one batch,
    // and either before or after the window followed the first motion.
    quick = xdo({"mousemove", "--sync", "150", "110", "mousedown", "1", "mousemove", "--sync",
                 "170", "120", "mousemove", "--sync", "190", "140", "mouseup", "1"});
    quickLanded = reaches({140, 130});
    // A slow drag: the second motion is sent only once the window has
    // followed the first, so it is measured from the window's new place.
    slow = xdo({"mousemove", "--sync", "160", "135", "mousedown", "1", "mousemove", "--sync", "180",
                "145"});
    slowFollowed = reaches({160, 140});
    slowEnd = xdo({"mousemove", "--sync", "200", "165", "mouseup", "1"});
    clicked =
        xdo({"mousemove", "--sync", "255", "250", "click", "--repeat", "2", "--delay", "80", "1"});
    waitFor(doubleClicks);  // events arrive in order: the drags were handled before
    a->Post([&] { a->Quit(0); });
  });
  EXPECT_EQ(a->Run(), 0);
  driver.join();
  if (!quick || !slow || !slowEnd || !clicked) GTEST_SKIP() << "xdotool unavailable";
  EXPECT_TRUE(quickLanded) << "the quick drag did not end at (140,130)";
  EXPECT_TRUE(slowFollowed) << "the slow drag's first motion did not move the window";
  EXPECT_EQ((*w)->Position(), (Point{180, 160}));
  EXPECT_EQ(doubleClicks, 1);
}

}  // namespace
}  // namespace sonavel::framework::app
