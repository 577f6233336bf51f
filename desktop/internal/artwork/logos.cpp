/*
 * Serves logo bytes from memory and fills the gaps with background downloads. Get answers from the
 * cache or checks the wait of a recorded failure; Start then marks the id busy and launches a task
 * that runs Download, Fetch and Settle in turn. Settle stores the logo or the failure (neither for
 * a skipped download) and clears the busy mark in one locked step, so a later Get sees both
 * changes together. Everything shared lives in State, which a running task holds by shared
 * pointer.
 */
#include "artwork/logos.h"

#include <atomic>
#include <mutex>
#include <semaphore>
#include <unordered_set>

#include "base/unicode/case.h"
#include "base/url/url.h"
#include "diag/task.h"

namespace sonavel::artwork {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxFails = 4096;
constexpr base::Duration kFetchLimit = 8s;

struct Failure {
  base::MonoTime at;
  int count = 0;
  bool permanent = false;

  // Needs a count of at least 1, since it indexes count - 1; RecordFailureLocked stores previous +
  // 1. The third temporary failure gives kBackoff[2], 5 minutes; the fourth and later ones stay on
  // the last entry.
  base::Duration wait() const {
    static constexpr base::Duration kBackoff[] = {15s, 1min, 5min, 30min};
    if (permanent) return 30min;
    return kBackoff[std::min(count, 4) - 1];
  }
};

enum class Outcome { Fetched, Temporary, Permanent };

// An HTTP status decides first: 404 is Permanent, while 503, 429 and 408 are Temporary. Without a
// status the listed refusals are Permanent, as asking again would meet the same limits, and other
// errors are Temporary.
Outcome classify(const base::Error& err) {
  if (int code = StatusOf(err)) {
    return code < 500 && code != 429 && code != 408 ? Outcome::Permanent : Outcome::Temporary;
  }
  for (const base::ErrorId* guard :
       {&ErrHTTPSOnly, &ErrHostNotAllowed, &ErrBlockedAddress, &ErrTooManyRedirects, &ErrTooLarge,
        &ErrNotAccepted, &ErrTooManyPixels}) {
    if (base::Is(err, *guard)) return Outcome::Permanent;
  }
  return Outcome::Temporary;
}

}  // namespace

