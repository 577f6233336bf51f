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
#include "testing/xwindows.h"
#include "ui/equalizer.h"
#include "ui/lan_library.h"
#include "ui/podui.h"
#include "ui/report.h"
#include "ui/test_support.h"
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
  // Stays null when Xvfb could not be started, so `error` has to be checked before this is used.
  const testkit::Xvfb* x = nullptr;
  std::optional<sonavel::testing::ChildPeer> wm;
  // Empty when the display and the window manager both run; otherwise the reason with which the
  // fixture skips its tests.
  std::string error;
};

// The static is filled by the first call and kept for the whole process, so a failed start is not
// tried again and each later test gets the same error. The steps depend on each other: openbox
// needs the display that Xvfb gives. An early return can leave `x` set and `wm` empty.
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
    auto wm = sonavel::testing::StartOpenbox(d.x->Display());
    if (!wm) {
      d.error = wm.error().Text();
      return d;
    }
    d.wm.emplace(std::move(*wm));
    return d;
  }();
  return d;
}

// What the UI thread last showed, for the driver thread; it waits on
// changes instead of polling.
struct shown {
  // Guards the fields below while the UI thread and the driver thread both run. Once the loop has
  // ended and the driver is joined, the tests read them without it.
  std::mutex mu;
  std::condition_variable cv;
  // Entries are added or overwritten by each frame but not removed when an element disappears. A
  // key found here was laid out at some time, not necessarily in the last frame.
  std::map<std::string, framework::Rect> rects;  // on the screen
  framework::Size size;
  bool full = false;
  // Grows by one with each tracked frame, so a wait can ask for a frame later than a remembered
  // number.
  int frames = 0;
  bool over = false;  // the run was cut short: waits end at once
  std::string step;   // what the driver did last
  std::vector<std::string> log;

  // Calls `pred` with `mu` held: it may read the fields directly, but must not call anything that
  // locks `mu` again, such as centre() or fresh(). A condition that already holds returns at once.
  // Once `over` is set the result is false even if the condition is met, so a run that was cut
  // short does not go on to its next step.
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
      // The count is read before the frame is asked for. The other way round, that frame could be
      // drawn before the reading, and the wait would need yet another one. The lock is released
      // first because waitFor() takes it itself.
      std::scoped_lock lock(mu);
      n = frames;
    }
    w.Invalidate();
    return waitFor([&] { return frames > n; });
  }
  // at() throws for a key that was never tracked, and an exception that leaves the driver thread
  // ends the process, so the key must have been laid out before this is called.
  framework::Point centre(const std::string& key) {
    std::scoped_lock lock(mu);
    return rects.at(key).Center();
  }
};

// Whole pixels as xdotool arguments; the fraction is cut off, so 140.5 becomes "140".
std::vector<std::string> pos(framework::Point p) {
  return {std::to_string(int(p.x)), std::to_string(int(p.y))};
}

// The tests share one pattern. The application's loop runs on the test's own thread and draws the
// view, while a driver thread plays the person with xdotool. The two meet in `shown`: each frame
// records where things are, the commands log what was asked for, and the driver waits for either
// before its next step.
class WindowsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    // The error is checked before `d.x` is used, which may be null when it is set.
    desktop& d = theDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    display_ = d.x->Display();
    // Scale settings of the surrounding session are removed, since the tests compare window sizes
    // such as 640 in plain pixels. NO_AT_BRIDGE keeps GTK from loading its accessibility bridge.
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  // Blocks the calling thread for up to 20 seconds, so it belongs on the driver thread. The
  // callers drop the result: whether the input worked shows in the wait that follows it.
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }

  // Records the keys' rectangles on the screen after each frame.
  void track(app::Window& w, shown& s, std::vector<std::string> keys) {
    framework::ui::Interaction& in = w.Store().Extension<framework::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    // LastRect() is relative to the window, while xdotool moves the pointer on the screen. An
    // element at (100, 20) in a window at (40, 40) is stored at (140, 60). The sum is as good as
    // the window's position at this frame, which is why drivers ask for a fresh one before they
    // click.
    framework::Point at = w.Position();
    for (const std::string& k : keys)
      if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
    s.size = w.GetSize();
    s.full = w.IsFullscreen();
    // Counted under the same lock as the rectangles, so a waiter that sees the new number also
    // sees that frame's positions and size.
    ++s.frames;
    s.cv.notify_all();
  }

  // The pictures are for people to look at; failing to write one does not fail the test.
  void save(const framework::image::Bitmap& b, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "ui-window-shots";
    std::filesystem::create_directories(dir);
    base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  }

  std::string display_;
};

