/*
 * Turns the podcast service's stored state into an immutable view for the screens and carries the
 * screens' actions back to it. A change event leads to reload, which runs rebuild on a task;
 * rebuild reads the store, swaps in the new view, and refreshes the open show and episode pages.
 * Actions such as openShow or deleteDownload run as tasks through op or go, and results that
 * readers share are stored under mu_. State is changed first and notify called afterwards, so that
 * the next shared() composes a fresh view. Closing unsubscribes first and then waits, within a
 * bound, for calls under way.
 */
#include "shell/podcasts/podbridge.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "base/task.h"
#include "base/url/url.h"
#include "contracts/account-sync/checks.h"
#include "contracts/podcasts/notes.h"
#include "podcasts/api/api.h"
#include "podcasts/feed/feed.h"
#include "podcover/podcover.h"
#include "shell/podcasts/podsink.h"

namespace sonavel::shell {

namespace store = podcasts::store;
using namespace std::chrono_literals;

namespace {

// One limit for a whole rebuild, action or search, not for each read in it. kCloseWait is derived
// from it (25 s), so raising it also lengthens the longest wait in close().
constexpr base::Duration kRebuildLimit = 20s;
// How long closing waits for the tasks under way: a rebuild's own limit and
// some.
constexpr base::Duration kCloseWait = kRebuildLimit + 5s;
constexpr int64_t kNewLimit = 60;
// Counted in bytes, not characters; notesText may cut a little earlier to keep the last character
// whole.
constexpr size_t kListNotes = 600;
constexpr size_t kMaxImageURL = 2048;
// Entries in the notes cache, not bytes; when it is reached the whole cache is emptied.
constexpr size_t kNotesKept = 20000;

// A time in milliseconds since the epoch with the local zone's offset.
ui::zonedTime localTime(int64_t ms) {
  ui::zonedTime z;
  // The instant keeps its milliseconds, while the zone look-up needs whole seconds: 1700000000500
  // is stored exactly and looked up as 1700000000.
  z.At = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  // The offset is the one in force at that instant, not today's, so a summer date keeps summer
  // time when shown in winter. If the look-up fails, the offset keeps its default.
  if (localtime_r(&secs, &tm) != nullptr) z.Offset = std::chrono::seconds(tm.tm_gmtoff);
  return z;
}

// An empty address is never public. episodeView offers an episode's own image only for feeds that
// pass this check.
bool publicFeed(std::string_view feedURL) {
  return !feedURL.empty() && contracts::accountsync::CheckStationURL(feedURL).has_value();
}

// The length of `s` without an incomplete UTF-8 sequence at its end.
size_t completePrefix(std::string_view s) {
  // Continuation bytes of UTF-8 have the form 10xxxxxx. The loop below steps back over at most
  // three of them, since a sequence has at most four bytes, and leaves j just after the lead byte.
  auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t n = s.size(), j = n;
  while (j > 0 && n - j < 3 && cont(s[j - 1])) --j;
  if (j == 0) return n;
  auto lead = static_cast<unsigned char>(s[j - 1]);
  if (lead < 0x80) return n;
  size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // The sequence has n - j + 1 bytes present. For "a€" cut to 61 E2 82, n is 3 and j is 2: the
  // lead E2 needs 3 bytes but 2 are there, so the result is 1 and only "a" stays.
  return n - j + 1 >= need ? n : j - 1;
}

}  // namespace

// Maps an error to the short code the pages show; no error gives an empty string, which callers
// read as success. The product API's errors are looked at first, then a blocked destination, then
// the feed's own codes. Feed codes without a mapping pass through unchanged, so a new feed code
// reaches the screens as it is. Anything unrecognised is "down".
std::string errCode(const base::Error& err) {
  if (!err) return "";
  if (const podcasts::api::Error* e = base::As<podcasts::api::Error>(err)) {
    switch (e->Kind) {
      case podcasts::api::KindNotFound:
        return "notfound";
      case podcasts::api::KindRateLimited:
        return "rate";
      case podcasts::api::KindOffline:
        return "offline";
      default:
        return "down";
    }
  }
  // Refused before any request (loopback, LAN and other special
  // addresses): no network failure, and no retry would change it.
  if (base::Is(err, podcasts::feed::ErrDestinationBlocked)) return "blocked";
  if (const podcasts::feed::Error* e = base::As<podcasts::feed::Error>(err)) {
    if (e->Code == "not_found" || e->Code == "gone") return "notfound";
    if (e->Code == "timeout" || e->Code == "unavailable") return "offline";
    return e->Code;
  }
  return "down";
}

// Sanitizes the HTML before reducing it to plain text. Text of exactly `limit` bytes is returned
// whole; longer text is cut back to a complete character and gets an ellipsis, which comes on top
// of the limit.
std::string notesText(std::string_view html, size_t limit) {
  std::string text = contracts::podcasts::NotesPlainText(contracts::podcasts::SanitizeNotes(html));
  if (text.size() <= limit) return text;
  text.resize(limit);
  text.resize(completePrefix(text));
  text += "…";
  return text;
}

// Returns the address exactly as given, or an empty string unless it is https with a host and
// without user information. An address of 2048 bytes passes, one of 2049 does not.
std::string episodeImageURL(std::string_view address) {
  if (address.empty() || address.size() > kMaxImageURL) return "";
  auto u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->user.has_value() || u->Hostname().empty()) return "";
  return std::string(address);
}

