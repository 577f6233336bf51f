// The plugin window and its picture-in-picture window as real windows
// under Xvfb with openbox, over the real video player on an ffmpeg-made
// clip (one plain colour per second) from the loopback test server; a
// window set does what the shell does with real windows (full screen, the
// picture-in-picture window at the display's corner, moves kept inside the
// work area). Driven by xdotool, seen with `import` and xwininfo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"
#include "testing/xwindows.h"
#include "ui/plugin_pip.h"
#include "ui/plugin_window.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace app = framework::app;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using namespace std::chrono_literals;

// The shared display the windows open on: full screen fills it, and the
// picture-in-picture window goes to its corner.
constexpr testkit::Xvfb::Options kScreen = testkit::kSharedScreen;

// The colours of the clip's seconds, in order.
const char* kColours[] = {"red",     "lime",  "blue",   "yellow", "cyan",
                          "magenta", "white", "orange", "purple", "gray"};
const framework::Color kRgb[] = {{255, 0, 0, 255},     {0, 255, 0, 255},   {0, 0, 255, 255},
                                 {255, 255, 0, 255},   {0, 255, 255, 255}, {255, 0, 255, 255},
                                 {255, 255, 255, 255}, {255, 165, 0, 255}, {128, 0, 128, 255},
                                 {128, 128, 128, 255}};

struct Clip {
  TempDir dir;
  std::string error;
};
Clip& TheClip() {
  static Clip* c = [] {
    auto* clip = new Clip;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
    for (const char* n : kColours) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i",
                               std::string("color=c=") + n + ":size=640x360:rate=25:duration=1"});
    }
    argv.insert(argv.end(), {"-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:duration=10",
                             "-filter_complex",
                             "concat=n=10:v=1:a=0[v]",
                             "-map",
                             "[v]",
                             "-map",
                             "10:a",
                             "-c:v",
                             "libx264",
                             "-pix_fmt",
                             "yuv420p",
                             "-g",
                             "25",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "64k",
                             "-movflags",
                             "+faststart",
                             (clip->dir / "clip.mp4").string()});
    auto made = sonavel::testing::RunProgram({.argv = argv}, 180s);
    if (!made || made->exitCode != 0) clip->error = made ? made->err : made.error().Text();
    return clip;
  }();
  return *c;
}

// Shift, Ctrl, Alt and Super themselves (SDL's key codes for them).
bool modifierKey(int32_t k) {
  return k >= (framework::ui::key::kScancodeBit | 224) &&
         k <= (framework::ui::key::kScancodeBit | 231);
}

