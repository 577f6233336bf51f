// The consent window as a real window under Xvfb with openbox, over the real
// plugin manager, used by keyboard only through xdotool: Tab reaches "Allow
// and Add" (its focus ring shows in the screenshot) and Enter adds the
// plugin; Escape cancels and hides the window with no review, over a
// review, once the plugin is added and after a failure, and does nothing
// while the commit runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "framework/ui/interact.h"
#include "framework/ui/theme.h"
#include "shell/plugins/plugin_windows.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::shell {
namespace {

namespace testkit = framework::testkit;
namespace dialogs = framework::dialogs;
namespace tk = framework::ui;
using ::sonavel::testing::IsOk;
using testutil::Env;
using testutil::PackageBuilder;
using namespace std::chrono_literals;

struct pickedFile : dialogs::Dialogs {
  std::mutex mu;
  std::string picked;
  base::Result<int> Message(const dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions&) override {
    std::scoped_lock lock(mu);
    return std::vector<std::string>{picked};
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override { return ""; }
};

// What the UI thread last showed and was asked, for the driver thread.
struct shown {
  std::mutex mu;
  std::condition_variable cv;
  std::string focused;
  std::optional<framework::Rect> allow;
  unsigned long handle = 0;  // the native window of the last frame
  int phase = -1, frames = 0, allows = 0, cancels = 0;
  std::vector<int> unusedEscapes;  // the phase of each frame whose Escape nothing took
  bool inCommit = false, release = false, over = false;
  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  void poke() {
    std::scoped_lock lock(mu);
    cv.notify_all();
  }
};

// Counts the window's answers and hands them to the real commands.
struct countingCmds : ui::ConsentCommands {
  shown* s = nullptr;
  ui::ConsentCommands* inner = nullptr;
  void Allow() override {
    count(&shown::allows);
    inner->Allow();
  }
  void Cancel() override {
    count(&shown::cancels);
    inner->Cancel();
  }
  void count(int shown::*n) {
    std::scoped_lock lock(s->mu);
    ++(s->*n);
    s->cv.notify_all();
  }
};

TEST(PluginConsentX11, KeyboardOnlyAddsAndEscapeCancelsButWhileWorking) {
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  SONAVEL_SKIP_UNLESS_PROGRAM("openbox");
  SONAVEL_SKIP_UNLESS_PROGRAM("xwininfo");
  ui::wmDesktop& d = ui::theDesktop();
  if (!d.error.empty()) GTEST_SKIP() << d.error;
  const std::string display = d.x->Display();
  setenv("NO_AT_BRIDGE", "1", 1);
  auto xdo = [&](std::vector<std::string> args) {
    return sonavel::testing::Xdo(display, std::move(args), 20s);
  };

  Env e;
  e.catalog.Verified = {{testutil::MakeTestKey(1).ID, "Example Media"}};
  shown s;
  // The commit waits in the middle until the driver lets it go on.
  e.hooked->BeforeCommit = [&] {
    std::unique_lock lock(s.mu);
    s.inCommit = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.release || s.over; });
  };
  const std::string package = e.dir.Write("in/tv.sonavel-plugin", PackageBuilder().Build().Archive);
  const std::string broken = e.dir.Write("in/broken.sonavel-plugin", "not a plugin package");
  pickedFile dlg;

  auto created = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  framework::app::Application& a = **created;
  PluginWindows pw(a,
                   PluginCommandPorts{.Manager = e.pm.get(),
                                      .Dialogs = &dlg,
                                      .Post = [&a](std::function<void()> fn) { a.Post(fn); },
                                      .Locale = [] { return std::string("en"); }},
                   nullptr);
  countingCmds counting;
  counting.s = &s;
  counting.inner = pw.ConsentView().cmd;
  pw.ConsentView().cmd = &counting;

