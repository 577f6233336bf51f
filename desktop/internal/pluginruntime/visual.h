// Visualizer formats: the analysis frame a visualizer plugin gets once per
// animation step ("visual.frame/1") and the draw list it answers with
// ("visual.draw/1"). Neither carries audio, station or track data: the
// readers refuse, at any depth, member names that could ("title", "url",
// "pcm", ...).
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string req, pluginruntime::EncodeVisualFrame(f));
//   ... the plugin's provider result comes back in Frame::Draw, already read by
//   the session; the router re-checks a result tree with DrawListFromTree.
//
// Refusals (protocol Error):
//   {"schema" | "too-large" | "non-integer", "V3"}  analysis frame malformed,
//                                                   over 2048 bytes, non-integer number
//   {"schema" | "too-large" | "non-integer", "V4"}  draw list malformed, over
//                                                   16384 bytes, non-integer number
//   {"sequence", "V5"}                              draw list for another frame
//   {"schema", "V9"}                                a refused member name
//
// Thread safety: pure functions; call from any thread (30 times a second per
// plugin, so they build no general JSON).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pluginruntime/json.h"

namespace sonavel::pluginruntime {

inline constexpr size_t kVisualFrameMaxBytes = 2048;
inline constexpr size_t kDrawListMaxBytes = 16384;
inline constexpr size_t kMaxShapes = 64;

struct VisualFrame {
  uint64_t Seq = 0;  // 1 to 2^63 - 1, carried as a string of digits
  int64_t T = 0;     // milliseconds, 0 to 2147483647
  int Rate = 0;      // frames per second: 10, 15, 20 or 30
  int Aspect = 0;    // 250 to 4000
  bool Live = false;
  bool ReducedMotion = false;
  int Loudness = 0;  // the six levels: 0 to 1000
  int Peak = 0;
  int Bass = 0;
  int Mid = 0;
  int Treble = 0;
  int Centroid = 0;
  bool Onset = false;
  int OnsetStrength = 0;           // 0 to 1000, 0 unless Onset
  std::array<int, 64> Spectrum{};  // each 0 to 1000

  bool operator==(const VisualFrame&) const = default;
};

struct HSL {
  int Hue = 0;    // 0 to 359
  int Sat = 0;    // 0 to 100
  int Light = 0;  // 0 to 100
  bool operator==(const HSL&) const = default;
};

enum class ShapeKind { kBlob, kCircle };

struct Shape {
  ShapeKind Kind = ShapeKind::kBlob;
  int X = 0;      // 0 to 10000
  int Y = 0;      // 0 to 10000
  int R = 0;      // 0 to 5000
  int Hue = 0;    // 0 to 359
  int Sat = 0;    // 0 to 100
  int Light = 0;  // 0 to 100
  int Alpha = 0;  // 0 to 100
  int Soft = 0;   // 0 to 100 for a blob, 0 for a circle
  bool operator==(const Shape&) const = default;
};

struct DrawList {
  uint64_t Seq = 0;
  std::optional<HSL> Background;  // none: no background
  std::vector<Shape> Shapes;      // at most 64
  bool operator==(const DrawList&) const = default;
};

// True when every field of `f` lies within the format's bounds.
bool ValidFrame(const VisualFrame& f) noexcept;

// The compact JSON text of the request of a visualizer invocation, keys in the
// fixed order, "seq" as a quoted string, no blanks.
// Errors: {"schema", "V3"} for a frame outside the bounds; {"too-large", "V3"}
// past 2048 bytes (cannot happen for a valid frame).
base::Result<std::string> EncodeVisualFrame(const VisualFrame& f);

// Reads the request tree of a visualizer invocation.
// Errors: V3 and V9 refusals as listed above.
base::Result<VisualFrame> visualFrameFromTree(const Value& tree);

// Reads a visualizer's provider result that answers frame `expected`.
// Errors: V4 and V9 refusals; {"sequence", "V5"} after the schema passed.
base::Result<DrawList> DrawListFromTree(const Value& tree, uint64_t expected);

}  // namespace sonavel::pluginruntime
