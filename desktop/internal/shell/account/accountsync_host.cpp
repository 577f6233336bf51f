#include "shell/account/accountsync_host.h"

#include <condition_variable>
#include <deque>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/controller.h"
#include "base/secret.h"
#include "base/task.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "library/partition.h"
#include "shell/account/clock_ticker.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

namespace {

// How often the statistics hook writes its segments into the ledger.
constexpr base::Duration kHookFlush = 60s;

void activateFailed() {
  // The error's text may name files and accounts; the event says only what failed.
  diag::Emit(diag::Fault(
      {.Code = "internal", .Kind = "activateFailed", .Component = "accountsync.activate"}));
}

// The origin a stored login record was saved for; nothing when the bytes
// are not a login record. Copies of the user and password are wiped.
std::optional<std::string> loginOrigin(const base::Secret& s) {
  nlohmann::json j = nlohmann::json::parse(s.Reveal(), nullptr, false);
  std::optional<std::string> origin;
  if (j.is_object()) {
    auto o = j.find("origin");
    if (o != j.end() && o->is_string()) origin = o->get<std::string>();
    for (const char* key : {"user", "pass"}) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) base::SecureWipe(it->get_ref<std::string&>());
    }
  }
  return origin;
}

}  // namespace

// One signed-in account's run.
struct AccountSyncHost::syncRun {
  std::string accountID;
  library::SyncSession session;
  base::CancelFunc cancel;  // set before the run's task starts
  // Ends when the run's task has finished.
  std::pair<base::Context, base::CancelFunc> done = base::WithCancel(base::Context::Background());
  std::shared_ptr<accountsync::Engine> engine;
  std::shared_ptr<accountsync::Service> svc;
  std::shared_ptr<accountsync::StatsHook> hook;  // null: no account statistics this run
  cycleGate cycles;                              // the last engine cycle count seen
};

AccountSyncHost::AccountSyncHost(SyncHostPorts p)
    : p_(std::move(p)), clock_(p_.Clock ? *p_.Clock : base::SystemClock()) {}

AccountSyncHost::~AccountSyncHost() = default;

std::shared_ptr<AccountSyncHost> NewAccountSyncHost(SyncHostPorts p) {
  if (!p.StartTask) {
    p.StartTask = [](std::function<void()> fn) { base::StartTask("shell.accountsync", fn); };
  }
  if (!p.Reload) p.Reload = [] {};
  if (!p.Changed) p.Changed = [] {};
  std::shared_ptr<library::Store> lib = p.Lib;
  auto host = std::make_shared<AccountSyncHost>(std::move(p));
  // Every local change the library queues for the account (a favourite
  // added, moved, renamed or removed, a synced setting, a custom station)
  // wakes the engine, which pushes it after its short gathering delay
  // instead of at its next poll; until then the account page would call
  // everything synced and a sign-out would not warn. The store calls this
  // only for a write that queued an intent, so a signed-out write wakes
  // nothing; without a run NotifyLocalChange does nothing either.
  if (lib) {
    std::weak_ptr<AccountSyncHost> weak = host;
    lib->OnLocalChange([weak] {
      if (auto h = weak.lock()) h->NotifyLocalChange();
    });
  }
  return host;
}

void AccountSyncHost::startTask(std::function<void()> fn) {
  {
    std::scoped_lock l(tasks_->mu);
    if (tasks_->closed) return;
    ++tasks_->running;
  }
  // The count drops only after the callable (and what it captured) is gone.
  auto counted = [t = tasks_, fn = std::make_shared<std::function<void()>>(std::move(fn))] {
    (*fn)();
    *fn = nullptr;
    std::scoped_lock l(t->mu);
    if (--t->running == 0) t->idle.notify_all();
  };
  if (p_.StartTask) {
    p_.StartTask(std::move(counted));
  } else {
    base::StartTask("shell.accountsync", std::move(counted));
  }
}

