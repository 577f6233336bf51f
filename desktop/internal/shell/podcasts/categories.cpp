/*
 * Counts stations per category and genre, and keeps the one open category page with its stations
 * and podcasts. Public calls update the state under mu_, announce it, and leave slow reads to a
 * spawned task that takes the lock again to store its result. Each task carries the revision or
 * sequence number it started with, and a result whose number is no longer current is dropped. A
 * page already handed out is not edited: writers copy it, change the copy and swap the pointer. A
 * separate function passes a catalog change on to its hooks.
 */
#include "shell/podcasts/categories.h"

#include <algorithm>
#include <cmath>

#include "diag/task.h"

namespace sonavel::shell {

namespace src = contracts::sources;
namespace api = podcasts::api;

void categoryBridge::spawn(std::function<void()> fn) {
  if (env_.spawn) {
    env_.spawn(std::move(fn));
  } else {
    diag::StartTask("shell.categories", std::move(fn));
  }
}

// Called after mu_ is released, so the hook can read categoryView() straight away.
void categoryBridge::changed() {
  if (env_.changed) env_.changed();
}

CategoryView categoryBridge::categoryView() {
  std::scoped_lock lock(mu_);
  return {rev_, ready_, radio_, genres_, offered_, page_};
}

void categoryBridge::SetSourceCategories(bool on) {
  {
    std::scoped_lock lock(mu_);
    offered_ = on;
  }
  changed();
}

// Prefers the stations hook. An error from it ends the read, while an empty answer without an
// error falls through to the app's model. With neither hook nor app the pool is empty, which is a
// success.
base::Result<std::vector<src::Station>> categoryBridge::readPool(const base::Context& ctx) {
  std::vector<src::Station> pool;
  if (env_.stations) {
    auto got = env_.stations(ctx);
    if (!got) return got.error();
    if (*got) {
      for (const contracts::discover::Station& st : **got) {
        if (!st.Healthy || (env_.app != nullptr && env_.app->IsTakenDown(st.ID))) continue;
        pool.push_back({st.ID, st.Genres, st.Country, st.Popularity});
      }
      return pool;
    }
  }
  if (env_.app == nullptr) return pool;
  app::Model m = env_.app->Model();
  for (const catalog::Station& st : m.Stations) {
    if (st.ID.starts_with("cs_") || st.StreamURL.empty() || env_.app->IsTakenDown(st.ID)) continue;
    pool.push_back({st.ID, st.GenreIDs, st.CountryCode, src::PopularityRank(st.Popularity)});
  }
  return pool;
}

// Loads the rows as one batch, then picks them up in the order of the ids. An id the app has no
// station for is left out, so the result can be shorter than the request.
std::vector<catalog::Station> categoryBridge::rows(const base::Context& ctx,
                                                   const std::vector<std::string>& ids) {
  std::vector<catalog::Station> out;
  if (ids.empty() || env_.app == nullptr) return out;
  (void)env_.app->PrepareCatalogRows(ctx, ids);
  for (const std::string& id : ids) {
    if (auto st = env_.app->FullStation(id)) out.push_back(std::move(*st));
  }
  return out;
}

void categoryBridge::LoadCategories(const std::string& revision) {
  {
    std::scoped_lock lock(mu_);
    // The flag is set before the task runs, so a second call for the same revision starts nothing,
    // even while the first is still counting.
    if (counted_ && rev_ == revision) return;
    counted_ = true;
    rev_ = revision;
  }
  auto self = shared_from_this();
  spawn([self, revision] {
    auto pool = self->readPool(base::Context::Background());
    if (!pool) {
      std::scoped_lock lock(self->mu_);
      // Lets a later call for this revision try again. If a newer revision has come in, the flag
      // belongs to that one and stays set.
      if (self->rev_ == revision) self->counted_ = false;
      return;
    }
    std::map<std::string, int64_t> radio;
    for (const src::Category& c : src::CategoryList()) {
      radio[c.ID] = int64_t(src::RadioMembers(c.ID, *pool, "").size());
    }
    std::map<std::string, int64_t> perGenre;
    for (const src::Station& st : *pool) {
      // A station with two genres counts once in each, so the genre counts can add up to more than
      // the pool.
      for (const std::string& g : st.Genres) ++perGenre[g];
    }
    std::vector<CategoryGenre> genres;
    for (std::string& g : src::GenreShelf(*pool)) {
      // The count is looked up before the name is moved away on the next line.
      int64_t n = perGenre[g];
      genres.push_back({std::move(g), n});
    }
    {
      std::scoped_lock lock(self->mu_);
      // If revision "b" arrives while "a" is being counted, the counts of "a" are dropped here.
      if (self->rev_ == revision) {
        self->radio_ = std::move(radio);
        self->genres_ = std::move(genres);
        self->ready_ = true;
      }
    }
    self->changed();
  });
}

void categoryBridge::OpenCategory(const std::string& id, const std::string& country) {
  uint64_t seq = 0;
  {
    std::scoped_lock lock(mu_);
    // Outdates the station and podcast tasks of the page being replaced; the podcast request is
    // also cancelled.
    ++seq_;
    ++podSeq_;
    if (podCancel_) podCancel_();
    podCancel_ = nullptr;
    auto page = std::make_shared<CategoryPage>();
    page->ID = id;
    page->Country = country;
    page->StationsLoading = true;
    page_ = std::move(page);
    members_.clear();
    cursor_.clear();
    seq = seq_;
  }
  changed();
  auto self = shared_from_this();
  // The pool is read again when a category opens rather than kept from the
  // counts: it copies every candidate station, and a category opens seldom.
  spawn([self, id, country, seq] {
    auto ctx = base::Context::Background();
    std::vector<src::Station> pool;
    // A failed read leaves the pool empty, so the page still gets out of its loading state.
    if (auto got = self->readPool(ctx)) pool = std::move(*got);
    std::vector<std::string> members = src::RadioMembers(id, pool, country);
    std::vector<std::string> first(
        members.begin(), members.begin() + long(std::min(members.size(), kCategoryFirstPage)));
    std::vector<catalog::Station> st = self->rows(ctx, first);
    {
      std::scoped_lock lock(self->mu_);
      if (self->seq_ == seq && self->page_) {
        // Copied from the page as it is now, since podcasts may have arrived while the stations
        // were read.
        auto page = std::make_shared<CategoryPage>(*self->page_);
        page->Total = int64_t(members.size());
        page->Stations = std::move(st);
        page->StationsLoading = false;
        self->page_ = std::move(page);
        self->members_ = std::move(members);
      }
    }
    self->changed();
  });
}

void categoryBridge::MoreCategoryStations(const std::string& id, size_t wanted) {
  uint64_t seq = 0;
  size_t n = 0;
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(mu_);
    if (!page_ || page_->ID != id || page_->StationsLoading) return;
    n = page_->Stations.size();
    // The wanted number is a total, not an increment: with 40 stations shown, 60 asks for at most
    // 20 more.
    size_t end = std::min({members_.size(), wanted, n + kCategoryMoreMax});
    if (n >= end) return;
    ids.assign(members_.begin() + long(n), members_.begin() + long(end));
    auto page = std::make_shared<CategoryPage>(*page_);
    page->StationsLoading = true;
    page_ = std::move(page);
    seq = seq_;
  }
  changed();
  auto self = shared_from_this();
  spawn([self, seq, n, ids = std::move(ids)] {
    std::vector<catalog::Station> st = self->rows(base::Context::Background(), ids);
    {
      std::scoped_lock lock(self->mu_);
      if (self->seq_ == seq && self->page_) {
        auto page = std::make_shared<CategoryPage>(*self->page_);
        page->Stations.resize(std::min(n, page->Stations.size()));
        for (catalog::Station& s : st) page->Stations.push_back(std::move(s));
        page->StationsLoading = false;
        self->page_ = std::move(page);
      }
    }
    self->changed();
  });
}

