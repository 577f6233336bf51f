/*
 * Runs the LAN server inside the desktop app: it reads the settings, starts a server run, watches
 * it and takes it down. StartServerMode loads the files, starts the server if enabled and leaves a
 * task that calls tick, which copies index state and client counts into the status. The lock op
 * keeps starts and stops apart and must be held around the methods ending in Locked. The lock mu
 * guards the fields for short moments; it is released before publish, which takes the controller's
 * own mu_.
 */
#include "shell/lan/lanserver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "base/files/files.h"
#include "base/netaddr/netaddr.h"
#include "base/task.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "lanserver/paths/paths.h"
#include "lanserver/server/server.h"
#include "lanserver/tlscert/tlscert.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
namespace lsrv = lanserver::server;
using namespace std::chrono_literals;

constexpr auto kStopWait = 800ms;
// A host counts as a client for this long after its latest request began.
constexpr auto kClientWindow = 60s;
constexpr size_t kConfigLimit = 65536;
constexpr std::string_view kEnabledKey = "lanServer.enabled";

std::string homeFolder() {
  auto h = base::files::HomeDir();
  return h ? h->string() : std::string();
}

app::LANServerConfig defaultConfig() {
  app::LANServerConfig c;
  c.Listen = "0.0.0.0:8443";
  return c;
}

// The status changes of the page's record.
void toStopped(app::LANServerStatus& s) {
  // Only the values of a live server are reset; the track count and the index state stay as last
  // seen.
  s.State = "stopped";
  s.Error.clear();
  s.ListenAddr.clear();
  s.Clients = 0;
  s.Streams = 0;
}
void toError(app::LANServerStatus& s, const std::string& code) {
  s.State = "error";
  s.Error = code;
  s.ListenAddr.clear();
  s.Clients = 0;
  s.Streams = 0;
}

}  // namespace

// ---- free helpers ----

std::string expandUserPath(const std::string& path, const std::string& home) {
  // Only a leading "~/" is expanded: with the home /home/u, "~/m" becomes /home/u/m, while "~"
  // alone or "~name/m" is returned as it is.
  if (!path.starts_with("~/")) return path;
  // The slash is cut off with the tilde, because joining an absolute path would replace the home
  // folder instead of adding to it.
  return (fs::path(home) / path.substr(2)).string();
}

// Returns the id only if the file holds exactly that: "sv_" and 22 letters, digits, hyphens or
// underscores, with one line end allowed. A missing, oversized or malformed file gives an empty
// string.
std::string readServerID(const std::string& folder) {
  auto r = readSmallFile(fs::path(folder) / "server-id", 256);
  if (!r) return "";
  std::string s = std::move(*r);
  if (s.ends_with('\n')) s.pop_back();
  if (s.size() != 25 || !s.starts_with("sv_")) return "";
  for (size_t i = 3; i < s.size(); ++i) {
    char ch = s[i];
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return "";
  }
  return s;
}

// ---- traffic counter ----

void lanTraffic::begin(std::string_view host, bool stream) {
  base::WallTime now = now_.Now();
  std::scoped_lock lock(mu_);
  // A known host only has its time renewed; the key string is built just for a new one.
  if (auto it = seen_.find(host); it != seen_.end()) {
    it->second = now;
  } else {
    seen_.emplace(std::string(host), now);
  }
  if (stream) ++streams_;
}

void lanTraffic::end() {
  std::scoped_lock lock(mu_);
  --streams_;
}

std::pair<int, int> lanTraffic::counts() {
  base::WallTime cut = now_.Now() - kClientWindow;
  std::scoped_lock lock(mu_);
  // Hosts leave the map only here, so the counter relies on being asked regularly, as tick does. A
  // host seen exactly 60 seconds ago still counts.
  std::erase_if(seen_, [cut](const auto& e) { return e.second < cut; });
  return {static_cast<int>(seen_.size()), streams_};
}

hs::Handler lanTraffic::middleware(hs::Handler next, std::shared_ptr<lanTraffic> keep) {
  // The handler uses `this`, so it also owns a share of the counter and can outlive the run that
  // made it.
  return [this, keep = std::move(keep), next = std::move(next)](hs::ResponseWriter& w,
                                                                hs::Request& r) -> hs::Task<void> {
    // The port is left out of the count, so several connections from one address make one client.
    // An address that cannot be split counts whole.
    std::string_view host = r.RemoteAddr;
    if (auto hp = base::netaddr::SplitHostPort(r.RemoteAddr)) host = hp->host;
    const bool stream = r.Path.ends_with("/audio") || r.Path.ends_with("/stream");
    begin(host, stream);
    // However the handler ends (an error, an exception, the client gone and
    // the coroutine dropped), a stream stops counting.
    struct done {
      lanTraffic* t;
      bool on;
      ~done() {
        if (on) t->end();
      }
    } guard{this, stream};
    co_await next(w, r);
  };
}

