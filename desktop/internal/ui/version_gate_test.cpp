// The version gate in its window's size on the headless harness.
#include "ui/version_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

// Each of the three version lines shows whole inside the 360 × 320 window,
// between the message and the Download button, in English and Russian.
TEST(VersionGateTest, TheThreeVersionLinesShowWholeInTheWindow) {
  // The expected texts of one language, with the numbers already filled in.
  struct lang {
    const char* code;
    const char* current;
    const char* minimum;
    const char* latest;
  };
  const lang langs[] = {
      {"en", "Your version: 1.0.0", "Minimum supported: 2.0.0", "Latest version: 2.1.0"},
      {"ru", "Ваша версия: 1.0.0", "Минимальная поддерживаемая: 2.0.0", "Последняя версия: 2.1.0"}};
  {
    for (const lang& l : langs) {
      SCOPED_TRACE(l.code);
      // A new harness for each language, so that no layout or state carries over from the one
      // before.
      testkit::Harness x({.size = {360, 320}, .language = l.code});
      VersionGate gate{.model = [] {
        // CanInstall keeps its default of false, so View builds Download alone and the heights
        // below are those of a column with one button.
        return VersionGateModel{.CurrentVersion = "1.0.0",
                                .MinimumVersion = "2.0.0",
                                .LatestVersion = "2.1.0",
                                .DownloadURL = "https://sonavel.invalid/download"};
      }};
      x.Build([&](framework::ui::Ctx& c) { gate.View(c); });
      const framework::Rect window = x.Root().Bounds();
      const framework::Rect message = x.Find("gatemessage").Bounds();
      const framework::Rect download = x.Find("download").Bounds();
      std::vector<testkit::Element> lines = x.Find("gateversions").Children();
      // The loop below indexes three elements, so a wrong count has to end the test here.
      ASSERT_EQ(lines.size(), 3u);
      const char* want[] = {l.current, l.minimum, l.latest};
      // `below` is the lowest edge reached so far. It starts at the bottom of the message and
      // moves to the bottom of each line, so the lines must follow in order without overlapping.
      float below = message.y + message.h;
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i]);
        EXPECT_EQ(lines[i].Text(), want[i]);
        const framework::Rect r = lines[i].Bounds();
        EXPECT_FALSE(lines[i].Cut());
        // A line pressed flat by a full column could still hold its whole text, hence the check on
        // height too.
        EXPECT_GE(r.h, lines[i].FontSize()) << "squeezed to " << r.h;
        EXPECT_GE(r.y, below);
        EXPECT_LE(r.y + r.h, download.y);
        below = r.y + r.h;
      }
      EXPECT_LE(download.y + download.h, window.y + window.h);
    }
  }
}

}  // namespace
}  // namespace sonavel::ui
