/*
 * Sums what the writers have counted into totals, a longest pull and a stream of records, and lets
 * an idle sampler rest until a change wakes it. The mutex guards the shard list, retired figures
 * and wake callback, while writers change the atomic counts without it. A shard goes from live to
 * released to folded, and Drain does the folding and frees it.
 */
#include <algorithm>

#include "diag/rtstats/rtstats.h"

namespace sonavel::diag::rtstats {

namespace {
void Add(Totals& t, const internal::Counts& c) {
  t.Underruns += c.underruns.load(std::memory_order_relaxed);
  t.SilentFrames += c.silentFrames.load(std::memory_order_relaxed);
  t.Reads += c.reads.load(std::memory_order_relaxed);
  t.Dropped += c.dropped.load(std::memory_order_relaxed);
}
}  // namespace

void Shard::Release() {
  std::scoped_lock lock(c_.mu_);
  released_ = true;
}

Shard* Counters::NewShard() {
  std::unique_ptr<Shard> s(new Shard(*this));
  Shard* raw = s.get();
  {
    std::scoped_lock lock(mu_);
    shards_.push_back(std::move(s));
  }
  // Runs after the block has unlocked, because Woken may take the same non-recursive mutex.
  Woken();
  return raw;
}

bool Counters::Rest(uint64_t gen, const Totals& seen, std::function<void()> wake) {
  std::scoped_lock lock(mu_);
  if (!shards_.empty()) return false;
  wake_ = std::move(wake);
  resting_.store(true, std::memory_order_relaxed);
  // Pairs with the fence in Woken: a change made before the flag was set
  // is seen here, one made after it sees the flag.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Totals now = retired_;
  Add(now, own_);
  if (now == seen && gen_.load(std::memory_order_relaxed) == gen) return true;
  resting_.store(false, std::memory_order_relaxed);
  wake_ = nullptr;
  return false;
}

void Counters::EndRest() {
  // Declared before the lock, so it is destroyed after the unlock and the callback's captures are
  // not torn down under the mutex.
  std::function<void()> dropped;
  std::scoped_lock lock(mu_);
  resting_.store(false, std::memory_order_relaxed);
  dropped = std::move(wake_);
  wake_ = nullptr;
}

void Counters::Woken() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!resting_.load(std::memory_order_relaxed)) return;
  std::function<void()> fn;
  {
    std::scoped_lock lock(mu_);
    // Two callers can both pass the unlocked check; the later one finds the flag cleared here, so
    // one rest gives one call.
    if (!resting_.load(std::memory_order_relaxed)) return;
    resting_.store(false, std::memory_order_relaxed);
    fn = std::move(wake_);
    wake_ = nullptr;
  }
  if (fn) fn();
}

Totals Counters::Load() const {
  std::scoped_lock lock(mu_);
  Totals t = retired_;
  Add(t, own_);
  for (const auto& s : shards_) Add(t, s->counts_);
  return t;
}

int64_t Counters::TakeMaxReadNs() {
  std::scoped_lock lock(mu_);
  int64_t m = std::max(own_.maxReadNs.exchange(0), maxNs_);
  maxNs_ = 0;
  for (const auto& s : shards_) m = std::max(m, s->counts_.maxReadNs.exchange(0));
  return m;
}

size_t Counters::Drain(const std::function<void(const rtstats::Record&)>& fn) {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  while (auto r = own_.ring.Pop()) {
    fn(*r);
    ++n;
  }
  for (const auto& s : shards_) {
    while (auto r = s->counts_.ring.Pop()) {
      fn(*r);
      ++n;
    }
  }
  // Folding comes after the rings are emptied, under the same lock, so erasing a released shard
  // loses no queued record. The pointer from NewShard dangles from then on.
  for (auto it = shards_.begin(); it != shards_.end();) {
    if (!(*it)->released_) {
      ++it;
      continue;
    }
    Add(retired_, (*it)->counts_);
    // Kept apart from the totals, since a maximum cannot be summed; the next TakeMaxReadNs reports
    // and clears it.
    maxNs_ = std::max(maxNs_, (*it)->counts_.maxReadNs.exchange(0));
    it = shards_.erase(it);
  }
  return n;
}

std::optional<rtstats::Record> Counters::Pop() {
  std::scoped_lock lock(mu_);
  if (auto r = own_.ring.Pop()) return r;
  for (const auto& s : shards_) {
    if (auto r = s->counts_.ring.Pop()) return r;
  }
  return std::nullopt;
}

}  // namespace sonavel::diag::rtstats
