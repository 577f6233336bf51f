// The windows of sandboxed plugins as real windows under Xvfb with openbox:
// opened from their tray entry, clicked with xdotool, seen with xwininfo
// and `import`. The plugin side is the real UI data store, published to as
// a plugin's router would; the picture in picture runs over a scripted
// video engine that is open and playing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "framework/ui/interact.h"
#include "shell/plugins/ext_desktop.h"
#include "shell/plugins/ext_host_adapters.h"
#include "shell/plugins/ext_windows_testhost.h"
#include "shell/exthost/test_host.h"
#include "shell/exthost/test_packages.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/atspi.h"
#include "testing/desktop/desktop_services.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"
#include "ui/plugin_test_fakes.h"

namespace sonavel::shell {
namespace {

namespace testkit = framework::testkit;
namespace app = framework::app;
namespace fw = framework;
using ::sonavel::testing::AtspiStack;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

std::string rowsDoc(std::string_view first) {
  return R"({"rows":[{"id":"r1","title":")" + std::string(first) +
         R"(","subtitle":"Jazz"},{"id":"r2","title":"Radio Two","subtitle":"News"}]})";
}

class ExtDesktopX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("openbox");
    SONAVEL_SKIP_UNLESS_PROGRAM("xwininfo");
    SONAVEL_SKIP_UNLESS_PROGRAM("import");
    auto x = testkit::SharedXvfb();
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    display_ = (*x)->Display();
    env_ = {{"DISPLAY", display_}};
    // One window manager for the whole run: the framework's display
    // connection outlives each test.
    static std::optional<sonavel::testing::ChildPeer> wm;
    if (!wm) {
      auto started = sonavel::testing::StartOpenbox(display_);
      if (!started) GTEST_SKIP() << started.error().Text();
      wm.emplace(std::move(*started));
    }
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }
  // Geometry of an X window: {x, y, w, h} as the server has it.
  std::optional<fw::Rect> xwin(unsigned long id) {
    auto r = sonavel::testing::RunXClient(
        {.argv = {"xwininfo", "-id", std::to_string(id)}, .env = env_}, 20s);
    if (!r || r->exitCode != 0) return std::nullopt;
    auto field = [&](std::string_view name) {
      size_t at = r->out.find(name);
      return at == std::string::npos ? -1.f : float(std::stoi(r->out.substr(at + name.size())));
    };
    return fw::Rect{field("Absolute upper-left X:"), field("Absolute upper-left Y:"),
                    field("Width:"), field("Height:")};
  }
  // Saves a screenshot where SONAVEL_SHOT_DIR says (for looking at it).
  void shot(unsigned long id, const std::string& name) {
    const char* dir = std::getenv("SONAVEL_SHOT_DIR");
    auto bmp = testkit::Screenshot(display_, id);
    ASSERT_THAT(bmp, IsOk());
    if (dir) {
      ASSERT_THAT(fw::paint::WritePng(*bmp, std::string(dir) + "/" + name), IsOk());
    }
  }
  std::string display_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(ExtDesktopX11, APluginWindowAsAPersonUsesIt) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;

  scriptedHost host;
  const Principal p{"key", "org.example.radio"};
  host.runs[p.PackageID] = p;
  host.decls[p.PackageID] = {p.PackageID, "Radio", "Radio Guide", {"list"}};
  ASSERT_THAT(host.ui.declare(p, {{"list", "list.rows/1"}}), IsOk());
  ASSERT_THAT(host.ui.Publish(p, "list", 1, rowsDoc("Radio One")), IsOk());

  base::FakeClock clock;  // drives the 50 ms reconcile throttle
  extDesktop ed({.App = &a, .Windows = &host, .Clock = &clock});
  struct seen {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<fw::Rect> row;  // row r1 on the screen
    unsigned long xid = 0;
    std::string title;  // row r1's title in the last model
  } s;
  auto look = [&] {
    app::Window* w = ed.frameworkWindow(p.PackageID);
    std::scoped_lock lock(s.mu);
    if (!w) {
      s.xid = 0;
    } else {
      s.xid = w->NativeHandle();
      auto& in = w->Store().Extension<fw::ui::Interaction>();
      if (auto r = in.LastRect("pv:org.example.radio:list:r1")) s.row = *r;  // in the window
      ui::PluginWindowModel m = ed.windows()->Model(p.PackageID);
      s.title = m.Views.empty() ? "" : m.Views[0].Rows[0].Title;
    }
    s.cv.notify_all();
  };
  std::string label;
  a.Post([&] {
    ed.prepareExtWindows();
    std::vector<menuEntry> e = ed.extWindowMenuEntries();
    ASSERT_EQ(e.size(), 1u);
    label = e[0].Label;
    e[0].Click();  // the tray's "Radio…"
  });

  struct results {
    std::optional<fw::Rect> geom;
    bool pressed = false, republished = false, closed = false;
    std::string action;
  } got;
  auto waitLook = [&](auto pred) {
    // Each round waits for one UI pass; the deadline only ends a broken run.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (!a.PostAndWait([&] {
            if (auto* w = ed.frameworkWindow(p.PackageID)) w->Invalidate();
          })) {
        return false;
      }
      if (!a.PostAndWait(look)) return false;
      std::scoped_lock lock(s.mu);
      if (pred()) return true;
    }
    return false;
  };
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Radio Guide$"}));
    if (!waitLook([&] { return s.row.has_value() && s.xid != 0; })) {
      ADD_FAILURE() << "no row seen: xid " << s.xid << " row " << s.row.has_value();
      return quit();
    }
    // Where the X server has the window (the framework's own idea of its
    // position may lag behind the window manager).
    got.geom = xwin(s.xid);
    if (!got.geom) return quit();
    fw::Point c = s.row->Center();
    c.x += got.geom->x, c.y += got.geom->y;
    base::Ignore(
        xdo({"mousemove", std::to_string(int(c.x)), std::to_string(int(c.y)), "click", "1"}));
    {
      std::unique_lock lock(host.mu);
      got.pressed = host.cv.wait_for(lock, 20s, [&] { return !host.actions.empty(); });
      if (got.pressed) got.action = host.actions[0];
    }
    // The plugin answers the press with a new revision; the window follows.
    base::Ignore(a.PostAndWait([&] {
      ASSERT_THAT(host.ui.Publish(p, "list", 2, rowsDoc("Radio One \u2713")), IsOk());
      ed.uiDataChanged();
    }));
    if (clock.BlockUntilTimers(1)) clock.AdvanceToNextTimer();  // the reconcile runs
    got.republished = waitLook([&] { return s.title == "Radio One \u2713"; });
    shot(s.xid, "plugin-window-pressed.png");
    // Alt+F4 reaches the window manager only once the window has the
    // focus; on a loaded machine the first press may come too early.
    for (int attempt = 0; attempt < 4 && !got.closed; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(s.xid)}));
      base::Ignore(xdo({"key", "--window", std::to_string(s.xid), "alt+F4"}));
      base::Ignore(xdo({"key", "alt+F4"}));
      std::unique_lock lock(host.mu);
      got.closed = host.cv.wait_for(lock, 10s, [&] {
        return !host.posted.empty() && host.posted.back() == "org.example.radio closed";
      });
    }
    quit();
  });
  a.Run();
  driver.join();

  EXPECT_EQ(label, "Radio\u2026");
  ASSERT_TRUE(got.geom);
  EXPECT_EQ(got.geom->w, 560);
  EXPECT_EQ(got.geom->h, 640);
  EXPECT_TRUE(got.pressed);
  EXPECT_EQ(got.action,
            R"({"kind":"ui.action","id":"list","revision":"1","target":"r1","action":"press"})");
  EXPECT_TRUE(got.republished);
  EXPECT_TRUE(got.closed);
  EXPECT_FALSE(ed.windows()->IsOpen(p.PackageID));
}

