/*
 * Runs the panel's station search through the shell's plugin hook and turns its answer into rows.
 * Each frame, pluginHits builds a search key and compares it with the one in the shared state; a
 * new key cancels the running search and starts a background task. The task calls the hook without
 * the lock, then stores hits or failure under it and asks for a redraw, so a later frame picks up
 * the outcome. While a search is pending, the hits of the last successful one stay on show.
 */
#include "ui/pluginsearch.h"

#include <utility>

#include "ui/discover_shelves.h"
#include "ui/search_filters.h"

namespace sonavel::ui {

SearchQuery pluginQuery(const searchKey& key) {
  SearchQuery q{.Lang = key.lang};
  // With genre and country both set, only the genre is sent; pluginResultOf applies the rest of
  // the key to the answer.
  if (!key.fs.genre.empty()) {
    q.Text = filterTitle(filterGenre, key.fs.genre, key.lang);
    q.Scope = 3;
  } else if (!key.fs.country.empty()) {
    q.Text = filterTitle(filterCountry, key.fs.country, key.lang);
    q.Scope = 4;
    q.Codes = {key.fs.country};
  } else if (!key.fs.language.empty()) {
    q.Text = filterTitle(filterLanguage, key.fs.language, key.lang);
    q.Scope = 5;
    q.Codes = {key.fs.language};
  } else {
    q.Text = key.query;
    q.Scope = key.scope == scopeStations ? 1 : 0;
  }
  return q;
}

std::shared_ptr<const pluginResult> pluginResultOf(std::vector<SearchHit> answer,
                                                   const searchKey& key) {
  auto r = std::make_shared<pluginResult>();
  std::vector<rankHit> hits;
  hits.reserve(answer.size());
  for (SearchHit& h : answer) {
    if (h.Station) {
      // The raw pointer is taken before the move and stays valid, since the station's ownership
      // passes to r->stations.
      hits.push_back({.station = h.Station.get(), .score = h.Tier, .custom = h.Custom});
      r->stations.push_back(std::move(h.Station));
    } else {
      r->tags.push_back({.Name = h.GenreID, .Count = static_cast<int>(h.GenreCount)});
      // Needs a deque: push_back there leaves pointers to earlier tags intact, where a growing
      // vector would move them.
      hits.push_back({.tagRef = &r->tags.back(), .score = h.Tier});
    }
  }
  r->hits = filterByScope(std::move(hits), key);
  return r;
}

namespace {

void searchTask(std::shared_ptr<pluginSearchState> ps, Panel::pluginSearchFn hook,
                base::Context ctx, base::CancelFunc cancel, SearchQuery q, searchKey key,
                std::function<void()> redraw) {
  if (q.Scope == 3) {
    q.Limit = 100;
    q.Offset = 0;
  }
  auto answer = hook(ctx, q);
  {
    std::lock_guard lock(ps->mu);
    // The key changed while the hook ran, so this answer is dropped and the newer search's flags
    // stay untouched.
    if (!(ps->key == key)) {
      cancel();
      return;
    }
    ps->pending = false;
    ps->failed = !answer.has_value();
    if (answer.has_value()) ps->hits = pluginResultOf(std::move(*answer), key);
  }
  // Called after the lock is released, because drawing takes mu again.
  if (redraw) redraw();
  cancel();
}

}  // namespace

discoverScreens::~discoverScreens() {
  {
    std::lock_guard lock(ps_->mu);
    // Cancel comes before Close, and the lock is released between them, since a task needs mu to
    // finish.
    if (ps_->started) ps_->cancel();
  }
  searches_.Close();
}

screens::pluginAnswer discoverScreens::pluginHits(Panel& p, frame& f) {
  const bool catalogOn = f.m.Catalog != nullptr;
  if (!p.PluginSearch) {
    if (!catalogOn) return {};
    std::lock_guard lock(ps_->mu);
    ps_->pending = false;
    ps_->failed = true;
    return {.answered = true};
  }
  if (p.filters.any() && !catalogOn) return {};
  searchKey key{.query = p.query, .lang = f.s.lang, .scope = p.scope, .fs = p.filters};
  // The revision or list is part of the key, so changed stations start a new search even for the
  // same text.
  if (catalogOn) {
    key.revision = f.m.Catalog->Revision;
  } else {
    key.list = listKey{f.m.Stations};
  }
  std::shared_ptr<const pluginResult> shown;
  bool pending = false;
  {
    std::lock_guard lock(ps_->mu);
    if (!ps_->started || !(ps_->key == key)) runPluginSearch(p, f, std::move(key));
    // The deadline runs on the frame clock: the frame at it ends the search.
    if (ps_->pending && f.now >= searchDeadline_) ps_->cancel();
    pending = ps_->pending;
    if (ps_->failed && !ps_->pending) {
      shownHits_.reset();
      if (!catalogOn) return {};
      return {.answered = true};
    }
    shown = ps_->hits;
  }
  // Without this an idle panel might draw no frame at the deadline, and the check above would not
  // run.
  if (pending) f.c.RequestFrameAt(searchDeadline_);
  screens::pluginAnswer a{.answered = true};
  if (shown) a.rows = rowsOf(f, shown->hits);
  shownHits_ = shown;
  return a;
}

// The caller must hold ps_->mu. With f.now at 10 s, the first frame at or after 13 s cancels the
// search.
void discoverScreens::runPluginSearch(Panel& p, frame& f, searchKey key) {
  if (ps_->started) ps_->cancel();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ps_->cancel = cancel;
  searchDeadline_ = f.now + std::chrono::seconds(3);
  ps_->key = key;
  ps_->started = true;
  ps_->pending = true;
  SearchQuery q = pluginQuery(key);
  // The task holds its own reference to the state and copies of the rest, never this.
  searches_.Start("ui.pluginSearch", [ps = ps_, hook = p.PluginSearch, ctx, cancel,
                                      q = std::move(q), key = std::move(key), redraw = p.Redraw] {
    searchTask(ps, hook, ctx, cancel, q, key, redraw);
  });
}

bool discoverScreens::searchPending(Panel&) {
  std::lock_guard lock(ps_->mu);
  return ps_->pending;
}

bool discoverScreens::searchFailed(Panel&) {
  std::lock_guard lock(ps_->mu);
  // A new search leaves the old failed flag set until it ends, so pending has to be checked too.
  return ps_->failed && !ps_->pending;
}

void discoverScreens::retrySearch(Panel&) {
  std::lock_guard lock(ps_->mu);
  // The next pluginHits then starts a search even though the key is unchanged.
  ps_->started = false;
}

}  // namespace sonavel::ui
