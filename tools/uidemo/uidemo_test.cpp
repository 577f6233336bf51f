// The demo window under a real X server: a screenshot of the window must
// match the headless rendering of the same frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "tools/uidemo/demo_view.h"

namespace sonavel::tools::uidemo {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;

std::string DemoBinary() { return SONAVEL_UIDEMO_BINARY; }

framework::image::Bitmap Headless() {
  testkit::Harness h({.size = kDemoSize, .theme = DemoTheme()});
  EXPECT_TRUE(h.Ready()) << h.Error().Text();
  h.SetTime(kDemoEpoch);
  Assets a = MakeAssets();
  h.Build([&](ui::Ctx& c) { DemoView(c, a); });
  return h.Render();
}

void Keep(const framework::image::Bitmap& b, const std::string& name) {
  auto dir = testkit::FailureDir();
  base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  std::cerr << "kept " << (dir / name).string() << "\n";
}

TEST(DemoWindowTest, ScreenshotMatchesTheHeadlessFrame) {
  auto x = testkit::Xvfb::Start({.width = 800, .height = 700});
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  auto dir =
      std::filesystem::temp_directory_path() / ("sonavel-uidemo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ready = (dir / "ready").string();
  auto demo =
      testkit::Child::Spawn({DemoBinary(), "--pinned-fonts", "--fixed-time", "--ready=" + ready},
                            {"DISPLAY=" + x->Display(), "SONAVEL_SCALE=1"});
  ASSERT_TRUE(demo.has_value()) << demo.error().Text();

  unsigned long window = 0;
  for (int i = 0; i < 2000 && window == 0; ++i) {
    std::ifstream in(ready);
    if (!(in >> window)) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(demo->Wait(milliseconds(0)), -1) << "the demo exited early";
  }
  ASSERT_NE(window, 0u) << "the demo did not show its window";

  auto shot = testkit::Screenshot(x->Display(), window);
  if (!shot && base::Is(shot.error(), testkit::ErrNoPeer)) GTEST_SKIP() << shot.error().Text();
  ASSERT_TRUE(shot.has_value()) << shot.error().Text();
  framework::image::Bitmap want = Headless();
  ASSERT_EQ(shot->Width(), want.Width());
  ASSERT_EQ(shot->Height(), want.Height());
  testkit::Difference d = testkit::Compare(*shot, want, 8);
  if (d.Fraction() > 0.001) {
    Keep(*shot, "uidemo-window.png");
    Keep(want, "uidemo-headless.png");
  }
  EXPECT_LE(d.Fraction(), 0.001) << d.differing << " pixels differ, largest difference "
                                 << d.maxDelta;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace sonavel::tools::uidemo
