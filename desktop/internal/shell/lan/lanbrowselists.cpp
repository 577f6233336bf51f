// The browse state's lists, pages and search: every request runs in its own
// named task with a 30 s time-out and its answer is applied only while the
// generation and the sequence number it started with still hold.
#include <chrono>
#include <utility>

#include "base/task.h"
#include "lanclient/pager.h"
#include "metadata/text/text.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

namespace {

using namespace std::chrono_literals;
// This limit covers a whole task, not one request: an artist page sends its artist request and its
// first track page under the same 30 s.
constexpr base::Duration kRequestTimeout = 30s;
// The most rows asked for at a time. A list of 450 artists takes three calls of its step when the
// server fills each page: 200, 200 and 50.
constexpr int kPageLimit = 200;

// Makes the pager that the step lambdas hold by shared pointer. Copying a step into a task copies
// the pointer, not the pager, so the position reached in the listing carries over from page to
// page.
template <class T>
std::shared_ptr<lanclient::Pager<T>> seeded(std::shared_ptr<const lanclient::Client> c,
                                            lanclient::PageFunc<T> fn, int64_t revision) {
  auto p = std::make_shared<lanclient::Pager<T>>(std::move(c), std::move(fn));
  // Zero stands for a revision that is not known yet, and the pager is then left without one.
  if (revision != 0) p->SetRevision(revision);
  return p;
}

}  // namespace

// Starts a list again from its first page with a new pager. Raising seq makes the answer of any
// request still running for this list fall away, and the old pager goes with it. Rows already in
// the list are not touched here: LANJump clears them itself, refresh leaves them on show. The
// caller holds mu_ and publishes afterwards.
void LANBrowseState::startListLocked(const std::string& name, listState& l,
                                     const std::string& prefix) {
  ++l.seq;
  l.prefix = prefix;
  l.stale = false;
  l.step = nullptr;
  // Without a server the list is only marked stale. The refresh after the next successful probe
  // finds it opened and stale and starts it then.
  if (!srv_.client) {
    l.stale = true;
    return;
  }
  auto c = srv_.client;
  int64_t rev = srv_.revision;
  lanclient::PageRequest req{.Limit = kPageLimit, .Prefix = prefix};
  if (name == "artists") {
    auto p = seeded(c, lanclient::ArtistPager(c, req), rev);
    l.step = [p](const base::Context& ctx) {
      // Done is read after Next because braced initialisers run in order, so it describes the page
      // just fetched.
      auto r = p->Next(ctx);
      return rawPage{.artists = std::move(r.items),
                     .restarted = r.restarted,
                     .done = p->Done(),
                     .err = std::move(r.err)};
    };
  } else if (name == "albums") {
    auto p = seeded(c, lanclient::AlbumPager(c, req), rev);
    l.step = [p](const base::Context& ctx) {
      auto r = p->Next(ctx);
      return rawPage{.albums = std::move(r.items),
                     .restarted = r.restarted,
                     .done = p->Done(),
                     .err = std::move(r.err)};
    };
  } else if (name == "folders") {
    // The folder list is the root of the folder tree, hence the empty id. It takes no prefix,
    // which is why LANJump turns "folders" away.
    auto p = seeded(c, lanclient::BrowsePager(c, "", {.Limit = kPageLimit}), rev);
    l.step = [p](const base::Context& ctx) {
      auto r = p->Next(ctx);
      rawPage out{.restarted = r.restarted, .done = p->Done(), .err = std::move(r.err)};
      // One browse page carries subfolders and tracks together. They are split here so that
      // runListLocked can put the folders into items and the tracks into tracks.
      for (lanclient::Browse& b : r.items) {
        if (!out.folder) out.folder = b.folder;
        for (auto& f : b.folders) out.folders.push_back(std::move(f));
        for (auto& t : b.tracks) out.tracks.push_back(std::move(t));
      }
      return out;
    };
  } else {
    return;
  }
  runListLocked(name, l, true);
}

