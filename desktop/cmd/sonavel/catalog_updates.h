// The catalog the program reads now, and its daily replacement.
//
// `catalogQuery` is the one reader of the current catalog snapshot: the
// App's popular query and search index, and the discover feed's station
// source. The updater checks the service once a day for a new signed
// revision, installs it, and swaps it into the query and the App without a
// restart.
//
//   auto query = std::make_shared<startup::catalogQuery>();
//   query->set(openedCatalog);
//   app->SetSearchIndex(query);
//   auto stop = startup::startCatalogUpdates({.Folder = dir, .Version = v, ...});
//   ...
//   stop();           // waits for a check in progress
//   query->close();   // closes the catalog it holds
//
// Threads: the query's readers from any thread, under a read lock held for
// the whole call, so a swap waits for them and no reader meets a closed
// database; `set` from the updater task (and start-up). The updater runs on
// the task "catalog.update".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/ports.h"
#include "base/clock.h"
#include "base/context.h"
#include "catalog/installer.h"
#include "catalog/reader.h"
#include "diag/event.h"

namespace sonavel::startup {

class catalogQuery final : public app::PopularQuery, public app::SearchIndex {
 public:
  ~catalogQuery() override;

  // Makes `c` current (none: no catalog) with its full-text index, and
  // closes the previous catalog when it was another one.
  void set(std::shared_ptr<catalog::Catalog> c);
  void close() { set(nullptr); }

  // No catalog: an empty list.
  base::Result<std::vector<catalog::PopularStation>> Popular(std::string_view country,
                                                             std::string_view language,
                                                             int limit) override;
  // No catalog: app::ErrNoSearchIndex.
  base::Result<std::vector<app::SearchHit>> Search(const base::Context& ctx,
                                                   const app::SearchQuery& q) override;
  // No catalog: an empty list.
  base::Result<std::vector<catalog::DiscoverStation>> discoverStations();

 private:
  std::shared_mutex mu_;
  std::shared_ptr<catalog::Catalog> current_;  // guarded by mu_
  std::shared_ptr<app::SearchIndex> index_;    // guarded by mu_
};

// One pass: `update` installs what the service offers; a revision other
// than `inUse` is reloaded, and on success becomes the one in use.
void checkCatalogUpdate(
    const base::Context& ctx, std::string& inUse,
    const std::function<base::Result<catalog::InstallOutcome>(const base::Context&)>& update,
    const std::function<base::Result<void>(const std::string&)>& reload);

// Runs `check` at once, then every `interval` until the context ends.
void runCatalogChecks(const base::Context& ctx, base::Clock& clock, base::Duration interval,
                      const std::function<void(const base::Context&)>& check);

struct catalogUpdates {
  std::filesystem::path Folder;  // <config>/Sonavel/catalog; empty: no updates
  std::string Version;
  std::string Revision;  // in use at start
  app::App* App = nullptr;
  std::shared_ptr<catalogQuery> Query;
  std::string ManifestURL;  // empty: the build's
  std::function<void(diag::Event)> Emit;
  std::function<void(bool disabled)> KillSwitch;
  std::function<void()> Changed;  // on the updater task
  // The installer's update; empty: the signed manifest of the service.
  std::function<base::Result<catalog::InstallOutcome>(const base::Context&)> Update;
  base::Clock* Clock = nullptr;  // the daily timer; null: the system clock
};

// The stop function cancels, waits for the task (a check in progress
// notices the cancellation first), then closes the repository the last
// update installed.
std::function<void()> startCatalogUpdates(catalogUpdates u);

}  // namespace sonavel::startup
