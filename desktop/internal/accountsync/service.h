// What sits between the sync engine and the rest of the program:
//
//   * `Service`: the facade the shell's account-sync host drives for one
//     running engine (status, notifications, flush, the statistics reset,
//     sign-out, the clearing of recovery entries);
//   * `PartitionSecrets`: the secrets store seen per library partition, so
//     that each signed-in account keeps its own custom-station logins beside
//     the guest's;
//   * `CanonicalOrigin`: scheme, host and port of a station address in one
//     canonical text;
//   * `Enabled`: whether account sync runs at all.
//
//   accountsync::Service svc(engine, ledger, session, true);
//   svc.ResetStatistics();                 // runs in its own task; see StatsReset
//   auto [unsent, err] = svc.SignOut(guestLedger.get());
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "accountsync/engine.h"
#include "accountsync/store.h"
#include "platform/secrets/secrets.h"

namespace sonavel::accountsync {

enum ResetState : int {
  ResetIdle = 0,
  ResetRunning = 1,
  ResetDone = 2,
  ResetFailed = 3,
};

class Service {
 public:
  using TaskStarter = std::function<void(std::string name, std::function<void()> fn)>;

  // `startTask` unset: base::StartTask.
  Service(std::shared_ptr<Engine> eng, std::shared_ptr<ServiceStore> store,
          library::SyncSession session, bool offered, TaskStarter startTask = {});

  accountsync::Status Status() const;
  void Notify();
  void Flush(base::Duration timeout);
  bool Offered() const;
  ResetState StatsReset() const;
  // Starts a reset of the account's statistics unless one runs; its outcome
  // shows only through StatsReset. The engine call gets 45 s.
  void ResetStatistics();
  // Dismisses every recovery entry of the session; swallows every error.
  void Refresh();
  // Ends the account session (and rotates the guest statistics origin when
  // `guest` is given). The count of unsent local changes (0 when it could
  // not be read) and the first error.
  std::pair<int64_t, base::Error> SignOut(GuestRotator* guest);

 private:
  void changed() const;

  const std::shared_ptr<Engine> eng_;
  const std::shared_ptr<ServiceStore> store_;
  const library::SyncSession session_;
  const bool offered_;
  const TaskStarter startTask_;
  struct Reset {
    std::mutex mu;
    ResetState state = ResetIdle;  // guarded by mu
  };
  const std::shared_ptr<Reset> reset_;  // shared with the reset task
};

// Secret-store service of custom-station logins.
inline constexpr std::string_view kStationService = "app.sonavel.Sonavel.station";

class PartitionSecrets final : public platform::secrets::Store {
 public:
  // Starts in the guest partition. `inner` must outlive it.
  explicit PartitionSecrets(platform::secrets::Store& inner);
  // The partition from now on ("" for the guest).
  void SetPartition(std::string partitionID);

  base::Result<void> Delete(std::string_view service, std::string_view key) override;
  base::Result<base::Secret> Get(std::string_view service, std::string_view key) override;
  base::Result<void> Set(std::string_view service, std::string_view key,
                         const base::Secret& secret) override;
  // The keys of the current partition only, as Get takes them.
  base::Result<std::vector<std::string>> Accounts(std::string_view service) override;
  // The inner store, for the guest partition's logins.
  platform::secrets::Store& Legacy();
  // Deletes the login of `key` in partition `partitionID` whatever the
  // current partition; a missing login is no error. ErrInvalidSecretBinding
  // for an empty partition or key.
  base::Result<void> DeleteIn(std::string_view partitionID, std::string_view key);

  // The key an item is stored under in the current partition.
  std::string MapKey(std::string_view service, std::string_view key) const;

 private:
  platform::secrets::Store& inner_;
  mutable std::shared_mutex mu_;
  std::string partition_;  // guarded by mu_
};

// "scheme://host[:port]" of an http or https address, the host in its
// lower-case ASCII form (an IPv6 literal bracketed); nullopt when there is
// none.
std::optional<std::string> CanonicalOrigin(std::string_view address);

// Whether account sync runs: SONAVEL_ACCOUNT_SYNC "0" never, "1" whenever
// the account service is offered, anything else (or no reader) when it is
// offered and its features offer sync.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
bool Enabled(const EnvReader& env, bool accountOffered, bool syncOffered);

}  // namespace sonavel::accountsync