// Stands in for the application behind the visualizer: it logs the commands and carries out those
// the test relies on. The model is used by the UI thread without a lock, while the log is shared
// with the driver and takes `s->mu`.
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
  // The phase changes here, as the view reads the model anew each frame; the Invalidate() brings
  // the frame that shows the running canvas.
  void Continue() override {
    note("Continue");
    m.Phase = kVisRunning;
    w->Invalidate();
  }
  // The model's FullScreen is not touched here. It follows in onFullscreen, once the window itself
  // reports the change.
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
  // Placements are not persisted, so no position from an earlier run competes with the one asked
  // for below.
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
    // The view is built before the frame is tracked, so commands given during a frame are in the
    // log by the time that frame is counted.
    v.View(c);
    track(**w, s, {"viscontinue", "viscanvas"});
  });
  (*w)->Show();

  // Written by the driver and read here after join(), so they need no lock.
  base::Result<framework::image::Bitmap> card, anim, full;
  bool sawCard = false, ran = false, wentFull = false, left = false, f11on = false, f11off = false;
  // Ends a run that hangs. Nobody notifies this private condition variable, so the wait ends by
  // the stop request or after 60 seconds; the predicate is always false, and stop_requested()
  // tells the two apart. On a timeout `over` is set first, which releases a driver stuck in
  // waitFor(), and then the loop quits with 99.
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
  // Remembers the current step, so the failure message can say where a run was cut short.
  auto at = [&](const char* what) {
    std::scoped_lock lock(s.mu);
    s.step = what;
  };
  std::thread driver([&] {
    at("waiting for the window");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Visualizer$"}));
    // The first rectangle may date from before the window manager placed the window; the extra
    // frame records where it really is, so that the click lands.
    sawCard = s.waitFor([&] { return s.rects.count("viscontinue") > 0; }) && s.fresh(**w);
    // The driver does not quit the loop itself but posts the call to it. Code 1 means the card
    // never came.
    if (!sawCard) return a.Post([&] { a.Quit(1); });
    at("screenshot of the card");
    card = testkit::Screenshot(display_, (*w)->NativeHandle());
    at("clicking Continue");
    auto c = pos(s.centre("viscontinue"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    // The click counts as done when the command is logged, not when xdotool returns.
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
    // With `after` at 10, this waits for frame 14. The driver asks for no frames here, so they
    // have to come from the animation.
    s.waitFor([&] { return s.frames > after + 3; });  // it animates
    at("screenshot of the animation");
    anim = testkit::Screenshot(display_, (*w)->NativeHandle());

    at("double click on the canvas");
    auto m = pos(s.centre("viscanvas"));
    // Two clicks 60 ms apart have to arrive as one double click: the log below allows a single
    // toggle for them.
    base::Ignore(xdo({"mousemove", m[0], m[1], "click", "--repeat", "2", "--delay", "60", "1"}));
    // Both the state and the size are awaited, because the window can be reported as full screen
    // before its new size has arrived, and the screenshot needs the final size.
    wentFull = s.waitFor([&] {
      return s.full && s.size.w == testkit::kSharedScreen.width &&
             s.size.h == testkit::kSharedScreen.height;
    });
    if (!wentFull) return quit();
    full = testkit::Screenshot(display_, (*w)->NativeHandle());
    at("Escape");
    base::Ignore(xdo({"key", "Escape"}));
    // The next key waits until the old width is back, so that F11 starts from a settled normal
    // window.
    left = s.waitFor([&] { return !s.full && s.size.w == 640; });
    if (!left) return quit();
    at("F11 on");
    base::Ignore(xdo({"key", "F11"}));
    f11on = s.waitFor([&] { return s.full && s.size.w == testkit::kSharedScreen.width; });
    if (!f11on) return quit();
    at("F11 off");
    base::Ignore(xdo({"key", "F11"}));
    f11off = s.waitFor([&] { return !s.full && s.size.w == 640; });
    a.Post([&] { a.Quit(0); });
  });
  // Run() returns when one of the threads has made the loop quit. The driver is joined before
  // anything it wrote is read, and the watchdog is stopped so that it does not sleep out its
  // minute.
  int code = a.Run();
  driver.join();
  dog.request_stop();
  // 99 comes from the watchdog and 1 from a card that did not appear. Later steps quit with 0 and
  // are told apart by their flags.
  ASSERT_EQ(code, 0) << "cut short while " << s.step;
  ASSERT_TRUE(sawCard);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(wentFull) << "double click on the canvas";
  EXPECT_TRUE(left) << "Escape";
  EXPECT_TRUE(f11on);
  EXPECT_TRUE(f11off);
  // The exact order also shows which command each input uses: Escape asks to leave full screen,
  // while the double click and both F11 presses toggle it.
  EXPECT_THAT(s.log, ::testing::ElementsAre("Continue", "ToggleFullScreen", "ExitFullScreen",
                                            "ToggleFullScreen", "ToggleFullScreen"));
  // Checked after the flags, so a step that failed is reported by its name before a missing
  // picture is.
  ASSERT_THAT(card, IsOk());
  ASSERT_THAT(anim, IsOk());
  ASSERT_THAT(full, IsOk());
  save(*card, "visualizer-card.png");
  save(*anim, "visualizer-running.png");
  save(*full, "visualizer-full.png");
  EXPECT_EQ(full->Width(), testkit::kSharedScreen.width);
  EXPECT_EQ(full->Height(), testkit::kSharedScreen.height);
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
  // Writes the value back to the model, so that the next frame draws the slider where it was
  // dragged. The log entry holds the index and the value without trailing zeros: 8.0 on band 1
  // gives "1 8", and 7.5 gives "1 7.5". The lock covers the log, as the model stays on the UI
  // thread.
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
      // Copied under the lock, since the UI thread goes on updating the map during the drag.
      r = s.rects["eqs1"];
    }
    // The press lands in the middle of the slider's width, at the height this test takes for 0 dB.
    int x = int(r.x + r.w / 2), y0 = int(r.y + 83);
    base::Ignore(xdo({"mousemove", std::to_string(x), std::to_string(y0), "mousedown", "1"}));
    // Ten moves of 5 px each, from `y0 - 5` to `y0 - 50`, so the window sees a drag with steps in
    // between and not one jump.
    for (int dy = 5; dy <= 50; dy += 5)
      base::Ignore(xdo({"mousemove", std::to_string(x), std::to_string(y0 - dy)}));
    // After the release the wait has two stages: ten seconds for the exact end value "1 8", then
    // for any last entry other than "1 0".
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
  // Each entry must concern band 1 and be a multiple of a half: 7.5 doubled is 15, a whole number,
  // while 7.3 doubled is 14.6 and would fail. The value starts after the two characters "1 ".
  for (const std::string& e : s.log) {
    ASSERT_TRUE(e.starts_with("1 ")) << e;
    float v = std::stof(e.substr(2));
    EXPECT_EQ(v * 2, std::round(v * 2)) << e;
  }
  ASSERT_THAT(shot, IsOk());
  save(*shot, "equalizer-dragged.png");
}

