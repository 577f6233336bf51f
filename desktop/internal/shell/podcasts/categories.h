// The category bridge: the Discover page's discovery categories with their
// station counts, the music genres among the stations, and one open
// category page with its stations (loaded lazily, 12 first, then at most
// 50 per request) and its podcasts (paged by the directory's cursor).
//
//   categoryBridge cats({.app = &app, .changed = [&] { shell.Changed(); }});
//   cats.LoadCategories(revision);            // counts once per catalog revision
//   cats.OpenCategory("news", "DE");          // 12 stations, Total = all members
//   cats.MoreCategoryStations("news", 40);    // up to 40 (at most 50 more per call)
//   CategoryView v = cats.categoryView();     // every frame: a consistent snapshot
//
// Work runs in tasks named "shell.categories"; every result carries the
// generation it started with (`rev` for counts, `seq` for stations,
// `podSeq` for podcasts) and is dropped when that changed. A page value is
// never changed in place: each change builds a new one and swaps it, so a
// snapshot the panel holds stays consistent. A pool that cannot be read
// leaves the counts as they were (the next LoadCategories retries); a
// cancelled podcast request leaves no error; a stale podcast cursor (the
// directory's 409) restarts the listing from its first page.
//
// Threads: the commands and categoryView on the UI thread; `mu` is held
// only to read or swap fields, never across a pool read, a catalog query
// or a network request; `changed` runs with it released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "catalog/station.h"
#include "contracts/discover/compose.h"
#include "contracts/sources/sources.h"
#include "podcasts/api/api.h"
#include "ui/category_view.h"

namespace sonavel::shell {

inline constexpr size_t kCategoryFirstPage = 12;
inline constexpr size_t kCategoryMoreMax = 50;
inline constexpr int kCategoryPodcastLimit = 30;

// The snapshot types are the panel's own (one definition, shared).
using ui::CategoryGenre;
using ui::CategoryPage;
using ui::CategoryShows;
using ui::CategoryView;
using ui::PodShow;

// The podcast side the page needs (the podcast bridge; absent: no podcasts).
class categoryPodcasts {
 public:
  virtual ~categoryPodcasts() = default;
  virtual bool hideExplicit() = 0;
  virtual base::Result<podcasts::api::BrowsePage> Browse(const base::Context& ctx,
                                                         const podcasts::api::BrowseQuery& q) = 0;
  virtual base::Result<std::vector<PodShow>> resolveHits(
      const base::Context& ctx, const std::vector<podcasts::api::Show>& shows) = 0;
};

class podBridge;

// The podcast side over the shell's podcasts bridge (null without one).
std::shared_ptr<categoryPodcasts> categoryPodcastsOf(std::shared_ptr<podBridge> b);

// The short code of a listing's failure: directory kinds 2 "notfound",
// 3 "rate", 4 "down", 5 "offline", others "down"; "notfound" for an
// unavailable show search; any other error "down"; none "".
std::string listErrCode(const base::Error& err);

struct categoryEnv {
  app::App* app = nullptr;
  std::function<void()> changed;  // Shell::Changed
  // The discover feed's candidate stations; nullopt while the feed is not
  // wired (start-up wires it after the bridges exist): the App's stations.
  std::function<base::Result<std::optional<std::vector<contracts::discover::Station>>>(
      const base::Context&)>
      stations;
  std::shared_ptr<categoryPodcasts> podcasts;
  // Starts a task (empty: diag::StartTask "shell.categories").
  std::function<void(std::function<void()>)> spawn;
  base::Clock* clock = nullptr;  // the podcast deadline's; the system clock when null
};

class categoryBridge : public std::enable_shared_from_this<categoryBridge> {
 public:
  explicit categoryBridge(categoryEnv env) : env_(std::move(env)) {}

  CategoryView categoryView();
  void SetSourceCategories(bool on);
  void LoadCategories(const std::string& revision);
  void OpenCategory(const std::string& id, const std::string& country);
  void MoreCategoryStations(const std::string& id, size_t wanted);
  void CloseCategory();
  void LoadCategoryPodcasts(const std::string& id, const std::string& lang, bool more);

  // The candidate stations (custom and taken-down stations left out).
  base::Result<std::vector<contracts::sources::Station>> readPool(const base::Context& ctx);
  // Full stations for identifiers, in order; unknown ones skipped.
  std::vector<catalog::Station> rows(const base::Context& ctx, const std::vector<std::string>& ids);

 private:
  void spawn(std::function<void()> fn);
  void changed();

  const categoryEnv env_;
  std::mutex mu_;
  bool offered_ = false;                      // guarded by mu_
  std::string rev_;                           // guarded by mu_
  bool ready_ = false;                        // guarded by mu_
  bool counted_ = false;                      // guarded by mu_
  std::map<std::string, int64_t> radio_;      // guarded by mu_
  std::vector<CategoryGenre> genres_;         // guarded by mu_
  uint64_t seq_ = 0;                          // guarded by mu_
  std::shared_ptr<const CategoryPage> page_;  // guarded by mu_
  std::vector<std::string> members_;          // guarded by mu_
  uint64_t podSeq_ = 0;                       // guarded by mu_
  std::function<void()> podCancel_;           // guarded by mu_
  std::string cursor_;                        // guarded by mu_
};

// What a catalog change refreshes (every hook may be empty).
struct catalogChangeHooks {
  app::App* app = nullptr;
  std::function<void()> namesChanged;      // the display-name cache
  std::function<void()> wirePanelPlugins;  // only while the panel exists
  std::function<void()> primeRecent;       // PrimeRecentStations
  // The popular-stations source's SettingsChanged (empty: the App's own
  // refresh of the popular block).
  std::function<void()> popularChanged;
  std::function<void()> changed;  // Shell::Changed
  // Starts a named task (empty: diag::StartTask).
  std::function<void(std::string_view, std::function<void()>)> start;
};

// The shell's reaction to a catalog change (UI thread): names, panel hooks,
// the task "catalog.recents" (recents' rows, the tray's 10 catalog rows)
// when a catalog database is attached, the popular block, a refresh.
void CatalogChanged(const catalogChangeHooks& h);

}  // namespace sonavel::shell
