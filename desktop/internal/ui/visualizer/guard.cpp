/*
 * Turns each incoming frame into the scene to paint by trying candidates in order of preference. A
 * candidate is sampled into luminances and red flags, which advance a copy of the transition
 * tracks; if the copy stays within the limit it is swapped in and the candidate's layers become
 * the frame on show. Later fades start from those layers, so tracks, layers and time have to move
 * on together. If no candidate fits, the layers on show are sampled and returned again.
 */
#include "ui/visualizer/guard.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace sonavel::ui::visualizer {
namespace {

constexpr int kLutSize = 4096;
constexpr int64_t kSecond = 1'000'000'000;
// Trail items fainter than this are dropped; 0.004 · 255 is about one step of an 8-bit alpha.
constexpr double kMinShare = 0.004;
constexpr size_t kMaxItems = 128;
constexpr size_t kMaxHistory = 3;
constexpr auto kPushEvery = std::chrono::milliseconds(60);

// The sRGB linearisation at i / 4096, i = 0..4096.
const std::array<double, kLutSize + 1>& linLUT() {
  // The extra entry at the end lets `lin` read i + 1 for x just below 1. A local static is
  // initialised once even when threads race to it.
  static const std::array<double, kLutSize + 1> table = [] {
    std::array<double, kLutSize + 1> t{};
    for (int i = 0; i <= kLutSize; ++i) {
      double v = double(i) / kLutSize;
      t[size_t(i)] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

double lin(const std::array<double, kLutSize + 1>& t, double x) {
  // The two early returns keep i within 0..4095, so both table reads stay in bounds.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double at = x * kLutSize;
  int i = int(at);
  double f = at - i;
  return t[size_t(i)] * (1 - f) + t[size_t(i) + 1] * f;
}

// The colour raster of one Sample call.
struct scratch {
  std::array<RGB, kCells> col;
  std::array<bool, kCells> red;
};

// Scratch rasters for Sample, reused between calls; concurrent calls each
// take their own.
class scratchPool {
 public:
  std::unique_ptr<scratch> take() {
    std::scoped_lock lock(mu_);
    // The pool grows only when no raster is free, so it holds no more than were in use at one
    // time.
    if (free_.empty()) return std::make_unique<scratch>();
    std::unique_ptr<scratch> s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<scratch> s) {
    std::scoped_lock lock(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<scratch>> free_;  // guarded by mu_
};

scratchPool& pool() {
  // Never destroyed, so a call still running at process exit finds the mutex and the list intact.
  static scratchPool* p = new scratchPool;  // lives for the process
  return *p;
}

// Gives the raster back on every way out of Sample.
struct borrowed {
  std::unique_ptr<scratch> s = pool().take();
  ~borrowed() { pool().give(std::move(s)); }
};

// Full inside the inner disc, then a straight fall to 0 at the edge. With Soft 0.4 the fall starts
// at d = 0.6, and d = 0.8 gives 0.2 / 0.4 = 0.5.
double coverage(const Item& it, double px, double py, int W, int H) {
  double s = std::min(W, H) * it.R;
  if (s <= 0) return 0;
  double d = std::hypot(px - it.X * W, py - it.Y * H) / s;
  if (d >= 1) return 0;
  if (it.Kind == kCircle || it.Soft <= 0 || d <= 1 - it.Soft) return 1;
  return (1 - d) / it.Soft;
}

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

double lumFast(double r, double g, double b) {
  const auto& t = linLUT();
  return 0.2126 * lin(t, r) + 0.7152 * lin(t, g) + 0.0722 * lin(t, b);
}

cells Sample(int W, int H, const RGB& background, const std::vector<Item>& items) {
  borrowed b;
  scratch& sc = *b.s;
  // A pooled raster still holds the previous call's values, so both arrays must be refilled.
  sc.col.fill(background);
  sc.red.fill(isRed(background));
  for (const Item& it : items) {
    double rp = std::min(W, H) * it.R;
    if (rp <= 0 || it.Alpha <= 0) continue;
    double cx = it.X * W, cy = it.Y * H;
    // Cell c has its centre at c + 0.5, hence the − 0.5. With W = 128, cx = 64 and rp = 2 the
    // columns are 61 to 66; the box may be a cell too wide, and the distance test below discards
    // the excess. An item outside the canvas is clamped to the border cells and rejected there as
    // well.
    int c0 = std::clamp(int(std::floor((cx - rp) / W * kCols - 0.5)), 0, kCols - 1);
    int c1 = std::clamp(int(std::ceil((cx + rp) / W * kCols - 0.5)), 0, kCols - 1);
    int r0 = std::clamp(int(std::floor((cy - rp) / H * kRows - 0.5)), 0, kRows - 1);
    int r1 = std::clamp(int(std::ceil((cy + rp) / H * kRows - 0.5)), 0, kRows - 1);
    bool itemRed = isRed(it.Color);
    for (int r = r0; r <= r1; ++r) {
      double py = (r + 0.5) / kRows * H;
      for (int c = c0; c <= c1; ++c) {
        double px = (c + 0.5) / kCols * W;
        double dx = px - cx, dy = py - cy;
        if (dx * dx + dy * dy >= rp * rp) continue;
        double a = coverage(it, px, py, W, H) * it.Alpha;
        if (a <= 0) continue;
        size_t i = size_t(r * kCols + c);
        RGB& cell = sc.col[i];
        cell.R = (1 - a) * cell.R + a * it.Color.R;
        cell.G = (1 - a) * cell.G + a * it.Color.G;
        cell.B = (1 - a) * cell.B + a * it.Color.B;
        // The flag follows the last item at least half opaque at this cell, so a grey one clears
        // it. Fainter items change only the colour.
        if (a >= 0.5) sc.red[i] = itemRed;
      }
    }
  }

  cells out;
  std::array<int, kSubCells> redCount{};
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      size_t i = size_t(r * kCols + c);
      // Cell (r 5, c 9) belongs to sub-cell 1 · 32 + 2 = 34.
      size_t sub = size_t((r / 4) * kSubCols + c / 4);
      const RGB& cell = sc.col[i];
      out.subLum[sub] += lumFast(cell.R, cell.G, cell.B);
      if (sc.red[i]) ++redCount[sub];
    }
  }
  std::array<int, kRegions> regionRed{};
  for (int sr = 0; sr < kSubRows; ++sr) {
    for (int sc2 = 0; sc2 < kSubCols; ++sc2) {
      size_t sub = size_t(sr * kSubCols + sc2);
      size_t region = size_t((sr / 4) * kRegionCols + sc2 / 4);
      // Divided before it is added to the region, so the region's value is a mean of means. Red is
      // summed in cells instead, hence 128 of 256 further down.
      out.subLum[sub] /= 16;
      out.subRed[sub] = redCount[sub] >= 8;
      out.lum[region] += out.subLum[sub];
      regionRed[region] += redCount[sub];
    }
  }
  for (size_t i = 0; i < size_t(kRegions); ++i) {
    out.lum[i] /= 16;
    out.red[i] = regionRed[i] >= 128;
  }
  return out;
}

void cellTrack::update(int64_t t, double v, double thr) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    // Compacts in place and keeps the order. An entry exactly one second old is dropped.
    if (times[size_t(i)] > t - kSecond) times[size_t(kept++)] = times[size_t(i)];
  }
  n = kept;
  if (!init) {
    init = true;
    ext = v;
    return;
  }
  // Only the darker of the two values matters: 1 to 0.79 can count, 1 to 0.8 cannot.
  bool dark = std::min(ext, v) < 0.8;
  int8_t to = 0;
  // Movement in the current direction only shifts the extreme, so a long ramp counts once. After
  // rising to 0.6, a value of 0.55 changes nothing, while 0.45 is 0.15 below and counts as a fall
  // at threshold 0.1.
  if (dir == -1) {
    if (v < ext) {
      ext = v;
      return;
    }
    if (v - ext >= thr && dark) to = 1;
  } else if (dir == 1) {
    if (v > ext) {
      ext = v;
      return;
    }
    if (ext - v >= thr && dark) to = -1;
  } else if (std::abs(v - ext) >= thr && dark) {
    to = v > ext ? 1 : -1;
  }
  if (to == 0) return;
  // A full array stops storing, but eight entries already exceed the limit of six, and the
  // direction still follows.
  if (n < int(times.size())) times[size_t(n++)] = t;
  dir = to;
  ext = v;
}

void tracker::update(int64_t t, const cells& c) {
  for (size_t i = 0; i < size_t(kSubCells); ++i) {
    subLum[i].update(t, c.subLum[i], 0.08);
    // Flags enter as 0 and 1, so every flip passes both the threshold and the darkness test.
    subRed[i].update(t, c.subRed[i] ? 1 : 0, 0.1);
  }
  for (size_t i = 0; i < size_t(kRegions); ++i) {
    lum[i].update(t, c.lum[i], 0.1);
    red[i].update(t, c.red[i] ? 1 : 0, 0.1);
  }
}

bool tracker::breaks() const {
  auto over = [](const auto& tracks) {
    return std::any_of(tracks.begin(), tracks.end(), [](const cellTrack& k) { return k.n > 6; });
  };
  return over(lum) || over(red) || over(subLum) || over(subRed);
}

Scene Guard::scene(const std::vector<Layer>& layers) const {
  Scene s = Frame{layers}.Scene();
  if (!opt.Trails || hist.empty()) return s;
  std::vector<Item> trail;
  size_t k = hist.size();
  for (size_t i = 0; i < k; ++i) {
    // With three snapshots the factors are 0.125, 0.25 and 0.5, oldest first.
    double factor = std::pow(0.5, double(k - i));
    for (const Item& it : hist[i]) {
      // Alpha is not compared, so an item that stays in place is not doubled when only its opacity
      // changes.
      bool current = std::any_of(s.Items.begin(), s.Items.end(), [&](const Item& c) {
        return c.X == it.X && c.Y == it.Y && c.R == it.R && c.Color == it.Color;
      });
      if (current) continue;
      Item faded = it;
      faded.Alpha *= factor;
      if (faded.Alpha >= kMinShare) trail.push_back(std::move(faded));
    }
  }
  // The sizes are unsigned, so a plain subtraction would wrap. Room is made by cutting the oldest
  // trail items, and the current ones follow last to be painted on top.
  size_t room = kMaxItems > s.Items.size() ? kMaxItems - s.Items.size() : 0;
  if (trail.size() > room) trail.erase(trail.begin(), trail.end() - long(room));
  trail.insert(trail.end(), std::make_move_iterator(s.Items.begin()),
               std::make_move_iterator(s.Items.end()));
  s.Items = std::move(trail);
  return s;
}

bool Guard::tryFit(int64_t t, int W, int H, const Scene& s, tracker& out) const {
  // `out` is overwritten even when the scene does not fit; only its use by `commit` makes it
  // count.
  out = tr;
  out.update(t, Sample(W, H, s.Background, s.Items));
  return !out.breaks();
}

bool Guard::fits(int64_t t, int W, int H, const Scene& s) const {
  auto copy = std::make_unique<tracker>();
  return tryFit(t, W, H, s, *copy);
}

void Guard::commit(Time now, std::vector<Layer> layers, const Scene& plain) {
  // Valid only right after a successful `tryFit` into `spare_`, whose contents become the tracks
  // here.
  std::swap(tr, *spare_);
  started = true;
  last = now;
  if (opt.Trails && (hist.empty() || now - lastPush >= kPushEvery)) {
    // Stores the items without their trails, or trails would leave trails of their own.
    hist.push_back(plain.Items);
    if (hist.size() > kMaxHistory) hist.erase(hist.begin());
    lastPush = now;
  }
  drawn = std::move(layers);
}

Scene Guard::Step(Time now, const std::vector<Layer>& layers, int W, int H) {
  if (!spare_) spare_ = std::make_unique<tracker>();
  int64_t t = nanos(now);
  // Clamped so that a clock reading before `last` cannot give a negative blend share.
  double dt = started ? std::max(0.0, std::chrono::duration<double>(now - last).count()) : 0;

  // Tries one candidate; on a fit it becomes the frame on show.
  auto tryShow = [&](std::vector<Layer> candidate) -> std::optional<Scene> {
    Scene s = scene(candidate);
    if (!tryFit(t, W, H, s, *spare_)) return std::nullopt;
    Scene plain = opt.Trails ? Frame{candidate}.Scene() : Scene{};
    commit(now, std::move(candidate), plain);
    return s;
  };

  std::optional<Scene> shown;
  if (!started) {
    shown = tryShow(layers);
  } else if (now < slowUntil) {
    // The share depends on elapsed time, not on the number of frames: 50 ms gives about 0.049 here
    // and 0.154 with the 0.3 s constant.
    shown = tryShow(blend(drawn, layers, 1 - std::exp(-dt / 1.0)));
  } else {
    shown = tryShow(layers);
    if (!shown) shown = tryShow(blend(drawn, layers, 1 - std::exp(-dt / 0.3)));
    if (!shown) {
      // Set before the slow fade is tried, so the period begins even if that fade fails and the
      // frame is held.
      slowUntil = now + std::chrono::seconds(2);
      shown = tryShow(blend(drawn, layers, 1 - std::exp(-dt / 1.0)));
    }
  }
  if (shown) return *std::move(shown);

  // Hold: the frame on show again, its sample taken as the tracks' state.
  Scene held = scene(drawn);
  // Time still advances while holding, so old transitions expire and a later candidate can fit.
  tr.update(t, Sample(W, H, held.Background, held.Items));
  last = now;
  return held;
}

}  // namespace sonavel::ui::visualizer
