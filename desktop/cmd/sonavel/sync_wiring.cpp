/*
 * Builds the callbacks that the shell's sync host runs on from the start-up objects, and hands
 * back the function that stops it. Most callbacks hold raw pointers to the controller, manager and
 * shell and read them when called, so those objects must outlive the host. The finished host lands
 * in the shell's AccountSync field, where the last-station port looks it up. Separate helpers
 * record the feature offer on disk and refresh the views once the library has changed.
 */
#include "sync_wiring.h"

#include <set>
#include <system_error>
#include <utility>

#include "account_wiring.h"
#include "accountsync/service.h"
#include "accountsync/transport.h"
#include "app/adapters.h"
#include "base/http/transport.h"
#include "base/task.h"
#include "buildinfo/buildinfo.h"
#include "ids/ids.h"
#include "shell/account/accountsync_host.h"
#include "shell/lan/lansettings.h"
#include "shell/core/settings.h"
#include "version_gate.h"

namespace sonavel::startup {

namespace fs = std::filesystem;

void writeSyncOffer(const fs::path& configDir, const account::Features& f) {
  // An empty folder would make the path relative and put the marker under the working directory.
  if (configDir.empty()) return;
  fileFlag(configDir / "Sonavel" / "account-sync-offer").Set(f.Account && f.AccountSync);
}

void reloadLibrary(app::App& a, shell::Shell& s, const std::shared_ptr<library::Store>& lib,
                   const std::function<void()>& more) {
  // The new library goes in before stale stations are dropped. With cs_a in the store and cs_a,
  // cs_b and a catalogue station listed, only cs_b is removed.
  a.SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  std::set<std::string> kept;
  for (const library::CustomStation& c : lib->CustomStations()) kept.insert(c.ID);
  for (const catalog::Station& st : a.Model().Stations) {
    if (app::IsCustomID(st.ID) && !kept.contains(st.ID)) a.RemoveStation(st.ID);
  }
  if (s.Settings) s.Settings->Reload();
  if (s.LAN) s.LAN->ReloadStars();
  if (more) more();
  s.Changed();
}

std::function<void()> wireAccountSync(syncWiring w) {
  if (w.Account == nullptr || w.Account->Controller() == nullptr || !w.Lib || !w.Shell) {
    // A callable no-op lets the caller run the stop without a check.
    return [] {};
  }
  account::Controller* ctl = w.Account->Controller();
  account::Manager* mgr = w.Account->Manager();
  shell::Shell* sh = w.Shell;
  const std::string origin = w.Origin.empty() ? std::string(buildinfo::kServiceOrigin) : w.Origin;
  std::shared_ptr<base::http::RoundTripper> transport = base::http::DefaultTransport();
  auto getenv = w.Getenv;
  shell::SyncHostPorts p;
  p.Lib = w.Lib;
  p.Root = w.Root;
  p.PartitionLayout = true;
  p.Enabled = [ctl, getenv] {
    accountsync::EnvReader env = [getenv](std::string_view k) -> std::optional<std::string> {
      if (!getenv) return std::nullopt;
      std::string v = getenv(k);
      // A variable set to nothing counts as unset; "1" is passed on as it is.
      if (v.empty()) return std::nullopt;
      return v;
    };
    return accountsync::Enabled(env, ctl->View().Offered, ctl->AccountSyncOffered());
  };
  p.NewTransport = [origin, transport]() -> std::shared_ptr<accountsync::Transport> {
    if (auto h = accountsync::NewHTTP(origin, transport, serviceUserAgent())) return *h;
    // A failed HTTP set-up still yields a transport object, not null.
    return accountsync::UnavailableTransport();
  };
  p.NewCredentials =
      [mgr](const std::string& accountID) -> std::shared_ptr<accountsync::Credentials> {
    return accountsync::ManagerCredentials(*mgr, accountID);
  };
  p.NewOpID = [] { return ids::New("sop"); };
  p.Stats = [sh] { return sh->Stats.get(); };
  p.AnalyticsConsent = [sh] { return sh->AnalyticsConsent(); };
  // The pointer shares no ownership: its control block is empty, so releasing it deletes nothing
  // and the secrets store must outlive the host.
  if (w.Secrets)
    p.Secrets = std::shared_ptr<platform::secrets::Store>(std::shared_ptr<void>(), w.Secrets);
  p.Reload = w.Reload;
  p.Changed = [sh] { sh->Changed(); };
  p.StartTask = w.StartTask ? w.StartTask : [](std::function<void()> fn) {
    base::StartTask("accountsync", std::move(fn));
  };
  // The host takes the controller's session observer; telemetry and the
  // feature reports use the listener slot (wireAccountTelemetry).
  return shell::wireAccountSync(ctl, std::move(p), [sh](std::shared_ptr<shell::AccountSyncHost> h) {
    sh->AccountSync = std::move(h);
  });
}

shell::lastStationPort lastStationSyncOf(shell::Shell& s) {
  return [&s]() -> std::shared_ptr<shell::lastStationSync> {
    // Null also when the host does not implement the last-station interface; otherwise the result
    // keeps the host alive while held.
    return std::dynamic_pointer_cast<shell::lastStationSync>(s.AccountSync);
  };
}

std::function<void(const account::Features&)> syncFeatureListener(
    fs::path configDir, std::function<void(const account::Features&)> more) {
  return [configDir = std::move(configDir), more = std::move(more)](const account::Features& f) {
    // The marker is updated first, so `more` runs with the new offer already recorded.
    writeSyncOffer(configDir, f);
    if (more) more(f);
  };
}

}  // namespace sonavel::startup
