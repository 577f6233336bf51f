// The podcast directory client: search, one show's details, browsing a
// source category page by page, the category list, trending shows, and the
// hourly update signal that names the shows whose feeds changed.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<api::Client> c,
//       api::NewClient("https://api.example", transport, "Sonavel/1 (+https://example)"));
//   auto shows = c->Search(ctx, "history", {.Limit = 20});
//   if (!shows) {
//     if (const api::Error* e = base::As<api::Error>(shows.error()))
//       if (e->Kind == api::KindRateLimited) wait(e->RetryAfter);
//   }
//
// Every request passes a client-side admission limit (at most 30 in any 60 s;
// cache hits are not counted) and honours the service's Retry-After: a 429
// or 503 answer blocks every call until its time has passed (at most
// 10 minutes). Answers are cached briefly when the service's Cache-Control
// allows it, validated before use, and every directory record is cleaned
// into a Show before anybody sees it. Requests carry no credentials and
// follow no redirects (a redirect answer is a bad answer).
//
// Answers are read leniently: unknown members are ignored, member names
// match without regard to letter case, a repeated member takes its last
// value; a member of the wrong JSON type fails the whole answer. The update
// signal, up to 64 MiB, is read with a streaming reader.
//
// Threads: any number of tasks may call a Client at once. One lock guards
// the admission record, the block, the caches and the search registration;
// it is never held over a request, a decode or a conversion. A newer search
// cancels an older one still waiting: the older returns its cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"

namespace sonavel::podcasts::api {

// The fixed refusals, tested by identity.
inline const base::ErrorId ErrBaseURL{"podcasts api: the base URL must be an https origin"};
inline const base::ErrorId ErrQueryTooShort{"podcasts api: query too short"};
inline const base::ErrorId ErrInvalidFilter{"podcasts api: invalid trending filter"};
inline const base::ErrorId ErrInvalidShowKey{"podcasts api: invalid show key"};
inline const base::ErrorId ErrInvalidSince{
    "podcasts api: since must be a non-negative multiple of 3600"};

// What went wrong with a directory call; callers act on it.
enum Kind : int {
  KindInvalid = 1,      // 400, or the request could not be built
  KindNotFound = 2,     // 404
  KindRateLimited = 3,  // 429, or refused here (admission limit or an active 429 block)
  KindUnavailable = 4,  // 503, or an active 503 block
  KindOffline = 5,      // transport failure or unreadable body, the caller's context alive
  KindBadAnswer = 6,    // another status, an oversized answer, or one that fails its checks
  KindGone = 7,         // 410: for Updates, the watermark is older than the service keeps
  KindConflict = 8,     // 409: for Browse, the cursor expired
};

// The failure of a directory call. Text: "podcasts api: kind <n>", then
// " status <s>" when Status is not 0, then ": " and the cause's text.
struct Error {
  api::Kind Kind = KindInvalid;
  int Status = 0;                // 0 when no answer was involved
  base::Duration RetryAfter{0};  // how long to wait before asking again; 0: unknown
  bool Local = false;            // refused here; nothing was sent
  base::Error Err;               // may be empty
  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};

// A cleaned directory record.
struct Show {
  std::string ShowKey, Title, Author, Description, FeedURL, ArtworkURL, Language;
  std::vector<std::string> Categories;
  bool Explicit = false;
  int64_t EpisodeCount = 0;
  std::optional<base::WallTime> NewestEpisodeAt;
  int64_t ProviderID = 0;
  bool operator==(const Show&) const = default;
};

struct SearchOptions {
  int Limit = 0;       // below 1: 20; above 30: 30
  bool Clean = false;  // the clean-content filter
  int Cat = 0;         // category identifier, 0 for none (0 to 9999)
};

struct BrowseQuery {
  std::string Category;  // a source category: ^[a-z][a-z0-9-]{0,31}$
  std::string Lang;
  bool Clean = false;
  int Limit = 0;       // 0: 30; 1 to 50
  std::string Cursor;  // at most 2048 bytes
};

struct BrowsePage {
  std::vector<Show> Shows;
  std::string Next;  // the next page's cursor; empty on the last page
};

struct Category {
  int64_t ID = 0;
  std::string Name;
  bool operator==(const Category&) const = default;
};

struct UpdateEntry {
  std::string Prefix;  // the update prefix of a changed show
  int64_t Hour = 0;    // Unix seconds of the hour it changed
  bool operator==(const UpdateEntry&) const = default;
};

struct Updates {
  int64_t From = 0, To = 0;  // Unix seconds, whole hours
  std::vector<UpdateEntry> Entries;
};

// ---- The directory ports of the podcast service ----

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual base::Result<Show> Lookup(const base::Context& ctx, std::string_view showKey) = 0;
  virtual base::Result<std::vector<Show>> Search(const base::Context& ctx, std::string_view text,
                                                 const SearchOptions& opts) = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<Category>> Categories(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Show>> Trending(const base::Context& ctx,
                                                   std::string_view language, int category,
                                                   int count) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual base::Result<BrowsePage> Browse(const base::Context& ctx, const BrowseQuery& q) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Result<api::Updates> Updates(const base::Context& ctx, int64_t since) = 0;
};

class Client final : public Searcher, public Lister, public Browser, public Updater {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Search with a folded text (FoldQuery). Errors: ErrQueryTooShort,
  // ErrInvalidFilter (Cat outside 0 to 9999), an Error, the context's (also
  // when a newer search cancelled this one).
  base::Result<std::vector<Show>> Search(const base::Context& ctx, std::string_view text,
                                         const SearchOptions& opts) override;
  // One show; the answer must name the key asked for. Errors:
  // ErrInvalidShowKey, an Error, the context's.
  base::Result<Show> Lookup(const base::Context& ctx, std::string_view showKey) override;
  // Errors: ErrInvalidFilter, an Error (KindConflict: the cursor expired),
  // the context's.
  base::Result<BrowsePage> Browse(const base::Context& ctx, const BrowseQuery& q) override;
  // Errors: an Error, the context's.
  base::Result<std::vector<Category>> Categories(const base::Context& ctx) override;
  // Errors: ErrInvalidFilter (category outside 0 to 9999, count outside 1
  // to 50 after 0 became 20), an Error, the context's.
  base::Result<std::vector<Show>> Trending(const base::Context& ctx, std::string_view language,
                                           int category, int count) override;
  // The changes since a whole hour, within 90 s. Errors: ErrInvalidSince, an
  // Error (KindGone: since is older than the service keeps), the context's.
  base::Result<api::Updates> Updates(const base::Context& ctx, int64_t since) override;