hs::Middleware trafficMiddleware(std::shared_ptr<lanTraffic> t) {
  return [t](hs::Handler next) -> hs::Handler { return t->middleware(std::move(next), t); };
}

// ---- the mode ----

lanServerMode::run::~run() {
  cancel();  // a default one does nothing
  // Empty when the server could not be made, since startLocked creates the run first.
  if (srv) {
    auto [ctx, stop] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), kStopWait);
    base::Ignore(srv->Shutdown(ctx));
    stop();
  }
  // The serving tasks use the server through a plain pointer, so they must end before the members
  // are destroyed.
  base::Ignore(serving.Wait());
}

lanServerMode::lanServerMode(LANController& ctl, LANServerOptions opts)
    : c(ctl), o(std::move(opts)), home(homeFolder()) {
  // Two copies are kept: cfg is what the page shows and may come from a draft, valid is what
  // startLocked uses.
  cfg = defaultConfig();
  valid = defaultConfig();
  status.State = "stopped";
}

base::Clock& lanServerMode::clock() const { return o.Clock ? *o.Clock : base::SystemClock(); }

base::log::Logger lanServerMode::log() const { return o.Log ? *o.Log : base::log::Logger(); }

std::string lanServerMode::certPath() const { return (fs::path(o.Dir) / "tls" / "server.crt"); }

std::string lanServerMode::draftPath() const {
  return (fs::path(o.Dir) / "sonavel-server-draft.toml");
}

// Gathers everything without holding mu and then stores it in one go, so snapshot never sees half
// of it.
void lanServerMode::load() {
  bool on = false;
  {
    std::scoped_lock lock(c.mu_);
    on = c.storedLocked(std::string(kEnabledKey)) == "true";
  }
  app::LANServerConfig conf = defaultConfig();
  std::string code;
  auto text = readSmallFile(fs::path(o.Dir) / "sonavel-server.toml", kConfigLimit);
  // A missing file is the normal first start and leaves the defaults without an error. Any other
  // read failure is reported and shown as "config", as is a file that does not parse.
  if (!text) {
    if (!base::Is(text.error(), base::files::ErrNotExist)) {
      diag::Emit(diag::Fault({.Code = "invalidInput",
                              .Component = "lan.server.config",
                              .Err = base::Error::New("unsafe-config-file")}));
      code = "config";
    }
  } else if (auto parsed = lanserver::config::Parse(*text)) {
    conf = configToApp(*parsed);
  } else {
    code = "config";
  }
  // The page goes on with an unfinished set-up where the user left it; the
  // server still starts from the file alone.
  app::LANServerConfig shown = conf;
  if (auto draft = readSmallFile(draftPath(), kConfigLimit)) {
    if (auto parsed = lanserver::config::ParseDraft(*draft)) shown = configToApp(*parsed);
  }
  // The secret store is asked only if the server is going to be used.
  bool tok = on && o.Available ? readTokenOn() : false;
  {
    std::scoped_lock lock(mu);
    cfg = shown;
    valid = conf;
    saveErr = code;
    enabled = on && o.Available;
    tokenOn = tok;
  }
  // Must come after valid is stored, because the certificate path is read from there.
  refreshFingerprint();
  c.publish();
}

bool lanServerMode::isEnabled() {
  std::scoped_lock lock(mu);
  return enabled;
}

// A failing store reads as no token here. tokenState keeps the two apart, which
// SetLANServerEnabled needs before it makes a first token.
bool lanServerMode::readTokenOn() {
  if (!o.Secrets) return false;
  auto v = o.Secrets->Get(kLANServerService, "access-token");
  return v && !v->Empty();
}

base::Result<bool> lanServerMode::tokenState() {
  if (!o.Secrets) return false;
  auto v = o.Secrets->Get(kLANServerService, "access-token");
  if (!v) {
    if (base::Is(v.error(), platform::secrets::ErrNotFound)) return false;
    return v.error();
  }
  return !v->Empty();
}

void lanServerMode::refreshFingerprint() {
  std::string cert;
  {
    std::scoped_lock lock(mu);
    cert = valid.TLSCert;
  }
  std::string path = expandUserPath(cert.empty() ? certPath() : cert, o.Env.Home);
  std::string got;
  if (auto pem = base::files::ReadFile(path, 1 << 20)) {
    if (auto f = lanserver::tlscert::Fingerprint(*pem)) got = *f;
  }
  std::scoped_lock lock(mu);
  // While a server runs, fp holds the fingerprint that the server itself reported, and the file
  // must not replace it.
  if (!running) fp = got;
  self = cert.empty();
}

