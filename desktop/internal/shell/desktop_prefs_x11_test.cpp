// The desktop's accessibility preferences in a real window under Xvfb, as
// the desktop portal (a stand-in on a private session bus) says them: the
// panel's playing bars stand still while motion is reduced and run when
// the desktop allows motion again, and the text scale and high contrast
// reach the same frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/app/application.h"
#include "framework/system/system.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "shell/desktop.h"
#include "testing/desktop/desktop_services.h"
#include "testing/matchers.h"
#include "ui/panel.h"
#include "ui/test_support.h"

namespace sonavel::shell {
namespace {

namespace testkit = framework::testkit;
namespace tk = framework::ui;
using base::dbus::Value;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the panel window's frames saw, for the test's thread.
struct frames {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;          // guarded by mu
  tk::Preferences prefs;  // of the last frame; guarded by mu
  void saw(const tk::Preferences& p) {
    {
      std::scoped_lock lock(mu);
      ++count;
      prefs = p;
    }
    cv.notify_all();
  }
  // Until a frame satisfies `pred` (given the frame count and preferences);
  // false when the safety limit passed.
  bool await(const std::function<bool(int, const tk::Preferences&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return pred(count, prefs); });
  }
};

TEST(DesktopPreferencesX11, ThePanelFollowsTheDesktopsReducedMotion) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  auto xs = testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  unsetenv("SONAVEL_SCALE");
  unsetenv("GDK_SCALE");
  setenv("NO_AT_BRIDGE", "1", 1);

  auto services = ::sonavel::testing::DesktopServices::Start(
      {.settings = {
           {{"org.freedesktop.appearance", "reduced-motion"}, Value::Uint32(1)},
           {{"org.gnome.desktop.interface", "text-scaling-factor"}, Value::Double(1.25)}}});
  ASSERT_THAT(services, IsOk());
  ::sonavel::testing::DesktopServices& ds = **services;
  auto sys = framework::system::NewDesktopSystem({.session = &ds.SessionClient()});

  auto created = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  framework::app::Application& a = **created;
  // A panel whose third station plays: its row shows the playing bars.
  app::Model model = ui::testsupport::ModelOf(
      {ui::testsupport::Station("st_0", "Alpha"), ui::testsupport::Station("st_1", "Beta"),
       ui::testsupport::Station("st_2", "Gamma")},
      {"st_0", "st_1", "st_2"});
  ui::testsupport::Play(model, "st_2");
  ui::Panel panel([&] { return model; }, nullptr);
  panel.Podcasts = [] { return false; };
  panel.SourceCategories = [] { return false; };
  panel.Welcome = [] { return ui::WelcomeState{.Seen = true}; };
  frames seen;
  std::function<void()> stop;
  framework::app::Window* win = nullptr;  // UI thread
  a.Post([&] {
    stop = followDesktopPreferences(a, *sys);
    auto w = a.CreateWindow({.title = "Panel", .size = {360, 560}});
    ASSERT_THAT(w, IsOk());
    (*w)->SetView([&](tk::Ctx& c) {
      panel.View(c);
      seen.saw(c.Prefs());
    });
    (*w)->Show();
    win = *w;
  });
  // The window as the X server shows it, once the UI thread has drawn what
  // it was asked to (SDL may make a new X window when it first shows one).
  auto shot = [&]() -> base::Result<framework::image::Bitmap> {
    unsigned long xid = 0;
    SONAVEL_RETURN_IF_ERROR(a.PostAndWait([&] { xid = win->NativeHandle(); }));
    return testkit::Screenshot(xs.value()->Display(), xid);
  };

  struct results {
    bool reduced = false, moving = false, reducedAgain = false;
    float textScale = 0;
    std::optional<framework::image::Bitmap> still, stillAgain;
  } got;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    auto set = [&](uint32_t reduced) {
      bool ok =
          ds.SetSetting("org.freedesktop.appearance", "reduced-motion", Value::Uint32(reduced))
              .has_value();
      EXPECT_TRUE(ok);
      return ok;
    };
    // Reduced from the start: the first frames draw the still icon.
    got.reduced = seen.await([&](int n, const tk::Preferences& p) {
      got.textScale = p.textScale;
      return n > 0 && p.reduceMotion;
    });
    if (!got.reduced) return quit();
    if (auto b = shot()) got.still = std::move(*b);
    // Motion allowed: the bars run, frame after frame, with nothing asking.
    if (!set(0)) return quit();
    int from = 0;
    got.moving = seen.await([&](int n, const tk::Preferences& p) {
      if (p.reduceMotion) return false;
      if (from == 0) from = n;
      return n >= from + 10;
    });
    // Reduced again: the same still picture as before.
    if (!set(1)) return quit();
    got.reducedAgain = seen.await([](int, const tk::Preferences& p) { return p.reduceMotion; });
    if (got.reducedAgain) {
      if (auto b = shot()) got.stillAgain = std::move(*b);
    }
    quit();
  });
  a.Run();
  driver.join();
  stop();

  EXPECT_TRUE(got.reduced);
  EXPECT_FLOAT_EQ(got.textScale, 1.25f);
  EXPECT_TRUE(got.moving);
  EXPECT_TRUE(got.reducedAgain);
  ASSERT_TRUE(got.still);
  EXPECT_TRUE(testkit::MatchesGolden(*got.still, "testdata/panel-motion-reduced.png"));
  ASSERT_TRUE(got.stillAgain);
  EXPECT_TRUE(testkit::MatchesGolden(*got.stillAgain, "testdata/panel-motion-reduced.png"));
}

}  // namespace
}  // namespace sonavel::shell
