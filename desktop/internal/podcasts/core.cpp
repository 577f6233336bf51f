// The Service's life cycle, events, directory operations, opening shows and
// the single-show refresh.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "contracts/podcasts/identity.h"
#include "podcasts/internal.h"

namespace sonavel::podcasts {

namespace pod = contracts::podcasts;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kReopenWindowMS = 60000;

// How long a show waits before the address its feed names as its new one
// is tried again, after a try that did not move it (or did not end: the
// program quit during it). A try runs beside the open, never in its way,
// but an address that never answers would otherwise be asked at every
// refresh and every start.
constexpr int64_t kNewFeedRetryMS = 24 * 3600 * 1000;

// The file of those tries: one "<show key> <Unix ms>" line per show.
constexpr size_t kNewFeedTriesMax = 256 * 1024;

bool ShowKeyForm(std::string_view k) {
  return (k.size() == 36 || k.size() == 64) &&
         k.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

std::map<std::string, int64_t, std::less<>> ReadNewFeedTries(const std::string& path, int64_t now) {
  std::map<std::string, int64_t, std::less<>> out;
  if (path.empty()) return out;
  auto text = base::files::ReadFile(path, kNewFeedTriesMax);
  if (!text) return out;  // none yet, or unreadable: every address may be tried
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp), at = line.substr(sp + 1);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), ms);
    if (ec != std::errc() || end != at.data() + at.size() || !ShowKeyForm(key)) continue;
    // A time ahead of the clock (set back since) holds nothing back.
    if (ms <= now && now - ms < kNewFeedRetryMS) out[std::string(key)] = ms;
  }
  return out;
}

// Whether two feed addresses name the same feed.
bool SameFeed(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto na = pod::NormalizeFeedURL(a), nb = pod::NormalizeFeedURL(b);
  return na && nb && *na == *nb;
}

}  // namespace

Service::Service(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Now ? *cfg_.Now : base::SystemClock()),
      wg_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (cfg_.PrivateRefresh <= base::Duration::zero()) cfg_.PrivateRefresh = 1h;
  if (cfg_.PublicRefresh <= base::Duration::zero()) cfg_.PublicRefresh = 24h;
  if (cfg_.Concurrency <= 0) cfg_.Concurrency = 4;
}

base::http::RoundTripper& Service::downloadClient() {
  // Made on first use: a Service that never downloads needs no client.
  std::call_once(httpOnce_, [this] {
    http_ = cfg_.Downloads.HTTP ? cfg_.Downloads.HTTP : newDownloadClient();
  });
  return *http_;
}

std::unique_ptr<Service> Service::New(Config cfg) {
  std::unique_ptr<Service> s(new Service(std::move(cfg)));
  s->newFeedTried_ = ReadNewFeedTries(s->cfg_.NewFeedTries, s->nowMS());
  s->startTimer();
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  cancel_();
  base::Ignore(wg_.Wait());
}