// A running package "org.example.tv" whose window (titled as given) shows
// one video view, played by a scripted engine.
struct videoPlugin {
  explicit videoPlugin(const std::string& title) {
    host.runs[p.PackageID] = p;
    host.decls[p.PackageID] = {p.PackageID, "TV", title, {"v"}};
    EXPECT_THAT(host.ui.declare(p, {{"v", "video.player/1"}}), IsOk());
    host.ui.setMedia(p, {true, {{"https://media.example.org", {"mp4"}}}});
    EXPECT_THAT(host.ui.Publish(
                    p, "v", 1,
                    R"({"url":"https://media.example.org/a.mp4","title":"Clip","paused":false})"),
                IsOk());
  }
  ui::VideoOpener opener() {
    return [e = engine](const std::string&) -> base::Result<std::unique_ptr<ui::VideoEngine>> {
      return std::make_unique<ui::fakeEngine>(e);
    };
  }
  scriptedHost host;
  const Principal p{"key", "org.example.tv"};
  std::shared_ptr<ui::scripted> engine = std::make_shared<ui::scripted>();
};

TEST_F(ExtDesktopX11, PictureInPictureGeometry) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;

  videoPlugin tv("TV");
  scriptedHost& host = tv.host;
  const Principal& p = tv.p;
  tv.engine->playing = true;
  extDesktop ed({.App = &a, .Windows = &host, .OpenVideo = tv.opener()});
  fw::Rect area;
  unsigned long pipID = 0;
  a.Post([&] {
    for (const app::DisplayInfo& d : a.Displays()) {
      if (d.primary) area = d.workArea;
    }
    ed.prepareExtWindows();
    ed.windows()->Open(p.PackageID);
    ed.windows()->ToggleVideoPiP(p.PackageID);
    if (app::Window* w = ed.pipWindow(p.PackageID)) pipID = w->NativeHandle();
    extWin* ew = ed.windows()->window(p.PackageID);
    ASSERT_NE(ew, nullptr);
    ui::PluginVideoState st = ew->Video().State();
    EXPECT_TRUE(st.Open) << "failed " << st.Failed << " views " << ew->Model().Views.size();
  });
  struct results {
    std::optional<fw::Rect> placed, snapped, moved, closedActive;
    bool active = false, cleared = false;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^TV$"}));
    // The picture-in-picture window is mapped: its geometry as placed.
    const auto until = std::chrono::steady_clock::now() + 120s;  // ends a broken run only
    auto going = [&] { return std::chrono::steady_clock::now() < until; };
    while (!got.placed && going()) {
      if (!a.PostAndWait([&] {
            if (app::Window* w = ed.pipWindow(p.PackageID)) pipID = w->NativeHandle();
          })) {
        return quit();
      }
      if (pipID != 0) got.placed = xwin(pipID);
    }
    if (!got.placed) return quit();
    // The user drags it to 480 × 200: it snaps to 16:9.
    base::Ignore(xdo({"windowsize", "--sync", std::to_string(pipID), "480", "200"}));
    while (!(got.snapped && got.snapped->h == 270) && going()) {
      if (!a.PostAndWait([] {})) break;
      got.snapped = xwin(pipID);
    }
    // Dragged far right: kept at the work area's right edge.
    a.Post([&] { ed.windows()->MoveVideoPiP(p.PackageID, 5000.4f, 0); });
    while (going()) {
      if (!a.PostAndWait([] {})) break;
      got.moved = xwin(pipID);
      if (got.moved && got.moved->Right() >= area.Right() - 1) break;
    }
    // Closed by the desktop: the plugin window forgets it. Alt+F4 reaches
    // the window manager only once the window has the focus.
    for (int attempt = 0; attempt < 4 && !got.cleared; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(pipID)}));
      base::Ignore(xdo({"key", "alt+F4"}));
      const auto next = std::min(until, std::chrono::steady_clock::now() + 8s);
      while (!got.cleared && std::chrono::steady_clock::now() < next) {
        if (!a.PostAndWait([&] { got.cleared = !ed.windows()->VideoPiPActive(p.PackageID); })) {
          break;
        }
      }
    }
    base::Ignore(a.PostAndWait([&] { ed.quit(); }));
    quit();
  });
  a.Run();
  driver.join();

  ASSERT_NE(pipID, 0u);
  ASSERT_TRUE(got.placed);
  EXPECT_EQ(got.placed->w, 360);
  EXPECT_EQ(got.placed->h, 203);
  EXPECT_EQ(got.placed->x, area.Right() - 384);
  EXPECT_EQ(got.placed->y, area.Bottom() - 227);
  ASSERT_TRUE(got.snapped);
  EXPECT_EQ(got.snapped->w, 480);
  EXPECT_EQ(got.snapped->h, 270);
  ASSERT_TRUE(got.moved);
  EXPECT_EQ(got.moved->Right(), area.Right());
  EXPECT_TRUE(got.cleared);
}

