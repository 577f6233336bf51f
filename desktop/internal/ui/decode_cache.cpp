/*
 * Decodes pictures on worker threads and keeps the results by key in a State shared between the
 * cache object and its jobs. In get a key goes from unknown to pending, and the job moves it to
 * done and calls the wake function. The lock is taken in short stretches, never across the byte
 * callback, the decode or the wake call.
 */
#include "ui/decode_cache.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "artwork/fetcher.h"
#include "base/sync.h"
#include "framework/image/decode.h"
#include "ui/palette.h"

namespace sonavel::ui {

decoded decodeBytes(const artwork::Bytes& bytes, bool wantHue) {
  decoded out;
  if (!artwork::Check(bytes, kMaxDecodePixels)) return out;
  framework::image::Limits limits;
  limits.maxPixels = kMaxDecodePixels;
  auto img = framework::image::Decode(bytes.Span(), limits);
  if (!img) return out;
  out.bitmap = *img;
  if (wantHue) std::tie(out.hue, out.hueOK) = logoHueOf(*img);
  return out;
}

namespace {

void DefaultRun(std::function<void()> job) {
  // The pool is allocated once and never destroyed, so no job can outlive it at program exit.
  static base::WorkerPool* pool = new base::WorkerPool("ui.decode", 2);
  if (!pool->TrySubmit(job)) job();  // a closed pool: the caller does it
}

}  // namespace

struct decodeCache::State {
  const size_t limit;
  const bool wantHue;
  mutable std::mutex mu;
  std::unordered_map<std::string, decoded> done;  // guarded by mu
  std::unordered_set<std::string> pending;        // guarded by mu
  std::function<void()> wake;                     // guarded by mu
  Runner run;                                     // guarded by mu
  uint64_t started = 0;                           // guarded by mu
  State(size_t l, bool h) : limit(l), wantHue(h) {}
};

decodeCache::decodeCache(size_t limit, bool wantHue)
    : st_(std::make_shared<State>(limit, wantHue)) {}

decodeCache::~decodeCache() = default;

std::optional<decoded> decodeCache::peek(const std::string& key) const {
  std::scoped_lock lock(st_->mu);
  if (auto it = st_->done.find(key); it != st_->done.end()) return it->second;
  return std::nullopt;
}

std::optional<decoded> decodeCache::get(const std::string& key,
                                        const std::function<artwork::Bytes()>& bytes) {
  {
    std::scoped_lock lock(st_->mu);
    if (auto it = st_->done.find(key); it != st_->done.end()) return it->second;
    if (st_->pending.contains(key)) return std::nullopt;
  }
  // Called without the lock, so a slow callback does not block other threads and may itself use
  // the cache.
  artwork::Bytes data = bytes ? bytes() : artwork::Bytes();
  if (data.empty()) return std::nullopt;
  Runner run;
  {
    std::scoped_lock lock(st_->mu);
    // Another thread may have claimed the key while the lock was open; the failed insert leaves
    // the decode to it.
    if (!st_->pending.insert(key).second) return std::nullopt;
    ++st_->started;
    run = st_->run;
  }
  // A weak pointer, so a queued job does not keep the State alive.
  std::weak_ptr<State> weak = st_;
  bool wantHue = st_->wantHue;
  auto job = [weak, key, data, wantHue] {
    decoded d = decodeBytes(data, wantHue);
    auto st = weak.lock();
    if (!st) return;
    std::function<void()> wake;
    {
      std::scoped_lock lock(st->mu);
      if (!st->pending.erase(key)) return;  // cleared meanwhile
      // With a limit of 200, the result that finds 200 entries empties the map and is then its
      // sole entry.
      if (st->done.size() >= st->limit) st->done.clear();
      st->done.insert_or_assign(key, std::move(d));
      // Copied under the lock and called after it, since a wake function that reads the cache
      // would otherwise deadlock.
      wake = st->wake;
    }
    if (wake) wake();
  };
  if (run) {
    run(std::move(job));
  } else {
    DefaultRun(std::move(job));
  }
  return peek(key);  // a runner may have run it already
}

size_t decodeCache::pending() const {
  std::scoped_lock lock(st_->mu);
  return st_->pending.size();
}

uint64_t decodeCache::started() const {
  std::scoped_lock lock(st_->mu);
  return st_->started;
}

void decodeCache::clear() {
  std::scoped_lock lock(st_->mu);
  st_->done.clear();
  // A running job that no longer finds its key here drops its result and does not wake anyone.
  st_->pending.clear();
}

void decodeCache::setWake(std::function<void()> wake) {
  std::scoped_lock lock(st_->mu);
  st_->wake = std::move(wake);
}

void decodeCache::setRunner(Runner run) {
  std::scoped_lock lock(st_->mu);
  st_->run = std::move(run);
}

}  // namespace sonavel::ui