stats::Collector* AccountSyncHost::collector() { return p_.Stats ? p_.Stats() : nullptr; }

std::optional<std::string> AccountSyncHost::originOf(std::string_view address) {
  return p_.Origin ? p_.Origin(address) : accountsync::CanonicalOrigin(address);
}

void AccountSyncHost::setService(std::shared_ptr<accountsync::Service> svc) {
  std::unique_lock l(cur_);
  svc_ = std::move(svc);
}

std::shared_ptr<accountsync::Service> AccountSyncHost::service() {
  std::shared_lock l(cur_);
  return svc_;
}

// ---- ports ----

bool AccountSyncHost::Offered() { return p_.PartitionLayout && p_.Enabled && p_.Enabled(); }

accountsync::Status AccountSyncHost::Status() {
  auto s = service();
  return s ? s->Status() : accountsync::Status{};
}

void AccountSyncHost::NotifyLocalChange() {
  if (auto s = service()) s->Notify();
}

void AccountSyncHost::FlushNow(base::Duration timeout) {
  if (auto s = service()) s->Flush(timeout);
}

accountsync::ResetState AccountSyncHost::StatsReset() {
  auto s = service();
  return s ? s->StatsReset() : accountsync::ResetIdle;
}

void AccountSyncHost::ResetStatistics() {
  if (auto s = service()) s->ResetStatistics();
}

std::string AccountSyncHost::ActiveAccount() {
  std::scoped_lock l(mu_);
  return active_ ? active_->accountID : std::string();
}

// ---- session events ----

void AccountSyncHost::OnSession(int kind, const std::string& accountID, const std::string&, bool) {
  std::scoped_lock l(mu_);
  switch (kind) {
    case account::SessionSignedIn:
      if (auto r = activateLocked(accountID); !r) activateFailed();
      break;
    case account::SessionSignedOut:
    case account::SessionEnded:
      deactivateLocked(mode::keep, accountID);
      break;
    case account::SessionDeleted:
      deactivateLocked(mode::remove, accountID);
      if (p_.PartitionLayout && !active_) {
        // A deleted account that was not active loses its partition too.
        base::Ignore(library::RemoveAccountPartition(p_.Root, accountID));
      }
      dropUncertainLogins(accountID);
      break;
    case account::SessionDeleteUnknown:
      deactivateLocked(mode::uncertain, accountID);
      break;
    default:
      break;
  }
}

base::Result<library::Store*> AccountSyncHost::guestOpsLocked() {
  if (!guest_) {
    SONAVEL_ASSIGN_OR_RETURN(guest_, library::OpenGuestPartition(p_.Root, p_.PartitionOptions));
  }
  return guest_.get();
}

void AccountSyncHost::flushStats() {
  if (auto* c = collector()) base::Ignore(c->Flush());
}

void AccountSyncHost::rebindStats() {
  if (auto* c = collector()) base::Ignore(c->SetDB(p_.Lib->StatsDB()));
}

void AccountSyncHost::bindLogins(const std::string& partition) {
  if (auto* ps = dynamic_cast<accountsync::PartitionSecrets*>(p_.Secrets.get())) {
    ps->SetPartition(partition);
  }
}

