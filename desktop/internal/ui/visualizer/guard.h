// The flash-safety guard: decides, frame by frame, what of a visualizer
// plugin's drawing may reach the screen so that no part of the canvas makes
// more than 6 transitions (3 flashes) of luminance, and none more than 6
// transitions into or out of saturated red, within any one second.
//
//   visualizer::Guard g;                                  // one per window and package
//   visualizer::Scene s = g.Step(now, {{1, list}}, 640, 480);
//   visualizer::Paint(canvas, rect, s.Background, s.Items);
//
// A transition is a change of at least 0.1 (0.08 for the small sub-cells)
// between a rising and a falling extreme while the darker side is below 0.8;
// luminance is WCAG 2's relative luminance. To judge a scene the guard
// samples it on a fixed 128 × 96 grid (`Sample`), reduces the grid to 768
// sub-cells (4 × 4 cells) and 48 regions (4 × 4 sub-cells), and keeps one
// transition track per area and quantity (`tracker`). `Step` shows the new
// frame unchanged when it fits the tracks, else a 0.3 s cross-fade from the
// last frame shown, else it enters a 2 s slow period of 1 s cross-fades;
// when even that breaks a track the last frame shown is held.
//
// Times are nanoseconds since the clock's epoch; only differences matter.
//
// Thread safety: a Guard belongs to one thread (the window's UI thread).
// `Sample` may run on any thread: it takes a scratch raster from a pool
// guarded by a mutex, and the luminance table is built once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/visualizer/frame.h"

namespace sonavel::ui::visualizer {

// The frame clock (the toolkit's frame times are of this clock).
using Time = std::chrono::steady_clock::time_point;

inline constexpr int kCols = 128, kRows = 96;           // cells
inline constexpr int kSubCols = 32, kSubRows = 24;      // sub-cells of 4 × 4 cells
inline constexpr int kRegionCols = 8, kRegionRows = 6;  // regions of 4 × 4 sub-cells
inline constexpr int kCells = kCols * kRows;
inline constexpr int kSubCells = kSubCols * kSubRows;
inline constexpr int kRegions = kRegionCols * kRegionRows;

// WCAG 2 relative luminance through the 4097-entry linearisation table.
double lumFast(double r, double g, double b);

// A sampled scene: region and sub-cell luminances and red flags.
struct cells {
  std::array<double, kRegions> lum{};
  std::array<bool, kRegions> red{};
  std::array<double, kSubCells> subLum{};
  std::array<bool, kSubCells> subRed{};
};

// Samples a scene on a W × H canvas at the centres of the 128 × 96 cells.
// A sub-cell is red when at least 8 of its 16 cells are; a region when at
// least 128 of its 256 cells are.
cells Sample(int W, int H, const RGB& background, const std::vector<Item>& items);

// One transition track.
struct cellTrack {
  double ext = 0;  // the last extreme
  int8_t dir = 0;  // the last transition: −1 falling, +1 rising, 0 none yet
  bool init = false;
  std::array<int64_t, 8> times{};  // transitions of the last second, oldest first
  int n = 0;                       // valid entries of times

  // Takes the value v at time t (ns) with the transition threshold thr.
  void update(int64_t t, double v, double thr);
};

struct tracker {
  std::array<cellTrack, kRegions> lum;
  std::array<cellTrack, kRegions> red;
  std::array<cellTrack, kSubCells> subLum;
  std::array<cellTrack, kSubCells> subRed;

  // Every sub-cell track (luminance 0.08, red 0.1), then every region track
  // (luminance 0.1, red 0.1).
  void update(int64_t t, const cells& c);
  // A track holds more than 6 transitions in its last second.
  bool breaks() const;
};

struct GuardOptions {
  bool Trails = false;  // keep faded items of earlier frames beneath the new ones
};

class Guard {
 public:
  Guard() = default;
  explicit Guard(GuardOptions o) : opt(o) {}

  // The scene to paint at `now` for the plugin's frame `layers` on a W × H
  // canvas (whole pixels).
  Scene Step(Time now, const std::vector<Layer>& layers, int W, int H);

  // The scene of a frame, with the trail items beneath when trails are on.
  Scene scene(const std::vector<Layer>& layers) const;
  // Whether showing the scene at t keeps every track within its limit; the
  // guard's own tracker is left untouched.
  bool fits(int64_t t, int W, int H, const Scene& s) const;

  // ---- read by tests ----
  bool started = false;
  Time last{};
  std::vector<Layer> drawn;
  tracker tr;
  Time slowUntil{};
  std::vector<std::vector<Item>> hist;  // trail history, at most 3, oldest first
  Time lastPush{};

 private:
  // fits, leaving the updated copy of the tracker in `out` for a commit.
  bool tryFit(int64_t t, int W, int H, const Scene& s, tracker& out) const;
  // Makes `s` the tracker's state at t and `layers` the frame on show.
  void commit(Time now, std::vector<Layer> layers, const Scene& plain);

  GuardOptions opt;
  std::unique_ptr<tracker> spare_;  // the candidate's tracker, reused between steps
};

}  // namespace sonavel::ui::visualizer
