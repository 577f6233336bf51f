// The small windows as real windows under Xvfb with openbox (full screen
// needs a window manager), driven with xdotool, seen with `import` and
// the X clipboard with xclip.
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
#include "ui/equalizer.h"
#include "ui/report.h"
#include "ui/visualizer_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace app = framework::app;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// The display with a window manager, shared by the tests of the process
// (SDL stays on the first display it opened).
struct desktop {
  const testkit::Xvfb* x = nullptr;
  std::optional<sonavel::testing::ChildPeer> wm;
  std::string error;
};

desktop& theDesktop() {
  static desktop d = [] {
    desktop d;
    auto x = testkit::SharedXvfb();
    if (!x) {
      d.error = "cannot start Xvfb: " + x.error().Text();
      return d;
    }
    d.x = *x;
    if (auto p = sonavel::testing::RequireProgram("openbox"); !p) {
      d.error = p.error().Text();
      return d;
    }
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", d.x->Display()}};
    auto wm = sonavel::testing::ChildPeer::Start({.argv = {"openbox", "--sm-disable"}, .env = env});
    if (!wm) {
      d.error = wm.error().Text();
      return d;
    }
    d.wm.emplace(std::move(*wm));
    // The window manager is ready once it has listed the windows it manages
    // on the root window, the last step of its start: a window mapped
    // earlier may wait forever for its map (xprop watches every root
    // property, line-buffered, so each change reaches us as it comes).
    auto spy = sonavel::testing::ChildPeer::Start(
        {.argv = {"stdbuf", "-oL", "xprop", "-root", "-spy"}, .env = env},
        {.output = "_NET_CLIENT_LIST(WINDOW)"});
    if (!spy) d.error = "openbox did not come up: " + spy.error().Text();
    return d;
  }();
  return d;
}

// What the UI thread last showed, for the driver thread; it waits on
// changes instead of polling.
struct shown {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, framework::Rect> rects;  // on the screen
  framework::Size size;
  bool full = false;
  int frames = 0;
  bool over = false;  // the run was cut short: waits end at once
  std::string step;   // what the driver did last
  std::vector<std::string> log;

  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  // Waits for a frame drawn after this call (the window manager may have
  // moved the window since the last one).
  bool fresh(app::Window& w) {
    int n = 0;
    {
      std::scoped_lock lock(mu);
      n = frames;
    }
    w.Invalidate();
    return waitFor([&] { return frames > n; });
  }
  framework::Point centre(const std::string& key) {
    std::scoped_lock lock(mu);
    return rects.at(key).Center();
  }
};

std::vector<std::string> pos(framework::Point p) {
  return {std::to_string(int(p.x)), std::to_string(int(p.y))};
}

class WindowsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    desktop& d = theDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    display_ = d.x->Display();
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  base::Result<int> xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return testkit::Run(args, {"DISPLAY=" + display_}, 20s);
  }

  // Records the keys' rectangles on the screen after each frame.
  void track(app::Window& w, shown& s, std::vector<std::string> keys) {
    framework::ui::Interaction& in = w.Store().Extension<framework::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    framework::Point at = w.Position();
    for (const std::string& k : keys)
      if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
    s.size = w.GetSize();
    s.full = w.IsFullscreen();
    ++s.frames;
    s.cv.notify_all();
  }

  void save(const framework::image::Bitmap& b, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "ui-window-shots";
    std::filesystem::create_directories(dir);
    base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  }

  std::string display_;
};

struct visHost : VisualizerCommands {
  VisualizerModel m;
  app::Window* w = nullptr;
  shown* s = nullptr;
  void note(std::string what) {
    std::scoped_lock lock(s->mu);
    s->log.push_back(std::move(what));
    s->cv.notify_all();
  }
  void CanvasSize(int, int) override {}
  void Choose(const std::string&, const std::string&) override {}
  void Close() override {}
  void Continue() override {
    note("Continue");
    m.Phase = kVisRunning;
    w->Invalidate();
  }
  void ExitFullScreen() override {
    note("ExitFullScreen");
    w->SetFullscreen(false);
  }
  void PlayAnimation() override {}
  void RequestStill() override {}
  void SetPaused(bool) override {}
  void ToggleFullScreen() override {
    note("ToggleFullScreen");
    w->SetFullscreen(!w->IsFullscreen());
  }
  void TryAgain() override {}
};

