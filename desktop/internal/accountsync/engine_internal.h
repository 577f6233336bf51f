// The engine's state, shared by engine.cpp (loop, cycle, pull, push,
// resync) and statistics.cpp (statistics push and reset). Background tasks
// (Flush, the tick forwarder) hold it by shared pointer, so it outlives the
// Engine handle while they run.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "accountsync/engine.h"
#include "base/context.h"

namespace sonavel::accountsync {

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  explicit Impl(Config c);

  Config cfg;          // immutable after construction
  base::Clock& clock;  // cfg.Now or the system clock

  // Signals: each holds at most one waiting signal. Guarded by sigMu.
  std::mutex sigMu;
  base::CondVar sigCv;
  bool notify = false;
  bool kick = false;
  bool tick = false;
  bool timerFired = false;  // the retry timer of the running wait

  // The cycle slot. Guarded by slotMu.
  std::mutex slotMu;
  base::CondVar slotCv;
  bool busy = false;

  // Guarded by mu.
  mutable std::mutex mu;
  accountsync::Status status;
  int attempt = 0;

  // Touched only while the cycle slot is held.
  bool claimDone = false;
  bool reprojected = false;
  base::WallTime lastStats{};  // zero: never sent

  void set(const std::function<void(accountsync::Status&)>& change);
  void signal(bool Impl::*flag);
  base::Result<void> takeSlot(const base::Context& ctx);
  void freeSlot();

  base::Result<void> runCycle(const base::Context& ctx);
  bool runCycles(const base::Context& ctx);
  base::Result<void> retryWait(const base::Context& ctx, base::Duration d);
  void fail(const base::Error& err);
  std::optional<library::SyncStatus> counts();

  base::Result<void> cycle(const base::Context& ctx);
  base::Result<void> pass(const base::Context& ctx);
  base::Result<void> resync(const base::Context& ctx);
  base::Result<void> pushOutbox(const base::Context& ctx);
  base::Result<void> preparePodcasts();
  base::Result<void> checkEpoch(const std::string& epoch);
  base::Result<base::Secret> bearer(const base::Context& ctx);
  void remote(const library::RemoteChanges& rc);

  // statistics.cpp
  struct StatsMeta {
    std::string kind;  // "statsSource" or "statsComponent"
    std::string source;
    std::string day;
    int64_t segment = 0;
    int64_t total = 0;
  };
  struct StatsOp {
    std::string id;
    std::string line;
    StatsMeta meta;
  };
  base::Result<void> pushStats(const base::Context& ctx);
  base::Result<std::vector<StatsOp>> buildStatsOps(const library::StatsWork& work);
  base::Result<std::vector<StatsOp>> dropInvalid(std::vector<StatsOp> ops);
  base::Result<void> statsSend(const base::Context& ctx, const std::vector<StatsOp>& ops,
                               std::set<std::string>& refusedOnce);
  base::Result<void> statsResult(const library::PushResult& r, const StatsMeta& m);
  base::Result<void> statsRejected(const StatsMeta& m, std::set<std::string>& refusedOnce);
  base::Result<void> observeReset(const library::SyncRecord& r);
  base::Result<void> observeResetTo(int64_t generation);
  base::Result<std::string> envelope(const std::vector<std::string>& lines);
  base::Result<void> resetStatistics(const base::Context& ctx);
};

}  // namespace sonavel::accountsync
