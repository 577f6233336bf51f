/*
 * Sums listening time into per-day segments held in memory and copies changed ones into a store.
 * Observe adds to the last segment of a day and raises its version; Flush writes the segments
 * whose version differs from the stored one, and prune drops old days once they are written. One
 * mutex guards the source and the days. Flush lets go of it around store calls, so it must check
 * afterwards that source and segment are still there.
 */
#include "accountsync/hook.h"

#include "accountsync/records.h"
#include "base/timeutil/timeutil.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::accountsync {

namespace {
// Limits of one segment. Stations and genres share the key limit, and a key costs its length plus
// 32 bytes, so a 64-character genre counts 96.
constexpr size_t kMaxKeys = 1000;
constexpr int64_t kMaxBytes = 61440;
constexpr int64_t kMaxTotal = int64_t{1} << 62;
constexpr int64_t kKeyCost = 32;
}  // namespace

bool validStation(std::string_view id) {
  return contracts::flakeid::Valid("st", id) || contracts::flakeid::Valid("cs", id);
}

StatsHook::StatsHook(std::shared_ptr<HookStore> store, library::SyncSession session,
                     std::string source)
    : store_(std::move(store)), session_(std::move(session)), source_(std::move(source)) {}

base::Result<std::shared_ptr<StatsHook>> StartStats(std::shared_ptr<StartStore> store,
                                                    const library::SyncSession& session) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t gen, store->StatsGeneration(session));
  SONAVEL_ASSIGN_OR_RETURN(std::string id, store->BeginStatsSource(session, gen));
  return std::make_shared<StatsHook>(std::move(store), session, std::move(id));
}

void StatsHook::Observe(const std::string& day, const std::string& station, int64_t nanos,
                        const std::map<std::string, int64_t>& genres) {
  if (nanos < 0 || day.size() != 10) return;
  const bool hasStation = validStation(station);
  std::vector<std::pair<std::string, int64_t>> kept;
  for (const auto& [g, n] : genres) {
    if (validGenre(g) && n >= 0) kept.emplace_back(g, n);
  }
  std::scoped_lock l(mu_);
  // Works on a copy, so that the return below for a full total also discards a segment just added.
  std::vector<Segment> list = days_[day];
  if (list.empty()) list.emplace_back();
  auto added = [&](const Segment& s, size_t& keys, int64_t& bytes) {
    keys = 0;
    bytes = 0;
    if (hasStation && !s.stations.contains(station)) {
      ++keys;
      bytes += static_cast<int64_t>(station.size()) + kKeyCost;
    }
    for (const auto& [g, n] : kept) {
      if (!s.genres.contains(g)) {
        ++keys;
        bytes += static_cast<int64_t>(g.size()) + kKeyCost;
      }
    }
  };
  size_t newKeys = 0;
  int64_t newBytes = 0;
  added(list.back(), newKeys, newBytes);
  const Segment& cur = list.back();
  // One observation is not split: if its new keys do not fit, all of it goes into a new segment.
  // With 999 keys held, a new station plus a new genre makes 1001 and moves on.
  if (cur.stations.size() + cur.genres.size() + newKeys > kMaxKeys ||
      cur.bytes + newBytes > kMaxBytes) {
    list.emplace_back();
  }
  // Looked up again because emplace_back may have moved the segments and left `cur` dangling.
  Segment& seg = list.back();
  // Subtracting keeps the test itself from overflowing.
  if (seg.total > kMaxTotal - nanos) return;  // the day's list stays as it was
  seg.total += nanos;
  ++seg.version;
  if (hasStation) {
    auto [it, inserted] = seg.stations.try_emplace(station, 0);
    if (inserted) seg.bytes += static_cast<int64_t>(station.size()) + kKeyCost;
    it->second += nanos;
  }
  for (const auto& [g, n] : kept) {
    auto [it, inserted] = seg.genres.try_emplace(g, 0);
    if (inserted) seg.bytes += static_cast<int64_t>(g.size()) + kKeyCost;
    it->second += n;
  }
  days_[day] = std::move(list);
}

void StatsHook::Rebind(const std::string& sourceID) {
  std::scoped_lock l(mu_);
  source_ = sourceID;
  days_.clear();
}

base::Result<void> StatsHook::Flush() {
  struct Job {
    std::string day;
    size_t idx;
    int64_t ver;
    library::StatsComponent comp;
  };
  std::string source;
  std::vector<Job> jobs;
  {
    std::scoped_lock l(mu_);
    source = source_;
    for (const auto& [day, list] : days_) {
      for (size_t i = 0; i < list.size(); ++i) {
        const Segment& s = list[i];
        if (s.version == s.stored) continue;
        // A job carries the segment's full running totals and the version they belong to, not a
        // difference.
        jobs.push_back({day, i, s.version,
                        library::StatsComponent{source, 0, day, static_cast<int64_t>(i), s.total,
                                                s.stations, s.genres}});
      }
    }
  }
  base::Error first;
  for (const Job& j : jobs) {
    auto r = store_->StoreStatsComponent(session_, source, j.comp);
    if (!r) {
      // The other segments are still written; a failed one stays changed and is tried again by the
      // next Flush.
      if (!first) first = r.error();
      continue;
    }
    std::scoped_lock l(mu_);
    // Rebind may have run during the store call, and the new source's segment at the same day and
    // index must not be marked.
    if (source_ != source) continue;
    auto it = days_.find(j.day);
    if (it == days_.end() || j.idx >= it->second.size()) continue;
    Segment& s = it->second[j.idx];
    // Takes the version written, not the current one: if Observe raised 3 to 4 meanwhile, the
    // segment stays due.
    if (s.stored < j.ver) s.stored = j.ver;
  }
  prune();
  if (first) return first;
  return base::Ok();
}

void StatsHook::prune() {
  std::scoped_lock l(mu_);
  if (days_.size() < 4) return;
  // Day texts such as 2026-01-05 sort by date, so the last key is the newest. With that one the
  // cutoff is 2026-01-02, and 2026-01-01 may go.
  auto newest = base::timeutil::ParseDay(days_.rbegin()->first);
  if (!newest) return;
  const std::string cutoff = base::timeutil::FormatDay(*newest - 3);
  for (auto it = days_.begin(); it != days_.end();) {
    bool written = true;
    for (const Segment& s : it->second) written = written && s.stored == s.version;
    if (it->first < cutoff && written) {
      it = days_.erase(it);
    } else {
      ++it;
    }
  }
}

void StatsHook::Run(const base::Context& ctx, base::Queue<base::WallTime>& ticks) {
  for (;;) {
    auto t = ticks.Pop(ctx);
    if (!t) break;
    base::Ignore(Flush());
  }
  // Catches what was observed after the last tick.
  base::Ignore(Flush());
}

std::vector<std::string> StatsHook::Days() const {
  std::scoped_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [d, _] : days_) out.push_back(d);
  return out;
}

std::string StatsHook::Source() const {
  std::scoped_lock l(mu_);
  return source_;
}

}  // namespace sonavel::accountsync