// Keep-awake through the desktop's own services: logind on a private system
// bus, the screensaver on a private session bus. A full-screen window whose
// video plays holds exactly one inhibitor of each; pausing, Escape out of
// full screen and the window manager's close give them back.
TEST_F(ExtDesktopX11, AFullScreenVideoKeepsTheMachineAwake) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto services = sonavel::testing::DesktopServices::Start({});
  ASSERT_THAT(services, IsOk());
  sonavel::testing::DesktopServices& ds = **services;
  auto sys =
      fw::system::NewDesktopSystem({.session = &ds.SessionClient(), .system = &ds.SystemClient()});

  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  videoPlugin tv("TV Guide");
  extDesktop ed({.App = &a, .Windows = &tv.host, .System = sys.get(), .OpenVideo = tv.opener()});
  const std::string pkg = tv.p.PackageID;
  // The video stage's own commands, as its buttons give them (UI thread).
  auto onUI = [&](std::function<void(extWin&)> fn) {
    return a.PostAndWait([&] {
      if (extWin* w = ed.windows()->window(pkg)) fn(*w);
    });
  };
  auto fullScreen = [&] { return onUI([&](extWin&) { ed.windows()->ToggleFullScreen(pkg); }); };
  a.Post([&] {
    ed.prepareExtWindows();
    ed.windows()->Open(pkg);
  });
  struct results {
    bool playing = false, windowedNone = false, taken = false, paused = false, again = false;
    bool escaped = false, pausedToggles = false, closed = false;
    std::string stage;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^TV Guide$"}));
    unsigned long xid = 0;
    fw::Rect screen;
    // Until the window manager and the framework both have the window in
    // (or out of) full screen, so that no late notice of an earlier change
    // meets the next step. Each round waits for one UI pass.
    auto settle = [&](bool full) {
      const auto until = std::chrono::steady_clock::now() + 30s;  // ends a broken run only
      while (std::chrono::steady_clock::now() < until) {
        bool framework = !full;
        if (!a.PostAndWait([&] {
              if (app::Window* w = ed.frameworkWindow(pkg)) framework = w->IsFullscreen();
            })) {
          return false;
        }
        auto g = xwin(xid);
        if (framework == full && g && (g->w == screen.w) == full) return true;
      }
      return false;
    };
    base::Ignore(onUI([&](extWin& w) {
      got.playing = w.Video().State().Playing;
      if (app::Window* fwWin = ed.frameworkWindow(pkg)) xid = fwWin->NativeHandle();
      for (const app::DisplayInfo& d : a.Displays()) {
        if (d.primary) screen = d.bounds;
      }
    }));
    // Playing in a window: nobody is asked.
    got.windowedNone = ds.Calls().empty() && ds.HeldInhibitors() == 0;
    if (!got.playing || xid == 0) return quit();

    got.stage = "full screen";
    base::Ignore(fullScreen());
    got.taken = ds.WaitHeld(1, 1) && settle(true);
    got.stage = "paused";
    base::Ignore(onUI([](extWin& w) { w.Video().Pause(); }));
    got.paused = ds.WaitHeld(0, 0);
    got.stage = "playing again";
    base::Ignore(onUI([](extWin& w) { w.Video().Play(); }));
    got.again = ds.WaitHeld(1, 1);
    // Escape leaves full screen; the key reaches the window once it has the
    // focus, so it is pressed again until the inhibitor is given back.
    got.stage = "escape";
    for (int attempt = 0; attempt < 4 && !got.escaped; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(xid)}));
      base::Ignore(xdo({"key", "Escape"}));
      got.escaped = ds.WaitHeld(0, 0, 8s);
    }
    if (!settle(false)) return quit();
    // Paused, full screen on and off again: nothing is asked.
    got.stage = "paused toggles";
    size_t before = ds.Calls().size();
    base::Ignore(onUI([](extWin& w) { w.Video().Pause(); }));
    base::Ignore(fullScreen());
    base::Ignore(fullScreen());
    got.pausedToggles = settle(false) && ds.Calls().size() == before && ds.HeldInhibitors() == 0;
    // Playing in full screen once more; the window manager closes it.
    got.stage = "close";
    base::Ignore(onUI([](extWin& w) { w.Video().Play(); }));
    base::Ignore(fullScreen());
    if (!ds.WaitHeld(1, 1) || !settle(true)) return quit();
    for (int attempt = 0; attempt < 4 && !got.closed; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(xid)}));
      base::Ignore(xdo({"key", "alt+F4"}));
      got.closed = ds.WaitHeld(0, 0, 8s);
    }
    got.stage = "done";
    quit();
  });
  a.Run();
  driver.join();

  EXPECT_EQ(got.stage, "done");
  EXPECT_TRUE(got.playing);
  EXPECT_TRUE(got.windowedNone);
  EXPECT_TRUE(got.taken);
  EXPECT_TRUE(got.paused);
  EXPECT_TRUE(got.again);
  EXPECT_TRUE(got.escaped);
  EXPECT_TRUE(got.pausedToggles);
  EXPECT_TRUE(got.closed);
  EXPECT_FALSE(ed.windows()->IsOpen(pkg));
  const std::string take = "inhibit sleep Sonavel Sonavel is playing a video block";
  const std::string blank = "screensaver Sonavel Sonavel is playing a video";
  EXPECT_THAT(ds.Calls(), ::testing::ElementsAre(take, blank, "uninhibit 7", take, blank,
                                                 "uninhibit 8", take, blank, "uninhibit 9"));
}

