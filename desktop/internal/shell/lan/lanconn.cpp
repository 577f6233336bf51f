// The connection loop: which server to use, probing it, adopting it as the
// App's LAN library, and the waits between runs.
#include <algorithm>
#include <future>

#include "base/clock.h"
#include "base/crypto/hash.h"
#include "diag/task.h"
#include "metadata/text/text.h"
#include "shell/lan/lanconn.h"
#include "shell/lan/lanlibrary.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
// A background task repeats run() and then sleeps until the delay ends or trigger() wakes it. Each
// run takes one copy of the settings, probes through discovery or straight at a remembered
// address, and hands the outcome to finish(), which lists candidates, keeps the old server, adopts
// one or reports an error. Probe results travel by address in the `probing` map, so finish() can
// use them without a second request. What the user sees is written to the controller's `client_`
// under `mu_` and sent out by publishLocked().
constexpr auto kIdleWait = 120s;
constexpr auto kChannelsTimeout = 5s;

std::string sourceWord(lanclient::Source s) {
  switch (s) {
    case lanclient::Source::kSettings:
      return "settings";
    case lanclient::Source::kPolicy:
      return "policy";
    case lanclient::Source::kDNS:
      return "dns";
    case lanclient::Source::kMDNS:
      return "mdns";
    default:
      return "";
  }
}

// A good probe can still give "updating", when the server answers while its index is being
// rebuilt. Errors other than a refused login or a fingerprint mismatch all become "unavailable".
app::LANServerState stateWord(const probeResult& r) {
  if (!r.err) return r.info.indexState == "rebuilding" ? "updating" : "ok";
  if (base::Is(r.err, lanclient::ErrUnauthorized)) return "unauthorized";
  if (base::Is(r.err, lanclient::ErrFingerprintMismatch)) return "certificate";
  return "unavailable";
}

base::Result<void> asResult(const probeResult& r) {
  if (r.err) return r.err;
  return base::Ok();
}

}  // namespace

// Doubling stops once `d` reaches 60 s, so a large count can't overflow the value. 0 failures give
// 2 s, 3 give 16 s, 4 give 32 s, and 5 reach 64 s, which is cut to 60 s.
std::chrono::nanoseconds lanBackoff(int failures) {
  std::chrono::nanoseconds d = 2s;
  for (int i = 0; i < failures && d < 60s; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, 60s);
}

// ---- starting and waking ----

