// Seeds from pixels: a 64 × 64 sample grid, median cut into at most eight
// clusters, the dominant saturated cluster, and a vivid accent hue.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "artwork/facing.h"
#include "artwork/fetcher.h"
#include "artwork/palette.h"
#include "framework/image/decode.h"

namespace sonavel::artwork {

namespace {

namespace image = framework::image;

// 4096 × 4096, the decode budget of both SeedFromImage and AmbientSeedFromImage. A 5000 × 4000
// cover has 20,000,000 pixels and is refused.
constexpr int64_t kSeedPixels = 16777216;

struct Pixel {
  uint8_t c[3];  // r, g, b
};

// Mean colour of one median-cut bucket, with h in degrees and s and l from 0 to 1; n is the number
// of samples averaged.
struct Cluster {
  double h, s, l;
  size_t n;
};

// Saturation is tested too, so that a strong tint survives at the ends of the range: l 0.95 with s
// 1 stays, with s 0.1 it goes.
bool NearWhiteOrBlack(const HSL& x) { return (x.l > 0.93 || x.l < 0.07) && x.s < 0.2; }

using Bucket = std::vector<Pixel>;

// The widest channel of a bucket and its range (red before green before
// blue on ties).
std::pair<int, int> Widest(const Bucket& b) {
  // The bucket must not be empty, because the iterators are dereferenced. Starting at -1 lets red
  // win a flat bucket, with range 0.
  int best = 0, range = -1;
  for (int ch = 0; ch < 3; ++ch) {
    auto [lo, hi] = std::minmax_element(
        b.begin(), b.end(), [ch](const Pixel& x, const Pixel& y) { return x.c[ch] < y.c[ch]; });
    int r = hi->c[ch] - lo->c[ch];
    if (r > range) {
      range = r;
      best = ch;
    }
  }
  return {best, range};
}

// Halves the bucket with the widest channel range at its median, until there are `most` buckets or
// each one left is a single colour. A plain picture therefore stays one bucket.
std::vector<Bucket> medianCut(std::vector<Pixel> pixels, size_t most) {
  std::vector<Bucket> buckets;
  buckets.push_back(std::move(pixels));
  while (buckets.size() < most) {
    int pick = -1, pickCh = 0, pickRange = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      if (buckets[i].size() < 2) continue;
      auto [ch, range] = Widest(buckets[i]);
      if (range > pickRange) {
        pick = int(i);
        pickCh = ch;
        pickRange = range;
      }
    }
    if (pick < 0) break;
    // The push_back below may reallocate and invalidate `b`, so its upper half is copied out and
    // `b` shortened first.
    Bucket& b = buckets[size_t(pick)];
    std::stable_sort(b.begin(), b.end(), [pickCh](const Pixel& x, const Pixel& y) {
      return x.c[pickCh] < y.c[pickCh];
    });
    // Only buckets of two or more get here, so neither half is empty: 5 pixels split into 2 and 3.
    size_t half = b.size() / 2;
    Bucket rest(b.begin() + std::ptrdiff_t(half), b.end());
    b.resize(half);
    buckets.push_back(std::move(rest));
  }
  return buckets;
}

std::vector<Cluster> Clusters(const std::vector<Pixel>& pixels) {
  std::vector<Cluster> out;
  for (const Bucket& b : medianCut(pixels, 8)) {
    if (b.empty()) continue;
    double sum[3] = {0, 0, 0};
    for (const Pixel& p : b)
      for (int ch = 0; ch < 3; ++ch) sum[ch] += p.c[ch];
    double n = double(b.size());
    // Channels are averaged rather than hues, which wrap: 350° and 10° would average to 180°.
    HSL x = rgbHSL(sum[0] / n / 255, sum[1] / n / 255, sum[2] / n / 255);
    out.push_back({x.h, x.s, x.l, b.size()});
  }
  return out;
}

// The most vivid hue of the pixels apart from `ref` (negative: no
// reference), in 15° bins; nothing when no bin is large and vivid enough.
std::optional<double> vividHue(const std::vector<Pixel>& pixels, double ref) {
  struct Bin {
    size_t c = 0;
    double sat = 0, cosSum = 0, sinSum = 0;
  } bins[24];
  size_t n = 0;
  for (const Pixel& p : pixels) {
    HSL x = rgbHSL(p.c[0] / 255.0, p.c[1] / 255.0, p.c[2] / 255.0);
    // Skipped before `n` is counted, so a bin's share is measured without the white and black
    // areas.
    if (NearWhiteOrBlack(x)) continue;
    ++n;
    if (x.s < 0.35 || x.l < 0.2 || x.l > 0.85) continue;
    Bin& b = bins[int(x.h / 15) % 24];
    double rad = x.h * M_PI / 180;
    b.c++;
    b.sat += x.s;
    b.cosSum += std::cos(rad);
    b.sinSum += std::sin(rad);
  }
  std::optional<double> best;
  double bestScore = 0;
  for (const Bin& b : bins) {
    if (b.c == 0 || double(b.c) < 0.02 * double(n)) continue;
    // atan2 gives -180 to 180 degrees; -10 becomes 350.
    double hue = std::fmod(std::atan2(b.sinSum, b.cosSum) * 180 / M_PI + 360, 360);
    if (ref >= 0 && hueDelta(hue, ref) <= 25) continue;
    double frac = double(b.c) / double(n);
    // Size stops counting at 5 % of the pixels, then saturation decides: 2 % at s 1 scores 0.63
    // and loses to 10 % at s 0.7, which scores 0.7.
    double score = std::sqrt(std::min(1.0, frac / 0.05)) * (b.sat / double(b.c));
    if (score > bestScore) {
      bestScore = score;
      best = hue;
    }
  }
  return best;
}

Rect Bounds(const image::Bitmap& img) { return {0, 0, img.Width(), img.Height()}; }

}  // namespace

