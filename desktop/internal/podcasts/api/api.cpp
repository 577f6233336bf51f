/*
 * Asks the podcast directory over HTTPS and turns its JSON answers into cleaned shows, categories
 * and update signals. An operation checks its arguments, builds the address and, where it caches,
 * looks there before it sends anything. Requests then pass through doLimit, which applies the
 * local rate limit, reads a bounded body and maps the status to an error kind. A 429 or 503 sets a
 * block that makes later requests fail locally until it ends. Answers are read leniently, but a
 * wrong schema version or JSON type refuses the whole answer. One mutex guards the shared state
 * and is never held during a request.
 */
#include "podcasts/api/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "contracts/podcasts/identity.h"
#include "podcasts/api/internal.h"

namespace sonavel::podcasts::api {

namespace http = base::http;
namespace json = base::json;
namespace url = base::url;
using namespace std::chrono_literals;

std::string Error::Text() const {
  std::string t = fmt::format("podcasts api: kind {}", static_cast<int>(Kind));
  // Status 0 means that no answer arrived, so it is left out. A 404 without a cause reads
  // "podcasts api: kind N status 404".
  if (Status != 0) t += fmt::format(" status {}", Status);
  if (Err) t += ": " + Err.Text();
  return t;
}

namespace internal {

// An empty cause leaves the wrapped error unset, so the text ends after the status. The wait is
// empty and the local flag false: these errors come from an answer, not from the limiter.
base::Error Fail(api::Kind kind, int status, std::string_view cause) {
  return base::Error::Of(
      Error{kind,
            status,
            {},
            false,
            cause.empty() ? base::Error() : base::Error::New(std::string(cause))});
}

// The status is fixed at 200 because this is for answers that arrived as a success but whose body
// can't be used.
base::Error BadAnswer(std::string_view cause) { return Fail(KindBadAnswer, 200, cause); }

}  // namespace internal

namespace {

using internal::BadAnswer;

// Body limits of 1 MiB for ordinary answers and 64 MiB for the update signal.
constexpr int64_t kShortCap = 1 << 20;
constexpr int64_t kLongCap = 64 << 20;
constexpr base::Duration kShortTimeout = 20s;
constexpr base::Duration kUpdatesTimeout = 90s;
// At most 30 requests are sent in any 60 s, over all operations of one client together.
constexpr size_t kAdmitted = 30;
constexpr base::Duration kWindow = 60s;
constexpr size_t kCacheEntries = 64;

std::string trim(std::string_view s) { return std::string(base::unicode::TrimWhiteSpace(s)); }
std::string cut(std::string_view s, size_t n) { return std::string(base::utf8::CutRunes(s, n)); }

// The address check of directory records.
bool webURL(std::string_view s) {
  // The length is in bytes and is checked first, so the loop below never walks a huge string.
  if (s.empty() || s.size() > 2048) return false;
  for (std::string_view rest = s; !rest.empty();) {
    auto d = base::utf8::DecodeRune(rest);
    char32_t r = d.rune;
    // Refuses control characters (C0, DEL and C1) and white space anywhere in the address, before
    // the parser can interpret them.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || base::unicode::IsWhiteSpace(r)) return false;
    // Moving on by at least one byte guarantees that the loop ends even if a decoded width were 0.
    rest.remove_prefix(std::max<size_t>(d.width, 1));
  }
  auto u = url::Parse(s);
  return u && !u->Hostname().empty() && (u->scheme == "http" || u->scheme == "https");
}

const json::ReadOptions& lenient() {
  // Unknown members, other letter case, repeated members and nulls are all tolerated. A member of
  // the wrong type still fails when the reader finishes.
  static const json::ReadOptions o{.unknown = json::Unknown::kIgnore,
                                   .match = json::Match::kFold,
                                   .repeated = json::Repeated::kLastWins,
                                   .nulls = json::Nulls::kAsAbsent};
  return o;
}

base::Result<json::Document> parseAnswer(std::string_view body) {
  json::ParseOptions p;
  // The body was already bounded when it was read, so the parser's own byte limit is set just
  // above its size and never decides.
  p.maxBytes = body.size() + 1;
  p.duplicates = json::Duplicates::kAllow;
  p.strings = json::StringMode::kReplace;
  auto doc = json::Parse(body, p);
  if (!doc || !doc->Root().IsObject()) return BadAnswer("unsupported answer");
  return doc;
}

// One directory record, cleaned; nothing when it must be dropped. Errors:
// a member of the wrong JSON type.
base::Result<std::optional<Show>> toShow(json::Value v, const std::string& path) {
  std::string key, title, author, description, feed, language, newest;
  std::optional<std::string> art;
  std::vector<std::string> cats;
  bool explicitFlag = false;
  int64_t count = 0, provider = 0;
  json::ObjectReader r(v, lenient(), path);
  // The members are all optional to the reader, so a missing one keeps its empty or zero default.
  // The checks below then decide whether the record can be kept.
  r.Optional("showKey", key)
      .Optional("title", title)
      .Optional("author", author)
      .Optional("description", description)
      .Optional("feedUrl", feed)
      .Optional("artworkUrl", art)
      .Optional("language", language)
      .Optional("categories", cats)
      .Optional("explicit", explicitFlag)
      .Optional("episodeCount", count)
      .Optional("newestEpisodeAt", newest)
      .Optional("providerId", provider);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  Show s;
  s.Title = cut(trim(title), 300);
  // Key, title and feed address are the essentials: without a valid one of each the record is
  // dropped without an error, and the rest of the list survives. The title is trimmed before it is
  // cut, so one of blanks alone counts as empty.
  if (contracts::podcasts::ShowKeyForm(key).empty() || s.Title.empty() || !webURL(feed)) {
    return std::optional<Show>();
  }
  s.ShowKey = key;
  s.FeedURL = feed;
  s.Author = cut(author, 300);
  s.Description = cut(description, 600);
  // A bad artwork address costs only the artwork, not the record.
  if (art && webURL(*art)) s.ArtworkURL = *art;
  s.Language = cut(language, 35);
  for (const std::string& c : cats) {
    std::string t = trim(c);
    if (t.empty()) continue;
    // Blank names are skipped before this check, so they don't use up any of the ten places.
    if (s.Categories.size() == 10) break;
    s.Categories.push_back(cut(t, 60));
  }
  s.Explicit = explicitFlag;
  // Negative counts and provider IDs become 0.
  s.EpisodeCount = std::max<int64_t>(count, 0);
  // A missing or malformed date leaves the field at its default.
  if (auto t = base::timeutil::ParseRFC3339(newest)) {
    s.NewestEpisodeAt = std::chrono::time_point_cast<base::WallTime::duration>(*t);
  }
  s.ProviderID = std::max<int64_t>(provider, 0);
  return std::optional<Show>(std::move(s));
}

// The records of an array member, dropped ones skipped, at most `limit`.
base::Result<std::vector<Show>> toShows(json::ObjectReader& r, std::string_view member,
                                        size_t limit) {
  std::vector<Show> out;
  r.OptionalArray(member, [&](json::Value el, const std::string& path) -> base::Result<void> {
    if (el.IsNull()) return base::Ok();
    // A record that is merely unusable is skipped, but one with a member of the wrong type fails
    // the whole array. Records past the limit are still converted, so a wrong type there fails it
    // too.
    SONAVEL_ASSIGN_OR_RETURN(auto s, toShow(el, path));
    if (s && out.size() < limit) out.push_back(std::move(*s));
    return base::Ok();
  });
  // Finishes the caller's reader, so the caller must have asked for its other members before this
  // call. Their type errors surface here as well.
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return out;
}

bool sourceCategory(std::string_view c) {
  // The empty check must come before c[0]. "true-crime" passes; "News" and "1news" don't, as the
  // first character must be a lower-case letter.
  if (c.empty() || c.size() > 32 || c[0] < 'a' || c[0] > 'z') return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

std::string cleanLanguage(std::string_view lang) {
  // Accepts a language of two or three letters, alone or with a two-letter region, and returns it
  // in lower case: "EN-us" gives "en-us". Anything else, such as "english", "en_US" or "zh-hant",
  // gives "", which the callers treat as no language filter rather than as an error.
  std::string l = base::unicode::SimpleLower(base::unicode::TrimWhiteSpace(lang));
  auto letters = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  std::string_view v = l;
  std::string_view primary = v.substr(0, v.find('-'));
  if (primary.size() < 2 || primary.size() > 3 || !letters(primary)) return "";
  if (primary.size() == v.size()) return l;
  std::string_view region = v.substr(primary.size() + 1);
  if (region.size() != 2 || !letters(region)) return "";
  return l;
}

std::string boolText(bool b) { return b ? "1" : "0"; }

}  // namespace

// ---- the client's state ----

struct Client::State {
  // These first four are set by NewClient before the client is shared and not changed afterwards,
  // so they are read without the mutex.
  url::URL base;
  std::shared_ptr<http::RoundTripper> rt;
  std::string userAgent;
  base::Clock* clock = nullptr;

