// Server mode: the program itself runs the LAN music server over a state
// folder of its own ("lan-server" in the program's configuration folder),
// with the configuration file "sonavel-server.toml", the access token and
// the private key of the generated certificate in the secret store, and a
// self-signed certificate unless the configuration names one. A traffic
// counter and a once-a-second status task keep the settings page informed.
//
//   auto stop = lan->StartServerMode({.Dir = cfg / "Sonavel/lan-server",
//                                     .Secrets = &secretService,
//                                     .Available = true,
//                                     .Env = {.Home = home, .Lookup = mpdconf::ProcessLookup()}});
//   lan->SetLANServerEnabled(true);   // first switch-on: a token, then the server runs
//   ...
//   stop();                           // ends the status task, stops the server (0.8 s)
//
// Locks: the operation lock `op` is held across every start and stop and
// every operation that may restart; then the controller's lock; then the
// state lock `mu`, held only for short field reads and writes, never while
// the server, the secret store, the file system or the controller is
// called.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpserver/httpserver.h"
#include "base/log/log.h"
#include "base/queue.h"
#include "base/secret.h"
#include "base/sync.h"
#include "lanclient/connection.h"
#include "lanserver/config/config.h"
#include "lanserver/mdns/responder.h"
#include "lanserver/mpdconf/mpdconf.h"
#include "platform/secrets/secrets.h"

namespace sonavel::lanserver::server {
class Server;
}

namespace sonavel::shell {

class LANController;

// The secret-store service of server mode's items "access-token" and
// "tls-key".
inline constexpr std::string_view kLANServerService = "app.sonavel.Sonavel.lan-server";

struct LANServerOptions {
  std::string Dir;                                    // the state folder
  platform::secrets::Store* Secrets = nullptr;        // may be null; outlives the controller
  bool Available = false;                             // server mode is offered at all
  lanserver::mpdconf::Env Env;                        // for reading a music daemon configuration
  std::string Version;                                // reported by the server
  std::optional<base::log::Logger> Log;               // none: the process's default handler
  std::function<void(const std::string&)> Clipboard;  // the certificate fingerprint
  std::function<void(const std::string&)> SecretClipboard;  // the token; clears itself
  // The traffic counter's and the status ticker's clock; null: the system clock.
  base::Clock* Clock = nullptr;
  // Replaces the status task's one-second ticker: one tick per value.
  base::Queue<bool>* Ticks = nullptr;
  // The machine's interface addresses; empty: the system's list.
  std::function<std::vector<lanclient::InterfaceAddr>()> IfaceAddrs;
  // Adjusts the announcement's settings on the serve task before it starts
  // (tests); empty: as configured.
  std::function<void(lanserver::mdns::Config&)> MDNSTune;
};

// Counts the clients that made a request in the last 60 s and the audio and
// stream requests in flight.
class lanTraffic {
 public:
  explicit lanTraffic(base::Clock& now) : now_(now) {}
  // The handler counting each request before `next` runs; `keep` (may be
  // null) is held as long as the handler.
  base::httpserver::Handler middleware(base::httpserver::Handler next,
                                       std::shared_ptr<lanTraffic> keep = nullptr);
  // Drops clients not seen for 60 s; (clients, streams).
  std::pair<int, int> counts();

 private:
  void begin(std::string_view host, bool stream);
  void end();

  base::Clock& now_;
  std::mutex mu_;
  int streams_ = 0;                                          // guarded by mu_
  std::map<std::string, base::WallTime, std::less<>> seen_;  // guarded by mu_
};

// A middleware list's one entry over a traffic counter that outlives it.
base::httpserver::Middleware trafficMiddleware(std::shared_ptr<lanTraffic> t);

// "~/" and the rest joined to `home`; any other path, "~" included, as it is.
std::string expandUserPath(const std::string& path, const std::string& home);

// Whether `folder` is too wide to let symbolic links point into it.
bool wideSymlinkFolder(const std::string& folder, const std::string& home);

// The application's record of the configuration and the server's, both ways;
// the access-token file is dropped when read and left empty when written.
lanserver::config::Config appToConfig(const app::LANServerConfig& c);
app::LANServerConfig configToApp(const lanserver::config::Config& c);

// The file's folder made 0700, a ".tmp-" file beside it, the mode, a rename.
base::Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// "server-id" of the folder when it holds a valid identity, else empty.
std::string readServerID(const std::string& folder);

class lanServerMode : public std::enable_shared_from_this<lanServerMode> {
 public:
  lanServerMode(LANController& c, LANServerOptions o);

  void load();
  bool isEnabled();
  bool readTokenOn();
  base::Result<bool> tokenState();
  void refreshFingerprint();
  app::LANServerSettings snapshot();
  void setStatus(const std::function<void(app::LANServerStatus&)>& change);
  void startLocked();
  void stopLocked(std::chrono::nanoseconds timeout);
  void stop(std::chrono::nanoseconds timeout);
  void restartLocked();
  void tick();
  void setSaveErr(const std::string& code);

  // ---- settings (lanserversettings.cpp) ----
  base::Result<base::Secret> newServerToken();
  base::Result<void> rotateServerToken();
  struct pair {
    std::string certPEM;
    base::Secret keyPEM;
    std::string code;
  };
  pair selfSigned(bool force);
  std::vector<lanclient::InterfaceAddr> interfaceAddrs();
  std::string certPath() const;
  // The set-up being made on the settings page while it names no library
  // yet (see SetLANServerConfig); the server never reads it.
  std::string draftPath() const;

  struct run {
    std::unique_ptr<lanserver::server::Server> srv;
    base::CancelFunc cancel;
    base::TaskGroup serving;  // the serve tasks: they reach srv
    std::shared_ptr<lanTraffic> traffic;
    // Shuts the server down, so that its serve tasks return, and waits for
    // them before it goes, whether or not the mode stopped it first.
    ~run();
  };

  LANController& c;
  const LANServerOptions o;
  const std::string home;
  std::mutex op;

  std::mutex mu;
  app::LANServerConfig cfg;      // guarded by mu
  app::LANServerConfig valid;    // guarded by mu
  bool enabled = false;          // guarded by mu
  bool tokenOn = false;          // guarded by mu
  std::string fp;                // guarded by mu
  bool self = false;             // guarded by mu
  app::LANServerStatus status;   // guarded by mu
  std::string saveErr;           // guarded by mu
  std::string indexCode;         // guarded by mu
  base::WallTime buildAt{};      // guarded by mu
  uint64_t seenSeq = 0;          // guarded by mu
  std::string shownIndex;        // guarded by mu
  app::LANMPDPaths mpdFound;     // guarded by mu
  std::shared_ptr<run> running;  // guarded by mu
  // Signalled under mu when a server starts: the status task waits for one,
  // since its ticks have nothing to read while none runs.
  base::CondVar runStarted;

  base::Clock& clock() const;
  base::log::Logger log() const;
};

}  // namespace sonavel::shell