// The whole text must be one positive number, otherwise the speed is 1: "1.5" gives 1.5, while
// "1.5x", "+2", "0" and an empty text give 1. from_chars ignores the locale, so the decimal
// separator is always a point. Writing !(v > 0) instead of v <= 0 also turns NaN away.
double parseSpeed(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v > 0)) return 1;
  return v;
}

// The feed's length wins over the one kept with the listening state. A missing or zero value falls
// through to the next source, and a zero result means that the length is unknown.
base::Duration rowDuration(const store::EpisodeRow& row) {
  if (row.Ep.DurationS && *row.Ep.DurationS > 0) return std::chrono::seconds(*row.Ep.DurationS);
  if (row.HasState && row.St.DurationMS && *row.St.DurationMS > 0) {
    return std::chrono::milliseconds(*row.St.DurationMS);
  }
  return base::Duration(0);
}

podBridge::podBridge(podcasts::Service& svc, EpisodeSink* sink) : svc_(svc), sink_(sink) {
  spawn = [](std::function<void()> fn) { base::StartTask("shell.podcasts", std::move(fn)); };
  if (sink != nullptr) {
    // The sink belongs to the player, which may call it after the bridge
    // and its Shell are gone.
    sink->OnSwitch = [this, life = life_](const SwitchSave& s) {
      if (!life->enter()) return;
      onSwitch(s.Key, s.Title, s.Position);
      life->leave();
    };
    sink->OnEnded = [this, life = life_](const std::string& key, bool sleepStop) {
      if (!life->enter()) return;
      advanceQueue(key, sleepStop);
      life->leave();
    };
  }
  // Subscribing comes last, because an event can arrive at once and reload needs `spawn` to be
  // set. An event delivered before a shared_ptr owns the bridge is dropped by reload.
  unsub_ = svc_.OnChange([this](const podcasts::Event&) { reload(); });
}

podBridge::~podBridge() { close(); }

void podBridge::close() {
  // The exchange makes a second close, such as the destructor's after an explicit one, skip the
  // unsubscribing. It happens before the wait so that no new events add work meanwhile.
  if (unsub_) std::exchange(unsub_, nullptr)();
  life_->close(kCloseWait);
}

// Each true must be paired with one leave(); after false there must be none, or the count goes
// wrong and close() waits on a wrong number.
bool podBridge::liveness::enter() {
  std::scoped_lock lock(mu_);
  if (closed_) return false;
  ++calls_;
  return true;
}

void podBridge::liveness::leave() {
  std::scoped_lock lock(mu_);
  if (--calls_ == 0) cv_.notify_all();
}

