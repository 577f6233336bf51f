// The LAN music server put together: New checks the music folders, loads the
// access token and the certificate, loads or makes the server identity,
// opens the index store and makes the indexer and the /lan/v1 handler with
// its access checks; Start builds the radio channels and runs the indexer;
// Serve and ServeTLS serve listeners the caller opened (with the shared
// connection cap, and for TLS the mDNS announcement); ListenAndServe opens
// the configured addresses itself; Shutdown stops everything in order.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto srv, server::Server::New({.Config = cfg, .IndexDir = dir,
//                                                           .CertDir = tlsDir}));
//   srv->Start(ctx);
//   diag::StartTask("lan-server-serve", [&] { srv->ServeTLS(std::move(listener)); });
//   ...
//   SONAVEL_RETURN_IF_ERROR(srv->Shutdown(ctx));
//
// A request passes, from the outside in: fault recovery (an unexpected fault
// becomes a 500 with the internal error body), for plain HTTP without a
// token the host check, the per-client limits, the token check, the body
// limit, the caller's middleware and the API frame.
//
// Errors: New returns the first failure of its steps unchanged (path guard,
// token file, certificate, identity, index folder texts); ServeTLS without a
// certificate fails with ErrNoCertificate; ListenAndServe with "server:
// listen: …". Channel builds and mDNS never stop the server: they are logged.
//
// Threads: every method may be called from any thread; Serve and ServeTLS
// block their caller until Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpserver/httpserver.h"
#include "base/log/log.h"
#include "base/secret.h"
#include "base/sync.h"
#include "lanserver/channels/channels.h"
#include "lanserver/config/config.h"
#include "lanserver/index/index.h"
#include "lanserver/mdns/responder.h"
#include "lanserver/server/indexer.h"
#include "lanserver/tlscert/tlscert.h"

namespace sonavel::lanserver::server {

namespace hs = base::httpserver;

inline const base::ErrorId ErrNoCertificate{"server: no TLS certificate"};

struct ServerOptions {
  config::Config Config;  // validated and resolved
  std::string IndexDir;   // required
  std::string StateDir;   // the identity's folder; default: the parent of IndexDir
  std::string CertDir;    // a self-made certificate's folder; empty: not used
  base::Secret Token;     // empty: from access_token_file when configured, else none
  std::string Version;    // "0.0.0-dev" when empty
  std::string CertPEM;    // a pair held in memory; empty: not used
  base::Secret KeyPEM;
  std::chrono::nanoseconds Progress{};  // per-write deadline and read timeout; 30 s
  IndexerOptions Indexer;
  std::vector<hs::Middleware> Middleware;  // around the API handler, the first outermost
  std::optional<base::log::Logger> Log;
  std::function<void(mdns::Config&)> MDNSTune;
};

// One warning that may come in storms (a crowd of connections dropped at
// once): equal lines that follow each other within a second are folded, as
// the session log collapses its events. The first is written at once; the
// ones held back after it are written as one line with "repeat" (their
// count) before the next one that comes later, or at Flush.
class FoldedWarning {
 public:
  FoldedWarning(base::log::Logger log, std::string message, base::Clock& clock);
  void Note();
  void Flush();

 private:
  base::log::Logger log_;
  const std::string message_;
  base::Clock& clock_;
  std::mutex mu_;
  bool started_ = false;    // guarded by mu_
  base::MonoTime start_{};  // guarded by mu_: the first line of the second
  int64_t held_ = 0;        // guarded by mu_
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(ServerOptions o);
  ~Server();

  // Builds the channels, then starts the indexer task.
  void Start(const base::Context& ctx);
  base::Result<void> Serve(hs::Listener l);
  base::Result<void> ServeTLS(hs::Listener l);
  // Opens the configured addresses and serves them until `ctx` ends,
  // Shutdown begins or one of them fails (that error; a closed server is
  // no error). Before it returns, its listeners and their connections are
  // closed and its serve tasks have ended.
  base::Result<void> ListenAndServe(const base::Context& ctx);
  // Stops the announcement, the streams, the listeners and the indexer, and
  // closes the store. When `ctx` ends before the indexer stopped, that
  // error; the destructor still waits for the indexer.
  base::Result<void> Shutdown(const base::Context& ctx);

  index::Info IndexInfo() const { return store_->Info(); }
  BuildResult LastBuild() const { return ix_->LastBuild(); }
  std::string Fingerprint() const { return cert_ ? cert_->Fingerprint : ""; }
  hs::Handler Handler() const { return handler_; }

 private:
  Server() = default;
  void buildChannels(const base::Context& ctx);
  void startAnnounce(const std::optional<base::netaddr::AddrPort>& addr);
  std::shared_ptr<hs::Server> NewHTTPServer();
  bool track(const std::shared_ptr<hs::Server>& s);
  // Serves `l` on `s`, announced when TLS, once `s` is tracked.
  base::Result<void> serveOn(const std::shared_ptr<hs::Server>& s, hs::Listener l, bool tls);

  config::Config cfg_;
  base::log::Logger log_;
  std::shared_ptr<FoldedWarning> serverErrors_;  // the HTTP servers' own lines
  std::unique_ptr<index::Store> store_;
  std::unique_ptr<server::Indexer> ix_;
  hs::Handler handler_;
  std::optional<tlscert::Cert> cert_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::chrono::nanoseconds progress_{};
  std::shared_ptr<hs::ConnLimit> connSem_;
  base::Context streamStop_;
  base::CancelFunc stopStreams_;
  std::function<void(mdns::Config&)> mdnsTune_;

  mutable std::mutex chansMu_;
  std::shared_ptr<const channels::Set> chans_;  // guarded by chansMu_

  std::mutex mu_;
  std::unique_ptr<mdns::Responder> ann_;              // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  std::vector<std::shared_ptr<hs::Server>> servers_;  // guarded by mu_
  base::CancelFunc cancel_;                           // guarded by mu_
  std::shared_ptr<std::promise<void>> done_;          // guarded by mu_
  bool started_ = false;                              // guarded by mu_
  base::TaskGroup indexing_;  // the indexer's task: it reaches ix_ and store_
};

// The host of the `listen` address when it is a name, not an address.
std::string listenHost(std::string_view listen);

// Turns an unexpected fault of the wrapped handler into a 500 answer with
// the internal error body (logged "lan api: panic in handler").
hs::Handler Recover(base::log::Logger log, hs::Handler next);

}  // namespace sonavel::lanserver::server
