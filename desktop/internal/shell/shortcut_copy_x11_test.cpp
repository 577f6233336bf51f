// The copy-title shortcut without a copy hook: the title reaches the X
// clipboard of a private X server, where another program (xclip) reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/testkit/xvfb.h"
#include "shell/fakes_test.h"
#include "shell/shell.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

TEST(CopyTrackX11, TheTitleReachesTheClipboardOfTheDisplay) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  auto x = framework::testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  const std::string display = (*x)->Display();
  // The framework clipboard follows $DISPLAY, as in the running program.
  const char* was = std::getenv("DISPLAY");
  const std::string before = was ? was : "";
  ::setenv("DISPLAY", display.c_str(), 1);

  auto xclip = [&] {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display}}}, 20s);
    EXPECT_THAT(r, IsOk());
    return r && r->exitCode == 0 ? r->out : std::string();
  };
  {
    testfakes::Faults faults;
    auto player = std::make_shared<testfakes::FakePlayer>();
    auto a = app::App::New({testfakes::St("cs_1", "One")}, player);
    auto sh = New(*a, {});
    player->Set(playback::State::kPlaying, "cs_1", 1);
    player->SetTitle("  Artist – Song  ");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Artist – Song");
    // Spaces only: what the clipboard holds stays.
    player->SetTitle("   ");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Artist – Song");
    player->SetTitle("Next");
    sh->copyTrack();
    EXPECT_EQ(xclip(), "Next");
    EXPECT_THAT(faults.Take(), ::testing::IsEmpty());
    sh.reset();
    a->Quit();
  }
  if (was) {
    ::setenv("DISPLAY", before.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace sonavel::shell
