// The now-playing plugin's title normaliser: a raw stream title turned into
// artist and title. The title-normalisation role module of the plugin
// sandbox implements it when program start-up runs one; otherwise the
// plugin uses the native stream-title parser (metadata::Parse).
//
// Threads: the plugin calls Normalize from one update at a time, on the
// thread of the shell's now-playing bridge; an implementation shared with
// other callers does its own locking (the role module's may be called from
// any thread at once).
#pragma once

#include <string_view>

#include "metadata/tracker.h"

namespace sonavel::plugins::nowplaying {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // The parsed title of `raw`. `station` names the station the title came
  // from (the plugin passes the station's name), so a title that only
  // repeats it can be told apart. Never fails.
  virtual metadata::Parsed Normalize(std::string_view raw, std::string_view station) = 0;
};

}  // namespace sonavel::plugins::nowplaying
