// Start-up's account-sync wiring: the shell's sync host with all its ports
// (the offer test, the transport and credentials factories, operation
// identifiers, statistics, consent, the station logins' store), the marker
// of the last feature report, and the reload of everything that shows
// library data after a partition switch.
//
//   auto stopSync = startup::wireAccountSync({.Shell = sh.get(), .Account = acct.get(), ...});
//   ...
//   stopSync();   // on the way out: queued session events first, then the host
//
// Without an account controller or a library store nothing is wired and
// the stop does nothing.
//
// Threads: the start-up thread; the stop once, from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/client.h"
#include "app/app.h"
#include "library/store.h"
#include "platform/secrets/secrets.h"
#include "shell/content/lastcontent.h"
#include "shell/core/shell.h"

namespace sonavel::startup {

class accountSide;

struct syncWiring {
  shell::Shell* Shell = nullptr;
  app::App* App = nullptr;
  accountSide* Account = nullptr;                       // null: no account controller
  std::shared_ptr<library::Store> Lib;                  // null: no library
  std::filesystem::path Root;                           // the partitions folder
  std::filesystem::path CfgDir;                         // the user configuration folder
  std::string Origin;                                   // empty: the build's service origin
  std::function<std::string(std::string_view)> Getenv;  // empty: SONAVEL_ACCOUNT_SYNC unset
  platform::secrets::Store* Secrets = nullptr;
  // After a partition switch, once the shared views reloaded.
  std::function<void()> Reload;
  std::function<void(std::function<void()>)> StartTask;  // empty: tasks named "accountsync"
};

std::function<void()> wireAccountSync(syncWiring w);

// The desktop's last-station port: the shell's account-sync host's side,
// asked on each use (none while the shell has no host).
shell::lastStationPort lastStationSyncOf(shell::Shell& s);

// The controller's feature listener: the offer marker, then `more`.
std::function<void(const account::Features&)> syncFeatureListener(
    std::filesystem::path configDir, std::function<void(const account::Features&)> more = {});

// <config>/Sonavel/account-sync-offer exists exactly while the last report
// offered both the account and account sync. Errors are ignored.
void writeSyncOffer(const std::filesystem::path& configDir, const account::Features& f);

// After the sync host switched the store's partition: the App's library,
// the custom stations (a "cs_" station the store no longer holds leaves the
// list), then `more` and the change notice.
void reloadLibrary(app::App& a, shell::Shell& s, const std::shared_ptr<library::Store>& lib,
                   const std::function<void()>& more);

}  // namespace sonavel::startup