// One visualizer package whose router accepts sessions and drops frames.
struct oneVisual final : visualHost {
  struct router final : visualRouter {
    std::atomic<int> begun{0}, ended{0};
    base::Result<void> BeginVisual() override {
      ++begun;
      return {};
    }
    void EndVisual() override { ++ended; }
    base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame) override { return 1; }
    base::Result<void> RetryVisual() override { return {}; }
    int VisualRate() const override { return 20; }
  };
  std::shared_ptr<router> r = std::make_shared<router>();
  base::Result<void> DisableVisual(const std::string&) override { return {}; }
  void SetVisualProvider(const std::string&, const std::string&) override {}
  std::vector<std::string> VisualPackages() override { return {"org.example.viz"}; }
  std::optional<std::vector<std::string>> VisualProviders(const std::string&) override {
    return std::vector<std::string>{"waves"};
  }
  std::shared_ptr<visualRouter> VisualRouter(const std::string&) override { return r; }
};

TEST_F(ExtDesktopX11, TheVisualizerWindowHidesOnClose) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  oneVisual host;
  bool quitting = false;
  extDesktop ed({.App = &a, .Visuals = &host, .Quitting = [&] { return quitting; }});
  struct results {
    std::optional<fw::Rect> geom;
    int phaseShown = -1;
    bool hidden = false, reopened = false;
    int ended = 0;
  } got;
  unsigned long xid = 0;
  a.Post([&] {
    ed.prepareVisualizer();
    EXPECT_TRUE(ed.VisualizerAvailable());
    ed.OpenVisualizer();
  });
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    // The first visible window named so, once there is one.
    auto idOf = [&]() -> unsigned long {
      auto found = sonavel::testing::XdoSearch(
          display_, {"--sync", "--onlyvisible", "--name", "^Visualizer$"}, 30s);
      return found && !found->empty() ? std::stoul(found->front()) : 0;
    };
    // SDL replaces the X window it has just shown when it sets up drawing,
    // in the UI thread's task that opened it: the window is the one shown
    // once that task is over.
    if (idOf() == 0 || !a.PostAndWait([] {})) return quit();
    xid = idOf();
    if (xid == 0) return quit();
    got.geom = xwin(xid);
    // The notice waits: the session has not begun.
    base::Ignore(a.PostAndWait([&] { got.phaseShown = ed.viz()->Model().Phase; }));
    const auto until = std::chrono::steady_clock::now() + 120s;  // ends a broken run only
    for (int attempt = 0; attempt < 4 && !got.hidden; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(xid)}));
      base::Ignore(xdo({"key", "alt+F4"}));
      const auto next = std::min(until, std::chrono::steady_clock::now() + 8s);
      got.hidden = sonavel::testing::WaitForWindowCount(
          display_, "Visualizer", [](int n) { return n == 0; },
          std::chrono::duration_cast<std::chrono::milliseconds>(next -
                                                                std::chrono::steady_clock::now()));
    }
    // Opened again: the same window.
    base::Ignore(a.PostAndWait([&] { ed.OpenVisualizer(); }));
    got.reopened = idOf() == xid;
    base::Ignore(a.PostAndWait([&] {
      quitting = true;
      ed.quit();
    }));
    quit();
  });
  a.Run();
  driver.join();
  ASSERT_TRUE(got.geom);
  EXPECT_EQ(got.geom->w, 800);
  EXPECT_EQ(got.geom->h, 480);
  EXPECT_EQ(got.phaseShown, ui::kVisWarning);
  EXPECT_TRUE(got.hidden);
  EXPECT_TRUE(got.reopened);
  EXPECT_EQ(host.r->begun, 0);
}

