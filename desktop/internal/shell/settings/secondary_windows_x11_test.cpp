// The About and equalizer windows as the shell opens them on a private X
// server: one window each however often opened, hidden (not closed) by a
// close request, titled in the new language after a change, and the report
// window absent without crash reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/adapters.h"
#include "framework/app/application.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "shell/content_bridges.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "shell/settings/settings_windows.h"
#include "shell/core/shell.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::shell {
namespace {

namespace fw = framework;
namespace testkit = framework::testkit;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// Gives each test a shared private X server and an English locale; the windows are then looked up
// from outside the toolkit with xdotool, as another X client sees them.
class SecondaryWindowsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    auto x = testkit::SharedXvfb();
    // A machine without Xvfb skips the test instead of failing it; a skip in SetUp also keeps the
    // test body from running.
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    display_ = (*x)->Display();
    setenv("NO_AT_BRIDGE", "1", 1);
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are unset below; otherwise the
    // developer's own locale could change the titles searched for.
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }

  // The visible windows of exactly this name (once there is one, when
  // `wait`).
  std::vector<std::string> visible(const std::string& name, bool wait) {
    // Waiting suits a window that should appear. To check that one is absent, pass false, which
    // looks once and returns.
    if (wait) {
      EXPECT_TRUE(sonavel::testing::WaitForWindows(display_, name, 1, 90s)) << name;
    }
    // The name is a pattern, so it is anchored at both ends to keep longer titles from matching.
    auto ids = sonavel::testing::XdoSearch(display_, {"--onlyvisible", "--name", "^" + name + "$"});
    EXPECT_TRUE(ids.has_value()) << ids.error().Text();
    return ids.value_or(std::vector<std::string>{});
  }

  std::string display_;
};

// The application runs on this thread while a driver thread opens windows and looks at them; the
// driver notes each stage it passes in steps.
TEST_F(SecondaryWindowsX11Test, OneWindowEachHiddenOnCloseAndRetitled) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({testfakes::St("st_1", "One")}, player);
  app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  auto sh = New(*app, {});
  sh->Store = NewLibraryStore(lib);
  sh->Version = "1.2.3";
  sh->Settings = std::make_shared<SettingsController>(sh->Store, nullptr, SettingsHooks{});
  sh->Settings->Load();
  auto cb = std::make_shared<contentBridges>(*sh, *app, contentBridgesConfig{});
  ASSERT_NE(cb->eq, nullptr);

  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& a = **created;
  auto life = fw::lifecycle::NewAppLifecycle(a, {.languages = {"en", "ru", "ko", "zh-Hans"}});
  a.SetLanguage(life->ShownLocale());
  sh->AttachUI({.post = [&](std::function<void()> fn) { a.Post(std::move(fn)); }});

  SettingsWiring wiring;
  wiring.eqController = cb->eq.get();
  // The quitting callback answers false throughout, so a close request has to hide the window.
  settingsWindows win(*sh, a, *life, wiring, [] { return false; });
  life->OnLocaleChanged([&] {
    a.SetLanguage(life->ShownLocale());
    win.localeChanged();
  });

  // Runs on the UI thread and waits for it.
  auto onUI = [&](std::function<void()> fn) {
    std::promise<void> done;
    a.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };

  std::vector<std::string> steps;
  std::thread driver([&] {
    // Ends the loop with code 0 even when the driver gives up early, so a failed stage shows as a
    // missing entry in steps, not in the exit code.
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    onUI([&] {
      win.OpenAbout();
      win.OpenAbout();
      win.OpenReport();  // no crash reports: nothing
    });
    const std::vector<std::string> about = visible("About Sonavel", true);
    if (about.size() != 1) return quit();
    steps.push_back("about once");

    // A close request hides the window; opening it again shows the same one.
    fw::app::Window* first = nullptr;
    onUI([&] { first = win.aboutWindow(); });
    // Calls the close handler directly, which hides the window and returns false to refuse the
    // real close.
    onUI([&] { (void)win.aboutWindow()->onCloseRequest(); });
    if (!visible("About Sonavel", false).empty()) return quit();
    steps.push_back("hidden");
    onUI([&] { win.OpenAbout(); });
    fw::app::Window* again = nullptr;
    onUI([&] { again = win.aboutWindow(); });
    // The same pointer proves that the kept window was shown again and not replaced by a new one
    // with the same title.
    if (visible("About Sonavel", true).size() != 1 || again != first) return quit();
    steps.push_back("same window");

    onUI([&] { win.OpenEqualizer(); });
    if (visible("Equalizer", true).size() != 1) return quit();
    steps.push_back("equalizer");

    onUI([&] {
      life->SetLocale("ru");
      win.localeChanged();
    });
    unsigned long aboutID = 0;
    // Looked up by native handle, since the title is the very thing that changes.
    onUI([&] { aboutID = win.aboutWindow()->NativeHandle(); });
    auto name = sonavel::testing::Xdo(display_, {"getwindowname", std::to_string(aboutID)}, 90s);
    if (!name || name->out != "О Sonavel\n") return quit();
    steps.push_back("russian");
    if (!visible("Diagnostic Report", false).empty()) return quit();
    steps.push_back("no report");
    quit();
  });
  // Stops a hung run after 120 s with code 99, which fails the check on code. The predicate is
  // always false, so the wait ends by timeout or by a stop request, and stop_requested tells the
  // two apart.
  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 120s, [] { return false; }) && !st.stop_requested()) a.Quit(99);
  });
  int code = a.Run();
  // The driver writes steps, so it must have finished before they are compared below.
  driver.join();
  dog.request_stop();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(steps, ::testing::ElementsAre("about once", "hidden", "same window", "equalizer",
                                            "russian", "no report"));
  sh.reset();
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
