// The palette seeds the main panel tints itself from: one per list edge
// (the side of the art facing the station list) of the art now playing,
// each computed once while that art is current, off the UI thread when the
// image must be decoded.
//
//   paletteSeeds seeds({.image = [&] { return chain.Image(); },
//                       .onImage = [&] { shell.Changed(); }});
//   chainHook = [&](const artwork::Image& img) { seeds.requestSeed(artwork::kEdgeBelow, img); };
//   panel.Seed = [&](artwork::ListEdge e) { return seeds.SeedForList(e); };   // every frame
//
// Threads: SeedForList runs on the UI thread and never decodes; requestSeed
// also runs on whatever thread published an image; decoding seeds run as
// "shell.nowplaying.spawn" tasks. The lock is never held while a palette is
// computed or onImage runs. The state is shared with the tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "artwork/chain.h"
#include "artwork/palette.h"

namespace sonavel::shell {

// What makes two images the same art for seeding.
struct imageKey {
  artwork::Level level = artwork::Level::None;
  std::string hash;
  size_t size = 0;
  std::string genre;
  double genreHue = 0;
  std::string station;
  uint64_t gen = 0;
  bool operator==(const imageKey&) const = default;
};
imageKey keyOf(const artwork::Image& img);

struct paletteSeedsConfig {
  std::function<artwork::Image()> image;             // the chain's current image
  std::function<void()> onImage;                     // a seed arrived; may be empty
  std::function<void(std::function<void()>)> spawn;  // empty: a "shell.nowplaying.spawn" task
  std::shared_ptr<artwork::PaletteCache> palettes;   // empty: a cache of its own
};

class paletteSeeds {
 public:
  explicit paletteSeeds(paletteSeedsConfig cfg);
  // The current image's seed for the edge when known; else a zero seed and
  // false, with a computation started.
  std::pair<artwork::Seed, bool> SeedForList(artwork::ListEdge edge);
  // SeedForList of the default edge.
  std::pair<artwork::Seed, bool> Seed() { return SeedForList(artwork::kEdgeBelow); }
  // Starts a computation unless the seed is known or being computed.
  void requestSeed(artwork::ListEdge edge, const artwork::Image& img);

 private:
  struct state;
  const std::shared_ptr<state> s_;
};

}  // namespace sonavel::shell