// Fetches one page in a task. The step is copied out of the list because the lock is released
// before the request runs and the list may be replaced meanwhile. The loading flag set here keeps
// LANLoadMore from calling Next on the same pager from a second task.
void LANBrowseState::runListLocked(const std::string& name, listState& l, bool first) {
  l.loading = true;
  uint64_t gen = gen_, seq = l.seq;
  Step step = l.step;
  base::StartTask("lan-browse-list", [self = shared_from_this(), name, gen, seq, step, first] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *self->clock_, kRequestTimeout);
    rawPage r = step(ctx);
    cancel();
    {
      std::scoped_lock lock(self->mu_);
      auto it = self->lists_.find(name);
      // The list is looked up again by name, since resetLocked builds a new map and a reference
      // taken before the request could dangle. A new server changes gen_, a restart or a jump
      // changes seq; either way the late answer is dropped without a publish.
      if (self->gen_ != gen || it == self->lists_.end() || it->second.seq != seq) return;
      listState& l = it->second;
      l.loading = false;
      if (r.err) {
        l.stale = true;
        // After a failure the rows stay, and with rows present LANLoadMore may run the same step
        // again. Stale also lets the next refresh start the list over.
        l.more = !l.items.empty();
      } else {
        // Old rows go only when a good first page is there, so a refresh does not flash an empty
        // list. A restarted pager begins the listing anew, so 200 rows from before are replaced
        // rather than joined by the same rows again.
        if (first || r.restarted) {
          l.items.clear();
          l.tracks.clear();
        }
        // The builders need mu_: they read the server key and locale, and albums and tracks are
        // also remembered for later stars.
        for (const auto& a : r.artists) l.items.push_back(self->artistItemLocked(a));
        for (const auto& a : r.albums) l.items.push_back(self->albumItemLocked(a));
        for (const auto& f : r.folders) l.items.push_back(self->folderItemLocked(f));
        for (const auto& t : r.tracks) l.tracks.push_back(self->trackRowLocked(t));
        l.more = !r.done;
        l.stale = false;
      }
    }
    self->publish();
  });
}

// Opens a list once. A repeated call for an opened or loading list does nothing, so the view may
// call it each time the list is shown; later reloads come from refresh.
void LANBrowseState::LANOpenList(const app::LANList& list) {
  if (list != "artists" && list != "albums" && list != "folders") return;
  {
    std::scoped_lock lock(mu_);
    auto it = lists_.find(list);
    if (it != lists_.end() && (it->second.opened || it->second.loading)) return;
    listState& l = lists_[list];
    l.opened = true;
    startListLocked(list, l, "");
  }
  publish();
}

void LANBrowseState::LANLoadMore(const app::LANList& list) {
  {
    std::scoped_lock lock(mu_);
    auto it = lists_.find(list);
    if (it == lists_.end()) return;
    listState& l = it->second;
    // A null step means that the list was never started with a server, so there is no pager to
    // continue.
    if (l.loading || !l.more || !l.step) return;
    runListLocked(list, l, false);
  }
  publish();
}

// Restarts a list at the entries with the given prefix. Rows are cleared at once, as they belong
// to another prefix, and a request in flight is overtaken through seq. An empty letter brings back
// the whole list.
void LANBrowseState::LANJump(const app::LANList& list, const std::string& letter) {
  if (list != "artists" && list != "albums") return;
  {
    std::scoped_lock lock(mu_);
    listState& l = lists_[list];
    l.opened = true;
    l.items.clear();
    l.tracks.clear();
    l.more = false;
    startListLocked(list, l, letter);
  }
  publish();
}

// Runs after a successful probe. With all false it retries only what failed or was waiting for a
// server; with all true, after the index revision moved, it reloads the opened lists, the pages
// and the search. It does not publish the new loading flags, as Update does so right after.
void LANBrowseState::refresh(bool all) {
  bool search = false;
  {
    std::scoped_lock lock(mu_);
    for (auto& [name, l] : lists_) {
      // A list with a running request is left to that request.
      if (l.loading || !l.opened || !(l.stale || all)) continue;
      // Items stay in place until the first page answers.
      std::string prefix = l.prefix;
      startListLocked(name, l, prefix);
    }
    for (pageState& p : pages_) {
      if (all || p.view.Err) loadPageLocked(p);
    }
    search = all && !query_.empty();
  }
  // Called after the lock is released because LANSearch takes mu_ itself.
  if (search) searchAgain();
}

// ---- pages ----

