/*
 * Fetches and caches pictures for views that ask again on each frame: show art by key from the
 * cover service, and episode images by their own address. A get answers at once from memory and at
 * most spawns one load per key. The load downloads without holding `mu_`, stores the outcome
 * together with the time until which the key is left alone, and calls `changed` when a new picture
 * arrived. Show art also revalidates by ETag, tries a key derived from the feed after a 404, and
 * arms timers that make the views ask again, which close ends.
 */
#include "shell/podcasts/podart.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/task.h"
#include "buildinfo/buildinfo.h"
#include "contracts/podcasts/identity.h"
#include "podcover/podcover.h"
#include "shell/podcasts/podbridge.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxImage = 2 * 1024 * 1024;
// Checked apart from the byte limit, since a small compressed file can unpack to a very large
// picture.
constexpr int64_t kMaxPixels = 10'240'000;
constexpr size_t kMaxEntries = 96;
constexpr size_t kMaxKeys = 1024;
constexpr base::Duration kFetchLimit = 15s;
constexpr base::Duration kFeedLimit = 20s;
constexpr base::Duration kFresh = 24h;
constexpr base::Duration kLongWait = 24h;
constexpr base::Duration kShortWait = 1min;
constexpr base::Duration kMinRetry = 5s;
// Waits after repeated 503 answers, or 429 answers without a positive Retry-After; the fourth and
// later ones in a row stay at 30 minutes.
constexpr base::Duration kSteps[] = {15s, 1min, 5min, 30min};
constexpr int kMaxRequestsBeforeKeep = 3;

const std::string& userAgent() {
  static const std::string ua = "Sonavel/1 (+" + std::string(buildinfo::kProductURL) + ")";
  return ua;
}

// Parsed once. An empty host, from an address that does not parse, makes podArtRedirect follow
// nothing.
const std::string& apiHost() {
  static const std::string host = [] {
    auto u = base::url::Parse(podcover::kServiceAPI);
    return u ? u->Hostname() : std::string();
  }();
  return host;
}