// The real plugin host with one installed window package
// ("org.example.radio", testutil::windowPackage) and its values.
struct realHost : testutil::hostRig {
  realHost() : hostRig(testutil::windowPackage("org.example.radio")) {}
};

// The same as a person meets it with the real plugin host behind the
// window: a signed package installed through the plugin manager, its C
// plugin answering the window's open, press and close.
TEST_F(ExtDesktopX11, ARunningPluginsWindowWithTheRealHost) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;

  realHost rh;
  ASSERT_TRUE(rh.host);
  std::shared_ptr<ExternalHost> host = rh.host;
  const std::string pkg = rh.pkg;
  auto value = [&](const std::string& id) { return rh.value(id); };
  auto awaitEvents = [&](const std::string& want) { return rh.awaitEvents(want); };
  ASSERT_TRUE(awaitEvents(""));

  std::shared_ptr<extDesktop> ed = newExtDesktop(host, {.App = &a});
  struct seen {
    std::optional<fw::Rect> row;
    unsigned long xid = 0;
    std::string title;
  } s;
  auto look = [&] {
    app::Window* w = ed->frameworkWindow(pkg);
    if (!w) {
      s.xid = 0;
      return;
    }
    s.xid = w->NativeHandle();
    auto& in = w->Store().Extension<fw::ui::Interaction>();
    if (auto r = in.LastRect("pv:org.example.radio:rows:r1")) s.row = *r;
    ui::PluginWindowModel m = ed->windows()->Model(pkg);
    s.title = m.Views.empty() || m.Views[0].Rows.empty() ? "" : m.Views[0].Rows[0].Title;
  };
  std::string label;
  a.Post([&] {
    ed->prepareExtWindows();
    std::vector<menuEntry> e = ed->extWindowMenuEntries();
    ASSERT_EQ(e.size(), 1u);
    label = e[0].Label;
    e[0].Click();
  });
  struct results {
    std::optional<fw::Rect> geom;
    bool opened = false, pressed = false, republished = false, closed = false;
    std::string firstTitle;
    std::optional<fw::image::Bitmap> rows, pressedShot;  // the window as seen
  } got;
  auto waitLook = [&](auto pred) {
    // Each round waits for one UI pass; the deadline only ends a broken run.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!a.PostAndWait([&] {
            if (auto* w = ed->frameworkWindow(pkg)) w->Invalidate();
          })) {
        return false;
      }
      if (!a.PostAndWait(look)) return false;
      if (pred()) return true;
    }
    return false;
  };
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Radio Guide$"}));
    got.opened = awaitEvents("open");
    if (!waitLook([&] { return s.row.has_value() && s.xid != 0; })) {
      ADD_FAILURE() << "no row seen: xid " << s.xid << " title '" << s.title << "' events "
                    << value("events").value_or("<none>") << " keys " <<
          [&] {
            std::string k;
            for (const auto& [key, v] : host->Values().value_or(pluginhost::ValueMap{}))
              k += key + "=" + v.String + " ";
            return k;
          }();
      return quit();
    }
    got.firstTitle = s.title;
    got.geom = xwin(s.xid);
    if (!got.geom) return quit();
    // The pointer rests on the window's empty lower part: no row is lit.
    base::Ignore(xdo({"mousemove", std::to_string(int(got.geom->x + got.geom->w - 10)),
                      std::to_string(int(got.geom->y + got.geom->h - 10))}));
    waitLook([] { return true; });
    if (auto b = testkit::Screenshot(display_, s.xid)) got.rows = std::move(*b);
    fw::Point c = s.row->Center();
    c.x += got.geom->x, c.y += got.geom->y;
    base::Ignore(
        xdo({"mousemove", std::to_string(int(c.x)), std::to_string(int(c.y)), "click", "1"}));
    // The plugin hears the press on the rows it published first and
    // renames the row; the window follows.
    got.pressed = awaitEvents("open,press:r1@1");
    got.republished = waitLook([&] { return s.title == "Pressed 1"; });
    if (auto b = testkit::Screenshot(display_, s.xid)) got.pressedShot = std::move(*b);
    for (int attempt = 0; attempt < 4 && !got.closed; ++attempt) {
      base::Ignore(xdo({"windowactivate", "--sync", std::to_string(s.xid)}));
      base::Ignore(xdo({"key", "alt+F4"}));
      got.closed = waitLook([&] { return s.xid == 0; });
    }
    if (got.closed) got.closed = awaitEvents("open,press:r1@1,closed");
    quit();
  });
  a.Run();
  driver.join();
  ed.reset();
  host->stopAsync()->wait();

  EXPECT_EQ(label, "Radio\u2026");
  EXPECT_TRUE(got.opened) << value("events").value_or("<none>");
  ASSERT_TRUE(got.geom);
  EXPECT_EQ(got.geom->w, 560);
  EXPECT_EQ(got.geom->h, 640);
  EXPECT_EQ(got.firstTitle, "Radio One");
  EXPECT_TRUE(got.pressed) << value("events").value_or("<none>");
  EXPECT_TRUE(got.republished);
  EXPECT_TRUE(got.closed) << value("events").value_or("<none>");
  EXPECT_FALSE(host->windowOpen(pkg));
  // The rows as published, then the first one renamed under the pointer.
  ASSERT_TRUE(got.rows);
  EXPECT_TRUE(testkit::MatchesGolden(*got.rows, "testdata/plugin-window-rows.png"));
  ASSERT_TRUE(got.pressedShot);
  EXPECT_TRUE(testkit::MatchesGolden(*got.pressedShot, "testdata/plugin-window-pressed.png"));
}

