// An in-memory least-recently-used cache bounded by total cost, whose
// entries expire, and a token bucket that paces requests.
//
//   artwork::ttlCache<Cover> images(200 << 20, clock);
//   images.Put(address, cover, cover.Data.size(), 30 * 24h);
//   if (auto c = images.Get(address)) use(*c);
//
//   artwork::limiter lim(20, 3s, clock);   // 20 at once, then one per 3 s
//   if (!lim.Allow()) return ErrRateLimited;
//
// Nothing is persisted. Expiry is noticed only by Get: an expired entry
// still counts toward the bound until it is read, replaced, removed or
// evicted. Values are returned as copies; share big payloads (Bytes).
//
// Thread safety: every operation may be called from any thread; each cache
// and limiter has its own mutex, held for the whole operation and never
// while calling out except to read the clock.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace sonavel::artwork {

template <class V>
class ttlCache {
 public:
  // `clock` must outlive the cache.
  ttlCache(int64_t maxCost, base::Clock& clock) : maxCost_(maxCost), clock_(clock) {}
  ttlCache(const ttlCache&) = delete;
  ttlCache& operator=(const ttlCache&) = delete;

  // The value on a live hit (moved to the front); nothing on a miss. An
  // entry read at or after its expiry is removed.
  std::optional<V> Get(const std::string& key) {
    std::scoped_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    auto e = it->second;
    if (clock_.Monotonic() >= e->expires) {
      Unlink(e);
      return std::nullopt;
    }
    ll_.splice(ll_.begin(), ll_, e);
    return e->val;
  }

  // Stores or replaces; a value costlier than the whole bound is not stored
  // (and the key's previous entry stays removed). Evicts from the back until
  // the total fits; the new entry itself always stays.
  void Put(const std::string& key, V value, int64_t cost, base::Duration ttl) {
    std::scoped_lock lock(mu_);
    if (auto it = m_.find(key); it != m_.end()) Unlink(it->second);
    if (cost > maxCost_) return;
    ll_.push_front(
        Entry{key, std::move(value), cost, base::internal::AddClamped(clock_.Monotonic(), ttl)});
    m_[key] = ll_.begin();
    cost_ += cost;
    while (cost_ > maxCost_ && ll_.size() > 1) Unlink(std::prev(ll_.end()));
  }

  void Remove(const std::string& key) {
    std::scoped_lock lock(mu_);
    if (auto it = m_.find(key); it != m_.end()) Unlink(it->second);
  }

  void Clear() {
    std::scoped_lock lock(mu_);
    ll_.clear();
    m_.clear();
    cost_ = 0;
  }

  // The summed cost of the held entries (expired ones included).
  int64_t Cost() const {
    std::scoped_lock lock(mu_);
    return cost_;
  }
  size_t Len() const {
    std::scoped_lock lock(mu_);
    return ll_.size();
  }

 private:
  struct Entry {
    std::string key;
    V val;
    int64_t cost;
    base::MonoTime expires;
  };
  using Iter = typename std::list<Entry>::iterator;

  void Unlink(Iter e) {
    cost_ -= e->cost;
    m_.erase(e->key);
    ll_.erase(e);
  }

  mutable std::mutex mu_;
  const int64_t maxCost_;
  base::Clock& clock_;
  int64_t cost_ = 0;                         // guarded by mu_
  std::list<Entry> ll_;                      // guarded by mu_; front = most recently used
  std::unordered_map<std::string, Iter> m_;  // guarded by mu_
};

// A token bucket: `capacity` tokens, one more per `interval`, full at start.
class limiter {
 public:
  limiter(double capacity, base::Duration interval, base::Clock& clock);

  // Whether one request may go now; true spends a token. Fractions of a
  // token accumulate between calls.
  bool Allow();

 private:
  std::mutex mu_;
  base::Clock& clock_;
  const double capacity_;
  const base::Duration interval_;
  double tokens_;        // guarded by mu_
  base::MonoTime last_;  // guarded by mu_
};

}  // namespace sonavel::artwork