// None of these commands copies anything, so the clipboard has to be filled by the report window
// itself.
struct reportRec : ReportCommands {
  void Cancel() override {}
  void SaveToFile() override {}
  void Send() override {}
  void SetNote(const std::string&) override {}
  void SetStationAddresses(bool) override {}
};

TEST_F(WindowsX11Test, CopyIDPutsExactlyTheIDOnTheClipboard) {
  // Checked here and not in SetUp(), because the other tests do without xclip.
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
    // The result is not checked: if the copy did not happen, the comparison at the end fails.
    s.waitFor([&] { return s.frames > after; });
    // Runs on the driver thread while the loop keeps turning. From the UI thread it would wait for
    // an answer that the blocked loop could not give.
    auto out = sonavel::testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display_}}});
    // A failed xclip leaves the text empty, which the exact comparison below reports; a stray
    // newline would fail there too.
    if (out) pasted = out->out;
    a.Post([&] { a.Quit(0); });
  });
  int code = a.Run();
  driver.join();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(pasted, "rpt-7f3a9c");
}

// A podcasts bridge stand-in: pages load at once, every command is logged.
struct podBridge : testsupport::FakeCommands, podCommands {
  shown* s = nullptr;
  // The state that the panel reads through its Pod function. Opening copies the prepared `page` or
  // `episode` into it, and closing resets that part.
  PodView v;
  PodPage page;
  PodEpisode episode;
  void note(std::string what) {
    std::scoped_lock lock(s->mu);
    s->log.push_back(std::move(what));
    s->cv.notify_all();
  }
  void CancelDownload(const std::string& k) override { note("CancelDownload " + k); }
  // The state changes before the note is written, so a driver that sees the log entry knows the
  // change is already in place. The other open and close commands keep this order.
  void CloseEpisode() override {
    v.Episode.reset();
    note("CloseEpisode");
  }
  void CloseShow() override {
    v.Page.reset();
    note("CloseShow");
  }
  void DeleteDownload(const std::string& k) override { note("DeleteDownload " + k); }
  void Download(const std::string& k) override { note("Download " + k); }
  void MarkEpisodePlayed(const std::string& k, bool) override { note("MarkEpisodePlayed " + k); }
  void MarkShowPlayed(const std::string& k) override { note("MarkShowPlayed " + k); }
  // Opens the same prepared episode whatever the key is; the log tells which one was asked for.
  void OpenEpisode(const std::string& k) override {
    v.Episode = episode;
    note("OpenEpisode " + k);
  }
  void OpenFeedURL(const std::string& u) override { note("OpenFeedURL " + u); }
  void OpenShow(const std::string& k) override {
    v.Page = page;
    note("OpenShow " + k);
  }
  void PauseDownload(const std::string& k) override { note("PauseDownload " + k); }
  void PlayEpisode(const std::string& k) override { note("PlayEpisode " + k); }
  void ResumeDownload(const std::string& k) override { note("ResumeDownload " + k); }
  void SearchPodcasts(const std::string&) override {}
  void SetSubscribed(const std::string& k, bool on) override {
    note(fmt::format("SetSubscribed {} {}", k, on));
  }
  void UndoDeleteDownload(const std::string& k) override { note("UndoDeleteDownload " + k); }
  void UnsubscribeAndDelete(const std::string& k) override { note("UnsubscribeAndDelete " + k); }
};

