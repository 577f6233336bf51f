// The facing colour: in the "full" cover-colour mode the station list takes
// the colour of the cover's edge that touches it.
//
//   if (auto c = artwork::FacingColor(bitmap, artwork::kEdgeBelow)) seed.Facing = *c;
//   auto [panel, dark] = artwork::facingPanel(seed.Facing);
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <utility>

#include "artwork/colour.h"
#include "framework/image/bitmap.h"

namespace sonavel::artwork {

// The dominant colour of the strip of the centred square along `edge` (1
// below, 2 right, 3 above, 4 left), samples near the edge weighing more;
// opaque. Nothing for another edge, an empty image or a strip without an
// opaque sample.
std::optional<Color> FacingColor(const framework::image::Bitmap& img, uint8_t edge);

// A usable panel colour from a facing colour: clearly dark (luminance at
// most 0.08) or clearly light (above 0.39), keeping its hue and saturation;
// colours already dark or light enough stay as they are. The colour and
// whether it is dark.
std::pair<Color, bool> facingPanel(Color c);

}  // namespace sonavel::artwork
