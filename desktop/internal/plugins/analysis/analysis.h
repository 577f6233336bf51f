// The built-in plugin "sonavel.audioAnalysis": the four meter widgets that
// show the audio analysis values (VU, peak, spectrum, waveform). Stateless:
// its hooks succeed and do nothing.
#pragma once

#include "pluginhost/plugin.h"

namespace sonavel::plugins::analysis {

// The widgets "sonavel.audioAnalysis.vu", ".peak", ".spectrum" and
// ".waveform" (capability "analysis.read", role "meter"), and Start, Ready
// and Stop hooks that succeed.
pluginhost::Plugin Descriptor();

}  // namespace sonavel::plugins::analysis