  struct CacheEntry {
    base::MonoTime expires;
    std::vector<Show> shows;
  };

  std::mutex mu;
  base::CancelFunc cancelSearch;              // guarded by mu
  uint64_t searchSeq = 0;                     // guarded by mu
  std::deque<base::MonoTime> sent;            // guarded by mu; oldest first
  base::MonoTime blockedUntil{};              // guarded by mu
  api::Kind blockedKind = KindRateLimited;    // guarded by mu
  std::map<std::string, CacheEntry> cache;    // guarded by mu
  std::optional<std::vector<Category>> cats;  // guarded by mu
  base::MonoTime catsExpires{};               // guarded by mu

  std::string address(std::string_view path, const url::Values& q) const {
    url::URL u = base;
    std::string p = u.path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    u.path = p + std::string(path);
    // The encoded path belongs to the old path and would no longer match. The query is replaced
    // and the fragment dropped, so neither is carried over from the base address.
    u.rawPath.clear();
    u.rawQuery = q.Encode();
    u.fragment.clear();
    u.rawFragment.clear();
    return u.String();
  }

  base::Result<void> admit() {
    const base::MonoTime t = clock->Monotonic();
    std::scoped_lock lock(mu);
    // The errors made in this function carry true in the fourth field, for a refusal before
    // anything was sent, and the time left to wait.
    if (t < blockedUntil) {
      return base::Error::Of(Error{blockedKind, 0, blockedUntil - t, true, {}});
    }
    while (!sent.empty() && sent.front() <= t - kWindow) sent.pop_front();
    // With requests sent at seconds 0 to 29, one at second 40 is refused with a wait of 0 + 60 -
    // 40 = 20 s. A refused request isn't recorded, so repeated tries don't lengthen the wait.
    if (sent.size() >= kAdmitted) {
      return base::Error::Of(Error{KindRateLimited, 0, sent.front() + kWindow - t, true, {}});
    }
    // Recorded before the request goes out, so one that later fails still counts.
    sent.push_back(t);
    return base::Ok();
  }

