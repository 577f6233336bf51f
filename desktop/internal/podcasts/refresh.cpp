// Refresh passes: which subscribed shows to fetch, from the age of their
// last contact, whether their feed address is public, and the directory's
// hourly update signal.
#include <algorithm>

#include "base/sync.h"
#include "contracts/account-sync/checks.h"
#include "contracts/podcasts/identity.h"
#include "podcasts/internal.h"

namespace sonavel::podcasts {

namespace pod = contracts::podcasts;

namespace {

// In seconds, like the update signal's times. Fetch and attempt times are in milliseconds and must
// be divided by 1000 before they are compared with it.
constexpr int64_t kHour = 3600;

}  // namespace

// A Tick of zero or less turns the timer off. Otherwise the task runs until the sleep fails, which
// happens when the Service's context ends.
void Service::startTimer() {
  if (cfg_.Tick <= base::Duration::zero()) return;
  wg_.Start("podcasts.tick", [this] {
    while (base::Sleep(ctx_, clock_, cfg_.Tick).has_value()) Trigger(ReasonTick);
  });
}

// Keeps at most one pass loop running. Requests that arrive meanwhile merge into a single further
// pass with the largest of their reasons, so the order of the Reason values matters.
void Service::Trigger(Reason reason) {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  if (running_) {
    pending_ = true;
    pendingReason_ = std::max(pendingReason_, reason);
    return;
  }
  // Set under the same lock as the check above, so two callers can't both start a loop.
  running_ = true;
  wg_.Start("podcasts.refresh", [this, reason] { passLoop(reason); });
}

void Service::passLoop(Reason reason) {
  for (;;) {
    if (cfg_.onPass) cfg_.onPass(reason);
    base::Ignore(Refresh(ctx_, reason));
    // Taken only after the pass, since Refresh locks mu_ itself. Checking pending_ and clearing
    // running_ under one lock means a Trigger either is seen here or starts a new loop. None gets
    // lost between the two.
    std::scoped_lock lock(mu_);
    if (!pending_) {
      running_ = false;
      return;
    }
    reason = pendingReason_;
    pending_ = false;
    pendingReason_ = Reason(0);
  }
}

bool Service::Running() {
  std::scoped_lock lock(mu_);
  return running_;
}

base::Result<void> Service::Refresh(const base::Context& ctx, Reason reason) {
  // The pass ends with the caller's context or the Service's lifetime.
  auto [pctx, cancel] = base::WithCancel(ctx);
  // A context has one parent, so the Service's end is passed on by this hook.
  base::DoneRegistration hook = ctx_.OnDone([cancel = cancel] { cancel(); });
  struct Release {
    base::DoneRegistration& hook;
    base::CancelFunc& cancel;
    ~Release() {
      hook.Stop();
      cancel();
    }
  } release{hook, cancel};
  if (pctx.Done()) return pctx.Err();

  if (reason == ReasonStartup) base::Ignore(cfg_.Store->Cleanup(pctx, nowMS()));
  SONAVEL_ASSIGN_OR_RETURN(auto subscribed, cfg_.Store->SubscribedKeys(pctx));
  SONAVEL_ASSIGN_OR_RETURN(auto urls, cfg_.Store->FeedURLs(pctx));
  // One time for the whole choice, so all shows are measured against the same moment.
  const int64_t now = nowMS();

  // Public shows take part in the update signal; private ones never do.
  std::map<std::string, std::string> publics;  // show key to update prefix
  // A show without a feed address, or whose address fails the check, stays out of this map and is
  // treated as private below.
  for (const auto& [key, fetched] : subscribed) {
    auto u = urls.find(key);
    if (u == urls.end() || u->second.empty()) continue;
    if (!contracts::accountsync::CheckStationURL(u->second)) continue;
    if (auto prefix = pod::UpdatePrefix(key)) publics.emplace(key, *prefix);
  }
  Signal signal;
  // A manual pass takes every show anyway, so it neither reads the signal nor moves the watermark.
  if (reason != ReasonManual) signal = readSignal(pctx, now, publics);

  std::vector<std::string> chosen;
  const int64_t privateMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.PrivateRefresh).count();
  const int64_t publicMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.PublicRefresh).count();
  {
    std::scoped_lock lock(mu_);
    for (const auto& [key, fetched] : subscribed) {
      auto a = attempt_.find(key);
      const bool attempted = a != attempt_.end();
      // A recorded attempt counts as contact just like a fetch, so a show tried recently isn't
      // picked again by age at once.
      const int64_t last = std::max(fetched, attempted ? a->second : 0);
      const int64_t age = now - last;
      auto p = publics.find(key);
      bool pick = reason == ReasonManual || (fetched == 0 && !attempted);
      if (p == publics.end()) {
        pick = pick || age >= privateMS;
      } else {
        // A public show is also due when signalled, or during a catch-up when its last contact was
        // before the current hour: at 10:20, one from 9:50 is picked and one from 10:05 is not.
        pick = pick || signal.prefixes.contains(p->second) || age >= publicMS ||
               (signal.catchUp && last / 1000 < signal.catchUpHour);
      }
      if (pick) chosen.push_back(key);
    }
  }
  readFeeds(pctx, chosen);
  if (pctx.Done()) return pctx.Err();
  // Comes after the feeds are read and the context is checked. A pass cut short keeps the old
  // watermark, so the next one asks for the same updates again.
  if (signal.commit) signal.commit();
  base::Ignore(cfg_.Store->SetSetting(pctx, "last_refresh_at", std::to_string(nowMS())));
  return base::Ok();
}