// Once closed_ is set the count can only fall. The wait ends when it reaches zero or after
// `bound`, whichever comes first, so a call that hangs cannot block closing for good.
void podBridge::liveness::close(base::Duration bound) {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait_for(lock, bound, [this] { return calls_ == 0; });
}

// The task holds the bridge by `keep`, so the last owner letting go cannot destroy it while fn
// runs. If no shared_ptr owns the bridge, `keep` is null and only life_ guards the call.
void podBridge::go(std::function<void()> fn) {
  if (!spawn) return;
  // A task that starts once the bridge is closed does nothing: its hooks
  // would reach a Shell that is gone. One under way is waited for by close().
  spawn([keep = weak_from_this().lock(), life = life_, fn = std::move(fn)] {
    if (!life->enter()) return;
    fn();
    life->leave();
  });
}

void podBridge::reload() {
  // The service's event may arrive while the last owner is already
  // destroying the bridge (its destructor waits for that delivery).
  auto self = weak_from_this().lock();
  if (!self) return;
  // Set before the attempt on running_, so that a loop already running sees the request. Requests
  // that come during one rebuild are merged: five events lead to one more rebuild, not five.
  dirty_.exchange(true);
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return;
  go([self = std::move(self)] {
    while (self->dirty_.exchange(false)) self->rebuild();
    if (self->afterLoop) self->afterLoop();
    self->running_.store(false);
    // A request between the last look at dirty_ and the reset above found
    // running_ still set and started nothing: take it up here.
    if (self->dirty_.load()) self->reload();
  });
}

// Returns the download state by episode key, for episodeView to look up. With `v` it also fills
// the view's download section and its totals; loadPage passes null because it needs only the map.
// A failed read gives an empty map.
std::map<std::string, ui::PodDownload> podBridge::downloadMap(const base::Context& ctx,
                                                              ui::PodView* v) {
  std::map<std::string, ui::PodDownload> out;
  auto groups = svc_.Downloads(ctx);
  if (!groups) return out;
  for (const store::DownloadGroup& g : *groups) {
    for (const store::DownloadRow& r : g.Items) {
      ui::PodDownload d{
          .State = r.D.State, .Done = r.D.BytesDone, .Total = r.D.BytesTotal, .Err = r.D.Error};
      out[r.D.EpisodeKey] = d;
      if (v == nullptr) continue;
      // These few fields from the download row are the fallback for an episode that can't be read
      // on its own; otherwise the full row replaces them.
      ui::PodEpisode ep{.Key = r.D.EpisodeKey,
                        .ShowKey = r.D.ShowKey,
                        .Title = r.EpisodeTitle,
                        .Show = r.ShowTitle};
      if (auto row = svc_.Episode(ctx, r.D.EpisodeKey); row && row->has_value()) {
        ep = episodeView(nullptr, **row);
      }
      // Set after the row was taken over, since episodeView was given no map and at most knows
      // "downloaded".
      ep.DL = d;
      ui::PodDownloads& c = v->Downloads;
      if (d.State == "failed") {
        ++c.Failed;
      } else if (d.State == "downloaded") {
        // Played is a part of Done, not a separate group: two downloads of 30 MB and 50 MB with
        // the first played give Done 2, Bytes 80 MB, Played 1 and PlayedBytes 30 MB.
        ++c.Done;
        c.Bytes += d.Done;
        if (ep.Listen == store::ListenPlayed) {
          ++c.Played;
          c.PlayedBytes += d.Done;
        }
      } else {
        // Every state other than "failed" and "downloaded" counts as active, including any state
        // added later.
        ++c.Active;
      }
      c.Items.push_back(std::move(ep));
    }
  }
  if (v != nullptr && freeSpace) v->Downloads.Free = freeSpace();
  return out;
}

