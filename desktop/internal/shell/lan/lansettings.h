// The LAN controller: the LAN client settings with the administrator's
// policy locks, the access token in the secret store, the network gate in
// offline mode, the connection to a LAN music server (probes, certificate
// trust, the connection loop with discovery and back-off), connection-file
// import, and the `LANSettings` snapshot it publishes into the App after
// every change.
//
//   auto lan = shell::NewLANController({.Store = deviceStore, .Secrets = &secretService,
//                                       .Policy = policy, .App = appPort});
//   lan->Load();
//   auto stop = lan->StartConnection(ctx, {.UserAgent = "Sonavel/1.0"});
//   lan->SetLANServer("music.lan:8443");   // stores "https://music.lan:8443", wakes the loop
//   ...
//   stop();                                // returns once the loop has ended
//
// Errors of the commands are the App's LAN errors (app/lan.h):
// ErrLANSettingLocked, ErrLANValueNotValid, ErrSecretStoreUnavailable,
// ErrNoFingerprintToAccept, ErrFingerprintChanged, ErrConnectionFileNotValid,
// ErrLANPolicyLocksServer, ErrLANPolicyLocksToken; a failed settings write
// comes back as the store gave it, with nothing changed.
//
// Threads and locks: every command may be called from any thread (the
// settings pages call them from their own task). The controller's lock is
// taken before the connection loop's, the browse state's and the settings
// store's; the secret store, StopInternetPlayback and the loop's hooks are
// called with no controller lock held; SetLANSettings of the App is called
// under it (it must not call back into the controller).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/lan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "lanclient/client.h"
#include "lanclient/connection.h"
#include "lanclient/discover.h"
#include "lanclient/policy.h"
#include "netgate/netgate.h"
#include "platform/secrets/secrets.h"
#include "shell/lan/lanbrowse.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lanserver.h"

namespace sonavel::app {
class App;
}

namespace sonavel::shell {

inline const base::ErrorId ErrMDNSHostNotPrivate{"shell: mDNS host is not a private address"};
inline const base::ErrorId ErrNotHTTPS{"shell: address is not HTTPS"};
inline const base::ErrorId ErrNoCertificate{"shell: no certificate"};

// What the controller needs of the application model.
class LANApp {
 public:
  virtual ~LANApp() = default;
  virtual void SetLANLibrary(std::shared_ptr<app::LANLibrary> lib) = 0;
  virtual void SetLANServerState(const app::LANServerState& state) = 0;
  // Called under the controller's lock: stores and notifies, never blocks.
  virtual void SetLANSettings(const app::LANSettings& settings) = 0;
  // Stops an internet station or episode; true when it did.
  virtual bool StopInternetPlayback() = 0;
};

// The App itself, which must outlive this.
class AppLAN final : public LANApp {
 public:
  explicit AppLAN(app::App& a) : a_(a) {}
  void SetLANLibrary(std::shared_ptr<app::LANLibrary> lib) override;
  void SetLANServerState(const app::LANServerState& state) override;
  void SetLANSettings(const app::LANSettings& settings) override;
  bool StopInternetPlayback() override;

