// The now-playing plugin's title normaliser: how a raw stream title becomes
// an artist and a title. The title-normaliser role module (through
// pluginroles) and the native stream-title parser both implement it.
//
//   metadata::text::Parsed p = normalizer.Normalize(rawTitle, stationName);
//
// Thread safety: implementations may be called from any thread at once.
#pragma once

#include <string_view>

#include "metadata/text/text.h"

namespace sonavel::plugins::nowplaying {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Never fails: an implementation that cannot answer falls back to the
  // native parser.
  virtual metadata::text::Parsed Normalize(std::string_view raw, std::string_view station) = 0;
};

}  // namespace sonavel::plugins::nowplaying
