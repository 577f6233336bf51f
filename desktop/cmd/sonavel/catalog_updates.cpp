/*
 * Keeps the station catalog current while the program runs, checking for an update at start and
 * again 24 hours after each check ends. startCatalogUpdates starts a task that loops in
 * runCatalogChecks; each round goes through checkCatalogUpdate, which runs the update and reloads
 * only on a new revision. The reload hands one opened catalog to u.Query and one repository to
 * u.App, after both have shown the expected revision. Queries hold a shared lock and set takes it
 * exclusively, so a swap waits for running queries.
 */
#include "catalog_updates.h"

#include <mutex>
#include <utility>

#include "app/adapters.h"
#include "app/errors.h"
#include "base/sync.h"
#include "base/task.h"
#include "catalog/fetcher.h"
#include "catalog/folder.h"
#include "catalog/manifest.h"
#include "catalog/repository.h"

namespace sonavel::startup {

catalogQuery::~catalogQuery() { close(); }

void catalogQuery::set(std::shared_ptr<catalog::Catalog> c) {
  // Declared outside the locked block, so this reference is dropped only after the lock is
  // released.
  std::shared_ptr<catalog::Catalog> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(current_, c);
    // Replaces the index built on the old handle before that catalog is closed below.
    index_ = c ? app::NewSearchIndex(c->Handle()) : nullptr;
    // Closed under the lock: no reader holds it any more, and none can
    // take it after.
    if (old && old != c) base::Ignore(old->Close());
  }
}

base::Result<std::vector<catalog::PopularStation>> catalogQuery::Popular(std::string_view country,
                                                                         std::string_view language,
                                                                         int limit) {
  std::shared_lock lock(mu_);
  // No catalog gives an empty list here, while Search reports an error.
  if (!current_) return std::vector<catalog::PopularStation>{};
  return current_->PopularOnDemand(country, language, limit);
}

base::Result<std::vector<app::SearchHit>> catalogQuery::Search(const base::Context& ctx,
                                                               const app::SearchQuery& q) {
  std::shared_lock lock(mu_);
  if (!current_) return app::ErrNoSearchIndex;
  if (index_) return index_->Search(ctx, q);
  // The shared lock is held until the result is built, so set cannot close the handle under this
  // temporary index.
  return app::NewSearchIndex(current_->Handle())->Search(ctx, q);
}

base::Result<std::vector<catalog::DiscoverStation>> catalogQuery::discoverStations() {
  std::shared_lock lock(mu_);
  if (!current_) return std::vector<catalog::DiscoverStation>{};
  return current_->DiscoverStations();
}

// With inUse "a" and an update yielding "b", a successful reload makes inUse "b", and the next
// check that yields "b" does nothing.
void checkCatalogUpdate(
    const base::Context& ctx, std::string& inUse,
    const std::function<base::Result<catalog::InstallOutcome>(const base::Context&)>& update,
    const std::function<base::Result<void>(const std::string&)>& reload) {
  auto out = update(ctx);
  // A failed update is dropped until the next round, and a stop during the update prevents the
  // reload.
  if (!out || ctx.Done() || out->Revision.empty()) return;
  if (out->Revision == inUse) return;
  // A failed reload keeps the revision in use: the next check tries again.
  if (reload(out->Revision)) inUse = out->Revision;
}

void runCatalogChecks(const base::Context& ctx, base::Clock& clock, base::Duration interval,
                      const std::function<void(const base::Context&)>& check) {
  while (!ctx.Done()) {
    check(ctx);
    // Shared with the timer's callback, so a callback firing as this function returns still has a
    // live signal.
    auto tick = std::make_shared<base::Signal>();
    base::Timer t = clock.AfterFunc(interval, [tick] { tick->Notify(); });
    if (!tick->Wait(ctx)) {
      t.Stop();
      return;
    }
  }
}

namespace {

inline const base::ErrorId ErrRevisionChanged{"catalog revision changed during reload"};

// What the updater task and its stop function share.
struct updaterState {
  std::mutex mu;
  std::shared_ptr<catalog::Repository> repository;  // guarded by mu
  base::Signal done;
};

}  // namespace

std::function<void()> startCatalogUpdates(catalogUpdates u) {
  // Without a folder no task starts, and the stop function does nothing.
  if (u.Folder.empty()) return [] {};
  auto st = std::make_shared<updaterState>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto update = u.Update;
  if (!update) {
    auto fetcher = std::make_shared<catalog::HTTPFetcher>(
        u.ManifestURL.empty() ? catalog::DefaultManifestURL() : u.ManifestURL);
    auto installer = std::make_shared<catalog::Installer>(catalog::Installer{
        .Store = catalog::NewStore(u.Folder),
        .Keys = &catalog::ReleaseKeyring(),
        .ClientVersion = u.Version,
        .Fetch = fetcher,
        .OnAnalytics = u.KillSwitch,
        .Emit = u.Emit,
    });
    update = [installer](const base::Context& c) { return installer->Update(c); };
  }
  auto reload = [u, st](const std::string& revision) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(catalog::Loaded l, catalog::LoadOnDemand(u.Folder));
    // The folder is opened twice, so its revision could change in between; both opens are
    // compared, and each early return closes what was opened.
    if (l.Revision != revision) {
      if (l.Repository) base::Ignore(l.Repository->Close());
      return ErrRevisionChanged;
    }
    auto active = catalog::NewStore(u.Folder).OpenActive();
    if (!active) {
      if (l.Repository) base::Ignore(l.Repository->Close());
      return active.error();
    }
    if ((*active)->Revision() != revision) {
      base::Ignore((*active)->Close());
      if (l.Repository) base::Ignore(l.Repository->Close());
      return ErrRevisionChanged;
    }
    if (u.Query) u.Query->set(*active);
    if (u.App && l.Repository) {
      app::AliasMap aliases(l.Aliases.begin(), l.Aliases.end());
      app::TakenDownMap down;
      for (const auto& id : l.TakenDown) down.emplace(id, true);
      u.App->SetRepository(std::make_shared<app::RepositoryReader>(l.Repository),
                           std::move(aliases), std::move(down));
    }
    {
      // An earlier update's repository may still be read; it stays open.
      std::scoped_lock lock(st->mu);
      st->repository = l.Repository;
    }
    if (u.Changed) u.Changed();
    return {};
  };
  base::Clock* clock = u.Clock ? u.Clock : &base::SystemClock();
  // inUse lives in the task's closure and starts at u.Revision, so finding that same revision
  // reloads nothing.
  base::StartTask("catalog.update", [ctx, clock, update, reload, st, inUse = u.Revision]() mutable {
    runCatalogChecks(ctx, *clock, std::chrono::hours(24),
                     [&](const base::Context& c) { checkCatalogUpdate(c, inUse, update, reload); });
    st->done.Notify();
  });
  // Waits without a time limit for the task to end, so no reload can replace the repository while
  // it is closed. Calling this from u.Changed would block forever, as that runs on the task
  // itself.
  return [cancel, st] {
    cancel();
    (void)st->done.Wait(base::Context::Background());
    std::scoped_lock lock(st->mu);
    if (st->repository) base::Ignore(st->repository->Close());
  };
}

}  // namespace sonavel::startup