bool sameHost(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has. The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whole seconds, not negative; an HTTP date or anything else gives none.
std::optional<base::Duration> retryAfter(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "120" gives two minutes, while "120s", "-1" and a value too
  // large for 64 bits give none. Zero is accepted, and load treats it separately.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return std::chrono::seconds(n);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Appends a new key to `order`, dropping the oldest key (and its entry)
// beyond the cap; reading an entry never renews it.
template <class Map>
void remember(Map& m, std::deque<std::string>& order, const std::string& key) {
  // Call it once per key, when the key is new. A key queued twice would lose its entry as soon as
  // the older copy reached the front.
  order.push_back(key);
  while (order.size() > kMaxEntries) {
    m.erase(order.front());
    order.pop_front();
  }
}

}  // namespace

std::shared_ptr<podArtClient> newArtClient(std::shared_ptr<base::http::RoundTripper> transport) {
  if (!transport) return nullptr;
  return std::make_shared<podArtClient>(podArtClient{.transport = std::move(transport)});
}

// `made` counts the requests already sent, including the one that was just redirected. Redirects
// after requests 1 to 3 may be followed; the one after request 4 is kept as the final answer, so a
// chain sends at most four requests.
artRedirect podArtRedirect(const base::url::URL& next, int made) {
  if (made > kMaxRequestsBeforeKeep) return artRedirect::keep;
  if (next.scheme == "https" && !apiHost().empty() && sameHost(next.Hostname(), apiHost())) {
    return artRedirect::follow;
  }
  return artRedirect::refuse;
}

artwork::Fetcher newEpisodeFetcher(artwork::FetchOptions hooks) {
  artwork::FetchOptions o = std::move(hooks);
  // Set after the caller's options are taken over, so these limits replace whatever the caller put
  // there.
  o.Timeout = kFetchLimit;
  o.MaxBytes = kMaxImage;
  o.MaxPixels = kMaxPixels;
  o.MaxRedirects = 0;
  o.AllowHost = [](std::string_view host) { return !host.empty(); };
  return artwork::NewFetcher(std::move(o));
}

// ---- show art ----

podArt::podArt(podArtOptions o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  if (!o_.spawn) {
    o_.spawn = [](std::function<void()> fn) { base::StartTask("shell.podart", std::move(fn)); };
  }
}

std::shared_ptr<podArt> newPodArt(podArtOptions o) {
  // The object must be owned by a shared_ptr, because get and armRedraw hand out pointers to it.
  return std::make_shared<podArt>(std::move(o));
}

artwork::Bytes podArt::get(std::string_view address) {
  if (address.empty() || !o_.client || !o_.client->transport) return {};
  // Every frame asks again for the same few addresses: their keys are
  // remembered rather than parsed each time.
  std::optional<std::string> key;
  {
    std::scoped_lock lock(mu_);
    if (auto it = keys_.find(address); it != keys_.end()) key = it->second;
  }
  if (!key) {
    key = podcover::Key(address);
    if (!key) return {};
    std::scoped_lock lock(mu_);
    // Dropping all remembered keys costs only parsing them again; the pictures are stored by key
    // in another map.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.emplace(std::string(address), *key);
  }
  std::string tag;
  artwork::Bytes data;
  {
    std::scoped_lock lock(mu_);
    const base::WallTime now = clock_.Now();
    auto it = m_.find(*key);
    if (it != m_.end()) {
      const entry& e = it->second;
      // Either the key is still on hold, in which case an older picture or nothing is returned, or
      // its picture is under 24 hours old. A success resets `until`, so from then on the age alone
      // decides.
      if (now < e.until || (!e.data.empty() && now - e.fetched < kFresh)) return e.data;
      data = e.data;
      // A stale picture shows while it is revalidated.
      if (!e.data.empty()) tag = e.etag;
    }
    // Check and insert happen under one lock, so two callers cannot both start a load for a key.
    // After close, stored pictures are still returned but no load begins.
    if (closed_ || pending_.contains(*key)) return data;
    pending_.insert(*key);
  }
  // Spawned with the lock released: a spawn that runs its function inline would otherwise lock
  // `mu_` a second time in load.
  o_.spawn([self = shared_from_this(), key = *key, tag] { self->load(key, tag); });
  return data;
}

// Needs `mu_` held, and the reference may be used only for as long as it is, since a later
// insertion can evict the entry.
podArt::entry& podArt::entryFor(const std::string& key) {
  auto it = m_.find(key);
  if (it != m_.end()) return it->second;
  entry& e = m_[key];
  remember(m_, order_, key);
  // The new key itself is never the one dropped: it is the newest.
  return e;
}

void podArt::load(const std::string& key, const std::string& tag) {
  result r;
  bool allowed = true;
  if (o_.allow) allowed = o_.allow(o_.ctx, key);
  if (allowed) {
    r = fetch(key, tag);
    if (r.status == 404) r = fetchDerived(key, std::move(r));
  }
  // Read after the download, so ages and waits count from the answer rather than from the request.
  const base::WallTime now = clock_.Now();
  bool redraw = false;
  std::optional<base::Duration> later;
  {
    std::scoped_lock lock(mu_);
    // Cleared under the same lock that updates the entry; otherwise a get in between would see the
    // old state and start a second download.
    pending_.erase(key);
    entry& e = entryFor(key);
    const bool positiveRetry = r.retryAfter && *r.retryAfter > base::Duration(0);
    if (r.status == 200) {
      e.data = std::move(r.data);
      e.etag = std::move(r.etag);
      e.fetched = now;
      e.until = {};
      e.waits = 0;
      redraw = true;
    } else if (r.status == 304 && !e.data.empty()) {
      if (!r.etag.empty()) e.etag = std::move(r.etag);
      e.fetched = now;
      e.until = {};
      e.waits = 0;
    } else if (r.status == 404) {
      e.data = {};
      e.etag.clear();
      e.until = now + kLongWait;
    } else if (r.status == 400) {
      // Unlike a 404, this keeps the old picture while the key rests for 24 hours.
      e.until = now + kLongWait;
    } else if (r.status == 429 && positiveRetry) {
      // A Retry-After of 2 becomes 5 seconds and one of 90 stays 90. The step counter is left
      // alone here.
      base::Duration d = std::max(*r.retryAfter, kMinRetry);
      e.until = now + d;
      later = d;
    } else if (r.status == 503 || r.status == 429) {
      ++e.waits;
      // The first failure gives index 0, 15 seconds; the fifth gives min(5, 4) - 1 = 3, 30
      // minutes. A longer Retry-After wins: 60 on the first failure waits 60 seconds.
      base::Duration d = kSteps[std::min(e.waits, 4) - 1];
      if (r.retryAfter) d = std::max(d, *r.retryAfter);
      e.until = now + d;
      later = d;
    } else {
      e.until = now + kShortWait;
    }
  }
  // Called with the lock released, since the callback may lead straight back into get.
  if (redraw && o_.changed) o_.changed();
  if (later && o_.changed) armRedraw(*later);
}

// Only makes the views ask again; the next get after the wait downloads.
void podArt::armRedraw(base::Duration d) {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  // Those that ran or are running are dropped: close waits for a running
  // one through the count, not the handle.
  std::erase_if(redraws_, [](const base::Timer& t) { return !t.Pending(); });
  // Holds a weak pointer, so a timer set for half an hour does not keep the object alive.
  redraws_.push_back(clock_.AfterFunc(d, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->redraw();
  }));
}