ui::PodEpisode podBridge::episodeView(const std::map<std::string, ui::PodDownload>* dl,
                                      const store::EpisodeRow& row) const {
  ui::PodEpisode e;
  e.Key = row.Ep.EpisodeKey;
  e.ShowKey = row.Ep.ShowKey;
  e.Title = row.Ep.Title;
  e.Explicit = row.Ep.Explicit;
  e.Link = row.Ep.Link;
  e.Show = row.ShowTitle;
  e.ShowArt = podcover::URL(row.Ep.ShowKey);
  if (publicFeed(row.ShowFeedURL)) {
    std::string art = episodeImageURL(row.Ep.ImageURL);
    // An image equal to the show's own artwork is left out, so Art is set only when the episode
    // has a picture of its own; ShowArt is set in either case.
    if (!art.empty() && art != row.ShowArtworkURL) e.Art = std::move(art);
  }
  if (row.Ep.PublishedAt) e.Published = localTime(*row.Ep.PublishedAt);
  if (row.Ep.DurationS) {
    e.Length = std::chrono::seconds(*row.Ep.DurationS);
  } else if (row.HasState && row.St.DurationMS) {
    e.Length = std::chrono::milliseconds(*row.St.DurationMS);
  }
  e.Position = std::chrono::milliseconds(row.HasState ? row.St.PositionMS : 0);
  e.Listen = row.HasState ? static_cast<int>(store::Listen(row)) : 0;
  e.Notes = listNotes(row.Ep.EpisodeKey, row.Ep.NotesHTML);
  if (dl != nullptr) {
    // The map carries progress and errors, so it goes before the row's plain Downloaded flag,
    // which is used only when the map is missing or has no entry.
    if (auto it = dl->find(e.Key); it != dl->end()) {
      e.DL = it->second;
      return e;
    }
  }
  if (row.Downloaded) e.DL.State = "downloaded";
  return e;
}

std::string podBridge::listNotes(const std::string& key, const std::string& html) const {
  // Rebuilds see the same notes again and again: their plain text is kept
  // per episode for as long as the notes stay the same.
  {
    std::scoped_lock lock(notesMu_);
    if (auto it = notes_.find(key); it != notes_.end() && it->second.first == html) {
      return it->second.second;
    }
  }
  // The conversion runs without the lock, so a long text doesn't hold up other readers. Two
  // threads may convert the same notes at once; both get the same text and the later one simply
  // overwrites.
  std::string text = notesText(html, kListNotes);
  std::scoped_lock lock(notesMu_);
  if (notes_.size() >= kNotesKept) notes_.clear();
  notes_[key] = {html, text};
  return text;
}

ui::PodShow podBridge::showView(const store::Show& show) const {
  ui::PodShow v;
  v.Key = show.ShowKey;
  v.Title = show.Title;
  v.Author = show.Author;
  v.Description = show.Description;
  v.FeedURL = show.FeedURL;
  v.Explicit = show.Explicit;
  v.Art = podcover::Address(show.ShowKey, show.FeedURL);
  v.Err = show.FetchError;
  if (show.FetchedAt > 0) v.Fetched = localTime(show.FetchedAt);
  return v;
}

