// The LAN cover cache and the playing track's cover.
#include <algorithm>
#include <cmath>

#include "artwork/fetcher.h"
#include "base/task.h"
#include "framework/image/decode.h"
#include "ui/icons.h"
#include "ui/lan_library.h"

namespace sonavel::ui {

namespace {

// The pixels the decode holds at once: a JPEG is decoded at 1/2, 1/4 or 1/8
// of its size while that still covers the 320 × 320 box, other types at
// full size. The limit bounds these, so a large camera JPEG (4000 × 3000,
// decoded at 500 × 375) is shown while a PNG of more than 2048 × 2048 is not.
int64_t decodedPixels(const artwork::FetchedImage& img) {
  // Widened to 64 bits before multiplying: 50000 × 50000 is 2.5 billion, past a 32-bit int.
  int64_t w = img.Width, h = img.Height;
  if (img.Type != artwork::ImageType::Jpeg) return w * h;
  // The cap of 1.0 means a small image is never scaled up. For 4000 × 3000 the fit is 0.08 and the
  // target 320 × 240.
  double fit =
      std::min(1.0, std::min(double(kLanCoverSide) / double(w), double(kLanCoverSide) / double(h)));
  // A very thin image could round to zero: 10000 × 10 gives a height of 0.32, which is held at 1.
  int64_t tw = std::max<int64_t>(1, int64_t(std::lround(double(w) * fit)));
  int64_t th = std::max<int64_t>(1, int64_t(std::lround(double(h) * fit)));
  int64_t d = 1;
  while (d < 8 && w / (d * 2) >= tw && h / (d * 2) >= th) d *= 2;
  // Sides round up, so a partial block counts as a pixel: a height of 10 at 1/8 gives 2.
  return ((w + d - 1) / d) * ((h + d - 1) / d);
}

}  // namespace

// Checks the type and size first, so an oversized image is refused before its pixels are decoded.
// Every failure returns an empty result, which the cache stores like a cover, so the key is not
// decoded again while that entry stays.
lanDecoded lanDecodeCover(const artwork::Bytes& bytes) {
  base::Result<artwork::FetchedImage> img = artwork::Check(bytes, 0);
  if (!img || decodedPixels(*img) > kLanCoverPixels) return {};
  base::Result<Bitmap> bm =
      framework::image::DecodeToFit(bytes.Span(), kLanCoverSide, kLanCoverSide);
  if (!bm || bm->Empty()) return {};
  // Four bytes for each pixel, so 320 × 240 costs 307200. Computed before the bitmap is moved out
  // below.
  int64_t size = int64_t(bm->Width()) * bm->Height() * 4;
  return {std::move(*bm), size};
}

// Adds a decoded cover within the entry and byte limits. When full, it drops all entries not used
// in the current tick; those used in it stay, so covers being drawn do not push each other out in
// turn. The key must not be in `covers` yet, or `coverBytes` would count it twice; lanBitmap
// starts a decode only for an absent key.
void lanCoverCache::keep(const std::string& key, const std::optional<Bitmap>& bm, int64_t bytes,
                         uint64_t tick) {
  auto full = [&] {
    return covers.size() >= size_t(kLanCoverEntries) || coverBytes + bytes > kLanCoverBytes;
  };
  if (full()) {
    bool removed = false;
    for (auto it = covers.begin(); it != covers.end();) {
      if (it->second.used < tick) {
        coverBytes -= it->second.bytes;
        it = covers.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    // Room was made, so keys refused earlier may be tried again.
    if (removed) nocover.clear();
  }
  if (full()) {
    // Remembers the refusal, or each frame would decode this cover again only to drop it.
    nocover[key] = true;
    return;
  }
  covers[key] = lanCover{bm, bytes, tick};
  coverBytes += bytes;
}

// Returns a cached cover, or nothing while it starts a decode, so callers ask again on each build.
// Tasks never touch `lan.cache`: they leave results in the shared `ready` map, and the next call
// for that key moves them into the cache.
std::optional<Bitmap> lanScreens::lanBitmap(Panel& p, const std::string& key) {
  if (key.empty() || !p.LANCover) return std::nullopt;
  // The task holds its own reference, so the shared state outlives the screens if they go first.
  std::shared_ptr<lanCoverShared> sh = lan.shared;
  std::unique_lock lock(sh->mu);
  if (auto it = sh->ready.find(key); it != sh->ready.end()) {
    lan.cache.keep(key, it->second.bm, it->second.bytes, sh->tick);
    sh->ready.erase(it);
  }
  if (auto it = lan.cache.covers.find(key); it != lan.cache.covers.end()) {
    it->second.used = sh->tick;
    return it->second.bm;
  }
  if (sh->pending.contains(key) || lan.cache.nocover.contains(key)) return std::nullopt;
  // Nothing is marked as pending here, so a later call tries the key again once a task has
  // finished.
  if (sh->inflight >= kLanCoverTasks) return std::nullopt;
  std::optional<artwork::Bytes> bytes = p.LANCover(key);
  if (!bytes) return std::nullopt;
  sh->pending[key] = true;
  ++sh->inflight;
  ++sh->running;
  std::function<void()> invalidate = sh->invalidate;
  auto task = [sh, key, data = std::move(*bytes), invalidate] {
    lanDecoded d = lanDecodeCover(data);
    {
      std::lock_guard l(sh->mu);
      // Storing the result and clearing `pending` under one lock leaves no moment when the key is
      // in neither map and a second decode could start.
      sh->ready[key] = std::move(d);
      sh->pending.erase(key);
      --sh->inflight;
    }
    // Called without the lock, since the callback may lead back to code that takes it. `running`
    // drops only afterwards, so a waiter on `returned` knows the callback is over too.
    if (invalidate) invalidate();
    std::lock_guard l(sh->mu);
    --sh->running;
    sh->returned.notify_all();
  };
  if (lan.syncDecode) {
    // The task locks the same mutex, which is not recursive, so it must be released first. The
    // cover is returned by the next call.
    lock.unlock();
    task();
    return std::nullopt;
  }
  base::StartTask("ui.lanCover", std::move(task));
  return std::nullopt;
}

VectorImage lanGlyph(std::string_view name, float stroke) {
  static const std::vector<std::string> names = glyphNames();
  bool inGlyphs = std::find(names.begin(), names.end(), name) != names.end();
  return svgOf(name, inGlyphs, stroke);
}

// Asks for the bitmap on every build, so the glyph stands in until the decode is done and gives
// way in a later frame.
void lanScreens::libCoverTile(Panel& p, frame& f, const std::string& key, std::string_view glyph,
                              const rowStyle& st) {
  tk::Ctx& c = f.c;
  if (std::optional<Bitmap> bm = lanBitmap(p, key)) {
    c.Image(*bm)
        .Size(28, 28)
        .Radius(f.list ? 7 : 6)
        .Clip()
        .Fit(paint::Fit::Cover)
        .Shrink(0)
        .Key("lancover:" + key);
    return;
  }
  c.Icon(lanGlyph(glyph, 1.5f), 24).TextColor(st.tile).Shrink(0);
}

// Looks for a cover from the most specific source: an open page of the track's album, then a row
// of the same track, then an album item. A match without a cover key does not end the search.
// Returns an empty key when nothing fits.
std::string lanPlayingCoverKey(const app::LANView& v, const playback::TrackInfo& t) {
  std::vector<const std::vector<app::LANTrackRow>*> rows = {&v.FolderTracks, &v.Search.Tracks,
                                                            &v.My.Tracks};
  std::vector<const std::vector<app::LANItem>*> albums = {&v.Albums.Items, &v.Search.Albums,
                                                          &v.My.Albums};
  for (const app::LANPageView& pg : v.Pages) {
    rows.push_back(&pg.Tracks);
    albums.push_back(&pg.Albums);
    if (pg.Kind == "album" && !t.AlbumID.empty() && t.AlbumID == pg.ID && !pg.CoverKey.empty()) {
      return pg.CoverKey;
    }
  }
  for (const auto* list : rows) {
    for (const app::LANTrackRow& r : *list) {
      if (r.Track.ID == t.ID && !r.CoverKey.empty()) return r.CoverKey;
    }
  }
  // Without this check a track with no album could match an item whose id is also empty.
  if (!t.AlbumID.empty()) {
    for (const auto* list : albums) {
      for (const app::LANItem& it : *list) {
        if (it.ID == t.AlbumID && !it.CoverKey.empty()) return it.CoverKey;
      }
    }
  }
  return {};
}

std::optional<Bitmap> lanScreens::lanTrackCover(Panel& p, const frame& f) {
  if (f.m.Playback.Kind != playback::ContentKind::kLanTrack) return std::nullopt;
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  std::string key = lanPlayingCoverKey(*v, f.m.Playback.Track);
  if (key.empty()) return std::nullopt;
  return lanBitmap(p, key);
}

}  // namespace sonavel::ui