base::Result<void> AccountSyncHost::activateLocked(const std::string& accountID) {
  if (!p_.PartitionLayout || !p_.Lib || !p_.Enabled || !p_.Enabled()) return base::Ok();
  if (active_) {
    if (active_->accountID == accountID) return base::Ok();
    deactivateLocked(mode::keep, active_->accountID);
  }
  SONAVEL_ASSIGN_OR_RETURN(library::Store * guest, guestOpsLocked());
  flushStats();

  std::optional<library::GuestClaim> claim;
  if (auto c = guest->ClaimGuest(accountID); c) {
    if (!c->SnapshotPath.empty()) claim = *c;
  } else if (!base::Is(c.error(), library::ErrGuestClaimed)) {
    return c.error();
  }
  if (!claim) {
    // The guest library went to another account, or to this one earlier:
    // only the listening gathered since is still to take.
    if (auto h = guest->ClaimGuestHistory(accountID); h && !h->SnapshotPath.empty()) claim = *h;
  }

  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<library::Store> acct,
                           library::OpenAccountPartition(p_.Root, accountID, p_.PartitionOptions));
  auto session = acct->BeginAccountSession(accountID);
  if (!session) {
    base::Ignore(acct->Close());
    return session.error();
  }
  flushStats();
  auto release = p_.Lib->SwitchPartition(*acct);
  if (!release) {
    base::Ignore(acct->Close());
    return release.error();
  }
  p_.Lib->AttachSyncSession(*session);
  bindLogins(session->PartitionID);
  // Statistics pending for the guest land in the guest database before it closes.
  rebindStats();
  base::Ignore((*release)());

  auto run = std::make_shared<syncRun>();
  run->accountID = accountID;
  run->session = *session;
  auto ledger = std::make_shared<accountsync::LibraryStore>(*p_.Lib);
  if (auto hook = accountsync::StartStats(ledger, *session); hook) {
    run->hook = *hook;
    if (auto* c = collector()) {
      c->SetObserver([h = run->hook](const std::string& day, const std::string& station,
                                     int64_t nanos, const std::map<std::string, int64_t>& genres) {
        h->Observe(day, station, nanos, genres);
      });
    }
  }

  std::weak_ptr<AccountSyncHost> weakHost = weak_from_this();
  std::weak_ptr<syncRun> weakRun = run;
  accountsync::Config cfg;
  cfg.Session = *session;
  cfg.Store = ledger;
  cfg.Transport = p_.NewTransport ? p_.NewTransport() : accountsync::UnavailableTransport();
  cfg.Credentials = p_.NewCredentials ? p_.NewCredentials(accountID) : nullptr;
  cfg.NewOpID = p_.NewOpID;
  cfg.Claim = claim;
  if (claim) {
    cfg.CompleteClaim = [weakHost, c = *claim]() -> base::Result<void> {
      auto self = weakHost.lock();
      if (!self) return base::Ok();
      // The guest handle lives until Close; the claim completes on the engine's task.
      library::Store* g = self->guest_.get();
      if (!g) return base::Errorf("shell: guest partition closed");
      base::Result<void> done = base::Ok();
      if (c.HistoryOnly) {
        done = g->CompleteGuestHistory(c);
      } else {
        self->copyGuestLogins();
        done = g->CompleteGuestClaim(c.AccountID);
      }
      // The activation showed the account before the guest's library was
      // copied into it; without this the copied stations stay hidden (and
      // their links play nothing) until the next start.
      self->p_.Reload();
      self->p_.Changed();
      return done;
    };
  }
  cfg.Changed = [weakHost, weakRun] {
    auto self = weakHost.lock();
    auto r = weakRun.lock();
    if (self && r) self->engineChanged(r);
  };
  cfg.OnRemote = [weakHost](const library::RemoteChanges& ch) {
    if (auto self = weakHost.lock()) self->onRemote(ch);
  };
  cfg.AnalyticsConsent = p_.AnalyticsConsent;
  if (run->hook) {
    cfg.OnStatsSource = [h = run->hook](const std::string& id) { h->Rebind(id); };
  }
  cfg.Now = p_.Clock;
  run->engine = std::make_shared<accountsync::Engine>(cfg);
  run->svc = std::make_shared<accountsync::Service>(run->engine, ledger, *session, true);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run->cancel = cancel;
  active_ = run;
  setService(run->svc);

  startTask([this, self = shared_from_this(), run, ctx = ctx] {
    std::shared_ptr<clockTicker> ticker;
    auto [hookDone, hookEnded] = base::WithCancel(base::Context::Background());
    if (run->hook) {
      ticker = clockTicker::Start(clock_, kHookFlush);
      startTask([run, ticker, ctx, end = hookEnded] {
        run->hook->Run(ctx, ticker->Ticks());
        end();
      });
    } else {
      hookEnded();
    }
    run->engine->Run(ctx);
    // The engine may stop early (a session it cannot keep); the hook still
    // runs until the run is cancelled.
    hookDone.Wait();
    if (ticker) ticker->Stop();
    run->done.second();
  });
  p_.Reload();
  p_.Changed();
  return base::Ok();
}