void categoryBridge::CloseCategory() {
  {
    std::scoped_lock lock(mu_);
    ++seq_;
    ++podSeq_;
    if (podCancel_) podCancel_();
    podCancel_ = nullptr;
    page_.reset();
    members_.clear();
    cursor_.clear();
  }
  changed();
}

void categoryBridge::LoadCategoryPodcasts(const std::string& id, const std::string& lang,
                                          bool more) {
  std::shared_ptr<categoryPodcasts> pods = env_.podcasts;
  if (!pods) return;
  uint64_t podSeq = 0;
  std::string cursor;
  std::optional<std::pair<base::Context, base::CancelFunc>> req;
  {
    std::scoped_lock lock(mu_);
    if (!offered_ || !page_ || page_->ID != id) return;
    const CategoryShows& cur = page_->Podcasts;
    // A further page needs the same language, a known next page and no load under way. A first
    // page is always let through and replaces the running request.
    if (more && (cur.Lang != lang || !cur.More || cur.LoadingMore || cur.Loading)) return;
    ++podSeq_;
    if (podCancel_) podCancel_();
    base::Clock& clock = env_.clock != nullptr ? *env_.clock : base::SystemClock();
    req.emplace(base::WithTimeout(base::Context::Background(), clock, std::chrono::seconds(20)));
    podCancel_ = req->second;
    auto page = std::make_shared<CategoryPage>(*page_);
    if (more) {
      cursor = cursor_;
      page->Podcasts.LoadingMore = true;
      page->Podcasts.Err.clear();
    } else {
      page->Podcasts = CategoryShows{.Lang = lang, .Loading = true};
    }
    page_ = std::move(page);
    podSeq = podSeq_;
  }
  changed();
  // Read once per request, so a retry below filters the same way as the first try.
  bool clean = pods->hideExplicit();
  auto self = shared_from_this();
  spawn([self, pods, id, lang, more, clean, podSeq, cursor, ctx = req->first,
         cancel = req->second]() mutable {
    bool fresh = !more;
    auto page = pods->Browse(ctx, {.Category = id,
                                   .Lang = lang,
                                   .Clean = clean,
                                   .Limit = kCategoryPodcastLimit,
                                   .Cursor = cursor});
    if (!page && more) {
      const api::Error* e = base::As<api::Error>(page.error());
      if (e != nullptr && e->Kind == api::KindConflict) {
        // The service refused the cursor, so the list starts over: the new first page replaces the
        // shows instead of being appended to them.
        fresh = true;
        page = pods->Browse(
            ctx, {.Category = id, .Lang = lang, .Clean = clean, .Limit = kCategoryPodcastLimit});
      }
    }
    base::Result<std::vector<PodShow>> shows =
        page ? pods->resolveHits(ctx, page->Shows)
             : base::Result<std::vector<PodShow>>(page.error());
    {
      std::unique_lock lock(self->mu_);
      // A newer request or another page has taken over. podCancel_ is left alone, as it is no
      // longer this request's; only its own context is released.
      if (self->podSeq_ != podSeq || !self->page_ || self->page_->ID != id) {
        lock.unlock();
        cancel();
        return;
      }
      auto np = std::make_shared<CategoryPage>(*self->page_);
      CategoryShows& ps = np->Podcasts;
      ps.Loading = false;
      ps.LoadingMore = false;
      if (!shows) {
        // A cancelled request (the page closed or reopened) leaves no error.
        if (!base::Is(shows.error(), base::ErrCanceled)) ps.Err = listErrCode(shows.error());
      } else if (!fresh) {
        for (PodShow& s : *shows) ps.Shows.push_back(std::move(s));
        ps.Err.clear();
      } else {
        ps = CategoryShows{.Lang = lang, .Shows = std::move(*shows)};
      }
      // After a failed further page the old cursor and flag stay, so the same page can be asked
      // for again.
      if (shows) {
        ps.More = !page->Next.empty();
        self->cursor_ = page->Next;
      }
      self->page_ = std::move(np);
      self->podCancel_ = nullptr;
    }
    self->changed();
    cancel();
  });
}

// The last hook fires at once, and again from the background task when the recents and the menu
// are primed. That task takes a copy of the hooks because it can outlive the caller's struct; the
// app itself must outlive the task.
void CatalogChanged(const catalogChangeHooks& h) {
  if (h.namesChanged) h.namesChanged();
  if (h.wirePanelPlugins) h.wirePanelPlugins();
  if (h.app != nullptr && h.app->DatabaseCatalog()) {
    auto work = [h] {
      if (h.primeRecent) h.primeRecent();
      h.app->PrimeCatalogMenu(base::Context::Background(), 10);
      if (h.changed) h.changed();
    };
    if (h.start) {
      h.start("catalog.recents", std::move(work));
    } else {
      diag::StartTask("catalog.recents", std::move(work));
    }
  }
  // The hook stands in for the app's own refresh, so just one of the two runs.
  if (h.popularChanged) {
    h.popularChanged();
  } else if (h.app != nullptr) {
    h.app->RefreshPopular();
  }
  if (h.changed) h.changed();
}

}  // namespace sonavel::shell
