// The listening statistics hook: gathers what the local statistics
// collector records into per-day segments of the session's statistics
// source and writes changed segments into the sync ledger, from where the
// engine sends them.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto hook, accountsync::StartStats(ledger, session));
//   collector.SetObserver([hook](auto& day, auto& st, int64_t ns, auto& genres) {
//     hook->Observe(day, st, ns, genres);
//   });
//   cfg.OnStatsSource = [hook](const std::string& id) { hook->Rebind(id); };
//   base::StartTask("accountsync.stats", [hook, ctx, ticks] { hook->Run(ctx, *ticks); });
//
// Thread safety: Observe is called by the collector under its own lock
// (collector lock, then the hook's); the hook's lock is held only for
// in-memory work, never during a ledger call. Flush runs on the hook's task,
// Rebind on the engine's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accountsync/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"

namespace sonavel::accountsync {

class StatsHook {
 public:
  StatsHook(std::shared_ptr<HookStore> store, library::SyncSession session, std::string source);

  // Adds one listening interval (ignored: negative nanoseconds, a day text
  // that is not 10 characters long).
  void Observe(const std::string& day, const std::string& station, int64_t nanos,
               const std::map<std::string, int64_t>& genres);
  // Switches to a new source and forgets every held segment.
  void Rebind(const std::string& sourceID);
  // Writes changed segments, then prunes old days; the first write error.
  base::Result<void> Flush();
  // Flushes on every tick until `ctx` ends, then once more.
  void Run(const base::Context& ctx, base::Queue<base::WallTime>& ticks);

  // For tests: the held days and the current source.
  std::vector<std::string> Days() const;
  std::string Source() const;

  struct Segment {
    int64_t total = 0;
    std::map<std::string, int64_t> stations;
    std::map<std::string, int64_t> genres;
    int64_t bytes = 0;
    int64_t version = 0;
    int64_t stored = 0;
  };

 private:
  void prune();

  const std::shared_ptr<HookStore> store_;
  const library::SyncSession session_;
  mutable std::mutex mu_;
  std::string source_;                                // guarded by mu_
  std::map<std::string, std::vector<Segment>> days_;  // guarded by mu_
};

// Reads the account's statistics generation and starts a source for it.
base::Result<std::shared_ptr<StatsHook>> StartStats(std::shared_ptr<StartStore> store,
                                                    const library::SyncSession& session);

// A catalog ("st") or custom ("cs") station ID.
bool validStation(std::string_view id);

}  // namespace sonavel::accountsync