  void block(api::Kind kind, base::Duration wait) {
    std::scoped_lock lock(mu);
    blockedUntil = clock->Monotonic() + wait;
    blockedKind = kind;
  }

  std::optional<std::vector<Show>> cached(const std::string& key) {
    std::scoped_lock lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    // An entry is stale from the very moment it expires: stored at 10 s for 5 s, it is served
    // before 15 s and erased on a lookup at 15 s.
    if (it->second.expires <= clock->Monotonic()) {
      cache.erase(it);
      return std::nullopt;
    }
    return it->second.shows;
  }

  void store(const std::string& key, const std::vector<Show>& shows, base::Duration ttl) {
    // A lifetime of zero means the server allows no caching.
    if (ttl <= base::Duration::zero()) return;
    std::scoped_lock lock(mu);
    const base::MonoTime now = clock->Monotonic();
    if (cache.size() >= kCacheEntries) {
      // A full cache first loses its expired entries. If all 64 are still fresh it is emptied
      // completely, which costs repeated requests but bounds the size without tracking use.
      std::erase_if(cache, [&](const auto& e) { return e.second.expires <= now; });
      if (cache.size() >= kCacheEntries) cache.clear();
    }
    cache[key] = CacheEntry{now + ttl, shows};
  }

  struct Answer {
    std::string body;
    http::Headers headers;
  };