  // The window with no review (phase 0), made now so that every frame is
  // seen from the first.
  pw.Commands().openConsent();
  framework::app::Window* w = pw.ConsentWindow();
  ASSERT_NE(w, nullptr);
  w->SetView([&](tk::Ctx& c) {
    pw.ConsentView().View(c);
    const bool escape = c.KeyPressed(tk::key::Escape);  // only if the view left it
    tk::Interaction& in = w->Store().Extension<tk::Interaction>();
    std::scoped_lock lock(s.mu);
    s.focused = in.FocusedKey();
    s.allow = in.LastRect("allow");
    s.phase = e.pm->State().Phase;
    if (escape) s.unusedEscapes.push_back(s.phase);
    s.handle = w->NativeHandle();
    ++s.frames;
    s.cv.notify_all();
  });

  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 180s, [] { return false; }) && !st.stop_requested()) {
      {
        std::scoped_lock l(s.mu);
        s.over = true;
        s.cv.notify_all();
      }
      a.Quit(99);
    }
  });

  struct results {
    std::vector<std::string> hidden;  // per step: the map state after Escape
    std::vector<int> phaseAfter;      // per step: the manager's phase then
    bool reviewShown = false, allowFocused = false, ringSeen = false, ringBefore = false;
    bool committing = false, escapeLeftWhileWorking = false, done = false;
    int cancelsWhileWorking = -1, tabs = 0;
    size_t rows = 0;
    std::string shotPath, step;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    // Unmapped as the X server sees it: asked again until it is (the X
    // server has no event another client could wait on; the limit is a
    // safety net for a broken run).
    // The window as last drawn.
    auto xid = [&] {
      std::scoped_lock lock(s.mu);
      return std::to_string(s.handle);
    };
    auto mapState = [&](const std::string& want) {
      std::string state;
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      while (state != want && std::chrono::steady_clock::now() < giveUp) {
        auto info = sonavel::testing::RunXClient(
            {.argv = {"xwininfo", "-id", xid()}, .env = {{"DISPLAY", display}}}, 20s);
        if (!info) break;
        size_t at = info->out.find("Map State: ");
        if (at == std::string::npos) break;
        state = info->out.substr(at + 11, info->out.find('\n', at) - at - 11);
      }
      return state;
    };
    // Shown with `phase` and holding the keyboard focus.
    auto shownWith = [&](int phase) {
      // Listed as visible by the X server under the handle the toolkit
      // draws into.
      if (!s.waitFor([&] { return s.frames >= 2; })) return false;
      auto listed = sonavel::testing::XdoSearch(
          display, {"--sync", "--onlyvisible", "--name", "^Add a plugin$"}, 30s);
      if (!listed || listed->empty() || listed->front() != xid()) return false;
      base::Ignore(xdo({"windowactivate", "--sync", xid()}));
      return s.waitFor([&] { return s.phase == phase && s.frames > 0; });
    };
    // Escape, then the window hidden: the map state and the manager's phase.
    auto escapeHides = [&](std::string step) {
      got.step = std::move(step);
      int n;
      {
        std::scoped_lock lock(s.mu);
        n = s.cancels;
      }
      base::Ignore(xdo({"key", "Escape"}));
      bool cancelled = s.waitFor([&] { return s.cancels > n; });
      got.hidden.push_back(cancelled ? mapState("IsUnMapped") : "not cancelled");
      got.phaseAfter.push_back(e.pm->State().Phase);
      std::scoped_lock lock(s.mu);
      s.phase = -1;  // until the window draws again
      return cancelled;
    };
    auto import = [&](const std::string& path) {
      {
        std::scoped_lock lock(dlg.mu);
        dlg.picked = path;
      }
      a.Post([&] { pw.Commands().ImportPlugin(); });
    };

    if (!shownWith(kPhaseNone) || !escapeHides("no review")) return quit();

    import(package);
    if (!shownWith(kPhaseReview) || !escapeHides("review")) return quit();

    import(package);
    got.reviewShown = shownWith(kPhaseReview);
    if (!got.reviewShown || !s.waitFor([&] { return s.allow.has_value(); })) return quit();
    // The toolkit draws focus rings in its theme's accent.
    const framework::Color accent = tk::Theme::Light().accent;
    auto ringAround = [&](const auto& shot) {
      framework::Rect r;
      {
        std::scoped_lock lock(s.mu);
        r = *s.allow;
      }
      // The ring: accent ink just outside the button's box, above it (the
      // button's own fill, a darker blue, starts at its box).
      for (int px = int(r.x) + 4; px < int(r.Right()) - 4; ++px) {
        for (int dy = 1; dy <= 4; ++dy) {
          framework::Color c = shot.Pixel(px, int(r.y) - dy);
          if (std::abs(c.r - accent.r) < 24 && std::abs(c.g - accent.g) < 24 &&
              std::abs(c.b - accent.b) < 24) {
            return true;
          }
        }
      }
      return false;
    };
    if (auto shot = testkit::Screenshot(display, std::stoul(xid()))) {
      std::string focused;
      {
        std::scoped_lock lock(s.mu);
        focused = s.focused;
      }
      got.ringBefore = focused != "allow" && ringAround(*shot);
    }
    // Tab until "Allow and Add" has the focus (at most one round).
    for (int i = 0; i < 24; ++i) {
      int n;
      {
        std::scoped_lock lock(s.mu);
        if (s.focused == "allow") break;
        n = s.frames;
      }
      base::Ignore(xdo({"key", "Tab"}));
      ++got.tabs;
      s.waitFor([&] { return s.frames > n; }, 10s);
    }
    got.allowFocused = s.waitFor([&] { return s.focused == "allow"; }, 5s);
    if (!got.allowFocused) return quit();
    if (auto shot = testkit::Screenshot(display, std::stoul(xid()))) {
      got.ringSeen = ringAround(*shot);
      // Kept only to show a missing ring: a passing run leaves no file.
      if (!got.ringSeen) {
        got.shotPath = ::testing::TempDir() + "plugin-consent-x11-allow-focus.png";
        base::Ignore(framework::paint::WritePng(*shot, got.shotPath));
      }
    }

    // Enter: the commit starts and holds; Escape meanwhile is left alone.
    base::Ignore(xdo({"key", "Return"}));
    got.committing = s.waitFor([&] { return s.allows == 1 && s.inCommit; });
    if (!got.committing) return quit();
    base::Ignore(xdo({"key", "Escape"}));
    got.escapeLeftWhileWorking =
        s.waitFor([&] { return std::ranges::count(s.unusedEscapes, int(kPhaseCommitting)) == 1; });
    {
      std::scoped_lock lock(s.mu);
      got.cancelsWhileWorking = s.cancels;
      s.release = true;
      s.cv.notify_all();
    }
    got.done = s.waitFor([&] { return s.phase == kPhaseDone; });
    got.rows = e.pm->Rows().Rows.size();
    if (!got.done || !escapeHides("added")) return quit();

    import(broken);
    if (!shownWith(kPhaseFailed) || !escapeHides("failed")) return quit();
    quit();
  });
  int code = a.Run();
  driver.join();
  dog.request_stop();
  {
    std::scoped_lock lock(s.mu);
    s.release = true;
    s.cv.notify_all();
  }
  ASSERT_EQ(code, 0) << "cut short at \"" << got.step << "\"; phase " << s.phase << ", focused "
                     << s.focused;
  EXPECT_TRUE(got.reviewShown);
  EXPECT_TRUE(got.allowFocused) << "focus stayed at " << s.focused;
  EXPECT_GE(got.tabs, 1) << "the focus starts elsewhere";
  EXPECT_FALSE(got.ringBefore) << "no ring before the focus arrives";
  EXPECT_TRUE(got.ringSeen) << "no focus ring in " << got.shotPath;
  EXPECT_TRUE(got.committing) << "Enter on \"Allow and Add\" starts the commit";
  EXPECT_TRUE(got.escapeLeftWhileWorking);
  EXPECT_EQ(got.cancelsWhileWorking, 2) << "Escape cancels nothing while the commit runs";
  EXPECT_TRUE(got.done);
  EXPECT_EQ(got.rows, 1u) << "the plugin is added";
  EXPECT_THAT(got.hidden,
              ::testing::ElementsAre("IsUnMapped", "IsUnMapped", "IsUnMapped", "IsUnMapped"));
  EXPECT_THAT(got.phaseAfter,
              ::testing::ElementsAre(kPhaseNone, kPhaseNone, kPhaseNone, kPhaseNone));
  EXPECT_EQ(s.allows, 1);
}

}  // namespace
}  // namespace sonavel::shell