LANBrowseState::fetched LANBrowseState::fetchPage(const base::Context& ctx,
                                                  std::shared_ptr<const lanclient::Client> c,
                                                  const std::string& kind, const std::string& id,
                                                  int64_t revision) {
  // Requests run without mu_, which is taken only once the answers are in, to build the rows. An
  // album comes whole in one answer and so gets no step; artists and folders keep their pager in
  // step for LANLoadMorePage.
  fetched out;
  out.view.Kind = kind;
  out.view.ID = id;
  if (kind == "album") {
    auto a = c->Album(ctx, id);
    if (!a) {
      out.err = a.error();
      return out;
    }
    std::scoped_lock lock(mu_);
    lanclient::Album al = cleanLANAlbum(a->album);
    rememberAlbumLocked(al);
    out.view.Title = al.title;
    out.view.Sub = albumSubLocked(al);
    out.view.CoverKey = al.hasCover ? coverKeyLocked(al.id) : std::string();
    for (const auto& t : a->tracks) out.view.Tracks.push_back(trackRowLocked(t));
    return out;
  }
  if (kind == "artist") {
    auto a = c->Artist(ctx, id);
    if (!a) {
      out.err = a.error();
      return out;
    }
    // The artist's head and albums come from the first request, only the tracks are paged. If
    // either request fails the page fails as a whole, so no half-filled view is applied.
    auto p = seeded(c, lanclient::ArtistTrackPager(c, id, {.Limit = kPageLimit}), revision);
    auto first = p->Next(ctx);
    if (first.err) {
      out.err = first.err;
      return out;
    }
    std::scoped_lock lock(mu_);
    app::LANItem head = artistItemLocked(a->artist);
    out.view.Title = head.Title;
    out.view.Sub = head.Sub;
    out.view.CoverKey = head.CoverKey;
    for (const auto& al : a->albums) out.view.Albums.push_back(albumItemLocked(al));
    for (const auto& t : first.items) out.view.Tracks.push_back(trackRowLocked(t));
    out.view.More = !p->Done();
    out.step = [p](const base::Context& ctx) {
      auto r = p->Next(ctx);
      return rawPage{.tracks = std::move(r.items),
                     .restarted = r.restarted,
                     .done = p->Done(),
                     .err = std::move(r.err)};
    };
    return out;
  }
  if (kind == "folder") {
    auto p = seeded(c, lanclient::BrowsePager(c, id, {.Limit = kPageLimit}), revision);
    auto first = p->Next(ctx);
    if (first.err) {
      out.err = first.err;
      return out;
    }
    std::scoped_lock lock(mu_);
    for (const lanclient::Browse& b : first.items) {
      // The head is taken from the first browse item that gives a title; later items add only
      // their folders and tracks.
      if (out.view.Title.empty()) {
        app::LANItem head = folderItemLocked(b.folder);
        out.view.Title = head.Title;
        out.view.Sub = head.Sub;
        out.view.CoverKey = head.CoverKey;
      }
      for (const auto& f : b.folders) out.view.Folders.push_back(folderItemLocked(f));
      for (const auto& t : b.tracks) out.view.Tracks.push_back(trackRowLocked(t));
    }
    out.view.More = !p->Done();
    out.step = [p](const base::Context& ctx) {
      auto r = p->Next(ctx);
      rawPage o{.restarted = r.restarted, .done = p->Done(), .err = std::move(r.err)};
      for (lanclient::Browse& b : r.items) {
        for (auto& f : b.folders) o.folders.push_back(std::move(f));
        for (auto& t : b.tracks) o.tracks.push_back(std::move(t));
      }
      return o;
    };
    return out;
  }
  // An unknown kind ends as a failed page rather than an empty one.
  out.err = lanclient::ErrBadRequest;
  return out;
}

// Loads or reloads a page from its start. The raised seq drops the answer of an earlier load and
// of a "load more" still running on the old pager.
void LANBrowseState::loadPageLocked(pageState& p) {
  uint64_t seq = ++p.seq;
  // A page that already has a title, from the cache or an earlier load, stays readable without a
  // loading mark while it is fetched again.
  if (p.view.Title.empty()) p.view.Loading = true;
  if (!srv_.client) {
    p.view.Loading = false;
    p.view.Err = true;
    return;
  }
  base::StartTask("lan-browse-page", [self = shared_from_this(), c = srv_.client, kind = p.kind,
                                      id = p.id, gen = gen_, seq, rev = srv_.revision] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *self->clock_, kRequestTimeout);
    fetched f = self->fetchPage(ctx, c, kind, id, rev);
    cancel();
    {
      std::scoped_lock lock(self->mu_);
      pageState* page = nullptr;
      for (pageState& q : self->pages_) {
        // The page is searched for again because the stack may have been pushed or popped during
        // the request, which moves or removes its elements.
        if (q.kind == kind && q.id == id && q.seq == seq) page = &q;
      }
      if (self->gen_ != gen || !page) return;
      if (f.err) {
        page->view.Loading = false;
        // Only the flags change, so a page with content keeps it. Err also makes refresh try the
        // page again after the next successful probe.
        page->view.Err = true;
      } else {
        page->view = std::move(f.view);
        page->step = std::move(f.step);
        self->cache_[kind + "/" + id] = page->view;
      }
    }
    self->publish();
  });
}