// The keyboard path: Tab reaches the first row of a running plugin's
// window and Return presses it; the plugin hears the press.
TEST_F(ExtDesktopX11, TheKeyboardPressesARowOfARunningPlugin) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  realHost rh;
  ASSERT_TRUE(rh.host);
  ASSERT_TRUE(rh.awaitEvents(""));
  std::shared_ptr<extDesktop> ed = newExtDesktop(rh.host, {.App = &a});
  a.Post([&] {
    ed->prepareExtWindows();
    ed->windows()->Open(rh.pkg);
  });
  struct results {
    bool opened = false, pressed = false;
    unsigned long xid = 0;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    got.opened = rh.awaitEvents("open");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Radio Guide$"}));
    base::Ignore(a.PostAndWait([&] {
      if (auto* w = ed->frameworkWindow(rh.pkg)) got.xid = w->NativeHandle();
    }));
    if (got.xid == 0) return quit();
    // The window has the focus before the keys go to it.
    base::Ignore(xdo({"windowactivate", "--sync", std::to_string(got.xid)}));
    base::Ignore(a.PostAndWait([] {}));
    base::Ignore(xdo({"key", "--window", std::to_string(got.xid), "Tab"}));
    base::Ignore(a.PostAndWait([] {}));
    base::Ignore(xdo({"key", "--window", std::to_string(got.xid), "Return"}));
    got.pressed = rh.awaitEvents("open,press:r1@1");
    base::Ignore(a.PostAndWait([&] { ed->quit(); }));
    quit();
  });
  a.Run();
  driver.join();
  ed.reset();
  EXPECT_TRUE(got.opened);
  EXPECT_NE(got.xid, 0u);
  EXPECT_TRUE(got.pressed) << rh.value("events").value_or("<none>");
}