bool near(framework::Color a, framework::Color b) {
  return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

// What the UI thread last showed, for the driver thread.
struct shown {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, framework::Rect> rects;  // on the screen
  bool full = false, pipOpen = false, ready = false, playing = false, barsShown = false;
  double position = 0;
  framework::Point pipAt;
  int frames = 0;
  bool over = false;
  std::string step;
  std::string focused;  // the plugin window's focused element
  float barsLevel = 0;  // the plugin window's bars, 0 (gone) to 1
  std::vector<std::string> log;
  // The keys the plugin window's frames took, each with the focus after
  // its frame: what a failed keyboard walk shows of where it went.
  std::vector<std::string> keys;
  int tabs = 0;  // Tab and Shift+Tab presses those frames took

  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 40s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  framework::Point centre(const std::string& key) {
    std::scoped_lock lock(mu);
    return rects.at(key).Center();
  }
  void note(std::string s) {
    std::scoped_lock lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
};

// The shell's window set for one plugin, with real windows.
struct windowSet : PluginWindowCommands,
                   PluginVideoProgressEvents,
                   PluginWindowFullScreen,
                   PluginWindowPiP,
                   PluginWindowPiPMove {
  app::Application* a = nullptr;
  app::Window* win = nullptr;
  app::Window* pip = nullptr;
  shown* s = nullptr;
  std::function<void(app::Window*)> makePiP;
  framework::Point placedAt;  // where the picture-in-picture window was asked to go

  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string& ev) override {
    s->note("event " + ev);
  }
  void PluginVideoProgress(const std::string&, const std::string&, uint64_t, uint64_t, int64_t,
                           int64_t) override {}
  void PluginVideoRate(const std::string&, const std::string&, uint64_t, uint64_t,
                       double) override {}
  void PluginViewAction(const std::string&, const std::string& view, uint64_t epoch, uint64_t rev,
                        const std::string& target, const std::string& action,
                        const PluginViewValue& value) override {
    std::string v = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "-";
    s->note(action + " " + view + " " + std::to_string(epoch) + "." + std::to_string(rev) + " " +
            target + " " + v);
  }
  void ToggleFullScreen(const std::string&) override {
    s->note("toggle full screen");
    win->SetFullscreen(!win->IsFullscreen());
  }
  void ToggleVideoPiP(const std::string&) override {
    if (pip != nullptr) {
      pip->Close();
      pip = nullptr;
      target.reset();
      win->Invalidate();
      return;
    }
    if (win->IsFullscreen()) return;
    app::DisplayInfo d = a->NearestDisplay(win->Position());
    framework::Point at{std::max(d.bounds.x, d.bounds.Right() - 384),
                        std::max(d.bounds.y, d.bounds.Bottom() - 227)};
    placedAt = at;
    auto w = a->CreateWindow({.title = "TV picture",
                              .size = {360, 203},
                              .minSize = framework::Size{240, 135},
                              .position = at});
    if (!w) return;
    pip = *w;
    pip->onClose = [this] {
      pip = nullptr;
      win->Invalidate();
    };
    makePiP(pip);
    pip->Show();
    win->Invalidate();
  }
  bool VideoPiPActive(const std::string&) override { return pip != nullptr; }
  void MoveVideoPiP(const std::string&, float dx, float dy) override {
    if (pip == nullptr) return;
    // Moves add up from where the window was asked to go: the position the
    // window reports lags behind the window manager on a loaded machine.
    if (!target) target = pip->Position();
    framework::Point p = *target;
    framework::Size sz = pip->GetSize();
    p.x += std::round(dx);
    p.y += std::round(dy);
    app::DisplayInfo d = a->NearestDisplay({p.x + sz.w / 2, p.y + sz.h / 2});
    p.x = std::clamp(p.x, d.workArea.x, d.workArea.Right() - sz.w);
    p.y = std::clamp(p.y, d.workArea.y, d.workArea.Bottom() - sz.h);
    target = p;
    pip->SetPosition(p);
  }
  std::optional<framework::Point> target;
};

class PluginWindowsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("openbox");
    SONAVEL_SKIP_UNLESS_PROGRAM("xwininfo");
    if (!TheClip().error.empty()) GTEST_SKIP() << "cannot make the clip: " << TheClip().error;
    // One window manager for the process: the framework's display
    // connection outlives each test, and a window manager started anew
    // meets the windows of the last one.
    wmDesktop& d = theDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    display_ = d.x->Display();
    env_ = {{"DISPLAY", display_}};
    setenv("NO_AT_BRIDGE", "1", 1);
    server_.ServeDir("/media/", TheClip().dir.Path());
  }
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }
  // The window's top left as the X server sees it.
  std::optional<framework::Point> xwinPos(unsigned long id) {
    auto r = sonavel::testing::RunXClient(
        {.argv = {"xwininfo", "-id", std::to_string(id)}, .env = env_}, 20s);
    if (!r || r->exitCode != 0) return std::nullopt;
    auto field = [&](std::string_view name) {
      size_t at = r->out.find(name);
      return at == std::string::npos ? -1 : std::stoi(r->out.substr(at + name.size()));
    };
    return framework::Point{float(field("Absolute upper-left X:")),
                            float(field("Absolute upper-left Y:"))};
  }
  std::string display_;
  std::vector<std::pair<std::string, std::string>> env_;
  sonavel::testing::TestServer server_;
};

