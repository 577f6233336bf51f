// Station names that carry their stream quality: "Jazz FM (AAC 64)",
// "Rock Radio - mp3 128", "Classic 96 kbps".
//
//   auto [base, label] = metadata::SplitStationName("Jazz FM (AAC 64)");
//   // base == "Jazz FM", label == "AAC 64k"
//
// The name is trimmed of white space first. Then, ignoring letter case:
//   1. a base, a separator (" - ", " – ", " — ", " | " with white space on
//      both sides, or "(" / "[" with optional white space around it), then a
//      codec word (HE-AAC, AAC+, AAC, MP3, OGG, OPUS, FLAC) optionally
//      followed by a bitrate of 2 or 3 digits with an optional unit (kbps,
//      kb/s, k), or a bitrate with a required unit; then an optional closing
//      ")" or "]" at the end. The label is the codec in upper case and the
//      bitrate followed by "k" ("MP3 128k", "AAC", "96k").
//   2. else a base, white space, a 2- or 3-digit number and a unit at the
//      end: the label is the number followed by "k".
//   3. else the whole trimmed name and an empty label.
// The base is the shortest text that lets the rest match, trimmed.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::metadata {

struct SplitName {
  std::string Base;
  std::string Label;
};

// Never fails; see above.
SplitName SplitStationName(std::string_view name);

}  // namespace sonavel::metadata