void Service::readFeeds(const base::Context& ctx, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // The workers take the keys one by one; none is taken once the pass ends.
  std::mutex mu;
  size_t next = 0;
  auto take = [&]() -> const std::string* {
    std::scoped_lock lock(mu);
    if (ctx.Done() || next == keys.size()) return nullptr;
    return &keys[next++];
  };
  base::TaskGroup workers(ctx);
  // No more workers than keys: a limit of 8 with 3 shows starts 3.
  const int n = std::min<int>(cfg_.Concurrency, static_cast<int>(keys.size()));
  for (int i = 0; i < n; ++i) {
    workers.Start("podcasts.feed", [this, &take, &ctx] {
      while (const std::string* key = take()) base::Ignore(refreshShow(ctx, *key));
    });
  }
  // The workers hold references to this function's locals, so it must not return before they end.
  base::Ignore(workers.Wait());
}

Service::Signal Service::readSignal(const base::Context& ctx, int64_t now,
                                    const std::map<std::string, std::string>& publics) {
  auto* updater = capability<Updater>();
  // An empty Signal has no commit, so the watermark stays and shows are chosen by age alone.
  if (!updater || publics.empty()) return {};
  std::scoped_lock lock(signalMu_);
  auto since = cfg_.Store->UpdatesSince();
  if (!since) return {};
  // Rounds down to the full hour: 7300000 ms is 7300 s and gives 7200.
  const int64_t hour = now / 1000 / kHour * kHour;
  auto catchUp = [&] {
    Signal s;
    s.catchUp = true;
    s.catchUpHour = hour;
    s.commit = [this, hour] { base::Ignore(cfg_.Store->SetUpdatesSince(hour)); };
    return s;
  };
  // Without a watermark there is no time to ask from, so a catch-up sets the first one.
  if (!since->Present) return catchUp();
  // This hour is already covered, so no request is made.
  if (since->Seconds >= hour) return {};
  auto u = updater->Updates(ctx, since->Seconds);
  if (!u) {
    const api::Error* e = base::As<api::Error>(u.error());
    // The directory no longer has updates from that far back. Other errors leave the watermark
    // alone, and a later pass asks again.
    if (e && e->Kind == api::KindGone) return catchUp();
    return {};
  }
  // An answer reaching past the end of the current hour is dropped. Storing such a time would make
  // the check above skip the signal until the clock caught up.
  if (u->To > hour + kHour) return {};
  std::set<std::string> wanted;
  for (const auto& [key, prefix] : publics) wanted.insert(prefix);
  Signal s;
  for (const api::UpdateEntry& e : u->Entries) {
    if (wanted.contains(e.Prefix)) s.prefixes.insert(e.Prefix);
  }
  const int64_t to = u->To;
  // Moves the watermark to where the answer ends, which need not be the current hour. The value is
  // copied because the answer is gone when this runs.
  s.commit = [this, to] { base::Ignore(cfg_.Store->SetUpdatesSince(to)); };
  return s;
}

}  // namespace sonavel::podcasts