void podArt::redraw() {
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    // Counted under the lock that also checks `closed_`: either close sees this redraw and waits
    // for it, or the redraw sees the close and returns. The callback must not call close itself,
    // which would then wait for its own end.
    ++redrawing_;
  }
  o_.changed();
  std::scoped_lock lock(mu_);
  --redrawing_;
  redrawn_.notify_all();
}

void podArt::close() {
  std::vector<base::Timer> armed;
  std::unique_lock lock(mu_);
  closed_ = true;
  armed.swap(redraws_);
  redrawn_.wait(lock, [&] { return redrawing_ == 0; });
  // The wait lets go of the lock so that a running redraw can finish. Timers are stopped after the
  // unlock because a callback starting now needs `mu_` to find `closed_` set.
  lock.unlock();
  for (base::Timer& t : armed) t.Stop();
}

podArt::result podArt::fetch(const std::string& key, const std::string& tag) {
  std::string address = podcover::URL(key);
  if (address.empty()) return {};
  // Taken before the deadline is set, so time spent queuing for a slot does not use up the
  // download's limit. The guard gives the slot back on every return path.
  slots_.acquire();
  struct giveBack {
    std::counting_semaphore<4>& s;
    ~giveBack() { s.release(); }
  } slot{slots_};
  // One deadline covers the whole chain of redirects, not each request.
  auto [ctx, cancel] = base::WithTimeout(o_.ctx, clock_, std::min(kFetchLimit, o_.client->timeout));
  struct cancelAtEnd {
    std::function<void()> fn;
    ~cancelAtEnd() { fn(); }
  } atEnd{cancel};
  int made = 0;
  for (;;) {
    base::http::Request req{.url = address};
    req.headers.Set("User-Agent", userAgent());
    req.headers.Set("Accept", "image/*");
    if (!tag.empty()) req.headers.Set("If-None-Match", tag);
    auto resp = o_.client->transport->RoundTrip(ctx, std::move(req));
    ++made;
    if (!resp) return {};
    std::string location = resp->headers.Get("Location");
    if (isRedirect(resp->status) && !location.empty()) {
      auto here = base::url::Parse(address);
      // A relative Location is resolved against the address that was just asked, which after a
      // redirect is no longer the first one.
      auto next = here ? here->Resolve(location) : base::Result<base::url::URL>(here.error());
      if (!next) return {};
      artRedirect step = podArtRedirect(*next, made);
      if (step == artRedirect::refuse) return {};  // "art: redirect off the API host refused"
      if (step == artRedirect::follow) {
        resp->body.Close();
        address = next->String();
        continue;
      }
    }
    result r{.status = resp->status,
             .etag = resp->headers.Get("ETag"),
             .retryAfter = retryAfter(resp->headers.Get("Retry-After"))};
    if (resp->status != 200) {
      resp->body.Close();
      return r;
    }
    // A declared length over the limit ends the download before the body is read; the same limit
    // is passed to the read for a length that is missing or wrong.
    if (resp->contentLength > kMaxImage) {
      resp->body.Close();
      return {};
    }
    auto body = resp->body.ReadAll(kMaxImage);
    resp->body.Close();
    if (!body || body->empty()) return {};
    artwork::Bytes bytes(std::move(*body));
    // A body that fails the check counts as a failed fetch, so it does not replace a picture
    // already stored.
    if (!artwork::Check(bytes, kMaxPixels)) return {};
    r.data = std::move(bytes);
    return r;
  }
}