  // One GET within `cap` bytes of body. `caller` is the context whose end
  // is the caller's own; `rctx` may add the client's time limit.
  base::Result<Answer> doLimit(const base::Context& caller, const base::Context& rctx,
                               const std::string& address, int64_t cap) {
    // Cached results never get this far, so they neither count against the limit nor fail during a
    // block.
    SONAVEL_RETURN_IF_ERROR(admit());
    http::Request req{.url = address};
    req.headers.Set("Accept", "application/json");
    if (!userAgent.empty()) req.headers.Set("User-Agent", userAgent);
    auto resp = rt->RoundTrip(rctx, std::move(req));
    if (!resp) {
      // The caller's context is asked first, so a cancelled call reports the cancellation. If only
      // the client's time limit ran out, the result is KindOffline.
      if (caller.Done()) return caller.Err();
      return base::Error::Of(Error{KindOffline, 0, {}, false, resp.error()});
    }
    const int status = resp->status;
    auto body = resp->body.ReadAll(cap);
    resp->body.Close();
    // An oversized body is only noted here, because it matters for a 200 alone. For the other
    // statuses the code says enough and the body isn't used.
    bool tooLarge = false;
    if (!body) {
      if (base::Is(body.error(), http::ErrBodyTooLarge)) {
        tooLarge = true;
      } else {
        if (caller.Done()) return caller.Err();
        return base::Error::Of(Error{KindOffline, status, {}, false, body.error()});
      }
    }
    switch (status) {
      case 200:
        if (tooLarge) return BadAnswer("answer too large");
        return Answer{std::move(*body), std::move(resp->headers)};
      case 400:
        return internal::Fail(KindInvalid, 400, "");
      case 404:
        return internal::Fail(KindNotFound, 404, "");
      case 409:
        return internal::Fail(KindConflict, 409, "");
      case 410:
        return internal::Fail(KindGone, 410, "");
      case 429:
      case 503: {
        const api::Kind kind = status == 429 ? KindRateLimited : KindUnavailable;
        const base::Duration wait =
            RetryAfter(resp->headers.Get("Retry-After"), clock->Now(), status == 429 ? 60s : 30s);
        // Later requests from this client are refused in admit() until the wait is over. Without a
        // usable Retry-After this is 60 s after a 429 and 30 s after a 503.
        block(kind, wait);
        return base::Error::Of(Error{kind, status, wait, false, {}});
      }
      default:
        return internal::Fail(KindBadAnswer, status, "");
    }
  }