void AccountSyncHost::deactivateLocked(mode m, const std::string& eventAccount) {
  if (!active_) return;
  std::shared_ptr<syncRun> run = active_;
  run->cancel();
  run->done.first.Wait();

  if (auto* c = collector()) {
    c->SetObserver(nullptr);
    base::Ignore(c->Flush());
  }
  std::optional<accountsync::LibraryStore> guest;
  if (auto g = guestOpsLocked()) guest.emplace(**g);
  if (m != mode::uncertain) base::Ignore(run->svc->SignOut(guest ? &*guest : nullptr));

  auto* ps = dynamic_cast<accountsync::PartitionSecrets*>(p_.Secrets.get());
  if (m == mode::remove && p_.Secrets) {
    for (const library::CustomStation& cs : p_.Lib->CustomStations())
      base::Ignore(p_.Secrets->Delete(accountsync::kStationService, cs.ID));
  } else if (m == mode::uncertain) {
    uncertainLogins u{.partition = run->session.PartitionID};
    for (const library::CustomStation& cs : p_.Lib->CustomStations()) u.stations.push_back(cs.ID);
    uncertain_[eventAccount] = std::move(u);
  }
  p_.Lib->DetachSyncSession();
  if (ps) ps->SetPartition("");

  // A fresh guest handle: the kept one serves claims and must stay open.
  if (auto fresh = library::OpenGuestPartition(p_.Root, p_.PartitionOptions)) {
    if (auto release = p_.Lib->SwitchPartition(**fresh)) {
      rebindStats();
      base::Ignore((*release)());
    } else {
      base::Ignore((*fresh)->Close());
    }
  }

  if (m == mode::remove) {
    base::Ignore(library::RemoveAccountPartition(p_.Root, run->accountID));
  } else if (m == mode::uncertain) {
    base::Ignore(library::LockAccountPartition(p_.Root, run->accountID));
  }
  active_.reset();
  setService(nullptr);
  p_.Reload();
  p_.Changed();
}

void AccountSyncHost::dropUncertainLogins(const std::string& accountID) {
  auto it = uncertain_.find(accountID);
  if (it == uncertain_.end()) return;
  uncertainLogins u = std::move(it->second);
  uncertain_.erase(it);
  auto* ps = dynamic_cast<accountsync::PartitionSecrets*>(p_.Secrets.get());
  if (!ps) return;
  for (const std::string& id : u.stations) base::Ignore(ps->DeleteIn(u.partition, id));
}

void AccountSyncHost::copyGuestLogins() {
  auto* ps = dynamic_cast<accountsync::PartitionSecrets*>(p_.Secrets.get());
  if (!ps || !p_.Lib) return;
  for (const library::CustomStation& cs : p_.Lib->CustomStations()) {
    if (auto mine = ps->Get(accountsync::kStationService, cs.ID)) continue;  // the account's wins
    auto theirs = ps->Legacy().Get(accountsync::kStationService, cs.ID);
    if (!theirs) continue;
    std::optional<std::string> recorded = loginOrigin(*theirs);
    std::optional<std::string> current = originOf(cs.InputURL);
    if (recorded && current && !recorded->empty() && *recorded == *current) {
      base::Ignore(ps->Set(accountsync::kStationService, cs.ID, *theirs));
    }
  }
}