TEST_F(WindowsX11Test, TheVisualizerAsAPersonUsesIt) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "Visualizer", .size = {640, 480}, .position = framework::Point{40, 40}});
  ASSERT_THAT(w, IsOk());
  shown s;
  visHost host;
  host.w = *w;
  host.s = &s;
  host.m.Package = "org.example.blobs";
  host.m.Draw = std::make_shared<const visualizer::DrawList>(visualizer::DrawList{
      1, visualizer::HSL{230, 30, 12}, {{"blob", 5000, 5000, 3000, 30, 90, 55, 100, 60}}});
  (*w)->onFullscreen = [&](bool on) {
    host.m.FullScreen = on;
    (*w)->Invalidate();
  };
  Visualizer v([&] { return host.m; }, host);
  (*w)->SetView([&](framework::ui::Ctx& c) {
    v.View(c);
    track(**w, s, {"viscontinue", "viscanvas"});
  });
  (*w)->Show();

  base::Result<framework::image::Bitmap> card, anim, full;
  bool sawCard = false, ran = false, wentFull = false, left = false, f11on = false, f11off = false;
  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 60s, [] { return false; }) && !st.stop_requested()) {
      {
        std::scoped_lock l(s.mu);
        s.over = true;
        s.cv.notify_all();
      }
      a.Quit(99);
    }
  });
  auto at = [&](const char* what) {
    std::scoped_lock lock(s.mu);
    s.step = what;
  };
  std::thread driver([&] {
    at("waiting for the window");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Visualizer$"}));
    sawCard = s.waitFor([&] { return s.rects.count("viscontinue") > 0; }) && s.fresh(**w);
    if (!sawCard) return a.Post([&] { a.Quit(1); });
    at("screenshot of the card");
    card = testkit::Screenshot(display_, (*w)->NativeHandle());
    at("clicking Continue");
    auto c = pos(s.centre("viscontinue"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    ran = s.waitFor([&] { return !s.log.empty() && s.log.back() == "Continue"; });
    // Each step waits for what the one before did; the first that does not
    // come ends the run (the checks below tell which).
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    if (!ran) return quit();
    int after = 0;
    {
      std::scoped_lock lock(s.mu);
      after = s.frames;
    }
    at("waiting for frames of the animation");
    s.waitFor([&] { return s.frames > after + 3; });  // it animates
    at("screenshot of the animation");
    anim = testkit::Screenshot(display_, (*w)->NativeHandle());

    at("double click on the canvas");
    auto m = pos(s.centre("viscanvas"));
    base::Ignore(xdo({"mousemove", m[0], m[1], "click", "--repeat", "2", "--delay", "60", "1"}));
    wentFull = s.waitFor([&] { return s.full && s.size.w == 800 && s.size.h == 600; });
    if (!wentFull) return quit();
    full = testkit::Screenshot(display_, (*w)->NativeHandle());
    at("Escape");
    base::Ignore(xdo({"key", "Escape"}));
    left = s.waitFor([&] { return !s.full && s.size.w == 640; });
    if (!left) return quit();
    at("F11 on");
    base::Ignore(xdo({"key", "F11"}));
    f11on = s.waitFor([&] { return s.full && s.size.w == 800; });
    if (!f11on) return quit();
    at("F11 off");
    base::Ignore(xdo({"key", "F11"}));
    f11off = s.waitFor([&] { return !s.full && s.size.w == 640; });
    a.Post([&] { a.Quit(0); });
  });
  int code = a.Run();
  driver.join();
  dog.request_stop();
  ASSERT_EQ(code, 0) << "cut short while " << s.step;
  ASSERT_TRUE(sawCard);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(wentFull) << "double click on the canvas";
  EXPECT_TRUE(left) << "Escape";
  EXPECT_TRUE(f11on);
  EXPECT_TRUE(f11off);
  EXPECT_THAT(s.log, ::testing::ElementsAre("Continue", "ToggleFullScreen", "ExitFullScreen",
                                            "ToggleFullScreen", "ToggleFullScreen"));
  ASSERT_THAT(card, IsOk());
  ASSERT_THAT(anim, IsOk());
  ASSERT_THAT(full, IsOk());
  save(*card, "visualizer-card.png");
  save(*anim, "visualizer-running.png");
  save(*full, "visualizer-full.png");
  EXPECT_EQ(full->Width(), 800);
  EXPECT_EQ(full->Height(), 600);
  // The warm blob sits at the centre of the canvas once it runs.
  framework::Color mid = anim->Pixel(anim->Width() / 2, anim->Height() / 2);
  EXPECT_GT(mid.r, mid.b) << "the blob's colour at the centre";
}

struct eqRec : EQCommands {
  shown* s = nullptr;
  EQModel* m = nullptr;
  app::Window* w = nullptr;
  void AssignStation(const std::string&, const std::string&) override {}
  void ClearStation(const std::string&) override {}
  void Delete(const std::string&) override {}
  void Rename(const std::string&, const std::string&) override {}
  void SaveAs(const std::string&) override {}
  void SelectPreset(const std::string&) override {}
  void SetAuto(bool) override {}
  void SetBand(int i, float dB) override {
    m->Settings[size_t(i)] = dB;
    w->Invalidate();
    std::scoped_lock lock(s->mu);
    s->log.push_back(fmt::format("{} {:g}", i, dB));
    s->cv.notify_all();
  }
  void SetEnabled(bool) override {}
};

TEST_F(WindowsX11Test, DraggingTheFirstBandMovesItInHalfDecibels) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "Equalizer", .size = {540, 384}, .position = framework::Point{60, 60}});
  ASSERT_THAT(w, IsOk());
  shown s;
  EQModel m;
  m.State = {"flat", true, false};
  m.Presets = {{"flat", "Flat", false, {}}};
  eqRec rec;
  rec.s = &s, rec.m = &m, rec.w = *w;
  Equalizer eq([&] { return m; }, &rec);
  (*w)->SetView([&](framework::ui::Ctx& c) {
    eq.View(c);
    track(**w, s, {"eqs1"});
  });
  (*w)->Show();
  bool moved = false;
  base::Result<framework::image::Bitmap> shot;
  std::thread driver([&] {
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Equalizer$"}));
    if (!s.waitFor([&] { return s.rects.count("eqs1") > 0; }) || !s.fresh(**w))
      return a.Post([&] { a.Quit(1); });
    framework::Rect r;
    {
      std::scoped_lock lock(s.mu);
      r = s.rects["eqs1"];
    }
    int x = int(r.x + r.w / 2), y0 = int(r.y + 83);
    base::Ignore(xdo({"mousemove", std::to_string(x), std::to_string(y0), "mousedown", "1"}));
    for (int dy = 5; dy <= 50; dy += 5)
      base::Ignore(xdo({"mousemove", std::to_string(x), std::to_string(y0 - dy)}));
    base::Ignore(xdo({"mouseup", "1"}));
    // Moves can be merged on a loaded machine; the band ends up above
    // 0 dB (+8 dB when every move arrives).
    moved = s.waitFor([&] { return !s.log.empty() && s.log.back() == "1 8"; }, 10s) ||
            s.waitFor([&] { return !s.log.empty() && s.log.back() != "1 0"; });
    shot = testkit::Screenshot(display_, (*w)->NativeHandle());
    a.Post([&] { a.Quit(0); });
  });
  int code = a.Run();
  driver.join();
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(moved) << "50 px up from 0 dB; sent " << ::testing::PrintToString(s.log);
  ASSERT_FALSE(s.log.empty());
  for (const std::string& e : s.log) {
    ASSERT_TRUE(e.starts_with("1 ")) << e;
    float v = std::stof(e.substr(2));
    EXPECT_EQ(v * 2, std::round(v * 2)) << e;
  }
  ASSERT_THAT(shot, IsOk());
  save(*shot, "equalizer-dragged.png");
}