int64_t Service::nowMS() const {
  return std::chrono::floor<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

std::function<void()> Service::OnChange(std::function<void(const Event&)> listener) {
  auto slot = std::make_shared<listenerSlot>();
  slot->fn = std::move(listener);
  uint64_t id;
  {
    std::scoped_lock lock(mu_);
    id = nextListener_++;
    listeners_[id] = slot;
  }
  return [this, id, weak = std::weak_ptr<listenerSlot>(slot)] {
    {
      std::scoped_lock lock(mu_);
      listeners_.erase(id);
    }
    // Events are delivered outside mu_, so a delivery may be under way on
    // another thread: wait for it, or the owner frees what the listener uses.
    if (auto s = weak.lock()) {
      std::scoped_lock busy(s->busy);
      s->removed = true;
    }
  };
}

void Service::emit(const Event& e) {
  std::vector<std::shared_ptr<listenerSlot>> now;
  {
    std::scoped_lock lock(mu_);
    now.reserve(listeners_.size());
    for (const auto& [id, slot] : listeners_) now.push_back(slot);
  }
  for (const auto& slot : now) {
    std::scoped_lock busy(slot->busy);
    if (!slot->removed) slot->fn(e);
  }
}

void Service::emitDownload(std::string_view showKey, std::string_view episodeKey) {
  emit(Event{EventDownload, std::string(showKey), std::string(episodeKey)});
}

// ---- Directory ----

void Service::SetServerFeature(bool on) {
  std::scoped_lock lock(mu_);
  serverFeature_ = on;
}

bool Service::SearchAvailable() {
  std::scoped_lock lock(mu_);
  return serverFeature_ && cfg_.API != nullptr;
}

base::Result<std::vector<api::Show>> Service::Search(const base::Context& ctx,
                                                     std::string_view text,
                                                     const api::SearchOptions& opts) {
  auto* s = capability<Searcher>();
  if (!s) return ErrSearchUnavailable;
  return s->Search(ctx, text, opts);
}

base::Result<std::vector<api::Category>> Service::Categories(const base::Context& ctx) {
  auto* l = capability<Lister>();
  if (!l) return ErrSearchUnavailable;
  return l->Categories(ctx);
}

base::Result<std::vector<api::Show>> Service::Trending(const base::Context& ctx,
                                                       std::string_view language, int category,
                                                       int count) {
  auto* l = capability<Lister>();
  if (!l) return ErrSearchUnavailable;
  return l->Trending(ctx, language, category, count);
}

base::Result<Service::BrowseResult> Service::Browse(const base::Context& ctx,
                                                    std::string_view category,
                                                    std::string_view language, bool clean,
                                                    int limit, std::string_view cursor) {
  auto* b = capability<Browser>();
  if (!b) return ErrSearchUnavailable;
  SONAVEL_ASSIGN_OR_RETURN(
      api::BrowsePage page,
      b->Browse(ctx, api::BrowseQuery{std::string(category), std::string(language), clean, limit,
                                      std::string(cursor)}));
  return BrowseResult{std::move(page.Shows), std::move(page.Next)};
}

base::Result<api::Show> Service::LookupShow(const base::Context& ctx, std::string_view showKey) {
  auto* s = capability<Searcher>();
  if (!s) return ErrSearchUnavailable;
  return s->Lookup(ctx, showKey);
}

base::Result<std::vector<Resolved>> Service::ResolveShows(const base::Context& ctx,
                                                          const std::vector<api::Show>& shows) {
  SONAVEL_ASSIGN_OR_RETURN(auto urls, cfg_.Store->FeedURLs(ctx));
  SONAVEL_ASSIGN_OR_RETURN(auto providers, cfg_.Store->ProviderIDs(ctx));
  std::map<std::string, std::string> byURL;
  for (const auto& [key, u] : urls) {
    if (auto n = pod::NormalizeFeedURL(u)) byURL.emplace(*n, key);
  }
  std::map<int64_t, std::string> byProvider;
  for (const auto& [key, id] : providers) {
    if (id > 0) byProvider.emplace(id, key);
  }
  std::vector<Resolved> out;
  out.reserve(shows.size());
  for (const api::Show& s : shows) {
    std::string local;
    if (auto n = pod::NormalizeFeedURL(s.FeedURL)) {
      if (auto it = byURL.find(*n); it != byURL.end()) local = it->second;
    }
    if (local.empty() && s.ProviderID > 0) {
      if (auto it = byProvider.find(s.ProviderID); it != byProvider.end()) local = it->second;
    }
    Resolved r{s, false};
    if (!local.empty()) {
      r.Show.ShowKey = local;
      r.Subscribed = cfg_.Store->IsSubscribed(ctx, local).value_or(false);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Shows ----

base::Result<Opened> Service::OpenShow(const base::Context& ctx, const api::Show& show) {
  if (pod::ShowKeyForm(show.ShowKey).empty()) return ErrInvalidFeedURL;
  store::Show s;
  s.ShowKey = show.ShowKey;
  s.FeedURL = show.FeedURL;
  s.Title = show.Title;
  s.Author = show.Author;
  s.Description = show.Description;
  s.ArtworkURL = show.ArtworkURL;
  s.Language = show.Language;
  s.Explicit = show.Explicit;
  s.ProviderID = show.ProviderID;
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->PutShow(ctx, s, nowMS()));
  return openCached(ctx, show.ShowKey);
}

base::Result<Opened> Service::OpenShowByKey(const base::Context& ctx, std::string_view showKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto show, cfg_.Store->GetShow(ctx, showKey));
  if (!show) return store::ErrShowNotCached;
  // Storing it again renews its opened time, which keeps it from the clean-up.
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->PutShow(ctx, *show, nowMS()));
  return openCached(ctx, showKey);
}

base::Result<Opened> Service::openCached(const base::Context& ctx, std::string_view showKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto show, cfg_.Store->GetShow(ctx, showKey));
  if (!show) return store::ErrShowNotCached;
  bool recent = false;
  {
    std::scoped_lock lock(mu_);
    auto it = attempt_.find(showKey);
    recent = it != attempt_.end() && nowMS() - it->second < kReopenWindowMS;
  }
  Opened out;
  if (!recent) {
    if (auto r = refreshShow(ctx, showKey); !r) out.RefreshError = r.error();
    SONAVEL_ASSIGN_OR_RETURN(show, cfg_.Store->GetShow(ctx, showKey));
    if (!show) return store::ErrShowNotCached;
  }
  if (cfg_.Store->IsSubscribed(ctx, showKey).value_or(false) &&
      cfg_.Store->MarkSeen(ctx, showKey).has_value()) {
    emit(Event{EventSubscription, std::string(showKey)});
  }
  out.Show = std::move(*show);
  return out;
}