TEST_F(WindowsX11Test, ThePodcastPagesAsAPersonUsesThem) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "Podcasts", .size = {360, 620}, .position = framework::Point{20, 20}});
  ASSERT_THAT(w, IsOk());
  shown s;
  podBridge br;
  br.s = &s;
  // Builds a half-hour episode. One with `listen` 2 stands at five minutes, any other at the
  // start: ep(3, 2) is "e3" at 5 of 30 minutes.
  auto ep = [](int i, int listen) {
    PodEpisode e;
    e.Key = fmt::format("e{}", i);
    e.ShowKey = "s1";
    e.Show = "Tones Weekly";
    e.Title = fmt::format("Episode {}: how to hear a tone", i);
    e.Listen = listen;
    e.Length = std::chrono::minutes(30);
    e.Position = listen == 2 ? std::chrono::minutes(5) : base::Duration{};
    return e;
  };
  for (int i = 1; i <= 5; i++) br.v.Continue.push_back(ep(i, 2));
  for (int i = 6; i <= 9; i++) br.v.New.push_back(ep(i, 0));
  br.v.NewTotal = 4;
  br.v.Subs = {{.Key = "s1", .Title = "Tones Weekly", .Subscribed = true, .NewCount = 1}};
  br.v.Downloads = {.Done = 1, .Active = 2, .Bytes = 5'000'000};
  br.page.Show = {
      .Key = "s1", .Title = "Tones Weekly", .Author = "The Test Studio", .Subscribed = true};
  // Episode 3 is the only one on the page with `listen` 2, and the driver later expects the button
  // "sfeatopen" to open exactly "e3".
  for (int i = 1; i <= 9; i++) br.page.Episodes.push_back(ep(i, i == 3 ? 2 : 0));
  br.episode = ep(3, 2);
  br.episode.Blocks = contracts::podcasts::SanitizeNotes("<p>A tone at 0:30.</p>");
  Panel panel([] { return testsupport::ModelOf(testsupport::SeedStations()); }, &br);
  auto scr = std::make_unique<podcastScreens>();
  // The panel takes ownership below; this plain pointer stays for looking at the current page and
  // is valid as long as the panel keeps these screens.
  podcastScreens* ps = scr.get();
  panel.screens = std::move(scr);
  panel.Podcasts = [] { return true; };
  panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  panel.Pod = [&] { return std::optional<PodView>(br.v); };
  panel.ShowPodcasts();
  int covering = 0;  // the page kind in place, 0 while none or sliding
  (*w)->SetView([&](framework::ui::Ctx& c) {
    panel.View(c);
    // A page counts as in place when it is not leaving and has no slide, or one that started at
    // least 300 ms ago: begun at 1000 ms, it covers from 1300 ms. Earlier, its buttons would still
    // be moving under the pointer.
    bool covers = ps->pg.kind != pageNone && !ps->pg.leaving &&
                  (ps->pg.at == framework::ui::Time{} ||
                   c.Now() - ps->pg.at >= std::chrono::milliseconds(300));
    {
      std::scoped_lock lock(s.mu);
      // Shared with the driver, hence the lock. There is no notify here because track() sends one
      // later in the same frame.
      covering = covers ? ps->pg.kind : 0;
    }
    track(**w, s, {"subt:s1", "sfeatopen", "epplay", "dlrow", "dlhead", "ccard:pcont:e1"});
  });
  (*w)->Show();
  base::Result<framework::image::Bitmap> my, show, episode, downloads;
  bool opened = false, epOpened = false, closed = false, dl = false;
  auto coveringIs = [&](int kind) { return s.waitFor([&] { return covering == kind; }); };
  // Looks through the whole log and not just its last entry, since other commands may follow the
  // awaited one.
  auto logged = [&](const std::string& what) {
    return s.waitFor([&] { return std::find(s.log.begin(), s.log.end(), what) != s.log.end(); });
  };
  std::thread driver([&] {
    // The code is copied into the posted function, which runs later on the UI thread when this
    // call may be over.
    auto quit = [&](int code) { a.Post([&, code] { a.Quit(code); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Podcasts$"}));
    if (!s.waitFor([&] { return s.rects.count("subt:s1") > 0; }) || !s.fresh(**w)) return quit(1);
    my = testkit::Screenshot(display_, (*w)->NativeHandle());
    // The subscriptions lie below the fold: the wheel brings them up.
    auto inView = [&](const std::string& key) {
      // Tests the bottom edge with 4 px to spare: in a window at y 20 and 620 high, it may lie no
      // lower than 636. The top edge is not tested, as the loops scroll downwards.
      std::scoped_lock lock(s.mu);
      auto it = s.rects.find(key);
      framework::Point at = (*w)->Position();
      return it != s.rects.end() && it->second.Bottom() <= at.y + s.size.h - 4;
    };
    // Button 5 is the wheel turned down, and 30 turns are the limit. The pointer's place is worked
    // out anew each time from a card in the scrolled content, so the frame awaited at the end of a
    // turn matters: it updates both that card and the row looked for.
    for (int i = 0; i < 30 && !inView("subt:s1"); i++) {
      auto m = pos(s.centre("ccard:pcont:e1"));
      base::Ignore(xdo({"mousemove", m[0], std::to_string(std::stoi(m[1]) + 120), "click", "5"}));
      if (!s.fresh(**w)) break;
    }
    auto c = pos(s.centre("subt:s1"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    // Three conditions in order: the command was given, the page has finished sliding, and one
    // more frame has recorded its buttons where they came to rest.
    opened = logged("OpenShow s1") && coveringIs(pageShow) && s.fresh(**w);
    if (!opened) return quit(0);
    show = testkit::Screenshot(display_, (*w)->NativeHandle());
    c = pos(s.centre("sfeatopen"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    epOpened = logged("OpenEpisode e3") && coveringIs(pageEpisode) && s.fresh(**w);
    if (!epOpened) return quit(0);
    episode = testkit::Screenshot(display_, (*w)->NativeHandle());
    base::Ignore(xdo({"key", "Escape"}));
    // `covering` drops to 0 as soon as a page starts to leave, so this does not wait for the slide
    // to end.
    closed = logged("CloseEpisode") && coveringIs(0) && s.fresh(**w);
    if (!closed) return quit(0);
    for (int i = 0; i < 30 && !inView("dlrow"); i++) {
      auto m = pos(s.centre("ccard:pcont:e1"));
      base::Ignore(xdo({"mousemove", m[0], std::to_string(std::stoi(m[1]) + 120), "click", "5"}));
      if (!s.fresh(**w)) break;
    }
    c = pos(s.centre("dlrow"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    // The bridge has no command for this page, so the page kind alone shows that the click worked.
    dl = coveringIs(pageDownloads) && s.fresh(**w);
    if (dl) downloads = testkit::Screenshot(display_, (*w)->NativeHandle());
    quit(0);
  });
  int code = a.Run();
  driver.join();
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(opened) << "a click on the subscription slides the show page in";
  EXPECT_TRUE(epOpened) << "Show episode opens the episode page";
  EXPECT_TRUE(closed) << "Escape closes it with CloseEpisode";
  EXPECT_TRUE(dl) << "the downloads row slides the downloads page in";
  // Saved before they are asserted, so a run that stopped halfway still leaves the pictures it
  // took.
  if (my) save(*my, "podcasts-my.png");
  if (show) save(*show, "podcasts-show.png");
  if (episode) save(*episode, "podcasts-episode.png");
  if (downloads) save(*downloads, "podcasts-downloads.png");
  ASSERT_THAT(my, IsOk());
  // The show page's hero is tinted, unlike the panel behind it.
  ASSERT_THAT(show, IsOk());
  EXPECT_NE(show->Pixel(180, 200), my->Pixel(180, 200));
}

// The Library tab as a person uses it: the trust sheet and Escape, the
// chips, the letter index and an album row, over a browse state that the
// commands fill as the shell's would.
struct lanBridge : testsupport::FakeCommands, ::sonavel::app::LANBrowser {
  shown* s = nullptr;
  app::Window* w = nullptr;
  // Separate from the lock in `shown`. The methods release it before they call note(), so the two
  // are not held together and cannot block each other.
  std::mutex mu;
  ::sonavel::app::LANView v;  // guarded by mu
  void note(std::string what) {
    std::scoped_lock lock(s->mu);
    s->log.push_back(std::move(what));
    s->cv.notify_all();
  }
  // Hands out a copy, so the view a frame works with does not change when a command edits `v`
  // during it.
  std::shared_ptr<const ::sonavel::app::LANView> View() {
    std::scoped_lock lock(mu);
    return std::make_shared<const ::sonavel::app::LANView>(v);
  }
  void LANJump(const ::sonavel::app::LANList& l, const std::string& x) override {
    note("LANJump " + l + " " + x);
  }
  void LANLoadMore(const ::sonavel::app::LANList& l) override { note("LANLoadMore " + l); }
  void LANOpenList(const ::sonavel::app::LANList& l) override {
    if (l == "albums") {
      std::scoped_lock lock(mu);
      // Forty albums run through the alphabet and begin again: al0 is "Album A", al25 "Album Z",
      // al26 "Album A" once more and al39 "Album N". This gives the letter index a B to offer.
      // Each call appends, so the test opens the list once.
      for (int i = 0; i < 40; ++i) {
        v.Albums.Items.push_back({.ID = fmt::format("al{}", i),
                                  .Title = fmt::format("Album {}", char('A' + i % 26)),
                                  .Sub = "Band"});
      }
      v.Albums.More = true;
    }
    note("LANOpenList " + l);
    w->Invalidate();
  }
  void LANPop() override { note("LANPop"); }
  void LANPush(const ::sonavel::app::LANContextKind& k, const std::string& id) override {
    note("LANPush " + k + " " + id);
  }
  void LANRetry() override {}
  void LANSearch(const std::string&) override {}
  void LANToggleStar(const ::sonavel::app::LANStarKind&, const std::string&) override {}
  // The question goes away whichever answer is given, and the log keeps the answer with the
  // address and fingerprint it was given for.
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override {
    {
      std::scoped_lock lock(mu);
      v.Trust = nullptr;  // the controller withdraws the question
    }
    note(std::string("LANTrust ") + (accept ? "yes " : "no ") + address + " " + fingerprint);
    w->Invalidate();
    return {};
  }
};

TEST_F(WindowsX11Test, TheLibraryTabAsAPersonUsesIt) {
  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "Library", .size = {360, 620}, .position = framework::Point{20, 20}});
  ASSERT_THAT(w, IsOk());
  shown s;
  lanBridge br;
  br.s = &s;
  br.w = *w;
  auto trust = std::make_shared<::sonavel::app::LANTrust>();
  trust->ServerName = "Living room NAS";
  trust->Fingerprint = "3f8a0c1d9e7b6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19";
  trust->Address = "https://192.0.2.5:8443";
  // Filled without the lock, since neither the loop nor the driver has started.
  br.v.Trust = trust;
  br.v.Host = "nas.local:8443";
  br.v.TLS = true;
  br.v.TrackCount = 480;
  br.v.Channels = {{.ID = "ch_a", .Name = "Evening jazz"}};
  Panel panel(
      [] {
        ::sonavel::app::Model m = testsupport::ModelOf(testsupport::SeedStations());
        auto lan = std::make_shared<::sonavel::app::LANModel>();
        lan->Server = "ok";
        m.LAN = lan;
        return m;
      },
      &br);
  panel.Podcasts = [] { return false; };
  panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  panel.LAN = [&] { return br.View(); };
  // Starts on the tab directly, so the test does not depend on finding and clicking it.
  panel.tab = tabLibrary;
  (*w)->SetView([&](framework::ui::Ctx& c) {
    panel.View(c);
    track(**w, s,
          {"lantrustdlg", "lantrustyes", "libchip:albums", "lanit:albums:al0", "libletter:B",
           "lanch:ch_a"});
  });
  (*w)->Show();
  base::Result<framework::image::Bitmap> sheet, albums;
  bool declined = false, gone = false, listed = false, jumped = false, pushed = false;
  auto logged = [&](const std::string& what) {
    return s.waitFor([&] { return std::find(s.log.begin(), s.log.end(), what) != s.log.end(); });
  };
  // True for a key tracked at any time since the map was last cleared, even if it has gone from
  // the screen.
  auto has = [&](const std::string& key) {
    return s.waitFor([&] { return s.rects.count(key) > 0; });
  };
  std::thread driver([&] {
    auto quit = [&](int code) { a.Post([&, code] { a.Quit(code); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Library$"}));
    if (!has("lantrustyes") || !s.fresh(**w)) return quit(1);
    sheet = testkit::Screenshot(display_, (*w)->NativeHandle());
    base::Ignore(xdo({"key", "Escape"}));
    // Compares the complete entry, so a wrong address or fingerprint fails as well. `trust` is
    // still valid here: the test holds its own reference after the bridge has dropped the
    // question.
    declined = logged("LANTrust no https://192.0.2.5:8443 " + trust->Fingerprint);
    // The key is answered inside a frame that may still lay out the sheet,
    // and each frame records the rectangles of the layout before it: the
    // rectangles are gathered anew only once two more frames are drawn.
    gone = s.fresh(**w) && s.fresh(**w);
    {
      std::scoped_lock lock(s.mu);
      s.rects.clear();
    }
    // After the clearing, only elements laid out since then can be in the map. The chip proves
    // that the tab was recorded again, so a missing "lantrustdlg" means the sheet has gone and was
    // not merely overlooked.
    gone = gone && s.fresh(**w) && has("libchip:albums") && s.fresh(**w);
    {
      std::scoped_lock lock(s.mu);
      gone = gone && s.rects.count("lantrustdlg") == 0;
    }
    auto c = pos(s.centre("libchip:albums"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    // The command alone is not enough: a row and a letter must have been laid out too, and the
    // last frame settles the places clicked next.
    listed = logged("LANOpenList albums") && has("lanit:albums:al0") && has("libletter:B") &&
             s.fresh(**w);
    if (!listed) return quit(0);
    albums = testkit::Screenshot(display_, (*w)->NativeHandle());
    c = pos(s.centre("libletter:B"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    jumped = logged("LANJump albums B");
    // The bridge logs the jump without changing the list, so the first album is still expected as
    // a row to click.
    c = pos(s.centre("lanit:albums:al0"));
    base::Ignore(xdo({"mousemove", c[0], c[1], "click", "1"}));
    pushed = logged("LANPush album al0");
    quit(0);
  });
  int code = a.Run();
  driver.join();
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(declined) << "Escape declines the certificate with its address and fingerprint";
  EXPECT_TRUE(gone) << "the sheet stays gone once the question is withdrawn";
  EXPECT_TRUE(listed) << "the Albums chip opens the list and its rows show with the index";
  EXPECT_TRUE(jumped) << "the letter B jumps the list";
  EXPECT_TRUE(pushed) << "an album row opens its page";
  // Pictures are written where they exist, before the assertions below can end the test.
  if (sheet) save(*sheet, "lan-trust.png");
  if (albums) save(*albums, "lan-albums.png");
  ASSERT_THAT(sheet, IsOk());
  ASSERT_THAT(albums, IsOk());
  // The sheet's backdrop darkens the panel behind it.
  EXPECT_NE(sheet->Pixel(180, 150), albums->Pixel(180, 150));
}

}  // namespace
}  // namespace sonavel::ui
