/*
 * Compares the whole descriptor with a literal table, in widget order, and then runs its three
 * hooks.
 */
#include "plugins/analysis/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::plugins::analysis {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

TEST(AnalysisTest, MeterWidgets) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.audioAnalysis");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.Commands.empty() && d.Data.empty());
  // An ASSERT, because the loop below indexes four widgets without a further check.
  ASSERT_EQ(d.Widgets.size(), 4u);
  struct Want {
    std::string id;
    std::vector<std::string> keys;
    double w, h;
    bool animationSafe;
  };
  // Repeats the values instead of deriving them, so a changed key, size or flag in the descriptor
  // shows up here. Reordering the widgets fails too, since entries are matched by index.
  const Want want[] = {
      {"sonavel.audioAnalysis.vu",
       {"analysis.rms", "analysis.peak", "analysis.peakHold", "analysis.clipping"},
       96,
       48,
       false},
      {"sonavel.audioAnalysis.peak", {"analysis.peak", "analysis.clipping"}, 96, 24, false},
      {"sonavel.audioAnalysis.spectrum", {"analysis.spectrum"}, 320, 180, true},
      {"sonavel.audioAnalysis.waveform", {"analysis.waveform"}, 320, 120, true},
  };
  for (size_t i = 0; i < 4; ++i) {
    const pluginhost::WidgetDescriptor& w = d.Widgets[i];
    SCOPED_TRACE(w.ID);
    EXPECT_EQ(w.ID, want[i].id);
    EXPECT_EQ(w.Capability, "analysis.read");
    EXPECT_EQ(w.Role, "meter");
    EXPECT_EQ(w.Analysis, want[i].keys);
    EXPECT_EQ(w.PreferredWidth, want[i].w);
    EXPECT_EQ(w.PreferredHeight, want[i].h);
    EXPECT_EQ(w.AnimationSafe, want[i].animationSafe);
    // Version and MinWidth are not set by the plugin; zero shows that they kept their defaults.
    EXPECT_EQ(w.Version, 0);
    EXPECT_EQ(w.MinWidth, 0);
  }
  for (const auto& hook : {d.Lifecycle.Start, d.Lifecycle.Ready, d.Lifecycle.Stop}) {
    // Checked first, since the next line calls the hook.
    ASSERT_TRUE(hook);
    EXPECT_THAT(hook(base::Context::Background()), IsOk());
  }
}

}  // namespace
}  // namespace sonavel::plugins::analysis