base::Result<store::Show> Service::OpenFeedURL(const base::Context& ctx, std::string_view address) {
  const std::string trimmed(base::unicode::TrimWhiteSpace(address));
  auto u = base::url::Parse(trimmed);
  if (!u || u->Hostname().empty() || (u->scheme != "http" && u->scheme != "https")) {
    return ErrInvalidFeedURL;
  }
  SONAVEL_ASSIGN_OR_RETURN(feed::Result r, cfg_.Fetcher->Fetch(ctx, {.FeedURL = trimmed}));
  if (!r.Feed) {
    return base::Error::Of(
        feed::Error{std::string(feed::kUnavailable), base::Error::New("empty answer")});
  }
  auto key = pod::ShowKey(r.Feed->Show.PodcastGUID, trimmed);
  if (!key) return ErrInvalidFeedURL;
  std::string showKey = *key;
  if (auto norm = pod::NormalizeFeedURL(trimmed)) {
    SONAVEL_ASSIGN_OR_RETURN(auto urls, cfg_.Store->FeedURLs(ctx));
    for (const auto& [k, stored] : urls) {
      if (auto n = pod::NormalizeFeedURL(stored); n && *n == *norm) {
        showKey = k;
        break;
      }
    }
  }
  const auto& fs = r.Feed->Show;
  store::Show s;
  s.ShowKey = showKey;
  s.FeedURL = r.MovedTo.empty() ? trimmed : r.MovedTo;
  s.Title = fs.Title;
  s.Author = fs.Author;
  s.Description = fs.Description;
  s.ArtworkURL = fs.ArtworkURL.value_or("");
  s.Language = fs.Language;
  s.Explicit = fs.Explicit;
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->PutShow(ctx, s, nowMS()));
  SONAVEL_ASSIGN_OR_RETURN(auto stored, cfg_.Store->GetShow(ctx, showKey));
  if (!stored) return store::ErrShowNotCached;
  SONAVEL_RETURN_IF_ERROR(apply(ctx, *stored, std::move(r)));
  SONAVEL_ASSIGN_OR_RETURN(stored, cfg_.Store->GetShow(ctx, showKey));
  if (!stored) return store::ErrShowNotCached;
  return *stored;
}

base::Result<void> Service::RefreshShow(const base::Context& ctx, std::string_view showKey) {
  return refreshShow(ctx, showKey);
}

base::Result<void> Service::refreshShow(const base::Context& ctx, std::string_view showKey) {
  std::shared_ptr<Call> call;
  bool mine = false;
  {
    std::scoped_lock lock(mu_);
    auto it = inflight_.find(showKey);
    if (it != inflight_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<Call>();
      inflight_.emplace(std::string(showKey), call);
      mine = true;
    }
  }
  if (!mine) {
    if (cfg_.onJoin) cfg_.onJoin(showKey);
    std::unique_lock lock(call->mu);
    SONAVEL_RETURN_IF_ERROR(call->doneCv.Wait(ctx, lock, [&] { return call->done; }));
    if (call->err) return call->err;
    return base::Ok();
  }
  auto r = doRefresh(ctx, showKey);
  {
    std::scoped_lock lock(mu_);
    inflight_.erase(inflight_.find(showKey));
  }
  {
    std::scoped_lock lock(call->mu);
    call->err = r ? base::Error() : r.error();
    call->done = true;
    call->doneCv.NotifyAll();
  }
  return r;
}

