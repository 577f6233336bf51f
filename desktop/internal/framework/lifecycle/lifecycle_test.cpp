/*
 * Checks locale matching, the locale and quit events, and the relaunch against a real Application
 * on a shared virtual X display. The fixture builds the application, and RunWith posts a test's
 * body into the event loop and returns once something has quit it, so the expectations after it
 * see what the listeners did. The relaunch test needs no loop: a shell script plays the program
 * and reports through a file.
 */
#include "framework/lifecycle/lifecycle.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/application.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::framework::lifecycle {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(Locale, NormalizesAndMatches) {
  EXPECT_EQ(NormalizeLocale("ru_RU.UTF-8"), "ru-RU");
  EXPECT_EQ(NormalizeLocale("de_AT.UTF-8@euro"), "de-AT");
  EXPECT_EQ(NormalizeLocale("C.UTF-8"), "");
  EXPECT_EQ(NormalizeLocale("POSIX"), "");
  const std::vector<std::string> ui = {"en", "ru", "ko", "zh-Hans"};
  struct Case {
    const char* tag;
    const char* want;
  };
  // "zh-CN" reaches "zh-Hans" by its base language, "zh_hans" as the same tag once case and "_"
  // are ignored. "pt-BR" and the empty tag fit nothing and fall back to the first entry, "en".
  const Case cases[] = {
      {"ru-RU", "ru"}, {"RU", "ru"}, {"zh-CN", "zh-Hans"}, {"zh_hans", "zh-Hans"}, {"ko-KR", "ko"},
      {"pt-BR", "en"}, {"", "en"}};
  for (const Case& c : cases) EXPECT_EQ(MatchLanguage(c.tag, ui), c.want) << c.tag;
  EXPECT_EQ(MatchLanguage("ru", {}), "");
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = testkit::SharedXvfb();
    // A skip here also keeps the test body from running, so app_ is not used while null.
    if (!x) GTEST_SKIP() << x.error().Text();
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    auto a = app::Application::Create({.scale = 1, .persistPlacements = false});
    unsetenv("LC_ALL");
    ASSERT_THAT(a, IsOk());
    app_ = std::move(*a);
  }
  // Runs the loop until `fn` (run inside it) has quit it.
  void RunWith(std::function<void()> fn) {
    app_->Post(std::move(fn));
    app_->Run();
  }
  std::unique_ptr<app::Application> app_;
};

TEST_F(LifecycleTest, LocaleFollowsTheSystemUntilSetAndTellsOfRealChanges) {
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  auto life = NewAppLifecycle(*app_, {.languages = {"en", "ru", "ko", "zh-Hans"}});
  unsetenv("LC_ALL");
  EXPECT_EQ(life->SystemLocale(), "ru-RU");
  EXPECT_EQ(life->ShownLocale(), "ru");
  int changes = 0;
  life->OnLocaleChanged([&] { ++changes; });
  life->SetLocale("ru");     // shows the same: no change
  life->SetLocale("ko_KR");  // a change
  life->SetLocale("");       // back to the system's
  // The quit goes through the queue once more, from inside the loop, which leaves a turn for
  // notifications the SetLocale calls may have queued.
  RunWith([&] { app_->Post([&] { app_->Quit(); }); });
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(life->ChosenLocale(), "");
  EXPECT_EQ(app_->Language(), "ru");
}

TEST_F(LifecycleTest, QuitRunsBeforeThenWillListenersOnceAndClosingWindowsDoesNotQuit) {
  auto life = NewAppLifecycle(*app_, {});
  std::vector<std::string> seen;
  life->OnBeforeQuit([&] { seen.push_back("before"); });
  auto removed = life->OnBeforeQuit([&] { seen.push_back("removed"); });
  removed();
  life->OnWillQuit([&] { seen.push_back("will"); });
  life->OnAllWindowsClosed([&] {
    seen.push_back("all closed");
    // The join blocks the UI thread inside a listener, so Quit has to return without waiting for
    // that thread. Running the sequence twice would show as a second "before" and "will" in seen.
    std::thread([&] {
      life->Quit();
      life->Quit();
    }).join();  // from another thread
  });
  life->OnActivate(
      [&](bool visible) { seen.push_back(visible ? "activate visible" : "activate"); });
  life->OnResignActive([&] { seen.push_back("resign"); });
  std::thread driver;
  RunWith([&] {
    auto w = app_->CreateWindow({.title = "x", .size = {100, 100}});
    ASSERT_THAT(w, IsOk());
    life->Activate();
    // The driver thread captures the number by value, because this function returns to the loop
    // while the thread still runs.
    uint32_t id = (*w)->Id();
    // Focus in and out as the window system would report it, each in a
    // later turn of the loop than the one before.
    driver = std::thread([this, id] {
      auto push = [&](uint8_t event) {
        base::Ignore(app_->PostAndWait([&] {
          SDL_Event e{};
          e.type = SDL_WINDOWEVENT;
          e.window.windowID = id;
          e.window.event = event;
          SDL_PushEvent(&e);
        }));
        // Waiting for an empty task gives the loop another turn to deliver the pushed event before
        // the next one is sent.
        base::Ignore(app_->PostAndWait([] {}));
      };
      push(SDL_WINDOWEVENT_FOCUS_GAINED);
      push(SDL_WINDOWEVENT_FOCUS_LOST);
      base::Ignore(app_->PostAndWait([&] { app_->FindWindow(id)->Close(); }));
    });
  });
  driver.join();
  EXPECT_THAT(seen, ElementsAre("activate visible", "resign", "all closed", "before", "will"));
}

TEST(Relaunch, StartsTheProgramWithItsArgumentsOnlyWhenAsked) {
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << x.error().Text();
  auto a = app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(a, IsOk());
  ::sonavel::testing::TempDir d;
  // The script writes to out.tmp and renames it, so "out" exists only with its full text. A bar
  // after each argument shows that "a b" arrives as one.
  auto prog = d.Write("again", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (d / "out.tmp").string() +
                                   "\"\nmv \"" + (d / "out.tmp").string() + "\" \"" +
                                   (d / "out").string() + "\"\n");
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  auto life = NewAppLifecycle(**a, {.program = prog.string()});
  EXPECT_THAT(life->RelaunchNow(), IsOkAndHolds(false));
  life->RelaunchAfterExit({"--from-update", "a b"});
  EXPECT_THAT(life->RelaunchNow(), IsOkAndHolds(true));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!d.Exists("out") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(d.Read("out"), "--from-update|a b|");
  EXPECT_THAT(life->RelaunchNow(), IsOkAndHolds(false));  // once
}

}  // namespace
}  // namespace sonavel::framework::lifecycle