void LANBrowseState::LANPush(const app::LANContextKind& kind, const std::string& id) {
  {
    std::scoped_lock lock(mu_);
    // Pushing the page that is already on top does nothing, so a double click does not stack it
    // twice.
    if (!pages_.empty() && pages_.back().kind == kind && pages_.back().id == id) return;
    pageState p{.kind = kind, .id = id};
    if (auto it = cache_.find(kind + "/" + id); it != cache_.end()) {
      p.view = it->second;
      // The cache holds the view but not its pager. More stays off until the reload brings a step
      // to go with it.
      p.view.More = false;
    } else {
      p.view.Kind = kind;
      p.view.ID = id;
      p.view.Loading = true;
    }
    pages_.push_back(std::move(p));
    pageState& top = pages_.back();
    // A page without a cached view is always requested; with no client that at once turns into
    // Err. A cached page is refreshed only while the server answers, otherwise the cached copy
    // stands.
    if (top.view.Loading || srv_.state == "ok" || srv_.state == "updating") loadPageLocked(top);
  }
  publish();
}

void LANBrowseState::LANPop() {
  {
    std::scoped_lock lock(mu_);
    if (!pages_.empty()) {
      ++pages_.back().seq;
      pages_.pop_back();
    }
  }
  publish();
}

// Appends the next page to the top page. Loading serves as the guard against two tasks calling
// Next on one pager, and an error blocks further calls until a reload clears it.
void LANBrowseState::LANLoadMorePage() {
  uint64_t gen = 0, seq = 0;
  Step step;
  std::string kind, id;
  {
    std::scoped_lock lock(mu_);
    if (pages_.empty()) return;
    pageState& p = pages_.back();
    if (!p.step || !p.view.More || p.view.Loading || p.view.Err) return;
    p.view.Loading = true;
    gen = gen_;
    // seq is read, not raised, so that a reload started meanwhile wins over this answer.
    seq = p.seq;
    step = p.step;
    kind = p.kind;
    id = p.id;
  }
  publish();
  base::StartTask("lan-browse-page-more", [self = shared_from_this(), gen, seq, step, kind, id] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *self->clock_, kRequestTimeout);
    rawPage r = step(ctx);
    cancel();
    {
      std::scoped_lock lock(self->mu_);
      pageState* page = nullptr;
      for (pageState& q : self->pages_) {
        if (q.kind == kind && q.id == id && q.seq == seq) page = &q;
      }
      if (self->gen_ != gen || !page) return;
      app::LANPageView& v = page->view;
      v.Loading = false;
      if (r.err) {
        v.Err = true;
      } else {
        // Albums are kept on a restart, as they came with the artist request and not from this
        // pager.
        if (r.restarted) {
          v.Folders.clear();
          v.Tracks.clear();
        }
        for (const auto& f : r.folders) v.Folders.push_back(self->folderItemLocked(f));
        for (const auto& t : r.tracks) v.Tracks.push_back(self->trackRowLocked(t));
        // Once the page holds kLANPageMaxRows tracks it stops growing, even if the server has
        // more.
        v.More = !r.done && v.Tracks.size() < kLANPageMaxRows;
        self->cache_[kind + "/" + id] = v;
      }
    }
    self->publish();
  });
}

// ---- search ----

void LANBrowseState::LANSearch(const std::string& query) {
  std::shared_ptr<const lanclient::Client> c;
  uint64_t gen = 0, seq = 0;
  {
    std::scoped_lock lock(mu_);
    // Raised for an empty query too, so a search still running cannot fill the view that was just
    // emptied.
    seq = ++searchSeq_;
    query_ = query;
    gen = gen_;
    if (query.empty() || !srv_.client) {
      search_ = app::LANSearchView{.Query = query};
    } else {
      // Earlier hits stay on show under the new query until its answer replaces them.
      search_.Query = query;
      search_.Loading = true;
      c = srv_.client;
    }
  }
  publish();
  if (!c) return;
  base::StartTask("lan-browse-search", [self = shared_from_this(), c, query, gen, seq] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *self->clock_, kRequestTimeout);
    auto r = c->Search(ctx, query, {.Limit = 20});
    cancel();
    {
      std::scoped_lock lock(self->mu_);
      if (self->gen_ != gen || self->searchSeq_ != seq) return;
      // The answer starts from a fresh view. After a failed request it holds only the query, which
      // ends the loading state and removes the earlier hits.
      app::LANSearchView v{.Query = query};
      if (r) {
        for (const auto& t : r->tracks) v.Tracks.push_back(self->trackRowLocked(t));
        for (const auto& a : r->albums) v.Albums.push_back(self->albumItemLocked(a));
        for (const auto& a : r->artists) v.Artists.push_back(self->artistItemLocked(a));
        for (const auto& ch : r->channels) v.Channels.push_back(self->channelItemLocked(ch));
      }
      self->search_ = std::move(v);
    }
    self->publish();
  });
}

void LANBrowseState::searchAgain() {
  std::string q;
  {
    std::scoped_lock lock(mu_);
    q = query_;
  }
  if (!q.empty()) LANSearch(q);
}

}  // namespace sonavel::shell
