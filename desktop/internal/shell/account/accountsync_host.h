// The account-sync host: turns the account controller's session events into
// account sync. A sign-in claims the guest library for the account, opens
// the account's library partition, switches the program's one library
// store over to it, binds the station logins to it and runs the sync engine
// in a background task; a sign-out, an ended session, a deletion or an
// uncertain deletion stops that run and switches the library back to the
// guest partition, keeping, removing or locking the account's partition.
//
//   auto host = shell::NewAccountSyncHost({.Lib = live, .Root = partitions,
//                                          .PartitionLayout = true,
//                                          .Enabled = [&] { return ctl.AccountSyncOffered(); },
//                                          .NewTransport = ..., .NewCredentials = ...,
//                                          .NewOpID = ..., .Stats = ..., .Secrets = secrets});
//   host->OnSession(account::SessionSignedIn, accountID, code, false);  // the session queue
//   shell.AccountSync = host;           // AccountSyncPort and AccountStatsResetPort
//   host->FlushNow(300ms);              // the last-station flush at quit
//   host->Close();                      // after the session queue drained
//
// Failures: an activation that fails leaves the host inactive and records
// the error event {code "internal", kind "activateFailed", component
// "accountsync.activate"} without the error's text; a deactivation never
// reports. Secret bytes read while copying logins are wiped after use.
//
// Threads: OnSession and Close hold the host's lock for the whole event,
// including the wait for the old run's task; they come one at a time from
// the serial queue "accountsync.queue" (wireAccountSync). The port
// operations (Offered, Status, NotifyLocalChange, FlushNow, StatsReset,
// ResetStatistics) may be called from any thread at any time: they read the
// current service under a read lock of their own and never wait for a
// session event. Lock order: the host's lock, then the library store's, then
// the partition store's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accountsync/engine.h"
#include "accountsync/hook.h"
#include "accountsync/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "library/store.h"
#include "platform/secrets/secrets.h"
#include "shell/content/lastcontent.h"
#include "stats/collector.h"

namespace sonavel::account {
class Controller;
}

namespace sonavel::shell {

// What the account section of the settings window reads of account sync.
class AccountSyncPort {
 public:
  virtual ~AccountSyncPort() = default;
  // Account sync is offered on this device now.
  virtual bool Offered() = 0;
  // The engine's status of the current run; the zero status without one.
  virtual accountsync::Status Status() = 0;
};

// The statistics reset of the account section.
class AccountStatsResetPort {
 public:
  virtual ~AccountStatsResetPort() = default;
  // The state of a requested reset; ResetIdle without a run.
  virtual accountsync::ResetState StatsReset() = 0;
  // Asks the current run's service to reset the account's statistics.
  virtual void ResetStatistics() = 0;
};

// One winner per new engine cycle count, however many status callbacks race.
class cycleGate {
 public:
  // True for exactly one caller per count that differs from the last one won.
  bool Advance(int64_t count) {
    int64_t seen = seen_.load();
    return count != seen && seen_.compare_exchange_strong(seen, count);
  }