base::Result<void> Service::doRefresh(const base::Context& ctx, std::string_view showKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto show, cfg_.Store->GetShow(ctx, showKey));
  if (!show) return store::ErrShowNotCached;
  auto r = cfg_.Fetcher->Fetch(
      ctx, {.FeedURL = show->FeedURL, .ETag = show->ETag, .LastModified = show->LastModified});
  // A cancelled fetch says nothing about the feed.
  if (ctx.Done()) return ctx.Err();
  {
    std::scoped_lock lock(mu_);
    attempt_[std::string(showKey)] = nowMS();
  }
  if (r) return apply(ctx, *show, *std::move(r));
  const feed::Error* fe = base::As<feed::Error>(r.error());
  const std::string code = fe ? fe->Code : std::string(feed::kUnavailable);
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->SetFetchError(ctx, showKey, code));
  if (code != show->FetchError) emit(Event{EventShow, std::string(showKey)});
  return r.error();
}

base::Result<void> Service::apply(const base::Context& ctx, const store::Show& show,
                                  feed::Result r) {
  const int64_t now = nowMS();
  if (r.NotModified || !r.Feed) {
    SONAVEL_RETURN_IF_ERROR(cfg_.Store->TouchFetched(ctx, show.ShowKey, now));
    if (!show.FetchError.empty()) emit(Event{EventShow, show.ShowKey});
    return base::Ok();
  }
  const pod::FeedShow fs = r.Feed->Show;
  store::FeedUpdate u;
  u.Show = store::ShowFields{fs.Title,    fs.Author,   fs.Description, fs.ArtworkURL.value_or(""),
                             fs.Language, fs.Explicit, fs.Link};
  u.ETag = r.ETag;
  u.LastModified = r.LastModified;
  u.Episodes = feed::Episodes(*std::move(r.Feed), show.ShowKey);
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->ApplyFeed(ctx, show.ShowKey, std::move(u), now));
  // A feed's own new address moves the show only once it has answered with
  // a feed: one wrong line in a feed would otherwise take the subscription
  // away from the address that works, for good. A redirect the fetcher
  // followed has answered already. The try runs on a task of its own: this
  // feed answered, and its show opens now whatever the other address does.
  std::string moved = r.MovedTo;
  if (const std::string named = fs.NewFeedURL.value_or(""); named == show.FeedURL) {
    moved.clear();
  } else if (!named.empty()) {
    startNewFeedTry(show, named);
  }
  if (!moved.empty() && moved != show.FeedURL) {
    SONAVEL_RETURN_IF_ERROR(cfg_.Store->SetFeedURL(ctx, show.ShowKey, moved));
  }
  emit(Event{EventShow, show.ShowKey});
  return base::Ok();
}

// Starts a try of the address the show's feed named as its new one, unless
// the show tries one already or tried within the last day. The try counts
// from its start: one the program's quit cut short waits its day as well.
void Service::startNewFeedTry(const store::Show& show, const std::string& named) {
  const int64_t now = nowMS();
  {
    std::scoped_lock lock(mu_);
    if (closed_ || newFeedTrying_.contains(show.ShowKey)) return;
    auto it = newFeedTried_.find(show.ShowKey);
    if (it != newFeedTried_.end() && now - it->second < kNewFeedRetryMS && now >= it->second) {
      return;
    }
    newFeedTried_[show.ShowKey] = now;
    newFeedTrying_.insert(show.ShowKey);
    if (cfg_.onNewFeedTry) cfg_.onNewFeedTry(show.ShowKey, std::nullopt);
    wg_.Start("podcasts.newFeed", [this, key = show.ShowKey, from = show.FeedURL, named] {
      tryNewFeedURL(key, from, named);
    });
  }
  saveNewFeedTries();
}

