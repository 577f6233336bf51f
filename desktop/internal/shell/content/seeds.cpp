/*
 * Seeds are kept for one image at a time, named by its key, with the state shared by callers and
 * decoding tasks under one lock. A request marks the edge as pending, then computes outside the
 * lock, either inline or through the spawn hook. The result is stored only if its key still
 * matches, and a later lookup for that edge returns it.
 */
#include "shell/content/seeds.h"

#include "base/task.h"

namespace sonavel::shell {

imageKey keyOf(const artwork::Image& img) {
  return {.level = img.Level,
          .hash = img.Hash,
          .size = img.Data.size(),
          .genre = img.Genre,
          .genreHue = img.GenreHue,
          .station = img.Ref.StationID,
          .gen = img.Ref.Generation};
}

struct paletteSeeds::state {
  paletteSeedsConfig cfg;
  std::mutex mu;
  imageKey seedKey;                                  // guarded by mu
  std::map<artwork::ListEdge, artwork::Seed> seeds;  // guarded by mu
  std::map<artwork::ListEdge, bool> pending;         // guarded by mu

  artwork::Image current() const { return cfg.image ? cfg.image() : artwork::Image{}; }

  void compute(artwork::ListEdge edge, const artwork::Image& img, const imageKey& k) {
    artwork::Seed seed = cfg.palettes->AmbientSeed(edge, img);
    bool stored = false;
    {
      std::lock_guard lock(mu);
      // Two tests: the first drops a seed whose key a newer request replaced, the second one whose
      // image changed with no request made yet. The image callback runs with mu held here, so it
      // must not call back into this object.
      if (seedKey == k && keyOf(current()) == k) {
        seeds[edge] = seed;
        pending.erase(edge);
        stored = true;
      }
    }
    // Called after mu is released, so the callback may ask for the seed at once.
    if (stored && cfg.onImage) cfg.onImage();
  }

  static void computeSeed(const std::shared_ptr<state>& s, artwork::ListEdge edge,
                          const artwork::Image& img) {
    imageKey k = keyOf(img);
    // Genre and built-in art are cheap; only real image bytes are decoded,
    // and never on the caller's thread.
    const bool decodes = img.Level != artwork::Level::Genre &&
                         img.Level != artwork::Level::Sonavel && !img.Data.empty();
    if (decodes) {
      // Capturing s keeps the state alive if the paletteSeeds object goes away before the task
      // runs.
      s->cfg.spawn([s, edge, img, k] { s->compute(edge, img, k); });
    } else {
      s->compute(edge, img, k);
    }
  }
};

paletteSeeds::paletteSeeds(paletteSeedsConfig cfg) : s_(std::make_shared<state>()) {
  s_->cfg = std::move(cfg);
  if (!s_->cfg.spawn)
    s_->cfg.spawn = [](std::function<void()> step) {
      base::StartTask("shell.nowplaying.spawn", std::move(step));
    };
  if (!s_->cfg.palettes) s_->cfg.palettes = std::make_shared<artwork::PaletteCache>();
}

void paletteSeeds::requestSeed(artwork::ListEdge edge, const artwork::Image& img) {
  imageKey k = keyOf(img);
  {
    std::lock_guard lock(s_->mu);
    if (!(k == s_->seedKey)) {
      s_->seedKey = k;
      s_->seeds.clear();
      s_->pending.clear();
    }
    // Frames repeat this call, so an edge already known or under way must not queue another
    // decode.
    if (s_->seeds.contains(edge) || s_->pending.contains(edge)) return;
    s_->pending[edge] = true;
  }
  // The lock must be released by now: the inline path takes mu again in compute.
  state::computeSeed(s_, edge, img);
}

std::pair<artwork::Seed, bool> paletteSeeds::SeedForList(artwork::ListEdge edge) {
  const imageKey k = keyOf(s_->current());
  requestSeed(edge, s_->current());
  std::lock_guard lock(s_->mu);
  // Another thread may have requested a different image in between; its seeds must not be returned
  // for k.
  if (s_->seedKey == k) {
    if (auto it = s_->seeds.find(edge); it != s_->seeds.end()) return {it->second, true};
  }
  return {artwork::Seed{}, false};
}

}  // namespace sonavel::shell