 private:
  std::atomic<int64_t> seen_{0};
};

// What start-up gives the host; every member may stay empty unless said.
struct SyncHostPorts {
  // The one live library store; its database is switched between partitions.
  std::shared_ptr<library::Store> Lib;
  // The folder of the partition files.
  std::filesystem::path Root;
  // The library is a guest partition plus one per account; without it the
  // host never activates and sync is not offered.
  bool PartitionLayout = false;
  // Whether account sync is offered now (accountsync::Enabled over the
  // controller and SONAVEL_ACCOUNT_SYNC, read at every check).
  std::function<bool()> Enabled;
  std::function<std::shared_ptr<accountsync::Transport>()> NewTransport;
  std::function<std::shared_ptr<accountsync::Credentials>(const std::string& accountID)>
      NewCredentials;
  library::OperationIDFunc NewOpID;
  // The statistics collector (null: none).
  std::function<stats::Collector*()> Stats;
  std::function<bool()> AnalyticsConsent;
  // The secrets store; an accountsync::PartitionSecrets binds the station
  // logins to the account partition.
  std::shared_ptr<platform::secrets::Store> Secrets;
  // Reloads what the program shows of the library; the shell's Changed.
  std::function<void()> Reload;
  std::function<void()> Changed;
  // Starts a background task; empty: the task "shell.accountsync".
  std::function<void(std::function<void()>)> StartTask;
  // The origin of a station address that logins are bound to (scheme,
  // host, port); empty: accountsync::CanonicalOrigin.
  std::function<std::optional<std::string>(std::string_view address)> Origin;
  // The engine's and the statistics ticker's clock, and the options the
  // partitions are opened with (tests); null: the system clock.
  base::Clock* Clock = nullptr;
  library::StoreOptions PartitionOptions;
};

class AccountSyncHost final : public AccountSyncPort,
                              public AccountStatsResetPort,
                              public lastStationSync,
                              public std::enable_shared_from_this<AccountSyncHost> {
 public:
  // Use NewAccountSyncHost.
  explicit AccountSyncHost(SyncHostPorts p);
  ~AccountSyncHost() override;
  AccountSyncHost(const AccountSyncHost&) = delete;
  AccountSyncHost& operator=(const AccountSyncHost&) = delete;

  // The session listener: 1 activates; 2 and 3 deactivate keeping the
  // partition; 4 deactivates and removes the partition and the remembered
  // logins; 5 deactivates and locks the partition; other kinds do nothing.
  void OnSession(int kind, const std::string& accountID, const std::string& accountCode,
                 bool restored);
  // Stops the current run (flushing the statistics), waits for every task
  // the host started (a run's refresh reads the library store, which its
  // owner may destroy once Close returned) and closes the guest handle.
  // Tasks asked for afterwards are not started.
  void Close();

  bool Offered() override;
  accountsync::Status Status() override;
  // Wakes the current engine without blocking.
  void NotifyLocalChange() override;
  // A sync cycle now, waited for at most `timeout`.
  void FlushNow(base::Duration timeout) override;
  accountsync::ResetState StatsReset() override;
  void ResetStatistics() override;

  // The account of the current run; empty when inactive (tests).
  std::string ActiveAccount();

  struct syncRun;

 private:
  enum class mode { keep, remove, uncertain };
  struct uncertainLogins {
    std::string partition;
    std::vector<std::string> stations;
  };

  base::Result<void> activateLocked(const std::string& accountID);
  void deactivateLocked(mode m, const std::string& eventAccount);
  base::Result<library::Store*> guestOpsLocked();
  void flushStats();
  void rebindStats();
  void bindLogins(const std::string& partition);
  void copyGuestLogins();
  void onRemote(const library::RemoteChanges& changes);
  void engineChanged(const std::shared_ptr<syncRun>& run);
  void dropUncertainLogins(const std::string& accountID);
  void startTask(std::function<void()> fn);
  void setService(std::shared_ptr<accountsync::Service> svc);
  std::shared_ptr<accountsync::Service> service();
  stats::Collector* collector();
  std::optional<std::string> originOf(std::string_view address);

  const SyncHostPorts p_;  // immutable; defaults filled
  base::Clock& clock_;     // immutable

  std::mutex mu_;  // held for a whole session event and by Close
  // Guarded by mu_; set before any run starts and reset only by Close after
  // the run ended, so a run's claim completion may read it without mu_.
  std::unique_ptr<library::Store> guest_;
  std::shared_ptr<syncRun> active_;                   // guarded by mu_
  std::map<std::string, uncertainLogins> uncertain_;  // guarded by mu_

  std::shared_mutex cur_;                      // never held with mu_ waiting on it
  std::shared_ptr<accountsync::Service> svc_;  // guarded by cur_

  // The tasks started through startTask that have not returned yet.
  struct taskCount {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;      // guarded by mu
    bool closed = false;  // guarded by mu; no task starts once set
  };
  std::shared_ptr<taskCount> tasks_ = std::make_shared<taskCount>();  // immutable pointer
};

// Fills the defaults (StartTask, Reload, Changed).
std::shared_ptr<AccountSyncHost> NewAccountSyncHost(SyncHostPorts p);

// A serial queue of session events: each event runs `fn` on the task
// "accountsync.queue", in order; Close drains what was queued, then stops.
class sessionQueue {
 public:
  explicit sessionQueue(std::function<void(int, std::string, std::string, bool)> fn);
  ~sessionQueue();
  sessionQueue(const sessionQueue&) = delete;
  sessionQueue& operator=(const sessionQueue&) = delete;
  // Queues one event; dropped after Close.
  void Post(int kind, std::string accountID, std::string accountCode, bool restored);
  // Runs what is queued, then ends the task. Idempotent.
  void Close();

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// Start-up's wiring: with a controller and a library store, builds the host,
// registers OnSession behind a sessionQueue as the controller's session
// listener (the controller's feature listener stays as it is), and gives
// the host to `publish` (the shell's AccountSync port); returns the close
// function that closes the queue, then the host. Without a controller or
// store: a close function that does nothing.
std::function<void()> wireAccountSync(
    account::Controller* ctl, SyncHostPorts p,
    const std::function<void(std::shared_ptr<AccountSyncHost>)>& publish);

}  // namespace sonavel::shell