// One plugin window over the clip and its picture-in-picture window, as
// the shell makes them: a toolbar (a search row with its button, a button
// group), the video and a list. Each frame records what it showed in `s`
// for the driver thread.
struct rig {
  rig(std::unique_ptr<app::Application> made, const std::string& clip) : app(std::move(made)) {
    auto win = app->CreateWindow({.title = "TV",
                                  .size = {560, 640},
                                  .minSize = framework::Size{360, 320},
                                  .position = framework::Point{20, 20}});
    if (!win) return;
    w = *win;
    ext.a = app.get(), ext.win = w, ext.s = &s;
    PluginView tools{.Package = "tv",
                     .ID = "tools",
                     .Type = "widgets/1",
                     .Revision = 4,
                     .Epoch = 2,
                     .Widgets = {{.ID = "q", .Kind = "text", .Label = "Search"},
                                 {.ID = "go", .Kind = "button", .Label = "Find"},
                                 {.ID = "new", .Kind = "button", .Label = "New"},
                                 {.ID = "top", .Kind = "button", .Label = "Top"}}};
    PluginView player{
        .Package = "tv", .ID = "player", .Type = "video.player/1", .Revision = 1, .Epoch = 2};
    player.Video =
        std::make_shared<PluginVideoView>(PluginVideoView{.URL = clip, .Title = "Colours"});
    PluginView list{.Package = "tv",
                    .ID = "list",
                    .Type = "list.rows/1",
                    .Revision = 7,
                    .Epoch = 2,
                    .Rows = {{.ID = "e1", .Title = "Episode one"}, {.ID = "e2", .Title = "Two"}}};
    m.Views = {tools, player, list};

    framework::video::PlayerOptions po;
    po.blocked = [](const base::netaddr::Addr&) { return false; };
    po.audio = false;
    po.onChange = [a = app.get()] { a->InvalidateAll(); };
    video = std::make_unique<PluginVideoController>(VideoOpenerWith(po), &ext);
    auto model = [this] {
      PluginWindowModel x = m;
      x.FullScreen = w->IsFullscreen();
      return x;
    };
    pw = std::make_unique<PluginWindow>(model, &ext, video.get());
    pipWin = std::make_unique<PluginWindow>(model, &ext, video.get());
    pip = std::make_unique<PluginPiP>(pipWin.get(), model);
    w->onFullscreen = [this](bool) { w->Invalidate(); };
    w->SetView([this](framework::ui::Ctx& c) {
      pw->View(c);
      track(*w, {"pv:tv:tools:q", "pv:tv:tools:go", "pv:tv:list:e1", "pvstage", "pvpicture",
                 "pvpip", "pvback"});
    });
    ext.makePiP = [this](app::Window* pw2) {
      pw2->SetView([this, pw2](framework::ui::Ctx& c) {
        pip->View(c);
        track(*pw2, {"pppicture", "ppback"});
      });
    };
    video->Apply(model());
    w->Show();
  }

  void track(app::Window& win, const std::vector<std::string>& keys) {
    framework::ui::Interaction& in = win.Store().Extension<framework::ui::Interaction>();
    PluginVideoState st = video->State();
    std::scoped_lock lock(s.mu);
    framework::Point at = win.Position();
    for (const std::string& k : keys)
      if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
    if (&win == w) {
      s.focused = in.FocusedKey();
      for (const framework::ui::Interaction::KeyPress& k : in.Keys()) {
        if (modifierKey(k.e.key)) continue;
        if (k.e.key == framework::ui::key::Tab) ++s.tabs;
        s.keys.push_back(framework::ui::ChordText({k.e.key, k.e.mods & framework::ui::kModMask}) +
                         (k.e.repeat ? " (repeat)" : "") + " -> " + s.focused);
      }
    }
    s.full = w->IsFullscreen();
    s.pipOpen = ext.pip != nullptr;
    if (ext.pip != nullptr) s.pipAt = ext.pip->Position();
    s.ready = st.Ready;
    s.playing = st.Playing;
    s.position = std::chrono::duration<double>(st.Position).count();
    s.barsShown = pw->chrome.shown;
    s.barsLevel = pw->chrome.level;
    ++s.frames;
    s.cv.notify_all();
  }
  // Two fresh frames: the rectangles a frame records are its layout's.
  bool fresh() {
    for (int i = 0; i < 2; ++i) {
      int n;
      {
        std::scoped_lock lock(s.mu);
        n = s.frames;
      }
      w->Invalidate();
      if (!s.waitFor([&] { return s.frames > n; }, 10s)) return false;
    }
    return true;
  }
  // With s.mu held (inside a waitFor).
  bool logHas(const std::string& line) const {
    return std::find(s.log.begin(), s.log.end(), line) != s.log.end();
  }
  void step(const char* what) {
    std::scoped_lock lock(s.mu);
    s.step = what;
  }
  // Runs the application while `drive` runs on a thread of its own; a run
  // past `limit` (a broken test) ends with 99.
  int run(const std::function<void()>& drive, std::chrono::seconds limit) {
    std::jthread dog([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, st, limit, [] { return false; }) && !st.stop_requested()) {
        {
          std::scoped_lock l(s.mu);
          s.over = true;
          s.cv.notify_all();
        }
        app->Quit(99);
      }
    });
    std::thread driver([&] {
      drive();
      app->Post([this] { app->Quit(0); });
    });
    int code = app->Run();
    driver.join();
    dog.request_stop();
    return code;
  }

  std::unique_ptr<app::Application> app;
  app::Window* w = nullptr;
  shown s;
  windowSet ext;
  PluginWindowModel m{.Package = "tv", .Title = "TV"};
  std::unique_ptr<PluginVideoController> video;
  std::unique_ptr<PluginWindow> pw, pipWin;
  std::unique_ptr<PluginPiP> pip;
};