  struct State;

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(std::string_view,
                                                         std::shared_ptr<base::http::RoundTripper>,
                                                         std::string, base::Clock*);
  explicit Client(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A client of the directory at `apiBase` (an https origin, optionally with a
// path the endpoint paths are appended to). `transport` null: the process's
// default transport. `userAgent` empty: no User-Agent. `clock` null: the
// system clock; it must outlive the client. Errors: ErrBaseURL.
base::Result<std::shared_ptr<Client>> NewClient(std::string_view apiBase,
                                                std::shared_ptr<base::http::RoundTripper> transport,
                                                std::string userAgent,
                                                base::Clock* clock = nullptr);

// The search text as sent: format characters (Unicode category Cf) dropped,
// white-space runs made one blank, no blank at either end, at most 80 code
// points. Errors: ErrQueryTooShort for fewer than 2 code points.
base::Result<std::string> FoldQuery(std::string_view text);

// The wait a Retry-After header asks for: whole seconds or an HTTP date
// (IMF-fixdate, RFC 850, asctime) from `now`; `dflt` when empty or
// unreadable; 0 for a past date; at most 600 s.
base::Duration RetryAfter(std::string_view header, base::WallTime now, base::Duration dflt);

// How long an answer may be cached: the lesser of `cap` and its max-age;
// 0 without max-age or with no-store or no-cache.
base::Duration CacheLifetime(const std::vector<std::string>& cacheControl, base::Duration cap);

}  // namespace sonavel::podcasts::api