void podBridge::rebuild() {
  // All the reads below share this one deadline. A read that fails leaves its section empty and
  // the rest of the view is still built.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, kRebuildLimit);
  auto v = std::make_shared<ui::PodView>();
  // Read first, since every episodeView below takes its download state from this map.
  auto dl = downloadMap(ctx, v.get());
  bool hide = hideExplicit && hideExplicit();
  std::map<std::string, bool> explicitShows;
  // Remembers each show's answer for this rebuild only, so that many episodes of one show cost one
  // read. A show that can't be read counts as not explicit.
  auto showExplicit = [&](const std::string& key) {
    auto it = explicitShows.find(key);
    if (it != explicitShows.end()) return it->second;
    auto s = svc_.Show(ctx, key);
    bool ex = s && s->has_value() && (*s)->Explicit;
    explicitShows[key] = ex;
    return ex;
  };
  auto kept = [&](const store::EpisodeRow& r) {
    // An episode is hidden for its own mark or its show's; the show is read only when hiding is on
    // and the episode itself is unmarked.
    return !hide || !(r.Ep.Explicit || showExplicit(r.Ep.ShowKey));
  };
  if (auto rows = svc_.Continue(ctx)) {
    for (const store::EpisodeRow& r : *rows) {
      if (kept(r)) v->Continue.push_back(episodeView(&dl, r));
    }
  }
  if (auto rows = svc_.UpNext(ctx)) {
    // Up Next is not filtered by the explicit setting, unlike Continue and New.
    for (const store::EpisodeRow& r : *rows) v->UpNext.push_back(episodeView(&dl, r));
  }
  if (auto rows = svc_.NewEpisodes(ctx, kNewLimit)) {
    for (const store::EpisodeRow& r : *rows) {
      if (kept(r)) v->New.push_back(episodeView(&dl, r));
    }
    // Counts what is left after filtering, out of at most kNewLimit rows: 60 rows with 4 hidden
    // give 56.
    v->NewTotal = static_cast<int>(v->New.size());
  }
  if (auto rows = svc_.Subscriptions(ctx)) {
    // The count includes explicit shows that are hidden below, and the menu is told only when the
    // number changes, not when one show replaces another.
    int before = subs_.exchange(static_cast<int>(rows->size()));
    if (before != static_cast<int>(rows->size()) && menuChanged) menuChanged();
    for (const store::SubscriptionRow& r : *rows) {
      if (hide && r.S.Explicit) continue;
      ui::PodShow s = showView(r.S);
      s.Subscribed = true;
      s.NewCount = r.NewCount;
      v->Subs.push_back(std::move(s));
    }
  }
  std::vector<PodMenuItem> started;
  started.reserve(v->Continue.size());
  // Must be copied out before `v` is moved into view_ below.
  for (const ui::PodEpisode& e : v->Continue) started.push_back({e.Key, e.Title});
  std::string pageKey;
  {
    std::scoped_lock lock(mu_);
    view_ = std::move(v);
    started_ = std::move(started);
    pageKey = pageKey_;
  }
  // A page still opening its feed address has no show to read yet.
  if (!pageKey.empty() && pageKey != kPendingPage) loadPage(ctx, pageKey, false);
  // The open episode page follows its download and listening state as the
  // rows do; its notes stay as they were read.
  std::string epKey;
  {
    std::scoped_lock lock(mu_);
    if (epPage_) epKey = epPage_->Key;
  }
  if (!epKey.empty()) {
    if (auto row = svc_.Episode(ctx, epKey); row && row->has_value()) {
      ui::PodEpisode ep = episodeView(&dl, **row);
      std::scoped_lock lock(mu_);
      // The row was read without the lock, so the page may have been closed or replaced since; the
      // key is checked again before the result is stored. Blocks move to the new value first, as
      // the row view doesn't fill them.
      if (epPage_ && epPage_->Key == epKey) {
        ep.Blocks = std::move(epPage_->Blocks);
        epPage_ = std::move(ep);
      }
    }
  }
  cancel();
  notify();
}

ui::PodShow hitView(const podcasts::api::Show& h) {
  ui::PodShow v;
  v.Key = h.ShowKey;
  v.Title = h.Title;
  v.Author = h.Author;
  v.Description = h.Description;
  v.FeedURL = h.FeedURL;
  v.Explicit = h.Explicit;
  v.Art = podcover::Address(h.ShowKey, h.FeedURL);
  v.Episodes = h.EpisodeCount;
  return v;
}

namespace {

constexpr int64_t kPageEpisodes = 500;

}  // namespace

// Runs `step` on a task with its own limit, counted from when the task starts rather than from the
// call. The bridge must be owned by a shared_ptr, or shared_from_this throws.
void podBridge::op(std::function<void(const base::Context&, podcasts::Service&)> step) {
  go([self = shared_from_this(), step = std::move(step)] {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), *self->clock, kRebuildLimit);
    step(ctx, self->svc_);
    cancel();
  });
}

// Shows a loading page at once and fills it from a task. pageKey_ names the page that is wanted:
// loadPage drops its result if the key has changed by the time it is done.
void podBridge::openShow(const std::string& key) {
  {
    std::scoped_lock lock(mu_);
    pageKey_ = key;
    page_ = ui::PodPage{.Loading = true};
    page_->Show.Key = key;
  }
  notify();
  op([self = shared_from_this(), key](const base::Context& ctx, podcasts::Service&) {
    self->loadPage(ctx, key, true);
    self->notify();
  });
}