// A screen reader over the same window: pyatspi finds the plugin's rows by
// name, and pressing one through AT-SPI reaches the plugin, whose renamed
// row is read back.
TEST_F(ExtDesktopX11, AScreenReaderUsesARunningPluginsWindow) {
  auto stack = AtspiStack::Start();
  if (!stack && base::Is(stack.error(), sonavel::testing::ErrNoAtspi)) {
    GTEST_SKIP() << stack.error().Text();
  }
  ASSERT_THAT(stack, IsOk());
  // The framework's bridge finds the accessibility bus in the environment
  // (each test runs in a process of its own).
  for (const auto& [k, v] : stack->Env()) setenv(k.c_str(), v.c_str(), 1);
  unsetenv("NO_AT_BRIDGE");
  constexpr char kApp[] = "extwin-a11y";
  auto created = app::Application::Create({.name = kApp, .scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  realHost rh;
  ASSERT_TRUE(rh.host);
  ASSERT_TRUE(rh.awaitEvents(""));
  std::shared_ptr<extDesktop> ed = newExtDesktop(rh.host, {.App = &a});
  a.Post([&] {
    ed->prepareExtWindows();
    std::vector<menuEntry> e = ed->extWindowMenuEntries();
    ASSERT_EQ(e.size(), 1u);
    e[0].Click();
  });
  // The first element whose name holds `text`, searched in a fresh tree.
  auto named = [&](std::string_view text) -> std::optional<nlohmann::json> {
    auto tree = stack->Client({"tree", "--app", kApp});
    if (!tree) return std::nullopt;
    std::function<std::optional<nlohmann::json>(const nlohmann::json&)> walk =
        [&](const nlohmann::json& n) -> std::optional<nlohmann::json> {
      if (n.value("name", "").find(text) != std::string::npos) return n;
      if (auto kids = n.find("children"); kids != n.end()) {
        for (const nlohmann::json& c : *kids) {
          if (auto hit = walk(c)) return hit;
        }
      }
      return std::nullopt;
    };
    return walk(*tree);
  };
  struct results {
    std::optional<nlohmann::json> row, renamed;
    bool opened = false, pressed = false;
    std::string doError;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    got.opened = rh.awaitEvents("open");
    // The window draws its rows after it opened; the deadline only ends a
    // broken run.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!got.row && std::chrono::steady_clock::now() < until) {
      if (!a.PostAndWait([&] {
            if (auto* w = ed->frameworkWindow(rh.pkg)) w->Invalidate();
          })) {
        return quit();
      }
      got.row = named("Radio One");
    }
    if (!got.row) return quit();
    auto done = stack->Client({"do", "--app", kApp, "--name", got.row->value("name", "")});
    if (!done) got.doError = done.error().Text();
    got.pressed = rh.awaitEvents("open,press:r1@1");
    while (!got.renamed && std::chrono::steady_clock::now() < until) {
      if (!a.PostAndWait([&] {
            if (auto* w = ed->frameworkWindow(rh.pkg)) w->Invalidate();
          })) {
        return quit();
      }
      got.renamed = named("Pressed 1");
    }
    base::Ignore(a.PostAndWait([&] { ed->quit(); }));
    quit();
  });
  a.Run();
  driver.join();
  ed.reset();
  EXPECT_TRUE(got.opened);
  ASSERT_TRUE(got.row);
  EXPECT_EQ(got.doError, "");
  EXPECT_TRUE(got.pressed) << rh.value("events").value_or("<none>");
  EXPECT_TRUE(got.renamed);
  // Closed at quit: the plugin heard it.
  EXPECT_TRUE(rh.awaitEvents("open,press:r1@1,closed"));
}