app::LANServerSettings lanServerMode::snapshot() {
  std::scoped_lock lock(mu);
  return {.Enabled = enabled,
          .Available = o.Available,
          .Config = cfg,
          .TokenOn = tokenOn,
          .Fingerprint = fp,
          .SelfSigned = self,
          .Status = status,
          .SaveError = saveErr,
          .MPDConfFound = mpdFound,
          .HomeDir = home};
}

// The change runs with mu held, so it must not call anything that locks mu. Publishing waits until
// the lock is gone.
void lanServerMode::setStatus(const std::function<void(app::LANServerStatus&)>& change) {
  {
    std::scoped_lock lock(mu);
    change(status);
  }
  c.publish();
}

void lanServerMode::setSaveErr(const std::string& code) {
  std::scoped_lock lock(mu);
  saveErr = code;
}

// Builds a complete run and installs it as the last step; each failure sets an error word and
// returns before that. The caller holds op and has stopped any earlier run.
void lanServerMode::startLocked() {
  auto fail = [this](const std::string& code) {
    setStatus([&](app::LANServerStatus& s) { toError(s, code); });
  };
  setStatus([](app::LANServerStatus& s) {
    s.State = "starting";
    s.Error.clear();
  });
  app::LANServerConfig copy;
  {
    std::scoped_lock lock(mu);
    copy = valid;
    // Results of the previous run are forgotten, so that tick takes the first build of this one as
    // new.
    indexCode.clear();
    buildAt = {};
  }
  // The settings are written out and parsed again, so they pass the same parser as the file before
  // they are resolved.
  auto text = lanserver::config::Encode(appToConfig(copy), "");
  if (!text) return fail("config");
  auto parsed = lanserver::config::Parse(*text);
  if (!parsed) return fail("config");
  auto resolved = parsed->Resolve(o.Env);
  if (!resolved) return fail("config");

  pair generated;
  if (resolved->TLSCert.empty()) {
    generated = selfSigned(false);
    if (!generated.code.empty()) return fail(generated.code);
  }
  // The key is wiped when `generated` goes, on every path.

  if (!o.Secrets) return fail("secret-store");
  base::Secret token;
  bool tok = false;
  if (auto v = o.Secrets->Get(kLANServerService, "access-token")) {
    token = std::move(*v);
    tok = !token.Empty();
  } else if (!base::Is(v.error(), platform::secrets::ErrNotFound)) {
    // Only a missing token means that none is set. With a store that cannot be read, going on
    // would open the server without a token although one may exist.
    return fail("secret-store");
  }
  {
    std::scoped_lock lock(mu);
    tokenOn = tok;
  }
  if (!base::files::MkdirAll(o.Dir, 0700)) return fail("start");

  auto r = std::make_shared<run>();
  r->traffic = std::make_shared<lanTraffic>(clock());
  lsrv::ServerOptions so;
  so.Config = *resolved;
  so.IndexDir = (fs::path(o.Dir) / "index").string();
  so.Version = o.Version;
  so.Log = log();
  so.MDNSTune = o.MDNSTune;
  // Used only to choose the error word if the server cannot be made: "tls" when a certificate was
  // involved, otherwise "start".
  const bool certInUse = !generated.certPEM.empty() || !resolved->TLSCert.empty();
  if (!generated.certPEM.empty()) {
    so.CertPEM = generated.certPEM;
    so.KeyPEM = generated.keyPEM;
  }
  if (tok) so.Token = token;
  so.Middleware = {trafficMiddleware(r->traffic)};
  // The mode owns the run, which owns the server and this callback. A strong pointer here would
  // close the circle and keep them all alive.
  std::weak_ptr<lanServerMode> weak = weak_from_this();
  // Changes the status without publishing. The next tick finds RebuildSeq different from seenSeq
  // and publishes then.
  so.Indexer.OnBuilt = [weak](const base::Context&) {
    auto m = weak.lock();
    if (!m) return;
    std::scoped_lock lock(m->mu);
    ++m->status.RebuildSeq;
    m->indexCode.clear();
    if (m->status.Error == "index") m->status.Error.clear();
    m->status.IndexError.clear();
  };
  auto made = lsrv::Server::New(std::move(so));
  so.KeyPEM.Wipe();
  token.Wipe();
  if (!made) {
    if (base::Is(made.error(), lanserver::paths::ErrTooWide)) return fail("wide-folder");
    return fail(certInUse ? "tls" : "start");
  }
  r->srv = std::move(*made);

  // The ports are opened before the server starts, so one already in use is reported as "listen"
  // and no run is installed. A configured plain port has to open as well.
  auto main = hs::Listener::Listen(resolved->Listen);
  std::optional<hs::Listener> plain;
  bool listenOK = main.has_value();
  if (listenOK && !resolved->ListenHTTP.empty()) {
    auto p = hs::Listener::Listen(resolved->ListenHTTP);
    if (p) {
      plain.emplace(std::move(*p));
    } else {
      listenOK = false;
    }
  }
  if (!listenOK) {
    // Close what was opened before the server is shut down.
    if (main) {
      hs::Listener closing = std::move(*main);
    }
    plain.reset();
    auto [sctx, scancel] =
        base::WithTimeout(base::Context::Background(), base::SystemClock(), kStopWait);
    base::Ignore(r->srv->Shutdown(sctx));
    scancel();
    return fail("listen");
  }
  std::string addr;
  if (auto a = main->Addr()) addr = a->String();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r->cancel = cancel;
  r->srv->Start(ctx);
  auto serve = [&r](hs::Listener l, bool tls) {
    // The task's lambda is const, so a listener captured by value could not be moved out of it;
    // through the shared holder it can.
    auto held = std::make_shared<hs::Listener>(std::move(l));
    lsrv::Server* srv = r->srv.get();
    r->serving.Start("lan-server-serve", [srv, held, tls] {
      base::Result<void> res = tls ? srv->ServeTLS(std::move(*held)) : srv->Serve(std::move(*held));
      base::Ignore(res);
    });
  };
  serve(std::move(*main), true);
  if (plain) serve(std::move(*plain), false);
  const bool limits = resolved->ClientLimits.has_value();
  {
    std::scoped_lock lock(mu);
    // Installing the run and waking the status task happen under the same lock that the task
    // checks its condition with, so the wake-up cannot be missed.
    running = r;
    fp = r->srv->Fingerprint();
    runStarted.NotifyAll();
  }
  setStatus([&](app::LANServerStatus& s) {
    s.State = "running";
    s.ListenAddr = addr;
    s.Limits = limits;
    s.Error.clear();
    // A tick may run between the installation above and this point. It records a failed build but
    // shows it only in the "running" state, so the failure is picked up here.
    if (!indexCode.empty()) {
      s.Error = "index";
      s.IndexError = indexCode;
    }
  });
}