TEST_F(PluginWindowsX11, ThePluginWindowAsAPersonUsesIt) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  rig r(std::move(*created), server_.Url("/media/clip.mp4"));
  ASSERT_NE(r.w, nullptr);
  app::Window* w = r.w;
  shown& s = r.s;
  windowSet& ext = r.ext;
  auto at = [&](const char* what) { r.step(what); };
  auto click = [&](framework::Point p, int n = 1) {
    std::string x = std::to_string(int(p.x)), y = std::to_string(int(p.y));
    if (n == 2) {
      base::Ignore(xdo({"mousemove", x, y, "click", "--repeat", "2", "--delay", "80", "1"}));
    } else {
      base::Ignore(xdo({"mousemove", x, y, "click", "1"}));
    }
  };
  auto fresh = [&] { return r.fresh(); };
  auto logHas = [&](const std::string& line) { return r.logHas(line); };
  auto colourAtStage = [&]() -> std::optional<framework::Color> {
    auto shot = testkit::Screenshot(display_, w->NativeHandle());
    if (!shot) return std::nullopt;
    framework::Rect rect;
    framework::Point wp;
    {
      std::scoped_lock lock(s.mu);
      rect = s.rects.at("pvstage");
    }
    auto pos = xwinPos(w->NativeHandle());
    if (!pos) return std::nullopt;
    wp = *pos;
    return shot->Pixel(int(rect.x - wp.x + rect.w / 2), int(rect.y - wp.y + rect.h / 2));
  };

  struct results {
    bool playing = false, typed = false, row = false, paused = false, barsStay = false;
    bool seeked = false, full = false, fullKeptPause = false, left = false, pipOpened = false;
    bool pipPlaced = false, moved = false, shortToggles = false, back = false;
    std::optional<framework::Color> first, afterSeek, fullCorner;
    int firstSecond = -1, seekSecond = -1;
    framework::Point pipBefore, pipAfter;
    double beforeBack = 0, afterBack = 0;
  } got;

  int code = r.run(
      [&] {
        at("waiting for the window");
        base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^TV$"}));
        got.playing =
            s.waitFor([&] { return s.playing && s.position > 0.3 && s.rects.count("pvstage"); });
        if (!got.playing) return;

        at("clicking the picture");
        click(s.centre("pvpicture"));
        got.paused = s.waitFor([&] { return !s.playing && logHas("event paused"); });
        if (!got.paused) return;
        base::Ignore(xdo({"mousemove", "5", "700"}));  // off the stage
        got.barsStay = s.waitFor([&] { return s.barsShown; });
        at("typing in the search row");
        click(s.centre("pv:tv:tools:q"));
        base::Ignore(xdo({"type", "--delay", "30", "jazz"}));
        base::Ignore(xdo({"key", "Return"}));
        got.typed = s.waitFor([&] { return logHas("press tools 2.4 go -"); });

        at("clicking a row");
        click(s.centre("pv:tv:list:e1"));
        got.row = s.waitFor([&] { return logHas("press list 2.7 e1 -"); });

        double p0;
        {
          std::scoped_lock lock(s.mu);
          p0 = s.position;
        }
        got.firstSecond = int(p0);
        got.first = colourAtStage();

        at("Right seeks 5 s on");
        base::Ignore(xdo({"key", "Right"}));
        got.seeked = s.waitFor([&] { return s.position >= p0 + 4.5; });
        if (got.seeked) {
          double p1;
          {
            std::scoped_lock lock(s.mu);
            p1 = s.position;
          }
          got.seekSecond = int(p1);
          // The frame after the seek reaches the screen once decoded.
          for (int i = 0; i < 40; ++i) {
            got.afterSeek = colourAtStage();
            if (got.afterSeek && got.seekSecond < 10 && near(*got.afterSeek, kRgb[got.seekSecond]))
              break;
            int n;
            {
              std::scoped_lock lock(s.mu);
              n = s.frames;
            }
            w->Invalidate();
            s.waitFor([&] { return s.frames > n; }, 5s);
          }
        }

        at("double click: full screen");
        click(s.centre("pvpicture"), 2);
        got.full = s.waitFor([&] { return s.full; }) && fresh() &&
                   s.waitFor([&] { return s.rects.at("pvstage").w == kScreen.width; }, 10s);
        if (!got.full)
          s.note("full " + std::to_string(s.full) + " stage " +
                 std::to_string(s.rects.at("pvstage").w));
        {
          std::scoped_lock lock(s.mu);
          got.fullKeptPause = !s.playing;
        }
        if (got.full) {
          auto shot = testkit::Screenshot(display_, w->NativeHandle());
          if (shot) got.fullCorner = shot->Pixel(4, 4);
        }
        at("Escape leaves full screen");
        base::Ignore(xdo({"key", "Escape"}));
        got.left = s.waitFor([&] { return !s.full && s.rects.count("pvpip"); });
        if (!got.left) return;

        at("picture in picture");
        fresh();
        s.waitFor([&] { return s.rects.at("pvstage").w < kScreen.width; }, 10s);
        click(s.centre("pvpip"));
        got.pipOpened = s.waitFor([&] { return s.pipOpen && s.rects.count("pppicture"); });
        if (!got.pipOpened) return;
        base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^TV picture$"}));
        {
          std::scoped_lock lock(s.mu);
          got.pipBefore = s.pipAt;
        }
        // Asked for the display's corner less 384 × 227; the window manager's
        // frame puts the picture a border and a title bar further in.
        const int pipX = kScreen.width - 384, pipY = kScreen.height - 227;
        got.pipPlaced = ext.placedAt.x == pipX && ext.placedAt.y == pipY &&
                        got.pipBefore.x >= pipX && got.pipBefore.x <= pipX + 8 &&
                        got.pipBefore.y >= pipY && got.pipBefore.y <= pipY + 40;

        at("a short press toggles playback");
        framework::Point c = s.centre("pppicture");
        std::string cx = std::to_string(int(c.x)), cy = std::to_string(int(c.y));
        base::Ignore(xdo({"mousemove", cx, cy, "mousedown", "1"}));
        base::Ignore(
            xdo({"mousemove", std::to_string(int(c.x) + 2), std::to_string(int(c.y) + 1)}));
        base::Ignore(xdo({"mouseup", "1"}));
        got.shortToggles = s.waitFor([&] { return s.playing; });

        at("dragging the picture");
        base::Ignore(xdo({"mousemove", cx, cy, "mousedown", "1"}));
        // Steps of differing sizes: once the window has followed a step, the
        // pointer is back at its spot in the window, and a step equal to the
        // last would land where the last did, which the window system does not
        // report as motion. 60 across and 30 up in all.
        const int steps[][2] = {{8, 4}, {12, 6}, {9, 5}, {11, 5}, {10, 6}, {10, 4}};
        int sx = 0, sy = 0;
        for (const auto& st : steps) {
          sx += st[0], sy += st[1];
          base::Ignore(
              xdo({"mousemove", std::to_string(int(c.x) - sx), std::to_string(int(c.y) - sy)}));
          s.waitFor([&] { return s.pipAt.x <= got.pipBefore.x - sx + 3; }, 20s);
        }
        base::Ignore(xdo({"mouseup", "1"}));
        s.waitFor([&] { return s.pipAt.x <= got.pipBefore.x - 54; }, 20s);
        if (auto p = xwinPos(ext.pip ? ext.pip->NativeHandle() : 0)) got.pipAfter = *p;
        got.moved = std::abs(got.pipAfter.x - (got.pipBefore.x - 60)) <= 8 &&
                    std::abs(got.pipAfter.y - (got.pipBefore.y - 30)) <= 8;

        at("back to the window");
        {
          std::scoped_lock lock(s.mu);
          got.beforeBack = s.position;
        }
        click(s.centre("ppback"));
        got.back = s.waitFor([&] { return !s.pipOpen && s.rects.count("pvstage"); });
        {
          std::scoped_lock lock(s.mu);
          got.afterBack = s.position;
        }
      },
      150s);
  ASSERT_EQ(code, 0) << "cut short while " << s.step << "\n" << ::testing::PrintToString(s.log);
  ASSERT_TRUE(got.playing) << ::testing::PrintToString(s.log);
  EXPECT_TRUE(got.typed) << ::testing::PrintToString(s.log);
  auto text = std::find(s.log.begin(), s.log.end(), "text tools 2.4 q jazz");
  ASSERT_NE(text, s.log.end());
  EXPECT_EQ(*std::next(text), "press tools 2.4 go -") << "text, then press";
  EXPECT_TRUE(got.row);
  EXPECT_TRUE(got.paused);
  EXPECT_TRUE(got.barsStay);
  ASSERT_TRUE(got.first);
  ASSERT_GE(got.firstSecond, 0);
  EXPECT_TRUE(near(*got.first, kRgb[got.firstSecond]))
      << "second " << got.firstSecond << " shows " << int(got.first->r) << "," << int(got.first->g)
      << "," << int(got.first->b);
  EXPECT_TRUE(got.seeked);
  ASSERT_TRUE(got.afterSeek);
  ASSERT_LT(got.seekSecond, 10);
  EXPECT_TRUE(near(*got.afterSeek, kRgb[got.seekSecond])) << "second " << got.seekSecond;
  EXPECT_TRUE(got.full) << ::testing::PrintToString(s.log);
  EXPECT_TRUE(got.fullKeptPause) << "a double-click leaves playback as it was";
  ASSERT_TRUE(got.fullCorner);
  EXPECT_TRUE(near(*got.fullCorner, {0, 0, 0, 255})) << "black around the picture";
  EXPECT_TRUE(got.left);
  EXPECT_TRUE(got.pipOpened);
  EXPECT_TRUE(got.pipPlaced) << got.pipBefore.x << "," << got.pipBefore.y;
  EXPECT_TRUE(got.shortToggles) << "a press of 3 pixels is a click";
  EXPECT_TRUE(got.moved) << "from " << got.pipBefore.x << "," << got.pipBefore.y << " to "
                         << got.pipAfter.x << "," << got.pipAfter.y;
  EXPECT_TRUE(got.back);
  EXPECT_GE(got.afterBack, got.beforeBack) << "the position never goes back";
}