base::Result<image::Bitmap> decodePaletteImage(std::span<const uint8_t> data, int64_t maxPixels) {
  auto h = image::ReadHeader(data);
  if (!h) return base::Errorf("{}: {}", ErrNotAccepted, h.error().Text());
  // Judged from the header, before any pixel is decoded. One factor is widened first so that the
  // product cannot overflow an int.
  if (h->width < 1 || h->height < 1 || int64_t(h->width) * h->height > maxPixels) {
    return ErrTooManyPixels;
  }
  auto img =
      image::Decode(data, {.maxWidth = INT_MAX, .maxHeight = INT_MAX, .maxPixels = maxPixels});
  if (!img) return base::Errorf("{}: {}", ErrNotAccepted, img.error().Text());
  return img;
}

// The flag is false when no sample was opaque enough, or the rectangle is empty; the seed is then
// a neutral fallback.
std::pair<Seed, bool> seedFromRect(const image::Bitmap& img, Level level, Rect r) {
  const int w = r.maxX - r.minX, h = r.maxY - r.minY;
  std::vector<Pixel> pixels;
  pixels.reserve(64 * 64);
  double lsum = 0;
  for (int j = 0; j < 64 && w > 0 && h > 0; ++j) {
    // Middle of each of 64 cells: h 640 gives rows 5, 15 and so on to 635, and a side under 64
    // repeats rows. The largest product under kSeedPixels, 127 × 16777216, still fits an int.
    int y = r.minY + (2 * j + 1) * h / 128;
    for (int k = 0; k < 64; ++k) {
      int x = r.minX + (2 * k + 1) * w / 128;
      Color c = img.Pixel(x, y);
      if (c.a < 128) continue;
      pixels.push_back({{c.r, c.g, c.b}});
      lsum += lightness(c);
    }
  }
  if (pixels.empty())
    return {Seed{.Hue = 22, .Achromatic = true, .Luma = 0.5, .Level = level}, false};

  std::vector<Cluster> all = Clusters(pixels);
  std::vector<Cluster> kept;
  for (const Cluster& c : all)
    if (!NearWhiteOrBlack({c.h, c.s, c.l})) kept.push_back(c);
  // An all-white or all-black picture keeps its clusters after all; otherwise `dom` would stay
  // null below.
  if (kept.empty()) kept = all;
  size_t total = 0, grey = 0;
  for (const Cluster& c : kept) {
    total += c.n;
    if (c.s < 0.12) grey += c.n;
  }
  const Cluster* dom = nullptr;
  // A coloured cluster wins over a larger grey one; only when none reaches s 0.2 does size alone
  // decide.
  for (const Cluster& c : kept)
    if (c.s >= 0.2 && (!dom || c.n > dom->n)) dom = &c;
  if (!dom) {
    for (const Cluster& c : kept)
      if (!dom || c.n > dom->n) dom = &c;
  }
  Seed s;
  s.Hue = dom->h;
  s.Achromatic = dom->s < 0.08 || 2 * grey >= total;
  s.Luma = lsum / double(pixels.size()) / 100;
  s.Level = level;
  if (auto v = vividHue(pixels, s.Achromatic ? -1 : s.Hue)) {
    s.AccentSet = true;
    s.AccentHue = *v;
    if (s.Achromatic) s.Hue = *v;  // a grey cover with a red badge tints red, weakly
  }
  return {s, true};
}

