// Page geometry: the selected variant of a compiled page laid out into
// rectangles for a surface size, and the one question the program asks of
// it: on which edge of the now-playing cover the station list lies, so the
// cover can take its facing colour from that edge.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::vector<skin::Rect> rects, page.Layout(snapshot, 640, 480));
//   SONAVEL_ASSIGN_OR_RETURN(int edge, skin::StationListEdge(page, snapshot, 640, 480));
//
// Rules: rows and columns flow their visible children with gaps, fixed,
// percent and hug sizes first and "fill" weights sharing what is left;
// grids place every child in its cell; absolute boxes and slots place
// children by their anchors; every other container stacks its children on
// its whole inner box. `padding` of exactly four numbers insets the inner
// box as top, right, bottom, left (the order the render engine draws), any
// other count insets nothing. A node's intrinsic size is its native
// widget's preferred size, else 8 per byte of text (at least 24), else 44
// for a childless node, 0 for a container or a spacer.
//
// Errors are ValidationErrors: "invalid-layout" ("no compiled page
// variant", "invalid surface geometry", "fixed and fill constraints exceed
// available space", "negative anchored geometry"), "resource-limit"
// ("constraint work budget exhausted" past 100,000 node visits, "too many
// children for declared tracks"), "invalid-expression" for an enabledWhen
// that fails to evaluate.
//
// Threads: reads the plan and the snapshot only; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "skin/compiler.h"

namespace sonavel::skin {

struct Rect {
  std::string InstanceID;
  std::string NodeType;
  double X = 0, Y = 0, Width = 0, Height = 0;
  bool Enabled = true;
  bool operator==(const Rect&) const = default;
};

// Edge codes of ListEdgeBetween (the artwork's list edge).
inline constexpr int kEdgeNone = 0;
inline constexpr int kEdgeBottom = 1;
inline constexpr int kEdgeRight = 2;
inline constexpr int kEdgeTop = 3;
inline constexpr int kEdgeLeft = 4;

// The edge of the cover that faces the list, by their centres; a tie counts
// as vertical.
int ListEdgeBetween(const Rect& cover, const Rect& list);

// The edge between the first "sonavel.nowPlaying.cover" and the first
// "sonavel.library.stationList" widget with an ID; 0 when either is missing
// or not laid out. Errors: Layout's.
base::Result<int> StationListEdge(const CompiledPage& page, const pluginhost::Snapshot& snapshot,
                                  double width, double height);

}  // namespace sonavel::skin
