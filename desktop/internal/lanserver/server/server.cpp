/*
 * Wires the index store, indexer, API handler and HTTP servers into one object and controls how
 * they start and end. Requests run through a handler chain built once and shared by all listeners,
 * while a single background task runs the indexer and, after a build, swaps in a new channel set
 * under its own mutex. A second mutex guards the lifecycle state, so serving, announcing or
 * starting either registers before Shutdown takes its snapshot or is refused. Shutdown stops the
 * announcement and streams first, then the servers, the indexer and the store.
 */
#include "lanserver/server/server.h"

#include <unistd.h>

#include <future>

#include <boost/asio/ssl/context.hpp>

#include "base/queue.h"
#include "base/sync.h"
#include "lanserver/access/access.h"
#include "lanserver/api/api.h"
#include "lanserver/paths/paths.h"
#include "lanserver/serverid/serverid.h"

namespace sonavel::lanserver::server {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
namespace netaddr = base::netaddr;
using namespace std::chrono_literals;

constexpr size_t kDefaultConnections = 20000;
constexpr auto kChannelBuild = 300s;

}  // namespace

std::string listenHost(std::string_view listen) {
  base::Result<netaddr::HostPort> hp = netaddr::SplitHostPort(listen);
  if (!hp || netaddr::Addr::Parse(hp->host)) return "";
  return std::string(hp->host);
}

hs::Handler Recover(log::Logger lg, hs::Handler next) {
  // This lambda is a coroutine: lg and next live in the closure, not in the coroutine frame, so
  // the handler object must outlive every task it returned.
  return [lg, next](hs::ResponseWriter& w, hs::Request& r) -> hs::Task<void> {
    // C++ forbids co_await inside a catch block, so the block only records the fault and the
    // answer is written after it.
    bool faulted = false;
    try {
      co_await next(w, r);
    } catch (const hs::AbortHandler&) {
      // A deliberate abort passes through unlogged and must not become a 500.
      throw;
    } catch (...) {
      faulted = true;
    }
    if (!faulted) co_return;
    lg.Error("lan api: panic in handler");
    // Once the head is out there is no answer left to give: drop the connection.
    if (w.HeadersSent()) throw hs::AbortHandler();
    static const std::string kBody = R"({"error":{"code":"internal","message":"internal error"}})";
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.Headers().Set("Content-Length", std::to_string(kBody.size()));
    w.WriteHeader(500);
    (void)co_await w.Write(kBody);
  };
}

