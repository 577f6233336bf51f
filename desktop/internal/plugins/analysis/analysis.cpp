/*
 * Builds a plugin descriptor from four Meter calls: what differs between the widgets stands in the
 * calls, what they share is set once in Meter.
 */
#include "plugins/analysis/analysis.h"

namespace sonavel::plugins::analysis {

namespace {

// `name` is only the suffix: "vu" gives the ID "sonavel.audioAnalysis.vu". Fields not assigned
// here keep the descriptor's defaults.
pluginhost::WidgetDescriptor Meter(std::string name, std::vector<std::string> keys, double w,
                                   double h, bool animationSafe) {
  pluginhost::WidgetDescriptor d;
  d.ID = "sonavel.audioAnalysis." + name;
  d.Capability = "analysis.read";
  d.Analysis = std::move(keys);
  d.PreferredWidth = w;
  d.PreferredHeight = h;
  d.Role = "meter";
  d.AnimationSafe = animationSafe;
  return d;
}

}  // namespace

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.audioAnalysis", .Version = "1.0.0", .Active = true};
  p.Widgets = {
      Meter("vu", {"analysis.rms", "analysis.peak", "analysis.peakHold", "analysis.clipping"}, 96,
            48, false),
      Meter("peak", {"analysis.peak", "analysis.clipping"}, 96, 24, false),
      Meter("spectrum", {"analysis.spectrum"}, 320, 180, true),
      Meter("waveform", {"analysis.waveform"}, 320, 120, true),
  };
  // Captures nothing, so the same lambda can serve as all three hooks.
  auto nothing = [](const base::Context&) { return base::Ok(); };
  p.Lifecycle = {.Start = nothing, .Ready = nothing, .Stop = nothing};
  return p;
}

}  // namespace sonavel::plugins::analysis