void AccountSyncHost::onRemote(const library::RemoteChanges& changes) {
  if (p_.Secrets) {
    for (const library::StationChange& ch : changes.Stations) {
      bool drop = ch.Removed;
      if (!ch.Removed && !ch.OldURL.empty() && !ch.NewURL.empty()) {
        auto before = accountsync::CanonicalOrigin(ch.OldURL);
        auto after = accountsync::CanonicalOrigin(ch.NewURL);
        // A login never follows its station to another server.
        drop = !before || !after || *before != *after;
      }
      if (drop) base::Ignore(p_.Secrets->Delete(accountsync::kStationService, ch.ID));
    }
  }
  p_.Reload();
  p_.Changed();
}

void AccountSyncHost::engineChanged(const std::shared_ptr<syncRun>& run) {
  // One refresh per new cycle count, however many callbacks overlap.
  if (run->cycles.Advance(run->engine->Status().Cycles)) {
    if (auto svc = run->svc) startTask([svc] { svc->Refresh(); });
  }
  p_.Changed();
}

void AccountSyncHost::Close() {
  std::scoped_lock l(mu_);
  if (active_) {
    active_->cancel();
    active_->done.first.Wait();
    if (auto* c = collector()) c->SetObserver(nullptr);
    flushStats();
    active_.reset();
    setService(nullptr);
  }
  {
    // A refresh started by the run's last cycle may still read the store.
    std::unique_lock t(tasks_->mu);
    tasks_->closed = true;
    tasks_->idle.wait(t, [&] { return tasks_->running == 0; });
  }
  if (guest_) {
    base::Ignore(guest_->Close());
    guest_.reset();
  }
}

// ---- the session queue ----

struct sessionQueue::state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::tuple<int, std::string, std::string, bool>> events;  // guarded by mu
  bool closed = false;                                                 // guarded by mu
  bool ended = false;                                                  // guarded by mu
  std::function<void(int, std::string, std::string, bool)> fn;         // immutable
};

sessionQueue::sessionQueue(std::function<void(int, std::string, std::string, bool)> fn)
    : st_(std::make_shared<state>()) {
  st_->fn = std::move(fn);
  base::StartTask("accountsync.queue", [st = st_] {
    for (;;) {
      std::unique_lock l(st->mu);
      st->cv.wait(l, [&] { return st->closed || !st->events.empty(); });
      if (st->events.empty()) break;
      auto ev = std::move(st->events.front());
      st->events.pop_front();
      l.unlock();
      std::apply(st->fn, std::move(ev));
    }
    std::scoped_lock l(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
}

sessionQueue::~sessionQueue() { Close(); }

void sessionQueue::Post(int kind, std::string accountID, std::string accountCode, bool restored) {
  std::scoped_lock l(st_->mu);
  if (st_->closed) return;
  st_->events.emplace_back(kind, std::move(accountID), std::move(accountCode), restored);
  st_->cv.notify_all();
}

void sessionQueue::Close() {
  std::unique_lock l(st_->mu);
  st_->closed = true;
  st_->cv.notify_all();
  st_->cv.wait(l, [&] { return st_->ended; });
}

std::function<void()> wireAccountSync(
    account::Controller* ctl, SyncHostPorts p,
    const std::function<void(std::shared_ptr<AccountSyncHost>)>& publish) {
  if (!ctl || !p.Lib) return [] {};
  auto host = NewAccountSyncHost(std::move(p));
  auto queue = std::make_shared<sessionQueue>(
      [host](int kind, std::string id, std::string code, bool restored) {
        host->OnSession(kind, id, code, restored);
      });
  ctl->SetSessionObserver([queue](const account::SessionEvent& e) {
    queue->Post(e.Kind, e.AccountID, e.AccountCode, e.Restored);
  });
  if (publish) publish(host);
  return [queue, host] {
    queue->Close();
    host->Close();
  };
}

}  // namespace sonavel::shell