base::Result<std::unique_ptr<Server>> Server::New(ServerOptions o) {
  std::unique_ptr<Server> s(new Server());
  s->log_ = o.Log ? *o.Log : log::Logger();
  s->serverErrors_ =
      std::make_shared<FoldedWarning>(s->log_, "lan api: http server error", base::SystemClock());
  if (!o.Indexer.Log) o.Indexer.Log = s->log_;
  if (o.Version.empty()) o.Version = "0.0.0-dev";
  const config::Config& cfg = o.Config;
  SONAVEL_RETURN_IF_ERROR(paths::CheckWide(cfg.MusicRoot, cfg.AllowOutsideSymlinks));

  base::Secret token = o.Token;
  // A token in the options wins over the file. If both are absent the token stays empty, which
  // reports "none" as the auth mode and turns on the host check for plain HTTP.
  if (token.Empty() && !cfg.AccessTokenFile.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(token, access::LoadToken(cfg.AccessTokenFile));
  }
  // One half of the pair is enough to choose this branch, so a lone certificate or key goes to
  // FromPEM instead of falling back to the files. With no source at all, cert_ and tls_ stay
  // empty.
  if (!o.CertPEM.empty() || !o.KeyPEM.Empty()) {
    SONAVEL_ASSIGN_OR_RETURN(tlscert::Cert c, tlscert::FromPEM(o.CertPEM, o.KeyPEM.Reveal()));
    s->cert_ = std::move(c);
  } else if (!cfg.TLSCert.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(tlscert::Cert c, tlscert::Load(cfg.TLSCert, cfg.TLSKey));
    s->cert_ = std::move(c);
  } else if (!o.CertDir.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(tlscert::Cert c,
                             tlscert::LoadOrCreate(o.CertDir, base::SystemClock()));
    s->cert_ = std::move(c);
  }
  if (s->cert_) s->tls_ = tlscert::ServerConfig(*s->cert_);

  // An IndexDir of "data/index" gives "data"; with a trailing slash, parent_path gives
  // "data/index" itself.
  const fs::path stateDir =
      o.StateDir.empty() ? fs::path(o.IndexDir).parent_path() : fs::path(o.StateDir);
  SONAVEL_ASSIGN_OR_RETURN(std::string id, serverid::LoadOrCreate(stateDir));
  SONAVEL_ASSIGN_OR_RETURN(s->store_, index::Store::Open(o.IndexDir, base::SystemClock()));

  // Thousands of listeners need thousands of descriptors.
  base::Ignore(hs::RaiseOpenFileLimit());
  s->cfg_ = cfg;
  s->progress_ = o.Progress > std::chrono::nanoseconds::zero() ? o.Progress : 30s;
  // One limit object goes to every HTTP server made here, so the cap counts TLS and plain
  // connections together.
  s->connSem_ = std::make_shared<hs::ConnLimit>(
      cfg.MaxConnections > 0 ? static_cast<size_t>(cfg.MaxConnections) : kDefaultConnections);
  // Not derived from the context given to Start: ending that one stops the indexer but leaves the
  // streams running until Shutdown.
  auto [stop, stopAll] = base::WithCancel(base::Context::Background());
  s->streamStop_ = stop;
  s->stopStreams_ = stopAll;
  s->mdnsTune_ = o.MDNSTune;

  // The callbacks below keep this raw pointer, so the handler and the indexer must not be used
  // after the server is destroyed.
  Server* self = s.get();
  IndexerOptions io = o.Indexer;
  // Channels are rebuilt before the caller's callback runs, so the callback can already see the
  // new set.
  io.OnBuilt = [self, user = o.Indexer.OnBuilt](const base::Context& ctx) {
    self->buildChannels(ctx);
    if (user) user(ctx);
  };
  s->ix_ = std::make_unique<server::Indexer>(*s->store_, cfg, std::move(io));

  api::Options ao;
  ao.Store = s->store_.get();
  ao.Guard = [self] { return self->ix_->Guard(); };
  ao.ServerID = id;
  ao.ServerName = cfg.ServerName;
  ao.ServerVersion = o.Version;
  ao.Auth = token.Empty() ? "none" : "token";
  ao.ClientLimits = cfg.ClientLimits.has_value();
  ao.Log = s->log_;
  // Hands out a shared pointer, so a request keeps its set alive even when a rebuild replaces it.
  // It is null until a build has succeeded.
  ao.Channels = [self] {
    std::scoped_lock l(self->chansMu_);
    return self->chans_;
  };
  ao.StreamStop = s->streamStop_;
  ao.WriteTimeout = s->progress_;
  hs::Handler h = api::New(std::move(ao));

  // Wrapping goes from the inside out, hence the reverse walk: for {A, B}, B wraps the API first
  // and A wraps B, so a request meets A first.
  for (auto it = o.Middleware.rbegin(); it != o.Middleware.rend(); ++it) h = (*it)(h);
  h = access::BodyLimit(h);
  if (!token.Empty()) h = access::Token(token)(h);
  if (cfg.ClientLimits) {
    auto limiter =
        access::NewLimiter({cfg.ClientLimits->RequestsPerSecond, cfg.ClientLimits->ParallelAudio});
    h = [limiter, inner = limiter->Middleware()(h)](hs::ResponseWriter& w, hs::Request& r) {
      return inner(w, r);
    };
  }
  if (!cfg.ListenHTTP.empty() && token.Empty()) {
    hs::Handler checked = access::HostCheck(listenHost(cfg.Listen), cfg.AllowedHosts)(h);
    // Both paths end in the same h, so the client limits are shared; only requests without TLS
    // take the detour through the host check.
    h = [h, checked](hs::ResponseWriter& w, hs::Request& r) {
      return r.TLS ? h(w, r) : checked(w, r);
    };
  }
  s->handler_ = Recover(s->log_, h);
  return s;
}

Server::~Server() {
  base::Ignore(Shutdown(base::Context::Background()));
  // A Shutdown whose context ended first left the indexer running: it
  // reaches the indexer and the store, so it ends before they go.
  base::Ignore(indexing_.Wait());
}