void podBridge::closeShow() {
  {
    std::scoped_lock lock(mu_);
    // Clearing the key also makes a load still under way discard its page instead of opening it
    // again.
    pageKey_.clear();
    page_.reset();
  }
  notify();
}

// With `fetch` the show is first opened through the service; in both cases the page is then built
// from what the store holds. Rebuilds pass false, so that answering a change event doesn't fetch
// the feed again.
void podBridge::loadPage(const base::Context& ctx, const std::string& key, bool fetch) {
  base::Error fetchErr;
  // An open that stored the show but could not read its feed is a failure
  // too: without it a show whose feed is unreachable reads as one without
  // episodes.
  auto opened = [&fetchErr](const base::Result<podcasts::Opened>& r) {
    if (!r) {
      fetchErr = r.error();
    } else if (r->RefreshError) {
      fetchErr = r->RefreshError;
    }
  };
  std::optional<podcasts::api::Show> hit;
  {
    std::scoped_lock lock(mu_);
    if (auto it = hits_.find(key); it != hits_.end()) hit = it->second;
  }
  if (fetch) {
    // Sources are tried in order: a show remembered from a search or look-up, the stored show, a
    // look-up at the API, and last the service's own opening by key.
    if (hit) {
      opened(svc_.OpenShow(ctx, *hit));
    } else if (auto cached = svc_.Show(ctx, key); cached && cached->has_value()) {
      opened(svc_.OpenShowByKey(ctx, key));
    } else {
      auto found = svc_.LookupShow(ctx, key);
      // A look-up answer under another key is not used, since the page and the store reads below
      // go by the asked key.
      if (found && found->ShowKey == key) {
        {
          std::scoped_lock lock(mu_);
          hits_[key] = *found;
        }
        hit = *found;
        opened(svc_.OpenShow(ctx, *found));
      } else if (auto r = svc_.OpenShowByKey(ctx, key);
                 r || !base::Is(r.error(), store::ErrShowNotCached)) {
        // A show that is nowhere is shown as not found below.
        opened(r);
      }
    }
  }
  ui::PodPage page;
  auto cached = svc_.Show(ctx, key);
  if (!cached || !cached->has_value()) {
    page.Show.Key = key;
    page.Err = errCode(fetchErr);
    // Without a recorded error the show was simply not found, so the page never stays without both
    // a show and a reason.
    if (page.Err.empty()) page.Err = "notfound";
  } else {
    page.Show = showView(**cached);
    // The category comes only from a remembered API answer, so a show opened from the store alone
    // has none here.
    if (hit && !hit->Categories.empty()) page.Show.Category = hit->Categories.front();
    auto sub = svc_.IsSubscribed(ctx, key);
    page.Show.Subscribed = sub && *sub;
    if (auto rows = svc_.ShowEpisodes(ctx, key, store::FilterAll, kPageEpisodes, 0)) {
      auto dl = downloadMap(ctx, nullptr);
      for (const store::EpisodeRow& r : *rows) page.Episodes.push_back(episodeView(&dl, r));
    }
    page.Show.Episodes = static_cast<int>(page.Episodes.size());
    // A reload after the failed fetch (its change notice) fetches nothing
    // itself: the stored failure of the feed tells it.
    if (!fetchErr && !(*cached)->FetchError.empty()) {
      fetchErr = base::Error::Of(podcasts::feed::Error{.Code = (*cached)->FetchError});
    }
    // A failure is shown only when there is nothing to list. With a stored "timeout" and no
    // episodes the page says "offline"; with three stored episodes it lists them and shows no
    // error.
    if (fetchErr && page.Episodes.empty()) page.Err = errCode(fetchErr);
  }
  std::scoped_lock lock(mu_);
  if (pageKey_ == key) page_ = std::move(page);
}

