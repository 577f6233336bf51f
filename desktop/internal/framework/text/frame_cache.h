// A cache for what frames make again and again (text layouts), sized by
// what a frame uses and evicted by least recent use across frames.
//
//   text::FrameCache<std::shared_ptr<const Paragraph>> cache({.min = 2048, .max = 32768});
//   auto p = cache.Get(key, [&] { return Build(...); });   // built outside the lock
//   cache.NextFrame();                                       // once per frame
//
// Rules:
//  - An entry used in the current frame is never evicted, so a frame that
//    uses more entries than the cache held a moment ago still finds each of
//    them the second time it asks (no thrashing within a frame).
//  - The capacity follows use: twice the most entries any of the last 32
//    frames used, at least `min`; at most `max`. Past `max` entries of the
//    current frame, further values are built and returned but not kept, so
//    a frame far above the limit costs in proportion to its excess rather
//    than losing every hit.
//  - Otherwise the entries used longest ago go first, across frames; when
//    the cache is full a quarter of it goes at once, so that the work of
//    choosing is shared by many inserts.
//
// Thread safety: any thread. `make` runs without the lock; when two threads
// make the same key at once, the first stored value wins and both return it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavel::framework::text {

struct FrameCacheStats {
  size_t entries = 0;
  size_t capacity = 0;
  size_t usedThisFrame = 0;  // distinct entries asked for since NextFrame
  uint64_t hits = 0, misses = 0;
  uint64_t unkept = 0;  // misses whose value was not kept (past `max`)
};

template <class V>
class FrameCache {
 public:
  struct Options {
    size_t min = 2048;
    size_t max = 32768;
  };
  explicit FrameCache(Options o) : o_(o), capacity_(o.min) {}
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // The value under `key`, made by `make` when it is not kept.
  V Get(const std::string& key, const std::function<V()>& make) {
    {
      std::scoped_lock lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) {
        ++hits_;
        Touch(it->second);
        return it->second.value;
      }
      ++misses_;
    }
    V v = make();
    std::scoped_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      Touch(it->second);
      return it->second.value;
    }
    // Only entries of earlier frames can go (the rest are this frame's).
    if (map_.size() >= capacity_ && map_.size() > used_) Shed(capacity_ - capacity_ / 4);
    if (map_.size() >= capacity_ && map_.size() >= o_.max) {
      ++unkept_;
      return v;
    }
    map_.try_emplace(key, Entry{v, frame_});
    ++used_;
    return v;
  }

  // Ends a frame: its use sizes the cache, and its entries become old.
  void NextFrame() {
    std::scoped_lock lock(mu_);
    recent_[recentAt_] = used_;
    recentAt_ = (recentAt_ + 1) % recent_.size();
    size_t peak = *std::max_element(recent_.begin(), recent_.end());
    capacity_ = std::clamp(2 * peak, o_.min, o_.max);
    used_ = 0;
    ++frame_;
    if (map_.size() > capacity_) Shed(capacity_);
  }

  FrameCacheStats Stats() const {
    std::scoped_lock lock(mu_);
    return {map_.size(), capacity_, used_, hits_, misses_, unkept_};
  }

  // Drops every entry and the record of past frames (tests).
  void Clear() {
    std::scoped_lock lock(mu_);
    map_.clear();
    recent_.fill(0);
    used_ = 0;
    capacity_ = o_.min;
    hits_ = misses_ = unkept_ = 0;
  }

 private:
  struct Entry {
    V value;
    uint64_t frame = 0;  // the last frame it was used in
  };

  // A hit only stamps the entry: recency is kept per frame, and the order
  // is worked out when entries must go (rarely, many at once), so that a
  // hit touches nothing but its own entry.
  void Touch(Entry& e) {
    if (e.frame != frame_) {
      e.frame = frame_;
      ++used_;
    }
  }

  // Evicts the least recently used entries until at most `keep` remain,
  // never one the current frame used.
  void Shed(size_t keep) {
    std::vector<std::pair<uint64_t, typename Map::iterator>> old;
    old.reserve(map_.size());
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second.frame != frame_) old.emplace_back(it->second.frame, it);
    }
    size_t excess = map_.size() > keep ? map_.size() - keep : 0;
    size_t n = std::min(excess, old.size());
    if (n == 0) return;
    auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::nth_element(old.begin(), old.begin() + ptrdiff_t(n - 1), old.end(), byAge);
    for (size_t i = 0; i < n; ++i) map_.erase(old[i].second);
  }

  using Map = std::unordered_map<std::string, Entry>;
  const Options o_;
  mutable std::mutex mu_;
  Map map_;             // guarded by mu_
  uint64_t frame_ = 1;  // guarded by mu_, as the rest
  size_t used_ = 0;
  std::array<size_t, 32> recent_{};
  size_t recentAt_ = 0;
  size_t capacity_;
  uint64_t hits_ = 0, misses_ = 0, unkept_ = 0;
};

}  // namespace sonavel::framework::text