// Runs on the thread calling Start and again after index builds. Every early return comes before
// the swap, so the previous set stays in use.
void Server::buildChannels(const base::Context& ctx) {
  if (cfg_.Channels.empty()) return;
  // Held until the function returns, so the connection and the revision given to Build belong to
  // the same index.
  std::optional<index::Lease> lease = store_->Acquire();
  if (!lease) return;
  base::Result<paths::Guard> g = paths::New(cfg_.MusicRoot, cfg_.AllowOutsideSymlinks);
  if (!g) {
    log_.Warn("lan channels: music roots not usable");
    return;
  }
  std::optional<paths::Guard> playlists;
  if (!cfg_.MPDPlaylists.empty()) {
    if (base::Result<paths::Guard> p = paths::New({cfg_.MPDPlaylists}, {})) {
      playlists.emplace(std::move(*p));
    } else {
      log_.Warn("lan channels: mpd_playlists not usable; playlist channels are off");
    }
  }
  auto [bctx, cancel] = base::WithTimeout(ctx, base::SystemClock(), kChannelBuild);
  // The time limit also covers the wait for a pooled connection.
  base::Result<index::DB::Conn> c = lease->Pool().Get(bctx);
  if (!c) return;
  const paths::Guard& guard = *g;
  channels::Built b = channels::Build(
      bctx, **c, lease->Revision(), cfg_.MusicRoot, playlists ? &*playlists : nullptr,
      [&guard](std::string_view p) { return guard.SafeRel(p); }, cfg_.Channels);
  {
    // The lock covers only the pointer swap, so requests never wait for a whole build.
    std::scoped_lock l(chansMu_);
    chans_ = b.set;
  }
  for (const channels::Result& r : b.results) {
    if (!r.Refused.empty()) {
      log_.Warn("lan channels: channel refused",
                {log::Str("channel", r.ID), log::Str("refused", r.Refused),
                 log::Int("skipped", r.Skipped)});
    } else {
      log_.Info("lan channels: channel on",
                {log::Str("channel", r.ID), log::Int("tracks", r.Tracks),
                 log::Int("skipped", r.Skipped)});
    }
  }
}