std::function<void()> LANController::StartConnection(const base::Context& ctx, LANConnOptions opt) {
  auto cn = std::make_shared<lanConn>(this, std::move(opt));
  {
    std::scoped_lock lock(mu_);
    // A second call gets a stop function that does nothing; only the first caller can end the
    // loop.
    if (conn_) return [] {};
    conn_ = cn;
    std::weak_ptr<lanConn> weak = cn;
    onInput_ = [weak] {
      if (auto s = weak.lock()) s->trigger();
    };
    onReset_ = [weak] {
      if (auto s = weak.lock()) s->resetSession();
    };
  }
  auto made = base::WithCancel(ctx);
  base::Context lctx = made.first;
  base::CancelFunc cancel = made.second;
  {
    // The context must be stored before the task starts, because loop() copies it once and checks
    // that copy to know when to end.
    std::scoped_lock lock(cn->mu);
    cn->ctx = lctx;
    cn->cancel = cancel;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  // The loop uses the controller until it ends.
  diag::StartTask("lan-conn", [cn, done, keep = self_.lock()] {
    cn->loop();
    done->set_value();
  });
  // Blocks until loop() has returned, so it must not be called from the loop's own task. The
  // shared future allows more than one call.
  return [cancel, finished] {
    cancel();
    finished.wait();
  };
}

base::Context lanConn::loopContext() {
  std::scoped_lock lock(mu);
  return ctx;
}

// `dirty` is set before the signal so that the woken loop finds it and clears its failure count. A
// push into the full queue can be ignored, since the signal already there leads to a new run.
void lanConn::trigger() {
  dirty = true;
  base::Ignore(wake.TryPush(true));
}

// Only marks the state: the next run() sees `forget` and drops the server through setNoServer().
// It doesn't wake the loop itself.
void lanConn::resetSession() {
  std::scoped_lock lock(mu);
  sticky = {};
  implicit = false;
  forget = true;
}

bool lanConn::hasTarget() {
  std::scoped_lock lock(mu);
  return hasLib;
}

// The wait depends on the run: the poll interval after a good one, a back-off while a failing
// server is still adopted, and 120 s when there is none to retry. The count is raised after the
// back-off is worked out, so the first failure waits 2 s.
void lanConn::loop() {
  base::Context lctx = loopContext();
  dirty = false;
  int failures = 0;
  while (!lctx.Done()) {
    bool good = run(false);
    std::chrono::nanoseconds delay;
    if (good) {
      delay = opt.Poll;
      failures = 0;
    } else if (hasTarget()) {
      delay = lanBackoff(failures);
      ++failures;
    } else {
      failures = 0;
      delay = kIdleWait;
    }
    if (!wait(delay)) return;
    // A trigger during the run or the wait starts the back-off again at 2 s.
    if (dirty.exchange(false)) failures = 0;
  }
}

bool lanConn::wait(std::chrono::nanoseconds d) {
  base::Context lctx = loopContext();
  if (opt.Sleep) return opt.Sleep(lctx, d, wake);
  auto [tctx, cancel] = base::WithTimeout(lctx, base::SystemClock(), d);
  auto r = wake.Pop(tctx);
  cancel();
  if (r) return true;
  // Pop also fails when the time is up, so the loop's own context, not the timed one, decides
  // whether to go on.
  return !lctx.Done();
}

// ---- one run ----

void lanConn::record(const std::string& address, const probeResult& r) {
  std::scoped_lock lock(mu);
  probing[address] = r;
}

bool lanConn::run(bool explicitRun) {
  lanInputs in = c->inputs();
  lanSticky st;
  bool impl = false, fg = false;
  {
    std::scoped_lock lock(mu);
    st = sticky;
    impl = implicit;
    fg = forget;
    // Read and cleared under one lock, so each reset is acted on once and one that arrives later
    // is kept for the next run.
    forget = false;
  }
  if (fg) setNoServer();
  // A background run with nothing configured or remembered contacts nobody. It still clears the
  // rows and the source, so a server that was removed also leaves the view.
  if (!explicitRun && !impl && st.address.empty() && !c->configured()) {
    setNoServer();
    std::scoped_lock lock(c->mu_);
    c->client_.candidates.clear();
    c->client_.source.clear();
    c->publishLocked();
    return false;
  }
  {
    std::scoped_lock lock(mu);
    // finish() takes whatever it finds here for this run's result, so the entries of the last run
    // must go.
    probing.clear();
  }
  base::Context lctx = loopContext();
  // A remembered address is used directly only if neither the user nor the policy gives one and
  // the run isn't explicit.
  if (!in.address.empty() || st.address.empty() || explicitRun) {
    // `impl` means that an earlier run found its server by DNS with no SRV name in the settings or
    // policy. Such a run needs the system's search domains again to find the same server.
    bool search = explicitRun || impl;
    lanclient::DiscoverConfig dc;
    dc.Address = in.userServer;
    dc.Policy = in.policy;
    dc.AllowHTTP = in.allowHTTP;
    dc.MDNSBrowse = in.mdns;
    dc.SRVName = in.srvName;
    dc.Offline = in.offline;
    dc.Resolver = opt.Resolver;
    dc.Browser = opt.Browser;
    if (search) {
      dc.SearchDomains =
          opt.SearchDomains ? opt.SearchDomains : [] { return lanclient::SystemSearchDomains(); };
    } else {
      dc.SearchDomains = [] { return std::vector<std::string>(); };
    }
    auto self = shared_from_this();
    // The three probes differ only in their mDNS and SRV flags. Discovery gets just the error
    // back, so each one records the full result for finish(), which also needs the server info and
    // the fingerprint.
    dc.Probe = [self, in](const base::Context& pctx, std::string_view a) {
      std::string addr(a);
      probeResult r = self->guardedFetch(pctx, addr, false, false,
                                         self->probeConfig(in, addr, false, false, false));
      self->record(addr, r);
      return asResult(r);
    };
    dc.ProbeSRV = [self, in](const base::Context& pctx, std::string_view a) {
      std::string addr(a);
      probeResult r = self->guardedFetch(pctx, addr, false, false,
                                         self->probeConfig(in, addr, false, false, true));
      self->record(addr, r);
      return asResult(r);
    };
    dc.ProbeMDNS = [self, in](const base::Context& pctx, std::string_view a) {
      std::string addr(a);
      probeResult r = self->guardedFetch(pctx, addr, true, false,
                                         self->probeConfig(in, addr, true, false, false));
      self->record(addr, r);
      return asResult(r);
    };
    lanclient::Discovery d = lanclient::Discover(lctx, std::move(dc));
    return finish(d.Source, d.Address, d.Candidates, d.Err, explicitRun, false, in);
  }
  bool mdns = st.src == lanclient::Source::kMDNS;
  bool srv = st.src == lanclient::Source::kDNS;
  lanclient::Config cfg = probeConfig(in, st.address, mdns, st.picked, srv);
  probeResult r = mdns ? guardedFetch(lctx, st.address, true, st.picked, cfg)
                       : fetch(lctx, st.address, false, false, cfg);
  // Recorded before finish(), which would otherwise probe the address a second time.
  record(st.address, r);
  return finish(st.src, st.address, {}, {}, explicitRun, st.picked, in);
}

bool lanConn::finish(lanclient::Source origin, const std::string& address,
                     const std::vector<lanclient::Candidate>& candidates,
                     const base::Error& discErr, bool explicitRun, bool picked,
                     const lanInputs& in) {
  base::Context lctx = loopContext();
  // Once the loop is cancelled the result is dropped, so stopping doesn't show a server as failed.
  if (lctx.Done()) return false;
  std::optional<probeResult> found;
  {
    std::scoped_lock lock(mu);
    if (auto it = probing.find(address); it != probing.end()) found = it->second;
  }
  // Servers are listed for the user to pick when discovery offers two or more without choosing, or
  // when an unpicked mDNS server has no pin set or uses plain HTTP. So a single announced HTTP
  // server is listed even with a pin, while an https one with a pin goes on to be adopted.
  bool listing = (candidates.size() >= 2 && address.empty()) ||
                 (origin == lanclient::Source::kMDNS && !candidates.empty() && !picked &&
                  (in.pin.empty() || address.starts_with("http://")));
  if (listing) {
    setNoServer();
    std::scoped_lock lock(c->mu_);
    c->client_.candidates.clear();
    for (const lanclient::Candidate& cd : candidates) {
      c->client_.candidates.push_back({metadata::text::Clean(cd.Name), cd.Address});
    }
    c->client_.source.clear();
    c->publishLocked();
    return false;
  }
  // A background run that finds nothing keeps the known server as unavailable, so a short outage
  // doesn't take the library away. With a certificate fault this is skipped, so that the
  // fingerprint is reported below.
  if (address.empty() && !explicitRun && !certFault()) {
    if (keepAway(in, discErr)) return false;
  }
  if (!address.empty()) {
    if (!found) {
      bool mdns = origin == lanclient::Source::kMDNS;
      lanclient::Config cfg =
          probeConfig(in, address, mdns, picked, origin == lanclient::Source::kDNS);
      found = mdns ? guardedFetch(lctx, address, true, picked, cfg)
                   : fetch(lctx, address, false, false, cfg);
      record(address, *found);
    }
    const probeResult& r = *found;
    if (r.err && base::Is(r.err, ErrMDNSHostNotPrivate)) {
      setNoServer();
      return false;
    }
    // Must come before loadChannels(), which uses the client set here. It's called for failed
    // probes too, so that their state and test result are shown.
    useClient(origin, address, picked, in, r);
    bool ok = !r.err;
    std::vector<app::LANChannel> rows;
    if (ok) {
      bool loaded = false;
      std::vector<lanclient::Channel> chans = loadChannels(loaded);
      // Only a completed load reaches the browse state; an empty list from the server counts as
      // loaded.
      if (loaded) {
        for (const lanclient::Channel& ch : chans) rows.push_back({ch.id, ch.name, ch.mode});
        if (c->cfg_.Browse) c->cfg_.Browse->SetChannels(std::move(chans));
      }
    }
    {
      std::scoped_lock lock(c->mu_);
      c->client_.channels = std::move(rows);
      c->publishLocked();
    }
    // Only a good run is remembered. A server found by DNS is looked up again each time, so
    // `sticky` is cleared and `implicit` notes whether no SRV name was given. A server found by
    // mDNS keeps its address, and later runs can go to it without browsing.
    if (ok) {
      std::scoped_lock lock(mu);
      if (origin == lanclient::Source::kDNS) {
        sticky = {};
        implicit = in.srvName.empty() && in.policy.DNSSRVName.empty();
      } else if (origin == lanclient::Source::kMDNS) {
        sticky = {address, lanclient::Source::kMDNS, picked};
      }
    }
    return ok;
  }
  setNoServer();
  app::LANConnectionTest t;
  // A fingerprint waiting for an answer is reported ahead of a pin mismatch. A rejected address
  // replaces either one, while a general failure only fills an error that is still empty.
  auto [pendAddr, pendFp] = pendingProbe();
  if (!pendFp.empty()) {
    t.Encrypted = true;
    t.Fingerprint = pendFp;
    t.Error = "certificate";
  } else if (auto mm = mismatchProbe()) {
    t.Encrypted = true;
    t.Fingerprint = *mm;
    t.Error = "pin-mismatch";
  }
  if (base::Is(discErr, lanclient::ErrPlainHTTP)) {
    t.Error = "http-not-allowed";
  } else if (base::Is(discErr, lanclient::ErrInvalidAddress)) {
    t.Error = "invalid-address";
  } else if (t.Error.empty() && discErr) {
    // Finding no server is an error only when the user asked for the search; a background run
    // stays silent about it.
    if (!base::Is(discErr, lanclient::ErrNoServer)) {
      t.Error = "unreachable";
    } else if (explicitRun) {
      t.Error = "no-server";
    }
  }
  std::scoped_lock lock(c->mu_);
  c->client_.candidates.clear();
  c->client_.source.clear();
  c->client_.pending = pendFp;
  c->client_.pendingAddr = pendFp.empty() ? std::string() : pendAddr;
  if (!t.Error.empty()) c->client_.test = nextTest(t);
  c->publishLocked();
  return false;
}

void lanConn::useClient(lanclient::Source origin, const std::string& address, bool picked,
                        const lanInputs& in, const probeResult& r) {
  bool fromMDNS = origin == lanclient::Source::kMDNS;
  bool fromSRV = origin == lanclient::Source::kDNS;
  // A change in any of these values calls for a new client. The token goes in as a digest, so the
  // key doesn't hold its text.
  lanClientKey k{address,  in.allowHTTP, in.pin, base::crypto::Sha256Hex(in.token.Reveal()),
                 fromMDNS, picked,       fromSRV};
  app::LANServerState word = stateWord(r);
  std::shared_ptr<lanclient::Client> replaced, cl;
  bool fresh = false;
  {
    std::unique_lock lock(mu);
    if (!hasLib || !(k == key)) {
      lanclient::Config cfg = probeConfig(in, address, fromMDNS, picked, fromSRV);
      cfg.Timeout = std::chrono::nanoseconds(0);
      auto made = lanclient::Client::New(cfg);
      if (!made) {
        // setNoServer() locks `mu` itself, so calling it with the lock held would deadlock.
        lock.unlock();
        setNoServer();
        return;
      }
      replaced = client;
      client = *made;
      key = k;
      hasLib = true;
      fresh = true;
    }
    lastAddr = address;
    state = word;
    cl = client;
  }
  c->setDiscovered(address, fromSRV);
  if (c->cfg_.Browse) c->cfg_.Browse->Update(cl, address, !r.err, word, r.info);
  // Done after the browse state has been given the new client and with `mu` released.
  if (replaced) replaced->CloseIdle();
  if (c->cfg_.App) {
    // A poll that finds the same key changes only the state word, so the App's library isn't
    // swapped on each run.
    if (fresh) c->cfg_.App->SetLANLibrary(NewLANLibrary(cl));
    c->cfg_.App->SetLANServerState(word);
  }
  std::scoped_lock lock(c->mu_);
  app::LANConnectionTest t = nextTest(resultToTestPin(address, r, c->effPinLocked()));
  c->client_.test = t;
  c->client_.source = sourceWord(origin);
  // Cleared first and set again only if this probe's test says "certificate", so an outdated
  // fingerprint doesn't stay on offer.
  c->client_.pending.clear();
  c->client_.pendingAddr.clear();
  if (!r.err) c->checkImportLocked(address, r.info.serverId);
  if (t.Error == "certificate") {
    c->client_.pending = t.Fingerprint;
    c->client_.pendingAddr = address;
  }
  // After an mDNS server is adopted the list stays, so another candidate can still be picked.
  if (!fromMDNS) c->client_.candidates.clear();
  c->publishLocked();
}

// `loaded` tells an empty list from a failed request, as both return no rows. The client is copied
// under the lock and used outside it, so a request of up to 5 s doesn't hold `mu`, and the copy
// stays valid if setNoServer() runs meanwhile.
std::vector<lanclient::Channel> lanConn::loadChannels(bool& loaded) {
  loaded = false;
  std::shared_ptr<lanclient::Client> cl;
  {
    std::scoped_lock lock(mu);
    cl = client;
  }
  if (!cl) return {};
  auto [tctx, cancel] = base::WithTimeout(loopContext(), base::SystemClock(), kChannelsTimeout);
  auto chans = cl->Channels(tctx);
  cancel();
  if (!chans) return {};
  loaded = true;
  std::vector<lanclient::Channel> out;
  out.reserve(chans->size());
  for (lanclient::Channel& ch : *chans) out.push_back(cleanLANChannel(std::move(ch)));
  return out;
}

// Returns true once it has marked the adopted server unavailable, and finish() then changes
// nothing more. A configured address, or an error about the address itself, returns false so that
// it gets reported.
bool lanConn::keepAway(const lanInputs& in, const base::Error& discErr) {
  if (!in.address.empty()) return false;
  if (base::Is(discErr, lanclient::ErrPlainHTTP) ||
      base::Is(discErr, lanclient::ErrInvalidAddress)) {
    return false;
  }
  std::shared_ptr<lanclient::Client> cl;
  std::string addr;
  {
    std::scoped_lock lock(mu);
    if (!hasLib || lastAddr.empty()) return false;
    state = "unavailable";
    cl = client;
    addr = lastAddr;
  }
  if (c->cfg_.App) c->cfg_.App->SetLANServerState("unavailable");
  if (c->cfg_.Browse) c->cfg_.Browse->Update(cl, addr, false, "unavailable", {});
  return true;
}

// Callers must hold neither lock. `had` is read and `hasLib` cleared together, so the App is told
// once per lost server and not on each idle run. `lastAddr` stays, but keepAway() ignores it while
// `hasLib` is false.
void lanConn::setNoServer() {
  bool had = false;
  {
    std::scoped_lock lock(mu);
    had = hasLib;
    hasLib = false;
    client.reset();
    key = {};
    state.clear();
  }
  {
    std::scoped_lock lock(c->mu_);
    c->client_.channels.clear();
  }
  c->setDiscovered("", false);
  if (c->cfg_.Browse) c->cfg_.Browse->Clear();
  if (had && c->cfg_.App) {
    c->cfg_.App->SetLANLibrary(nullptr);
    c->cfg_.App->SetLANServerState("");
  }
}

// ---- commands ----

void LANController::DiscoverLAN() {
  std::shared_ptr<lanConn> cn;
  {
    std::scoped_lock lock(mu_);
    cn = conn_;
  }
  if (!cn) return;
  // The search has its own task, so the caller doesn't wait for it. `keep` holds the controller,
  // to which the connection has only a raw pointer.
  diag::StartTask("lan-discover", [cn, keep = self_.lock()] {
    {
      std::scoped_lock lock(cn->c->mu_);
      cn->c->client_.discovering = true;
      cn->c->publishLocked();
    }
    // The lock is released before this call because run() takes it again.
    cn->run(true);
    std::scoped_lock lock(cn->c->mu_);
    cn->c->client_.discovering = false;
    cn->c->publishLocked();
  });
}

base::Result<void> LANController::PickLANCandidate(const std::string& address) {
  std::shared_ptr<lanConn> cn;
  {
    std::scoped_lock lock(mu_);
    // Only an address still on the list is accepted, so a pick from an outdated list is refused.
    bool listed = std::any_of(client_.candidates.begin(), client_.candidates.end(),
                              [&](const app::LANCandidate& cd) { return cd.Address == address; });
    if (!listed || !conn_) return app::ErrLANValueNotValid;
    cn = conn_;
  }
  {
    std::scoped_lock lock(cn->mu);
    // `picked` lets finish() adopt a server that has no pin or uses plain HTTP instead of listing
    // it again. It's stored before the trigger so that the woken run sees it.
    cn->sticky = {address, lanclient::Source::kMDNS, true};
  }
  cn->trigger();
  return base::Ok();
}

}  // namespace sonavel::shell