TEST(PiPGeometry, MovesAndSnaps) {
  const fw::Rect area{0, 0, 1280, 1024};
  auto wa = [&](fw::Point) { return area; };
  const fw::Rect b{100, 100, 360, 203};
  EXPECT_EQ(pipMoveTarget(b, 0.4f, -0.4f, wa), std::nullopt);
  EXPECT_EQ(pipMoveTarget(b, 2.6f, 0, wa), (fw::Point{103, 100}));
  EXPECT_EQ(pipMoveTarget(b, -0.5f, 0.5f, wa), (fw::Point{99, 101}));
  EXPECT_EQ(pipMoveTarget(b, 5000, 0, wa), (fw::Point{1280 - 360, 100}));
  EXPECT_EQ(pipMoveTarget(b, -5000, -5000, wa), (fw::Point{0, 0}));
  // Wider than the work area: pinned to its left edge.
  EXPECT_EQ(pipMoveTarget({100, 100, 2000, 203}, 10, 0, wa), (fw::Point{0, 100}));
  EXPECT_EQ(pipSnap({480, 200}), (fw::Size{480, 270}));
  EXPECT_EQ(pipSnap({480, 271}), std::nullopt);
  EXPECT_EQ(pipSnap({480, 269}), std::nullopt);
  EXPECT_EQ(pipOrigin({0, 0, 1280, 1000}), (fw::Point{896, 773}));
  EXPECT_EQ(pipOrigin({0, 0, 0, 0}), (fw::Point{0, 0}));
  EXPECT_EQ(pipOrigin({10, 20, 300, 100}), (fw::Point{10, 20}));
}

TEST(PiPGeometry, WorkAreaContaining) {
  std::vector<app::DisplayInfo> ds = {
      {.index = 0, .bounds = {0, 0, 1000, 800}, .workArea = {0, 30, 1000, 770}, .primary = true},
      {.index = 1, .bounds = {1000, 0, 800, 600}, .workArea = {1000, 0, 800, 560}}};
  EXPECT_EQ(workAreaContaining(ds, {1200, 100}), (fw::Rect{1000, 0, 800, 560}));
  EXPECT_EQ(workAreaContaining(ds, {5000, 100}), (fw::Rect{1000, 0, 800, 560}));
  EXPECT_EQ(workAreaContaining(ds, {10, 10}), (fw::Rect{0, 30, 1000, 770}));
  ds[1].bounds = {};
  EXPECT_EQ(workAreaContaining(ds, {5000, 100}), (fw::Rect{0, 30, 1000, 770}));
  EXPECT_EQ(workAreaContaining({}, {1, 1}), fw::Rect{});
}

}  // namespace
}  // namespace sonavel::shell