bool catalogID(std::string_view id) {
  if (!id.starts_with("st_")) return false;
  std::string_view v = id.substr(3);
  if (v.empty() || v.size() > 13 || v[0] == '0') return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::optional<Bytes> logoCache::get(const std::string& id) {
  auto it = idx_.find(id);
  if (it == idx_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator kept in idx_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->data;
}

void logoCache::put(const std::string& id, Bytes data) {
  // Replacing an entry first takes its old size off bytes_; otherwise the total would count the id
  // twice.
  if (auto it = idx_.find(id); it != idx_.end()) {
    bytes_ -= int64_t(it->second->data.size());
    order_.erase(it->second);
    idx_.erase(it);
  }
  bytes_ += int64_t(data.size());
  order_.push_front({id, std::move(data)});
  idx_[id] = order_.begin();
  while (order_.size() > 1 && (order_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    bytes_ -= int64_t(order_.back().data.size());
    idx_.erase(order_.back().id);
    order_.pop_back();
  }
}

Fetcher logoFetcher(std::string_view base) {
  std::string host;
  if (auto u = base::url::Parse(base)) host = u->Hostname();
  // A base without a readable host leaves host empty, and the test then refuses every name.
  return NewFetcher({.Timeout = 8s, .MaxBytes = 1 << 20, .AllowHost = [host](std::string_view h) {
                       return !host.empty() && base::unicode::EqualFold(h, host);
                     }});
}

struct Logos::State : std::enable_shared_from_this<Logos::State> {
  std::string base;
  Fetcher fetcher;
  std::function<void()> notify;
  std::function<void(std::string_view)> settled;
  base::Clock* clock = nullptr;
  std::counting_semaphore<4> sem{4};
  std::atomic<bool> off{false};

  std::mutex mu;
  logoCache cache{512, 16 << 20};                  // guarded by mu
  std::unordered_map<std::string, Failure> fails;  // guarded by mu
  std::unordered_set<std::string> busy;            // guarded by mu

  void Start(const std::string& id) {
    {
      std::scoped_lock lock(mu);
      if (!busy.insert(id).second) return;
    }
    diag::StartTask("artwork.logo", [self = shared_from_this(), id] { self->Download(id); });
  }

  void Download(const std::string& id) {
    sem.acquire();
    // Checked after the wait for a slot, so tasks still queued when downloads are switched off end
    // without a request and clear their busy mark.
    if (off.load()) {
      sem.release();
      Settle(id, std::nullopt, {});
      return;
    }
    auto [outcome, data] = Fetch(id);
    sem.release();
    Settle(id, outcome, std::move(data));
  }

  std::pair<Outcome, Bytes> Fetch(const std::string& id) {
    std::string address = base + "/v1/artwork/logo?station=" + base::url::QueryEscape(id);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, kFetchLimit);
    auto img = fetcher.Fetch(ctx, address);
    cancel();
    if (!img) return {classify(img.error()), {}};
    // The rows draw PNG and JPEG; anything else will not do better later.
    if (img->Type != ImageType::Png && img->Type != ImageType::Jpeg)
      return {Outcome::Permanent, {}};
    return {Outcome::Fetched, img->Data};
  }

  // Records the outcome (none: the download was skipped) and clears the
  // busy mark; tells the owner about a new logo.
  void Settle(const std::string& id, std::optional<Outcome> outcome, Bytes data) {
    bool stored = false;
    {
      std::scoped_lock lock(mu);
      if (outcome == Outcome::Fetched) {
        cache.put(id, std::move(data));
        fails.erase(id);
        stored = true;
      } else if (outcome) {
        RecordFailureLocked(id, *outcome == Outcome::Permanent);
      }
      busy.erase(id);
    }
    // Both callbacks run after the lock is released, so they may call Get; notify comes first, so
    // whoever waits for settled finds it already done.
    if (stored && notify) notify();
    if (settled) settled(id);
  }

  // Needs mu held. The previous count is carried on so that waits grow; a new id in a full table
  // pushes out the record with the oldest failure time, found by a full scan.
  void RecordFailureLocked(const std::string& id, bool permanent) {
    int previous = 0;
    if (auto it = fails.find(id); it != fails.end()) {
      previous = it->second.count;
    } else if (fails.size() >= kMaxFails) {
      auto oldest = fails.begin();
      for (auto it2 = fails.begin(); it2 != fails.end(); ++it2)
        if (it2->second.at < oldest->second.at) oldest = it2;
      fails.erase(oldest);
    }
    fails[id] = {clock->Monotonic(), previous + 1, permanent};
  }
};

Logos::Logos(LogosConfig config) : s_(std::make_shared<State>()) {
  s_->base = config.Base.empty() ? std::string(kServiceAPI) : std::move(config.Base);
  while (s_->base.ends_with('/')) s_->base.pop_back();
  // The base must be set by now, since the default fetcher takes its allowed host from it.
  s_->fetcher = config.Fetcher ? std::move(*config.Fetcher) : logoFetcher(s_->base);
  s_->notify = std::move(config.Notify);
  s_->settled = std::move(config.OnSettled);
  s_->clock = config.Clock ? config.Clock : &base::SystemClock();
}

Bytes Logos::Get(std::string_view stationID) {
  if (!catalogID(stationID)) return {};
  std::string id(stationID);
  bool due = true;
  {
    std::scoped_lock lock(s_->mu);
    if (auto hit = s_->cache.get(id)) return *hit;
    if (auto it = s_->fails.find(id); it != s_->fails.end()) {
      due = s_->clock->Monotonic() - it->second.at >= it->second.wait();
    }
  }
  // The lock has to be released by here, because Start takes the same non-recursive mutex.
  if (due && !s_->off.load()) s_->Start(id);
  return {};
}

void Logos::SetEnabled(bool on) { s_->off.store(!on); }

void Logos::Retry() {
  std::scoped_lock lock(s_->mu);
  // The counts go too, so the next temporary failure waits 15 s again.
  s_->fails.clear();
}

}  // namespace sonavel::artwork