void Server::Start(const base::Context& ctx) {
  buildChannels(ctx);
  auto [child, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<std::promise<void>>();
  {
    std::scoped_lock l(mu_);
    // A repeated Start, or one after Shutdown, starts no second indexer. Checking and storing
    // cancel_ and done_ under one lock means Shutdown sees both or neither.
    if (closed_ || started_) {
      cancel();
      return;
    }
    started_ = true;
    cancel_ = cancel;
    done_ = done;
  }
  // The promise is fulfilled only after Run returns; it lets Shutdown wait with a deadline of its
  // own.
  indexing_.Start("lan-index", [ix = ix_.get(), child = child, done] {
    ix->Run(child);
    done->set_value();
  });
}

FoldedWarning::FoldedWarning(base::log::Logger log, std::string message, base::Clock& clock)
    : log_(std::move(log)), message_(std::move(message)), clock_(clock) {}

// The second is counted from the written line and held lines do not extend it. Calls at 0.0, 0.3,
// 0.9 and 2.0 s write one line at once, hold two, then write "repeat" 2 and a fresh line.
void FoldedWarning::Note() {
  int64_t held = 0;
  {
    std::scoped_lock l(mu_);
    const base::MonoTime now = clock_.Monotonic();
    if (started_ && now - start_ < std::chrono::seconds(1)) {
      ++held_;
      return;
    }
    held = std::exchange(held_, 0);
    started_ = true;
    start_ = now;
  }
  if (held > 0) log_.Warn(message_, {base::log::Int("repeat", held)});
  log_.Warn(message_);
}

void FoldedWarning::Flush() {
  int64_t held = 0;
  {
    std::scoped_lock l(mu_);
    held = std::exchange(held_, 0);
    // The next Note is then written at once, even within the same second.
    started_ = false;
  }
  if (held > 0) log_.Warn(message_, {base::log::Int("repeat", held)});
}

std::shared_ptr<hs::Server> Server::NewHTTPServer() {
  hs::Options o;
  o.handler = handler_;
  o.maxHeaderBytes = 8192;
  o.readHeaderTimeout = 10s;
  o.readTimeout = progress_;
  o.idleTimeout = 120s;
  o.connLimit = connSem_;
  // The server's own lines may quote what a client sent: they are counted, not kept.
  o.errorLog = [w = serverErrors_](std::string_view) { w->Note(); };
  return std::make_shared<hs::Server>(std::move(o));
}

// Check and insertion share one lock: a server is either in the list Shutdown copies or never
// begins to serve.
bool Server::track(const std::shared_ptr<hs::Server>& s) {
  std::scoped_lock l(mu_);
  if (closed_) return false;
  servers_.push_back(s);
  return true;
}

base::Result<void> Server::Serve(hs::Listener l) {
  return serveOn(NewHTTPServer(), std::move(l), false);
}

base::Result<void> Server::ServeTLS(hs::Listener l) {
  if (!tls_) return ErrNoCertificate;
  return serveOn(NewHTTPServer(), std::move(l), true);
}

base::Result<void> Server::serveOn(const std::shared_ptr<hs::Server>& s, hs::Listener l, bool tls) {
  // ListenAndServe comes here without passing through ServeTLS, so the certificate is checked
  // again.
  if (tls && !tls_) return ErrNoCertificate;
  // The address must be read before the listener is moved into the serve call, which blocks.
  if (tls) startAnnounce(l.Addr());
  if (!track(s)) return hs::ErrServerClosed;
  return tls ? s->ServeTLS(std::move(l), tls_) : s->Serve(std::move(l));
}

void Server::startAnnounce(const std::optional<netaddr::AddrPort>& addr) {
  if (!cfg_.MDNSAnnounce || !addr) return;
  mdns::Config c;
  c.Instance = cfg_.ServerName;
  char host[256] = {};
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the spared last
  // byte guarantee the end.
  if (::gethostname(host, sizeof host - 1) == 0) c.Host = host;
  c.Port = addr->port;
  c.Bind = addr->addr;
  if (mdnsTune_) mdnsTune_(c);
  // Held across mdns::Start, so Shutdown cannot miss a responder being made. Only the first
  // success is kept; after a failure a later TLS listener tries again.
  std::scoped_lock l(mu_);
  if (closed_ || ann_) return;
  base::Result<std::unique_ptr<mdns::Responder>> r = mdns::Start(std::move(c));
  if (r) {
    ann_ = std::move(*r);
    log_.Info("lan mdns: announcing _sonavel-lan._tcp");
  } else if (base::Is(r.error(), mdns::ErrLoopbackOnly)) {
    log_.Info("lan mdns: the listener is loopback only; announce is off");
  } else if (base::Is(r.error(), mdns::ErrNoInterface)) {
    log_.Warn("lan mdns: no usable network interface; announce is off");
  } else {
    log_.Warn("lan mdns: cannot open the socket; announce is off");
  }
}

base::Result<void> Server::ListenAndServe(const base::Context& ctx) {
  std::vector<std::pair<hs::Listener, bool>> listeners;  // bool: TLS
  base::Result<hs::Listener> tlsL = hs::Listener::Listen(cfg_.Listen);
  if (!tlsL) return base::Errorf("server: listen: {}", tlsL.error());
  listeners.emplace_back(std::move(*tlsL), true);
  if (!cfg_.ListenHTTP.empty()) {
    base::Result<hs::Listener> plain = hs::Listener::Listen(cfg_.ListenHTTP);
    if (!plain) return base::Errorf("server: listen: {}", plain.error());
    listeners.emplace_back(std::move(*plain), false);
  }
  // One slot per listener: every task can push its result without waiting, though only the first
  // is read.
  auto results = std::make_shared<base::Queue<base::Error>>(listeners.size());
  // The serve tasks reach this server: they are this call's own, and end
  // with it, so that the server may go once the call returned.
  std::vector<std::shared_ptr<hs::Server>> own;
  base::TaskGroup serving;
  for (auto& [l, tls] : listeners) {
    own.push_back(NewHTTPServer());
    auto shared = std::make_shared<hs::Listener>(std::move(l));
    serving.Start("lan-server-serve", [this, s = own.back(), shared, tls = tls, results] {
      base::Result<void> r = serveOn(s, std::move(*shared), tls);
      base::Ignore(results->TryPush(r ? base::Error() : r.error()));
    });
  }
  base::Result<base::Error> first = results->Pop(ctx);
  // The context ended, Shutdown began or a listener failed: every listener
  // of this call closes, with its connections.
  for (const std::shared_ptr<hs::Server>& s : own) s->Close();
  base::Ignore(serving.Wait());
  if (!first) return base::Ok();  // the context ended
  if (!*first || base::Is(*first, hs::ErrServerClosed)) return base::Ok();
  return *first;
}

base::Result<void> Server::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<hs::Server>> servers;
  std::unique_ptr<mdns::Responder> ann;
  base::CancelFunc cancel;
  std::shared_ptr<std::promise<void>> done;
  {
    std::scoped_lock l(mu_);
    if (closed_ && !store_) return base::Ok();
    servers = servers_;
    ann = std::move(ann_);
    cancel = cancel_;
    // Moved out because get_future may be called only once per promise; a later Shutdown finds
    // null and skips the wait.
    done = std::move(done_);
    closed_ = true;
  }
  if (ann) ann->Stop();
  stopStreams_();
  std::vector<base::Error> errs;
  for (const auto& s : servers) {
    // A server that fails to stop in time is closed hard, and the loop goes on to the others.
    if (base::Result<void> r = s->Shutdown(ctx); !r) {
      errs.push_back(r.error());
      s->Close();
    }
  }
  if (done) {
    cancel();
    std::future<void> f = done->get_future();
    // A std::future cannot wait on a context, so this polls and notices the end of ctx within
    // about 10 ms.
    while (f.wait_for(10ms) != std::future_status::ready) {
      if (ctx.Done()) {
        errs.push_back(ctx.Err());
        break;
      }
    }
  }
  serverErrors_->Flush();
  // A server that New gave up on half-way may have no store.
  if (store_) store_->Close();
  if (base::Error e = base::JoinLines(std::move(errs))) return e;
  return base::Ok();
}

}  // namespace sonavel::lanserver::server