struct reportRec : ReportCommands {
  void Cancel() override {}
  void SaveToFile() override {}
  void Send() override {}
  void SetNote(const std::string&) override {}
  void SetStationAddresses(bool) override {}
};

TEST_F(WindowsX11Test, CopyIDPutsExactlyTheIDOnTheClipboard) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto w =
      a.CreateWindow({.title = "Report", .size = {520, 400}, .position = framework::Point{80, 80}});
  ASSERT_THAT(w, IsOk());
  shown s;
  reportRec rec;
  ReportModel m;
  m.Phase = kReportSent;
  m.ReportID = "rpt-7f3a9c";
  Report r([&] { return m; }, &rec);
  (*w)->SetView([&](framework::ui::Ctx& c) {
    r.View(c);
    track(**w, s, {"copyid"});
  });
  (*w)->Show();
  std::string pasted;
  std::thread driver([&] {
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Report$"}));
    if (!s.waitFor([&] { return s.rects.count("copyid") > 0; }) || !s.fresh(**w))
      return a.Post([&] { a.Quit(1); });
    auto c = pos(s.centre("copyid"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    // The copy happens in the frame of the click; xclip asks the window,
    // which answers from its event loop.
    int after = 0;
    {
      std::scoped_lock lock(s.mu);
      after = s.frames;
    }
    (*w)->Invalidate();
    s.waitFor([&] { return s.frames > after; });
    auto out = sonavel::testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display_}}});
    if (out) pasted = out->out;
    a.Post([&] { a.Quit(0); });
  });
  int code = a.Run();
  driver.join();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(pasted, "rpt-7f3a9c");
}

}  // namespace
}  // namespace sonavel::ui