void podBridge::openFeedURL(const std::string& address) {
  {
    std::scoped_lock lock(mu_);
    // The show's key isn't known until the feed has been opened, so a placeholder holds its place;
    // rebuild skips it, and the task below uses it to see whether the page is still wanted.
    pageKey_ = std::string(kPendingPage);
    page_ = ui::PodPage{.Loading = true};
  }
  notify();
  op([self = shared_from_this(), address](const base::Context& ctx, podcasts::Service& svc) {
    auto stored = svc.OpenFeedURL(ctx, address);
    if (!stored) {
      {
        std::scoped_lock lock(self->mu_);
        if (self->pageKey_ == kPendingPage)
          self->page_ = ui::PodPage{.Err = errCode(stored.error())};
      }
      self->notify();
      return;
    }
    {
      std::scoped_lock lock(self->mu_);
      // Closed or replaced meanwhile: leave the newer page alone.
      if (self->pageKey_ != kPendingPage) return;
      self->pageKey_ = stored->ShowKey;
    }
    // No fetch here: OpenFeedURL has just stored the show.
    self->loadPage(ctx, stored->ShowKey, false);
    self->notify();
  });
}

void podBridge::searchIn(const std::string& query, int cat) {
  // The context is made here rather than in the task, so that the next search can cancel this one
  // even before it starts. Time spent waiting for the task counts against the limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, kRebuildLimit);
  {
    std::scoped_lock lock(mu_);
    if (searchCancel_) searchCancel_();
    searchCancel_ = cancel;
    // The previous hits stay in view while the new search loads.
    std::vector<ui::PodShow> previous = std::move(search_.Hits);
    search_ =
        ui::PodSearch{.Query = query, .Cat = cat, .Loading = true, .Hits = std::move(previous)};
  }
  notify();
  bool clean = hideExplicit && hideExplicit();
  go([self = shared_from_this(), ctx, cancel, query, cat, clean] {
    auto r = self->svc_.Search(
        ctx, query, podcasts::api::SearchOptions{.Limit = 0, .Clean = clean, .Cat = cat});
    {
      std::scoped_lock lock(self->mu_);
      // Query and category together identify the search; an answer to any other pair is dropped,
      // even if it arrives last.
      if (self->search_.Query != query || self->search_.Cat != cat) {
        cancel();
        return;
      }
      self->search_.Loading = false;
      if (!r) {
        bool cancelled = base::Is(r.error(), base::ErrCanceled);
        self->search_.Err = errCode(r.error());
        // A cancelled search keeps the hits on show; any other failure clears them, so old hits
        // don't stand under a query they don't match.
        if (!cancelled) self->search_.Hits.clear();
      } else {
        self->search_.Err.clear();
        self->search_.Hits.clear();
        for (const podcasts::api::Show& h : *r) {
          // Remembered so that loadPage can open the show from this answer without another
          // look-up.
          self->hits_[h.ShowKey] = h;
          self->search_.Hits.push_back(hitView(h));
        }
      }
      self->notify();
    }
    cancel();
  });
}

void podBridge::deleteDownload(const std::string& key) {
  op([self = shared_from_this(), key](const base::Context& ctx, podcasts::Service& svc) {
    auto undo = svc.DeleteDownload(ctx, key);
    if (!undo) return;
    std::scoped_lock lock(self->mu_);
    // One undo is kept per episode; deleting the same episode again replaces it. A delete that
    // fails leaves any earlier undo in place.
    self->undo_[key] = *undo;
  });
}

void podBridge::undoDeleteDownload(const std::string& key) {
  op([self = shared_from_this(), key](const base::Context&, podcasts::Service&) {
    podcasts::Service::UndoFunc fn;
    {
      std::scoped_lock lock(self->mu_);
      auto it = self->undo_.find(key);
      if (it == self->undo_.end()) return;
      // Taken out under the lock and run after it is released: each undo runs at most once, and
      // the service is not called with mu_ held.
      fn = std::move(it->second);
      self->undo_.erase(it);
    }
    if (fn) (void)fn();
  });
}