// The same window by keyboard alone: Tab walks the toolbar (the search
// row sends "text" then "press" on Return, a group button presses), Tab
// reaches the play button of the hidden bars, whose focus ring keeps them
// shown while the clip plays on, Return pauses and plays, Left and Right
// seek once the focus has left the bars, the picture-in-picture button
// opens the small window, and Escape there brings the video back.
TEST_F(PluginWindowsX11, TheKeyboardAlone) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  rig r(std::move(*created), server_.Url("/media/clip.mp4"));
  ASSERT_NE(r.w, nullptr);
  shown& s = r.s;
  // Keys go to the window with the keyboard focus, as a person's do.
  auto key = [&](const std::string& k) { base::Ignore(xdo({"key", k})); };
  // Tab (or Shift+Tab) until `target` has the focus, one key at a time:
  // the next key goes only once a frame has taken this one. (Any new frame
  // was not enough: the playing clip paints all the time, so a frame begun
  // before the key came counted for it, the focus was read one key behind,
  // and the key still on its way moved it past the target once more.)
  auto tabTo = [&](const std::string& target, const std::string& k = "Tab") {
    for (int i = 0; i < 24; ++i) {
      int n;
      {
        std::scoped_lock lock(s.mu);
        if (s.focused == target) return true;
        n = s.tabs;
      }
      key(k);
      if (!s.waitFor([&] { return s.tabs > n; })) {
        s.note("no frame took the " + k + " towards " + target);
        return false;
      }
    }
    std::scoped_lock lock(s.mu);
    if (s.focused == target) return true;
    s.log.push_back("24 keys " + k + " did not reach " + target);
    return false;
  };
  auto position = [&] {
    std::scoped_lock lock(s.mu);
    return s.position;
  };
  struct results {
    bool playing = false, typed = false, pressed = false, right = false, left = false;
    bool barsFocus = false, barsStay = false, paused = false, playsAgain = false;
    bool pipOpened = false, back = false;
  } got;
  int code = r.run(
      [&] {
        r.step("waiting for the window");
        base::Ignore(xdo(
            {"search", "--sync", "--onlyvisible", "--name", "^TV$", "windowactivate", "--sync"}));
        got.playing = s.waitFor([&] { return s.playing && s.position > 0.3; });
        if (!got.playing) return;

        r.step("the search row");
        if (!tabTo("pv:tv:tools:q")) return;
        base::Ignore(xdo({"type", "--delay", "30", "jazz"}));
        key("Return");
        got.typed = s.waitFor([&] { return r.logHas("press tools 2.4 go -"); });
        r.step("a group button");
        if (!tabTo("pv:tv:tools:new")) return;
        key("Return");
        got.pressed = s.waitFor([&] { return r.logHas("press tools 2.4 new -"); });

        r.step("the play button of the hidden bars");
        if (!s.waitFor([&] { return !s.barsShown && s.barsLevel == 0; })) return;
        if (!tabTo("pvplay")) return;
        got.barsFocus = s.waitFor([&] { return s.barsShown; });
        // The bars of a playing clip would hide 2.5 s after the key; with
        // the focus ring they stay while it plays on for 3 s more.
        double p2 = position();
        bool stayed = true;
        got.barsStay = s.waitFor([&] {
          stayed = stayed && s.barsShown;
          return !stayed || s.position >= p2 + 3;
        }) && stayed;
        key("Return");
        got.paused = s.waitFor([&] { return !s.playing && r.logHas("event paused"); });

        // Paused, the place a seek starts from is the place read before the
        // key, however long the key takes to arrive.
        r.step("Left and Right seek from the list");
        if (!tabTo("pv:tv:list:e1")) return;
        double p0 = position();
        key("Left");
        got.left = s.waitFor([&] { return s.position <= p0 - 4 || (p0 < 5 && s.position < 1); });
        double p1 = position();
        key("Right");
        got.right = s.waitFor([&] { return s.position >= p1 + 4.5; });

        r.step("the play button again");
        if (!tabTo("pvplay", "shift+Tab")) return;
        key("Return");
        got.playsAgain = s.waitFor([&] { return s.playing; });

        r.step("picture in picture");
        if (!tabTo("pvpip", "shift+Tab")) return;
        key("Return");
        got.pipOpened = s.waitFor([&] { return s.pipOpen && s.rects.count("pppicture"); });
        if (!got.pipOpened) return;
        // Escape as a key of its own, to the window with the focus: chained
        // after the search, xdotool most often stayed on after the key had
        // closed the window it found, until its 20 s limit ended it.
        base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^TV picture$",
                          "windowactivate", "--sync"}));
        key("Escape");
        got.back = s.waitFor([&] { return !s.pipOpen; });
        r.step("done");
      },
      150s);
  // Where the walk stopped and what the window had seen by then.
  auto lines = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& l : v) out += "\n  " + l;
    return out;
  };
  const std::string seen = "stopped at: " + s.step + "\nfocus: " + s.focused +
                           "\nlog:" + lines(s.log) + "\nkeys the window took:" + lines(s.keys);
  ASSERT_EQ(code, 0) << "cut short\n" << seen;
  ASSERT_TRUE(got.playing) << seen;
  EXPECT_TRUE(got.typed) << seen;
  auto text = std::find(s.log.begin(), s.log.end(), "text tools 2.4 q jazz");
  ASSERT_NE(text, s.log.end()) << seen;
  ASSERT_NE(std::next(text), s.log.end()) << seen;
  EXPECT_EQ(*std::next(text), "press tools 2.4 go -") << "text, then press";
  EXPECT_TRUE(got.pressed) << seen;
  EXPECT_TRUE(got.right) << seen;
  EXPECT_TRUE(got.left) << seen;
  EXPECT_TRUE(got.barsFocus) << "the focused control shows the bars\n" << seen;
  EXPECT_TRUE(got.barsStay) << "and keeps them\n" << seen;
  EXPECT_TRUE(got.paused) << seen;
  EXPECT_TRUE(got.playsAgain) << seen;
  EXPECT_TRUE(got.pipOpened) << seen;
  EXPECT_TRUE(got.back) << "Escape in picture in picture goes back\n" << seen;
}

}  // namespace
}  // namespace sonavel::ui
