// The documentation window as a real window under Xvfb with openbox, used
// by keyboard only through xdotool, with the system opener over a
// recording xdg-open: Tab reaches the link in the text (its focus ring
// shows in the screenshot), Enter opens the confirmation panel, Escape
// closes the panel; the online address the rules refuse is confirmed and
// goes nowhere, the link confirmed with "Open in Browser" reaches xdg-open
// and nothing else does; Escape with no panel hides the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/recording_opener.h"
#include "testing/xwindows.h"
#include "ui/plugin_docs.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace app = framework::app;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the UI thread last showed, for the driver thread.
struct shown {
  std::mutex mu;
  std::condition_variable cv;
  std::string focused;
  std::optional<framework::Rect> link, confirm;
  int frames = 0, closes = 0;
  bool over = false;
  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
};

struct closer : PluginDocsCommands {
  shown* s = nullptr;
  app::Window* w = nullptr;
  void Close() override {
    {
      std::scoped_lock lock(s->mu);
      ++s->closes;
      s->cv.notify_all();
    }
    w->Hide();
  }
};

TEST(PluginDocsX11, LinksByKeyboardInARealWindow) {
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  SONAVEL_SKIP_UNLESS_PROGRAM("openbox");
  SONAVEL_SKIP_UNLESS_PROGRAM("xwininfo");
  wmDesktop& d = theDesktop();
  if (!d.error.empty()) GTEST_SKIP() << d.error;
  const std::string display = d.x->Display();
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display}};
  setenv("NO_AT_BRIDGE", "1", 1);
  auto xdo = [&](std::vector<std::string> args) {
    return sonavel::testing::Xdo(display, std::move(args), 20s);
  };

  auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto made = a.CreateWindow(
      {.title = "Plugin documentation", .size = {520, 560}, .position = framework::Point{30, 30}});
  ASSERT_THAT(made, IsOk());
  app::Window* w = *made;
  shown s;
  closer cmd;
  cmd.s = &s, cmd.w = w;
  sonavel::testing::RecordingOpener browser;
  std::unique_ptr<framework::links::Opener> opener = framework::links::NewDesktopOpener();
  PluginDocsModel model{
      .PackageID = "com.example.tv", .Locale = "en", .LinkURL = "http://docs.example.org/"};
  model.Blocks = {
      DocBlock{.Kind = 0, .Level = 1, .Spans = {{0, "Getting started", ""}}},
      DocBlock{.Kind = 1,
               .Spans = {{0, "Run ", ""},
                         {2, "tv --list", ""},
                         {0, " to see the channels, then read ", ""},
                         {3, "the guide", "https://docs.example.org/guide"},
                         {0, ".", ""}}},
  };
  PluginDocs docs([&] { return model; }, &cmd, opener.get());
  const std::string linkKey = "b1l3:focus";
  w->SetView([&](framework::ui::Ctx& c) {
    docs.View(c);
    framework::ui::Interaction& in = w->Store().Extension<framework::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    s.focused = in.FocusedKey();
    s.link = in.LastRect(linkKey);
    s.confirm = in.LastRect("confirm");
    if (docs.pending.empty()) s.confirm.reset();
    ++s.frames;
    s.cv.notify_all();
  });
  w->Show();

  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 120s, [] { return false; }) && !st.stop_requested()) {
      {
        std::scoped_lock l(s.mu);
        s.over = true;
        s.cv.notify_all();
      }
      a.Quit(99);
    }
  });
  struct results {
    bool linkFocused = false, ringSeen = false, confirmed = false, panelClosed = false;
    bool refusedConfirmed = false, refusedClosed = false, acceptedClosed = false;
    bool hidden = false;
    std::string opened, mapState, shotPath;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Plugin documentation$",
                      "windowactivate", "--sync"}));
    if (!s.waitFor([&] { return s.link.has_value(); })) return quit();
    // Tab until `key` has the focus (at most one round through the window).
    auto tabTo = [&](const std::string& key) {
      for (int i = 0; i < 16; ++i) {
        int n;
        {
          std::scoped_lock lock(s.mu);
          if (s.focused == key) return true;
          n = s.frames;
        }
        base::Ignore(xdo({"key", "Tab"}));
        s.waitFor([&] { return s.frames > n; }, 10s);
      }
      return s.waitFor([&] { return s.focused == key; }, 5s);
    };
    got.linkFocused = tabTo(linkKey);
    if (!got.linkFocused) return quit();
    if (auto shot = testkit::Screenshot(display, w->NativeHandle())) {
      framework::Rect r;
      {
        std::scoped_lock lock(s.mu);
        r = *s.link;
      }
      // The ring: accent ink just outside the link's box, above it.
      const framework::Color accent = BasePalette(false).Accent;
      for (int px = int(r.x); px < int(r.Right()) && !got.ringSeen; ++px) {
        for (int dy = 1; dy <= 4 && !got.ringSeen; ++dy) {
          framework::Color c = shot->Pixel(px, int(r.y) - dy);
          got.ringSeen = std::abs(c.r - accent.r) < 40 && std::abs(c.g - accent.g) < 40 &&
                         std::abs(c.b - accent.b) < 40;
        }
      }
      // Kept only to show a missing ring: a passing run leaves no file.
      if (!got.ringSeen) {
        got.shotPath = ::testing::TempDir() + "plugin-docs-x11-link-focus.png";
        base::Ignore(framework::paint::WritePng(*shot, got.shotPath));
      }
    }
    base::Ignore(xdo({"key", "Return"}));
    got.confirmed = s.waitFor([&] { return s.confirm.has_value(); });
    base::Ignore(xdo({"key", "Escape"}));
    got.panelClosed = s.waitFor([&] { return !s.confirm.has_value(); });
    if (!got.panelClosed) return quit();

    // The online address is plain http: confirmed, it opens nothing.
    if (!tabTo("online")) return quit();
    base::Ignore(xdo({"key", "Return"}));
    got.refusedConfirmed = s.waitFor([&] { return s.confirm.has_value(); });
    if (!got.refusedConfirmed || !tabTo("docyes")) return quit();
    base::Ignore(xdo({"key", "Return"}));
    got.refusedClosed = s.waitFor([&] { return !s.confirm.has_value(); });

    // The link in the text, confirmed: the one address xdg-open receives.
    if (!tabTo(linkKey)) return quit();
    base::Ignore(xdo({"key", "Return"}));
    if (!s.waitFor([&] { return s.confirm.has_value(); }) || !tabTo("docyes")) return quit();
    base::Ignore(xdo({"key", "Return"}));
    got.acceptedClosed = s.waitFor([&] { return !s.confirm.has_value(); });
    got.opened = browser.Next();

    base::Ignore(xdo({"key", "Escape"}));
    got.hidden = s.waitFor([&] { return s.closes == 1; });
    // Unmapped as the X server sees it: asked again until it is (the X
    // server has no event a separate client could wait on; the limit is a
    // safety net for a broken run).
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (got.hidden && got.mapState != "IsUnMapped" &&
           std::chrono::steady_clock::now() < giveUp) {
      auto info = sonavel::testing::RunXClient(
          {.argv = {"xwininfo", "-id", std::to_string(w->NativeHandle())}, .env = env}, 20s);
      if (!info) break;
      size_t at = info->out.find("Map State: ");
      if (at == std::string::npos) break;
      got.mapState = info->out.substr(at + 11, info->out.find('\n', at) - at - 11);
    }
    quit();
  });
  int code = a.Run();
  driver.join();
  dog.request_stop();
  ASSERT_EQ(code, 0) << "cut short; focused " << s.focused;
  EXPECT_TRUE(got.linkFocused) << "focus stayed at " << s.focused;
  EXPECT_TRUE(got.ringSeen) << "no focus ring in " << got.shotPath;
  EXPECT_TRUE(got.confirmed);
  EXPECT_TRUE(got.panelClosed);
  EXPECT_TRUE(got.refusedConfirmed);
  EXPECT_TRUE(got.refusedClosed) << "\"Open in Browser\" closes the panel";
  EXPECT_TRUE(got.acceptedClosed);
  EXPECT_EQ(got.opened, "https://docs.example.org/guide") << "the confirmed link is opened";
  EXPECT_TRUE(browser.Quiet()) << "nothing else was opened";
  EXPECT_TRUE(got.hidden);
  EXPECT_EQ(got.mapState, "IsUnMapped");
  EXPECT_EQ(docs.pending, "");
}

}  // namespace
}  // namespace sonavel::ui