// The downloads are removed even if unsubscribing fails. Finished and failed ones are deleted, the
// others cancelled, and unlike deleteDownload no undo is kept.
void podBridge::unsubscribeAndDelete(const std::string& key) {
  op([self = shared_from_this(), key](const base::Context& ctx, podcasts::Service& svc) {
    (void)svc.Unsubscribe(ctx, key);
    if (auto groups = svc.Downloads(ctx)) {
      for (const store::DownloadGroup& g : *groups) {
        for (const store::DownloadRow& r : g.Items) {
          if (r.D.ShowKey != key) continue;
          if (r.D.State == "downloaded" || r.D.State == "failed") {
            (void)svc.DeleteDownload(ctx, r.D.EpisodeKey);
          } else {
            (void)svc.CancelDownload(ctx, r.D.EpisodeKey);
          }
        }
      }
    }
    self->reload();
  });
}

std::shared_ptr<const ui::PodView> podBridge::shared() {
  // Both answers come from outside the bridge and are asked before mu_ is taken. They can change
  // without a notify, so they are compared on each call.
  const bool available = svc_.SearchAvailable();
  const bool offline = online ? !online() : false;
  std::scoped_lock lock(mu_);
  // Cleared before the state is copied. A notify that comes later sets the flag again, so the next
  // call composes anew and no change is missed.
  const bool stale = stale_.exchange(false);
  if (composed_ && !stale && composed_->Search.Available == available &&
      composed_->Offline == offline) {
    return composed_;
  }
  // A new object is built each time; a caller still holding the previous pointer keeps a view that
  // doesn't change under it.
  auto out = std::make_shared<ui::PodView>(*view_);
  out->Back = back_;
  out->Page = page_;
  out->Episode = epPage_;
  out->Search = search_;
  out->Search.Available = available;
  out->Categories = cats_;
  out->Trending = trend_;
  out->Offline = offline;
  composed_ = out;
  return composed_;
}

ui::PodView podBridge::snapshot() { return *shared(); }

// The flag goes up before `changed` runs, so a reader it wakes gets a fresh view rather than
// composed_.
void podBridge::notify() {
  stale_.store(true);
  if (changed) changed();
}

std::vector<PodMenuItem> podBridge::started() {
  std::scoped_lock lock(mu_);
  return started_;
}

void podBridge::onSwitch(const std::string& key, const std::string& title, base::Duration pos) {
  {
    std::scoped_lock lock(mu_);
    // Seq grows with every switch, so two switches from the same episode at the same position can
    // still be told apart.
    back_ = ui::PodBack{.Seq = ++backSeq_, .Key = key, .Title = title, .Position = pos};
  }
  notify();
}

void podBridge::advanceQueue(const std::string&, bool sleepStop) {
  // A stop by the sleep timer leaves the queue untouched; PopUpNext would take its first entry
  // off.
  if (sleepStop) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, kRebuildLimit);
  auto next = svc_.PopUpNext(ctx);
  cancel();
  if (!next || !next->has_value()) return;
  if (playEpisode) playEpisode((*next)->Ep.EpisodeKey);
}

// The show's own speed wins if it is stored and above zero, then the default setting, then 1.0.
double podBridge::speedOf(const base::Context& ctx, std::string_view showKey) {
  auto s = svc_.ShowSpeed(ctx, showKey);
  if (s && s->has_value() && **s > 0) return **s;
  return defaultSpeed ? defaultSpeed() : 1.0;
}

// Gives the first row of Continue with the position to resume from, or nothing without a service,
// on a failed read or when the list is empty. It has its own shorter limit of 5 s.
std::optional<lastEpisode> LastEpisode(podcasts::Service* svc, base::Clock& clock) {
  if (svc == nullptr) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, 5s);
  auto rows = svc->Continue(ctx);
  cancel();
  if (!rows || rows->empty()) return std::nullopt;
  const store::EpisodeRow& r = rows->front();
  lastEpisode out;
  out.Start = std::chrono::milliseconds(r.St.PositionMS);
  out.Ep = playback::Episode{.Key = r.Ep.EpisodeKey,
                             .Title = r.Ep.Title,
                             .Show = r.ShowTitle,
                             .URL = r.Ep.EnclosureURL,
                             .File = "",
                             .Duration = rowDuration(r)};
  return out;
}

}  // namespace sonavel::shell