 private:
  app::App& a_;
};

// Log lines of the controller: a message and one attribute.
using LANLogFunc =
    std::function<void(std::string_view msg, std::string_view key, std::string_view value)>;

struct LANConfig {
  std::shared_ptr<SettingsStore> Store;         // required
  platform::secrets::Store* Secrets = nullptr;  // may be null; must outlive the controller
  lanclient::PolicyResult Policy;
  std::shared_ptr<netgate::Gate> Gate;  // null: the process-wide gate
  std::shared_ptr<LANApp> App;          // may be null (nothing is published)
  std::function<void()> Changed;        // for the browse state
  std::shared_ptr<LANBrowse> Browse;    // the browse state; may be null
  // The native open and save dialogs of PickLANPath (start-up passes the
  // framework's); empty: nothing is picked.
  std::function<base::Result<std::vector<std::string>>(const std::string& title, bool folder)>
      OpenDialog;
  std::function<base::Result<std::string>(const std::string& title, const std::string& name)>
      SaveDialog;
  LANLogFunc Log;  // may be empty
};

// The connection loop's options; every field may be left empty.
struct LANConnOptions {
  std::shared_ptr<lanclient::Resolver> Resolver;            // SRV lookups; null: the system's
  std::shared_ptr<lanclient::Browser> Browser;              // mDNS; null: a one-shot browser
  std::function<std::vector<std::string>()> SearchDomains;  // empty: the system's
  // Replaces the wait between runs: (loop context, delay, wake signal) ->
  // whether to go on. The wake signal holds at most one value.
  std::function<bool(const base::Context&, std::chrono::nanoseconds, base::Queue<bool>&)> Sleep;
  std::chrono::nanoseconds Poll{0};  // after a good run; 0 or less: 30 s
  std::string UserAgent;
  std::string RootCAs;
  lanclient::DialHooks DialContext;
  lanclient::PeerLocalFunc PeerLocal;
  lanclient::LookupIPFunc LookupIP;
};

class lanConn;
class LANBrowseState;
struct probeResult;
struct lanInputs;

class LANController final : public app::LANSettingsCommands,
                            public app::LANConnectionCommands,
                            public app::LANPathPicker {
 public:
  ~LANController() override;

  // Reads the store's settings, forgets the token until it is needed again,
  // applies the gate and publishes; then wakes the loop.
  void Load();
  // Offline mode as last applied to the gate.
  bool Offline();
  void ReloadStars();

  // Starts the loop (task "lan-conn") once; the returned function stops it
  // and returns after it ended.
  std::function<void()> StartConnection(const base::Context& ctx, LANConnOptions opt);

  // ---- Client settings (LANSettingsCommands) ----
  base::Result<void> SetLANServer(const std::string& address) override;
  base::Result<void> SetLANAllowHTTP(bool on) override;
  base::Result<void> SetLANMDNS(bool on) override;
  base::Result<void> SetLANSRVName(const std::string& name) override;
  base::Result<void> SetLANOffline(bool on) override;
  base::Result<void> ClearLANPin() override;
  base::Result<void> SetLANToken(const std::string& token) override;
  base::Result<void> ForgetLANToken() override;
  base::Result<void> AcceptLANFingerprint(const std::string& fingerprint) override;
  void TestLANConnection() override;
  void DiscoverLAN() override;
  base::Result<void> PickLANCandidate(const std::string& address) override;

  // ---- Server mode (the server's own half, lanservermode.cpp) ----
  base::Result<void> CopyLANServerFingerprint() override;
  base::Result<void> CopyLANServerToken() override;
  base::Result<void> ExportLANServerConfig(const std::string& path) override;
  base::Result<void> GenerateLANServerToken() override;
  base::Result<void> MakeLANSelfSigned() override;
  base::Result<void> ReadLANMPDConf(const std::string& path) override;
  base::Result<void> RebuildLANIndex() override;
  void RefreshLANServerSecrets() override;
  base::Result<void> RemoveLANServerToken() override;
  base::Result<void> ResetLANServerToken() override;
  base::Result<void> SetLANServerConfig(const app::LANServerConfig& config) override;
  base::Result<void> SetLANServerEnabled(bool on) override;

  // ---- Connection files (LANConnectionCommands) ----
  base::Result<void> ReadLANConnectionFile(const std::string& path) override;
  void CancelLANImport(uint64_t offer) override;
  base::Result<void> ConfirmLANImport(uint64_t offer) override;
  base::Result<void> ExportLANConnection(const std::string& path, bool withToken) override;
  base::Result<void> ExportLANServerConnection(const std::string& path, const std::string& host,
                                               bool withToken) override;
  std::string LANConnectionFileName(bool ownServer) override;
  base::Result<app::LANQRCode> LANConnectionQR(bool withToken) override;
  base::Result<std::vector<std::string>> LANServerConnectionHosts() override;
  base::Result<app::LANQRCode> LANServerConnectionQR(const std::string& host,
                                                     bool withToken) override;

  // ---- Path pickers (lanexport.cpp) ----
  std::pair<std::string, bool> PickLANPath(app::LANPathKind kind, const std::string& text) override;
  // Replaces the open and the save dialog; empty functions restore those
  // of the configuration.
  using OpenDialog = decltype(LANConfig::OpenDialog);
  using SaveDialog = decltype(LANConfig::SaveDialog);
  void SetDialogs(OpenDialog open, SaveDialog save);

  // ---- For the browse state ----
  // The trust sheet's answer (the browse state's accept hook).
  base::Result<void> AnswerTrust(bool accept, const std::string& address,
                                 const std::string& fingerprint);
  // Marks the loop dirty and wakes it (the browse state's retry hook).
  void Retry();

  // ---- For server mode ----
  void SetServerSnapshot(std::function<app::LANServerSettings()> fn);
  // Creates server mode once (loads its settings, starts the server when
  // it is switched on, starts the status task "lan-server-status") and
  // returns its stop function: the status task ends, then the server
  // stops within 0.8 s.
  std::function<void()> StartServerMode(LANServerOptions o);

  // The browse state the controller was given, when it is the program's
  // own (the panel's view, the Shell's LAN commands); null otherwise.
  std::shared_ptr<LANBrowseState> Browser() const;

 private:
  friend std::shared_ptr<LANController> NewLANController(LANConfig cfg);
  friend void ApplyEarlyGate(netgate::Gate& gate, const std::map<std::string, std::string>& vals,
                             const lanclient::PolicyResult& policy);
  friend class lanConn;
  friend class LANControllerPeer;  // tests
  friend class LANServerModePeer;  // tests
  friend class lanServerMode;
  LANController() = default;

  struct clientView {
    app::LANConnectionTest test;
    std::string pending, pendingAddr;
    std::vector<app::LANCandidate> candidates;
    bool discovering = false;
    std::string source;
    std::vector<app::LANChannel> channels;
    bool importMismatch = false;
    std::string infoAddr, infoID;
  };
  struct lanImport {
    uint64_t seq = 0;
    lanclient::Connection conn;
    bool drops = false, pinDiffers = false;
  };
  struct lanImportCheck {
    std::string address, serverID;
  };
  struct lanSaved {
    std::string key, old, wrote;
    bool done = false;
  };

  // ---- policy ----
  bool policyValid() const;
  bool lockedKey(std::string_view policyKey) const;
  std::string storedLocked(const std::string& key) const;
  bool storedBool(const std::string& key) const;
  std::string effServerLocked() const;
  std::string effPinLocked() const;
  bool policyTokenLocked() const;

  // ---- settings (lansettings.cpp) ----
  base::Result<void> save(const std::string& key, const std::string& value);
  void publishLocked();
  app::LANSettings snapshotLocked() const;
  std::shared_ptr<const app::LANTrust> trustLocked() const;
  bool configuredLocked() const;
  bool configured();
  void ensureSecrets();
  void applyGateLocked();
  std::function<void()> allowHost(const std::string& address, bool localOnly);
  void setDiscovered(const std::string& address, bool localOnly);
  base::Result<void> setClientSetting(std::string_view policyKey, const std::string& key,
                                      const std::string& value);
  void resetViewLocked(bool withImportCheck);
  void stopInternetPlayback();
  void callHooks(bool reset);

  // ---- connection (lanprobe.cpp) ----
  lanInputs inputs();
  std::string inputsPin();
  base::Result<void> acceptFingerprint(const std::string& fingerprint, const std::string& address);
  std::shared_ptr<lanConn> connLocked() const { return conn_; }

  // ---- server mode (lanserver.cpp) ----
  base::Result<std::shared_ptr<lanServerMode>> serverMode();
  void publish();
  base::Result<lanclient::Connection> serverConnection(const std::string& host, bool withToken);

  // ---- export (lanexport.cpp) ----
  base::Result<lanclient::Connection> clientConnection(bool withToken);
  base::Result<void> writeConnectionFile(const std::string& path, const lanclient::Connection& c);
  base::Result<app::LANQRCode> connectionQR(const lanclient::Connection& c);

  // ---- import (lanconnfile.cpp) ----
  bool sameLANServer(const std::string& a, const std::string& b) const;
  std::string importPinLocked(const lanclient::Connection& c) const;
  bool otherServerLocked(const lanclient::Connection& c) const;
  void restoreLocked(const std::vector<lanSaved>& saves);
  void afterImport();
  void clearClientStateLocked();
  void logLine(std::string_view msg, std::string_view key, std::string_view value) const;

 public:
  // Called with the controller's lock held after a server answered at
  // `address` with its information.
  void checkImportLocked(const std::string& address, const std::string& serverID);

 private:
  std::weak_ptr<LANController> self_;        // immutable after construction
  LANConfig cfg_;                            // immutable after construction
  std::shared_ptr<netgate::Gate> gateKeep_;  // immutable; null for the process gate
  netgate::Gate* gate_ = nullptr;            // immutable: the gate in use

  mutable std::mutex mu_;
  std::map<std::string, std::string> stored_;           // guarded by mu_
  bool tokenSet_ = false;                               // guarded by mu_
  bool secretsLoaded_ = false;                          // guarded by mu_
  lanclient::Token tok_;                                // guarded by mu_
  uint64_t stopSeq_ = 0;                                // guarded by mu_
  bool offlineNow_ = false;                             // guarded by mu_
  std::vector<std::string> extra_;                      // guarded by mu_
  std::set<std::string> extraLocal_;                    // guarded by mu_
  std::function<void()> onInput_, onReset_;             // guarded by mu_
  std::shared_ptr<lanConn> conn_;                       // guarded by mu_
  std::function<app::LANServerSettings()> serverSnap_;  // guarded by mu_
  clientView client_;                                   // guarded by mu_
  std::string declined_;                                // guarded by mu_
  std::optional<lanImport> imp_;                        // guarded by mu_
  uint64_t impSeq_ = 0;                                 // guarded by mu_
  std::optional<lanImportCheck> importCheck_;           // guarded by mu_
  OpenDialog openDlg_;                                  // guarded by mu_
  SaveDialog saveDlg_;                                  // guarded by mu_
  std::shared_ptr<lanServerMode> srvMode_;              // guarded by mu_
};

std::shared_ptr<LANController> NewLANController(LANConfig cfg);

// Start-up's gate before any window: the library server from "lan.server"
// or the policy, offline mode from the policy's lock or "lan.offline", by
// the controller's own rule (a throw-away controller; nothing is published).
void ApplyEarlyGate(netgate::Gate& gate, const std::map<std::string, std::string>& vals,
                    const lanclient::PolicyResult& policy);

// The gate key "host:port" of a server address (lower-case host, IPv6 in
// brackets, port 80 or 443 by scheme when absent); empty when the address
// does not parse.
std::string gateHostPort(std::string_view address);

// The LAN records with their display texts cleaned (identifiers untouched).
lanclient::Track cleanLANTrack(lanclient::Track t);
lanclient::Album cleanLANAlbum(lanclient::Album a);
lanclient::Channel cleanLANChannel(lanclient::Channel c);

// True when `address` is an mDNS target this program may dial: an IP
// literal that is private, link-local or loopback (never 169.254.169.254)
// on port 443 or 1024 and above.
bool mdnsHostAllowed(std::string_view address);

// The word the settings page shows for a probe error.
app::LANConnectError connectError(const base::Error& err);

}  // namespace sonavel::shell
