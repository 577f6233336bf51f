// The sync `Engine` of one signed-in account session: it pulls the account's
// change stream into the library's sync ledger, pushes the queued local
// changes, rebuilds the confirmed state from a snapshot when the stream can
// no longer be followed, and sends the listening statistics.
//
//   accountsync::Config cfg{.Session = s, .Store = ledger, .Transport = http,
//                           .Credentials = creds, .NewOpID = [] { return ids::New("sop"); }};
//   auto eng = std::make_shared<accountsync::Engine>(cfg);
//   base::StartTask("accountsync", [eng, ctx] { eng->Run(ctx); });   // until the session ends
//   eng->Notify();                                                  // a local change
//   accountsync::Status st = eng->Status();
//
// Failures are classified into a `State` and a `Problem` (see `fail` in
// engine.cpp); temporary ones are retried after a back-off of 1 s doubling
// to 300 s, at least the server's Retry-After (held to 3600 s). The engine
// never ends the account session itself.
//
// Thread safety: every public method may be called from any thread. One
// cycle runs at a time (the cycle slot); `Changed` is called with no engine
// lock held, so it may call Status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accountsync/errors.h"
#include "accountsync/records.h"
#include "accountsync/store.h"
#include "accountsync/transport.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "library/sync.h"

namespace sonavel::accountsync {

enum State : int {
  StateStopped = 0,
  StateIdle = 1,
  StateSyncing = 2,
  StateRetrying = 3,
  StateFailed = 4,
  StateBlocked = 5,
};

// "", "session_ended", "unauthorized", "unavailable", "quota_exceeded",
// "resync_required", "upgrade_required", "operation_id_reused", "network",
// "local_storage".
using Problem = std::string;

struct Status {
  accountsync::State State = StateStopped;
  accountsync::Problem Problem;
  int64_t Pending = 0;
  int64_t InFlight = 0;
  int64_t Recovery = 0;
  base::WallTime RetryAt{};  // zero unless retrying
  bool InitialDone = false;
  int64_t Cycles = 0;
  bool operator==(const Status&) const = default;
};

struct Config {
  library::SyncSession Session;                           // required
  std::shared_ptr<accountsync::Store> Store;              // required
  std::shared_ptr<accountsync::Transport> Transport;      // required
  std::shared_ptr<accountsync::Credentials> Credentials;  // required
  library::OperationIDFunc NewOpID;                       // required: "sop" Flake IDs
  std::optional<library::GuestClaim> Claim;  // imported once, after the first full pull
  std::function<base::Result<void>()> CompleteClaim;
  base::Duration Debounce{0};  // 2 s when 0 or less
  // Replaces the retry wait (context, delay).
  std::function<base::Result<void>(const base::Context&, base::Duration)> Wait;
  std::function<double()> Rand;  // jitter source in [0, 1]; unset: 0.5 (no jitter)
  base::Duration Interval{0};    // poll period; 300 s when 0 or less
  // Replaces the engine's poll ticker; Run reads it until its context ends.
  std::shared_ptr<base::Queue<base::WallTime>> Tick;
  std::function<void()> Changed;  // after every status change
  // The clock of timers, back-off, Flush, debounce and the statistics
  // spacing; the system clock when null. Must outlive the engine's tasks.
  base::Clock* Now = nullptr;
  std::function<void(const std::string& sourceID)> OnStatsSource;
  std::function<bool()> AnalyticsConsent;
  std::function<void(const library::RemoteChanges&)> OnRemote;
};

class Engine {
 public:
  // Fills in the defaults; wraps the transport in the token-refreshing one
  // when the credentials also reject tokens. State 1.
  explicit Engine(Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The sync loop: a cycle at once, then one per trigger; returns when `ctx`
  // ends, when a cycle leaves state 0, or after an internal failure.
  void Run(const base::Context& ctx);
  // One complete cycle, after any running one. Its error, classified.
  base::Result<void> Cycle(const base::Context& ctx);
  // One cycle in a background task, waited for at most `timeout`; then its
  // context is cancelled.
  void Flush(base::Duration timeout);
  void Notify();
  void Kick();
  void Foreground();
  void NetworkUp();
  accountsync::Status Status() const;
  // Asks the service to reset the account's statistics (statistics.cpp).
  base::Result<void> ResetStatistics(const base::Context& ctx);

  const Config& config() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The retry delay after `attempt` earlier consecutive retryable failures
// with the server's hint: 1 s doubling to 300 s, times 0.8 + 0.4 r, at
// least min(hint, 3600 s).
base::Duration backoff(int attempt, base::Duration hint, double r);

}  // namespace sonavel::accountsync