  // A short request: the client's 20 s limit on top of the caller's context.
  base::Result<Answer> getShort(const base::Context& ctx, const std::string& address) {
    auto [rctx, cancel] = base::WithTimeout(ctx, *clock, kShortTimeout);
    // Both contexts are passed so that doLimit can tell the caller's cancellation from the
    // client's own timeout.
    auto r = doLimit(ctx, rctx, address, kShortCap);
    cancel();
    return r;
  }
};

Client::Client(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because the State held by the unique_ptr is only a complete type in this source
// file.
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> NewClient(std::string_view apiBase,
                                                std::shared_ptr<http::RoundTripper> transport,
                                                std::string userAgent, base::Clock* clock) {
  auto u = url::Parse(apiBase);
  // Only https with a host is accepted, and user information in the address is refused.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return ErrBaseURL;
  auto s = std::make_unique<Client::State>();
  s->base = *std::move(u);
  s->rt = transport ? std::move(transport) : http::DefaultTransport();
  s->userAgent = std::move(userAgent);
  // The clock is borrowed, so one passed in must outlive the client. Null selects the system
  // clock.
  s->clock = clock ? clock : &base::SystemClock();
  return std::shared_ptr<Client>(new Client(std::move(s)));
}

// ---- helpers of the public header ----

base::Result<std::string> FoldQuery(std::string_view text) {
  std::string out;
  bool blank = false;
  size_t runes = 0;
  for (std::string_view rest = text; !rest.empty();) {
    auto d = base::utf8::DecodeRune(rest);
    rest.remove_prefix(std::max<size_t>(d.width, 1));
    // Format characters, such as a zero-width joiner, vanish without leaving a blank.
    if (base::unicode::GeneralCategory(d.rune) == "Cf") continue;
    if (base::unicode::IsWhiteSpace(d.rune)) {
      // A run of white space is only remembered here and written as one blank when another
      // character follows. Leading and trailing blanks thus disappear: "  a  b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    // Everything past 80 characters is cut off without an error.
    if (runes == 80) break;
    if (blank) {
      if (runes + 1 == 80) break;  // a blank as the 80th would only be dropped again
      out += ' ';
      ++runes;
      blank = false;
    }
    base::utf8::AppendRune(out, d.rune);
    ++runes;
  }
  // Counted after folding, so "a" padded with blanks is still too short.
  if (runes < 2) return ErrQueryTooShort;
  return out;
}

base::Duration RetryAfter(std::string_view header, base::WallTime now, base::Duration dflt) {
  constexpr base::Duration kMax = 600s;
  std::string_view h = base::unicode::TrimWhiteSpace(header);
  // A missing header gives the default. Every result, the default included, is held to 600 s.
  if (h.empty()) return std::min(dflt, kMax);
  if (std::all_of(h.begin(), h.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t secs = 0;
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
    // "120" gives 120 s and "700" gives 600 s. A number too large for 64 bits counts as the
    // maximum, not as unreadable.
    if (ec == std::errc::result_out_of_range || secs > 600) return kMax;
    return std::chrono::seconds(secs);
  }
  auto t = base::timeutil::ParseHTTPDate(h);
  if (!t) return std::min(dflt, kMax);
  const auto when = std::chrono::time_point_cast<base::WallTime::duration>(*t);
  // A date already past means no wait at all.
  if (when <= now) return base::Duration::zero();
  return std::min<base::Duration>(when - now, kMax);
}

base::Duration CacheLifetime(const std::vector<std::string>& cacheControl, base::Duration cap) {
  std::string joined;
  // Several header lines are treated as one comma-separated list.
  for (const std::string& v : cacheControl) joined += (joined.empty() ? "" : ",") + v;
  std::optional<int64_t> maxAge;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    std::string d = base::unicode::SimpleLower(
        base::unicode::TrimWhiteSpace(std::string_view(joined).substr(start, comma - start)));
    start = comma + 1;
    // Ends the scan at once, so these win over a max-age before or after them.
    if (d == "no-store" || d == "no-cache") return base::Duration::zero();
    if (d.starts_with("max-age=")) {
      std::string_view n = std::string_view(d).substr(8);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      // The whole value must be a number above 0. "max-age=60x" and "max-age=0" set nothing, and
      // without another max-age the lifetime is zero.
      if (!n.empty() && p == n.data() + n.size() && v > 0) maxAge = v;
      if (ec == std::errc::result_out_of_range && !n.empty()) maxAge = INT64_MAX / 1000000000;
    }
  }
  if (!maxAge) return base::Duration::zero();
  // The most whole seconds that fit in 64-bit nanoseconds. A larger value would overflow when
  // converted to a duration, before the cap could apply.
  const auto secs = std::min<int64_t>(*maxAge, INT64_MAX / 1000000000);
  return std::min<base::Duration>(cap, std::chrono::seconds(secs));
}

// ---- operations ----

base::Result<std::vector<Show>> Client::Search(const base::Context& ctx, std::string_view text,
                                               const SearchOptions& opts) {
  // Text and category are checked before the older search is cancelled below, so an invalid search
  // doesn't disturb one that is running.
  SONAVEL_ASSIGN_OR_RETURN(std::string q, FoldQuery(text));
  if (opts.Cat < 0 || opts.Cat > 9999) return ErrInvalidFilter;
  // Search adjusts the limit where Browse and Trending refuse it: 0 becomes 20 and 45 becomes 30.
  const int limit = opts.Limit < 1 ? 20 : std::min(opts.Limit, 30);
  url::Values v;
  v.Set("q", q);
  v.Set("limit", std::to_string(limit));
  v.Set("clean", boolText(opts.Clean));
  if (opts.Cat > 0) v.Set("cat", std::to_string(opts.Cat));
  const std::string address = s_->address("/v1/podcasts/search", v);

  // The newest search wins: an older one still waiting is cancelled.
  auto [sctx, cancel] = base::WithCancel(ctx);
  uint64_t seq = 0;
  {
    std::scoped_lock lock(s_->mu);
    s_->cancelSearch();
    s_->cancelSearch = cancel;
    // The number says whose cancel function is stored, so a finishing search can tell whether it
    // is still the newest.
    seq = ++s_->searchSeq;
  }
  struct Done {
    State* s;
    uint64_t seq;
    base::CancelFunc cancel;
    ~Done() {
      {
        std::scoped_lock lock(s->mu);
        // An older search may end after a newer one has begun. Without this check it would wipe
        // the newer one's cancel function, and the next search could no longer stop it.
        if (s->searchSeq == seq) s->cancelSearch = base::CancelFunc();
      }
      cancel();
    }
  } done{s_.get(), seq, cancel};

  using namespace std::string_literals;
  // The first letter keeps searches, lookups and trending lists apart in the shared cache. The
  // query is lower-cased here but not in the address, so "Jazz" and "jazz" share one entry.
  const std::string key = "s"s + '\0' + base::unicode::SimpleLower(q) + '\0' +
                          std::to_string(limit) + '\0' + boolText(opts.Clean) + '\0' +
                          std::to_string(opts.Cat);
  if (auto hit = s_->cached(key)) return *hit;
  auto [rctx, rcancel] = base::WithTimeout(sctx, *s_->clock, kShortTimeout);
  // sctx stands for the caller, so a search overtaken by a newer one reports a cancellation and
  // not KindOffline.
  auto answer = s_->doLimit(sctx, rctx, address, kShortCap);
  rcancel();
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseAnswer(answer->body));
  int64_t version = 0;
  json::ObjectReader r(doc.Root(), lenient());
  r.Optional("schemaVersion", version);
  auto shows = toShows(r, "shows", static_cast<size_t>(limit));
  // A missing version stays 0 and is refused like any other than 1.
  if (!shows || version != 1) return BadAnswer("unsupported answer");
  s_->store(key, *shows, CacheLifetime(answer->headers.Values("Cache-Control"), 5min));
  return shows;
}

base::Result<Show> Client::Lookup(const base::Context& ctx, std::string_view showKey) {
  if (contracts::podcasts::ShowKeyForm(showKey).empty()) return ErrInvalidShowKey;
  using namespace std::string_literals;
  const std::string key = "l"s + '\0' + std::string(showKey);
  // The cache holds lists, so a single show is kept as a list of one.
  if (auto hit = s_->cached(key); hit && hit->size() == 1) return hit->front();
  auto answer = s_->getShort(ctx, s_->address("/v1/podcasts/shows/" + std::string(showKey), {}));
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseAnswer(answer->body));
  int64_t version = 0;
  json::ObjectReader r(doc.Root(), lenient());
  r.Optional("schemaVersion", version);
  std::optional<json::Value> record = r.Find("show");
  if (!r.Finish() || version != 1) return BadAnswer("unsupported answer");
  std::optional<Show> show;
  if (record && record->IsObject()) {
    auto converted = toShow(*record, "show");
    if (!converted) return BadAnswer("unsupported answer");
    show = *converted;
  } else if (record) {
    return BadAnswer("unsupported answer");
  }
  // A record that toShow dropped, or one for another key than was asked, must not be returned or
  // cached under this key.
  if (!show || show->ShowKey != showKey) return BadAnswer("invalid show");
  s_->store(key, {*show}, CacheLifetime(answer->headers.Values("Cache-Control"), 5min));
  return *show;
}

base::Result<BrowsePage> Client::Browse(const base::Context& ctx, const BrowseQuery& q) {
  const int limit = q.Limit == 0 ? 30 : q.Limit;
  // A limit of 0 has become 30 above. Others outside 1 to 50 are refused, not adjusted.
  if (!sourceCategory(q.Category) || limit < 1 || limit > 50 || q.Cursor.size() > 2048) {
    return ErrInvalidFilter;
  }
  url::Values v;
  v.Set("category", q.Category);
  v.Set("limit", std::to_string(limit));
  v.Set("clean", boolText(q.Clean));
  const std::string lang = cleanLanguage(q.Lang);
  // Only the primary language is sent here: "en-us" goes out as "en". Trending sends the full
  // form.
  if (!lang.empty()) v.Set("lang", lang.substr(0, lang.find('-')));
  if (!q.Cursor.empty()) v.Set("cursor", q.Cursor);
  auto answer = s_->getShort(ctx, s_->address("/v1/sources/podcasts/browse", v));
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseAnswer(answer->body));
  int64_t version = 0;
  std::string category, next;
  json::ObjectReader r(doc.Root(), lenient());
  r.Optional("schemaVersion", version).Optional("category", category).Optional("nextCursor", next);
  auto shows = toShows(r, "shows", static_cast<size_t>(limit));
  // The answer must name the category that was asked for. The next cursor is held to the same 2048
  // bytes as an incoming one, so the one returned here passes the length check of the next call.
  if (!shows || version != 1 || category != q.Category || next.size() > 2048) {
    return BadAnswer("unsupported answer");
  }
  return BrowsePage{std::move(*shows), std::move(next)};
}

base::Result<std::vector<Category>> Client::Categories(const base::Context& ctx) {
  {
    std::scoped_lock lock(s_->mu);
    // The lock is released before the request, so two callers that find the list expired may both
    // fetch it. The later one to finish then sets the cached copy.
    if (s_->cats && s_->clock->Monotonic() < s_->catsExpires) return *s_->cats;
  }
  auto answer = s_->getShort(ctx, s_->address("/v1/podcasts/categories", {}));
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseAnswer(answer->body));
  int64_t version = 0;
  std::vector<Category> out;
  std::set<int64_t> seen;
  json::ObjectReader r(doc.Root(), lenient());
  r.Optional("schemaVersion", version);
  r.OptionalArray("categories", [&](json::Value el, const std::string& path) -> base::Result<void> {
    if (el.IsNull()) return base::Ok();
    int64_t id = 0;
    std::string name;
    json::ObjectReader c(el, lenient(), path);
    c.Optional("id", id).Optional("name", name);
    SONAVEL_RETURN_IF_ERROR(c.Finish());
    name = trim(name);
    // The ID is recorded last, only once the other checks have passed. A nameless entry with ID 7
    // therefore doesn't block a later, named 7, while of two named ones the first wins.
    if (id <= 0 || name.empty() || out.size() == 300 || !seen.insert(id).second) {
      return base::Ok();
    }
    out.push_back(Category{id, cut(name, 60)});
    return base::Ok();
  });
  if (!r.Finish() || version != 1) return BadAnswer("unsupported answer");
  const base::Duration ttl = CacheLifetime(answer->headers.Values("Cache-Control"), 24h);
  // With no lifetime the earlier list isn't touched. It has already expired if this request was
  // made, so it won't be served.
  if (ttl > base::Duration::zero()) {
    std::scoped_lock lock(s_->mu);
    s_->cats = out;
    s_->catsExpires = s_->clock->Monotonic() + ttl;
  }
  return out;
}