void lanServerMode::stopLocked(std::chrono::nanoseconds timeout) {
  std::shared_ptr<run> r;
  {
    std::scoped_lock lock(mu);
    // Taken out first, so that later ticks find nothing to read. A tick already under way holds
    // its own share of the run.
    r = std::exchange(running, nullptr);
  }
  if (!r) return;
  r->cancel();
  auto [sctx, scancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), timeout);
  base::Ignore(r->srv->Shutdown(sctx));
  scancel();
  // Waits without a limit for the serving tasks; cancelling and shutting down beforehand is what
  // makes them return.
  base::Ignore(r->serving.Wait());
  setStatus(toStopped);
}

void lanServerMode::stop(std::chrono::nanoseconds timeout) {
  std::scoped_lock lock(op);
  stopLocked(timeout);
}

void lanServerMode::restartLocked() {
  stopLocked(kStopWait);
  if (isEnabled()) startLocked();
}

void lanServerMode::tick() {
  std::shared_ptr<run> r;
  {
    std::scoped_lock lock(mu);
    r = running;
  }
  if (!r) return;
  lanserver::index::Info info = r->srv->IndexInfo();
  auto [clients, streams] = r->traffic->counts();
  lsrv::BuildResult b = r->srv->LastBuild();
  bool changed = false;
  {
    std::scoped_lock lock(mu);
    app::LANServerStatus& s = status;
    // The time of a build marks it as new, so each is handled once. Only failed ones raise the
    // number here, as OnBuilt already does so for the others.
    if (b.time != buildAt) {
      buildAt = b.time;
      if (!b.code.empty()) ++s.RebuildSeq;
    }
    indexCode = b.code;
    bool lastOK = info.State == "ready" && b.code.empty();
    if (!b.code.empty()) {
      if (s.State == "running") {
        s.Error = "index";
        s.IndexError = b.code;
      }
    } else {
      // Clears only the error that this method sets itself; another word stays.
      if (s.Error == "index") s.Error.clear();
      s.IndexError.clear();
    }
    const int tracks = static_cast<int>(info.TrackCount);
    // Compared before the new values are stored. seenSeq and shownIndex remember what was last
    // noticed here, because OnBuilt and startLocked also write to the status directly.
    changed = tracks != s.TrackCount || info.State != s.IndexState || clients != s.Clients ||
              streams != s.Streams || lastOK != s.LastRebuildOK || s.RebuildSeq != seenSeq ||
              s.IndexError != shownIndex;
    seenSeq = s.RebuildSeq;
    shownIndex = s.IndexError;
    s.TrackCount = tracks;
    s.IndexState = info.State;
    s.Clients = clients;
    s.Streams = streams;
    s.LastRebuildOK = lastOK;
  }
  if (changed) c.publish();
}