Rect adjacentThird(Rect b, ListEdge edge) {
  const int dy = std::max(1, (b.maxY - b.minY) / 3), dx = std::max(1, (b.maxX - b.minX) / 3);
  switch (edge) {
    case kEdgeBelow:
      b.minY = b.maxY - dy;
      break;
    case kEdgeRight:
      b.minX = b.maxX - dx;
      break;
    case kEdgeAbove:
      b.maxY = b.minY + dy;
      break;
    case kEdgeLeft:
      b.maxX = b.minX + dx;
      break;
    default:
      break;
  }
  return b;
}

// Adding 360 first folds hues down to -360 into range: -30 gives 330.
Seed SeedFromHue(double hue, Level level) {
  return Seed{.Hue = std::fmod(hue + 360, 360), .Luma = 0.5, .Level = level};
}

base::Result<Seed> SeedFromImage(std::span<const uint8_t> data, Level level) {
  SONAVEL_ASSIGN_OR_RETURN(image::Bitmap img, decodePaletteImage(data, kSeedPixels));
  return seedFromRect(img, level, Bounds(img)).first;
}

base::Result<Seed> AmbientSeedFromImage(std::span<const uint8_t> data, Level level, ListEdge edge) {
  SONAVEL_ASSIGN_OR_RETURN(image::Bitmap img, decodePaletteImage(data, kSeedPixels));
  Seed base = seedFromRect(img, level, Bounds(img)).first;
  // Covers kEdgeNone and numbers outside the four edges, which rely on being consecutive.
  if (edge < kEdgeBelow || edge > kEdgeLeft) return base;
  auto [band, any] = seedFromRect(img, level, adjacentThird(Bounds(img), edge));
  if (!any) return base;
  if (level == Level::Cover) {
    if (auto c = FacingColor(img, edge)) {
      band.Facing = *c;
      band.FacingSet = true;
    }
  }
  // The band's own accent is overwritten with the whole picture's, so the accent does not depend
  // on the edge.
  band.AccentSet = true;
  band.AccentHue = base.AccentSet ? base.AccentHue : base.Hue;
  band.AccentAchromatic = base.Achromatic;
  return band;
}

// Has no error to report: an image that cannot be decoded gets hue 22 at its own level.
Seed PaletteSeed(const artwork::Image& image) {
  if (image.Level == Level::Genre) return SeedFromHue(image.GenreHue, Level::Genre);
  if (image.Level == Level::Sonavel) return SeedFromHue(22, Level::Sonavel);
  auto s = SeedFromImage(image.Data.Span(), image.Level);
  return s ? *s : SeedFromHue(22, image.Level);
}

Seed PaletteAmbientSeed(ListEdge edge, const artwork::Image& image) {
  if (edge == kEdgeNone || image.Level == Level::Genre || image.Level == Level::Sonavel) {
    return PaletteSeed(image);
  }
  auto s = AmbientSeedFromImage(image.Data.Span(), image.Level, edge);
  return s ? *s : SeedFromHue(22, image.Level);
}

}  // namespace sonavel::artwork