// Moves the show to the address its feed named as its new one, once that
// address has answered with a feed (its own permanent redirect followed)
// that does not name the show's present address back: two feeds that name
// each other would move the show at every refresh. A show that moved
// meanwhile stays where it went.
void Service::tryNewFeedURL(const std::string& showKey, const std::string& from,
                            const std::string& named) {
  auto r = cfg_.Fetcher->Fetch(ctx_, {.FeedURL = named});
  std::optional<std::string> answered;
  if (r && r->Feed && !SameFeed(r->Feed->Show.NewFeedURL.value_or(""), from)) {
    answered = r->MovedTo.empty() ? named : r->MovedTo;
  }
  bool moved = false;
  if (answered && !ctx_.Done()) {
    auto show = cfg_.Store->GetShow(ctx_, showKey);
    if (show && *show && (*show)->FeedURL == from && *answered != from &&
        cfg_.Store->SetFeedURL(ctx_, showKey, *answered)) {
      moved = true;
    }
  }
  {
    std::scoped_lock lock(mu_);
    newFeedTrying_.erase(showKey);
    if (moved) newFeedTried_.erase(showKey);
  }
  if (moved) {
    saveNewFeedTries();
    emit(Event{EventShow, showKey});
  }
  if (cfg_.onNewFeedTry) cfg_.onNewFeedTry(showKey, moved);
}

void Service::saveNewFeedTries() {
  if (cfg_.NewFeedTries.empty()) return;
  std::scoped_lock fileLock(newFeedFileMu_);
  std::string text;
  {
    std::scoped_lock lock(mu_);
    const int64_t now = nowMS();
    for (const auto& [key, at] : newFeedTried_) {
      if (at <= now && now - at < kNewFeedRetryMS) text += fmt::format("{} {}\n", key, at);
    }
  }
  // Not kept, the limit holds for this run only: nothing else depends on it.
  base::Ignore(base::files::WriteAtomic(cfg_.NewFeedTries, text, {.mode = 0600}));
}

base::Result<void> Service::Subscribe(const base::Context& ctx, std::string_view showKey) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->Subscribe(ctx, showKey, nowMS()));
  emit(Event{EventSubscription, std::string(showKey), "", ChangeFollowed});
  return base::Ok();
}

base::Result<void> Service::Unsubscribe(const base::Context& ctx, std::string_view showKey) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->Unsubscribe(ctx, showKey));
  emit(Event{EventSubscription, std::string(showKey), "", ChangeUnfollowed});
  return base::Ok();
}

// ---- Thin reads ----

base::Result<std::optional<store::Show>> Service::Show(const base::Context& ctx,
                                                       std::string_view showKey) {
  return cfg_.Store->GetShow(ctx, showKey);
}
base::Result<bool> Service::IsSubscribed(const base::Context& ctx, std::string_view showKey) {
  return cfg_.Store->IsSubscribed(ctx, showKey);
}
base::Result<std::vector<store::SubscriptionRow>> Service::Subscriptions(const base::Context& ctx) {
  return cfg_.Store->Subscriptions(ctx);
}
base::Result<std::vector<store::EpisodeRow>> Service::ShowEpisodes(const base::Context& ctx,
                                                                   std::string_view showKey,
                                                                   store::EpisodeFilter filter,
                                                                   int64_t limit, int64_t offset) {
  return cfg_.Store->ShowEpisodes(ctx, showKey, filter, limit, offset);
}
base::Result<std::optional<store::EpisodeRow>> Service::Episode(const base::Context& ctx,
                                                                std::string_view episodeKey) {
  return cfg_.Store->GetEpisodeRow(ctx, episodeKey);
}
base::Result<std::vector<store::EpisodeRow>> Service::Continue(const base::Context& ctx) {
  return cfg_.Store->Continue(ctx);
}
base::Result<std::vector<store::EpisodeRow>> Service::NewEpisodes(const base::Context& ctx,
                                                                  int64_t limit) {
  return cfg_.Store->NewEpisodes(ctx, limit);
}
base::Result<std::vector<store::DownloadGroup>> Service::Downloads(const base::Context& ctx) {
  return cfg_.Store->Downloads(ctx);
}

}  // namespace sonavel::podcasts