std::vector<lanclient::InterfaceAddr> lanServerMode::interfaceAddrs() {
  if (o.IfaceAddrs) return o.IfaceAddrs();
  std::vector<lanclient::InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is checked before the family
    // is read.
    if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.push_back({.ip = base::netaddr::Addr::From4(b)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.push_back({.ip = base::netaddr::Addr::From16(b)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

// ---- the controller's side ----

void LANController::publish() {
  std::scoped_lock lock(mu_);
  publishLocked();
}

base::Result<std::shared_ptr<lanServerMode>> LANController::serverMode() {
  std::scoped_lock lock(mu_);
  if (!srvMode_ || !srvMode_->o.Available) return app::ErrLANServerUnavailable;
  return srvMode_;
}

std::function<void()> LANController::StartServerMode(LANServerOptions opts) {
  auto m = std::make_shared<lanServerMode>(*this, std::move(opts));
  {
    std::scoped_lock lock(mu_);
    // Registered before load runs, so the snapshot function is in place when load publishes.
    srvMode_ = m;
    std::weak_ptr<lanServerMode> weak = m;
    serverSnap_ = [weak] {
      auto s = weak.lock();
      return s ? s->snapshot() : app::LANServerSettings{};
    };
  }
  m->load();
  {
    // Held through the first start, so a command that arrives meanwhile waits for it to finish.
    std::scoped_lock lock(m->op);
    if (m->isEnabled() && m->o.Available) m->startLocked();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  // The task keeps the controller alive until it ends (at the stop).
  base::StartTask("lan-server-status", [m, ctx, done, keep = self_.lock()] {
    for (;;) {
      // A supplied queue drives the ticks instead of the clock; when its Pop fails, the task ends.
      if (m->o.Ticks) {
        if (!m->o.Ticks->Pop(ctx)) break;
      } else {
        // A tick reads only a running server: while server mode is off (or
        // its server failed) the task sleeps until one starts, not a second.
        {
          std::unique_lock lock(m->mu);
          if (!m->runStarted.Wait(ctx, lock, [&] { return m->running != nullptr; })) break;
        }
        if (!base::Sleep(ctx, m->clock(), 1s)) break;
      }
      m->tick();
    }
    done->set_value();
  });
  return [m, cancel, finished] {
    cancel();
    // The status task has to end before the server is stopped, so no tick runs during or after the
    // stop.
    finished.wait();
    m->stop(kStopWait);
  };
}

base::Result<void> LANController::SetLANServerEnabled(bool on) {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  bool first = false;
  {
    std::scoped_lock lock(mu_);
    // First means that the switch was never stored, either way. Someone who turned the server off
    // and runs it without a token is not given one when turning it on again.
    first = !stored_.contains(std::string(kEnabledKey));
  }
  if (on && first) {
    // Switched on for the first time without a token, the server would
    // serve the library to anyone on every network joined: make one first.
    auto has = m->tokenState();
    if (!has) {
      m->setSaveErr("secret-store");
      publish();
      return app::ErrSecretStoreUnavailable;
    }
    if (!*has) SONAVEL_RETURN_IF_ERROR(m->rotateServerToken());
  }
  {
    std::scoped_lock lock(mu_);
    // Saved before the running state changes, so a failed save leaves the server as it was.
    SONAVEL_RETURN_IF_ERROR(save(std::string(kEnabledKey), on ? "true" : "false"));
  }
  {
    std::scoped_lock lock(m->mu);
    m->enabled = on;
  }
  // Stops even when the server is to be on, so enabling a running server restarts it with the
  // current settings.
  m->stopLocked(kStopWait);
  if (on) m->startLocked();
  publish();
  return base::Ok();
}

base::Result<void> LANController::RebuildLANIndex() {
  SONAVEL_ASSIGN_OR_RETURN(auto m, serverMode());
  std::scoped_lock opLock(m->op);
  // The rebuild is done by a restart; for a server that is switched off nothing happens and the
  // call still succeeds.
  if (m->isEnabled()) m->restartLocked();
  return base::Ok();
}

}  // namespace sonavel::shell