// Returns `first`, the 404, unless the derived key gives something other than a 404. A 503 there
// thus leads to a short wait instead of 24 hours. The first fetch has already returned its slot,
// so the second one does not hold two.
podArt::result podArt::fetchDerived(const std::string& key, result first) {
  if (!o_.feedURL || contracts::podcasts::ShowKeyForm(key) != "hash") return first;
  auto [ctx, cancel] = base::WithTimeout(o_.ctx, clock_, kFeedLimit);
  std::string feed = o_.feedURL(ctx, key);
  cancel();
  if (feed.empty()) return first;
  std::optional<std::string> derived = contracts::podcasts::DerivedKey(feed);
  if (!derived) return first;
  // Sent without a tag, so the answer brings the picture itself; load stores it under the original
  // key.
  result r = fetch(*derived, "");
  if (r.status == 404) return first;
  return r;
}

// ---- episode images ----

episodeArt::episodeArt(episodeArtOptions o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  if (!o_.spawn) {
    o_.spawn = [](std::function<void()> fn) { base::StartTask("shell.episodeart", std::move(fn)); };
  }
}

std::shared_ptr<episodeArt> newEpisodeArt(episodeArtOptions o) {
  return std::make_shared<episodeArt>(std::move(o));
}

artwork::Bytes episodeArt::get(std::string_view address) {
  if (!o_.fetcher) return {};
  std::string addr = episodeImageURL(address);
  if (addr.empty()) return {};
  // Asked before the cache is read, so a closed gate also holds back pictures that are already
  // loaded.
  if (o_.gate && !o_.gate()) return {};
  {
    std::scoped_lock lock(mu_);
    auto it = m_.find(addr);
    if (it != m_.end()) {
      // A stored picture is returned for as long as its entry lasts, without the revalidation show
      // art has.
      if (!it->second.data.empty()) return it->second.data;
      if (clock_.Now() < it->second.until) return {};
    }
    if (pending_.contains(addr)) return {};
    pending_.insert(addr);
  }
  o_.spawn([self = shared_from_this(), addr] { self->load(addr); });
  return {};
}

void episodeArt::load(const std::string& address) {
  slots_.acquire();
  auto [ctx, cancel] = base::WithTimeout(o_.ctx, clock_, kFetchLimit);
  auto img = o_.fetcher->Fetch(ctx, address);
  cancel();
  slots_.release();
  const base::WallTime now = clock_.Now();
  // An empty picture counts as a failure, because get reads empty data as "nothing stored" and
  // looks at the wait instead.
  bool got = img && !img->Data.empty();
  {
    std::scoped_lock lock(mu_);
    pending_.erase(address);
    if (!m_.contains(address)) {
      m_[address];
      remember(m_, order_, address);
    }
    if (auto it = m_.find(address); it != m_.end()) {
      it->second = got ? entry{.data = std::move(img->Data)} : entry{.until = now + kShortWait};
    }
  }
  // A failure calls nothing; the first get after the one-minute wait tries again.
  if (got && o_.changed) o_.changed();
}

}  // namespace sonavel::shell
