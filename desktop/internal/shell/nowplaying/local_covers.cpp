/*
 * Keeps cover art in memory and turns covers into small PNG thumbnails in background tasks.
 * LocalCover answers from the finished thumbnails, or queues the track and returns nothing. pump
 * starts queued work while slots are free, and a finished task stores its result and pumps again,
 * so the queue drains without further calls. Reading, decoding and notifying happen outside the
 * locks.
 */
#include "shell/nowplaying/local_covers.h"

#include <algorithm>

#include "diag/task.h"
#include "framework/image/decode.h"
#include "framework/paint/png.h"

namespace sonavel::shell {

namespace image = framework::image;

// ---- the cover cache ----

base::Result<localCover> coverCache::Cover(std::string_view trackID) {
  std::string id(trackID);
  {
    std::scoped_lock lock(mu_);
    if (auto it = items_.find(id); it != items_.end()) return it->second;
  }
  if (!reader_) return base::Error::New("shell: no cover reader");
  // Read without the lock, so a slow read doesn't hold up other callers. Two may read the same
  // track at once; the later one finds the id below and leaves the entry alone. Errors aren't
  // kept.
  auto got = reader_(trackID);
  if (!got) return got.error();
  // Larger than the whole budget: storing it would empty the cache and still not fit.
  if (got->data.size() > kCoverCacheBytes) return got;
  std::scoped_lock lock(mu_);
  if (items_.contains(id)) return got;
  // Evicts in order of insertion; a hit doesn't move an entry back. The list, the map and the byte
  // count have to change together.
  while (!order_.empty() &&
         (order_.size() >= kCoverCacheMax || bytes_ + got->data.size() > kCoverCacheBytes)) {
    auto old = items_.find(order_.front());
    if (old != items_.end()) {
      bytes_ -= old->second.data.size();
      items_.erase(old);
    }
    order_.pop_front();
  }
  order_.push_back(id);
  bytes_ += got->data.size();
  items_.emplace(id, *got);
  return got;
}

std::vector<std::string> coverCache::held() {
  std::scoped_lock lock(mu_);
  return {order_.begin(), order_.end()};
}

// ---- thumbnails ----

base::Result<std::string> thumbnail(std::string_view data, int size) {
  if (data.empty() || data.size() > kThumbMaxBytes) return base::Error(ErrNoThumbnail);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto h = image::ReadHeader(bytes);
  // The header is checked before any pixels are decoded. The product is 64-bit because 65536 ×
  // 65536 would overflow an int.
  if (!h || h->width <= 0 || h->height <= 0 ||
      int64_t(h->width) * int64_t(h->height) > kThumbMaxPixels) {
    return base::Error(ErrNoThumbnail);
  }
  // The pixel limit alone bounds the decoding: a long thin cover within it
  // is fine whatever its sides.
  image::Limits lim;
  lim.maxWidth = std::max(h->width, 1);
  lim.maxHeight = std::max(h->height, 1);
  lim.maxPixels = kThumbMaxPixels;
  auto bm = image::Decode(bytes, lim);
  if (!bm || bm->Empty()) return base::Error(ErrNoThumbnail);
  const int w = bm->Width(), hgt = bm->Height();
  int longer = std::max(w, hgt);
  int nw = w, nh = hgt;
  if (longer > size) {
    // The longer side becomes size: 1000 × 500 at 100 gives 100 × 50. A 3000 × 2 strip would round
    // to height 0, so 1 is the least. Smaller covers keep their size.
    nw = std::max(1, int(int64_t(w) * size / longer));
    nh = std::max(1, int(int64_t(hgt) * size / longer));
  }
  std::span<const uint32_t> src = bm->Words();
  std::vector<uint32_t> out(size_t(nw) * size_t(nh));
  for (int y = 0; y < nh; ++y) {
    int y0 = int(int64_t(y) * hgt / nh);
    int y1 = std::max(y0 + 1, int(int64_t(y + 1) * hgt / nh));
    for (int x = 0; x < nw; ++x) {
      // Source columns averaged into this pixel, end excluded. From 10 columns to 4, x = 1 gives
      // x0 = 2 and x1 = 5; the next box starts at 5, so there is no gap or overlap.
      int x0 = int(int64_t(x) * w / nw);
      int x1 = std::max(x0 + 1, int(int64_t(x + 1) * w / nw));
      uint64_t a = 0, r = 0, g = 0, b = 0;
      for (int yy = y0; yy < y1; ++yy) {
        const uint32_t* row = src.data() + size_t(yy) * size_t(w);
        for (int xx = x0; xx < x1; ++xx) {
          uint32_t p = row[xx];
          // Each 8-bit channel as its 16-bit value (v × 257).
          a += ((p >> 24) & 0xFF) * 257;
          r += ((p >> 16) & 0xFF) * 257;
          g += ((p >> 8) & 0xFF) * 257;
          b += (p & 0xFF) * 257;
        }
      }
      // A plain average suits the colours because the words are premultiplied: fully transparent
      // pixels add nothing.
      uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      auto hi = [n](uint64_t sum) { return uint32_t((sum / n) >> 8); };
      out[size_t(y) * size_t(nw) + size_t(x)] =
          (hi(a) << 24) | (hi(r) << 16) | (hi(g) << 8) | hi(b);
    }
  }
  auto png = framework::paint::EncodePng(image::Bitmap::FromPremultiplied(nw, nh, std::move(out)));
  if (!png) return base::Error(ErrNoThumbnail);
  return std::move(*png);
}

struct localThumbs::state {
  coverReader reader;
  std::function<void()> notify;
  std::function<void(std::string_view, std::function<void()>)> start;
  std::mutex mu;
  std::unordered_map<std::string, std::string> ready;  // guarded by mu
  // Holds an id from queueing until its task ends, so a cover asked for on every frame is queued
  // once.
  std::set<std::string> busy;                          // guarded by mu
  std::set<std::string> bad;                           // guarded by mu
  std::vector<std::string> waiting;                    // guarded by mu; newest last
  int running = 0;                                     // guarded by mu
  size_t made = 0;                                     // guarded by mu
};

localThumbs::localThumbs(coverReader reader, std::function<void()> notify,
                         std::function<void(std::string_view, std::function<void()>)> start)
    : reader_(reader), st_(std::make_shared<state>()) {
  st_->reader = std::move(reader);
  st_->notify = std::move(notify);
  st_->start = std::move(start);
}

size_t localThumbs::made() const {
  std::scoped_lock lock(st_->mu);
  return st_->made;
}

size_t localThumbs::readyCount() const {
  std::scoped_lock lock(st_->mu);
  return st_->ready.size();
}

std::optional<std::string> localThumbs::LocalCover(Controller* ctl, int index) {
  if (ctl == nullptr || !reader_) return std::nullopt;
  // Asked for each row on screen on every frame until its cover is made:
  // one track is copied, not the folder's list.
  std::optional<plugins::localmusic::Track> track = ctl->TrackAt(index);
  if (!track) return std::nullopt;
  const plugins::localmusic::Track& t = *track;
  if (!t.HasCover) return std::nullopt;
  {
    std::scoped_lock lock(st_->mu);
    if (auto it = st_->ready.find(t.ID); it != st_->ready.end()) return it->second;
    // A cover that failed stays in bad, so it isn't tried again by this object.
    if (st_->busy.contains(t.ID) || st_->bad.contains(t.ID)) return std::nullopt;
    st_->busy.insert(t.ID);
    st_->waiting.push_back(t.ID);
  }
  pump(st_);
  return std::nullopt;
}

// Starts waiting requests, newest first, while a slot is free.
void localThumbs::pump(const std::shared_ptr<state>& st) {
  for (;;) {
    std::string id;
    {
      std::scoped_lock lock(st->mu);
      if (st->running >= kThumbSlots || st->waiting.empty()) return;
      id = std::move(st->waiting.back());
      st->waiting.pop_back();
      ++st->running;
    }
    // Holds the shared state and not the object, which may be gone before the task ends.
    auto work = [st, id] {
      base::Result<std::string> png = base::Error(ErrNoThumbnail);
      if (auto c = st->reader(id)) png = thumbnail(c->data, kThumbSize);
      {
        std::scoped_lock lock(st->mu);
        st->busy.erase(id);
        --st->running;
        if (png) {
          // Once full, the whole map is dropped; a cover still on screen is made again when next
          // asked for.
          if (st->ready.size() >= kThumbsKept) st->ready.clear();
          st->ready[id] = std::move(*png);
          ++st->made;
        } else {
          st->bad.insert(id);
        }
      }
      // Called without the lock, so the callback may ask for covers itself. The slot was freed
      // above, so pump can give it to the next id.
      if (png && st->notify) st->notify();
      pump(st);
    };
    if (st->start) {
      st->start("localmusic.thumb", std::move(work));
    } else {
      diag::StartTask("localmusic.thumb", std::move(work));
    }
  }
}

}  // namespace sonavel::shell