base::Result<std::vector<Show>> Client::Trending(const base::Context& ctx,
                                                 std::string_view language, int category,
                                                 int count) {
  if (count == 0) count = 20;
  if (category < 0 || category > 9999 || count < 1 || count > 50) return ErrInvalidFilter;
  const std::string lang = cleanLanguage(language);
  url::Values v;
  v.Set("max", std::to_string(count));
  if (!lang.empty()) v.Set("lang", lang);
  if (category > 0) v.Set("cat", std::to_string(category));
  using namespace std::string_literals;
  // The key uses the cleaned language, so "EN" and "en" share an entry, as do all the unusable
  // values that clean to "".
  const std::string key =
      "t"s + '\0' + lang + '\0' + std::to_string(category) + '\0' + std::to_string(count);
  if (auto hit = s_->cached(key)) return *hit;
  auto answer = s_->getShort(ctx, s_->address("/v1/podcasts/trending", v));
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseAnswer(answer->body));
  int64_t version = 0;
  json::ObjectReader r(doc.Root(), lenient());
  r.Optional("schemaVersion", version);
  auto shows = toShows(r, "shows", static_cast<size_t>(count));
  if (!shows || version != 1) return BadAnswer("unsupported answer");
  s_->store(key, *shows, CacheLifetime(answer->headers.Values("Cache-Control"), 5min));
  return shows;
}

base::Result<api::Updates> Client::Updates(const base::Context& ctx, int64_t since) {
  // The start must fall on a full hour: 7200 passes, 5000 is refused before any request.
  if (since < 0 || since % 3600 != 0) return ErrInvalidSince;
  auto [uctx, cancel] = base::WithTimeout(ctx, *s_->clock, kUpdatesTimeout);
  url::Values v;
  v.Set("since", std::to_string(since));
  auto answer = s_->doLimit(uctx, uctx, s_->address("/v1/podcasts/updates", v), kLongCap);
  cancel();
  if (!answer) return answer.error();
  // The answer can be large: read as a stream, never as a tree.
  return internal::ReadUpdates(answer->body, since);
}

}  // namespace sonavel::podcasts::api
